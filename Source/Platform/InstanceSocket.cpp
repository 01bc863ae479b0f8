/*
 * Passes a later start's command line to the instance already running, over a Unix stream socket.
 * The constructor binds the socket in a private folder and gives the descriptor to a Listener,
 * whose thread polls for new connections and reads the connected ones side by side. handOver is
 * the sending end: it connects, writes the bytes, closes its writing side and waits for the
 * receipt '1'. No length is sent, so that half-close is what marks the end of the text. The
 * listener answers with the receipt first and then posts the text, made valid UTF-8, to the
 * message thread.
 */
#include "Platform/InstanceSocket.h"
#include "Platform/AppDataLocation.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <utility>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// Both ends cut to this length: handOver before it sends, deliver before it decodes.
constexpr size_t maxCommandBytes = 16384;
constexpr int maxClients = 16;
// Counted from the accept, not from the last byte, so a client that trickles bytes is dropped too.
constexpr int clientMs = 2000;

// Owns one descriptor and closes it when it goes; -1 means it holds none.
struct Fd
{
    int fd = -1;
    explicit Fd (int f = -1) : fd (f) {}
    ~Fd() { if (fd >= 0) ::close (fd); }
    Fd (const Fd&) = delete;
    Fd& operator= (const Fd&) = delete;
    // The source is left with -1, so only one of the two closes the descriptor.
    Fd (Fd&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    Fd& operator= (Fd&& other) noexcept
    {
        // Without this test a self-assignment would close the descriptor and then keep its number.
        if (this != &other)
        {
            if (fd >= 0)
                ::close (fd);
            fd = std::exchange (other.fd, -1);
        }
        return *this;
    }
};

/** A socket's address; a path too long for sun_path is reached through its folder's descriptor
    ("/proc/self/fd/<n>/<name>"), which stays open as long as the address. */
struct Address
{
    // Zeroed, so the path copied into sun_path is always followed by a NUL.
    sockaddr_un value {};
    Fd folder;
    bool ok = false;

    explicit Address (const juce::File& path)
    {
        value.sun_family = AF_UNIX;
        auto text = path.getFullPathName().toStdString();
        if (text.empty())
            return;
        // The size must stay below the array's to leave room for the NUL: with 108 bytes, a path
        // of 107 is used as it is and one of 108 goes through the folder.
        if (text.size() >= sizeof (value.sun_path))
        {
            const auto name = path.getFileName().toStdString();
            // O_PATH is enough, as the descriptor only names the folder; the folder must exist
            // already.
            folder.fd = ::open (path.getParentDirectory().getFullPathName().toRawUTF8(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder.fd < 0)
                return;
            // With descriptor 7 and the name instance.sock this gives
            // "/proc/self/fd/7/instance.sock", 29 characters however deep the folder lies.
            text = "/proc/self/fd/" + std::to_string (folder.fd) + "/" + name;
            if (text.size() >= sizeof (value.sun_path))
                return;
        }
        std::memcpy (value.sun_path, text.data(), text.size());
        ok = true;
    }

    sockaddr* get() { return reinterpret_cast<sockaddr*> (&value); }
};

// Tries the conversion on a temporary Address, so a folder descriptor opened for a long path is
// closed again on return.
bool fits (const juce::File& path)
{
    return Address (path).ok;
}

/** Waits up to ms for the descriptor to be readable (or writable); false on time-out or error. */
bool waitFor (int fd, short events, int ms)
{
    pollfd p { fd, events, 0 };
    int r;
    do r = ::poll (&p, 1, ms);
    while (r < 0 && errno == EINTR);
    // A hang-up or a socket error also counts as an event here, so the send or recv that follows
    // is what reports a dead peer.
    return r > 0;
}

/** The other end of a connected socket runs as this user. */
bool sameUser (int fd)
{
    // The kernel supplies these credentials, so the peer cannot state its own.
    ucred peer {};
    socklen_t length = sizeof (peer);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

/** A folder that only this user can enter: made 0700 when missing, else owned by us and not open to others. */
bool makeFolders (const juce::File& folder)
{
    // A folder that exists is accepted whatever its owner and mode; ownedPrivateFolder judges
    // those afterwards.
    if (folder.isDirectory())
        return true;
    const auto parent = folder.getParentDirectory();
    // The root folder is its own parent, which ends the recursion.
    if (parent != folder && ! makeFolders (parent))
        return false;
    // EEXIST is a success because another process may have made the folder since the test above.
    return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || errno == EEXIST;
}

bool ownedPrivateFolder (const juce::File& folder)
{
    // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. The mode may
    // hold no group or other bits: 0700 passes, 0755 leaves 0055 and is refused.
    struct stat info {};
    return ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

bool privateFolder (const juce::File& folder)
{
    return makeFolders (folder) && ownedPrivateFolder (folder);
}

/** Connects within the time; a listener whose queue is full is retried until then. */
int connectTo (const juce::File& path, int ms)
{
    Address address (path);
    if (! address.ok)
        return -1;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    for (;;)
    {
        // Each try takes a new socket. It is non-blocking so that a full queue answers EAGAIN at
        // once instead of holding the caller past its deadline.
        Fd socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (socket.fd < 0)
            return -1;
        if (::connect (socket.fd, address.get(), sizeof (address.value)) == 0)
        {
            ::fcntl (socket.fd, F_SETFL, ::fcntl (socket.fd, F_GETFL) & ~O_NONBLOCK);
            // Takes the descriptor out of its owner; the caller must close it.
            return std::exchange (socket.fd, -1);
        }
        // Errors other than a full queue, such as no file or no listener, end the attempt without
        // waiting.
        if (errno != EAGAIN || juce::Time::getMillisecondCounter() >= deadline)
            return -1;
        juce::Thread::sleep (10);
    }
}
}

// Checks one sequence at a time, copying valid ones unchanged; a byte that starts no valid
// sequence is replaced alone and the scan goes on at the next byte.
juce::String commandLineText (const char* bytes, size_t size)
{
    const auto* in = reinterpret_cast<const unsigned char*> (bytes);
    std::string out;
    out.reserve (size);
    size_t i = 0;
    while (i < size)
    {
        const unsigned char c = in[i];
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. Continuation
        // bytes and 0xF8 upwards give 0, which is invalid.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A zero byte is replaced too, since it would end the text early, and a sequence cut off
        // by the end of the input is invalid.
        bool valid = c != 0 && length > 0 && i + length <= size;
        uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1fu) : length == 3 ? (c & 0x0fu) : (c & 0x07u);
        for (size_t k = 1; valid && k < length; ++k)
        {
            valid = (in[i + k] & 0xc0) == 0x80;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            code = (code << 6) | (in[i + k] & 0x3fu);
        }
        // No overlong forms, surrogates or code points past U+10FFFF.
        static constexpr uint32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
        // least is indexed by length, so C0 AF, which decodes to 0x2F, fails against 0x80.
        valid = valid && code >= least[length] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (valid)
        {
            out.append (bytes + i, length);
            i += length;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so the surrogate ED A0 80 becomes three replacement
            // characters.
            ++i;
        }
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

juce::File instanceSocketPath()
{
    // An unset, empty or relative value is passed over, as is a folder that fails the ownership
    // test.
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        if (const juce::File folder (commandLineText (runtime, std::strlen (runtime))); ownedPrivateFolder (folder))
            if (const auto path = folder.getChildFile ("orvek").getChildFile ("instance.sock"); fits (path))
                return path;
    return Platform::userDataHome().getChildFile ("orvek").getChildFile ("instance.sock");  // the app-data folder
}

bool InstanceSocket::handOver (const juce::File& path, const juce::String& commandLine)
{
    Fd socket (connectTo (path, 2000));
    // The peer is checked before any of the command line is sent.
    if (socket.fd < 0 || ! sameUser (socket.fd))
        return false;
    auto bytes = commandLine.toStdString();
    if (bytes.size() > maxCommandBytes)
        bytes.resize (maxCommandBytes);
    size_t sent = 0;
    while (sent < bytes.size())
    {
        if (! waitFor (socket.fd, POLLOUT, 2000))
            return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // program.
        const auto n = ::send (socket.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += (size_t) n;
    }
    ::shutdown (socket.fd, SHUT_WR);
    // A time-out, an end of stream or any byte but '1' counts as not taken.
    char receipt = 0;
    return waitFor (socket.fd, POLLIN, 3000) && ::recv (socket.fd, &receipt, 1, 0) == 1 && receipt == '1';
}

// Owns the listening descriptor and the socket file. The clients live on run's stack, so no other
// thread touches them.
struct InstanceSocket::Listener : juce::Thread
{
    Listener (int socketFd, juce::File socketPath, std::function<void (const juce::String&)> onReceived)
        : juce::Thread ("orvek instance"), fd (socketFd), path (std::move (socketPath)),
          received (std::move (onReceived)), alive (std::make_shared<bool> (true))
    {
    }

    // Clearing alive first turns callbacks still queued into no-ops. The thread is stopped before
    // the descriptor is closed, because run polls it.
    ~Listener() override
    {
        *alive = false;
        stopThread (3000);
        ::close (fd);
        // Removes the file so that the next start finds no stale socket.
        path.deleteFile();
    }

    struct Client
    {
        Fd socket;
        juce::uint32 deadline;
        std::string text;
    };

    void run() override
    {
        std::vector<Client> clients;
        std::vector<pollfd> polls;
        while (! threadShouldExit())
        {
            // Entry 0 is the listening socket and entry i + 1 is clients[i], so clients may not
            // change between here and the reading of the results.
            polls.assign (1, pollfd { fd, POLLIN, 0 });
            for (const auto& c : clients)
                polls.push_back ({ c.socket.fd, POLLIN, 0 });
            // The 100 ms limit lets the loop notice a stop request and expired clients when
            // nothing arrives.
            if (::poll (polls.data(), polls.size(), 100) < 0 && errno != EINTR)
                break;
            const auto now = juce::Time::getMillisecondCounter();
            // Runs backwards so that an erase leaves the lower indexes in step with polls.
            for (size_t i = clients.size(); i-- > 0;)
            {
                auto& c = clients[i];
                const auto state = (polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? readSome (c) : Read::more;
                if (state == Read::ended)
                    deliver (c);
                // A client that reaches its deadline unfinished is closed without its partial text
                // being delivered.
                if (state != Read::more || now >= c.deadline)
                    clients.erase (clients.begin() + (long) i);
            }
            if ((polls[0].revents & POLLIN) == 0)
                continue;
            // One connection is accepted per round; others stay in the queue and make the next
            // poll return at once.
            Fd client (::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.fd < 0 || ! sameUser (client.fd))
                continue;
            if (clients.size() >= (size_t) maxClients)
                clients.erase (clients.begin());  // the longest waiting gives way
            clients.push_back ({ std::move (client), now + (juce::uint32) clientMs, {} });
        }
    }

    // more keeps the client waiting, ended delivers its text, broken drops it undelivered.
    enum class Read { more, ended, broken };

    /** Reads what has come; ended once the sender closed its side or the limit is reached. */
    static Read readSome (Client& c)
    {
        char buffer[4096];
        for (;;)
        {
            const auto n = ::recv (c.socket.fd, buffer, sizeof (buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? Read::more : Read::broken;
            if (n == 0)
                return Read::ended;
            c.text.append (buffer, (size_t) n);
            // The last piece may overshoot the limit by up to 4095 bytes; deliver cuts the excess.
            if (c.text.size() >= maxCommandBytes)
                return Read::ended;
        }
    }

    void deliver (Client& c)
    {
        if (c.text.size() > maxCommandBytes)
            c.text.resize (maxCommandBytes);
        // The receipt says that the text has arrived, not that received has run.
        const char receipt = '1';
        [[maybe_unused]] auto ignored = ::send (c.socket.fd, &receipt, 1, MSG_NOSIGNAL);
        auto line = commandLineText (c.text.data(), c.text.size());
        // The callback tests this token before it touches the listener, which may be gone by the
        // time the message thread runs it.
        std::weak_ptr<bool> weak = alive;
        juce::MessageManager::callAsync ([weak, line, this] {
            if (auto token = weak.lock(); token && *token)
                received (line);
        });
    }

    int fd;
    juce::File path;
    std::function<void (const juce::String&)> received;
    std::shared_ptr<bool> alive;
};

// Any failure returns early and leaves listener empty. Binding is what decides between two starts,
// as only one can hold the path.
InstanceSocket::InstanceSocket (const juce::File& path, std::function<void (const juce::String&)> received)
{
    if (! privateFolder (path.getParentDirectory()))
        return;
    Address address (path);
    if (! address.ok)
        return;
    Fd socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0)
        return;
    // The socket file gets its mode from the umask at bind, so it is closed to others from birth.
    // The umask belongs to the whole process, hence the prompt restore.
    const auto oldMask = ::umask (0077);
    int bound = ::bind (socket.fd, address.get(), sizeof (address.value));
    if (bound != 0 && errno == EADDRINUSE)
    {
        // A socket file nobody listens on is left from a program that ended without cleaning up.
        Fd probe (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Only ECONNREFUSED proves that nobody listens; a live listener with a full queue answers
        // EAGAIN and keeps its file.
        if (probe.fd >= 0 && ::connect (probe.fd, address.get(), sizeof (address.value)) != 0 && errno == ECONNREFUSED)
        {
            ::unlink (path.getFullPathName().toRawUTF8());
            bound = ::bind (socket.fd, address.get(), sizeof (address.value));
        }
    }
    ::umask (oldMask);
    if (bound != 0 || ::listen (socket.fd, 64) != 0)
        return;
    ::chmod (path.getFullPathName().toRawUTF8(), 0600);
    listener = std::make_unique<Listener> (socket.fd, path, std::move (received));
    // The Listener closes the descriptor from now on, so this owner must let go of it.
    socket.fd = -1;
    listener->startThread();
}

// Defined here because destroying the unique_ptr needs the complete Listener type.
InstanceSocket::~InstanceSocket() = default;

bool InstanceSocket::isListening() const noexcept { return listener != nullptr; }
}
