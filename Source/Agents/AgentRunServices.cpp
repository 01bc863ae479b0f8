/*
 * Holds what agent runs share beyond a single run: the two slots, the record of running programs,
 * stored session ids and the texts for the prompt. Slots are guarded twice, by a mutex and flags
 * inside this process and by named locks between processes. The running record is read, changed
 * and rewritten under one named lock. Session ids are checked both before they are stored and
 * after they are read back.
 */
#include "Agents/AgentRunServices.h"

#include "Agents/AgentTools.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Stores/StoreRecords.h"

#include <array>
#include <mutex>

namespace
{
constexpr int runningLockWaitMs = 2000;

std::mutex slotsMutex;
// Which slots this process holds; read and changed only under slotsMutex, and tested before the
// named lock is tried.
std::array<bool, 2> takenHere { false, false };

const char* const keyChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

bool validKey (const juce::String& key)
{
    return key.length() >= 1 && key.length() <= 64 && key.containsOnly (keyChars);
}

bool validToolId (const juce::String& id)
{
    return id.length() >= 1 && id.length() <= 32 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_-");
}

/** A log text as the note lists it: cleaned to 300, on one line, trimmed. */
juce::String noteLine (const juce::String& text)
{
    // Line breaks become spaces so that each message stays a single "- " line in the list.
    return Agents::cleanText (text, 300).replaceCharacter ('\n', ' ').trim();
}
}

namespace Agents
{
Slot::~Slot()
{
    if (lock == nullptr)
        return;
    // The named lock is released and the flag cleared under one mutex, so takeAgentSlot in this
    // process cannot see one without the other.
    std::lock_guard<std::mutex> guard (slotsMutex);
    lock->exit();
    lock.reset();
    if (index == 0 || index == 1)
        takenHere[size_t (index)] = false;
    index = -1;
}

juce::String recentMessages (const juce::var& log, const juce::String& currentMessage)
{
    juce::StringArray kept;
    if (const auto* entries = log.getArray())
        for (const auto& entry : *entries)
            if (entry["type"].toString() == "you")
                if (const auto text = noteLine (entry["text"].toString()); text.isNotEmpty())
                    kept.add (text);
    // The log may already end with the current message. Both sides pass through noteLine, so they
    // compare alike; an equal text further back is kept.
    if (! kept.isEmpty() && noteLine (currentMessage) == kept[kept.size() - 1])
        kept.remove (kept.size() - 1);

    juce::StringArray taken;
    int total = 0;
    // Walks from the newest back and inserts at the front, so of eight messages the third to
    // eighth come out, oldest first. A message that does not fit ends the walk instead of being
    // skipped, which leaves no gap. The "- " is not counted.
    for (int i = kept.size() - 1; i >= 0 && taken.size() < 6; --i)
    {
        if (total + kept[i].length() > 2000)
            break;
        total += kept[i].length();
        taken.insert (0, "- " + kept[i]);
    }
    return taken.joinIntoString ("\n");
}

juce::String programSessionId (const juce::String& key, const juce::String& toolId)
{
    if (! validKey (key) || ! validToolId (toolId))
        return {};
    // The stored value is checked again, so a damaged entry counts as no session.
    const auto stored = Store::programSessionId (key, toolId);
    return validProgramSessionId (stored) ? stored : juce::String();
}

void rememberProgramSession (const juce::String& key, const juce::String& toolId, const juce::String& sessionId)
{
    // Invalid values are dropped silently, and a failed save is not reported to the caller.
    if (validKey (key) && validToolId (toolId) && validProgramSessionId (sessionId))
        (void) Store::saveProgramSessionId (key, toolId, sessionId);
}

void moveProgramSessions (const juce::String& oldKey, const juce::String& newKey)
{
    if (validKey (oldKey) && validKey (newKey) && oldKey != newKey)
        (void) Store::renameProgramSessions (oldKey, newKey);
}
}

bool takeAgentSlot (Agents::Slot& slot)
{
    if (slot.lock != nullptr)
        return true;
    std::lock_guard<std::mutex> guard (slotsMutex);
    for (int index = 0; index < 2; ++index)
    {
        if (takenHere[size_t (index)])
            continue;
        // The name carries the index, so each slot is a lock of its own across processes. With a
        // wait of 0 a slot held elsewhere is passed over at once, and the flag is set only after
        // the lock is won.
        auto lock = std::make_unique<Platform::NamedLock> ("orvek-agent-slot-" + juce::String (index));
        if (lock->enter (0))
        {
            slot.lock = std::move (lock);
            slot.index = index;
            takenHere[size_t (index)] = true;
            return true;
        }
    }
    return false;
}

void markAgentRunning (int processId, int64_t startSeconds, const juce::String& programPath, bool add)
{
    Platform::NamedLock lock ("orvek-agent-running");
    if (! lock.enter (runningLockWaitMs))
    {
        juce::Logger::writeToLog ("orvek: running.json is locked elsewhere; the record of process "
                                  + juce::String (processId) + " was skipped");
        return;
    }
    const auto file = Agents::folder().getChildFile ("running.json");
    juce::Array<juce::var> list;
    juce::var stored;
    // A file that is absent, unreadable or not an array counts as an empty list, and the write
    // below replaces it. Entries with this process id are left out even when adding, so a reused
    // id does not appear twice. An entry without "pid" counts as 0.
    if (file.existsAsFile() && OutsideJson::parse (file.loadFileAsString(), stored))
        if (const auto* entries = stored.getArray())
            for (const auto& entry : *entries)
                if ((entry.hasProperty ("pid") ? (int) entry["pid"] : 0) != processId)
                    list.add (entry);
    if (add)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("pid", processId);
        entry->setProperty ("at", (juce::int64) startSeconds);
        entry->setProperty ("exe", programPath);
        list.add (juce::var (entry));
    }
    FileUtil::createPrivateFolderPath (Agents::folder());
    (void) writePrivateText (file, juce::JSON::toString (juce::var (list), false));
}

bool writePrivateText (const juce::File& file, const juce::String& text)
{
    // The old file goes first, so after a failed write its former content is gone too.
    file.deleteFile();
    const auto bytes = text.toStdString();
    return FileUtil::writeNewPrivateFile (file, bytes.data(), bytes.size());
}

juce::String buildAgentPrompt (const juce::String& message, const juce::String& draftId, const juce::String& title,
                               const juce::String& earlierNote)
{
    // Without a draft id, title and earlierNote are not used.
    if (draftId.isEmpty())
        return "Make a new orvek plugin for the person: start with new.\n\nThe person says: " + message;
    juce::String prompt = "This is the person's orvek plugin \"" + title + "\" (draft " + draftId
                          + "). First call open_draft with that id and read its story (what was asked for so far) and its files, then do what they ask.";
    if (earlierNote.isNotEmpty())
        prompt << "\n\nWhat they asked for earlier in this plugin, oldest first:\n" << earlierNote;
    return prompt + "\n\nThe person says: " + message;
}

bool validProgramSessionId (const juce::String& text)
{
    // isLetterOrDigit alone would accept letters beyond ASCII; containsOnly rules those out. A
    // leading "-" is refused, so a valid id cannot look like an option on a command line.
    return text.length() >= 1 && text.length() <= 80 && juce::CharacterFunctions::isLetterOrDigit (text[0])
           && text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
}
