#pragma once

#include <juce_core/juce_core.h>

/** Dating the entries of every zip the program writes. Any thread. */
namespace ZipTime
{
    /** Adds the bytes as an entry deflated at level (0 stores them), dated at the time to the two
        seconds a zip time holds: 12:00:37 reads back as 12:00:36. */
    void addEntry (juce::ZipFile::Builder& builder, const juce::String& name, juce::MemoryBlock bytes, int level,
                   juce::Time time);

    /** The same for bytes the caller keeps (not copied): they must outlive the builder's write. */
    void addEntry (juce::ZipFile::Builder& builder, const juce::String& name, const void* data, size_t size, int level,
                   juce::Time time);
}
