// Server AI builds: the job's event reader over a stream of 10,000 text events fed byte by byte as the
// HTTP layer hands it over (the entries made every 12,000 characters and their log stores included),
// and the pull of a built version from the local service into a new session's folder, from the
// "loaded" event to the package on disk.
#include "BenchAccount.h"
#include "Drafts/AiBuild.h"
#include "Drafts/Sessions.h"

#include <benchmark/benchmark.h>

namespace
{
struct AiAccount : BenchSignedIn
{
    AiAccount() : BenchSignedIn ("orvek-bench-ai") {}
};

AiAccount& aiAccount()
{
    static AiAccount account;
    return account;
}

std::string textEvents (int count)
{
    std::string out;
    const std::string words = "the filter opens slowly as the drive rises, and the low end stays round and warm under it. ";
    for (int i = 0; i < count; ++i)
        out += "id: " + std::to_string (i + 1) + "\nevent: text\ndata: {\"text\":\"" + words + words + "\"}\n\n";
    return out;
}
}

static void BM_AiEventReader (benchmark::State& state)
{
    aiAccount();
    const auto folder = Sessions::createNew ("effect");
    const auto stream = textEvents (10000);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto build = std::make_unique<AiBuild>();
        build->loadSession (folder);
        build->resetReader();
        state.ResumeTiming();
        for (size_t i = 0; i < stream.size(); ++i)
            build->readStream (stream.data() + i, 1);
        build->flushText();
        benchmark::DoNotOptimize (build->log().size());
        state.PauseTiming();
        build.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) stream.size());
}
BENCHMARK (BM_AiEventReader)->Unit (benchmark::kMillisecond)->MinTime (2.0);

static void BM_AiPullFromLoaded (benchmark::State& state)
{
    auto& account = aiAccount();
    // One finished build leaves its version on the service.
    juce::String plugin;
    {
        AiBuild first;
        first.loadSession (Sessions::createNew ("effect"));
        if (first.startBuild ("orvek", "a warm drive", "", {}, {}).isNotEmpty())
        {
            state.SkipWithError ("the build did not start");
            return;
        }
        while (first.isBuilding())
            juce::Thread::sleep (5);
        plugin = juce::String (account.service.aiJobs().back().plugin);
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto folder = Sessions::createNew ("effect");
        AiBuild build;
        build.loadSession (folder);
        state.ResumeTiming();
        juce::String error;
        build.pullServerBuild (error, plugin);
        if (error.isNotEmpty() || ! folder.getChildFile (plugin + ".orvek").existsAsFile())
        {
            state.SkipWithError (error.toRawUTF8());
            break;
        }
    }
}
BENCHMARK (BM_AiPullFromLoaded)->Unit (benchmark::kMillisecond)->MinTime (2.0);
