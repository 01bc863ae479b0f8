// Values a package hands to the DSP and to presets, asset bytes, and the sound and controls prints.
#include "Packages/Manifest.h"
#include "Packages/PackageReader.h"
#include "PackageTestKit.h"

using namespace PackageTestKit;

namespace
{
// Makes a choice parameter with labels "l0", "l1" and so on. Its max is the last label's index, so
// three labels give max 2; min keeps the value a new Param has.
Package::Param choice (int labels)
{
    Package::Param p;
    for (int i = 0; i < labels; ++i)
        p.labels.push_back ("l" + juce::String (i));
    p.max = (float) labels - 1.0f;
    return p;
}

// Answers null after a failed read, with the reader's text in the test log. An ASSERT cannot stand
// in a function that returns a value, so callers must check the pointer before they use it.
std::shared_ptr<const Package> readZip (const std::vector<ZipEntry>& entries)
{
    juce::String error;
    auto pkg = PackageReader::readPackage (blockOf (makeZip (entries)), error);
    EXPECT_NE (pkg, nullptr) << error;
    return pkg;
}

/** A package with two parameters, one sound and one picture; edit changes what the test varies. */
std::shared_ptr<const Package> printed (std::function<void (std::string& manifest, std::vector<ZipEntry>&)> edit = {})
{
    std::string manifest = R"({"spec": 0, "id": "print.me", "name": "Print Me", "params": [)"
                           R"({"id": 0, "name": "Gain", "min": -60, "max": 12, "default": 0, "transform": "dbToGain"},)"
                           R"({"id": 1, "name": "Mode", "labels": ["soft", "hard"]}],)"
                           R"( "capabilities": {"assets": {"audio": ["kick.wav"], "images": ["bg.png"]}}})";
    std::vector<ZipEntry> entries;
    // The order matters to the edits: while edit runs, index 0 is the sound and index 1 the
    // picture.
    entries.push_back (entry ("assets/kick.wav", readAsset ("mono16.wav")));
    entries.push_back (entry ("assets/bg.png", readAsset ("plain.png")));
    if (edit)
        edit (manifest, entries);
    // Built after edit has run, so that a changed manifest text gets into the package, and put in
    // front of the assets.
    entries.insert (entries.begin(), { entry ("manifest.json", manifest, 8), entry ("dsp.wasm", moduleBytes(), 8) });
    return readZip (entries);
}

// Changes the first match. A text that is not found fails the test, since an edit that did nothing
// would make a "must not change" case pass for no reason.
void replace (std::string& s, const std::string& from, const std::string& to)
{
    const auto at = s.find (from);
    ASSERT_NE (at, std::string::npos) << from;
    s.replace (at, from.size(), to);
}
}

TEST (PackageValues, EngineValues)
{
    Package::Param db;
    db.transform = Package::Transform::dbToGain;
    db.min = -100.0f;
    db.max = 12.0f;
    Package::Param plain;
    plain.min = -5.0f;
    plain.max = 5.0f;

    struct Case { const Package::Param* param; float x; float expected; };
    const auto three = choice (3);
    // A choice rounds to the nearest index and is held in range: 1.5 gives 2 and 7 gives 2. For
    // dbToGain, -6 gives 10^(-6/20) = 0.501187, while the minimum and anything below it give true
    // zero. A plain parameter passes through.
    const Case cases[] = {
        { &three, -0.4f, 0.0f }, { &three, 1.5f, 2.0f }, { &three, 7.0f, 2.0f }, { &three, 0.49f, 0.0f },
        { &db, 0.0f, 1.0f }, { &db, -6.0f, 0.501187f }, { &db, -100.0f, 0.0f }, { &db, -120.0f, 0.0f },
        { &plain, -3.25f, -3.25f },
    };
    for (auto& c : cases)
        EXPECT_NEAR (c.param->engineValue (c.x), c.expected, 1e-5f) << c.x;

    // Only the minimum is silence: -99.9 dB is still a gain of about 0.00001.
    EXPECT_GT (db.engineValue (-99.9f), 0.0f);
}

TEST (PackageValues, InitialValuesClampAndRound)
{
    juce::String error;
    auto pkg = Manifest::parse (R"({"spec": 0, "id": "v", "name": "V", "params": [)"
                                R"({"id": 0, "name": "A", "min": 0, "max": 1, "default": 0.25},)"
                                R"({"id": 1, "name": "B", "labels": ["x", "y", "z"], "default": 1.4},)"
                                R"({"id": 2, "name": "C", "min": -1, "max": 1, "default": 0.5}]})",
                                10, false, {}, error, nullptr);
    ASSERT_NE (pkg, nullptr) << error;

    // Without a preset the defaults count, and the choice default 1.4 rounds to index 1.
    EXPECT_EQ (pkg->initialValues (nullptr), (std::vector<float> { 0.25f, 1.0f, 0.5f }));

    Package::Preset preset;
    // For an id given twice the later value wins, so 0.75 replaces 5.0. 1.6 rounds to 2, NaN
    // leaves the default 0.5, and id 9, which no parameter has, is ignored.
    preset.values = { { 0, 5.0 }, { 1, 1.6 }, { 2, std::nan ("") }, { 0, 0.75 }, { 9, 1.0 } };
    EXPECT_EQ (pkg->initialValues (&preset), (std::vector<float> { 0.75f, 2.0f, 0.5f }));

    // Alone, 5.0 is held to the maximum of 1.
    preset.values = { { 0, 5.0 } };
    EXPECT_EQ (pkg->initialValues (&preset)[0], 1.0f);
}

TEST (PackageValues, AssetBytesNeverNull)
{
    Package::Asset none;
    EXPECT_EQ (packageEntryBytes (none).getSize(), 0u);
    // Two assets without bytes answer the same empty block, so the reference does not point into
    // either asset.
    EXPECT_EQ (&packageEntryBytes (none), &packageEntryBytes (Package::Asset()));

    Package::Asset some;
    some.bytes = std::make_shared<const juce::MemoryBlock> ("abc", 3);
    // The address shows that the asset's own block is answered, not a copy.
    EXPECT_EQ (&packageEntryBytes (some), some.bytes.get());
}

TEST (PackageValues, PrintsFollowSoundAndControlsOnly)
{
    auto base = printed();
    ASSERT_NE (base, nullptr);
    const auto prints = base->fingerprints();
    EXPECT_EQ (prints["sound"].toString().length(), 64);
    EXPECT_EQ (prints["controls"].toString().length(), 64);
    EXPECT_TRUE (prints["sound"].toString().containsOnly ("0123456789abcdef"));

    struct Case { const char* what; std::function<void (std::string&, std::vector<ZipEntry>&)> edit; bool soundChanges, controlsChanges; };
    // An asset's file name stands in both the manifest and the zip, so those edits change both to
    // keep the package readable. The flipped sound byte needs no more, because makeZip takes the
    // CRC after the edit.
    const Case cases[] = {
        { "the plug-in's name", [] (auto& m, auto&) { replace (m, "Print Me", "Renamed"); }, false, false },
        { "the plug-in's id", [] (auto& m, auto&) { replace (m, "print.me", "other.id"); }, false, false },
        { "the picture", [] (auto& m, auto& e) { replace (m, "bg.png", "bg.jpg"); e[1] = entry ("assets/bg.jpg", readAsset ("plain.jpg")); }, false, false },
        { "the entry order", [] (auto&, auto& e) { std::swap (e[0], e[1]); }, false, false },
        { "a parameter's name", [] (auto& m, auto&) { replace (m, "\"Gain\"", "\"Level\""); }, false, true },
        { "a parameter's range", [] (auto& m, auto&) { replace (m, "\"max\": 12", "\"max\": 24"); }, false, true },
        { "a choice label", [] (auto& m, auto&) { replace (m, "\"hard\"", "\"loud\""); }, false, true },
        { "one byte of the sound",
          [] (auto&, auto& e) { e[0].data[e[0].data.size() - 1] ^= 1; }, true, false },
        { "the sound's name", [] (auto& m, auto& e) { replace (m, "kick.wav", "kick2.wav"); e[0].name = "assets/kick2.wav"; }, true, false },
    };
    for (auto& c : cases)
    {
        auto other = printed (c.edit);
        ASSERT_NE (other, nullptr) << c.what;
        const auto p = other->fingerprints();
        // Comparing with the expected flag catches a print that changes when it should not as well
        // as one that stays when it should change.
        EXPECT_EQ (p["sound"] != prints["sound"], c.soundChanges) << c.what;
        EXPECT_EQ (p["controls"] != prints["controls"], c.controlsChanges) << c.what;
    }
}

TEST (PackageValues, PrintsOfAPackageWithoutModule)
{
    Package empty;
    EXPECT_TRUE (empty.fingerprints().isVoid());
}
