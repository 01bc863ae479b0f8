// The fake service as a program, for tests that drive a browser: prints its port on the first line
// of its output and serves until its standard input closes or it gets SIGTERM or SIGINT.
#include "FakeService/FakeService.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

int main()
{
    // The signals stay blocked in every thread (the server's threads inherit the mask) and are
    // taken here, so no server thread is interrupted in the middle of a call.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGTERM);
    sigaddset (&stopSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    FakeService::Server server;
    std::printf ("%d\n", server.port());
    std::fflush (stdout);

    const timespec noWait { 0, 0 };
    while (sigtimedwait (&stopSignals, nullptr, &noWait) < 0)
    {
        pollfd in { STDIN_FILENO, POLLIN, 0 };
        if (::poll (&in, 1, 200) > 0)
        {
            char buffer[256];
            if (::read (STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    return 0;
}
