// One 128-frame block at 48 kHz through the container: a rack of four example plug-ins, and the
// container's own cost with four empty slots (its loudness meters, and the scope taps while the page
// shows them). "rt_percent" is the block's cost as a share of its real-time duration (2.67 ms) on one
// core; "ns_per_block" times processBlock alone.
#include "Container/ContainerProcessor.h"
#include "../Tests/Container/ContainerProbe.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>

namespace
{
constexpr int blockFrames = 128;
constexpr double blockSeconds = blockFrames / 48000.0;

juce::MemoryBlock exampleBytes (bool poly)
{
    return poly ? juce::MemoryBlock (examplePackage_analogPoly_data, examplePackage_analogPoly_size)
                : juce::MemoryBlock (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
}

/** A container at 48 kHz with four slots: the instrument's first holds Analog Poly, every other one
    Tone Filter; or, with empty set, all four slots empty. */
std::unique_ptr<ContainerProcessor> makeRack (bool instrument, bool empty)
{
    auto p = std::make_unique<ContainerProcessor> (instrument, false);
    p->setSlotCount (4);
    p->prepareToPlay (48000.0, blockFrames);
    for (int s = 0; s < 4; ++s)
    {
        ContainerProbe::setEditedSlot (*p, s);
        if (empty)
            p->emptySlotRuntime (s);
        else if (! p->loadPackageBytes (exampleBytes (instrument && s == 0), true).isEmpty())
            return nullptr;
    }
    ContainerProbe::setEditedSlot (*p, -1);
    ContainerProbe::setFresh (*p, false);

    // Let the audio thread take the runtimes, the crossfades end and the timer delete what was replaced.
    juce::AudioBuffer<float> block (2, blockFrames);
    juce::MidiBuffer midi;
    for (int i = 0; i < 40; ++i)
    {
        block.clear();
        p->processBlock (block, midi);
        p->timerCallback();
    }
    return p;
}

void runRack (benchmark::State& state, bool instrument, bool empty, bool scopes)
{
    auto p = makeRack (instrument, empty);
    if (p == nullptr)
    {
        state.SkipWithError ("an example did not load");
        return;
    }
    ContainerProbe::setScopesOn (*p, scopes);

    juce::AudioBuffer<float> block (2, blockFrames);
    juce::Random random (7);
    juce::MidiBuffer chord;
    if (instrument)
        for (int note : { 48, 55, 60, 64, 67, 72 })
            chord.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

    double seconds = 0.0;
    bool first = true;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < blockFrames; ++k)
                block.setSample (c, k, instrument ? 0.0f : random.nextFloat() * 0.5f - 0.25f);
        juce::MidiBuffer midi;
        if (first)
            midi = chord;
        first = false;

        const auto start = std::chrono::steady_clock::now();
        p->processBlock (block, midi);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }
    const auto iterations = (double) state.iterations();
    state.counters["rt_percent"] = 100.0 * seconds / (iterations * blockSeconds);
    state.counters["ns_per_block"] = 1.0e9 * seconds / iterations;
}

void BM_RackOfFourToneFilters (benchmark::State& state) { runRack (state, false, false, false); }
void BM_RackAnalogPolyAndThreeToneFilters (benchmark::State& state) { runRack (state, true, false, false); }
void BM_ContainerFourEmptySlots (benchmark::State& state) { runRack (state, false, true, false); }
void BM_ContainerFourEmptySlotsWithScopes (benchmark::State& state) { runRack (state, false, true, true); }
}

BENCHMARK (BM_RackOfFourToneFilters);
BENCHMARK (BM_RackAnalogPolyAndThreeToneFilters);
BENCHMARK (BM_ContainerFourEmptySlots);
BENCHMARK (BM_ContainerFourEmptySlotsWithScopes);
