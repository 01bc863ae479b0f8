// The tick's "sync" part: the draft syncer's entries as the page event "sync" when they moved (held to
// the send allowance), and the state pushed when the drafts list changed or the syncer signed out.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSyncer.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"

namespace
{
juce::var entryObject (const SyncView& view)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("state", view.state);
    o->setProperty ("device", view.device);
    o->setProperty ("message", view.message);
    o->setProperty ("at", view.at);
    return juce::var (o);
}

void tickSync (Bridge& bridge)
{
    auto& syncer = bridge.container.appCore().draftSyncer();
    if (const int signOuts = syncer.signOuts(); signOuts != bridge.syncSignOutsSeen)
    {
        bridge.syncSignOutsSeen = signOuts;
        bridge.pushState();
    }
    const int changes = syncer.changes();
    if (changes == bridge.syncSeen || ! bridge.syncAllowance.take (juce::Time::getMillisecondCounterHiRes()))
        return;
    bridge.syncSeen = changes;
    auto* sessions = new juce::DynamicObject();
    for (const auto& [id, view] : syncer.allEntries())
        sessions->setProperty (id, entryObject (view));
    if (const int drafts = syncer.draftsChanges(); drafts != bridge.syncDraftsSeen)
    {
        bridge.syncDraftsSeen = drafts;
        bridge.pushState();
    }
    bridge.sink.emitEvent ("sync", Bridge::makeObject ({ { "sessions", juce::var (sessions) }, { "remote", syncer.serverDrafts() } }));
}
}

namespace CommandFamilies
{
void addSyncParts (PageParts& parts)
{
    // The syncer's usage errors go where the page's do.
    if (auto hooks = DraftSyncer::currentHooks(); ! hooks.reportError)
    {
        hooks.reportError = [] (const juce::String& error) {
            juce::MessageManager::callAsync ([error] {
                if (AppLinks::reportError)
                    AppLinks::reportError (error, {}, {});
            });
        };
        DraftSyncer::setHooks (std::move (hooks));
    }
    parts.tick["sync"] = { tickSync };
}
}
