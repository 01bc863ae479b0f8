/*
 * Keeps plug-in packages as files in the Plugins folder, paired by hash with the rows of Store,
 * and finds packages again in session folders and in PackageStore. A package goes in as a file
 * first and a row second; scanLibrary later returns just the rows whose file still reads as the
 * package with that hash. Hiding and trimming older copies, and the find hook, build on that scan.
 * The session searches share one walker and a budget that bounds how many files a call looks at.
 * Two process-wide caches, each behind its own mutex, hold scanned packages and known draft
 * numbers. installAccountLibraryHooks hands the library operations to AppCore.
 */
#include "Container/LocalLibrary.h"
#include "Account/AppCore.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Settings.h"
#include "Packages/PackageReader.h"
#include "Platform/FileSystem.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace
{
// 25 MiB. Larger files are neither loaded nor hashed here, so they read as no package.
constexpr int64_t maxPackageBytes = 26214400;
// 1 GiB for the hidden copies of all plug-ins together, not for each plug-in.
constexpr int64_t hiddenCopiesLimit = 1073741824;
// Session files one search may visit, counted across all the folders it walks.
constexpr int maxCandidates = 600;
// A content print unpacks a whole package, so a search makes them for far fewer candidates than it
// hashes.
constexpr int maxPrints = 60;
constexpr size_t maxCachedDrafts = 500;
constexpr size_t maxCachedScans = 4096;

const char* const useOnlyText = "You can only edit plugins you made, or free ones whose maker allows copies. This one is "
                                "use-only: it can be used, not edited, and it is never handed to the AI.";

juce::String shaOfBytes (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

// Empty when the file is too large or cannot be read, so callers comparing with a real hash see no
// match.
juce::String shaOfFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (file.getSize() > maxPackageBytes || ! file.loadFileAsData (bytes))
        return {};
    return shaOfBytes (bytes);
}

// A package read from the Plugins folder, kept while the file's path, size and time stay the same.
struct ScanEntry
{
    int64_t size = 0;
    int64_t modified = 0;
    // Tells a file replaced by another of the same size and time from the one that was scanned.
    uint64_t fileIndex = 0;
    bool written = false;                     // written here from the package itself
    juce::String sha;
    std::shared_ptr<const Package> package;   // null: the file did not read as a package
};

// The lock covers the map only. Packages are shared and immutable, so one handed out stays valid
// after its entry is cleared.
struct ScanCache
{
    std::mutex lock;
    std::unordered_map<std::string, ScanEntry> byPath;
};

ScanCache& scanCache()
{
    static ScanCache cache;
    return cache;
}

// Null when the path is not a regular file or does not read as a package. The lock is released
// while the file is read and parsed, so a slow read does not hold up other scans; two threads may
// then read the same file, and the later one's entry stays.
std::shared_ptr<const Package> readLibraryFile (const juce::File& file, int64_t now)
{
    FileStat stat;
    if (! Platform::statPath (file.getFullPathName().toRawUTF8(), stat, true) || ! stat.regular)
        return nullptr;
    const auto size = (int64_t) stat.size;
    const auto modified = stat.lastWrite / 1000000;   // milliseconds
    const auto path = file.getFullPathName().toStdString();
    {
        auto& cache = scanCache();
        std::lock_guard<std::mutex> guard (cache.lock);
        // A file changed in the last 3 s may change again within the same time stamp: read it,
        // unless this process wrote it from the package it holds and it is still that file.
        const bool settled = now - modified > 3000;
        // A remembered null is returned as well, so a broken file is not parsed again until its
        // size, time or index changes.
        if (auto found = cache.byPath.find (path); found != cache.byPath.end() && (settled || found->second.written)
            && found->second.size == size && found->second.modified == modified && found->second.fileIndex == stat.fileIndex)
            return found->second.package;
    }
    std::shared_ptr<const Package> package;
    juce::MemoryBlock bytes;
    // Empty and oversized files skip the read but still get a null entry below.
    if (size > 0 && size <= maxPackageBytes && file.loadFileAsData (bytes))
    {
        juce::String error;
        package = PackageReader::readPackage (bytes, error);
    }
    auto& cache = scanCache();
    std::lock_guard<std::mutex> guard (cache.lock);
    // Dropping the whole map costs only fresh reads, and keeps it from growing with paths that are
    // gone.
    if (cache.byPath.size() >= maxCachedScans)
        cache.byPath.clear();
    // Size and time are those from before the read, so a file that changes meanwhile normally
    // fails the comparison next time.
    cache.byPath[path] = { size, modified, stat.fileIndex, false, package != nullptr ? package->sha : juce::String(), package };
    return package;
}

// The scan's entry for a file just written from the package's own bytes, so that the next scan
// takes the package without reading the file again.
void rememberWritten (const juce::File& file, const std::shared_ptr<const Package>& package)
{
    FileStat stat;
    // A size other than the package's means the file is not what was just written; without an
    // entry the next scan reads it.
    if (! Platform::statPath (file.getFullPathName().toRawUTF8(), stat, false) || ! stat.regular
        || stat.size != (uint64_t) package->packageBytes.getSize())
        return;
    auto& cache = scanCache();
    std::lock_guard<std::mutex> guard (cache.lock);
    if (cache.byPath.size() >= maxCachedScans)
        cache.byPath.clear();
    cache.byPath[file.getFullPathName().toStdString()] = { (int64_t) stat.size, stat.lastWrite / 1000000, stat.fileIndex, true, package->sha, package };
}

// The "*.orvek" files directly in a session folder and in its direct subfolders that are neither
// links nor hidden; links, "original.orvek" and files over the package limit are left out.
void forEachSessionPackage (const juce::File& folder, int& budget, bool withOriginal,
                            const std::function<bool (const juce::File&)>& visit)
{
    juce::Array<juce::File> places { folder };
    for (const auto& sub : folder.findChildFiles (juce::File::findDirectories, false))
        if (! sub.isSymbolicLink() && ! sub.getFileName().startsWithChar ('.'))
            places.add (sub);
    for (const auto& place : places)
        for (const auto& file : place.findChildFiles (juce::File::findFiles, false, "*.orvek"))
        {
            if ((! withOriginal && file.getFileName() == "original.orvek") || file.isSymbolicLink()
                || file.getSize() > maxPackageBytes)
                continue;
            // Only files that pass the filter use up the budget. Starting from 600, the 600th file
            // leaves 0 and is still visited; the next makes it -1 and ends the walk. Callers
            // therefore test for below zero to stop going through folders. A visitor returns true
            // to end the walk early.
            if (--budget < 0 || visit (file))
                return;
        }
}

// 0 stands for no draft. Only numeric values count: 7 gives 7, 7.9 is cut to 7, while the text
// "7", a negative number or one beyond int gives 0.
int serverDraftOf (const juce::var& meta)
{
    const auto value = meta.getProperty ("serverDraft", {});
    const auto number = (value.isInt() || value.isInt64() || value.isDouble()) ? (int64_t) (juce::int64) value : (int64_t) 0;
    return number >= 1 && number <= std::numeric_limits<int>::max() ? (int) number : 0;
}

// Package hash to draft number. Only positive numbers are stored.
struct DraftCache
{
    std::mutex lock;
    std::map<juce::String, int> bySha;
};

DraftCache& draftCache()
{
    static DraftCache cache;
    return cache;
}

// Reads the digits at the start of a version part: "12-beta" gives 12, "-3" gives -3, and "" or
// "beta" gives 0.
int leadingNumber (const juce::String& part)
{
    auto text = part.trimStart();
    bool negative = false;
    if (text.startsWithChar ('-') || text.startsWithChar ('+'))
    {
        negative = text.startsWithChar ('-');
        text = text.substring (1);
    }
    int64_t value = 0;
    for (auto c : text)
    {
        if (c < '0' || c > '9')
            break;
        // Clamped at every digit, so a long run of digits stops at the largest int and the 64-bit
        // product cannot overflow.
        value = std::min<int64_t> (value * 10 + (c - '0'), std::numeric_limits<int>::max());
    }
    return (int) (negative ? -value : value);
}
}

// Each returned item has a package, so callers use item.package without a null check.
std::vector<LibraryItem> scanLibrary()
{
    std::vector<LibraryItem> items;
    const auto folder = pluginsFolder();
    const auto now = juce::Time::currentTimeMillis();
    for (const auto& row : Store::listLibrary())
    {
        // A plain name inside the folder, naming a regular file.
        if (row.file.isEmpty() || row.file == "." || row.file == ".." || row.file.containsChar ('/'))
            continue;
        const auto file = folder.getChildFile (row.file);
        auto package = readLibraryFile (file, now);
        // A file that was changed or swapped under its name no longer matches its row. It is left
        // out here, while the row and the file stay as they are.
        if (package != nullptr && package->sha == row.sha)
            items.push_back ({ file, std::move (package), row.hidden });
    }
    return items;
}

// Compares three numeric parts: 1.9.0 is less than 1.10.0. Missing parts count as 0, so 1.2 equals
// 1.2.0. Suffixes and a fourth part are ignored, so 1.2.0-beta and 1.2.0 are equal and neither is
// less.
bool versionLess (const juce::String& a, const juce::String& b)
{
    const auto left = juce::StringArray::fromTokens (a, ".", {});
    const auto right = juce::StringArray::fromTokens (b, ".", {});
    for (int i = 0; i < 3; ++i)
    {
        const int x = leadingNumber (left[i]), y = leadingNumber (right[i]);
        if (x != y)
            return x < y;
    }
    return false;
}

// "Big/Echo!" with a hash starting 1a2b3c4d becomes "BigEcho (1a2b3c4d).orvek". The hash part
// keeps releases with the same name apart, and dropping slashes and dots keeps the name inside the
// folder.
juce::String libraryFileName (const juce::String& name, const juce::String& sha)
{
    auto base = name.retainCharacters ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -_").trim();
    if (base.isEmpty())
        base = "plugin";
    return base + " (" + sha.substring (0, 8) + ").orvek";
}

// Returns the file's plain name, or empty on failure. It adds no row; that is the caller's step.
// The hash must belong to the bytes, because both the name and the search for an existing row rest
// on it.
juce::String storeInLibraryFolder (const juce::MemoryBlock& bytes, const juce::String& name, const juce::String& sha,
                                   const std::shared_ptr<const Package>& read)
{
    if (bytes.isEmpty() || ! isSha256Hex (sha))
        return {};
    const auto folder = pluginsFolder();
    // A package already listed keeps its present file, whatever name it is now given. The parent
    // check rejects a row whose name leads out of the folder.
    for (const auto& row : Store::listLibrary())
        if (row.sha == sha && folder.getChildFile (row.file).getParentDirectory() == folder
            && folder.getChildFile (row.file).existsAsFile())
            return row.file;
    if (! folder.createDirectory())
        return {};

    // A different file already under the name (made by hand, or damaged) is kept: the package takes
    // the next free numbered name instead.
    const auto first = libraryFileName (name, sha);
    for (int n = 1; n <= 100; ++n)
    {
        // The six characters dropped are ".orvek": "Echo (1a2b3c4d).orvek" is followed by "Echo
        // (1a2b3c4d) 2.orvek".
        const auto fileName = n == 1 ? first : first.dropLastCharacters (6) + " " + juce::String (n) + ".orvek";
        const auto file = folder.getChildFile (fileName);
        // Links are passed over so that the package lands in this folder and not at a link's
        // target.
        if (file.isSymbolicLink() || file.isDirectory())
            continue;
        if (file.existsAsFile())
        {
            juce::MemoryBlock existing;
            // The same bytes are already there, perhaps without a row, so the name is reused and
            // nothing is written. The size test spares loading files that cannot match.
            if (file.getSize() == (int64_t) bytes.getSize() && file.loadFileAsData (existing) && existing == bytes)
                return fileName;
            continue;
        }
        // JUCE writes a temporary file and then moves it into place, so a failed write does not
        // leave half a package under this name.
        if (! file.replaceWithData (bytes.getData(), bytes.getSize()))
            return {};
        // Compares addresses, not contents: only when the bytes written are the package's own
        // buffer is the parsed package known to describe the file.
        if (read != nullptr && read->sha == sha && &read->packageBytes == &bytes)
            rememberWritten (file, read);
        return fileName;
    }
    return {};
}

// The file comes before the row, so no row is added for a package that could not be written. If
// adding the row fails, the file remains and a later call picks it up by its equal bytes.
bool addPackageToLibrary (const juce::MemoryBlock& bytes, const juce::String& name, const juce::String& sha)
{
    const auto file = storeInLibraryFolder (bytes, name, sha);
    return file.isNotEmpty() && Store::addToLibrary (sha, file);
}

void keepInLibrary (std::shared_ptr<const Package> package)
{
    // Releases for which Store names a verified plug-in are not added here, nor are those already
    // in the library.
    if (package != nullptr && Store::verifiedPluginOfRelease (package->sha).isEmpty() && ! package->packageBytes.isEmpty()
        && ! Store::isInLibrary (package->sha))
        addPackageToLibrary (package->packageBytes, package->name, package->sha);
    package.reset();
}

// True when the row or the file went. The row is removed even if the file is missing or is not one
// that may be deleted.
bool deleteLibraryFile (const juce::String& sha, const juce::File& file)
{
    bool changed = Store::removeFromLibrary (sha);
    // Only a plain file directly inside the Plugins folder is ever deleted.
    if (file.getParentDirectory() == pluginsFolder() && ! file.isSymbolicLink() && file.existsAsFile())
        changed = file.deleteFile() || changed;
    return changed;
}

// Leaves the newest copy of the package's plug-in visible and hides the others, then trims hidden
// copies of all plug-ins. Returns how many were newly hidden; copies shown again or deleted are
// not counted. A release without a known plug-in changes nothing.
int hideOlderLibraryCopies (const Package& package)
{
    const auto plugin = Store::pluginOfRelease (package.sha);
    if (plugin.isEmpty())
        return 0;

    std::vector<LibraryItem> ofPlugin;
    for (auto& item : scanLibrary())
        if (Store::pluginOfRelease (item.package->sha) == plugin)
            ofPlugin.push_back (std::move (item));
    // Points into ofPlugin, which must not grow or be reordered from here on.
    const LibraryItem* newest = nullptr;
    // The comparison is strict, so among equal versions the first one listed stays visible.
    for (const auto& item : ofPlugin)
        if (newest == nullptr || versionLess (newest->package->version, item.package->version))
            newest = &item;

    int hidden = 0;
    for (const auto& item : ofPlugin)
    {
        const bool hide = &item != newest;
        // Store is only written where the flag differs. This also shows the newest copy again if
        // it had been hidden.
        if (item.hidden != hide && Store::setLibraryHidden (item.package->sha, hide) && hide)
            ++hidden;
    }

    struct Copy { juce::String sha; juce::File file; int64_t size = 0, time = 0; };
    std::vector<Copy> copies;
    int64_t total = 0;
    const auto folder = pluginsFolder();
    // Listed afresh, because the loop above has just changed which rows are hidden.
    for (const auto& entry : Store::listLibrary())
        if (entry.hidden)
        {
            const auto file = folder.getChildFile (entry.file);
            const auto size = file.existsAsFile() ? file.getSize() : (int64_t) 0;
            // The later of the two times, so a copy not used since it was added is ranked by when
            // it was added.
            copies.push_back ({ entry.sha, file, size, std::max (entry.usedAt, entry.added) });
            total += size;
        }
    if (total > hiddenCopiesLimit)
    {
        // Oldest first. Hidden copies of 500, 400 and 300 MiB, in that order of age, make 1200;
        // deleting the first leaves 700, under the limit of 1024, and the other two stay.
        std::stable_sort (copies.begin(), copies.end(), [] (const Copy& a, const Copy& b) { return a.time < b.time; });
        for (const auto& copy : copies)
        {
            if (total <= hiddenCopiesLimit)
                break;
            if (deleteLibraryFile (copy.sha, copy.file))
                total -= copy.size;
        }
    }
    return hidden;
}

// Empty means editing is allowed; otherwise the text to show. Only Store::isMine decides. The
// search through the sessions feeds the log line and does not alter the answer.
juce::String editRefusal (const juce::String& sha)
{
    if (Store::isMine (sha))
        return {};
    bool held = false;
    for (const auto& session : Sessions::listForPage())
    {
        const auto id = session.getProperty ("id", {}).toString();
        if (id.isEmpty())
            continue;
        const auto newest = Sessions::newestPackage (Sessions::folderOf (id));
        if (newest.existsAsFile() && newest.getSize() <= maxPackageBytes && shaOfFile (newest) == sha)
        {
            held = true;
            break;
        }
    }
    juce::Logger::writeToLog ("orvek: edit refused for " + sha.substring (0, 12) + ": a build project here holds it: "
                              + (held ? "yes" : "no"));
    return useOnlyText;
}

// The same test as editRefusal, without the search and the log entry.
bool canKeepEditing (const juce::String& sha) { return Store::isMine (sha); }

// True when a session package, "original.orvek" aside, has the same bytes or the same content
// print, which also recognises a build that was only zipped again.
bool isOwnSessionBuild (const juce::MemoryBlock& bytes)
{
    const auto sha = shaOfBytes (bytes);
    juce::String print;
    bool printed = false;
    int budget = maxCandidates, prints = 0;
    bool found = false;
    for (const auto& folder : Sessions::allFolders())
    {
        forEachSessionPackage (folder, budget, false, [&] (const juce::File& file) {
            juce::MemoryBlock candidate;
            if (! file.loadFileAsData (candidate))
                return false;
            if (shaOfBytes (candidate) == sha)
                return found = true;
            // Only candidates with a different hash count here. After 60 of them the search goes
            // on by hash alone.
            if (prints++ < maxPrints)
            {
                // The print of the given bytes is made once, and only when a candidate needs it;
                // an exact match found earlier spares the work.
                if (! printed)
                {
                    print = contentPrint (bytes);
                    printed = true;
                }
                if (print.isNotEmpty() && contentPrint (candidate) == print)
                    return found = true;
            }
            return false;
        });
        if (found || budget < 0)
            break;
    }
    return found;
}

// Unlike isOwnSessionBuild, this also looks at "original.orvek". The hash is taken from the very
// bytes returned. Empty when nothing matches within the budget.
juce::MemoryBlock findSessionPackageBySha (const juce::String& sha)
{
    juce::MemoryBlock found;
    if (! isSha256Hex (sha))
        return found;
    int budget = maxCandidates;
    for (const auto& folder : Sessions::allFolders())
    {
        forEachSessionPackage (folder, budget, true, [&] (const juce::File& file) {
            juce::MemoryBlock candidate;
            if (! file.loadFileAsData (candidate) || shaOfBytes (candidate) != sha)
                return false;
            found.swapWith (candidate);
            return true;
        });
        if (! found.isEmpty() || budget < 0)
            break;
    }
    return found;
}

// Hashes the sorted list of entry names with their contents' hashes. Two packages with the same
// files get the same print even if entry order, time stamps or compression differ. Empty when the
// bytes do not read as a package.
juce::String contentPrint (const juce::MemoryBlock& bytes)
{
    if (bytes.isEmpty() || (int64_t) bytes.getSize() > maxPackageBytes)
        return {};
    juce::String error;
    if (PackageReader::readPackage (bytes, error) == nullptr)
        return {};
    // The stream refers to the caller's bytes without copying them, so they must outlive the zip
    // reader.
    juce::MemoryInputStream input (bytes, false);
    juce::ZipFile zip (input);
    juce::StringArray lines;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        if (entry == nullptr || entry->filename.endsWithChar ('/'))
            continue;
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
        // One unreadable entry voids the whole print; leaving it out could make two different
        // packages look equal.
        if (stream == nullptr)
            return {};
        juce::MemoryBlock data;
        stream->readIntoMemoryBlock (data, maxPackageBytes + 1);
        lines.add (entry->filename + "\t" + shaOfBytes (data));
    }
    // Case-sensitive, so names differing only in case also get a fixed order.
    lines.sort (false);
    const auto joined = lines.joinIntoString ("\n").toStdString();
    return Crypto::sha256Hex (joined.data(), joined.size());
}

// Looks in the cache, then in the session for the package id, then for a session file with this
// hash. 0 when no draft is found.
int draftIdForPackage (const juce::String& sha, const juce::String& packageId)
{
    {
        auto& cache = draftCache();
        std::lock_guard<std::mutex> guard (cache.lock);
        if (auto found = cache.bySha.find (sha); found != cache.bySha.end())
            return found->second;
    }
    int answer = 0;
    if (packageId.isNotEmpty())
        if (const auto folder = Sessions::folderForPackage (packageId); folder != juce::File() && Sessions::exists (folder))
            answer = serverDraftOf (Sessions::readMeta (folder));
    if (answer == 0 && isSha256Hex (sha))
    {
        int budget = maxCandidates;
        for (const auto& [folder, meta] : Sessions::listAll())
        {
            // Sessions without a draft are passed over before any of their files is hashed.
            const int draft = serverDraftOf (meta);
            if (draft == 0)
                continue;
            forEachSessionPackage (folder, budget, false, [&] (const juce::File& file) {
                if (shaOfFile (file) != sha)
                    return false;
                answer = draft;
                return true;
            });
            if (answer != 0 || budget < 0)
                break;
        }
    }
    auto& cache = draftCache();
    std::lock_guard<std::mutex> guard (cache.lock);
    if (cache.bySha.size() > maxCachedDrafts)
        cache.bySha.clear();
    // A result of 0 is not kept, so a session that gets its draft later is found on the next call.
    if (answer > 0)
        cache.bySha[sha] = answer;
    return answer;
}

juce::MemoryBlock readStoredPackageBySha (const juce::String& sha)
{
    if (! isSha256Hex (sha) || ! PackageStore::storeFile().existsAsFile())
        return {};
    PackageStore store;
    if (! store.open())
        return {};
    const auto row = store.latestOfRelease (sha, true);
    // The blob is hashed again, so a row whose content does not match its release yields nothing.
    if (! row.has_value() || shaOfBytes (row->blob) != sha)
        return {};
    return row->blob;
}

// Deletes files named after their own hash: "Echo-1a2b3c4d.orvek" goes only if its hash starts
// with 1a2b3c4d. One whose content has changed since it was named stays. Returns the number
// deleted.
int removeStaleProjectCopies (const juce::File& projectFolder)
{
    if (! Sessions::isSessionFolder (projectFolder))
        return 0;
    int removed = 0;
    for (const auto& file : projectFolder.findChildFiles (juce::File::findFiles, false, "*.orvek"))
    {
        const auto name = file.getFileName();
        const auto stem = file.getFileNameWithoutExtension();
        if (file.getFileExtension() != ".orvek" || name == "edited.orvek" || name.equalsIgnoreCase ("original.orvek")
            || file.isSymbolicLink() || ! stem.containsChar ('-'))
            continue;
        const auto tag = stem.fromLastOccurrenceOf ("-", false, false);
        if (tag.length() != 8 || ! tag.containsOnly ("0123456789abcdef"))
            continue;
        const auto sha = shaOfFile (file);
        // An unreadable or oversized file has an empty hash, which cannot start with the
        // eight-character tag, so it is kept.
        if (sha.startsWith (tag) && file.deleteFile())
            ++removed;
    }
    return removed;
}

// Later calls do nothing, so the hooks are set once per process.
void installAccountLibraryHooks()
{
    static std::once_flag once;
    std::call_once (once, [] {
        AppCore::LibraryHooks hooks;
        hooks.storeInFolder = [] (const std::shared_ptr<const Package>& package) {
            // Passes the package together with its own buffer, which lets the store step put it in
            // the scan cache. The package must not be null.
            return storeInLibraryFolder (package->packageBytes, package->name, package->sha, package);
        };
        hooks.hideOlderCopies = [] (const Package& package) { (void) hideOlderLibraryCopies (package); };
        hooks.find = [] (const juce::String& sha) -> std::shared_ptr<const Package> {
            for (const auto& item : scanLibrary())
                if (item.package->sha == sha)
                    return item.package;
            return nullptr;
        };
        hooks.keep = keepInLibrary;
        AppCore::setLibraryHooks (std::move (hooks));
    });
}
