// The page's sessions: the commands "sessionList", "sessionNew", "sessionOpenFor", "sessionOpen",
// "sessionLeave" and "sessionActive", and the making and leaving of a session they share with the builds.
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/EditTiming.h"
#include "Foundation/SignIn.h"

namespace
{
using namespace CommandArgs;
using Completion = Bridge::Completion;

bool hasToken() { return Account::readAuth().token.isNotEmpty(); }

void sessionList (Bridge& bridge, const Args&, Completion done)
{
    auto& core = bridge.accountCore();
    auto& syncer = core.draftSyncer();
    juce::Array<juce::var> sessions;
    // The listed entry is extended in place: item points into entry, so the properties set here
    // are part of what sessions.add stores.
    for (const auto& entry : Sessions::listForPage())
    {
        auto* item = entry.getDynamicObject();
        const auto id = entry["id"].toString();
        const auto build = core.existingAiBuild (id);
        const bool running = build != nullptr && build->isBuilding();
        item->setProperty ("running", running);
        // The stored "building" mark can outlast the process that set it, so it counts as
        // interrupted only when no build runs here: building true and running false gives true,
        // both true gives false.
        item->setProperty ("interrupted", (bool) entry["building"] && ! running);
        item->setProperty ("sync", Bridge::syncEntryVar (syncer.entryFor (id)));
        sessions.add (entry);
    }
    done (Bridge::makeObject ({ { "sessions", sessions }, { "running", core.runningBuildCount() }, { "max", 2 } }));
}

void sessionNew (Bridge& bridge, const Args&, Completion done)
{
    done (bridge.sessionNew());
}

void sessionOpenFor (Bridge& bridge, const Args& args, Completion done)
{
    // Without a sign-in token the answer is an empty value, given before the bridge touches any
    // session or the error text.
    if (! hasToken())
        return done ({});
    EditTiming timing ("native sessionOpenFor call");
    const auto answer = bridge.sessionOpenFor (text (args, 0));
    timing.step ("returned");
    done (answer);
    timing.step ("answered");
}

void sessionOpen (Bridge& bridge, const Args& args, Completion done)
{
    // A missing second argument means load: one argument gives true, while two arguments with the
    // second false select the session and leave the active slot alone.
    done (bridge.sessionOpen (text (args, 0), args.size() < 2 || flag (args, 1)));
}

void sessionLeave (Bridge& bridge, const Args& args, Completion done)
{
    bridge.sessionLeave (flag (args, 0));
    done ({});
}

void sessionActive (Bridge& bridge, const Args& args, Completion done)
{
    const auto id = text (args, 0);
    // An empty id passes on purpose and clears the edited session. An id with no session behind it
    // is ignored, so the earlier choice stays.
    if (id.isEmpty() || Sessions::exists (Sessions::folderOf (id)))
        bridge.container.setEditedSession (id);
    done ({});
}
}

juce::var Bridge::sessionNew()
{
    if (! hasToken())
        return {};
    const auto type = container.isStandalone() ? juce::String() : juce::String (container.isInstrumentPlugin() ? "instrument" : "effect");
    const auto folder = Sessions::createNew (type);
    // This check comes before the container is touched, so when the folder could not be made the
    // slot and the edited session stay as they were.
    if (! Sessions::exists (folder))
        return {};
    // The slot is remembered before the edited session changes, the order both ways of opening a
    // session also keep.
    container.rememberSlotBeforeEdit();
    container.setEditedSession (folder.getFileName());
    core->noteSessionsChanged();
    return makeObject ({ { "id", folder.getFileName() }, { "title", "New plugin" }, { "log", juce::Array<juce::var>() },
                         { "hasSession", false }, { "hasPlugin", false } });
}

void Bridge::sessionLeave (bool switching)
{
    // The id is copied out first because the syncer needs it for the note and the next call clears
    // it from the container.
    if (const auto id = container.sessionId(); id.isNotEmpty())
    {
        core->draftSyncer().queueNoteChange (id);
        container.setEditedSession ({});
    }
    // When another session is about to take over, the slot is not restored and no state is pushed.
    // The note to the syncer and the clearing above have happened in both cases.
    if (switching)
        return;
    EditTiming timing ("native sessionLeave");
    juce::ignoreUnused (container.leaveSession());
    timing.step ("left");
    pushState();
    timing.step ("state pushed");
}

namespace CommandFamilies
{
void addSessionCommands (Bridge::CommandTable& table)
{
    table["sessionList"] = sessionList;
    table["sessionNew"] = sessionNew;
    table["sessionOpenFor"] = sessionOpenFor;
    table["sessionOpen"] = sessionOpen;
    table["sessionLeave"] = sessionLeave;
    table["sessionActive"] = sessionActive;
}
}
