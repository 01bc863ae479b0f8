#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct fftw_plan_s;

/** Tempo material: the test sounds split into re-triggered voices and a time-stretched part, and the
    analysis that builds them (onsets, gain fit, stretch marks), with the window and FFT tables.

    Everything here runs on the preparation worker, one build at a time. A built `Tempo::Material`
    never changes again; the players read it on the audio thread through shared pointers.
*/
namespace Tempo
{
    /** i modulo n as a non-negative remainder (n > 0): how every stem, ring and onset index wraps. */
    inline int64_t wrapIndex (int64_t i, int64_t n)
    {
        const auto r = i % n;
        return r < 0 ? r + n : r;
    }

    /** a / b rounded toward minus infinity (b > 0). */
    inline int64_t floorDiv (int64_t a, int64_t b)
    {
        return (a - wrapIndex (a, b)) / b;
    }

    /** One sound at the device rate: left and right of equal length. A loop: every index into a stem
        is taken modulo its length as a non-negative remainder. */
    struct Stem
    {
        std::vector<float> left;
        std::vector<float> right;

        int64_t size() const { return (int64_t) left.size(); }
        /** (left + right) / 2 at a looped index, in double precision; 0 for an empty stem. */
        double mid (int64_t j) const;
    };

    /** A re-triggered part. onsets is sorted and never empty once made by `makeVoice`. */
    struct Voice
    {
        std::shared_ptr<const Stem> stem;
        double gain = 1.0;
        std::vector<int32_t> onsets;
    };

    /** A stretched part: the stem with the sample positions of its attacks and their sharp flags. */
    struct Stretch
    {
        std::shared_ptr<const Stem> stem;
        std::vector<int32_t> marks;
        std::vector<uint8_t> sharp;
    };

    /** One prepared test sound; immutable once built. */
    struct Material
    {
        std::string name;
        std::string kind;  // "hits", "kit", "mix" or "stretch"
        int64_t frames = 0;
        double rate = 0.0;
        std::shared_ptr<const Stem> stem;
        std::vector<Voice> voices;
        std::unique_ptr<Stretch> stretch;
        std::vector<double> gains;
    };

    using StemMap = std::map<std::string, std::shared_ptr<Stem>>;
    using PartCache = std::map<std::string, std::shared_ptr<const Stem>>;
    using ConstStemMap = std::map<std::string, std::shared_ptr<const Stem>>;

    /** "hits" for kick, snare and hats, "kit" for drums, "mix" for full-mix, else "stretch". */
    std::string kindOf (const std::string& id);

    /** The sound ids whose stems the material of `id` needs, in order. */
    std::vector<std::string> stemsFor (const std::string& id);

    /** Builds the material of `id` from its stems; null when the stems lack the id itself. Adds
        "kick", "snare" and "drums~rest" to the part cache. Worker thread. */
    std::shared_ptr<Material> build (const std::string& id, const ConstStemMap& stems, double rate, PartCache& parts);

    /** A voice; an empty onset list becomes the single onset 0. */
    Voice makeVoice (std::shared_ptr<const Stem> stem, double gain, std::vector<int32_t> onsets);

    /** Splits the kit (stems "drums", "kick", "snare", all `frames` long) into kick, snare and the
        rest; their gains go to `gains`. */
    std::vector<Voice> analyseKit (const ConstStemMap& stems, int64_t frames, double rate, PartCache& parts,
                                   std::vector<double>& gains);

    /** The cached stem of that name when it has the same length, else stores and returns `stem`. */
    std::shared_ptr<const Stem> cacheStem (PartCache& cache, const std::string& name, std::shared_ptr<const Stem> stem);

    /** Least-squares gains of one or two components in the target, over both channels. */
    std::vector<double> fitGains (const Stem& target, const std::vector<const Stem*>& components);

    /** target minus the gained components, computed in double, stored as float. */
    std::shared_ptr<Stem> residual (const Stem& target, const std::vector<const Stem*>& components,
                                    const std::vector<double>& gains);

    /** Onset positions from 64-sample block energies, sorted ascending. Fewer than 64 frames give none. */
    std::vector<int32_t> onsets (const Stem& stem, double rate);

    /** The first sample over the threshold in [from, from + 128), else fallback, modulo the length. */
    int32_t refineOnset (const Stem& stem, int64_t from, int64_t fallback);

    /** Joined, sorted lists keeping only positions at least 30 ms after the last kept one. */
    std::vector<int32_t> mergeOnsets (const std::vector<std::vector<int32_t>>& lists, double rate);

    /** The stretch of a stem with its marks and sharp flags. */
    std::unique_ptr<Stretch> makeStretch (double rate, std::shared_ptr<const Stem> stem);

    /** Attack positions by log spectral flux; a stem shorter than 128 frames has none. */
    std::vector<int32_t> stretchMarks (const Stem& stem, double rate);

    /** 1 for each mark whose following 20 ms hold over ten times the energy of the 20 ms before. */
    std::vector<uint8_t> sharpMarks (const Stem& stem, double rate, const std::vector<int32_t>& marks);

    /** FFTW's plans of one transform size (split parts n apart), forward and inverse: for blocks with
        FFTW's preferred alignment, and for any other. */
    struct FftTables
    {
        int n = 0;
        fftw_plan_s* aligned[2] {};    // forward, inverse
        fftw_plan_s* unaligned[2] {};
        fftw_plan_s* interleavedAligned[2] {};    // the same for interleaved values
        fftw_plan_s* interleavedUnaligned[2] {};
    };

    /** The periodic Hann window of size n; made on first request, kept until exit. Only the
        preparation worker may make an entry; the audio thread only finds existing ones. */
    const std::vector<double>& hann (int n);

    /** The FFT plans of size n (a power of two); same rules as `hann`. */
    const FftTables& fftTables (int n);

    /** In-place complex transform of n values (a power of two) held as split parts in one block:
        values[0, n) the real parts, values[n, 2n) the imaginary parts (FFTW's plans fix the distance
        between the two); unscaled; forward uses e^(-i..), inverse e^(+i..). Real-time safe once the
        plans of n exist (FFTW's execution neither allocates nor locks). */
    void fft (double* values, int n, bool inverse);

    /** As fft, from n complex values interleaved (in[2j] the real part, in[2j + 1] the imaginary
        part) into out, another block of the same layout: FFTW's own layout and its fastest plans. */
    void fftInterleaved (const double* in, double* out, int n, bool inverse);
}
