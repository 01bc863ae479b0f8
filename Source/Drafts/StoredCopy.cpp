/*
 * Restores a stored copy, a zip of conversation, meta and project files, into a session folder.
 * restoreStoredCopy first judges and reads the zip entries into a ReadCopy, then checks the asset
 * list, works out a target for each asset, collects the contents by SHA-256 from the folder or
 * through the fetch function, and puts assets back into built packages. Only then does writeCopy
 * stage the new files beside their targets and rename them one after another. Each step relies on
 * the checks before it, so their order matters. The log converters rebuild the conversation from
 * known keys, with its texts cut to fixed lengths.
 */
#include "Drafts/StoredCopy.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/FileHashCache.h"
#include "Drafts/SnapshotLimits.h"
#include "Drafts/SnapshotNames.h"
#include "Drafts/ZipEntries.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Identifiers.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageAssets.h"
#include "Packages/PackageReader.h"
#include "Foundation/OutsideJson.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace
{
    using namespace SnapshotLimits;
    constexpr juce::int64 maxChatBytes = 307200;
    constexpr int maxPackedRecords = 192;
    constexpr int maxRecordPathLength = 200;
    constexpr juce::int64 maxPackageEntryBytes = 4194304;
    // convertStoredLog converts at most the last 400 stored entries and keeps the last 200 of
    // those that come through, so that entries dropped on the way do not at once shorten the log.
    constexpr int maxLogRead = 400;
    constexpr int maxLogKept = 200;

    bool fail (juce::String& error, const juce::String& text)
    {
        error = text;
        return false;
    }

    juce::String lower (const juce::String& s) { return s.toLowerCase(); }

    juce::String lastPart (const juce::String& path) { return path.fromLastOccurrenceOf ("/", false, false); }

    juce::StringArray partsOf (const juce::String& name)
    {
        juce::StringArray parts;
        parts.addTokens (name, "/", "");
        return parts;
    }

    // Compares text only; links are tested separately by the callers. The added "/" keeps "/a/bc"
    // from counting as inside "/a/b".
    bool isInsideByPath (const juce::File& inner, const juce::File& outer)
    {
        return inner.getFullPathName().startsWith (outer.getFullPathName() + "/");
    }

    /** A JSON count: a finite whole number from 0 to below 1e12, else -1. */
    juce::int64 readCount (const juce::var& v)
    {
        if (! JsonValues::isNumber (v))
            return -1;
        // The limit of 1e12 lies far below 2^53, so each accepted whole number is exact as a
        // double. 7 and 7.0 both give 7; 7.5, -1 and infinity give -1.
        const double d = v.isDouble() ? (double) v : (double) (juce::int64) v;
        if (! std::isfinite (d) || d != std::floor (d) || d < 0.0 || d >= 1e12)
            return -1;
        return (juce::int64) d;
    }

    juce::String assetKindOf (const juce::String& name)
    {
        const auto extension = name.fromLastOccurrenceOf (".", false, false).toLowerCase();
        // Without a "." fromLastOccurrenceOf answers the whole name, so a file called just "wav"
        // would otherwise pass as a kind.
        if (! name.containsChar ('.'))
            return {};
        // One kind for both spellings, so that the same content may be listed as a.jpg and as
        // b.jpeg; checkStoredFileList compares the kinds.
        if (extension == "jpg" || extension == "jpeg")
            return "jpeg";
        if (extension == "wav" || extension == "flac" || extension == "png" || extension == "webp" || extension == "woff2")
            return extension;
        return {};
    }

    /** One "files/" entry of the copy. */
    struct ProjectEntry
    {
        int index = 0;
        juce::String name;
        juce::File target;
        juce::MemoryBlock bytes;
        juce::Time time;
    };

    /** One asset file the copy places. */
    struct AssetTarget
    {
        juce::File target;
        juce::String sha256;
    };

    /** The held contents of the assets, by SHA-256. */
    using HeldBlobs = std::map<juce::String, juce::MemoryBlock>;

    /** A new file beside its target, renamed over it once every file is ready. */
    struct StagedFile
    {
        juce::File temp;
        juce::File target;
    };

    juce::File stagingSibling (const juce::File& target)
    {
        // The same folder means the same file system, which rename needs to replace the target in
        // one step. The random part keeps the name from meeting a file that is already there.
        uint8_t random[6];
        Crypto::randomBytes (random, sizeof (random));
        return target.getSiblingFile ("." + target.getFileName() + ".restore-" + Crypto::toHex (random, sizeof (random)));
    }

    /** Writes the bytes to a fresh sibling of the target; false when that fails (nothing left behind). */
    bool stage (const juce::File& target, const juce::MemoryBlock& bytes, std::vector<StagedFile>& staged)
    {
        const auto temp = stagingSibling (target);
        bool ok = false;
        {
            // The inner block closes the stream before the file is deleted, dated or renamed.
            juce::FileOutputStream out (temp);
            ok = out.openedOk() && out.write (bytes.getData(), bytes.getSize());
            // The stream buffers, so a full disk may show only here; the status is therefore asked
            // after the flush.
            out.flush();
            ok = ok && out.getStatus().wasOk();
        }
        if (! ok)
        {
            temp.deleteFile();
            return false;
        }
        staged.push_back ({ temp, target });
        return true;
    }

    /** Folders made on the way to the targets, removed again when the restore gives up. */
    bool makeFolders (const juce::File& folder, std::vector<juce::File>& made)
    {
        // Folders that already exist are not recorded, so undo does not remove them. The recursion
        // makes parents first, and made lists them in that order.
        if (folder.isDirectory())
            return true;
        if (! makeFolders (folder.getParentDirectory(), made))
            return false;
        if (! folder.createDirectory() || ! folder.isDirectory())
            return false;
        made.push_back (folder);
        return true;
    }

    void undo (std::vector<StagedFile>& staged, std::vector<juce::File>& made)
    {
        for (auto& file : staged)
            file.temp.deleteFile();
        staged.clear();
        // Backwards, since a folder can go only after the subfolders made inside it.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            it->deleteFile();  // only while empty
        made.clear();
    }

    juce::var textOrEmpty (const juce::var& v, int maxLength)
    {
        return v.isString() ? v.toString().substring (0, maxLength) : juce::String();
    }

    juce::Array<juce::var> textItems (const juce::var& v, int count, int maxLength)
    {
        juce::Array<juce::var> out;
        if (const auto* items = v.getArray())
            for (const auto& item : *items)
            {
                if (out.size() >= count)
                    break;
                if (item.isString())
                    out.add (item.toString().substring (0, maxLength));
            }
        return out;
    }
}

//==============================================================================================
juce::var convertLogEntry (const juce::var& entry)
{
    if (! JsonValues::isObject (entry))
        return {};
    const auto type = entry["type"].toString();
    static const juce::StringArray types { "you", "text", "tool", "note", "done", "failed", "divider", "loaded" };
    if (! types.contains (type))
        return {};

    // The entry is built anew instead of copied, so keys not named below are dropped.
    auto* out = new juce::DynamicObject();
    out->setProperty ("type", type);
    out->setProperty ("text", textOrEmpty (entry["text"], 20000));
    for (const char* key : { "detail", "error" })
        if (entry.hasProperty (key))
            out->setProperty (key, textOrEmpty (entry[key], 4000));

    const auto seq = entry["seq"];
    if (JsonValues::isNumber (seq))
    {
        const double d = seq.isDouble() ? (double) seq : (double) (juce::int64) seq;
        // The bound keeps the cast within int (at most 2147483647). A fraction is cut, so 7.9
        // becomes 7; a negative value leaves seq out.
        if (std::isfinite (d) && d >= 0.0 && d < 2000000000.0)
            out->setProperty ("seq", (int) d);
    }
    for (const char* key : { "stage", "interrupted", "hasUi", "active" })
        if (entry[key].isBool())
            out->setProperty (key, (bool) entry[key]);

    if (type == "you")
        if (const auto* files = entry["files"].getArray())
        {
            juce::Array<juce::var> kept;
            for (const auto& file : *files)
                if (kept.size() < 16 && file.isString() && PackageAssets::isValidName (file.toString().substring (0, 140)))
                    kept.add (file);
            if (! kept.isEmpty())
                out->setProperty ("files", kept);
        }
    if (entry["params"].isArray())
        out->setProperty ("params", textItems (entry["params"], 16, 40));

    const auto status = entry["status"];
    if (JsonValues::isObject (status))
    {
        auto* s = new juce::DynamicObject();
        s->setProperty ("stage", status["stage"].toString() == "screen" ? "screen" : "engine");
        s->setProperty ("name", textOrEmpty (status["name"], 40));
        s->setProperty ("summary", textOrEmpty (status["summary"], 240));
        s->setProperty ("changes", textItems (status["changes"], 5, 120));
        out->setProperty ("status", juce::var (s));
    }
    return juce::var (out);
}

juce::var convertStoredLog (const juce::var& log)
{
    juce::Array<juce::var> out;
    // Of 500 entries, those at 100 to 499 are converted; if 350 of them come through, the first
    // 150 are removed and the last 200 remain in order. A log that is no array gives an empty
    // list.
    if (const auto* items = log.getArray())
        for (int i = juce::jmax (0, items->size() - maxLogRead); i < items->size(); ++i)
        {
            auto converted = convertLogEntry (items->getReference (i));
            if (JsonValues::isObject (converted))
                out.add (converted);
        }
    if (out.size() > maxLogKept)
        out.removeRange (0, out.size() - maxLogKept);
    return out;
}

//==============================================================================================
bool checkStoredFileList (const juce::MemoryBlock& bytes, const juce::StringArray& entryNames,
                          StoredFileList& list, juce::String& error)
{
    auto invalid = [&error] (const juce::String& reason)
    {
        return fail (error, "the stored copy's list of files is not valid (" + reason + ")");
    };
    // Records are added as they pass, so after a failure list may hold some of them; it counts
    // only when the answer is true.
    list = {};
    if ((juce::int64) bytes.getSize() > maxRecordBytes)
        return invalid ("too large");

    juce::var root;
    if (! OutsideJson::parse (bytes, root) || ! JsonValues::isObject (root) || readCount (root["v"]) != 1)
        return invalid ("version");

    const auto files = root["files"], packed = root["packed"];
    if ((! JsonValues::isMissing (files) && ! files.isArray()) || (! JsonValues::isMissing (packed) && ! packed.isArray())
        || (files.isArray() && files.size() > maxFileRecords) || (packed.isArray() && packed.size() > maxPackedRecords))
        return invalid ("too many files");

    std::set<juce::String> seenNames;
    std::map<juce::String, std::pair<juce::int64, juce::String>> seenBlobs;
    std::map<juce::String, std::pair<int, juce::int64>> homes;
    // The first record of a hash fixes its size and kind, and later ones must agree. gatherBlobs
    // depends on this: it keeps one size and one name for each hash and checks the content once
    // under that name.
    auto shaFits = [&seenBlobs] (const juce::String& sha, juce::int64 size, const juce::String& kind)
    {
        if (! isSha256Hex (sha))
            return false;
        const auto found = seenBlobs.find (sha);
        if (found != seenBlobs.end())
            return found->second.first == size && found->second.second == kind;
        seenBlobs[sha] = { size, kind };
        return true;
    };
    // Adds first and compares after, so a home holds the running count and bytes of one assets
    // folder or one package. The 65th file of a home is refused.
    auto homeFits = [&homes] (const juce::String& key, juce::int64 size)
    {
        auto& home = homes[key];
        home.first += 1;
        home.second += size;
        return home.first <= maxAssetsPerFolder && home.second <= maxAssetBytesPerFolder;
    };

    if (const auto* items = files.getArray())
        for (const auto& item : *items)
        {
            const auto path = item["path"].toString();
            const auto size = readCount (item["size"]);
            if (! JsonValues::isObject (item) || path.length() > maxRecordPathLength || size < 1 || size > maxAssetBytes)
                return invalid ("a file's size");

            // "assets/kick.wav" belongs to the session folder itself, and rest is "kick.wav";
            // "Take 2/assets/drums/kick.wav" has the subfolder in its stored form first, and rest
            // is "drums/kick.wav". An empty path has no parts: parts[0] is then an empty text, and
            // the test on the number of parts refuses it.
            const auto parts = partsOf (path);
            int restStart = 1;
            if (parts[0] != "assets")
            {
                if (parts.size() < 2 || parts[1] != "assets" || ! isPlainStoredName (parts[0]))
                    return invalid ("a file's folder");
                restStart = 2;
            }
            juce::StringArray restParts;
            for (int i = restStart; i < parts.size(); ++i)
                restParts.add (parts[i]);
            const auto rest = restParts.joinIntoString ("/");
            if (! isStorableAssetPath (rest) || entryNames.contains ("files/" + path))
                return invalid ("a file's name");
            // Lower case, because on a case-insensitive file system Kick.wav and kick.wav are one
            // file. The prefixes "f:" and "p:" keep folder files and packed files apart.
            if (! seenNames.insert ("f:" + lower (path)).second)
                return invalid ("a name twice");
            const auto sha = item["sha256"].toString();
            if (! item["sha256"].isString() || ! shaFits (sha, size, assetKindOf (rest)))
                return invalid ("a file's hash");
            if (! homeFits (restStart == 2 ? "f:" + lower (parts[0]) : juce::String ("f:"), size))
                return invalid ("more than a plugin can carry in one assets folder");
            list.files.push_back ({ path, sha, size });
        }

    if (const auto* items = packed.getArray())
        for (const auto& item : *items)
        {
            const auto size = readCount (item["size"]);
            if (! JsonValues::isObject (item) || size < 1 || size > maxAssetBytes)
                return invalid ("a packed file's size");
            const auto package = item["package"].toString();
            const auto name = item["name"].toString();
            // A packed record names its package as the zip entry does, without "files/";
            // rebuildPackages matches it by that same text. The search respects case, so "A.orvek"
            // does not fit an entry "files/a.orvek".
            if (! package.endsWith (".orvek") || ! entryNames.contains ("files/" + package) || ! isStorableAssetPath (name))
                return invalid ("a packed file's name");
            if (! seenNames.insert ("p:" + lower (package) + "|" + lower (name)).second)
                return invalid ("a name twice");
            const auto sha = item["sha256"].toString();
            if (! item["sha256"].isString() || ! shaFits (sha, size, assetKindOf (name)))
                return invalid ("a packed file's hash");
            if (! homeFits ("p:" + lower (package), size))
                return invalid ("more than a plugin can carry in one package");
            list.packed.push_back ({ package, name, sha, size });
        }

    // A content used in several places counts once here, while homeFits counted it in each place.
    juce::int64 total = 0;
    for (const auto& blob : seenBlobs)
        total += blob.second.first;
    if (homes.size() > maxAssetHomes || seenBlobs.size() > maxDistinctAssets || total > maxDistinctAssetBytes)
        return invalid ("too many files together");
    return true;
}

//==============================================================================================
namespace
{
    /** Steps 1-3: the names, sizes and bytes of every entry. */
    struct ReadCopy
    {
        juce::var chat;
        juce::var meta;
        bool hasAssetList = false;
        juce::MemoryBlock assetList;
        juce::StringArray entryNames;
        std::vector<ProjectEntry> projectFiles;
    };

    bool readEntries (juce::ZipFile& zip, const juce::File& folder, ReadCopy& copy, juce::String& error)
    {
        const int count = zip.getNumEntries();
        if (count < 1 || count > maxEntries)
            return fail (error, "the stored copy is not a valid snapshot");

        // First pass: only names and declared sizes are judged, so a copy with a wrong name or too
        // large a size is refused before its entries are unpacked.
        std::set<juce::String> names, targets;
        juce::int64 total = 0;
        int packages = 0;
        bool hasChat = false;
        for (int i = 0; i < count; ++i)
        {
            const auto* entry = zip.getEntry (i);
            const auto name = entry->filename;
            const bool record = name == "chat.json" || name == "meta.json" || name == "assets.json";
            const auto parts = partsOf (name);
            if (! record)
            {
                const bool shaped = (parts.size() == 2 || parts.size() == 3) && ! parts.contains ({}) && parts[0] == "files"
                                 && isStorableProjectFileName (parts[parts.size() - 1])
                                 && (parts.size() == 2 || isPlainStoredName (parts[1]));
                if (! shaped)
                    return fail (error, "the stored copy holds a file that is not allowed");
            }
            if (! names.insert (lower (name)).second)
                return fail (error, "the stored copy lists a file twice");

            // The conversation may have 307200 bytes, each other record 65536 and a project file
            // 524288. The sum is capped as well: eight project files of full size would already
            // use up the 4194304 bytes.
            const auto limit = name == "chat.json" ? maxChatBytes : record ? maxRecordBytes : maxStoredFileBytes;
            total += std::max<juce::int64> (0, entry->uncompressedSize);
            if (entry->uncompressedSize < 0 || entry->uncompressedSize > limit || total > maxUnpackedBytes)
                return fail (error, "the stored copy is too large");

            copy.entryNames.add (name);
            hasChat = hasChat || name == "chat.json";
            if (record)
                continue;

            const auto last = parts[parts.size() - 1];
            if (isPackageFileName (last) && ++packages > maxPackages)
                return fail (error, "the stored copy holds too many packages");
            // The path on disk uses the decoded names: "files/enc-My _28v2_29/dsp.cpp" goes to "My
            // (v2)/dsp.cpp" in the session folder. decodeStoredName answers an empty text for a
            // form it refuses. The kind is tested once more because it is the decoded name that
            // reaches the disk.
            const auto fileName = decodeStoredName (last, true);
            const auto folderName = parts.size() == 3 ? decodeStoredName (parts[1], false) : juce::String();
            if (fileName.isEmpty() || ! isProjectFileKind (fileName) || fileName.equalsIgnoreCase ("original.orvek")
                || (parts.size() == 3 && folderName.isEmpty()))
                return fail (error, "the stored copy holds a file that is not allowed");

            const auto target = parts.size() == 3 ? folder.getChildFile (folderName).getChildFile (fileName)
                                                  : folder.getChildFile (fileName);
            if (! isInsideByPath (target, folder) || FileUtil::isLink (target.getParentDirectory()))
                return fail (error, "the stored copy has an unsafe path");
            // The stored names were compared before, but escapes spell a letter and its capital
            // differently (é is "_C3_A9", É is "_C3_89"), so the decoded targets are compared in
            // lower case too.
            if (! targets.insert (lower (target.getFullPathName())).second)
                return fail (error, "the stored copy lists a file twice");
            copy.projectFiles.push_back ({ i, name, target, {}, entry->fileTime });
        }
        if (! hasChat)
            return fail (error, "the stored copy has no conversation");

        // Second pass: every entry whole.
        size_t nextFile = 0;
        // nextFile walks copy.projectFiles in step with the entries that are not records. The
        // first pass added exactly one item for each of them in the same order, so no index is
        // compared here.
        for (int i = 0; i < count; ++i)
        {
            juce::MemoryBlock bytes;
            std::unique_ptr<juce::InputStream> probe (zip.createStreamForEntry (i));
            if (probe == nullptr)
                return fail (error, "could not read the stored copy");
            probe.reset();
            if (! ZipEntries::readWhole (zip, i, bytes))
                return fail (error, "the stored copy is damaged");

            const auto name = zip.getEntry (i)->filename;
            if (name == "chat.json")
            {
                if (! OutsideJson::parse (bytes, copy.chat) || ! JsonValues::isObject (copy.chat))
                    return fail (error, "the stored conversation is damaged");
            }
            else if (name == "meta.json")
            {
                juce::var meta;
                // Damaged meta does not stop the restore: copy.meta stays void, and restoredMeta
                // then answers an empty object. A damaged conversation does stop it.
                if (OutsideJson::parse (bytes, meta) && JsonValues::isObject (meta))
                    copy.meta = meta;
            }
            else if (name == "assets.json")
            {
                copy.hasAssetList = true;
                copy.assetList = std::move (bytes);
            }
            else
                copy.projectFiles[nextFile++].bytes = std::move (bytes);
        }
        return true;
    }

    /** Step 4.3-4.4: where each file record goes. */
    bool assetTargets (const StoredFileList& list, const juce::File& folder, const std::vector<ProjectEntry>& projectFiles,
                       std::vector<AssetTarget>& out, juce::String& error)
    {
        // Starts with the targets of the project files, so that an asset cannot land on one of
        // them either.
        std::set<juce::String> seen;
        for (const auto& file : projectFiles)
            seen.insert (lower (file.target.getFullPathName()));

        for (const auto& record : list.files)
        {
            const auto parts = partsOf (record.path);
            juce::File base = folder;
            int restStart = 1;
            if (parts[0] != "assets")
            {
                // Only the folder is decoded; the parts from "assets" on are used as they stand,
                // since asset paths are stored unescaped.
                const auto folderName = decodeStoredName (parts[0], false);
                if (folderName.isEmpty())
                    return fail (error, "the stored copy has an unsafe path");
                base = folder.getChildFile (folderName);
                restStart = 2;
            }
            const auto assets = base.getChildFile ("assets");
            auto target = assets;
            for (int i = restStart; i < parts.size(); ++i)
                target = target.getChildFile (parts[i]);
            const bool twoParts = parts.size() - restStart == 2;

            // Tested for links are the base folder, its assets folder and, for "drums/kick.wav",
            // the drums folder. A plain file where base or assets must be a folder is refused too.
            // This comes before gatherBlobs, so no fetch is spent on a copy that cannot be placed.
            const bool unsafe = FileUtil::isLink (base) || FileUtil::isLink (assets)
                             || (twoParts && FileUtil::isLink (target.getParentDirectory()))
                             || target.isDirectory() || ! isInsideByPath (target, assets) || ! isInsideByPath (assets, folder)
                             || ! isInsideFolder (target.getParentDirectory(), folder)
                             || (base.exists() && ! base.isDirectory()) || (assets.exists() && ! assets.isDirectory());
            if (unsafe)
                return fail (error, "the stored copy has an unsafe path");
            if (! seen.insert (lower (target.getFullPathName())).second)
                return fail (error, "the stored copy lists a file twice");
            out.push_back ({ target, record.sha256 });
        }
        return true;
    }

    /** Step 4.5-4.7: every needed content, from the folder or through the fetch function. */
    bool gatherBlobs (const StoredFileList& list, const juce::File& folder, const StoredAssetFetch& fetch,
                      RestoredCopy& result, HeldBlobs& held, juce::String& error)
    {
        // emplace keeps the first record of a hash, so a content used in several places is
        // gathered once; checkStoredFileList made sure that size and kind agree.
        std::map<juce::String, std::pair<juce::int64, juce::String>> needed;
        for (const auto& record : list.files)
            needed.emplace (record.sha256, std::make_pair (record.size, lastPart (record.path)));
        for (const auto& record : list.packed)
            needed.emplace (record.sha256, std::make_pair (record.size, lastPart (record.name)));

        std::map<juce::String, juce::File> local;
        for (const auto& asset : listAssetFiles (folder))
        {
            const auto hash = cachedFileHash (asset.file);
            if (hash.isNotEmpty())
                local.emplace (hash, asset.file);
        }

        for (const auto& [sha, want] : needed)
        {
            const auto& [size, shown] = want;
            juce::MemoryBlock bytes;
            const auto found = local.find (sha);
            // The cached hash only finds the candidate; the bytes just loaded are hashed again
            // because the file may have changed since. Any mismatch falls back to the fetch
            // function.
            const bool fromDisk = found != local.end() && ! FileUtil::isLink (found->second)
                               && found->second.getSize() == size && found->second.loadFileAsData (bytes)
                               && Crypto::sha256Hex (bytes.getData(), bytes.getSize()) == sha;
            if (! fromDisk)
            {
                juce::String fetchError;
                // Drops what a failed local file left in the block, so the fetch function starts
                // with an empty one.
                bytes.reset();
                if (! fetch (sha, size, bytes, fetchError))
                    return fail (error, fetchError.isNotEmpty() ? fetchError : juce::String ("a file of the stored copy could not be fetched"));
                ++result.blobsFetched;
            }
            // Needed for fetched bytes above all: the hash is the key by which writeCopy and
            // rebuildPackages later take the content without testing it again.
            if ((juce::int64) bytes.getSize() != size || Crypto::sha256Hex (bytes.getData(), bytes.getSize()) != sha)
                return fail (error, "a file of the stored copy is damaged (" + shown + ")");
            PackageAssets::Info info;
            if (PackageAssets::checkAsset (shown, static_cast<const juce::uint8*> (bytes.getData()), bytes.getSize(), info).isNotEmpty())
                return fail (error, "a file of the stored copy is not one a plugin can carry (" + shown + ")");
            // The contents stay in memory until writeCopy, together at most the 67108864 bytes
            // that checkStoredFileList allows. They cannot be read from the folder later, since a
            // rename there may already have replaced the file they came from.
            held[sha] = std::move (bytes);
        }
        return true;
    }

    /** Step 4.8: each built package with its assets put back. */
    bool rebuildPackages (const StoredFileList& list, const HeldBlobs& held, std::vector<ProjectEntry>& projectFiles,
                          juce::String& error)
    {
        for (auto& file : projectFiles)
        {
            // Cuts the 6 characters of "files/", which leaves "Synth.orvek" or "Take
            // 2/Synth.orvek", the form the packed records use.
            const auto package = file.name.substring (6);
            bool packs = false;
            for (const auto& record : list.packed)
                packs = packs || record.package == package;
            if (! packs)
                continue;

            // Reads file.bytes in place without a copy, so those bytes may be replaced only after
            // the last entry has been read.
            juce::MemoryInputStream input (file.bytes, false);
            juce::ZipFile zip (input);
            juce::ZipFile::Builder builder;
            for (int i = 0; i < zip.getNumEntries(); ++i)
            {
                const auto* entry = zip.getEntry (i);
                juce::MemoryBlock bytes;
                // A stored package that already has an asset inside is refused; its entry could
                // meet the same one added below from the packed records.
                const bool allowed = entry->filename == "manifest.json" || entry->filename == "dsp.wasm" || entry->filename == "ui.html";
                if (! allowed || entry->uncompressedSize > maxPackageEntryBytes || ! ZipEntries::readWhole (zip, i, bytes))
                    return fail (error, "a built plugin in the stored copy is damaged");
                ZipEntries::add (builder, entry->filename, std::move (bytes), entry->fileTime);
            }
            for (const auto& record : list.packed)
                if (record.package == package)
                    ZipEntries::add (builder, "assets/" + record.name, held.at (record.sha256), ZipEntries::recordTime());

            juce::MemoryBlock rebuilt;
            if (! ZipEntries::write (builder, rebuilt))
                return fail (error, "a built plugin in the stored copy could not be put back together");
            juce::String readError;
            // The reader judges the package as a whole only now, with its assets in it, and still
            // before project files are written.
            if (PackageReader::readPackage (rebuilt, readError) == nullptr)
                return fail (error, "a built plugin in the stored copy is damaged (" + readError.substring (0, 120) + ")");
            file.bytes = std::move (rebuilt);
        }
        return true;
    }

    /** Step 5: stage every new file, then rename them over their targets and remove what the copy does
        not hold. A failure before the renames leaves the folder as it was. */
    bool writeCopy (const juce::File& folder, bool replace, bool hasAssetList, const std::vector<ProjectEntry>& projectFiles,
                    const std::vector<AssetTarget>& assets, const HeldBlobs& held, RestoredCopy& result, juce::String& error)
    {
        // staged and made list what has been put on disk so far. couldNotWrite removes both, which
        // is why every failure before the renames goes through it.
        std::vector<StagedFile> staged;
        std::vector<juce::File> made;
        auto couldNotWrite = [&] (const juce::File& target)
        {
            undo (staged, made);
            return fail (error, "could not write " + target.getFileName());
        };

        juce::int64 newest = 0;
        for (const auto& file : projectFiles)
            newest = juce::jmax (newest, file.time.toMilliseconds());
        const auto now = juce::Time::currentTimeMillis();
        // Times are moved only when the newest file lies in the future, and all by the same
        // amount, so their order stays. With now at 1000 and files at 1600 and 1200 the shift is
        // -600, and they get 1000 and 600. The order matters because Sessions::newestPackage
        // chooses by modification time.
        const juce::int64 shift = now - newest < 0 ? now - newest : 0;

        for (const auto& file : projectFiles)
        {
            // A real folder at the target is an obstacle; a link is not, as rename replaces the
            // link itself and not what it points to.
            if (! makeFolders (file.target.getParentDirectory(), made)
                || (file.target.isDirectory() && ! FileUtil::isLink (file.target))
                || ! stage (file.target, file.bytes, staged))
                return couldNotWrite (file.target);
            // Set on the new file before the rename, which keeps the time.
            staged.back().temp.setLastModificationTime (juce::Time (file.time.toMilliseconds() + shift));
        }

        std::vector<bool> inPlace;
        for (const auto& asset : assets)
        {
            const auto parent = asset.target.getParentDirectory();
            // Tested again now that the folders exist: assetTargets ran before the fetches, and
            // the disk may have changed since.
            if (! makeFolders (parent, made) || ! isInsideFolder (parent, folder) || FileUtil::isLink (parent))
                return couldNotWrite (asset.target);
            // An asset already in place with the right content is not staged and keeps its file
            // and time. A link is replaced even when the content behind it fits.
            const bool same = ! FileUtil::isLink (asset.target) && asset.target.existsAsFile()
                           && cachedFileHash (asset.target) == asset.sha256;
            inPlace.push_back (same);
            if (! same && (asset.target.isDirectory() && ! FileUtil::isLink (asset.target)))
                return couldNotWrite (asset.target);
            if (! same && ! stage (asset.target, held.at (asset.sha256), staged))
                return couldNotWrite (asset.target);
        }

        // Every new file is ready: put them in place.
        for (size_t i = 0; i < staged.size(); ++i)
            if (std::rename (staged[i].temp.getFullPathName().toRawUTF8(), staged[i].target.getFullPathName().toRawUTF8()) != 0)
            {
                // Files renamed before this one stay in place with their new contents, so undo is
                // not used; only the new files still waiting, this one included, are deleted.
                for (size_t j = i; j < staged.size(); ++j)
                    staged[j].temp.deleteFile();
                return fail (error, "could not write " + staged[i].target.getFileName());
            }

        if (replace)
        {
            // Deleting comes after the last rename, so a failed write does not also remove files
            // that the copy lacks. Project files are compared in exact case, assets in lower case.
            std::set<juce::String> written, placed;
            for (const auto& file : projectFiles)
                written.insert (file.target.getFullPathName());
            for (const auto& asset : assets)
                placed.insert (lower (asset.target.getFullPathName()));
            for (const auto& file : listProjectFiles (folder))
                if (written.count (file.file.getFullPathName()) == 0)
                    file.file.deleteFile();
            // Without assets.json the copy says nothing of assets, and those in the folder stay.
            // With an empty list the listed assets are removed, except links and files whose
            // folder leads outside the session folder.
            if (hasAssetList)
                for (const auto& asset : listAssetFiles (folder))
                    if (placed.count (lower (asset.file.getFullPathName())) == 0 && ! FileUtil::isLink (asset.file)
                        && isInsideFolder (asset.file.getParentDirectory(), folder))
                        asset.file.deleteFile();
        }

        result.filesWritten = (int) projectFiles.size();
        // Counts the assets that were already in place as well.
        result.assetsPlaced += (int) assets.size();
        return true;
    }

    // Only the three keys below are taken over; others stored in meta.json are dropped.
    juce::var restoredMeta (const juce::var& stored)
    {
        auto* meta = new juce::DynamicObject();
        if (stored["title"].isString())
            meta->setProperty ("title", stored["title"].toString().replaceCharacter ('\n', ' '));
        if (JsonValues::isObject (stored["baseManifest"]))
            meta->setProperty ("baseManifest", stored["baseManifest"]);
        const auto site = stored["sitePluginId"];
        if (JsonValues::isNumber (site))
        {
            const double d = site.isDouble() ? (double) site : (double) (juce::int64) site;
            // Unlike seq in the log, a fraction is not cut but leaves the key out: 12.5 and 0 are
            // dropped, 12.0 gives 12.
            if (std::isfinite (d) && d == std::floor (d) && d >= 1.0 && d < 2000000000.0)
                meta->setProperty ("sitePluginId", (int) d);
        }
        return juce::var (meta);
    }
}

bool restoreStoredCopy (const juce::MemoryBlock& zipBytes, const juce::File& sessionFolder, bool replace,
                        RestoredCopy& result, juce::String& error, const StoredAssetFetch& fetch)
{
    // Reads zipBytes in place, so the caller's block must stay unchanged until the function
    // returns.
    juce::MemoryInputStream input (zipBytes, false);
    juce::ZipFile zip (input);
    ReadCopy copy;
    if (! readEntries (zip, sessionFolder, copy, error))
        return false;

    StoredFileList list;
    std::vector<AssetTarget> assets;
    HeldBlobs held;
    if (copy.hasAssetList)
    {
        if (! checkStoredFileList (copy.assetList, copy.entryNames, list, error))
            return false;
        // An empty list needs no fetch function. With records one is required even if their
        // contents already lie in the folder.
        if ((! list.files.empty() || ! list.packed.empty()) && ! fetch)
            return fail (error, "this stored copy has files this app cannot fetch");
        // The order is needed: the targets are judged before a fetch is spent, and rebuildPackages
        // takes the packed contents from held, which gatherBlobs fills.
        if (! assetTargets (list, sessionFolder, copy.projectFiles, assets, error)
            || ! gatherBlobs (list, sessionFolder, fetch, result, held, error)
            || ! rebuildPackages (list, held, copy.projectFiles, error))
            return false;
    }

    if (! writeCopy (sessionFolder, replace, copy.hasAssetList, copy.projectFiles, assets, held, result, error))
        return false;

    // Built only after the files are written, so a failed restore leaves result.chat and
    // result.meta as the caller passed them, though blobsFetched may have counted by then. Of the
    // conversation only log and title are taken over.
    auto* chat = new juce::DynamicObject();
    chat->setProperty ("log", convertStoredLog (copy.chat["log"]));
    chat->setProperty ("title", copy.chat["title"].toString());
    result.chat = juce::var (chat);
    result.meta = restoredMeta (copy.meta);
    return true;
}
