// The web view through its helper program, in a real window: it shows the page, asks before each
// navigation on a thread of its own, reports loads, keeps no website data on disk, and its helper
// never outlives the view or this process. Needs a display: run under an Xvfb of its own by the test
// Platform.WebViewInAWindow (webview.cmake); skipped otherwise.
#include "Platform/BoundedProcess.h"
#include "Platform/WebView.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
bool hasDisplay()
{
    if (juce::SystemStats::getEnvironmentVariable ("ORVEK_WEBVIEW_DISPLAY", {}).isEmpty()
        || juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        return false;
    TestSupport::actAsProgram();
    return true;
}

/** The helper programs this process started and has not reaped. */
std::vector<int> helpers()
{
    std::vector<int> found;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        for (const auto& pid : juce::StringArray::fromTokens (task.getChildFile ("children").loadFileAsString(), " ", ""))
            if (pid.getIntValue() > 0 && juce::File ("/proc/" + pid + "/comm").loadFileAsString().trim() == "orvek-webview")
                found.push_back (pid.getIntValue());
    return found;
}

/** Whether the process has ended (gone, or a zombie nobody reaped yet). */
bool ended (int pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return stat.isEmpty() || stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
}

/** What a view saw: its hooks and checks, kept outside it so they can be looked at after it is gone. */
struct Seen
{
    std::mutex lock;
    std::vector<juce::String> asked, finished, failed;
    std::atomic<bool> askedOnMessageThread { false };

    bool has (std::vector<juce::String>& list, const juce::String& text)
    {
        std::lock_guard<std::mutex> hold (lock);
        return std::any_of (list.begin(), list.end(), [&] (const auto& s) { return s.contains (text); });
    }
    size_t count (std::vector<juce::String>& list)
    {
        std::lock_guard<std::mutex> hold (lock);
        return list.size();
    }
};

/** A view that refuses addresses containing "refused" and records what it saw. */
struct RecordingView final : Platform::WebView
{
    explicit RecordingView (std::shared_ptr<Seen> s)
        : Platform::WebView ([s] (const juce::String& url) {
              if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                  s->askedOnMessageThread = true;
              std::lock_guard<std::mutex> hold (s->lock);
              s->asked.push_back (url);
              return ! url.contains ("refused");
          }),
          seen (s)
    {
    }

    void pageFinishedLoading (const juce::String& url) override
    {
        std::lock_guard<std::mutex> hold (seen->lock);
        seen->finished.push_back (url);
    }

    void pageLoadHadNetworkError (const juce::String& error) override
    {
        std::lock_guard<std::mutex> hold (seen->lock);
        seen->failed.push_back (error);
    }

    std::shared_ptr<Seen> seen;
};

struct Window final : juce::DocumentWindow
{
    explicit Window (std::unique_ptr<Platform::WebView> v) : juce::DocumentWindow ("web view", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (false);
        view = v.get();
        setContentOwned (v.release(), false);
        setBounds (0, 0, 640, 480);
        setVisible (true);
    }
    Platform::WebView* view = nullptr;
};

juce::File page (const juce::String& name, const juce::String& html)
{
    static const auto folder = TestSupport::makeTempDir ("pages");
    const auto file = folder.getChildFile (name);
    file.replaceWithText (html);
    return file;
}

juce::String urlOf (const juce::File& file) { return juce::URL (file).toString (false); }

juce::Colour screenPixel (juce::Point<int> at)
{
    const auto file = TestSupport::makeTempDir ("shot").getChildFile ("screen.png");
    juce::ChildProcess shot;
    if (shot.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }))
        shot.waitForProcessToFinish (20000);
    const auto image = juce::ImageFileFormat::loadFrom (file);
    return image.isValid() ? image.getPixelAt (at.x, at.y) : juce::Colours::transparentBlack;
}
}

TEST (WebView, ShowsThePageAndAsksBeforeEveryNavigation)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    ASSERT_TRUE (Platform::WebView::canStart()) << Platform::WebView::helperPath();
    auto seen = std::make_shared<Seen>();
    // The page goes to a refused address, then to an allowed one, by itself.
    const auto refused = page ("refused.html", "<body>refused</body>");
    const auto next = page ("next.html", "<body style='margin:0;background:#2060d0'>next</body>");
    const auto first = page ("first.html", "<body style='margin:0;background:#d02020'><script>"
                                           "setTimeout(() => location.href = '" + urlOf (refused) + "', 300);"
                                           "setTimeout(() => location.href = '" + urlOf (next) + "', 900);"
                                           "</script></body>");
    Window window (std::make_unique<RecordingView> (seen));
    EXPECT_TRUE (window.view->isRunning());
    window.view->goToURL (urlOf (first));

    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return seen->has (seen->finished, "next.html"); }, 30000));
    EXPECT_TRUE (seen->has (seen->finished, "first.html"));
    EXPECT_TRUE (seen->has (seen->asked, "first.html"));
    EXPECT_TRUE (seen->has (seen->asked, "refused.html"));
    EXPECT_FALSE (seen->has (seen->finished, "refused.html"));
    EXPECT_FALSE (seen->askedOnMessageThread);

    // The page is drawn in the window (the last page's blue).
    TestSupport::pumpUntil ([] { return false; }, 700);
    const auto centre = screenPixel (window.getScreenBounds().getCentre());
    EXPECT_TRUE (centre.getBlue() > 180 && centre.getRed() < 80) << centre.toDisplayString (false);
}

TEST (WebView, ReportsALoadThatFailed)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    auto seen = std::make_shared<Seen>();
    Window window (std::make_unique<RecordingView> (seen));
    // A port nobody listens on: this process binds it and closes it again.
    juce::StreamingSocket probe;
    ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
    const auto port = probe.getBoundPort();
    probe.close();
    window.view->goToURL ("http://127.0.0.1:" + juce::String (port) + "/");
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return seen->count (seen->failed) > 0; }, 30000));
    EXPECT_TRUE (seen->has (seen->failed, "127.0.0.1:" + juce::String (port)));
}

TEST (WebView, DeletingEndsTheHelperAndDropsItsLaterEvents)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    const auto slowCheck = page ("slow.html", "<body>slow</body>");
    for (int closeAfterMs : { 0, 150, 1500 })
    {
        auto seen = std::make_shared<Seen>();
        {
            // A check that takes its time: deleting waits for it, never for the message thread.
            auto view = std::make_unique<Platform::WebView> ([seen] (const juce::String& url) {
                std::this_thread::sleep_for (std::chrono::milliseconds (200));
                std::lock_guard<std::mutex> hold (seen->lock);
                seen->asked.push_back (url);
                return true;
            });
            Window window (std::move (view));
            window.view->goToURL (urlOf (slowCheck));
            TestSupport::pumpUntil ([] { return false; }, closeAfterMs);
            EXPECT_EQ (helpers().size(), 1u) << "after " << closeAfterMs << " ms";
            const auto start = juce::Time::getMillisecondCounterHiRes();
            window.clearContentComponent();
            EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2500.0) << "after " << closeAfterMs << " ms";
        }
        EXPECT_TRUE (helpers().empty()) << "after " << closeAfterMs << " ms";
        const auto asked = seen->count (seen->asked);
        TestSupport::pumpUntil ([] { return false; }, 300);
        EXPECT_EQ (seen->count (seen->asked), asked) << "after " << closeAfterMs << " ms";
    }
}

TEST (WebView, AHelperThatDiedTakesNothingWithIt)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    Window window (std::make_unique<Platform::WebView>());
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return window.view->getNumChildComponents() > 0; }, 30000));
    const auto running = helpers();
    ASSERT_EQ (running.size(), 1u);
    ::kill (running.front(), SIGKILL);
    // Commands to a helper that is gone: no SIGPIPE ends this process, as a host that keeps the
    // signal's default action.
    const auto previous = std::signal (SIGPIPE, SIG_DFL);
    for (int i = 0; i < 20000 && window.view->isRunning(); ++i)
        window.view->goToURL ("about:blank#" + juce::String (i));
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return ! window.view->isRunning(); }, 5000));
    window.view->goToURL ("about:blank");
    std::signal (SIGPIPE, previous);
    window.clearContentComponent();
    EXPECT_TRUE (helpers().empty());
}

TEST (WebView, KeepsNoWebsiteDataOnDisk)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    const auto home = TestSupport::homeDir();
    const auto before = home.findChildFiles (juce::File::findFiles, true);
    auto seen = std::make_shared<Seen>();
    const auto done = page ("stored.html", "<body>stored</body>");
    const auto stores = page ("stores.html", "<body><script>"
                                             "localStorage.setItem('kept', 'x'.repeat(100000));"
                                             "indexedDB.open('kept', 1);"
                                             "document.cookie = 'kept=1';"
                                             "setTimeout(() => location.href = '" + urlOf (done) + "', 500);"
                                             "</script></body>");
    {
        Window window (std::make_unique<RecordingView> (seen));
        window.view->goToURL (urlOf (stores));
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return seen->has (seen->finished, "stored.html"); }, 30000));
        TestSupport::pumpUntil ([] { return false; }, 500);
    }
    juce::StringArray added;
    for (const auto& file : home.findChildFiles (juce::File::findFiles, true))
        if (! before.contains (file) && ! file.getFullPathName().contains ("/pages") && ! file.getFullPathName().contains ("/dconf/"))
            added.add (file.getRelativePathFrom (home));
    EXPECT_TRUE (added.isEmpty()) << added.joinIntoString (", ");
}

TEST (WebView, TheHelperNeverOutlivesThisProcess)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    // A process that ends at once, deleting nothing: its helper ends with it.
    auto child = TestSupport::spawnRole ("abandonWebView");
    const auto line = child.readLine();
    EXPECT_EQ (child.wait(), 0);
    const int helper = juce::String (line).getIntValue();
    ASSERT_GT (helper, 0) << line;
    EXPECT_TRUE (TestSupport::pumpUntil ([helper] { return ended (helper); }, 5000));

    // Started by a process other than the one it names, it does not start at all.
    Platform::ProcessLimits limits;
    const auto outcome = Platform::runBounded (Platform::WebView::helperPath().toStdString(), { "--parent", "1" }, nullptr, 0, limits);
    EXPECT_EQ (outcome.end, Platform::ProcessEnd::exited);
    EXPECT_EQ (outcome.exitCode, 1);
}

ORVEK_TEST_ROLE (abandonWebView)
{
    TestSupport::actAsProgram();
    Window window (std::make_unique<Platform::WebView>());
    TestSupport::pumpUntil ([&] { return window.view->getNumChildComponents() > 0; }, 30000);
    const auto running = helpers();
    std::printf ("%d\n", running.size() == 1 ? running.front() : 0);
    std::fflush (stdout);
    std::_Exit (0);
}
