// The engine on a real JACK server with its dummy driver (Debian's jackd2), started by the test under a
// server name of its own. Signals go in and out through Debian's JACK tools and are measured with sox.
#include "StandaloneTestKit.h"
#include "Container/ContainerTestKit.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

using namespace StandaloneTestKit;

namespace
{
/** A JACK server with the dummy driver under the first free name of the rig's pool ("orvek-jack-0" to
    "orvek-jack-7"): JACK's registry in /dev/shm has eight entries, keeps the one of a killed server, and
    takes it back only for a server of the same name, so names of one pool never fill it. */
struct JackServer
{
    JackServer()
    {
        const juce::File jackd ("/usr/bin/jackd");
        installed = jackd.existsAsFile();
        if (! installed)
            return;
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        for (int round = 0; round < 2 && pid <= 0; ++round)
        {
            for (int i = 0; i < 8 && pid <= 0; ++i)
                tryName ("orvek-jack-" + juce::String (i));
            // A registry whose servers all ended is removed (only when pgrep finds no jackd at all: it
            // answers 1 then); JACK makes a new one.
            if (const int status = pid <= 0 ? std::system ("pgrep -x jackd >/dev/null 2>&1") : 0; status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 1)
                juce::File ("/dev/shm/jack-shm-registry").deleteFile();
        }
        if (pid > 0)
            ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    }

    void tryName (const juce::String& candidate)
    {
        const std::string serverName = candidate.toStdString();
        const auto started = nowNs() - 20'000'000;
        const pid_t child = ::fork();
        if (child == 0)
        {
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execl ("/usr/bin/jackd", "jackd", "-n", serverName.c_str(), "--no-realtime", "-d", "dummy",
                     "-r", "48000", "-p", "256", (char*) nullptr);
            ::_exit (127);
        }
        if (child < 0)
            return;
        // Up once its socket is made anew; a name in use makes jackd end at once.
        const auto socket = socketOf (candidate);
        const auto end = juce::Time::getMillisecondCounter() + 10000;
        while (juce::Time::getMillisecondCounter() < end)
        {
            int status = 0;
            if (::waitpid (child, &status, WNOHANG) == child)
                return;
            if (struct stat made {}; ::stat (socket.getFullPathName().toRawUTF8(), &made) == 0
                                     && made.st_mtim.tv_sec * 1'000'000'000LL + made.st_mtim.tv_nsec >= started)
            {
                // A name in use ends jackd at once; the socket seen may be the other server's.
                juce::Thread::sleep (500);
                if (::waitpid (child, &status, WNOHANG) == child)
                    return;
                pid = child;
                name = candidate;
                return;
            }
            juce::Thread::sleep (20);
        }
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
    }

    // Nanoseconds of the wall clock, as file times count them (the foundation's file times are whole seconds).
    static long long nowNs()
    {
        timespec t {};
        ::clock_gettime (CLOCK_REALTIME, &t);
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    }

    static juce::File socketOf (const juce::String& serverName)
    {
        // jackd2 makes its server socket in /dev/shm as jack_<name>_<uid>_0.
        return juce::File ("/dev/shm").getChildFile ("jack_" + serverName + "_" + juce::String ((int) ::getuid()) + "_0");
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
        return pid > 0 && socketOf (name).exists();
    }

    bool installed = false;
    juce::String name;
    pid_t pid = -1;
};

/** A program started with its output thrown away (a player that prints as it plays); ended with its owner. */
struct Quietly
{
    explicit Quietly (std::vector<std::string> args) : strings (std::move (args))
    {
        std::vector<char*> argv;
        for (auto& arg : strings)
            argv.push_back (arg.data());
        argv.push_back (nullptr);
        pid = ::fork();
        if (pid == 0)
        {
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }
    }

    ~Quietly()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    std::vector<std::string> strings;
    pid_t pid = -1;
};

/** Runs a tool that prints little to its end while the message loop runs; answers what it printed,
    or "failed: ..." */
juce::String runTool (const juce::StringArray& args, int timeoutMs = 60000)
{
    juce::ChildProcess tool;
    if (! tool.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return "failed: " + args[0] + " did not start";
    if (! TestSupport::pumpUntil ([&] { return ! tool.isRunning(); }, timeoutMs))
    {
        tool.kill();
        return "failed: " + args.joinIntoString (" ") + " did not end";
    }
    const auto output = tool.readAllProcessOutput();
    if (tool.getExitCode() != 0)
        return "failed: " + args.joinIntoString (" ") + "\n" + output;
    return output;
}

/** Puts the engine on the JACK device type when a sound card made another type the first. */
void useJack (Rig& rig)
{
    auto& devices = rig.engine->devices();
    if (devices.getCurrentAudioDeviceType() != "JACK")
    {
        devices.setCurrentAudioDeviceType ("JACK", true);
        rig.engine->applyDeviceSetup();
    }
}

/** The JACK client that owns a port of this name (":in_1"), other than the one given. */
juce::String clientWithPort (const juce::String& port, const juce::String& other)
{
    auto lines = juce::StringArray::fromLines (runTool ({ "/usr/bin/jack_lsp" }));
    for (auto& line : lines)
        if (line.endsWith (port) && ! line.startsWith (other + ":"))
            return line.upToLastOccurrenceOf (":", false, false);
    return {};
}

/** "RMS lev dB" of every channel of a recording through a band pass of one third of an octave around f,
    its first half second left out. */
std::vector<double> bandLevels (const juce::File& recording, double f)
{
    const double edge = std::pow (2.0, 1.0 / 6.0);
    const auto band = juce::String (f / edge, 1) + "-" + juce::String (f * edge, 1);
    const auto output = runTool ({ "/usr/bin/sox", recording.getFullPathName(), "-n", "sinc", "-n", "32767", band,
                                   "trim", "0.5", "stats" });
    std::vector<double> levels;
    for (auto& line : juce::StringArray::fromLines (output))
        if (line.startsWith ("RMS lev dB"))
        {
            auto fields = juce::StringArray::fromTokens (line.fromFirstOccurrenceOf ("dB", false, false), true);
            fields.removeEmptyStrings();
            for (auto& field : fields)
                levels.push_back (field.getDoubleValue());
        }
    EXPECT_FALSE (levels.empty()) << output;
    return levels;
}

/** The level a 12 dB per octave Butterworth low pass (bilinear, tuned at the cutoff) gives white noise
    in the third octave around f, in dB. */
double lowPassBandLevel (double f, double cutoff, double rate)
{
    const double edge = std::pow (2.0, 1.0 / 6.0);
    const double tuned = std::tan (juce::MathConstants<double>::pi * cutoff / rate);
    double sum = 0.0;
    const int steps = 400;
    for (int i = 0; i < steps; ++i)
    {
        const double at = f / edge + (f * edge - f / edge) * (i + 0.5) / steps;
        const double w = std::tan (juce::MathConstants<double>::pi * at / rate) / tuned;
        sum += 1.0 / (1.0 + w * w * w * w);
    }
    return 10.0 * std::log10 (sum / steps);
}
}

TEST (AppAudioJack, TheEngineRunsOnAJackServer)
{
    JackServer server;
    if (! server.installed)
        GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE (server.running()) << "jackd did not start";

    Rig rig ({}, {}, true);
    useJack (rig);
    auto& devices = rig.engine->devices();
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    const auto output = rig.call ("audioState")["output"].toString();
    EXPECT_FALSE (output.isEmpty());
    const auto blocks = ContainerProbe::blocksRun (*rig.container);
    ASSERT_TRUE (pumpUntil ([&] { return ContainerProbe::blocksRun (*rig.container) > blocks + 20; }))
        << "the device callback runs the container";
    EXPECT_EQ (rig.engine->sampleRate.load(), 48000.0);
    EXPECT_EQ (rig.engine->maximumBlock.load(), 256);

    // The chosen output is saved and opened again by the next engine.
    EXPECT_EQ (rig.error ("audioSet", { juce::var ("output"), juce::var (output) }), "");
    EXPECT_EQ (juce::JSON::parse (rig.settings->getValue ("orvekAudio"))["output"].toString(), output);
}

TEST (AppAudioJack, ToneFilterHasItsShapeBetweenJackPorts)
{
    JackServer server;
    if (! server.installed)
        GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE (server.running()) << "jackd did not start";
    for (auto tool : { "sox", "sndfile-jackplay", "jack_rec", "jack_connect", "jack_lsp" })
        ASSERT_TRUE (juce::File ("/usr/bin").getChildFile (tool).existsAsFile()) << tool << " is not installed";

    const auto folder = TestSupport::makeTempDir ("jack-shape");
    const auto noise = folder.getChildFile ("noise.wav");
    ASSERT_FALSE (runTool ({ "/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "24", noise.getFullPathName(),
                             "synth", "10", "whitenoise", "vol", "0.25" }).startsWith ("failed"));

    // The standalone's example in slot 1, flat: 12 dB per octave above 1 kHz.
    Rig rig ({}, {}, true);
    useJack (rig);
    ASSERT_NE (rig.engine->devices().getCurrentAudioDevice(), nullptr);
    ContainerTestKit::setReal (*rig.container, 0, 1, "1000");
    ContainerTestKit::setReal (*rig.container, 0, 2, "0");
    EXPECT_EQ (rig.error ("audioSet", { juce::var ("volume"), juce::var (1.0) }), "");
    EXPECT_EQ (rig.error ("audioSet", { juce::var ("channels"), juce::var ("1 and 2") }), "");
    EXPECT_EQ (rig.error ("audioSource", { "live", "" }), "");
    EXPECT_EQ (rig.error ("audioPlay", { true }), "");
    ASSERT_TRUE (rig.engine->liveOpen) << rig.engine->liveProblem;

    // A player loops the noise into the engine's inputs.
    Quietly player ({ "/usr/bin/sndfile-jackplay", "--loop=0", noise.getFullPathName().toStdString() });
    ASSERT_TRUE (pumpUntil ([] { return clientWithPort (":in_1", {}).isNotEmpty()
                                        && runTool ({ "/usr/bin/jack_lsp" }).contains ("jackplay:out_2"); }, 20000))
        << runTool ({ "/usr/bin/jack_lsp" });
    const auto engine = clientWithPort (":in_1", "jackplay");
    ASSERT_EQ (engine, "orvek") << "the program's JACK client carries its name";
    for (auto channel : { "1", "2" })
        ASSERT_FALSE (runTool ({ "/usr/bin/jack_connect", juce::String ("jackplay:out_") + channel,
                                 engine + ":in_" + channel }).startsWith ("failed"));
    ASSERT_TRUE (pumpUntil ([&] { return rig.engine->outputPeak.load() > 0.05f; }, 20000)) << "the noise reaches the output";

    // The player's output and the engine's two outputs side by side in one recording.
    const auto recording = folder.getChildFile ("recorded.wav");
    const auto recorded = runTool ({ "/usr/bin/jack_rec", "-f", recording.getFullPathName(), "-d", "4", "-b", "24",
                                     "jackplay:out_1", engine + ":out_1", engine + ":out_2" });
    ASSERT_FALSE (recorded.startsWith ("failed")) << recorded;

    const double rate = rig.engine->sampleRate.load();
    ASSERT_EQ (rate, 48000.0);
    for (double f : { 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0 })
    {
        SCOPED_TRACE (juce::String (f) + " Hz");
        const auto levels = bandLevels (recording, f);
        ASSERT_EQ (levels.size(), 4u) << "overall and three channels";
        const double expected = lowPassBandLevel (f, 1000.0, rate);
        EXPECT_NEAR (levels[2] - levels[1], expected, 0.5) << "left";
        EXPECT_NEAR (levels[3] - levels[1], expected, 0.5) << "right";
    }
}
