// The conversation upload's pass: 50 open sessions of an account plug-in, each
// with a 500-entry log of the own AI, all sent already, so the pass finds nothing to send; and one
// transcript built.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "BenchAccount.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "Screens/UiBundles.h"

#include <algorithm>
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
        AppCore::tickByHandForTests (false);
    }
    void start()
    {
        core.reset();
        core = AppCore::shared();
        (void) core->model();
        core->syncStateForTests().mode = "sync";
    }
    /** One pass, due as the idle pass is, until it has ended; answers the message thread's longest
        stretch in it (the call, or one turn of the loop, an idle turn being about 1 ms). */
    double pass (benchmark::State& state)
    {
        double longest = 0;
        AppClock::setForTests (AppClock::now() + 30001);
        const auto posts = signedIn.service.conversationPosts().size();
        auto started = juce::Time::getMillisecondCounterHiRes();
        core->uploadConversations();
        longest = std::max (longest, juce::Time::getMillisecondCounterHiRes() - started);
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        while (core->isConversationInFlight() && juce::Time::getMillisecondCounter() < until)
        {
            started = juce::Time::getMillisecondCounterHiRes();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
            longest = std::max (longest, juce::Time::getMillisecondCounterHiRes() - started);
        }
        if (core->isConversationInFlight() || signedIn.service.conversationPosts().size() != posts)
            state.SkipWithError ("the pass did not end, or it sent a batch");
        return longest;
    }

    BenchSignedIn signedIn;
    std::shared_ptr<AppCore> core;
};

// The pass as it runs every 30 s: every session seen before and unchanged. The time is the whole
// pass; longest_ms is the longest the message thread was held in one pass (mean over the passes).
void BM_ConversationPassOver50Sessions (benchmark::State& state)
{
    Sessions50 sessions;
    sessions.pass (state);
    double longest = 0;
    for (auto _ : state)
        longest += sessions.pass (state);
    state.counters["longest_ms"] = benchmark::Counter (longest, benchmark::Counter::kAvgIterations);
    state.SetLabel ("50 sessions x 500 entries, seen before");
}
BENCHMARK (BM_ConversationPassOver50Sessions)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);

// The first pass of a started core: every meta read and every log's last client id made.
void BM_ConversationFirstPassOver50Sessions (benchmark::State& state)
{
    Sessions50 sessions;
    double longest = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        sessions.start();
        state.ResumeTiming();
        longest += sessions.pass (state);
    }
    state.counters["longest_ms"] = benchmark::Counter (longest, benchmark::Counter::kAvgIterations);
    state.SetLabel ("50 sessions x 500 entries, first pass");
}
BENCHMARK (BM_ConversationFirstPassOver50Sessions)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);

// Building one 500-entry transcript with its client ids (what a session with new entries costs).
void BM_ConversationTranscriptOf500Entries (benchmark::State& state)
{
    const auto log = logOf (500);
    for (auto _ : state)
        benchmark::DoNotOptimize (AppCore::buildTranscript (log, {}, "abcdefabcdef", "0123456789abcdef0123456789abcdef"));
}
BENCHMARK (BM_ConversationTranscriptOf500Entries)->Unit (benchmark::kMillisecond)->MinTime (1.0);
}
