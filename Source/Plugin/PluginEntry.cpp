/*
 * Builds a container, starts its account core, then leaves a callback that requests the library
 * lists on first use, at most once per process.
 */
#include "Plugin/PluginEntry.h"
#include "Account/AccountSession.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Editor/ContainerEditor.h"
#include "Foundation/SignIn.h"

#include <atomic>

namespace
{
    std::atomic<bool> listsStarted { false };

    void startLibraryLists (ContainerProcessor& container)
    {
        // The token is tested first, so a signed-out instance leaves the flag unset and a later
        // signed-in one can still start the lists.
        if (Account::readAuth().token.isEmpty() || listsStarted.exchange (true))
            return;
        // The answers only leave their release facts behind.
        auto& account = container.appCore().account();
        account.fetchMarket ({});
        account.fetchLibrary ({});
    }
}

namespace PluginEntry
{
juce::AudioProcessor* createPluginFilter (bool instrument)
{
    ContainerEditor::install();
    auto* container = new ContainerProcessor (instrument, false);
    auto& core = container->appCore();
    core.PluginStart();
    // The weak reference lets the callback do nothing if the host has already deleted the
    // container.
    core.whenPluginInUse ([weak = juce::WeakReference<ContainerProcessor> (container)]
    {
        if (auto* alive = weak.get())
            startLibraryLists (*alive);
    });
    container->setWaitForState (true);
    return container;
}

bool libraryListsStarted()
{
    return listsStarted.load();
}
}
