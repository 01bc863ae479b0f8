/*
 * Turns audio blocks into the figures a meter page draws. For each block, feedInput and then
 * feedOutput write samples into rings at one shared position, and the output side advances it
 * last, so both sides of a block share slots and the input must be fed first. takeMeterSnapshot
 * reads that position once, as the oldest slot, and derives the scopes, spectra and stereo figures
 * of both sides from it. The position is an unsigned count masked at each use; 2048 divides 2^32,
 * so its overflow causes no jump in the rings.
 */
#include "Container/MeterAnalysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace
{
    // The snapshot's arrays and the bin tables are declared with plain 64 and 256, so these counts
    // must change together with those sizes or the loops index past the arrays. scopeGroup is 2048
    // / 256 = 8.
    constexpr int bandCount = 64;
    constexpr int scopePoints = 256;
    constexpr int scopeGroup = MeterAnalysis::ringLength / scopePoints;

    /** x, or 0 for infinity and NaN. */
    inline float finiteOrZero (float x) noexcept { return std::abs (x) <= std::numeric_limits<float>::max() ? x : 0.0f; }

    /** 10 log10 (x + 1e-12) limited to -120..20. */
    float powerDb (double x) noexcept
    {
        // The added 1e-12 keeps the logarithm finite at silence: x = 0 gives 10 * -12 = -120. x is
        // a power, so an amplitude must be squared first.
        return (float) juce::jlimit (-120.0, 20.0, 10.0 * std::log10 (x + 1.0e-12));
    }

    /** x limited to lo..hi, or fallback when x is not finite. */
    float bounded (double x, float lo, float hi, float fallback) noexcept
    {
        // A NaN fails both comparisons inside jlimit and would pass through, so it is caught
        // first; an infinity also yields the fallback, not the nearer limit.
        return std::isfinite (x) ? juce::jlimit (lo, hi, (float) x) : fallback;
    }

    /** Writes n frames into the rings from position on (modulo their length), each sample through
        clean, in runs that end where the rings wrap. */
    template <typename Clean>
    void writeRings (MeterAnalysis::Rings& rings, juce::uint32 position, const float* left, const float* right, int n,
                     Clean clean) noexcept
    {
        for (int k = 0; k < n;)
        {
            const auto at = (position + (juce::uint32) k) & MeterAnalysis::ringMask;
            // With at = 2000 and n = 100 the first run is 48 samples up to slot 2047 and the
            // second puts 52 from slot 0.
            const int length = juce::jmin (n - k, MeterAnalysis::ringLength - (int) at);
            auto* mid = rings.mid.data() + at;
            auto* ringLeft = rings.left.data() + at;
            auto* ringRight = rings.right.data() + at;
            for (int i = 0; i < length; ++i)
            {
                const float l = clean (left[k + i]), r = clean (right[k + i]);
                mid[i].store ((l + r) * 0.5f, std::memory_order_relaxed);
                ringLeft[i].store (l, std::memory_order_relaxed);
                ringRight[i].store (r, std::memory_order_relaxed);
            }
            k += length;
        }
    }

    void raisePeak (std::atomic<float>& held, float value) noexcept
    {
        auto current = held.load (std::memory_order_relaxed);
        // A failed exchange reloads current. If the message thread resets the peak from 0.3 to 0
        // while 0.5 is being stored, the loop compares 0.5 with 0 and tries again, so the new peak
        // survives the reset.
        while (value > current && ! held.compare_exchange_weak (current, value, std::memory_order_relaxed)) {}
    }

    /** Work buffers for one transform: 4096 floats, 32-byte aligned. */
    struct Work
    {
        Work() : storage (MeterAnalysis::ringLength * 2 + 8, 0.0f)
        {
            auto address = reinterpret_cast<std::uintptr_t> (storage.data());
            // The 8 spare floats leave room for this shift: an address 16 bytes past a 32-byte
            // border moves on by 4 floats, and the outer mask turns 32 into 0 for one already
            // aligned. data points into storage, so a Work must not be copied.
            data = storage.data() + ((32 - (address & 31)) & 31) / sizeof (float);
        }
        std::vector<float> storage;
        float* data = nullptr;
    };
}

MeterAnalysis::MeterAnalysis()
{
    // The final false leaves the window unnormalised, with a mean near 0.5; the scale in
    // spectrumBands counts on that.
    juce::dsp::WindowingFunction<float>::fillWindowingTables (window.data(), (size_t) ringLength,
                                                              juce::dsp::WindowingFunction<float>::hann, false);
    makeBandBins();
}

void MeterAnalysis::prepare (double rate)
{
    // A NaN rate fails the comparison too and becomes 48000. makeBandBins reads sampleRate, so
    // this comes first.
    sampleRate = rate > 0.0 ? rate : 48000.0;
    makeBandBins();
    inputLoudness.prepare (sampleRate);
    outputLoudness.prepare (sampleRate);
}

//==============================================================================================
// Audio thread

void MeterAnalysis::tapMeter (Rings& rings, juce::uint32 position, const juce::AudioBuffer<float>& block,
                              std::array<std::atomic<float>, 2>& peaks) noexcept
{
    const int channels = block.getNumChannels();
    if (channels <= 0)
        return;
    const float* left = block.getReadPointer (0);
    const float* right = block.getReadPointer (channels > 1 ? 1 : 0);
    const int n = block.getNumSamples();

    // One pass finds each side's largest magnitude and whether a sample is not finite (its bits are
    // then at or above those of infinity); only such blocks need the samples made finite one by one.
    juce::uint32 topLeft = 0, topRight = 0;
    for (int k = 0; k < n; ++k)
    {
        // Without the sign bit, float bits order like magnitudes: -0.5 and 0.5 both give
        // 0x3f000000.
        topLeft = std::max (topLeft, std::bit_cast<juce::uint32> (left[k]) & 0x7fffffffu);
        topRight = std::max (topRight, std::bit_cast<juce::uint32> (right[k]) & 0x7fffffffu);
    }
    const bool finite = std::max (topLeft, topRight) < 0x7f800000u;
    if (finite)
        writeRings (rings, position, left, right, n, [] (float x) noexcept { return x; });
    else
        writeRings (rings, position, left, right, n, finiteOrZero);

    float peakLeft = std::bit_cast<float> (topLeft), peakRight = std::bit_cast<float> (topRight);
    if (! finite)
    {
        // The integer maximum may now be that of a NaN or infinity, which hides the finite
        // samples, so they are measured again: 0.2, NaN, -0.7 gives 0.7.
        peakLeft = peakRight = 0.0f;
        for (int k = 0; k < n; ++k)
        {
            peakLeft = juce::jmax (peakLeft, std::abs (finiteOrZero (left[k])));
            peakRight = juce::jmax (peakRight, std::abs (finiteOrZero (right[k])));
        }
    }
    raisePeak (peaks[0], peakLeft);
    raisePeak (peaks[1], peakRight);
}

bool MeterAnalysis::feedSide (LoudnessMeter& loudness, Rings& rings, std::array<std::atomic<float>, 2>& peaks,
                              const juce::AudioBuffer<float>& block, bool scopes) noexcept
{
    const int channels = block.getNumChannels();
    if (channels <= 0)
        return false;
    // Loudness gets the block whatever scopes says; only the rings and peaks depend on it.
    loudness.feed (block.getReadPointer (0), block.getReadPointer (channels > 1 ? 1 : 0), block.getNumSamples());
    if (scopes)
        tapMeter (rings, position.load (std::memory_order_relaxed), block, peaks);
    return scopes;
}

void MeterAnalysis::feedInput (const juce::AudioBuffer<float>& block, bool scopes) noexcept
{
    feedSide (inputLoudness, input, inputPeaks, block, scopes);
}

void MeterAnalysis::feedOutput (const juce::AudioBuffer<float>& block, bool scopes) noexcept
{
    if (feedSide (outputLoudness, output, outputPeaks, block, scopes))
        position.fetch_add ((juce::uint32) block.getNumSamples(), std::memory_order_relaxed);
}

//==============================================================================================
// Message thread

void MeterAnalysis::windowed (const Ring& ring, juce::uint32 from, float* work) const noexcept
{
    for (juce::uint32 i = 0; i < (juce::uint32) ringLength; ++i)
        work[i] = ring[(from + i) & ringMask].load (std::memory_order_relaxed) * window[i];
    std::fill (work + ringLength, work + 2 * ringLength, 0.0f);
}

void MeterAnalysis::bandBins (int band, int& first, int& last) const noexcept
{
    first = bandFirst[(size_t) band];
    last = bandLast[(size_t) band];
}

void MeterAnalysis::makeBandBins() noexcept
{
    const double binWidth = sampleRate / ringLength;
    for (int band = 0; band < bandCount; ++band)
    {
        const double low = 20.0 * std::pow (1000.0, band / (double) bandCount);
        const double high = 20.0 * std::pow (1000.0, (band + 1) / (double) bandCount);
        // At 48000 Hz a bin is 23.4375 Hz wide. Band 63 runs from about 17954 to 20000 Hz, so
        // floor and ceil give bins 766 to 854. The limit of 1 keeps the DC bin out of band 0.
        const int first = juce::jlimit (1, ringLength / 2, (int) std::floor (low / binWidth));
        bandFirst[(size_t) band] = first;
        // Limiting to first gives each band at least one bin, even where low bands are narrower
        // than a bin and share it.
        bandLast[(size_t) band] = juce::jlimit (first, ringLength / 2, (int) std::ceil (high / binWidth));
    }
}

void MeterAnalysis::spectrumBands (const Ring& mid, juce::uint32 from, MeterSnapshot::Bands& out)
{
    Work work;
    windowed (mid, from, work.data);
    fft.performRealOnlyForwardTransform (work.data, true);

    // The largest magnitude of each band: squares compared, one square root a band.
    for (int b = 0; b < bandCount; ++b)
    {
        int first, last;
        bandBins (b, first, last);
        double power = 0.0;
        for (int k = first; k <= last; ++k)
        {
            const double re = work.data[2 * k], im = work.data[2 * k + 1];
            power = std::max (power, re * re + im * im);
        }
        const double m = std::sqrt (power);
        // A sine of amplitude 1 on a bin centre has magnitude 2048 / 2 * 0.5 = 512 under the Hann
        // window, and 512 * 4 / 2048 = 1 reads 0 dB.
        out[(size_t) b] = bounded (20.0 * std::log10 (m * 4.0 / ringLength + 1.0e-9), -90.0f, 0.0f, -90.0f);
    }
}

void MeterAnalysis::stereoAnalysis (const Ring& left, const Ring& right, juce::uint32 from, MeterSnapshot::Stereo& record,
                                    MeterSnapshot::Bands& widths, MeterSnapshot::Bands& balances,
                                    MeterSnapshot::Bands& correlations)
{
    double sL = 0.0, sR = 0.0, sLR = 0.0;
    float p = 0.0f;
    for (juce::uint32 i = 0; i < (juce::uint32) ringLength; ++i)
    {
        const double l = left[(from + i) & ringMask].load (std::memory_order_relaxed);
        const double r = right[(from + i) & ringMask].load (std::memory_order_relaxed);
        sL += l * l;
        sR += r * r;
        sLR += l * r;
        p = juce::jmax (p, (float) std::abs (l), (float) std::abs (r));
    }

    using S = MeterSnapshot;
    const double n = ringLength;
    // The sums of ((l + r) / 2)^2 and ((l - r) / 2)^2, expanded so that one pass is enough. A left
    // side alone with sL = 1 gives 0.25 for both, hence a width of 0.5.
    const double mid = (sL + sR + 2.0 * sLR) / 4.0;
    const double side = (sL + sR - 2.0 * sLR) / 4.0;
    record[S::leftLevel] = powerDb (sL / n);
    record[S::rightLevel] = powerDb (sR / n);
    record[S::peak] = powerDb ((double) p * p);
    // A sine of amplitude 1 on both sides peaks at 0 dB with a mean power of 0.5, about -3 dB, so
    // its crest is 3 dB.
    record[S::crest] = std::sqrt ((sL + sR) / (2.0 * n)) > 1.0e-6 ? record[S::peak] - powerDb ((sL + sR) / (2.0 * n)) : 0.0f;
    record[S::midLevel] = powerDb (mid / n);
    record[S::sideLevel] = powerDb (side / n);
    record[S::correlation] = (sL > 1.0e-12 && sR > 1.0e-12) ? bounded (sLR / std::sqrt (sL * sR), -1.0f, 1.0f, 1.0f) : 1.0f;
    record[S::width] = mid + side > 1.0e-12 ? bounded (side / (mid + side), 0.0f, 1.0f, 0.0f) : 0.0f;
    const double rmsL = std::sqrt (sL / n), rmsR = std::sqrt (sR / n);
    record[S::balance] = rmsL + rmsR > 1.0e-6 ? bounded ((rmsR - rmsL) / (rmsR + rmsL), -1.0f, 1.0f, 0.0f) : 0.0f;

    Work workLeft, workRight;
    windowed (left, from, workLeft.data);
    windowed (right, from, workRight.data);
    fft.performRealOnlyForwardTransform (workLeft.data, true);
    fft.performRealOnlyForwardTransform (workRight.data, true);

    for (int b = 0; b < bandCount; ++b)
    {
        int first, last;
        bandBins (b, first, last);
        double pl = 0.0, pr = 0.0, c = 0.0;
        for (int k = first; k <= last; ++k)
        {
            const std::complex<double> xl (workLeft.data[2 * k], workLeft.data[2 * k + 1]);
            const std::complex<double> xr (workRight.data[2 * k], workRight.data[2 * k + 1]);
            pl += std::norm (xl);
            pr += std::norm (xr);
            c += (xl * std::conj (xr)).real();
        }

        auto& w = widths[(size_t) b];
        auto& bal = balances[(size_t) b];
        auto& corr = correlations[(size_t) b];
        // Written as a negated comparison so that a NaN sum also lands here. The sums are
        // unscaled: a lone bin of power 1e-4 has magnitude 0.01, about -94 dB on the spectrumBands
        // scale.
        if (! (pl + pr > 1.0e-4))
        {
            w = 0.0f, bal = 0.0f, corr = 1.0f;
            continue;
        }
        // This is side / (mid + side) with the common factors cancelled: pl = pr = 1 and c = -1
        // gives 4 / 4 = 1, opposite sides.
        w = bounded ((pl + pr - 2.0 * c) / (2.0 * (pl + pr)), 0.0f, 1.0f, 0.0f);
        const double denominator = std::sqrt (pr) + std::sqrt (pl);
        bal = denominator != 0.0 ? bounded ((std::sqrt (pr) - std::sqrt (pl)) / denominator, -1.0f, 1.0f, 0.0f) : 0.0f;
        corr = (pl > 0.0 && pr > 0.0) ? bounded (c / std::sqrt (pl * pr), -1.0f, 1.0f, 1.0f) : 1.0f;
    }
}

void MeterAnalysis::takeMeterSnapshot (MeterSnapshot& out)
{
    // While nothing is tapped, the rings and position stand still: later snapshots repeat the same
    // scope and spectrum, but their peaks read 0.
    out.inPeak = { inputPeaks[0].exchange (0.0f), inputPeaks[1].exchange (0.0f) };
    out.outPeak = { outputPeaks[0].exchange (0.0f), outputPeaks[1].exchange (0.0f) };

    const auto from = position.load (std::memory_order_relaxed) & ringMask;
    for (auto [ring, scope] : { std::pair { &input.mid, &out.scopeIn }, std::pair { &output.mid, &out.scopeOut } })
    {
        for (int i = 0; i < scopePoints; ++i)
        {
            float best = 0.0f;
            for (int k = 0; k < scopeGroup; ++k)
            {
                const float x = (*ring)[(from + (juce::uint32) (i * scopeGroup + k)) & ringMask].load (std::memory_order_relaxed);
                // Keeps the sample of largest magnitude with its sign, so 0.1, -0.6, 0.4 gives
                // -0.6 and a short spike stays visible.
                if (std::abs (x) > std::abs (best))
                    best = x;
            }
            (*scope)[(size_t) i] = best;
        }
    }

    spectrumBands (input.mid, from, out.specIn);
    spectrumBands (output.mid, from, out.specOut);
    stereoAnalysis (input.left, input.right, from, out.stereoIn, out.widthIn, out.balIn, out.corrIn);
    stereoAnalysis (output.left, output.right, from, out.stereoOut, out.widthOut, out.balOut, out.corrOut);
    inputLoudness.readResults (out.loudIn.data());
    outputLoudness.readResults (out.loudOut.data());
}
