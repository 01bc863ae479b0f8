// The conversation upload's pass on the message thread: 50 open sessions of an account plug-in, each
// with a 500-entry log of the own AI, all sent already, so the pass finds nothing to send; and one
// transcript built.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "BenchAccount.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "Screens/UiBundles.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
juce::var logOf (int entries)
{
    juce::Array<juce::var> log;
    log.add (OutsideJson::objectOf ({ { "type", "who" }, { "who", "claude" } }));
    for (int i = 1; i < entries; ++i)
        log.add (OutsideJson::objectOf ({ { "type", i % 3 == 0 ? "tool" : i % 3 == 1 ? "you" : "text" },
                                          { "text", "A line of the conversation about the filter, number " + juce::String (i) },
                                          { "seq", i }, { "at", (juce::int64) 1'800'000'000'000 + i * 1000 } }));
    return log;
}

/** 50 sessions of 500 entries, all sent, in a new signed-in HOME; the core in sync mode. */
struct Sessions50
{
    Sessions50() : signedIn ("orvek-bench-conversations")
    {
        AppCore::tickByHandForTests (true);
        AppClock::setForTests (1'800'000'000'000);
        start();
        const auto rollout = UiBundles::rolloutId();
        const auto log = logOf (500);
        for (int i = 0; i < 50; ++i)
        {
            const auto folder = Sessions::createNew ("effect");
            const auto transcript = AppCore::buildTranscript (log, {}, Sessions::idOf (folder), rollout);
            (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
                m.setProperty ("plugin", "p_bench" + juce::String (i));
                m.setProperty ("log", log);
                m.setProperty ("convImported", true);
                m.setProperty ("convLast", transcript.back().clientId);
                return true;
            });
        }
    }
    ~Sessions50()
    {
        core.reset();
        AppClock::setForTests (0);
    }
    void start()
    {
        core.reset();
        core = AppCore::shared();
        (void) core->model();
        core->syncStateForTests().mode = "sync";
    }
    /** One pass, due as the idle pass is. */
    void pass (benchmark::State& state)
    {
        AppClock::setForTests (AppClock::now() + 30001);
        core->uploadConversations();
        if (core->isConversationInFlight())
            state.SkipWithError ("a batch was sent");
    }

    BenchSignedIn signedIn;
    std::shared_ptr<AppCore> core;
};

// The pass as it runs every 30 s: every session seen before and unchanged.
void BM_ConversationPassOver50Sessions (benchmark::State& state)
{
    static juce::ScopedJuceInitialiser_GUI juce;
    Sessions50 sessions;
    sessions.pass (state);
    for (auto _ : state)
        sessions.pass (state);
    state.SetLabel ("50 sessions x 500 entries, seen before");
}
BENCHMARK (BM_ConversationPassOver50Sessions)->Unit (benchmark::kMillisecond)->MinTime (2.0);

// The first pass of a started core: every meta read and every log's last client id made.
void BM_ConversationFirstPassOver50Sessions (benchmark::State& state)
{
    static juce::ScopedJuceInitialiser_GUI juce;
    Sessions50 sessions;
    for (auto _ : state)
    {
        state.PauseTiming();
        sessions.start();
        state.ResumeTiming();
        sessions.pass (state);
    }
    state.SetLabel ("50 sessions x 500 entries, first pass");
}
BENCHMARK (BM_ConversationFirstPassOver50Sessions)->Unit (benchmark::kMillisecond)->MinTime (2.0);

// Building one 500-entry transcript with its client ids (what a session with new entries costs).
void BM_ConversationTranscriptOf500Entries (benchmark::State& state)
{
    const auto log = logOf (500);
    for (auto _ : state)
        benchmark::DoNotOptimize (AppCore::buildTranscript (log, {}, "abcdefabcdef", "0123456789abcdef0123456789abcdef"));
}
BENCHMARK (BM_ConversationTranscriptOf500Entries)->Unit (benchmark::kMillisecond)->MinTime (1.0);
}
