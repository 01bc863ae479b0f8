#include "Container/LoudnessMeter.h"

#include <cmath>
#include <limits>

namespace
{
    // K-weighting of BS.1770, as the published libebur128 derives it for any rate.
    constexpr double shelfFrequency = 1681.974450955533;
    constexpr double shelfGainDb = 3.999843853973347;
    constexpr double shelfQ = 0.7071752369554196;
    constexpr double highPassFrequency = 38.13547087602444;
    constexpr double highPassQ = 0.5003270373238773;

    constexpr int momentaryBlocks = 4;
    constexpr double absoluteGate = -70.0;
    constexpr double relativeGate = -10.0;

    /** x, or 0 for infinity and NaN (a comparison the compiler turns into a mask, not a branch). */
    inline float finiteOrZero (float x) noexcept { return std::abs (x) <= std::numeric_limits<float>::max() ? x : 0.0f; }
}

LoudnessMeter::LoudnessMeter()
{
    prepare (48000.0);
    clear();
    resetRequested.store (false);
}

void LoudnessMeter::prepare (double rate)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;

    {
        const double k = std::tan (juce::MathConstants<double>::pi * shelfFrequency / sampleRate);
        const double vh = std::pow (10.0, shelfGainDb / 20.0);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / shelfQ + k * k;
        stages[0] = { (vh + vb * k / shelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / shelfQ + k * k) / a0,
                      2.0 * (k * k - 1.0) / a0, (1.0 - k / shelfQ + k * k) / a0 };
    }
    {
        const double k = std::tan (juce::MathConstants<double>::pi * highPassFrequency / sampleRate);
        const double a0 = 1.0 + k / highPassQ + k * k;
        stages[1] = { 1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / highPassQ + k * k) / a0 };
    }

    blockLength = juce::jmax (1, (juce::int32) std::lround (sampleRate * 0.1));
    requestReset();
}

void LoudnessMeter::clear() noexcept
{
    filterState = {};
    blockCount = 0;
    blockSum = 0.0;
    ring.fill (0.0);
    ringPosition = 0;
    ringFill = 0;
    binCounts.fill (0);
    binEnergies.fill (0.0);
    runningPeak = 0.0f;
    for (auto* result : { &momentary, &shortTerm, &integrated, &maxMomentary, &peak })
        result->store (silentLevel, std::memory_order_relaxed);
}

void LoudnessMeter::feed (const float* left, const float* right, int n) noexcept
{
    if (resetRequested.exchange (false))
        clear();

    if (left != nullptr && n > 0)
    {
        if (right == nullptr)
            right = left;

        // Left and right run side by side in the two lanes of a vector; the filter states live in
        // locals for the loop (direct form II, both stages).
        using Pair = double __attribute__ ((vector_size (16)));
        struct Stage
        {
            Pair b0, b1, b2, a1, a2, v0, v1;
        };
        auto load = [this] (int s) noexcept {
            const auto& q = stages[(size_t) s];
            const auto& v = filterState[(size_t) s];
            return Stage { Pair { q.b0, q.b0 }, Pair { q.b1, q.b1 }, Pair { q.b2, q.b2 }, Pair { q.a1, q.a1 },
                           Pair { q.a2, q.a2 }, Pair { v[0][0], v[1][0] }, Pair { v[0][1], v[1][1] } };
        };
        const auto step = [] (Stage& q, Pair x) noexcept {
            const Pair w = (x - q.a2 * q.v1) - q.a1 * q.v0;
            const Pair y = q.b0 * w + (q.b1 * q.v0 + q.b2 * q.v1);
            q.v1 = q.v0;
            q.v0 = w;
            return y;
        };
        Stage shelf = load (0), highPass = load (1);

        for (int i = 0; i < n;)
        {
            const int run = juce::jmin (n - i, blockLength - blockCount);
            Pair sum {};
            float largest = runningPeak;
            for (const int end = i + run; i < end; ++i)
            {
                const float l = finiteOrZero (left[i]);
                const float r = finiteOrZero (right[i]);
                const Pair y = step (highPass, step (shelf, Pair { l, r }));
                sum += y * y;
                largest = std::max (largest, std::max (std::abs (l), std::abs (r)));
            }
            blockSum += sum[0] + sum[1];
            blockCount += run;
            runningPeak = largest;
            if (blockCount >= blockLength)
                finishBlock();
        }

        for (auto [s, stage] : { std::pair { 0, &shelf }, std::pair { 1, &highPass } })
            for (int c = 0; c < 2; ++c)
                filterState[(size_t) s][(size_t) c] = { stage->v0[c], stage->v1[c] };
    }

    peak.store (runningPeak > 0.0f ? (float) (20.0 * std::log10 ((double) runningPeak)) : silentLevel, std::memory_order_relaxed);
}

double LoudnessMeter::levelOf (double meanSquare) noexcept
{
    return meanSquare > 1.0e-12 ? 10.0 * std::log10 (meanSquare) - 0.691 : (double) silentLevel;
}

void LoudnessMeter::finishBlock() noexcept
{
    ring[(size_t) ringPosition] = blockSum / (double) blockLength;
    ringPosition = (ringPosition + 1) % ringSize;
    ringFill = juce::jmin (ringSize, ringFill + 1);
    blockSum = 0.0;
    blockCount = 0;

    if (ringFill >= momentaryBlocks)
    {
        double m = 0.0;
        for (int i = 1; i <= momentaryBlocks; ++i)
            m += ring[(size_t) ((ringPosition - i + ringSize) % ringSize)];
        m /= momentaryBlocks;

        const auto level = (float) levelOf (m);
        momentary.store (level, std::memory_order_relaxed);
        maxMomentary.store (juce::jmax (maxMomentary.load (std::memory_order_relaxed), level), std::memory_order_relaxed);

        if (level > absoluteGate)
        {
            const auto bin = juce::jlimit (0L, (long) binCount - 1, std::lround (((double) level + 70.0) * 10.0));
            binCounts[(size_t) bin] += 1;
            binEnergies[(size_t) bin] += m;

            double totalEnergy = 0.0, totalCount = 0.0;
            for (int b = 0; b < binCount; ++b)
            {
                totalEnergy += binEnergies[(size_t) b];
                totalCount += binCounts[(size_t) b];
            }
            const auto gate = (float) (levelOf (totalEnergy / totalCount) + relativeGate);

            double gatedEnergy = 0.0, gatedCount = 0.0;
            for (int b = 0; b < binCount; ++b)
            {
                if ((float) b / 10.0f - 70.0f >= gate)
                {
                    gatedEnergy += binEnergies[(size_t) b];
                    gatedCount += binCounts[(size_t) b];
                }
            }
            if (gatedCount > 0.0)
                integrated.store ((float) levelOf (gatedEnergy / gatedCount), std::memory_order_relaxed);
        }
    }

    if (ringFill == ringSize)
    {
        double sum = 0.0;
        for (auto e : ring)
            sum += e;
        shortTerm.store ((float) levelOf (sum / ringSize), std::memory_order_relaxed);
    }
}

void LoudnessMeter::readResults (float out[5]) const noexcept
{
    out[0] = momentary.load (std::memory_order_relaxed);
    out[1] = shortTerm.load (std::memory_order_relaxed);
    out[2] = integrated.load (std::memory_order_relaxed);
    out[3] = maxMomentary.load (std::memory_order_relaxed);
    out[4] = peak.load (std::memory_order_relaxed);
}
