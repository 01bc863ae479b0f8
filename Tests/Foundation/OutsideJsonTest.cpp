// The one parser of outside JSON: strict RFC 8259, escaped surrogate pairs become their character,
// lone surrogates and text that is not well-formed UTF-8 are refused, the limits hold, service lists
// lose only their bad items, and what JUCE writes reads back unchanged.
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>
#include <cstdio>

namespace
{
const juce::String smile = juce::String::fromUTF8 ("\xF0\x9F\x98\x80");   // U+1F600

/** A String holding the raw bytes as they are, broken or not (as a file or an answer may). */
juce::String rawText (const std::string& bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}

/** The flat Document's verdict on the bytes: its value written as JSON, or "refused". One document
    for every text, as a reader uses it. */
juce::String documentVerdict (const std::string& bytes)
{
    static OutsideJson::Document doc;
    if (! OutsideJson::parse (bytes.data(), bytes.size(), doc))
        return doc.root().exists() ? "refused, but a root is left" : "refused";
    return juce::JSON::toString (doc.root().toVar(), true);
}

/** What parse() makes of the bytes, written as documentVerdict writes it. */
juce::String varVerdict (const std::string& bytes)
{
    juce::var value;
    return OutsideJson::parse (bytes.data(), bytes.size(), value) ? juce::JSON::toString (value, true) : juce::String ("refused");
}
}

TEST (OutsideJson, SurrogateEscapesArePairedOrRefused)
{
    struct Case { const char* what; juce::String json; bool accepted; juce::String text; };
    const Case cases[] = {
        { "a pair", R"(["Smile \ud83d\ude00"])", true, "Smile " + smile },
        { "a pair in capitals, twice", R"(["\uD83D\uDE00\uD83D\uDE00!"])", true, smile + smile + "!" },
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
        EXPECT_EQ (documentVerdict (c.json.toStdString()), varVerdict (c.json.toStdString())) << c.what;
    }

    const auto keyed = OutsideJson::parse (R"({"\ud83d\ude00": 1})");
    EXPECT_EQ (keyed.getDynamicObject()->getProperties().getName (0).toString(), smile);
}

TEST (OutsideJson, OnlyStrictJsonIsTaken)
{
    struct Case { const char* what; std::string json; };
    const Case refused[] = {
        { "a minus, a non-digit and digits", R"({"id": -(1234567890123456})" },
        { "a minus and a letter", R"({"default": -A})" },
        { "a second value after the first", R"({"a": 1} {"b": 2})" },
        { "a NUL and junk after the value", std::string ("{\"a\": 1}\0junk", 13) },
        { "a NUL inside a text", std::string ("[\"a\0b\"]", 7) },
        { "junk after the value", "[1] x" },
        { "a trailing comma in an array", "[1, 2,]" },
        { "a trailing comma in an object", R"({"a": 1,})" },
        { "single quotes", "['a']" },
        { "a leading zero", "[01]" },
        { "an unknown escape", R"(["\q"])" },
        { "a control character in a text", "[\"a\tb\"]" },
        { "an escaped NUL", R"(["a\u0000b"])" },
        { "an empty key", R"({"": 1})" },
        { "a top-level number", "12" },
        { "nothing", "" },
        { "NaN", "[NaN]" },
        { "a number beyond a double", "[1e400]" },
        { "19 integer digits", "[1234567890123456789]" },
        { "19 negative integer digits", "[-1234567890123456789]" },
        { "10 exponent digits", "[1e1234567890]" },
        { "65 levels", std::string (65, '[') + std::string (65, ']') },
    };
    for (auto& c : refused)
    {
        juce::var parsed;
        EXPECT_FALSE (OutsideJson::parse (c.json.data(), c.json.size(), parsed)) << c.what;
        EXPECT_TRUE (parsed.isVoid()) << c.what;
        EXPECT_EQ (documentVerdict (c.json), "refused") << c.what;
    }
    // An empty block has no data pointer: it is refused like empty text.
    juce::var fromEmpty;
    EXPECT_FALSE (OutsideJson::parse (juce::MemoryBlock(), fromEmpty));
    EXPECT_FALSE (OutsideJson::parse (nullptr, 0, fromEmpty));

    const Case accepted[] = {
        { "64 levels", std::string (64, '[') + std::string (64, ']') },
        { "18 integer digits", "[-123456789012345678, 123456789012345678]" },
        { "an exponent with leading zeros", "[1e0000000001]" },
        { "white space and a byte-order mark", "\xEF\xBB\xBF \n[true, false, null] \r\n" },
    };
    for (auto& c : accepted)
    {
        juce::var parsed;
        EXPECT_TRUE (OutsideJson::parse (c.json.data(), c.json.size(), parsed) && parsed.isArray()) << c.what;
        EXPECT_EQ (documentVerdict (c.json), varVerdict (c.json)) << c.what;
    }

    const auto numbers = OutsideJson::parse ("[1, 3000000000, -2.5]");
    EXPECT_TRUE (numbers[0].isInt());
    EXPECT_TRUE (numbers[1].isInt64());
    EXPECT_EQ ((juce::int64) numbers[1], 3000000000LL);
    EXPECT_TRUE (numbers[2].isDouble());
}

TEST (OutsideJson, DuplicateKeysAreRefusedOnlyWhereAsked)
{
    const juce::String twice = R"({"id": "a", "x": {"k": 1, "k": 2}})";
    EXPECT_EQ ((int) OutsideJson::parse (twice)["x"]["k"], 2);
    juce::var parsed;
    EXPECT_FALSE (OutsideJson::parse (twice, parsed, { .refuseDuplicateKeys = true }));
    EXPECT_TRUE (OutsideJson::parse (R"({"k": {"k": 1}})", parsed, { .refuseDuplicateKeys = true }));
}

TEST (OutsideJson, AListLosesOnlyItsBadItems)
{
    auto bytes = [] (const std::string& text) { return juce::MemoryBlock (text.data(), text.size()); };
    juce::var parsed;
    int dropped = -1;
    ASSERT_TRUE (OutsideJson::parseList (bytes (R"({"items": [{"id": 1, "s": "a\u0000"}, {"id": 2, "s": "ok"}, "\ud800",)"
                                                R"( {"id": 3, "k": {"x": ["\udc00", 5]}}, {"id": 4, "s": ")" "\xff" R"("},)"
                                                R"( {"id": 5, "s": "\ud83d\ude00"}], "unread": 2})"),
                                         parsed, dropped));
    EXPECT_EQ (dropped, 4);
    EXPECT_EQ (juce::JSON::toString (parsed, true),
               R"({"items": [{"id": 2, "s": "ok"}, {"id": 3, "k": {"x": [5]}}, {"id": 5, "s": "\ud83d\ude00"}], "unread": 2})");

    // Bad text outside every list, and broken JSON, still refuse the whole answer.
    EXPECT_FALSE (OutsideJson::parseList (bytes (R"({"error": "\ud800", "items": []})"), parsed, dropped));
    EXPECT_FALSE (OutsideJson::parseList (bytes (R"({"items": [1,]})"), parsed, dropped));
    EXPECT_TRUE (parsed.isVoid());
}

TEST (OutsideJson, TextThatIsNotWellFormedUtf8IsRefused)
{
    for (auto* bytes : { "[\"\xED\xA0\x80\"]",           // an encoded surrogate
                         "[\"\xC0\xA2\"]",               // an overlong quote
                         "[\"a\xE2\x82\"]",              // a cut-off sequence
                         "[\"\x80\"]",                   // a stray continuation byte
                         "[\"\xF4\x90\x80\x80\"]" })     // beyond U+10FFFF
    {
        EXPECT_TRUE (OutsideJson::parse (rawText (bytes)).isVoid()) << bytes;
        EXPECT_EQ (documentVerdict (bytes), "refused") << bytes;
    }
}

TEST (OutsideJson, TheFlatDocumentReadsAsParseDoes)
{
    // Values of every kind, escapes, numbers at the edges and white space everywhere allowed.
    for (const std::string text : {
             R"({"a": [1, -0, 0.5, -2.5e-3, 1E+2, 4e-320, 1e-400, 123456789012345678, -123456789012345678, 3000000000]})",
             R"( { "t" : true , "f" : false , "n" : null , "o" : { } , "l" : [ ] , "s" : "" } )",
             R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "caf)" "\xC3\xA9" R"(", {"k": {"k": [[{"x": "y"}]]}}])",
             "\t[\n\"a\"\r]\n",
         })
        EXPECT_EQ (documentVerdict (text), varVerdict (text)) << text;

    OutsideJson::Document doc;
    const std::string line = R"({"type": "x", "item": {"id": 7, "id": "last"}, "list": [1, "two", {"three": 3}]})";
    ASSERT_TRUE (OutsideJson::parse (line.data(), line.size(), doc));
    EXPECT_EQ (doc.root()["item"]["id"].text(), "last");   // a repeated key's value is its last
    EXPECT_EQ (doc.root()["list"].elements().size(), 3u);
    EXPECT_EQ (doc.root()["list"].elements()[2]["three"].toVar(), juce::var (3));
    EXPECT_FALSE (doc.root()["missing"]["deeper"].exists());

    // Used again: a shorter text leaves nothing of the longer one, a refused one leaves no root.
    ASSERT_TRUE (OutsideJson::parse ("[2]", 3, doc));
    EXPECT_EQ (juce::JSON::toString (doc.root().toVar(), true), "[2]");
    EXPECT_FALSE (OutsideJson::parse ("[2,]", 4, doc));
    EXPECT_FALSE (doc.root().exists());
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

TEST (OutsideJson, AHugeObjectWithAnyNamesKeepsEveryMemberInOrder)
{
    // Names no XML attribute could hold (spaces, non-ASCII, digits first, quotes, "base64:"), in an
    // order that is not sorted; a page call may hold such an object.
    const auto nameOf = [] (int i) {
        static const char* const forms[] = { "m %d", "caf\xC3\xA9-%d", "%d", "base64:%d", "a\\\"%d\\\"", "x%d" };
        char buffer[40];
        std::snprintf (buffer, sizeof (buffer), forms[i % 6], 80000 - i);
        return std::string (buffer);
    };
    std::string text = R"({"s":1,"n":"heartbeat","a":[{)";
    for (int i = 0; i < 80000; ++i)
        text += (i > 0 ? ",\"" : "\"") + nameOf (i) + "\":" + std::to_string (i);
    text += "}]}";

    juce::var parsed;
    ASSERT_TRUE (OutsideJson::parse (text.data(), text.size(), parsed, { .refuseDuplicateKeys = true }));
    auto* object = parsed["a"][0].getDynamicObject();
    ASSERT_NE (object, nullptr);
    const auto& members = object->getProperties();
    ASSERT_EQ (members.size(), 80000);
    for (int i = 0; i < 80000; i += 997)
    {
        juce::var back;
        ASSERT_TRUE (OutsideJson::parse ("[\"" + nameOf (i) + "\"]", back));
        EXPECT_EQ (members.getName (i).toString(), back[0].toString()) << i;
        EXPECT_EQ ((int) members.getValueAt (i), i);
    }
    EXPECT_EQ ((int) members[juce::Identifier (juce::String::fromUTF8 ("caf\xC3\xA9-79999"))], 1);
    EXPECT_EQ ((int) members["base64:79997"], 3);

    // The same key twice, far apart, still refuses the text where asked, and elsewhere keeps the
    // first place with the last value.
    auto twice = text;
    twice.insert (twice.size() - 3, ",\"m 80000\":-1");
    EXPECT_FALSE (OutsideJson::parse (twice.data(), twice.size(), parsed, { .refuseDuplicateKeys = true }));
    ASSERT_TRUE (OutsideJson::parse (twice.data(), twice.size(), parsed));
    EXPECT_EQ (parsed["a"][0].getDynamicObject()->getProperties().size(), 80000);
    EXPECT_EQ (parsed["a"][0].getDynamicObject()->getProperties().getName (0).toString(), "m 80000");
    EXPECT_EQ ((int) parsed["a"][0]["m 80000"], -1);
}
