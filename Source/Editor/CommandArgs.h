#pragma once

#include <juce_core/juce_core.h>

/** The argument readers every page command family uses. */
namespace CommandArgs
{
    using Args = juce::Array<juce::var>;

    /** Argument i as text (var::toString); empty when missing. */
    juce::String text (const Args& args, int i);
    /** Argument i when it is a string, cut to its first n characters; else empty. */
    juce::String string (const Args& args, int i, int n = std::numeric_limits<int>::max());
    /** Argument i when it is a string of 1 to 24 characters from a-z 0-9 _; else empty. */
    juce::String id (const Args& args, int i);
    /** Argument i as an integer (a number truncated, a text read as an integer); d when missing. */
    int integer (const Args& args, int i, int d);
    /** Argument i as a double when it is a number; -1 otherwise. */
    double number (const Args& args, int i);
    /** Argument i as a bool (var conversion); false when missing. */
    bool flag (const Args& args, int i);
    /** Argument i when it is a whole number from 0 to slotCount - 1; else -1. */
    int slot (const Args& args, int i, int slotCount);
    /** Exactly 64 characters from 0-9 a-f. */
    bool isSha (const juce::String& text);
}
