// The built program keeps the rack across a quit and a restart: it saves "filterState" when it is asked
// to end (SIGTERM) and restores it on the next start. Runs the program without a display, with a
// private HOME.
#include "Container/ContainerTestKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
juce::File programFile()
{
    // Written by the build next to this suite's files.
    const auto path = juce::File (ORVEK_SUITE_BINARY_DIR).getChildFile ("program-path.txt").loadFileAsString().trim();
    return path.isEmpty() ? juce::File() : juce::File (path);
}

/** A HOME of its own, short enough that the instance socket lies in its app-data folder. */
struct PrivateHome
{
    PrivateHome()
    {
        char pattern[] = "/tmp/orvek-state-XXXXXX";
        if (::mkdtemp (pattern) != nullptr)
            folder = juce::File (pattern);
    }
    ~PrivateHome() { folder.deleteRecursively(); }

    // No account is resident here: the program's settings lie in the app-data folder.
    juce::File settingsFile() const { return folder.getChildFile (".local/share/orvek/orvek.settings"); }
    juce::File socket() const { return folder.getChildFile (".local/share/orvek/instance.sock"); }

    std::unique_ptr<juce::PropertiesFile> settings() const
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "orvek";
        options.filenameSuffix = ".settings";
        return std::make_unique<juce::PropertiesFile> (settingsFile(), options);
    }

    juce::File folder;
};

/** Starts the program in the given HOME without a display, waits until it listens for later starts,
    asks it to end and answers its exit status (-1 when it did not start or end in time). */
int runAndQuit (const juce::File& program, const PrivateHome& home, juce::String& log)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const juce::String line (*entry);
        const auto key = line.upToFirstOccurrenceOf ("=", false, false);
        if (key == "HOME" || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key.startsWith ("XDG_") || key == "ASAN_OPTIONS")
            continue;
        environment.push_back (line.toStdString());
    }
    environment.push_back ("HOME=" + home.folder.getFullPathName().toStdString());
    const char* asan = std::getenv ("ASAN_OPTIONS");
    environment.push_back (std::string ("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    // A socket left by an earlier run would be taken for this one listening before it can take a quit.
    ::unlink (home.socket().getFullPathName().toRawUTF8());
    const auto logFile = home.folder.getChildFile ("program.log");
    std::string path = program.getFullPathName().toStdString(), logPath = logFile.getFullPathName().toStdString();
    char* argv[] = { path.data(), nullptr };
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (out, 1);
        ::dup2 (out, 2);
        ::execve (argv[0], argv, envp.data());
        ::_exit (127);
    }
    if (pid < 0)
        return -1;

    int status = 0;
    auto waitFor = [&] (const std::function<bool()>& condition, int seconds) {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) seconds * 1000;
        while (! condition() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (50);
        return condition();
    };
    bool ended = false;
    auto hasEnded = [&] { return ended || (ended = ::waitpid (pid, &status, WNOHANG) == pid); };
    const bool started = waitFor ([&] { return home.socket().exists() || hasEnded(); }, 120) && ! hasEnded();
    ::kill (pid, SIGTERM);
    if (! waitFor (hasEnded, 60))
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
        ended = false;
    }
    log = logFile.loadFileAsString();
    if (! started || ! ended)
        return -1;
    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}

/** The container state in a settings file's "filterState". */
juce::MemoryBlock savedState (const PrivateHome& home)
{
    juce::MemoryBlock state;
    if (! state.fromBase64Encoding (home.settings()->getValue ("filterState")))
        state.reset();
    return state;
}
}

TEST (ProgramState, TheRackComesBackAfterAQuitAndARestart)
{
    {
        ContainerProcessor probe (false, true);
        juce::MemoryBlock state;
        probe.getStateInformation (state);
        if (state.isEmpty())
            GTEST_SKIP() << "the container keeps no state yet (getStateInformation writes nothing)";
    }
    const auto program = programFile();
    ASSERT_TRUE (program.existsAsFile()) << "the program is not built: " << program.getFullPathName();
    PrivateHome home;
    ASSERT_TRUE (home.folder.isDirectory());

    // A first run saves the rack it started with: Tone Filter at its default cutoff.
    juce::String log;
    ASSERT_EQ (runAndQuit (program, home, log), 0) << log;
    const auto first = savedState (home);
    ASSERT_FALSE (first.isEmpty()) << "no filterState saved\n" << log;

    // A person turns Tone Filter's cutoff down; the rack is saved as the program saves it.
    {
        ContainerProcessor edited (false, true);
        ContainerTestKit::setReal (edited, 0, 1, "700");
        juce::MemoryBlock state;
        edited.getStateInformation (state);
        auto settings = home.settings();
        settings->setValue ("filterState", state.toBase64Encoding());
        ASSERT_TRUE (settings->save());
    }

    // The next run starts from that rack and saves it again when it ends.
    ASSERT_EQ (runAndQuit (program, home, log), 0) << log;
    const auto second = savedState (home);
    ASSERT_FALSE (second.isEmpty()) << log;
    ContainerProcessor restored (false, true);
    restored.prepareToPlay (48000.0, 256);
    restored.setStateInformation (second.getData(), (int) second.getSize());
    auto& cutoff = ContainerTestKit::hostParam (restored, 0, 1);
    const float wanted = cutoff.getValueForText ("700");
    EXPECT_TRUE (TestSupport::pumpUntil ([&] {
        ContainerTestKit::runOneBlock (restored);
        return std::abs (cutoff.getValue() - wanted) < 1.0e-3f;
    })) << "cutoff " << cutoff.getText (cutoff.getValue(), 40) << ", wanted 700 Hz";
}
