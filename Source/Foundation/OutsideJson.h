#pragma once

#include <juce_core/juce_core.h>

// The one way text from outside becomes JSON values (packages, service answers, files, state from
// hosts, page calls): JUCE's parser behind the checks it lacks. Only OutsideJson.cpp calls
// juce::JSON::parse. Pure functions; safe on any thread.
namespace OutsideJson
{
    /** Deepest nesting of arrays and objects that outside JSON may have. */
    constexpr int maxDepth = 64;

    /** Parses an object or array into result. Refuses, answering false with result void: text that
        is not JSON; nesting deeper than maxDepth (JUCE's recursion could exhaust the stack); numbers
        with 19 or more integer digits or 10 or more exponent digits (it would overflow); text that
        is not well-formed UTF-8; a \u escape of a surrogate that is not a high one followed by an
        escaped low one. An escaped pair becomes its one character, so every text in result is
        well-formed UTF-8. */
    [[nodiscard]] bool parse (const juce::String& text, juce::var& result);

    /** Caps on objects, for texts that may come from anyone: JUCE's objects find a member by a walk
        over all of them and keep every name in one sorted pool, so a huge object costs quadratic
        time. Within the caps the cost stays linear in the text. 0: no cap. */
    struct Limits
    {
        int maxMembers = 0;  // in any one object
        int maxNames = 0;    // different member names in the whole text
    };

    /** As parse, also refusing what is over the limits. */
    [[nodiscard]] bool parse (const juce::String& text, juce::var& result, const Limits& limits);

    /** The parsed value, or void when parse refuses the text. */
    juce::var parse (const juce::String& text);
}
