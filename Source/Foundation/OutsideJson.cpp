#include "Foundation/OutsideJson.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace
{
    using Cursor = juce::String::CharPointerType;
    using juce::juce_wchar;

    /** An escaped surrogate pair: from its first backslash to the end of its second escape. */
    struct EscapedPair
    {
        Cursor from, to;
        juce_wchar character;
    };

    bool isDigit (juce_wchar c) { return c >= '0' && c <= '9'; }

    /** True when the code point at p is a Unicode scalar value (not 0, not a surrogate, at most
        U+10FFFF) in its one exact UTF-8 form. JUCE's decoder reads broken, cut-off and overlong
        forms as some other character; those are refused here. */
    bool isExactCodePoint (Cursor p)
    {
        const auto* start = p.getAddress();
        const auto c = p.getAndAdvance();
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;

        char exact[4];
        juce::CharPointer_UTF8 out (exact);
        out.write (c);
        const auto length = out.getAddress() - exact;
        return p.getAddress() - start == length && std::memcmp (start, exact, (size_t) length) == 0;
    }

    /** Skips a run of digits; answers how many there were, leading zeros left out when asked. */
    int skipDigits (Cursor& p, bool countLeadingZeros)
    {
        int count = 0;
        for (; isDigit (*p); ++p)
            if (count > 0 || *p != '0' || countLeadingZeros)
                ++count;
        return count;
    }

    /** Skips one number from its first digit; answers false when JUCE's parser would overflow on it. */
    bool skipNumber (Cursor& p)
    {
        if (skipDigits (p, true) >= 19)
            return false;
        if (*p == '.')
        {
            ++p;
            skipDigits (p, true);
        }
        if (*p == 'e' || *p == 'E')
        {
            ++p;
            if (*p == '+' || *p == '-')
                ++p;
            if (skipDigits (p, false) >= 10)
                return false;
        }
        return true;
    }

    /** Reads the four hex digits of a \u escape; -1 when there are not four. */
    int readHex4 (Cursor& p)
    {
        int value = 0;
        for (int i = 0; i < 4; ++i, ++p)
        {
            const int digit = juce::CharacterFunctions::getHexDigitValue (*p);
            if (digit < 0)
                return -1;
            value = (value << 4) | digit;
        }
        return value;
    }

    /** Skips a \u escape from its backslash. An escaped surrogate must be a high one followed at once
        by an escaped low one, and the pair is noted; answers false for any other. */
    bool skipUnicodeEscape (Cursor& p, std::vector<EscapedPair>& pairs)
    {
        const auto from = p;
        p += 2;
        const int high = readHex4 (p);
        if (high < 0xD800 || high > 0xDFFF)
            return true;   // a character of its own, or a broken escape that JUCE refuses
        if (high > 0xDBFF || *p != '\\' || *(p + 1) != 'u')
            return false;

        auto next = p + 2;
        const int low = readHex4 (next);
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        p = next;
        pairs.push_back ({ from, p, (juce_wchar) (0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)) });
        return true;
    }

    /** Skips a quoted text from the character after its opening quote. */
    bool skipQuoted (Cursor& p, juce_wchar quote, std::vector<EscapedPair>& pairs)
    {
        while (! p.isEmpty())
        {
            if (! isExactCodePoint (p))
                return false;
            const auto c = *p;
            if (c == '\\' && *(p + 1) == 'u')
            {
                if (! skipUnicodeEscape (p, pairs))
                    return false;
                continue;
            }

            ++p;
            if (c == quote)
                return true;
            if (c == '\\' && ! p.isEmpty())
            {
                if (! isExactCodePoint (p))
                    return false;
                ++p;
            }
        }
        return true;
    }

    /** Walks the text as JUCE's parser will; answers false for what it cannot take safely (or what
        is over the limits) and notes the escaped surrogate pairs to join. */
    bool isSafeForJuce (const juce::String& text, std::vector<EscapedPair>& pairs, const OutsideJson::Limits& limits)
    {
        int depth = 0;
        std::vector<int> members;       // per open bracket: the members of an object, -1 for an array
        std::unordered_set<std::string> keys;
        Cursor lastText = text.getCharPointer(), lastTextEnd = lastText;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            if (! isExactCodePoint (p))
                return false;
            const auto c = *p;
            if (c == '"' || c == '\'')
            {
                lastText = p;
                ++p;
                if (! skipQuoted (p, c, pairs))
                    return false;
                lastTextEnd = p;
            }
            else if (isDigit (c))
            {
                if (! skipNumber (p))
                    return false;
            }
            else
            {
                if ((c == '[' || c == '{') && ++depth > OutsideJson::maxDepth)
                    return false;
                if (c == '[' || c == '{')
                    members.push_back (c == '{' ? 0 : -1);
                if ((c == ']' || c == '}') && depth > 0)
                {
                    --depth;
                    members.pop_back();
                }
                // A member's name: the text just before its colon.
                if (c == ':' && ! members.empty() && members.back() >= 0)
                {
                    if (limits.maxMembers > 0 && ++members.back() > limits.maxMembers)
                        return false;
                    if (limits.maxNames > 0)
                    {
                        keys.emplace (lastText.getAddress(), (size_t) (lastTextEnd.getAddress() - lastText.getAddress()));
                        if ((int) keys.size() > limits.maxNames)
                            return false;
                    }
                }
                ++p;
            }
        }
        return true;
    }

    /** The text with each escaped pair written as its one character, which JUCE's parser keeps
        whole (it turns each escape into a character of its own). */
    juce::String withPairsJoined (const juce::String& text, const std::vector<EscapedPair>& pairs)
    {
        juce::String joined;
        joined.preallocateBytes (text.getNumBytesAsUTF8());
        auto from = text.getCharPointer();
        for (auto& pair : pairs)
        {
            joined.appendCharPointer (from, pair.from);
            joined += juce::String::charToString (pair.character);
            from = pair.to;
        }
        joined.appendCharPointer (from);
        return joined;
    }
}

bool OutsideJson::parse (const juce::String& text, juce::var& result)
{
    return parse (text, result, Limits());
}

bool OutsideJson::parse (const juce::String& text, juce::var& result, const Limits& limits)
{
    result = juce::var();
    std::vector<EscapedPair> pairs;
    if (! isSafeForJuce (text, pairs, limits))
        return false;
    if (juce::JSON::parse (pairs.empty() ? text : withPairsJoined (text, pairs), result).failed())
    {
        result = juce::var();
        return false;
    }
    return true;
}

juce::var OutsideJson::parse (const juce::String& text)
{
    juce::var result;
    (void) parse (text, result);
    return result;
}
