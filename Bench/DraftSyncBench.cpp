// The draft syncer: a periodic pass over 500 linked drafts that did not change, each with 5 MB of assets
// (the first pass after start, with the file-hash cache empty, then the steady passes), and one 2 MB
// snapshot packed and uploaded to the local service.
#include "BenchHome.h"
#include "BenchSounds.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Net.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"
#include "Stores/StoreRecords.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <memory>
#include <vector>

namespace
{
constexpr int draftCount = 500;
// One 5 MB sound and three sources: 2000 files in all, within the 4000 entries of the file-hash cache
// (with five 1 MB sounds the 4000 files overflow it, and every pass hashes them again).
constexpr int soundsPerDraft = 1;
constexpr int soundFrames = 2621440;  // 5 MB of mono 16-bit samples

juce::MemoryBlock noiseBytes (size_t size, uint32_t seed)
{
    juce::MemoryBlock out (size);
    auto* p = static_cast<uint8_t*> (out.getData());
    uint32_t x = seed * 2654435761u + 7u;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1664525u + 1013904223u;
        p[i] = (uint8_t) (x >> 24);
    }
    return out;
}


void makeOld (const juce::File& folder)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        entry.getFile().setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));
}

/** An account with the local service as its marketplace, signed in. */
struct SignedIn
{
    TempBenchHome home { "orvek-bench-sync" };
    LocalService::Server service;

    SignedIn()
    {
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        Account::folder().createDirectory();
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        Account::Auth auth;
        auth.token = juce::String (service.signInComputer ("orvek on bench"));
        auth.handle = "dev";
        auth.accountId = Account::currentId();
        (void) Account::writeAuth (juce::String (service.baseUrl()), auth);
    }
};

SignedIn& signedIn()
{
    static SignedIn account;
    return account;
}

/** 500 drafts settled at their print; the assets are hard links of five sounds, so the disk holds 5 MB. */
struct FiveHundredDrafts
{
    SignedIn& account = signedIn();
    std::unique_ptr<DraftSyncer> syncer;

    FiveHundredDrafts()
    {
        DraftSyncer::setAssetSync (true);
        const auto sounds = Account::folder().getChildFile ("sounds");
        sounds.createDirectory();
        for (int i = 0; i < soundsPerDraft; ++i)
        {
            const auto wav = benchNoiseWav (soundFrames, (uint32_t) i + 1);
            (void) sounds.getChildFile ("s" + juce::String (i) + ".wav").replaceWithData (wav.getData(), wav.getSize());
        }
        makeOld (sounds);
        const auto fill = [&sounds] (const juce::File& folder) {
            folder.getChildFile ("dsp.cpp").replaceWithText (juce::String::repeatedString ("float gain = 1.0f;\n", 2000));
            folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "Bench", "type": "effect"})");
            folder.getChildFile ("ui.html").replaceWithText (juce::String::repeatedString ("<div class=knob></div>\n", 1000));
            folder.getChildFile ("assets").createDirectory();
            for (int i = 0; i < soundsPerDraft; ++i)
                (void) FileUtil::hardLink (sounds.getChildFile ("s" + juce::String (i) + ".wav"),
                                           folder.getChildFile ("assets/s" + juce::String (i) + ".wav"));
            makeOld (folder);
        };

        // Every draft holds the same content, so one print (of a folder outside the drafts, leaving
        // the cache cold for them) settles them all.
        const auto model = Account::folder().getChildFile ("model");
        model.createDirectory();
        fill (model);
        juce::String print;
        for (int n = 0; n < draftCount; ++n)
        {
            const auto folder = Sessions::createNew ("effect");
            fill (folder);
            if (n == 0)
                print = syncPrintOf (model, Sessions::readMeta (folder));
            (void) Sessions::editMeta (folder, [n, &print] (juce::DynamicObject& m) {
                m.setProperty ("serverDraft", n + 1);
                m.setProperty ("syncRev", 1);
                m.setProperty ("syncPrint", print);
                return true;
            });
        }
        syncer = std::make_unique<DraftSyncer>();
        // Unchanged drafts: every file's change time more than the 3 s past within which a change
        // could leave the same stamp (setting the times back moved the change times to now).
        juce::Thread::sleep (3100);
    }

    /** One pass on the syncer's thread; answers its time in ms. */
    double pass()
    {
        std::atomic<bool> done { false };
        double ms = 0;
        syncer->post ([&] {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            syncer->periodicPass();
            ms = juce::Time::getMillisecondCounterHiRes() - start;
            done = true;
        });
        while (! done.load())
            juce::Thread::sleep (1);
        return ms;
    }

    int synced() const
    {
        int n = 0;
        for (const auto& [id, view] : syncer->allEntries())
            n += view.state == "synced" ? 1 : 0;
        return n;
    }
};

void syncPassOver500UnchangedDrafts (benchmark::State& state)
{
    static FiveHundredDrafts drafts;
    static const double firstMs = drafts.pass();
    for (auto _ : state)
        state.SetIterationTime (drafts.pass() / 1000.0);
    state.counters["firstPassMs"] = firstMs;
    // The pass's two parts per session: the content print and the store's stamp of the row; and the
    // listings that a kept print spares.
    auto start = juce::Time::getMillisecondCounterHiRes();
    const auto folders = Sessions::allFolders();
    state.counters["foldersMs"] = juce::Time::getMillisecondCounterHiRes() - start;
    std::vector<juce::var> metas;
    start = juce::Time::getMillisecondCounterHiRes();
    for (const auto& folder : folders)
        metas.push_back (Sessions::readMeta (folder));
    state.counters["metasMs"] = juce::Time::getMillisecondCounterHiRes() - start;
    start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < folders.size(); ++i)
        benchmark::DoNotOptimize (syncPrintOf (folders[i], metas[(size_t) i]));
    state.counters["printsMs"] = juce::Time::getMillisecondCounterHiRes() - start;
    start = juce::Time::getMillisecondCounterHiRes();
    for (const auto& folder : folders)
        benchmark::DoNotOptimize (Store::sessionStamp (folder.getFileName()));
    state.counters["stampsMs"] = juce::Time::getMillisecondCounterHiRes() - start;
    start = juce::Time::getMillisecondCounterHiRes();
    for (const auto& folder : folders)
        benchmark::DoNotOptimize (listAssetFiles (folder).size() + listProjectFiles (folder).size());
    state.counters["listingsMs"] = juce::Time::getMillisecondCounterHiRes() - start;
    state.counters["synced"] = drafts.synced();
    state.counters["uploads"] = (double) drafts.account.service.requestsUnder ("/api/working-copies").size();
}
BENCHMARK (syncPassOver500UnchangedDrafts)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);

/** A draft whose snapshot is about 2 MB: four sources of 500 KB that do not compress. */
struct TwoMegabyteDraft
{
    SignedIn& account = signedIn();
    juce::File folder;
    juce::var meta;
    int number = 0;

    TwoMegabyteDraft()
    {
        DraftSyncer::setAssetSync (false);
        folder = Sessions::createNew ("effect");
        folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "Bench", "type": "effect"})");
        for (int i = 0; i < 4; ++i)
        {
            const auto bytes = noiseBytes (500000, (uint32_t) i + 11);
            (void) folder.getChildFile ("data" + juce::String (i) + ".h").replaceWithData (bytes.getData(), bytes.getSize());
        }
        makeOld (folder);
        meta = Sessions::readMeta (folder);
        number = account.service.addWorkingCopy ("p_bench", "Bench");
    }
};

TwoMegabyteDraft& twoMegabyteDraft()
{
    static TwoMegabyteDraft draft;
    return draft;
}

void packTwoMegabyteSnapshot (benchmark::State& state)
{
    auto& draft = twoMegabyteDraft();
    juce::MemoryBlock zip;
    juce::String print, error;
    for (auto _ : state)
        if (! buildSnapshot (draft.folder, draft.meta, zip, print, error))
        {
            state.SkipWithError (error.toRawUTF8());
            break;
        }
    state.counters["zipBytes"] = (double) zip.getSize();
}
BENCHMARK (packTwoMegabyteSnapshot)->Unit (benchmark::kMillisecond);

void uploadTwoMegabyteSnapshot (benchmark::State& state)
{
    auto& draft = twoMegabyteDraft();
    juce::MemoryBlock zip;
    juce::String print, error;
    if (! buildSnapshot (draft.folder, draft.meta, zip, print, error))
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }
    const auto address = draft.account.service.url ("/api/working-copies/" + std::to_string (draft.number) + "/snapshot");
    const auto token = Account::readAuth().token;
    for (auto _ : state)
    {
        const auto headers = "If-Match: " + juce::String (draft.account.service.workingCopy (draft.number).rev)
                           + "\r\nContent-Type: application/zip\r\nAuthorization: Bearer " + token + "\r\n";
        const auto result = Net::request ("PUT", juce::String (address), headers, zip, 40000, 65536, 0, nullptr);
        if (result.status != 200)
        {
            state.SkipWithError (("upload answered " + juce::String (result.status)).toRawUTF8());
            break;
        }
    }
    state.counters["zipBytes"] = (double) zip.getSize();
}
BENCHMARK (uploadTwoMegabyteSnapshot)->Unit (benchmark::kMillisecond);
}
