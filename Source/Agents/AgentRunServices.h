#pragma once

#include "Platform/NamedLock.h"

#include <juce_core/juce_core.h>
#include <cstdint>
#include <memory>

namespace Agents
{
    /** One of the two agent slots of this user's computer ("orvek-agent-slot-0" and "-1"): at most two
        agent programs run at once across every window and process. Given back when destroyed. */
    struct Slot
    {
        Slot() = default;
        ~Slot();
        Slot (const Slot&) = delete;
        Slot& operator= (const Slot&) = delete;

        std::unique_ptr<Platform::NamedLock> lock;   // empty while no slot is held
        int index = -1;                              // 0 or 1 while held
    };

    /** The earlier messages of the person ("you" entries of the log), cleaned to one line each, the
        newest at most 6 within 2000 characters, oldest first as "- " lines; the current message is not
        repeated. */
    juce::String recentMessages (const juce::var& log, const juce::String& currentMessage);

    /** The stored session id of the agent program for the conversation key and tool; empty when none
        or not valid. Waits for the store. */
    juce::String programSessionId (const juce::String& key, const juce::String& toolId);
    /** Stores the session id when key, tool id and session id are valid. */
    void rememberProgramSession (const juce::String& key, const juce::String& toolId, const juce::String& sessionId);
    /** Moves the old key's stored sessions to the new key when both are valid and differ. */
    void moveProgramSessions (const juce::String& oldKey, const juce::String& newKey);
}

/** Takes a free slot for this run without waiting (true when the slot holds one already); false when
    both are taken on this computer. Any thread. */
bool takeAgentSlot (Agents::Slot& slot);

/** Adds (or removes) the program's entry in running.json under the machine-wide lock
    "orvek-agent-running". The lock is waited for at most 2 s; then the record is skipped with a log line. */
void markAgentRunning (int processId, int64_t startSeconds, const juce::String& programPath, bool add);

/** Replaces the file with a new owner-only file holding the text; false when it could not be written. */
bool writePrivateText (const juce::File& file, const juce::String& text);

/** The first message handed to the agent. */
juce::String buildAgentPrompt (const juce::String& message, const juce::String& draftId, const juce::String& title,
                               const juce::String& earlierNote);

/** 1 to 80 of a-z A-Z 0-9 "-", the first a letter or digit. */
bool validProgramSessionId (const juce::String& text);
