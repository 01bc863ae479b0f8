#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>
#include <vector>

// The one way text from outside becomes JSON values (packages, service answers, files, state from
// hosts, page calls): a strict RFC 8259 parser (nlohmann's, driven event by event) that builds
// juce::var directly, or a flat Document for readers of many texts (read by a reader of its own with
// the same refusals). Nothing in Source calls juce::JSON::parse on outside text. Pure functions; safe
// on any thread.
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

    /** One value parsed as parse() does, with the same refusals, but kept flat in one vector and
        never turned into juce::var: for readers that look at a few members of many texts (an
        agent program's output lines). A repeated key's value is its last. */
    class Document
    {
    public:
        enum class Kind : juce::uint8 { missing, null, boolean, integer, real, string, object, array };

        /** One value of the document, or missing (what a member that is not there gives). Valid
            while its document lives and is not parsed again. */
        class Ref
        {
        public:
            Ref() = default;

            Kind kind() const noexcept;
            bool exists() const noexcept { return kind() != Kind::missing; }
            bool isObject() const noexcept { return kind() == Kind::object; }
            bool isArray() const noexcept { return kind() == Kind::array; }
            bool isString() const noexcept { return kind() == Kind::string; }
            /** True only for the value true. */
            bool isTrue() const noexcept;

            /** An object's member (the last of a repeated key); missing for anything else. */
            Ref operator[] (std::string_view key) const noexcept;
            /** An array's elements in order; none for anything else. */
            std::vector<Ref> elements() const;

            /** A string's bytes (UTF-8); empty for anything else. */
            std::string_view text() const noexcept;
            /** As juce::var's toString gives it for the value toVar() makes. */
            juce::String toString() const;
            /** The value as parse() makes it (void when missing). */
            juce::var toVar() const;

        private:
            friend class Document;
            Ref (const Document* d, juce::uint32 i) noexcept : doc (d), index (i) {}
            std::vector<Ref> children() const;
            const Document* doc = nullptr;
            juce::uint32 index = 0;
        };

        Ref root() const noexcept { return count == 0 ? Ref() : Ref (this, 0); }

        struct Node
        {
            Kind kind = Kind::null;
            bool flag = false;
            juce::uint32 end = 0;     // the index after this value and everything inside it
            juce::int64 integer = 0;
            double real = 0.0;
            // The member name (in an object) and a string's bytes, as places in bytes.
            juce::uint32 keyAt = 0, keyLength = 0, textAt = 0, textLength = 0;
        };
        std::vector<Node> nodes;      // the first count, in the text's order: a value, then what it holds
        juce::uint32 count = 0;       // the rest are kept for the next parse
        std::string bytes;            // every name and string of the text, one after another
    };

    /** As parse, into a Document (empty when refused). A Document used again for many texts makes
        no allocation for ones no larger than before. */
    [[nodiscard]] bool parse (const char* data, size_t size, Document& result);

    /** For lists from a service: as parse, except that a text which cannot be kept (a lone surrogate
        escape, an escaped NUL, bytes that are not UTF-8) costs only the innermost array element that
        holds it: that element is left out and counted in dropped. Text outside every array still
        refuses the whole answer. */
    [[nodiscard]] bool parseList (const juce::MemoryBlock& bytes, juce::var& result, int& dropped);
}
