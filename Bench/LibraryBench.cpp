// The page's library scan with 2,000 packages in the Plugins folder: the first scan (every file read
// and checked) and a second one that finds each package in the scan cache. Runs in a temporary HOME
// in an account of its own, and puts back the account that was resident before.
#include "BenchHome.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Stores/StoreLibrary.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace
{
constexpr int packageCount = 2000;

// Switches to the library's account for one benchmark and back afterwards.
struct LibraryAccount
{
    LibraryAccount() : previous (Account::currentId())
    {
        static const juce::String id = prepare();
        Account::setResident (id, Account::signedIn);
    }
    ~LibraryAccount() { Account::setResident (previous, Account::changedElsewhere); }

    static juce::String prepare()
    {
        useBenchHome ("orvek-bench-library");
        const auto id = juce::Uuid().toDashedString().toLowerCase();
        Account::setResident (id, Account::signedIn);
        pluginsFolder().createDirectory();

        juce::String error;
        const juce::MemoryBlock example (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
        const auto package = PackageReader::readPackage (example, error);
        const auto past = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
        for (int i = 0; i < packageCount; ++i)
        {
            auto manifest = juce::JSON::parse (package->manifestJson);
            manifest.getDynamicObject()->setProperty ("id", "bench.library" + juce::String (i));
            const auto bytes = PackageWriter::writePackage (*package, manifest, true, error);
            const auto sha = PackageReader::readPackage (bytes, error)->sha;
            if (! addPackageToLibrary (bytes, "Bench " + juce::String (i), sha))
                std::abort();
        }
        for (const auto& file : pluginsFolder().findChildFiles (juce::File::findFiles, false))
            file.setLastModificationTime (past);
        return id;
    }

    const juce::String previous;
};
}

// The first scan of the process reads every package; Iterations (1) keeps the cache cold.
static void BM_LibraryScanFirst (benchmark::State& state)
{
    LibraryAccount account;
    for (auto _ : state)
        if (scanLibrary().size() != packageCount)
            state.SkipWithError ("wrong item count");
}
BENCHMARK (BM_LibraryScanFirst)->Unit (benchmark::kMillisecond)->Iterations (1);

// Every later scan: the rows, one stat per file and the cached packages (goal: under 20 ms).
static void BM_LibraryScanCached (benchmark::State& state)
{
    LibraryAccount account;
    juce::ignoreUnused (scanLibrary());
    for (auto _ : state)
        if (scanLibrary().size() != packageCount)
            state.SkipWithError ("wrong item count");
}
BENCHMARK (BM_LibraryScanCached)->Unit (benchmark::kMillisecond);
