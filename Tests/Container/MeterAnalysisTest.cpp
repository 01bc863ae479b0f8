/*
 * Feeds known signals to the meter analysis and the sidechain capture and checks what comes out.
 * In most analysis tests the same blocks go through the input and output taps, and one snapshot
 * then gives peaks, scope, spectrum, stereo picture and loudness for both sides. Taking a snapshot
 * also clears the peaks, so the order of feeding and reading matters. The wrap test calls the tap
 * directly on its own rings, and the sidechain test numbers its samples to prove which moment a
 * delayed read returns.
 */
#include "Container/MeterAnalysis.h"
#include "Container/SidechainCapture.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace
{
    constexpr double pi = juce::MathConstants<double>::pi;

    /** 2048 frames through the container's input and output taps, as the audio thread feeds them. */
    void feed (MeterAnalysis& meters, const std::function<float (int)>& left, const std::function<float (int)>& right,
               int channels = 2)
    {
        juce::AudioBuffer<float> block (channels, 256);
        // Eight blocks of 256 fill the 2048 frames exactly once, so the snapshot sees the signal
        // alone and none of what the rings held before.
        for (int at = 0; at < MeterAnalysis::ringLength; at += 256)
        {
            for (int k = 0; k < 256; ++k)
            {
                block.setSample (0, k, left (at + k));
                if (channels > 1)
                    block.setSample (1, k, right (at + k));
            }
            // Input and output get the same block, so a test may check either half of the snapshot
            // against the same expected values.
            meters.feedInput (block, true);
            meters.feedOutput (block, true);
        }
    }

    float sineAt (int k, double frequency, double amplitude = 1.0)
    {
        return (float) (amplitude * std::sin (2.0 * pi * frequency * k / 48000.0));
    }

    /** The band holding a frequency: 20 Hz x 1000^(i/64) up to the next. */
    size_t bandOf (double frequency) { return (size_t) std::floor (64.0 * std::log (frequency / 20.0) / std::log (1000.0)); }
}

TEST (MeterAnalysis, SilenceGivesTheRestingValues)
{
    MeterAnalysis meters;
    feed (meters, [] (int) { return 0.0f; }, [] (int) { return 0.0f; });
    MeterSnapshot s;
    meters.takeMeterSnapshot (s);
    // The two tuples must have the same element types and order, because one set of names is bound
    // to both below. A new field has to be added to each tuple and to the binding.
    for (const auto& side : { std::tie (s.inPeak, s.scopeIn, s.specIn, s.stereoIn, s.widthIn, s.balIn, s.corrIn),
                              std::tie (s.outPeak, s.scopeOut, s.specOut, s.stereoOut, s.widthOut, s.balOut, s.corrOut) })
    {
        const auto& [peak, scope, spectrum, stereo, width, balance, correlation] = side;
        EXPECT_EQ (peak[0] + peak[1], 0.0f);
        for (float x : scope) ASSERT_EQ (x, 0.0f);
        for (float x : spectrum) ASSERT_EQ (x, -90.0f);
        EXPECT_EQ (stereo, MeterSnapshot::silentStereo());
        // Correlation rests at 1, not 0, so silence reads like a mono signal.
        for (size_t b = 0; b < 64; ++b)
            ASSERT_TRUE (width[b] == 0.0f && balance[b] == 0.0f && correlation[b] == 1.0f) << b;
    }
    EXPECT_EQ (s.loudIn[0], -120.0f);
    EXPECT_EQ (s.loudOut[2], -120.0f);
}

TEST (MeterAnalysis, StereoPictureOfKnownSignals)
{
    using S = MeterSnapshot;
    // The crest of a sine is 20 log10 (1 / 0.7071) = 3.01 dB. With the right side only, the mean
    // square over both channels halves to 0.25, so the crest is 20 log10 (1 / 0.5) = 6.02 dB. Mid
    // and side are then equally strong, which gives a width of 0.5, and the correlation takes its
    // resting value of 1.
    struct Case
    {
        const char* name;
        std::function<float (int)> left, right;
        int channels;
        float correlation, width, balance, crest;
    };
    auto sine = [] (int k) { return sineAt (k, 1000.0); };
    const Case cases[] = {
        { "full-scale sine in both", sine, sine, 2, 1.0f, 0.0f, 0.0f, 3.01f },
        { "mono block", sine, sine, 1, 1.0f, 0.0f, 0.0f, 3.01f },
        { "opposite polarity", sine, [] (int k) { return -sineAt (k, 1000.0); }, 2, -1.0f, 1.0f, 0.0f, 3.01f },
        { "right only", [] (int) { return 0.0f; }, sine, 2, 1.0f, 0.5f, 1.0f, 6.02f },
    };
    for (const auto& c : cases)
    {
        MeterAnalysis meters;
        feed (meters, c.left, c.right, c.channels);
        S s;
        meters.takeMeterSnapshot (s);
        EXPECT_NEAR (s.stereoOut[S::correlation], c.correlation, 1.0e-3f) << c.name;
        EXPECT_NEAR (s.stereoOut[S::width], c.width, 1.0e-3f) << c.name;
        EXPECT_NEAR (s.stereoOut[S::balance], c.balance, 1.0e-3f) << c.name;
        EXPECT_NEAR (s.stereoOut[S::crest], c.crest, 0.05f) << c.name;
        EXPECT_NEAR (s.stereoOut[S::peak], 0.0f, 0.01f) << c.name;

        // 64 x ln (50) / ln (1000) is about 36.2, so 1 kHz falls in band 36, which runs from about
        // 974 to 1085 Hz.
        const auto band = bandOf (1000.0);
        // A full-scale sine reads about 0 dB (within the window's loss between two bins); half of it -6 dB.
        const float level = c.correlation < 0 ? -90.0f : (c.left (12) == 0.0f ? -6.02f : 0.0f);
        // The spectrum follows the mean of both sides: opposite polarity cancels to the -90 floor,
        // which must be met exactly, and one side alone gives half the amplitude. Sample 12 is the
        // crest of a 1 kHz sine at 48 kHz, so a zero there means that the left side is silent.
        EXPECT_NEAR (s.specIn[band], level, level < -60.0f ? 0.0f : 1.5f) << c.name;
        EXPECT_NEAR (s.corrOut[band], c.correlation, 1.0e-3f) << c.name;
        EXPECT_NEAR (s.widthOut[band], c.width, 1.0e-3f) << c.name;
        EXPECT_NEAR (s.balOut[band], c.balance, 1.0e-3f) << c.name;
        // Band 3 covers about 28 to 31 Hz, far from the tone, so it keeps the resting value even
        // when the signal itself correlates at -1.
        EXPECT_EQ (s.corrOut[3], 1.0f) << "a band without energy: " << c.name;
    }
}

TEST (MeterAnalysis, PeaksAreTakenOnceAndTheScopeKeepsTheSign)
{
    MeterAnalysis meters;
    // Each group of 8 samples: one at -0.9 and one at 0.5 (and 0.9 after it, which does not win).
    feed (meters, [] (int k) { return k % 8 == 2 ? -0.9f : (k % 8 == 5 ? 0.5f : (k % 8 == 6 ? 0.9f : 0.0f)); },
          [] (int k) { return k % 8 == 2 ? -0.9f : (k % 8 == 5 ? 0.5f : (k % 8 == 6 ? 0.9f : 0.0f)); });
    MeterSnapshot first, second;
    meters.takeMeterSnapshot (first);
    // Nothing is fed between the two snapshots, so the zeros in the second show that the first one
    // took the peaks away. Two readers of one analysis would take peaks from each other.
    meters.takeMeterSnapshot (second);
    EXPECT_FLOAT_EQ (first.inPeak[0], 0.9f);
    EXPECT_FLOAT_EQ (first.outPeak[1], 0.9f);
    EXPECT_EQ (second.inPeak[0] + second.inPeak[1] + second.outPeak[0] + second.outPeak[1], 0.0f);
    // -0.9 and the later 0.9 tie in magnitude, and the earlier one stands: a sample must be
    // strictly larger to replace it.
    for (float x : first.scopeIn)
        ASSERT_EQ (x, -0.9f);
}

// A block that runs over the end of the rings goes on at their start; one channel counts as both
// sides; a sample that is not finite is written and counted as 0.
TEST (MeterAnalysis, TapWrapsAroundTheRings)
{
    for (const bool spoiled : { false, true })
    {
        MeterAnalysis::Rings rings;
        std::array<std::atomic<float>, 2> peaks {};
        juce::AudioBuffer<float> block (1, 20);
        // The magnitudes rise from 0.01 to 0.20 with alternating sign, so the last sample is the
        // peak. Once it is spoiled, the one before it leaves 0.19.
        for (int k = 0; k < 20; ++k)
            block.setSample (0, k, 0.01f * (float) (k + 1) * (k % 2 == 0 ? 1.0f : -1.0f));
        if (spoiled)
            block.setSample (0, 19, std::numeric_limits<float>::quiet_NaN());
        // Writing starts 12 slots before the end: 12 samples fit there and the other 8 go to slots
        // 0 to 7. Slot 8 must stay untouched, as checked below.
        MeterAnalysis::tapMeter (rings, MeterAnalysis::ringLength - 12, block, peaks);

        for (int k = 0; k < 20; ++k)
        {
            const auto at = (size_t) ((MeterAnalysis::ringLength - 12 + k) % MeterAnalysis::ringLength);
            const float expected = spoiled && k == 19 ? 0.0f : block.getSample (0, k);
            EXPECT_EQ (rings.left[at].load(), expected) << k;
            EXPECT_EQ (rings.right[at].load(), expected) << k;
            EXPECT_EQ (rings.mid[at].load(), expected) << k;
        }
        EXPECT_EQ (rings.left[8].load(), 0.0f);
        EXPECT_FLOAT_EQ (peaks[0].load(), spoiled ? 0.19f : 0.2f);
        EXPECT_FLOAT_EQ (peaks[1].load(), spoiled ? 0.19f : 0.2f);
    }
}

TEST (MeterAnalysis, HostSamplesThatAreNotFiniteNeverReachTheSnapshot)
{
    MeterAnalysis meters;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The bad samples fall at different steps, 3 and 5, so some frames are spoiled on one side
    // only and others on both.
    feed (meters, [&] (int k) { return k % 3 == 0 ? nan : sineAt (k, 440.0, 0.5); },
          [&] (int k) { return k % 5 == 0 ? -inf : sineAt (k, 440.0, 0.5); });
    MeterSnapshot s;
    meters.takeMeterSnapshot (s);

    auto allFinite = [] (const auto& values) {
        return std::all_of (values.begin(), values.end(), [] (float x) { return std::isfinite (x); });
    };
    for (bool ok : { allFinite (s.inPeak), allFinite (s.outPeak), allFinite (s.scopeIn), allFinite (s.scopeOut),
                     allFinite (s.specIn), allFinite (s.specOut), allFinite (s.loudIn), allFinite (s.loudOut),
                     allFinite (s.stereoIn), allFinite (s.stereoOut), allFinite (s.widthIn), allFinite (s.balIn),
                     allFinite (s.corrIn), allFinite (s.widthOut), allFinite (s.balOut), allFinite (s.corrOut) })
        EXPECT_TRUE (ok);
    // Finite values alone would also pass if the whole signal were dropped; the peak of 0.5 shows
    // that the good samples still count.
    EXPECT_NEAR (s.inPeak[0], 0.5f, 0.01f);
}

TEST (SidechainCapture, CopiesBlocksAndReadsTheHistoryDelayed)
{
    SidechainCapture capture;
    juce::AudioBuffer<float> bus (2, 512);
    int counter = 0;
    auto nextBlock = [&] {
        // Each sample carries its own running number, negated on the right, so a value read back
        // tells its time and its channel. The count ends near 307700, well within the integers a
        // float holds exactly.
        for (int k = 0; k < bus.getNumSamples(); ++k, ++counter)
        {
            bus.setSample (0, k, (float) counter);
            bus.setSample (1, k, (float) -counter);
        }
    };

    nextBlock();
    capture.capture (&bus);
    EXPECT_EQ (capture.channels(), 2);
    EXPECT_EQ (capture.buffer().getSample (1, 511), -511.0f);
    juce::AudioBuffer<float> delayed (2, SidechainCapture::maxBlock);
    EXPECT_FALSE (capture.copyDelayed (delayed, 512, 100)) << "no history before it is turned on";

    capture.turnHistoryOn();
    for (int b = 0; b < 600; ++b)   // past one wrap of the history
    {
        nextBlock();
        capture.capture (&bus);
    }
    ASSERT_TRUE (capture.copyDelayed (delayed, 512, 100));
    // After 601 blocks the newest sample is 307711. A read of 512 frames delayed by 100 therefore
    // ends at 307611 and starts 511 earlier, at 307100.
    const int newest = counter - 1;
    EXPECT_EQ (delayed.getSample (0, 511), (float) (newest - 100));
    EXPECT_EQ (delayed.getSample (1, 0), (float) -(newest - 100 - 511));

    // A mono sidechain feeds both history rings.
    juce::AudioBuffer<float> mono (1, 64);
    mono.clear();
    mono.setSample (0, 63, 7.0f);
    capture.capture (&mono);
    EXPECT_EQ (capture.channels(), 1);
    // With no delay the read ends on the newest frame, so the 7 put in the last place of the mono
    // block comes back at index 63.
    ASSERT_TRUE (capture.copyDelayed (delayed, 64, 0));
    EXPECT_EQ (delayed.getSample (1, 63), 7.0f);

    // Without a bus, or with a block too long, nothing is taken.
    juce::AudioBuffer<float> tooLong (2, 10000);
    tooLong.clear();
    const std::array<const juce::AudioBuffer<float>*, 2> none { nullptr, &tooLong };
    for (const auto* b : none)
    {
        // The history still holds older samples here, yet the read must be refused, so that stale
        // sidechain audio isn't passed off as current.
        capture.capture (b);
        EXPECT_EQ (capture.channels(), 0);
        EXPECT_FALSE (capture.copyDelayed (delayed, 64, 0));
    }
}
