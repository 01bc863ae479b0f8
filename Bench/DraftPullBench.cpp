// Pulling drafts: a draft made on another computer, with a 5 MB sound, opened into a new session from
// the local service; and the account's drafts list of 200 drafts applied over 500 sessions that are
// all up to date (nothing to pull).
#include "BenchAccount.h"
#include "BenchSounds.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"

#include <benchmark/benchmark.h>
#include <atomic>

namespace
{
BenchSignedIn& pullAccount()
{
    static BenchSignedIn account ("orvek-bench-pull");
    return account;
}

/** Runs the job on the syncer's thread and answers how long it took there (ms). */
double timedJob (DraftSyncer& syncer, const std::function<void()>& job)
{
    std::atomic<bool> done { false };
    double ms = 0;
    syncer.post ([&] {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        job();
        ms = juce::Time::getMillisecondCounterHiRes() - start;
        done = true;
    });
    while (! done.load())
        juce::Thread::sleep (1);
    return ms;
}

/** Waits until the syncer ran every job posted so far. */
void drain (DraftSyncer& syncer)
{
    timedJob (syncer, [] {});
}

void pullDraftWithFiveMegabytesOfAssets (benchmark::State& state)
{
    auto& account = pullAccount();
    DraftSyncer::setAssetSync (true);
    static DraftSyncer syncer;
    static const int number = [&account] {
        const auto project = Account::folder().getChildFile ("elsewhere");
        project.getChildFile ("assets").createDirectory();
        (void) project.getChildFile ("dsp.cpp").replaceWithText (juce::String::repeatedString ("float gain = 1.0f;\n", 2000));
        (void) project.getChildFile ("manifest.json").replaceWithText (R"({"name": "Bench", "type": "effect"})");
        (void) project.getChildFile ("ui.html").replaceWithText (juce::String::repeatedString ("<div class=knob></div>\n", 1000));
        const auto wav = benchNoiseWav (2621440, 5);
        (void) project.getChildFile ("assets/loop.wav").replaceWithData (wav.getData(), wav.getSize());
        const int n = account.service.addWorkingCopy ("p_bench", "Bench");
        (void) account.service.changeWorkingCopy (n, project, OutsideJson::objectOf ({ { "title", "Bench" } }), "orvek on Studio", false);
        return n;
    }();
    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        std::atomic<bool> done { false };
        syncer.queueOpenDraft (number, [] (juce::var) {});
        syncer.post ([&done] { done = true; });
        while (! done.load())
            juce::Thread::sleep (1);
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
        state.PauseTiming();
        // The reply goes to the message thread; the new session tells the pull went through.
        if (Sessions::allFolders().size() != 1)
            state.SkipWithError ("the pull made no session");
        for (const auto& folder : Sessions::allFolders())
        {
            (void) Sessions::deleteRecord (folder);
            (void) folder.deleteRecursively (false);
        }
        state.ResumeTiming();
    }
}
BENCHMARK (pullDraftWithFiveMegabytesOfAssets)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);

void applyDraftsListOf200Over500Sessions (benchmark::State& state)
{
    auto& account = pullAccount();
    juce::ignoreUnused (account);
    DraftSyncer::setAssetSync (false);
    static DraftSyncer syncer;
    static const juce::var drafts = [] {
        juce::Array<juce::var> list;
        for (int n = 0; n < 500; ++n)
        {
            const auto folder = Sessions::createNew ("effect");
            (void) folder.getChildFile ("dsp.cpp").replaceWithText (juce::String::repeatedString ("float gain = 1.0f;\n", 200));
            (void) folder.getChildFile ("manifest.json").replaceWithText (R"({"name": "Bench", "type": "effect"})");
            if (n >= 200)
                continue;
            (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
                m.setProperty ("serverDraft", 1000 + n);
                m.setProperty ("syncRev", 3);
                m.setProperty ("syncPrint", syncPrintOf (folder, juce::var (&m)));
                return true;
            });
            list.add (OutsideJson::objectOf ({ { "id", 1000 + n }, { "publicId", "w_bench" + juce::String (n) }, { "title", "Bench" },
                                               { "rev", 3 }, { "snapshotBytes", 4000 }, { "snapshotAt", 1800000000 },
                                               { "device", "orvek on Studio" }, { "plugin", "p_" + juce::String (n) }, { "type", "effect" } }));
        }
        return juce::var (list);
    }();
    // The first list reads every meta and print; the steady ones use what is kept.
    syncer.queueApplyDrafts (drafts, juce::Array<juce::var>());
    drain (syncer);
    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        syncer.queueApplyDrafts (drafts, juce::Array<juce::var>());
        drain (syncer);
        state.SetIterationTime ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    }
    state.counters["pageEntries"] = syncer.serverDrafts().size();
}
BENCHMARK (applyDraftsListOf200Over500Sessions)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);
}
