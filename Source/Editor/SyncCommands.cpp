// The draft sync on the page: the commands "draftSyncNow" and "draftResolve", and the tick's "sync" part
// (the syncer's entries as the page event "sync" when they moved, held to the send allowance, and the
// state pushed when the drafts list changed or the syncer signed out).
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

juce::String textArg (const Bridge::Args& args, int index)
{
    return args[index].isString() ? args[index].toString().substring (0, 64) : juce::String();
}

// "draftSyncNow"(session id): the session's next upload starts without the settle wait.
void draftSyncNow (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    if (const auto id = textArg (args, 0); id.isNotEmpty())
        bridge.container.appCore().draftSyncer().queueNoteChange (id);
    done ({});
}

// "draftResolve"(session id, choice): the person's answer to a conflict; the syncer answers.
void draftResolve (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    bridge.container.appCore().draftSyncer().queueResolveConflict (textArg (args, 0), textArg (args, 1), std::move (done));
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
void addSyncCommands (Bridge::CommandTable& table)
{
    table["draftSyncNow"] = draftSyncNow;
    table["draftResolve"] = draftResolve;
}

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
