// manifest.json against the rest of a package: the rules with their exact messages, the Package it
// builds, the normalised manifest, the one-line cleaning of texts and the decoding of outside text.
#include "Foundation/OutsideJson.h"
#include "Packages/ByteReading.h"
#include "Packages/Manifest.h"
#include "PackageTestKit.h"

using namespace PackageTestKit;

namespace
{
// The right-to-left mark, U+200F, is invisible when printed, so it is built from its code point.
// Tests put it inside texts to show that ids with it are refused and that cleaned texts lose it.
const juce::String rlm = juce::String::charToString (0x200F);

// Calls Manifest::parse with defaults for a package that has a module and nothing else. The
// default module size of 10 bytes is just above the 8-byte minimum, so a test about another rule
// is not stopped by the module rule. The error comes second here so that the later arguments can
// be left out.
std::shared_ptr<Package> parse (const juce::String& text, juce::String& error, juce::int64 moduleSize = 10,
                                bool hasScreen = false, const juce::String& screen = {},
                                const Manifest::AssetList* assets = nullptr)
{
    return Manifest::parse (text, moduleSize, hasScreen, screen, error, assets);
}

// Gives the message a manifest is refused with, or an empty text when it is accepted. It also
// holds parse to its contract on each call, so the rule table checks the result pointer as well as
// the message.
juce::String errorOf (const juce::String& text)
{
    juce::String error;
    auto pkg = parse (text, error);
    // A null package and a message must come together: a refusal without a reason fails here, and
    // so does a package returned along with an error.
    EXPECT_EQ (pkg == nullptr, error.isNotEmpty()) << text;
    return error;
}

/** A manifest with one parameter and the given extra keys (each starting with a comma). */
juce::String with (const juce::String& extra)
{
    // The basic manifest has a parameter with id 0 named Gain, ranging from -60 to 12. The preset
    // rows below rely on that id, name and range in their expected messages.
    return basicManifest (extra.toStdString());
}

/** A manifest with the given params array. */
juce::String withParams (const juce::String& params, const juce::String& extra = {})
{
    // The array is pasted in as raw JSON, so it may be malformed on purpose. Spec, id and name are
    // valid, which lets parsing get as far as the params. The extra text follows the array
    // directly and so must begin with a comma.
    return R"({"spec": 0, "id": "p", "name": "P", "params": )" + params + extra + "}";
}

// Copies the bytes into a block with shared ownership, the form an AssetList holds. A test can
// keep its own pointer and later compare it with the one in the package.
std::shared_ptr<const juce::MemoryBlock> shared (const std::string& bytes)
{
    return std::make_shared<const juce::MemoryBlock> (bytes.data(), bytes.size());
}
}

// Messages are compared in full, so changing one word of a message breaks its row. Several rows
// break more than one rule and so also fix which rule speaks first: the manifest with spec 1 has
// no params either, yet it must be refused for its version. Moving a check in the parser can
// therefore fail rows about other rules.
TEST (Manifest, RulesRefuseWithTheirMessages)
{
    struct Case { juce::String manifest; juce::String error; };
    // Many rows sit one step past a limit: 9 tags for 8, a name of 41 characters for 40, an id of
    // 65 for 64. The layout text has 32768 letters, so its quotes and braces push it over 32 KB.
    // In the span row both ends fit a float, but their distance of 6.8e38 does not. In the row
    // with too many params, the replace does not look again at text it has inserted, so the "a" in
    // "name" stays.
    const Case cases[] = {
        { "[1]", "manifest.json is not valid JSON" },
        { "{\"spec\": 0", "manifest.json is not valid JSON" },
        // Numbers and nesting that JUCE's JSON parser cannot take safely.
        { with (", \"memoryKB\": 1234567890123456789"), "manifest.json is not valid JSON" },
        { with (", \"memoryKB\": -77777777777777777777.5"), "manifest.json is not valid JSON" },
        { with (", \"memoryKB\": 1e0000012345678901"), "manifest.json is not valid JSON" },
        { with (", \"copy\": " + juce::String::repeatedString ("[", 64) + juce::String::repeatedString ("]", 64)), "manifest.json is not valid JSON" },
        // Escaped surrogates that are not a pair.
        { R"({"spec": 0, "id": "x\udfff\ud800y", "name": "P", "params": [{"id": 0, "name": "G"}]})", "manifest.json is not valid JSON" },
        { R"({"spec": 0, "id": "p", "name": "\ud800", "params": [{"id": 0, "name": "G"}]})", "manifest.json is not valid JSON" },
        { with (R"(, "description": "Smile \ud83d")"), "manifest.json is not valid JSON" },
        { with (", \"tags\": \"vocal\""), "manifest \"tags\" must be a list of up to 8 short words, like [\"vocal\", \"delay\"]" },
        { with (", \"tags\": [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]"), "manifest \"tags\" must be a list of up to 8 short words, like [\"vocal\", \"delay\"]" },
        { with (", \"tags\": [\"" + juce::String::repeatedString ("t", 33) + "\"]"), "manifest \"tags\" must be a list of up to 8 short words, like [\"vocal\", \"delay\"]" },
        { with (", \"uiedit\": [1]"), "manifest \"uiedit\" must be an object under 32 KB" },
        { with (", \"layout\": {\"a\": \"" + juce::String::repeatedString ("x", 32768) + "\"}"), "manifest \"layout\" must be an object under 32 KB" },
        { R"({"id": "p", "name": "P", "params": [{"id": 0, "name": "G"}]})", "unsupported spec version (this container reads spec 0)" },
        { R"({"spec": 1, "id": "p", "name": "P"})", "unsupported spec version (this container reads spec 0)" },
        { R"({"spec": 0, "name": "P"})", "manifest needs an id (up to 64 chars) and a name (up to 40 chars)" },
        { R"({"spec": 0, "id": "p", "name": ")" + juce::String::repeatedString ("n", 41) + "\"}", "manifest needs an id (up to 64 chars) and a name (up to 40 chars)" },
        { R"({"spec": 0, "id": ")" + juce::String::repeatedString ("i", 65) + "\", \"name\": \"P\"}", "manifest needs an id (up to 64 chars) and a name (up to 40 chars)" },
        { R"({"spec": 0, "id": "p ", "name": "P"})", "manifest \"id\" may not contain spaces at its ends, control characters or text-direction characters" },
        { R"({"spec": 0, "id": "p\tq", "name": "P"})", "manifest \"id\" may not contain spaces at its ends, control characters or text-direction characters" },
        { R"({"spec": 0, "id": "p  q", "name": "P"})", "manifest \"id\" may not contain spaces at its ends, control characters or text-direction characters" },
        { "{\"spec\": 0, \"id\": \"p" + rlm + "q\", \"name\": \"P\"}", "manifest \"id\" may not contain spaces at its ends, control characters or text-direction characters" },
        { R"({"spec": 0, "id": "p", "name": "P", "type": "synth"})", "manifest \"type\" must be \"effect\" or \"instrument\"" },
        { R"({"spec": 0, "id": "p", "name": "P", "tier": 2})", "this container only runs tier 1 plugins (pure DSP and parameters)" },
        { R"({"spec": 0, "id": "p", "name": "P", "latency": -1})", "latency must be 0 to 48000 samples" },
        { R"({"spec": 0, "id": "p", "name": "P", "latency": 1e20})", "latency must be 0 to 48000 samples" },
        { R"({"spec": 0, "id": "p", "name": "P", "tail": 61})", "\"tail\" must be a number of seconds from 0 to 60 (how long the plugin keeps sounding after its input stops)" },
        { R"({"spec": 0, "id": "p", "name": "P", "tail": "5"})", "\"tail\" must be a number of seconds from 0 to 60 (how long the plugin keeps sounding after its input stops)" },
        { R"({"spec": 0, "id": "p", "name": "P"})", "manifest needs 1 to 16 params" },
        { withParams ("[]"), "manifest needs 1 to 16 params" },
        { withParams ("[" + juce::StringArray::fromTokens ("a a a a a a a a a a a a a a a a a", false).joinIntoString (",").replace ("a", "{\"id\":0,\"name\":\"G\"}") + "]"), "manifest needs 1 to 16 params" },
        { withParams (R"([{"name": "G"}])"), "param 1: id must be 0 to 255" },
        { withParams (R"([{"id": 0, "name": "G"}, {"id": 256, "name": "H"}])"), "param 2: id must be 0 to 255" },
        { withParams (R"([{"id": 0, "name": " "}])"), "param 1: name must be 1 to 24 chars" },
        { withParams (R"([{"id": 0, "name": "G", "unit": "123456789"}])"), "param 1: unit is too long" },
        { withParams (R"([{"id": 0, "name": "G", "transform": "log"}])"), "param 1: unknown transform" },
        { withParams (R"([{"id": 0, "name": "G", "min": 1, "max": 1}])"), "param 1: min must be below max" },
        { withParams (R"([{"id": 0, "name": "G", "min": 0, "max": 1e300}])"), "param 1: min must be below max" },
        { withParams (R"([{"id": 0, "name": "G", "min": -3.4e38, "max": 3.4e38, "default": 0}])"), "param 1: the span from min to max is too large" },
        { R"({"spec": 0, "id": "p", "id": "q", "name": "P"})", "manifest.json is not valid JSON" },
        { R"({"spec": 0, "id": "p", "name": "P", "params": [{"id": 0, "name": "G", "default": -A}]})", "manifest.json is not valid JSON" },
        { R"({"spec": 0, "id": "p", "name": "P",})", "manifest.json is not valid JSON" },
        { withParams (R"([{"id": 0, "name": "G", "default": 2}])"), "param 1: default is outside min..max" },
        { withParams (R"([{"id": 0, "name": "G", "skew": 0.01}])"), "param 1: skew must be 0.05 to 10" },
        { withParams (R"([{"id": 0, "name": "G", "labels": ["one"]}])"), "param 1: labels needs 2 to 32 entries" },
        { withParams (R"([{"id": 0, "name": "G", "labels": ["a", "12345678901234567"]}])"), "param 1: each label must be 1 to 16 chars" },
        { with (", \"presets\": null"), "manifest \"presets\" must be a list of up to 64 presets, like [{\"name\": \"warm\", \"values\": {\"0\": 1.5}}]" },
        { with (", \"presets\": [1]"), "preset 1 must be an object with a name and values" },
        { with (", \"presets\": [{\"name\": 5, \"values\": {}}]"), "preset 1: name must be 1 to 60 characters" },
        { with (", \"presets\": [{\"name\": \"Init\", \"values\": {}}]"), "preset 1: \"init\" is the app's own preset (every parameter at its default), pick another name" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {}}, {\"name\": \"Warm\", \"values\": {}}]"), "preset 2: the name \"Warm\" is used twice" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": []}]"), "preset \"warm\": values must be an object that gives each parameter id a number" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {\"01\": 1}}]"), "preset \"warm\": \"01\" is not a parameter id of this plugin" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {\"1.0\": 1}}]"), "preset \"warm\": \"1.0\" is not a parameter id of this plugin" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {\"7\": 1}}]"), "preset \"warm\": \"7\" is not a parameter id of this plugin" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {\"0\": \"1\"}}]"), "preset \"warm\": the value of Gain must be a number" },
        { with (", \"presets\": [{\"name\": \"warm\", \"values\": {\"0\": 13}}]"), "preset \"warm\": Gain = 13 is outside its range -60 to 12" },
        { withParams (R"([{"id": 3, "name": "Mode", "labels": ["a", "b"]}])", ", \"presets\": [{\"name\": \"x\", \"values\": {\"3\": 1.5}}]"),
          "preset \"x\": Mode = 1.5 is outside its range 0 to 1 (a choice number)" },
        { with (", \"capabilities\": {\"network\": {}}"), "this plugin needs a newer app: it uses the capability \"network\", which this app does not know" },
        { with (", \"ui\": \"index.html\""), "manifest \"ui\" must be \"ui.html\"" },
        { with (", \"ui\": \"ui.html\""), "manifest says \"ui\": \"ui.html\" but the package has no ui.html" },
    };
    // The loop uses EXPECT, so one wrong message does not hide the rows after it. The manifest is
    // printed with a failure to show which row it was.
    for (auto& c : cases)
        EXPECT_EQ (errorOf (c.manifest), c.error) << c.manifest;
}

// The accepting side of the number and nesting rules above. An integer of 18 digits passes where
// 19 were refused. The summary holds 22 digits, a quote mark and brackets, which must count as
// text and not as a number or nesting.
TEST (Manifest, LongNumbersInTextsAndShallowNestingAreFine)
{
    // The 62 arrays lie inside the layout object and the manifest itself, which makes 64 levels.
    // The refused row above has 64 arrays inside the manifest, so 65. The two small fractions show
    // that many decimal places or a large negative exponent do not count as a number that is too
    // long.
    const auto text = with (", \"memoryKB\": 123456789012345678, \"summary\": \"1234567890123456789012 '[[\","
                            " \"layout\": {\"a\": 0.00000012345678901234567, \"b\": 1e-300, \"c\": " + juce::String::repeatedString ("[", 62)
                            + juce::String::repeatedString ("]", 62) + "}");
    juce::String error;
    auto pkg = parse (text, error);
    ASSERT_NE (pkg, nullptr) << error;
    // The number must come out digit for digit. A double could not hold it exactly, being above 2
    // to the power 53, so this fails if the value passes through one. The comma in the searched
    // text makes sure no digit was added at the end.
    EXPECT_TRUE (pkg->manifestJson.contains ("\"memoryKB\": 123456789012345678,"));
}

// Checks the limits that come from the package's other contents, which parse receives as arguments
// next to the manifest text.
TEST (Manifest, ModuleAndScreenRules)
{
    juce::String error;
    // A size of 7 is one byte under the minimum. A WebAssembly module starts with 8 bytes of magic
    // number and version, so nothing shorter can be one.
    EXPECT_EQ (parse (basicManifest(), error, 7), nullptr);
    EXPECT_EQ (error, "dsp.wasm must be 8 bytes to 2 MB");

    const auto withUi = with (", \"ui\": \"ui.html\"");
    // Here the screen exists but its text is empty, which has its own message. With hasScreen
    // false the same manifest is refused for lacking ui.html, as the last row of the rule table
    // shows.
    EXPECT_EQ (parse (withUi, error, 10, true, ""), nullptr);
    EXPECT_EQ (error, "ui.html is empty or not valid text");
    // 512 KB is 524288 characters of plain ASCII, so this is one too many. The accepted screen
    // further down has exactly 524288.
    EXPECT_EQ (parse (withUi, error, 10, true, juce::String::repeatedString ("x", 524289)), nullptr);
    EXPECT_EQ (error, "ui.html is larger than 512 KB");

    // The refusals above left their message in this variable. Clearing it keeps an old message
    // from being printed if the next assertion fails.
    error = {};
    auto pkg = parse (withUi, error, 10, true, juce::String::repeatedString ("x", 524288));
    ASSERT_NE (pkg, nullptr) << error;
    // The full length must arrive, which shows that a screen at the limit is not cut.
    EXPECT_EQ (pkg->uiHtml.length(), 524288);

    // A screen the manifest does not name is not shown.
    pkg = parse (basicManifest(), error, 10, true, "<p>hi</p>");
    ASSERT_NE (pkg, nullptr);
    EXPECT_TRUE (pkg->uiHtml.isEmpty());
}

// Follows one manifest into the fields of a Package. The values are chosen so that cleaning,
// rounding and defaults each leave a visible change.
TEST (Manifest, BuildsThePackageRecord)
{
    // In a raw string the \t stays a backslash and a letter, so it is the JSON parser that turns
    // it into a tab. The parts are joined into one line of JSON.
    const juce::String text = R"({"spec": 0, "id": "my.synth", "name": "Big\tSynth", "author": "  A.  Person ", "version": "1.2",)"
                              R"( "type": "instrument", "latency": 64, "tail": 2.5,)"
                              R"( "params": [{"id": 4, "name": "Mode", "labels": ["off", " on "], "default": 0.6},)"
                              R"(            {"id": 4, "name": "Level", "min": -1, "max": 2, "default": 0.5, "skew": 0.5, "unit": "dB"}],)"
                              R"( "presets": [{"name": "warm", "values": {"4": 1.75}}]})";
    juce::String error;
    auto pkg = parse (text, error);
    ASSERT_NE (pkg, nullptr) << error;

    EXPECT_EQ (pkg->id, "my.synth");
    // The tab inside the name becomes a space. Names and authors are tidied in this way, while an
    // id with a tab is refused, as the rule table shows.
    EXPECT_EQ (pkg->name, "Big Synth");
    // The spaces at both ends go and the two in the middle become one.
    EXPECT_EQ (pkg->author, "A. Person");
    EXPECT_TRUE (pkg->isInstrument);
    EXPECT_EQ (pkg->latency, 64);
    EXPECT_EQ (pkg->tail, 2.5);
    // The manifest has no tier key, so this is the value a plugin gets by default.
    EXPECT_EQ (pkg->tier, 1);

    // The size is asserted before indexing, so a missing parameter ends the test instead of
    // reading past the end of the vector.
    ASSERT_EQ (pkg->params.size(), 2u);
    // A parameter with labels is a choice, and its range comes from the number of labels: two
    // labels give 0 to 1. The manifest gives this parameter no min, max or skew.
    const auto& mode = pkg->params[0];
    EXPECT_EQ (mode.labels, (std::vector<juce::String> { "off", "on" }));
    EXPECT_EQ (mode.min, 0.0f);
    EXPECT_EQ (mode.max, 1.0f);
    // The default of 0.6 lies between two choices and is rounded to the nearest one, 1, which is
    // the label "on".
    EXPECT_EQ (mode.defaultValue, 1.0f);
    EXPECT_EQ (mode.skew, 1.0f);
    EXPECT_EQ (pkg->params[1].unit, "dB");

    // Two parameters share id 4: the preset value is held to the later one's range (-1 to 2).
    ASSERT_EQ (pkg->presets.size(), 1u);
    // The result is one pair of id and value, although two parameters carry that id. The first
    // one's range of 0 to 1 would have refused 1.75.
    EXPECT_EQ (pkg->presets[0].values, (std::vector<std::pair<juce::int32, double>> { { 4, 1.75 } }));
}

TEST (Manifest, EscapedSurrogatePairsBecomeTheirCharacter)
{
    // These four bytes are U+1F600 in UTF-8. The pair D83D and DE00 gives the same number: 0x10000
    // + 0x3D * 0x400 + 0x200 = 0x1F600.
    const auto smile = juce::String::fromUTF8 ("\xF0\x9F\x98\x80");
    juce::String error;
    auto pkg = parse (R"({"spec": 0, "id": "p", "name": "Smile \ud83d\ude00", "description": "\uD83D\uDE00",)"
                      R"( "params": [{"id": 0, "name": "G"}]})", error);
    ASSERT_NE (pkg, nullptr) << error;
    EXPECT_EQ (pkg->name, "Smile " + smile);
    // "Smile " takes 6 bytes and the character 4. Two halves encoded apart would take 3 bytes each
    // and give 12, which this count would reveal.
    EXPECT_EQ (pkg->name.getNumBytesAsUTF8(), 10u);
    // The normalised text is parsed again before comparing, so it does not matter whether it holds
    // the character itself or its escapes.
    EXPECT_EQ (OutsideJson::parse (pkg->manifestJson)["description"].toString(), smile);
}

TEST (Manifest, PresetValuesFollowParameterOrder)
{
    // The parameters stand in the order 1, 0, 2 and the preset names them as 2, 0, 1. The expected
    // result matches neither sorted ids nor the preset's own order, so it can come only from the
    // order of the params.
    const auto text = withParams (R"([{"id": 1, "name": "A"}, {"id": 0, "name": "B"}, {"id": 2, "name": "C"}])",
                                  R"(, "presets": [{"name": "p", "values": {"2": 0.2, "0": 0.1, "1": 0.3}}])");
    juce::String error;
    auto pkg = parse (text, error);
    ASSERT_NE (pkg, nullptr) << error;
    EXPECT_EQ (pkg->presets[0].values, (std::vector<std::pair<juce::int32, double>> { { 1, 0.3 }, { 0, 0.1 }, { 2, 0.2 } }));
}

// The normalised manifest is rewritten from the known keys in a fixed order, whatever order they
// came in: presets stand first in the input and last in the result. The top-level "unknown" and
// the parameter's "extra" are dropped.
TEST (Manifest, NormalisedManifestKeepsKnownKeysCleaned)
{
    // The doubled backslashes put JSON escapes in the text, not the characters themselves. The
    // second tag is a lone tab, so it is empty once cleaned and leaves the list. The direction
    // mark in the summary goes without a space in its place, giving "ab", while the tab in "copy"
    // becomes a space. The entry whose key ends in a space is dropped.
    const juce::String text = "{\"presets\": [{\"name\": \"warm\", \"values\": {\"0\": 1.5}}], \"name\": \" Tone \", \"spec\": 0,"
                              " \"id\": \"tone\", \"summary\": \"a\\u200Fb\", \"unknown\": 1, \"memoryKB\": 64, \"ui\": \"ui.html\","
                              " \"tags\": [\" x \", \"\\t\"], \"copy\": {\"ok\": \"t\\tt\", \"bad key \": 1},"
                              " \"params\": [{\"id\": 0, \"name\": \"Gain\", \"min\": -6, \"max\": 6, \"default\": 0, \"extra\": true}],"
                              " \"capabilities\": {\"midi\": {\"in\": true}}}";
    juce::String error;
    // The manifest names ui.html, so a screen has to be passed or parse would refuse it.
    auto pkg = parse (text, error, 10, true, "<p>x</p>");
    ASSERT_NE (pkg, nullptr) << error;
    // The whole text is compared, down to the space after each comma and colon. A change to the
    // writer's key order, spacing or number format shows up here. Whole numbers such as -6 must
    // stay without a decimal point.
    EXPECT_EQ (pkg->manifestJson,
               "{\"spec\": 0, \"id\": \"tone\", \"name\": \"Tone\", \"summary\": \"ab\", \"memoryKB\": 64, \"ui\": \"ui.html\","
               " \"tags\": [\"x\"], \"copy\": {\"ok\": \"t t\"},"
               " \"params\": [{\"id\": 0, \"name\": \"Gain\", \"min\": -6, \"max\": 6, \"default\": 0}],"
               " \"capabilities\": {\"midi\": {\"in\": true}}, \"presets\": [{\"name\": \"warm\", \"values\": {\"0\": 1.5}}]}");
}

// The asset list and the manifest must agree in both directions, and then the bytes of the files
// are checked. The three refusals come in the order of those steps.
TEST (Manifest, AssetsMustBeListedAndPassTheirChecks)
{
    // Images are listed before audio, and kick.wav before b.flac. The last part of the test
    // depends on this order.
    const auto listing = with (R"(, "capabilities": {"assets": {"images": ["bg.png"], "audio": ["kick.wav", "b.flac"]}})");
    const auto wav = shared (readAsset ("mono16.wav"));
    const auto flac = shared (readAsset ("plain.flac"));
    const auto png = shared (readAsset ("plain.png"));
    juce::String error;

    // This list has three faults: extra.wav is not listed, b.flac is missing and kick.wav is
    // damaged. The message about the unlisted file must win, which fixes that check as the first.
    Manifest::AssetList unlisted { { "bg.png", png }, { "extra.wav", wav }, { "kick.wav", shared ("bad") } };
    EXPECT_EQ (parse (listing, error, 10, false, {}, &unlisted), nullptr);
    EXPECT_EQ (error, "asset \"extra.wav\" is in the package but not listed in manifest \"capabilities\".assets");

    Manifest::AssetList missing { { "bg.png", png }, { "kick.wav", wav } };
    EXPECT_EQ (parse (listing, error, 10, false, {}, &missing), nullptr);
    EXPECT_EQ (error, "asset \"b.flac\" is listed in the manifest but missing from the package");

    // Names match the listing here, so the refusal comes from the content check. Four bytes are
    // too short for a RIFF/WAVE header.
    Manifest::AssetList damaged { { "bg.png", png }, { "kick.wav", shared ("RIFF") }, { "b.flac", flac } };
    EXPECT_EQ (parse (listing, error, 10, false, {}, &damaged), nullptr);
    EXPECT_EQ (error, "asset \"kick.wav\" is not a WAV file (no RIFF/WAVE header)");

    // The files are passed in alphabetical order, which differs from the listing, so the order
    // checked below cannot come from this list.
    Manifest::AssetList good { { "bg.png", png }, { "b.flac", flac }, { "kick.wav", wav } };
    auto pkg = parse (listing, error, 10, false, {}, &good);
    ASSERT_NE (pkg, nullptr) << error;
    ASSERT_EQ (pkg->assets.size(), 3u);
    EXPECT_EQ (pkg->assets[0].name, "kick.wav");   // sounds in listed order, then pictures
    EXPECT_EQ (pkg->assets[1].name, "b.flac");
    EXPECT_EQ (pkg->assets[2].name, "bg.png");
    EXPECT_EQ (pkg->assets[2].kind, AssetKind::image);
    // The width was read from the picture's header by the asset check and kept in the package's
    // record.
    EXPECT_EQ (pkg->assets[2].info.width, 24);
    EXPECT_EQ (pkg->assets[0].bytes.get(), wav.get());   // shared, not copied
}

TEST (Manifest, BundledSoundsTogetherStayUnder128MB)
{
    // Each sound alone decodes to 64 MB + 4 bytes (16777217 frames, 4 bytes a frame in mono).
    auto longFlac = readAsset ("plain.flac");
    // The stream information starts at byte 8, after the "fLaC" mark and a 4-byte block header.
    // Its sample rate takes 20 bits from byte 10 on: 48000 is 0x0BB80, so the bytes are 0B, B8 and
    // a half byte of 0.
    longFlac[8 + 10] = (char) 0x0B;   // 48000 Hz keeps each under 600 s
    longFlac[8 + 11] = (char) 0xB8;
    // The upper half of this byte ends the sample rate. The lower half holds the channel count and
    // the first bit of the sample depth, so it is kept.
    longFlac[8 + 12] = (char) ((longFlac[8 + 12] & 0x0F) | 0x00);
    // The lower half of this byte holds the top 4 bits of the 36-bit frame count, which are 0 for
    // this count. The upper half belongs to the sample depth.
    longFlac[8 + 13] = (char) ((longFlac[8 + 13] & 0xF0) | 0x00);
    // Writes the remaining 32 bits of the count, highest byte first: 16777217 is 01 00 00 01.
    for (int i = 0; i < 4; ++i)
        longFlac[8 + 14 + (size_t) i] = (char) ((16777217u >> (24 - 8 * i)) & 0xFF);

    const auto listing = with (R"(, "capabilities": {"assets": {"audio": ["a.flac", "b.flac"]}})");
    // Both entries use the same bytes under different names. Each stays below the 128 MB limit for
    // a single sound, and together they reach 128 MB + 8 bytes. The audio after the header is
    // still that of the short file, so the length has to be taken from the header.
    Manifest::AssetList two { { "a.flac", shared (longFlac) }, { "b.flac", shared (longFlac) } };
    juce::String error;
    EXPECT_EQ (parse (listing, error, 10, false, {}, &two), nullptr);
    EXPECT_EQ (error, "the bundled sounds decode to more than 128 MB together");
}

TEST (Manifest, CleanLine)
{
    // A max of 0 or below means no length limit, as the rows with 0 and -1 show.
    struct Case { juce::String text; int max; juce::String expected; };
    // Both are invisible or look like a space, but they are treated differently. The zero-width
    // joiner stays because emoji sequences need it; the no-break space becomes a plain space.
    const juce::String zwj = juce::String::charToString (0x200D), nbsp = juce::String::charToString (0xA0);
    // The second row fixes the order of steps: "a  b" shrinks to "a b", is cut to "a " at 2, and
    // the space this leaves at the end is removed. In the third row the marks go first, so the two
    // spaces they kept apart meet and become one.
    const Case cases[] = {
        { " a\t\tb ", 0, "a b" },
        { "a  b", 2, "a" },
        { "a" + rlm + " " + rlm + " b", 0, "a b" },
        { rlm + "x" + rlm, 0, "x" },
        { "line\r\nbreak" + nbsp + "here", 0, "line break here" },
        { "emoji" + zwj + "join", 0, "emoji" + zwj + "join" },
        { "abcdef", 3, "abc" },
        { "abc", -1, "abc" },
        { "\t \n", 0, "" },
    };
    for (auto& c : cases)
        EXPECT_EQ (cleanLine (c.text, c.max), c.expected) << c.text;
}

// cleanValue works through nested values, with a limit on text length as its second argument.
// Depth and list length have limits of their own, which protect against huge or endlessly nested
// input.
TEST (Manifest, CleanValueBoundsDepthAndSize)
{
    juce::String nested = "\"deep\"";
    for (int i = 0; i < 10; ++i)
        nested = "[" + nested + "]";
    // The text limit of 5 is longer than "deep", so it cannot be what removes the text. The depth
    // limit does that: what lies beyond it gives way to a null, while the outer arrays stay.
    const auto cleaned = Manifest::cleanValue (juce::JSON::parse (nested), 5, 0);
    EXPECT_EQ (juce::JSON::toString (cleaned, true), "[[[[[[[[[null]]]]]]]]]");

    juce::StringArray many;
    for (int i = 0; i < 300; ++i)
        many.add ("\"a\\tb long text\"");
    // Of 300 entries 256 are kept, and the rest are dropped without an error. The text limit of 4
    // turns "a b long text" into "a b ", and the space at the end is then removed.
    const auto list = Manifest::cleanValue (juce::JSON::parse ("[" + many.joinIntoString (",") + "]"), 4, 0);
    EXPECT_EQ (list.size(), 256);
    EXPECT_EQ (list[0].toString(), "a b");
    // A number is not text, so the limit of 4 leaves it as it was.
    EXPECT_EQ (Manifest::cleanValue (3.5, 4, 0), juce::var (3.5));
}

// utf8Text repairs outside bytes so that there is a text to work with, and isUtf8 says whether a
// repair was needed. Both run on the same bytes, since a caller may need either answer.
TEST (Manifest, OutsideBytesBecomeWellFormedText)
{
    const juce::String bad = juce::String::charToString (0xFFFD);
    struct Case { std::string bytes; juce::String text; bool wellFormed; };
    // Each bad byte becomes its own U+FFFD: the overlong pair gives two and the three-byte
    // surrogate gives three. The last row needs an explicit length, or the string would end at its
    // zero byte. A zero is valid UTF-8, so that row counts as well formed, but the text stops
    // before it.
    const Case cases[] = {
        { "plain", "plain", true },
        { "caf\xC3\xA9", juce::String::fromUTF8 ("caf\xC3\xA9"), true },
        { "a\xF3", "a" + bad, false },                               // cut off at the end
        { "\xC0\xAF", bad + bad, false },                            // overlong
        { "\xED\xA0\x80", bad + bad + bad, false },                  // a surrogate
        { "\xF4\x90\x80\x80", bad + bad + bad + bad, false },        // beyond U+10FFFF
        { std::string ("a\0b", 3), "a", true },
    };
    for (auto& c : cases)
    {
        EXPECT_EQ (ByteReading::utf8Text (c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ (ByteReading::isUtf8 (c.bytes.data(), c.bytes.size()), c.wellFormed) << c.bytes;
    }
}
