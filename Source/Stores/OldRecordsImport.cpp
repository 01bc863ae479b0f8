/*
 * Brings an account's old record files into the account store once, and afterwards clears those
 * files away. importOldRecords first reads the folder into a Collected, without touching the
 * store, then lets a Writer put it into the tables inside one transaction, together with a report
 * under the meta key "imported". Entries that cannot be used are listed in that report instead of
 * stopping the import, and where the store already has a value, it generally wins.
 * moveOldRecordsAside runs later and acts on the committed report, so files leave their place only
 * once the store holds a record of the import.
 */
#include "Stores/OldRecordsImport.h"
#include "Stores/StoreRecords.h"
#include "Stores/StoreSchema.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/JsonFiles.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Packages/PackageReader.h"
#include "Platform/SystemRandom.h"
#include "Platform/Trash.h"

#include <map>
#include <set>
#include <vector>

namespace Store
{
namespace
{
// The number of package files that may be read and hashed in one import, shared by all drafts.
constexpr int packageBudget = 4000;
// 25 MiB (25 * 1024 * 1024), the limit for library packages and for those in draft folders.
constexpr int64_t maxPackageBytes = 26214400;
constexpr const char* idAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The ten record files moved aside by name, in this order.
const char* const namedRecordFiles[] = { "Builds/index.json", "Builds/renamed.json", "origins.json", "releases.json",
                                         "rights.json", "rights-migrated-1", "edits.json", "model-cache.json",
                                         "published-drafts.json", "Agents/sessions.json" };

// Properties taken out of a duplicate's record when it is kept as a draft of its own.
const char* const duplicateServiceKeys[] = { "serverDraft", "wc", "wcId", "draftKey", "plugin", "sitePluginId", "syncRev",
                                             "syncPrint", "syncClaim", "syncMine", "syncTaken", "syncConflict", "syncSent",
                                             "syncGone", "syncPublished", "duplicateOf", "unsent", "aiConversation",
                                             "aiJob", "aiIdem", "aiLast" };

const char* const countKeys[] = { "sessions", "built", "packageIndex", "rights", "releases", "origins", "library",
                                  "plugins", "jobs", "programSessions" };

// The length has to be tested too, because containsOnly is also true for an empty text. Capitals,
// spaces and hyphens fail.
bool isSessionIdText (const juce::String& text)
{
    return text.length() == 12 && text.containsOnly (idAlphabet);
}

bool isLink (const juce::File& file) { return FileUtil::isLink (file); }

bool isPlainFile (const juce::File& file)
{
    FileStat stat;
    return FileUtil::statPath (file, stat) && stat.regular;
}

// A link to a folder is refused, so the import does not wander outside the account folder.
bool isPlainFolder (const juce::File& folder)
{
    return ! isLink (folder) && folder.isDirectory();
}

// Entries of a folder that is not a link, sorted by name; hidden entries included.
juce::Array<juce::File> listing (const juce::File& folder, int what, const juce::String& pattern = "*")
{
    // A missing or linked folder gives an empty list, so callers need no test of their own. The
    // order by name makes repeated runs agree on what falls within the package budget and which of
    // several equal packages counts as first.
    juce::Array<juce::File> found;
    if (isPlainFolder (folder))
        found = folder.findChildFiles (what, false, pattern);
    struct ByName { static int compareElements (const juce::File& a, const juce::File& b) { return a.getFileName().compare (b.getFileName()); } };
    ByName order;
    found.sort (order);
    return found;
}

// Numbers and booleans become text; a missing value, an object or an array becomes an empty text,
// which the id checks then refuse.
juce::String varText (const juce::var& value)
{
    return (value.isVoid() || value.isUndefined() || value.isObject() || value.isArray()) ? juce::String() : value.toString();
}

juce::var emptyObject() { return juce::var (new juce::DynamicObject()); }

juce::var objectOrEmpty (const juce::var& value)
{
    return value.isObject() ? value : emptyObject();
}

void addSkipped (juce::Array<juce::var>& skipped, const juce::String& what, const juce::String& why)
{
    auto entry = emptyObject();
    entry.getDynamicObject()->setProperty ("what", what);
    entry.getDynamicObject()->setProperty ("why", why);
    skipped.add (entry);
}

// Ends the transaction opened by importOldRecords. The caller must return without writing more,
// since later statements would no longer belong to a transaction.
void rollbackWith (Db& db, juce::String& error, const juce::String& text)
{
    exec (db, "ROLLBACK");
    error = text;
}

juce::String shortSha (const juce::String& sha) { return sha.substring (0, 12); }

//==================================================================================================
// What the reading phase collects.
struct Draft
{
    juce::String id;
    juce::var record;
    juce::StringArray shas;
};

struct LibraryFile
{
    juce::String sha, file;
    int64_t added = 0;
};

// Filled by the reading phase and then used by Writer, which adds its own entries to skipped.
// removed holds the ids of duplicates that are not imported, kept those of duplicates turned into
// ordinary drafts; both end up in the report.
struct Collected
{
    std::vector<Draft> drafts;
    std::map<juce::String, juce::String> oldNames;  // id -> old folder name
    juce::var index, rights, releases, origins, model, programSessions;
    // Tells an unreadable model file, which is reported, from one that was never there.
    bool modelFileExists = false;
    std::vector<LibraryFile> library;
    std::vector<std::pair<juce::String, juce::var>> jobs;
    juce::Array<juce::var> skipped;
    juce::Array<juce::var> removed, kept;
};

juce::File buildsOf (const juce::File& account) { return account.getChildFile ("Builds"); }

bool holdsSession (const juce::File& folder)
{
    return isPlainFile (folder.getChildFile ("session.json"));
}

// Step 3: date-named draft folders get an id; the pair is recorded before the folder moves.
void nameDateFolders (const juce::File& builds)
{
    const auto renamedFile = builds.getChildFile ("renamed.json");
    auto mapping = objectOrEmpty (JsonFiles::readObject (renamedFile));
    for (const auto& folder : listing (builds, juce::File::findDirectories))
    {
        const auto name = folder.getFileName();
        if (name.startsWith (".") || isSessionIdText (name) || isLink (folder) || ! holdsSession (folder))
            continue;

        // An id noted by an earlier run that stopped before the folder moved is used again. When
        // something already stands at that id, a new one is drawn, so no folder is replaced.
        auto id = varText (mapping.getProperty (name, {}));
        if (! isSessionIdText (id) || builds.getChildFile (id).exists() || isLink (builds.getChildFile (id)))
            id = newSessionId (builds);

        mapping.getDynamicObject()->setProperty (name, id);
        const auto temp = builds.getChildFile (".renamed.tmp");
        // The line ends are first made uniform and then turned into CRLF; replacing "\n" directly
        // would turn an existing CRLF into two carriage returns and a line feed.
        auto text = juce::JSON::toString (mapping, false).replace ("\r\n", "\n").replace ("\n", "\r\n");
        // The whole mapping goes into a temporary file that then takes the place of renamed.json,
        // so a broken write leaves the former mapping intact. If the pair cannot be saved, the
        // folder keeps its old name for now: moved without it, its link to the old name would be
        // lost.
        if (! temp.replaceWithText (text, false, false, nullptr) || ! FileUtil::replaceFile (temp, renamedFile))
            continue;
        if (FileUtil::replaceFile (folder, builds.getChildFile (id)))
            juce::Logger::writeToLog ("orvek: session folder '" + name + "' is now " + id);
    }
}

void collectDrafts (const juce::File& builds, Collected& c)
{
    const auto mapping = JsonFiles::readObject (builds.getChildFile ("renamed.json"));
    // Turns the file's "old name to id" into "id to old name", the direction in which sessions()
    // looks it up.
    if (auto* o = mapping.getDynamicObject())
        for (const auto& property : o->getProperties())
            if (isSessionIdText (varText (property.value)))
                c.oldNames[varText (property.value)] = property.name.toString();

    // One budget runs through all folders, as sessionPackageShas lowers it by reference. Once it
    // is used up, the remaining drafts are still imported, but without package hashes.
    int budget = packageBudget;
    for (const auto& folder : listing (builds, juce::File::findDirectories))
    {
        const auto name = folder.getFileName();
        if (name.startsWith (".") || isLink (folder) || ! holdsSession (folder))
            continue;
        // Date-named folders normally have an id by now, so one that arrives here could not be
        // renamed.
        if (! isSessionIdText (name))
        {
            addSkipped (c.skipped, "Builds/" + name, "a folder named by date (apps up to 0.2.5) was never given an id: left in place, not imported");
            continue;
        }

        // A draft with a broken session.json is still worth a row, because its packages can be
        // hashed and tied to its id.
        auto record = JsonFiles::readObject (folder.getChildFile ("session.json"));
        if (! record.isObject())
        {
            addSkipped (c.skipped, "Builds/" + name + "/session.json", "unreadable: imported with an empty record");
            record = emptyObject();
        }

        auto* r = record.getDynamicObject();
        // A duplicate without a true "unsent" is noted as removed and gets no row;
        // moveOldRecordsAside later takes its folder to the trash. With "unsent" true it becomes
        // an open draft, without the properties that tied it to the service or to another draft.
        if (r->getProperty ("state").toString() == "duplicate")
        {
            if (! static_cast<bool> (r->getProperty ("unsent")))
            {
                c.removed.add (name);
                continue;
            }
            for (auto* key : duplicateServiceKeys)
                r->removeProperty (key);
            r->setProperty ("state", "open");
            c.kept.add (name);
        }
        c.drafts.push_back ({ name, record, sessionPackageShas (folder, budget) });
    }
}

void collectLibrary (const juce::File& account, Collected& c)
{
    auto files = listing (account.getChildFile ("Plugins"), juce::File::findFiles, "*.orvek");
    // The order ignores case and decides which of several equal packages gets the row: if A.orvek
    // and b.orvek hold the same bytes, A.orvek is kept and b.orvek reported. The stable sort
    // leaves names that differ only in case in the order listing gave them.
    std::stable_sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
    {
        return a.getFileName().compareIgnoreCase (b.getFileName()) < 0;
    });

    std::map<juce::String, juce::String> firstBySha;
    for (const auto& file : files)
    {
        const auto what = "Plugins/" + file.getFileName();
        juce::MemoryBlock bytes;
        if (! JsonFiles::readFile (file, maxPackageBytes, bytes))
        {
            addSkipped (c.skipped, what, "unreadable or too large");
            continue;
        }
        juce::String refusal;
        const auto package = PackageReader::readPackage (bytes, refusal);
        if (package == nullptr)
        {
            addSkipped (c.skipped, what, "not a package this app can run (" + refusal.substring (0, 80) + ")");
            continue;
        }
        const auto earlier = firstBySha.find (package->sha);
        if (earlier != firstBySha.end())
        {
            addSkipped (c.skipped, what, "the same bytes as " + earlier->second + " (one row)");
            continue;
        }
        firstBySha[package->sha] = file.getFileName();
        c.library.push_back ({ package->sha, file.getFileName(), file.getLastModificationTime().toMilliseconds() });
    }
}

void collectJobs (const juce::File& account, Collected& c)
{
    for (const auto& file : listing (account.getChildFile ("Jobs"), juce::File::findFiles, "*.json"))
    {
        // The id comes from the job's content, not from its file name, and a job without one
        // counts as unreadable.
        const auto job = JsonFiles::readObject (file);
        const auto id = varText (job.getProperty ("id", {}));
        if (! job.isObject() || id.isEmpty())
            addSkipped (c.skipped, "Jobs/" + file.getFileName(), "unreadable");
        else
            c.jobs.emplace_back (id, job);
    }
}

// A record file's object; one that exists but is not an object is reported and read as none.
juce::var readRecordFile (const juce::File& account, const juce::String& name, Collected& c)
{
    const auto file = account.getChildFile (name);
    auto value = JsonFiles::readObject (file);
    // A file that is simply missing is normal and not reported. isLink is asked as well because a
    // link whose target is gone may count as not existing.
    if (! value.isObject() && (file.exists() || isLink (file)))
        addSkipped (c.skipped, name, "unreadable, a link or too large: not imported");
    return value;
}

Collected readOldRecords (const juce::File& account)
{
    Collected c;
    const auto builds = buildsOf (account);
    // The renaming comes before collectDrafts, which reads the mapping just written and takes only
    // folders already named by an id.
    if (isPlainFolder (builds))
        nameDateFolders (builds);
    collectDrafts (builds, c);

    c.index = readRecordFile (account, "Builds/index.json", c);
    c.rights = readRecordFile (account, "rights.json", c);
    c.releases = readRecordFile (account, "releases.json", c);
    c.origins = readRecordFile (account, "origins.json", c);
    collectLibrary (account, c);
    c.modelFileExists = account.getChildFile ("model-cache.json").exists();
    c.model = JsonFiles::readObject (account.getChildFile ("model-cache.json"));
    // The file is reached through a subfolder, so that folder is tested for being a link as well.
    if (isPlainFolder (account.getChildFile ("Agents")))
        c.programSessions = readRecordFile (account, "Agents/sessions.json", c);
    collectJobs (account, c);
    return c;
}

//==================================================================================================
// The writing phase, one step a function; each answers false after rolling back with error set.
using Counts = std::map<juce::String, int64_t>;

// The steps share this state and their order matters: sessions() fills imported, and
// packageIndex() assigns package ids only to drafts found there. counts gathers the numbers for
// the report. After a step that answers false, no further step may run.
struct Writer
{
    Db& db;
    Collected& c;
    Counts counts;
    std::set<juce::String> imported;
    juce::String error;

    bool sessions()
    {
        for (const auto& draft : c.drafts)
        {
            // A draft already in the store is left entirely as it is: it gets no old name or build
            // marks, and since it is not added to imported, no package id either.
            if (hasRow (db, "SELECT 1 FROM sessions WHERE id=?1", draft.id))
            {
                addSkipped (c.skipped, "Builds/" + draft.id, "already in the store (the store's record kept)");
                continue;
            }
            if (! Db::putSession (db, draft.id, draft.record))
            {
                rollbackWith (db, error, "could not write session " + draft.id);
                return false;
            }
            const auto oldName = c.oldNames.find (draft.id);
            if (oldName != c.oldNames.end())
                run (db, "UPDATE sessions SET old_name=?2 WHERE id=?1", { draft.id, oldName->second });
            for (const auto& sha : draft.shas)
                Db::markBuilt (db, sha, draft.id);
            imported.insert (draft.id);
            counts["sessions"] += 1;
            // This counts markings, not different packages: the same package in two drafts adds 2,
            // and rights() may add another for it.
            counts["built"] += draft.shas.size();
        }
        return true;
    }

    void packageIndex()
    {
        auto* index = c.index.getDynamicObject();
        if (index == nullptr)
            return;
        for (const auto& pair : index->getProperties())
        {
            auto target = varText (pair.value);
            // An index entry can name its draft by the former folder name. That name is looked up
            // in oldNames; with several matches the greatest id is taken, and with none the target
            // stays empty and the entry is passed over.
            if (! isSessionIdText (target))
            {
                juce::String last;
                for (const auto& [id, oldName] : c.oldNames)
                    if (oldName == target && id > last)
                        last = id;
                target = last;
            }
            if (imported.count (target) == 0)
                continue;
            const auto packageId = pair.name.toString();
            // The id is first taken from whichever session has it, so that it stands on one
            // session only. If A holds the package id and the index names B, A gets NULL and B
            // gets the id.
            run (db, "UPDATE sessions SET package_id=NULL WHERE package_id=?1", { packageId });
            run (db, "UPDATE sessions SET package_id=?1 WHERE id=?2", { packageId, target });
            counts["packageIndex"] += 1;
        }
    }

    // The drafts are in the order of their folder names, so the first one holding the package is
    // chosen. The result is empty when no draft holds it; rights() then marks the package as built
    // without a draft.
    juce::String draftWith (const juce::String& sha) const
    {
        for (const auto& draft : c.drafts)
            if (draft.shas.contains (sha))
                return draft.id;
        return {};
    }

    void rights()
    {
        auto* rights = c.rights.getDynamicObject();
        if (rights == nullptr)
            return;
        for (const auto& pair : rights->getProperties())
        {
            const auto sha = pair.name.toString();
            const auto e = varText (pair.value.getProperty ("e", {}));
            const auto s = varText (pair.value.getProperty ("s", {}));
            const auto p = varText (pair.value.getProperty ("p", {}));
            // The whole entry is refused when one part is wrong, so nothing of it is written. An
            // empty p is allowed, as not every entry names a plugin.
            if (! isSha256Hex (sha) || ! (e == "yes" || e == "no") || ! (s == "built" || s == "owner" || s == "server")
                || ! (p.isEmpty() || isImportPluginId (p)))
            {
                addSkipped (c.skipped, "rights.json " + shortSha (sha), "not a valid rights entry");
                continue;
            }
            if (p.isNotEmpty())
                Db::setReleasePlugin (db, sha, p);
            // "built" marks the package and "server" writes e to the releases table. "owner"
            // writes nothing more here: of such an entry just p is stored, if it has one.
            if (s == "built")
            {
                Db::markBuilt (db, sha, draftWith (sha));
                counts["built"] += 1;
            }
            else if (s == "server")
            {
                // The insert only makes sure that a row exists; the update then fills edit where
                // it is still empty. If the store has "no" and the file says "yes", "no" stays.
                run (db, "INSERT INTO releases (sha) VALUES (?1) ON CONFLICT(sha) DO NOTHING", { sha });
                run (db, "UPDATE releases SET edit=?2 WHERE sha=?1 AND edit=''", { sha, e });
            }
            counts["rights"] += 1;
        }
    }

    // The releases file held the ids that signed statements proved: the id is set together with
    // verified = 1, and an id already proven in the store is kept.
    void releases()
    {
        auto* releases = c.releases.getDynamicObject();
        if (releases == nullptr)
            return;
        for (const auto& pair : releases->getProperties())
        {
            const auto sha = pair.name.toString();
            const auto p = varText (pair.value.getProperty ("p", {}));
            if (! isSha256Hex (sha) || ! isImportPluginId (p))
            {
                addSkipped (c.skipped, "releases.json " + shortSha (sha), "not a valid release entry");
                continue;
            }
            // Stored 'a' with verified 0 and 'b' in the file gives 'b'; stored 'a' with verified 1
            // stays 'a'; an empty plugin takes 'b' even when verified is 1. In each case the row
            // ends with verified = 1.
            run (db, "INSERT INTO releases (sha, plugin, verified) VALUES (?1, ?2, 1) ON CONFLICT(sha) DO UPDATE SET"
                     " plugin=CASE WHEN releases.verified=1 AND releases.plugin<>'' THEN releases.plugin ELSE excluded.plugin END,"
                     " verified=1", { sha, p });
            counts["releases"] += 1;
        }
    }

    void origins()
    {
        auto* origins = c.origins.getDynamicObject();
        if (origins == nullptr)
            return;
        for (const auto& pair : origins->getProperties())
        {
            const auto sha = pair.name.toString();
            // A value that is not a string becomes empty and is refused below, not converted to
            // text.
            const auto value = pair.value.isString() ? pair.value.toString() : juce::String();
            if (! isSha256Hex (sha) || ! (value == "link" || value == "market"))
            {
                addSkipped (c.skipped, "origins.json " + shortSha (sha), "not a known origin");
                continue;
            }
            // An origin already in the store is kept; the file's value just fills an empty one.
            run (db, "INSERT INTO releases (sha, origin) VALUES (?1, ?2) ON CONFLICT(sha) DO UPDATE SET"
                     " origin=CASE WHEN releases.origin='' THEN excluded.origin ELSE releases.origin END", { sha, value });
            counts["origins"] += 1;
        }
    }

    bool library()
    {
        for (const auto& file : c.library)
        {
            // The insert is ignored where it would break a uniqueness rule of the table, so an
            // existing row keeps its file name and time.
            auto statement = prepare (db, "INSERT OR IGNORE INTO library (sha, file, added) VALUES (?1, ?2, ?3)");
            bindText (statement, 1, file.sha);
            bindText (statement, 2, file.file);
            bindInt64 (statement, 3, file.added);
            if (! stepDone (statement))
            {
                rollbackWith (db, error, "could not write the library");
                return false;
            }
            counts["library"] += 1;
        }
        if (! c.library.empty())
            noteLibraryChange();
        return true;
    }

    void model()
    {
        if (! c.model.isObject())
        {
            if (c.modelFileExists)
                addSkipped (c.skipped, "model-cache.json", "unreadable");
            return;
        }
        // A model in the store is taken as a whole: neither the file's plugins nor its other
        // properties are merged into it.
        if (hasRow (db, "SELECT 1 FROM meta WHERE k=?1", "model"))
        {
            addSkipped (c.skipped, "model-cache.json", "the store already holds a newer model");
            return;
        }
        // The plugins become rows of their own and the rest of the object is saved as one text.
        // The work is done on a clone, so the collected model keeps its plugins.
        auto rest = c.model.clone();
        const auto plugins = rest.getProperty ("plugins", {});
        rest.getDynamicObject()->removeProperty ("plugins");
        if (auto* items = plugins.getArray())
            for (const auto& item : *items)
            {
                // Items without a usable id are left out without an entry in the report.
                const auto id = varText (item.getProperty ("publicId", {}));
                if (! isImportPluginId (id))
                    continue;
                auto statement = prepare (db, "INSERT OR IGNORE INTO plugins (public_id, origin, stage, type, item)"
                                              " VALUES (?1, ?2, ?3, ?4, ?5)");
                bindText (statement, 1, id);
                bindText (statement, 2, varText (item.getProperty ("origin", {})));
                bindText (statement, 3, varText (item.getProperty ("stage", {})));
                bindText (statement, 4, varText (item.getProperty ("type", {})));
                bindText (statement, 5, toJsonText (item));
                if (stepDone (statement))
                    counts["plugins"] += 1;
            }
        run (db, "INSERT OR REPLACE INTO meta (k, v) VALUES ('model', ?1)", { toJsonText (rest) });
    }

    bool jobs()
    {
        for (const auto& [id, body] : c.jobs)
        {
            // A job known to the store is kept without a note, as the store's copy may have moved
            // on since the file was written.
            if (hasRow (db, "SELECT 1 FROM jobs WHERE id=?1", id))
                continue;
            if (! Db::putJob (db, id, body))
            {
                rollbackWith (db, error, "could not write a publish job");
                return false;
            }
            counts["jobs"] += 1;
        }
        return true;
    }

    void programSessions()
    {
        auto* all = c.programSessions.getDynamicObject();
        if (all == nullptr)
            return;
        for (const auto& entry : all->getProperties())
        {
            auto* tools = entry.value.getDynamicObject();
            // An array is refused explicitly; the loop below needs named properties.
            if (tools == nullptr || entry.value.isArray())
                continue;
            // "at" stands beside the tools and applies to each of them: { "at": 5, "x": "s1", "y":
            // "s2" } gives two rows, both with at 5. A time that is not a number becomes 0, and a
            // tool whose value is not a string is passed over.
            const auto at = tools->getProperty ("at");
            const auto atMs = (at.isInt() || at.isInt64() || at.isDouble()) ? static_cast<int64_t> (static_cast<juce::int64> (at)) : int64_t (0);
            for (const auto& tool : tools->getProperties())
            {
                if (tool.name.toString() == "at" || ! tool.value.isString())
                    continue;
                auto statement = prepare (db, "INSERT OR IGNORE INTO program_sessions (key, tool, sid, at) VALUES (?1, ?2, ?3, ?4)");
                bindText (statement, 1, entry.name.toString());
                bindText (statement, 2, tool.name.toString());
                bindText (statement, 3, tool.value.toString());
                bindInt64 (statement, 4, atMs);
                if (stepDone (statement))
                    counts["programSessions"] += 1;
            }
        }
    }

    juce::var countsObject() const
    {
        auto object = emptyObject();
        // Going through the fixed list gives each report the same keys in the same order, with 0
        // for what did not occur.
        for (auto* key : countKeys)
        {
            const auto found = counts.find (key);
            object.getDynamicObject()->setProperty (key, static_cast<juce::int64> (found == counts.end() ? 0 : found->second));
        }
        return object;
    }

    juce::var report()
    {
        auto report = emptyObject();
        auto* r = report.getDynamicObject();
        r->setProperty ("v", 1);
        r->setProperty ("at", juce::Time::getCurrentTime().toISO8601 (true));
        r->setProperty ("schema", schemaVersion);
        r->setProperty ("counts", countsObject());
        r->setProperty ("skipped", c.skipped);
        auto duplicates = emptyObject();
        duplicates.getDynamicObject()->setProperty ("removed", c.removed);
        duplicates.getDynamicObject()->setProperty ("kept", c.kept);
        r->setProperty ("duplicates", duplicates);

        // Former reports are carried along as a flat list: if the last report R2 holds earlier
        // [R1], the new one gets earlier [R1, R2]. moveOldRecordsAside still needs their removed
        // ids when a duplicate could not be trashed before. "earlier" is taken out of the copy of
        // R2, otherwise reports would nest ever deeper.
        const auto previous = OutsideJson::parse (importedReportText (db));
        if (previous.getDynamicObject() != nullptr)
        {
            juce::Array<juce::var> earlier;
            if (auto* older = previous.getProperty ("earlier", {}).getArray())
                earlier.addArray (*older);
            auto withoutEarlier = previous.clone();
            withoutEarlier.getDynamicObject()->removeProperty ("earlier");
            earlier.add (withoutEarlier);
            r->setProperty ("earlier", earlier);
        }
        return report;
    }
};
}

//==================================================================================================
juce::String importOldRecords (Db& db, const juce::File& account, bool moved)
{
    // The answer is empty both on success and when there is nothing to do; any other text is the
    // reason for a failure. With moved set, an import that was already made does not stop this
    // one, but old records must be present.
    if (! account.isDirectory())
        return "no account folder";
    if (moved && ! hasOldRecords (account))
        return {};

    // Reading, parsing and hashing can take long, so they are done before the transaction and do
    // not keep other writers waiting.
    auto collected = readOldRecords (account);

    // IMMEDIATE takes the write lock at once, so the test for "imported" and the writing belong
    // together: of two processes starting side by side, the second waits or fails here, and does
    // not import the same files again.
    if (! exec (db, "BEGIN IMMEDIATE"))
        return "the store is busy";
    if (! moved && hasRow (db, "SELECT 1 FROM meta WHERE k=?1", "imported"))
    {
        exec (db, "COMMIT");
        return {};
    }

    Writer w { db, collected, {}, {}, {} };
    // A step that fails has already rolled back, so its error is just passed on here and below.
    if (! w.sessions())
        return w.error;
    w.packageIndex();
    w.rights();
    w.releases();
    w.origins();
    if (! w.library())
        return w.error;
    w.model();
    if (! w.jobs())
        return w.error;
    w.programSessions();

    // w.report() is evaluated before the statement runs, so it still reads the former report that
    // this row replaces. Written in the same transaction, the report exists exactly when the
    // imported rows do.
    if (! run (db, "INSERT OR REPLACE INTO meta (k, v) VALUES ('imported', ?1)", { toJsonText (w.report()) }))
    {
        rollbackWith (db, w.error, "could not write the report");
        return w.error;
    }
    journal (db, "account", "files", "store", "import");
    if (! exec (db, "COMMIT"))
    {
        rollbackWith (db, w.error, "the commit failed");
        return w.error;
    }

    juce::Logger::writeToLog ("orvek: account records imported into the store: " + toJsonText (w.countsObject()));
    return {};
}

juce::String importedReportText (Db& db)
{
    return Db::getMeta (db, "imported");
}

// Packages in Plugins do not count: they stay in place after an import, so counting them would
// make this true for good. A draft folder counts under any name as long as it holds a
// session.json.
bool hasOldRecords (const juce::File& account)
{
    for (auto* name : namedRecordFiles)
        if (isPlainFile (account.getChildFile (name)))
            return true;
    if (! listing (account.getChildFile ("Jobs"), juce::File::findFiles, "*.json").isEmpty())
        return true;
    for (const auto& folder : listing (buildsOf (account), juce::File::findDirectories))
        if (! isLink (folder) && holdsSession (folder))
            return true;
    return false;
}

juce::StringArray sessionPackageShas (const juce::File& draft, int& budget)
{
    // Looks in the draft folder itself and one level of subfolders, not deeper.
    juce::Array<juce::File> candidates = listing (draft, juce::File::findFiles, "*.orvek");
    for (const auto& sub : listing (draft, juce::File::findDirectories))
        if (! sub.getFileName().startsWith (".") && ! isLink (sub))
            candidates.addArray (listing (sub, juce::File::findFiles, "*.orvek"));

    juce::StringArray shas;
    for (const auto& file : candidates)
    {
        FileStat stat;
        // These files are passed over before the budget is touched, so they cost nothing.
        if (file.getFileName().equalsIgnoreCase ("original.orvek") || file.getFileName().startsWith (".")
            || ! FileUtil::statPath (file, stat) || ! stat.regular || stat.size == 0 || stat.size > static_cast<uint64_t> (maxPackageBytes))
            continue;
        // With a budget of 2 and three files, two are hashed and the third brings it to -1 and
        // ends the loop. A file that then cannot be read has still used its share.
        if (--budget < 0)
            break;
        juce::MemoryBlock bytes;
        // Copies with the same bytes give one hash, so a package is listed once per draft.
        if (JsonFiles::readFile (file, maxPackageBytes, bytes))
            shas.addIfNotAlreadyThere (Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
    }
    return shas;
}

juce::String newSessionId (const juce::File& builds)
{
    for (;;)
    {
        uint8_t bytes[64];
        if (! systemRandomBytes (bytes, sizeof bytes))
            for (auto& b : bytes)
                b = static_cast<uint8_t> (juce::Random::getSystemRandom().nextInt (256));

        juce::String id;
        // 252 is 7 * 36, so the bytes below it spread evenly over the 36 characters; taking 252 to
        // 255 too would favour the first four. Byte 37, for example, gives index 1, "b". 64 bytes
        // nearly always yield the 12 characters; if not, the loop draws again.
        for (auto b : bytes)
            if (b < 252 && id.length() < 12)
                id += juce::String::charToString (idAlphabet[b % 36]);
        // A link occupies the name as well, even if its target is gone.
        if (id.length() == 12 && ! builds.getChildFile (id).exists() && ! isLink (builds.getChildFile (id)))
            return id;
    }
}

bool isImportPluginId (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 40
        && text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

//==================================================================================================
namespace
{
juce::File asideFolder (const juce::File& account) { return account.getChildFile ("backups/before-account-store"); }

// A free name at the target: an earlier copy moved aside there is never replaced.
juce::File freeTarget (const juce::File& target)
{
    // For a taken rights.json the names rights-2.json, rights-3.json and so on are tried. A name
    // without an extension just gets the number at its end.
    if (! target.exists() && ! isLink (target))
        return target;
    for (int n = 2;; ++n)
    {
        const auto other = target.getSiblingFile (target.getFileNameWithoutExtension() + "-" + juce::String (n) + target.getFileExtension());
        if (! other.exists() && ! isLink (other))
            return other;
    }
}

// Moves one record file aside; a file that cannot be moved stays where it is (tried again later).
bool moveAside (const juce::File& file, const juce::File& target)
{
    // Record names such as "Jobs/x.json" contain a subfolder, so the target's parent may have to
    // be made first.
    const auto folder = target.getParentDirectory();
    if ((folder.isDirectory() || folder.createDirectory()) && FileUtil::moveFile (file, freeTarget (target)))
        return true;
    juce::Logger::writeToLog ("orvek: could not move an old record aside (kept in place): " + file.getFullPathName());
    return false;
}

juce::String indentedReport (const juce::var& report)
{
    return juce::JSON::toString (report, false).replace ("\r\n", "\n").replace ("\n", "\r\n");
}

// meta 'imported' and the session ids of the store, read on a connection of its own.
bool readStoreState (const juce::File& account, juce::var& report, std::set<juce::String>& sessionIds)
{
    bool readOnly = false;
    auto connection = open (account.getChildFile ("account.sqlite"), false, readOnly);
    if (connection == nullptr)
        return false;
    Db db { connection.get() };
    report = OutsideJson::parse (importedReportText (db));
    auto statement = prepare (db, "SELECT id FROM sessions");
    while (stepRow (statement))
        sessionIds.insert (columnText (statement, 0));
    // Without a report object no import was committed, and the caller then leaves the files where
    // they are.
    return report.getDynamicObject() != nullptr;
}

void addNames (std::set<juce::String>& names, const juce::var& report)
{
    if (auto* removed = report.getProperty ("duplicates", {}).getProperty ("removed", {}).getArray())
        for (const auto& name : *removed)
            names.insert (varText (name));
}
}

void moveOldRecordsAside (const juce::File& account, bool quiet)
{
    juce::var report;
    std::set<juce::String> sessionIds;
    // This is the condition for everything below: the old files are the only copy until the store
    // can show its report.
    if (! isPlainFolder (account) || ! readStoreState (account, report, sessionIds))
        return;

    const auto reportFile = account.getChildFile ("import-report.json");
    const auto text = indentedReport (report);
    // The file is written again only when its text differs, so repeated runs leave it alone.
    if (! reportFile.existsAsFile() || reportFile.loadFileAsString() != text)
        if (! JsonFiles::writeTextFile (reportFile, text))
            juce::Logger::writeToLog ("orvek: could not write " + reportFile.getFullPathName());

    const auto aside = asideFolder (account);
    int moved = 0;
    auto moveRecord = [&] (const juce::File& file, const juce::String& relative)
    {
        // The aside folder is made when there is a file to put in it, so an account without old
        // records does not get an empty one.
        if (isPlainFile (file) && FileUtil::createPrivateFolderPath (aside) && moveAside (file, aside.getChildFile (relative)))
            ++moved;
    };
    for (auto* name : namedRecordFiles)
        moveRecord (account.getChildFile (name), name);
    for (const auto& job : listing (account.getChildFile ("Jobs"), juce::File::findFiles, "*.json"))
        moveRecord (job, "Jobs/" + job.getFileName());

    std::set<juce::String> removed;
    // Earlier reports count too: a duplicate whose move to the trash failed after one import is
    // still found after the next.
    addNames (removed, report);
    if (auto* earlier = report.getProperty ("earlier", {}).getArray())
        for (const auto& older : *earlier)
            addNames (removed, older);

    for (const auto& folder : listing (buildsOf (account), juce::File::findDirectories))
    {
        const auto id = folder.getFileName();
        if (! isSessionIdText (id) || isLink (folder))
            continue;
        const bool stored = sessionIds.count (id) > 0;
        if (removed.count (id) > 0)
        {
            // An id listed as removed that has a row in the store again is a live draft, so its
            // folder is neither trashed nor changed.
            if (stored)
                continue;
            // A folder the trash does not take stays: deleting it would lose the only copy.
            if (Platform::moveToTrash (folder))
                ++moved;
            else
                juce::Logger::writeToLog ("orvek: could not move a duplicate draft to the trash (kept in place): " + folder.getFullPathName());
        }
        else if (stored)
        {
            // Just the record moves; packages and other files stay in the draft's folder. A folder
            // that is neither stored nor removed is left whole, so a later import can still read
            // it.
            moveRecord (folder.getChildFile ("session.json"), "Builds/" + id + "/session.json");
        }
    }

    // quiet silences this summary, not the messages about files that could not be moved.
    if (moved > 0 && ! quiet)
        juce::Logger::writeToLog ("orvek: " + juce::String (moved) + " old record files moved aside after the import ("
                                  + aside.getFullPathName() + ")");
}

void installOldRecordsImport()
{
    // The import hook wraps the connection it is given in a Db, so the records are written through
    // the caller's connection, while the hook for moving files opens one of its own in
    // readStoreState.
    setImportHooks ([] (sqlite3* connection, const juce::File& account, bool moved)
                    {
                        Db db { connection };
                        return importOldRecords (db, account, moved);
                    },
                    [] (const juce::File& account, bool quiet) { moveOldRecordsAside (account, quiet); });
    AccountFolders::setMovedRecordsImport ([] { importMovedRecords(); });
}
}
