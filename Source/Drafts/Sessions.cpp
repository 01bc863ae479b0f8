/*
 * Keeps sessions as pairs: a folder under the builds folder named by a 12-character id, and a
 * record in Store under that id. Creation picks an unused id, makes the folder, fills it from a
 * package if there is one, and writes the record last. Record calls turn the folder into its id
 * through idOf, so a folder elsewhere or oddly named counts as no session. Listing joins Store's
 * records with one read of the builds folder, and the page list adds facts from each session's
 * newest package, cached for the whole process.
 */
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"
#include "Platform/FileSystem.h"
#include "Stores/StoreRecords.h"

#include <map>
#include <mutex>
#include <set>

namespace
{
    // newId draws from these 36 characters and isId accepts no others. The 36 and 252 in newId
    // depend on this length, so all three must change together.
    const char* const idAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int idLength = 12;
    constexpr int maxOldNameLength = 255;
    constexpr int maxLockStemLength = 80;
    constexpr juce::int64 maxUnpackedEntryBytes = 16777216;
    constexpr int unpackBufferBytes = 16384;
    constexpr size_t maxCachedPackages = 512;

    juce::int64 nowMs() { return juce::Time::currentTimeMillis(); }

    /** The names of the real folders (not links, not files) in the folder, from one read of it. */
    std::set<juce::String> realFolderNames (const juce::File& folder)
    {
        // Stays empty when the folder cannot be read, so listAll and allFolders then report no
        // sessions rather than an error.
        std::set<juce::String> names;
        std::vector<FolderEntry> entries;
        if (Platform::readFolder (folder.getFullPathName().toRawUTF8(), entries))
            for (const auto& entry : entries)
                if (entry.stat.folder)
                    names.insert (juce::String::fromUTF8 (entry.name.c_str()));
        return names;
    }

    // The returned var owns the object by reference count. No times or log are set here; stampNew
    // adds them.
    juce::var newMeta (const juce::String& kind, const juce::String& title)
    {
        auto* meta = new juce::DynamicObject();
        meta->setProperty ("kind", kind);
        meta->setProperty ("state", "open");
        meta->setProperty ("title", title);
        return juce::var (meta);
    }

    // The var must already hold an object, as the pointer is used unchecked. One clock reading
    // serves both times, so a new record has created equal to updated, in milliseconds.
    void stampNew (juce::var& meta)
    {
        const auto now = nowMs();
        meta.getDynamicObject()->setProperty ("created", now);
        meta.getDynamicObject()->setProperty ("updated", now);
        meta.getDynamicObject()->setProperty ("log", juce::Array<juce::var>());
    }

    juce::String typeOf (const Package& package)
    {
        return package.isInstrument ? "instrument" : "effect";
    }

    /** An entry of a package that is unpacked into a new session. */
    bool isUnpackedEntry (const juce::String& name)
    {
        // Two dots are refused anywhere, so even "a..b.txt" is left out. Names ending in a slash
        // are folder entries, which unpackInto makes as parents of their files instead. dsp.wasm
        // is skipped at the top level only: "lib/dsp.wasm" would be unpacked.
        return ! (name.contains ("..") || name.startsWithChar ('/') || name.endsWithChar ('/')
                  || name.containsChar ('\\') || name == "dsp.wasm");
    }

    // Entries that are refused or cannot be opened are passed over without a report, so the caller
    // learns nothing about a partly filled folder.
    void unpackInto (const juce::MemoryBlock& bytes, const juce::File& folder)
    {
        // The stream reads the caller's block without copying it, so the bytes must outlive the
        // zip reader.
        juce::MemoryInputStream input (bytes, false);
        juce::ZipFile zip (input);
        for (int i = 0; i < zip.getNumEntries(); ++i)
        {
            const auto* entry = zip.getEntry (i);
            if (entry == nullptr || ! isUnpackedEntry (entry->filename))
                continue;
            std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
            if (stream == nullptr)
                continue;
            const auto target = folder.getChildFile (entry->filename);
            target.getParentDirectory().createDirectory();
            // A FileOutputStream opened on an existing file writes at its end. Deleting first
            // makes a repeated entry name replace the earlier content instead of adding to it.
            target.deleteFile();
            juce::FileOutputStream out (target, unpackBufferBytes);
            // The stated size is clamped to 0 to 16 MB because a negative limit would tell JUCE to
            // copy until the stream ends. A larger entry is cut at the limit.
            if (out.openedOk())
                out.writeFromInputStream (*stream, juce::jlimit<juce::int64> (0, maxUnpackedEntryBytes, entry->uncompressedSize));
        }
    }

    /** Walks the folder for "*.orvek" files without following links, one read of each folder with
        its entries' records; times in whole seconds. */
    void findPackages (const juce::File& folder, juce::File& newest, juce::int64& newestTime, bool& found)
    {
        std::vector<FolderEntry> entries;
        if (! Platform::readFolder (folder.getFullPathName().toRawUTF8(), entries))
            return;
        for (const auto& entry : entries)
        {
            // Must come before the folder test, so that a link to a folder is never descended
            // into, which could loop or leave the session.
            if (entry.stat.link)
                continue;
            const auto name = juce::String::fromUTF8 (entry.name.c_str());
            if (entry.stat.folder)
            {
                findPackages (folder.getChildFile (name), newest, newestTime, found);
                continue;
            }
            if (! name.endsWith (".orvek"))
                continue;
            // Integer division drops the fraction before scaling: 5900000000 becomes 5, then 5000.
            // Packages written within the same second therefore tie.
            const auto time = (juce::int64) (entry.stat.lastWrite / 1000000000) * 1000;
            // found lets the first package in whatever its time, even 0. With >=, a tie goes to
            // the package met later in the walk.
            if (! found || time >= newestTime)
            {
                newest = folder.getChildFile (name);
                newestTime = time;
                found = true;
            }
        }
    }

    /** What the page list shows of a package, remembered by path, size and modification time. */
    struct PackageFacts
    {
        juce::int64 size = -1;
        juce::int64 modified = 0;
        bool reads = false;
        juce::String name, sha, type;
    };

    // Gives the facts from the cache while path, size and modification time all match, and
    // otherwise reads the package. A file that is too large or unreadable is remembered too, with
    // reads false, so it is not parsed again until it changes.
    PackageFacts factsOf (const juce::File& file)
    {
        static std::mutex lock;
        static std::map<juce::String, PackageFacts> cache;

        const auto size = file.getSize();
        const auto modified = file.getLastModificationTime().toMilliseconds();
        const auto path = file.getFullPathName();
        {
            // The lock covers the lookup alone and is released while the file is read and parsed,
            // so one slow package does not hold up other threads. Two threads may parse the same
            // file at once; the later one stores over the earlier.
            std::lock_guard<std::mutex> guard (lock);
            const auto found = cache.find (path);
            if (found != cache.end() && found->second.size == size && found->second.modified == modified)
                return found->second;
        }

        PackageFacts facts;
        facts.size = size;
        facts.modified = modified;
        juce::MemoryBlock bytes;
        juce::String error;
        if (size <= (juce::int64) PackageReader::maxPackageBytes && file.loadFileAsData (bytes))
            if (auto package = PackageReader::readPackage (bytes, error))
            {
                facts.reads = true;
                facts.name = package->name;
                facts.sha = package->sha;
                facts.type = typeOf (*package);
            }

        std::lock_guard<std::mutex> guard (lock);
        // Bounds the memory by emptying the whole map at 512 entries; it refills as packages are
        // asked for. Entries are not aged one by one.
        if (cache.size() >= maxCachedPackages)
            cache.clear();
        cache[path] = facts;
        return facts;
    }

    // A "new" session ignores its stored title and shows the built package's name, or "new plugin"
    // before a build. Other kinds show the stored title unless it is empty or starts with
    // "Building": "Building 2" with a package named "Glow" shows "Glow".
    juce::String pageTitle (const juce::var& meta, const juce::String& kind, bool built, const PackageFacts& facts)
    {
        if (kind == "new")
            return facts.name.isNotEmpty() && built ? facts.name : juce::String ("new plugin");
        const auto title = meta["title"].toString();
        if (title.isEmpty() || title.startsWith ("Building"))
            return facts.name.isNotEmpty() ? facts.name : juce::String ("untitled plugin");
        return title;
    }

    // Returns a void var, leaving updatedOut alone, for a session with nothing to show;
    // listForPage tests for that.
    juce::var pageEntry (const juce::File& folder, const juce::var& meta, juce::int64& updatedOut)
    {
        const auto kind = JsonValues::isMissing (meta["kind"]) ? juce::String ("new") : meta["kind"].toString();
        const auto* log = meta["log"].getArray();
        const int messages = log != nullptr ? log->size() : 0;
        int said = 0;
        if (log != nullptr)
            for (const auto& entry : *log)
                said += entry["type"].toString() == "you" ? 1 : 0;

        const auto package = Sessions::newestPackage (folder);
        const bool hasPlugin = package.existsAsFile();
        // createFromPackage stores its source as original.orvek, so that name as the newest
        // package means nothing has been built since. A freshly opened package thus has hasPlugin
        // true and built false, and stays off the list until its log has an entry.
        const bool built = hasPlugin && ! package.getFileName().equalsIgnoreCase ("original.orvek");
        if (messages == 0 && ! built)
            return {};
        const auto facts = hasPlugin ? factsOf (package) : PackageFacts();

        auto number = [] (const juce::var& v) { return (juce::int64) v; };
        // Falls back from updated to created to 0, and created below falls back to updated, so a
        // record with just one of the times shows it for both.
        const juce::int64 updated = ! JsonValues::isMissing (meta["updated"]) ? number (meta["updated"])
                                  : ! JsonValues::isMissing (meta["created"]) ? number (meta["created"]) : 0;
        const juce::int64 created = ! JsonValues::isMissing (meta["created"]) ? number (meta["created"]) : updated;
        const auto type = meta["type"].toString();

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", folder.getFileName());
        entry->setProperty ("title", pageTitle (meta, kind, built, facts));
        entry->setProperty ("kind", kind);
        // The record's own type wins when it is one of the two known words. Otherwise the package
        // decides, and if that could not be read the key is left out.
        if (type == "instrument" || type == "effect")
            entry->setProperty ("type", type);
        else if (facts.reads)
            entry->setProperty ("type", facts.type);
        entry->setProperty ("pluginId", meta["pluginId"]);
        entry->setProperty ("updated", updated);
        entry->setProperty ("created", created);
        entry->setProperty ("messages", messages);
        entry->setProperty ("said", said);
        entry->setProperty ("hasPlugin", hasPlugin);
        // A build counts as changed unless its hash is known and equals baseSha. An unreadable
        // package has an empty hash, so it counts as changed even when baseSha is empty too.
        entry->setProperty ("changes", built && ! (facts.sha.isNotEmpty() && facts.sha == meta["baseSha"].toString()));
        entry->setProperty ("building", JsonValues::isTrue (meta["building"]));
        entry->setProperty ("convImported", JsonValues::isTrue (meta["convImported"]));
        entry->setProperty ("convLast", meta["convLast"].toString().substring (0, 100));
        entry->setProperty ("onAccount", number (meta["serverDraft"]) > 0);
        entry->setProperty ("plugin", meta["plugin"].toString().substring (0, 40));
        entry->setProperty ("serverDraft", number (meta["serverDraft"]));
        entry->setProperty ("everPublished", meta.hasProperty ("sitePluginId") || kind == "edit");
        if (JsonValues::isObject (meta["copyOf"]))
            entry->setProperty ("copyOf", meta["copyOf"]);
        if (JsonValues::isTrue (meta["copyRefused"]))
            entry->setProperty ("copyRefused", true);
        updatedOut = updated;
        return juce::var (entry);
    }
}

//==============================================================================================
namespace Sessions
{
juce::File buildsFolder()
{
    return Account::folder().getChildFile ("Builds");
}

bool isId (const juce::String& text)
{
    return text.length() == idLength && text.containsOnly (idAlphabet);
}

// Works on the path alone, without asking whether the folder exists. That lets readMeta,
// deleteRecord and unlinkPackage reach a record whose folder is already gone.
juce::String idOf (const juce::File& folder)
{
    const auto name = folder.getFileName();
    if (folder.getParentDirectory() != buildsFolder() || ! isId (name))
        return {};
    return name;
}

bool isSessionFolder (const juce::File& folder)
{
    return folder.isDirectory() && idOf (folder).isNotEmpty();
}

// An invalid id gives an empty File, which isSessionFolder rejects, so results can be passed on
// unchecked.
juce::File folderOf (const juce::String& id)
{
    return isId (id) ? buildsFolder().getChildFile (id) : juce::File();
}

// Text already shaped like an id is returned without a lookup, so a result does not prove that the
// session exists. Anything else is looked up as an old name of at most 255 characters.
juce::String resolveId (const juce::String& text)
{
    if (isId (text))
        return text;
    if (text.isEmpty() || text.length() > maxOldNameLength)
        return {};
    const auto id = Store::findSessionByOldName (text);
    return isId (id) ? id : juce::String();
}

// Needs both halves: a folder without a record, or a record without a folder, is not an existing
// session.
bool exists (const juce::File& folder)
{
    return isSessionFolder (folder) && Store::hasSession (idOf (folder));
}

juce::String newId()
{
    for (;;)
    {
        juce::String id;
        while (id.length() < idLength)
        {
            uint8_t block[32];
            Crypto::randomBytes (block, sizeof (block));
            // 252 is 7 times 36, so bytes below it spread evenly over the alphabet. The values 252
            // to 255 would map to a, b, c and d again and favour them, so they are dropped and
            // another block is drawn if needed.
            for (auto b : block)
                if (b < 252 && id.length() < idLength)
                    id << juce::String::charToString ((juce::juce_wchar) idAlphabet[b % 36]);
        }
        // A link is tested separately because one whose target is missing may not count as
        // existing. The id is not reserved here; the caller claims it by creating the folder.
        const auto folder = buildsFolder().getChildFile (id);
        if (! folder.exists() && ! FileUtil::isLink (folder) && ! Store::hasSession (id))
            return id;
    }
}

// Any type other than the two known words is left out of the record. The folder is returned
// whether or not the record was written; exists tells whether both are there.
juce::File createNew (const juce::String& type)
{
    buildsFolder().createDirectory();
    const auto folder = buildsFolder().getChildFile (newId());
    folder.createDirectory();

    auto meta = newMeta ("new", "New plugin");
    if (type == "instrument" || type == "effect")
        meta.getDynamicObject()->setProperty ("type", type);
    stampNew (meta);
    if (isSessionFolder (folder))
        juce::ignoreUnused (Store::writeSession (idOf (folder), meta));
    return folder;
}

juce::File createFromPackage (const juce::String& pluginId, const juce::File& packageFile, const juce::String& title)
{
    // Only a package the reader accepts is unpacked, so entry count and sizes are within its limits.
    juce::MemoryBlock bytes;
    juce::String error;
    // The size is tested before loading, so an oversized file is never brought into memory.
    if (FileUtil::isLink (packageFile) || packageFile.getSize() > (juce::int64) PackageReader::maxPackageBytes
        || ! packageFile.loadFileAsData (bytes))
        return {};
    const auto package = PackageReader::readPackage (bytes, error);
    if (package == nullptr)
        return {};

    buildsFolder().createDirectory();
    const auto folder = buildsFolder().getChildFile (newId());
    if (! folder.createDirectory())
        return {};
    // The untouched bytes are kept under the name pageEntry looks for. If they cannot be stored
    // the new folder is removed, so no half-made session stays behind.
    if (! folder.getChildFile ("original.orvek").replaceWithData (bytes.getData(), bytes.getSize()))
    {
        folder.deleteRecursively();
        return {};
    }
    unpackInto (bytes, folder);

    auto meta = newMeta ("edit", title);
    meta.getDynamicObject()->setProperty ("pluginId", pluginId);
    meta.getDynamicObject()->setProperty ("type", typeOf (*package));
    stampNew (meta);
    // The package is linked after its record is written, and only if that worked, so the link
    // never names a session that failed to be recorded.
    if (isSessionFolder (folder) && Store::writeSession (idOf (folder), meta) && pluginId.isNotEmpty())
        Store::setSessionPackage (pluginId, idOf (folder));
    return folder;
}

// Always gives an object, empty when there is no session or record, so callers can look up keys
// without a check. A missing record cannot be told from an empty one here; exists can.
juce::var readMeta (const juce::File& folder)
{
    const auto id = idOf (folder);
    if (id.isNotEmpty())
    {
        auto meta = Store::readSessionMeta (id);
        if (JsonValues::isObject (meta))
            return meta;
    }
    return juce::var (new juce::DynamicObject());
}

bool editMeta (const juce::File& folder, const std::function<bool (juce::DynamicObject&)>& change)
{
    return isSessionFolder (folder) && Store::updateSessionMeta (idOf (folder), change);
}

// Does nothing for a folder that is no session and drops the store's result. editMeta is the one
// that reports failure.
void writeMeta (const juce::File& folder, const juce::var& meta)
{
    if (isSessionFolder (folder))
        juce::ignoreUnused (Store::writeSession (idOf (folder), meta));
}

// Removes the record and leaves the folder on disk to the caller, which may delete it before or
// after.
bool deleteRecord (const juce::File& folder)
{
    const auto id = idOf (folder);
    return id.isNotEmpty() && Store::deleteSession (id);
}

std::vector<std::pair<juce::File, juce::var>> listAll()
{
    // One read of the builds folder tells its real folders (a link or a file is no session's).
    const auto builds = buildsFolder();
    const auto folders = realFolderNames (builds);
    std::vector<std::pair<juce::File, juce::var>> out;
    for (const auto& [id, meta] : Store::listSessions())
        if (isId (id) && folders.count (id) > 0)
            out.emplace_back (builds.getChildFile (id), meta);
    return out;
}

// Applies the same test as listAll but reads just the ids, for callers that do not need the
// records.
juce::Array<juce::File> allFolders()
{
    const auto builds = buildsFolder();
    const auto folders = realFolderNames (builds);
    juce::Array<juce::File> out;
    for (const auto& id : Store::listSessionIds())
        if (isId (id) && folders.count (id) > 0)
            out.add (builds.getChildFile (id));
    return out;
}

void linkPackage (const juce::String& pluginId, const juce::File& folder)
{
    if (pluginId.isNotEmpty() && isSessionFolder (folder))
        Store::setSessionPackage (pluginId, idOf (folder));
}

void unlinkPackage (const juce::File& folder)
{
    const auto id = idOf (folder);
    if (id.isNotEmpty())
        Store::clearSessionPackage (id);
}

// A linked session counts only while its folder is there and has manifest.json at the top;
// otherwise the answer is an empty File, as for an unlinked package.
juce::File folderForPackage (const juce::String& pluginId)
{
    const auto folder = folderOf (Store::findSessionByPackage (pluginId));
    if (isSessionFolder (folder) && folder.getChildFile ("manifest.json").existsAsFile())
        return folder;
    return {};
}

// Searches subfolders too, and original.orvek takes part like any other package, so an opened but
// unbuilt session gives that file.
juce::File newestPackage (const juce::File& folder)
{
    juce::File newest;
    juce::int64 newestTime = 0;
    bool found = false;
    if (folder.isDirectory())
        findPackages (folder, newest, newestTime, found);
    return found ? newest : juce::File();
}

// The readable stem loses other characters and stops at 80, so different names can share one; the
// hash over the whole name tells them apart. For "ab" it is 97 * 101 + 98 = 9895, giving
// "ab.26a7.work.lock" for purpose "work". Processes meet on the same file only if they compute the
// same name, so changing this breaks locking between them.
juce::File lockFile (const juce::File& folder, const juce::String& purpose)
{
    const auto name = folder.getFileName();
    juce::String stem;
    uint64_t hash = 0;
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        hash = hash * 101u + (uint64_t) c;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                          || c == '.' || c == '_' || c == '-' || c == ' ';
        if (allowed && stem.length() < maxLockStemLength)
            stem << juce::String::charToString (c);
    }
    char hex[24];
    std::snprintf (hex, sizeof (hex), "%llx", (unsigned long long) hash);
    return Account::locksFolder().getChildFile (stem + "." + juce::String (hex) + "." + purpose + ".lock");
}

// Takes the "work" lock and gives it straight back, so the answer holds for that moment and
// reserves nothing. Any negative handle reads as busy.
bool isBusyElsewhere (const juce::File& folder)
{
    const auto lock = lockFile (folder, "work");
    lock.getParentDirectory().createDirectory();
    const int handle = FileUtil::lockFile (lock, 0);
    if (handle < 0)
        return true;
    FileUtil::unlockFile (handle);
    return false;
}

juce::Array<juce::var> listForPage()
{
    std::vector<std::pair<juce::int64, juce::var>> entries;
    for (const auto& [folder, meta] : listAll())
    {
        // A record without a state counts as open, so it is still listed.
        const auto state = JsonValues::isMissing (meta["state"]) ? juce::String ("open") : meta["state"].toString();
        if (state != "open")
            continue;
        juce::int64 updated = 0;
        auto entry = pageEntry (folder, meta, updated);
        if (JsonValues::isObject (entry))
            entries.emplace_back (updated, entry);
    }
    // Newest first. The sort is stable, so sessions with equal times keep the order listAll gave
    // them.
    std::stable_sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });

    juce::Array<juce::var> out;
    for (auto& entry : entries)
        out.add (entry.second);
    return out;
}

// Built once on first use and kept until the program ends, so callers may hold the reference.
const juce::StringArray& serverLinkKeys()
{
    static const juce::StringArray keys { "serverDraft", "wc", "wcId", "draftKey", "syncRev",
                                          "syncPrint", "syncConflict", "syncSent", "syncGone", "syncPublished" };
    return keys;
}
}
