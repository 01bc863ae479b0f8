// The conversation upload's pass on the message thread: 50 open sessions of an account plug-in, each
// with a 500-entry log of the own AI, all sent already, so the pass reads every meta, builds every
// transcript with its client ids and finds nothing to send.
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

void BM_ConversationPassOver50Sessions (benchmark::State& state)
{
    static juce::ScopedJuceInitialiser_GUI juce;
    AppCore::tickByHandForTests (true);
    AppClock::setForTests (1'800'000'000'000);
    BenchSignedIn signedIn ("orvek-bench-conversations");
    auto core = AppCore::shared();
    (void) core->model();
    core->syncStateForTests().mode = "sync";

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
    for (auto _ : state)
    {
        AppClock::setForTests (AppClock::now() + 30001);  // the idle pass is due
        core->uploadConversations();
        if (core->isConversationInFlight())
            state.SkipWithError ("a batch was sent");
    }
    state.SetLabel ("50 sessions x 500 entries");
    core.reset();
    AppClock::setForTests (0);
}
BENCHMARK (BM_ConversationPassOver50Sessions)->Unit (benchmark::kMillisecond)->MinTime (2.0);
}
