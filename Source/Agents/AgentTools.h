#pragma once

#include "Agents/AgentReaders.h"
#include "Agents/AgentRun.h"

#include <juce_core/juce_core.h>

/** What finding and probing one agent program gave. */
struct AgentProgram
{
    juce::String path;      // full path; empty when no usable program was found
    juce::String version;   // as read from the program; empty when none could be read
    bool tooOld = false;    // older than the tool's minimum, or no version read
    bool signedIn = false;  // the sign-in check said yes (asked only when wanted and not too old)
};

namespace Agents
{
    /** One coding-agent program the system knows: its names, minimum version, hints, where it is
        installed, and how to ask it about sign-in and models and to read its output. Immutable; any
        thread. The operations that ask the program block for up to their time-out. */
    class Tool
    {
    public:
        virtual ~Tool() = default;
        virtual juce::String id() const = 0;
        virtual juce::String displayName() const = 0;
        virtual juce::String executableName() const = 0;
        virtual juce::StringArray installCandidates() const = 0;
        virtual juce::String minimumVersion() const = 0;
        virtual juce::String installHint() const = 0;
        virtual juce::String signInHint() const = 0;
        virtual bool checkSignedIn (const juce::String& program, const juce::StringPairArray& environment,
                                    const juce::File& folder) const = 0;
        /** The model entries {id, name, efforts, effort, isDefault}; empty when the program gave none. */
        virtual juce::var listModels (const juce::String& program, const juce::StringPairArray& environment,
                                      const juce::File& folder) const = 0;
        /** How a run of the program starts for the request (Claude writes its mcp.json here). */
        virtual AgentLaunch runArguments (const juce::String& program, const AgentRunRequest& request) const = 0;
        virtual void parseLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events,
                                juce::String& reply) const = 0;

        /** Whether an earlier find still holds: a found file is still there, or (nothing found) none
            of the install candidates has appeared. Looks only at files. */
        bool cachedFindStillValid (const juce::String& earlierPath) const;
    };

    /** Claude Code, then Codex; made on first use, alive until the process ends. Any thread. */
    const juce::OwnedArray<Tool>& tools();

    /** The tool whose id is exactly the text; null when none. */
    const Tool* findTool (const juce::String& id);

    /** "Agents" in the resident account's folder (a path that never exists while none is resident). */
    juce::File folder();

    /** Keeps the first limit code points and of them drops the control, bidirectional and zero-width
        ones; a tab becomes a space, a line feed stays. */
    juce::String cleanText (const juce::String& text, int limit);
}

/** The places a program named name is usually installed: ~/.local/bin, ~/.npm-global/bin,
    ~/.claude/local and /usr/local/bin. */
juce::StringArray installPlaces (const juce::String& name);

/** The first executable named exactly name on this process's PATH, as a shell would run it; empty
    when none. */
juce::String findAgentOnPath (const juce::String& name);

/** Finds the tool's program (install places first, then PATH), reads its version and, when asked and
    it is not too old, whether the person is signed in. Starts the program; blocks. */
AgentProgram findAgentProgram (const Agents::Tool& tool, bool checkSignIn);

/** The version in a "--version" output: the first run of digits and inner points with at least two
    points, not preceded by a digit or point; empty when none. */
juce::String versionInOutput (const juce::String& output);

/** -1, 0 or 1 comparing dotted versions part by part (missing or non-numeric parts count as 0). */
int compareVersions (const juce::String& a, const juce::String& b);

/** The fixed first arguments of every Claude Code start: no settings, tools, prompts, commands or hooks. */
juce::StringArray claudeBaseArguments (const juce::String& program);

/** The effort to pass for the setting ("quick", "balanced", "thorough") and the chosen model entry
    (may be void); empty for none. Only a-z words of 1 to 12 letters are ever answered. */
juce::String pickAgentEffort (const juce::String& toolId, const juce::String& effortSetting, const juce::var& model);
