/*
 * Checks background decode jobs and the waveform peaks drawn from decoded audio. The worker tests
 * follow jobs from start to join, first on a local Workers object, then in a child process that
 * returns from main while its decodes still run. The peak tests build small sounds in memory and
 * compare the results with a slow reference calculation or with values worked out by hand. The
 * last one shows that cached peaks neither own their audio nor outlive it.
 */
#include "Dsp/AudioDecode.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

using namespace std::chrono_literals;

TEST (DecodeWorkers, RunJobsJoinAtCloseAndRefuseAfterwards)
{
    AudioDecode::Workers workers;
    std::atomic<int> finished { 0 };
    // The 20 ms sleep makes it likely that jobs still run when close() is called, so a close()
    // that did not wait would leave the count below 4.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (workers.run ([&finished] { std::this_thread::sleep_for (20ms); ++finished; }));

    workers.close();   // joins: every job has ended when it returns
    EXPECT_EQ (finished.load(), 4);
    EXPECT_EQ (workers.pending(), 0u);

    auto token = std::make_shared<int> (0);
    bool ran = false;
    // The closure holds a second reference to token, so a count of 1 afterwards proves that
    // nothing kept the refused job.
    EXPECT_FALSE (workers.run ([token, &ran] { ran = true; }));
    EXPECT_FALSE (ran);
    EXPECT_EQ (token.use_count(), 1);   // the refused job was destroyed
}

TEST (DecodeWorkers, FinishedThreadsAreJoinedAtTheNextStart)
{
    AudioDecode::Workers workers;
    std::atomic<bool> release { false };
    ASSERT_TRUE (workers.run ([] {}));
    ASSERT_TRUE (workers.run ([&release] { while (! release) std::this_thread::sleep_for (1ms); }));
    // Time for the empty job to end. The second one cannot end before release is set.
    std::this_thread::sleep_for (50ms);

    ASSERT_TRUE (workers.run ([] {}));
    // Three starts less one join. The newest job counts even if it has already ended, because
    // ended threads are only joined when another job starts.
    EXPECT_EQ (workers.pending(), 2u);   // the first job was reaped, the waiting one kept
    release = true;
}

// A child that keeps decoding a WAV and a FLAC file on the process-wide workers and then returns
// from main: the exit stops both decoders ("the app is closing") and joins the thread.
ORVEK_TEST_ROLE (decode_at_exit)
{
    // The job gets its own files object, since it still runs after this function has returned.
    const bool started = AudioDecode::runOnWorker ([files = argv]
    {
        std::printf ("decoding\n");
        std::fflush (stdout);
        std::vector<juce::String> texts (files.size());
        // An empty text means the file was decoded, so the loop goes round again. If closing comes
        // during the second file, the first still has an empty text and one more pass fills both.
        while (std::any_of (texts.begin(), texts.end(), [] (auto& t) { return t.isEmpty(); }))
            for (size_t i = 0; i < files.size(); ++i)
            {
                DecodedAudio out;
                texts[i] = AudioDecode::decodeFile (juce::File (files[i]), 600, out);
            }
        for (auto& text : texts)
            std::printf ("%s\n", text.toRawUTF8());
        std::fflush (stdout);
    });
    std::printf ("%s\n", started ? "started" : "refused");
    std::fflush (stdout);
    // Lets the worker get into its decoding before main returns.
    std::this_thread::sleep_for (100ms);
    return 0;
}

TEST (DecodeWorkers, ExitStopsAndJoinsRunningDecodes)
{
    // 20 s of stereo 16-bit silence, written as a plain WAV.
    const auto file = TestSupport::makeTempDir().getChildFile ("long.wav");
    {
        // The inner block destroys the stream, and so flushes and closes the file, before the
        // child opens it.
        juce::FileOutputStream out (file);
        // 4 bytes per frame (2 channels of 2 bytes) give 3,528,000 bytes.
        const uint32_t dataBytes = 44100u * 20u * 4u;
        out.write ("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus the data.
        out.writeInt ((int) (36 + dataBytes));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort (1);
        out.writeShort (2);
        out.writeInt (44100);
        out.writeInt (44100 * 4);
        out.writeShort (4);
        out.writeShort (16);
        out.write ("data", 4);
        out.writeInt ((int) dataBytes);
        ASSERT_TRUE (out.writeRepeatedByte (0, dataBytes));
    }

    const auto flac = TestSupport::suiteBinaryDir().getChildFile ("audio/flac_s16_l5.flac");
    auto child = TestSupport::spawnRole ("decode_at_exit", { file.getFullPathName().toStdString(), flac.getFullPathName().toStdString() });
    std::vector<std::string> lines;
    // Reading ends at the first empty line.
    for (std::string line; ! (line = child.readLine()).empty();)
        lines.push_back (line);
    EXPECT_EQ (child.wait(), 0);
    // "decoding" and "started" come from two threads in either order, so only the last two lines
    // are compared.
    ASSERT_EQ (lines.size(), 4u);
    EXPECT_EQ (lines[2], "was not decoded (the app is closing)");
    EXPECT_EQ (lines[3], "was not decoded (the app is closing)");
}

//==============================================================================
namespace
{
std::shared_ptr<DecodedAudio> sound (int channels, std::vector<float> samples)
{
    auto audio = std::make_shared<DecodedAudio>();
    audio->channels = channels;
    // Must be read before samples is moved from. The max keeps a channel count of 0 from dividing
    // by zero.
    audio->frames = (int32_t) samples.size() / std::max (channels, 1);
    audio->sampleRate = 44100;
    audio->samples = std::move (samples);
    return audio;
}

// The peaks worked out the plain way: per point, the frames it covers, each frame's channel mean.
std::vector<float> directPeaks (const DecodedAudio& audio, int n)
{
    std::vector<float> result;
    const int64_t frames = audio.frames;
    for (int i = 0; i < n; ++i)
    {
        const int64_t first = i * frames / n;
        // With fewer frames than points a point still gets one frame: for 10 frames and 16 points,
        // point 2 starts at 20 / 16 = 1 and would end at 30 / 16 = 1, so its end is raised to 2.
        // At least one frame is needed, or lo and hi keep their start values.
        const int64_t end = std::min (std::max ((i + 1) * frames / n, first + 1), frames);
        double lo = 1e9, hi = -1e9;
        for (int64_t f = first; f < end; ++f)
        {
            double sum = 0;
            for (int c = 0; c < audio.channels; ++c)
                sum += audio.samples[(size_t) (f * audio.channels + c)];
            lo = std::min (lo, sum / audio.channels);
            hi = std::max (hi, sum / audio.channels);
        }
        // Lowest before highest, so point i sits at 2 * i and 2 * i + 1. Values are clamped, then
        // rounded to four decimals.
        for (double v : { lo, hi })
            result.push_back ((float) (std::round (std::clamp (v, -1.0, 1.0) * 10000) / 10000));
    }
    return result;
}
}

TEST (WaveformPeaks, ShapeAndValues)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<float> value (-1.3f, 1.3f);
    // 100003 frames do not divide evenly by 300, so points cover 333 or 334 frames. Values reach
    // 1.3 to exercise the clamping.
    std::vector<float> noise (2 * 100003);
    for (auto& v : noise)
        v = value (random);
    const auto stereoNoise = sound (2, noise);

    EXPECT_TRUE (AudioDecode::waveformPeaks (nullptr, 100).empty());
    // Point counts are held between 16 and 2048, with two values per point.
    EXPECT_EQ (AudioDecode::waveformPeaks (stereoNoise, 5).size(), 32u);
    EXPECT_EQ (AudioDecode::waveformPeaks (stereoNoise, 5000).size(), 4096u);
    EXPECT_EQ (AudioDecode::computePeaks (*stereoNoise, 300), directPeaks (*stereoNoise, 300));
    EXPECT_EQ (AudioDecode::waveformPeaks (stereoNoise, 300), directPeaks (*stereoNoise, 300));

    // A stereo frame (0.9, -0.9) counts as 0.
    EXPECT_EQ (AudioDecode::computePeaks (*sound (2, { 0.9f, -0.9f }), 16), std::vector<float> (32, 0.0f));
    // No frames: all 0.
    EXPECT_EQ (AudioDecode::computePeaks (*sound (1, {}), 16), std::vector<float> (32, 0.0f));

    // Ten frames over 16 points: point i shows frame i * 10 / 16.
    std::vector<float> ramp;
    for (int f = 0; f < 10; ++f)
        ramp.push_back (0.1f * (float) f);
    const auto peaks = AudioDecode::computePeaks (*sound (1, ramp), 16);
    for (int i = 0; i < 16; ++i)
    {
        // Point 5 shows frame 50 / 16 = 3, so 0.3. With a single frame the lowest and highest are
        // equal.
        const float expected = std::round (ramp[(size_t) (i * 10 / 16)] * 10000) / 10000;
        EXPECT_EQ (peaks[(size_t) i * 2], expected) << i;
        EXPECT_EQ (peaks[(size_t) i * 2 + 1], expected) << i;
    }
}

TEST (WaveformPeaks, CacheNeverKeepsAudioAliveNorAnswersForAReleasedOne)
{
    // Both sounds live in the same storage, so the second one has the first one's address.
    alignas (DecodedAudio) static unsigned char storage[sizeof (DecodedAudio)];
    const auto inStorage = [] (float value)
    {
        // The deleter only runs the destructor, as the static storage must not be freed. One sound
        // must be gone before the next is built here.
        auto audio = std::shared_ptr<DecodedAudio> (new (storage) DecodedAudio(), [] (DecodedAudio* a) { a->~DecodedAudio(); });
        audio->channels = 1;
        audio->frames = 4;
        audio->samples.assign (4, value);
        return audio;
    };

    auto first = inStorage (0.5f);
    const auto before = AudioDecode::waveformPeaks (first, 16);
    EXPECT_EQ (first.use_count(), 1);
    // Changing the samples behind the cache tells a stored answer (0.5) from a new calculation
    // (0.75).
    first->samples.assign (4, 0.75f);
    EXPECT_EQ (AudioDecode::waveformPeaks (first, 16), before);   // answered from the cache
    first.reset();

    auto second = inStorage (-0.25f);
    // Same address, frame count and point count as the first sound: a cache that went by these
    // alone would answer 0.5.
    EXPECT_EQ (AudioDecode::waveformPeaks (second, 16), AudioDecode::computePeaks (*second, 16));
    EXPECT_EQ (AudioDecode::waveformPeaks (second, 16)[0], -0.25f);
}
