#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

/** Small JSON record files that the program keeps beside its stores (journals, markers, older
    records): read without following links and within a size limit, written whole so that a reader
    in any process finds the old or the new text. Any thread. */
namespace JsonFiles
{
    /** The default limit of readJson: larger record files are refused. */
    inline constexpr int64_t maxRecordBytes = 16 * 1024 * 1024;

    /** Reads at most maxBytes of a plain file (a link, a folder or a larger file is refused).
        False with out empty when the file cannot be read whole. */
    [[nodiscard]] bool readFile (const juce::File& file, int64_t maxBytes, juce::MemoryBlock& out);

    /** The file's JSON value (object or array); void when it is missing, a link, larger than maxBytes
        or not JSON. */
    juce::var readJson (const juce::File& file, int64_t maxBytes = maxRecordBytes);

    /** The file's JSON object; void when it is not one (see readJson). */
    juce::var readObject (const juce::File& file, int64_t maxBytes = maxRecordBytes);

    /** Writes the value as one-line JSON followed by CR LF through an owner-only temporary sibling
        that then replaces the file. False when a step fails (the file is then unchanged). */
    [[nodiscard]] bool writeJsonFile (const juce::File& file, const juce::var& value);

    /** Writes the text (as UTF-8, no byte-order mark) the same way. */
    [[nodiscard]] bool writeTextFile (const juce::File& file, const juce::String& text);
}
