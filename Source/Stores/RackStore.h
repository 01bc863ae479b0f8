#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <functional>

/** Index of the first record whose "id" property equals the id as text, or -1. */
int indexOfId (const juce::Array<juce::var>& records, const juce::String& id);

/** The saved racks of the resident account: racks.json in the account folder, shared by every window
    and process of the computer. Every operation reads the file afresh under Locks/racks.lock (a read
    reuses the parsed racks while the file holds the same bytes), and a change writes the whole file
    back through racks.tmp and a replacing move.

    Records the reader cannot use (beyond the caps, or breaking the rules) are carried through every
    write unchanged, never shown. A file that exists but cannot be read as a racks file is moved aside
    (racks.bad-<ms>.json) before a new one is written over it. Any thread; calls block for the lock.
*/
namespace RackStore
{
    inline constexpr int maxSavedHere = 50;
    inline constexpr int maxRacksRead = 200;
    inline constexpr int maxTombstones = 200;
    inline constexpr int maxTombstonesRead = 10000;  // beyond the 200: a removal always leaves its tombstone
    inline constexpr int maxSlots = 4;
    inline constexpr int maxValues = 16;
    inline constexpr int maxNameLength = 60;
    inline constexpr int maxSlotNameLength = 40;
    inline constexpr int maxRackBytes = 16384;
    inline constexpr int maxAccountKeyLength = 400;
    inline constexpr int changeWaitMs = 3000;
    inline constexpr int readWaitMs = 2000;

    inline constexpr const char* busyText = "The racks file is busy, try again";
    inline constexpr const char* writeFailedText = "could not write the racks file";

    /** The file in memory. carried holds the stored racks and tombstones that were not taken in; they
        are written back after the usable ones, as they were. */
    struct File
    {
        juce::Array<juce::var> racks;
        juce::Array<juce::var> gone;
        juce::Array<juce::var> carriedRacks;
        juce::Array<juce::var> carriedGone;
        bool damaged = false;  // racks.json exists but is not a readable racks file
    };

    juce::File racksFile();
    juce::File lockFile();

    bool isValidId (const juce::String& text);
    /** 6 to 40 lowercase letters and digits: an id the service gave. */
    bool isRemoteId (const juce::String& text);
    juce::String newId();
    juce::String cleanName (const juce::String& text);

    /** A copy of the stored rack, or void when the id is malformed or not stored. */
    juce::var get (const juce::String& id);

    /** Copies of the stored racks of the kind, the latest updated first. */
    juce::var listOfKind (const juce::String& kind);

    /** Saves the container's rack record {kind, name, slots}; an empty id saves a new rack and hands
        its id back. Answers the error text, empty on success. */
    juce::String save (const juce::var& record, juce::String& id);

    juce::String rename (const juce::String& id, const juce::String& name);
    juce::String remove (const juce::String& id);

    /** Last write time of racks.json in ms since 1970, 0 when it does not exist. No lock. */
    int64_t fileStamp();

    /** Reads racks.json (the caller holds the lock or accepts a read without it). */
    File load();

    /** Writes the file whole; false when the write or the move failed (racks.json is then unchanged). */
    bool store (const File& file);

    /** The rack in stored form, or void when it cannot be used. */
    juce::var normalise (const juce::var& record);

    /** The usable slots of a rack, at most four. */
    juce::Array<juce::var> cleanSlots (const juce::var& slots);

    /** The locked change step of the sync: runs the step on the loaded file and writes it only when
        racks or gone changed. False without the lock, when nothing changed or the write failed. */
    bool change (const std::function<void (File&)>& step);

    //==============================================================================================
    // The sync with the account's copy on the service (answers on the message thread; each change
    // is one locked change step, found again by local id and checked against its server id).

    /** The requests owed to the service under the account key: deletes first (file order), then
        creates and updates, oldest updated first. Writes nothing. */
    juce::var pendingRequests (const juce::String& accountKey);
    /** Linked under the key and not dirty (preset records carry the same keys). */
    bool isSynced (const juce::var& record, const juce::String& accountKey);
    /** The local form of a service rack, in step under the key; void when it cannot be used. */
    juce::var fromServer (const juce::var& serverRack, const juce::String& accountKey);
    /** Kind, name and slots as one text: equal texts, equal content. */
    juce::String contentKey (const juce::var& rack);

    bool applyServerList (const juce::var& list, bool full, const juce::String& accountKey);
    void applyCreated (const juce::String& localId, int sentRev, const juce::String& accountKey, const juce::var& serverRack);
    bool dropRemoved (const juce::String& localId);
    bool applyUpdated (const juce::String& localId, int sentRev, const juce::var& serverRack);
    bool applyUpdateConflict (const juce::String& localId, int sentRev, const juce::String& accountKey, const juce::var& serverRack);
    bool forgetRemote (const juce::String& localId);
    bool dropTombstone (const juce::String& remoteId, const juce::String& accountKey);
    bool restoreDeleted (const juce::String& remoteId, const juce::String& accountKey, const juce::var& serverRack);
}
