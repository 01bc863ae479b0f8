/*
 * Adds entries to a zip builder, writes the finished zip into memory and reads single entries
 * back, accepting one only when its unpacked length equals the size the archive states.
 */
#include "Drafts/ZipEntries.h"
#include "Packages/ZipTime.h"

namespace ZipEntries
{
juce::Time recordTime()
{
    // Months count from 0, so this is January.
    return juce::Time (2020, 0, 1, 0, 0, 0, 0, false);
}

bool readWhole (juce::ZipFile& zip, int index, juce::MemoryBlock& out)
{
    const auto* entry = zip.getEntry (index);
    if (entry == nullptr || entry->uncompressedSize < 0)
        return false;
    std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (index));
    if (stream == nullptr)
        return false;
    out.reset();
    juce::MemoryOutputStream sink (out, false);
    // One byte beyond the stated size is asked for, so a longer entry shows: stated 10 but really
    // 50 gives got = 11 and the read fails.
    const auto got = sink.writeFromInputStream (*stream, entry->uncompressedSize + 1);
    sink.flush();
    out.setSize ((size_t) got);
    return got == entry->uncompressedSize;
}

void add (juce::ZipFile::Builder& builder, const juce::String& name, juce::MemoryBlock bytes, juce::Time time)
{
    ZipTime::addEntry (builder, name, std::move (bytes), compressionLevel, time);
}

bool write (const juce::ZipFile::Builder& builder, juce::MemoryBlock& out)
{
    juce::MemoryOutputStream stream (256);
    if (! builder.writeToStream (stream, nullptr))
        return false;
    out = stream.getMemoryBlock();
    return true;
}
}
