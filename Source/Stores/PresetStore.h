#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <functional>

/** The presets saved for marketplace plug-ins: Presets/<plugin>.json in the resident account's folder,
    one file per plug-in shared by every window and process. Every call reads the file (a read reuses
    the parsed records while the file holds the same bytes), and a change writes it back whole under
    Locks/presets-<plugin>.lock.

    Records the reader cannot use (beyond the caps, duplicates, or breaking the rules) are carried
    through every write unchanged, never shown. A file that exists but cannot be read as a presets file
    is moved aside (<plugin>.bad-<ms>) before a new one is written. A file over 256 KiB is neither read
    nor written over. Any thread; calls block for the lock.
*/
namespace PresetStore
{
    inline constexpr int64_t maxFileBytes = 262144;
    inline constexpr int maxRecords = 600;
    inline constexpr int maxLive = 200;
    inline constexpr int maxNameLength = 60;
    inline constexpr int maxValues = 16;
    inline constexpr int64_t toldTombstoneLifeMs = 7776000000LL;
    inline constexpr int changeWaitMs = 3000;
    inline constexpr int readWaitMs = 2000;

    inline constexpr const char* busyText = "The presets file is busy, try again";

    /** One plug-in's file in memory; carried holds the records that were not taken in. */
    struct File
    {
        juce::Array<juce::var> presets;
        juce::Array<juce::var> carried;
        bool tooBig = false;
        bool damaged = false;  // the file exists but is not a readable presets file
    };

    bool isValidId (const juce::String& text);
    bool isValidPluginId (const juce::String& text);
    juce::String cleanName (const juce::String& text);
    double roundValue (double value);

    /** Presets/<plugin>.json in the account folder; an empty File for an invalid plug-in id. */
    juce::File fileFor (const juce::String& pluginId);

    /** Changes whenever any presets file changes; reads only file attributes. */
    int64_t folderStamp();

    juce::String save (const juce::String& pluginId, juce::String& presetId, const juce::String& name, const juce::var& values);
    juce::String rename (const juce::String& pluginId, const juce::String& presetId, const juce::String& name);
    juce::String remove (const juce::String& pluginId, const juce::String& presetId);

    /** The live record with that id, or void. */
    juce::var get (const juce::String& pluginId, const juce::String& presetId);

    /** Every record of the plug-in's file in file order, tombstones too (read under the lock's read
        wait); shared with other reads, not to be changed. */
    juce::Array<juce::var> records (const juce::String& pluginId);

    /** The plug-in's live records sorted by name (natural, ignoring case), then created. */
    juce::var list (const juce::String& pluginId);

    // Pieces the sync bookkeeping builds on.
    double number (const juce::var& record, const juce::String& key);
    juce::var normalise (const juce::var& record);
    void copySyncFields (const juce::var& from, juce::DynamicObject& to);
    juce::var cleanValues (const juce::var& values);
    File load (const juce::String& pluginId);
    juce::String store (const juce::String& pluginId, File& file);
    void markDeleted (juce::Array<juce::var>& records, int index, bool told);
    juce::String newId();

    /** Runs the step on the loaded records under the plug-in's lock and writes only when the records
        changed (changed is then set). Answers the step's error or the write's. */
    juce::String change (const juce::String& pluginId, const std::function<juce::String (juce::Array<juce::var>&)>& step,
                         bool* changed = nullptr);

    //==============================================================================================
    // The sync with the account's copy on the service (the same keys as the racks; a deletion stays
    // as a tombstone record until it is told and purged).

    /** Every plug-in's owed requests under the account key: deletes, then creates and updates, each
        group oldest "updated" first. Writes nothing. */
    juce::var pendingRequests (const juce::String& accountKey);
    /** The local form of a service preset under the key; void when its name cleans to nothing. */
    juce::var fromServer (const juce::var& servicePreset, const juce::String& accountKey);
    /** Equal names, and values equal within a relative 1e-9. */
    bool sameContent (const juce::var& a, const juce::var& b);
    /** The plug-ins that have a presets file, sorted. */
    juce::StringArray pluginsWithFiles();

    bool applyServerList (const juce::var& list, bool full, const juce::String& accountKey);
    void applyCreated (const juce::String& pluginId, const juce::String& localId, int sentRev, const juce::String& accountKey,
                       const juce::var& servicePreset);
    void applyUpdated (const juce::String& pluginId, const juce::String& localId, int sentRev, const juce::var& servicePreset);
    void applyUpdateConflict (const juce::String& pluginId, const juce::String& localId, int sentRev,
                              const juce::String& accountKey, const juce::var& servicePreset);
    void forgetRemote (const juce::String& pluginId, const juce::String& localId);
    void dropRemoved (const juce::String& pluginId, const juce::String& localId);
    void dropTombstone (const juce::String& pluginId, const juce::String& remoteId, const juce::String& accountKey);
    void restoreDeleted (const juce::String& pluginId, const juce::String& remoteId, const juce::String& accountKey,
                         const juce::var& servicePreset);
}
