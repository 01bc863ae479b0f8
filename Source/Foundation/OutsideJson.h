#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// The one way text from outside becomes JSON values (packages, service answers, files, state from
// hosts, page calls): a strict RFC 8259 parser (nlohmann's, driven event by event) that builds
// juce::var directly. Nothing in Source calls juce::JSON::parse on outside text. Pure functions;
// safe on any thread.
namespace OutsideJson
{
    /** Deepest nesting of arrays and objects that outside JSON may have. */
    constexpr int maxDepth = 64;

    struct Options
    {
        /** A key given twice in one object refuses the whole text (a package's JSON); otherwise
            the last one is kept. */
        bool refuseDuplicateKeys = false;
    };

    /** Parses one object or array that takes the whole text (white space around it only) into result.
        Refuses, answering false with result void: anything RFC 8259 does not allow (trailing commas,
        single quotes, leading zeros, unknown escapes, anything after the value); text that is not
        well-formed UTF-8; a \u escape of a surrogate that is not a high one followed by an escaped low
        one; an escaped NUL or an empty key (a juce::String or Identifier cannot hold them); nesting
        deeper than maxDepth; integers of 19 or more digits, exponents of 10 or more digits and numbers
        beyond a double's range. An escaped pair becomes its one character, so every text in result is
        well-formed UTF-8. A UTF-8 byte-order mark before the value is skipped. */
    [[nodiscard]] bool parse (const char* data, size_t size, juce::var& result, Options options = {});
    [[nodiscard]] bool parse (const juce::MemoryBlock& bytes, juce::var& result, Options options = {});
    [[nodiscard]] bool parse (const juce::String& text, juce::var& result, Options options = {});

    /** The parsed value, or void when parse refuses the text. */
    juce::var parse (const juce::String& text, Options options = {});
    juce::var parse (const juce::MemoryBlock& bytes, Options options = {});

    /** An object with the given members, whose names must all differ, built in time linear in their
        number (JUCE's setProperty searches the members on each call). */
    juce::var objectOf (std::vector<juce::NamedValueSet::NamedValue>&& members);

    /** For lists from a service: as parse, except that a text which cannot be kept (a lone surrogate
        escape, an escaped NUL, bytes that are not UTF-8) costs only the innermost array element that
        holds it: that element is left out and counted in dropped. Text outside every array still
        refuses the whole answer. */
    [[nodiscard]] bool parseList (const juce::MemoryBlock& bytes, juce::var& result, int& dropped);
}
