// Finished AI work in the windows: the service AI's events and pulled versions taken from each build
// at the tick, a session's newest package loaded into every window that edits it, and a coding
// agent's built draft named, pulled on a worker and loaded.
#include "Account/AccountSyncState.h"
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Account/UsageEvents.h"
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
constexpr juce::int64 largestPackage = 26214400;
constexpr int draftRetryMs = 700, draftTries = 30;
const char* const noPackageText = "The new copy has no plugin to load";

juce::var buildPayload (const juce::String& sessionId, juce::Array<juce::var> events)
{
    return OutsideJson::objectOf ({ { "id", sessionId }, { "events", juce::var (std::move (events)) } });
}

/** Whether the conversation log holds a message the person wrote. */
bool personWrote (const juce::var& meta)
{
    if (const auto* log = meta["log"].getArray())
        for (const auto& entry : *log)
            if (entry["type"].toString() == "you")
                return true;
    return false;
}
}

std::shared_ptr<AiBuild> AppCore::existingAiBuild (const juce::String& sessionId) const
{
    const auto found = builds.find (sessionId);
    return found != builds.end() ? found->second : nullptr;
}

//==================================================================================================
// The service AI's builds

void AppCore::takeFinishedBuilds()
{
    juce::StringArray ids;
    for (const auto& b : builds)
        ids.add (b.first);

    for (const auto& id : ids)
    {
        const auto build = existingAiBuild (id);
        if (build == nullptr)
            continue;
        auto events = build->takeEvents();
        if (! build->isBuilding() && events.isEmpty())
            continue;
        const auto now = AppClock::now();
        if (buildStartTimes.count (id) == 0)
        {
            buildStartTimes[id] = now;
            UsageEvents::record ("build_started", {});
        }
        if (events.isEmpty())
            continue;
        for (const auto& e : events)
        {
            const auto type = e["type"].toString();
            if (type != "done" && type != "failed")
                continue;
            const auto started = buildStartTimes.find (id);
            const auto seconds = started == buildStartTimes.end() ? 0 : juce::jlimit ((juce::int64) 0, (juce::int64) 86400, (now - started->second) / 1000);
            if (started != buildStartTimes.end())
                buildStartTimes.erase (started);
            if (type == "done")
                UsageEvents::record ("build_finished", OutsideJson::objectOf ({ { "ok", e["outcome"].toString() == "done" }, { "seconds", seconds } }));
            else
                UsageEvents::record ("build_failed", OutsideJson::objectOf ({ { "stage", e["text"].toString() == "Stopped" ? "stopped" : "claude" } }));
        }
        sendEvent ("build", buildPayload (id, std::move (events)));
        ++changeCount;
    }

    for (const auto& id : ids)
        if (const auto build = existingAiBuild (id); build != nullptr && build->takeNewVersion())
            loadBuiltPackage (id, "orvek");
}

//==================================================================================================
// Loading a session's newest package

void AppCore::loadBuiltPackage (const juce::String& sessionId, const juce::String& via)
{
    const auto folder = Sessions::folderOf (sessionId);
    if (! Sessions::isSessionFolder (folder))
        return;

    const auto file = Sessions::newestPackage (folder);
    juce::MemoryBlock bytes;
    const bool readable = file.existsAsFile() && ! file.getFileName().equalsIgnoreCase ("original.orvek")
                          && file.getSize() <= largestPackage && file.loadFileAsData (bytes) && (juce::int64) bytes.getSize() <= largestPackage;
    juce::String readError;
    const auto package = readable ? PackageReader::readPackage (bytes, readError) : nullptr;

    auto* loaded = new juce::DynamicObject();
    const juce::var event (loaded);
    loaded->setProperty ("type", "loaded");
    loaded->setProperty ("via", via);
    loaded->setProperty ("text", package != nullptr ? package->name : juce::String());
    bool active = false;
    if (package == nullptr)
        loaded->setProperty ("error", readError.isNotEmpty() ? readError : juce::String (noPackageText));
    else
    {
        loaded->setProperty ("sha", package->sha);
        loaded->setProperty ("kind", package->isInstrument ? "instrument" : "effect");
        loaded->setProperty ("error", "");
        if (Sessions::readMeta (folder)["syncRebased"].toString().isNotEmpty())
        {
            loaded->setProperty ("rebased", true);
            (void) Sessions::editMeta (folder, [] (juce::DynamicObject& m) { return m.removeProperty ("syncRebased"), true; });
        }
        if (! recordBuilt (package->sha, sessionId))
            juce::Logger::writeToLog ("orvek: the new build of " + sessionId + " could not be recorded as built here");
        Sessions::linkPackage (package->id, folder);
        loaded->setProperty ("hasUi", package->uiHtml.isNotEmpty());
        juce::Array<juce::var> params;
        for (const auto& p : package->params)
            params.add (p.name);
        loaded->setProperty ("params", params);

        // A window that holds the session (fine-tune open, edits not saved) keeps what it plays.
        const bool held = draftSyncer().isHeldSession (sessionId);
        for (auto* client : std::vector<Client*> (clientList))
        {
            if (std::find (clientList.begin(), clientList.end(), client) == clientList.end() || client->sessionId() != sessionId || held)
                continue;
            active = true;
            if (const auto error = client->loadIntoEditedSlot (sessionId, file); error.isNotEmpty())
                loaded->setProperty ("error", error);
        }
    }
    loaded->setProperty ("active", active);
    sendEvent ("build", buildPayload (sessionId, { event }));
    ++changeCount;
}

//==================================================================================================
// An agent's built draft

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
        for (const auto& [id, copy] : state.workingCopies)
            if (copy["plugin"].toString() == draft)
            {
                plugin = draft;
                break;
            }
    if (plugin.isEmpty())
    {
        if (tries >= draftTries)
        {
            juce::Logger::writeToLog ("orvek: the own AI's draft " + draft + " was not named by the account in time");
            return;
        }
        requestSync (0);
        std::weak_ptr<AppCore> weak = weak_from_this();
        juce::Timer::callAfterDelay (draftRetryMs, [weak, sessionId, draft, via, tries] {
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

    // The account's own copy of the new plug-in folds into this panel, unless someone works in it.
    for (const auto& [otherFolder, meta] : Sessions::listAll())
    {
        const auto id = Sessions::idOf (otherFolder);
        if (id == sessionId || idFromVar (meta["plugin"]) != plugin || personWrote (meta) || existingAiBuild (id) != nullptr
            || draftSyncer().isHeldSession (id) || Sessions::isBusyElsewhere (otherFolder) || hasUnsentWork (otherFolder, meta))
            continue;
        juce::Logger::writeToLog ("orvek: the account's copy of the own AI's new plugin folds into the panel it was made in");
        if (! Platform::moveToTrash (otherFolder))
            continue;  // the row stays with its folder
        Sessions::unlinkPackage (otherFolder);
        (void) Sessions::deleteRecord (otherFolder);
    }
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
