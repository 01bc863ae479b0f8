#include "Drafts/DraftSnapshot.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/FileHashCache.h"
#include "Drafts/KeptPrints.h"
#include "Drafts/SnapshotLimits.h"
#include "Drafts/SnapshotNames.h"
#include "Drafts/ZipEntries.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageAssets.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace
{
    constexpr int maxListedProjectFiles = 600;
    constexpr int maxListedAssetFiles = 400;
    constexpr int maxTitleLength = 60;
    constexpr juce::int64 maxPackageOnDiskBytes = 30408704;
    constexpr size_t maxZipBytes = 2097152;
    constexpr int maxSplitEntries = 67;
    using namespace SnapshotLimits;

    /** One entry of a folder, classified without following links. */
    struct Item
    {
        juce::String name;
        juce::File file;
        bool isLink = false;
        bool isFolder = false;   // a real folder, not a link to one
        bool isFile = false;     // a real file, not a link to one
        bool linksToFolder = false;
    };

    /** The folder's entries in name order; empty when it cannot be listed. */
    std::vector<Item> itemsIn (const juce::File& folder)
    {
        std::vector<Item> items;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        {
            Item item;
            item.file = entry.getFile();
            item.name = item.file.getFileName();
            item.isLink = FileUtil::isLink (item.file);
            item.isFolder = ! item.isLink && item.file.isDirectory();
            item.isFile = ! item.isLink && item.file.existsAsFile();
            item.linksToFolder = item.isLink && item.file.isDirectory();
            items.push_back (item);
        }
        std::sort (items.begin(), items.end(), [] (const Item& a, const Item& b) { return a.name.compare (b.name) < 0; });
        return items;
    }

    bool isHidden (const juce::String& name) { return name.startsWithChar ('.'); }

    bool isCandidate (const Item& item)
    {
        return item.isFile && ! isHidden (item.name) && ! item.name.equalsIgnoreCase ("original.orvek")
            && isProjectFileKind (item.name);
    }

    juce::MemoryBlock utf8Of (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    juce::String jsonLine (const juce::var& value)
    {
        return juce::JSON::toString (value, true, 15);
    }

    juce::String quoted (const juce::String& text) { return "\"" + text + "\""; }

    juce::String titleText (const juce::var& meta, const juce::File& folder)
    {
        return scrubPaths (meta["title"].toString().substring (0, maxTitleLength), folder.getFullPathName());
    }

    juce::String chatText (const juce::var& meta, const juce::File& folder)
    {
        auto* chat = new juce::DynamicObject();
        chat->setProperty ("log", juce::Array<juce::var>());
        chat->setProperty ("title", titleText (meta, folder));
        return jsonLine (juce::var (chat));
    }

    juce::String metaText (const juce::var& meta, const juce::File& folder)
    {
        auto* out = new juce::DynamicObject();
        out->setProperty ("title", titleText (meta, folder));
        out->setProperty ("kind", "new");
        if (JsonValues::isObject (meta["baseManifest"]))
            out->setProperty ("baseManifest", meta["baseManifest"]);
        for (const char* key : { "sitePluginId", "created", "updated" })
            if (JsonValues::isNumber (meta[key]))
                out->setProperty (key, meta[key]);
        return jsonLine (juce::var (out));
    }

    juce::String lastPart (const juce::String& path)
    {
        return path.fromLastOccurrenceOf ("/", false, false);
    }

    juce::String hexOfText (const juce::String& text)
    {
        return Crypto::sha256Hex (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    bool loadFile (const juce::File& file, juce::MemoryBlock& out)
    {
        out.reset();
        return ! FileUtil::isLink (file) && file.existsAsFile() && file.loadFileAsData (out);
    }

    /** Scans one assets folder into entries (see listAssetFiles). */
    void scanAssetsFolder (const juce::File& assets, const juce::String& storedPrefix, const juce::String& shownPrefix,
                           int& counted, std::vector<AssetFileEntry>& out, juce::StringArray* errors)
    {
        auto report = [errors] (const juce::String& text) { if (errors != nullptr) errors->add (text); };

        if (! assets.exists() && ! FileUtil::isLink (assets))
            return;
        if (FileUtil::isLink (assets) || ! assets.isDirectory())
        {
            report (shownPrefix + "assets (it is a link)");
            return;
        }

        auto consider = [&] (const Item& item, const juce::String& relativePath)
        {
            if (PackageAssets::kindOf (relativePath.toLowerCase()) == AssetKind::none)
                return;
            if (++counted > maxListedAssetFiles)
                return;
            if (item.isFile && isStorableAssetPath (relativePath))
                out.push_back ({ storedPrefix + "assets/" + relativePath, relativePath, storedPrefix, item.file });
            else
                report (shownPrefix + "assets/" + relativePath);
        };

        for (const auto& item : itemsIn (assets))
        {
            if (isHidden (item.name))
                continue;
            if (item.isFolder)
            {
                for (const auto& inner : itemsIn (item.file))
                    if (! isHidden (inner.name) && ! inner.isFolder && ! inner.linksToFolder)
                        consider (inner, item.name + "/" + inner.name);
            }
            else if (item.linksToFolder)
                report (shownPrefix + "assets/" + item.name + " (it is a link)");
            else
                consider (item, item.name);
        }
    }

    /** The rules a snapshot must meet for its assets (step 4 of the writer). */
    struct AssetTally
    {
        std::map<juce::String, int> countByFolder;
        std::map<juce::String, juce::int64> bytesByFolder;
        std::map<juce::String, juce::int64> blobs;
        std::set<juce::String> homes;
    };

    bool failWith (juce::String& error, const juce::String& text)
    {
        error = text;
        return false;
    }

    /** A name equal but for case to one seen before (the restore refuses such pairs). */
    bool seenIgnoringCase (std::set<juce::String>& seen, const juce::String& name)
    {
        return ! seen.insert (name.toLowerCase()).second;
    }
}

//==============================================================================================
juce::String snapshotEntryLine (const juce::String& entryName, const void* bytes, size_t size)
{
    return entryName + ":" + Crypto::sha256Hex (bytes, size) + "\n";
}

std::vector<ProjectFileEntry> listProjectFiles (const juce::File& sessionFolder, juce::StringArray* errors)
{
    auto report = [errors] (const juce::String& text) { if (errors != nullptr) errors->add (text); };
    std::vector<ProjectFileEntry> out;
    int considered = 0;

    const auto top = itemsIn (sessionFolder);
    for (const auto& item : top)
    {
        if (item.isFolder || item.linksToFolder)
            continue;
        if (++considered > maxListedProjectFiles || ! isCandidate (item))
            continue;
        const auto stored = encodeStoredName (item.name, true);
        if (isStorableProjectFileName (stored))
            out.push_back ({ "files/" + stored, item.file });
        else
            report (item.name);
    }

    for (const auto& folder : top)
    {
        if (! folder.isFolder || isHidden (folder.name))
            continue;
        const auto inner = itemsIn (folder.file);
        const auto storedFolder = encodeStoredName (folder.name, false);
        if (storedFolder.isEmpty())
        {
            if (std::any_of (inner.begin(), inner.end(), isCandidate))
                report (folder.name);
            continue;
        }
        for (const auto& item : inner)
        {
            if (item.isFolder || item.linksToFolder)
                continue;
            if (++considered > maxListedProjectFiles || ! isCandidate (item))
                continue;
            const auto stored = encodeStoredName (item.name, true);
            if (isPlainStoredName (stored))
                out.push_back ({ "files/" + storedFolder + "/" + stored, item.file });
            else
                report (item.name);
        }
        if (errors != nullptr)
            for (const auto& sub : inner)
                if (sub.isFolder && ! isHidden (sub.name))
                {
                    const auto deeper = itemsIn (sub.file);
                    if (std::any_of (deeper.begin(), deeper.end(), isCandidate))
                        report (folder.name + "/" + sub.name);
                }
    }

    std::sort (out.begin(), out.end(), [] (const ProjectFileEntry& a, const ProjectFileEntry& b)
    {
        return a.entry.compare (b.entry) < 0;
    });
    return out;
}

std::vector<AssetFileEntry> listAssetFiles (const juce::File& sessionFolder, juce::StringArray* errors)
{
    std::vector<AssetFileEntry> out;
    int counted = 0;
    scanAssetsFolder (sessionFolder.getChildFile ("assets"), {}, {}, counted, out, errors);

    for (const auto& folder : itemsIn (sessionFolder))
    {
        if (! folder.isFolder || isHidden (folder.name) || folder.name == "assets")
            continue;
        const auto assets = folder.file.getChildFile ("assets");
        if (! assets.exists() && ! FileUtil::isLink (assets))
            continue;
        const auto storedFolder = encodeStoredName (folder.name, false);
        if (storedFolder.isEmpty())
        {
            if (errors != nullptr)
                errors->add (folder.name);
            continue;
        }
        scanAssetsFolder (assets, storedFolder + "/", folder.name + "/", counted, out, errors);
    }

    std::sort (out.begin(), out.end(), [] (const AssetFileEntry& a, const AssetFileEntry& b)
    {
        return a.storedPath.compare (b.storedPath) < 0;
    });
    return out;
}

//==============================================================================================
bool splitPackageAssets (const juce::MemoryBlock& package, juce::MemoryBlock& slim, std::vector<PackedAsset>& assets)
{
    assets.clear();
    juce::MemoryInputStream input (package, false);
    juce::ZipFile zip (input);
    const int count = zip.getNumEntries();
    if (count < 1 || count > maxSplitEntries)
        return false;

    bool hasAsset = false;
    for (int i = 0; i < count; ++i)
        hasAsset = hasAsset || zip.getEntry (i)->filename.startsWith ("assets/");
    if (! hasAsset)
        return false;

    juce::ZipFile::Builder builder;
    for (int i = 0; i < count; ++i)
    {
        const auto* entry = zip.getEntry (i);
        juce::MemoryBlock bytes;
        if (entry->uncompressedSize > maxAssetBytes || ! ZipEntries::readWhole (zip, i, bytes))
            return false;
        if (entry->filename.startsWith ("assets/"))
            assets.push_back ({ entry->filename.substring (7), Crypto::sha256Hex (bytes.getData(), bytes.getSize()),
                                (juce::int64) bytes.getSize() });
        else
            ZipEntries::add (builder, entry->filename, std::move (bytes), entry->fileTime);
    }

    return ZipEntries::write (builder, slim);
}

//==============================================================================================
bool buildSnapshot (const juce::File& sessionFolder, const juce::var& sessionMeta, juce::MemoryBlock& zip,
                    juce::String& zipPrint, juce::String& error, std::vector<SnapshotAsset>* assets)
{
    // 1-2. The records.
    if (assets != nullptr)
        assets->clear();
    const bool withAssets = DraftSyncer::assetSync();
    const auto chat = chatText (sessionMeta, sessionFolder);
    const auto meta = metaText (sessionMeta, sessionFolder);
    if ((juce::int64) meta.getNumBytesAsUTF8() > maxRecordBytes)
        return failWith (error, "the project description is too large to sync");

    // 3. The project files.
    juce::StringArray projectErrors;
    const auto projectFiles = listProjectFiles (sessionFolder, &projectErrors);
    if (! projectErrors.isEmpty())
    {
        const auto& first = projectErrors[0];
        return failWith (error, "not synced: " + quoted (first.substring (0, 40)) + " cannot be stored ("
                                + (first.containsChar ('/') ? "files in nested folders do not sync" : "its name is too long") + ")");
    }

    // 4. The asset files.
    juce::Array<juce::var> fileRecords, packedRecords;
    AssetTally tally;
    std::set<juce::String> assetNames;
    if (withAssets)
    {
        juce::StringArray assetErrors;
        const auto assetFiles = listAssetFiles (sessionFolder, &assetErrors);
        if (! assetErrors.isEmpty())
            return failWith (error, "not synced: " + quoted (assetErrors[0].substring (0, 60))
                                    + " cannot be stored (a plugin's files are sounds, pictures and fonts with plain names, no links)");

        for (const auto& asset : assetFiles)
        {
            const auto size = asset.file.getSize();
            if (size > maxAssetBytes)
                return failWith (error, "not synced: " + quoted (asset.relativePath) + " is " + formatByteSize (size)
                                        + ": a file can be 16 MB");
            if (size < 1)
                return failWith (error, "not synced: " + quoted (asset.relativePath) + " is empty");

            const auto home = asset.storedPrefix.toLowerCase();
            tally.homes.insert ("f:" + home);
            if (++tally.countByFolder[home] > maxAssetsPerFolder)
                return failWith (error, "not synced: " + asset.storedPrefix + "assets/ holds more than 64 files: a plugin can carry 64");
            if ((tally.bytesByFolder[home] += size) > maxAssetBytesPerFolder)
                return failWith (error, "not synced: the files in " + asset.storedPrefix
                                        + "assets/ are more than 25 MB together: a plugin can carry 25 MB");
            if (seenIgnoringCase (assetNames, asset.storedPath))
                return failWith (error, "not synced: " + quoted (asset.storedPath.substring (0, 60))
                                        + " cannot be stored (another file has the same name but for capitals)");

            const auto hash = cachedFileHash (asset.file);
            if (hash.isEmpty())
                return failWith (error, "could not read " + asset.relativePath);

            auto* record = new juce::DynamicObject();
            record->setProperty ("path", asset.storedPath);
            record->setProperty ("sha256", hash);
            record->setProperty ("size", size);
            fileRecords.add (juce::var (record));
            tally.blobs[hash] = size;
            if (assets != nullptr)
                assets->push_back ({ hash, lastPart (asset.relativePath), size, asset.file, {} });
        }
    }

    // 5. Which project files go in.
    std::vector<ProjectFileEntry> taken;
    std::set<juce::String> entryNames;
    int packages = 0;
    for (const auto& file : projectFiles)
    {
        const auto name = file.file.getFileName();
        const bool isPackage = isPackageFileName (name);
        if (isPackage && ++packages > maxPackages)
            continue;
        const auto size = file.file.getSize();
        if (isPackage && withAssets)
        {
            if (size > maxPackageOnDiskBytes)
                return failWith (error, "not synced: " + quoted (name) + " is too large");
        }
        else if (size > maxStoredFileBytes)
            return failWith (error, "not synced: " + quoted (name) + " is too large (over 512 KB)");
        if (seenIgnoringCase (entryNames, file.entry))
            return failWith (error, "not synced: " + quoted (name.substring (0, 40))
                                    + " cannot be stored (another file has the same name but for capitals)");
        taken.push_back (file);
    }
    if ((int) taken.size() + 2 > maxEntries)
        return failWith (error, "not synced: too many files");

    // 6-7. The entries.
    juce::ZipFile::Builder builder;
    juce::StringArray lines;
    juce::int64 unpacked = 0;
    auto addEntry = [&] (const juce::String& name, juce::MemoryBlock bytes, juce::Time time)
    {
        lines.add (snapshotEntryLine (name, bytes.getData(), bytes.getSize()));
        unpacked += (juce::int64) bytes.getSize();
        ZipEntries::add (builder, name, std::move (bytes), time);
    };
    addEntry ("chat.json", utf8Of (chat), ZipEntries::recordTime());
    addEntry ("meta.json", utf8Of (meta), ZipEntries::recordTime());

    for (const auto& file : taken)
    {
        const auto name = file.file.getFileName();
        juce::MemoryBlock bytes;
        if (! loadFile (file.file, bytes))
            return failWith (error, "could not read " + name);

        if (withAssets && isPackageFileName (name))
        {
            juce::MemoryBlock slim;
            std::vector<PackedAsset> packed;
            // A package whose assets a restore could not take back travels whole.
            if (splitPackageAssets (bytes, slim, packed) && (int) packed.size() <= maxAssetsPerFolder)
            {
                const auto packageName = file.entry.substring (6);
                juce::int64 packedBytes = 0;
                for (const auto& asset : packed)
                    packedBytes += asset.size;
                if (packedBytes <= maxAssetBytesPerFolder)
                {
                    std::set<juce::String> packedNames;
                    for (const auto& asset : packed)
                    {
                        if (! isStorableAssetPath (asset.name) || seenIgnoringCase (packedNames, asset.name))
                            return failWith (error, "not synced: the built plugin " + name + " holds a file named "
                                                    + quoted (asset.name.substring (0, 40)) + " that cannot be stored");
                        auto* record = new juce::DynamicObject();
                        record->setProperty ("package", packageName);
                        record->setProperty ("name", asset.name);
                        record->setProperty ("sha256", asset.sha256);
                        record->setProperty ("size", asset.size);
                        packedRecords.add (juce::var (record));
                        tally.blobs[asset.sha256] = asset.size;
                        if (assets != nullptr)
                            assets->push_back ({ asset.sha256, lastPart (asset.name), asset.size, file.file, "assets/" + asset.name });
                    }
                    tally.homes.insert ("p:" + packageName.toLowerCase());
                    bytes = std::move (slim);
                }
            }
        }

        if ((juce::int64) bytes.getSize() > maxStoredFileBytes)
            return failWith (error, "not synced: " + quoted (name) + " is too large (over 512 KB)");
        addEntry (file.entry, std::move (bytes), file.file.getLastModificationTime());
    }

    // 8. assets.json.
    if (withAssets && (! fileRecords.isEmpty() || ! packedRecords.isEmpty()))
    {
        juce::int64 total = 0;
        for (const auto& blob : tally.blobs)
            total += blob.second;
        if (tally.blobs.size() > maxDistinctAssets || total > maxDistinctAssetBytes)
            return failWith (error, "not synced: this plugin's files are " + formatByteSize (total)
                                    + " together: one stored plugin can hold 64 MB");

        auto* list = new juce::DynamicObject();
        list->setProperty ("v", 1);
        list->setProperty ("files", fileRecords);
        list->setProperty ("packed", packedRecords);
        const auto text = jsonLine (juce::var (list));
        if ((juce::int64) text.getNumBytesAsUTF8() > maxRecordBytes || fileRecords.size() > maxFileRecords
            || packedRecords.size() > (int) maxDistinctAssets || tally.homes.size() > maxAssetHomes)
            return failWith (error, "not synced: this plugin names too many files");
        if ((int) taken.size() + 3 > maxEntries)
            return failWith (error, "not synced: too many files");
        addEntry ("assets.json", utf8Of (text), ZipEntries::recordTime());
    }
    if (unpacked > maxUnpackedBytes)
        return failWith (error, "not synced: this plugin is too large (over 4 MB unpacked)");

    // 9-10. The zip and its print.
    juce::MemoryBlock built;
    if (! ZipEntries::write (builder, built))
        return failWith (error, "could not build the snapshot");
    if (built.getSize() > maxZipBytes)
        return failWith (error, "not synced: this plugin is too large (over 2 MB)");

    lines.sort (false);
    zip = std::move (built);
    zipPrint = hexOfText (lines.joinIntoString (""));
    return true;
}

//==============================================================================================
namespace
{
    /** The listing both prints hash: one line per project file and (with assets) per asset with the
        value valueOf gives its file, then each error list on a line. */
    juce::String listingText (const juce::File& folder, const std::function<juce::String (const juce::File&)>& valueOf,
                              bool withAssets)
    {
        juce::String text;
        juce::StringArray projectErrors;
        for (const auto& file : listProjectFiles (folder, &projectErrors))
            text << file.entry << ":" << valueOf (file.file) << "\n";
        text << projectErrors.joinIntoString ("|") << "\n";
        if (withAssets)
        {
            text << "A\n";
            juce::StringArray assetErrors;
            for (const auto& asset : listAssetFiles (folder, &assetErrors))
                text << asset.storedPath << ":" << valueOf (asset.file) << "\n";
            text << assetErrors.joinIntoString ("|") << "\n";
        }
        return text;
    }

    juce::String textOrZero (const juce::var& v)
    {
        return JsonValues::isMissing (v) ? juce::String ("0") : v.toString();
    }
}

juce::String syncPrintOf (const juce::File& sessionFolder, const juce::var& sessionMeta)
{
    const bool withAssets = DraftSyncer::assetSync();
    const auto tail = sessionMeta["title"].toString() + "|" + textOrZero (sessionMeta["sitePluginId"]);
    // The stamp is taken before any file is read, so a change while they are read shows in the next one.
    bool settled = false;
    auto key = KeptPrints::stampOf (sessionFolder, settled);
    if (! key.empty())
    {
        key += withAssets ? "A|" : "-|";
        key += tail.toStdString();
        if (auto kept = KeptPrints::find (sessionFolder, key); kept.isNotEmpty())
            return kept;
    }
    const auto print = "c1:" + hexOfText (listingText (sessionFolder, fileHashOrStamp, withAssets) + tail);
    if (settled && ! key.empty())
        KeptPrints::keep (sessionFolder, key, print);
    return print;
}

juce::String oldFormPrintOf (const juce::File& sessionFolder, const juce::var& sessionMeta)
{
    auto text = listingText (sessionFolder, [] (const juce::File& file)
    {
        return juce::String ((juce::int64) file.getSize()) + ":" + juce::String (file.getLastModificationTime().toMilliseconds());
    }, DraftSyncer::assetSync());
    text << textOrZero (sessionMeta["updated"]) << "|" << sessionMeta["title"].toString() << "|" << textOrZero (sessionMeta["sitePluginId"]);
    return hexOfText (text);
}

//==============================================================================================
juce::String formatByteSize (juce::int64 bytes)
{
    if (bytes <= 0)
        return "0 MB";
    if (bytes >= 1048576)
    {
        const double x = (double) bytes / 1048576.0;
        if (x < 10.0)
        {
            const double tenths = std::round (x * 10.0);
            if (std::fmod (tenths, 10.0) == 0.0)
                return juce::String ((juce::int64) (tenths / 10.0)) + " MB";
            return juce::String (tenths / 10.0, 1) + " MB";
        }
        return juce::String ((juce::int64) std::nearbyint (x)) + " MB";
    }
    return juce::String (std::max<juce::int64> (1, (bytes + 512) / 1024)) + " KB";
}

juce::String scrubPaths (const juce::String& text, const juce::String& folderPath)
{
    auto result = text;
    if (folderPath.isNotEmpty())
        result = result.replace (folderPath, "<project>");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    if (home.length() > 3)
        result = result.replace (home, "~");
    if (! result.containsChar ('/'))
        return result;

    auto isPathChar = [] (juce::juce_wchar c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '+' || c == '-' || c == '.' || c == '_' || c == '@';
    };

    juce::String out;
    const int length = result.length();
    int i = 0;
    while (i < length)
    {
        const auto c = result[i];
        const auto before = i > 0 ? result[i - 1] : (juce::juce_wchar) ' ';
        const bool starts = c == '/' && i + 1 < length && isPathChar (result[i + 1])
                         && ! isPathChar (before) && before != '/' && before != ':' && before != '>' && before != '~';
        if (! starts)
        {
            out << juce::String::charToString (c);
            ++i;
            continue;
        }
        int end = i;
        int slashes = 0;
        int lastSlash = i;
        while (end < length && (result[end] == '/' || isPathChar (result[end])))
        {
            if (result[end] == '/')
            {
                ++slashes;
                lastSlash = end;
            }
            ++end;
        }
        if (slashes >= 2)
            out << "<path>" << result.substring (lastSlash, end);
        else
            out << result.substring (i, end);
        i = end;
    }
    return out;
}

bool isInsideFolder (const juce::File& path, const juce::File& folder)
{
    const auto root = FileUtil::realPath (folder);
    if (root.isEmpty())
        return false;
    auto at = path;
    while (! at.exists() && ! FileUtil::isLink (at) && at.getParentDirectory() != at)
        at = at.getParentDirectory();
    const auto real = FileUtil::realPath (at);
    if (real.isEmpty())
        return false;
    return real == root || real.startsWith (root.endsWithChar ('/') ? root : root + "/");
}
