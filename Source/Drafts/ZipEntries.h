#pragma once

#include <juce_core/juce_core.h>

/** Small zip helpers shared by the snapshot writer, the restore and the kept-project check. Any thread. */
namespace ZipEntries
{
    /** Deflate level of every entry these zips write. */
    constexpr int compressionLevel = 6;

    /** The time of the records (chat.json, meta.json, assets.json) and of restored package assets:
        1 January 2020 00:00:00 UTC. */
    juce::Time recordTime();

    /** Reads the entry whole, never more than its stated size plus one byte: false when it cannot be
        opened or does not give exactly its stated size. */
    [[nodiscard]] bool readWhole (juce::ZipFile& zip, int index, juce::MemoryBlock& out);

    /** Adds the bytes as a deflated entry dated at the time (to the two seconds a zip time holds). */
    void add (juce::ZipFile::Builder& builder, const juce::String& name, juce::MemoryBlock bytes, juce::Time time);

    /** Writes the zip into memory; false when writing fails. */
    [[nodiscard]] bool write (const juce::ZipFile::Builder& builder, juce::MemoryBlock& out);
}
