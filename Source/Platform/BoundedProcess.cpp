/*
 * Starts child programs with posix_spawn and, in runBounded, watches one until it ends or breaks a
 * limit. The input goes into a memory file first, so the parent never has to feed one pipe while
 * draining another. The watch loop then alternates between checking time and memory and reading
 * the output; the first limit broken is recorded in the outcome and the child is killed. Once a
 * child has started, runBounded passes through reap, which fills in an exit code or signal only
 * when no limit was recorded.
 */
#include "Platform/BoundedProcess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform
{
namespace
{
using Clock = std::chrono::steady_clock;
// Longest single wait in poll, so a silent child still has its time and memory checked about every
// 4 ms.
constexpr int watchMilliseconds = 4;
constexpr const char* parentDeathLauncher = "/usr/bin/setpriv";

// Owns one descriptor and closes it at scope end. reset may come earlier and more than once
// because it leaves -1 behind; a copy would close the same number twice.
struct Fd
{
    int fd = -1;
    ~Fd() { reset(); }
    void reset() { if (fd >= 0) ::close (fd); fd = -1; }
};

bool writeAll (int fd, const uint8_t* bytes, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may accept fewer bytes than asked, so the rest is offered again from here.
        bytes += n;
        size -= size_t (n);
    }
    return true;
}

/** The input as a sealed-off memory file the child reads as its standard input. */
int inputFile (const uint8_t* input, size_t size)
{
    const int fd = ::memfd_create ("orvek-input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // The child's standard input shares this descriptor's offset, which the write left at the end;
    // without the rewind it would read end of file at once.
    if (! writeAll (fd, input, size) || ::lseek (fd, 0, SEEK_SET) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

uint64_t residentBytes (pid_t pid)
{
    char path[64];
    std::snprintf (path, sizeof path, "/proc/%d/statm", int (pid));
    Fd file { ::open (path, O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
        return 0;
    char text[128] {};
    // Reading one byte less than the zeroed buffer holds keeps the text terminated for sscanf.
    const auto n = ::read (file.fd, text, sizeof text - 1);
    unsigned long long pages = 0, resident = 0;
    if (n <= 0 || std::sscanf (text, "%llu %llu", &pages, &resident) != 2)
        return 0;
    // statm counts pages: 2560 resident pages of 4096 bytes are 10485760 bytes. The 0 returned on
    // failure reads as within the limit.
    return uint64_t (resident) * uint64_t (::sysconf (_SC_PAGESIZE));
}

/** Waits for the child to end (it was killed or closed its output) and fills the outcome's end. */
void reap (pid_t pid, ProcessOutcome& outcome)
{
    int status = 0;
    struct rusage usage {};
    while (::wait4 (pid, &status, 0, &usage) < 0)
    {
        if (errno != EINTR)
            return;
    }
    // Linux reports ru_maxrss in KiB.
    outcome.peakResidentBytes = uint64_t (usage.ru_maxrss) * 1024;
    if (outcome.end != ProcessEnd::notStarted)
        return;  // stopped by us
    if (WIFEXITED (status))
    {
        outcome.end = ProcessEnd::exited;
        outcome.exitCode = WEXITSTATUS (status);
    }
    else if (WIFSIGNALED (status))
    {
        outcome.end = ProcessEnd::signalled;
        outcome.signal = WTERMSIG (status);
    }
}
}

pid_t spawnWithPipes (const std::string& program, const std::vector<std::string>& arguments, int input, int output,
                      bool keepErrors)
{
    SpawnOptions options;
    options.keepErrors = keepErrors;
    return spawnWithPipes (program, arguments, input, output, options);
}

pid_t spawnWithPipes (const std::string& program, const std::vector<std::string>& arguments, int input, int output,
                      const SpawnOptions& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init (&actions) != 0)
        return -1;
    if (posix_spawnattr_init (&attributes) != 0)
    {
        posix_spawn_file_actions_destroy (&actions);
        return -1;
    }

    // The duplicates made here do not inherit close-on-exec, so they survive into the program even
    // when the originals carry that flag.
    posix_spawn_file_actions_adddup2 (&actions, input, 0);
    posix_spawn_file_actions_adddup2 (&actions, output, 1);
    if (options.errorsToOutput)
        posix_spawn_file_actions_adddup2 (&actions, output, 2);
    else if (! options.keepErrors)
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    // Must follow the duplications, since it also closes the descriptors they were made from when
    // those are 3 or higher.
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);
    if (! options.folder.empty())
        posix_spawn_file_actions_addchdir_np (&actions, options.folder.c_str());

    // A host may block or ignore signals; the child starts with the defaults.
    sigset_t all, none;
    sigfillset (&all);
    sigemptyset (&none);
    posix_spawnattr_setsigdefault (&attributes, &all);
    posix_spawnattr_setsigmask (&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownGroup)
    {
        // Group 0 asks for a new group numbered after the child itself.
        posix_spawnattr_setpgroup (&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags (&attributes, flags);

    // posix_spawn cannot set a parent-death signal; setpriv sets it and then runs the program itself.
    std::vector<std::string> words;
    // With parentDeathKill, running /bin/tool with x becomes setpriv --pdeathsig KILL -- /bin/tool
    // x. The double dash ends setpriv's own options.
    std::string started = program;
    if (options.parentDeathKill)
    {
        started = parentDeathLauncher;
        words = { "--pdeathsig", "KILL", "--" };
    }
    // These pointers borrow from started, words, program and arguments, so none of those strings
    // may change or go away before posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back (const_cast<char*> (started.c_str()));
    for (auto& w : words)
        argv.push_back (w.data());
    if (options.parentDeathKill)
        argv.push_back (const_cast<char*> (program.c_str()));
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    std::vector<char*> envp;
    // An empty list, unlike null, gives the child an empty environment.
    if (options.environment != nullptr)
    {
        for (const auto& entry : *options.environment)
            envp.push_back (const_cast<char*> (entry.c_str()));
        envp.push_back (nullptr);
    }

    pid_t pid = -1;
    if (posix_spawn (&pid, started.c_str(), &actions, &attributes, argv.data(),
                     options.environment != nullptr ? envp.data() : environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);
    return pid;
}

ProcessOutcome runBounded (const std::string& program, const std::vector<std::string>& arguments,
                           const uint8_t* input, size_t inputSize, const ProcessLimits& limits)
{
    ProcessOutcome outcome;
    const auto started = Clock::now();

    Fd in { inputFile (input, inputSize) };
    int pipeEnds[2] { -1, -1 };
    if (in.fd < 0 || ::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return outcome;
    Fd readEnd { pipeEnds[0] }, writeEnd { pipeEnds[1] };

    const pid_t pid = spawnWithPipes (program, arguments, in.fd, writeEnd.fd);
    // While the parent holds a write end, the pipe cannot report end of file, and the loop would
    // run until the time limit.
    writeEnd.reset();
    in.reset();
    if (pid <= 0)
        return outcome;

    auto stop = [&] (ProcessEnd why) {
        outcome.end = why;
        ::kill (pid, SIGKILL);
    };

    uint8_t buffer[65536];
    for (;;)
    {
        const auto left = limits.time - std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started);
        if (left.count() <= 0)
        {
            stop (ProcessEnd::tooSlow);
            break;
        }
        if (limits.residentBytes != 0 && residentBytes (pid) > limits.residentBytes)
        {
            stop (ProcessEnd::tooBig);
            break;
        }

        pollfd watch { readEnd.fd, POLLIN, 0 };
        // The wait is cut to the time left: with 2 ms remaining it is 2, not 4.
        const int ready = ::poll (&watch, 1, int (std::min<int64_t> (left.count(), watchMilliseconds)));
        if (ready < 0 && errno != EINTR)
        {
            ::kill (pid, SIGKILL);  // reaped below as signalled
            break;
        }
        if (ready <= 0)
            continue;

        const auto n = ::read (readEnd.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file needs every copy of the write end closed, so a grandchild that inherited the
        // output keeps this loop going.
        if (n <= 0)
            break;  // the child closed its output: it is ending
        // The limit is tested after appending, so the kept output can exceed it by up to one
        // buffer, 65536 bytes.
        outcome.output.insert (outcome.output.end(), buffer, buffer + n);
        if (limits.outputBytes != 0 && outcome.output.size() > limits.outputBytes)
        {
            stop (ProcessEnd::tooMuchOutput);
            break;
        }
    }

    // An end of notStarted here means that no limit was broken, not that the spawn failed.
    if (outcome.end == ProcessEnd::notStarted)
    {
        // The output closed; a child that lingers past its time is still stopped.
        for (;;)
        {
            siginfo_t info {};
            // WNOWAIT leaves the ended child in place so that reap can still collect its status
            // and usage. si_pid stays 0 while it is running.
            if (::waitid (P_PID, id_t (pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                break;
            if (Clock::now() - started > limits.time)
            {
                stop (ProcessEnd::tooSlow);
                break;
            }
            ::usleep (1000);
        }
    }
    reap (pid, outcome);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started);
    return outcome;
}

std::string ownBinaryFolder()
{
    Dl_info info {};
    std::string path;
    // dladdr names the binary containing this function's address, which inside a host is the
    // loaded library rather than the host program.
    if (::dladdr (reinterpret_cast<void*> (&ownBinaryFolder), &info) != 0 && info.dli_fname != nullptr
        && info.dli_fname[0] == '/')
        path = info.dli_fname;

    if (path.empty())
    {
        // The main program may be named as it was started (relative); the kernel knows its full path.
        char link[PATH_MAX] {};
        // readlink adds no terminator, so the length comes from n.
        const auto n = ::readlink ("/proc/self/exe", link, sizeof link - 1);
        if (n <= 0)
            return {};
        path.assign (link, size_t (n));
    }
    const auto slash = path.rfind ('/');
    // /opt/app/bin/tool gives /opt/app/bin, without a trailing slash.
    return slash == std::string::npos ? std::string() : path.substr (0, slash);
}
}
