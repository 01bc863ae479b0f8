#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Helpers every test executable shares: where fixtures live, and child processes for
// tests that need a second process (locks, resident account, store writers).
namespace TestSupport
{
    /** The Tests folder of the source tree (fixtures, scripts). */
    juce::File sourceDir();

    /** This suite's build folder (built test modules, made fixtures). */
    inline juce::File suiteBinaryDir()
    {
       #ifdef ORVEK_SUITE_BINARY_DIR
        return juce::File (ORVEK_SUITE_BINARY_DIR);
       #else
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
       #endif
    }

    /** The temporary HOME this test process runs with; removed when the process ends. */
    juce::File homeDir();

    /** A fresh empty folder under the temporary HOME. */
    juce::File makeTempDir (const juce::String& prefix = "t");

    /** The whole content of a file; fails the current test when it cannot be read. */
    juce::MemoryBlock readBinary (const juce::File& file);

    /** A role is code a child process runs instead of the tests: argv holds the arguments given. */
    using Role = std::function<int (const std::vector<std::string>& argv)>;

    /** Registers a role under a name; use ORVEK_TEST_ROLE instead of calling this. */
    bool registerRole (const std::string& name, Role role);

    /** A child process running a role of this same executable with the same HOME. */
    class Child
    {
    public:
        Child() = default;
        Child (Child&& other) noexcept;
        Child& operator= (Child&& other) noexcept;
        ~Child();  // kills and reaps a child still running

        /** Waits for the child and answers its exit code (128 + signal when killed); -1 on failure. */
        int wait();

        /** Sends SIGKILL. */
        void kill();

        /** Reads one line the child wrote to its standard output; empty at end of file. */
        std::string readLine();

        int pid() const { return processId; }

    private:
        friend Child spawnRole (const std::string&, const std::vector<std::string>&);
        int processId = -1;
        int outFd = -1;
        std::string pending;
        std::string role;
        bool killed = false;
    };

    /** Starts this executable again running `role` with the given arguments. */
    Child spawnRole (const std::string& role, const std::vector<std::string>& args = {});

    /** Runs the role named by the environment of a child process; answers false in the parent. */
    bool runRoleIfChild (int argc, char** argv, int& exitCode);

    /** Runs the message loop until the condition holds (true) or the time is over (false). */
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

    /** Makes this process's windows behave as a desktop program's (a host's): JUCE then sets up Xlib
        for threads and installs its X error handlers, which pass over errors (such as a window
        manager's property missing under Xvfb) that Xlib's own handler ends the process for. The X
        libraries stay loaded to the end, as in a program linked with them (JUCE loads them itself and
        unloads them at exit, which would leave what they hold looking leaked). Call before the first
        window opens. */
    void actAsProgram();
}

#define ORVEK_TEST_ROLE_CAT2(a, b) a##b
#define ORVEK_TEST_ROLE_CAT(a, b) ORVEK_TEST_ROLE_CAT2 (a, b)
/** Defines a child-process role: ORVEK_TEST_ROLE (name) { ...; return 0; } with `argv` in scope. */
#define ORVEK_TEST_ROLE(name)                                                                    \
    static int ORVEK_TEST_ROLE_CAT (roleBody_, name) (const std::vector<std::string>& argv);      \
    static const bool ORVEK_TEST_ROLE_CAT (roleRegistered_, name) =                              \
        TestSupport::registerRole (#name, &ORVEK_TEST_ROLE_CAT (roleBody_, name));               \
    static int ORVEK_TEST_ROLE_CAT (roleBody_, name) ([[maybe_unused]] const std::vector<std::string>& argv)
