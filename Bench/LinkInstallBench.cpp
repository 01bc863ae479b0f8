// The install of a 1 MB package from a link on the local service over loopback: the download, the
// hash and release-statement checks, the library and store writes and the load into the slot. The
// module compile is measured alone beside it, so the install's own share is the difference.
#include "BenchHome.h"
#include "BenchPictures.h"
#include "Container/ContainerProcessor.h"
#include "Dsp/WasmDsp.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignedStatements.h"
#include "LocalService/ReleaseRoutes.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace
{
// The example effect with a 1 MB picture of noise among its assets (stored, so the package is 1 MB).
juce::MemoryBlock megabytePackage()
{
    juce::String error;
    const juce::MemoryBlock example (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    // Taken by value, so that the picture can be added to its asset list.
    auto package = *PackageReader::readPackage (example, error);

    Package::Asset asset;
    asset.name = "noise.png";
    asset.kind = AssetKind::image;
    asset.bytes = std::make_shared<const juce::MemoryBlock> (noisePng (580, 7));
    package.assets.push_back (asset);

    auto manifest = juce::JSON::parse (package.manifestJson);
    // The raw pointer is handed to a juce::var further down, which then owns the object by
    // reference count.
    auto* images = new juce::DynamicObject();
    images->setProperty ("images", juce::Array<juce::var> { "noise.png" });
    // A var holding an object shares it instead of copying it. Setting a property through this
    // local therefore changes the manifest too, also when the object is new and was put into the
    // manifest just before.
    auto capabilities = manifest["capabilities"];
    if (capabilities.getDynamicObject() == nullptr)
    {
        capabilities = juce::var (new juce::DynamicObject());
        manifest.getDynamicObject()->setProperty ("capabilities", capabilities);
    }
    capabilities.getDynamicObject()->setProperty ("assets", juce::var (images));
    manifest.getDynamicObject()->setProperty ("id", "bench.megabyte");
    auto bytes = PackageWriter::writePackage (package, manifest, true, error);
    // Catches a failed write as well as a package that came out too small. It aborts, because
    // timings for another size would mean nothing here.
    if (bytes.getSize() < 1000000)
    {
        std::fprintf (stderr, "the benchmark package was not made: %s\n", error.toRawUTF8());
        std::abort();
    }
    return bytes;
}

// Sets up the service, the account and the signed release for one benchmark, and hands the
// process-wide state back at the end.
struct Market
{
    Market()
    {
        // The home comes first, so that the account and the setting below are written under it.
        // The resident account is noted before it is replaced, for the destructor to restore.
        useBenchHome ("orvek-bench-link");
        previous = Account::currentId();
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        releases.trust();
        releases.serveOn (service, false);
        bytes = megabytePackage();
        sha = releases.add ("bench-megabyte", bytes);
    }
    ~Market()
    {
        // The setting is cleared while the benchmark's account is still resident, the reverse of
        // the constructor, which wrote it after the switch.
        SignedStatements::useTrustedKeys ({});
        writeSetting ("marketplace", "");
        Account::setResident (previous, Account::changedElsewhere);
    }

    juce::String previous, sha;
    juce::MemoryBlock bytes;
    // Declared before releases, which is served on it, and so destroyed after it.
    LocalService::Server service;
    LocalService::Releases releases;
};

// Turns the callback of loadFromLink into a plain result by running the message loop in 1 ms
// slices until the answer is in. The lambda refers to the two locals, which is sound because the
// function does not return before it has run. Call it on the message thread.
bool installOnce (ContainerProcessor& container, const juce::String& link)
{
    bool arrived = false, ok = false;
    container.links().loadFromLink (link, {}, true, "link", [&] (bool done, const juce::String&, const juce::String&) {
        arrived = true;
        ok = done;
    });
    while (! arrived)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    return ok;
}
}

static void BM_LinkInstallMegabyte (benchmark::State& state)
{
    // Made before the container and so destroyed after it: the container is gone when the account
    // and the setting are put back.
    Market market;
    ContainerProcessor container (false, false);
    const auto link = juce::String (market.service.url ("/p/" + market.sha.toStdString()));
    for (auto _ : state)
        if (! installOnce (container, link))
            state.SkipWithError ("install failed");
    state.counters["packageBytes"] = (double) market.bytes.getSize();
}
// Wall-clock time, because much of an install is spent waiting or on other threads, which the CPU
// time of this thread would miss.
BENCHMARK (BM_LinkInstallMegabyte)->Unit (benchmark::kMillisecond)->UseRealTime();

// The same package's module compiled and instantiated alone.
static void BM_LinkInstallModuleCompile (benchmark::State& state)
{
    juce::String error;
    const auto package = PackageReader::readPackage (megabytePackage(), error);
    for (auto _ : state)
    {
        // A new instance each time, so that no load finds a module already in place.
        WasmDsp dsp;
        if (! dsp.load (static_cast<const uint8_t*> (package->moduleBytes.getData()), package->moduleBytes.getSize()))
            state.SkipWithError ("compile failed");
    }
}
// The same clock and unit as the install, so that the two results can be subtracted.
BENCHMARK (BM_LinkInstallModuleCompile)->Unit (benchmark::kMillisecond)->UseRealTime();
