// The standalone engine: the device callback's own cost per 128-frame block around an empty rack
// ("own_ns": the callback minus the container's processBlock on the same rack), and the time from
// making the container and the engine to the first device callback on the system's audio devices
// (run with a sound card or a JACK server, e.g. `jackd -d dummy`; skipped without a device).
#include "Standalone/AppAudio.h"
#include "Container/ContainerProcessor.h"
#include "../Tests/Container/ContainerProbe.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>

namespace
{
constexpr int blockFrames = 128;

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void BM_StandaloneCallbackEmptyRack (benchmark::State& state)
{
    ContainerProcessor container (false, true);
    ContainerProbe::setEditedSlot (container, 0);
    container.emptySlotRuntime (0);
    ContainerProbe::setEditedSlot (container, -1);
    AppAudio engine (container, nullptr, {}, {}, false);
    engine.prepare (48000.0, blockFrames);
    engine.playing.store (true);

    std::vector<float> left (blockFrames), right (blockFrames);
    float* outs[] = { left.data(), right.data() };
    juce::AudioBuffer<float> block (4, blockFrames);
    juce::MidiBuffer midi;
    for (int i = 0; i < 200; ++i)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, blockFrames, {});

    double callbackSeconds = 0.0, containerSeconds = 0.0;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, blockFrames, {});
        callbackSeconds += secondsSince (start);

        block.clear();
        midi.clear();
        start = std::chrono::steady_clock::now();
        container.processBlock (block, midi);
        containerSeconds += secondsSince (start);
        benchmark::DoNotOptimize (left.data());
    }
    const auto n = (double) state.iterations();
    state.counters["callback_ns"] = 1.0e9 * callbackSeconds / n;
    state.counters["container_ns"] = 1.0e9 * containerSeconds / n;
    state.counters["own_ns"] = 1.0e9 * (callbackSeconds - containerSeconds) / n;
}

void BM_StartToFirstAudioCallback (benchmark::State& state)
{
    double total = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        auto container = std::make_unique<ContainerProcessor> (false, true);
        auto engine = std::make_unique<AppAudio> (*container, nullptr, juce::File(), WindowHooks(), true);
        const auto blocks = ContainerProbe::blocksRun (*container);
        while (ContainerProbe::blocksRun (*container) == blocks && secondsSince (start) < 5.0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        const double took = secondsSince (start);
        const bool ran = ContainerProbe::blocksRun (*container) != blocks;
        engine.reset();
        container.reset();
        if (! ran)
        {
            state.SkipWithError ("no audio device ran the callback");
            return;
        }
        total += took;
        state.SetIterationTime (took);
    }
    state.counters["ms_to_first_callback"] = 1000.0 * total / (double) state.iterations();
}
}

BENCHMARK (BM_StandaloneCallbackEmptyRack);
BENCHMARK (BM_StartToFirstAudioCallback)->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
