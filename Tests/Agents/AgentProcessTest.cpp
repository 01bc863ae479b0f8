/*
 * Starts real child processes on Linux and checks, from outside and from within, what they were
 * given and how they end. The outside view comes from /proc and waitpid; the inside view comes
 * from fake agent programs that log their arguments, environment and descriptors.
 * startAgentProcess hands back a running AgentProcess to write to, read from and kill, while
 * runAndCollect takes a command all the way to its exit code and output. A launcher runs first
 * under the child's process id, so the tests that look into /proc wait until "exe" names the
 * program before they go on.
 */
#include "Agents/AgentProcess.h"
#include "AgentsTestKit.h"
#include "Platform/BoundedProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace AgentsTestKit;

namespace
{
juce::String procLink (int pid, const juce::String& what)
{
    // readlink writes no closing zero, so the text is built from the length it returns. A process
    // that is gone gives an empty text, which lets callers poll this without a check of their own.
    char target[4096] {};
    const auto n = ::readlink (("/proc/" + juce::String (pid) + "/" + what).toRawUTF8(), target, sizeof target - 1);
    return n > 0 ? juce::String (target, (size_t) n) : juce::String();
}

juce::StringArray procEnvironment (int pid)
{
    juce::MemoryBlock bytes;
    juce::File ("/proc/" + juce::String (pid) + "/environ").loadFileAsData (bytes);
    juce::StringArray entries;
    const auto* p = (const char*) bytes.getData();
    // Every entry in environ ends with a zero byte. For "A=1", zero, "B=2", zero, the first cut is
    // at i = 3, start moves to 4 and the second cut is at i = 7. The order is kept, as the
    // comparisons need it.
    for (size_t start = 0, i = 0; i < bytes.getSize(); ++i)
        if (p[i] == 0)
        {
            entries.add (juce::String::fromUTF8 (p + start, (int) (i - start)));
            start = i + 1;
        }
    return entries;
}

// Gives the same "NAME=value" form and order as procEnvironment, so the two lists can be compared
// as one text.
juce::StringArray entriesOf (const juce::StringPairArray& env)
{
    juce::StringArray entries;
    for (int i = 0; i < env.size(); ++i)
        entries.add (env.getAllKeys()[i] + "=" + env.getAllValues()[i]);
    return entries;
}

bool processGone (int pid)
{
    const auto status = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // A killed process stays in /proc as a zombie, state Z, until its parent has waited for it,
    // and that counts as gone. The state is looked up after the last bracket because the program
    // name before it may itself hold brackets or spaces.
    return status.isEmpty() || status.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
}

/** A descriptor of ours that is not close-on-exec, which no child may get. */
struct LeakBait
{
    LeakBait() : file (TestSupport::makeTempDir ("bait").getChildFile ("bait")), fd (::open (file.getFullPathName().toRawUTF8(), O_CREAT | O_RDWR, 0600)) {}
    ~LeakBait() { ::close (fd); }
    // Must stay above fd: members are set up in this order, and fd opens the path of this file.
    juce::File file;
    int fd;
};

double msSince (double start) { return juce::Time::getMillisecondCounterHiRes() - start; }
}

TEST (AgentEnvironment, HoldsOnlyTheAllowedVariables)
{
    // The proxy, the key and the display must not turn up in the result, nor may the folder
    // /opt/nowhere from this PATH. CODEX_HOME is one that is handed on.
    ScopedVariable proxy ("HTTPS_PROXY", "http://proxy.example:3128"), key ("ANTHROPIC_API_KEY", "sk-secret"),
        codexHome ("CODEX_HOME", "/home/x/.codex"), claudeDir ("CLAUDE_CONFIG_DIR", ""), lang ("LANG", "C.UTF-8"),
        display ("DISPLAY", ":9"), path ("PATH", "/opt/nowhere:/usr/bin:/bin");
    const auto temp = TestSupport::makeTempDir ("tmp");
    const auto env = agentEnvironment (juce::File ("/opt/agents/bin/claude"), temp);

    juce::StringArray expected;
    // Mirrors the rule for the variables that are passed through: one that is unset or empty is
    // left out, not passed as "NAME=".
    for (const auto* name : { "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE" })
        if (const char* v = std::getenv (name); v != nullptr && *v != 0)
            expected.add (juce::String (name) + "=" + v);
    // The search path is built anew, with the program's own folder in front. The order of the
    // entries counts, since the lists are compared as text.
    expected.addArray ({ "PATH=/opt/agents/bin:/usr/bin:/usr/local/bin:/bin", "TMPDIR=" + temp.getFullPathName(),
                         "TEMP=" + temp.getFullPathName(), "TMP=" + temp.getFullPathName(), "TERM=dumb", "NO_COLOR=1",
                         "DISABLE_AUTOUPDATER=1", "CODEX_HOME=/home/x/.codex" });
    EXPECT_EQ (entriesOf (env).joinIntoString ("\n"), expected.joinIntoString ("\n"));

    // Without a program the path starts with node's folder; names are case-sensitive here.
    EXPECT_EQ (agentEnvironment ({}, temp)["PATH"], "/usr/bin:/usr/local/bin:/bin");
    // Looks the name up in small letters: a list that ignored case would answer with PATH here.
    EXPECT_EQ (env["path"], "");
}

TEST (AgentProcessStart, TheChildGetsExactlyTwoPipesItsEnvironmentFolderAndGroup)
{
    LeakBait bait;
    const auto folder = TestSupport::makeTempDir ("work");
    const auto env = agentEnvironment ({}, folder);
    AgentProcess process;
    juce::String error;
    ASSERT_TRUE (startAgentProcess (process, { "/bin/sleep", "30" }, env, folder, error)) << error;
    const int pid = process.processId;
    // The start time is in whole seconds, so the check allows five of them.
    EXPECT_GT (process.startSeconds, juce::Time::currentTimeMillis() / 1000 - 5);

    // The launcher that sets the parent-death signal replaces itself with the program.
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return procLink (pid, "exe") == "/usr/bin/sleep"; }, 3000));
    const auto fds = juce::File ("/proc/" + juce::String (pid) + "/fd").findChildFiles (juce::File::findFilesAndDirectories, false);
    juce::StringArray names;
    for (const auto& f : fds)
        names.add (f.getFileName());
    names.sort (false);
    // Exactly the three standard descriptors. The bait opened above would show up as a fourth if
    // the start passed it on.
    EXPECT_EQ (names.joinIntoString (","), "0,1,2");
    EXPECT_TRUE (procLink (pid, "fd/0").startsWith ("pipe:"));
    EXPECT_TRUE (procLink (pid, "fd/1").startsWith ("pipe:"));
    // The link text names the pipe by its number, so equal texts mean one and the same pipe: error
    // output arrives mixed into the normal output. The input has a pipe of its own.
    EXPECT_EQ (procLink (pid, "fd/1"), procLink (pid, "fd/2"));
    EXPECT_NE (procLink (pid, "fd/0"), procLink (pid, "fd/1"));
    EXPECT_EQ (procLink (pid, "cwd"), folder.getFullPathName());
    EXPECT_EQ (procEnvironment (pid).joinIntoString ("\n"), entriesOf (env).joinIntoString ("\n"));
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim();
    // After the bracket come the state, the parent and the process group, so index 2 is the group.
    // Equal to the process id, it means that the child leads its own group and can be ended
    // together with its children.
    EXPECT_EQ (juce::StringArray::fromTokens (stat, " ", "")[2].getIntValue(), pid) << stat;  // its own process group

    const auto start = juce::Time::getMillisecondCounterHiRes();
    process.kill();
    EXPECT_LT (msSince (start), 3000.0);
    // waitpid gives -1 when there is no such child left to wait for, so kill has done the waiting
    // itself and leaves no zombie.
    EXPECT_EQ (::waitpid (pid, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_FALSE (process.writeInput ("late\n"));
    char byte;
    // After kill, read answers 0, the end of the output; a process that was never started answers
    // -1, as the next test shows.
    EXPECT_EQ (process.read (&byte, 1), 0);
}

TEST (AgentProcessStart, RefusesWhatCannotRun)
{
    const auto folder = TestSupport::makeTempDir ("bad");
    const auto notExecutable = folder.getChildFile ("claude");
    notExecutable.replaceWithText ("#!/bin/sh\necho hi\n");
    folder.getChildFile ("codex").createDirectory();
    const auto env = agentEnvironment ({}, folder);
    // A file without the right to execute, a folder, a path with nothing there, and a bare name.
    // "sleep" does exist in the search path, so its refusal shows that a program has to be given
    // by its path.
    for (const auto& program : { notExecutable.getFullPathName(), folder.getChildFile ("codex").getFullPathName(),
                                 folder.getChildFile ("missing").getFullPathName(), juce::String ("sleep") })
    {
        AgentProcess process;
        juce::String error;
        EXPECT_FALSE (startAgentProcess (process, { program, "1" }, env, folder, error)) << program;
        EXPECT_EQ (error, "could not start");
        EXPECT_EQ (process.processId, 0);
        // The text is set beforehand to show that a failed start leaves the caller's output as it
        // was.
        juce::String output ("kept");
        EXPECT_EQ (runAndCollect ({ program }, env, folder, 1000, output), -1);
        EXPECT_EQ (output, "kept");
    }
    // Every call on a process that was never started has to return, kill included, since callers
    // may clean up after a failed start.
    AgentProcess empty;
    char byte;
    EXPECT_EQ (empty.read (&byte, 1), -1);
    EXPECT_FALSE (empty.writeInput ("x"));
    empty.kill();
}

TEST (AgentProcessStart, TheChildDiesWithTheThreadThatStartedIt)
{
    const auto folder = TestSupport::makeTempDir ("orphan");
    // Lives outside the thread, since the options hold only a pointer to it.
    std::vector<std::string> env { "PATH=/usr/bin:/bin" };
    pid_t pid = -1;
    // Linux sends the parent-death signal when the thread that made the child ends, even if the
    // process lives on. A short-lived thread can therefore play the dying parent. The join also
    // makes pid readable here.
    std::thread ([&] {
        Platform::SpawnOptions options;
        options.environment = &env;
        options.ownGroup = true;
        options.parentDeathKill = true;
        const int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
        pid = Platform::spawnWithPipes ("/bin/sleep", { "30" }, devNull, devNull, options);
        ::close (devNull);
        // Wait until the launcher has handed over to the program, so the signal is set.
        for (int i = 0; i < 600 && procLink (pid, "exe") != "/usr/bin/sleep"; ++i)
            ::usleep (5000);
    }).join();
    ASSERT_GT (pid, 0);
    int status = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Polls for at most 3 s, where a plain wait would sit out the 30 s of a surviving sleep. If
    // the child is still running, status stays 0, which reads as a normal exit and fails the check
    // below.
    while (::waitpid (pid, &status, WNOHANG) == 0 && msSince (start) < 3000)
        ::usleep (5000);
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);
}

TEST (RunAndCollect, TheFakeSeesOnlyWhatItIsGiven)
{
    LeakBait bait;
    useFreshAccount();
    const auto bin = TestSupport::makeTempDir ("bin");
    const auto program = installFake (bin, "claude", R"({"version": "2.1.300"})");
    const auto temp = TestSupport::makeTempDir ("probe");
    const auto env = agentEnvironment (program, temp);
    juce::String output;
    ASSERT_EQ (runAndCollect ({ program.getFullPathName(), "--version" }, env, temp, 8000, output), 0);
    EXPECT_EQ (output, "2.1.300 (claude)\n");

    const auto starts = logOf (program, "start");
    ASSERT_EQ (starts.size(), 1);
    const auto start = starts[0];
    EXPECT_EQ (juce::JSON::toString (start["args"], true), "[\"--version\"]");
    EXPECT_EQ (start["cwd"].toString(), temp.getFullPathName());
    EXPECT_EQ ((int) start["pgrp"], (int) start["pid"]);
    // Case-sensitive, as variable names are here; otherwise two names that differ in case would
    // fall together and hide a difference.
    juce::StringPairArray logged (false);
    for (const auto& property : start["env"].getDynamicObject()->getProperties())
        logged.set (property.name.toString(), property.value.toString());
    EXPECT_EQ (entriesOf (logged).joinIntoString ("\n"), entriesOf (env).joinIntoString ("\n"));
    const auto fds = start["fds"];
    EXPECT_TRUE (fds["0"].toString().startsWith ("pipe:"));
    EXPECT_TRUE (fds["1"].toString().startsWith ("pipe:"));
    EXPECT_EQ (fds["1"].toString(), fds["2"].toString());
    // Looks for the bait's path behind every descriptor the fake saw, whatever its number.
    for (const auto& property : fds.getDynamicObject()->getProperties())
        EXPECT_NE (property.value.toString(), bait.file.getFullPathName()) << "descriptor " << property.name.toString();
}

TEST (RunAndCollect, EndsTheFakeAndItsChildrenOnTimeOutAndKeepsAtMost64KiB)
{
    const auto bin = TestSupport::makeTempDir ("bin");
    const auto temp = TestSupport::makeTempDir ("probe");

    const auto hanging = installFake (bin, "claude", R"({"hang": true, "grandchild": true})");
    juce::String output;
    auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (runAndCollect ({ hanging.getFullPathName(), "--version" }, agentEnvironment (hanging, temp), temp, 1500, output), -1);
    // 1500 ms is the time limit given to the call; the other 3000 are leeway for ending the
    // processes.
    EXPECT_LT (msSince (start), 1500.0 + 3000.0);
    const auto grandchild = logOf (hanging, "grandchild");
    ASSERT_EQ (grandchild.size(), 1);
    // The grandchild is not a child of this process, so waitpid cannot tell about it and /proc has
    // to.
    EXPECT_TRUE (processGone ((int) grandchild[0]["pid"]));
    EXPECT_TRUE (processGone ((int) logOf (hanging, "start")[0]["pid"]));

    const auto flooding = installFake (bin, "codex", R"({"floodBytes": 104857600})");
    // The fake writes 100 MiB, and exit code 0 shows that it could finish: the output is read to
    // its end although no more than 65536 characters are kept. If reading stopped there, the
    // program would block on a full pipe.
    EXPECT_EQ (runAndCollect ({ flooding.getFullPathName() }, agentEnvironment (flooding, temp), temp, 60000, output), 0);
    EXPECT_EQ (output.length(), 65536);
    EXPECT_TRUE (output.containsOnly ("x"));

    const auto killed = installFake (bin, "claude", R"({"signal": true})");
    // Death by a signal leaves no exit code, so it is told as -1, like a time-out. A program's own
    // code, 3 below, comes through along with what it printed.
    EXPECT_EQ (runAndCollect ({ killed.getFullPathName() }, agentEnvironment (killed, temp), temp, 8000, output), -1);
    const auto failing = installFake (bin, "claude", R"({"lines": ["nope"], "exit": 3})");
    EXPECT_EQ (runAndCollect ({ failing.getFullPathName() }, agentEnvironment (failing, temp), temp, 8000, output), 3);
    EXPECT_EQ (output, "nope\n");
}

TEST (RunAndCollect, ClosesTheInputAfterTheAnswerAndEndsALingeringProgram3sLater)
{
    const auto bin = TestSupport::makeTempDir ("bin");
    const auto temp = TestSupport::makeTempDir ("probe");
    const auto program = installFake (bin, "codex", R"({"linger": true, "models": [{"model": "m1"}]})");
    const juce::String input = "{\"method\":\"initialize\",\"id\":0}\n{\"method\":\"model/list\",\"id\":1}\n";
    juce::String output;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    // The limit of 20000 ms lies far above the 6000 checked below, so the end must come from the 3
    // s rule and not from the time-out. The answer is still in the output although the result is
    // -1.
    EXPECT_EQ (runAndCollect ({ program.getFullPathName(), "app-server" }, agentEnvironment (program, temp), temp, 20000, output, input), -1);
    const auto took = msSince (start);
    EXPECT_GE (took, 3000.0);
    EXPECT_LT (took, 6000.0);
    EXPECT_TRUE (output.contains ("\"id\":1,\"result\""));

    const auto log = logOf (program);
    juce::StringArray kinds;
    for (const auto& entry : log)
        kinds.add (entry["kind"].toString());
    EXPECT_EQ (kinds.joinIntoString (","), "start,input,input,input-closed");
    // The end came 3 s after the input was closed (the program itself never ended).
    EXPECT_GE (took - (double) log[3]["at"], 2500.0);
}
