/*
 * Checks identifier texts by length and by a fixed set of ASCII characters, with one shared helper
 * behind both plug-in id rules.
 */
#include "Foundation/Identifiers.h"

namespace
{
bool isIdCharacter (juce::juce_wchar c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isIdText (const juce::String& text, int minLength, int maxLength)
{
    if (text.length() < minLength || text.length() > maxLength)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isIdCharacter (*p))
            return false;
    return true;
}
}

bool isSha256Hex (const juce::String& text)
{
    return text.length() == 64 && text.containsOnly ("0123456789abcdef");
}

// Stricter than isPluginIdText only in the minimum length: "abc" passes there and fails here.
bool isValidPluginId (const juce::String& text)
{
    return isIdText (text, 4, 40);
}

bool isPluginIdText (const juce::String& text)
{
    return isIdText (text, 1, 40);
}

juce::String idFromVar (const juce::var& value)
{
    // A JSON number such as 1234 is refused, although its text would pass.
    return value.isString() && isPluginIdText (value.toString()) ? value.toString() : juce::String();
}
