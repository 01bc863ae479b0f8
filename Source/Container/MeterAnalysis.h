#pragma once

#include "Container/LoudnessMeter.h"
#include "Container/MeterSnapshot.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

/**
    The container's meters: the audio thread copies each block of its input and output into fixed
    rings and raises held peaks; the message thread analyses the last 2048 samples of those rings
    (scope, spectrum, stereo picture) whenever the page asks for a snapshot. Input and output each
    also have a LoudnessMeter.

    Threads: prepare on the message thread while no block runs; feedInput, feedOutput and tapMeter on
    the audio thread only (copies and comparisons: no lock, no allocation, no wait); takeMeterSnapshot,
    spectrumBands and stereoAnalysis on the message thread only (they allocate their work buffers and
    share one FFT). The rings are atomics read without a lock, so a snapshot may mix two blocks; the
    held peaks are taken with an exchange, so none is lost or shown twice.
*/
class MeterAnalysis
{
public:
    static constexpr int ringLength = 2048;
    static constexpr juce::uint32 ringMask = ringLength - 1;
    using Ring = std::array<std::atomic<float>, ringLength>;

    /** The three rings of one side: mid ((left + right) / 2), left and right. */
    struct Rings
    {
        Ring mid {}, left {}, right {};
    };

    MeterAnalysis();

    /** Takes the sample rate (48000 when not above 0) and prepares both loudness meters, which
        reset at their next block. */
    void prepare (double rate);

    /** Whether the page shows the scopes; the audio thread reads it once a block. Any thread. */
    std::atomic<bool> scopesOn { false };

    /** The input side of a block: feeds the input loudness meter and, when scopes is set, taps the
        input rings at the current position. Blocks without channels are skipped. Audio thread. */
    void feedInput (const juce::AudioBuffer<float>& block, bool scopes) noexcept;

    /** The output side: feeds the output loudness meter and, when scopes is set, taps the output rings
        at the same position and then advances the position by the block length. Audio thread. */
    void feedOutput (const juce::AudioBuffer<float>& block, bool scopes) noexcept;

    /** Writes a block into rings from position on (modulo 2048) and raises peaks [left, right] to the
        block's largest absolute samples. One channel counts as both sides; no channel taps nothing.
        Samples that are not finite are written and counted as 0. Audio thread. */
    static void tapMeter (Rings& rings, juce::uint32 position, const juce::AudioBuffer<float>& block,
                          std::array<std::atomic<float>, 2>& peaks) noexcept;

    /** 64 band levels in dB (-90..0) of the mid ring's last 2048 samples. Message thread. */
    void spectrumBands (const Ring& mid, juce::uint32 position, MeterSnapshot::Bands& out);

    /** Levels, crest, correlation, width, balance and mid/side levels of the last 2048 samples, overall
        and per band. Message thread. */
    void stereoAnalysis (const Ring& left, const Ring& right, juce::uint32 position, MeterSnapshot::Stereo& record,
                         MeterSnapshot::Bands& widths, MeterSnapshot::Bands& balances, MeterSnapshot::Bands& correlations);

    /** Fills out from the rings, the held peaks (taken and reset to 0) and the loudness meters.
        Message thread. */
    void takeMeterSnapshot (MeterSnapshot& out);

    LoudnessMeter inputLoudness, outputLoudness;
    Rings input, output;
    std::atomic<juce::uint32> position { 0 };
    std::array<std::atomic<float>, 2> inputPeaks {}, outputPeaks {};  // left, right

private:
    /** Feeds one side's loudness meter and, when scopes is set, taps its rings; true when tapped. */
    bool feedSide (LoudnessMeter& loudness, Rings& rings, std::array<std::atomic<float>, 2>& peaks,
                   const juce::AudioBuffer<float>& block, bool scopes) noexcept;
    /** The first and last FFT bin of each band at the current rate, both included. */
    void bandBins (int band, int& first, int& last) const noexcept;
    /** Works out every band's bins for the current rate. */
    void makeBandBins() noexcept;
    /** The last 2048 samples of a ring, oldest first, times the window, into the first half of work. */
    void windowed (const Ring& ring, juce::uint32 from, float* work) const noexcept;

    double sampleRate = 48000.0;
    std::array<float, ringLength> window {};
    std::array<int, 64> bandFirst {}, bandLast {};
    juce::dsp::FFT fft { 11 };

    JUCE_DECLARE_NON_COPYABLE (MeterAnalysis)
};
