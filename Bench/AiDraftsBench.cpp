// A server AI build reaching the window: from the moment the build has read the service's "done" (its
// version already pulled into the draft) to the new package in the slot of the container that edits
// the draft, through the account core's tick (its 100 ms period included) and the load. The builder's
// module is the same every time, so its compile comes from the compiled-module cache.
#include "BenchAccount.h"
#include "../Tests/Container/ContainerProbe.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace
{
struct QuietWindow : AppCore::Listener
{
    void coreEvent (const juce::String&, const juce::var&) override {}
};
}

static void BM_AiDoneToPlaying (benchmark::State& state)
{
    static BenchSignedIn account ("orvek-bench-aidrafts");
    auto core = AppCore::shared();
    QuietWindow window;
    core->addListener (&window);
    {
        ContainerProcessor container (false, false);
        container.setRateAndBufferSizeDetails (48000.0, 128);
        container.prepareToPlay (48000.0, 128);
        juce::AudioBuffer<float> block (2, 128);
        juce::MidiBuffer midi;
        const auto id = Sessions::idOf (Sessions::createNew ("effect"));
        ContainerProbe::setEditedSession (container, id);
        int n = 0;
        std::vector<double> tookMs;
        for (auto _ : state)
        {
            const auto build = core->aiBuild (id);
            if (const auto error = build->startBuild ("orvek", "a warm drive, take " + juce::String (++n), "", {}, {}); error.isNotEmpty())
            {
                state.SkipWithError (("the build did not start: " + error).toRawUTF8());
                break;
            }
            // The message thread is left alone while the build runs, so its tick cannot load early.
            while (build->isBuilding())
                juce::Thread::sleep (1);
            const auto done = std::chrono::steady_clock::now();
            const auto sha = juce::String (account.service.aiJobs().back().packageSha);
            bool playing = false;
            for (int i = 0; i < 5000 && ! playing; ++i)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                playing = container.editedSlotSha() == sha;
            }
            block.clear();
            container.processBlock (block, midi);
            const auto took = std::chrono::duration<double> (std::chrono::steady_clock::now() - done).count();
            if (! playing)
            {
                state.SkipWithError ("the new version did not play");
                break;
            }
            state.SetIterationTime (took);
            tookMs.push_back (took * 1000.0);
        }
        if (! tookMs.empty())
        {
            std::sort (tookMs.begin(), tookMs.end());
            state.counters["median_ms"] = tookMs[tookMs.size() / 2];
            state.counters["p90_ms"] = tookMs[(tookMs.size() * 9 - 1) / 10];
        }
        container.releaseResources();
    }
    core->removeListener (&window);
}
BENCHMARK (BM_AiDoneToPlaying)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
