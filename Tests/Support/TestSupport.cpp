/*
 * Gives tests folders under HOME and lets a test start its own executable again as a second
 * process with a named role. registerRole stores a function under a name, spawnRole starts the
 * executable with that name in the environment and its output on a pipe, and runRoleIfChild finds
 * the function in the new process and turns its result into the exit code. The test follows the
 * child through Child::readLine and Child::wait. A role must be registered before runRoleIfChild
 * runs, since the child sees only its own registrations.
 */
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
namespace
{
    // A static inside a function is built at first use, so static initialisers in other files can
    // register roles in any order.
    std::map<std::string, Role>& roles()
    {
        static std::map<std::string, Role> all;
        return all;
    }

    constexpr const char* roleVariable = "ORVEK_TEST_ROLE";
}

juce::File sourceDir() { return juce::File (ORVEK_TESTS_SOURCE_DIR); }

juce::File homeDir() { return juce::File (juce::String (std::getenv ("HOME"))); }

juce::File makeTempDir (const juce::String& prefix)
{
    // Takes the first free name: a second folder with prefix "bin" becomes "bin2".
    auto dir = homeDir().getNonexistentChildFile (prefix, "", false);
    dir.createDirectory();
    return dir;
}

juce::MemoryBlock readBinary (const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        ADD_FAILURE() << "cannot read " << file.getFullPathName();
    return block;
}

bool registerRole (const std::string& name, Role role)
{
    roles()[name] = std::move (role);
    return true;
}

Child::Child (Child&& other) noexcept { *this = std::move (other); }

Child& Child::operator= (Child&& other) noexcept
{
    // Swapping keeps one owner for each process and descriptor. A child this object already held
    // passes to other and is ended by its destructor.
    std::swap (processId, other.processId);
    std::swap (outFd, other.outFd);
    std::swap (pending, other.pending);
    std::swap (role, other.role);
    std::swap (killed, other.killed);
    return *this;
}

Child::~Child()
{
    if (processId > 0)
    {
        // Killed first so that the wait cannot hang, then waited for so that no zombie stays
        // behind.
        kill();
        wait();
    }
    if (outFd >= 0)
        ::close (outFd);
}

int Child::wait()
{
    if (processId <= 0)
        return -1;
    int status = 0;
    while (::waitpid (processId, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Once collected, the id may be reused by the system, so it is forgotten: a later kill does
    // nothing and a second wait gives -1.
    processId = -1;
    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    if (! WIFSIGNALED (status))
        return -1;
    // Why a child ended early, beside the exit code the test compares.
    if (! killed)
        std::fprintf (stderr, "test role %s: stopped by signal %d (%s)\n", role.c_str(), WTERMSIG (status), ::strsignal (WTERMSIG (status)));
    // The shell's convention: SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG (status);
}

void Child::kill()
{
    if (processId > 0)
    {
        killed = true;
        ::kill (processId, SIGKILL);
    }
}

// Blocks until a full line or the end of the output. Bytes after the newline stay in pending for
// the next call. At the end it gives the unfinished rest, then empty strings, so an empty answer
// can also be an empty line.
std::string Child::readLine()
{
    for (;;)
    {
        auto nl = pending.find ('\n');
        if (nl != std::string::npos)
        {
            auto line = pending.substr (0, nl);
            pending.erase (0, nl + 1);
            return line;
        }
        char buffer[256];
        auto n = outFd >= 0 ? ::read (outFd, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            auto rest = pending;
            pending.clear();
            return rest;
        }
        pending.append (buffer, (size_t) n);
    }
}

Child spawnRole (const std::string& role, const std::vector<std::string>& args)
{
    Child child;
    int fds[2];
    // O_CLOEXEC keeps other children from inheriting the writing end, which would hold the stream
    // open. The copy made by dup2 lacks the flag, so the child's output survives.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return child;

    auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    std::vector<std::string> words { exe };
    words.insert (words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back (w.data());
    argv.push_back (nullptr);

    std::vector<std::string> envWords;
    // An inherited role is dropped, or the child could find the old name before the new one.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string (*e).rfind (std::string (roleVariable) + "=", 0) != 0)
            envWords.emplace_back (*e);
    envWords.push_back (std::string (roleVariable) + "=" + role);
    std::vector<char*> envp;
    for (auto& w : envWords)
        envp.push_back (w.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    auto rc = posix_spawn (&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    // The parent's writing end is closed by now; otherwise readLine would never meet the end of
    // the output.
    if (rc != 0)
    {
        ::close (fds[0]);
        return child;
    }
    child.processId = pid;
    child.outFd = fds[0];
    child.role = role;
    return child;
}

// True means that the caller must skip the tests and leave with exitCode: the role's own result, 2
// for an unknown role or 3 for an exception.
bool runRoleIfChild (int argc, char** argv, int& exitCode)
{
    auto* name = std::getenv (roleVariable);
    if (name == nullptr)
        return false;
    auto found = roles().find (name);
    if (found == roles().end())
    {
        std::fprintf (stderr, "unknown test role %s\n", name);
        exitCode = 2;
        return true;
    }
    try
    {
        exitCode = found->second (std::vector<std::string> (argv + 1, argv + argc));
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "test role %s: %s\n", name, e.what());
        exitCode = 3;
    }
    if (exitCode != 0)
        std::fprintf (stderr, "test role %s: exit code %d\n", name, exitCode);
    return true;
}
}

void TestSupport::actAsProgram()
{
    // JUCE takes a process with this function set for a standalone app.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    for (const auto* name : { "libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrender.so.1", "libXrandr.so.2" })
        ::dlopen (name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

bool TestSupport::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        // Runs the message loop instead of sleeping, so callbacks that the condition waits for can
        // arrive.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}
