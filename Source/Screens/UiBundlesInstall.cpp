// Installing a downloaded screen bundle: every byte is verified before the first write, then the
// files go into a temporary folder that is moved into place.
#include "Screens/UiBundles.h"

#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"

namespace UiBundles
{
namespace
{
// Reads one entry: exactly its size, never more.
bool readEntry (juce::ZipFile& zip, int index, int64_t size, juce::MemoryBlock& out)
{
    out.reset();
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    if (in == nullptr)
        return false;
    // The buffer has room for one byte more than the declared size, so an entry that unpacks to
    // more than it declares ends with got at size + 1 and is refused. For a size of 10 the loop
    // asks for at most 11 bytes, and only exactly 10 pass.
    out.setSize ((size_t) size + 1);
    int64_t got = 0;
    while (got <= size)
    {
        const int n = in->read (static_cast<char*> (out.getData()) + got, (int) std::min<int64_t> (size + 1 - got, 65536));
        if (n <= 0)
            break;
        got += n;
    }
    out.setSize ((size_t) got);
    return got == size;
}

bool writeOne (const juce::File& file, const juce::MemoryBlock& bytes)
{
    return FileUtil::writeNewPrivateFile (file, bytes.getData(), bytes.getSize());
}
}

// Returns an empty string on success and a short reason code otherwise. out is cleared first and
// filled only on the two successful ways out, so a caller never sees details of a refused bundle.
juce::String installZip (const juce::MemoryBlock& zipBytes, BundleInfo& out, const KeyList* keysOverride,
                         const Facts* factsOverride, const juce::String& expectedVersion)
{
    out = {};
    if (zipBytes.getSize() == 0)
        return "bad_zip";
    if ((int64_t) zipBytes.getSize() > maxZipBytes)
        return "too_big";
    // Revoked keys are dropped from a list passed in by the caller too. With no key left, nothing
    // could be verified, so installing counts as off.
    const auto keys = withoutRevoked (keysOverride != nullptr ? *keysOverride : trustedKeys());
    if (keys.empty())
        return "off";

    juce::StringArray names;
    std::vector<juce::uint64> sizes;
    if (PackageReader::checkExactZip (static_cast<const juce::uint8*> (zipBytes.getData()), zipBytes.getSize(), &names, &sizes)
            .isNotEmpty())
        return "bad_zip";
    // The stream reads zipBytes in place without a copy and is owned by zip, so zipBytes has to
    // stay unchanged while zip is in use.
    juce::ZipFile zip (new juce::MemoryInputStream (zipBytes, false), true);
    const int count = zip.getNumEntries();
    // Two entries are the manifest and its signature, so three is the smallest bundle with a file
    // in it.
    if (count < 3 || count > maxFiles + 2 || count != names.size())
        return "bad_zip";

    int manifestIndex = -1, sigIndex = -1;
    juce::StringArray lowerNames;
    for (int i = 0; i < count; ++i)
    {
        const auto* e = zip.getEntry (i);
        if (e == nullptr || e->filename != names[i])
            return "bad_zip";
        const auto name = e->filename;
        // Names that differ only in case, such as a.js and A.js, would land on one file where the
        // file system ignores case.
        if (lowerNames.contains (name.toLowerCase()))
            return "bad_zip";
        lowerNames.add (name.toLowerCase());
        // The top 16 bits can hold a Unix mode, whose highest four bits are 0xA for a symbolic
        // link (0xA1FF, for example).
        if (e->isSymbolicLink || (e->externalFileAttributes >> 28) == 0xA)
            return "symlink";
        if (e->uncompressedSize < 0)
            return "bad_zip";
        if (name == "bundle.json")
            manifestIndex = i;
        else if (name == "bundle.sig")
            sigIndex = i;
        else if (! isBundleFileName (name))
            return "bad_path";
    }
    if (manifestIndex < 0 || sigIndex < 0)
        return "bad_zip";
    const auto manifestSize = zip.getEntry (manifestIndex)->uncompressedSize;
    const auto sigSize = zip.getEntry (sigIndex)->uncompressedSize;
    // Checked before reading, because readEntry allocates the declared size up front.
    if (manifestSize > maxManifestBytes || sigSize > maxSigBytes)
        return "too_big";
    juce::MemoryBlock manifest, sig;
    if (! readEntry (zip, manifestIndex, manifestSize, manifest) || ! readEntry (zip, sigIndex, sigSize, sig))
        return "bad_zip";

    BundleInfo info;
    if (auto error = verifyBundle (manifest, sig.toString(), info, keys); error.isNotEmpty())
        return error;
    if (expectedVersion.isNotEmpty() && expectedVersion != info.ui)
        return "wrong_version";
    const auto facts = factsOverride != nullptr ? *factsOverride : factsFrom (readState());
    if (auto reason = refusalReason (info, facts); reason.isNotEmpty())
        return reason;

    // Equal counts, distinct names and a successful lookup for each entry make the match one to
    // one. indexOf therefore has every listed name, and indexOf[name] below never inserts a stray
    // 0.
    if (count != (int) info.files.size() + 2)
        return "bad_list";
    std::map<juce::String, int> indexOf;
    for (int i = 0; i < count; ++i)
        if (i != manifestIndex && i != sigIndex)
        {
            const auto it = info.files.find (names[i]);
            if (it == info.files.end())
                return "bad_list";
            indexOf[names[i]] = i;
        }
    int64_t total = 0;
    for (const auto& [name, entry] : info.files)
    {
        if (zip.getEntry (indexOf[name])->uncompressedSize != entry.size)
            return "bad_size";
        total += entry.size;
    }
    if (total > maxTotalBytes)
        return "too_big";
    std::map<juce::String, juce::MemoryBlock> contents;
    for (const auto& [name, entry] : info.files)
    {
        auto& bytes = contents[name];
        if (! readEntry (zip, indexOf[name], entry.size, bytes))
            return "bad_size";
        if (Crypto::sha256Hex (bytes.getData(), bytes.getSize()) != entry.sha256)
            return "bad_hash";
    }

    const juce::ScopedLock sl (storeLock());
    const auto lock = lockFolder();
    if (! lock.isHeld())
        return "write";
    const auto target = folder().getChildFile (info.ui);
    BundleInfo there;
    if (target.isDirectory() && checkFolder (target, there, keys).isEmpty() && there.manifestSha == info.manifestSha)
    {
        out = info;
        return {};
    }
    uint64_t n = 0;
    Crypto::randomBytes (&n, sizeof (n));
    // The prefix matters: removeUnused clears folders that start with .unpack-, such as one left
    // by an interrupted install.
    const auto temp = folder().getChildFile (".unpack-" + juce::String::toHexString ((juce::int64) n));
    deleteWithoutFollowing (temp);
    if (! FileUtil::createPrivateFolder (temp))
        return "write";
    bool written = writeOne (temp.getChildFile ("bundle.json"), manifest) && writeOne (temp.getChildFile ("bundle.sig"), sig);
    for (const auto& [name, bytes] : contents)
        written = written && writeOne (temp.getChildFile (name), bytes);
    if (written)
    {
        // The old folder goes only after every file was written, so a failed write leaves the
        // installed version as it was.
        deleteWithoutFollowing (target);
        written = FileUtil::replaceFile (temp, target);
    }
    if (! written)
    {
        deleteWithoutFollowing (temp);
        return "write";
    }
    out = info;
    return {};
}
}
