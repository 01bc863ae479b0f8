#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <vector>

/** Restoring a stored copy: turns a snapshot that came from the service (a working copy or the version
    the service's AI built) back into a project in a session folder. The zip is outside input, so every
    name, path, size, asset and rebuilt package is checked, and every asset content is fetched, before
    the disk changes. New files are then written beside their targets under temporary names and renamed
    over them, and files the copy does not hold are deleted last, so a failure while writing leaves the
    project's files in place.

    Runs on the caller's worker thread (the draft syncer's or an AI build's); callers hold the session's
    work lock while it writes. Keeps nothing between calls; only the file-hash cache is shared. */

/** What a restore hands back: the stored conversation and description in safe forms, and counts. */
struct RestoredCopy
{
    juce::var chat;          // {log: the converted conversation, title}
    juce::var meta;          // only title, baseManifest and sitePluginId, each when usable
    int filesWritten = 0;    // project file entries written
    int assetsPlaced = 0;    // asset files written or found in place (the caller starts it at 0)
    int blobsFetched = 0;    // asset contents fetched through the fetch function (the caller starts it at 0)
};

/** What assets.json lists. */
struct StoredFileList
{
    struct FileRecord
    {
        juce::String path;
        juce::String sha256;
        juce::int64 size = 0;
    };

    struct PackedRecord
    {
        juce::String package;
        juce::String name;
        juce::String sha256;
        juce::int64 size = 0;
    };

    std::vector<FileRecord> files;
    std::vector<PackedRecord> packed;
};

/** Fetches one stored asset content by its SHA-256 and size: true with the bytes, false with an error
    text (or none). Called on the restoring thread, which it blocks. */
using StoredAssetFetch = std::function<bool (const juce::String& sha256, juce::int64 size,
                                             juce::MemoryBlock& bytes, juce::String& error)>;

/** Restores the snapshot into the session folder. With replace, project files (and, when the copy has
    assets.json, asset files) that the copy does not hold are removed once everything else is written.
    False with one message in error; before the writing starts nothing on disk has changed, and a failed
    write leaves every existing file as it was. fetch may be empty when the caller cannot fetch. */
[[nodiscard]] bool restoreStoredCopy (const juce::MemoryBlock& zip, const juce::File& sessionFolder, bool replace,
                                      RestoredCopy& result, juce::String& error, const StoredAssetFetch& fetch);

/** Checks assets.json against the zip's entry names; false with
    "the stored copy's list of files is not valid (<reason>)". */
[[nodiscard]] bool checkStoredFileList (const juce::MemoryBlock& bytes, const juce::StringArray& entryNames,
                                        StoredFileList& list, juce::String& error);

/** The last 200 usable entries of the last 400 stored ones, each converted; an empty array for a value
    that is no array. */
juce::var convertStoredLog (const juce::var& log);

/** A safe copy of one stored conversation entry with only the known members; void when dropped. */
juce::var convertLogEntry (const juce::var& entry);
