#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <mutex>

/**
    One started agent program: a child in a process group of its own, its standard input on one pipe
    and its standard output and error together on another, nothing else handed down, killed when the
    thread that started it ends. Ending it closes its input, kills the whole group and reaps it.

    A descendant that makes a session or group of its own (setsid) leaves the group and is not killed
    with it; only a control group would hold it.

    Threads: one thread reads; writeInput and closeInput may run on another while it reads.
*/
struct AgentProcess
{
    AgentProcess() = default;
    ~AgentProcess();
    AgentProcess (const AgentProcess&) = delete;
    AgentProcess& operator= (const AgentProcess&) = delete;

    /** 1 to size bytes read; -2 when nothing came within 50 ms; 0 at the end of the output or on a
        failed read; -1 when there is no output end. */
    int read (void* buffer, int size);

    /** Writes the text's UTF-8 bytes, all of them; true for an empty text; false when the input is
        closed or a write fails. */
    bool writeInput (const juce::String& text);

    /** Closes the input end once; later writes fail. */
    void closeInput();

    /** Closes the input, kills the process group and waits up to 3000 ms for the program to end.
        Nothing when no program was started. */
    void kill();

    /** Waits up to ms for the program to end, without reaping it. */
    bool waitForEnd (int ms);

    /** The exit code once the program has ended by itself; -1 while it runs or when a signal ended it. */
    int exitCode();

    int32_t processId = 0;
    int64_t startSeconds = 0;   // the start, whole seconds since 1970

private:
    friend bool startAgentProcess (AgentProcess&, const juce::StringArray&, const juce::StringPairArray&,
                                   const juce::File&, juce::String&);
    void reap();

    std::mutex inputLock;
    int input = -1;
    int output = -1;
    bool ended = false;       // the program has ended (a zombie until reaped)
    bool reaped = false;
    int status = -1;          // its exit code, or -1 when a signal ended it
};

/** Starts arguments[0] (a full path) with the rest as its arguments, exactly the environment's entries
    and the working folder. False with error "pipe" when the pipes cannot be made, "could not start"
    when the program cannot be run; the record then stays empty. */
bool startAgentProcess (AgentProcess& process, const juce::StringArray& arguments,
                        const juce::StringPairArray& environment, const juce::File& folder, juce::String& error);

/** Runs the program to its end and answers its exit code, or -1 when it did not start, ran past
    timeoutMs, was ended by a signal or lingered after its output ended. The first 65536 bytes of its
    output are kept (the rest read and dropped) and set in output whenever it started. A non-empty input
    is written and the input kept open until the output holds an answer marker ("orvek-models",
    "id":1, or "id": 1, with their quotes) at the end of a line; then the input is closed and the
    program gets 3000 ms to end. An empty input is closed at once. Blocks the calling thread. */
int runAndCollect (const juce::StringArray& arguments, const juce::StringPairArray& environment,
                   const juce::File& folder, int timeoutMs, juce::String& output, const juce::String& input = {});

/** The environment an agent program gets: the home, user, locale and XDG folders of ours when set;
    PATH of the program's folder (when given), node's folder and /usr/local/bin:/usr/bin:/bin; TMPDIR,
    TEMP and TMP the temporary folder; TERM=dumb, NO_COLOR=1, DISABLE_AUTOUPDATER=1; CODEX_HOME and
    CLAUDE_CONFIG_DIR when set. Nothing else of ours (no proxies, no vendor keys). */
juce::StringPairArray agentEnvironment (const juce::File& program, const juce::File& temporaryFolder);

/** The first executable plain file named exactly name in a folder of the PATH given (":"-separated,
    absolute folders only), as a shell would run it; empty when none. */
juce::String firstOnPath (const juce::String& name, const juce::String& path);
