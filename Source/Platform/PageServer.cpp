/*
 * Serves the open windows' pages and their native calls over HTTP on a loopback port that the
 * system picks. One loop thread accepts connections, reads each request's head and either refuses
 * it or hands the connection to the worker queue or to a stream thread. There httplib parses the
 * same bytes again through ConnectionStream and calls get or post, which look up the window's
 * endpoint. A worker gives a reusable connection back to the loop, while a stream thread keeps its
 * connection to the end. handLock guards what passes between these threads, and lock guards the
 * table of windows.
 */
#include "Platform/PageServer.h"

#include "Platform/SystemRandom.h"

#include <httplib.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// A message for a closed stream is dropped. The flag is tested under the lock, so close cannot
// slip in between the test and the append and leave a message behind.
void PageStream::push (std::string message)
{
    {
        std::lock_guard<std::mutex> hold (lock);
        if (! open.load())
            return;
        queue.push_back (std::move (message));
    }
    wake.notify_one();
}

// Messages still queued are discarded, and a waiting take wakes at once. A second call changes
// nothing.
void PageStream::close()
{
    {
        std::lock_guard<std::mutex> hold (lock);
        open = false;
        queue.clear();
    }
    wake.notify_all();
}

// Appends to out without clearing it and keeps the messages in the order they were pushed.
bool PageStream::take (std::vector<std::string>& out, int timeoutMs)
{
    std::unique_lock<std::mutex> hold (lock);
    wake.wait_for (hold, std::chrono::milliseconds (timeoutMs), [this] { return ! queue.empty() || ! open.load(); });
    while (! queue.empty())
    {
        out.push_back (std::move (queue.front()));
        queue.pop_front();
    }
    // A time-out gives true with nothing added; false means that the stream is closed and out is
    // empty.
    return open.load() || ! out.empty();
}

namespace
{
constexpr const char* keyHeader = "X-Orvek-Key";
constexpr int keepAliveMs = 15000;
// A drag report is a few numbers.
constexpr size_t maxDragBody = 4096;

// The connection layer: one thread reads every request's head under deadlines and answers what is
// not for an open window at once; only a window's own requests reach the workers, and its event
// streams run on threads of their own, so other processes' connections never hold a thread.
constexpr size_t maxHead = 16 * 1024;
constexpr int headMs = 3000;           // from a new connection, or a request's first byte, to its whole head
constexpr int idleMs = 10000;          // a kept-alive connection of a window with nothing to ask
constexpr size_t maxStrangers = 192;   // connections that have not yet asked an open window anything
constexpr size_t maxStrangersPerPeer = 128;
constexpr size_t maxKnown = 96;        // connections that have
// As many requests run at once as there are workers; event streams do not use them up.
constexpr size_t workers = 8;
constexpr size_t maxStreams = 32;
constexpr int ioMs = 5000;             // one read or write of a window's request
constexpr int bodyMs = 20000;          // a whole body but a drop's
constexpr int dropMs = 300000;
constexpr int closingMs = 5000;        // a refused request's body read and dropped, at most maxBody of it

// Two digits per byte, high half first: 0xA7 gives "a7", and 16 bytes give the 32 digits a window
// id needs. Empty when the system gives no random bytes.
std::string randomHex (size_t bytes)
{
    std::vector<unsigned char> raw (bytes);
    if (! systemRandomBytes (raw.data(), raw.size()))
        return {};
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (auto b : raw)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Two dots in a row are refused anywhere, even inside a name such as "a..b".
bool pathRefused (const std::string& path)
{
    if (path.find ("..") != std::string::npos || path.find ('\\') != std::string::npos)
        return true;
    for (const char ch : path)
        if (const auto c = static_cast<unsigned char> (ch); c < 0x20 || c == 0x7f)
            return true;
    return false;
}
}

namespace
{
// httplib's request handling, driven by our own connection layer one request at a time.
struct Dispatcher : httplib::Server
{
    using httplib::Server::process_request;
    // httplib takes an invalid svr_sock_ as shutting down and stops writing content, so it must
    // hold a descriptor while serving, though httplib itself never accepts on it.
    void setListening (int fd) { svr_sock_ = fd; }
};

juce::uint32 nowMs() { return juce::Time::getMillisecondCounter(); }

// The signed difference survives the counter's wrap: now 0xFFFFFFF0 against deadline 0x10 gives
// -32, not yet reached. It holds for spans below 2^31 ms, about 24 days.
bool after (juce::uint32 now, juce::uint32 deadline) { return (juce::int32) (now - deadline) >= 0; }

// A passed deadline gives 0 and never a negative number, which poll would take as waiting without
// end.
int msUntil (juce::uint32 deadline, int cap)
{
    const auto left = (juce::int32) (deadline - nowMs());
    return left <= 0 ? 0 : std::min (cap, (int) left);
}

// One client socket and its state. It moves by unique_ptr from the loop to the work queue, a
// worker and back, so one thread uses it at a time.
struct Connection
{
    int fd = -1;
    std::string buffered;   // read and not yet taken
    std::string peer;
    // Counts up with each accept, so the lowest number is the longest connected.
    uint64_t order = 0;
    // Stands for the current phase: the head's time, the idle time, the request's time, or the
    // time for dropping a refused body.
    juce::uint32 deadline = 0;
    bool known = false;      // has asked an open window something
    bool started = false;    // part of a request's head has come
    bool closing = false;    // refused: what still comes is read and dropped until the deadline
    bool gone = false;       // closed to make room; leaves the list at the end of the round
    // While closing, how many more bytes are read before the connection is closed.
    size_t discard = 0;

    ~Connection() { if (fd >= 0) ::close (fd); }
};

/** A connection as httplib reads and writes it: the bytes the head reader took first, then the
    socket, each read and write within its time and the whole request within its deadline. */
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream (Connection& c, juce::uint32 requestDeadline, int localPort)
        : connection (c), deadline (requestDeadline), port (localPort) {}

    // Bytes already taken from the socket must count, since poll can no longer see them.
    bool is_readable() const override { return taken < connection.buffered.size() || wait (POLLIN); }
    // A peer that has gone is not writable, so an event stream of a closed page ends within its next
    // round instead of at the next keep-alive that fails.
    bool is_writable() const override { return wait (POLLOUT) && ! peerGone(); }

    ssize_t read (char* ptr, size_t size) override
    {
        // May give fewer bytes than asked for when the buffered part runs out; the next call goes
        // on from the socket.
        if (taken < connection.buffered.size())
        {
            const auto n = std::min (size, connection.buffered.size() - taken);
            std::memcpy (ptr, connection.buffered.data() + taken, n);
            taken += n;
            return (ssize_t) n;
        }
        // A time-out is reported as an error, while a 0 from recv below means that the peer ended
        // its side.
        if (! wait (POLLIN))
            return -1;
        ssize_t n;
        do n = ::recv (connection.fd, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    // Sends everything or fails. The socket is non-blocking, so send may take only part and the
    // loop waits for room before the rest.
    ssize_t write (const char* ptr, size_t size) override
    {
        size_t sent = 0;
        while (sent < size)
        {
            if (! wait (POLLOUT))
                return -1;
            const auto n = ::send (connection.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            sent += (size_t) n;
        }
        return (ssize_t) size;
    }

    void get_remote_ip_and_port (std::string& ip, int& remotePort) const override { ip = connection.peer; remotePort = 0; }
    void get_local_ip_and_port (std::string& ip, int& localPort) const override { ip = "127.0.0.1"; localPort = port; }
    socket_t socket() const override { return connection.fd; }

    /** Leaves what was read past this request for the next one. */
    void keepRest() { connection.buffered.erase (0, taken); taken = 0; }

private:
    bool peerGone() const
    {
        // POLLRDHUP also reports a peer that closed only its sending side, so such a client counts
        // as gone. The zero time-out makes this a look, not a wait.
        pollfd p { connection.fd, POLLRDHUP, 0 };
        int r;
        do r = ::poll (&p, 1, 0);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    bool wait (short events) const
    {
        pollfd p { connection.fd, events, 0 };
        int r;
        // Waits for the shorter of ioMs and what is left of the request: with 2000 ms left it
        // waits 2000, with 15000 left it waits 5000.
        do r = ::poll (&p, 1, msUntil (deadline, ioMs));
        while (r < 0 && errno == EINTR);
        // An error or hang-up without the wanted event gives false.
        return r > 0 && (p.revents & events) != 0;
    }

    Connection& connection;
    // How much of connection.buffered httplib has consumed; keepRest cuts that part off.
    size_t taken = 0;
    juce::uint32 deadline;
    int port;
};

/** A request's head as the connection layer reads it. */
struct Head
{
    std::string method, target, path;  // path: after the window's root, query cut, %-decoded
    std::string id;
    std::map<std::string, std::string> fields;  // names in lower case; a repeated one is refused
    bool repeated = false;

    // An absent field and an empty one both give an empty string; callers that must tell them
    // apart look in fields.
    std::string field (const std::string& name) const
    {
        const auto it = fields.find (name);
        return it == fields.end() ? std::string() : it->second;
    }
};

// Decodes in one pass, so "%41" becomes "A" and "%2541" becomes "%41", not "A". A plus sign stays
// a plus sign.
bool percentDecode (const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || ! std::isxdigit ((unsigned char) text[i + 1]) || ! std::isxdigit ((unsigned char) text[i + 2]))
        {
            out += text[i];  // kept as it is, as httplib does
            continue;
        }
        out += (char) std::stoi (text.substr (i + 1, 2), nullptr, 16);
        i += 2;
    }
    return true;
}

// False means a malformed head. A well-formed one whose target is not under a window's root gives
// true with an empty id, which admitHead answers with 404 instead of 400. The text must include
// the blank line that ends the head.
bool parseHead (const std::string& text, Head& head)
{
    size_t lineEnd = text.find ("\r\n");
    const auto requestLine = text.substr (0, lineEnd);
    const auto sp1 = requestLine.find (' ');
    // Searching from the end keeps a target that contains spaces in one piece.
    const auto sp2 = requestLine.rfind (' ');
    if (sp1 == std::string::npos || sp2 <= sp1 || requestLine.compare (sp2 + 1, 7, "HTTP/1.") != 0)
        return false;
    head.method = requestLine.substr (0, sp1);
    head.target = requestLine.substr (sp1 + 1, sp2 - sp1 - 1);
    for (size_t at = lineEnd + 2; at < text.size();)
    {
        const auto end = text.find ("\r\n", at);
        // An empty line is the end of the head.
        if (end == std::string::npos || end == at)
            break;
        const auto line = text.substr (at, end - at);
        at = end + 2;
        const auto colon = line.find (':');
        if (colon == std::string::npos || colon == 0)
            return false;
        auto name = line.substr (0, colon);
        for (auto& ch : name)
            ch = (char) std::tolower ((unsigned char) ch);
        auto value = line.substr (colon + 1);
        const auto first = value.find_first_not_of (" \t");
        const auto last = value.find_last_not_of (" \t");
        value = first == std::string::npos ? std::string() : value.substr (first, last - first + 1);
        // emplace keeps the first value and reports the repeat. Refusing repeats keeps this reader
        // and httplib from each choosing a different one.
        if (! head.fields.emplace (name, value).second)
            head.repeated = true;
    }
    static const std::string prefix = "/w/";
    const auto query = head.target.find ('?');
    const auto raw = head.target.substr (0, query);
    // The root takes 3 + 32 + 1 = 36 characters, so the target needs at least that many and
    // character 35 must be the slash after the id.
    if (raw.compare (0, prefix.size(), prefix) != 0 || raw.size() < prefix.size() + 33 || raw[prefix.size() + 32] != '/')
        return true;
    head.id = raw.substr (prefix.size(), 32);
    // An id with other characters is emptied and so treated as no window.
    if (head.id.find_first_not_of ("0123456789abcdef") != std::string::npos)
        head.id.clear();
    return percentDecode (raw.substr (prefix.size() + 33), head.path);
}

const char* reason (int status)
{
    switch (status)
    {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default:  return "Error";
    }
}
}

// The server's state and its threads' code. Connections waiting for a head belong to the loop
// alone; the members after handLock are shared and need it.
struct PageServer::Impl
{
    Dispatcher http;
    int listenFd = -1;
    // An eventfd in the loop's poll set; writing to it ends the poll early.
    int wakeFd = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::thread loopThread;
    std::vector<std::thread> workerThreads;
    std::mutex lock;
    std::map<std::string, std::shared_ptr<PageEndpoint>> windows;  // by window id
    // The one Host value accepted, written before the threads start and only read after that.
    std::string hostValue;

    // Owned by the loop thread.
    std::vector<std::unique_ptr<Connection>> connections;
    uint64_t nextOrder = 0;

    // Handed between the loop, the workers and the stream threads.
    std::mutex handLock;
    std::condition_variable workWake;
    std::deque<std::unique_ptr<Connection>> work;
    std::vector<std::unique_ptr<Connection>> returned;
    // Descriptors now with the queue, a worker or a stream thread, so stop can shut them down.
    // Each is removed before its connection closes, so a number the system has reused is never
    // hit.
    std::set<int> inFlight;
    struct StreamThread
    {
        std::thread thread;
        std::atomic<bool> done { false };
    };
    // A list, because each thread keeps a reference to its own entry while others are added and
    // erased.
    std::list<StreamThread> streams;

    // The counter adds up, so many wakes before the loop looks cost it one read.
    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write (wakeFd, &one, sizeof (one));
    }

    // False when the socket, the eventfd or the binding fails; no thread has started then.
    bool start()
    {
        listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listenFd < 0 || wakeFd < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        // The port is left 0 for the system to choose, and getsockname then reads the chosen one
        // back into address.
        if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (listenFd, 1024) != 0
            || ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return false;
        port = ntohs (address.sin_port);
        hostValue = "127.0.0.1:" + std::to_string (port);
        // Everything the threads read is set before the first of them starts.
        http.setListening (listenFd);
        loopThread = std::thread ([this] { loop(); });
        for (size_t i = 0; i < workers; ++i)
            workerThreads.emplace_back ([this] { runWorker(); });
        return true;
    }

    // Ends all threads and only then frees what they share. The loop is joined first because it is
    // the one that adds work and streams.
    void stop()
    {
        stopping = true;
        http.setListening (-1);  // ends the event streams' writing loops
        wake();
        {
            // Taking the lock after stopping is set means that a worker is either asleep and gets
            // the notification or will see the flag before it sleeps.
            std::lock_guard<std::mutex> hold (handLock);
            // shutdown wakes threads blocked on these sockets; closing stays with the connection's
            // owner.
            for (const int fd : inFlight)
                ::shutdown (fd, SHUT_RDWR);
            workWake.notify_all();
        }
        if (loopThread.joinable())
            loopThread.join();
        for (auto& t : workerThreads)
            t.join();
        for (auto& s : streams)
            s.thread.join();
        // No lock is needed here, since every thread has ended.
        connections.clear();
        work.clear();
        returned.clear();
        if (listenFd >= 0)
            ::close (listenFd);
        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    // The loop: accepts, reads heads, admits or refuses, keeps idle connections for their time.
    void loop()
    {
        std::vector<pollfd> polls;
        while (! stopping)
        {
            takeReturned();
            reapStreams();
            // Entry 0 is the listener, entry 1 the wake descriptor and entry i + 2 is
            // connections[i]. The vector must keep its order and size until the results have been
            // read.
            polls.assign ({ { listenFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } });
            // The poll ends at the earliest deadline and after at most one second, so expired
            // connections and finished streams are cleared even when nothing arrives.
            auto next = nowMs() + 1000;
            for (const auto& c : connections)
            {
                polls.push_back ({ c->fd, POLLIN, 0 });
                if ((juce::int32) (c->deadline - next) < 0)
                    next = c->deadline;
            }
            if (::poll (polls.data(), polls.size(), msUntil (next, 1000)) < 0 && errno != EINTR)
                break;
            if (polls[1].revents & POLLIN)
            {
                // Reading resets the counter; left unread it would make every later poll return at
                // once.
                uint64_t count;
                [[maybe_unused]] auto ignored = ::read (wakeFd, &count, sizeof (count));
            }
            // Connections handed back with a request already read past the last are looked at too.
            for (size_t i = 0; i < connections.size(); ++i)
                if (auto& c = connections[i]; c != nullptr && ! c->gone && (polls[i + 2].revents != 0 || (! c->buffered.empty() && ! c->closing)))
                    readHead (c);  // may close it or hand it on
            const auto now = nowMs();
            // Done after the pass because erasing during it would shift the indexes against polls.
            // Null entries were closed or handed on.
            connections.erase (std::remove_if (connections.begin(), connections.end(),
                                               [now] (const auto& c) { return c == nullptr || c->gone || after (now, c->deadline); }),
                               connections.end());
            // Accepting comes last, as it appends to connections and counts those still there.
            if (polls[0].revents & POLLIN)
                acceptAll();
        }
    }

    void takeReturned()
    {
        std::lock_guard<std::mutex> hold (handLock);
        for (auto& c : returned)
        {
            // A returned connection gets the idle time; clearing started lets the first byte of
            // its next request set the shorter head time.
            c->deadline = nowMs() + (juce::uint32) idleMs;
            c->started = false;
            connections.push_back (std::move (c));
        }
        returned.clear();
    }

    void reapStreams()
    {
        std::lock_guard<std::mutex> hold (handLock);
        for (auto it = streams.begin(); it != streams.end();)
            if (it->done)
            {
                // done is the last thing a stream thread sets, so this join hardly waits although
                // the lock is held.
                it->thread.join();
                it = streams.erase (it);
            }
            else
                ++it;
    }

    void acceptAll()
    {
        // A bounded batch a round, so heads already waiting are read between batches.
        for (int batch = 0; batch < 64; ++batch)
        {
            sockaddr_in address {};
            socklen_t length = sizeof (address);
            const int fd = ::accept4 (listenFd, reinterpret_cast<sockaddr*> (&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Usually the queue is empty; other errors also end the batch until the next round.
            if (fd < 0)
                return;
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            char text[INET_ADDRSTRLEN] {};
            ::inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text));
            c->peer = text;
            c->order = nextOrder++;
            c->deadline = nowMs() + (juce::uint32) headMs;
            const int one = 1;
            ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
            // Comes before the new connection joins the list, so it makes room for it and cannot
            // choose it.
            makeRoomForStranger (c->peer);
            // A client's request is often here by the time it is accepted: read before others push it out.
            readHead (c);
            // readHead leaves this null when the connection was closed or already handed on.
            if (c != nullptr)
                connections.push_back (std::move (c));
        }
    }

    // Keeps strangers within their limits, in all and per peer: the one waiting longest goes.
    void makeRoomForStranger (const std::string& peer)
    {
        size_t all = 0, fromPeer = 0;
        Connection* oldest = nullptr;
        Connection* oldestOfPeer = nullptr;
        for (const auto& c : connections)
        {
            // Refused connections that are still being drained count as strangers, so they cannot
            // pile up outside the limits.
            if (c == nullptr || c->gone || (c->known && ! c->closing))
                continue;
            ++all;
            if (oldest == nullptr || c->order < oldest->order)
                oldest = c.get();
            // The comma expression counts the connection and then compares its age.
            if (c->peer == peer && (++fromPeer, oldestOfPeer == nullptr || c->order < oldestOfPeer->order))
                oldestOfPeer = c.get();
        }
        // The peer's own limit comes first: with 128 from one address its oldest goes, even if the
        // total is below 192. One is enough, as one is added.
        Connection* gone = fromPeer >= maxStrangersPerPeer ? oldestOfPeer : all >= maxStrangers ? oldest : nullptr;
        if (gone != nullptr)
            drop (gone);
    }

    void makeRoomForKnown()
    {
        size_t known = 0;
        Connection* oldest = nullptr;
        for (const auto& c : connections)
            if (c != nullptr && ! c->gone && c->known && ! c->closing && (++known, oldest == nullptr || c->order < oldest->order))
                oldest = c.get();
        std::lock_guard<std::mutex> hold (handLock);
        if (known + inFlight.size() >= maxKnown && oldest != nullptr)
            drop (oldest);
    }

    static void drop (Connection* c)
    {
        ::close (c->fd);
        // The descriptor is closed at once, but the object stays in the list so that the loop's
        // indexes still match; -1 keeps the destructor from closing it again.
        c->fd = -1;
        c->gone = true;
    }

    // Reads what has come; false when the connection left the loop (closed or handed on).
    bool readHead (std::unique_ptr<Connection>& c)
    {
        char buffer[8192];
        for (;;)
        {
            const auto n = ::recv (c->fd, buffer, sizeof (buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // The peer closed its side or the connection failed; a half-read head is given up.
            if (n <= 0)
            {
                c.reset();
                return false;
            }
            if (c->closing)
            {
                // Stops at 0 instead of wrapping. refuse sets one more than the declared body, so
                // a body of just that length leaves 1 and the client can close first.
                c->discard -= std::min (c->discard, (size_t) n);
                if (c->discard == 0)
                {
                    c.reset();
                    return false;
                }
                continue;
            }
            if (! c->started)
            {
                c->started = true;
                // The first byte can only shorten the deadline: an idle connection with 9 s left
                // drops to 3 s, a new one with 2 s left keeps its 2 s.
                if (const auto headEnd = nowMs() + (juce::uint32) headMs; after (c->deadline, headEnd))
                    c->deadline = headEnd;
            }
            c->buffered.append (buffer, (size_t) n);
            // Reading stops once the head is whole; the rest of a long body stays in the socket
            // for the worker.
            if (c->buffered.find ("\r\n\r\n") != std::string::npos)
                break;
            // The refused connection stays in the loop to be drained, hence true.
            if (c->buffered.size() > maxHead)
                return refuse (c, 431, 0), true;
        }
        const auto end = c->buffered.find ("\r\n\r\n");
        if (c->closing || end == std::string::npos)
            return true;
        // The last read can bring both the end of the head and more than the limit, so the length
        // is tested again.
        if (end + 4 > maxHead)
            return refuse (c, 431, 0), true;
        return admitHead (c, end + 4);
    }

    // Answers a refused request at once and closes, reading and dropping at most the body it declared.
    void refuse (std::unique_ptr<Connection>& c, int status, size_t declaredBody)
    {
        const auto answer = "HTTP/1.1 " + std::to_string (status) + " " + reason (status)
                            + "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto ignored = ::send (c->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown (c->fd, SHUT_WR);
        // From here readHead drops whatever comes. The connection counts as a stranger again and
        // may be pushed out by newer ones.
        c->closing = true;
        c->known = false;
        c->buffered.clear();
        c->buffered.shrink_to_fit();
        // Lets a client that sends its body before reading the answer see the answer.
        c->discard = std::min (declaredBody, maxBody) + 1;
        c->deadline = nowMs() + (juce::uint32) closingMs;
    }

    // A whole head has come: refused here, or handed to a worker or a stream thread.
    bool admitHead (std::unique_ptr<Connection>& c, size_t headLength)
    {
        Head head;
        // No body length is known yet, so 0 is declared for the draining.
        if (! parseHead (c->buffered.substr (0, headLength), head) || head.repeated)
            return refuse (c, 400, 0), true;
        const auto lengthText = head.field ("content-length");
        uint64_t length = 0;
        if (! lengthText.empty())
        {
            // Fifteen digits at most always fit 64 bits, so stoull cannot overflow; signs and
            // spaces are refused.
            if (lengthText.size() > 15 || lengthText.find_first_not_of ("0123456789") != std::string::npos)
                return refuse (c, 400, 0), true;
            length = std::stoull (lengthText);
        }
        // These refusals come after the length is known, so the declared body can be read and
        // dropped.
        const auto refuseWith = [&] (int status) { refuse (c, status, (size_t) length); return true; };
        // The text must match exactly, port included; "localhost" with the right port is refused.
        if (head.field ("host") != hostValue)
            return refuseWith (403);
        const auto endpoint = head.id.empty() ? nullptr : find (head.id);
        if (endpoint == nullptr)
            return refuseWith (404);
        const bool chunked = head.fields.count ("transfer-encoding") > 0;
        const bool keyed = endpoint->keyMatches (head.field ("x-orvek-key"));
        const bool stream = head.method == "GET" && head.path == "native/events";
        if (head.method == "GET")
        {
            // A GET may carry no body, so whatever follows its head is the next request.
            if (chunked || length > 0)
                return refuseWith (400);
            if (stream && ! keyed)
                return refuseWith (403);
        }
        else if (head.method == "POST")
        {
            const auto& p = head.path;
            // native/call needs no key header; its body goes to the endpoint's call, which may
            // turn it down.
            const bool needsKey = p == "native/storage" || p == "native/drag" || p == "native/drop";
            if (! needsKey && p != "native/call")
                return refuseWith (404);
            if (needsKey && ! keyed)
                return refuseWith (403);
            // The length must be declared up front, since the limits below are checked before any
            // body is read.
            if (chunked || lengthText.empty())
                return refuseWith (411);
            if (length > (p == "native/drop" ? maxUpload : p == "native/drag" ? maxDragBody : maxBody))
                return refuseWith (413);
        }
        else
            return refuseWith (405);

        // One whole answer per request, never compressed: ranges are not served, and on loopback
        // compressing only costs time (Brotli at its highest quality took ~100 ms for a 60 kB module).
        if (head.fields.count ("range") > 0 || head.fields.count ("accept-encoding") > 0)
            c->buffered = withoutRangesAndEncodings (c->buffered, headLength);
        // A drop may carry up to maxUpload, so it gets 300 s where other requests get 20.
        const bool isDrop = head.method == "POST" && head.path == "native/drop";
        if (stream)
            return startStream (c);
        makeRoomForKnown();
        c->known = true;
        c->deadline = nowMs() + (juce::uint32) (isDrop ? dropMs : bodyMs);
        // Taken only after makeRoomForKnown has returned, as that locks the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> hold (handLock);
        // Recorded before the move below, which leaves c empty.
        inFlight.insert (c->fd);
        work.push_back (std::move (c));
        workWake.notify_one();
        return false;
    }

    // Copies the head line by line without those two fields, and keeps the bytes after it, which
    // may be the start of a body.
    static std::string withoutRangesAndEncodings (const std::string& buffered, size_t headLength)
    {
        const auto named = [&] (size_t at, const char* name) {
            const auto length = std::strlen (name);
            return juce::String (buffered.substr (at, length)).equalsIgnoreCase (name);
        };
        std::string out;
        for (size_t at = 0; at < headLength;)
        {
            // Each line of a whole head ends in a line break, so the search finds one; the 2
            // includes it in the copy.
            const auto end = buffered.find ("\r\n", at) + 2;
            // The request line at 0 is always kept, and the blank line at the end matches neither
            // name.
            if (at == 0 || ! (named (at, "range:") || named (at, "accept-encoding:")))
                out += buffered.substr (at, end - at);
            at = end;
        }
        return out + buffered.substr (headLength);
    }

    bool startStream (std::unique_ptr<Connection>& c)
    {
        // Held until the thread object is stored, so reapStreams cannot meet a half-made entry.
        std::lock_guard<std::mutex> hold (handLock);
        if (streams.size() >= maxStreams)
            return refuse (c, 503, 0), true;
        inFlight.insert (c->fd);
        // The entry exists before its thread starts, because the thread writes to it at the end.
        auto& s = streams.emplace_back();
        s.thread = std::thread ([this, owned = std::shared_ptr<Connection> (std::move (c)), &s] {
            // 0x7fffffff is the farthest deadline that the signed comparison still sees as ahead,
            // so a stream ends by closing and not by its time.
            serve (*owned, nowMs() + 0x7fffffffu);
            {
                std::lock_guard<std::mutex> hold2 (handLock);
                // Must come before owned goes and closes the descriptor.
                inFlight.erase (owned->fd);
            }
            s.done = true;
        });
        return false;
    }

    // One request on a window's connection; true when the connection may carry another.
    bool serve (Connection& c, juce::uint32 deadline)
    {
        ConnectionStream stream (c, deadline, port);
        bool closed = false;
        const bool ok = http.process_request (stream, false, closed, nullptr);
        // Bytes of a following request that came along with this one stay in the connection.
        stream.keepRest();
        return ok && ! closed && ! stopping;
    }

    void runWorker()
    {
        for (;;)
        {
            std::unique_ptr<Connection> c;
            {
                std::unique_lock<std::mutex> hold (handLock);
                workWake.wait (hold, [this] { return stopping || ! work.empty(); });
                // Stopping wins over queued work; stop clears what is left.
                if (stopping)
                    return;
                c = std::move (work.front());
                work.pop_front();
            }
            // The deadline was set when the head was admitted, so time spent in the queue counts
            // against it.
            const bool again = serve (*c, c->deadline);
            std::lock_guard<std::mutex> hold (handLock);
            inFlight.erase (c->fd);
            if (again)
            {
                returned.push_back (std::move (c));
                // Without the wake the connection would stay out of the poll set until the current
                // poll ended, up to a second later.
                wake();
            }
        }
    }

    // Hands out a shared reference, so an endpoint stays alive through a request even when its
    // window is removed meanwhile.
    std::shared_ptr<PageEndpoint> find (const std::string& id)
    {
        std::lock_guard<std::mutex> hold (lock);
        const auto it = windows.find (id);
        return it == windows.end() ? nullptr : it->second;
    }

    bool hostAllowed (const httplib::Request& req) const { return req.get_header_value ("Host") == hostValue; }

    // Sets only a status and no-store, so it serves for the 204 of accepted posts as well as for
    // refusals.
    static void refuse (httplib::Response& res, int status)
    {
        res.status = status;
        res.set_header ("Cache-Control", "no-store");
    }

    static void headers (httplib::Response& res, bool lasting = false)
    {
        // A root is one window's, with a fresh random id: what lasts under it can never be stale.
        res.set_header ("Cache-Control", lasting ? "max-age=31536000, immutable" : "no-store");
        res.set_header ("X-Content-Type-Options", "nosniff");
    }

    // The window a request is for, when its Host is ours and its path is sound; else refused.
    std::shared_ptr<PageEndpoint> admit (const httplib::Request& req, httplib::Response& res)
    {
        if (! hostAllowed (req))
        {
            refuse (res, 403);
            return nullptr;
        }
        // The first group of the route is the window id, the second the path below its root.
        auto endpoint = find (req.matches[1]);
        // An unknown window and an unsound path give the same answer.
        if (endpoint == nullptr || pathRefused (req.matches[2]))
        {
            refuse (res, 404);
            return nullptr;
        }
        return endpoint;
    }

    void get (const httplib::Request& req, httplib::Response& res)
    {
        const auto endpoint = admit (req, res);
        if (endpoint == nullptr)
            return;
        const std::string path = req.matches[2];
        if (path == "native/events" || path == "native/storage")
        {
            // For storage this is the first key test, since the loop asks a GET for the key only
            // on native/events.
            if (! endpoint->keyMatches (req.get_header_value (keyHeader)))
                return refuse (res, 403);
            if (path == "native/storage")
            {
                headers (res);
                res.set_content (endpoint->storageRead(), "application/json; charset=utf-8");
                return;
            }
            auto stream = endpoint->openStream();
            if (stream == nullptr)
                return refuse (res, 404);
            headers (res);
            // The first event carries the stream's id, before any queued message.
            const auto hello = "data: {\"t\":\"hello\",\"s\":" + std::to_string (stream->id) + "}\n\n";
            // httplib calls the provider again and again until it calls done or returns false.
            // sentHello and quietMs live in the lambda between calls, hence mutable.
            res.set_chunked_content_provider ("text/event-stream",
                [stream, hello, sentHello = false, quietMs = 0] (size_t, httplib::DataSink& sink) mutable {
                    if (! sentHello)
                    {
                        sentHello = true;
                        return sink.write (hello.data(), hello.size());
                    }
                    std::vector<std::string> messages;
                    // A closed stream with nothing left ends the answer in the regular way.
                    if (! stream->take (messages, 250))
                    {
                        sink.done();
                        return true;
                    }
                    // Tested every round, also with nothing to send, so a page that has gone is
                    // noticed without waiting for a message.
                    if (! sink.is_writable())
                    {
                        stream->close();
                        return false;
                    }
                    std::string chunk;
                    // Each message becomes one event, ended by a blank line, so a message must
                    // itself be a single line.
                    for (const auto& m : messages)
                        chunk += "data: " + m + "\n\n";
                    if (chunk.empty())
                    {
                        // Each empty round adds its 250 ms: after 60 of them the count is 15000
                        // and a keep-alive goes out. Any write starts the count again.
                        quietMs += 250;
                        if (quietMs < keepAliveMs)
                            return true;
                        // A line that begins with a colon is a comment in an event stream, and the
                        // receiver ignores it.
                        chunk = ":\n\n";
                    }
                    quietMs = 0;
                    if (sink.write (chunk.data(), chunk.size()))
                        return true;
                    stream->close();
                    return false;
                },
                [stream] (bool) { stream->close(); });
            return;
        }
        auto found = endpoint->resource (path);
        // An empty MIME type is how the endpoint says that it has no such resource.
        if (found.mime.empty())
            return refuse (res, 404);
        headers (res, found.lasting);
        res.set_content (std::move (found.body), found.mime.c_str());
    }

    // Reads what is left of the body and drops it, so the connection stays usable.
    static void drain (const httplib::Request& req, const httplib::ContentReader& reader)
    {
        const auto discard = [] (const char*, size_t) { return true; };
        // httplib reads form bodies through a different pair of callbacks, so both kinds need
        // their own call.
        if (req.is_multipart_form_data())
            reader ([] (const httplib::MultipartFormData&) { return true; }, discard);
        else
            reader (discard);
    }

    // The body as text; false (the body read and dropped) when it is longer than the limit or
    // comes as form parts.
    static bool readBody (const httplib::Request& req, const httplib::ContentReader& reader, size_t limit, std::string& out)
    {
        if (req.is_multipart_form_data())
        {
            drain (req, reader);
            return false;
        }
        bool over = false;
        reader ([&] (const char* data, size_t size) {
            // Once over the limit nothing more is kept: with 4000 bytes held and a limit of 4096,
            // a piece of 200 sets over. Reading goes on so that the next request starts at the
            // right byte.
            if (! over && out.size() + size <= limit)
                out.append (data, size);
            else
                over = true;
            return true;
        });
        if (over)
            out.clear();
        return ! over;
    }

    void post (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
    {
        const auto endpoint = admit (req, res);
        // Every refusal here first consumes the body; left unread, it would be taken for the next
        // request's head.
        if (endpoint == nullptr)
            return drain (req, reader);
        const std::string path = req.matches[2];
        if (path == "native/drop")
            return upload (*endpoint, req, res, reader);
        const bool keyed = path == "native/storage" || path == "native/drag";
        if (path != "native/call" && ! keyed)
        {
            drain (req, reader);
            return refuse (res, 404);
        }
        if (keyed && ! endpoint->keyMatches (req.get_header_value (keyHeader)))
        {
            drain (req, reader);
            return refuse (res, 403);
        }
        std::string body;
        // Form bodies are answered with 413 as well, since readBody gives false for both.
        if (! readBody (req, reader, path == "native/drag" ? maxDragBody : maxBody, body))
            return refuse (res, 413);
        if (path == "native/call")
            // Receipt only: the answer, when the call passes the gate, comes on the page's stream.
            return refuse (res, endpoint->call (body) ? 204 : 400);
        if (path == "native/drag")
            return refuse (res, endpoint->fileDrag (body) ? 204 : 400);
        refuse (res, endpoint->storageWrite (body) ? 204 : 400);
    }

    // A drop's files stream to the window's upload as they arrive; it answers with its own words.
    static void upload (PageEndpoint& endpoint, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader)
    {
        if (! endpoint.keyMatches (req.get_header_value (keyHeader)))
        {
            drain (req, reader);
            return refuse (res, 403);
        }
        // The endpoint is told the size before the first byte, so a length is required.
        if (req.is_multipart_form_data() || ! req.has_header ("Content-Length"))
        {
            drain (req, reader);
            return refuse (res, req.is_multipart_form_data() ? 400 : 411);
        }
        auto taking = endpoint.upload (req.get_header_value<uint64_t> ("Content-Length"));
        if (taking == nullptr)
        {
            drain (req, reader);
            return refuse (res, 404);
        }
        bool refused = false;
        // After the endpoint turns a piece down, the rest is still read but no longer passed on.
        const bool whole = reader ([&] (const char* data, size_t size) {
            if (! refused)
                refused = ! taking->write (data, size);
            return true;
        });
        // finish is not called for an incomplete body.
        if (! whole)
            return refuse (res, 400);  // cut off: the upload keeps nothing
        std::string refusal;
        // The endpoint chooses the status, and its text, if any, becomes the answer's body.
        refuse (res, taking->finish (refusal));
        if (! refusal.empty())
            res.set_content (refusal, "text/plain; charset=utf-8");
    }
};PageServer& PageServer::instance()
{
    // Made by the first caller, with initialization guarded by the language, and destroyed at
    // program exit.
    static PageServer server;
    return server;
}

PageServer::PageServer() : impl (std::make_unique<Impl>())
{
    auto& http = impl->http;
    // Drops are the largest bodies; every other route reads at most maxBody of its own.
    http.set_payload_max_length (maxUpload);
    http.set_keep_alive_timeout (idleMs / 1000);
    http.set_keep_alive_max_count (100000);
    // Two groups: the 32 lower-case hex digits of the id, then everything below the root, which
    // may be empty.
    const char* root = R"(/w/([0-9a-f]{32})/(.*))";
    http.Get (root, [this] (const httplib::Request& req, httplib::Response& res) { impl->get (req, res); });
    http.Post (root, [this] (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl->post (req, res, reader);
    });
    // Routes and limits must be in place first, as requests may arrive as soon as start opens the
    // port.
    if (impl->start())
        boundPort = impl->port;
}

// Forgetting the windows first makes requests that arrive during the shutdown end in 404; stop
// then waits for the threads.
PageServer::~PageServer()
{
    {
        std::lock_guard<std::mutex> hold (impl->lock);
        impl->windows.clear();
    }
    impl->stop();
}

std::string PageServer::origin() const
{
    return "http://127.0.0.1:" + std::to_string (boundPort);
}

// Gives the window's root, "/w/" and 32 digits and "/", which removeWindow takes back. Empty when
// the server is not running, the endpoint is null or no random id could be made.
std::string PageServer::addWindow (std::shared_ptr<PageEndpoint> endpoint)
{
    if (! isRunning() || endpoint == nullptr)
        return {};
    const auto id = randomHex (16);
    if (id.empty())
        return {};
    std::lock_guard<std::mutex> hold (impl->lock);
    impl->windows[id] = std::move (endpoint);
    return "/w/" + id + "/";
}

void PageServer::removeWindow (const std::string& root)
{
    // The shortest root with an id in it is "/w/x/", five characters; the empty text of a failed
    // addWindow ends here.
    if (root.size() < 5)
        return;
    // Cuts "/w/" and the last slash: of 36 characters, 32 remain from position 3.
    const auto id = root.substr (3, root.size() - 4);
    // Declared outside the locked block, so if this is the last reference the endpoint is
    // destroyed after the lock is released. A request still running holds its own.
    std::shared_ptr<PageEndpoint> gone;
    {
        std::lock_guard<std::mutex> hold (impl->lock);
        const auto it = impl->windows.find (id);
        if (it == impl->windows.end())
            return;
        gone = std::move (it->second);
        impl->windows.erase (it);
    }
}
