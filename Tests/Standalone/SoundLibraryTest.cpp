/*
 * Checks how a sounds folder is read, from its two JSON files to samples ready to play. Small
 * folders written by the tests show which sound and pattern entries are kept, and what becomes of
 * tempo values out of range. Loading is tested on the built test sounds, with a private copy where
 * files get damaged. The rest covers the looped resampler, the release of decoded samples and the
 * place of the sounds folder.
 */
#include "Standalone/SoundLibrary.h"
#include "Standalone/SoundTestKit.h"
#include "Foundation/Crypto.h"

#include <gtest/gtest.h>

namespace
{
    // Well formed, with 64 lower-case hex digits, which is enough for tests that list entries and
    // never load them.
    const char* sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    // An empty argument leaves that file out altogether, so a test can cover a folder with just
    // one of the two.
    juce::File folderWith (const juce::String& sounds, const juce::String& patterns)
    {
        auto dir = TestSupport::makeTempDir ("lib");
        if (sounds.isNotEmpty())
            dir.getChildFile ("sounds.json").replaceWithText (sounds);
        if (patterns.isNotEmpty())
            dir.getChildFile ("patterns.json").replaceWithText (patterns);
        return dir;
    }

    juce::String soundEntry (const juce::String& id, const juce::String& file, const juce::String& digest = sha)
    {
        return "{\"id\":\"" + id + "\",\"file\":\"" + file + "\",\"sha256\":\"" + digest + "\"}";
    }

    // The tests that delete or damage files work on this copy, because the built set is shared
    // with other tests.
    juce::File copyOfTestSounds()
    {
        auto dir = TestSupport::makeTempDir ("sounds");
        for (const auto& f : SoundTestKit::soundsDir().findChildFiles (juce::File::findFiles, false))
            f.copyFileTo (dir.getChildFile (f.getFileName()));
        return dir;
    }
}

TEST (SoundLibrary, TheBuiltSetListsEverySoundAndPattern)
{
    const auto& lib = SoundTestKit::library();
    EXPECT_EQ (lib.soundIds(), juce::StringArray ({ "full-mix", "drums", "kick", "snare", "hats", "pad" }));
    EXPECT_EQ (lib.patternNames(), juce::StringArray ({ "chords", "bass" }));
    EXPECT_EQ (lib.bpm, 120.0);
    EXPECT_EQ (lib.beats, 32);
    for (const auto& id : lib.soundIds())
    {
        juce::AudioBuffer<float> buffer;
        EXPECT_EQ (lib.loadSound (id, 44100.0, buffer), "") << id;
        EXPECT_EQ (buffer.getNumChannels(), 2);
        // 32 beats of 22050 frames make 705600, and loading at the files' own rate of 44100 must
        // keep that length.
        EXPECT_EQ (buffer.getNumSamples(), SoundTestKit::frames) << id;
    }
}

TEST (SoundLibrary, SoundEntriesThatBreakTheRulesAreSkipped)
{
    struct Case { juce::String file; bool kept; };
    const Case cases[] = {
        { "Kick.wav", false }, { ".kick.wav", false }, { "kick.mp3", false },
        { juce::String::repeatedString ("a", 61) + ".wav", false },  // 65 characters
        { juce::String::repeatedString ("a", 60) + ".wav", true },   // 64 characters
        { "kick-2.flac", true }, { "kick.wav", true }, { "kick.WAV", false }, { "sub/kick.wav", false },
        { "../kick.wav", false },
    };
    for (const auto& c : cases)
    {
        const SoundLibrary lib (folderWith ("{\"sounds\":[" + soundEntry ("kick", c.file) + "]}", {}));
        EXPECT_EQ (lib.sounds.size(), c.kept ? 1u : 0u) << c.file;
    }

    // Just the first entry survives. The others fail in turn for a repeated id, a capital in the
    // id, a digest of three characters, an item that is no object, an id of 33 characters and a
    // digest in upper case.
    const SoundLibrary lib (folderWith ("{\"sounds\":[" + soundEntry ("kick", "a.wav") + "," + soundEntry ("kick", "b.wav") + ","
                                            + soundEntry ("Big", "c.wav") + "," + soundEntry ("x", "d.wav", "ABC") + ",7,"
                                            + soundEntry (juce::String::repeatedString ("a", 33), "e.wav") + ","
                                            + soundEntry ("snare", "f.wav", juce::String (sha).toUpperCase()) + "]}",
                                        {}));
    ASSERT_EQ (lib.sounds.size(), 1u);
    EXPECT_EQ (lib.find ("kick")->file, "a.wav");
    // Ids match as a whole; the beginning of one finds nothing.
    EXPECT_EQ (lib.find ("kic"), nullptr);
}

TEST (SoundLibrary, PatternsTempoAndNotes)
{
    struct Case { juce::String json; double bpm; int beats; };
    // The tempo is held to 40 to 300 and the beats to 1 to 256. A number in quotes is accepted,
    // and whatever is missing or unreadable falls back to 120 and 32.
    const Case tempos[] = {
        { "{\"bpm\":10}", 40, 32 }, { "{\"bpm\":\"90\"}", 90, 32 }, { "{\"bpm\":1000,\"beats\":0}", 300, 1 },
        { "{\"beats\":999}", 120, 256 }, { "[1,2]", 120, 32 }, { "not json", 120, 32 },
    };
    for (const auto& c : tempos)
    {
        const SoundLibrary lib (folderWith ({}, c.json));
        EXPECT_EQ (lib.bpm, c.bpm) << c.json;
        EXPECT_EQ (lib.beats, c.beats) << c.json;
    }

    juce::String many;
    // With 4097 notes the pattern is dropped whole, not cut to a shorter one.
    for (int i = 0; i < 4097; ++i)
        many << (i ? "," : "") << "{\"t\":1,\"d\":1,\"n\":60,\"v\":100}";
    // In pattern a the notes fail for a start at the loop's end (t 32 of 32 beats), no length,
    // velocity 0, note 128 and a missing t. The one at 31.5 stays, though its length of 32 runs
    // past the end. A pattern left without notes is not listed.
    const SoundLibrary lib (folderWith ({}, "{\"beats\":32,\"patterns\":{"
                                            "\"a\":[{\"t\":32,\"d\":1,\"n\":60,\"v\":1},{\"t\":0,\"d\":0,\"n\":60,\"v\":1},"
                                            "{\"t\":0,\"d\":1,\"n\":60,\"v\":0},{\"t\":0,\"d\":1,\"n\":128,\"v\":1},"
                                            "{\"t\":31.5,\"d\":32,\"n\":\"61\",\"v\":127},{\"d\":1,\"n\":60,\"v\":1}],"
                                            "\"none\":[{\"t\":-1,\"d\":1,\"n\":60,\"v\":1}],"
                                            "\"many\":[" + many + "],"
                                            "\"Bad\":[{\"t\":0,\"d\":1,\"n\":60,\"v\":1}],"
                                            "\"obj\":{\"t\":0},"
                                            "\"b-2\":[{\"t\":0,\"d\":1,\"n\":60,\"v\":1}]}}"));
    EXPECT_EQ (lib.patternNames(), juce::StringArray ({ "a", "b-2" }));
    ASSERT_EQ (lib.patterns[0].notes.size(), 1u);
    EXPECT_EQ (lib.patterns[0].notes[0].t, 31.5);
    EXPECT_EQ (lib.patterns[0].notes[0].n, 61);
}

TEST (SoundLibrary, LoadFailuresInTheirOrder)
{
    const auto dir = copyOfTestSounds();
    const SoundLibrary lib (dir);
    juce::AudioBuffer<float> buffer;
    // Both the id and the rate are wrong here, and the answer shows that the id is checked first.
    EXPECT_EQ (lib.loadSound ("nope", 0.0, buffer), "no such sound");
    EXPECT_EQ (lib.loadSound ("kick", 0.0, buffer), "no device rate");
    EXPECT_EQ (lib.loadSound ("kick", 7999.0, buffer), "no device rate");
    EXPECT_EQ (lib.loadSound ("kick", 400000.0, buffer), "no device rate");

    dir.getChildFile ("snare.wav").deleteFile();
    EXPECT_EQ (lib.loadSound ("snare", 48000.0, buffer), "the sound file is missing");
    // A folder of the same name does not count as the file.
    dir.getChildFile ("snare.wav").createDirectory();
    EXPECT_EQ (lib.loadSound ("snare", 48000.0, buffer), "the sound file is missing");

    // A file edited after start-up is refused by its recorded digest.
    auto bytes = TestSupport::readBinary (dir.getChildFile ("hats.wav"));
    // One flipped bit leaves the size as it was, so the digest has to catch it.
    static_cast<char*> (bytes.getData())[1000] ^= 1;
    dir.getChildFile ("hats.wav").replaceWithData (bytes.getData(), bytes.getSize());
    EXPECT_EQ (lib.loadSound ("hats", 48000.0, buffer), "the sound file was changed");

    // 64 MiB plus one byte is too large to read.
    juce::File big = dir.getChildFile ("pad.wav");
    {
        juce::FileOutputStream out (big);
        // A FileOutputStream opens an existing file at its end; going back to 0 and truncating
        // makes the size exactly what is written next.
        out.setPosition (0);
        out.truncate();
        out.writeRepeatedByte (0, 67108865);
    }
    // The digest does not match either, so this answer shows that the size is checked before it.
    EXPECT_EQ (lib.loadSound ("pad", 48000.0, buffer), "the sound file is missing");
}

TEST (SoundLibrary, ADecoderFailureAndAnEmptyFileAreAnswered)
{
    const auto dir = TestSupport::makeTempDir ("bad");
    const juce::String junk = "this is no audio";
    dir.getChildFile ("junk.wav").replaceWithText (junk);
    // The digest is the true one for the junk text, so the load gets past that check and fails in
    // the decoder.
    const auto digest = Crypto::sha256Hex (junk.toRawUTF8(), (size_t) junk.getNumBytesAsUTF8());
    dir.getChildFile ("sounds.json").replaceWithText ("{\"sounds\":[" + soundEntry ("junk", "junk.wav", digest) + "]}");
    const SoundLibrary lib (dir);
    juce::AudioBuffer<float> buffer;
    const auto error = lib.loadSound ("junk", 48000.0, buffer);
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_NE (error, "the sound file was changed");
}

TEST (SoundLibrary, LoadedMonoFillsBothChannelsAtTheDeviceRate)
{
    juce::AudioBuffer<float> at44, at48;
    ASSERT_EQ (SoundTestKit::library().loadSound ("kick", 44100.0, at44), "");
    ASSERT_EQ (SoundTestKit::library().loadSound ("kick", 48000.0, at48), "");
    // The loop lasts 16 seconds (32 beats at 120 bpm), and 16 x 48000 = 768000.
    EXPECT_EQ (at48.getNumSamples(), 768000);
    for (int j = 0; j < at44.getNumSamples(); j += 997)
        ASSERT_EQ (at44.getSample (0, j), at44.getSample (1, j));
}

TEST (SoundLibrary, ResampleLoopedWrapsToTheFirstSample)
{
    // Each left sample holds its own index, so an output value tells which input position it was
    // read from. The right side is negated to tell the channels apart.
    juce::AudioBuffer<float> source (2, 44100), out;
    for (int j = 0; j < 44100; ++j)
    {
        source.setSample (0, j, (float) j);
        source.setSample (1, j, (float) -j);
    }
    resampleLooped (source, 44100.0, 48000.0, out);
    ASSERT_EQ (out.getNumSamples(), 48000);
    // The last output sample lies between the last input sample and the first one.
    const double p = 44100.0 / 48000.0 * 47999.0;
    // Here p = 44099.08125, so frac is about 0.081 and the expected value about 40516: mostly the
    // last sample, with a little of the first, which is 0.
    const auto frac = (float) (p - std::floor (p));
    EXPECT_FLOAT_EQ (out.getSample (0, 47999), 44099.0f + (0.0f - 44099.0f) * frac);
    EXPECT_EQ (out.getSample (0, 0), 0.0f);

    // At equal rates the samples come through unchanged.
    resampleLooped (source, 44100.0, 44100.0, out);
    EXPECT_EQ (out.getSample (1, 123), -123.0f);

    juce::AudioBuffer<float> one (2, 1), tiny;
    one.clear();
    // 1 x 8000 / 96000 is about 0.08 samples, yet the result must never be empty.
    resampleLooped (one, 96000.0, 8000.0, tiny);
    EXPECT_EQ (tiny.getNumSamples(), 1);
}

TEST (SoundLibrary, WipeAndFreeSamples)
{
    DecodedAudio audio;
    audio.samples.assign (1000, 0.5f);
    audio.wipe = true;
    wipeAndFreeSamples (audio);
    EXPECT_TRUE (audio.samples.empty());
    // Clearing a vector keeps its memory; a capacity of 0 shows that the memory was given back
    // too.
    EXPECT_EQ (audio.samples.capacity(), 0u);
}

TEST (SoundLibrary, SoundsFolderIsBesideTheExecutableOrEmpty)
{
    const auto folder = SoundLibrary::soundsFolder();
    const auto beside = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getParentDirectory().getChildFile ("sounds");
    // Either outcome is right, depending on whether the build put a sounds folder beside the
    // executable.
    EXPECT_EQ (folder, beside.isDirectory() ? beside : juce::File());
    EXPECT_TRUE (SoundLibrary (juce::File()).sounds.empty());
}
