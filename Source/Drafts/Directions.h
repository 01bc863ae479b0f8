#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

/** The catalogue of design directions built into the program: 18 named visual styles, each a brief
    for the AI with keywords that tie it to what a plug-in does, and the choice of one for a message.
    The catalogue is parsed once on first use (safe against two threads asking at once) and is read-only
    afterwards: every function may run on any thread. */
namespace Directions
{
    /** The parsed direction objects in catalogue order; empty when the text holds no "directions". */
    const juce::Array<juce::var>& catalog();

    /** The direction whose id, or whose name in lower case, equals the key trimmed and lower-cased; void
        for an empty key or when none matches. */
    juce::var find (const juce::String& key);

    /** Every id in catalogue order. */
    juce::StringArray allIds();

    /** How many of the direction's keywords start a word of the message (each counts once). */
    int score (const juce::var& direction, const juce::String& message);

    /** Ids of the directions with a score above 0, highest first, catalogue order among equals. */
    juce::StringArray rank (const juce::String& message);

    /** One direction for a person who asked to be surprised: a fitting one not picked lately, else any
        not picked lately, else any but the newest pick. Empty only for an empty catalogue. */
    juce::String pickSurprise (const juce::String& message, const juce::StringArray& recent, uint32_t seed);

    /** The known direction ids listed in the file (a JSON array), in its order; empty when the file is
        missing or unreadable. */
    juce::StringArray readRecent (const juce::File& file);

    /** The "### Design direction: " brief of a direction; empty for a value that is no object. */
    juce::String brief (const juce::var& direction);
}
