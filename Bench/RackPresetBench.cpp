// The rack and preset stores: listing a racks file of 250 full racks and a presets file of 500
// presets, each read afresh under its lock as every call does, once unchanged since the last list and
// once just rewritten by someone else (nothing parsed can be reused). Runs in a temporary HOME.
#include "BenchHome.h"
#include "Foundation/Account.h"
#include "Stores/PresetStore.h"
#include "Stores/RackStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{
    // Times how RackStore and PresetStore list files that the benchmarks write themselves.
    // prepareAccount fills a temporary account once and the four benchmarks share its files, so it
    // must run before any listing. Two of them list a file as it stands; the other two first call
    // touchElsewhere, outside the timed part, so that the store meets a rewritten file. The size
    // of each list is checked, so a broken setup shows up as an error rather than as a fast time.
    const juce::String pluginId = "bench-plugin";

    // Sixteen values derived from the seed, written with six decimals. Seed 1 and k 2 give (31 +
    // 14) % 1000 = 45, so 0.045123.
    juce::String valuesJson (int seed)
    {
        juce::StringArray values;
        for (int k = 0; k < 16; ++k)
            values.add ("\"" + juce::String (k) + "\":" + juce::String (((seed * 31 + k * 7) % 1000) / 1000.0 + 0.000123, 6));
        return "{" + values.joinIntoString (",") + "}";
    }

    void prepareAccount()
    {
        // Made before ready, because the account folder is created inside this HOME; being static,
        // it lasts until the program ends.
        static TempBenchHome home ("orvek-bench-home");

        static const bool ready = []
        {
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            Account::folder().createDirectory();

            juce::StringArray racks;
            for (int i = 0; i < 250; ++i)
            {
                juce::StringArray slots;
                // The release is i * 4 + s in hex, padded to 64 digits, so no two slots share one:
                // rack 2, slot 3 gives 11, which ends in b.
                for (int s = 0; s < 4; ++s)
                    slots.add (R"({"plugin":"plugin-)" + juce::String (s) + R"(","release":")" + juce::String::toHexString (i * 4 + s).paddedLeft ('0', 64)
                               + R"(","name":"Slot )" + juce::String (s) + R"(","bypass":false,"values":)" + valuesJson (i + s) + "}");
                // Even i are effects and odd i synths, 125 of each.
                racks.add (R"({"id":"r)" + juce::String::toHexString (i).paddedLeft ('0', 16) + R"(","kind":")" + (i % 2 == 0 ? "effect" : "synth")
                           + R"(","name":"Rack )" + juce::String (i) + R"(","created":1700000000000,"updated":)" + juce::String (1700000000000LL + i)
                           + R"(,"slots":[)" + slots.joinIntoString (",") + R"(],"dirty":true,"rev":1,"idem":"r)" + juce::String::toHexString (i).paddedLeft ('0', 16) + "\"}");
            }
            RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)" + racks.joinIntoString (",") + "]}");

            juce::StringArray presets;
            for (int i = 0; i < 500; ++i)
                presets.add (R"({"id":"u)" + juce::String::toHexString (i).paddedLeft ('0', 16) + R"(","name":"Preset )" + juce::String (i)
                             + R"(","values":)" + valuesJson (i) + R"(,"created":1700000000000,"updated":1700000000000,"dirty":true,"rev":1})");
            PresetStore::fileFor (pluginId).getParentDirectory().createDirectory();
            PresetStore::fileFor (pluginId).replaceWithText (R"({"v":1,"plugin":"bench-plugin","presets":[)" + presets.joinIntoString (",") + "]}");
            return true;
        }();
        juce::ignoreUnused (ready);
    }
}

static void BM_ListRacksOf250 (benchmark::State& state)
{
    prepareAccount();
    for (auto _ : state)
    {
        auto effects = RackStore::listOfKind ("effect");
        benchmark::DoNotOptimize (effects);
        // The file has 125 effect racks, and a list of exactly 100 is expected; another length is
        // reported as an error.
        if (effects.size() != 100)
            state.SkipWithError ("unexpected rack count");
    }
}
BENCHMARK (BM_ListRacksOf250)->Unit (benchmark::kMillisecond);

static void BM_ListPresetsOf500 (benchmark::State& state)
{
    prepareAccount();
    for (auto _ : state)
    {
        auto presets = PresetStore::list (pluginId);
        benchmark::DoNotOptimize (presets);
        if (presets.size() != 500)
            state.SkipWithError ("unexpected preset count");
    }
}
BENCHMARK (BM_ListPresetsOf500)->Unit (benchmark::kMillisecond);

namespace
{
    /** Rewrites the file with one byte changed back and forth, as another process's save would. */
    void touchElsewhere (const juce::File& file, int round)
    {
        auto text = file.loadFileAsString();
        // The text searched for is 8 characters long, so at is the first letter of the first name.
        // In the racks file that is Rack 0, since a rack's name comes before its slots.
        const auto at = text.indexOf ("\"name\":\"") + 8;
        text = text.replaceSection (at, 1, round % 2 == 0 ? "X" : "Y");
        file.replaceWithText (text);
    }
}

static void BM_ListRacksOf250AfterChange (benchmark::State& state)
{
    prepareAccount();
    int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // round is 1 on the first pass, which turns Rack 0 into Yack 0; the next pass makes it
        // Xack 0.
        touchElsewhere (RackStore::racksFile(), ++round);
        state.ResumeTiming();
        auto effects = RackStore::listOfKind ("effect");
        benchmark::DoNotOptimize (effects);
        if (effects.size() != 100)
            state.SkipWithError ("unexpected rack count");
    }
}
BENCHMARK (BM_ListRacksOf250AfterChange)->Unit (benchmark::kMillisecond);

static void BM_ListPresetsOf500AfterChange (benchmark::State& state)
{
    prepareAccount();
    int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Here the first preset's name changes, Preset 0 to Yreset 0, and its values stay the
        // same.
        touchElsewhere (PresetStore::fileFor (pluginId), ++round);
        state.ResumeTiming();
        auto presets = PresetStore::list (pluginId);
        benchmark::DoNotOptimize (presets);
        if (presets.size() != 500)
            state.SkipWithError ("unexpected preset count");
    }
}
BENCHMARK (BM_ListPresetsOf500AfterChange)->Unit (benchmark::kMillisecond);
