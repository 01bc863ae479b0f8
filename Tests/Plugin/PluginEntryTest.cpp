// The plug-in entry in this process (no host): the container it makes, the start it makes on the
// shared account core, and the container's teardown that waits for its background work.
#include "Plugin/PluginEntry.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSyncer.h"

#include <gtest/gtest.h>

TEST (PluginEntry, MakesTheContainerWaitingAndStartsTheSharedCoreOnce)
{
    struct Case { bool instrument; const char* name; int inputs; };
    for (const auto& c : { Case { true, "orvek instrument", 0 }, Case { false, "orvek", 2 } })
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<juce::AudioProcessor> first (PluginEntry::createPluginFilter (c.instrument));
        auto* container = dynamic_cast<ContainerProcessor*> (first.get());
        ASSERT_NE (container, nullptr);
        EXPECT_EQ (container->getName(), c.name);
        EXPECT_EQ (container->getTotalNumInputChannels(), c.inputs);
        EXPECT_TRUE (container->waitsForState());
        EXPECT_FALSE (container->isStandalone());
        EXPECT_TRUE (container->hasEditor());

        auto& core = container->appCore();
        EXPECT_TRUE (core.isPluginStarted());
        EXPECT_FALSE (core.isStartDone());   // nothing heavy while the host only made it
        ASSERT_EQ (core.clients().size(), 1u);
        EXPECT_EQ (core.clients()[0], static_cast<AppCore::Client*> (container));

        // A second instance shares the core; the start does not run again.
        std::unique_ptr<juce::AudioProcessor> second (PluginEntry::createPluginFilter (c.instrument));
        auto& secondCore = dynamic_cast<ContainerProcessor&> (*second).appCore();
        EXPECT_EQ (&secondCore, &core);
        EXPECT_EQ (core.clients().size(), 2u);

        // The first use arms the syncer; signed out, the library lists do not start.
        core.pluginInUse();
        EXPECT_TRUE (core.draftSyncer().isArmed());
        EXPECT_FALSE (PluginEntry::libraryListsStarted());
        second.reset();
        EXPECT_EQ (core.clients().size(), 1u);
    }
    // Every instance gone: a new one gets a new core that starts again.
    std::unique_ptr<juce::AudioProcessor> later (PluginEntry::createPluginFilter (false));
    EXPECT_FALSE (dynamic_cast<ContainerProcessor&> (*later).appCore().isStartDone());
}

TEST (PluginEntry, TeardownWaitsForBackgroundWorkInsteadOfKillingIt)
{
    std::atomic<bool> finished { false };
    {
        ContainerProcessor container (false, false);
        std::atomic<bool> started { false };
        // A job that does not stop when asked, and runs past the teardown's first 3000 ms.
        container.runOnPool ([&] (Net::CancelGroup&) -> std::function<void()>
        {
            started = true;
            juce::Thread::sleep (3500);
            finished = true;
            return {};
        });
        while (! started.load())
            juce::Thread::sleep (1);
    }
    EXPECT_TRUE (finished.load());
}
