/*
 * Loads a small recording effect with one audio file slot and a storage quota, then checks what
 * reaches it, what is refused and what survives a restore. A dropped file is decoded apart from
 * the call, and its answer comes back through the message loop, so the tests pump that loop before
 * they look at the result. The module sees an accepted file after a reload, which takes effect
 * once an audio block has run. Storage calls answer at once, with an empty text for success and a
 * reason for refusal.
 */
#include "ContainerTestKit.h"
#include "Dsp/AudioDecode.h"
#include "Foundation/Account.h"

using namespace ContainerTestKit;

namespace
{
    /** The recording test plug-in with one file slot "loop" (at most maxSeconds) and storage. */
    juce::MemoryBlock feedPackage (const juce::String& id, int storageBytes, double maxSeconds = 2.0)
    {
        Package package;
        package.moduleBytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile ("slot_feed.wasm"));
        // The id goes into the JSON as it is, so it must not hold quotes or backslashes. Both
        // limits come from the caller: maxSeconds bounds the decoded sound and storageBytes the
        // stored JSON.
        const auto manifest = juce::JSON::parse (
            "{\"spec\": 0, \"id\": \"" + id + "\", \"name\": \"Feed\", \"type\": \"effect\","
            " \"params\": [{\"id\": 0, \"name\": \"X\"}], \"capabilities\": {"
            "\"files\": {\"slots\": [{\"id\": \"loop\", \"kind\": \"audio\", \"label\": \"Loop\", \"maxSeconds\": "
            + juce::String (maxSeconds) + "}], \"drop\": true}, \"storage\": {\"bytes\": " + juce::String (storageBytes) + "}}}");
        juce::String error;
        auto bytes = PackageWriter::writePackage (package, manifest, true, error);
        EXPECT_FALSE (bytes.isEmpty()) << error;
        return bytes;
    }

    juce::File writeWav (const juce::File& file, int frames, double rate = 48000.0)
    {
        juce::AudioBuffer<float> audio (1, frames);
        for (int i = 0; i < frames; ++i)
            audio.setSample (0, i, 0.25f * std::sin ((float) i * 0.05f));
        // A juce::FileOutputStream continues at the end of an existing file, so an old file has to
        // go first or the new WAV would be appended to it.
        file.deleteFile();
        juce::WavAudioFormat wav;
        // The writer takes over the stream once it is created. Its destructor completes the WAV
        // header and closes the file as this function returns, so the caller gets a file ready to
        // read.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 16, {}, 0));
        EXPECT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
        return file;
    }

    juce::String moduleRecord (ContainerProcessor& p, int slot)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (p.captureSlotState (slot, bytes));
        // The module's saved state is its own log of what it was given, so it can be searched as
        // text.
        return bytes.toString();
    }

    juce::var dropAndWait (ContainerProcessor& p, int slot, const juce::File& file, const juce::File& temporary = {})
    {
        juce::var answer;
        bool done = false;
        // The reply writes into locals of this function, so the loop is pumped here until it has
        // arrived. An empty temporary file means there is no copy to clean up.
        p.loadDroppedSound (slot, "loop", file, [&] (juce::var reply) { answer = reply; done = true; }, temporary);
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return done; }, 20000));
        return answer;
    }
}

TEST (FileSlots, ADroppedWavReachesTheModuleAfterTheReload)
{
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (feedPackage ("test.feed", 64), true), "");
    runOneBlock (p);

    // The colon and the single backslash in this name both come back as underscores in the answer.
    // 4800 frames at 48000 Hz make the 0.1 seconds expected below.
    const auto wav = writeWav (TestSupport::makeTempDir().getChildFile ("My loop: take\\2.wav"), 4800);
    const auto answer = dropAndWait (p, 0, wav);
    ASSERT_TRUE (answer.hasProperty ("ok")) << juce::JSON::toString (answer);
    EXPECT_EQ (answer["ok"]["name"].toString(), "My loop_ take_2.wav");
    EXPECT_DOUBLE_EQ ((double) answer["ok"]["seconds"], 0.1);
    EXPECT_EQ ((int) answer["ok"]["channels"], 1);
    EXPECT_TRUE (wav.existsAsFile());  // the person's own file is never deleted

    // The block lets the reloaded module take over; its record then names the file as frames x
    // channels @ sample rate.
    runOneBlock (p);
    EXPECT_TRUE (moduleRecord (p, 0).contains ("file 0 4800x1@48000")) << moduleRecord (p, 0);

    const auto caps = p.capsState (0);
    EXPECT_TRUE ((bool) caps["drop"]);
    EXPECT_EQ (caps["slots"][0]["file"]["name"].toString(), "My loop_ take_2.wav");
    // 32 points give 64 numbers, two for each point.
    EXPECT_EQ (p.capWaveform (0, "loop", 32).size(), 64u);

    // Clearing it once empties the slot; clearing an empty slot changes nothing.
    const int before = ContainerProbe::kept (p, 0).version;
    EXPECT_EQ (p.capClear (0, "loop"), "");
    EXPECT_EQ (p.capsState (0)["slots"][0]["file"], juce::var());
    EXPECT_EQ (p.capClear (0, "loop"), "");
    EXPECT_EQ (ContainerProbe::kept (p, 0).version, before + 1);
    EXPECT_EQ (p.capClear (0, "nope"), "this plugin has no file slot by that name");
    EXPECT_EQ (p.capClear (2, "loop"), "no such slot");
}

TEST (FileSlots, RefusedDropsAnswerTheirTextAndTemporaryCopiesStayInTheirFolder)
{
    ContainerProcessor p (false, true);
    // With a limit of 0.05 s a sound may have 2400 frames at 48000 Hz: the one of 48000 frames is
    // refused and those of 100 frames fit.
    ASSERT_EQ (p.loadPackageBytes (feedPackage ("test.feed", 64, 0.05), true), "");

    const auto notAudio = TestSupport::makeTempDir().getChildFile ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("this is not a sound"));
    EXPECT_TRUE (dropAndWait (p, 0, notAudio)["error"].toString().startsWith ("could not use that file: "));

    const auto tooLong = writeWav (TestSupport::makeTempDir().getChildFile ("long.wav"), 48000);
    EXPECT_TRUE (dropAndWait (p, 0, tooLong)["error"].toString().startsWith ("could not use that file: "));
    // Neither refused file has left anything in the slot.
    EXPECT_EQ (p.capsState (0)["slots"][0]["file"], juce::var());

    // A "temporary" file outside the drop folder is the person's own: it stays.
    const auto outside = writeWav (TestSupport::makeTempDir().getChildFile ("keep.wav"), 100);
    dropAndWait (p, 0, outside, outside);
    EXPECT_TRUE (outside.existsAsFile());
    bool answered = false;
    // A wrong slot number is answered before the call returns, so no pumping is needed. This early
    // way out must also leave the outside file alone.
    p.loadDroppedSound (3, "loop", outside, [&] (juce::var reply) { answered = reply["error"] == juce::var ("no such slot"); }, outside);
    EXPECT_TRUE (answered);
    EXPECT_TRUE (outside.existsAsFile());

    // A copy in the drop folder is deleted once used.
    ASSERT_TRUE (ContainerProcessor::dropFolder().createDirectory());
    const auto copy = writeWav (ContainerProcessor::dropFolder().getChildFile ("copy.wav"), 100);
    ASSERT_TRUE (dropAndWait (p, 0, copy, copy).hasProperty ("ok"));
    EXPECT_FALSE (copy.existsAsFile());

    // So is a folder of copies, with everything in it, also when the container is gone by then.
    const auto folder = ContainerProcessor::dropFolder().getNonexistentChildFile ("drop", "", false);
    ASSERT_TRUE (folder.createDirectory());
    const auto inFolder = writeWav (folder.getChildFile ("a.wav"), 100);
    ASSERT_TRUE (folder.getChildFile ("b.txt").replaceWithText ("x"));
    {
        ContainerProcessor gone (false, true);
        ASSERT_EQ (gone.loadPackageBytes (feedPackage ("test.feed", 64, 0.05), true), "");
        // The container is destroyed right after this call, while the drop may still be under way.
        // The reply captures nothing, so it does not depend on anything in this block.
        gone.loadDroppedSound (0, "loop", inFolder, [] (juce::var) {}, folder);
    }
    // The whole folder has to go, including b.txt, which was never loaded.
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return ! folder.exists(); }, 20000));
}

TEST (FileSlots, ADropFollowsItsPluginOrAnswersThatItLeft)
{
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (feedPackage ("test.feed", 64), true), "");
    const auto wav = writeWav (TestSupport::makeTempDir().getChildFile ("a.wav"), 480);

    juce::var answer;
    bool done = false;
    p.loadDroppedSound (0, "loop", wav, [&] (juce::var reply) { answer = reply; done = true; }, {});
    // Index 0 still holds the same package; just its number has changed. The drop must therefore
    // find its plugin by that number, not by its place in the rack.
    ContainerProbe::setSlotNumber (p, 0, 77);  // the plug-in left the rack before the decode ended
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return done; }, 20000));
    EXPECT_EQ (answer["error"].toString(), "that plugin is no longer in the rack");
}

TEST (FileSlots, StorageCountsTheWholeObjectAgainstTheQuota)
{
    ContainerProcessor p (false, true);
    // The quota of 24 bytes is measured on the JSON text of the whole object, with its braces,
    // quotes, keys and separators. The numbers beside the calls are the length each call would
    // lead to.
    ASSERT_EQ (p.loadPackageBytes (feedPackage ("test.feed", 24), true), "");

    EXPECT_EQ (p.capStoreSet (0, "a", 1), "");                         // {"a": 1}  8
    EXPECT_EQ (p.capStoreSet (0, "b", "xyz"), "");                     // {"a": 1, "b": "xyz"}  20
    EXPECT_EQ (p.capStoreSet (0, "c", 12), "over this plugin's storage quota");  // 29
    EXPECT_EQ (p.capStoreSet (0, "b", "xyzabc01"), "over this plugin's storage quota");  // 25
    EXPECT_EQ (p.capStoreSet (0, "b", "xyzabc0"), "");                 // exactly 24
    // The two refused calls have left no trace: there is no "c", and "b" holds the last value that
    // fitted.
    EXPECT_EQ (CapStore::toJson (p.storageValues (0)), R"({"a": 1, "b": "xyzabc0"})");
    // A void value removes the key, while an undefined one is refused further down.
    EXPECT_EQ (p.capStoreSet (0, "a", juce::var()), "");               // 16
    EXPECT_EQ (ContainerProbe::kept (p, 0).storageLength, 16);
    // The value is counted as the container writes it, "[1, 2]" with a space: 16 + 7 for the
    // separator and key + 6 = 29.
    EXPECT_EQ (p.capStoreSet (0, "a", juce::JSON::parse ("[1,2]")), "over this plugin's storage quota");  // 29
    EXPECT_EQ (p.capStoreSet (0, "a", 1), "");                         // 24, after the existing key
    // Removing "a" and setting it again moves it behind "b", since the keys keep the order in
    // which they were added.
    EXPECT_EQ (CapStore::toJson (p.storageValues (0)), R"({"b": "xyzabc0", "a": 1})");

    juce::MemoryBlock binary ("ab", 2);
    // Each of these fails before the quota matters: by the form of its key, by a value JSON cannot
    // hold, or by a prefix this plugin may not use.
    const struct { juce::String key; juce::var value; juce::String text; } refused[] = {
        { "Gain", 1, "keys are 1 to 64 of a-z 0-9 : _ -" },
        { "../x", 1, "keys are 1 to 64 of a-z 0-9 : _ -" },
        { "k", juce::var (binary), "values must be JSON" },
        { "k", juce::var::undefined(), "values must be JSON" },
        { "global:k", 1, "plugin-wide settings need a plugin from the marketplace" },
    };
    for (const auto& c : refused)
        EXPECT_EQ (p.capStoreSet (0, c.key, c.value), c.text) << c.key;
    EXPECT_EQ (p.capStoreSet (1, "a", 1), "no such slot");
    EXPECT_FALSE ((bool) p.capsState (0)["global"]);

    // The new plugin declares no storage, so neither the old values nor the right to store carry
    // over to it.
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_EQ (p.capStoreSet (0, "a", 1), "this plugin did not declare storage");
    EXPECT_TRUE (p.capsState (0).isVoid());
}

TEST (FileSlots, RestoredCapsKeepWhatLoadsAndMarkWhatIsMissing)
{
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (feedPackage ("test.feed", 64), true), "");

    DecodedAudio audio;
    audio.channels = 1;
    audio.frames = 4800;
    audio.sampleRate = 48000.0;
    audio.samples.assign (4800, 0.1f);
    juce::String error;
    // Keeps the sound and returns the key under which it can be found again; the XML below refers
    // to it by that key.
    const auto kept = CapStore::keepAudio (audio, error);
    ASSERT_TRUE (kept.isNotEmpty()) << error;

    const auto xml = juce::parseXML (
        "<SLOT mid=\"test.feed\">"
        "<FILE slot=\"loop\" sha=\"" + kept + "\" name=\"kept\" seconds=\"9\" channels=\"2\" rate=\"44100\"/>"
        "<FILE slot=\"gone\" sha=\"" + juce::String::repeatedString ("0", 64) + "\" name=\"gone\" seconds=\"1.5\" channels=\"5\" rate=\"1e9\"/>"
        "<FILE slot=\"../bad\" sha=\"" + kept + "\"/>"
        "<STORE>{\"x\": 1, \"global:y\": 2, \"Bad\": 3}</STORE>"
        "<ENGINE>" + juce::Base64::toBase64 ("engine", 6) + "</ENGINE></SLOT>");
    ASSERT_NE (xml, nullptr);
    // The first entry has false figures for a sound that is kept, the second names one that is
    // not, and the third has a slot name that is not allowed.
    p.readCapsXml (0, *xml);

    const auto& data = ContainerProbe::kept (p, 0);
    // The entry "../bad" is dropped for its name, although its sound exists.
    ASSERT_EQ (data.pickedFiles.size(), 2u);
    const auto& loop = data.pickedFiles.at ("loop");
    EXPECT_FALSE (loop.missing);
    // The figures come from the kept sound, not from the XML, which claimed 9 seconds and 2
    // channels.
    EXPECT_DOUBLE_EQ (loop.seconds, 0.1);
    EXPECT_EQ (loop.channels, 1);
    const auto& gone = data.pickedFiles.at ("gone");
    EXPECT_TRUE (gone.missing);
    // With no sound to read, the figures from the XML are used but limited: 5 channels become 2,
    // and a rate of 1e9 becomes 192000.
    EXPECT_EQ (gone.channels, 2);
    EXPECT_DOUBLE_EQ (gone.sampleRate, 192000.0);
    // Restored keys are filtered one by one: the capital in "Bad" and the prefix "global:" rule
    // those two out, and "x" stays.
    EXPECT_EQ (CapStore::toJson (data.storage), R"({"x": 1})");
    EXPECT_EQ (data.engineBytes.toString(), "engine");
    EXPECT_TRUE (data.stateRestored);
    // A missing file is reported by name and mark alone, without its length or format.
    EXPECT_EQ (juce::JSON::toString (ContainerProcessor::pickedFileJson (gone), true), R"({"name": "gone", "missing": true})");
}
