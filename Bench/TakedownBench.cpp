// From a sync answer that carries a takedown to the slot going silent (goal under 100 ms) and to the
// window's state event with the taken-down slot (the page's card; goal under 300 ms). The answer is
// applied as the account core applies it (takedowns.json written), then the container's timer ticks
// as its 30 Hz timer would: the figure leaves out the wait for that tick, at most 33 ms. Each round
// lifts the takedown again, untimed.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "Account/Takedowns.h"
#include "BenchHome.h"
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Editor/Bridge.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
struct StateSink : Bridge::Sink
{
    bool takenDown = false;
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "state")
            takenDown = payload["missing"]["code"].toString() == "taken_down";
    }
    void pageReport (const juce::String&, const juce::String&) override {}
};

juce::var answer (const juce::String& sha, bool takenDown, int cursor)
{
    return OutsideJson::parse ("{\"protocol\":3,\"cursor\":\"s1." + juce::String (cursor) + "\",\"plugins\":[{\"publicId\":\"tone-filter\","
                               "\"origin\":\"library\",\"release\":{\"current\":{\"hash\":\"" + sha + "\"}},\"takenDown\":["
                               + (takenDown ? "\"" + sha + "\"" : juce::String()) + "],\"blocked\":false}]}");
}

/** A container playing the example effect from the library, and its state's window. */
struct Scene
{
    Scene()
    {
        static TempBenchHome home ("orvek-bench-takedown");
        AppCore::tickByHandForTests (true);
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        writeSetting ("marketplace", "http://127.0.0.1:1/bench-takedowns");
        Takedowns::reload (marketplaceBase());
        // Signed in: the state a signed-out page gets leaves the missing slot out.
        Account::Auth auth;
        auth.token = "orvek_benchTakedowns";
        auth.handle = "bench";
        auth.accountId = Account::currentId();
        (void) Account::writeAuth (marketplaceBase(), auth);
        const juce::MemoryBlock bytes (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
        sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
        pluginsFolder().createDirectory();
        (void) addPackageToLibrary (bytes, "Tone Filter", sha);
        container = std::make_unique<ContainerProcessor> (false, false);
        container->prepareToPlay (48000.0, 256);
        (void) container->loadLibrary (sha);
        block (container->getLatencySamples() + 8);
        bridge = std::make_unique<Bridge> (sink, *container);
    }
    ~Scene()
    {
        bridge.reset();
        container.reset();
        writeSetting ("marketplace", "");
        Account::setResident ({}, Account::signedOut);
    }

    void block (int n = 1)
    {
        for (int i = 0; i < n; ++i)
        {
            juce::AudioBuffer<float> audio (2, 256);
            audio.clear();
            juce::MidiBuffer midi;
            container->processBlock (audio, midi);
        }
        container->timerCallback();
    }

    /** The answer lifting the takedown, applied and followed until the slot plays again. */
    void lift()
    {
        (void) state.applySyncAnswer (answer (sha, false, ++cursor));
        container->timerCallback();
        block (8);
        for (int i = 0; i < 2000 && sink.takenDown; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    StateSink sink;
    AccountSyncState state;
    juce::String sha;
    int cursor = 1;
    std::unique_ptr<ContainerProcessor> container;
    std::unique_ptr<Bridge> bridge;
};

void BM_TakedownToSilentSlot (benchmark::State& bench)
{
    Scene scene;
    for (auto _ : bench)
    {
        (void) scene.state.applySyncAnswer (answer (scene.sha, true, ++scene.cursor));
        scene.container->timerCallback();
        scene.block();   // the audio thread's next block passes the dry signal
        benchmark::DoNotOptimize (scene.container->slotUnavailable (0));
        bench.PauseTiming();
        if (! scene.container->slotUnavailable (0))
            bench.SkipWithError ("the slot was not held");
        scene.lift();
        bench.ResumeTiming();
    }
}
BENCHMARK (BM_TakedownToSilentSlot)->Unit (benchmark::kMillisecond)->Iterations (50);

void BM_TakedownToStateEvent (benchmark::State& bench)
{
    Scene scene;
    for (auto _ : bench)
    {
        (void) scene.state.applySyncAnswer (answer (scene.sha, true, ++scene.cursor));
        scene.container->timerCallback();
        for (int i = 0; i < 2000 && ! scene.sink.takenDown; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        bench.PauseTiming();
        scene.lift();
        bench.ResumeTiming();
    }
}
BENCHMARK (BM_TakedownToStateEvent)->Unit (benchmark::kMillisecond)->Iterations (50);

// The two halves of the way to the silent slot: the answer applied (takedowns.json written), and the
// container's tick that holds the slot.
void BM_TakedownAnswerApplied (benchmark::State& bench)
{
    Scene scene;
    for (auto _ : bench)
    {
        (void) scene.state.applySyncAnswer (answer (scene.sha, true, ++scene.cursor));
        bench.PauseTiming();
        scene.lift();
        bench.ResumeTiming();
    }
}
BENCHMARK (BM_TakedownAnswerApplied)->Unit (benchmark::kMillisecond)->Iterations (50);

void BM_TakedownTickHoldsTheSlot (benchmark::State& bench)
{
    Scene scene;
    for (auto _ : bench)
    {
        bench.PauseTiming();
        (void) scene.state.applySyncAnswer (answer (scene.sha, true, ++scene.cursor));
        bench.ResumeTiming();
        scene.container->timerCallback();
        bench.PauseTiming();
        scene.lift();
        bench.ResumeTiming();
    }
}
BENCHMARK (BM_TakedownTickHoldsTheSlot)->Unit (benchmark::kMillisecond)->Iterations (50);
}
