// Finished AI work in the windows: the service AI's events and pulled versions taken from each build
// at the tick, and a session's newest package loaded into every window that edits it.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Account/UsageEvents.h"
#include "Drafts/AiBuild.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreLibrary.h"

namespace
{
// Brings finished AI work to the windows as "build" events. takeFinishedBuilds drains the events
// of each build, records usage, and in a second pass calls loadBuiltPackage for builds with a new
// version. loadBuiltPackage reads the session's newest package, links it, and offers it to each
// client editing that session, then reports the result in one "loaded" event. Both raise
// changeCount when they have sent something.
constexpr auto largestPackage = (juce::int64) PackageReader::maxPackageBytes;
const char* const noPackageText = "The new copy has no plugin to load";

juce::var buildPayload (const juce::String& sessionId, juce::Array<juce::var> events)
{
    return OutsideJson::objectOf ({ { "id", sessionId }, { "events", juce::var (std::move (events)) } });
}
}

//==================================================================================================
// The service AI's builds

void AppCore::takeFinishedBuilds()
{
    // The ids are copied and each build is looked up again, so the loops don't depend on the
    // builds map staying unchanged while they run.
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
        // The clock starts at the first tick that sees the build, not when it began. A build first
        // seen with its "done" event therefore reports 0 seconds.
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
            // Whole seconds, at most a day: 90500 ms gives 90. The start time is erased with the
            // first end event, so a second one in the same batch reports 0.
            const auto seconds = started == buildStartTimes.end() ? 0 : juce::jlimit ((juce::int64) 0, (juce::int64) 86400, (now - started->second) / 1000);
            if (started != buildStartTimes.end())
                buildStartTimes.erase (started);
            // A "done" event counts as ok only if its outcome is "done" as well.
            if (type == "done")
                UsageEvents::record ("build_finished", OutsideJson::objectOf ({ { "ok", e["outcome"].toString() == "done" }, { "seconds", seconds } }));
            else
                UsageEvents::record ("build_failed", OutsideJson::objectOf ({ { "stage", e["text"].toString() == "Stopped" ? "stopped" : "claude" } }));
        }
        // The events are moved away here, so this has to follow the loop that reads them.
        sendEvent ("build", buildPayload (id, std::move (events)));
        ++changeCount;
    }

    // Loading waits for this second pass, so windows get the builds' own events before any
    // "loaded" event.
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
    // The size is checked before reading, to keep a huge file out of memory, and again on the
    // bytes read, as the file may have changed in between. The session's "original.orvek" is not
    // taken as a new copy.
    const bool readable = file.existsAsFile() && ! file.getFileName().equalsIgnoreCase ("original.orvek")
                          && file.getSize() <= largestPackage && file.loadFileAsData (bytes) && (juce::int64) bytes.getSize() <= largestPackage;
    juce::String readError;
    const auto package = readable ? PackageReader::readPackage (bytes, readError) : nullptr;

    auto* loaded = new juce::DynamicObject();
    // The var shares ownership of the object, so properties set through loaded further down still
    // reach the event.
    const juce::var event (loaded);
    loaded->setProperty ("type", "loaded");
    loaded->setProperty ("via", via);
    loaded->setProperty ("text", package != nullptr ? package->name : juce::String());
    bool active = false;
    if (package == nullptr)
        loaded->setProperty ("error", readError.isNotEmpty() ? readError : juce::String (noPackageText));
    else
    {
        // A match uses up the entry and sends no event. An entry with another sha stays, and the
        // package loads in the normal way.
        if (const auto fast = fastLoaded.find (sessionId); fast != fastLoaded.end() && fast->second == package->sha)
        {
            Sessions::linkPackage (pluginIdOfSession (folder), folder);
            fastLoaded.erase (fast);
            ++changeCount;
            return;  // the windows play this build already
        }
        loaded->setProperty ("sha", package->sha);
        loaded->setProperty ("kind", package->isInstrument ? "instrument" : "effect");
        loaded->setProperty ("error", "");
        if (Sessions::readMeta (folder)["syncRebased"].toString().isNotEmpty())
        {
            // Told once: the mark is removed from the meta, so the next load doesn't report it
            // again.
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
            // The loop runs over a copy of clientList, and a load may make a client go away, so
            // each pointer is looked up in the live list before it is used.
            if (std::find (clientList.begin(), clientList.end(), client) == clientList.end() || client->sessionId() != sessionId || held)
                continue;
            active = true;
            // A client's error replaces the empty one set above, while active stays true. With
            // several failing clients the last error is the one sent.
            if (const auto error = client->loadIntoEditedSlot (sessionId, file); error.isNotEmpty())
                loaded->setProperty ("error", error);
        }
    }
    loaded->setProperty ("active", active);
    sendEvent ("build", buildPayload (sessionId, { event }));
    ++changeCount;
}
