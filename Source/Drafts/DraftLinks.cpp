/*
 * Decides which local session folder belongs to a draft and settles the case where several open
 * sessions stand for the same one. The small readers at the top turn loosely typed JSON values
 * into checked numbers, texts and ids, and the rest relies on them to treat malformed meta as
 * absent. Build times of the .orvek packages rank sessions, with the meta's "updated" value
 * breaking ties. Duplicate handling first groups sessions, then picks a keeper, and only then
 * trashes copies with nothing unsent or unlinks those that hold unsent work, so the unsent check
 * decides whether a folder may go.
 */
#include "Drafts/DraftLinks.h"

#include "Drafts/DraftAssets.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Platform/Trash.h"

#include <cmath>
#include <map>

int draftInt (const juce::var& v, int fallback)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return fallback;
    // The range is tested on the double because converting an out-of-range or NaN double to int is
    // undefined. Fractions are cut toward zero, so 3.9 gives 3.
    const double d = (double) v;
    if (! std::isfinite (d) || d < -2e9 || d > 2e9)
        return fallback;
    return (int) d;
}

juce::String draftText (const juce::var& v) { return v.isString() ? v.toString() : juce::String(); }

// Numbers are accepted as well as texts, so 42 and "42" compare equal afterwards. Over 40
// characters, or any character outside letters, digits, _ and -, gives an empty text, which
// callers read as no plugin; 1.5 fails for its dot.
juce::String validPluginId (const juce::var& value)
{
    if (! (value.isString() || value.isInt() || value.isInt64() || value.isDouble()))
        return {};
    const auto t = value.toString();
    const bool ok = t.isNotEmpty() && t.length() <= 40
                 && t.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
    return ok ? t : juce::String();
}

juce::int64 newestBuildTime (const juce::File& folder)
{
    juce::int64 newest = 0;
    if (! folder.isDirectory())
        return 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.orvek", juce::File::findFiles, juce::File::FollowSymlinks::no))
    {
        // A package named original.orvek does not count as a build, so a folder holding nothing
        // else returns 0, the same as an empty or absent one.
        const auto& file = entry.getFile();
        if (file.getFileName().equalsIgnoreCase ("original.orvek") || file.isSymbolicLink())
            continue;
        newest = juce::jmax (newest, entry.getModificationTime().toMilliseconds());
    }
    return newest;
}

bool fromThisComputer (const juce::var& d)
{
    if (d.getDynamicObject() == nullptr || d.isArray() || draftText (d["via"]) == "connector")
        return false;
    const auto device = deviceLabel (draftText (d["device"]));
    // An empty label is refused before comparing, so two unknown devices never count as the same
    // computer.
    return device.isNotEmpty() && device == thisDeviceLabel();
}

juce::File findSessionForDraft (int number, const juce::String& pluginId)
{
    const auto plugin = validPluginId (pluginId);
    if (number <= 0 && plugin.isEmpty())
        return {};
    juce::File best;
    juce::int64 bestBuild = 0;
    double bestUpdated = 0;
    for (const auto& [folder, meta] : Sessions::listAll())
    {
        if (meta.getProperty ("state", "open").toString() != "open")
            continue;
        const int own = draftInt (meta["serverDraft"]);
        // The plugin id only decides when one side lacks a draft number. Asked for draft 7 of
        // plugin abc, a session with draft 7 or an unnumbered abc session qualifies, but an abc
        // session with draft 9 does not.
        const bool candidate = (number > 0 && own == number)
                            || (plugin.isNotEmpty() && validPluginId (meta["plugin"]) == plugin && (own < 1 || number < 1));
        if (! candidate)
            continue;
        const auto built = newestBuildTime (folder);
        const auto u = meta["updated"];
        const double updated = u.isInt() || u.isInt64() || u.isDouble() ? (double) u : 0.0;
        // Among candidates the newest build wins, whether it matched by number or by plugin; a
        // full tie keeps the one listed first.
        if (best == juce::File() || built > bestBuild || (built == bestBuild && updated > bestUpdated))
            best = folder, bestBuild = built, bestUpdated = updated;
    }
    return best;
}

//==================================================================================================
// Duplicates

namespace
{
    /** A conversation of the session's own: an entry other than the pull's divider. */
    bool hasOwnConversation (const juce::var& meta)
    {
        // An entry without a type counts as conversation too; a missing or empty log does not.
        if (const auto* log = meta["log"].getArray())
            for (const auto& e : *log)
                if (e.getProperty ("type", {}).toString() != "divider")
                    return true;
        return false;
    }

    /** manifest.json written after the newest package (an edit not built yet). */
    bool hasUnbuiltManifest (const juce::File& folder)
    {
        const auto plugin = DraftAssets::pluginFolder (folder);
        const auto manifest = (plugin != juce::File() ? plugin : folder).getChildFile ("manifest.json");
        if (! manifest.existsAsFile())
            return false;
        // Unlike newestBuildTime, this scan includes original.orvek, so an edit made after that
        // package is noticed even before a first build.
        juce::int64 packages = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.orvek", juce::File::findFiles, juce::File::FollowSymlinks::no))
            packages = juce::jmax (packages, entry.getModificationTime().toMilliseconds());
        // The manifest must be more than 2 seconds newer: with a package at 10000 ms, 12000 is not
        // an edit but 12001 is. Without a package the answer is false.
        return packages > 0 && manifest.getLastModificationTime().toMilliseconds() > packages + 2000;
    }

    /** Asset files the service does not carry while asset sync is off. */
    bool hasLocalAssets (const juce::File& folder)
    {
        return ! DraftSyncer::assetSync() && ! listAssetFiles (folder).empty();
    }

    double updatedOf (const juce::var& meta)
    {
        const auto u = meta["updated"];
        return u.isInt() || u.isInt64() || u.isDouble() ? (double) u : 0.0;
    }

    /** Keeps the meta beside the files of a folder about to leave the account. */
    void writeMetaInto (const juce::File& folder, const juce::var& meta)
    {
        (void) folder.getChildFile ("session-meta.json").replaceWithText (juce::JSON::toString (meta), false, false, "\n");
    }
}

// A true result keeps resolveDuplicateSessions from trashing the folder. A session without a draft
// number has nothing to compare with, so any build counts as unsent; otherwise the current print
// must equal the stored one.
bool hasUnsentWork (const juce::File& folder, const juce::var& meta)
{
    if (hasOwnConversation (meta) || hasLocalAssets (folder) || hasUnbuiltManifest (folder))
        return true;
    if (draftInt (meta["serverDraft"]) < 1)
        return newestBuildTime (folder) > 0;
    return syncPrintOf (folder, meta) != draftText (meta["syncPrint"]);
}

// Equal build and update times give false both ways, so the current keeper stays.
bool isBetterKeeper (const juce::File& a, const juce::var& metaA, const juce::File& b, const juce::var& metaB)
{
    const auto ta = newestBuildTime (a), tb = newestBuildTime (b);
    if (ta != tb)
        return ta > tb;
    return updatedOf (metaA) > updatedOf (metaB);
}

// Runs once per account folder in this process unless forced, and returns how many sessions were
// removed or unlinked.
int resolveDuplicateSessions (bool force)
{
    static juce::CriticalSection lock;
    static juce::StringArray handled;
    const auto key = Account::folder().getFullPathName();
    {
        const juce::ScopedLock guard (lock);
        if (! force && handled.contains (key))
            return 0;
        // Marked before the work starts, so a second unforced call returns at once; the lock does
        // not cover the work itself.
        handled.addIfNotAlreadyThere (key);
    }

    struct Record
    {
        juce::File folder;
        juce::var meta;
        int draft = 0;
    };
    std::vector<Record> records;
    for (const auto& [folder, meta] : Sessions::listAll())
        if (meta.getProperty ("state", "open").toString() == "open")
            records.push_back ({ folder, meta, draftInt (meta["serverDraft"]) });

    // Lets an unnumbered session join its numbered siblings: if one abc session has draft 12,
    // another with only the id abc is grouped under "n:12" instead of "p:abc".
    std::map<juce::String, int> known;
    for (const auto& r : records)
        if (const auto pid = validPluginId (r.meta["plugin"]); r.draft > 0 && pid.isNotEmpty())
            known[pid] = r.draft;

    // The groups point into records, which must not grow or move from here on.
    std::map<juce::String, std::vector<const Record*>> groups;
    for (const auto& r : records)
    {
        const auto pid = draftText (r.meta["plugin"]).isNotEmpty() ? validPluginId (r.meta["plugin"]) : juce::String();
        juce::String groupKey;
        if (r.draft > 0)
            groupKey = "n:" + juce::String (r.draft);
        else if (pid.isNotEmpty())
            groupKey = known.count (pid) > 0 ? "n:" + juce::String (known[pid]) : "p:" + pid;
        if (groupKey.isNotEmpty())
            groups[groupKey].push_back (&r);
    }

    int count = 0;
    for (const auto& [groupKey, group] : groups)
    {
        if (group.size() < 2)
            continue;
        // One session busy elsewhere postpones its whole group, since the keeper choice depends on
        // every member.
        bool busy = false;
        for (const auto* r : group)
            busy = busy || Sessions::isBusyElsewhere (r->folder);
        if (busy)
            continue;
        std::vector<bool> unsent;
        int u = 0;
        for (const auto* r : group)
        {
            unsent.push_back (hasUnsentWork (r->folder, r->meta));
            u += unsent.back() ? 1 : 0;
        }
        size_t keeper = 0;
        for (size_t i = 1; i < group.size(); ++i)
        {
            // A single unsent copy is kept even if another has a newer build: unsent A built at
            // 100 beats sent B built at 200. With none or several unsent, isBetterKeeper decides.
            if (u == 1)
            {
                if (unsent[i] && ! unsent[keeper])
                    keeper = i;
            }
            else if (isBetterKeeper (group[i]->folder, group[i]->meta, group[keeper]->folder, group[keeper]->meta))
            {
                keeper = i;
            }
        }
        // Collected from the whole group before any member is unlinked or removed, so the keeper
        // can inherit the link.
        int number = 0;
        juce::String wc;
        for (const auto* r : group)
        {
            if (number == 0 && r->draft != 0)
                number = r->draft;
            if (wc.isEmpty())
                wc = validPluginId (draftText (r->meta["wc"]));
        }
        const auto keeperId = group[keeper]->folder.getFileName();
        for (size_t i = 0; i < group.size(); ++i)
        {
            if (i == keeper)
                continue;
            const auto& r = *group[i];
            const auto id = r.folder.getFileName();
            // Unsent copies keep their files and lose only the link keys. Without a draft number
            // or plugin id they fall into no group on a later run.
            if (unsent[i])
            {
                const bool detached = Sessions::editMeta (r.folder, [] (juce::DynamicObject& m) {
                    for (const auto* k : { "serverDraft", "wc", "wcId", "draftKey", "plugin", "sitePluginId", "syncRev", "syncPrint",
                                           "syncClaim", "syncMine", "syncTaken", "syncConflict", "syncSent", "syncGone",
                                           "syncPublished", "aiConversation", "aiJob", "aiIdem", "aiLast" })
                        m.removeProperty (k);
                    return true;
                });
                if (detached)
                {
                    juce::Logger::writeToLog ("orvek: session " + id + " was a second copy of the plugin in " + keeperId
                                              + " with unsent work: kept on this computer only");
                    ++count;
                }
                continue;
            }
            // The meta goes with the folder into the trash; a folder the trash refuses stays a session.
            writeMetaInto (r.folder, Sessions::readMeta (r.folder));
            if (! Platform::moveToTrash (r.folder))
            {
                r.folder.getChildFile ("session-meta.json").deleteFile();
                continue;
            }
            // The record goes only after the folder has reached the trash, so a refused move
            // leaves the session listed.
            if (! Sessions::deleteRecord (r.folder))
                continue;
            juce::Logger::writeToLog ("orvek: session " + id + " was a second copy of the plugin in " + keeperId + " with nothing unsent: removed");
            ++count;
        }
        const auto own = group[keeper]->meta["serverDraft"];
        const bool ownWhole = (own.isInt() || own.isInt64() || own.isDouble()) && std::isfinite ((double) own)
                           && (double) own == std::floor ((double) own) && (double) own > 0 && (double) own <= 2e9;
        if (number >= 1 && ! ownWhole)
            (void) Sessions::editMeta (group[keeper]->folder, [number, &wc] (juce::DynamicObject& m) {
                // Checked again on the meta being edited, because the group holds copies read
                // earlier; a number set since then is left alone.
                if (draftInt (m.getProperty ("serverDraft")) > 0)
                    return false;
                m.setProperty ("serverDraft", number);
                if (wc.isNotEmpty() && ! m.hasProperty ("wc"))
                    m.setProperty ("wc", wc);
                return true;
            });
    }
    return count;
}
