// Screen updates: installing an 8 MiB bundle (goal under 300 ms) and choosing the screen of a new
// window on an update of 200 files (goal under 5 ms on the message thread).
#include "BenchHome.h"
#include "Foundation/Crypto.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/ScreenRoutes.h"
#include "Screens/UiBundles.h"

#include <benchmark/benchmark.h>

namespace
{
// Builds signed bundles from generated files, then times UiBundles installing one and choosing a
// screen from one. A single signer serves both benchmarks, and the keys handed to UiBundles come
// from its own key list, so they match the bundles it makes.
LocalService::Releases& benchSigner()
{
    static LocalService::Releases releases;
    return releases;
}

juce::MemoryBlock randomBytes (size_t size, uint32_t seed)
{
    juce::MemoryBlock block (size);
    // A fixed seed gives the same bytes on each run, and random bytes hardly compress, so the zip
    // stays about as large as its contents.
    juce::Random random ((juce::int64) seed);
    auto* p = static_cast<uint8_t*> (block.getData());
    for (size_t i = 0; i < size; ++i)
        p[i] = (uint8_t) random.nextInt (256);
    return block;
}

void installZip8MiB (benchmark::State& state)
{
    static TempBenchHome home ("orvek-bench-screens");
    LocalService::ScreenBundles bundles (benchSigner());
    LocalService::ScreenBundles::Files files;
    // 4 x 2,090,000 is 8,360,000 bytes, just under the 8,388,608 of 8 MiB, which leaves room for
    // the zip's own records.
    for (int i = 0; i < 4; ++i)
        files.push_back ({ "part" + juce::String (i) + ".js", randomBytes (2090000, (uint32_t) i + 1) });
    const auto zip = bundles.bundle ("0.3.0", files);
    const auto keys = UiBundles::parseKeyList (benchSigner().keyList());
    const auto facts = UiBundles::factsFrom ({});
    for (auto _ : state)
    {
        state.PauseTiming();
        // Removed off the clock, so each timed install starts without a 0.3.0 folder.
        UiBundles::deleteWithoutFollowing (UiBundles::folder().getChildFile ("0.3.0"));
        state.ResumeTiming();
        UiBundles::BundleInfo info;
        const auto error = UiBundles::installZip (zip, info, &keys, &facts, "0.3.0");
        if (error.isNotEmpty())
            state.SkipWithError (error.toRawUTF8());
    }
    state.counters["zip MiB"] = (double) zip.getSize() / 1048576.0;
}
BENCHMARK (installZip8MiB)->Unit (benchmark::kMillisecond)->Iterations (20);

void chooseScreen200Files (benchmark::State& state)
{
    static TempBenchHome home ("orvek-bench-choose");
    LocalService::ScreenBundles bundles (benchSigner());
    // 15 is the length of the text without its closing null. With the 199 scripts below this makes
    // the 200 files the loop checks for.
    LocalService::ScreenBundles::Files files { { "screen.json", juce::MemoryBlock ("{\"ready\": true}", 15) } };
    for (int i = 0; i < 199; ++i)
        files.push_back ({ "file" + juce::String (i) + ".js", randomBytes (2000, (uint32_t) i + 7) });
    const auto keys = UiBundles::parseKeyList (benchSigner().keyList());
    UiBundles::BundleInfo info;
    // Clears whatever an earlier call of this benchmark installed.
    UiBundles::deleteWithoutFollowing (UiBundles::folder());
    if (auto e = UiBundles::installZip (bundles.bundle ("0.3.0", files), info, &keys, nullptr, "0.3.0"); e.isNotEmpty())
        state.SkipWithError (e.toRawUTF8());
    // The record needs info.manifestSha, which the install fills in, so it is written after the
    // install and before the first choice.
    UiBundles::State record;
    record.highest = record.active = record.pinnedUi = "0.3.0";
    record.highestSha = info.manifestSha;
    juce::ignoreUnused (UiBundles::writeState (record));
    for (auto _ : state)
    {
        auto selected = UiBundles::chooseScreen (false, &keys);
        if (selected == nullptr || selected->bundle.files.size() != 200)
            state.SkipWithError ("no selection");
        benchmark::DoNotOptimize (selected);
    }
}
BENCHMARK (chooseScreen200Files)->Unit (benchmark::kMillisecond);
}
