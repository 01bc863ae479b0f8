/*
 * Keeps the media files in a draft's assets folder in step with the lists in its manifest.json.
 * Removing and renaming take the draft's work lock, read the manifest, change disk and lists in an
 * order that limits the harm of a failure, and leave a note in the session's meta; a later call
 * collects those notes for the AI and clears them. Dropped files are read, checked, stripped of
 * metadata and checked again before the caller receives them. Descriptions of files already seen
 * are kept in a process-wide cache behind a mutex.
 */
#include "Drafts/DraftAssets.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Packages/Capabilities.h"
#include "Packages/JsonValues.h"
#include "Platform/Trash.h"

#include <deque>
#include <future>
#include <unordered_map>
#include <mutex>

namespace DraftAssets
{
namespace
{
// Runs parallel to listKinds: the same index must mean the same kind in both, as reconcileManifest
// walks them together.
const char* const listNames[] = { "audio", "images", "fonts" };
const AssetKind listKinds[] = { AssetKind::audio, AssetKind::image, AssetKind::font };
const char* const noPluginText = "This draft has no plugin yet";
const char* const busyText = "The AI is working on this plugin right now (or it is syncing): add the files when it is done";
const char* const manifestWriteText = "The plugin's manifest.json could not be written";
constexpr int maxNotes = 24;
// Applied when notes are read back; leaveNote stores them at full length.
constexpr int noteLength = 1200;
// Counts over the whole drop, not per folder.
constexpr int maxDropCandidates = 64;
// A file written this recently must keep still for the settle time before it is taken.
constexpr juce::int64 freshMs = 2000;
constexpr int settleMs = 100;
constexpr int maxCleaningWorkers = 4;

// A description together with the file's size and write time when it was made, for example
// "2048:5000". A different stamp makes the entry stale.
struct CacheEntry
{
    juce::String stamp;
    Asset asset;
};

std::mutex& cacheLock()
{
    static std::mutex lock;
    return lock;
}

struct PathHash
{
    size_t operator() (const juce::String& path) const noexcept { return (size_t) path.hashCode64(); }
};

// Hold cacheLock for any access. An entry stays until the same path is described again, which
// overwrites it.
std::unordered_map<juce::String, CacheEntry, PathHash>& cache()
{
    static std::unordered_map<juce::String, CacheEntry, PathHash> entries;
    return entries;
}

// A missing file and text that is not JSON both give a void value, so callers test for an object
// before using it.
juce::var parseFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};
    return juce::JSON::parse (file.loadFileAsString());
}

// The listed names of the manifest, audio, then images, then fonts; none when the capabilities are refused.
juce::StringArray listedNames (const juce::var& manifest)
{
    Capabilities caps;
    if (! JsonValues::isObject (manifest) || Capabilities::parse (manifest, caps).isNotEmpty())
        return {};
    juce::StringArray names;
    for (const auto* list : { &caps.audio, &caps.images, &caps.fonts })
        for (const auto& name : *list)
            names.add (name);
    return names;
}

// The "capabilities" → "assets" object, or null when the manifest has none.
juce::DynamicObject* assetsObject (const juce::var& manifest)
{
    // The pointer belongs to the manifest and is valid while the manifest holds that object.
    // Changes made through it reach every juce::var that shares the object.
    auto* top = manifest.getDynamicObject();
    if (top == nullptr)
        return nullptr;
    auto* caps = top->getProperty ("capabilities").getDynamicObject();
    return caps == nullptr ? nullptr : caps->getProperty ("assets").getDynamicObject();
}

juce::String manifestText (const juce::var& manifest)
{
    const auto text = juce::JSON::toString (manifest, false, 15);
    // Line ends are first brought down to \n and then raised to \r\n; in one step an existing \r\n
    // would become \r\r\n.
    return text.replace ("\r\n", "\n").replace ("\n", "\r\n");
}

bool writeManifest (const juce::File& folder, const juce::var& manifest)
{
    const auto text = manifestText (manifest);
    return FileUtil::writeFileReplacing (folder.getChildFile ("manifest.json"), text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String afterLastSlash (const juce::String& name)
{
    // A name without a slash comes back whole.
    return name.fromLastOccurrenceOf ("/", false, false);
}

bool isTrimChar (juce::juce_wchar c) { return c == '-' || c == '.' || c == '_'; }

// The end is trimmed in either case, the start on request: "-_kick.-" gives "kick" with start set
// and "-_kick" without.
juce::String trimmed (juce::String text, bool start)
{
    if (start)
        while (text.isNotEmpty() && isTrimChar (text[0]))
            text = text.substring (1);
    while (text.isNotEmpty() && isTrimChar (text.getLastCharacter()))
        text = text.dropLastCharacters (1);
    return text;
}

// The draft's plug-in folder with its manifest read, under the draft's work lock.
struct LockedDraft
{
    juce::File folder;
    juce::var manifest;
    juce::StringArray listed;
    FileLock lock;
};

// Fills the draft for a change to one listed asset; an empty answer means go on. The caller keeps
// the struct alive while it works, because the lock lives in it.
juce::String openLocked (const juce::File& project, const juce::String& name, LockedDraft& draft)
{
    draft.folder = pluginFolder (project);
    if (draft.folder == juce::File())
        return noPluginText;
    if (! FileLock::acquire (draft.lock, Sessions::lockFile (project, "work"), 1500))
        return busyText;
    // Read after the lock is held, so the lists changed later are not a copy from before another
    // holder's write.
    draft.manifest = parseFile (draft.folder.getChildFile ("manifest.json"));
    draft.listed = listedNames (draft.manifest);
    // The name must have a valid form and be listed, so a file that merely lies in the folder
    // cannot be removed or renamed through here. The message repeats at most 64 characters of it.
    if (! PackageAssets::isValidName (name) || ! draft.listed.contains (name))
        return "There is no file called " + name.substring (0, 64);
    return {};
}

// Replaces (or with an empty replacement removes) every entry equal to name in the three lists.
void changeListed (const juce::var& manifest, const juce::String& name, const juce::String& replacement)
{
    // The manifest is const here, but its lists are shared objects, so the edits below do change
    // the caller's manifest.
    auto* assets = assetsObject (manifest);
    if (assets == nullptr)
        return;
    for (const auto* list : listNames)
    {
        auto* entries = assets->getProperty (list).getArray();
        if (entries == nullptr)
            continue;
        // Runs from the end because remove shifts the later entries down; going forwards would
        // skip the one after a removed entry. Duplicates are all changed.
        for (int i = entries->size(); --i >= 0;)
            if (entries->getReference (i).isString() && entries->getReference (i).toString() == name)
            {
                if (replacement.isEmpty())
                    entries->remove (i);
                else
                    entries->set (i, replacement);
            }
    }
}

bool isAbsolutePath (const juce::String& path) { return path.startsWithChar ('/'); }
}

//==================================================================================================
juce::var Asset::describe() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("name", name);
    o->setProperty ("kind", kind);
    o->setProperty ("format", format);
    o->setProperty ("size", size);
    if (kind == "image")
    {
        o->setProperty ("width", width);
        o->setProperty ("height", height);
    }
    if (kind == "audio")
    {
        o->setProperty ("channels", channels);
        // Rounded to hundredths: 2.3456 becomes 2.35.
        o->setProperty ("seconds", std::round (seconds * 100.0) / 100.0);
    }
    o->setProperty ("large", large);
    // The value takes shared ownership of the object made above, so there is nothing to delete.
    return juce::var (o);
}

// Chooses where the plug-in lives. The project folder wins when it has both manifest.json and
// dsp.cpp, or a manifest while no sub-folder has both. Otherwise the newest sub-folder with both
// wins, then the newest with just a manifest. An empty File means there is none, and callers
// compare against that.
juce::File pluginFolder (const juce::File& project)
{
    if (! Sessions::isSessionFolder (project))
        return {};
    juce::Array<juce::File> candidates, full;
    for (const auto& entry : juce::RangedDirectoryIterator (project, false, "*", juce::File::findDirectories))
    {
        const auto folder = entry.getFile();
        const auto name = folder.getFileName();
        // A folder named assets is passed over even if it holds a manifest.json, as are hidden
        // folders and links.
        if (name.startsWithChar ('.') || name == "assets" || FileUtil::isLink (folder)
            || ! folder.getChildFile ("manifest.json").existsAsFile())
            continue;
        candidates.add (folder);
        if (folder.getChildFile ("dsp.cpp").existsAsFile())
            full.add (folder);
    }
    if (project.getChildFile ("manifest.json").existsAsFile()
        && (project.getChildFile ("dsp.cpp").existsAsFile() || full.isEmpty()))
        return project;
    auto newest = [] (const juce::Array<juce::File>& folders) {
        juce::File best;
        juce::int64 bestTime = 0;
        for (const auto& folder : folders)
        {
            const auto time = folder.getChildFile ("manifest.json").getLastModificationTime().toMilliseconds();
            // The first folder is accepted whatever its time, even 0. After that only a strictly
            // newer manifest wins, so equal times keep the earlier find.
            if (best == juce::File() || time > bestTime)
            {
                best = folder;
                bestTime = time;
            }
        }
        return best;
    };
    return ! full.isEmpty() ? newest (full) : newest (candidates);
}

namespace
{
// A plain file at exactly folderReal + "/" + name: the file and its one folder (if any) are no links,
// so the file's real path is that path without asking for it (name has no "." or ".." parts).
bool isPlainAt (const juce::File& assetsFolder, const juce::String& folderReal, const juce::String& name)
{
    // An empty real path means the assets folder could not be resolved, and then no name is
    // accepted.
    if (folderReal.isEmpty() || ! PackageAssets::isValidName (name))
        return false;
    FileStat st;
    if (! FileUtil::statPath (assetsFolder.getChildFile (name), st) || ! st.regular || st.link)
        return false;
    if (name.containsChar ('/'))
    {
        FileStat folder;
        if (! FileUtil::statPath (assetsFolder.getChildFile (name.upToFirstOccurrenceOf ("/", false, false)), folder) || folder.link)
            return false;
    }
    return true;
}
}

bool isPlainAssetFile (const juce::File& assetsFolder, const juce::String& name)
{
    if (FileUtil::isLink (assetsFolder))
        return false;
    // Resolves the folder on each call; listAssets resolves it once and uses isPlainAt directly
    // for its many names.
    return isPlainAt (assetsFolder, FileUtil::realPath (assetsFolder), name);
}

// Reads and checks one asset, or answers from the cache. It does not test for links, so listAssets
// does that first. Both out and bytes are left alone unless the whole check succeeds.
bool describeFile (const juce::File& assetsFolder, const juce::String& name, Asset& out, juce::MemoryBlock* bytes)
{
    const auto file = assetsFolder.getChildFile (name);
    const auto key = file.getFullPathName();
    // Taken before the read: if the file changes meanwhile, the entry is stored under the old
    // stamp and the next call reads the file again.
    const auto stamp = juce::String (file.getSize()) + ":" + juce::String (file.getLastModificationTime().toMilliseconds());
    // The cache holds no file contents, so a caller that wants the bytes goes to disk.
    if (bytes == nullptr)
    {
        // The lock covers the lookup and not the read below. Two threads may therefore describe
        // the same file at once; the later store simply replaces the earlier.
        const std::lock_guard<std::mutex> hold (cacheLock());
        const auto found = cache().find (key);
        if (found != cache().end() && found->second.stamp == stamp)
        {
            out = found->second.asset;
            return true;
        }
    }

    auto read = readAddedFile (file, name, maxCleanedBytes);
    if (read.error.isNotEmpty())
        return false;
    PackageAssets::Info info;
    if (PackageAssets::checkAsset (name, static_cast<const juce::uint8*> (read.bytes.getData()), read.bytes.getSize(), info)
            .isNotEmpty())
        return false;

    Asset asset;
    asset.name = name;
    asset.kind = PackageAssets::kindWord (info.kind);
    asset.format = info.format;
    // The size has to be taken before the bytes are moved out further down.
    asset.size = (juce::int64) read.bytes.getSize();
    asset.width = info.width;
    asset.height = info.height;
    asset.channels = info.channels;
    // 96000 frames at 48000 per second give 2.0. A rate of 0, as for anything without sound, gives
    // 0 instead of a division by zero.
    asset.seconds = info.sampleRate > 0.0 ? (double) info.frames / info.sampleRate : 0.0;
    // The longer side decides: 2048 pixels is not yet large, 2049 is.
    asset.large = info.kind == AssetKind::image && juce::jmax (info.width, info.height) > 2048;
    out = asset;
    if (bytes != nullptr)
        *bytes = std::move (read.bytes);
    const std::lock_guard<std::mutex> hold (cacheLock());
    cache()[key] = { stamp, asset };
    return true;
}

std::vector<Asset> listAssets (const juce::File& project)
{
    const auto folder = pluginFolder (project);
    if (folder == juce::File())
        return {};
    const auto assets = folder.getChildFile ("assets");
    if (FileUtil::isLink (assets) || ! assets.isDirectory())
        return {};
    const auto assetsReal = FileUtil::realPath (assets);
    std::vector<Asset> out;
    // Follows the manifest's order. A listed name whose file is missing, a link or not a usable
    // asset is skipped without an error.
    for (const auto& name : listedNames (parseFile (folder.getChildFile ("manifest.json"))))
    {
        Asset asset;
        if (isPlainAt (assets, assetsReal, name) && describeFile (assets, name, asset, nullptr))
            out.push_back (std::move (asset));
    }
    return out;
}

// Reads a whole file through one handle and confirms that it held still meanwhile. With an error
// set, the bytes are empty.
AddedBytes readAddedFile (const juce::File& file, const juce::String& displayName, juce::int64 limit, bool settleFresh)
{
    AddedBytes answer;
    // Links are followed here: the target is opened. Callers that must not take links test for
    // them beforehand.
    const auto real = FileUtil::realPath (file);
    FileUtil::Handle handle;
    if (real.isEmpty() || ! FileUtil::openForRead (handle, juce::File (real)))
    {
        answer.error = displayName + " could not be read.";
        return answer;
    }
    FileStat before;
    if (! FileUtil::statHandle (handle, before) || ! before.regular)
    {
        answer.error = displayName + " is not a plain file.";
        return answer;
    }
    // Tested before the buffer is sized, so the limit also bounds the memory used.
    if ((juce::int64) before.size > limit)
    {
        answer.error = displayName + " is " + sizeMB ((juce::int64) before.size) + ". A file can be 16 MB.";
        return answer;
    }
    if (before.size == 0)
    {
        answer.error = displayName + " is empty.";
        return answer;
    }

    const auto size = (juce::int64) before.size;
    answer.bytes.setSize ((size_t) size);
    auto* data = static_cast<char*> (answer.bytes.getData());
    // A read may return less than asked, so it repeats until the range is full. The returned
    // position falls short of the end when the file ran out or the read failed.
    auto readUpTo = [&] (juce::int64 from, juce::int64 to) {
        while (from < to)
        {
            const auto got = FileUtil::readHandle (handle, data + from, to - from);
            if (got <= 0)
                break;
            from += got;
        }
        return from;
    };
    const auto half = size / 2;
    // The halves join without a gap: 5 bytes are read as 0 to 2 and then 2 to 5.
    bool whole = readUpTo (0, half) == half && readUpTo (half, size) == size;
    char extra = 0;
    // One more byte is asked for and none may come: a file that grew past its first size would
    // deliver it.
    whole = whole && FileUtil::readHandle (handle, &extra, 1) == 0;
    FileStat after;
    // Size and write time catch a change of content, the file index and volume confirm it is the
    // same file, and the link count catches a hard link added or removed during the read.
    bool same = whole && FileUtil::statHandle (handle, after) && after.size == before.size
                && after.lastWrite == before.lastWrite && after.fileIndex == before.fileIndex
                && after.volumeSerial == before.volumeSerial && after.links == before.links;
    // A file still being written can look still over a quick read (it grows between two writes, its
    // time keeps to the clock's coarse tick), so a fresh one is looked at again after a short wait.
    if (same && settleFresh && juce::Time::currentTimeMillis() - after.lastWrite / 1000000 < freshMs)
    {
        juce::Thread::sleep (settleMs);
        FileStat later;
        same = FileUtil::statHandle (handle, later) && later.size == after.size && later.lastWrite == after.lastWrite
               && later.links == after.links;
    }
    if (! same)
    {
        // Bytes from a file in motion may mix old and new content, so none are handed out.
        answer.bytes.reset();
        answer.error = displayName + " changed while it was being added. Try again.";
    }
    return answer;
}

// Builds a plain lower-case file name with the given extension that is not in the taken list. "My
// Kick (1).WAV" with wav gives "my-kick-1.wav". An empty result means no usable name was found.
juce::String safeFileName (const juce::String& wanted, const juce::String& extension, const juce::StringArray& taken)
{
    auto stem = wanted;
    const int dot = wanted.lastIndexOfChar ('.');
    const int slash = juce::jmax (wanted.lastIndexOfChar ('/'), wanted.lastIndexOfChar ('\\'));
    // A dot at the very start is no extension, and neither is one in a folder part, such as the
    // dot in "a.b/c".
    if (dot > 0 && dot > slash)
        stem = wanted.substring (0, dot);

    juce::String kept;
    for (auto c : stem.toLowerCase())
    {
        // Separators and control characters turn into dashes further down; any other character,
        // such as a bracket or an accented letter, is dropped.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
            kept += juce::String::charToString (c);
        else if (c < 32 || c == ' ' || c == '/' || c == ':' || c == '\\' || c == 127)
            kept += "-";
    }
    // One pass is not enough: "----" becomes "--" and only then "-". The loop ends when a pass
    // changes nothing.
    for (;;)
    {
        const auto before = kept;
        kept = kept.replace ("--", "-").replace ("..", ".");
        if (kept == before)
            break;
    }
    kept = trimmed (kept, true);
    // A name with no usable character, for example one written wholly in another script, becomes
    // "file".
    if (kept.isEmpty() || kept.containsOnly ("."))
        kept = "file";
    // Leaves space for the dot and a number: with wav the stem gets 56 characters, so the name has
    // at most 60, or 64 with "-999" added.
    const int room = 59 - extension.length();
    if (kept.length() > room)
    {
        // The cut can leave a dash or dot at the end, so the end is trimmed once more.
        kept = trimmed (kept.substring (0, juce::jmax (0, room)), false);
        if (kept.isEmpty())
            kept = "file";
    }

    auto isTaken = [&taken] (const juce::String& name) {
        for (const auto& t : taken)
            if (t.toLowerCase() == name.toLowerCase())
                return true;
        return false;
    };
    auto name = kept + "." + extension;
    if (isTaken (name))
    {
        name = {};
        // If kick.wav is taken, kick-2.wav is tried, and so on up to 999; when those are taken too
        // the name stays empty.
        for (int n = 2; n <= 999 && name.isEmpty(); ++n)
        {
            const auto candidate = kept + "-" + juce::String (n) + "." + extension;
            if (! isTaken (candidate))
                name = candidate;
        }
    }
    return name.isNotEmpty() && PackageAssets::isValidName (name) ? name : juce::String();
}

// Returns the manifest with its asset lists matched to the files on disk, so that a new manifest
// which forgot an asset does not lose it. Names come from the given manifest and from the stored
// one. When there is no stored manifest or assets folder to compare with, the given value goes
// back unchanged.
juce::var reconcileManifest (const juce::File& folder, const juce::var& manifest)
{
    const auto stored = parseFile (folder.getChildFile ("manifest.json"));
    const auto assets = folder.getChildFile ("assets");
    if (! JsonValues::isObject (manifest) || ! JsonValues::isObject (stored) || FileUtil::isLink (assets)
        || ! assets.isDirectory())
        return manifest;

    // Copied by way of text because copying a juce::var shares its objects, and the edits below
    // would reach the caller's manifest.
    auto copy = juce::JSON::parse (juce::JSON::toString (manifest, true, 15));
    if (! JsonValues::isObject (copy))
        return manifest;

    auto namesOf = [] (const juce::var& m, const char* list) {
        juce::StringArray names;
        if (auto* a = assetsObject (m))
            if (auto* entries = a->getProperty (list).getArray())
                for (const auto& e : *entries)
                    if (e.isString())
                        names.add (e.toString());
        return names;
    };

    juce::Array<juce::var> kept[3];
    bool anyKept = false, copyListsAny = false;
    for (int i = 0; i < 3; ++i)
    {
        auto names = namesOf (copy, listNames[i]);
        copyListsAny = copyListsAny || ! names.isEmpty();
        // Given names keep their order and stored ones follow. If the new manifest lists a.wav and
        // the stored one a.wav and b.wav, both are candidates; with a.wav gone from disk, just
        // b.wav remains.
        for (const auto& n : namesOf (stored, listNames[i]))
            if (! names.contains (n))
                names.add (n);
        // A name must be a plain file, belong to this list's kind and not be there already, which
        // also drops duplicates.
        for (const auto& n : names)
            if (isPlainAssetFile (assets, n) && PackageAssets::kindOf (n) == listKinds[i] && ! kept[i].contains (n))
                kept[i].add (n);
        anyKept = anyKept || ! kept[i].isEmpty();
    }
    // With no asset kept or listed there is nothing to write, so no empty "capabilities" object is
    // added. If the copy does list names but none exist on disk, the work goes on to remove them.
    if (! anyKept && ! copyListsAny)
        return copy;

    auto* top = copy.getDynamicObject();
    // A value that is missing or of the wrong type is replaced by an object, so the pointers
    // fetched afterwards are not null.
    if (top->getProperty ("capabilities").getDynamicObject() == nullptr)
        top->setProperty ("capabilities", juce::var (new juce::DynamicObject()));
    auto* caps = top->getProperty ("capabilities").getDynamicObject();
    if (caps->getProperty ("assets").getDynamicObject() == nullptr)
        caps->setProperty ("assets", juce::var (new juce::DynamicObject()));
    auto* a = caps->getProperty ("assets").getDynamicObject();
    for (int i = 0; i < 3; ++i)
    {
        // An empty list is taken out instead of being written as [].
        if (kept[i].isEmpty())
            a->removeProperty (listNames[i]);
        else
            a->setProperty (listNames[i], kept[i]);
    }
    Capabilities check;
    // If the merged lists break the capability rules, the given manifest goes back as it came.
    return Capabilities::parse (copy, check).isEmpty() ? copy : manifest;
}

bool writeReconciledManifest (const juce::File& folder, const juce::var& manifest)
{
    return JsonValues::isObject (manifest) && writeManifest (folder, reconcileManifest (folder, manifest));
}

// Unlists an asset and then moves its file to the trash. The manifest is written first: if that
// fails, the file is still there and still listed.
juce::String removeAsset (const juce::File& project, const juce::String& name)
{
    LockedDraft draft;
    if (const auto refused = openLocked (project, name, draft); refused.isNotEmpty())
        return refused;
    const auto assets = draft.folder.getChildFile ("assets");
    // When the file is missing or a link, the name is still unlisted but nothing on disk is
    // touched.
    const bool plain = isPlainAssetFile (assets, name);
    changeListed (draft.manifest, name, {});
    if (! writeManifest (draft.folder, draft.manifest))
        return manifestWriteText;
    if (plain)
    {
        const auto file = assets.getChildFile (name);
        // Deleting outright is the fallback for when the trash does not take the file.
        if (! Platform::moveToTrash (file))
            file.deleteFile();
    }
    // The note goes into the session's meta and not into the plug-in folder, so the work lock is
    // given back first.
    FileLock::release (draft.lock);
    leaveNote (project, "removed assets/" + name + " (also from manifest.json): if ui.html or dsp.cpp used it, take that out");
    return {};
}

// Renames an asset within its own sub-folder, keeping its extension. The file moves first and the
// manifest follows.
juce::String renameAsset (const juce::File& project, const juce::String& oldName, const juce::String& wanted,
                          juce::String& finalName)
{
    // Set at once so that on every refusal the caller still holds the name that is valid.
    finalName = oldName;
    LockedDraft draft;
    if (const auto refused = openLocked (project, oldName, draft); refused.isNotEmpty())
        return refused;
    const auto assets = draft.folder.getChildFile ("assets");
    if (! isPlainAssetFile (assets, oldName))
        return "the file " + oldName + " is not in the plugin's folder";

    // For "loops/kick.wav" this gives "loops/", "kick.wav" and "wav"; the slash stays on the
    // folder so the new name can simply be appended.
    const auto dir = oldName.containsChar ('/') ? oldName.upToLastOccurrenceOf ("/", true, false) : juce::String();
    const auto base = afterLastSlash (oldName);
    const auto ext = base.containsChar ('.') ? base.fromLastOccurrenceOf (".", false, false) : base;

    auto want = wanted.trim().substring (0, 200);
    if (want.containsChar ('.'))
    {
        const auto wantedExt = want.fromLastOccurrenceOf (".", false, false).toLowerCase();
        // A typed extension goes when it is a known asset type, so "snare.png" for a wav file ends
        // as "snare.wav". Other text after a dot is kept as part of the name.
        if (PackageAssets::kindOf ("x." + wantedExt) != AssetKind::none)
            want = want.upToLastOccurrenceOf (".", false, false);
    }

    const auto oldFile = assets.getChildFile (oldName);
    juce::StringArray taken;
    // The asset's own name is left out, or renaming it to itself would yield a numbered name.
    for (const auto& n : draft.listed)
        if (n != oldName)
            taken.add (afterLastSlash (n));
    // Unlisted files and folders beside the asset block a name too.
    for (const auto& entry : juce::RangedDirectoryIterator (oldFile.getParentDirectory(), false, "*",
                                                            juce::File::findFilesAndDirectories))
        if (entry.getFile() != oldFile)
            taken.add (entry.getFile().getFileName());

    // The extension is added because safeFileName cuts at the last dot; without it "kick.v2" would
    // lose its "v2".
    const auto newBase = safeFileName (want + "." + ext, ext, taken);
    if (newBase.isEmpty())
        return "That name cannot be used";
    const auto newName = dir + newBase;
    // Cleaning can lead back to the current name; that counts as success, with no move and no
    // note.
    if (newName == oldName)
        return {};
    const auto newFile = assets.getChildFile (newName);
    if (! PackageAssets::isValidName (newName)
        || newFile.getParentDirectory().getFullPathName().compareIgnoreCase (oldFile.getParentDirectory().getFullPathName()) != 0)
        return "That name cannot be used";
    if (! FileUtil::moveFile (oldFile, newFile))
        return "A file with that name is already there";

    changeListed (draft.manifest, oldName, newName);
    if (! writeManifest (draft.folder, draft.manifest))
    {
        // Moving the file back keeps disk and manifest in agreement. If that fails as well, the
        // log line is the only trace of where the file is now.
        if (! FileUtil::moveFile (newFile, oldFile))
            juce::Logger::writeToLog ("orvek: a renamed asset could not be moved back: " + newFile.getFullPathName());
        return manifestWriteText;
    }
    FileLock::release (draft.lock);
    finalName = newName;
    leaveNote (project, "renamed assets/" + oldName + " to assets/" + newName
                            + " (manifest.json updated): update any reference to the old name");
    return {};
}

// Turns dropped paths into checked, cleaned files. A path or file that is refused adds a line to
// problems and the rest go on. The take callback runs on the calling thread, in the drop's order,
// so it need not be thread-safe.
void takeDroppedFiles (const juce::StringArray& paths, juce::StringArray& problems, std::function<void (Taken&)> take, bool settleFresh)
{
    struct Candidate
    {
        juce::File file;
        juce::String display;
    };
    std::vector<Candidate> candidates;
    bool tooMany = false;
    auto add = [&] (const juce::File& file, const juce::String& display) {
        if ((int) candidates.size() >= maxDropCandidates)
            tooMany = true;
        else
            candidates.push_back ({ file, display });
    };

    for (const auto& path : paths)
    {
        // Skipped without a problem line; juce::File expects absolute paths.
        if (! isAbsolutePath (path))
            continue;
        const juce::File item (path);
        const auto name = item.getFileName();
        // A link with no target does not exist but is still a link; it goes on as a file and is
        // refused when it is read.
        if (! item.exists() && ! FileUtil::isLink (item))
            problems.add (name + " could not be read.");
        else if (! item.isDirectory())
            add (item, name);
        else if (FileUtil::isLink (item))
            problems.add (name + " is a link to a folder. Drop the folder itself.");
        else if (name.containsChar ('.') || item.getChildFile ("Contents").isDirectory())
            problems.add (name + " is an app or a bundle. Those cannot be added.");
        else
        {
            juce::Array<juce::File> files;
            // Direct children only: sub-folders are neither entered nor reported.
            for (const auto& entry : juce::RangedDirectoryIterator (item, false, "*", juce::File::findFiles | juce::File::ignoreHiddenFiles))
                files.add (entry.getFile());
            // Links to folders are not found as files; they are links all the same.
            for (const auto& entry : juce::RangedDirectoryIterator (item, false, "*", juce::File::findDirectories | juce::File::ignoreHiddenFiles))
                if (FileUtil::isLink (entry.getFile()))
                    files.add (entry.getFile());
            // Folder iteration has no promised order; sorting fixes which files fall under the
            // limit and the order they are taken in.
            std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) {
                return a.getFullPathName() < b.getFullPathName();
            });
            for (const auto& file : files)
            {
                if (file.getFileName().startsWithChar ('.'))
                    continue;
                const auto display = name + "/" + file.getFileName();
                if (FileUtil::isLink (file))
                    problems.add (display + " is a link. Inside a folder only plain files are taken.");
                else
                    add (file, display);
            }
        }
    }
    if (tooMany)
        problems.add ("only the first " + juce::String (maxDropCandidates) + " files were looked at");

    // One candidate read, checked and cleaned: the problem line, or the taken file.
    struct Outcome
    {
        // An empty problem means taken is filled.
        juce::String problem;
        Taken taken;
    };
    // Runs on several threads at once, so it captures one flag by value and works on its own copy
    // of the candidate.
    const auto look = [settleFresh] (const Candidate& candidate) {
        Outcome out;
        const auto refused = [] (const juce::String& problem) {
            Outcome o;
            o.problem = problem;
            return o;
        };
        const auto display = candidate.display.substring (0, 80);
        auto read = readAddedFile (candidate.file, display, maxLookedAtBytes, settleFresh);
        if (read.error.isNotEmpty())
            return refused (read.error);
        const auto cleaned = checkAddedFile (read.bytes);
        if (cleaned.error.isNotEmpty())
            return refused (display + " " + cleaned.error);
        auto format = cleaned.format;
        // Picks the usual short extension unless the file itself ends in .jpeg, so JPEG data in
        // photo.png gets the name photo.jpg.
        if (format == "jpeg" && candidate.file.getFileExtension().compareIgnoreCase (".jpeg") != 0)
            format = "jpg";
        // No taken names are passed, so two dropped files can yield the same name here; this call
        // is just for a valid name to check the bytes under. The caller gets the original file
        // name.
        const auto name = safeFileName (candidate.file.getFileName(), format, {});
        if (name.isEmpty())
            return refused (display + " needs another name.");
        auto& taken = out.taken;
        taken.bytes = stripAssetMetadata (name, cleaned.bytes);
        // Stripping makes new bytes, so they are checked afresh, and the info describes what is
        // handed over, not what was read.
        if (PackageAssets::checkAsset (name, static_cast<const juce::uint8*> (taken.bytes.getData()),
                                       taken.bytes.getSize(), taken.info)
                .isNotEmpty())
            return refused (display + " could not be cleaned. Save it again as png, jpg or wav and add it once more.");
        taken.displayName = display;
        taken.fileName = candidate.file.getFileName();
        taken.format = format;
        taken.description = cleaned.description;
        return out;
    };

    // A few files are looked at side by side (decoding and cleaning are the work); the answers are
    // taken in the drop's order, and only so many wait at once.
    const size_t workers = (size_t) juce::jlimit (1, maxCleaningWorkers, juce::SystemStats::getNumCpus());
    std::deque<std::future<Outcome>> running;
    size_t next = 0;
    while (next < candidates.size() || ! running.empty())
    {
        while (next < candidates.size() && running.size() < workers)
            running.push_back (std::async (std::launch::async, look, candidates[next++]));
        // Waits for the oldest even if later ones are done. That keeps the order and, as the queue
        // is refilled after one is removed, limits the finished files held in memory.
        auto outcome = running.front().get();
        running.pop_front();
        if (outcome.problem.isNotEmpty())
            problems.add (outcome.problem);
        else
            take (outcome.taken);
    }
}

//==================================================================================================
juce::StringArray assetNotes (const juce::File& project)
{
    // Looks at the waiting notes without clearing them, unlike changedAssetsNote.
    juce::StringArray notes;
    const auto meta = Sessions::readMeta (project);
    const auto stored = meta.getProperty ("assetNotes", {});
    if (auto* list = stored.getArray())
        for (const auto& note : *list)
            notes.add (note.toString().substring (0, noteLength));
    return notes;
}

void leaveNote (const juce::File& project, const juce::String& note)
{
    Sessions::editMeta (project, [&note] (juce::DynamicObject& meta) {
        juce::Array<juce::var> list;
        if (auto* old = meta.getProperty ("assetNotes").getArray())
            list = *old;
        list.add (note);
        // The oldest go first: the 25th note pushes out the first.
        while (list.size() > maxNotes)
            list.remove (0);
        meta.setProperty ("assetNotes", list);
        return true;
    });
}

juce::String changedAssetsNote (const juce::File& project)
{
    juce::StringArray notes;
    // Notes are collected and removed within one edit, so a note left in between is not lost and
    // none is told twice. False is returned when there was nothing to change.
    Sessions::editMeta (project, [&notes] (juce::DynamicObject& meta) {
        auto* list = meta.getProperty ("assetNotes").getArray();
        if (list == nullptr || list->isEmpty())
            return false;
        for (const auto& note : *list)
            notes.add (note.toString().substring (0, noteLength));
        meta.removeProperty ("assetNotes");
        return true;
    });
    // With no notes the answer is empty, so a caller can add it to a message without a check.
    if (notes.isEmpty())
        return {};
    return "[A note from the app, not typed by the person: since your last turn the person changed files that were "
           "already in the plugin's assets/ (the app updated capabilities.assets in manifest.json too). What changed: "
           + notes.joinIntoString (". ") + ".]";
}
}
