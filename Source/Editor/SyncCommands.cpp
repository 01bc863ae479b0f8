// The draft sync on the page: the commands "draftSyncNow", "draftResolve", "draftPull" and "draftsRemote", and the tick's "sync" part
// (the syncer's entries as the page event "sync" when they moved, held to the send allowance, and the
// state pushed when the drafts list changed or the syncer signed out).
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/DraftSyncer.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"

#include <cmath>

namespace
{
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

// The answer of a pull or a conflict choice, passed on; the page's state follows while the window lives.
Bridge::Completion pushingState (Bridge& bridge, Bridge::Completion done)
{
    return [token = bridge.aliveToken(), &bridge, done = std::move (done)] (juce::var answer) {
        if (! token.expired())
            bridge.pushState();
        done (answer);
    };
}

// "draftResolve"(session id, choice): the person's answer to a conflict; the syncer answers.
void draftResolve (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    bridge.container.appCore().draftSyncer().queueResolveConflict (textArg (args, 0), textArg (args, 1), pushingState (bridge, std::move (done)));
}

// "draftPull"(draft number): opens the account's draft into its session here.
void draftPull (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto& n = args[0];
    const int number = n.isInt() || n.isInt64() || (n.isDouble() && std::isfinite ((double) n) && std::abs ((double) n) < 2e9) ? (int) n : 0;
    if (const auto refusal = bridge.kindRefusal (number, {}, {}); refusal.isNotEmpty())
        return done (Bridge::makeObject ({ { "ok", false }, { "code", "kind" }, { "error", refusal } }));
    bridge.container.appCore().draftSyncer().queueOpenDraft (number, pushingState (bridge, std::move (done)));
}

// "draftsRemote": the account's drafts without a session here; asked of the service when not in sync.
void draftsRemote (Bridge& bridge, const Bridge::Args&, Bridge::Completion done)
{
    auto& core = bridge.container.appCore();
    if (core.syncState().mode == "sync")
    {
        core.requestSync (0);
        done (Bridge::makeObject ({ { "ok", true }, { "drafts", core.draftSyncer().serverDrafts() } }));
        return;
    }
    core.draftSyncer().queueRefreshDrafts (std::move (done));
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
        sessions->setProperty (id, Bridge::syncEntryVar (view));
    if (const int drafts = syncer.draftsChanges(); drafts != bridge.syncDraftsSeen)
    {
        bridge.syncDraftsSeen = drafts;
        bridge.pushState();
    }
    bridge.sink.emitEvent ("sync", Bridge::makeObject ({ { "sessions", juce::var (sessions) }, { "remote", syncer.serverDrafts() } }));
}
}

juce::var Bridge::syncEntryVar (const SyncView& view)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("state", view.state);
    o->setProperty ("device", view.device);
    o->setProperty ("message", view.message);
    o->setProperty ("at", view.at);
    return juce::var (o);
}

namespace CommandFamilies
{
void addSyncCommands (Bridge::CommandTable& table)
{
    table["draftSyncNow"] = draftSyncNow;
    table["draftResolve"] = draftResolve;
    table["draftPull"] = draftPull;
    table["draftsRemote"] = draftsRemote;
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
