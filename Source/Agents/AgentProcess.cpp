/*
 * Runs a child program on two pipes, passes text in, collects what it prints and ends its process
 * group. startAgentProcess fills an AgentProcess, read polls the output, and writeInput and
 * closeInput share one lock, so the input descriptor cannot be closed in the middle of a write.
 * The order of ending matters: waitForEnd notes the exit without reaping, so kill can still signal
 * the group, and reap comes last. runAndCollect strings these steps together for a blocking run,
 * while agentEnvironment and firstOnPath work out the variables and paths a start needs.
 */
#include "Agents/AgentProcess.h"

#include "Platform/BoundedProcess.h"
#include "Platform/InstanceSocket.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t keptOutputBytes = 65536;
constexpr int collectReadBytes = 16384;
constexpr int endWaitMs = 3000;

// Sets the caller's descriptor to -1, so a second call does nothing and cannot close a number the
// system has since given to another file.
void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

/** write() with SIGPIPE held back on this thread, so a reader that went away is a failed write. */
bool writeAllNoSignal (int fd, const char* bytes, size_t size)
{
    sigset_t pipeOnly, previous;
    sigemptyset (&pipeOnly);
    sigaddset (&pipeOnly, SIGPIPE);
    pthread_sigmask (SIG_BLOCK, &pipeOnly, &previous);
    // A standard signal does not queue: one SIGPIPE pending before the write and one raised by it
    // look the same afterwards. The earlier state is noted here so that a signal that was already
    // waiting is not swallowed below.
    const bool wasPending = [&] { sigset_t p; sigpending (&p); return sigismember (&p, SIGPIPE) == 1; }();

    bool ok = true;
    bool broke = false;
    // A pipe may take fewer bytes than offered. Of 100000 bytes, a write that takes 65536 leaves
    // 34464 for the next round.
    while (size > 0)
    {
        const auto n = ::write (fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            broke = errno == EPIPE;
            ok = false;
            break;
        }
        bytes += n;
        size -= size_t (n);
    }
    // The broken write left a SIGPIPE pending on this thread. It is taken off with a zero timeout
    // before the mask is restored, since unblocking it would deliver it and by default end the
    // process.
    if (broke && ! wasPending)
    {
        const timespec none {};
        while (sigtimedwait (&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {}
    }
    pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    return ok;
}

bool isRunnableFile (const juce::String& path)
{
    // stat follows symbolic links, so a link to an executable file counts. The regular-file test
    // is needed because a folder can pass X_OK too.
    struct stat info {};
    return path.startsWithChar ('/') && ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode)
           && ::access (path.toRawUTF8(), X_OK) == 0;
}

bool holdsAnswerMarker (const std::vector<char>& kept)
{
    // Without a newline as the last byte the line may still be arriving, so a marker in it does
    // not count until a later read completes it.
    if (kept.empty() || kept.back() != '\n')
        return false;
    const std::string_view text (kept.data(), kept.size());
    for (const auto* marker : { "\"orvek-models\"", "\"id\":1,", "\"id\": 1," })
        if (text.find (marker) != std::string_view::npos)
            return true;
    return false;
}
}

AgentProcess::~AgentProcess()
{
    // kill returns early when no program was started, so the input is closed again here; that does
    // no harm when it is closed already. The output is closed nowhere else once a start has
    // succeeded.
    kill();
    closeInput();
    closeFd (output);
}

int AgentProcess::read (void* buffer, int size)
{
    if (output < 0)
        return -1;
    // The short poll hands control back while the program is silent, which lets runAndCollect
    // check its time limits. A far end that was closed also counts as ready, and the read below
    // then answers 0.
    pollfd watch { output, POLLIN, 0 };
    const int ready = ::poll (&watch, 1, 50);
    if (ready < 0 && errno == EINTR)
        return -2;
    if (ready == 0)
        return -2;
    if (ready < 0)
        return 0;
    for (;;)
    {
        const auto n = ::read (output, buffer, size_t (size));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? int (n) : 0;
    }
}

bool AgentProcess::writeInput (const juce::String& text)
{
    std::lock_guard<std::mutex> guard (inputLock);
    if (input < 0)
        return false;
    const auto bytes = text.toStdString();
    return bytes.empty() || writeAllNoSignal (input, bytes.data(), bytes.size());
}

void AgentProcess::closeInput()
{
    std::lock_guard<std::mutex> guard (inputLock);
    closeFd (input);
}

bool AgentProcess::waitForEnd (int ms)
{
    if (processId <= 0)
        return true;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + ms;
    while (! ended)
    {
        // Zeroed because waitid with WNOHANG also succeeds while the child still runs, and si_pid
        // then stays 0. WNOWAIT keeps the ended child as a zombie, which holds its id until reap.
        siginfo_t info {};
        if (::waitid (P_PID, id_t (processId), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        {
            if (errno == EINTR)
                continue;
            ended = true;   // not ours to wait for any more
            break;
        }
        if (info.si_pid == processId)
        {
            ended = true;
            status = info.si_code == CLD_EXITED ? info.si_status : -1;
            break;
        }
        // Tested after the look at the child, so even a wait of 0 ms notices a program that has
        // already ended.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        ::usleep (2000);
    }
    return true;
}

int AgentProcess::exitCode()
{
    return ended ? status : -1;
}

void AgentProcess::reap()
{
    if (processId <= 0 || reaped)
        return;
    int ignored = 0;
    // An ended child is reaped at once; one that did not end (stuck in the kernel) is left to a later try.
    while (::waitpid (processId, &ignored, ended ? 0 : WNOHANG) < 0 && errno == EINTR) {}
    reaped = ended;
}

void AgentProcess::kill()
{
    if (processId <= 0 || reaped)
        return;
    closeInput();
    // The leader is not reaped yet, so its group id cannot have been given to anyone else.
    ::kill (-processId, SIGKILL);
    // The signal takes effect a little later, so the end is awaited before reaping. When the wait
    // runs out, ended stays false and reap does not block.
    waitForEnd (endWaitMs);
    reap();
}

bool startAgentProcess (AgentProcess& process, const juce::StringArray& arguments,
                        const juce::StringPairArray& environment, const juce::File& folder, juce::String& error)
{
    int inEnds[2] { -1, -1 }, outEnds[2] { -1, -1 };
    // O_CLOEXEC keeps these ends out of other programs started meanwhile. A stray copy of the
    // input's write end would keep the child from ever seeing the end of its input.
    if (::pipe2 (inEnds, O_CLOEXEC) != 0)
    {
        error = "pipe";
        return false;
    }
    if (::pipe2 (outEnds, O_CLOEXEC) != 0)
    {
        closeFd (inEnds[0]);
        closeFd (inEnds[1]);
        error = "pipe";
        return false;
    }

    pid_t pid = -1;
    if (! arguments.isEmpty() && isRunnableFile (arguments[0]) && folder.isDirectory())
    {
        std::vector<std::string> rest, entries;
        for (int i = 1; i < arguments.size(); ++i)
            rest.push_back (arguments[i].toStdString());
        for (int i = 0; i < environment.size(); ++i)
            entries.push_back ((environment.getAllKeys()[i] + "=" + environment.getAllValues()[i]).toStdString());
        Platform::SpawnOptions options;
        options.environment = &entries;
        options.folder = folder.getFullPathName().toStdString();
        options.errorsToOutput = true;
        options.ownGroup = true;
        options.parentDeathKill = true;
        pid = Platform::spawnWithPipes (arguments[0].toStdString(), rest, inEnds[0], outEnds[1], options);
    }
    // The child's ends are closed here whether or not it started. If this process kept the
    // output's write end, read would never reach the end of the output.
    closeFd (inEnds[0]);
    closeFd (outEnds[1]);
    if (pid <= 0)
    {
        closeFd (inEnds[1]);
        closeFd (outEnds[0]);
        error = "could not start";
        return false;
    }

    process.processId = int32_t (pid);
    process.startSeconds = juce::Time::currentTimeMillis() / 1000;
    {
        std::lock_guard<std::mutex> guard (process.inputLock);
        process.input = inEnds[1];
    }
    process.output = outEnds[0];
    return true;
}

int runAndCollect (const juce::StringArray& arguments, const juce::StringPairArray& environment,
                   const juce::File& folder, int timeoutMs, juce::String& output, const juce::String& input)
{
    AgentProcess process;
    juce::String error;
    if (! startAgentProcess (process, arguments, environment, folder, error))
        return -1;

    if (input.isNotEmpty())
        process.writeInput (input);
    else
        process.closeInput();

    std::vector<char> kept;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // Negative until an answer marker is seen. The grace does not extend the deadline: with
    // timeoutMs 10000 and a marker after 9000 ms, the run is stopped just past 10000, not 12000.
    double graceEnd = -1.0;
    char buffer[collectReadBytes];
    auto asText = [&] { return Platform::commandLineText (kept.data(), kept.size()); };

    for (;;)
    {
        const int n = process.read (buffer, collectReadBytes);
        if (n == 0 || n == -1)
            break;
        // Only what still fits is kept: with 60000 bytes held, a read of 16384 adds 5536. Reading
        // goes on afterwards, since a full pipe would block the program.
        if (n > 0 && kept.size() < keptOutputBytes)
            kept.insert (kept.end(), buffer, buffer + std::min<size_t> (size_t (n), keptOutputBytes - kept.size()));

        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (input.isNotEmpty() && graceEnd < 0 && n > 0 && holdsAnswerMarker (kept))
        {
            process.closeInput();
            graceEnd = now + endWaitMs;
        }
        if (now > deadline || (graceEnd >= 0 && now > graceEnd))
        {
            process.kill();
            output = asText();
            return -1;
        }
    }

    output = asText();
    // The output can be closed before the program exits, so the exit is awaited separately, and a
    // program that lingers answers -1.
    const int code = process.waitForEnd (endWaitMs) ? process.exitCode() : -1;
    process.kill();   // whatever it left behind in its group
    return code;
}

juce::String firstOnPath (const juce::String& name, const juce::String& path)
{
    if (name.isEmpty() || name.containsChar ('/'))
        return {};
    // Empty and relative entries, which a shell would look up from its working folder, are
    // skipped, so the result does not depend on that folder.
    for (const auto& entry : juce::StringArray::fromTokens (path, ":", ""))
        if (entry.startsWithChar ('/'))
            if (const auto candidate = juce::File (entry).getChildFile (name).getFullPathName(); isRunnableFile (candidate))
                return candidate;
    return {};
}

juce::StringPairArray agentEnvironment (const juce::File& program, const juce::File& temporaryFolder)
{
    // false makes the names case-sensitive, as environment names are on this platform.
    juce::StringPairArray env (false);
    auto own = [] (const char* name) { const char* v = std::getenv (name); return juce::String (juce::CharPointer_UTF8 (v != nullptr ? v : "")); };

    for (const auto* name : { "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "XDG_CONFIG_HOME",
                              "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
        if (const auto value = own (name); value.isNotEmpty())
            env.set (name, value);

    // The order decides which program is found first, and repeated folders are dropped. A program
    // in /opt/a/bin with node in /usr/bin gives /opt/a/bin:/usr/bin:/usr/local/bin:/bin.
    juce::StringArray folders;
    if (program != juce::File())
        folders.add (program.getParentDirectory().getFullPathName());
    // npm installs the agents as node scripts ("#!/usr/bin/env node"), so node must be reachable.
    if (const auto node = firstOnPath ("node", own ("PATH")); node.isNotEmpty())
        folders.addIfNotAlreadyThere (juce::File (node).getParentDirectory().getFullPathName());
    for (const auto* standard : { "/usr/local/bin", "/usr/bin", "/bin" })
        folders.addIfNotAlreadyThere (standard);
    env.set ("PATH", folders.joinIntoString (":"));

    for (const auto* name : { "TMPDIR", "TEMP", "TMP" })
        env.set (name, temporaryFolder.getFullPathName());
    env.set ("TERM", "dumb");
    env.set ("NO_COLOR", "1");
    env.set ("DISABLE_AUTOUPDATER", "1");
    for (const auto* name : { "CODEX_HOME", "CLAUDE_CONFIG_DIR" })
        if (const auto value = own (name); value.isNotEmpty())
            env.set (name, value);
    return env;
}
