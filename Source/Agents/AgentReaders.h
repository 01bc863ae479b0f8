#pragma once

#include "Foundation/OutsideJson.h"

#include <juce_core/juce_core.h>

/** What a run's reader has learned from the agent program's output lines. Owned by the run and
    written by its reader only, on the run's thread. */
struct AgentParseState
{
    juce::String sessionId;     // the program's own session or thread id
    juce::String stopText;      // not empty: the run must stop; says what the agent did
    juce::String errorText;     // the program's own error message, at most 600 characters
    juce::String lastText;      // the last line that was not a JSON object, at most 400 characters
    bool resultSeen = false;    // the program reported the end of its turn
    bool resultOk = false;      // that end was a success
    juce::StringPairArray toolIds { true };   // tool-use id -> short service tool name
    juce::StringArray workingCopies;          // service working-copy ids worked on, at most 16

    /** Adds value's "work" when it is a working-copy id ("w_" and 22 of a-z A-Z 0-9 _ -) not yet kept
        and fewer than 16 are kept. */
    void rememberWorkingCopy (const juce::var& value);
    void rememberWorkingCopy (const OutsideJson::Document::Ref& value);

private:
    void rememberWorkingCopyId (const juce::String& work);
};

namespace Agents
{
    /** The service's tools an agent may use, by short name. */
    extern const juce::StringArray serviceTools;
    /** The tools that end an agent's work without an event. */
    extern const juce::StringArray finishTools;

    /** The Claude Code reader of one output line (stream-json): may append events, change the state
        and set a reply for the program's input (its permission questions). */
    void readClaudeLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events,
                         juce::String& reply);

    /** The Codex reader of one output line (exec --json); never sets a reply. */
    void readCodexLine (const juce::String& line, AgentParseState& state, juce::Array<juce::var>& events);

    /** Whether the text may be stored as a program's session id: 1 to 80 of a-z A-F 0-9 "-", the first
        a letter or digit. */
    bool acceptableSessionId (const juce::String& text);
}

/** A new event object {"type": type}. */
juce::var makeAgentEvent (const juce::String& type);

/** {"type": "tool", "tool", "path" (path-cleaned, when not empty), "note" (cleaned, when not empty)}. */
juce::var toolEvent (const juce::String& shortName, const OutsideJson::Document::Ref& input);

/** Appends one "built" event made from the build tool's answer when the answer is a JSON object. */
void buildResultEvent (const juce::String& answer, bool isError, juce::Array<juce::var>& events);

/** A text as is; of an array the "text" of its first element of type "text"; else empty. */
juce::String contentText (const OutsideJson::Document::Ref& content);
