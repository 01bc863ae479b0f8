// Finished builds into the windows: a session's newest package loaded into every window that edits
// it, the sessions the draft syncer pulled a newer version into, and an agent's built draft named on
// its session (asking the account again every 700 ms until it names the draft), its account copy
// folded in, pulled from the service on a worker and loaded.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Platform/Trash.h"
#include "Stores/StoreLibrary.h"

namespace
{
constexpr juce::int64 maxPackageBytes = 26214400;
constexpr int maxNamingTries = 30;
std::atomic<int> namingRetryMs { 700 };

/** The package of the newest file, or the reason there is none. */
std::shared_ptr<const Package> newestPackageOf (const juce::File& folder, juce::String& error)
{
    const auto file = Sessions::newestPackage (folder);
    juce::MemoryBlock bytes;
    if (file.existsAsFile() && ! file.getFileName().equalsIgnoreCase ("original.orvek") && file.getSize() <= maxPackageBytes
        && file.loadFileAsData (bytes) && bytes.getSize() > 0)
        if (auto package = PackageReader::readPackage (bytes, error))
            return package;
    if (error.isEmpty())
        error = "The new copy has no plugin to load";
    return nullptr;
}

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

void AppCore::loadBuiltPackage (const juce::String& sessionId, const juce::String& via)
{
    const auto folder = Sessions::folderOf (sessionId);
    if (! Sessions::isSessionFolder (folder))
        return;
    juce::String error;
    const auto package = newestPackageOf (folder, error);

    auto* loaded = new juce::DynamicObject();
    const juce::var event (loaded);
    loaded->setProperty ("type", "loaded");
    loaded->setProperty ("via", via);
    loaded->setProperty ("text", package != nullptr ? package->name : juce::String());
    bool active = false;
    if (package != nullptr)
    {
        const auto plugin = pluginIdOfSession (folder);
        if (const auto fast = fastLoaded.find (sessionId); fast != fastLoaded.end() && fast->second == package->sha)
        {
            Sessions::linkPackage (plugin, folder);
            fastLoaded.erase (fast);
            ++changeCount;
            return;  // the windows play this build already
        }
        loaded->setProperty ("sha", package->sha);
        loaded->setProperty ("kind", package->isInstrument ? "instrument" : "effect");
        loaded->setProperty ("error", juce::String());
        if (Sessions::readMeta (folder).getProperty ("syncRebased", {}).toString().isNotEmpty())
        {
            loaded->setProperty ("rebased", true);
            (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.removeProperty ("syncRebased"), true; });
        }
        (void) recordBuilt (package->sha, sessionId);
        Sessions::linkPackage (plugin, folder);
        loaded->setProperty ("hasUi", package->uiHtml.isNotEmpty());
        juce::Array<juce::var> params;
        for (const auto& p : package->params)
            params.add (p.name);
        loaded->setProperty ("params", params);
        const auto file = Sessions::newestPackage (folder);
        for (auto* client : std::vector<Client*> (clientList))
            if (std::find (clientList.begin(), clientList.end(), client) != clientList.end() && client->sessionId() == sessionId)
            {
                active = true;
                if (const auto why = client->loadIntoEditedSlot (sessionId, file); why.isNotEmpty())
                    loaded->setProperty ("error", why);
            }
    }
    else
        loaded->setProperty ("error", error);
    loaded->setProperty ("active", active);
    sendEvent ("build", OutsideJson::objectOf ({ { "id", sessionId }, { "events", juce::Array<juce::var> { event } } }));
    ++changeCount;
}

void AppCore::takeConnectorLoads()
{
    for (const auto& id : draftSyncer().takeConnectorLoads())
        loadBuiltPackage (id, "connector");
}

void AppCore::takeBuiltDraftTry (const juce::String& sessionId, const juce::String& draftText, const juce::String& via, int tries)
{
    const auto draft = idFromVar (draftText);
    const auto folder = Sessions::folderOf (sessionId);
    if (draft.isEmpty() || ! Sessions::isSessionFolder (folder))
        return;
    if (idFromVar (Sessions::readMeta (folder)["plugin"]).isNotEmpty())
        return;  // named before

    juce::String plugin;
    for (const auto& [key, copy] : state.workingCopies)
        if (idFromVar (copy["id"]) == draft)
        {
            plugin = idFromVar (copy["plugin"]);
            break;
        }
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

    if (const auto named = idFromVar (Sessions::readMeta (folder)["plugin"]); named.isNotEmpty() && named != plugin)
        return;
    (void) Sessions::editMeta (folder, [&plugin] (juce::DynamicObject& m) {
        if (idFromVar (m.getProperty ("plugin")).isNotEmpty())
            return false;
        m.setProperty ("plugin", plugin);
        return true;
    });
    foldAccountCopies (sessionId, plugin);
    ++changeCount;
    modelChanged();

    std::weak_ptr<AppCore> weak = weak_from_this();
    AiBuild::pullInBackground (aiBuild (sessionId), plugin, [weak, sessionId, via] (const juce::String& error) {
        juce::MessageManager::callAsync ([weak, sessionId, via, error] {
            const auto core = weak.lock();
            if (core == nullptr)
                return;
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
    for (const auto& entry : Sessions::listForPage())
    {
        const auto id = entry.getProperty ("id", {}).toString();
        const auto folder = Sessions::folderOf (id);
        if (id == sessionId || ! Sessions::isSessionFolder (folder) || inUse.contains (id) || builds.count (id) > 0)
            continue;
        const auto meta = Sessions::readMeta (folder);
        if (idFromVar (meta["plugin"]) != plugin || wroteThere (meta) || hasUnsentWork (folder, meta) || Sessions::isBusyElsewhere (folder))
            continue;
        (void) folder.getChildFile (".orvek-session.json").replaceWithText (juce::JSON::toString (meta, false, 15));
        if (! Platform::moveToTrash (folder))
        {
            juce::Logger::writeToLog ("orvek: the account's copy " + id + " stays: it could not go to the trash");
            continue;
        }
        (void) Sessions::deleteRecord (folder);
        juce::Logger::writeToLog ("orvek: the account's copy of the own AI's new plugin folds into the panel it was made in");
    }
}
