// The account store: listing a library of 10,000 plug-ins with their releases, and single-row writes
// through the store worker. Runs in a temporary HOME so no real account is touched.
#include "BenchHome.h"
#include "Foundation/Account.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{
    constexpr int libraryRows = 10000;

    juce::String shaOf (int i)
    {
        return juce::String::toHexString (i).paddedLeft ('0', 64);
    }

    // A fresh account in a temporary HOME, with 10,000 library rows, their releases and some built rows.
    void prepareAccount()
    {
        // Made before the store's worker, so it is removed after the worker has closed the files.
        static TempBenchHome home ("orvek-bench-home");

        static const bool ready = []
        {

            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            Account::folder().createDirectory();

            const bool ok = Store::write ([] (Store::Db& db)
            {
                for (int i = 0; i < libraryRows; ++i)
                {
                    const auto sha = shaOf (i);
                    Store::run (db, "INSERT INTO library (sha, file, added) VALUES (?1, ?2, 1)",
                                { sha, "Plugin " + juce::String (i) + ".orvek" });
                    Store::run (db, "INSERT INTO releases (sha, plugin, origin, edit) VALUES (?1, ?2, ?3, ?4)",
                                { sha, "plug-" + juce::String (i), i % 2 ? "market" : "link", i % 3 ? "no" : "yes" });
                    if (i % 10 == 0)
                        Store::run (db, "INSERT INTO built (sha, session) VALUES (?1, 's')", { sha });
                }
                return true;
            });
            return ok;
        }();
        if (! ready)
            std::abort();
    }
}

// The two bulk reads the library page makes: the library rows and the origins of the releases.
static void BM_ListLibraryWithReleaseOrigins (benchmark::State& state)
{
    prepareAccount();
    for (auto _ : state)
    {
        auto entries = Store::listLibrary();
        auto origins = Store::listReleaseOrigins();
        benchmark::DoNotOptimize (entries.data());
        benchmark::DoNotOptimize (origins.data());
        if (entries.size() != libraryRows || origins.size() != libraryRows)
            state.SkipWithError ("wrong row count");
    }
}
BENCHMARK (BM_ListLibraryWithReleaseOrigins)->Unit (benchmark::kMillisecond);

// The listing with each item's release looked up one by one (its plug-in id and whether it is mine).
static void BM_ListLibraryWithPerItemRelease (benchmark::State& state)
{
    prepareAccount();
    for (auto _ : state)
    {
        int mine = 0;
        for (const auto& entry : Store::listLibrary())
        {
            mine += Store::isMine (entry.sha) ? 1 : 0;
            benchmark::DoNotOptimize (Store::pluginOfRelease (entry.sha));
        }
        benchmark::DoNotOptimize (mine);
    }
}
BENCHMARK (BM_ListLibraryWithPerItemRelease)->Unit (benchmark::kMillisecond)->Iterations (3);

// 1,000 single-row writes, each its own transaction on the worker (synchronous FULL: each one syncs).
static void BM_ThousandSingleRowWrites (benchmark::State& state)
{
    prepareAccount();
    int round = 0;
    for (auto _ : state)
    {
        ++round;
        for (int i = 0; i < 1000; ++i)
            if (! Store::writeJob ("j" + juce::String (round) + "-" + juce::String (i), juce::var (new juce::DynamicObject())))
                state.SkipWithError ("write failed");
    }
}
BENCHMARK (BM_ThousandSingleRowWrites)->Unit (benchmark::kMillisecond)->Iterations (3);
