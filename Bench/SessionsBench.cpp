// The page's sessions: "sessionList" over 200 sessions that each hold a built package (the package
// facts come from their cache after the first list; goal under 20 ms), and "sessionOpen" of a draft
// whose package is 5 MB, loaded into the slot (the module's compile comes from the compiled-module
// cache; goal under 30 ms).
#include "BenchAccount.h"
#include "BenchPictures.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/Sessions.h"
#include "Editor/Bridge.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace
{
struct QuietSink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

juce::MemoryBlock example() { return { examplePackage_toneFilter_data, examplePackage_toneFilter_size }; }

// The example effect under another id, with a picture of noise (stored) of about the given size.
juce::MemoryBlock packageOf (const juce::String& id, int pictureSide, int seed)
{
    juce::String error;
    auto package = *PackageReader::readPackage (example(), error);
    auto manifest = juce::JSON::parse (package.manifestJson);
    manifest.getDynamicObject()->setProperty ("id", id);
    if (pictureSide > 0)
    {
        Package::Asset asset;
        asset.name = "noise.png";
        asset.kind = AssetKind::image;
        asset.bytes = std::make_shared<const juce::MemoryBlock> (noisePng (pictureSide, seed));
        package.assets.push_back (asset);
        manifest.getDynamicObject()->setProperty ("capabilities", OutsideJson::objectOf ({ { "assets", OutsideJson::objectOf ({ { "images", juce::Array<juce::var> { "noise.png" } } }) } }));
    }
    auto out = PackageWriter::writePackage (package, manifest, true, error);
    if (out.isEmpty() || PackageReader::readPackage (out, error) == nullptr)
    {
        std::fprintf (stderr, "the benchmark package was not made: %s\n", error.toRawUTF8());
        std::abort();
    }
    return out;
}

// A session with a conversation line and the package as its build.
juce::String sessionWith (const juce::MemoryBlock& package)
{
    const auto folder = Sessions::createNew ("effect");
    folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "Bench"})");
    folder.getChildFile ("build.orvek").replaceWithData (package.getData(), package.getSize());
    (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) {
        m.setProperty ("log", juce::JSON::parse (R"([{"type": "you", "text": "a filter"}])"));
        return true;
    });
    return Sessions::idOf (folder);
}

juce::var run (Bridge& bridge, const juce::String& name, const juce::Array<juce::var>& args)
{
    juce::var answer;
    bridge.handleNative (name, args, [&answer] (juce::var v) { answer = v; });
    return answer;
}

void BM_SessionList200WithPackages (benchmark::State& state)
{
    const TickedByHand ticked;
    BenchSignedIn signedIn ("orvek-bench-session-list");
    for (int i = 0; i < 200; ++i)
        sessionWith (packageOf ("bench.list" + juce::String (i), 0, i));
    QuietSink sink;
    auto container = std::make_unique<ContainerProcessor> (false, false);
    Bridge bridge (sink, *container);
    int listed = 0;
    for (auto _ : state)
        listed = run (bridge, "sessionList", {})["sessions"].size();
    if (listed != 200)
        state.SkipWithError ("not every session was listed");
    state.counters["sessions"] = listed;
}
BENCHMARK (BM_SessionList200WithPackages)->Unit (benchmark::kMillisecond)->UseRealTime();

void BM_SessionOpenOf5MBDraft (benchmark::State& state)
{
    const TickedByHand ticked;
    BenchSignedIn signedIn ("orvek-bench-session-open");
    // Two drafts, opened in turn, so that every opening loads its package.
    const auto a = packageOf ("bench.open.a", 1300, 1);
    const juce::String ids[] = { sessionWith (a), sessionWith (packageOf ("bench.open.b", 1300, 2)) };
    QuietSink sink;
    auto container = std::make_unique<ContainerProcessor> (false, false);
    Bridge bridge (sink, *container);
    run (bridge, "sessionOpen", { ids[1], true });   // the module compiled once
    int n = 0;
    for (auto _ : state)
    {
        const auto answer = run (bridge, "sessionOpen", { ids[n++ % 2], true });
        if (! (bool) answer["hasPlugin"] || container->errorText().isNotEmpty())
        {
            state.SkipWithError (("not opened: " + container->errorText()).toRawUTF8());
            break;
        }
    }
    state.SetLabel (juce::String (a.getSize() / 1048576.0, 2).toStdString() + " MiB");
}
BENCHMARK (BM_SessionOpenOf5MBDraft)->Unit (benchmark::kMillisecond)->UseRealTime();
}
