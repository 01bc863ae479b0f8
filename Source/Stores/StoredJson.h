#pragma once

#include <juce_core/juce_core.h>

/** Small pieces the rack and preset stores share: numbers read from stored records, the one-line
    JSON they compare and write, and the steps of a write. Any thread. */
namespace StoredJson
{
    /** The value when it is an int, an int64 or a finite double; 0 otherwise. */
    double number (const juce::var& value);

    /** A local revision: the number as an integer, 0 below 0, 2^30 above (0 beyond the int range
        when hugeIsZero). */
    juce::var revision (const juce::var& value, bool hugeIsZero = false);

    /** The value as JSON on one line with at most 15 decimals; the same content gives the same text. */
    juce::String oneLine (const juce::var& value);

    /** Moves an unreadable stored file aside to <stem>.bad-<ms><suffix> beside it, owner-only, and
        writes a diagnostic line. True when nothing is left at the path. */
    bool moveAside (const juce::File& file, const juce::String& stem, const juce::String& suffix);

    /** Writes the text (UTF-8, no byte-order mark) to temporary, owner-only from birth and replacing an
        old one, then moves it over target. False when a step failed; target is then unchanged. */
    bool writeThrough (const juce::File& target, const juce::File& temporary, const juce::String& text);
}
