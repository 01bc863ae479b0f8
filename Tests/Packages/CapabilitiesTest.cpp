// The "capabilities" object: strict parsing with exact messages, and writing it back.
#include "Packages/Capabilities.h"
#include "PackageTestKit.h"

namespace
{
// Puts the text unchanged into a small manifest, so a case can pass any JSON value, also a wrong
// one. The type is "effect" unless given, because a sidechain is refused for instruments. The
// result is the error text, empty when the parse succeeds.
juce::String parseCaps (const juce::String& capsJson, Capabilities& caps, const juce::String& type = "effect")
{
    const auto manifest = juce::JSON::parse ("{\"type\": \"" + type + "\", \"capabilities\": " + capsJson + "}");
    return Capabilities::parse (manifest, caps);
}

// For refusals, where only the message counts; the parsed record is dropped.
juce::String parseCaps (const juce::String& capsJson)
{
    Capabilities caps;
    return parseCaps (capsJson, caps);
}

// Numbers the names so that they differ: 2 gives s0.wav and s1.wav. Equal names would be refused
// as listed twice before the count could be tested.
juce::String assetList (int count)
{
    juce::StringArray names;
    for (int i = 0; i < count; ++i)
        names.add ("\"s" + juce::String (i) + ".wav\"");
    return "{\"assets\": {\"audio\": [" + names.joinIntoString (",") + "]}}";
}
}

TEST (Capabilities, MissingMeansNothingGranted)
{
    Capabilities caps;
    // Set beforehand to show that parse clears what the record held. Otherwise a record used again
    // could keep a right that the new manifest does not ask for.
    caps.midiIn = true;
    EXPECT_EQ (Capabilities::parse (juce::JSON::parse ("{\"id\": \"x\"}"), caps), "");
    EXPECT_FALSE (caps.midiIn);
    // An explicit null counts as a missing object and not as one of the wrong type, which the "[]"
    // case below is.
    EXPECT_EQ (parseCaps ("null", caps), "");
    EXPECT_FALSE (caps.hasAssets || caps.hasFiles || caps.hasStorage || caps.sidechain || caps.hasExport);
    // Writing leaves out what is not granted, so an empty record becomes an empty object and not a
    // list of false values.
    EXPECT_EQ (juce::JSON::toString (caps.toVar(), true), "{}");
}

TEST (Capabilities, RefusalsNameTheKeyAndRule)
{
    // The messages are compared word for word, so a change of wording in the parser has to be made
    // here too.
    struct Case { const char* caps; const char* error; };
    // Some cases also fix which rule speaks first. KICK.wav under images repeats an audio name but
    // is refused for its extension, and the unknown key "more" is named before the missing slots.
    // Extensions are case-sensitive, so "kick.WAV" fails, while duplicates are found regardless of
    // case. The message for "net<work>" drops the angle brackets. For storage, 65536.5 is in range
    // but not whole, and 5242881 is one above 5 * 1024 * 1024.
    const Case cases[] = {
        { "[]", "manifest \"capabilities\" must be an object, like {\"assets\": {\"audio\": [\"kick.wav\"]}}" },
        { "{\"network\": {}}", "this plugin needs a newer app: it uses the capability \"network\", which this app does not know" },
        { "{\"net<work>\": 1}", "this plugin needs a newer app: it uses the capability \"network\", which this app does not know" },
        { "{\"assets\": []}", "capabilities.assets must be an object with \"audio\", \"images\" and/or \"fonts\" lists" },
        { "{\"assets\": {\"video\": []}}", "capabilities.assets: unknown list \"video\" (only audio, images, fonts)" },
        { "{\"assets\": {\"audio\": [1]}}", "capabilities.assets.audio must be a list of file names" },
        { "{\"assets\": {\"audio\": [\"../k.wav\"]}}", "asset name \"../k.wav\" is not allowed (letters, digits, . _ - and spaces, at most one folder, no \"..\")" },
        { "{\"assets\": {\"audio\": [\"kick.WAV\"]}}", "asset \"kick.WAV\" is listed under audio but its extension says otherwise (audio: wav flac; images: png jpg webp; fonts: woff2)" },
        { "{\"assets\": {\"audio\": [\"kick.wav\"], \"images\": [\"KICK.wav\"]}}", "asset \"KICK.wav\" is listed under images but its extension says otherwise (audio: wav flac; images: png jpg webp; fonts: woff2)" },
        { "{\"assets\": {\"audio\": [\"kick.wav\", \"KICK.wav\"]}}", "asset \"KICK.wav\" is listed twice" },
        { "{\"files\": {\"drop\": true}}", "capabilities.files.slots must be a list of 1 to 8 slots" },
        { "{\"files\": {\"drop\": 1, \"slots\": [{\"id\": \"a\", \"kind\": \"audio\"}]}}", "capabilities.files.drop must be true (leave it out if the screen takes no dropped sounds)" },
        { "{\"files\": {\"more\": 1}}", "capabilities.files: unknown key \"more\"" },
        { "{\"files\": {\"slots\": [{\"id\": \"Sample\", \"kind\": \"audio\"}]}}", "file slot id must be 1 to 24 of a-z 0-9 _" },
        { "{\"files\": {\"slots\": [{\"id\": \"sample\"}]}}", "file slot \"sample\": kind must be \"audio\" (the only kind this app knows)" },
        { "{\"files\": {\"slots\": [{\"id\": \"a\", \"kind\": \"audio\"}, {\"id\": \"a\", \"kind\": \"audio\"}]}}", "file slot \"a\" is listed twice" },
        { "{\"files\": {\"slots\": [{\"id\": \"a\", \"kind\": \"audio\", \"label\": 5}]}}", "file slot \"a\": label must be text" },
        { "{\"files\": {\"slots\": [{\"id\": \"a\", \"kind\": \"audio\", \"maxSeconds\": 600.5}]}}", "file slot \"a\": maxSeconds must be a number above 0 and at most 600" },
        { "{\"files\": {\"slots\": [{\"id\": \"a\", \"kind\": \"audio\", \"maxSeconds\": 0}]}}", "file slot \"a\": maxSeconds must be a number above 0 and at most 600" },
        { "{\"files\": {\"slots\": [{\"id\": \"a\", \"kind\": \"audio\", \"colour\": 1}]}}", "file slot: unknown key \"colour\"" },
        { "{\"storage\": {\"bytes\": 65536.5}}", "capabilities.storage.bytes must be a whole number from 1 to 5242880 (5 MB)" },
        { "{\"storage\": {\"bytes\": 5242881}}", "capabilities.storage.bytes must be a whole number from 1 to 5242880 (5 MB)" },
        { "{\"storage\": {}}", "capabilities.storage.bytes must be a whole number from 1 to 5242880 (5 MB)" },
        { "{\"sidechain\": {\"name\": \"x\"}}", "capabilities.sidechain: unknown key \"name\" (only \"label\")" },
        { "{\"sidechain\": {\"label\": 1}}", "capabilities.sidechain.label must be text (1 to 16 characters)" },
        { "{\"midi\": {\"out\": true}}", "this plugin needs a newer app: capabilities.midi.out is not something this app knows (only \"in\")" },
        { "{\"midi\": {\"in\": 1}}", "capabilities.midi.in must be true (leave \"midi\" out if the plugin takes no MIDI)" },
        { "{\"export\": {\"video\": {}}}", "this plugin needs a newer app: capabilities.export.video is not something this app knows (only \"audio\")" },
        { "{\"export\": {}}", "capabilities.export needs \"audio\": {\"slots\": [{\"id\": \"slice\"}]}" },
        { "{\"export\": {\"audio\": {\"slots\": []}}}", "capabilities.export.audio.slots must be a list of 1 to 4 slots" },
        { "{\"export\": {\"audio\": {\"slots\": [{\"id\": \"a\"}], \"rate\": 1}}}", "capabilities.export.audio: unknown key \"rate\" (only slots and seconds)" },
        { "{\"export\": {\"audio\": {\"slots\": [{\"id\": \"a\"}, {\"id\": \"a\"}]}}}", "export slot \"a\" is listed twice" },
        { "{\"export\": {\"audio\": {\"slots\": [{\"id\": \"a\"}], \"seconds\": 601}}}", "capabilities.export.audio.seconds must be a number above 0 and at most 600" },
    };
    for (auto& c : cases)
        EXPECT_EQ (parseCaps (c.caps), juce::String (c.error)) << c.caps;
}

TEST (Capabilities, SidechainIsForEffectsOnly)
{
    Capabilities caps;
    EXPECT_EQ (parseCaps ("{\"sidechain\": {}}", caps), "");
    EXPECT_TRUE (caps.sidechain);
    // An empty sidechain object is enough to ask for the input, and the label then falls back to
    // "key".
    EXPECT_EQ (caps.sidechainLabel, "key");
    // The same capabilities as above with only the type changed, so the type alone causes the
    // refusal.
    EXPECT_EQ (parseCaps ("{\"sidechain\": {}}", caps, "instrument"),
               "capabilities.sidechain is for effects: orvek instrument has no sidechain input");
}

TEST (Capabilities, AtMostSixtyFourAssets)
{
    Capabilities caps;
    // Both sides of the limit are tried: 64 names are all kept, and one more refuses the whole
    // manifest instead of cutting the list.
    EXPECT_EQ (parseCaps (assetList (64), caps), "");
    EXPECT_EQ (caps.audio.size(), 64u);
    EXPECT_EQ (parseCaps (assetList (65)), "a plugin may bundle at most 64 assets");
}

TEST (Capabilities, FullRecordReadsAndWritesBack)
{
    // The second file slot has no label or maxSeconds, and the export has no slot name or seconds.
    // These gaps are on purpose, as the checks below read the defaults from them.
    const juce::String json = R"({"assets": {"audio": ["kick.wav", "loops/l.flac"], "images": ["bg.png"], "fonts": ["f.woff2"]},)"
                              R"( "files": {"slots": [{"id": "sample", "kind": "audio", "label": "Sample", "maxSeconds": 30}, {"id": "b", "kind": "audio"}], "drop": true},)"
                              R"( "storage": {"bytes": 5242880}, "sidechain": {"label": "duck"}, "midi": {"in": true},)"
                              R"( "export": {"audio": {"slots": [{"id": "slice"}]}}})";
    Capabilities caps;
    // Stops on an error, since the checks below index into the slot lists.
    ASSERT_EQ (parseCaps (json, caps), "");

    EXPECT_EQ (PackageAssets::kindWord (caps.assetKind ("kick.wav")), "audio");
    EXPECT_EQ (PackageAssets::kindWord (caps.assetKind ("bg.png")), "image");
    EXPECT_EQ (PackageAssets::kindWord (caps.assetKind ("f.woff2")), "font");
    // Looking up an asset needs the exact case, unlike the check for duplicates. A name that is
    // not listed has no kind, and its word is empty.
    EXPECT_EQ (PackageAssets::kindWord (caps.assetKind ("Kick.wav")), "");
    // The result is a position in fileSlots, counted from 0, or -1 for an unknown id, so it must
    // be checked before it is used as an index.
    EXPECT_EQ (caps.findFileSlot ("b"), 1);
    EXPECT_EQ (caps.findFileSlot ("c"), -1);
    // Defaults: a file slot without a label shows its id, and without maxSeconds it gets the
    // largest length allowed, 600. An export slot is likewise named after its id, and the export
    // length becomes 60 seconds.
    EXPECT_EQ (caps.fileSlots[1].label, "b");
    EXPECT_EQ (caps.fileSlots[1].maxSeconds, 600.0);
    EXPECT_EQ (caps.storageBytes, 5242880);
    EXPECT_EQ (caps.exportSlots[0].name, "slice");
    EXPECT_EQ (caps.exportSeconds, 60.0);

    // The expected text is parsed and written again, so spacing does not matter but the order of
    // keys does. Defaults are written out, and lengths come back as decimals, 30 as 30.0, while
    // the bytes stay a whole number.
    EXPECT_EQ (juce::JSON::toString (caps.toVar(), true),
               juce::JSON::toString (juce::JSON::parse (
                   R"({"assets": {"audio": ["kick.wav", "loops/l.flac"], "images": ["bg.png"], "fonts": ["f.woff2"]},)"
                   R"( "files": {"slots": [{"id": "sample", "kind": "audio", "label": "Sample", "maxSeconds": 30.0}, {"id": "b", "kind": "audio", "label": "b", "maxSeconds": 600.0}], "drop": true},)"
                   R"( "storage": {"bytes": 5242880}, "sidechain": {"label": "duck"}, "midi": {"in": true},)"
                   R"( "export": {"audio": {"slots": [{"id": "slice", "name": "slice"}], "seconds": 60.0}}})"), true));

    // What was written must be accepted by the parser and give the same text again. A default that
    // toVar fills in but parse refuses would show up here.
    Capabilities again;
    EXPECT_EQ (Capabilities::parse (juce::JSON::parse ("{\"capabilities\": " + juce::JSON::toString (caps.toVar()) + "}"), again), "");
    EXPECT_EQ (juce::JSON::toString (again.toVar(), true), juce::JSON::toString (caps.toVar(), true));
}

TEST (Capabilities, StorageKeys)
{
    struct Case { juce::String key; bool valid; };
    // Lower-case letters, digits, colon, underscore and hyphen pass; upper case, space and dot do
    // not. The length is tried on both sides of its limit: 64 characters are accepted, 65 are not,
    // and an empty key is refused.
    const Case cases[] = {
        { "a", true }, { "global:volume_1-b", true }, { juce::String::repeatedString ("k", 64), true },
        { "", false }, { "Upper", false }, { "a b", false }, { "a.b", false }, { juce::String::repeatedString ("k", 65), false },
    };
    for (auto& c : cases)
        EXPECT_EQ (Capabilities::isValidStorageKey (c.key), c.valid) << c.key;
}
