/*
 * Checks which part of a raw command line is taken as the link, and that text made from broken
 * bytes can still be searched and handed on.
 */
#include "Standalone/CommandLineLink.h"
#include "Platform/InstanceSocket.h"

#include <gtest/gtest.h>

TEST (CommandLineLink, TheFirstOrvekTokenIsTheLink)
{
    // The link behind this padding starts at index 4097 and is expected to go unfound.
    const juce::String padding = juce::String::repeatedString ("x", 4096);
    struct Case { juce::String commandLine; juce::String link; };
    const Case cases[] = {
        { "\"orvek://open?link=abc def\"", "orvek://open?link=abc def" },
        { "--flag orvek://open?link=one orvek://open?link=two", "orvek://open?link=one" },
        { "'orvek://open?link=single'", "orvek://open?link=single" },
        { "Orvek://open?link=abc ORVEK:x", "" },
        { "\" orvek://open?link=abc\"", "" },
        { "a\torvek:tab\nnext", "orvek:tab" },
        { padding + " orvek://open?link=late", "" },
        { "", "" },
        { "orvek", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CommandLineLink::findLinkToken (c.commandLine), c.link) << c.commandLine.substring (0, 60);
}

TEST (CommandLineLink, MendedCommandLinesThatWereNotUtf8AreSafeToRead)
{
    // In turn: a two-byte character cut after its first byte, a byte UTF-8 never uses, half of a
    // four-byte character, and 5000 lone lead bytes before a link.
    const std::string lines[] = { "orvek://open?link=\xc3", "\"orvek:\xff", "orvek:\xf0\x9f", std::string (5000, '\xc3') + " orvek:x" };
    for (const auto& bytes : lines)
    {
        const auto token = CommandLineLink::findLinkToken (Platform::commandLineText (bytes.data(), bytes.size()));
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (token.toRawUTF8(), 1 << 20));
        CommandLineLink::receive (token);
    }
}
