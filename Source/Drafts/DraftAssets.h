#pragma once

#include "Packages/PackageAssets.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <vector>

struct DecodedAudio;

/** A draft's asset files (the "assets" folder beside its manifest.json) kept in step with the
    manifest's lists, the notes for the AI about what the person changed, and the files a person adds
    to a message: read through one handle, checked by their first bytes and cleaned (sounds written
    again as plain WAV or FLAC, fonts kept as WOFF2, pictures refused on this computer).

    Free functions; texts are empty on success, else words for the person. Any thread, except that
    renames and removals take the draft's "work" lock (a file lock shared by windows and processes).
    The description cache is process-wide and guarded by its own lock. */
namespace DraftAssets
{
    /** One asset file as listed for the page. */
    struct Asset
    {
        juce::String name;      // under "assets/" as the manifest lists it (may hold one folder)
        juce::String kind;      // "audio", "image" or "font"
        juce::String format;    // "wav", "flac", "png", "jpeg", "webp" or "woff2"
        juce::int64 size = 0;
        juce::int32 width = 0;
        juce::int32 height = 0;
        juce::int32 channels = 0;
        double seconds = 0.0;
        bool large = false;     // a picture whose larger side is above 2048 pixels

        /** The page's object: name, kind, format, size, width and height (pictures), channels and
            seconds rounded to 2 decimals (sounds), large. */
        juce::var describe() const;
    };

    /** One file taken from a drop, cleaned and checked. */
    struct Taken
    {
        juce::String displayName;   // the name, or folder + "/" + name, cut to 80 characters
        juce::String fileName;
        juce::String format;
        juce::String description;
        juce::MemoryBlock bytes;
        PackageAssets::Info info;
    };

    struct AddedBytes
    {
        juce::MemoryBlock bytes;
        juce::String error;
    };

    /** The answer of a check of an added file. */
    struct CleanResult
    {
        juce::MemoryBlock bytes;    // the cleaned file; empty on refusal
        juce::String format;        // "wav", "flac" or "woff2"
        juce::String error;         // the refusal, read after the file's name
        juce::String description;   // "<kind> sound" or "woff2 font"
    };

    struct PictureCopy
    {
        juce::MemoryBlock bytes;
        juce::String format;
        juce::int32 width = 0;
        juce::int32 height = 0;
        juce::String error;
    };

    /** Largest cleaned file (16 MiB) and largest file looked at (64 MiB). */
    constexpr juce::int64 maxCleanedBytes = 16777216;
    constexpr juce::int64 maxLookedAtBytes = 67108864;

    //==============================================================================================
    // The draft's own assets

    /** The folder that holds the plug-in's manifest.json; empty for a folder that is no session or a
        draft without a plug-in yet. */
    juce::File pluginFolder (const juce::File& project);

    /** The listed assets that are plain files and pass the asset check, audio, then images, then fonts. */
    std::vector<Asset> listAssets (const juce::File& project);

    /** Describes assetsFolder/name (from the cache while its size and time are unchanged, unless the
        bytes are wanted); false when it cannot be read or fails the asset check. */
    bool describeFile (const juce::File& assetsFolder, const juce::String& name, Asset& out, juce::MemoryBlock* bytes);

    /** A valid asset name naming a file (no link, in no linked folder) exactly at that path inside the folder. */
    bool isPlainAssetFile (const juce::File& assetsFolder, const juce::String& name);

    /** Reads a plain file whole through one handle, refusing one that changed while it was read. With
        settleFresh, a file written in the last 2 s is looked at again 100 ms later (so one still being
        written is refused): for dropped files, not for the listing on the message thread. */
    AddedBytes readAddedFile (const juce::File& file, const juce::String& displayName, juce::int64 limit,
                              bool settleFresh = false);

    /** A lower-case file name of a-z 0-9 . _ - with the extension, free among taken (any case); empty
        when none can be made. */
    juce::String safeFileName (const juce::String& wanted, const juce::String& extension, const juce::StringArray& taken);

    /** The manifest with its asset lists brought in line with the files in pluginFolder/assets. */
    juce::var reconcileManifest (const juce::File& pluginFolder, const juce::var& manifest);

    /** Writes pluginFolder/manifest.json from the manifest reconciled with the files (multi-line JSON,
        CR LF line ends), replacing the file; false when it could not be written. */
    bool writeReconciledManifest (const juce::File& pluginFolder, const juce::var& manifest);

    /** Takes the file out of the manifest and into the trash. */
    juce::String removeAsset (const juce::File& project, const juce::String& name);

    /** Renames the file to a safe form of wanted and updates the manifest; finalName is the name after. */
    juce::String renameAsset (const juce::File& project, const juce::String& oldName, const juce::String& wanted,
                              juce::String& finalName);

    /** Checks and cleans dropped files (and the files of dropped folders, at most 64): one problem line
        per refused file, take once per accepted file, in order. Without settleFresh the files are
        known whole (a copy this program wrote and closed) and a fresh one is not looked at again. */
    void takeDroppedFiles (const juce::StringArray& paths, juce::StringArray& problems,
                           std::function<void (Taken&)> take, bool settleFresh = true);

    //==============================================================================================
    // Notes for the AI, kept in the session meta under "assetNotes" (at most 24)

    juce::StringArray assetNotes (const juce::File& project);
    /** Takes the pending notes (they are removed) as one bracketed note; empty when none. */
    juce::String changedAssetsNote (const juce::File& project);
    void leaveNote (const juce::File& project, const juce::String& note);

    //==============================================================================================
    // Checks and cleaning of added files (AddedFiles.cpp)

    /** The kind by the first bytes ("png", "wav", "aiff", "ttf", ...); empty when unknown. */
    juce::String sniffKind (const void* data, size_t size);
    /** An AIFF or AIFC file as a plain WAV; the refusal, empty on success. */
    juce::String aiffToWav (const juce::MemoryBlock& aiff, juce::MemoryBlock& wav);
    /** A canonical 44-byte-header WAV of interleaved samples at 16, 24 or 32 (float) bits. */
    juce::MemoryBlock encodeWav (const float* samples, int frames, int channels, int sampleRate, int bits);
    /** A FLAC file of the audio at 16 or 24 bits, compression level 5, without metadata; empty on failure. */
    juce::MemoryBlock encodeFlac (const DecodedAudio& audio, int bits);
    /** Makes nothing on this computer. */
    PictureCopy makeSmallerCopy (const juce::MemoryBlock& picture);
    /** "0 MB", "<n> KB" below 1 MiB, else sizeMB. */
    juce::String sizeText (juce::int64 bytes);
    /** "4.0 MB" below 10 MiB (one decimal), "31 MB" above. */
    juce::String sizeMB (juce::int64 bytes);
}

/** Checks an added file by its first bytes and cleans it. Never throws. */
DraftAssets::CleanResult checkAddedFile (const juce::MemoryBlock& bytes);

/** Decodes a sound ("wav", "flac", "mp3", "aiff", "m4a" or "aac") through a private temporary folder
    and writes it again as WAV, or FLAC when a WAV would be too large. */
DraftAssets::CleanResult cleanSound (const juce::MemoryBlock& bytes, const juce::String& kind);
