// The transforms of the meters, the tempo material and the stretch player, one size at a time: the
// radix-2 code the tempo material had before (kept here only to compare), KissFFT, FFTW through
// Tempo::fft (double, split parts in one block: what the tempo material and the stretch player run) and JUCE's
// dsp::FFT (single precision; FFTW when JUCE is built with it, else JUCE's own fallback: what the
// meters run). Complex transforms of n points unless said. In-place transforms run on their own
// output (its values soon stop being finite, which costs SSE arithmetic nothing).
#include "Standalone/TempoMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>
#include <kiss_fft.h>
#include <kiss_fftr.h>
#include <cmath>
#include <complex>
#include <vector>

namespace
{
// The earlier in-place radix-2 transform (bit reversal, then butterflies from tables).
struct Radix2
{
    explicit Radix2 (int size) : n (size), reverse ((size_t) size)
    {
        int bits = 0;
        while ((1 << bits) < n)
            ++bits;
        for (int i = 0; i < n; ++i)
        {
            int r = 0;
            for (int b = 0; b < bits; ++b)
                if (i & (1 << b))
                    r |= 1 << (bits - 1 - b);
            reverse[(size_t) i] = r;
        }
        for (int j = 0; j < n / 2; ++j)
        {
            cosines.push_back (std::cos (2.0 * M_PI * j / n));
            sines.push_back (std::sin (2.0 * M_PI * j / n));
        }
    }

    void run (double* re, double* im) const
    {
        for (int i = 0; i < n; ++i)
        {
            const int r = reverse[(size_t) i];
            if (r > i)
            {
                std::swap (re[i], re[r]);
                std::swap (im[i], im[r]);
            }
        }
        for (int span = 2; span <= n; span *= 2)
        {
            const int half = span / 2;
            const int step = n / span;
            for (int start = 0; start < n; start += span)
                for (int j = 0; j < half; ++j)
                {
                    const double wr = cosines[(size_t) (j * step)];
                    const double wi = -sines[(size_t) (j * step)];
                    const int a = start + j, b = a + half;
                    const double xr = re[b] * wr - im[b] * wi;
                    const double xi = re[b] * wi + im[b] * wr;
                    re[b] = re[a] - xr;
                    im[b] = im[a] - xi;
                    re[a] += xr;
                    im[a] += xi;
                }
        }
    }

    int n;
    std::vector<int> reverse;
    std::vector<double> cosines, sines;
};

std::vector<double> signal (int n, double phase)
{
    std::vector<double> x ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = std::sin (0.013 * i + phase) + 0.3 * std::sin (0.31 * i);
    return x;
}

int orderOf (int n)
{
    int order = 0;
    while ((1 << order) < n)
        ++order;
    return order;
}

/** The signal in both parts of n complex values. */
template <typename Complex>
std::vector<Complex> complexSignal (int n)
{
    const auto source = signal (n, 0.0);
    std::vector<Complex> values ((size_t) n);
    for (int i = 0; i < n; ++i)
        values[(size_t) i] = { (float) source[(size_t) i], (float) source[(size_t) i] };
    return values;
}

void BM_FftOwnRadix2 (benchmark::State& state)
{
    const int n = (int) state.range (0);
    const Radix2 fft (n);
    const auto source = signal (n, 0.0);
    std::vector<double> re (source), im (source);
    for (auto _ : state)
    {
        fft.run (re.data(), im.data());
        benchmark::DoNotOptimize (re.data());
    }
}

void BM_FftFftwDouble (benchmark::State& state)
{
    const int n = (int) state.range (0);
    Tempo::fftTables (n);
    const auto source = signal (n, 0.0);
    std::vector<double> values (source);
    values.insert (values.end(), source.begin(), source.end());
    for (auto _ : state)
    {
        Tempo::fft (values.data(), n, false);
        benchmark::DoNotOptimize (values.data());
    }
}

// The interleaved layout out of place, as the stretch player runs it.
void BM_FftFftwDoubleInterleaved (benchmark::State& state)
{
    const int n = (int) state.range (0);
    Tempo::fftTables (n);
    const auto source = signal (n, 0.0);
    std::vector<double> in (2 * (size_t) n), out (2 * (size_t) n);
    for (size_t i = 0; i < (size_t) n; ++i)
        in[2 * i] = in[2 * i + 1] = source[i];
    for (auto _ : state)
    {
        Tempo::fftInterleaved (in.data(), out.data(), n, false);
        benchmark::DoNotOptimize (out.data());
    }
}

void BM_FftKissFloat (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto config = kiss_fft_alloc (n, 0, nullptr, nullptr);
    const auto in = complexSignal<kiss_fft_cpx> (n);
    std::vector<kiss_fft_cpx> out ((size_t) n);
    for (auto _ : state)
    {
        kiss_fft (config, in.data(), out.data());
        benchmark::DoNotOptimize (out.data());
    }
    kiss_fft_free (config);
}

void BM_FftJuceFloat (benchmark::State& state)
{
    const int n = (int) state.range (0);
    juce::dsp::FFT fft (orderOf (n));
    const auto in = complexSignal<juce::dsp::Complex<float>> (n);
    std::vector<juce::dsp::Complex<float>> out ((size_t) n);
    for (auto _ : state)
    {
        fft.perform (in.data(), out.data(), false);
        benchmark::DoNotOptimize (out.data());
    }
}

// The meters' transform: 2048 real samples in place.
void BM_FftRealKissFloat (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto config = kiss_fftr_alloc (n, 0, nullptr, nullptr);
    const auto source = signal (n, 0.0);
    std::vector<float> in (source.begin(), source.end());
    std::vector<kiss_fft_cpx> out ((size_t) n / 2 + 1);
    for (auto _ : state)
    {
        kiss_fftr (config, in.data(), out.data());
        benchmark::DoNotOptimize (out.data());
    }
    kiss_fftr_free (config);
}

void BM_FftRealJuceFloat (benchmark::State& state)
{
    const int n = (int) state.range (0);
    juce::dsp::FFT fft (orderOf (n));
    const auto source = signal (n, 0.0);
    std::vector<float> work ((size_t) n * 2);
    std::copy (source.begin(), source.end(), work.begin());
    for (auto _ : state)
    {
        fft.performRealOnlyForwardTransform (work.data(), true);
        benchmark::DoNotOptimize (work.data());
    }
}
}

BENCHMARK (BM_FftOwnRadix2)->Arg (1024)->Arg (4096);
BENCHMARK (BM_FftFftwDouble)->Arg (1024)->Arg (4096);
BENCHMARK (BM_FftFftwDoubleInterleaved)->Arg (1024)->Arg (4096);
BENCHMARK (BM_FftKissFloat)->Arg (1024)->Arg (4096);
BENCHMARK (BM_FftJuceFloat)->Arg (1024)->Arg (4096);
BENCHMARK (BM_FftRealKissFloat)->Arg (2048);
BENCHMARK (BM_FftRealJuceFloat)->Arg (2048);
