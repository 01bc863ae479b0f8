#pragma once

#include <juce_core/juce_core.h>

/**
    The per-slot check that runs on a plug-in's output after each block: it replaces non-finite output
    by a short ramp to silence, limits output above +12 dBFS, and tells the caller when the plug-in must
    be stopped (non-finite output three times within one second, sustained loud output, or DC).

    Threads: prepare and resetRunning on the message thread while the audio thread does not run the
    slot, or on the audio thread itself; check on the audio thread only, where it never locks,
    allocates or waits. The counters are only written by check.
*/
struct OutputSafety
{
    /** What check answers. */
    enum Verdict { fine = 0, invalid = 1, loud = 2, dc = 3 };

    static constexpr float limitThreshold = 3.9810717f;  // +12 dBFS
    static constexpr float fastThreshold = 15.848932f;   // +24 dBFS

    /** Takes a sample rate (48000 when not above 1000), sets the limiter's 50 ms release and clears
        every running value. The counters stay. */
    void prepare (double rate) noexcept;

    /** Clears the running values (envelope, last samples, DC estimates, runs, non-finite window), so a
        newly installed plug-in starts with a clean record. */
    void resetRunning() noexcept;

    /** Checks and mends up to two channels of n samples in place and answers a Verdict. Nothing happens
        for n <= 0 or no channel. A stop verdict of loud or dc fades the block out; invalid leaves the
        block ramped to silence. Audio thread. */
    Verdict check (float* const* channels, int channelCount, int n) noexcept;

    juce::uint64 nonFiniteBlocks = 0;
    juce::uint64 limitedBlocks = 0;
    double sampleRate = 48000.0;
    float releaseFactor = 0.0f;
    float envelope = 0.0f;
    float lastSample[2] {};
    float dcEstimate[2] {};
    juce::int64 loudRun = 0;
    juce::int64 dcRun = 0;
    juce::int64 nonFiniteWindow = 0;
    juce::int32 nonFiniteInWindow = 0;

private:
    void rampToSilence (float* const* channels, int channelCount, int n) noexcept;
    void limit (float* const* channels, int channelCount, int n) noexcept;
    static void fadeOut (float* const* channels, int channelCount, int n) noexcept;
};
