#pragma once

#include "Agents/AgentProcess.h"
#include "Agents/AgentReaders.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

/** The nine texts one agent run starts with. */
struct AgentRunRequest
{
    juce::String model;         // empty or "default": the program's own
    juce::String effort;        // empty: none passed
    juce::String message;
    juce::String resumeId;      // the program's own session to continue; empty for a new one
    juce::String toolServer;    // the service's tool endpoint
    juce::String token;         // the run's connector token
    juce::String workFolder;    // the program runs there
    juce::String privFolder;    // "tmp" and "mcp.json" go there
    juce::String systemPrompt;
};

/** How a run's program is started: arguments (the program first), environment additions, the first
    input and whether the input is closed right after it. Empty arguments: it cannot be started. */
struct AgentLaunch
{
    juce::StringArray arguments;
    juce::StringPairArray environment { false };
    juce::String input;
    bool closeInput = false;
};

namespace Agents
{
    class Tool;

    /**
        One message handed to an agent program: a thread ("orvek agent") that reads the program's
        output through its tool's reader, answers it, watches the limits, and posts the events to its
        owner on the message thread. The owner makes, stops and destroys it on the message thread;
        start never waits for anything another process holds.
    */
    class Run final : private juce::Thread
    {
    public:
        using EventsCallback = std::function<void (const juce::var& events, bool finished)>;
        using SessionCallback = std::function<void (const juce::String& sessionId)>;

        Run (const Tool& tool, const juce::String& program, const AgentRunRequest& request,
             EventsCallback onEvents, SessionCallback onSession);
        ~Run() override;

        /** Starts the program and the thread; false with "pipe" or "could not start" ("mcp.json" is
            removed then). */
        bool start (juce::String& error);

        /** Records the cause unless one is recorded and asks the thread to end; returns at once. */
        void stop (const juce::String& cause);

        /** The window goes: stops with "window" (unless a cause is recorded), waits up to 5000 ms and
            answers the working copies worked on when the thread ended, else nothing. */
        juce::StringArray stopForWindow();

        bool hasFinished() const noexcept { return finished.load() != 0; }
        int processId() const noexcept { return process.processId; }

        /** The limits of every later run: all work, silence, the time after a result (0: the usual
            20 minutes, 5 minutes and 10 s). For tests. */
        static void setLimitsForTests (int workMs, int silenceMs, int afterResultMs);

    private:
        void run() override;
        void post (juce::Array<juce::var> events, bool last);
        void postSession (const juce::String& id);
        juce::String stopCause();

        const Tool& tool;
        juce::String program;
        AgentRunRequest request;
        EventsCallback onEvents;
        SessionCallback onSession;
        AgentProcess process;
        AgentParseState state;
        std::atomic<int> finished { 0 };
        juce::String cause;
        std::mutex causeLock;
        std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    };
}

/** The tool endpoint's address with "knows=" and the tools this system knows of. */
juce::String withKnownTools (const juce::String& address);

/** "limit", "signin", "offline" or "ended": the kind of failure an agent's error text tells. */
juce::String classifyAgentError (const juce::String& text);

/** Claude Code's command line and first input; writes "mcp.json" in the private folder (owner-only).
    Empty arguments when that file could not be written. */
AgentLaunch claudeRunArguments (const juce::String& program, const AgentRunRequest& request);
/** Codex's command line, its token in the environment, the prompt as its closed input. */
AgentLaunch codexRunArguments (const juce::String& program, const AgentRunRequest& request);
