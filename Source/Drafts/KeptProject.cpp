/*
 * Unpacks a kept project's zip into a project folder in two stages. The first works in memory
 * alone: it checks the zip, its names and sizes, chooses the folder inside the zip that is the
 * project, then reads and checks every chosen file. The second writes, and begins only after all
 * files and target paths have passed. The list of KeptFile carries the data between the stages,
 * and each refusal goes through refuse, which sets the error text and gives -1.
 */
#include "Drafts/KeptProject.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/SnapshotLimits.h"
#include "Drafts/SnapshotNames.h"
#include "Drafts/ZipEntries.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageAssets.h"
#include "Packages/PackageReader.h"
#include "Foundation/OutsideJson.h"

#include <algorithm>
#include <map>
#include <set>

namespace
{
    constexpr juce::uint64 minZipBytes = 22;
    constexpr juce::uint64 maxZipBytes = 67108864;
    constexpr int maxNames = 200;
    constexpr int maxParts = 4;
    constexpr int maxAssetParts = 3;
    constexpr auto maxSourceBytes = (juce::uint64) SnapshotLimits::maxStoredFileBytes;
    constexpr auto maxAssetBytes = (juce::uint64) SnapshotLimits::maxAssetBytes;
    constexpr int maxAssets = SnapshotLimits::maxAssetsPerFolder;
    constexpr auto maxAssetTotal = (juce::uint64) SnapshotLimits::maxAssetBytesPerFolder;

    /** One file of the kept project that passed the name checks. */
    struct KeptFile
    {
        juce::String path;      // below the root
        juce::String fullName;  // the entry's name in the zip
        juce::File target;
        juce::uint64 size = 0;
        bool isAsset = false;
        juce::MemoryBlock bytes;
    };

    int refuse (juce::String& error, const juce::String& text)
    {
        error = text;
        return -1;
    }

    juce::StringArray partsOf (const juce::String& name)
    {
        juce::StringArray parts;
        parts.addTokens (name, "/", "");
        return parts;
    }

    bool allPlain (const juce::StringArray& parts)
    {
        for (const auto& part : parts)
            if (! isPlainStoredName (part))
                return false;
        return true;
    }

    bool isSourceName (const juce::String& name)
    {
        // Compared with exact case, and asked only for names without a folder part.
        return name == "manifest.json" || name == "dsp.cpp" || name == "ui.html" || name.endsWith (".cpp") || name.endsWith (".h");
    }

    /** The top folder of an entry name as the root choice sees it (empty for the zip's top). */
    juce::String topOf (const juce::String& name)
    {
        const int slash = name.indexOfChar ('/');
        // An assets folder at the zip's top belongs to the project there, so "assets/kick.wav" has
        // the empty top while "synth/dsp.cpp" has "synth". A name without a slash also has the
        // empty top.
        if (slash <= 0 || name.startsWith ("assets/"))
            return {};
        return name.substring (0, slash);
    }

    /** The folder holding manifest.json (and best dsp.cpp); "-" when there is none. */
    juce::String chooseRoot (const juce::StringArray& names)
    {
        std::map<juce::String, int> scores;  // ordered by text: the empty top first
        // The head start of 1 lets the zip's top win against a folder with the same files: a
        // manifest.json in both gives 5 against 4. A folder that has dsp.cpp as well reaches 6 and
        // wins over a top with the manifest alone.
        scores[{}] = 1;
        for (const auto& name : names)
        {
            const auto top = topOf (name);
            // File names have passed allPlain before this runs, so this can only skip entries for
            // folders themselves.
            if (top.isNotEmpty() && ! isPlainStoredName (top))
                continue;
            const auto rest = top.isEmpty() ? name : name.substring (top.length() + 1);
            scores[top] += rest == "manifest.json" ? 4 : rest == "dsp.cpp" ? 2 : 0;
        }
        juce::String best = "-";
        // One dsp.cpp without a manifest scores 3 at the zip's top and 2 in a folder, neither of
        // which is above this start.
        int bestScore = 3;
        for (const auto& [top, score] : scores)
            if (score > bestScore)
            {
                best = top;
                bestScore = score;
            }
        return best;
    }

    bool isText (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const char*> (bytes.getData());
        // The UTF-8 check below stops at a zero byte and would accept whatever follows it, so zero
        // bytes are refused first.
        for (size_t i = 0; i < bytes.getSize(); ++i)
            if (data[i] == 0)
                return false;
        return juce::CharPointer_UTF8::isValidString (data, (int) bytes.getSize());
    }

    /** Step 11a: no link or file on the way from the target's parent up to the folder. */
    bool pathIsSafe (const juce::File& target, const juce::File& folder)
    {
        // The folder itself is not looked at here; the caller checks it. A file directly in it has
        // nothing to walk, and a parent that does not exist yet passes, since it is created later.
        for (auto at = target.getParentDirectory(); at != folder && at.isAChildOf (folder); at = at.getParentDirectory())
            if (FileUtil::isLink (at) || (at.existsAsFile() && ! at.isDirectory()))
                return false;
        return true;
    }
}

int checkKeptProject (const juce::MemoryBlock& zipBytes, const juce::File& folder, juce::String& error)
{
    // 1-3. An exact zip of a sensible size and count.
    const auto size = (juce::uint64) zipBytes.getSize();
    if (size < minZipBytes || size > maxZipBytes)
        return refuse (error, "the kept project is not a zip of a project");
    juce::StringArray names;
    std::vector<juce::uint64> sizes;
    // Fills names and sizes in the same order; the code below reads sizes[i] as the size of
    // names[i], which is why the two counts must agree.
    const auto exact = PackageReader::checkExactZip (static_cast<const juce::uint8*> (zipBytes.getData()), size, &names, &sizes);
    if (exact.isNotEmpty())
        return refuse (error, "the kept project is not one exact zip (" + exact.substring (0, 80) + ")");
    if (names.size() < 1 || names.size() > maxNames || (size_t) names.size() != sizes.size())
        return refuse (error, "the kept project has too many files");

    // 4. Names.
    for (const auto& name : names)
    {
        // Folder entries are passed over. The folders that files need are created when those files
        // are written.
        if (name.endsWithChar ('/'))
            continue;
        const auto parts = partsOf (name);
        // Four parts allow one top folder above an assets path of three, as in
        // synth/assets/drums/kick.wav. At the zip's top, assets/a/b/c.wav passes here too but is
        // refused later, when its path below the root has four parts.
        if (parts.size() > maxParts)
            return refuse (error, "the kept project has a file too deep in folders");
        if (! allPlain (parts))
            return refuse (error, "the kept project has a name that is not allowed");
    }

    // 5. The root.
    const auto root = chooseRoot (names);
    if (root == "-")
        return refuse (error, "the kept project has no manifest.json");
    const auto prefix = root.isEmpty() ? juce::String() : root + "/";

    // 6. The kept list.
    std::vector<KeptFile> kept;
    std::set<juce::String> seen;
    int assetCount = 0;
    juce::uint64 assetTotal = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        const auto& name = names[i];
        if (name.endsWithChar ('/'))
            continue;
        // Files outside the chosen root are left out without an error. With the zip's top as root,
        // these are files in any folder other than assets.
        if (root.isEmpty() ? topOf (name).isNotEmpty() : ! name.startsWith (prefix))
            continue;

        const auto rest = name.substring (prefix.length());
        const auto parts = partsOf (rest);
        if (! allPlain (parts))
            return refuse (error, "the kept project has a name that is not allowed");

        bool isAsset = false;
        if (parts.size() >= 2 && parts[0] == "assets")
        {
            // 7 is the length of "assets/", so assets/drums/kick.wav is checked as drums/kick.wav.
            const auto assetName = rest.substring (7);
            if (parts.size() > maxAssetParts || ! isStorableAssetPath (assetName))
                return refuse (error, "the kept project has a bundled file name that is not allowed");
            // A bundled file of zero bytes is refused here as well.
            if (sizes[(size_t) i] == 0 || sizes[(size_t) i] > maxAssetBytes)
                return refuse (error, "a bundled file of the kept project is too large");
            assetTotal += sizes[(size_t) i];
            if (++assetCount > maxAssets || assetTotal > maxAssetTotal)
                return refuse (error, "the kept project's bundled files are more than one plugin can carry");
            isAsset = true;
        }
        else if (parts.size() >= 2 || ! isSourceName (rest))
            return refuse (error, "the kept project holds a file that is not allowed");
        else if (sizes[(size_t) i] > maxSourceBytes)
            return refuse (error, "a source file of the kept project is too large");

        // Compared in lower case, because on a disk that ignores case Dsp.cpp and dsp.cpp are one
        // file and the second would overwrite the first.
        if (! seen.insert (rest.toLowerCase()).second)
            return refuse (error, "the kept project lists a file twice");
        const auto target = folder.getChildFile (rest);
        // A last look at the resolved path, independent of the name rules above.
        if (! target.isAChildOf (folder))
            return refuse (error, "the kept project has an unsafe path");
        kept.push_back ({ rest, name, target, sizes[(size_t) i], isAsset, {} });
    }

    // 7-9. manifest.json, then every file read and checked.
    if (std::none_of (kept.begin(), kept.end(), [] (const KeptFile& f) { return f.path == "manifest.json"; }))
        return refuse (error, "the kept project has no manifest.json");
    // The stream reads zipBytes in place without a copy, and the ZipFile reads through the stream,
    // so both must outlive the loop below.
    juce::MemoryInputStream input (zipBytes, false);
    juce::ZipFile zip (input);
    // Two readers have now parsed the zip; a different number of entries means that they do not
    // see the same files.
    if (zip.getNumEntries() != names.size())
        return refuse (error, "the kept project is not one exact zip");
    for (auto& file : kept)
    {
        // Looked up by exact, case-sensitive name. The entry must state the size that the limits
        // were checked with, otherwise those checks would not hold for what is read.
        const int index = zip.getIndexOfFileName (file.fullName, false);
        const auto* entry = zip.getEntry (index);
        std::unique_ptr<juce::InputStream> probe (index >= 0 ? zip.createStreamForEntry (index) : nullptr);
        if (entry == nullptr || (juce::uint64) entry->uncompressedSize != file.size || probe == nullptr)
            return refuse (error, "the kept project could not be read");
        // The probe only shows that the entry opens; it is closed before the real read.
        probe.reset();
        if (! ZipEntries::readWhole (zip, index, file.bytes))
            return refuse (error, "the kept project is damaged");
        if (file.isAsset)
        {
            PackageAssets::Info info;
            if (PackageAssets::checkAsset (file.path.substring (7), static_cast<const juce::uint8*> (file.bytes.getData()),
                                           file.bytes.getSize(), info).isNotEmpty())
                return refuse (error, "a bundled file of the kept project is not one a plugin can carry");
            // Bundled files are checked by their content for their type; the text rules below are
            // for sources only.
            continue;
        }
        if (! isText (file.bytes))
            return refuse (error, "a source file of the kept project is not text");
        juce::var manifest;
        // A key given twice is refused, because the value would otherwise depend on which of the
        // two a reader takes.
        if (file.path == "manifest.json"
            && (! OutsideJson::parse (file.bytes, manifest, { .refuseDuplicateKeys = true }) || ! JsonValues::isObject (manifest)))
            return refuse (error, "the kept project's manifest.json is not one JSON object");
    }

    // 10-11. The folder, then every file written.
    if (FileUtil::isLink (folder) || ! folder.isDirectory())
        return refuse (error, "the project folder is missing");
    // All targets are checked before the first write, so a bad path for the last file does not
    // leave the earlier ones replaced.
    for (const auto& file : kept)
        if (! pathIsSafe (file.target, folder))
            return refuse (error, "the project folder has an unsafe path");
    for (const auto& file : kept)
    {
        // Asked again right before each write, since the folder can change while the files before
        // it are written.
        if (! pathIsSafe (file.target, folder))
            return refuse (error, "the project folder has an unsafe path");
        const auto parent = file.target.getParentDirectory();
        // Once the parent exists, its real place can be compared with the project folder.
        if (! parent.createDirectory() || ! isInsideFolder (parent, folder))
            return refuse (error, "could not write " + file.target.getFileName());
        if (file.target.isDirectory() && ! FileUtil::isLink (file.target))
            return refuse (error, "could not write " + file.target.getFileName());
        // A link in the file's place is removed so that the project gets a file of its own and the
        // link's target stays as it is.
        if (FileUtil::isLink (file.target))
            file.target.deleteFile();
        if (! FileUtil::writeFileReplacing (file.target, file.bytes.getData(), file.bytes.getSize()))
            return refuse (error, "could not write " + file.target.getFileName());
    }
    return (int) kept.size();
}
