// orvek-local-service: the development and test stand-in for the orvek service, never a product
// server. Usage: orvek-local-service [--data <folder>] [--approve-at-once]
// Prints its port on the first line of its output and serves on 127.0.0.1 until its standard input
// closes or it gets SIGTERM or SIGINT.
#include "LocalService/LocalService.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    // The signals stay blocked in every thread (the server's threads inherit the mask) and are
    // taken here, so no server thread is interrupted in the middle of a call.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGTERM);
    sigaddset (&stopSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    LocalService::Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--approve-at-once")
            options.approveAtOnce = true;
        else if (arg == "--data" && i + 1 < argc)
            options.dataFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: orvek-local-service [--data <folder>] [--approve-at-once]\n");
            return 2;
        }
    }

    LocalService::Server server (options);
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
