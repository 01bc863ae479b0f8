// An agent's build reaching the window: a real run of the fake Claude Code through agentSend, timed
// from the moment the local service's answer to its build call arrived (the fake logs it, wall clock)
// to the new package playing in the slot of the container that edits the draft (its sha after a
// processBlock). The build's compile is inside the call, before that moment: "build_call_ms" shows it.
// Argument 0: a new plug-in each message (the account's sync has to name its draft first);
// 1: the next message of one conversation (the new version comes with the draft sync).
// The counters split the time at the "built" event, at the snapshot GET that brought the version and
// the sync before it; ORVEK_BENCH_EACH=1 prints each run's parts, requests and draft-syncer changes.
#include "BenchAccount.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSyncer.h"
#include "Editor/Bridge.h"
#include "Foundation/OutsideJson.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <sys/stat.h>
#include <vector>

namespace
{
double wallMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::system_clock::now().time_since_epoch()).count();
}

bool pumpFor (const std::function<bool()>& done, int ms)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! done() && juce::Time::getMillisecondCounter() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    return done();
}

/** The page of one window: when the run's "built" event came, and whether the run finished. */
struct RunSink : Bridge::Sink
{
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name != "agent")
            return;
        if (const auto* events = payload["events"].getArray())
            for (const auto& e : *events)
                if (e["type"].toString() == "built")
                    builtAt = wallMs(), builtOk = (bool) e.getProperty ("ok", false);
        finished = finished || (bool) payload["finished"];
    }
    void pageReport (const juce::String&, const juce::String&) override {}

    double builtAt = 0.0;
    bool builtOk = false, finished = false;
};

juce::var call (Bridge& bridge, const juce::String& name, const juce::Array<juce::var>& args)
{
    juce::var answer;
    bool arrived = false;
    bridge.handleNative (name, args, [&] (juce::var v) { answer = v, arrived = true; });
    pumpFor ([&] { return arrived; }, 30000);
    return answer;
}

/** The fake Claude Code in ~/.local/bin, answering runs; answers its log. */
juce::File installFake()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/bin");
    folder.createDirectory();
    const auto program = folder.getChildFile ("claude");
    juce::File (ORVEK_TESTS_SOURCE_DIR).getChildFile ("Agents/fixtures/fake-agent.js").copyFileTo (program);
    ::chmod (program.getFullPathName().toRawUTF8(), 0755);
    folder.getChildFile ("claude.json").replaceWithText (R"({"version": "2.1.300", "signedIn": true, "run": {}})");
    return folder.getChildFile ("claude.log");
}

/** The last build call in the fake's log: when it was sent and when its answer arrived. */
std::pair<double, double> lastBuildCall (const juce::File& log)
{
    std::pair<double, double> call { 0.0, 0.0 };
    for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
        if (const auto entry = OutsideJson::parse (line); entry["kind"].toString() == "rpc" && entry["tool"].toString() == "build")
            call = { (double) entry["sent"], (double) entry["answered"] };
    return call;
}

double medianOf (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_AgentBuildToPlaying (benchmark::State& state)
{
    static BenchSignedIn account ("orvek-bench-agentrun");
    AppCore::tickByHandForTests (false);   // the core's own timer, as in the program
    const auto log = installFake();
    const bool newEachTime = state.range (0) == 0;
    auto core = AppCore::shared();
    RunSink sink;
    ContainerProcessor container (false, false);
    container.setRateAndBufferSizeDetails (48000.0, 128);
    container.prepareToPlay (48000.0, 128);
    juce::AudioBuffer<float> block (2, 128);
    juce::MidiBuffer midi;
    std::vector<double> totalMs, callMs, toBuiltMs, builtToPlayingMs, builtToSyncMs, builtToSnapshotMs, snapshotToPlayingMs;
    {
        Bridge bridge (sink, container);
        juce::String session;
        // One message: answers false (with the reason set on the state) when the run did not end in a
        // new package in the slot.
        auto fail = [&] (const juce::String& why) {
            state.SkipWithError (why.toRawUTF8());
            return false;
        };
        auto message = [&] (const juce::String& text) {
            sink.builtAt = 0.0;
            sink.builtOk = sink.finished = false;
            block.clear();
            container.processBlock (block, midi);
            const auto before = container.editedSlotSha();
            const auto sent = call (bridge, "agentSend", { session, "claude", "", "balanced", text, "", "", juce::var(), juce::var() });
            if (! (bool) sent["ok"])
                return fail ("agentSend: " + juce::JSON::toString (sent, true));
            double playingAt = 0.0;
            // The service's requests as they arrive, until the slot plays: where the time goes.
            size_t seen = account.service.requests().size();
            std::vector<std::pair<double, juce::String>> arrivals;
            int syncerChanges = core->draftSyncer().changes();
            pumpFor ([&] {
                if (const auto c = core->draftSyncer().changes(); c != syncerChanges && playingAt == 0.0)
                    arrivals.push_back ({ wallMs(), "draft syncer change" }), syncerChanges = c;
                if (const auto all = account.service.requests(); all.size() > seen && playingAt == 0.0)
                {
                    for (auto i = seen; i < all.size(); ++i)
                        arrivals.push_back ({ wallMs(), juce::String (all[i].method + " " + all[i].path) });
                    seen = all.size();
                }
                block.clear();
                container.processBlock (block, midi);
                const auto sha = container.editedSlotSha();
                const auto plugin = container.activePlugin();
                if (playingAt == 0.0 && sha.isNotEmpty() && sha != before && plugin != nullptr && plugin->name == "Fake Drive")
                    playingAt = wallMs();
                return playingAt > 0.0 && sink.finished && ! bridge.buildState().hasProperty ("agentRunning");
            }, 30000);
            const auto [calledAt, answeredAt] = lastBuildCall (log);
            // The snapshot GET that brought the version, and the sync before it, from the "built" event.
            double snapshotAt = 0.0, syncAt = 0.0, lastSyncAt = 0.0;
            bool pulled = false;
            juce::String requests;
            for (const auto& [at, what] : arrivals)
            {
                if (what == "GET /api/sync")
                    lastSyncAt = at - sink.builtAt;
                else if (what.endsWith ("/snapshot"))
                    snapshotAt = at - sink.builtAt, syncAt = lastSyncAt, pulled = true;
                requests << " " << what << " " << juce::String (at - sink.builtAt, 0);
            }
            if (! sink.builtOk || playingAt == 0.0 || answeredAt == 0.0 || ! pulled)
                return fail (sink.builtOk ? "the new package did not play" : "the run built nothing");
            totalMs.push_back (playingAt - answeredAt);
            if (std::getenv ("ORVEK_BENCH_EACH") != nullptr)   // each run's parts and requests
                std::fprintf (stderr, "call %.1f built %.1f playing %.1f;%s\n", answeredAt - calledAt, sink.builtAt - answeredAt, playingAt - answeredAt, requests.toRawUTF8());
            callMs.push_back (answeredAt - calledAt);
            toBuiltMs.push_back (sink.builtAt - answeredAt);
            builtToPlayingMs.push_back (playingAt - sink.builtAt);
            builtToSyncMs.push_back (syncAt);
            builtToSnapshotMs.push_back (snapshotAt);
            snapshotToPlayingMs.push_back (playingAt - sink.builtAt - snapshotAt);
            return true;
        };
        if (! newEachTime)
        {
            session = call (bridge, "sessionNew", {})["id"].toString();
            if (! message ("a warm fuzz"))
                return;
            for (auto* v : { &totalMs, &callMs, &toBuiltMs, &builtToPlayingMs, &builtToSyncMs, &builtToSnapshotMs, &snapshotToPlayingMs })
                v->clear();
        }
        int n = 0;
        for (auto _ : state)
        {
            if (newEachTime)
                session = call (bridge, "sessionNew", {})["id"].toString();
            if (! message (newEachTime ? "a warm fuzz, take " + juce::String (++n) : "brighter, take " + juce::String (++n)))
                break;
            state.SetIterationTime (totalMs.back() / 1000.0);
        }
    }
    container.releaseResources();
    if (totalMs.empty())
        return;
    auto sorted = totalMs;
    std::sort (sorted.begin(), sorted.end());
    state.counters["median_ms"] = sorted[sorted.size() / 2];
    state.counters["mean_ms"] = std::accumulate (sorted.begin(), sorted.end(), 0.0) / (double) sorted.size();
    state.counters["p90_ms"] = sorted[(sorted.size() * 9 - 1) / 10];
    state.counters["under_300ms"] = (double) std::count_if (sorted.begin(), sorted.end(), [] (double ms) { return ms < 300.0; });
    state.counters["build_call_ms"] = medianOf (callMs);
    state.counters["to_built_event_ms"] = medianOf (toBuiltMs);
    state.counters["built_to_playing_ms"] = medianOf (builtToPlayingMs);
    state.counters["built_to_sync_ms"] = medianOf (builtToSyncMs);
    state.counters["built_to_snapshot_ms"] = medianOf (builtToSnapshotMs);
    state.counters["snapshot_to_playing_ms"] = medianOf (snapshotToPlayingMs);
    double load[3] = {};
    if (::getloadavg (load, 3) > 0)
        state.counters["load1"] = load[0];
    state.SetLabel (newEachTime ? "new plug-in" : "next message");
}
BENCHMARK (BM_AgentBuildToPlaying)->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
}
