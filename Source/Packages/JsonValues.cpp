/*
 * Screens outside JSON text before JUCE's recursive parser sees it. One pass over the characters
 * steps over quoted texts, measures numbers and counts open brackets, and the parser runs only
 * when that pass finds nothing beyond the limits. The pass does not judge whether the text is
 * valid JSON; that is left to the parser.
 */
#include "Packages/JsonValues.h"

namespace
{
    using Cursor = juce::String::CharPointerType;

    bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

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
        // The largest 64-bit integer has 19 digits, so up to 18 digits fit whatever they are.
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

    /** Skips a quoted text from the character after its opening quote. */
    void skipQuoted (Cursor& p, juce::juce_wchar quote)
    {
        for (; ! p.isEmpty(); ++p)
        {
            if (*p == '\\')
            {
                // Steps onto the escaped character, which the loop then passes, so an escaped
                // quote does not end the text.
                ++p;
                if (p.isEmpty())
                    return;
            }
            else if (*p == quote)
            {
                ++p;
                return;
            }
        }
    }

    bool isSafeForJuce (const juce::String& text)
    {
        int depth = 0;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = *p;
            if (c == '"' || c == '\'')
            {
                ++p;
                skipQuoted (p, c);
            }
            else if (isDigit (c))
            {
                if (! skipNumber (p))
                    return false;
            }
            else
            {
                if ((c == '[' || c == '{') && ++depth > JsonValues::maxDepth)
                    return false;
                // Closers are not matched to their openers, and a stray one cannot take the depth
                // below zero.
                if ((c == ']' || c == '}') && depth > 0)
                    --depth;
                ++p;
            }
        }
        return true;
    }
}

bool JsonValues::parseOutsideText (const juce::String& text, juce::var& result)
{
    result = juce::var();
    if (! isSafeForJuce (text))
        return false;
    if (juce::JSON::parse (text, result).failed())
    {
        // A failed parse leaves result void, the same as a refused text.
        result = juce::var();
        return false;
    }
    return true;
}
