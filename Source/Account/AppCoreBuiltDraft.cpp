// The sessions the draft syncer pulled a newer version into, loaded into their windows, and an
// agent's built draft named on its session (asking the account again every 700 ms until it names
// the draft), its account copy folded in, pulled from the service on a worker and loaded.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Identifiers.h"
#include "Platform/Trash.h"

#include <atomic>

namespace
{
constexpr int maxNamingTries = 30;
std::atomic<int> namingRetryMs { 700 };

bool wroteThere (const juce::var& meta)
{
    if (const auto* log = meta.getProperty ("log", {}).getArray())
        for (const auto& entry : *log)
            if (entry.getProperty ("type", {}).toString() == "you")
                return true;
    return false;
}
}

void AppCore::builtDraftRetryForTests (int ms) { namingRetryMs.store (ms > 0 ? ms : 700); }

void AppCore::takeConnectorLoads()
{
    for (const auto& id : draftSyncer().takeConnectorLoads())
        loadBuiltPackage (id, "connector");
}

void AppCore::takeBuiltDraft (const juce::String& sessionId, const juce::String& draft, const juce::String& via)
{
    takeBuiltDraftTry (sessionId, draft, via, 0);
}

void AppCore::takeBuiltDraftTry (const juce::String& sessionId, const juce::String& draftText, const juce::String& via, int tries)
{
    const auto draft = idFromVar (draftText);
    const auto folder = Sessions::folderOf (sessionId);
    if (draft.isEmpty() || ! Sessions::isSessionFolder (folder) || draftPulls.count (sessionId) > 0)
        return;
    if (idFromVar (Sessions::readMeta (folder)["plugin"]).isNotEmpty())
        return;  // named before

    // The draft is a working copy's id, or the plug-in's own.
    juce::String plugin;
    if (const auto copy = state.workingCopies.find (draft); copy != state.workingCopies.end())
        plugin = idFromVar (copy->second["plugin"]);
    if (plugin.isEmpty())
        for (const auto& [key, copy] : state.workingCopies)
            if (idFromVar (copy["plugin"]) == draft)
            {
                plugin = draft;
                break;
            }
    if (plugin.isEmpty())
    {
        if (tries >= maxNamingTries)
        {
            juce::Logger::writeToLog ("orvek: the own AI's draft " + draft + " was not named by the account in time");
            return;
        }
        requestSync (0);
        std::weak_ptr<AppCore> weak = weak_from_this();
        juce::Timer::callAfterDelay (namingRetryMs.load(), [weak, sessionId, draft, via, tries] {
            if (const auto core = weak.lock())
                core->takeBuiltDraftTry (sessionId, draft, via, tries + 1);
        });
        return;
    }

    bool other = false;
    (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
        const auto named = idFromVar (m.getProperty ("plugin"));
        if (named.isNotEmpty())
            return (other = named != plugin, false);
        m.setProperty ("plugin", plugin);
        return true;
    });
    if (other)
        return;
    foldAccountCopies (sessionId, plugin);
    ++changeCount;
    modelChanged();

    draftPulls.insert (sessionId);
    std::weak_ptr<AppCore> weak = weak_from_this();
    AiBuild::pullInBackground (aiBuild (sessionId), plugin, [weak, sessionId, via] (const juce::String& error) {
        juce::MessageManager::callAsync ([weak, sessionId, via, error] {
            const auto core = weak.lock();
            if (core == nullptr)
                return;
            core->draftPulls.erase (sessionId);
            if (error.isNotEmpty())
                juce::Logger::writeToLog ("orvek: the own AI's new draft did not come into its panel: " + error);
            else
                core->loadBuiltPackage (sessionId, via);
            ++core->changeCount;
            core->modelChanged();
        });
    });
}

// The account's copy of the new plug-in (made here when the sync found it) folds into the panel the
// AI worked in. A copy that holds anything of its own stays: one busy in another window or process,
// held or edited by a window here, with a build, with the person's words, or with work not on the
// service. The rest goes with its row, its folder to the trash (its meta kept inside).
void AppCore::foldAccountCopies (const juce::String& sessionId, const juce::String& plugin)
{
    juce::StringArray inUse;
    for (auto* client : clientList)
        inUse.add (client->sessionId());
    for (const auto& [folder, meta] : Sessions::listAll())
    {
        const auto id = Sessions::idOf (folder);
        if (id == sessionId || inUse.contains (id) || builds.count (id) > 0 || draftSyncer().isHeldSession (id))
            continue;
        if (idFromVar (meta["plugin"]) != plugin || wroteThere (meta) || hasUnsentWork (folder, meta) || Sessions::isBusyElsewhere (folder))
            continue;
        (void) folder.getChildFile (".orvek-session.json").replaceWithText (juce::JSON::toString (meta, false, 15));
        if (! Platform::moveToTrash (folder))
        {
            juce::Logger::writeToLog ("orvek: the account's copy " + id + " stays: it could not go to the trash");
            continue;
        }
        Sessions::unlinkPackage (folder);
        (void) Sessions::deleteRecord (folder);
        juce::Logger::writeToLog ("orvek: the account's copy of the own AI's new plugin folds into the panel it was made in");
    }
}
