// The stretch player's cost per 128-frame stereo block at half, unit and double speed, as a fraction of
// real time at 48000 Hz (the goal is under 0.5% of a core each).
#include "Standalone/TestSoundPlayers.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <sys/resource.h>

namespace
{
constexpr double benchRate = 48000.0;
constexpr int block = 128;

// Eight seconds of a chord with a click every quarter second, so the stretch has marks.
std::shared_ptr<const Tempo::Stem> benchStem()
{
    auto stem = std::make_shared<Tempo::Stem>();
    const int frames = (int) benchRate * 8;
    for (int j = 0; j < frames; ++j)
    {
        const double t = j / benchRate;
        const int sinceClick = j % 12000;
        const double click = 0.5 * std::exp (-sinceClick / 200.0) * std::sin (sinceClick * 0.7);
        const double chord = 0.1 * (std::sin (2 * M_PI * 220 * t) + std::sin (2 * M_PI * 277.2 * t) + std::sin (2 * M_PI * 329.6 * t));
        stem->left.push_back ((float) (chord + click));
        stem->right.push_back ((float) (0.8 * chord + click));
    }
    return stem;
}

double threadCpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_THREAD, &usage);
    return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void stretchBlock (benchmark::State& state)
{
    static const auto stem = benchStem();
    static const auto stretch = Tempo::makeStretch (benchRate, stem);
    const double speed = (double) state.range (0) / 100.0;
    Tempo::Clock clock (benchRate, 120.0, 32, 0);
    clock.setTempo (120.0 * speed, 0.0);
    Tempo::StretchPlayer player (*stretch, stem->size());
    player.reset (0, speed);
    std::vector<double> left (block), right (block);
    int64_t x = 0;
    double seconds = 0.0;
    const double cpuBefore = threadCpuSeconds();
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        player.render (left.data(), right.data(), block, x, clock, 1.0);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (left.data());
        x += block;
    }
    const double audioSeconds = (double) state.iterations() * block / benchRate;
    state.counters["realtime_percent"] = 100.0 * seconds / audioSeconds;
    // The share of a core: on a shared machine the wall time above also holds the time other
    // programs had the core (the benchmark's own bookkeeping adds a little here).
    state.counters["core_percent"] = 100.0 * (threadCpuSeconds() - cpuBefore) / audioSeconds;
}
}

BENCHMARK (stretchBlock)->Arg (50)->Arg (100)->Arg (200)->MinTime (2.0);
