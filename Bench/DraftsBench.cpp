// A draft with 5 MB of assets (five 1 MB sounds) and a few sources: building its snapshot while asset
// sync is on (file hashes from the cache, as in every sync pass after the first), and restoring that
// snapshot into an empty session folder with the asset contents fetched from memory.
#include "BenchSounds.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/StoredCopy.h"
#include "Foundation/Crypto.h"

#include <benchmark/benchmark.h>
#include <map>

namespace
{
constexpr int soundCount = 5;
constexpr int soundFrames = 524288;   // 1 MB of mono 16-bit samples each

juce::MemoryBlock noiseWav (uint32_t seed) { return benchNoiseWav (soundFrames, seed); }

/** The draft's folder, made once; its files are older than three seconds, so their hashes are cached. */
const juce::File& draftFolder()
{
    static const juce::File folder = [] {
        auto f = juce::File::createTempFile ("orvek-draft-bench");
        f.createDirectory();
        f.getChildFile ("dsp.cpp").replaceWithText (juce::String::repeatedString ("float gain = 1.0f;\n", 2000));
        f.getChildFile ("manifest.json").replaceWithText (R"({"spec": 0, "id": "bench", "name": "Bench"})");
        f.getChildFile ("ui.html").replaceWithText (juce::String::repeatedString ("<div class=knob></div>\n", 1000));
        for (int i = 0; i < soundCount; ++i)
        {
            const auto wav = noiseWav ((uint32_t) i + 1);
            const auto file = f.getChildFile ("assets/s" + juce::String (i) + ".wav");
            file.getParentDirectory().createDirectory();
            file.replaceWithData (wav.getData(), wav.getSize());
        }
        for (const auto& entry : juce::RangedDirectoryIterator (f, true, "*", juce::File::findFiles))
            entry.getFile().setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));
        return f;
    }();
    return folder;
}

juce::var draftMeta()
{
    return juce::JSON::parse (R"({"title": "Bench", "created": 1700000000000, "updated": 1700000000000})");
}

void snapshotWithAssets (benchmark::State& state)
{
    DraftSyncer::setAssetSync (true);
    juce::MemoryBlock zip;
    juce::String print, error;
    std::vector<SnapshotAsset> assets;
    for (auto _ : state)
    {
        if (! buildSnapshot (draftFolder(), draftMeta(), zip, print, error, &assets))
        {
            state.SkipWithError (error.toRawUTF8());
            break;
        }
        benchmark::DoNotOptimize (zip.getData());
    }
    state.counters["assets"] = (double) assets.size();
}
BENCHMARK (snapshotWithAssets)->Unit (benchmark::kMillisecond);

void restoreWithAssets (benchmark::State& state)
{
    DraftSyncer::setAssetSync (true);
    juce::MemoryBlock zip;
    juce::String print, error;
    std::vector<SnapshotAsset> assets;
    if (! buildSnapshot (draftFolder(), draftMeta(), zip, print, error, &assets))
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    std::map<juce::String, juce::MemoryBlock> blobs;
    for (const auto& asset : assets)
        asset.file.loadFileAsData (blobs[asset.sha256]);
    const StoredAssetFetch fetch = [&] (const juce::String& sha, juce::int64, juce::MemoryBlock& out, juce::String&)
    {
        out = blobs.at (sha);
        return true;
    };

    const auto root = juce::File::createTempFile ("orvek-restore-bench");
    int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto target = root.getChildFile (juce::String (round++));
        target.createDirectory();
        state.ResumeTiming();

        RestoredCopy result;
        const bool restored = restoreStoredCopy (zip, target, true, result, error, fetch);

        state.PauseTiming();
        target.deleteRecursively();
        state.ResumeTiming();
        if (! restored)
        {
            state.SkipWithError (error.toRawUTF8());
            break;
        }
    }
    root.deleteRecursively();
}
BENCHMARK (restoreWithAssets)->Unit (benchmark::kMillisecond);
}
