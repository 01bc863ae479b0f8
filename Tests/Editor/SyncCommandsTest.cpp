// The draft sync on the page: the tick's "sync" event (the draft syncer's entries when its change count
// moved, held to the send allowance so a burst reaches the page as at most three sends and then the
// newest; a changed drafts list pushes the state first), and the commands that reach the syncer.
#include "EditorTestKit.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSyncer.h"
#include "Editor/Bridge.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <atomic>

namespace
{
// Drives a bridge by hand, through tick() and handleNative, and records what the page would
// receive from the draft syncer. The syncer does its work in posted jobs, so a test queues a
// change, waits with afterJobs until it has been carried out, and only then ticks. Commands answer
// through a callback, either within the call or later, and the later ones are waited for. The
// event list is cleared between steps, so each count covers one step.
struct Sink : Bridge::Sink
{
    juce::StringArray events;
    juce::var lastSync;
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        events.add (name);
        if (name == "sync")
            lastSync = payload;
    }
    void pageReport (const juce::String&, const juce::String&) override {}
    int count (const char* name) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e == name ? 1 : 0;
        return n;
    }
};

// Posts a job behind those already queued; once it has run, the earlier ones have too, as long as
// jobs run in order. The flag is a local captured by reference, so the wait also keeps it alive
// for the job.
void afterJobs (DraftSyncer& syncer)
{
    std::atomic<bool> done { false };
    syncer.post ([&done] { done = true; });
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return done.load(); }, 10000));
}
}

TEST (SyncTick, ChangesReachThePageWithinTheAllowanceAndADraftsChangePushesTheStateFirst)
{
    ContainerProcessor container (true, false);
    Sink sink;
    Bridge bridge (sink, container);
    auto& syncer = container.appCore().draftSyncer();

    // The first tick sends the entries though nothing has changed, which gives a new page its
    // starting point. The second tick finds nothing new and stays silent.
    bridge.tick();
    EXPECT_EQ (sink.count ("sync"), 1);
    EXPECT_TRUE (sink.lastSync["sessions"].isObject());
    EXPECT_TRUE (sink.lastSync["remote"].isArray());
    sink.events.clear();
    bridge.tick();
    EXPECT_EQ (sink.count ("sync"), 0);

    // A reset changes the entries and the drafts list: the state, then "sync".
    syncer.queueReset();
    afterJobs (syncer);
    bridge.tick();
    ASSERT_EQ (sink.count ("sync"), 1);
    EXPECT_LT (sink.events.indexOf ("state"), sink.events.indexOf ("sync"));
    // indexOf gives -1 for a missing name, which would pass the comparison above, so this checks
    // that a state was sent at all.
    EXPECT_GE (sink.events.indexOf ("state"), 0);

    // A burst: the allowance holds the sends back; the newest change still arrives.
    sink.events.clear();
    // Each round completes a change of its own before it ticks, so without the allowance there
    // would be six sends.
    for (int i = 0; i < 6; ++i)
    {
        syncer.queueReset();
        afterJobs (syncer);
        bridge.tick();
    }
    EXPECT_LT (sink.count ("sync"), 6);
    // Gives the allowance time to recover. The next tick then makes a single send, however many
    // changes were held back, and the one after it sends nothing.
    juce::Thread::sleep (600);
    sink.events.clear();
    bridge.tick();
    EXPECT_EQ (sink.count ("sync"), 1);
    sink.events.clear();
    bridge.tick();
    EXPECT_EQ (sink.count ("sync"), 0);
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class SyncCommands : public EditorTestKit::ServiceTest
{
};

TEST_F (SyncCommands, SyncNowAnswersAtOnceAndAConflictChoiceGetsTheSyncersAnswer)
{
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    juce::var answer ("not answered");
    // Answered within the call, with nothing to wait for, even though the session is unknown. The
    // preset text tells a void answer from no answer.
    bridge.handleNative ("draftSyncNow", { "nosuchsessio" }, [&answer] (juce::var v) { answer = v; });
    EXPECT_TRUE (answer.isVoid());

    answer = "not answered";
    // This answer comes from the syncer and may arrive after the call, so the test waits until it
    // is an object.
    bridge.handleNative ("draftResolve", { "nosuchsessio", "mine" }, [&answer] (juce::var v) { answer = v; });
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return answer.isObject(); }, 10000));
    EXPECT_FALSE ((bool) answer["ok"]);
    EXPECT_EQ (answer["error"].toString(), "no such session");
    answer = "not answered";
    // A number for the session and void for the choice must still bring an answer, the same one as
    // for an unknown session.
    bridge.handleNative ("draftResolve", { 42, juce::var() }, [&answer] (juce::var v) { answer = v; });
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return answer.isObject(); }, 10000));
    EXPECT_EQ (answer["error"].toString(), "no such session");
}

TEST_F (SyncCommands, DraftPullAndTheRemoteDraftsListGetTheSyncersAnswers)
{
    signIn();
    Sink sink;
    Bridge bridge (sink, *container);
    // Returns only after the answer or the timeout, because the callback refers to a local. On a
    // timeout the preset text is returned and the checks on its fields fail.
    const auto ask = [&bridge] (const char* name, const Bridge::Args& args) {
        juce::var answer ("not answered");
        bridge.handleNative (name, args, [&answer] (juce::var v) { answer = v; });
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return answer.isObject(); }, 10000));
        return answer;
    };
    // Zero, a negative number, digits as text, a number too large for an integer and void are all
    // refused as ids.
    for (const auto& bad : { juce::var (0), juce::var (-3), juce::var ("7"), juce::var (1e300), juce::var() })
    {
        const auto answer = ask ("draftPull", { bad });
        EXPECT_EQ (answer["error"].toString(), "no such plugin");
        EXPECT_EQ (answer["code"].toString(), "refused");
    }
    // 999 has the form of an id, so it passes that check and fails later, at the lookup, with a
    // different error.
    EXPECT_EQ (ask ("draftPull", { 999 })["error"].toString(), "that plugin has no stored copy");
    const auto remote = ask ("draftsRemote", {});
    EXPECT_TRUE ((bool) remote["ok"]) << juce::JSON::toString (remote);
    // Having no remote drafts still has to give a list, not void.
    EXPECT_TRUE (remote["drafts"].isArray());
}
