// The one parser of outside JSON: escaped surrogate pairs become their character, lone surrogates
// and text that is not well-formed UTF-8 are refused, and what JUCE writes reads back unchanged.
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>

namespace
{
const juce::String smile = juce::String::fromUTF8 ("\xF0\x9F\x98\x80");   // U+1F600

/** A String holding the raw bytes as they are, broken or not (as a file or an answer may). */
juce::String rawText (const std::string& bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}
}

TEST (OutsideJson, SurrogateEscapesArePairedOrRefused)
{
    struct Case { const char* what; juce::String json; bool accepted; juce::String text; };
    const Case cases[] = {
        { "a pair", R"(["Smile \ud83d\ude00"])", true, "Smile " + smile },
        { "a pair in capitals, twice", R"(["\uD83D\uDE00\uD83D\uDE00!"])", true, smile + smile + "!" },
        { "a pair in single quotes", R"(['\ud83d\ude00'])", true, smile },
        { "a character of its own", R"(["caf\u00e9 \u20ac"])", true, juce::String::fromUTF8 ("caf\xC3\xA9 \xE2\x82\xAC") },
        { "an escaped backslash before u", R"(["\\ud800"])", true, "\\ud800" },
        { "a raw character", "[\"" + smile + "\"]", true, smile },
        { "a lone high surrogate", R"(["\ud800"])", false, {} },
        { "a lone high surrogate then text", R"(["x\ud800y"])", false, {} },
        { "a lone low surrogate", R"(["\udfff"])", false, {} },
        { "low before high", R"(["x\udfff\ud800y"])", false, {} },
        { "two high surrogates", R"(["\ud83d\ud83d"])", false, {} },
        { "a high surrogate before a plain escape", R"(["\ud83d\u0041"])", false, {} },
        { "a high surrogate before a cut escape", R"(["\ud83d\ude0"])", false, {} },
        { "a lone surrogate in a key", R"({"\ud800": 1})", false, {} },
    };
    for (auto& c : cases)
    {
        juce::var parsed;
        EXPECT_EQ (OutsideJson::parse (c.json, parsed), c.accepted) << c.what;
        if (c.accepted)
            EXPECT_EQ (parsed[0].toString(), c.text) << c.what;
        else
            EXPECT_TRUE (parsed.isVoid()) << c.what;
    }

    const auto keyed = OutsideJson::parse (R"({"\ud83d\ude00": 1})");
    EXPECT_EQ (keyed.getDynamicObject()->getProperties().getName (0).toString(), smile);
}

TEST (OutsideJson, TextThatIsNotWellFormedUtf8IsRefused)
{
    for (auto* bytes : { "[\"\xED\xA0\x80\"]",           // an encoded surrogate
                         "[\"\xC0\xA2\"]",               // an overlong quote
                         "[\"a\xE2\x82\"]",              // a cut-off sequence
                         "[\"\x80\"]",                   // a stray continuation byte
                         "[\"\xF4\x90\x80\x80\"]" })     // beyond U+10FFFF
        EXPECT_TRUE (OutsideJson::parse (rawText (bytes)).isVoid()) << bytes;
}

TEST (OutsideJson, WhatJuceWritesReadsBack)
{
    // JUCE writes a character beyond U+FFFF as an escaped pair, which its own parser splits.
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("title", "Smile " + smile + juce::String::fromUTF8 (" caf\xC3\xA9"));
    const juce::var value (object.release());
    const auto written = juce::JSON::toString (value, true);
    ASSERT_TRUE (written.contains ("\\ud83d\\ude00"));

    juce::var back;
    ASSERT_TRUE (OutsideJson::parse (written, back));
    EXPECT_EQ (back["title"].toString(), value["title"].toString());
    EXPECT_EQ (juce::JSON::toString (back, true), written);
}

TEST (OutsideJson, LimitsCapObjectMembersAndDifferentNames)
{
    const auto object = [] (int members, const juce::String& prefix) {
        juce::StringArray parts;
        for (int i = 0; i < members; ++i)
            parts.add ("\"" + prefix + juce::String (i) + "\":" + juce::String (i));
        return "{" + parts.joinIntoString (",") + "}";
    };
    OutsideJson::Limits limits;
    limits.maxMembers = 100;
    limits.maxNames = 150;
    struct Case { juce::String text; bool taken; };
    const Case cases[] = {
        { object (100, "a"), true },
        { object (101, "a"), false },
        { "[" + object (100, "a") + "," + object (100, "a") + "," + object (100, "a") + "]", true },   // the same names again
        { "[" + object (100, "a") + "," + object (51, "b") + "]", false },                              // 151 names
        { "{\"x\":" + object (100, "a") + ",\"y\":[1,2,{\"z\":\"a:b\"}]}", true },
        { "[\"" + juce::String::repeatedString ("a:", 500) + "\"]", true },                             // colons inside texts
    };
    for (const auto& c : cases)
    {
        juce::var value;
        EXPECT_EQ (OutsideJson::parse (c.text, value, limits), c.taken) << c.text.substring (0, 60);
        EXPECT_TRUE (OutsideJson::parse (c.text, value)) << "no limits";
    }
}
