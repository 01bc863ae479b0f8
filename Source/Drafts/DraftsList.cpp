// The account's drafts list on the syncer's thread: fetched from /api/drafts or handed over after an
// account sync, matched against the open sessions (newer versions pulled, gone drafts marked, new local
// drafts adopted), and the page's list of drafts without a session here.
#include "Drafts/DraftLinks.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/StoreRecords.h"

#include <set>

namespace
{
    // Entries past this cap are dropped in list order, so drafts beyond it are neither matched to
    // a session nor shown.
    constexpr int maxStoredDrafts = 200;
    constexpr int maxClosed = 400;

    // Gives 0 for anything but a positive, finite number below 1e11, including a number sent as
    // text; fractions are cut, so 1700000000.9 gives 1700000000. The upper bound also keeps the
    // later conversion to milliseconds well inside 64 bits.
    juce::int64 wholeSeconds (const juce::var& v)
    {
        if (! (v.isInt() || v.isInt64() || v.isDouble()))
            return 0;
        const double d = (double) v;
        return std::isfinite (d) && d > 0 && d < 1e11 ? (juce::int64) d : 0;
    }

    // Text for comparing two lists: draftEntry makes new objects each time, and juce::var compares
    // objects by identity, so comparing the vars directly would report a change on every run.
    juce::String lineOf (const juce::var& v) { return juce::JSON::toString (v, true, 15); }

    // A pull decided during the session scan and run after it. It holds its own copies, so it does
    // not depend on the stored list.
    struct PlannedPull
    {
        int number = 0;
        juce::String title;
        juce::File folder;
        bool adopt = false, divider = false;
    };
}

void DraftSyncer::queueApplyDrafts (juce::var drafts, juce::var closed)
{
    // Set at once on the caller's thread, before the job has run.
    draftsKnown.store (true);
    post ([this, drafts, closed] {
        // Checked when the job runs, since the account may have signed out while it was queued.
        if (Account::readAuth().token.isEmpty())
            return;
        applyAndRepublish (drafts, closed);
    });
}

void DraftSyncer::queueRefreshDrafts (Reply reply)
{
    post ([this, r = once (std::move (reply))] {
        // Moved 60 seconds ahead before the request, so a failed fetch pushes the time on as well.
        nextDraftsFetch = now() + 60000;
        fetchDrafts (r);
    });
}

void DraftSyncer::setHeldSessions (const juce::StringArray& ids)
{
    const juce::ScopedLock lock (syncerLock);
    heldSessions = ids;
}

bool DraftSyncer::isHeldSession (const juce::String& id) const
{
    const juce::ScopedLock lock (syncerLock);
    return heldSessions.contains (id);
}

juce::StringArray DraftSyncer::takeConnectorLoads()
{
    const juce::ScopedLock lock (syncerLock);
    // Reading and emptying happen under one lock, so an id added by the syncer thread meanwhile is
    // kept for the next call.
    return std::exchange (connectorLoads, {});
}

void DraftSyncer::addConnectorLoad (const juce::String& id)
{
    const juce::ScopedLock lock (syncerLock);
    connectorLoads.addIfNotAlreadyThere (id);
    changeCount.fetch_add (1);
}

void DraftSyncer::applyAndRepublish (const juce::var& drafts, const juce::var& closed)
{
    // Every row's stamp in one read, as in the periodic pass.
    passStamps = Store::sessionStamps();
    // Both pass fields hold only for this one run; they are reset at the end so that later jobs do
    // not work from old stamps.
    passAccountFolder = Account::folder();
    applyServerDrafts (drafts, closed);
    republishAll();
    passStamps.clear();
    passAccountFolder = juce::File();
}

void DraftSyncer::republishAll()
{
    for (const auto& folder : Sessions::allFolders())
    {
        if (threadShouldExit())
            return;
        checkSession (folder.getFileName(), folder);
    }
}

juce::var DraftSyncer::storedDraft (int number) const
{
    for (const auto& d : storedDrafts)
        if (draftInt (d["id"]) == number)
            return d;
    return {};
}

juce::var DraftSyncer::draftEntry (const juce::var& d, const juce::String& sessionId) const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", draftInt (d["id"]));
    o->setProperty ("publicId", draftText (d["publicId"]).substring (0, 40));
    o->setProperty ("title", draftText (d["title"]).substring (0, 80));
    o->setProperty ("rev", draftInt (d["rev"]));
    o->setProperty ("snapshotBytes", draftInt (d["snapshotBytes"]));
    o->setProperty ("snapshotAt", wholeSeconds (d["snapshotAt"]));
    o->setProperty ("device", deviceLabel (draftText (d["device"])));
    // "plugin", "type" and "local" are left out rather than sent empty when there is no valid
    // value.
    if (const auto plugin = validPluginId (d["plugin"]); plugin.isNotEmpty())
        o->setProperty ("plugin", plugin);
    if (const auto type = draftText (d["type"]); type == "instrument" || type == "effect")
        o->setProperty ("type", type);
    if (sessionId.isNotEmpty())
        o->setProperty ("local", sessionId);
    return juce::var (o);
}

void DraftSyncer::fetchDrafts (Reply reply)
{
    // Failures carry an empty "drafts" array too, so the page can read the list without checking
    // for it.
    const auto failWith = [&reply] (const juce::String& error) {
        if (! reply)
            return;
        auto answer = replyJson (false, error);
        answer.getDynamicObject()->setProperty ("drafts", juce::Array<juce::var>());
        reply (answer);
    };
    if (Account::readAuth().token.isEmpty())
        return failWith ("not signed in");
    const auto result = request ("GET", marketplaceBase() + "/api/drafts", {}, {}, {}, 8000, 524288);
    // The sign-out counts itself once.
    if (result.status == 401)
        signOutRefused();
    juce::var answer;
    if (result.status == 200)
        answer = OutsideJson::parse (result.body.toString());
    // A 200 whose body has no "drafts" array is a failure too and leaves the stored list
    // untouched.
    if (result.status != 200 || ! answer["drafts"].isArray())
        return failWith (result.status > 0 ? "the server answered " + juce::String (result.status) : juce::String ("could not connect"));
    // Must come before the reply is built, because serverDrafts() returns the list this call
    // rebuilds.
    applyAndRepublish (answer["drafts"], answer["closed"]);
    if (reply)
    {
        auto ok = replyJson (true, {});
        ok.getDynamicObject()->setProperty ("drafts", serverDrafts());
        ok.getDynamicObject()->setProperty ("storage", answer["storage"]);
        reply (ok);
    }
}

void DraftSyncer::applyServerDrafts (const juce::var& drafts, const juce::var& closed)
{
    storedDrafts.clear();
    if (const auto* list = drafts.getArray())
        for (const auto& d : *list)
            if (d.getDynamicObject() != nullptr && ! d.isArray() && storedDrafts.size() < maxStoredDrafts)
                storedDrafts.add (d);
    closedNumbers.clear();
    if (const auto* list = closed.getArray())
        for (const auto& c : *list)
            if (const int n = draftInt (c["id"]); n > 0 && closedNumbers.size() < maxClosed)
                closedNumbers.add (n);

    // The pointers refer to elements of storedDrafts, which must not change while this map is in
    // use. When a number occurs twice, the first draft wins.
    std::map<int, const juce::var*> byNumber;
    for (const auto& d : storedDrafts)
        if (const int n = draftInt (d["id"]); n > 0 && byNumber.count (n) == 0)
            byNumber[n] = &d;
    // Copied so that the lock is not held during the folder scan and the pulls.
    juce::StringArray held;
    {
        const juce::ScopedLock lock (syncerLock);
        held = heldSessions;
    }

    std::set<int> seen;
    juce::Array<juce::var> waiting;
    std::vector<PlannedPull> plan;
    for (const auto& folder : Sessions::allFolders())
    {
        if (threadShouldExit())
            return;
        const auto id = folder.getFileName();
        const auto meta = syncMetaOf (id, folder);
        if (meta.getProperty ("state", "open").toString() != "open")
            continue;
        int n = draftInt (meta["serverDraft"]);
        if (n > 0)
        {
            // Recorded before the lookup; a draft linked to an open session is left out of the
            // list of drafts without one.
            seen.insert (n);
            const auto found = byNumber.find (n);
            if (found == byNumber.end())
            {
                auto& d = entryRef (id).d;
                // A number missing from the list counts as gone only if the service did not report
                // it as closed.
                d.gone = ! closedNumbers.contains (n);
                d.serverRev = 0;
                continue;
            }
            const auto& draft = *found->second;
            // The draft is listed again, so the mark is cleared both in memory and in the
            // session's stored data.
            if (entryRef (id).d.gone || (bool) meta.getProperty ("syncGone", false))
            {
                entryRef (id).d.gone = false;
                if (meta.hasProperty ("syncGone"))
                    (void) editMeta (folder, [] (juce::DynamicObject& m) { return m.removeProperty ("syncGone"), true; });
            }
            auto& d = entryRef (id).d;
            d.serverRev = draftInt (draft["rev"]);
            d.serverDevice = deviceLabel (draftText (draft["device"]));
            d.serverAt = wholeSeconds (draft["snapshotAt"]) * 1000;
            // Pulled only when the service is ahead and the folder still matches its last synced
            // print. With syncRev 4 and service revision 5, an unedited folder qualifies; an
            // edited one is left alone here. The revision test comes first, so the print is worked
            // out only when needed.
            if (draftInt (meta["syncRev"]) < d.serverRev && syncPrintOf (folder, meta) == draftText (meta["syncPrint"]))
            {
                // A session in use is not overwritten; the newer version is listed for the page
                // instead, unless it came from this computer.
                if (Sessions::isBusyElsewhere (folder) || held.contains (id))
                {
                    if (! fromThisComputer (draft))
                        waiting.add (draftEntry (draft, id));
                }
                else
                {
                    plan.push_back ({ n, meta["title"].toString(), folder, false,
                                      draftText (draft["via"]) != "connector" && ! fromThisComputer (draft) });
                }
            }
            continue;
        }
        // From here on the session has no draft number: a "new" one may adopt the first listed
        // draft with the same plugin id.
        const auto plugin = validPluginId (meta["plugin"]);
        if (plugin.isEmpty() || ! meta["plugin"].isString() || meta.getProperty ("kind", "new").toString() != "new")
            continue;
        for (const auto& d : storedDrafts)
            if (validPluginId (d["plugin"]) == plugin)
            {
                n = draftInt (d["id"]);
                break;
            }
        if (n <= 0)
            continue;
        // Counts as seen even if the conditions below prevent the adoption, so the draft is not
        // also listed as having no session here.
        seen.insert (n);
        const auto found = byNumber.find (n);
        if (found != byNumber.end() && draftInt ((*found->second)["snapshotBytes"]) > 0 && ! Sessions::isBusyElsewhere (folder)
            && ! held.contains (id) && newestBuildTime (folder) == 0)
            plan.push_back ({ n, meta["title"].toString(), folder, true, false });
    }

    for (const auto& p : plan)
    {
        if (threadShouldExit())
            return;
        const auto id = p.folder.getFileName();
        // An adopted session skips the local edit check and takes over the draft's copy; a linked
        // one is checked again, as it may have been edited since the scan.
        const PullWay way { .link = true, .checkLocalEdits = ! p.adopt, .leaveLog = ! p.divider, .adopt = p.adopt };
        pullWorkingCopy (p.number, p.title, p.folder, way, [this, id] (juce::var answer) {
            // Only a successful pull is queued for loading into a window.
            if ((bool) answer.getProperty ("ok", false))
                addConnectorLoad (id);
        });
    }

    juce::Array<juce::var> page;
    // Drafts without a stored copy are left out, as there is nothing to open.
    for (const auto& d : storedDrafts)
        if (draftInt (d["snapshotBytes"]) > 0 && seen.count (draftInt (d["id"])) == 0)
            page.add (draftEntry (d, {}));
    page.addArray (waiting);
    const juce::var pageList (page);
    const juce::ScopedLock lock (syncerLock);
    // The counters move only when the list really differs, so an identical answer causes no page
    // update.
    if (lineOf (pageList) != lineOf (draftsForPage))
    {
        draftsForPage = pageList;
        changeCount.fetch_add (1);
        draftsCount.fetch_add (1);
    }
}
