// The container's own per-block work on the audio thread, without plug-ins: both loudness meters and
// the meter taps of a 128-frame stereo block, and the output safety check of one slot.
#include "Container/MeterAnalysis.h"
#include "Container/OutputSafety.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr int blockFrames = 128;

juce::AudioBuffer<float> noiseBlock()
{
    juce::AudioBuffer<float> block (2, blockFrames);
    juce::Random random (3);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < blockFrames; ++k)
            block.setSample (c, k, random.nextFloat() * 0.5f - 0.25f);
    return block;
}

void BM_MetersInputAndOutput (benchmark::State& state)
{
    MeterAnalysis meters;
    meters.prepare (48000.0);
    const auto block = noiseBlock();
    for (auto _ : state)
    {
        meters.feedInput (block, true);
        meters.feedOutput (block, true);
    }
}

/** One loudness meter over a 128-frame stereo block with each filter kernel (0 plain SSE2, 1 AVX2). */
void BM_LoudnessMeterKernel (benchmark::State& state)
{
    const auto kernel = (LoudnessMeter::Kernel) state.range (0);
    const auto initial = LoudnessMeter::kernel();
    if (! LoudnessMeter::useKernel (kernel))
    {
        state.SkipWithError ("the processor cannot run this kernel");
        return;
    }
    LoudnessMeter meter;
    meter.prepare (48000.0);
    const auto block = noiseBlock();
    for (auto _ : state)
        meter.feed (block.getReadPointer (0), block.getReadPointer (1), blockFrames);
    (void) LoudnessMeter::useKernel (initial);
}

void BM_OutputSafetyCheck (benchmark::State& state)
{
    OutputSafety safety;
    safety.prepare (48000.0);
    auto block = noiseBlock();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (safety.check (block.getArrayOfWritePointers(), 2, blockFrames));
    }
}

void BM_MeterSnapshot (benchmark::State& state)
{
    MeterAnalysis meters;
    meters.prepare (48000.0);
    const auto block = noiseBlock();
    for (int i = 0; i < 16; ++i)
    {
        meters.feedInput (block, true);
        meters.feedOutput (block, true);
    }
    MeterSnapshot snapshot;
    for (auto _ : state)
        meters.takeMeterSnapshot (snapshot);
}
}

BENCHMARK (BM_MetersInputAndOutput);
BENCHMARK (BM_LoudnessMeterKernel)->Arg (0)->Arg (1);
BENCHMARK (BM_OutputSafetyCheck);
BENCHMARK (BM_MeterSnapshot);
