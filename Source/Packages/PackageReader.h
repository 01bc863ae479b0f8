#pragma once

#include "Packages/Package.h"

/** The single gate through which a ".orvek" package enters the system. Pure functions without shared
    state: safe on any thread, several at once. */
namespace PackageReader
{
    /** Largest package file, in bytes (25 MB). */
    constexpr juce::uint64 maxPackageBytes = 26214400;

    /** Checks that the bytes are one "exact" zip: the end record is the last 22 bytes, no comment,
        no multi-part or zip64 form, the directory entries tile the directory, the local entries tile
        the file up to it without gaps or overlaps and repeat their directory entries, only stored or
        deflated entries, no encryption and no data descriptors, names in UTF-8, and every extra
        field record inside its extra field. Answers empty when exact, else the reason ("a zip
        comment"). When given, names and sizes are cleared and receive every entry's name (a control
        byte shown as U+FFFD) and uncompressed size in directory order once the directory itself has
        been read (even if a later rule fails). Copies no entry data. */
    [[nodiscard]] juce::String checkExactZip (const juce::uint8* data, juce::uint64 size,
                                              juce::StringArray* names = nullptr,
                                              std::vector<juce::uint64>* sizes = nullptr);

    /** Reads and validates a whole package: the exact-zip check, a second listing by JUCE's zip reader
        that must agree (names with control bytes are refused before it), the allowed entries and
        their limits, each entry extracted once (never more bytes than its entry declares, its
        CRC-32 compared with the zip's), the assets' formats and the manifest. Answers the new
        immutable Package, or null with error set to a sentence for the person; error is left
        untouched on success. Memory stays bounded by the package limits for any input. */
    std::shared_ptr<const Package> readPackage (const juce::MemoryBlock& bytes, juce::String& error);
}
