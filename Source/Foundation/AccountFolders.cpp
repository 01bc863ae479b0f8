/*
 * Moves the old layout's files into one account's folder and, as a separate job, clears a fixed
 * list of items once. A move takes migrate.lock, then runMove goes through the journal, a counted
 * backup, the item moves, the settings split, the import hook and the marker. The journal records
 * the account and whether the backup is complete, and an item no longer in its old place counts as
 * moved, so a repeated run goes on where the last one stopped. The clean-up uses the same lock but
 * its own marker. The two callbacks in hooks() are shared by all callers under their own mutex.
 */
#include "Foundation/AccountFolders.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/JsonFiles.h"
#include "Foundation/SignIn.h"

#include <mutex>
#include <set>

namespace
{
// 120000 ms is 120 s. The wait happens on the caller's thread.
constexpr int migrateLockWaitMs = 120000;
// Used both to name a new backup folder and to recognise one before it is deleted. With another
// prefix, a path already in a journal would no longer be recognised and an unfinished backup would
// start in a new folder.
constexpr const char* backupPrefix = "before-0.2.8-";

// Looked up in the old data folder and moved in this order. settings.json is not listed because
// splitSettings divides it by key instead of moving it whole.
const char* const oldDataItems[] = { "Builds", "Jobs", "Plugins", "Thumbs", "rights.json", "releases.json", "origins.json" };
// The SQLite database goes with its -wal and -shm companions: recent changes may still be only in
// the write-ahead log.
const char* const appDataItems[] = { "store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "model-cache.json",
                                     "published-drafts.json", "racks.json", "Presets", "PluginStore", "Agents", "Live",
                                     "directions-recent.json", "rights-migrated-1" };
// Top-level keys of the old settings.json that go to the app-wide settings file. A key not listed
// here goes to the account's settings.
const char* const appWideKeys[] = { "marketplace", "look", "uiSafeMode", "usage", "errors" };

// The lock guards both callbacks. They are copied out under it and called after it is released, so
// a callback may call the setters without a deadlock.
struct Hooks
{
    std::mutex lock;
    std::function<void()> importMovedRecords;
    std::function<void (const juce::String&)> observer;
};

// Built on first use, so a callback can be installed at any point of start-up.
Hooks& hooks()
{
    static Hooks h;
    return h;
}

// Call this only after the step's result is on disk: an observer may interrupt the move right
// here.
void stepDone (const juce::String& step)
{
    std::function<void (const juce::String&)> observer;
    {
        std::lock_guard<std::mutex> guard (hooks().lock);
        observer = hooks().observer;
    }
    if (observer)
        observer (step);
}

juce::File accountsFolder() { return appDataFolder().getChildFile ("accounts"); }
// Its presence overrides the finished marker: if both exist, the move is run again to its end.
juce::File journalFile()    { return accountsFolder().getChildFile ("migrating.json"); }
juce::File movedMarker()    { return accountsFolder().getChildFile ("migrated-v1"); }
juce::File renamedMarker()  { return accountsFolder().getChildFile ("renamed-v1"); }
juce::File backupsFolder()  { return appDataFolder().getChildFile ("backups"); }

juce::String localTime() { return juce::Time::getCurrentTime().toISO8601 (true); }

// Present in its place, also as a link whose target is gone.
bool isPresent (const juce::File& item)
{
    // exists() looks at a link's target, so a broken link alone would seem absent and its name
    // free.
    return item.exists() || FileUtil::isLink (item);
}

// isDirectory() follows links, so the link test is needed to keep the callers from walking into a
// linked folder.
bool isRealFolder (const juce::File& item)
{
    return ! FileUtil::isLink (item) && item.isDirectory();
}

// One level only, hidden entries included. Callers recurse themselves so that they can test each
// child for a link first.
juce::Array<juce::File> childrenOf (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
}

bool deleteTree (const juce::File& item)
{
    // A link is removed as a link and its target stays. An item that is already gone counts as
    // deleted.
    if (FileUtil::isLink (item) || ! item.isDirectory())
        return item.deleteFile() || ! isPresent (item);
    // The false keeps the recursive deletion from following links inside the tree.
    return item.deleteRecursively (false);
}

// The journal's backup folder only when it is ours: a direct child of backups named before-0.2.8-*.
bool isOwnBackupFolder (const juce::File& folder)
{
    // makeBackup deletes the folder this accepts, so a journal path outside backups, the bare
    // prefix without a suffix, or a link must be refused.
    return folder.getParentDirectory() == backupsFolder()
        && folder.getFileName().startsWith (backupPrefix)
        && folder.getFileName().length() > juce::String (backupPrefix).length()
        && ! FileUtil::isLink (folder) && ! FileUtil::isLink (backupsFolder());
}

juce::File newBackupFolder()
{
    // The stamp has whole seconds, so two backups in one second would clash: the second gets "-2"
    // at its end, the next "-3".
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y-%m-%d-%H%M%S");
    auto folder = backupsFolder().getChildFile (backupPrefix + stamp);
    for (int n = 2; isPresent (folder); ++n)
        folder = backupsFolder().getChildFile (backupPrefix + stamp + "-" + juce::String (n));
    return folder;
}

//==================================================================================================
// Counting and copying trees; links are never followed and never counted.
struct Tally
{
    // Equal tallies mean the same number of regular files and the same sum of bytes; contents are
    // not compared. Folders add nothing.
    int64_t files = 0;
    int64_t bytes = 0;
    bool operator== (const Tally& other) const { return files == other.files && bytes == other.bytes; }
};

// Adds to the tally without resetting it, so makeBackup can sum many sources into one.
void countTree (const juce::File& item, Tally& tally)
{
    if (FileUtil::isLink (item))
        return;
    if (item.isDirectory())
    {
        for (const auto& child : childrenOf (item))
            countTree (child, tally);
        return;
    }
    FileStat stat;
    // Sockets, pipes and the like are left out here just as copyTree leaves them out. The two must
    // skip the same things or a complete copy would fail the comparison.
    if (FileUtil::statPath (item, stat) && stat.regular)
    {
        ++tally.files;
        tally.bytes += static_cast<int64_t> (stat.size);
    }
}

// Copies files and folders one by one, skipping links and anything that is neither.
bool copyTree (const juce::File& from, const juce::File& to)
{
    // A skipped link is a success, not a failure, because countTree does not count it either.
    if (FileUtil::isLink (from))
        return true;
    if (from.isDirectory())
    {
        if (! to.isDirectory() && ! to.createDirectory())
            return false;
        bool ok = true;
        // The copy stands before "&& ok" so that the remaining children are still copied after one
        // fails.
        for (const auto& child : childrenOf (from))
            ok = copyTree (child, to.getChildFile (child.getFileName())) && ok;
        return ok;
    }
    FileStat stat;
    if (! FileUtil::statPath (from, stat) || ! stat.regular)
        return true;
    return from.copyFileTo (to);
}

//==================================================================================================
// One item move. A copy (when a rename is not possible) is made under a hidden name and renamed
// into place only when complete, so a destination that exists is always whole.
juce::File partialCopyOf (const juce::File& destination)
{
    // For "racks.json" this is ".racks.json.moving" in the same folder, so the last rename stays
    // within one file system.
    return destination.getSiblingFile ("." + destination.getFileName() + ".moving");
}

// Copies, compares the tallies, renames, and only then deletes the source. If that last deletion
// fails the result is false although the destination is complete; a later moveItem then finds the
// destination present and deals with the leftover source.
bool copyIntoPlace (const juce::File& source, const juce::File& destination)
{
    const auto partial = partialCopyOf (destination);
    deleteTree (partial);
    Tally a, b;
    countTree (source, a);
    const bool copied = copyTree (source, partial);
    countTree (partial, b);
    if (! copied || ! (a == b) || ! FileUtil::moveFile (partial, destination))
    {
        deleteTree (partial);
        return false;
    }
    return deleteTree (source);
}

// Moves one file, link or folder and merges folders that exist on both sides. If Presets exists in
// both places with a.json in both and b.json only in the old one, the old a.json is deleted,
// b.json is moved, and the emptied old folder is removed.
bool moveItem (const juce::File& source, const juce::File& destination)
{
    deleteTree (partialCopyOf (destination));  // left by an interrupted copy

    // Nothing to move is a success: this is what lets an interrupted move be repeated from the
    // first item.
    if (! isPresent (source))
        return true;

    if (! isRealFolder (source))
    {
        if (isPresent (destination))
            return deleteTree (source);  // the account's copy wins
        if (! destination.getParentDirectory().createDirectory())
            return false;
        if (FileUtil::moveFile (source, destination))
            return true;
        // A link is never copied: copyTree would skip it and leave no partial copy to rename.
        return ! FileUtil::isLink (source) && copyIntoPlace (source, destination);
    }

    if (isPresent (destination))
    {
        // A folder cannot be merged into a file or a link, so the move stops here with the source
        // still in place.
        if (! isRealFolder (destination))
            return false;
        bool ok = true;
        for (const auto& child : childrenOf (source))
            ok = moveItem (child, destination.getChildFile (child.getFileName())) && ok;
        // The source folder goes only when every child has moved; otherwise it keeps what is left
        // for the next run.
        return ok && deleteTree (source);
    }

    if (! destination.getParentDirectory().createDirectory())
        return false;
    // The rename is tried first because it is one step; the copy is for places a rename cannot
    // reach, such as another file system.
    return FileUtil::moveFile (source, destination) || copyIntoPlace (source, destination);
}

//==================================================================================================
// Collects the account names the old layout records (lowercase, trimmed, cut at "|" and to 40).
void addName (std::set<juce::String>& names, const juce::var& value)
{
    // A missing property is not a string, so records without an account name add nothing.
    if (! value.isString())
        return;
    // "Ann|7" becomes "ann". Text that starts with "|" is cut to nothing and is not added.
    auto name = value.toString().toLowerCase().trim().upToFirstOccurrenceOf ("|", false, false).substring (0, 40);
    if (name.isNotEmpty())
        names.insert (name);
}

void addNamesOfArray (std::set<juce::String>& names, const juce::var& object, const char* key)
{
    // The pointer stays valid after the temporary value is gone, because the object still holds
    // the array. A missing key or another type gives null and no names.
    if (auto* array = object.getProperty (key, {}).getArray())
        for (const auto& element : *array)
            addName (names, element.getProperty ("account", {}));
}

// The set drops duplicates, so its size is the number of different names found, which
// oldLayoutFitsAccount relies on.
std::set<juce::String> recordedAccountNames()
{
    std::set<juce::String> names;
    const auto app = appDataFolder();
    addName (names, JsonFiles::readObject (app.getChildFile ("model-cache.json")).getProperty ("key", {}));

    const auto racks = JsonFiles::readObject (app.getChildFile ("racks.json"));
    addNamesOfArray (names, racks, "racks");
    addNamesOfArray (names, racks, "gone");

    if (isRealFolder (app.getChildFile ("Presets")))
        for (const auto& file : app.getChildFile ("Presets").findChildFiles (juce::File::findFiles, false, "*.json"))
            addNamesOfArray (names, JsonFiles::readObject (file), "presets");

    const auto jobs = AccountFolders::oldDataFolder().getChildFile ("Jobs");
    if (isRealFolder (jobs))
        for (const auto& file : jobs.findChildFiles (juce::File::findFiles, false, "*.json"))
            addName (names, JsonFiles::readObject (file).getProperty ("account", {}));
    return names;
}

//==================================================================================================
juce::var readJournal()
{
    // With no readable journal an empty object is returned, so callers can take its DynamicObject
    // and set properties without a null check.
    auto journal = JsonFiles::readObject (journalFile());
    return journal.isObject() ? journal : juce::var (new juce::DynamicObject());
}

// On false the caller must stop: going on would do work that the next start knows nothing about.
bool writeJournal (const juce::var& journal)
{
    if (JsonFiles::writeJsonFile (journalFile(), journal))
        return true;
    juce::Logger::writeToLog ("orvek: could not write " + journalFile().getFullPathName());
    return false;
}

struct Source
{
    juce::File from;
    juce::String backupPath;  // relative to the backup folder
};

// Lists what is copied, including settings.json, which is changed later although it is not moved
// as an item. The Documents and Library prefixes keep the two origins apart in the backup.
std::vector<Source> backupSources()
{
    std::vector<Source> sources;
    const auto old = AccountFolders::oldDataFolder();
    for (auto* item : oldDataItems)
        sources.push_back ({ old.getChildFile (item), juce::String ("Documents/") + item });
    sources.push_back ({ old.getChildFile ("settings.json"), "Documents/settings.json" });
    for (auto* item : appDataItems)
        sources.push_back ({ appDataFolder().getChildFile (item), juce::String ("Library/") + item });
    return sources;
}

// Step 3: the verified backup, recorded in the journal. Empty text when done.
juce::String makeBackup (juce::var& journal)
{
    auto* j = journal.getDynamicObject();
    auto backup = juce::File (journal.getProperty ("backup", {}).toString());
    // An unfinished backup named by the journal is started over in its own folder, so repeated
    // interruptions do not pile up partial copies.
    if (! juce::File::isAbsolutePath (journal.getProperty ("backup", {}).toString()) || ! isOwnBackupFolder (backup))
        backup = newBackupFolder();

    // Files left by an earlier attempt would be counted with the new copies and spoil the
    // comparison.
    deleteTree (backup);
    FileUtil::createPrivateFolderPath (backupsFolder());
    if (! FileUtil::createPrivateFolder (backup))
        return "the backup folder could not be made";
    // The path is recorded before the first file is copied, so that an interrupted backup can be
    // found again.
    j->setProperty ("backup", backup.getFullPathName());
    if (! writeJournal (journal))
        return "the move's journal could not be written";
    stepDone ("journal");

    bool copied = true;
    Tally sources;
    for (const auto& source : backupSources())
    {
        if (! isPresent (source.from))
            continue;
        countTree (source.from, sources);
        const auto target = backup.getChildFile (source.backupPath);
        // "&& copied" comes last so that each source is still tried after a failure, which lets
        // the message report how many files arrived.
        copied = target.getParentDirectory().createDirectory() && copyTree (source.from, target) && copied;
        stepDone ("backup " + source.backupPath);
    }

    Tally copies;
    countTree (backup, copies);
    // With 13 files in the sources and 12 in the backup this returns "12 of 13 files". Up to here
    // the sources were only read, and backupDone stays unset, so the next attempt copies
    // everything again.
    if (! copied || ! (copies == sources))
        return "the backup copy did not complete (" + juce::String (copies.files) + " of "
             + juce::String (sources.files) + " files): nothing was moved";

    // From here on later runs skip the backup. They must: once items have moved, a new backup
    // would delete this one and lack the moved files.
    j->setProperty ("backupDone", true);
    j->setProperty ("files", (juce::int64) copies.files);
    j->setProperty ("bytes", (juce::int64) copies.bytes);
    if (! writeJournal (journal))
        return "the move's journal could not be written";
    stepDone ("backupDone");
    return {};
}

bool isAppWide (const juce::String& key)
{
    for (auto* k : appWideKeys)
        if (key == k)
            return true;
    return false;
}

// The empty object lets splitSettings add keys to a settings file that does not exist yet.
juce::var objectOrEmpty (const juce::File& file)
{
    auto value = JsonFiles::readObject (file);
    return value.isObject() ? value : juce::var (new juce::DynamicObject());
}

// Step 6: the old settings.json split between the two settings files; deleted once both are written.
bool splitSettings (const juce::File& accountFolder)
{
    const auto oldSettings = AccountFolders::oldDataFolder().getChildFile ("settings.json");
    // No old file means there is nothing to split, or an earlier run already did it.
    if (! isPresent (oldSettings))
        return true;

    auto appSettings = objectOrEmpty (appDataFolder().getChildFile ("settings.json"));
    auto accountSettings = objectOrEmpty (accountFolder.getChildFile ("settings.json"));
    const auto old = JsonFiles::readObject (oldSettings);
    if (auto* o = old.getDynamicObject())
        for (const auto& property : o->getProperties())
        {
            auto& target = isAppWide (property.name.toString()) ? appSettings : accountSettings;
            // A value already in the new file wins, so a repeated run does not overwrite settings
            // written since the first one.
            if (! target.getDynamicObject()->hasProperty (property.name))
                target.getDynamicObject()->setProperty (property.name, property.value);
        }

    // The order matters: the old file is deleted only when both writes succeeded, so after a
    // failure the split can be done again from it.
    return JsonFiles::writeJsonFile (appDataFolder().getChildFile ("settings.json"), appSettings)
        && JsonFiles::writeJsonFile (accountFolder.getChildFile ("settings.json"), accountSettings)
        && oldSettings.deleteFile();
}

// The move itself, under migrate.lock.
juce::String runMove (const juce::String& id)
{
    // A journal next to the marker means the last run stopped before its end, so the run is
    // repeated.
    if (movedMarker().existsAsFile() && ! isPresent (journalFile()))
        return {};

    auto journal = readJournal();
    auto* j = journal.getDynamicObject();
    const auto named = journal.getProperty ("account", {}).toString();
    // Items may already lie in the other account's folder; going on would divide one old layout
    // between two accounts.
    if (named.isNotEmpty() && named != id)
        return "a move for another account is not finished";
    if (named.isEmpty())
    {
        // The account is on disk before anything else happens, so finishPendingMove knows whose
        // move to finish.
        j->setProperty ("account", id);
        j->setProperty ("started", localTime());
        if (! writeJournal (journal))
            return "the move's journal could not be written";
    }

    if (! static_cast<bool> (journal.getProperty ("backupDone", false)))
    {
        const auto error = makeBackup (journal);
        if (error.isNotEmpty())
            return error;
    }

    const auto accountFolder = accountsFolder().getChildFile (id);
    FileUtil::createPrivateFolderPath (accountFolder);
    FileUtil::makeFolderPrivate (accountFolder);

    const auto old = AccountFolders::oldDataFolder();
    juce::StringArray skipped;
    // Stops at the first item that fails and returns its name; items already moved stay moved. The
    // journal remains, and the next run passes over them as absent.
    auto moveAll = [&] (const juce::File& from, const char* const* items, size_t count) -> juce::String
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto source = from.getChildFile (items[i]);
            // A link in place of an item could point anywhere: it stays where it is.
            if (FileUtil::isLink (source))
            {
                skipped.add (source.getFullPathName());
                continue;
            }
            if (! moveItem (source, accountFolder.getChildFile (items[i])))
                return juce::String ("could not move ") + items[i];
            stepDone (juce::String ("moved ") + items[i]);
        }
        return {};
    };

    auto error = moveAll (old, oldDataItems, std::size (oldDataItems));
    if (error.isEmpty())
        error = moveAll (appDataFolder(), appDataItems, std::size (appDataItems));
    if (error.isNotEmpty())
        return error;

    if (! splitSettings (accountFolder))
        return "could not move settings.json";
    stepDone ("settings");

    // The import works on the resident account's folder, so it is left out when the files went to
    // another account.
    if (Account::currentId() == id)
    {
        std::function<void()> importMoved;
        {
            std::lock_guard<std::mutex> guard (hooks().lock);
            importMoved = hooks().importMovedRecords;
        }
        if (importMoved)
            importMoved();
        stepDone ("imported");
    }

    auto marker = juce::var (new juce::DynamicObject());
    marker.getDynamicObject()->setProperty ("account", id);
    marker.getDynamicObject()->setProperty ("at", localTime());
    marker.getDynamicObject()->setProperty ("backup", journal.getProperty ("backup", {}));
    marker.getDynamicObject()->setProperty ("files", journal.getProperty ("files", 0));
    if (! skipped.isEmpty())
        marker.getDynamicObject()->setProperty ("skipped", skipped);
    // The marker is written before the journal is deleted. If the run stops between the two, both
    // exist and the move is repeated; in the other order neither would exist and the move would
    // look as if it had never run.
    if (! JsonFiles::writeJsonFile (movedMarker(), marker))
        return "could not write " + movedMarker().getFileName();
    stepDone ("marker");

    journalFile().deleteFile();
    old.getChildFile ("Locks").deleteRecursively (false);
    old.getChildFile (".DS_Store").deleteFile();
    // The old folder is removed only when empty, so unlisted files and skipped links keep it in
    // place.
    if (isRealFolder (old) && childrenOf (old).isEmpty())
        old.deleteFile();

    for (const auto& s : skipped)
        juce::Logger::writeToLog ("orvek: left in place (a link): " + s);
    juce::Logger::writeToLog ("orvek: the old layout moved into its account's folder (backup: "
                              + journal.getProperty ("backup", {}).toString() + ")");
    return {};
}

// Creates the folders first, since the lock and the journal live in them. Callers hold the lock in
// a local variable for as long as they work on the files.
bool prepareAndLock (FileLock& lock)
{
    FileUtil::createPrivateFolderPath (appDataFolder());
    FileUtil::makeFolderPrivate (appDataFolder());
    FileUtil::createPrivateFolderPath (accountsFolder());
    FileUtil::makeFolderPrivate (accountsFolder());
    return FileLock::acquire (lock, appDataFolder().getChildFile ("Locks/migrate.lock"), migrateLockWaitMs);
}

// Properties removed from each draft's session.json; the other properties stay as they are.
const char* const draftServiceKeys[] = { "serverDraft", "wc", "plugin", "sitePluginId", "syncRev", "syncPrint",
                                         "syncClaim", "syncMine", "syncTaken", "syncConflict", "syncGone", "syncPublished" };

// Goes through the direct subfolders of Builds and passes over links, so a session.json outside
// the tree is not rewritten. A file is written only if something in it changed.
void removeServiceLinks (const juce::File& builds)
{
    if (! isRealFolder (builds))
        return;
    for (const auto& folder : builds.findChildFiles (juce::File::findDirectories, false, "*"))
    {
        const auto file = folder.getChildFile ("session.json");
        if (FileUtil::isLink (folder))
            continue;
        auto session = JsonFiles::readObject (file);
        auto* o = session.getDynamicObject();
        if (o == nullptr)
            continue;
        bool changed = false;
        for (auto* key : draftServiceKeys)
            if (o->hasProperty (key))
            {
                o->removeProperty (key);
                changed = true;
            }
        // A draft of kind "edit" becomes "new", because the properties removed above no longer tie
        // it to anything.
        if (o->getProperty ("kind").toString() == "edit")
        {
            o->setProperty ("kind", "new");
            changed = true;
        }
        if (changed && ! JsonFiles::writeJsonFile (file, session))
            juce::Logger::writeToLog ("orvek: could not write " + file.getFullPathName());
    }
}
}

namespace AccountFolders
{
juce::File oldDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("orvek");
}

bool hasOldLayout()
{
    // The marker decides before the items do, so a file that later appears under an old name does
    // not start a second move.
    if (movedMarker().existsAsFile())
        return false;
    for (auto* item : oldDataItems)
        if (isPresent (oldDataFolder().getChildFile (item)))
            return true;
    for (auto* item : appDataItems)
        if (isPresent (appDataFolder().getChildFile (item)))
            return true;
    return oldDataFolder().getChildFile ("settings.json").existsAsFile();
}

bool oldLayoutFitsAccount (const juce::String& handle)
{
    const auto names = recordedAccountNames();
    if (names.empty())
        return true;
    // With only "ann" recorded, the handle " Ann " fits and "bob" does not. With both "ann" and
    // "bob" recorded, no handle fits.
    return names.size() == 1 && *names.begin() == handle.trim().toLowerCase();
}

juce::String moveOldLayout (const juce::String& accountId)
{
    // The id becomes a folder name under accounts, so it is checked before a path is built from
    // it.
    if (! Account::isValidId (accountId))
        return "not an account id";

    FileLock lock;
    if (! prepareAndLock (lock))
        return "another process is moving the old layout";
    return runMove (accountId);
}

void moveOldLayoutAfterSignIn (const juce::String& accountId, const juce::String& handle, bool fromOldLayout)
{
    // fromOldLayout stands in for the name comparison: a sign-in record that came from the old
    // layout already ties it to this account.
    if (! hasOldLayout() || ! (fromOldLayout || oldLayoutFitsAccount (handle)))
        return;
    const auto error = moveOldLayout (accountId);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("orvek: the old layout did not move: " + error);
}

void finishPendingMove()
{
    // The usual case after a finished move: it returns without creating folders or waiting for the
    // lock.
    if (movedMarker().existsAsFile() && ! isPresent (journalFile()))
        return;

    FileLock lock;
    if (! prepareAndLock (lock))
    {
        juce::Logger::writeToLog ("orvek: another process holds the old layout's lock: its move is finished later");
        return;
    }

    // Read only once the lock is held, because another process may have finished the move during
    // the wait.
    const auto named = readJournal().getProperty ("account", {}).toString();
    if (Account::isValidId (named))
    {
        // Done before runMove, which runs the import only for the resident account. An account
        // that is already resident is not replaced.
        if (! Account::hasAccount())
            Account::setResident (named, Account::moveFinished);
        const auto error = runMove (named);
        if (error.isNotEmpty())
            juce::Logger::writeToLog ("orvek: the old layout did not move: " + error);
        return;
    }

    if (movedMarker().existsAsFile())
        return;

    // The app-data folder is looked at first. Once its record has become the pending one, the
    // record in the old data folder is not carried over but only deleted.
    for (const auto& oldAuth : { appDataFolder().getChildFile ("auth.json"), oldDataFolder().getChildFile ("auth.json") })
    {
        if (! isPresent (oldAuth))
            continue;
        const juce::ScopedLock authGuard (Account::authLock());
        // A pending record or a resident account is newer than the old record and must not be
        // replaced by it.
        if (! isPresent (Account::pendingAuthFile()) && ! Account::hasAccount())
        {
            auto record = JsonFiles::readObject (oldAuth);
            if (record.isObject())
            {
                record.getDynamicObject()->setProperty ("fromOldLayout", true);
                if (! JsonFiles::writeJsonFile (Account::pendingAuthFile(), record))
                    juce::Logger::writeToLog ("orvek: could not write " + Account::pendingAuthFile().getFullPathName());
            }
        }
        deleteTree (oldAuth);
    }
}

void clearSealedAfterRename()
{
    if (renamedMarker().existsAsFile())
        return;

    FileLock lock;
    if (! prepareAndLock (lock))
    {
        juce::Logger::writeToLog ("orvek: another process holds the old layout's lock: the clean-up after the rename waits");
        return;
    }
    // Asked again under the lock: another process may have done the clean-up while this one
    // waited.
    if (renamedMarker().existsAsFile())
        return;

    // The marker first: a clean-up that could not be recorded would run again at every start.
    const auto marker = localTime() + "\r\n";
    // Reading the text back also catches a write that reported success but left other or shorter
    // content.
    if (! JsonFiles::writeTextFile (renamedMarker(), marker) || renamedMarker().loadFileAsString() != marker)
    {
        juce::Logger::writeToLog ("orvek: could not write " + renamedMarker().getFullPathName() + ": nothing was cleared");
        return;
    }

    const auto app = appDataFolder();
    // Only the listed items go. racks.json, Presets and PluginStore, for example, are not listed
    // and stay.
    for (auto* item : { "UI", "takedowns.json", "UserFiles", "signouts", "Toolchain/clang-22.1.6-wasm-1", "auth.json",
                        "store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "model-cache.json", "published-drafts.json",
                        "rights-migrated-1", "Live" })
        deleteTree (app.getChildFile (item));

    const auto old = oldDataFolder();
    if (isRealFolder (old))
    {
        for (auto* item : { "auth.json", "Jobs", "rights.json", "releases.json" })
            deleteTree (old.getChildFile (item));
        // Drafts in Builds are kept and lose only their service properties.
        removeServiceLinks (old.getChildFile ("Builds"));
    }

    deleteTree (Account::pendingAuthFile());

    // Goes through every account folder on the computer, not just the resident one. Other folders
    // under accounts are recognised by isValidId and left alone.
    for (const auto& folder : accountsFolder().findChildFiles (juce::File::findDirectories, false, "*"))
    {
        if (! Account::isValidId (folder.getFileName()) || FileUtil::isLink (folder))
            continue;
        for (auto* item : { "auth.json", "store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "model-cache.json",
                            "rights.json", "rights-migrated-1", "releases.json", "published-drafts.json",
                            "draft-clocks.json", "Jobs", "Live" })
            deleteTree (folder.getChildFile (item));
        removeServiceLinks (folder.getChildFile ("Builds"));
    }

    juce::Logger::writeToLog ("orvek: data sealed before the rename was cleared; sign in again (own drafts kept)");
}

// Replaces the earlier callback; an empty function turns the import off. A move that has already
// copied the old one still calls it.
void setMovedRecordsImport (std::function<void()> importMovedRecords)
{
    std::lock_guard<std::mutex> guard (hooks().lock);
    hooks().importMovedRecords = std::move (importMovedRecords);
}

// Takes effect from the next step on, since stepDone fetches the observer anew each time.
void setStepObserver (std::function<void (const juce::String&)> observer)
{
    std::lock_guard<std::mutex> guard (hooks().lock);
    hooks().observer = std::move (observer);
}
}
