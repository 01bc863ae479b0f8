#pragma once

#include <juce_core/juce_core.h>
#include <vector>

/** The snapshot of a draft project: the zip that travels to and from the service's working copies
    (chat.json, meta.json, files/..., assets.json), which files of a session folder it carries, its
    writer with its limits and messages, and the fingerprints of a project (content print, old-form
    print, zip print).

    Free functions without state of their own (the file-hash cache is in FileHashCache.h, the kept
    content prints in KeptPrints.h); any thread. Each reads DraftSyncer::assetSync once, so one snapshot
    or print never mixes the two forms. */

/** One project file a snapshot carries: its entry name ("files/..." in stored form) and the file. */
struct ProjectFileEntry
{
    juce::String entry;
    juce::File file;
};

/** One asset file of a project: its stored path ("assets/x.wav" or "<stored folder>/assets/x.wav"), its
    path below its assets folder, the stored prefix ("" or "<stored folder>/") and the file. */
struct AssetFileEntry
{
    juce::String storedPath;
    juce::String relativePath;
    juce::String storedPrefix;
    juce::File file;
};

/** An asset content listed in assets.json, for the uploads that follow a snapshot. For an asset packed
    in a built package, file is the package and entry its "assets/..." entry; else entry is empty. */
struct SnapshotAsset
{
    juce::String sha256;
    juce::String name;
    juce::int64 size = 0;
    juce::File file;
    juce::String entry;

    /** Reads the content whole (from the package entry, or the plain file) and checks its size and
        SHA-256; false (data empty) on any failure. */
    [[nodiscard]] bool read (juce::MemoryBlock& data, juce::String& error) const;
};

/** One asset taken out of a built package by splitPackageAssets. */
struct PackedAsset
{
    juce::String name;    // the path below the package's "assets/"
    juce::String sha256;
    juce::int64 size = 0;
};

/** Builds the snapshot of the session folder in memory. False with error set (a "not synced: ..." or
    "could not ..." sentence) at the first rule that fails; zip and zipPrint are then untouched. Nothing
    is written to disk. assets (when given) receives the asset contents listed in assets.json. */
[[nodiscard]] bool buildSnapshot (const juce::File& sessionFolder, const juce::var& sessionMeta,
                                  juce::MemoryBlock& zip, juce::String& zipPrint, juce::String& error,
                                  std::vector<SnapshotAsset>* assets = nullptr);

/** "c1:" + SHA-256 of the project's file names and contents (assets too while asset sync is on), the
    title and sitePluginId. A folder tree unchanged since a settled print gives that print again. */
juce::String syncPrintOf (const juce::File& sessionFolder, const juce::var& sessionMeta);

/** The print in its older form (sizes and times instead of contents), 64 hexadecimal characters. */
juce::String oldFormPrintOf (const juce::File& sessionFolder, const juce::var& sessionMeta);

/** entry name + ":" + SHA-256 hex of the bytes + line feed: one line of a zip print. */
juce::String snapshotEntryLine (const juce::String& entryName, const void* bytes, size_t size);

/** The project files a snapshot carries, sorted by entry name. Names that cannot be stored (and, when
    errors is given, nested folders holding project files) go to errors. */
std::vector<ProjectFileEntry> listProjectFiles (const juce::File& sessionFolder, juce::StringArray* errors = nullptr);

/** The asset files of the project's assets folders (the session folder's own and those of its direct
    subfolders), sorted by stored path. Links and unstorable names go to errors. */
std::vector<AssetFileEntry> listAssetFiles (const juce::File& sessionFolder, juce::StringArray* errors = nullptr);

/** Takes the assets out of a built package: slim receives the package without its "assets/" entries
    (deflated at level 6, entry times kept) and assets what was taken out. False when the bytes are not
    a zip of 1 to 67 entries with at least one asset, an entry is above 16 MiB or does not read whole. */
[[nodiscard]] bool splitPackageAssets (const juce::MemoryBlock& package, juce::MemoryBlock& slim,
                                       std::vector<PackedAsset>& assets);

/** A byte count in the words of the messages: "16 MB", "1.5 MB", "193 KB", "0 MB" for nothing. */
juce::String formatByteSize (juce::int64 bytes);

/** The text with the folder path shown as "<project>", the home folder as "~" and other absolute paths
    as "<path>/<last part>". */
juce::String scrubPaths (const juce::String& text, const juce::String& folderPath);

/** True when the path (or, while it does not exist, its nearest existing parent) lies in the folder
    once links are resolved; false when either cannot be resolved. */
bool isInsideFolder (const juce::File& path, const juce::File& folder);
