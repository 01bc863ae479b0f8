// Loading the example plug-ins into a container slot (read, check, compile, instantiate, reset,
// parameters, hand-over), and one block of each example's sound.
#include "Container/ContainerProcessor.h"

#include "Embedded/examplePackage_analogPoly.h"
#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
juce::MemoryBlock exampleBytes (bool poly)
{
    return poly ? juce::MemoryBlock (examplePackage_analogPoly_data, examplePackage_analogPoly_size)
                : juce::MemoryBlock (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
}

void runBlock (ContainerProcessor& p, juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    p.processBlock (block, midi);
}

// One container serves all iterations, so from the second load on each replaces the example loaded
// before it. Only loadPackageBytes is timed; the block and the timer call that finish the exchange
// run with the timing paused, so that replaced runtimes do not pile up.
void loadExample (benchmark::State& state, bool poly)
{
    ContainerProcessor p (poly, false);
    const auto bytes = exampleBytes (poly);
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        // The answer is an error text, empty on success.
        if (! p.loadPackageBytes (bytes, true).isEmpty())
        {
            state.SkipWithError ("the example did not load");
            break;
        }
        state.PauseTiming();
        block.clear();
        runBlock (p, block, midi);  // the audio thread takes the runtime
        p.timerCallback();          // and the timer deletes the one it replaced
        state.ResumeTiming();
    }
}

void BM_LoadToneFilter (benchmark::State& state) { loadExample (state, false); }
void BM_LoadAnalogPoly (benchmark::State& state) { loadExample (state, true); }

/** One 512-sample stereo block: Tone Filter on noise, or Analog Poly with eight notes held. */
void blockOfSound (benchmark::State& state, bool poly)
{
    ContainerProcessor p (poly, false);
    p.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi, none;
    // Notes 48, 51, 54 and so on up to 69 make the eight voices.
    if (poly)
        for (int note = 48; note < 72; note += 3)
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    juce::Random random (1);
    block.clear();
    // The note-ons go in once, in this untimed block. The timed blocks get the empty buffer,
    // without note-offs, so the notes stay held.
    runBlock (p, block, midi);
    p.timerCallback();
    for (auto _ : state)
    {
        state.PauseTiming();
        // The block is both input and output, so it is filled again before each run: silence for
        // the instrument, noise from -0.5 up to 0.5 for the filter.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                block.setSample (c, i, poly ? 0.0f : random.nextFloat() - 0.5f);
        state.ResumeTiming();
        runBlock (p, block, none);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }
}

void BM_ToneFilterBlock512 (benchmark::State& state) { blockOfSound (state, false); }
void BM_AnalogPolyBlock512EightVoices (benchmark::State& state) { blockOfSound (state, true); }
}

BENCHMARK (BM_LoadToneFilter)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_LoadAnalogPoly)->Unit (benchmark::kMillisecond);
// A block of 512 frames at 48 kHz lasts about 10,667 microseconds, so a result of 107 would be
// about 1% of real time.
BENCHMARK (BM_ToneFilterBlock512)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_AnalogPolyBlock512EightVoices)->Unit (benchmark::kMicrosecond);
