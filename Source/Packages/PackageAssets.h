#pragma once

#include <juce_core/juce_core.h>

// Rules for one bundled asset of a plug-in: allowed names, the kind a name has, a strict check of
// the file's structure per format (no decoding), and the removal of embedded metadata.
// Every function here is pure and may run on any thread at once.
/** What an asset is, by its name's extension. */
enum class AssetKind { none, audio, image, font };

namespace PackageAssets
{
    /** What a format check found in an asset. */
    struct Info
    {
        AssetKind kind = AssetKind::none;  // from the name
        juce::String format;     // "wav", "flac", "png", "jpeg", "webp" or "woff2" once the check passed
        juce::int32 channels = 0;
        juce::int32 bits = 0;
        bool isFloat = false;    // WAV with 32-bit float samples
        double sampleRate = 0.0;
        juce::int64 frames = 0;  // samples per channel
        juce::int32 width = 0;
        juce::int32 height = 0;
    };

    /** Largest asset file, in bytes. */
    constexpr juce::uint64 maxAssetBytes = 16777216;
    /** All asset files of one package together, in bytes (25 MiB). */
    constexpr juce::uint64 maxPackageAssetBytes = 26214400;
    /** Longest sound, in seconds. */
    constexpr double maxSoundSeconds = 600.0;
    /** Largest sound once decoded to 32-bit floats (channels x frames x 4), in bytes. */
    constexpr juce::int64 maxDecodedSoundBytes = 134217728;

    /** True for a name such as "kick.wav" or "loops/kick2.wav": at most one folder, each part 1 to 64
        of letters, digits, ".", "_", space and "-", starting with a letter or digit, no "..". */
    bool isValidName (const juce::String& name);

    /** The kind by the name's extension (case-sensitive); none for any other name. */
    AssetKind kindOf (const juce::String& name);

    /** "audio", "image" or "font" as manifests and the page spell it; empty for none. */
    juce::String kindWord (AssetKind kind);

    /** Checks one asset's bytes against its name's format and the size and length limits.
        Answers empty when acceptable (info filled), else a message that names the asset. */
    [[nodiscard]] juce::String checkAsset (const juce::String& name, const juce::uint8* data, juce::uint64 size, Info& info);

    /** The format checks: each answers empty when the bytes are acceptable (info filled), else a
        reason that reads after the file's name ("is truncated"). */
    [[nodiscard]] juce::String checkWav (const juce::uint8* data, juce::uint64 size, Info& info);
    [[nodiscard]] juce::String checkFlac (const juce::uint8* data, juce::uint64 size, Info& info);
    [[nodiscard]] juce::String checkPng (const juce::uint8* data, juce::uint64 size, Info& info);
    [[nodiscard]] juce::String checkJpeg (const juce::uint8* data, juce::uint64 size, Info& info);
    [[nodiscard]] juce::String checkWebp (const juce::uint8* data, juce::uint64 size, Info& info);
    [[nodiscard]] juce::String checkWoff2 (const juce::uint8* data, juce::uint64 size, Info& info);

    /** Stores a picture's size in info; answers a reason when it is empty or too large. */
    [[nodiscard]] juce::String checkPictureSize (Info& info, juce::int32 width, juce::int32 height);
}

/** A copy of a PNG, JPEG, WAV, FLAC or WebP file (chosen by the name's extension) without its
    metadata (tags, comments, EXIF, XMP); the bytes unchanged for any other name, or when the file's
    structure cannot be followed. */
juce::MemoryBlock stripAssetMetadata (const juce::String& name, const juce::MemoryBlock& bytes);
