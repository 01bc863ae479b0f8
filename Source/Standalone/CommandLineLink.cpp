/*
 * Picks the first link out of a command line.
 */
#include "Standalone/CommandLineLink.h"

#include <mutex>

namespace CommandLineLink
{
juce::String findLinkToken (const juce::String& commandLine)
{
    const auto tokens = juce::StringArray::fromTokens (commandLine.substring (0, 4096), " \n\r\t", "\"");
    for (const auto& token : tokens)
    {
        // Splitting leaves the quotes on a token, so they must go before the prefix test.
        const auto text = token.unquoted();
        if (text.startsWith ("orvek:"))
            return text;
    }
    return {};
}
}
