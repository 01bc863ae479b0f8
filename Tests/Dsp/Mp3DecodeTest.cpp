/*
 * Checks MP3 decoding from single frame headers up to whole files. Most tests take files from the
 * suite's mp3 folder, or edited copies written to a temp folder, and run them through the decode
 * and scan helpers. A scan gives an index of frame offsets and sizes; the damage test uses it to
 * place its inserts and compares the result with a decode of the untouched file. Mp3Engine is
 * shared by the whole process, so the test with a changed module runs in a child process.
 */
#include "Dsp/Mp3Decode.h"

#include "Embedded/mp3dec_wasm.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace
{
juce::File mp3Dir() { return TestSupport::suiteBinaryDir().getChildFile ("mp3"); }

std::vector<uint8_t> bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (file.loadFileAsData (block)) << file.getFullPathName();
    auto* p = static_cast<const uint8_t*> (block.getData());
    return std::vector<uint8_t> (p, p + block.getSize());
}

juce::File writeTemp (const std::vector<uint8_t>& bytes, const juce::String& name = "test.mp3")
{
    auto file = TestSupport::makeTempDir ("mp3").getChildFile (name);
    EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    return file;
}

juce::String decode (const juce::File& file, DecodedAudio& out, double maxSeconds = 60.0)
{
    // The deadline is a point on JUCE's millisecond counter, here 30 s ahead, not a length of
    // time. The callback says whether the app is closing.
    return decodeMp3 (file, maxSeconds, out, juce::Time::getMillisecondCounterHiRes() + 30000.0, [] { return false; });
}

Mp3Index scan (const juce::File& file, double maxSeconds = 60.0)
{
    Mp3Reader reader (file);
    return scanMp3 (reader, maxSeconds, juce::Time::getMillisecondCounterHiRes() + 30000.0, [] { return false; });
}

std::vector<uint8_t> concat (std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}
}

//==============================================================================
TEST (Mp3Decode, ParsesFrameHeaders)
{
    // version is the raw two-bit field (3 is MPEG 1, 2 is MPEG 2, 0 is MPEG 2.5), while layer is
    // the layer's number. frameBytes is rounded down: 144 * 128000 / 44100 = 417.96 gives 417, and
    // the padded row has one more. MPEG 2 and 2.5 frames hold half the samples, so 72 * 64000 /
    // 22050 = 208.98 gives 208. Free format and layer II get 0 although they are valid.
    struct Case
    {
        uint8_t bytes[4];
        bool valid;
        int version, layer, rate, frameBytes;
        bool mono, crc;
    };
    const Case cases[] = {
        { { 0xFF, 0xFB, 0x90, 0x64 }, true, 3, 3, 44100, 417, false, false },   // MPEG 1, 128 kbit/s
        { { 0xFF, 0xFB, 0x92, 0xC4 }, true, 3, 3, 44100, 418, true, false },    // padded, mono
        { { 0xFF, 0xFA, 0xE4, 0x44 }, true, 3, 3, 48000, 960, false, true },    // 320 kbit/s, 48 kHz, crc
        { { 0xFF, 0xF3, 0x80, 0x64 }, true, 2, 3, 22050, 208, false, false },   // MPEG 2, 64 kbit/s
        { { 0xFF, 0xE3, 0x38, 0xC4 }, true, 0, 3, 8000, 216, true, false },     // MPEG 2.5, 24 kbit/s
        { { 0xFF, 0xFB, 0x00, 0x64 }, true, 3, 3, 44100, 0, false, false },     // free format
        { { 0xFF, 0xFD, 0x90, 0x64 }, true, 3, 2, 44100, 0, false, false },     // layer II
        { { 0xFF, 0xEB, 0x90, 0x64 }, false, 0, 0, 0, 0, false, false },        // reserved version
        { { 0xFF, 0xF9, 0x90, 0x64 }, false, 0, 0, 0, 0, false, false },        // reserved layer
        { { 0xFF, 0xFB, 0xF0, 0x64 }, false, 0, 0, 0, 0, false, false },        // bitrate index 15
        { { 0xFF, 0xFB, 0x9C, 0x64 }, false, 0, 0, 0, 0, false, false },        // reserved rate
        { { 0xFE, 0xFB, 0x90, 0x64 }, false, 0, 0, 0, 0, false, false },        // no sync
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String::toHexString (c.bytes, 4).toStdString());
        const auto h = parseMp3Header (c.bytes);
        ASSERT_EQ (h.valid, c.valid);
        if (! c.valid)
            continue;
        EXPECT_EQ (h.version, c.version);
        EXPECT_EQ (h.layer, c.layer);
        EXPECT_EQ (h.sampleRate, c.rate);
        EXPECT_EQ (h.frameBytes, c.frameBytes);
        EXPECT_EQ (h.mono, c.mono);
        EXPECT_EQ (h.crc, c.crc);
    }
}

//==============================================================================
// Every lame file decodes to exactly its source's length and matches mpg123's samples.
TEST (Mp3Decode, MatchesMpg123OnLameFiles)
{
    // source is the WAV that gives the expected length, and a .ref file beside the mp3 holds the
    // samples to compare with.
    struct Case
    {
        const char* name;
        const char* source;
        int channels;
        double rate;
    };
    const Case cases[] = {
        { "cbr128_joint", "src44s", 2, 44100 },  { "cbr320_joint", "src44s", 2, 44100 },
        { "cbr128_stereo", "src44s", 2, 44100 }, { "vbr_v0", "src44s", 2, 44100 },
        { "vbr_v5", "src44s", 2, 44100 },        { "mono", "src44m", 1, 44100 },
        { "mpeg2_22k", "src22s", 2, 22050 },     { "mpeg2_24k", "src24s", 2, 24000 },
        { "mpeg25_8k", "src8s", 2, 8000 },       { "mpeg25_8k_mono", "src8m", 1, 8000 },
        { "crc_tagged", "src44s", 2, 44100 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DecodedAudio source;
        ASSERT_EQ (AudioDecode::decodeFile (mp3Dir().getChildFile (juce::String (c.source) + ".wav"), 60.0, source), "");

        DecodedAudio out;
        ASSERT_EQ (AudioDecode::decodeFile (mp3Dir().getChildFile (juce::String (c.name) + ".mp3"), 60.0, out), "");
        // MP3 data comes in whole frames, so equal lengths show that the encoder's delay and
        // padding were cut off.
        EXPECT_EQ (out.frames, source.frames);
        EXPECT_EQ (out.channels, c.channels);
        EXPECT_EQ (out.sampleRate, c.rate);
        ASSERT_EQ (out.samples.size(), (size_t) out.frames * (size_t) out.channels);

        const auto ref = bytesOf (mp3Dir().getChildFile (juce::String (c.name) + ".ref"));
        ASSERT_EQ (ref.size(), out.samples.size() * 2);
        double signal = 0.0, noise = 0.0, maxDiff = 0.0;
        for (size_t i = 0; i < out.samples.size(); ++i)
        {
            // Low byte first; the cast through int16_t brings back the sign, so FF FF becomes
            // 65535 and then -1. got is scaled to the same 16-bit steps.
            const double want = (int16_t) (uint16_t) (ref[2 * i] | ref[2 * i + 1] << 8);
            const double got = out.samples[i] * 32768.0;
            signal += want * want;
            noise += (got - want) * (got - want);
            maxDiff = std::max (maxDiff, std::abs (got - want));
        }
        // Equal samples leave no noise to divide by, so 999 dB stands for a perfect match.
        const double snr = noise > 0.0 ? 10.0 * std::log10 (signal / noise) : 999.0;
        // Either is enough: no sample off by more than 2 steps, or larger differences that stay
        // over 90 dB below the signal as a whole.
        EXPECT_TRUE (maxDiff <= 2.0 || snr > 90.0) << "max difference " << maxDiff << " LSB, SNR " << snr << " dB";
    }
}

//==============================================================================
TEST (Mp3Decode, RefusesWhatItCannotLoad)
{
    const auto mp3 = bytesOf (mp3Dir().getChildFile ("cbr128_joint.mp3"));
    const std::vector<uint8_t> emptyTag { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0 };
    std::vector<uint8_t> fiveTags;
    for (int i = 0; i < 5; ++i)
        fiveTags = concat (fiveTags, emptyTag);
    std::vector<uint8_t> freeFormat (4000, 0);
    freeFormat[0] = 0xFF;
    freeFormat[1] = 0xFB;
    freeFormat[2] = 0x00;
    freeFormat[3] = 0x64;

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        double maxSeconds;
        const char* text;
    };
    // Five empty tags take 50 bytes, so that row shows that the number of tags is limited as well
    // as their size. Tag sizes use 7 bits a byte: four times 7F declares 268,435,455 bytes,
    // refused from the header alone, as the file is far smaller. With 1 s allowed the scan gives
    // up before it knows the length; with 2.4 s the text can name it.
    const Case cases[] = {
        { "layer II", bytesOf (mp3Dir().getChildFile ("layer2.mp2")), 60.0,
          "this is mpeg audio layer ii (mp2); only mp3 files can be loaded" },
        { "free format", freeFormat, 60.0, "this mp3 file uses free format, which cannot be loaded" },
        { "junk before the first frame", concat (std::vector<uint8_t> (10, 0x20), mp3), 60.0,
          "this does not look like an mp3 file" },
        { "a fifth tag", concat (fiveTags, mp3), 60.0, "its tags are too large (over 16 MB)" },
        { "tags past 16 MB", concat ({ 'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F }, mp3), 60.0,
          "its tags are too large (over 16 MB)" },
        { "tag version 5", concat ({ 'I', 'D', '3', 5, 0, 0, 0, 0, 0, 0 }, mp3), 60.0, "this mp3 file has a broken tag" },
        { "only a tag", emptyTag, 60.0, "it has no audio" },
        { "rate change", concat (mp3, bytesOf (mp3Dir().getChildFile ("mpeg2_22k.mp3"))), 60.0,
          "this mp3 file changes its sample rate or channels part way" },
        { "longer than the slot (scan)", mp3, 1.0, "it is more than 1 s long and this slot takes at most 1 s" },
        { "longer than the slot", mp3, 2.4, "it is 3 s long and this slot takes at most 2.4 s" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        DecodedAudio out;
        out.frames = 123;
        EXPECT_EQ (decode (writeTemp (c.bytes), out, c.maxSeconds), c.text);
        EXPECT_EQ (out.frames, 123) << "out is untouched by a refusal before decoding";
    }
}

TEST (Mp3Decode, StopsWhenClosingOrLate)
{
    const auto file = mp3Dir().getChildFile ("cbr128_joint.mp3");
    const double now = juce::Time::getMillisecondCounterHiRes();
    DecodedAudio out;
    EXPECT_EQ (decodeMp3 (file, 60.0, out, now - 1.0, [] { return false; }), "took too long to decode");
    EXPECT_EQ (decodeMp3 (file, 60.0, out, now + 30000.0, [] { return true; }), "was not decoded (the app is closing)");

    // Closing while frames are decoded: the output is emptied.
    int calls = 0;
    // The first five questions get false and the sixth true, which is late enough for decoding to
    // have begun. The output is then cleared instead of keeping the frames done so far.
    EXPECT_EQ (decodeMp3 (file, 60.0, out, now + 30000.0, [&calls] { return ++calls > 5; }),
               "was not decoded (the app is closing)");
    EXPECT_EQ (out.frames, 0);
    EXPECT_EQ (out.channels, 0);
    EXPECT_TRUE (out.samples.empty());
}

//==============================================================================
TEST (Mp3Decode, SkipsDamagedStretchesAndCutFrames)
{
    const auto file = mp3Dir().getChildFile ("cbr128_joint.mp3");
    const auto mp3 = bytesOf (file);
    const auto index = scan (file);
    ASSERT_EQ (index.error, "");
    ASSERT_GT (index.frames.size(), 40u);
    DecodedAudio clean;
    ASSERT_EQ (decode (file, clean), "");

    // 100 damaged bytes after the 10th frame: the same frames, the same samples.
    auto damaged = mp3;
    // frames[10] starts where the tenth entry ends, so the zeros fall between two frames and no
    // frame is hurt.
    const auto at = (size_t) index.frames[10].offset;
    damaged.insert (damaged.begin() + (long) at, 100, 0);
    DecodedAudio out;
    ASSERT_EQ (decode (writeTemp (damaged), out), "");
    EXPECT_EQ (out.samples, clean.samples);

    // More than 64 KiB of damage in all, in stretches between pairs of good frames.
    auto ruined = mp3;
    // Goes from back to front so that the inserts do not move the offsets still to be used. The 21
    // stretches of 4000 bytes make 84,000, over the limit of 65,536, with two whole frames between
    // neighbours.
    for (int k = 50; k >= 10; k -= 2)
        ruined.insert (ruined.begin() + (long) index.frames[(size_t) k].offset, 4000, 0);
    EXPECT_EQ (decode (writeTemp (ruined), out), "this mp3 file has too much damaged data");

    // After a tag the first frame is looked for in the next 4096 bytes.
    const std::vector<uint8_t> tag { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20 };
    // The first 20 zeros are the tag's body; the 3000 after them are the gap to search, inside
    // 4096. The 5000 of the second file go beyond it.
    ASSERT_EQ (decode (writeTemp (concat (concat (tag, std::vector<uint8_t> (20 + 3000, 0)), mp3)), out), "");
    EXPECT_EQ (out.samples, clean.samples);
    EXPECT_EQ (decode (writeTemp (concat (concat (tag, std::vector<uint8_t> (20 + 5000, 0)), mp3)), out),
               "this does not look like an mp3 file");

    // A last frame cut short: the audio ends with the last whole frame.
    auto cut = mp3;
    // The last 50 bytes are part of one frame, which is then dropped whole: 1152 samples a channel
    // in MPEG 1 layer III.
    cut.resize (cut.size() - 50);
    ASSERT_EQ (decode (writeTemp (cut), out), "");
    EXPECT_EQ (out.frames, clean.frames - 1152);
    EXPECT_TRUE (std::equal (out.samples.begin(), out.samples.end(), clean.samples.begin()));
}

TEST (Mp3Decode, DropsTheEncoderDelayAndPadding)
{
    auto mp3 = bytesOf (mp3Dir().getChildFile ("cbr128_joint.mp3"));
    const auto original = scan (writeTemp (mp3));
    ASSERT_TRUE (original.hasXing);
    // The encoder's 576 samples plus the decoder's own 529.
    EXPECT_EQ (original.delay, 1105);

    // The encoder extension says delay 576 and padding 1000.
    const char* lame = "LAME";
    // The marker is looked for in the first frame alone, which carries information instead of
    // audio. If it is not there, search returns the end of the range, which the next check
    // catches.
    const auto found = std::search (mp3.begin(), mp3.begin() + original.frames[0].size, lame, lame + 4);
    ASSERT_NE (found, mp3.begin() + original.frames[0].size);
    const auto q = (size_t) (found - mp3.begin());
    // Three bytes hold two 12-bit numbers: 24 03 E8 reads as 0x240 = 576 and 0x3E8 = 1000.
    mp3[q + 21] = 0x24;
    mp3[q + 22] = 0x03;
    mp3[q + 23] = 0xE8;
    const auto file = writeTemp (mp3);
    const auto index = scan (file);
    EXPECT_EQ (index.delay, 1105);
    // The decoder's 529 samples are added in front and taken off the end: 576 + 529 = 1105 and
    // 1000 - 529 = 471.
    EXPECT_EQ (index.padding, 471);

    DecodedAudio out;
    ASSERT_EQ (decode (file, out), "");
    // The first frame has no audio, so one less is counted.
    EXPECT_EQ (out.frames, (int) (index.frames.size() - 1) * 1152 - 1105 - 471);
}

//==============================================================================
TEST (Mp3Decode, DecodesOnSeveralThreadsAndTheTickerStopsWhenIdle)
{
    const auto file = mp3Dir().getChildFile ("vbr_v0.mp3");
    DecodedAudio first;
    ASSERT_EQ (decode (file, first), "");

    // Sized before the threads start, so each thread writes to its own element and nothing moves.
    // The texts are checked after the joins.
    std::vector<DecodedAudio> outs (4);
    std::vector<juce::String> texts (4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i)
        threads.emplace_back ([&, i] { texts[i] = decode (file, outs[i]); });
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < outs.size(); ++i)
    {
        EXPECT_EQ (texts[i], "");
        EXPECT_EQ (outs[i].samples, first.samples);
    }

    auto& engine = Mp3Engine::get();
    EXPECT_EQ (engine.userCount(), 0);
    // The ticker stops by itself some time after the last user has gone, so this looks every 50 ms
    // for up to 5 s.
    const auto until = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (engine.isTickerRunning() && juce::Time::getMillisecondCounterHiRes() < until)
        juce::Thread::sleep (50);
    EXPECT_FALSE (engine.isTickerRunning());

    // The next decode starts it again.
    DecodedAudio again;
    ASSERT_EQ (decode (file, again), "");
    EXPECT_EQ (again.samples, first.samples);
}

//==============================================================================
// A process whose module bytes differ from the built-in digest by one byte.
ORVEK_TEST_ROLE (mp3_changed_module)
{
    // static, because just a pointer and a size are handed over and the bytes have to outlive this
    // function's locals.
    static std::vector<uint8_t> changed (mp3dec_wasm_data, mp3dec_wasm_data + mp3dec_wasm_size);
    changed[changed.size() / 2] ^= 0x01;
    Mp3Engine::useModuleBytesForTesting (changed.data(), changed.size());
    // Two files, so the second line shows that the refusal stays after the first try.
    for (const auto* name : { "cbr128_joint.mp3", "mono.mp3" })
    {
        DecodedAudio out;
        std::printf ("%s\n", AudioDecode::decodeFile (mp3Dir().getChildFile (name), 60.0, out).toRawUTF8());
    }
    // Standard output is usually buffered when it goes to a pipe, so the lines are sent on here.
    std::fflush (stdout);
    return 0;
}

TEST (Mp3Decode, AChangedModuleByteRefusesEveryMp3)
{
    // This process keeps the built-in module; the changed one is set in the child alone, so later
    // tests still decode. An exit code of 0 shows that the child ended normally after the
    // refusals.
    EXPECT_TRUE (Mp3Engine::moduleIntact());
    auto child = TestSupport::spawnRole ("mp3_changed_module");
    EXPECT_EQ (child.readLine(), "the mp3 decoder could not start");
    EXPECT_EQ (child.readLine(), "the mp3 decoder could not start");
    EXPECT_EQ (child.wait(), 0);
}
