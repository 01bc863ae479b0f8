// The draft syncer's thread: off until armed, passes at the armed interval, woken at once by a kick,
// and ended (never killed) with the syncer.
#include "Drafts/DraftSyncer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <vector>

namespace
{
    bool waitUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);
        return done();
    }
}

TEST (DraftSyncer, OffUntilArmedThenPassesAtItsInterval)
{
    DraftSyncer syncer;
    EXPECT_FALSE (syncer.isRunning());
    EXPECT_FALSE (syncer.isArmed());
    EXPECT_EQ (syncer.passCount(), 0);

    syncer.WorkerKick (100);
    EXPECT_TRUE (syncer.isArmed());
    EXPECT_EQ (syncer.interval(), 100);
    EXPECT_TRUE (syncer.isRunning());
    // The kick runs a pass at once, then one every 100 ms.
    EXPECT_TRUE (waitUntil ([&] { return syncer.passCount() >= 1; }, 5000));
    EXPECT_TRUE (waitUntil ([&] { return syncer.passCount() >= 3; }, 5000));
}

TEST (DraftSyncer, AWaitingThreadRunsAPostedJobAtOnceAndAKickAddsNoPass)
{
    DraftSyncer syncer;
    syncer.WorkerKick (600000);  // the next timed pass is ten minutes away
    ASSERT_TRUE (waitUntil ([&] { return syncer.passCount() >= 1; }, 5000));
    const auto passes = syncer.passCount();
    std::atomic<bool> ran { false };
    syncer.post ([&ran] { ran = true; });
    EXPECT_TRUE (waitUntil ([&] { return ran.load(); }, 2000));
    // A second kick wakes the thread, which finds the pass not due yet.
    syncer.WorkerKick (600000);
    juce::Thread::sleep (200);
    EXPECT_EQ (syncer.passCount(), passes);
    EXPECT_EQ (syncer.interval(), 600000);
}

TEST (DraftSyncer, PostedJobsRunOneAtATimeInOrder)
{
    std::vector<int> order;
    std::atomic<bool> release { false };
    {
        DraftSyncer syncer;
        syncer.post ([&release] { while (! release.load()) juce::Thread::sleep (1); });
        for (int i = 0; i < 3; ++i)
            syncer.post ([&order, i] { order.push_back (i); });
        release = true;
        std::atomic<bool> done { false };
        syncer.post ([&done] { done = true; });
        ASSERT_TRUE (waitUntil ([&] { return done.load(); }, 5000));
    }
    EXPECT_EQ (order, (std::vector<int> { 0, 1, 2 }));
}

TEST (DraftSyncer, OneSharedWhileHeld)
{
    auto a = DraftSyncer::shared();
    EXPECT_EQ (a, DraftSyncer::shared());
    a->WorkerKick (100);
    std::weak_ptr<DraftSyncer> weak = a;
    a.reset();
    // The last holder ends it, thread and all.
    EXPECT_TRUE (weak.expired());
    EXPECT_FALSE (DraftSyncer::shared()->isArmed());
}
