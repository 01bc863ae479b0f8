#include "Platform/WebView.h"

#include "Platform/BoundedProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
constexpr int sendLimitMs = 1000;       // a helper that takes no command for this long is stuck
constexpr int endLimitMs = 1500;        // the helper's time to end after its pipe closed
constexpr size_t longestLine = 1024 * 1024;

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

/** The helper with its standard input and output on the pipes; -1 when it could not start. It is
    told this process's id and ends when the thread that started it ends (PR_SET_PDEATHSIG): views
    are made on the message thread (a host's GUI thread), which outlives the windows. */
pid_t spawnHelper (const std::string& program, int input, int output)
{
    return spawnWithPipes (program, { "--parent", std::to_string (::getpid()) }, input, output, true);
}

/** While it lives, a write to a pipe whose reader has gone fails with EPIPE instead of raising
    SIGPIPE, which would end a host that keeps the default action: the signal is blocked in this
    thread, and one the write raised is taken back before the mask is restored. */
struct QuietPipe
{
    QuietPipe()
    {
        sigemptyset (&pipeSignal);
        sigaddset (&pipeSignal, SIGPIPE);
        sigset_t pending;
        sigpending (&pending);
        wasPending = sigismember (&pending, SIGPIPE) == 1;
        pthread_sigmask (SIG_BLOCK, &pipeSignal, &previous);
    }

    ~QuietPipe()
    {
        sigset_t pending;
        sigpending (&pending);
        if (! wasPending && sigismember (&pending, SIGPIPE) == 1)
        {
            const timespec none {};
            while (sigtimedwait (&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {}
        }
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }

    sigset_t pipeSignal, previous;
    bool wasPending = false;
};

// Embedding components waiting for their deletion message (see ~WebView); the list exists while
// one waits. One whose message never runs (the message loop ended first) stays listed, reachable,
// to the end of the process: deleting it then would reach for an X display already closed.
std::mutex retiredLock;
std::vector<juce::Component*>* retired = nullptr;

void retire (juce::Component* c)
{
    std::lock_guard<std::mutex> hold (retiredLock);
    if (retired == nullptr)
        retired = new std::vector<juce::Component*>();
    retired->push_back (c);
}

void bury (juce::Component* c)
{
    {
        std::lock_guard<std::mutex> hold (retiredLock);
        if (retired != nullptr)
        {
            retired->erase (std::remove (retired->begin(), retired->end(), c), retired->end());
            if (retired->empty())
            {
                delete retired;
                retired = nullptr;
            }
        }
    }
    delete c;
}
}

//==============================================================================
/** What the view and its reader thread share. The pipe to the helper is written under sendLock;
    the check is called and cleared under checkLock; the owner is called and cleared under ownerLock
    (in a plug-in, JUCE may still deliver messages on a thread of its own while the host's thread
    makes or deletes the view). */
struct WebView::Channel : std::enable_shared_from_this<WebView::Channel>
{
    pid_t pid = -1;
    int toHelper = -1, fromHelper = -1;
    int wakeRead = -1, wakeWrite = -1;  // wakes the reader when the view goes
    std::atomic<bool> running { false };
    std::mutex sendLock, checkLock;
    std::recursive_mutex ownerLock;  // a hook may delete its own view
    PageAboutToLoad check;
    WebView* owner = nullptr;
    std::thread reader;

    ~Channel()
    {
        closeFd (toHelper);
        closeFd (fromHelper);
        closeFd (wakeRead);
        closeFd (wakeWrite);
    }

    /** Writes one line; a helper that takes nothing for a second is stuck and is killed. */
    bool send (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (sendLock);
        if (toHelper < 0)
            return false;
        const QuietPipe quiet;
        const auto deadline = nowMs() + sendLimitMs;
        size_t done = 0;
        while (done < line.size())
        {
            const auto n = ::write (toHelper, line.data() + done, line.size() - done);
            if (n > 0)
            {
                done += size_t (n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const auto left = int (deadline - nowMs());
            if (n < 0 && errno == EAGAIN && left > 0)
            {
                pollfd writable { toHelper, POLLOUT, 0 };
                ::poll (&writable, 1, left);
                continue;
            }
            // Stuck or gone: it ends here; the reader sees its end.
            ::kill (pid, SIGKILL);
            closeFd (toHelper);
            return false;
        }
        return true;
    }

    /** Answers a navigation: the check while the view lives, no once it has gone. */
    bool allows (const juce::String& url)
    {
        std::lock_guard<std::mutex> hold (checkLock);
        if (! running)
            return false;
        return check == nullptr || check (url);
    }

    void post (std::function<void (WebView&)> call)
    {
        juce::MessageManager::callAsync ([self = shared_from_this(), call = std::move (call)] {
            std::lock_guard<std::recursive_mutex> hold (self->ownerLock);
            if (self->owner != nullptr)
                call (*self->owner);
        });
    }

    void take (const std::string& line)
    {
        const auto space = line.find (' ');
        const auto kind = line.substr (0, space);
        const auto text = space == std::string::npos ? std::string() : line.substr (space + 1);
        if (kind == "ask")
        {
            const auto idEnd = text.find (' ');
            const auto id = text.substr (0, idEnd);
            if (id.empty() || id.find_first_not_of ("0123456789") != std::string::npos)
                return;
            const auto url = idEnd == std::string::npos ? std::string() : text.substr (idEnd + 1);
            const bool allowed = allows (juce::String::fromUTF8 (url.c_str()));
            send ("answer " + id + (allowed ? " 1\n" : " 0\n"));
        }
        else if (kind == "plug")
        {
            const auto window = std::strtoul (text.c_str(), nullptr, 10);
            if (window != 0)
                post ([window] (WebView& view) { view.embed (window); });
        }
        else if (kind == "finished")
        {
            const auto url = juce::String::fromUTF8 (text.c_str());
            post ([url] (WebView& view) { view.pageFinishedLoading (url); });
        }
        else if (kind == "failed")
        {
            const auto error = juce::String::fromUTF8 (text.c_str());
            post ([error] (WebView& view) { view.pageLoadHadNetworkError (error); });
        }
        else if (kind == "press" || kind == "release" || kind == "key")
        {
            // "<ms> <x> <y>" for a press or release of the left button, "<ms> <0|1>" for a key (1: Enter).
            Input input;
            input.kind = kind == "press" ? Input::press : kind == "release" ? Input::release : Input::key;
            double a = 0, b = 0, c = 0;
            const int n = std::sscanf (text.c_str(), "%lf %lf %lf", &a, &b, &c);
            if (n < 2 || ! std::isfinite (a) || ! std::isfinite (b) || ! std::isfinite (c))
                return;
            input.timeMs = a;
            if (input.kind == Input::key)
                input.enter = b == 1.0;
            else if (n == 3)
                input.at = { (float) b, (float) c };
            else
                return;
            post ([input] (WebView& view) { view.inputSeen (input); });
        }
    }

    /** The reader thread: takes the helper's lines until its output ends or the view goes. */
    void read()
    {
        pthread_setname_np (pthread_self(), "orvek-webview");
        std::string pending;
        bool skipping = false;  // the rest of a line too long to take
        char buffer[16384];
        for (;;)
        {
            pollfd watch[2] { { fromHelper, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
            if (::poll (watch, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (watch[1].revents != 0)
                break;
            const auto n = ::read (fromHelper, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            pending.append (buffer, size_t (n));
            for (auto newline = pending.find ('\n'); newline != std::string::npos; newline = pending.find ('\n'))
            {
                if (! skipping)
                    take (pending.substr (0, newline));
                skipping = false;
                pending.erase (0, newline + 1);
            }
            if (pending.size() > longestLine)
            {
                pending.clear();
                skipping = true;
            }
        }
        if (running.exchange (false))
            post ([] (WebView&) { juce::Logger::writeToLog ("orvek: the web view's helper ended"); });
    }

    /** Closes the pipe, gives the helper its time to end, then kills it; reaps it either way. */
    void end()
    {
        {
            std::lock_guard<std::mutex> hold (sendLock);
            closeFd (toHelper);
        }
        if (pid > 0)
        {
            int status = 0;
            pid_t reaped = 0;
            const auto deadline = nowMs() + endLimitMs;
            while ((reaped = ::waitpid (pid, &status, WNOHANG)) == 0 && nowMs() < deadline)
                ::usleep (2000);
            if (reaped == 0)
            {
                ::kill (pid, SIGKILL);
                while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
            }
            // Anything else: a host that ignores SIGCHLD, or reaps every child itself, has done it.
            pid = -1;
        }
        if (reader.joinable())
        {
            const char wake = 1;
            juce::ignoreUnused (::write (wakeWrite, &wake, 1));
            reader.join();
        }
    }
};

//==============================================================================
WebView::WebView (PageAboutToLoad pageAboutToLoad) : channel (std::make_shared<Channel>())
{
    auto& c = *channel;
    c.owner = this;
    c.check = std::move (pageAboutToLoad);

    int commands[2] { -1, -1 }, events[2] { -1, -1 }, wake[2] { -1, -1 };
    const auto path = helperPath().toStdString();
    if (::pipe2 (commands, O_CLOEXEC) != 0 || ::pipe2 (events, O_CLOEXEC) != 0 || ::pipe2 (wake, O_CLOEXEC) != 0)
    {
        for (int fd : { commands[0], commands[1], events[0], events[1], wake[0], wake[1] })
            if (fd >= 0)
                ::close (fd);
        juce::Logger::writeToLog ("orvek: the web view's pipes could not be made");
        return;
    }
    c.toHelper = commands[1];
    c.fromHelper = events[0];
    c.wakeRead = wake[0];
    c.wakeWrite = wake[1];
    c.pid = spawnHelper (path, commands[0], events[1]);
    ::close (commands[0]);
    ::close (events[1]);
    if (c.pid <= 0)
    {
        juce::Logger::writeToLog ("orvek: the web view's helper could not be started: " + juce::String (path));
        return;
    }
    // Commands never block the message thread for long (see Channel::send).
    ::fcntl (c.toHelper, F_SETFL, ::fcntl (c.toHelper, F_GETFL) | O_NONBLOCK);
    c.running = true;
    c.reader = std::thread ([&c] { c.read(); });
}

WebView::~WebView()
{
    {
        std::lock_guard<std::recursive_mutex> hold (channel->ownerLock);
        channel->owner = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold (channel->checkLock);
        channel->running = false;
        channel->check = nullptr;
    }
    if (plug != nullptr)
    {
        // The plug goes back to the helper's side while the helper still lives (it ends then).
        plug->removeClient();
        removeChildComponent (plug.get());
        // JUCE's embedding component may have posted a message that refers to it (after its
        // client window changed size): it is deleted by a message of its own, after those.
        auto* embedding = plug.release();
        retire (embedding);
        if (! juce::MessageManager::callAsync ([embedding] { bury (embedding); }))
            bury (embedding);
    }
    channel->end();
}

bool WebView::canStart()
{
    static std::atomic<bool> known { false };
    if (known)
        return true;
    ProcessLimits limits;
    limits.time = std::chrono::milliseconds (10000);
    const auto outcome = runBounded (helperPath().toStdString(), { "--probe" }, nullptr, 0, limits);
    known = outcome.end == ProcessEnd::exited && outcome.exitCode == 0;
    return known;
}

juce::String WebView::helperPath()
{
    return juce::String (ownBinaryFolder()) + "/orvek-webview";
}

bool WebView::isRunning() const noexcept
{
    return channel->running;
}

void WebView::goToURL (const juce::String& url)
{
    if (! isRunning() || url.containsAnyOf ("\r\n"))
        return;
    channel->send ("go " + url.toStdString() + "\n");
}

void WebView::setPaper (juce::Colour colour)
{
    if (isRunning())
        channel->send (juce::String::formatted ("paper %d %d %d\n", colour.getRed(), colour.getGreen(), colour.getBlue()).toStdString());
}

void WebView::resized()
{
    if (plug != nullptr)
        plug->setBounds (getLocalBounds());
}

void WebView::embed (unsigned long window)
{
    // Drawn by the helper's window; the parent's paint shows until it maps.
    struct Plug final : juce::XEmbedComponent
    {
        explicit Plug (unsigned long w) : juce::XEmbedComponent (w, true, false) { setOpaque (false); }
        void paint (juce::Graphics&) override {}
    };
    plug = std::make_unique<Plug> (window);
    addAndMakeVisible (*plug);
    plug->setBounds (getLocalBounds());
}
}
