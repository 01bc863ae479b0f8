#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

/**
    Loudness of a stereo signal in the manner of ITU-R BS.1770: K-weighting, 100 ms blocks, momentary
    (400 ms), short-term (3 s) and gated integrated loudness, plus a sample-peak hold.

    The integrated loudness keeps a histogram of 0.1 LU bins from -70 to +10 LUFS instead of a list of
    blocks, so memory and time per block stay constant however long the audio runs.

    Threads: prepare and requestReset on the message thread (or with the audio thread stopped); feed and
    finishBlock on the audio thread only, where they never lock, allocate or wait. The results are
    atomics that any thread may read at any time; a reader may see values of two neighbouring blocks.
    The remaining fields belong to the audio thread and are public so that the block step can be
    checked on its own.
*/
struct LoudnessMeter
{
    /** One biquad's coefficients (a0 normalised to 1). */
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    /** The filter code feed runs. plain: SSE2, left and right in the two lanes of a vector, one
        stage after the other per sample; avx2: AVX2 and FMA, both stages side by side in one vector,
        the default when the processor has them. Both give the same sums to within rounding. */
    enum class Kernel
    {
        plain,
        avx2
    };

    /** Makes every meter use a kernel from its next feed on (for tests and measurements). Returns
        false and changes nothing when the processor cannot run it. Any thread, while no feed runs. */
    static bool useKernel (Kernel) noexcept;

    /** The kernel feed runs now. Any thread. */
    static Kernel kernel() noexcept;

    static constexpr int ringSize = 30;
    static constexpr int binCount = 801;   // bin b stands for b / 10 - 70 LUFS
    static constexpr float silentLevel = -120.0f;

    LoudnessMeter();

    /** Computes the K-weighting for a sample rate (48000 when the rate is not above 0), sets the block
        length to 100 ms of samples and requests a reset. Not while feed runs. */
    void prepare (double rate);

    /** Asks the audio thread to clear every state and result at its next feed. Any thread. */
    void requestReset() noexcept { resetRequested.store (true); }

    /** Measures n frames. right may be null (or equal to left) for a mono block: the left channel then
        counts twice. Samples that are not finite count as 0, so a bad host block never poisons the
        filters or the results. Audio thread; no lock, no allocation. */
    void feed (const float* left, const float* right, int n) noexcept;

    /** Closes the current 100 ms block: updates the ring, momentary, maximum momentary, the
        histograms, integrated and short-term. Audio thread (called by feed). */
    void finishBlock() noexcept;

    /** The level of a mean square: 10 log10 (x) - 0.691, or -120 when x is at most 1e-12. */
    static double levelOf (double meanSquare) noexcept;

    /** The five results in order: momentary, short-term, integrated, maximum momentary (LUFS) and the
        held sample peak (dBFS). Any thread. */
    void readResults (float out[5]) const noexcept;

    // K-weighting: stage 0 high shelf, stage 1 high-pass; state [stage][channel][2] (direct form II).
    std::array<Biquad, 2> stages;
    std::array<std::array<std::array<double, 2>, 2>, 2> filterState {};
    double sampleRate = 48000.0;
    juce::int32 blockLength = 4800;
    juce::int32 blockCount = 0;
    double blockSum = 0.0;
    std::array<double, ringSize> ring {};
    juce::int32 ringPosition = 0;
    juce::int32 ringFill = 0;
    std::array<juce::uint32, binCount> binCounts {};
    std::array<double, binCount> binEnergies {};
    std::atomic<bool> resetRequested { false };
    float runningPeak = 0.0f;
    float shownPeak = 0.0f;   // the running peak that the peak result was last computed from

    std::atomic<float> momentary { silentLevel }, shortTerm { silentLevel }, integrated { silentLevel },
                       maxMomentary { silentLevel }, peak { silentLevel };

private:
    void clear() noexcept;

    JUCE_DECLARE_NON_COPYABLE (LoudnessMeter)
};
