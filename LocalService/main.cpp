// orvek-local-service: the development and test stand-in for the orvek service, never a product
// server. Usage: orvek-local-service [--data <folder>] [--approve-at-once] [--port <n>]
//                                    [--release-key <pem file> [--key-id <id>]]
//                                    [--screen-update <version> <folder>]
// Offers the example plug-ins as releases signed with the release key (an Ed25519 key in PEM, key id
// "local" unless given; without one, a key made for this run that nobody trusts). Prints its port
// on the first line of its output and serves on 127.0.0.1 until its standard input closes or it
// gets SIGTERM or SIGINT. With --screen-update it offers the page files of the folder as a screen
// update of that version, signed with the same key. A test that runs it takes releases down and lifts
// them with POST /test/takedown, /test/block and /test/lift.
#include "LocalService/LocalService.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/ScreenRoutes.h"

#include <csignal>
#include <cstdlib>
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
    juce::File releaseKey;
    juce::String keyId ("local"), screenVersion;
    juce::File screenFolder, exampleScreen;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--approve-at-once")
            options.approveAtOnce = true;
        else if (arg == "--data" && i + 1 < argc)
            options.dataFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--port" && i + 1 < argc)
            options.port = std::atoi (argv[++i]);
        else if (arg == "--release-key" && i + 1 < argc)
            releaseKey = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--key-id" && i + 1 < argc)
            keyId = argv[++i];
        else if (arg == "--example-screen" && i + 1 < argc)
            exampleScreen = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--screen-update" && i + 2 < argc)
        {
            screenVersion = argv[++i];
            screenFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        }
        else
        {
            std::fprintf (stderr, "usage: orvek-local-service [--data <folder>] [--approve-at-once] [--port <n>] "
                                  "[--release-key <pem file> [--key-id <id>]] [--screen-update <version> <folder>] [--example-screen <ui.html>]\n");
            return 2;
        }
    }

    LocalService::Releases releases;
    if (releaseKey != juce::File() && ! releases.useKeyFile (releaseKey, keyId))
    {
        std::fprintf (stderr, "orvek-local-service: no Ed25519 key in %s\n", releaseKey.getFullPathName().toRawUTF8());
        return 2;
    }
    LocalService::Server server (options);
    LocalService::offerExamples (server, releases, exampleScreen == juce::File() ? juce::String() : exampleScreen.loadFileAsString());
    server.releaseThrough (&releases);  // published releases are served at /p/<sha> signed with the same key
    LocalService::ScreenBundles screens (releases);
    screens.serveOn (server);
    if (screenVersion.isNotEmpty())
        screens.offer (screenVersion, screens.bundle (screenVersion, LocalService::ScreenBundles::pageFilesIn (screenFolder)));
    else
        screens.offerNone();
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
