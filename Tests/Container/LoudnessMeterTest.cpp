/*
 * Checks a loudness meter against ffmpeg's readings, against levels worked out by hand, and its
 * AVX2 filter against the plain one. Some tests send audio through feed, while others set blockSum
 * and call finishBlock directly, so that windows and gates are tested apart from the filters.
 * Levels are then read from the meter's members or through readResults. The filter kernel is
 * chosen for the class as a whole, not for one meter, so the tests that switch it end by putting
 * the initial one back.
 */
#include "Container/LoudnessMeter.h"
#include "Support/TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
    /** A steady stereo sine of the given peak through the meter in blocks of 512 frames. */
    void feedSine (LoudnessMeter& meter, double frequency, float amplitude, double seconds, double rate = 48000.0)
    {
        const int total = (int) std::lround (seconds * rate);
        std::vector<float> block (512);
        for (int done = 0; done < total; done += (int) block.size())
        {
            // Two seconds at 48 kHz are 96000 frames: 187 full blocks and a last one of 256. The
            // phase below comes from done + k, so the sine runs on from block to block without a
            // jump.
            const int n = juce::jmin ((int) block.size(), total - done);
            for (int k = 0; k < n; ++k)
                block[(size_t) k] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (done + k) / rate);
            meter.feed (block.data(), block.data(), n);
        }
    }

    /** Closes count blocks of the given mean square without running the filters. */
    void closeBlocks (LoudnessMeter& meter, double meanSquare, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            // blockSum is a sum over the frames of a block, so the wanted mean is scaled up by
            // blockLength before the block is closed.
            meter.blockSum = meanSquare * meter.blockLength;
            meter.finishBlock();
        }
    }

    // Inverse of LUFS = -0.691 + 10 log10 (mean square). For -20 LUFS it gives 10^-1.9309, about
    // 0.01172, and for -40 LUFS a hundredth of that.
    double meanSquareOf (double lufs) { return std::pow (10.0, (lufs + 0.691) / 10.0); }

    std::array<float, 5> resultsOf (const LoudnessMeter& meter)
    {
        // The array starts uninitialised, so readResults has to write all five values. The tests
        // take the first three as momentary, short-term and integrated, and the last as the peak.
        std::array<float, 5> r;
        meter.readResults (r.data());
        return r;
    }

    /** Measures the files that make-loudness.sh made in folder and compares with what ffmpeg found. */
    void measureLikeFfmpeg (const juce::File& folder)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        juce::StringArray lines;
        // Trimming drops a newline at the end of the file, which would otherwise add an empty line
        // and fail the check for four fields.
        lines.addLines (folder.getChildFile ("expected.txt").loadFileAsString().trim());
        // A missing or empty expected.txt yields no lines; without this check the loop would
        // compare nothing and the test would pass.
        ASSERT_GE (lines.size(), 7);

        for (const auto& line : lines)
        {
            // The fields are file name, integrated, momentary and short-term, in that order.
            // readResults orders them differently, hence r[2] against fields[1] below. A space
            // inside a file name would break the count.
            const auto fields = juce::StringArray::fromTokens (line, " ", "");
            ASSERT_EQ (fields.size(), 4) << line;
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (folder.getChildFile (fields[0])));
            ASSERT_NE (reader, nullptr) << fields[0];

            LoudnessMeter meter;
            meter.prepare (reader->sampleRate);
            juce::AudioBuffer<float> block (2, 512);
            for (juce::int64 at = 0; at < reader->lengthInSamples; at += 512)
            {
                const int n = (int) juce::jmin ((juce::int64) 512, reader->lengthInSamples - at);
                reader->read (&block, 0, n, at, true, true);
                meter.feed (block.getReadPointer (0), block.getReadPointer (1), n);
            }

            // Read once, after the last frame, so the momentary and short-term values compared are
            // those at the end of the file.
            const auto r = resultsOf (meter);
            EXPECT_NEAR (r[2], fields[1].getDoubleValue(), 0.1) << "integrated of " << fields[0];
            EXPECT_NEAR (r[0], fields[2].getDoubleValue(), 0.1) << "momentary of " << fields[0];
            EXPECT_NEAR (r[1], fields[3].getDoubleValue(), 0.1) << "short-term of " << fields[0];
        }
    }
}

// ffmpeg's ebur128 filter measures the same files: tones across the K-weighting curve, at two rates,
// and programme material with a quiet passage and silence that the gates must drop.
TEST (LoudnessMeter, AgreesWithFfmpegEbur128)
{
    const auto folder = TestSupport::makeTempDir ("loudness");
    juce::ChildProcess script;
    ASSERT_TRUE (script.start (juce::StringArray { "sh", TestSupport::sourceDir().getChildFile ("Container/fixtures/make-loudness.sh").getFullPathName(),
                                                   folder.getFullPathName() }));
    // Reading all the output waits for the script to finish, so the sound files are complete and
    // the exit code is there to be checked.
    script.readAllProcessOutput();
    ASSERT_EQ (script.getExitCode(), 0u);

    // Both filter kernels where the processor runs both.
    const auto initial = LoudnessMeter::kernel();
    for (const auto kernel : { LoudnessMeter::Kernel::plain, LoudnessMeter::Kernel::avx2 })
    {
        if (! LoudnessMeter::useKernel (kernel))
            continue;
        SCOPED_TRACE (testing::Message() << "kernel " << (int) kernel);
        // A failed ASSERT inside the helper leaves only the helper, so the next kernel still runs
        // and the initial one is still restored.
        measureLikeFfmpeg (folder);
    }
    EXPECT_TRUE (LoudnessMeter::useKernel (initial));
}

TEST (LoudnessMeter, RelativeGateDropsTheQuietHalf)
{
    // Ten 400 ms windows at -20 LUFS and ten at -40 LUFS: ungated about -22.97, gate about -32.97,
    // so only the -20 windows count.
    LoudnessMeter meter;
    // A window spans four blocks and the first one closes with the fourth block, so 13 blocks make
    // 13 - 3 = 10 windows.
    closeBlocks (meter, meanSquareOf (-20.0), 13);
    meter.ringFill = 0;   // start the windows afresh so none straddles the two levels
    closeBlocks (meter, meanSquareOf (-40.0), 13);

    // Bins are a tenth of a LU apart and start at -70: (-20 + 70) x 10 = 500 and (-40 + 70) x 10 =
    // 300. The quiet windows are counted too; the relative gate leaves them out only when the
    // integrated level is formed.
    EXPECT_EQ (meter.binCounts[500], 10u);
    EXPECT_EQ (meter.binCounts[300], 10u);
    EXPECT_NEAR (meter.integrated.load(), -20.0f, 0.001f);
    // The maximum keeps the louder first half, while the momentary level follows the newest
    // window.
    EXPECT_NEAR (meter.maxMomentary.load(), -20.0f, 0.001f);
    EXPECT_NEAR (meter.momentary.load(), -40.0f, 0.001f);
}

TEST (LoudnessMeter, BlocksAndGatesAtTheirEdges)
{
    // A level of -120 means nothing has been measured yet, and a bin of -1 means that no window
    // may be counted.
    struct Case { double lufs; int blocks; float momentary; float shortTerm; int bin; };
    const Case cases[] = {
        { -23.0, 3, -120.0f, -120.0f, -1 },    // no window before the fourth block
        { -23.0, 4, -23.0f, -120.0f, 470 },
        { -23.0, 30, -23.0f, -23.0f, 470 },    // short-term from the thirtieth block
        { -70.0, 10, -70.0f, -120.0f, -1 },    // the absolute gate is strictly above -70
        { 12.0, 5, 12.0f, -120.0f, 800 },      // above +10 lands in the last bin
    };
    for (const auto& c : cases)
    {
        LoudnessMeter meter;
        closeBlocks (meter, meanSquareOf (c.lufs), c.blocks);
        EXPECT_NEAR (meter.momentary.load(), c.momentary, 0.001f) << c.lufs << " x" << c.blocks;
        EXPECT_NEAR (meter.shortTerm.load(), c.shortTerm, 0.001f) << c.lufs << " x" << c.blocks;
        // Summing over all bins also catches a window that was counted in the wrong one.
        juce::uint32 counted = 0;
        for (auto n : meter.binCounts)
            counted += n;
        EXPECT_EQ (counted, c.bin < 0 ? 0u : (juce::uint32) c.blocks - 3) << c.lufs;
        if (c.bin >= 0)
        {
            EXPECT_EQ (meter.binCounts[(size_t) c.bin], (juce::uint32) c.blocks - 3) << c.lufs;
            // The 12 LUFS case sits in bin 800, which stands for +10, yet must read 12. The
            // integrated level therefore can't be derived from the bin's index alone.
            EXPECT_NEAR (meter.integrated.load(), (float) c.lufs, 0.001f);
        }
        else
        {
            EXPECT_EQ (meter.integrated.load(), -120.0f);
        }
    }
}

TEST (LoudnessMeter, SilenceKeepsTheIntegratedLevelAndResetClearsIt)
{
    LoudnessMeter meter;
    // A sine of peak 0.1 has a mean square of 0.005, and both channels together 0.01, or -20 dB.
    // K-weighting lifts 1 kHz by about 0.69 dB, which cancels the -0.691 offset.
    feedSine (meter, 1000.0, 0.1f, 2.0);
    EXPECT_NEAR (meter.integrated.load(), -20.0f, 0.05f);
    EXPECT_NEAR (meter.peak.load(), -20.0f, 0.01f);

    // The three windows that still hold some of the tone count; pure silence after them does not.
    std::vector<float> silence (48000 * 4, 0.0f);
    // Three blocks of silence leave windows with three, two and one quarters of the tone, about
    // -21.2, -23 and -26 LUFS. They pass the relative gate near -30 and pull the integrated level
    // down to about -20.3.
    meter.feed (silence.data(), nullptr, 3 * 4800);
    const float integrated = meter.integrated.load();
    EXPECT_LT (integrated, -20.05f);
    // Four seconds are 40 blocks, more than the 30 of the short-term window, so no tone is left in
    // either sliding level.
    meter.feed (silence.data(), nullptr, (int) silence.size());
    auto r = resultsOf (meter);
    EXPECT_EQ (r[0], -120.0f);
    EXPECT_EQ (r[1], -120.0f);
    EXPECT_EQ (r[2], integrated);
    EXPECT_NEAR (r[3], -20.0f, 0.05f);
    EXPECT_NEAR (r[4], -20.0f, 0.01f);   // the peak holds

    meter.requestReset();
    // Sixteen frames are far too few to close a block, so the -120 values below come from the
    // reset and not from a new measurement.
    meter.feed (silence.data(), nullptr, 16);
    r = resultsOf (meter);
    for (float v : r)
        EXPECT_EQ (v, -120.0f);
}

TEST (LoudnessMeter, SamplesThatAreNotFiniteCountAsSilence)
{
    LoudnessMeter clean, spoiled;
    feedSine (clean, 1000.0, 0.1f, 1.0);
    feedSine (spoiled, 1000.0, 0.1f, 1.0);

    // One second closes ten blocks exactly, so these 480 frames open a new block that good samples
    // then complete. One bad value let into the recursive filters would stay in their state and
    // spoil what follows.
    std::vector<float> bad (480, std::numeric_limits<float>::quiet_NaN());
    bad[7] = std::numeric_limits<float>::infinity();
    std::vector<float> zeros (bad.size(), 0.0f);
    spoiled.feed (bad.data(), bad.data(), (int) bad.size());
    clean.feed (zeros.data(), zeros.data(), (int) zeros.size());
    feedSine (clean, 1000.0, 0.1f, 1.0);
    feedSine (spoiled, 1000.0, 0.1f, 1.0);

    const auto a = resultsOf (clean), b = resultsOf (spoiled);
    for (size_t i = 0; i < a.size(); ++i)
    {
        // Needed beside the equality check, because two equal infinities would pass that one.
        EXPECT_TRUE (std::isfinite (b[i])) << i;
        EXPECT_EQ (a[i], b[i]) << i;
    }
}

// The AVX2 filter against the plain one: calls of odd lengths (and shorter than its pipeline), blocks
// that close inside a call, mono and stereo, two rates, loud samples and ones that are not finite.
TEST (LoudnessMeter, Avx2FilterMatchesThePlainFilter)
{
    using Kernel = LoudnessMeter::Kernel;
    const auto initial = LoudnessMeter::kernel();
    if (! LoudnessMeter::useKernel (Kernel::avx2))
        GTEST_SKIP() << "the processor has no AVX2 and FMA";
    const Kernel kernels[] = { Kernel::avx2 };

    // The tolerance is relative, with a tiny absolute part for values next to zero. A NaN on
    // either side makes the comparison false, so it fails.
    const auto near = [] (double a, double b) { return std::abs (a - b) <= 1.0e-9 * std::max (std::abs (a), std::abs (b)) + 1.0e-300; };
    // The lengths add up to 17265 frames a round. 4801 and 6000 are longer than a 4800-frame
    // block, so such a call must close one midway.
    const int lengths[] = { 1, 3, 5, 7, 15, 16, 17, 128, 61, 4801, 13, 255, 2, 1000, 4799, 9, 6000, 66, 67 };

    juce::Random random (11);
    std::vector<float> left (8192), right (8192);
    for (size_t k = 0; k < left.size(); ++k)
    {
        const double t = (double) k / 48000.0;
        left[k] = 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 60.0 * t) + 0.2f * (random.nextFloat() - 0.5f);
        right[k] = 0.5f * (random.nextFloat() - 0.5f) + (k % 997 == 0 ? 40.0f : 0.0f);
    }
    left[300] = std::numeric_limits<float>::quiet_NaN();
    right[5000] = -std::numeric_limits<float>::infinity();

    for (const auto kernel : kernels)
        for (const double rate : { 48000.0, 44100.0 })
            for (const bool stereo : { true, false })
            {
                const auto where = testing::Message() << "kernel " << (int) kernel << ", " << rate << " Hz, " << (stereo ? "stereo" : "mono");
                LoudnessMeter plain, fast;
                plain.prepare (rate);
                fast.prepare (rate);
                int closed = 0, at = 0;
                for (int round = 0; round < 3; ++round)
                    for (const int n : lengths)
                    {
                        // The offset is at most 2047 and the longest call 6000 frames, which
                        // together stay within the 8192 samples. Longer calls need larger buffers.
                        const float* l = left.data() + at % 2048;
                        const float* r = stereo ? right.data() + (at * 7) % 2048 : nullptr;
                        at += n;
                        // Both meters share the kernel setting, so it has to be switched before
                        // each feed.
                        ASSERT_TRUE (LoudnessMeter::useKernel (Kernel::plain));
                        plain.feed (l, r, n);
                        ASSERT_TRUE (LoudnessMeter::useKernel (kernel));
                        fast.feed (l, r, n);

                        ASSERT_EQ (fast.blockCount, plain.blockCount) << where;
                        ASSERT_EQ (fast.ringPosition, plain.ringPosition) << where;
                        // Sums may differ by rounding, as a fused multiply-add rounds once where
                        // separate steps round twice. Counters and the peak have to match exactly.
                        EXPECT_TRUE (near (fast.blockSum, plain.blockSum)) << where << ": " << fast.blockSum << " vs " << plain.blockSum;
                        for (size_t i = 0; i < fast.ring.size(); ++i)
                            EXPECT_TRUE (near (fast.ring[i], plain.ring[i])) << where << ", ring " << i;
                        // The next call goes on from this state, so comparing it after each call
                        // shows at once which length broke the hand-over.
                        for (size_t s = 0; s < 2; ++s)
                            for (size_t c = 0; c < 2; ++c)
                                for (size_t k = 0; k < 2; ++k)
                                    EXPECT_TRUE (near (fast.filterState[s][c][k], plain.filterState[s][c][k])) << where << ", state " << s << c << k;
                        EXPECT_EQ (fast.runningPeak, plain.runningPeak) << where;
                        // Without a close, blockCount grows by n and can't be below it. With 253
                        // frames waiting at 48 kHz, a call of 4801 closes a block and leaves 254,
                        // which counts as closed.
                        closed += fast.blockCount < n ? 1 : 0;
                    }
                EXPECT_GT (closed, 5) << where;
                const auto a = resultsOf (plain), b = resultsOf (fast);
                for (size_t i = 0; i < a.size(); ++i)
                    EXPECT_NEAR (a[i], b[i], 1.0e-4) << where << ", result " << i;
            }

    EXPECT_TRUE (LoudnessMeter::useKernel (initial));
}
