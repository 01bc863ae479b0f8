#pragma once

#include <juce_core/juce_core.h>

// The forms of the identifiers the program checks at its edges: each rule is written here once.
// Any thread.

/** Exactly 64 characters of 0-9 and a-f (a SHA-256 in lowercase hex). */
bool isSha256Hex (const juce::String& text);

/** A marketplace plug-in id: 4 to 40 letters, digits, "_" and "-". */
bool isValidPluginId (const juce::String& text);

/** A plug-in id as store records and signed statements carry it: 1 to 40 letters, digits, "_" and "-". */
bool isPluginIdText (const juce::String& text);

/** The value's text when it is a string of 1 to 40 letters, digits, "_" and "-"; else empty. */
juce::String idFromVar (const juce::var& value);
