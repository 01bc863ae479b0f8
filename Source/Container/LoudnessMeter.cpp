#include "Container/LoudnessMeter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #define ORVEK_AVX2_KERNEL 1
#endif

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

    /** The level a histogram bin stands for, in single precision as the gate compares it. */
    inline float binLevel (int b) noexcept { return (float) b / 10.0f - 70.0f; }

    /** The sum of the energy bins from first on, in eight running sums (no chain of dependent adds). */
    double binSum (const double* bins, int first) noexcept
    {
        double part[8] {};
        int b = first;
        for (; b + 8 <= LoudnessMeter::binCount; b += 8)
            for (int k = 0; k < 8; ++k)
                part[k] += bins[b + k];
        double rest = 0.0;
        for (; b < LoudnessMeter::binCount; ++b)
            rest += bins[b];
        return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7])) + rest;
    }

    /** The sum of the count bins from first on. */
    juce::uint64 countFrom (const juce::uint32* bins, int first) noexcept
    {
        juce::uint64 total = 0;
        for (int b = first; b < LoudnessMeter::binCount; ++b)
            total += bins[b];
        return total;
    }

    /** x, or 0 for infinity and NaN (a comparison the compiler turns into a mask, not a branch). */
    inline float finiteOrZero (float x) noexcept { return std::abs (x) <= std::numeric_limits<float>::max() ? x : 0.0f; }

    using Pair = double __attribute__ ((vector_size (16)));   // left, right
    using Kernel = LoudnessMeter::Kernel;
    using Stages = std::array<LoudnessMeter::Biquad, 2>;

    /** One sample of left and right through both stages (direct form II); s holds each stage's last
        two values. */
    inline Pair stepOne (const Stages& q, Pair* s, Pair x) noexcept
    {
        const Pair w1 = (x - q[0].a2 * s[1]) - q[0].a1 * s[0];
        const Pair y1 = q[0].b0 * w1 + (q[0].b1 * s[0] + q[0].b2 * s[1]);
        const Pair w2 = (y1 - q[1].a2 * s[3]) - q[1].a1 * s[2];
        const Pair y = q[1].b0 * w2 + (q[1].b1 * s[2] + q[1].b2 * s[3]);
        s[1] = s[0];
        s[0] = w1;
        s[3] = s[2];
        s[2] = w2;
        return y;
    }

    /** A filter kernel: see runPlain. */
    using Run = double (*) (const LoudnessMeter&, double (&s)[2][4], const float*, const float*, int, float&) noexcept;

    /** Filters frames of left and right from the states s (left, right), raising largest to the
        largest absolute sample; returns the sum of the squared outputs of both channels. */
    double runPlain (const LoudnessMeter& m, double (&s)[2][4], const float* left, const float* right, int frames,
                     float& largest) noexcept
    {
        Pair st[4];
        for (int k = 0; k < 4; ++k)
            st[k] = Pair { s[0][k], s[1][k] };
        Pair sum {};
        float big = largest;
        for (int i = 0; i < frames; ++i)
        {
            const float l = finiteOrZero (left[i]);
            const float r = finiteOrZero (right[i]);
            const Pair y = stepOne (m.stages, st, Pair { l, r });
            sum += y * y;
            big = std::max (big, std::max (std::abs (l), std::abs (r)));
        }
        largest = big;
        for (int k = 0; k < 4; ++k)
            s[0][k] = st[k][0], s[1][k] = st[k][1];
        return sum[0] + sum[1];
    }

   #if ORVEK_AVX2_KERNEL
    /** Stage coefficients by lane: the shelf's for left and right in lanes 0 and 1, the high-pass's in
        lanes 2 and 3. */
    __attribute__ ((target ("avx2,fma"), always_inline))
    inline __m256d byLane (const Stages& q, double LoudnessMeter::Biquad::* c) noexcept
    {
        return _mm256_set_pd (q[1].*c, q[1].*c, q[0].*c, q[0].*c);
    }

    /** Four frames of left and right as doubles: even holds frames 0 and 2, odd frames 1 and 3, each
        as a (left, right) pair. Raises top to the largest absolute sample as float bits. */
    __attribute__ ((target ("avx2,fma"), always_inline))
    inline void loadFour (const float* left, const float* right, __m256d& even, __m256d& odd, __m128i& top) noexcept
    {
        const __m128 lf = _mm_loadu_ps (left), rf = _mm_loadu_ps (right);
        const __m128i magnitude = _mm_set1_epi32 (0x7fffffff);
        top = _mm_max_epu32 (top, _mm_max_epu32 (_mm_and_si128 (_mm_castps_si128 (lf), magnitude),
                                                 _mm_and_si128 (_mm_castps_si128 (rf), magnitude)));
        const __m256d l = _mm256_cvtps_pd (lf), r = _mm256_cvtps_pd (rf);
        even = _mm256_unpacklo_pd (l, r);
        odd = _mm256_unpackhi_pd (l, r);
    }

    constexpr int lag = 4;   // samples the high-pass runs behind the shelf in the AVX2 filter

    /** The same filter with AVX2 and FMA. Both stages run in one vector, the shelf on left and right
        in the low lanes, the high-pass in the high lanes four samples behind, so that each sample
        waits only on its own stage's previous one: the shelf's outputs wait in a small ring until
        the high-pass takes them. The shelf's outputs are taken divided by its b0 (so that each output
        needs two multiply-adds, as the high-pass's b0 is 1); the high-pass is linear, so its values
        are divided by b0 too, and the sum of squares by b0 squared, which is put back at the end. */
    __attribute__ ((target ("avx2,fma")))
    double runAvx2 (const LoudnessMeter& m, double (&s)[2][4], const float* left, const float* right, int frames,
                    float& largest) noexcept
    {
        if (frames < 2 * lag)
            return runPlain (m, s, left, right, frames, largest);

        const auto& q = m.stages;
        const double scale = q[0].b0;
        const __m256d a1 = byLane (q, &LoudnessMeter::Biquad::a1), a2 = byLane (q, &LoudnessMeter::Biquad::a2),
                      b1 = _mm256_set_pd (q[1].b1, q[1].b1, q[0].b1 / scale, q[0].b1 / scale),
                      b2 = _mm256_set_pd (q[1].b2, q[1].b2, q[0].b2 / scale, q[0].b2 / scale);
        const __m128d sa1 = _mm256_castpd256_pd128 (a1), sa2 = _mm256_castpd256_pd128 (a2), sb1 = _mm256_castpd256_pd128 (b1),
                      sb2 = _mm256_castpd256_pd128 (b2);

        // The shelf alone on the first frames.
        __m256d even, odd;
        __m128i top = _mm_setzero_si128();   // the largest absolute sample so far, as float bits
        alignas (16) double waiting[lag][2];   // shelf outputs / b0 for the high-pass, left and right
        __m128d p0 = _mm_set_pd (s[1][0], s[0][0]), p1 = _mm_set_pd (s[1][1], s[0][1]);
        for (int i = 0; i < lag; i += 4)
        {
            loadFour (left + i, right + i, even, odd, top);
            const __m128d x[4] = { _mm256_castpd256_pd128 (even), _mm256_castpd256_pd128 (odd), _mm256_extractf128_pd (even, 1),
                                   _mm256_extractf128_pd (odd, 1) };
            for (int j = 0; j < 4; ++j)
            {
                const __m128d w = _mm_fnmadd_pd (sa1, p0, _mm_fnmadd_pd (sa2, p1, x[j]));
                _mm_store_pd (waiting[i + j], _mm_fmadd_pd (sb1, p0, _mm_fmadd_pd (sb2, p1, w)));
                p1 = p0;
                p0 = w;
            }
        }

        // v0, v1: each stage's last two values, lanes (shelf left, right, high-pass left, right / b0).
        const __m128d toScaled = _mm_set1_pd (1.0 / scale);
        __m256d v0 = _mm256_insertf128_pd (_mm256_castpd128_pd256 (p0), _mm_mul_pd (_mm_set_pd (s[1][2], s[0][2]), toScaled), 1);
        __m256d v1 = _mm256_insertf128_pd (_mm256_castpd128_pd256 (p1), _mm_mul_pd (_mm_set_pd (s[1][3], s[0][3]), toScaled), 1);
        __m256d sum = _mm256_setzero_pd();
        int i = lag;
        for (; i + lag <= frames; i += lag)
        {
            for (int half = 0; half < lag; half += 4)
            {
                loadFour (left + i + half, right + i + half, even, odd, top);
                for (int j = 0; j < 4; ++j)
                {
                    // This frame's samples below the shelf output of lag frames before.
                    double* slot = waiting[half + j];
                    const __m256d pair = j % 2 == 0 ? even : odd;
                    const __m256d before = _mm256_castpd128_pd256 (_mm_load_pd (slot));
                    const __m256d u = j < 2 ? _mm256_insertf128_pd (pair, _mm256_castpd256_pd128 (before), 1)
                                            : _mm256_permute2f128_pd (pair, before, 0x21);
                    const __m256d w = _mm256_fnmadd_pd (a1, v0, _mm256_fnmadd_pd (a2, v1, u));
                    const __m256d out = _mm256_fmadd_pd (b1, v0, _mm256_fmadd_pd (b2, v1, w));
                    v1 = v0;
                    v0 = w;
                    _mm_store_pd (slot, _mm256_castpd256_pd128 (out));
                    sum = _mm256_fmadd_pd (out, out, sum);
                }
            }
        }

        // The high-pass takes the shelf outputs still waiting; then the frames left over go through both.
        p0 = _mm256_castpd256_pd128 (v0), p1 = _mm256_castpd256_pd128 (v1);
        __m128d h0 = _mm256_extractf128_pd (v0, 1), h1 = _mm256_extractf128_pd (v1, 1);
        const __m128d ha1 = _mm256_extractf128_pd (a1, 1), ha2 = _mm256_extractf128_pd (a2, 1), hb1 = _mm256_extractf128_pd (b1, 1),
                      hb2 = _mm256_extractf128_pd (b2, 1);
        __m128d rest = _mm256_extractf128_pd (sum, 1);
        juce::uint32 most = 0;
        for (int j = 0; j < lag + frames - i; ++j)
        {
            __m128d in;
            if (j < lag)
            {
                in = _mm_load_pd (waiting[j]);
            }
            else
            {
                const float l = left[i + j - lag], r = right[i + j - lag];
                most = std::max ({ most, std::bit_cast<juce::uint32> (l) & 0x7fffffffu, std::bit_cast<juce::uint32> (r) & 0x7fffffffu });
                const __m128d w = _mm_fnmadd_pd (sa1, p0, _mm_fnmadd_pd (sa2, p1, _mm_set_pd (r, l)));
                in = _mm_fmadd_pd (sb1, p0, _mm_fmadd_pd (sb2, p1, w));
                p1 = p0;
                p0 = w;
            }
            const __m128d w = _mm_fnmadd_pd (ha1, h0, _mm_fnmadd_pd (ha2, h1, in));
            const __m128d out = _mm_fmadd_pd (hb1, h0, _mm_fmadd_pd (hb2, h1, w));
            h1 = h0;
            h0 = w;
            rest = _mm_fmadd_pd (out, out, rest);
        }

        // Blocks with a sample that is not finite are rare: the plain filter runs them again from the
        // states they started from (s is still untouched), counting such samples as 0.
        top = _mm_max_epu32 (top, _mm_shuffle_epi32 (top, 0x4e));
        top = _mm_max_epu32 (top, _mm_shuffle_epi32 (top, 0xb1));
        most = std::max (most, (juce::uint32) _mm_cvtsi128_si32 (top));
        if (most >= 0x7f800000u)
            return runPlain (m, s, left, right, frames, largest);
        largest = std::max (largest, std::bit_cast<float> (most));

        const __m128d fromScaled = _mm_set1_pd (scale);
        const __m128d parts[4] = { p0, p1, _mm_mul_pd (h0, fromScaled), _mm_mul_pd (h1, fromScaled) };
        for (int k = 0; k < 4; ++k)
        {
            _mm_storel_pd (&s[0][k], parts[k]);
            _mm_storeh_pd (&s[1][k], parts[k]);
        }
        return (_mm_cvtsd_f64 (rest) + _mm_cvtsd_f64 (_mm_unpackhi_pd (rest, rest))) * (scale * scale);
    }

    bool hasAvx2() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }
   #else
    bool hasAvx2() noexcept { return false; }
   #endif

    std::atomic<Kernel> chosenKernel { hasAvx2() ? Kernel::avx2 : Kernel::plain };

    Run runFor (Kernel k) noexcept
    {
       #if ORVEK_AVX2_KERNEL
        if (k == Kernel::avx2)
            return runAvx2;
       #endif
        return runPlain;
    }
}

bool LoudnessMeter::useKernel (Kernel k) noexcept
{
    if (k == Kernel::avx2 && ! hasAvx2())
        return false;
    chosenKernel.store (k);
    return true;
}

LoudnessMeter::Kernel LoudnessMeter::kernel() noexcept
{
    return chosenKernel.load (std::memory_order_relaxed);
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
    shownPeak = 0.0f;
    for (auto* result : { &momentary, &shortTerm, &integrated, &maxMomentary, &peak })
        result->store (silentLevel, std::memory_order_relaxed);
}

void LoudnessMeter::feed (const float* left, const float* right, int n) noexcept
{
    if (resetRequested.load (std::memory_order_relaxed) && resetRequested.exchange (false))   // no locked exchange per block
        clear();

    if (left != nullptr && n > 0)
    {
        if (right == nullptr)
            right = left;

        const Run run = runFor (chosenKernel.load (std::memory_order_relaxed));
        double s[2][4];
        for (int c = 0; c < 2; ++c)
            s[c][0] = filterState[0][(size_t) c][0], s[c][1] = filterState[0][(size_t) c][1],
            s[c][2] = filterState[1][(size_t) c][0], s[c][3] = filterState[1][(size_t) c][1];

        for (int i = 0; i < n;)
        {
            const int length = juce::jmin (n - i, blockLength - blockCount);
            blockSum += run (*this, s, left + i, right + i, length, runningPeak);
            blockCount += length;
            i += length;
            if (blockCount >= blockLength)
                finishBlock();
        }

        for (int c = 0; c < 2; ++c)
            filterState[0][(size_t) c] = { s[c][0], s[c][1] }, filterState[1][(size_t) c] = { s[c][2], s[c][3] };
    }

    if (runningPeak != shownPeak)
    {
        shownPeak = runningPeak;
        peak.store (runningPeak > 0.0f ? (float) (20.0 * std::log10 ((double) runningPeak)) : silentLevel, std::memory_order_relaxed);
    }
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

            const auto gate = (float) (levelOf (binSum (binEnergies.data(), 0) / (double) countFrom (binCounts.data(), 0)) + relativeGate);

            // Bin levels rise with the bin, so the bins at or above the gate are the ones from the first
            // such bin on.
            int first = juce::jlimit (0, binCount, (int) std::ceil (((double) gate + 70.0) * 10.0));
            while (first > 0 && binLevel (first - 1) >= gate)
                --first;
            while (first < binCount && binLevel (first) < gate)
                ++first;
            const auto gatedCount = countFrom (binCounts.data(), first);
            if (gatedCount > 0)
                integrated.store ((float) levelOf (binSum (binEnergies.data(), first) / (double) gatedCount), std::memory_order_relaxed);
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
