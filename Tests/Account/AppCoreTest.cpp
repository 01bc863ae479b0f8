// The account core's shell: one per process while held, its clients, and the plug-in start whose work
// waits for the plug-in's first use.
#include "Account/AppCore.h"
#include "Drafts/DraftSyncer.h"

#include <gtest/gtest.h>

namespace
{
    struct FakeClient : AppCore::Client
    {
        juce::String sessionId() const override { return {}; }
        juce::String loadIntoEditedSlot (const juce::String&, const juce::File&) override { return {}; }
        juce::String editedSlotSha() const override { return {}; }
        juce::String reloadIntoEditedSlot (const juce::File&) override { return {}; }
    };
}

TEST (AppCore, OnePerProcessWhileHeldAndANewOneAfterwards)
{
    auto a = AppCore::shared();
    auto b = AppCore::shared();
    EXPECT_EQ (a, b);
    EXPECT_EQ (&a->draftSyncer(), DraftSyncer::shared().get());
    const auto* first = a.get();
    a->PluginStart();
    a.reset();
    b.reset();
    // Every holder gone: the next one is new, and its plug-in start runs again.
    auto c = AppCore::shared();
    EXPECT_FALSE (c->isPluginStarted());
    (void) first;
}

TEST (AppCore, ClientsAreKeptOnceAndRemovedEverywhere)
{
    AppCore core;
    FakeClient x, y;
    core.addClient (&x);
    core.addClient (&x);
    core.addClient (&y);
    core.addClient (nullptr);
    ASSERT_EQ (core.clients().size(), 2u);
    EXPECT_EQ (core.clients()[0], &x);
    core.removeClient (&x);
    ASSERT_EQ (core.clients().size(), 1u);
    EXPECT_EQ (core.clients()[0], &y);
}

TEST (AppCore, PluginStartWorkWaitsForTheFirstUseAndRunsOnce)
{
    AppCore core;
    int tasks = 0;
    core.whenPluginInUse ([&] { ++tasks; });

    // Used before any start (the standalone program): nothing runs.
    core.pluginInUse();
    EXPECT_EQ (tasks, 0);
    EXPECT_FALSE (core.draftSyncer().isArmed());

    // Started, as a host that only scans would: still nothing heavy.
    core.PluginStart();
    core.PluginStart();
    EXPECT_TRUE (core.isPluginStarted());
    EXPECT_FALSE (core.isStartDone());
    EXPECT_EQ (core.nextSyncTime(), 0);
    EXPECT_FALSE (core.draftSyncer().isArmed());

    // First use: the syncer is armed at 2500 ms, a sync pass is due now, the queued tasks run.
    const auto before = juce::Time::currentTimeMillis();
    core.pluginInUse();
    EXPECT_TRUE (core.isStartDone());
    EXPECT_TRUE (core.draftSyncer().isArmed());
    EXPECT_EQ (core.draftSyncer().interval(), 2500);
    EXPECT_GE (core.nextSyncTime(), before);
    EXPECT_LE (core.nextSyncTime(), juce::Time::currentTimeMillis());
    EXPECT_EQ (tasks, 1);

    // Once only; a task queued later runs at once.
    core.pluginInUse();
    EXPECT_EQ (tasks, 1);
    core.whenPluginInUse ([&] { tasks += 10; });
    EXPECT_EQ (tasks, 11);
}

TEST (AppCore, ListenersHearEventsInOrderAndNoMoreOnceRemoved)
{
    struct Window : AppCore::Listener
    {
        juce::StringArray heard;
        bool visible = false;
        std::function<void()> onEvent;
        void coreEvent (const juce::String& name, const juce::var& payload) override
        {
            heard.add (name + ":" + payload.toString());
            if (onEvent)
                onEvent();
        }
        bool isWindowVisible() override { return visible; }
    };
    auto core = AppCore::shared();
    Window first, second;
    core->addListener (&first);
    core->addListener (&second);
    EXPECT_FALSE (core->anyWindowVisible());
    second.visible = true;
    EXPECT_TRUE (core->anyWindowVisible());

    // A window closing while the core tells the others (its listener goes in the callback of another).
    first.onEvent = [&] { core->removeListener (&second); };
    core->sendEvent ("sync", "1");
    core->sendEvent ("model", "2");
    EXPECT_EQ (first.heard.joinIntoString (","), "sync:1,model:2");
    EXPECT_EQ (second.heard.joinIntoString (","), "");
    core->removeListener (&first);
    core->sendEvent ("sync", "3");
    EXPECT_EQ (first.heard.size(), 2);
}
