// Decoding a package's bundled sounds (from the sox/flac corpus) and handing sounds, picked files and
// saved state to a real module, which records what it received.
#include "Dsp/Feeding.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <cstring>

namespace
{
juce::File corpus (const juce::String& name) { return TestSupport::suiteBinaryDir().getChildFile ("audio/" + name); }

// checkAsset fills asset.info from the stripped bytes, and decodeAsset later works from those
// recorded facts. The check is an EXPECT because gtest's ASSERT macros need a void function, so a
// failed check is reported and the asset is still returned.
Package::Asset assetFrom (const juce::String& name, const juce::MemoryBlock& bytes)
{
    Package::Asset asset;
    asset.name = name;
    asset.kind = AssetKind::audio;
    // Packages carry their sounds without metadata.
    const auto stripped = stripAssetMetadata (name, bytes);
    asset.bytes = std::make_shared<juce::MemoryBlock> (stripped);
    EXPECT_EQ (PackageAssets::checkAsset (name, static_cast<const juce::uint8*> (stripped.getData()), stripped.getSize(),
                                          asset.info), "")
        << name;
    return asset;
}

Package::Asset corpusAsset (const juce::String& file) { return assetFrom (file, TestSupport::readBinary (corpus (file))); }

// A package listing the given corpus files as its bundled sounds.
Package packageWith (const juce::StringArray& files, const juce::String& sha)
{
    Package package;
    package.sha = sha;
    package.capabilities.hasAssets = ! files.isEmpty();
    // The name list and the assets grow together, so sound i of the capabilities is asset i.
    for (const auto& file : files)
    {
        package.capabilities.audio.push_back (file);
        package.assets.push_back (corpusAsset (file));
    }
    return package;
}

// The same with file slots and a store of storageBytes.
Package packageWithSlots (const juce::StringArray& files, size_t slots, int storageBytes)
{
    // The sha is left empty, so sounds decoded for these packages are not shared between tests.
    auto package = packageWith (files, {});
    package.capabilities.hasFiles = true;
    package.capabilities.fileSlots.resize (slots);
    package.capabilities.hasStorage = true;
    package.capabilities.storageBytes = storageBytes;
    return package;
}

// Reference samples of a corpus case as floats (the .raw beside it).
std::vector<float> reference (const juce::String& name, int bits, bool isFloat)
{
    const auto raw = TestSupport::readBinary (corpus (name + ".raw"));
    const auto* in = static_cast<const uint8_t*> (raw.getData());
    const int width = isFloat ? 4 : bits / 8;
    std::vector<float> out;
    for (size_t at = 0; at + (size_t) width <= raw.getSize(); at += (size_t) width)
    {
        // Puts the little-endian bytes together from the highest down: 00 00 80 in a 24-bit file
        // gives 0x800000.
        uint32_t u = 0;
        for (int i = width - 1; i >= 0; --i)
            u = (u << 8) | in[at + (size_t) i];
        if (isFloat)
        {
            float f;
            std::memcpy (&f, &u, 4);
            out.push_back (f);
        }
        else
        {
            // Moves the sample's sign bit to bit 31 so that the signed shift back copies it
            // downwards. For 24 bits the shift is 8: 0x800000 becomes 0x80000000, shifts back to
            // -8388608 and divided by 2^23 gives -1.0. The divisor starts from 1LL because 2^31,
            // needed for 32 bits, does not fit an int.
            const int shift = 32 - bits;
            out.push_back ((float) ((double) ((int32_t) (u << shift) >> shift) / (double) (1LL << (bits - 1))));
        }
    }
    return out;
}

// A module loaded from the suite's folder and reset to 48 kHz, ready to be fed. A failed load is
// reported with EXPECT, as a constructor cannot use ASSERT, and the test goes on.
struct Loaded
{
    WasmDsp dsp;

    explicit Loaded (const juce::String& module)
    {
        const auto bytes = TestSupport::readBinary (TestSupport::suiteBinaryDir().getChildFile (module + ".wasm"));
        EXPECT_TRUE (dsp.load (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize())) << dsp.lastError();
        dsp.reset (48000.0f);
    }

    // What the module recorded, one event a line.
    juce::String record()
    {
        // The test modules give their record out through the saved-state call, so reading the
        // state shows what arrived and in which order. A negative size means the call failed; the
        // reason is then put in the text, where a failing comparison prints it.
        std::vector<char> text (8192);
        const int size = dsp.readState (text.data(), (int) text.size());
        return size < 0 ? juce::String ("no record: ") + dsp.stateReason() : juce::String (text.data(), (size_t) size);
    }
};

// Silent after its first sample, which serves as a mark to look for in the module's record. frames
// must be at least 1, because samples[0] is written.
std::shared_ptr<const DecodedAudio> pickedSound (int frames, float first)
{
    auto audio = std::make_shared<DecodedAudio>();
    audio->frames = frames;
    audio->channels = 1;
    audio->sampleRate = 22050.0;
    audio->samples.assign ((size_t) frames, 0.0f);
    audio->samples[0] = first;
    return audio;
}

// The terminating zero is left out, so "hello" is a state of 5 bytes.
juce::MemoryBlock stateOf (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); }
}

TEST (Feeding, BundledSoundsDecodeLikeTheirReferences)
{
    struct Case { const char* name; const char* ext; int bits; bool isFloat; };
    for (const auto& c : { Case { "wav_s16_stereo_44k", "wav", 16, false }, Case { "wav_s24_stereo_48k", "wav", 24, false },
                           Case { "wav_s32_stereo_96k", "wav", 32, false }, Case { "wav_f32_stereo_44k", "wav", 32, true },
                           Case { "flac_s16_l5", "flac", 16, false }, Case { "flac_s24_l8", "flac", 24, false } })
    {
        const auto asset = corpusAsset (juce::String (c.name) + "." + c.ext);
        DecodedAudio out;
        ASSERT_EQ (AudioDecode::decodeAsset (asset, out, 5000.0), "") << c.name;
        const auto expected = reference (c.name, c.bits, c.isFloat);
        EXPECT_EQ (out.channels, 2) << c.name;
        EXPECT_EQ ((int64_t) out.frames, asset.info.frames) << c.name;
        ASSERT_EQ (out.samples.size(), expected.size()) << c.name;
        // Compared without a tolerance: WAV and FLAC are lossless, so a decode has to give the
        // reference samples exactly.
        EXPECT_EQ (out.samples, expected) << c.name;
    }
}

TEST (Feeding, RecordedFactsLimitAndCheckTheDecode)
{
    // A 24-bit WAV whose recorded frame count is smaller than its data decodes only those frames.
    auto wav = corpusAsset ("wav_s24_stereo_48k.wav");
    wav.info.frames = 100;
    DecodedAudio out;
    ASSERT_EQ (AudioDecode::decodeAsset (wav, out, 5000.0), "");
    EXPECT_EQ (out.frames, 100);
    EXPECT_EQ (out.samples.size(), 200u);

    // The byte is added after the facts were recorded from the whole file, so header and frames
    // agree and the extra byte is the one thing left to refuse.
    auto flacTrailing = assetFrom ("t.flac", TestSupport::readBinary (corpus ("flac_s16_l5.flac")));
    auto trailing = *flacTrailing.bytes;
    trailing.append ("x", 1);
    flacTrailing.bytes = std::make_shared<juce::MemoryBlock> (trailing);

    // The next three start as copies of the shortened wav and change one fact each, which ties
    // each text to one cause. A recorded count of 0 frames is refused as too long.
    auto notSound = wav;
    notSound.kind = AssetKind::image;
    auto tooLong = wav;
    tooLong.info.frames = 0;
    auto unknown = wav;
    unknown.info.format = "ogg";
    auto lying = corpusAsset ("flac_s16_l5.flac");
    // The file itself is 44100 Hz, so the recorded rate and the decoded one disagree.
    lying.info.sampleRate = 48000.0;

    struct Case { const Package::Asset* asset; const char* expected; };
    for (const auto& c : { Case { &flacTrailing, "asset \"t.flac\" has bytes after its last frame" },
                           Case { &notSound, "asset \"wav_s24_stereo_48k.wav\" is not a sound" },
                           Case { &tooLong, "asset \"wav_s24_stereo_48k.wav\" is too long" },
                           Case { &unknown, "asset \"wav_s24_stereo_48k.wav\" is in an unknown format" },
                           Case { &lying, "asset \"flac_s16_l5.flac\" does not decode to what its header says" } })
        EXPECT_EQ (AudioDecode::decodeAsset (*c.asset, out, 5000.0), c.expected);
}

TEST (Feeding, SlotsLoadingOnePackageShareItsSounds)
{
    const juce::String sha = juce::String::repeatedString ("ab", 32);
    const auto package = packageWith ({ "wav_s16_stereo_44k.wav", "flac_s16_l5.flac" }, sha);
    juce::String error;
    auto first = AudioDecode::decodeBundledSounds (package, error, 0);
    ASSERT_NE (first, nullptr) << error;
    EXPECT_EQ (first->size(), 2u);
    auto second = AudioDecode::decodeBundledSounds (package, error, 0);
    // Compares the pointers: the second call hands back the first call's sounds, not equal copies.
    EXPECT_EQ (first, second);

    // A weak pointer does not keep the sounds alive, so its expiring after both resets shows that
    // nothing else holds on to them.
    std::weak_ptr<const AudioDecode::BundledSounds> watch = first;
    first.reset();
    second.reset();
    EXPECT_TRUE (watch.expired());
    auto again = AudioDecode::decodeBundledSounds (package, error, 0);
    ASSERT_NE (again, nullptr);

    // Without a sha nothing is shared.
    const auto unnamed = packageWith ({ "wav_s16_stereo_44k.wav" }, {});
    // Both results live until the end of the full expression, so the second cannot get the first
    // one's address by reuse.
    EXPECT_NE (AudioDecode::decodeBundledSounds (unnamed, error, 0), AudioDecode::decodeBundledSounds (unnamed, error, 0));

    auto missing = package;
    missing.capabilities.audio.push_back ("gone.wav");
    // Cleared because again still holds sounds under this sha, and a shared result would hide the
    // missing asset.
    missing.sha = {};
    EXPECT_EQ (AudioDecode::decodeBundledSounds (missing, error, 0), nullptr);
    EXPECT_EQ (error, "asset \"gone.wav\" is missing");
    // A deadline of 0 means none, while one already 1 ms past stops the decode before the missing
    // name is reported, hence the other text.
    EXPECT_EQ (AudioDecode::decodeBundledSounds (missing, error, juce::Time::getMillisecondCounterHiRes() - 1), nullptr);
    EXPECT_EQ (error, "the bundled sounds took too long to decode (over 5 s)");
}

TEST (Feeding, ModuleGetsSoundsThenFilesThenState)
{
    const auto package = packageWithSlots ({ "wav_s16_stereo_44k.wav", "flac_s16_l5.flac" }, 3, 16);
    juce::String error;
    const auto sounds = AudioDecode::decodeBundledSounds (package, error, 0);
    ASSERT_NE (sounds, nullptr) << error;
    // Slot 0 is empty, so the record below goes from assets_done straight to file 1.
    const AudioDecode::PickedFiles files { nullptr, pickedSound (300, 0.5f), pickedSound (10, 0.25f) };
    const auto state = stateOf ("hello");

    Loaded loaded ("feed");
    std::vector<juce::String> notes;
    juce::String stateNote;
    ASSERT_EQ (AudioDecode::feedBundledSounds (loaded.dsp, package, sounds.get(), &files, &state, &notes, &stateNote, 0), "");
    const auto& s0 = *(*sounds)[0];
    const auto& s1 = *(*sounds)[1];
    const auto lines = juce::StringArray::fromLines (loaded.record().trimEnd());
    ASSERT_EQ (lines.size(), 6) << loaded.record();
    EXPECT_TRUE (lines[0].startsWith ("sound 0 " + juce::String (s0.frames) + "x2@44100 #"));
    EXPECT_TRUE (lines[1].startsWith ("sound 1 " + juce::String (s1.frames) + "x2@44100 #"));
    EXPECT_NE (lines[0].fromFirstOccurrenceOf ("#", false, false), lines[1].fromFirstOccurrenceOf ("#", false, false));
    EXPECT_EQ (lines[2], "assets_done");
    // A first sample of 0.5 shows up as #500 and one of 0.25 as #250, so each file reached its own
    // slot.
    EXPECT_EQ (lines[3], "file 1 300x1@22050 #500");
    EXPECT_EQ (lines[4], "file 2 10x1@22050 #250");
    EXPECT_EQ (lines[5], "state 5 hello");
    // One note for each of the three slots, the empty one included, and all blank because nothing
    // went wrong.
    EXPECT_EQ (notes, std::vector<juce::String> (3));
    EXPECT_EQ (stateNote, "");
}

TEST (Feeding, HandOverProblemsFailTheLoadOrLeaveNotes)
{
    const juce::String noRoom = "the plugin has no room for its bundled sound \"wav_s16_stereo_44k.wav\" (raise memoryKB in the manifest)";
    // One slot and a store of 4 bytes, so "abcd" just fits and "abcde" is one byte over.
    const auto package = packageWithSlots ({ "wav_s16_stereo_44k.wav" }, 1, 4);
    juce::String error;
    const auto sounds = AudioDecode::decodeBundledSounds (package, error, 0);
    ASSERT_NE (sounds, nullptr);
    const AudioDecode::BundledSounds tooFew;
    const AudioDecode::PickedFiles picked { pickedSound (4, 0.0f) };
    const AudioDecode::PickedFiles tooLongForIt { pickedSound (300000, 0.0f) };
    const auto fits = stateOf ("abcd");
    const auto tooBig = stateOf ("abcde");

    // One hand-over and what should come of it. noRoomParam and spin go to the module's parameters
    // 1 and 2, and deadlineFromNow is in milliseconds, with 0 for no deadline. An empty failure
    // means the load goes through; only then are the notes and the end of the record compared.
    struct Case
    {
        const char* module;
        int noRoomParam, spin;
        const AudioDecode::BundledSounds* sounds;
        const AudioDecode::PickedFiles* files;
        const juce::MemoryBlock* state;
        double deadlineFromNow;
        juce::String failure, fileNote, stateNote, recordEnd;
    };
    // Trouble with the bundled sounds or the time fails the load, while a refused file or state
    // leaves a note and the rest is still handed over. With the state too big the record therefore
    // ends with the file's line.
    const Case cases[] = {
        { "feed", 0, 0, sounds.get(), &picked, &fits, 0, {}, {}, {}, "state 4 abcd" },
        { "feed", 1, 0, sounds.get(), &picked, &fits, 0, noRoom, {}, {}, {} },
        { "feed", 0, 0, &tooFew, &picked, &fits, 0, "the bundled sounds could not be read", {}, {}, {} },
        { "feed", 0, 0, nullptr, &picked, &fits, 0, "the bundled sounds could not be read", {}, {}, {} },
        { "feed_no_assets", 0, 0, sounds.get(), &picked, &fits, 0,
          "the plugin lists bundled sounds but its engine does not take them (build it again with the newer orvek)", {}, {}, {} },
        { "feed_no_files", 0, 0, sounds.get(), &picked, &fits, 0, {}, "the plugin's engine does not take picked files", {}, "state 4 abcd" },
        { "feed", 0, 0, sounds.get(), &tooLongForIt, &fits, 0, {}, "the plugin had no room for this file (it may be too long for it)", {}, "state 4 abcd" },
        { "feed", 0, 0, sounds.get(), &picked, &tooBig, 0, {}, {},
          "the plugin's saved state is larger than it allows (5 bytes), so it was not handed over", "file 0 4x1@22050 #0" },
        { "feed", 0, 2000000, sounds.get(), &picked, &fits, 0.001,
          "the plugin took too long to take its bundled sounds and files (over 5 s; it was not loaded)", {}, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.module + juce::String (" ") + c.failure + c.fileNote + c.stateNote);
        Loaded loaded (c.module);
        loaded.dsp.setParam (1, (float) c.noRoomParam);
        loaded.dsp.setParam (2, (float) c.spin);
        std::vector<juce::String> notes;
        juce::String stateNote;
        // Worked out after the module is loaded, so loading does not count. 0.001 is one
        // microsecond, which the spin in that case is there to outlast.
        const double deadline = c.deadlineFromNow > 0 ? juce::Time::getMillisecondCounterHiRes() + c.deadlineFromNow : 0;
        EXPECT_EQ (AudioDecode::feedBundledSounds (loaded.dsp, package, c.sounds, c.files, c.state, &notes, &stateNote, deadline),
                   c.failure);
        if (c.failure.isEmpty())
        {
            EXPECT_EQ (notes, std::vector<juce::String> { c.fileNote });
            EXPECT_EQ (stateNote, c.stateNote);
            EXPECT_TRUE (loaded.record().trimEnd().endsWith (c.recordEnd)) << loaded.record();
        }
    }
}

TEST (Feeding, AModuleStuckInTheHandOverIsStopped)
{
    const auto package = packageWith ({ "wav_s16_stereo_44k.wav" }, {});
    juce::String error;
    const auto sounds = AudioDecode::decodeBundledSounds (package, error, 0);
    ASSERT_NE (sounds, nullptr);
    Loaded loaded ("feed_spin");
    // No deadline is passed, so the stop has to come from the dsp itself. With no files and no
    // state to hand over, the places for notes may be null too.
    const auto text = AudioDecode::feedBundledSounds (loaded.dsp, package, sounds.get(), nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE (text.endsWith (" (while taking its sound \"wav_s16_stereo_44k.wav\")")) << text;
    EXPECT_TRUE (loaded.dsp.isDead());
    // The result is passed in by hand, so this text can be checked without a module that gives
    // such a place. It also comes before the dsp's earlier stop.
    EXPECT_EQ (AudioDecode::feedFailureText (loaded.dsp, WasmDsp::outside, "a picked file"),
               "the plugin gave the app a place outside its own memory for a picked file (it was not loaded)");
}
