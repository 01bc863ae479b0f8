// Publishing a large plug-in: from the start of the publish job (its package copy and stored row) over
// the loopback upload to the local service, which reads the package, until the job is "sent"; and the
// finishing steps on this computer once the service says it is published (library file and rows,
// the job stored, no market step).
#include "BenchAccount.h"
#include "BenchPictures.h"
#include "Account/AppCore.h"
#include "Account/PublishJob.h"
#include "Container/LocalLibrary.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace
{
// The example effect with two pictures of noise (stored): about 24 MiB, just under the package limit.
const juce::MemoryBlock& largePackage()
{
    // Made at the first call and kept for the whole run; callers get a reference, so the costly
    // noise and zip work happens once. Call it before a timed loop.
    static const juce::MemoryBlock bytes = [] {
        juce::String error;
        const juce::MemoryBlock example (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
        auto package = *PackageReader::readPackage (example, error);
        juce::Array<juce::var> names;
        for (int i = 0; i < 2; ++i)
        {
            Package::Asset asset;
            asset.name = "noise" + juce::String (i) + ".png";
            asset.kind = AssetKind::image;
            asset.bytes = std::make_shared<const juce::MemoryBlock> (noisePng (2040, 7 + i));
            package.assets.push_back (asset);
            names.add (asset.name);
        }
        auto manifest = juce::JSON::parse (package.manifestJson);
        // A juce::var holding an object shares it rather than copying it, so what is set on
        // capabilities below also lands in manifest. A manifest without that object gets a new one
        // attached first.
        auto capabilities = manifest["capabilities"];
        if (capabilities.getDynamicObject() == nullptr)
        {
            capabilities = juce::var (new juce::DynamicObject());
            manifest.getDynamicObject()->setProperty ("capabilities", capabilities);
        }
        // Replaces whatever asset lists the example declared; the images named here are noise0.png
        // and noise1.png, the same names as in package.assets.
        capabilities.getDynamicObject()->setProperty ("assets", OutsideJson::objectOf ({ { "images", names } }));
        manifest.getDynamicObject()->setProperty ("id", "bench.large");
        auto out = PackageWriter::writePackage (package, manifest, true, error);
        // Reading the result back shows that the reader accepts it, and the size floor catches
        // pictures that came out too small to make this a large package.
        if (out.getSize() < 20000000 || PackageReader::readPackage (out, error) == nullptr)
        {
            std::fprintf (stderr, "the benchmark package was not made (%d bytes): %s\n", (int) out.getSize(), error.toRawUTF8());
            std::abort();
        }
        return out;
    }();
    return bytes;
}

// Name, version and sha are taken from the parsed package, so they agree with the bytes sent
// along. The bytes must be a readable package.
AppCore::PublishRequest requestOf (const juce::MemoryBlock& bytes)
{
    juce::String error;
    const std::shared_ptr<const Package> package = PackageReader::readPackage (bytes, error);
    AppCore::PublishRequest r;
    r.package = package;
    r.name = package->name;
    r.version = package->version;
    r.sha = package->sha;
    r.bytes = bytes;
    r.visibility = "link";
    return r;
}

// Runs the message loop in steps of about 1 ms until done() holds, for at most 60 seconds. It
// aborts on a timeout, so code after a call can rely on the condition.
void pumpUntil (const std::function<bool()>& done)
{
    const auto until = juce::Time::getMillisecondCounter() + 60000;
    while (! done() && juce::Time::getMillisecondCounter() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    if (! done())
    {
        std::fprintf (stderr, "the publish job did not get there\n");
        std::abort();
    }
}

void BM_PublishLargePackageToSent (benchmark::State& state)
{
    const TickedByHand ticked;
    const auto& bytes = largePackage();
    BenchSignedIn signedIn ("orvek-bench-publish");
    signedIn.service.publishPace (60000);
    auto core = AppCore::shared();
    const auto request = requestOf (bytes);
    for (auto _ : state)
    {
        const auto id = core->startPublishJob (request)["job"].toString();
        // The job is looked up anew on each pass, and a missing one counts as not there yet.
        pumpUntil ([&] { const auto* job = core->publishJob (id); return job != nullptr && job->state == "sent"; });
        // Clearing the job and its package copy is not timed, and it keeps them from piling up
        // over the iterations.
        state.PauseTiming();
        core->dismissJob (id);
        AppCore::jobsFolder().getChildFile (id + ".orvek").deleteFile();
        state.ResumeTiming();
    }
    state.SetLabel (juce::String (bytes.getSize() / 1048576.0, 1).toStdString() + " MiB");
    core.reset();
}
// Real time, since waiting for the upload would hardly show in this thread's CPU time.
BENCHMARK (BM_PublishLargePackageToSent)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (6);

// Argument 0: the large package; 1: the example effect as it ships; 2: the large package read back
// from the job's copy (a job finished after a restart).
void BM_PublishFinishingSteps (benchmark::State& state)
{
    const TickedByHand ticked;
    installAccountLibraryHooks();
    const juce::MemoryBlock example (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    // Both operands are const lvalues, so this binds to the chosen block without copying 24 MiB.
    const auto& bytes = state.range (0) == 1 ? example : largePackage();
    BenchSignedIn signedIn ("orvek-bench-finish");
    // Uploads are refused with 503, so each job stops at "offline" and the finishing can be run by
    // hand with the serverJob answer below.
    signedIn.service.refusePublishUploads (503, 1000, "{}");
    auto core = AppCore::shared();
    auto request = requestOf (bytes);
    if (state.range (0) == 2)
        request.package = nullptr;
    const auto serverJob = OutsideJson::parse (juce::String (R"({"id":"sj1","state":"published","result":{"publicId":"benchplug","pluginId":7}})"));
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto id = core->startPublishJob (request)["job"].toString();
        pumpUntil ([&] { const auto* job = core->publishJob (id); return job != nullptr && job->state == "offline"; });
        // Not null here: pumpUntil returned, so the job exists and is offline.
        auto* job = core->publishJob (id);
        state.ResumeTiming();
        core->finishPublishedJob (*job, serverJob);
        state.PauseTiming();
        // A finishing that stopped part way would give too short a time, so it ends the run.
        if (job->steps != PublishJob::allSteps)
        {
            std::fprintf (stderr, "the finishing did not end (%d)\n", job->steps);
            std::abort();
        }
        // Emptying the library makes the next pass store the package again instead of finding it
        // there.
        for (const auto& item : scanLibrary())
            (void) deleteLibraryFile (item.package->sha, item.file);
        core->dismissJob (id);
        state.ResumeTiming();
    }
    state.SetLabel (juce::String ((int) (bytes.getSize() / 1024)).toStdString() + " KiB" + (state.range (0) == 2 ? ", read back" : ""));
    core.reset();
}
BENCHMARK (BM_PublishFinishingSteps)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (6);

// What the finishing pays for each read of the large package: opening and checking it.
void BM_PublishLargePackageRead (benchmark::State& state)
{
    const auto& bytes = largePackage();
    for (auto _ : state)
    {
        juce::String error;
        benchmark::DoNotOptimize (PackageReader::readPackage (bytes, error));
    }
}
BENCHMARK (BM_PublishLargePackageRead)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (4);
}
