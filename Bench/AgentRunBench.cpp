// A coding agent's build reaching the slot: a fake Claude Code writes dsp.cpp and calls build at the
// local service's tool endpoint (a real wasm32 compile); timed from the page's "agent" event that
// carries the passing build to the new package in the slot of the window that edits the session.
// "First" is a new plug-in's first build (the account names its draft, the draft is pulled); "next"
// a later build of the same plug-in (it comes with the sync).
#include "BenchAccount.h"
#include "../Tests/Container/ContainerProbe.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"

#include <benchmark/benchmark.h>
#include <chrono>

namespace
{
using Clock = std::chrono::steady_clock;

struct TimingSink : Bridge::Sink
{
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name != "agent")
            return;
        for (const auto& e : *payload["events"].getArray())
            if (e["type"].toString() == "built" && (bool) e["ok"])
                builtAt = Clock::now(), built = true;
        finished = finished || (bool) payload["finished"];
    }
    void pageReport (const juce::String&, const juce::String&) override {}

    Clock::time_point builtAt;
    bool built = false, finished = false;
};

bool pumpUntil (const std::function<bool()>& done, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds (ms);
    while (Clock::now() < end)
    {
        if (done())
            return true;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return done();
}

void agentBuildToPlaying (benchmark::State& state, bool sameSession)
{
    static BenchSignedIn account ("orvek-bench-agentrun");
    static const bool installed = [] {
        const auto folder = account.home.folder.getChildFile (".local/bin");
        folder.createDirectory();
        const auto program = folder.getChildFile ("claude");
        juce::File (ORVEK_TESTS_SOURCE_DIR).getChildFile ("Agents/fixtures/fake-agent.js").copyFileTo (program);
        program.setExecutePermission (true);
        return folder.getChildFile ("claude.json").replaceWithText (R"({"version": "2.1.300", "signedIn": true, "run": {}})");
    }();
    juce::ignoreUnused (installed);
    auto core = AppCore::shared();
    ContainerProcessor container (false, false);
    container.setRateAndBufferSizeDetails (48000.0, 128);
    container.prepareToPlay (48000.0, 128);
    juce::AudioBuffer<float> block (2, 128);
    juce::MidiBuffer midi;
    TimingSink sink;
    Bridge bridge (sink, container);
    juce::String id;
    double compileMs = 0;
    int n = 0;
    for (auto _ : state)
    {
        if (id.isEmpty() || ! sameSession)
        {
            id = Sessions::idOf (Sessions::createNew ("effect"));
            ContainerProbe::setEditedSession (container, id);
        }
        const auto before = container.editedSlotSha();
        sink = {};
        juce::var answer;
        bridge.handleNative ("agentSend", { id, "claude", "", "quick", "a drive, take " + juce::String (++n), "", "", juce::var(), juce::var() },
                             [&answer] (juce::var v) { answer = v; });
        if (! pumpUntil ([&] { return sink.built || (answer.isObject() && ! (bool) answer["ok"]); }, 60000) || ! sink.built)
        {
            state.SkipWithError (("no passing build came: " + juce::JSON::toString (answer, true)).toRawUTF8());
            break;
        }
        const bool playing = pumpUntil ([&] { return container.editedSlotSha().isNotEmpty() && container.editedSlotSha() != before; }, 30000);
        block.clear();
        container.processBlock (block, midi);
        const auto took = std::chrono::duration<double> (Clock::now() - sink.builtAt).count();
        if (! playing)
        {
            state.SkipWithError ("the build did not reach the slot");
            break;
        }
        state.SetIterationTime (took);
        pumpUntil ([&] { return sink.finished; }, 20000);
        const auto times = account.service.buildTimes();
        compileMs = times.empty() ? 0.0 : times.back();
    }
    state.counters["compileMs"] = compileMs;
    container.releaseResources();
}
}

static void BM_AgentBuildToPlayingFirst (benchmark::State& state) { agentBuildToPlaying (state, false); }
static void BM_AgentBuildToPlayingNext (benchmark::State& state) { agentBuildToPlaying (state, true); }
BENCHMARK (BM_AgentBuildToPlayingFirst)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (8);
BENCHMARK (BM_AgentBuildToPlayingNext)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (8);
