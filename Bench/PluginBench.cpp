// The effect bundle in a VST3 host of JUCE's: the time to make one instance (after a first one, so the
// module compile of the example is cached) and the cost of one block of a fresh instance, whose rack
// waits for its state and runs no slot (the container's own cost around an empty rack).
#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

namespace
{
    juce::PluginDescription effectDescription (juce::VST3PluginFormat& format)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, juce::File (ORVEK_PLUGINS_DIR).getChildFile ("orvek.vst3").getFullPathName());
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> makeEffect (juce::VST3PluginFormat& format, const juce::PluginDescription& d)
    {
        juce::String error;
        return format.createInstanceFromDescription (d, 48000.0, 512, error);
    }
}

static void PluginInstantiate (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    const auto d = effectDescription (format);
    if (makeEffect (format, d) == nullptr)
    {
        state.SkipWithError ("the effect bundle does not load");
        return;
    }
    for (auto _ : state)
    {
        auto p = makeEffect (format, d);
        benchmark::DoNotOptimize (p.get());
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (PluginInstantiate)->Unit (benchmark::kMillisecond)->Iterations (10);

static void PluginProcessEmptyRack (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    auto p = makeEffect (format, effectDescription (format));
    if (p == nullptr)
    {
        state.SkipWithError ("the effect bundle does not load");
        return;
    }
    const int frames = (int) state.range (0);
    p->setRateAndBufferSizeDetails (48000.0, frames);
    p->prepareToPlay (48000.0, frames);
    juce::AudioBuffer<float> audio (2, frames);
    audio.clear();
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        p->processBlock (audio, midi);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * frames);
    p->releaseResources();
}
BENCHMARK (PluginProcessEmptyRack)->Arg (64)->Arg (512);
