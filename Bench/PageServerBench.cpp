// A window's calls to the page server (POST native/call and its receipt) while another process on the
// computer holds 1,000 idle and 200 half-open connections to it, opening new ones as the server closes
// them. Arg 0: no other process; 1: the crowd. Goal: p99 under 50 ms with the crowd. Loopback only; a
// call not answered in 2 s counts as failed (and as 2 s).
#include "Platform/PageServer.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
struct QuietWindow : PageEndpoint
{
    bool keyMatches (const std::string& key) const override { return key == "k"; }
    Resource resource (const std::string&) override { return { "text/html", "<p>page</p>" }; }
    bool call (const std::string& body) override { return ! body.empty(); }
    std::shared_ptr<PageStream> openStream() override { return std::make_shared<PageStream> (1); }
    std::string storageRead() override { return "{}"; }
    bool storageWrite (const std::string&) override { return true; }
    bool fileDrag (const std::string&) override { return true; }
    std::unique_ptr<Upload> upload (uint64_t) override { return nullptr; }
};

constexpr int idle = 1000, halfOpen = 200;

int openOne (int port, bool half)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 && errno != EINPROGRESS)
    {
        ::close (fd);
        return -1;
    }
    if (half)
    {
        static const char head[] = "GET /w/00000000000000000000000000000000/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-";
        pollfd p { fd, POLLOUT, 0 };
        if (::poll (&p, 1, 100) == 1)
            [[maybe_unused]] auto sent = ::send (fd, head, sizeof (head) - 1, MSG_NOSIGNAL);
    }
    return fd;
}

// The other process: no allocation after the fork, only system calls.
[[noreturn]] void crowd (int port)
{
    static int fds[idle + halfOpen];
    static pollfd polls[idle + halfOpen];
    for (auto& fd : fds)
        fd = -1;
    for (;;)
    {
        for (int i = 0; i < idle + halfOpen; ++i)
            if (fds[i] < 0)
                fds[i] = openOne (port, i >= idle);
        for (int i = 0; i < idle + halfOpen; ++i)
            polls[i] = { fds[i], POLLIN, 0 };
        ::poll (polls, idle + halfOpen, 100);
        char buffer[512];
        for (int i = 0; i < idle + halfOpen; ++i)
            if (fds[i] >= 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv (fds[i], buffer, sizeof (buffer), MSG_DONTWAIT) <= 0)
            {
                ::close (fds[i]);
                fds[i] = -1;
            }
    }
}

void BM_WindowCallWhileAnotherProcessHoldsConnections (benchmark::State& state)
{
    auto& server = PageServer::instance();
    const auto root = server.addWindow (std::make_shared<QuietWindow>());
    const bool crowded = state.range (0) != 0;
    pid_t other = -1;
    if (crowded)
    {
        other = ::fork();
        if (other == 0)
            crowd (server.port());
        ::usleep (1500 * 1000);  // its connections are made
    }
    httplib::Client window ("127.0.0.1", server.port());
    window.set_keep_alive (true);
    window.set_tcp_nodelay (true);  // as browsers do
    window.set_connection_timeout (2, 0);
    window.set_read_timeout (2, 0);
    const std::string body = R"({"s":1,"i":1,"n":"heartbeat","a":["k","ready"],"t":1})";
    std::vector<double> ms;
    int failed = 0, fresh = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        // One call in ten on a connection of its own (a page's second connection, a reload).
        std::unique_ptr<httplib::Client> own;
        if (++fresh % 10 == 0)
        {
            own = std::make_unique<httplib::Client> ("127.0.0.1", server.port());
            own->set_tcp_nodelay (true);
            own->set_connection_timeout (2, 0);
            own->set_read_timeout (2, 0);
        }
        const auto r = (own != nullptr ? *own : window).Post (root + "native/call", body, "application/json");
        if (! r || r->status != 204)
            ++failed;
        ms.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
    }
    if (other > 0)
    {
        ::kill (other, SIGKILL);
        ::waitpid (other, nullptr, 0);
    }
    server.removeWindow (root);
    std::sort (ms.begin(), ms.end());
    const auto at = [&] (double q) { return ms.empty() ? 0.0 : ms[std::min (ms.size() - 1, (size_t) (q * (double) ms.size()))]; };
    state.counters["p50_ms"] = at (0.50);
    state.counters["p99_ms"] = at (0.99);
    state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
    state.counters["failed"] = failed;
}
BENCHMARK (BM_WindowCallWhileAnotherProcessHoldsConnections)->Arg (0)->Arg (1)->MinTime (5.0)->Unit (benchmark::kMillisecond)->UseRealTime();
}
