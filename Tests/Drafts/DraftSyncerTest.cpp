// The draft syncer's thread: off until armed, passes at the armed interval, woken at once by a kick,
// and ended (never killed) with the syncer.
#include "Drafts/DraftSyncer.h"

#include <gtest/gtest.h>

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

TEST (DraftSyncer, AKickWakesAWaitingThreadAtOnce)
{
    DraftSyncer syncer;
    syncer.WorkerKick (600000);  // the next timed pass is ten minutes away
    ASSERT_TRUE (waitUntil ([&] { return syncer.passCount() >= 1; }, 5000));
    const auto passes = syncer.passCount();
    syncer.WorkerKick (600000);
    EXPECT_TRUE (waitUntil ([&] { return syncer.passCount() > passes; }, 5000));
    EXPECT_EQ (syncer.interval(), 600000);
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
