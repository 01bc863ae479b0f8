/*
 * Prepares a stem for playing at other tempos, as voices cut at their onsets, as a stretch with
 * marked attacks, or as both. The choice follows the id's kind and whether the matching part stems
 * are present; kits and mixes are split by fitting gains for the known parts and subtracting them.
 * Onsets come from jumps in block energy, stretch marks from rises in the spectrum, and both are
 * then refined to a sample. Stems are analysed as loops, so positions before the start wrap to the
 * end. Windows and FFT plans are shared by the whole process, made once under a lock and then read
 * without it.
 */
#include "Standalone/TempoMaterial.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <complex>
#include <fftw3.h>
#include <mutex>

namespace Tempo
{
namespace
{
    // Energy of the mono mix. `from` may be negative or run past the end, because mid wraps it.
    double squareSum (const Stem& stem, int64_t from, int64_t count)
    {
        double sum = 0.0;
        for (int64_t j = from; j < from + count; ++j)
        {
            const double m = stem.mid (j);
            sum += m * m;
        }
        return sum;
    }

    // Sums the channels separately, so opposite signals still count: left 0.5 and right -0.5 give
    // 0.5 here but 0 in squareSum. The stem must not be empty.
    double powerSum (const Stem& stem, int64_t from, int64_t count)
    {
        const auto n = stem.size();
        double sum = 0.0;
        for (int64_t j = from; j < from + count; ++j)
        {
            const auto i = (size_t) wrapIndex (j, n);
            sum += (double) stem.left[i] * stem.left[i] + (double) stem.right[i] * stem.right[i];
        }
        return sum;
    }

    // Rounds up, so 1000 and 1024 both give 10; callers assert that n is an exact power of two.
    int log2Of (int n)
    {
        int bits = 0;
        while ((1 << bits) < n)
            ++bits;
        return bits;
    }

    // Tables per power of two, published once and kept until exit: the audio thread finds them
    // with one atomic load; only the preparation worker (and tests) make them, under the lock.
    std::mutex tablesLock;
    std::array<std::atomic<const std::vector<double>*>, 32> hannTables {};
    std::array<std::atomic<const FftTables*>, 32> fftTableSlots {};

    // Fitting and subtracting pair samples by index, so the parts must line up frame for frame, in
    // both channels.
    bool bothLengthsEqual (const Stem* stem, int64_t frames)
    {
        return stem != nullptr && stem->size() == frames && (int64_t) stem->right.size() == frames;
    }

    const Stem* findStem (const ConstStemMap& stems, const char* id)
    {
        const auto it = stems.find (id);
        return it == stems.end() ? nullptr : it->second.get();
    }

    // Measures how much the spectrum rises from one 128-sample step to the next, using 1024-sample
    // windows centred on each step. Only increases are added, so a decaying sound does not hide a
    // new one.
    std::vector<double> fluxOf (const Stem& stem, int64_t n)
    {
        const auto& w = hann (1024);
        std::vector<double> values (2048), previous (513, 0.0), level (513), flux ((size_t) n, 0.0);
        double* re = values.data();
        double* im = values.data() + 1024;
        // Step -1 wraps to the last frame and only fills `previous`, so that a hit at the loop
        // start is judged against the loop's end rather than against silence.
        for (int64_t i = -1; i < n; ++i)
        {
            const auto frame = wrapIndex (i, n);
            for (int j = 0; j < 1024; ++j)
            {
                re[j] = stem.mid (128 * frame + j - 512) * w[(size_t) j];
                im[j] = 0.0;
            }
            fft (values.data(), 1024, false);
            double sum = 0.0;
            for (size_t k = 0; k <= 512; ++k)
            {
                // The logarithm lets quiet bins count beside loud ones: magnitude 0.1 gives about
                // 2.4 and 1.0 about 4.6.
                level[k] = std::log (100.0 * std::hypot (re[k], im[k]) + 1.0);
                sum += std::max (0.0, level[k] - previous[k]);
            }
            if (i >= 0)
                flux[(size_t) i] = sum;
            std::swap (previous, level);
        }
        return flux;
    }

    // A peak must pass a fixed floor of 20, be the highest within a steps, exceed 1.5 times the
    // mean within b, and reach 30 percent of the largest value within c. Of two equal values the
    // earlier wins. With n no larger than a, the search wraps round to i itself and the strict
    // test fails, so such a short loop has no peaks.
    bool isFluxPeak (const std::vector<double>& flux, int64_t i, int64_t a, int64_t b, int64_t c)
    {
        const auto n = (int64_t) flux.size();
        const double f = flux[(size_t) i];
        if (! (f > 0.0) || ! (f > 20.0))
            return false;
        for (int64_t k = 1; k <= a; ++k)
            if (! (f > flux[(size_t) wrapIndex (i - k, n)]) || ! (f >= flux[(size_t) wrapIndex (i + k, n)]))
                return false;
        double sum = 0.0;
        for (int64_t k = i - b; k <= i + b; ++k)
            sum += flux[(size_t) wrapIndex (k, n)];
        if (! (f > 1.5 * sum / (double) (2 * b + 1)))
            return false;
        double largest = 0.0;
        for (int64_t k = i - c; k <= i + c; ++k)
            largest = std::max (largest, flux[(size_t) wrapIndex (k, n)]);
        return f >= 0.3 * largest;
    }

    // Looks at 16 blocks of 64 samples, from 256 before the step to 704 after it, for the greatest
    // energy ratio to the block before. The search for the exact sample then starts one block
    // earlier, since the attack may begin there. The 1e-9 avoids dividing by zero after silence.
    int32_t refinePeak (const Stem& stem, int64_t p)
    {
        const int64_t s = 128 * p;
        int64_t best = s - 256;
        double bestRise = -1.0;
        for (int64_t o = s - 256; o <= s + 704; o += 64)
        {
            const double rise = squareSum (stem, o, 64) / (squareSum (stem, o - 64, 64) + 1e-9);
            if (rise > bestRise)
            {
                bestRise = rise;
                best = o;
            }
        }
        return refineOnset (stem, best - 64, best);
    }
}

double Stem::mid (int64_t j) const
{
    const auto n = size();
    if (n == 0)
        return 0.0;
    const auto i = (size_t) wrapIndex (j, n);
    return ((double) left[i] + (double) right[i]) / 2.0;
}

std::string kindOf (const std::string& id)
{
    if (id == "kick" || id == "snare" || id == "hats")
        return "hits";
    if (id == "drums")
        return "kit";
    if (id == "full-mix")
        return "mix";
    return "stretch";
}

// For a kit or a mix, the further names are the parts that build needs for splitting; without them
// it falls back to a single voice or a plain stretch.
std::vector<std::string> stemsFor (const std::string& id)
{
    const auto kind = kindOf (id);
    if (kind == "kit")
        return { "drums", "kick", "snare" };
    if (kind == "mix")
        return { "full-mix", "drums", "kick", "snare" };
    return { id };
}

Voice makeVoice (std::shared_ptr<const Stem> stem, double gain, std::vector<int32_t> onsetList)
{
    // A voice has at least one onset; one with none detected is played from the loop start.
    if (onsetList.empty())
        onsetList.push_back (0);
    return Voice { std::move (stem), gain, std::move (onsetList) };
}

// Null when the id's own stem is absent. That stem sets the frame count which the parts have to
// match.
std::shared_ptr<Material> build (const std::string& id, const ConstStemMap& stems, double rate, PartCache& parts)
{
    const auto own = stems.find (id);
    if (own == stems.end() || own->second == nullptr)
        return nullptr;

    auto material = std::make_shared<Material>();
    material->name = id;
    material->kind = kindOf (id);
    material->frames = own->second->size();
    material->rate = rate;
    material->stem = own->second;
    const auto frames = material->frames;
    const auto& stem = material->stem;

    const bool kitParts = bothLengthsEqual (findStem (stems, "kick"), frames)
                       && bothLengthsEqual (findStem (stems, "snare"), frames);

    if (material->kind == "hits")
    {
        material->voices.push_back (makeVoice (stem, 1.0, onsets (*stem, rate)));
    }
    else if (material->kind == "kit" && kitParts)
    {
        material->voices = analyseKit (stems, frames, rate, parts, material->gains);
    }
    else if (material->kind == "mix" && kitParts && bothLengthsEqual (findStem (stems, "drums"), frames))
    {
        const auto* drums = findStem (stems, "drums");
        const double j = fitGains (*stem, { drums })[0];
        std::vector<double> kitGains;
        material->voices = analyseKit (stems, frames, rate, parts, kitGains);
        // Kit gains are relative to the drums stem, so they are scaled to its level in the mix: a
        // kick at 0.8 in drums that sit at 0.5 plays at 0.4.
        for (auto& voice : material->voices)
            voice.gain *= j;
        // The drums are taken out of what is stretched, because the voices already play them.
        std::shared_ptr<const Stem> rest = residual (*stem, { drums }, { j });
        material->stretch = makeStretch (rate, rest);
        material->gains = { j, kitGains[0], kitGains[1] };
    }
    else if (material->kind == "kit")
    {
        // A kit without matching parts becomes one voice. The kind is rewritten to say how the
        // material is really played, and likewise in the branch below for a mix.
        material->kind = "hits";
        material->voices.push_back (makeVoice (stem, 1.0, onsets (*stem, rate)));
    }
    else
    {
        material->kind = "stretch";
        material->stretch = makeStretch (rate, stem);
    }

    // Makes the 4096-point tables here, so that later users find them with an atomic load and
    // never have to build them.
    hann (4096);
    fftTables (4096);
    return material;
}

// Splits the drums into kick, snare and what remains, in that voice order. All three stems must be
// in the map, since at() throws for an absent one; build checks this first.
std::vector<Voice> analyseKit (const ConstStemMap& stems, int64_t frames, double rate, PartCache& parts,
                               std::vector<double>& gains)
{
    const auto& drums = *stems.at ("drums");
    const auto kick = cacheStem (parts, "kick", stems.at ("kick"));
    const auto snare = cacheStem (parts, "snare", stems.at ("snare"));
    gains = fitGains (drums, { kick.get(), snare.get() });

    std::shared_ptr<const Stem> rest;
    // Only the length is compared, so one cache must serve one set of stems.
    if (const auto it = parts.find ("drums~rest"); it != parts.end() && it->second != nullptr && it->second->size() == frames)
        rest = it->second;
    else
        parts["drums~rest"] = rest = residual (drums, { kick.get(), snare.get() }, gains);

    auto oK = onsets (*kick, rate);
    auto oS = onsets (*snare, rate);
    const auto oR = onsets (*rest, rate);
    auto merged = mergeOnsets ({ oK, oS, oR }, rate);

    std::vector<Voice> voices;
    voices.push_back (makeVoice (kick, gains[0], std::move (oK)));
    voices.push_back (makeVoice (snare, gains[1], std::move (oS)));
    // Gain 1, because the remainder is already at the level of the drums stem. It is also cut at
    // the kick and snare onsets, so the three voices stay together.
    voices.push_back (makeVoice (rest, 1.0, std::move (merged)));
    return voices;
}

// Hands back the stem object stored earlier if it has the same length, so that materials share it;
// otherwise the new one takes its place.
std::shared_ptr<const Stem> cacheStem (PartCache& cache, const std::string& name, std::shared_ptr<const Stem> stem)
{
    if (const auto it = cache.find (name); it != cache.end() && it->second != nullptr && stem != nullptr
        && it->second->size() == stem->size())
        return it->second;
    cache[name] = stem;
    return stem;
}

// Finds the gains with the least squared error over both channels together. `a` collects the
// products of the components with each other and `p` those with the target; the gains solve a x g
// = p. No components, or more than two, give zeros.
std::vector<double> fitGains (const Stem& target, const std::vector<const Stem*>& components)
{
    const auto count = components.size();
    std::vector<double> gains (count, 0.0);
    if (count == 0 || count > 2)
        return gains;

    double a[2][2] = { { 0, 0 }, { 0, 0 } };
    double p[2] = { 0, 0 };
    const auto n = (size_t) target.size();
    // A channel shorter than the target counts as silent beyond its end.
    auto at = [] (const std::vector<float>& v, size_t j) { return j < v.size() ? (double) v[j] : 0.0; };
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto& t = channel == 0 ? target.left : target.right;
        for (size_t j = 0; j < n; ++j)
        {
            double c[2] = { 0, 0 };
            for (size_t k = 0; k < count; ++k)
                c[k] = at (channel == 0 ? components[k]->left : components[k]->right, j);
            const double x = at (t, j);
            for (size_t k = 0; k < count; ++k)
            {
                p[k] += x * c[k];
                for (size_t l = 0; l < count; ++l)
                    a[k][l] += c[k] * c[l];
            }
        }
    }

    if (count == 1)
    {
        gains[0] = a[0][0] > 0.0 ? p[0] / a[0][0] : 0.0;
        return gains;
    }
    const double det = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    // The determinant is zero if a component is silent or the two are proportional; both gains
    // then stay 0.
    if (std::abs (det) > 0.0)
    {
        // Cramer's rule. With a = 4, 1 / 1, 2 and p = 9, 4 the determinant is 7, and the gains are
        // (18 - 4) / 7 = 2 and (16 - 9) / 7 = 1.
        gains[0] = (a[1][1] * p[0] - a[0][1] * p[1]) / det;
        gains[1] = (a[0][0] * p[1] - a[1][0] * p[0]) / det;
    }
    return gains;
}

std::shared_ptr<Stem> residual (const Stem& target, const std::vector<const Stem*>& components,
                                const std::vector<double>& gains)
{
    auto out = std::make_shared<Stem>();
    const auto n = (size_t) target.size();
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto& t = channel == 0 ? target.left : target.right;
        auto& dest = channel == 0 ? out->left : out->right;
        dest.resize (n);
        for (size_t j = 0; j < n; ++j)
        {
            // Subtracts in double and rounds to float once at the end. The result is not clipped.
            double value = j < t.size() ? (double) t[j] : 0.0;
            for (size_t k = 0; k < components.size() && k < gains.size(); ++k)
            {
                const auto& c = channel == 0 ? components[k]->left : components[k]->right;
                if (j < c.size())
                    value -= gains[k] * (double) c[j];
            }
            dest[j] = (float) value;
        }
    }
    return out;
}

// Finds 64-sample blocks that are much louder than the four before them. A remainder shorter than
// a block is not examined, and a stem under 64 frames has no onsets.
std::vector<int32_t> onsets (const Stem& stem, double rate)
{
    const int64_t blocks = stem.size() / 64;
    if (blocks == 0)
        return {};
    std::vector<double> energy ((size_t) blocks);
    for (int64_t i = 0; i < blocks; ++i)
        energy[(size_t) i] = squareSum (stem, 64 * i, 64);

    // At least 30 ms between onsets, in blocks: 22.5 rounds up to 23 at 48000 Hz.
    const auto gap = (int64_t) std::ceil (rate * 0.03 / 64.0);
    std::vector<int64_t> found;
    int64_t last = -1000000000;
    for (int64_t i = 0; i < blocks; ++i)
    {
        const double e = energy[(size_t) i];
        double mean = 0.0;
        // Wraps, so the first blocks are compared with the end of the loop.
        for (int64_t k = 1; k <= 4; ++k)
            mean += energy[(size_t) wrapIndex (i - k, blocks)];
        mean /= 4.0;
        // 6.4e-5 over 64 samples is a mean square of 1e-6, a level of 0.001. Quieter blocks are
        // ignored however sharply they rise.
        if (e > 6.4e-5 && e > 4.0 * mean + 1e-12 && i - last >= gap)
        {
            found.push_back (i);
            last = i;
        }
    }
    // The first and last onsets are neighbours across the seam. With 1000 blocks, a gap of 23 and
    // onsets at 5 and 990, the distance is 15, so the one at 5 goes.
    if (found.size() >= 2 && blocks + found.front() - found.back() < gap)
        found.erase (found.begin());

    std::vector<int32_t> positions;
    for (const auto c : found)
        positions.push_back (refineOnset (stem, 64 * c - 64, 64 * c));
    // An onset found in block 0 may be refined to just before the loop start, which wraps to the
    // end and breaks the order.
    std::sort (positions.begin(), positions.end());
    return positions;
}

// Returns the first sample louder than both twice the level just before `from` and a tenth of the
// peak after it. With 0.01 before and a peak of 0.8 the threshold is 0.08. If none of the 128
// samples passes, the fallback is used; either way the result is wrapped into the loop.
int32_t refineOnset (const Stem& stem, int64_t from, int64_t fallback)
{
    const auto n = stem.size();
    if (n == 0)
        return 0;
    double peak = 0.0, floor = 0.0;
    for (int64_t j = from; j < from + 256; ++j)
        peak = std::max (peak, std::abs (stem.mid (j)));
    for (int64_t j = from - 128; j < from; ++j)
        floor = std::max (floor, std::abs (stem.mid (j)));
    const double threshold = std::max (2.0 * floor, 0.1 * peak);
    for (int64_t j = from; j < from + 128; ++j)
        if (std::abs (stem.mid (j)) > threshold)
            return (int32_t) wrapIndex (j, n);
    return (int32_t) wrapIndex (fallback, n);
}

std::vector<int32_t> mergeOnsets (const std::vector<std::vector<int32_t>>& lists, double rate)
{
    std::vector<int32_t> all;
    for (const auto& list : lists)
        all.insert (all.end(), list.begin(), list.end());
    std::sort (all.begin(), all.end());
    const auto gap = (int64_t) std::ceil (rate * 0.03);
    std::vector<int32_t> kept;
    // Distance is measured from the last position kept, not the last one seen. At 48000 Hz the gap
    // is 1440: of 100, 1000 and 1600, only 1000 is dropped.
    for (const auto position : all)
        if (kept.empty() || (int64_t) position - kept.back() >= gap)
            kept.push_back (position);
    return kept;
}

std::unique_ptr<Stretch> makeStretch (double rate, std::shared_ptr<const Stem> stem)
{
    auto stretch = std::make_unique<Stretch>();
    stretch->marks = stretchMarks (*stem, rate);
    stretch->sharp = sharpMarks (*stem, rate, stretch->marks);
    // Moved last, because both analyses above still read through this pointer.
    stretch->stem = std::move (stem);
    return stretch;
}

std::vector<int32_t> stretchMarks (const Stem& stem, double rate)
{
    const int64_t n = stem.size() / 128;
    if (n == 0)
        return {};
    const auto flux = fluxOf (stem, n);

    const auto a = (int64_t) std::llround (rate * 0.04 / 128.0);
    const auto b = (int64_t) std::llround (rate * 0.1 / 128.0);
    const auto c = (int64_t) std::llround (rate * 0.5 / 128.0);
    // At 44100 Hz, a, b and c are 14, 34 and 172 steps and the gap is 32, each step being 128
    // samples.
    const auto gap = (int64_t) std::ceil (rate * 0.09 / 128.0);

    std::vector<int64_t> peaks;
    for (int64_t i = 0; i < n; ++i)
        if (isFluxPeak (flux, i, a, b, c) && (peaks.empty() || i - peaks.back() >= gap))
            peaks.push_back (i);
    // The same seam rule as in onsets, counted in steps.
    if (peaks.size() >= 2 && peaks.front() + n - peaks.back() < gap)
        peaks.erase (peaks.begin());

    std::vector<int32_t> positions;
    for (const auto p : peaks)
        positions.push_back (refinePeak (stem, p));
    std::sort (positions.begin(), positions.end());

    std::vector<int32_t> kept;
    // Refining can move neighbours closer together, so the gap is applied again, now in samples:
    // 128 x 32 = 4096 at 44100 Hz.
    for (const auto position : positions)
        if (kept.empty() || (int64_t) position - kept.back() >= 128 * gap)
            kept.push_back (position);
    return kept;
}

// One flag per mark, in the same order: 1 if the 20 ms after it hold more than ten times the
// energy of the 20 ms before. Silence on both sides gives 0.
std::vector<uint8_t> sharpMarks (const Stem& stem, double rate, const std::vector<int32_t>& marks)
{
    const auto w = (int64_t) std::llround (rate * 0.02);
    std::vector<uint8_t> sharp;
    sharp.reserve (marks.size());
    for (const auto p : marks)
    {
        const double before = powerSum (stem, (int64_t) p - w, w);
        const double after = powerSum (stem, p, w);
        sharp.push_back (after > 10.0 * before ? 1 : 0);
    }
    return sharp;
}

// Divides by n rather than n - 1, the periodic form, whose overlapped copies add up evenly. The
// reference stays valid for good, as the table is never freed.
const std::vector<double>& hann (int n)
{
    const int bits = log2Of (n);
    assert (bits < 32 && (1 << bits) == n);
    if (const auto* found = hannTables[(size_t) bits].load (std::memory_order_acquire))
        return *found;
    std::lock_guard<std::mutex> hold (tablesLock);
    // Another thread may have made the table while this one waited for the lock.
    if (const auto* found = hannTables[(size_t) bits].load (std::memory_order_acquire))
        return *found;
    auto* w = new std::vector<double> ((size_t) n);
    for (int i = 0; i < n; ++i)
        (*w)[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * M_PI * i / n);
    // Publishes the pointer only after the values are written; the release pairs with the acquire
    // in the loads above.
    hannTables[(size_t) bits].store (w, std::memory_order_release);
    return *w;
}

const FftTables& fftTables (int n)
{
    const int bits = log2Of (n);
    assert (bits < 32 && (1 << bits) == n);
    if (const auto* found = fftTableSlots[(size_t) bits].load (std::memory_order_acquire))
        return *found;
    std::lock_guard<std::mutex> hold (tablesLock);  // FFTW's planner is not thread-safe
    if (const auto* found = fftTableSlots[(size_t) bits].load (std::memory_order_acquire))
        return *found;
    auto* t = new FftTables();
    t->n = n;
    // Estimated plans: made quickly, and the same plan (so the same rounding) in every run.
    fftw_iodim dim { n, 1, 1 };
    // A split transform runs backwards with the real and imaginary parts swapped; FFTW's plans fix the
    // distance between the parts, so the inverse has plans of its own.
    auto* block = fftw_alloc_real (2 * (size_t) n);
    for (const bool inverse : { false, true })
    {
        double* first = inverse ? block + n : block;
        double* second = inverse ? block : block + n;
        // An aligned plan may only run on arrays aligned like those it was planned with, hence a
        // second, unaligned plan for the rest.
        t->aligned[inverse] = fftw_plan_guru_split_dft (1, &dim, 0, nullptr, first, second, first, second, FFTW_ESTIMATE);
        t->unaligned[inverse] = fftw_plan_guru_split_dft (1, &dim, 0, nullptr, first, second, first, second,
                                                          FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    // The scratch arrays are needed only for planning; the plans are later run on the callers' own
    // arrays.
    fftw_free (block);
    auto* in = fftw_alloc_complex ((size_t) n);
    auto* out = fftw_alloc_complex ((size_t) n);
    for (const bool inverse : { false, true })
    {
        const int sign = inverse ? FFTW_BACKWARD : FFTW_FORWARD;
        t->interleavedAligned[inverse] = fftw_plan_dft_1d (n, in, out, sign, FFTW_ESTIMATE);
        t->interleavedUnaligned[inverse] = fftw_plan_dft_1d (n, in, out, sign, FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    fftw_free (in);
    fftw_free (out);
    assert (t->aligned[0] != nullptr && t->aligned[1] != nullptr && t->unaligned[0] != nullptr && t->unaligned[1] != nullptr);
    assert (t->interleavedAligned[0] != nullptr && t->interleavedAligned[1] != nullptr
            && t->interleavedUnaligned[0] != nullptr && t->interleavedUnaligned[1] != nullptr);
    fftTableSlots[(size_t) bits].store (t, std::memory_order_release);
    return *t;
}

// Works in place on n real parts followed by n imaginary parts, the spacing the plans were made
// for. Nothing is scaled: a forward and an inverse transform together multiply by n.
void fft (double* values, int n, bool inverse)
{
    const auto& t = fftTables (n);
    double* re = values;
    double* im = values + n;
    const bool aligned = fftw_alignment_of (re) == 0 && fftw_alignment_of (im) == 0;
    auto* plan = aligned ? t.aligned[inverse] : t.unaligned[inverse];
    if (inverse)
        fftw_execute_split_dft (plan, im, re, im, re);
    else
        fftw_execute_split_dft (plan, re, im, re, im);
}

// `in` and `out` must be different arrays, as in the planning, and each holds n pairs. It is
// unscaled like fft, so the caller divides by n.
void fftInterleaved (const double* in, double* out, int n, bool inverse)
{
    const auto& t = fftTables (n);
    const bool aligned = fftw_alignment_of (const_cast<double*> (in)) == 0 && fftw_alignment_of (out) == 0;
    auto* plan = aligned ? t.interleavedAligned[inverse] : t.interleavedUnaligned[inverse];
    // An out-of-place complex transform leaves its input as it was.
    fftw_execute_dft (plan, reinterpret_cast<fftw_complex*> (const_cast<double*> (in)), reinterpret_cast<fftw_complex*> (out));
}
}
