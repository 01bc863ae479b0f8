#include "Platform/InstanceSocket.h"
#include "Platform/AppDataLocation.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform
{
namespace
{
constexpr size_t maxCommandBytes = 16384;

struct Fd
{
    int fd = -1;
    explicit Fd (int f = -1) : fd (f) {}
    ~Fd() { if (fd >= 0) ::close (fd); }
    Fd (const Fd&) = delete;
    Fd& operator= (const Fd&) = delete;
};

bool addressOf (const juce::File& path, sockaddr_un& address)
{
    const auto text = path.getFullPathName().toStdString();
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (text.empty() || text.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, text.data(), text.size());
    return true;
}

/** Waits up to ms for the descriptor to be readable (or writable); false on time-out or error. */
bool waitFor (int fd, short events, int ms)
{
    pollfd p { fd, events, 0 };
    int r;
    do r = ::poll (&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

/** The other end of a connected socket runs as this user. */
bool sameUser (int fd)
{
    ucred peer {};
    socklen_t length = sizeof (peer);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

/** A folder that only this user can enter: made 0700 when missing, else owned by us and not open to others. */
bool makeFolders (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! makeFolders (parent))
        return false;
    return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || errno == EEXIST;
}

bool privateFolder (const juce::File& folder)
{
    if (! makeFolders (folder))
        return false;
    struct stat info {};
    return ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

int connectTo (const juce::File& path)
{
    sockaddr_un address;
    if (! addressOf (path, address))
        return -1;
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}
}

juce::File instanceSocketPath()
{
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        if (juce::File (runtime).isDirectory())
            return juce::File (runtime).getChildFile ("orvek").getChildFile ("instance.sock");
    const auto folder = Platform::userDataHome().getChildFile ("orvek");  // the app-data folder
    const auto inAppData = folder.getChildFile ("instance.sock");
    sockaddr_un address;
    if (addressOf (inAppData, address))
        return inAppData;
    // An app-data path too long for a socket address: a private folder of this user in /tmp, one
    // socket per app-data folder.
    const auto id = juce::String::toHexString (folder.getFullPathName().hashCode64()).paddedLeft ('0', 16);
    return juce::File ("/tmp").getChildFile ("orvek-" + juce::String ((int) ::geteuid()))
                              .getChildFile (id + ".sock");
}

bool InstanceSocket::handOver (const juce::File& path, const juce::String& commandLine)
{
    Fd socket (connectTo (path));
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
        const auto n = ::send (socket.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += (size_t) n;
    }
    ::shutdown (socket.fd, SHUT_WR);
    char receipt = 0;
    return waitFor (socket.fd, POLLIN, 2000) && ::recv (socket.fd, &receipt, 1, 0) == 1 && receipt == '1';
}

struct InstanceSocket::Listener : juce::Thread
{
    Listener (int socketFd, juce::File socketPath, std::function<void (const juce::String&)> onReceived)
        : juce::Thread ("orvek instance"), fd (socketFd), path (std::move (socketPath)),
          received (std::move (onReceived)), alive (std::make_shared<bool> (true))
    {
    }

    ~Listener() override
    {
        *alive = false;
        stopThread (3000);
        ::close (fd);
        path.deleteFile();
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            if (! waitFor (fd, POLLIN, 100))
                continue;
            Fd client (::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd < 0)
                continue;
            if (! sameUser (client.fd))
                continue;
            std::string text;
            char buffer[4096];
            const auto deadline = juce::Time::getMillisecondCounter() + 2000;
            while (text.size() < maxCommandBytes && juce::Time::getMillisecondCounter() < deadline)
            {
                if (! waitFor (client.fd, POLLIN, 100))
                    continue;
                const auto n = ::recv (client.fd, buffer, sizeof (buffer), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                text.append (buffer, (size_t) n);
            }
            if (text.size() > maxCommandBytes)
                text.resize (maxCommandBytes);
            const char receipt = '1';
            [[maybe_unused]] auto ignored = ::send (client.fd, &receipt, 1, MSG_NOSIGNAL);
            auto line = juce::String::fromUTF8 (text.data(), (int) text.size());
            std::weak_ptr<bool> weak = alive;
            juce::MessageManager::callAsync ([weak, line, this] {
                if (auto token = weak.lock(); token && *token)
                    received (line);
            });
        }
    }

    int fd;
    juce::File path;
    std::function<void (const juce::String&)> received;
    std::shared_ptr<bool> alive;
};

InstanceSocket::InstanceSocket (const juce::File& path, std::function<void (const juce::String&)> received)
{
    sockaddr_un address;
    if (! addressOf (path, address))
        return;
    if (! privateFolder (path.getParentDirectory()))
        return;
    Fd socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0)
        return;
    const auto oldMask = ::umask (0077);
    int bound = ::bind (socket.fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    if (bound != 0 && errno == EADDRINUSE)
    {
        // A socket file nobody listens on is left from a program that ended without cleaning up.
        Fd probe (connectTo (path));
        if (probe.fd < 0)
        {
            ::unlink (address.sun_path);
            bound = ::bind (socket.fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        }
    }
    ::umask (oldMask);
    if (bound != 0 || ::listen (socket.fd, 8) != 0)
        return;
    ::chmod (address.sun_path, 0600);
    listener = std::make_unique<Listener> (socket.fd, path, std::move (received));
    socket.fd = -1;
    listener->startThread();
}

InstanceSocket::~InstanceSocket() = default;

bool InstanceSocket::isListening() const noexcept { return listener != nullptr; }
}
