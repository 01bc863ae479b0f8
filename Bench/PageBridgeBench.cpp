// The message-thread cost of one "meters" event for one window: the JSON of a snapshot and its place
// on the page's stream, as the Bridge's tick sends it. Goal: under 100 microseconds.
#include "Container/MeterSnapshot.h"
#include "Editor/Bridge.h"
#include "Editor/PageHost.h"

#include <benchmark/benchmark.h>

namespace
{
void BM_MetersEventOneWindow (benchmark::State& state)
{
    MeterSnapshot snapshot;
    juce::Random random (5);
    for (auto& v : snapshot.scopeOut) v = random.nextFloat() - 0.5f;
    for (auto& v : snapshot.scopeIn) v = random.nextFloat() - 0.5f;
    for (auto& v : snapshot.specIn) v = -60.0f * random.nextFloat();
    for (auto& v : snapshot.specOut) v = -60.0f * random.nextFloat();
    auto host = PageHost::create ({});
    auto stream = host->openStream();
    std::vector<std::string> sent;
    for (auto _ : state)
    {
        host->emitEventJson ("meters", Bridge::metersJson (snapshot));
        sent.clear();
        stream->take (sent, 0);
        benchmark::DoNotOptimize (sent.data());
    }
    state.counters["bytes"] = sent.empty() ? 0.0 : (double) sent.front().size();
    host->close();
}
BENCHMARK (BM_MetersEventOneWindow)->Unit (benchmark::kMicrosecond);
}
