#include "Container/OutputSafety.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
    constexpr int rate = 48000;
    constexpr int block = 512;

    struct Run
    {
        int stoppedAtBlock = -1;
        OutputSafety::Verdict verdict = OutputSafety::fine;
        float largest = 0.0f;      // largest |sample| after the check, before the stop
        float lastOut = 0.0f;      // last sample of the stopping block
    };

    /** Feeds blocks of a constant stereo value until the check stops it or seconds have passed. */
    Run runConstant (float value, double seconds)
    {
        OutputSafety safety;
        safety.prepare (rate);
        std::vector<float> left (block), right (block);
        float* channels[] = { left.data(), right.data() };
        Run run;
        const int blocks = (int) (seconds * rate / block);
        for (int b = 0; b < blocks; ++b)
        {
            std::fill (left.begin(), left.end(), value);
            std::fill (right.begin(), right.end(), value);
            const auto verdict = safety.check (channels, 2, block);
            if (verdict != OutputSafety::fine)
            {
                run.stoppedAtBlock = b;
                run.verdict = verdict;
                run.lastOut = left.back();
                break;
            }
            for (float x : left)
                run.largest = std::max (run.largest, std::abs (x));
        }
        return run;
    }
}

TEST (OutputSafety, StopsDcAndLoudOutputAfterTheirTimes)
{
    // DC: the estimate follows the block mean at a rate of a block per half second; once it is at
    // least 0.5, two more seconds stop the plug-in. 5.0 is limited to +12 dBFS and stops after one
    // second; above +24 dBFS the loud run fills eight times faster.
    struct Case { float value; OutputSafety::Verdict verdict; double earliest, latest; float largest; };
    const Case cases[] = {
        { 0.6f, OutputSafety::dc, 2.0, 3.2, 0.6f },
        { -0.6f, OutputSafety::dc, 2.0, 3.2, 0.6f },
        { 5.0f, OutputSafety::loud, 1.0, 1.0 + (double) block / rate, OutputSafety::limitThreshold },
        { 20.0f, OutputSafety::loud, 0.125, 0.125 + (double) block / rate, OutputSafety::limitThreshold },
        { 0.45f, OutputSafety::fine, 0.0, 0.0, 0.45f },
        { 3.9f, OutputSafety::dc, 2.0, 2.2, 3.9f },      // below +12 dBFS: not limited, but DC
    };
    for (const auto& c : cases)
    {
        const auto run = runConstant (c.value, 6.0);
        EXPECT_EQ (run.verdict, c.verdict) << c.value;
        EXPECT_NEAR (run.largest, c.largest, 1.0e-5f) << c.value;
        if (c.verdict == OutputSafety::fine)
            continue;
        const double stoppedAfter = (run.stoppedAtBlock + 1) * (double) block / rate;
        EXPECT_GE (stoppedAfter, c.earliest) << c.value;
        EXPECT_LE (stoppedAfter, c.latest) << c.value;
        EXPECT_EQ (run.lastOut, 0.0f) << "the stopping block fades out";
    }
}

TEST (OutputSafety, NonFiniteBlocksRampToSilenceAndTheThirdStops)
{
    OutputSafety safety;
    safety.prepare (rate);
    std::vector<float> left (block, 0.8f), right (block, -0.4f);
    float* channels[] = { left.data(), right.data() };
    ASSERT_EQ (safety.check (channels, 2, block), OutputSafety::fine);

    auto spoil = [&] {
        std::fill (left.begin(), left.end(), 0.1f);
        std::fill (right.begin(), right.end(), 0.1f);
        left[100] = std::numeric_limits<float>::quiet_NaN();
        right[3] = -std::numeric_limits<float>::infinity();
    };

    spoil();
    EXPECT_EQ (safety.check (channels, 2, block), OutputSafety::fine);
    EXPECT_NEAR (left[0], 0.8f * (1.0f - 1.0f / 32.0f), 1.0e-6f);
    EXPECT_NEAR (right[15], -0.4f * (1.0f - 16.0f / 32.0f), 1.0e-6f);
    for (int k = 31; k < block; ++k)
        ASSERT_EQ (left[(size_t) k], 0.0f) << k;
    EXPECT_EQ (safety.nonFiniteBlocks, 1u);

    // A clean second later the window starts again: two more bad blocks do not stop the plug-in yet.
    for (int b = 0; b < rate / block + 2; ++b)
    {
        std::fill (left.begin(), left.end(), 0.1f);
        std::fill (right.begin(), right.end(), 0.1f);
        ASSERT_EQ (safety.check (channels, 2, block), OutputSafety::fine);
    }
    spoil();
    EXPECT_EQ (safety.check (channels, 2, block), OutputSafety::fine);
    EXPECT_NEAR (left[0], 0.1f * (1.0f - 1.0f / 32.0f), 1.0e-6f);
    spoil();
    EXPECT_EQ (safety.check (channels, 2, block), OutputSafety::fine);
    spoil();
    EXPECT_EQ (safety.check (channels, 2, block), OutputSafety::invalid);
    EXPECT_EQ (safety.nonFiniteBlocks, 4u);
    for (int k = 0; k < block; ++k)
        ASSERT_TRUE (std::isfinite (left[(size_t) k]) && std::isfinite (right[(size_t) k]));
}

TEST (OutputSafety, LimiterReleasesAfterAPeak)
{
    OutputSafety safety;
    safety.prepare (rate);
    std::vector<float> mono (block, 1.0f);
    float* channels[] = { mono.data() };
    mono[10] = 8.0f;
    EXPECT_EQ (safety.check (channels, 1, block), OutputSafety::fine);
    EXPECT_NEAR (mono[10], OutputSafety::limitThreshold, 1.0e-5f);
    EXPECT_LT (mono[11], 0.6f);   // the envelope holds the gain down after the peak
    EXPECT_EQ (safety.limitedBlocks, 1u);

    // The envelope falls below the threshold within the release and the gain comes back to one.
    for (int b = 0; b < 20; ++b)
    {
        std::fill (mono.begin(), mono.end(), 1.0f);
        EXPECT_EQ (safety.check (channels, 1, block), OutputSafety::fine);
    }
    EXPECT_EQ (mono.back(), 1.0f);
    EXPECT_EQ (safety.envelope, 0.0f);
    EXPECT_EQ (safety.limitedBlocks, 1u);
}
