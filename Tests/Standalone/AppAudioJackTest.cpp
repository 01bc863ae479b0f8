// The engine on a real JACK server with its dummy driver (Debian's jackd2), started by the test under a
// server name of its own.
#include "StandaloneTestKit.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace StandaloneTestKit;

namespace
{
struct JackServer
{
    JackServer()
    {
        const juce::File jackd ("/usr/bin/jackd");
        if (! jackd.existsAsFile())
            return;
        name = "orvek-test-" + juce::String (::getpid());
        ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        const std::string serverName = name.toStdString();
        pid = ::fork();
        if (pid == 0)
        {
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execl ("/usr/bin/jackd", "jackd", "-n", serverName.c_str(), "--no-realtime", "-d", "dummy",
                     "-r", "48000", "-p", "256", (char*) nullptr);
            ::_exit (127);
        }
        // The server is up once its socket folder holds the server's name.
        const auto end = juce::Time::getMillisecondCounter() + 10000;
        while (juce::Time::getMillisecondCounter() < end && ! running())
            juce::Thread::sleep (20);
    }

    ~JackServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
        ::unsetenv ("JACK_DEFAULT_SERVER");
    }

    bool running() const
    {
        // jackd2 makes its server socket in /dev/shm as jack_<name>_<uid>_0.
        return pid > 0 && juce::File ("/dev/shm").getChildFile ("jack_" + name + "_" + juce::String ((int) ::getuid()) + "_0").exists();
    }

    juce::String name;
    pid_t pid = -1;
};
}

TEST (AppAudioJack, TheEngineRunsOnAJackServer)
{
    JackServer server;
    if (server.pid <= 0)
        GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE (server.running()) << "jackd did not start";

    Rig rig ({}, {}, true);
    auto& devices = rig.engine->devices();
    if (devices.getCurrentAudioDeviceType() != "JACK")
    {
        // A sound card made ALSA the first type with devices; choose JACK as a person would.
        devices.setCurrentAudioDeviceType ("JACK", true);
        rig.engine->applyDeviceSetup();
    }
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    const auto output = rig.call ("audioState")["output"].toString();
    EXPECT_FALSE (output.isEmpty());
    const auto blocks = rig.container->blockCounter.load();
    ASSERT_TRUE (pumpUntil ([&] { return rig.container->blockCounter.load() > blocks + 20; }))
        << "the device callback runs the container";
    EXPECT_EQ (rig.engine->sampleRate.load(), 48000.0);
    EXPECT_EQ (rig.engine->maximumBlock.load(), 256);

    // The chosen output is saved and opened again by the next engine.
    EXPECT_EQ (rig.error ("audioSet", { juce::var ("output"), juce::var (output) }), "");
    EXPECT_EQ (juce::JSON::parse (rig.settings->getValue ("orvekAudio"))["output"].toString(), output);
}
