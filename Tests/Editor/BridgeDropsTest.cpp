// Sounds dropped on a plug-in screen's drop areas: the areas the page declares, what the page hears
// while a drag moves over them, and the sound that reaches the file slot.
#include "Container/ContainerTestKit.h"
#include "Editor/Bridge.h"
#include "Editor/ContainerEditor.h"

#include <cstdlib>

namespace
{
/** The recording test plug-in with `slots` file slots "s0".."s7" (2 s each), taking drops or not. */
juce::MemoryBlock dropPackage (const juce::String& id, int slots, bool drop)
{
    // The manifest is put together as JSON text, and writePackage checks the result: an empty
    // block fails the test here with the writer's own error, rather than later at load. Only
    // `drop` true adds the "drop" key, so a package without drops lacks the key altogether.
    Package package;
    package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("drop_feed.wasm"));
    juce::StringArray list;
    for (int i = 0; i < slots; ++i)
        list.add ("{\"id\": \"s" + juce::String (i) + "\", \"kind\": \"audio\", \"label\": \"Sound " + juce::String (i) + "\", \"maxSeconds\": 2}");
    const auto manifest = juce::JSON::parse ("{\"spec\": 0, \"id\": \"" + id + "\", \"name\": \"Drops\", \"type\": \"effect\","
                                             " \"params\": [{\"id\": 0, \"name\": \"X\"}], \"capabilities\": {\"files\": {\"slots\": ["
                                             + list.joinIntoString (", ") + "]" + (drop ? ", \"drop\": true" : "") + "}}}");
    juce::String error;
    auto bytes = PackageWriter::writePackage (package, manifest, true, error);
    EXPECT_FALSE (bytes.isEmpty()) << error;
    return bytes;
}

juce::File writeWav (const juce::File& file, int frames)
{
    juce::AudioBuffer<float> audio (1, frames);
    for (int i = 0; i < frames; ++i)
        audio.setSample (0, i, 0.25f * std::sin ((float) i * 0.05f));
    juce::WavAudioFormat wav;
    // The writer takes over the raw stream once it is created. Its destruction at the end of this
    // function completes the file, so callers get a readable mono 16-bit file at 48000 Hz. Length
    // in seconds is frames / 48000: 24000 frames give 0.5 s, well under the 2 s a slot takes.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
    EXPECT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (audio, 0, frames);
    return file;
}

// Keeps each event as one string, the name and its one-line payload, so that a test can compare a
// whole sequence, order and wording included, with a plain list.
struct Sink : Bridge::Sink
{
    juce::StringArray events;  // "name payload-json"
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        // State pushes are left out because the tests compare exact lists of drop events, and a
        // state event in between would break them.
        if (name != "state")
            events.add (name + " " + juce::JSON::toString (payload, true));
    }
    void pageReport (const juce::String&, const juce::String&) override {}
    // Hands over the events and leaves the list empty, so the next expectation sees only what came
    // after this call.
    juce::StringArray take() { return std::exchange (events, {}); }
};

juce::var area (const juce::String& id, double x, double y, double w, double h)
{
    return Bridge::makeObject ({ { "id", id }, { "x", x }, { "y", y }, { "w", w }, { "h", h } });
}

// dropAreas for slot 0 in the frame (100, 100, 300, 200).
juce::Array<juce::var> framed (juce::Array<juce::var> areas)
{
    // The arguments are the slot, then the frame's x, y, width and height, then the areas. The
    // list is wrapped in a var of its own so that it stays one sixth argument. The frame covers x
    // 100 to 400 and y 100 to 300, in the same coordinates as the areas.
    return { 0, 100, 100, 300, 200, juce::var (areas) };
}

class BridgeDropsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drop copies of this test live in a temporary folder of its own.
        ::setenv ("TMPDIR", TestSupport::makeTempDir ("tmp").getFullPathName().toRawUTF8(), 1);
        // Eight slots with drops declared are what the tests rely on when they name "s0" to "s7".
        // TMPDIR has to be set before anything asks for the drop folder.
        ASSERT_EQ (container.loadPackageBytes (dropPackage ("test.drops", 8, true), true), "");
        ContainerTestKit::runOneBlock (container);
    }
    void TearDown() override { ::unsetenv ("TMPDIR"); }

    // A copy of dropped files as the drop relay makes it: a folder of its own in the drop folder.
    juce::File copyFolder (const juce::String& name)
    {
        const auto folder = ContainerProcessor::dropFolder().getChildFile (name);
        EXPECT_TRUE (folder.createDirectory());
        return folder;
    }

    // Order matters: the bridge is built from the sink and the container, so it is declared last
    // and destroyed first, while both still exist.
    ContainerProcessor container { false, true };
    Sink sink;
    Bridge bridge { sink, container };
};
}

TEST (DropFileNames, SoundsAreKnownByTheirLastExtensionInAnyCase)
{
    // Only what follows the last dot of the file's own name counts. So "a.b.wav" passes,
    // "loop.wav.txt" fails, a dot in a folder's name does not help, and a bare "wav" has no
    // extension.
    const std::pair<const char*, bool> cases[] = {
        { "/a/Loop.WAV", true }, { "kick.wave", true }, { "x.Flac", true }, { "song.mp3", true }, { "a.b.wav", true },
        { "wav", false }, { "notes.txt", false }, { "loop.wav.txt", false }, { "loop.", false }, { "dir.wav/file", false },
        { "song.mp4", false }, { "", false },
    };
    for (const auto& [name, sound] : cases)
        EXPECT_EQ (isSoundFileName (name), sound) << name;
}

TEST_F (BridgeDropsTest, TenValidAreasKeepEightAndALaterAreaOfAnIdReplacesTheEarlier)
{
    juce::Array<juce::var> areas;
    // Eight areas 20 wide, each starting 30 after the one before, so there are gaps of 10 and none
    // overlap: s0 covers x 100 to 120, s7 covers 310 to 330.
    for (int i = 0; i < 8; ++i)
        areas.add (area ("s" + juce::String (i), 100 + 30 * i, 100, 20, 20));
    areas.add (area ("s0", 100, 200, 20, 20));  // s0 again, lower down
    areas.add (area ("s1", 130, 250, 20, 20));
    // Ten areas go in, but the last two reuse s0 and s1, so eight ids remain. The answer counts
    // the areas kept, not those sent.
    EXPECT_EQ (bridge.setDropAreas (framed (areas)), juce::var (8));
    EXPECT_EQ (bridge.dropAreaAt (105, 205)->id, "s0");
    EXPECT_FALSE (bridge.dropAreaAt (105, 105).has_value()) << "the earlier s0 is gone";
    EXPECT_EQ (bridge.dropAreaAt (135, 255)->id, "s1");
    // The point is (329.5, 119.5), half a unit inside the far corner of s7, which ends at 330 and
    // 120.
    EXPECT_EQ (bridge.dropAreaAt (100 + 30 * 7 + 19.5f, 119.5f)->id, "s7");
}

TEST_F (BridgeDropsTest, AreasAreClippedToTheFrameAndBadOnesAreLeftOut)
{
    const auto nan = std::nan ("");
    // The entries fail for different reasons: outside the frame, an unknown id, a coordinate that
    // is no number, no width, a negative height, text in place of a number, and an entry that is
    // no object. One bad entry must not cost the others their place.
    const juce::Array<juce::var> areas {
        area ("s0", 50, 120, 100, 40),        // its left half lies outside the frame: 50 wide
        area ("s1", 500, 120, 50, 50),        // wholly outside
        area ("nope", 200, 120, 20, 20),      // no such file slot
        area ("s2", nan, 120, 20, 20), area ("s3", 200, 120, 0, 20), area ("s4", 200, 120, 20, -5),
        Bridge::makeObject ({ { "id", "s5" }, { "x", "200" }, { "y", 120 }, { "w", 20 }, { "h", 20 } }),
        juce::var ("s6"),
    };
    EXPECT_EQ (bridge.setDropAreas (framed (areas)), juce::var (1));
    EXPECT_EQ (bridge.dropAreaAt (100, 130)->id, "s0");
    EXPECT_EQ (bridge.dropAreaAt (149.9f, 159.9f)->id, "s0");
    // The clipped s0 runs from x 100 to 150. The left edge belongs to it and the right edge does
    // not: 100 and 149.9 hit, 150 and 99.9 miss.
    EXPECT_FALSE (bridge.dropAreaAt (150, 130).has_value());
    EXPECT_FALSE (bridge.dropAreaAt (99.9f, 130).has_value());
}

TEST_F (BridgeDropsTest, RefusalsAndEmptyListsAnswerAsThePageIsTold)
{
    const juce::Array<juce::var> one { area ("s0", 120, 120, 20, 20) };
    ContainerProcessor noDrops (false, true);
    ASSERT_EQ (noDrops.loadPackageBytes (dropPackage ("test.nodrops", 1, false), true), "");
    Bridge plain (sink, noDrops);
    const auto nan = std::nan ("");
    // The cases also fix the order of the checks. An empty or absent list answers 0 even for slot
    // 9 or for a plug-in without drops, so a page can always clear its areas. With areas in the
    // list, the slot must be a whole number of a real slot, then drops must be declared, then the
    // frame must be usable.
    const struct
    {
        Bridge& to;
        juce::Array<juce::var> args;
        const char* answer;
    } cases[] = {
        { bridge, { 5, 100, 100, 300, 200, juce::var (one) }, R"({"error": "no such slot"})" },
        { bridge, { 0.5, 100, 100, 300, 200, juce::var (one) }, R"({"error": "no such slot"})" },
        { bridge, { "0", 100, 100, 300, 200, juce::var (one) }, R"({"error": "no such slot"})" },
        { plain, { 0, 100, 100, 300, 200, juce::var (one) }, R"x({"error": "this plugin did not declare drops (capabilities.files.drop)"})x" },
        { bridge, { 0, 100, 100, 0, 200, juce::var (one) }, R"({"error": "no frame"})" },
        { bridge, { 0, 100, 100, 300, 100000, juce::var (one) }, R"({"error": "no frame"})" },
        { bridge, { 0, nan, 100, 300, 200, juce::var (one) }, R"({"error": "no frame"})" },
        { bridge, { 0, "100", 100, 300, 200, juce::var (one) }, R"({"error": "no frame"})" },
        { bridge, { 0, 100, 100, 300, 200, juce::var (juce::Array<juce::var>()) }, "0" },
        { plain, { 0, 100, 100, 300, 200, juce::var (juce::Array<juce::var>()) }, "0" },
        { bridge, { 9, 100, 100, 300, 200, juce::var (juce::Array<juce::var>()) }, "0" },
        { bridge, { 0, 100, 100, 300, 200 }, "0" },
    };
    for (const auto& c : cases)
    {
        // Each case starts with one area in place; otherwise the check below would pass without
        // the call having cleared anything.
        ASSERT_EQ (bridge.setDropAreas (framed (one)), juce::var (1));
        EXPECT_EQ (juce::JSON::toString (c.to.setDropAreas (c.args), true), c.answer) << juce::JSON::toString (juce::var (c.args), true);
        // A call to `plain` says nothing about the areas of `bridge`, so only calls to `bridge`
        // are checked for having dropped them.
        if (&c.to == &bridge)
        {
            EXPECT_FALSE (bridge.hasScreenDropAreas()) << "every call replaces the areas";
        }
    }
}

TEST_F (BridgeDropsTest, AHoverIsToldOnlyWhenItChangesAndLeavingOnlyAfterOne)
{
    ASSERT_EQ (bridge.setDropAreas (framed ({ area ("s0", 120, 120, 50, 50) })), juce::var (1));
    // The area covers 120 to 170 both ways. The second hover has the same id and state as the
    // first and sends nothing; the third changes the state to refused. The return value tells
    // whether an area lies under the point, so it stays true for the refused file.
    EXPECT_TRUE (bridge.screenDragAt (true, 130, 130));
    EXPECT_TRUE (bridge.screenDragAt (true, 140, 140));
    EXPECT_TRUE (bridge.screenDragAt (false, 140, 140));  // a text file over the area
    EXPECT_FALSE (bridge.screenDragAt (false, 300, 250));
    // The drag has already moved off the area, so the move and this call together may send only
    // one empty event: five calls, three events.
    bridge.screenDragLeft();
    EXPECT_EQ (sink.take(), juce::StringArray ({ R"(screenDrop {"id": "s0", "state": "over"})", R"(screenDrop {"id": "s0", "state": "refused"})",
                                                 R"(screenDrop {"id": "", "state": ""})" }));
    EXPECT_TRUE (bridge.screenDragAt (true, 130, 130));
    bridge.screenDragLeft();
    // Nothing is hovered any more, so a second leave must stay silent.
    bridge.screenDragLeft();
    EXPECT_EQ (sink.take(), juce::StringArray ({ R"(screenDrop {"id": "s0", "state": "over"})", R"(screenDrop {"id": "", "state": ""})" }));
}

TEST_F (BridgeDropsTest, ASoundDroppedOnAnAreaReachesItsFileSlotAndItsCopyGoes)
{
    ASSERT_EQ (bridge.setDropAreas (framed ({ area ("s3", 120, 120, 50, 50) })), juce::var (1));
    const auto first = copyFolder ("first");
    const auto text = first.getChildFile ("notes.txt");
    ASSERT_TRUE (text.replaceWithText ("not a sound"));
    const auto wav = writeWav (first.getChildFile ("Loop.WAV"), 24000);
    // The text file comes first in the list and must not spoil the drop: the first usable sound is
    // the one taken. The folder goes along as the last argument, which makes the bridge
    // responsible for deleting it.
    EXPECT_TRUE (bridge.screenDrop ({ text.getFullPathName(), wav.getFullPathName() }, 130, 130, first));

    // A second drop while the first sound is read is refused at once; its copy goes.
    const auto second = copyFolder ("second");
    const auto other = writeWav (second.getChildFile ("other.wav"), 100);
    // True means that an area took the drop, not that the sound was accepted. The refusal comes
    // before the call returns, so the folder can be checked without pumping messages.
    EXPECT_TRUE (bridge.screenDrop ({ other.getFullPathName() }, 130, 130, second));
    EXPECT_FALSE (second.exists());
    EXPECT_TRUE (bridge.screenDragAt (true, 130, 130)) << "while reading, nothing is told";

    // Busy and refused are already in the list, so this waits for the third event, the end of the
    // reading. A hover event sent by the drag above would show up in the exact comparison below.
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return sink.events.size() >= 3; }, 20000));
    EXPECT_EQ (sink.take(), juce::StringArray ({
        R"(screenDrop {"id": "s3", "state": "busy"})",
        R"(screenDrop {"id": "s3", "state": "refused", "error": "Still reading the last sound. Try again in a moment."})",
        R"(screenDrop {"id": "s3", "state": "done", "info": {"name": "Loop.WAV", "seconds": 0.5, "channels": 1, "sampleRate": 48000.0}})" }));
    EXPECT_FALSE (first.exists()) << "the copy is deleted with everything in it";
    EXPECT_EQ (container.capsState (0)["slots"][3]["file"]["name"].toString(), "Loop.WAV");
}

TEST_F (BridgeDropsTest, WhatIsNotASoundIsRefusedAndADropBesideTheAreasIsLeftToTheWindow)
{
    ASSERT_EQ (bridge.setDropAreas (framed ({ area ("s0", 120, 120, 50, 50) })), juce::var (1));
    const auto copy = copyFolder ("copy");
    ASSERT_TRUE (copy.getChildFile ("notes.txt").replaceWithText ("x"));
    const auto wav = writeWav (copy.getChildFile ("loop.wav"), 100);
    // In order: a text file, a name without a full path, a path ending in .wav where no file
    // exists, and a missing file inside the folder. The right extension alone is not enough.
    const juce::StringArray notSounds[] = { { copy.getChildFile ("notes.txt").getFullPathName() }, { "loop.wav" },
                                            { copy.getFullPathName() + ".wav" }, { copy.getChildFile ("gone.wav").getFullPathName() } };
    // The empty folder argument means there is no copy to delete, so `copy` survives these
    // refusals for the checks below.
    for (const auto& files : notSounds)
        EXPECT_TRUE (bridge.screenDrop (files, 130, 130, {})) << files[0];
    for (const auto& event : sink.take())
        EXPECT_EQ (event, R"(screenDrop {"id": "s0", "state": "refused", "error": "That is not a sound the plugin can use. Drop a wav, flac or mp3 file."})");

    // The point (50, 50) lies outside the area. False hands the drop back to the caller, and the
    // folder with it, so the bridge must not delete it.
    EXPECT_FALSE (bridge.screenDrop ({ wav.getFullPathName() }, 50, 50, copy));
    EXPECT_TRUE (copy.exists()) << "a drop no area takes belongs to the editor";
    EXPECT_TRUE (bridge.screenDrop ({ copy.getChildFile ("notes.txt").getFullPathName() }, 130, 130, copy));
    EXPECT_FALSE (copy.exists()) << "a refused drop deletes its copy";
}

TEST_F (BridgeDropsTest, AreasAreForgottenOnceThePluginChanges)
{
    ASSERT_EQ (bridge.setDropAreas (framed ({ area ("s0", 120, 120, 50, 50) })), juce::var (1));
    // The new package declares drops and the same slot ids, so the areas can only go because the
    // plug-in changed, not because s0 no longer exists.
    ASSERT_EQ (container.loadPackageBytes (dropPackage ("test.drops.two", 8, true), true), "");
    EXPECT_FALSE (bridge.dropAreaAt (130, 130).has_value());
    EXPECT_FALSE (bridge.hasScreenDropAreas());
}

TEST_F (BridgeDropsTest, TheEditorDeletesTheCopyOfADropNobodyTakes)
{
    // This switch is static and so reaches beyond this editor. It is on only while the editor is
    // constructed and is put back at once.
    ContainerEditor::setWebViewsOffForTests (true);
    ContainerEditor editor (container);
    ContainerEditor::setWebViewsOffForTests (false);
    EXPECT_FALSE (editor.isInterestedInFileDrag ({})) << "no areas, and the page takes no files yet";

    const auto copy = copyFolder ("ignored");
    const auto wav = writeWav (copy.getChildFile ("loop.wav"), 100);
    editor.dropFiles ({ wav.getFullPathName() }, { 20.0f, 20.0f }, copy);
    EXPECT_FALSE (copy.exists());

    // The person's own files are never deleted.
    const auto own = writeWav (TestSupport::makeTempDir ("own").getChildFile ("own.wav"), 100);
    // Unlike dropFiles, this call names no copy folder, so there is nothing the editor may delete.
    editor.filesDropped ({ own.getFullPathName() }, 20, 20);
    EXPECT_TRUE (own.existsAsFile());
}

// Another account (or none) comes in: the areas of the last one's screen go, so a sound dropped there
// reaches no slot.
TEST_F (BridgeDropsTest, AnAccountChangeForgetsTheAreas)
{
    EXPECT_EQ (bridge.setDropAreas (framed ({ area ("s0", 120, 120, 20, 20) })), juce::var (1));
    ASSERT_TRUE (bridge.dropAreaAt (125, 125).has_value());
    // A fresh random id cannot match an account seen earlier, so this counts as a change.
    Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
    EXPECT_FALSE (bridge.hasScreenDropAreas());
    EXPECT_FALSE (bridge.dropAreaAt (125, 125).has_value());
    // The file is a readable sound of 0.1 s, so the false answer comes from the missing areas and
    // not from the file.
    EXPECT_FALSE (bridge.screenDrop ({ writeWav (copyFolder ("after").getChildFile ("a.wav"), 4800).getFullPathName() }, 125, 125, {}));
    // The resident account is static state that outlives the fixture, so it is signed out again
    // for the tests that follow.
    Account::setResident ({}, Account::signedOut);
}
