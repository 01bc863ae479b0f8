/*
 * Guards one slot's audio output block by block. check finds the peak and the sums in one pass,
 * then runs its stages in order: non-finite samples, limiter, loudness run, DC estimate. A stage
 * that stops the plug-in returns before the later ones. The runs are counted in samples and kept
 * between calls, so they build up over blocks of varying size. prepare sets the rate and the
 * release that check relies on.
 */
#include "Container/OutputSafety.h"

#include <cmath>
#include <cstring>

namespace
{
    /** |x| as a bit pattern without the sign: NaN and infinity order above every finite value. */
    inline juce::uint32 magnitudeBits (float x) noexcept
    {
        juce::uint32 bits;
        std::memcpy (&bits, &x, sizeof bits);
        return bits & 0x7fffffffu;
    }

    inline float fromBits (juce::uint32 bits) noexcept
    {
        float x;
        std::memcpy (&x, &bits, sizeof x);
        return x;
    }

    constexpr int rampLength = 32;
    constexpr int nonFiniteStops = 3;
    constexpr float dcLimit = 0.5f;
}

void OutputSafety::prepare (double rate) noexcept
{
    sampleRate = rate > 1000.0 ? rate : 48000.0;
    // At 48000 Hz this is exp(-1/2400), about 0.99958 per sample, so after 2400 samples the
    // envelope is down to about 37 %.
    releaseFactor = (float) std::exp (-1.0 / (sampleRate * 0.05));
    resetRunning();
}

void OutputSafety::resetRunning() noexcept
{
    envelope = 0.0f;
    lastSample[0] = lastSample[1] = 0.0f;
    dcEstimate[0] = dcEstimate[1] = 0.0f;
    loudRun = 0;
    dcRun = 0;
    nonFiniteWindow = 0;
    nonFiniteInWindow = 0;
}

OutputSafety::Verdict OutputSafety::check (float* const* channels, int channelCount, int n) noexcept
{
    channelCount = juce::jmin (channelCount, 2);
    if (n <= 0 || channelCount <= 0 || channels == nullptr)
        return fine;

    juce::uint32 peakBits = 0;
    double sums[2] {};
    for (int c = 0; c < channelCount; ++c)
    {
        for (int k = 0; k < n; ++k)
        {
            // Compared as integers, a NaN wins and stays; a float maximum could drop it, since
            // ordered comparisons with NaN are false.
            peakBits = juce::jmax (peakBits, magnitudeBits (channels[c][k]));
            sums[c] += channels[c][k];
        }
    }
    const float p = fromBits (peakBits);

    if (nonFiniteInWindow > 0)
    {
        nonFiniteWindow += n;
        if ((double) nonFiniteWindow > sampleRate)
            nonFiniteInWindow = 0, nonFiniteWindow = 0;
    }

    // Returning before the DC stage keeps a NaN sum out of dcEstimate, where it would stay through
    // every later update.
    if (! std::isfinite (p))
    {
        ++nonFiniteBlocks;
        rampToSilence (channels, channelCount, n);
        envelope = 0.0f;
        if (nonFiniteInWindow == 0)
            nonFiniteWindow = 0;
        ++nonFiniteInWindow;
        return nonFiniteInWindow >= nonFiniteStops ? invalid : fine;
    }

    if (p > limitThreshold)
        ++limitedBlocks;
    if (p > limitThreshold || envelope > limitThreshold)
        limit (channels, channelCount, n);

    const auto second = (juce::int64) sampleRate;
    // p was measured before limiting, so the limiter can't hide loudness. Above fastThreshold a
    // sample counts eight times: at 48000 Hz the run is full after 6000 samples, 125 ms, instead
    // of a second.
    if (p > limitThreshold)
        loudRun += (juce::int64) n * (p > fastThreshold ? 8 : 1);
    else
        loudRun = juce::jmax ((juce::int64) 0, loudRun - n / 4);
    if (loudRun >= second)
    {
        fadeOut (channels, channelCount, n);
        return loud;
    }

    const float m = (float) juce::jmin (1.0, n / (sampleRate * 0.5));
    float d = 0.0f;
    for (int c = 0; c < channelCount; ++c)
    {
        dcEstimate[c] += ((float) (sums[c] / n) - dcEstimate[c]) * m;
        d = juce::jmax (d, std::abs (dcEstimate[c]));
    }
    // One block whose estimate is below dcLimit restarts the two-second count.
    dcRun = d >= dcLimit ? dcRun + n : 0;
    if (dcRun >= 2 * second)
    {
        fadeOut (channels, channelCount, n);
        return dc;
    }

    for (int c = 0; c < channelCount; ++c)
        lastSample[c] = channels[c][n - 1];
    return fine;
}

void OutputSafety::rampToSilence (float* const* channels, int channelCount, int n) noexcept
{
    const int ramp = juce::jmin (n, rampLength);
    for (int c = 0; c < channelCount; ++c)
    {
        for (int k = 0; k < ramp; ++k)
            channels[c][k] = (1.0f - (float) (k + 1) / (float) rampLength) * lastSample[c];
        std::fill (channels[c] + ramp, channels[c] + n, 0.0f);
        lastSample[c] = 0.0f;
    }
}

void OutputSafety::limit (float* const* channels, int channelCount, int n) noexcept
{
    for (int k = 0; k < n; ++k)
    {
        float f = 0.0f;
        for (int c = 0; c < channelCount; ++c)
            f = juce::jmax (f, std::abs (channels[c][k]));
        // The attack is instant and the envelope follows the louder channel, so both channels get
        // the same gain and the stereo balance holds.
        envelope = f > envelope ? f : envelope * releaseFactor;

        if (envelope > limitThreshold)
        {
            const float gain = limitThreshold / envelope;
            for (int c = 0; c < channelCount; ++c)
                channels[c][k] = juce::jlimit (-limitThreshold, limitThreshold, gain * channels[c][k]);
        }
    }
    // Ends the release: at or below the threshold the envelope no longer changes the gain, and
    // check can stop calling limit.
    if (envelope <= limitThreshold)
        envelope = 0.0f;
}

void OutputSafety::fadeOut (float* const* channels, int channelCount, int n) noexcept
{
    for (int c = 0; c < channelCount; ++c)
        for (int k = 0; k < n; ++k)
            channels[c][k] *= 1.0f - (float) (k + 1) / (float) n;
}
