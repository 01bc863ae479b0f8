/*
 * Turns the bytes of one zip file into a Package, or gives the reason for refusing them, in steps
 * that each rely on the one before. The directory is read first and the local entries are walked
 * against it. JUCE's zip reader then lists the same bytes, and once both listings agree, one index
 * serves both. Names and declared sizes are checked before anything is extracted, which bounds the
 * memory used; extraction then compares real sizes and checksums. Manifest::parse builds the
 * Package from the results, and the file's bytes and hash are added last.
 */
#include "Packages/PackageReader.h"
#include "Foundation/Crypto.h"
#include "Packages/ByteReading.h"
#include "Packages/Manifest.h"
#include "Packages/PackageAssets.h"

#include <zlib.h>

using namespace ByteReading;
using juce::String;
using juce::uint8;
using juce::uint32;
using juce::uint64;

namespace
{
    // These limits apply to uncompressed sizes. They are tested on the sizes the directory
    // declares, and the upper ones for single files are then passed to readEntry as its hard stop.
    constexpr uint64 maxManifestBytes = 65536;
    constexpr uint64 minModuleBytes = 8;
    constexpr uint64 maxModuleBytes = 2097152;
    constexpr uint64 maxScreenBytes = 524288;
    constexpr uint64 maxAssetTotal = PackageAssets::maxPackageAssetBytes;
    // Counts all entries: three files with fixed names plus 64 assets make 67.
    constexpr int maxEntries = 67;

    const char* const endRecordTag = "PK\x05\x06";
    const char* const brokenExtraField = "an extra field record runs past its extra field";
    const char* const nameOrSizeRecord = "a Unicode path or zip64 extra record";

    /** True when every record of an extra field (id, size, data) lies inside it. A tail too short
        for a record's header is left alone, as the zip tools leave it. */
    bool extraRecordsFit (const uint8* field, uint64 length)
    {
        // A record that ends past length is refused at once, so pos stays within it and the
        // unsigned subtraction cannot wrap. With length 9, a record of 5 data bytes ends at 4 + 5
        // = 9 and fits; one of 6 ends at 10 and is refused.
        for (uint64 pos = 0; length - pos >= 4;)
        {
            pos += 4 + le16 (field + pos + 2);
            if (pos > length)
                return false;
        }
        return true;
    }

    /** An extra record that gives an entry another name or other sizes than its header: Info-ZIP's
        Unicode Path (0x7075), which unzip lists in place of the name, and zip64's extended
        information (0x0001). Another reader would see another entry than we do. */
    bool hasNameOrSizeRecord (const uint8* field, uint64 length)
    {
        // Needs extraRecordsFit to have passed on the same field: a record running past the end
        // would make length - pos wrap to a huge value and the walk would read on. Both callers
        // keep that order.
        for (uint64 pos = 0; length - pos >= 4; pos += 4 + le16 (field + pos + 2))
            if (const auto id = le16 (field + pos); id == 0x7075 || id == 0x0001)
                return true;
        return false;
    }

    /** The general purpose flags a package may have: the deflate level hints and UTF-8 names. */
    constexpr uint32 allowedFlags = 0x0002 | 0x0004 | 0x0800;

    // Bytes from 0x80 up do not count, so the parts of a multi-byte UTF-8 character pass.
    bool isControlByte (uint8 b) { return b < 0x20 || b == 0x7F; }

    // Looks at the raw bytes, because in the listed text these bytes have already been replaced.
    bool hasControlByte (const uint8* name, uint64 length)
    {
        return std::any_of (name, name + length, isControlByte);
    }

    /** An entry name as listed: its text with each control byte shown as U+FFFD, so a NUL cannot
        end the name early. */
    String listedName (const uint8* name, uint64 length)
    {
        // Each control byte becomes the three UTF-8 bytes of U+FFFD, so "a", NUL, "b" lists as
        // three characters and keeps its tail.
        std::string shown;
        for (uint64 i = 0; i < length; ++i)
            shown += isControlByte (name[i]) ? std::string ("\xEF\xBF\xBD") : std::string (1, (char) name[i]);
        return utf8Text (shown.data(), shown.size());
    }

    /** One directory entry as the exact check keeps it. */
    struct ZipEntry
    {
        // A position in the whole file, not a copy of the name, so the file's bytes must stay
        // alive as long as the entry is used.
        uint64 namePos = 0;
        uint32 nameLength = 0, flags = 0, method = 0, crc = 0, compressedSize = 0, size = 0, localOffset = 0;
    };

    /** Reads the directory (steps up to the listing) into entries; answers the reason it is not exact. */
    String readDirectory (const uint8* d, uint64 size, std::vector<ZipEntry>& entries, uint64& dirOffset)
    {
        if (d == nullptr || size < 22)
            return "too short";

        // The size test above keeps this from wrapping. From here on e is where the end record
        // starts and the directory must stop.
        const uint64 e = size - 22;
        const uint8* end = d + e;
        if (! isTag (end, endRecordTag))
            return "the end record is not the last 22 bytes (a zip comment, trailing bytes or a second package)";
        if (le16 (end + 20) != 0)
            return "a zip comment";
        // Both disk numbers must be 0, and the entry count for this disk must equal the total.
        if (le16 (end + 4) != 0 || le16 (end + 6) != 0 || le16 (end + 8) != le16 (end + 10))
            return "multi-part";

        // A field with all bits set is zip64's sign that the real value stands in another record,
        // so such values cannot be taken as counts or offsets.
        const uint32 total = le16 (end + 10), dirSize = le32 (end + 12);
        dirOffset = le32 (end + 16);
        if (total == 0 || total == 0xFFFF || dirSize == 0xFFFFFFFFu || dirOffset == 0xFFFFFFFFu)
            return "no entries, or zip64";
        // The sum is made in 64 bits and cannot wrap. Equality also proves dirOffset <= e, which
        // the loops below need. In a file of 1000 bytes e is 978, so a directory of 100 bytes must
        // start at 878.
        if (dirOffset + dirSize != e)
            return "the directory does not end at the end record";

        // Scans just the directory: compressed data before it may hold these four bytes by chance,
        // but a reader searching backwards for the end record could stop at one found here.
        for (uint64 p = dirOffset; p + 4 <= e; ++p)
            if (d[p] == 'P' && isTag (d + p, endRecordTag))
                return "a second end record";

        const String notTiled = "the directory entries do not tile the directory";
        entries.reserve (total);
        uint64 pos = dirOffset;
        for (uint32 i = 0; i < total; ++i)
        {
            // pos never exceeds e, so the subtraction cannot wrap, and the 46 fixed bytes are
            // known to be present before their fields are read.
            if (e - pos < 46 || ! isTag (d + pos, "PK\x01\x02"))
                return notTiled;
            const uint8* h = d + pos;
            const uint64 n = le16 (h + 28), m = le16 (h + 30), k = le16 (h + 32);
            // The name, extra field and comment must end by e; the checks below read the name and
            // extra field on the strength of this.
            if (46 + n + m + k > e - pos)
                return notTiled;
            if (le16 (h + 34) != 0)
                return "multi-part";
            if (! isUtf8 (h + 46, n))
                return "an entry name that is not UTF-8";
            if (! extraRecordsFit (h + 46 + n, m))
                return brokenExtraField;
            if (hasNameOrSizeRecord (h + 46 + n, m))
                return nameOrSizeRecord;
            // Without the flag a reader may decode the name with an older code page and show other
            // characters. Pure ASCII reads the same either way.
            if ((le16 (h + 8) & 0x0800) == 0 && std::any_of (h + 46, h + 46 + n, [] (uint8 b) { return b >= 0x80; }))
                return "a name that is not ASCII without the UTF-8 flag";

            ZipEntry entry;
            entry.namePos = pos + 46;
            entry.nameLength = (uint32) n;
            entry.flags = le16 (h + 8);
            entry.method = le16 (h + 10);
            entry.crc = le32 (h + 16);
            entry.compressedSize = le32 (h + 20);
            entry.size = le32 (h + 24);
            entry.localOffset = le32 (h + 42);
            entries.push_back (entry);
            pos += 46 + n + m + k;
        }
        // The declared number of entries has been read, so bytes left over here belong to none of
        // them.
        if (pos != e)
            return notTiled;
        return {};
    }

    /** Walks the local entries in file order; answers the reason they do not tile the file. */
    String checkLocalEntries (const uint8* d, const std::vector<ZipEntry>& entries, uint64 dirOffset)
    {
        // Sorts pointers and leaves entries in directory order, because names, sizes and JUCE's
        // indexes follow that order.
        std::vector<const ZipEntry*> byOffset;
        for (auto& entry : entries)
            byOffset.push_back (&entry);
        // Two entries with the same offset come out side by side, and the second is refused as
        // overlapping, since each entry moves expected on by at least its 30 header bytes.
        std::stable_sort (byOffset.begin(), byOffset.end(),
                          [] (const ZipEntry* a, const ZipEntry* b) { return a->localOffset < b->localOffset; });

        // Starting at 0 means the first local entry must open the file, with no bytes in front of
        // it.
        uint64 expected = 0;
        for (auto* entry : byOffset)
        {
            // Bit 0 marks encryption. Bit 3 puts the checksum and sizes after the data, so the
            // local header could not be compared with the directory below.
            if ((entry->flags & 0x0009) != 0)
                return "encrypted entries or data descriptors";
            if ((entry->flags & ~allowedFlags) != 0)
                return "general purpose flags other readers take differently";
            if (entry->method != 0 && entry->method != 8)
                return "a compression other than stored or deflate";
            if (entry->compressedSize == 0xFFFFFFFFu || entry->size == 0xFFFFFFFFu || entry->localOffset == 0xFFFFFFFFu)
                return "zip64";

            // The entry must start exactly where the previous one ended. If "manifest.json" (13
            // bytes) at offset 0 has no extra field and 100 compressed bytes, it ends at 30 + 13 +
            // 100 = 143, and the next must start at 143.
            const uint64 offset = entry->localOffset;
            if (offset > expected)
                return "a gap between entries";
            if (offset < expected)
                return "overlapping entries";
            if (offset + 30 > dirOffset || ! isTag (d + offset, "PK\x03\x04"))
                return "a local entry is not where the directory says";

            const uint8* h = d + offset;
            const uint64 extra = le16 (h + 28);
            // The bounds test stands before memcmp so that the name is compared only once it is
            // known to end by the directory. The extra field's length is not compared, as the two
            // headers may carry different extra fields; the local one counts for the layout.
            if (le16 (h + 6) != entry->flags || le16 (h + 8) != entry->method || le32 (h + 14) != entry->crc
                || le32 (h + 18) != entry->compressedSize || le32 (h + 22) != entry->size
                || le16 (h + 26) != entry->nameLength || offset + 30 + entry->nameLength > dirOffset
                || std::memcmp (h + 30, d + entry->namePos, entry->nameLength) != 0)
                return "a local header differs from its directory entry";

            expected = offset + 30 + entry->nameLength + extra + entry->compressedSize;
            // Must come before the extra field checks: it proves that the local extra field ends
            // before the directory.
            if (expected > dirOffset)
                return "overlapping entries";
            if (! extraRecordsFit (h + 30 + entry->nameLength, extra))
                return brokenExtraField;
            if (hasNameOrSizeRecord (h + 30 + entry->nameLength, extra))
                return nameOrSizeRecord;
        }

        // The last entry's data must run right up to the directory.
        if (expected != dirOffset)
            return "bytes between the last entry and the directory";
        return {};
    }

    String checkExact (const uint8* d, uint64 size, std::vector<ZipEntry>& entries,
                       juce::StringArray* names, std::vector<uint64>* sizes)
    {
        // Cleared before any check can fail, so a broken directory leaves both lists empty rather
        // than holding an earlier call's entries.
        if (names != nullptr)
            names->clear();
        if (sizes != nullptr)
            sizes->clear();

        uint64 dirOffset = 0;
        if (auto reason = readDirectory (d, size, entries, dirOffset); reason.isNotEmpty())
            return reason;

        // One position means the same entry in entries, names and sizes; readPackage depends on
        // that when it looks up by index.
        for (auto& entry : entries)
        {
            if (names != nullptr)
                names->add (listedName (d + entry.namePos, entry.nameLength));
            if (sizes != nullptr)
                sizes->push_back (entry.size);
        }

        return checkLocalEntries (d, entries, dirOffset);
    }

    //==============================================================================
    /** Text from an entry's bytes; a byte-order mark is honoured for the manifest, as JUCE's
        reading of a whole stream does, with UTF-16 decoded strictly (JUCE's reading keeps
        surrogates as characters of their own). */
    String textFromBytes (const juce::MemoryBlock& bytes, bool honourByteOrderMark)
    {
        const auto* data = static_cast<const uint8*> (bytes.getData());
        const size_t size = bytes.getSize();
        if (honourByteOrderMark && size >= 2
            && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data) || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data)))
            return utf16Text (data + 2, size - 2, juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data));
        if (honourByteOrderMark && size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (data))
            return utf8Text (data + 3, size - 3);
        // Without the flag, as for ui.html, a leading byte-order mark stays among the bytes handed
        // on.
        return utf8Text (data, size);
    }

    /** The manifest's text, or empty when a NUL character (or a cut UTF-16 unit) would end it early
        and leave what follows unread. */
    String manifestText (const juce::MemoryBlock& bytes)
    {
        const auto* data = static_cast<const uint8*> (bytes.getData());
        const size_t size = bytes.getSize();
        if (size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data) || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data)))
        {
            // An even size also keeps data[i + 1] inside the block in the loop below.
            if (size % 2 != 0)
                return {};
            // Goes by whole 16-bit units after the mark, because one zero byte is normal there: in
            // little-endian text "{" is 7B 00. Only 00 00 is a NUL character.
            for (size_t i = 2; i < size; i += 2)
                if (data[i] == 0 && data[i + 1] == 0)
                    return {};
        }
        else if (std::memchr (data, 0, size) != nullptr)
            return {};
        return textFromBytes (bytes, true);
    }

    // Kept apart from the message texts, because the named files and the assets word the same
    // failure differently.
    enum class ReadResult { ok, noStream, tooLong, wrongSize, badChecksum };

    /** Extracts one entry: at most its declared size plus one byte, so a deflate stream that holds
        more can never make it larger, then compares the size and the CRC-32 with the zip's. */
    ReadResult readEntry (juce::ZipFile& zip, int index, const ZipEntry& entry, uint64 limit, juce::MemoryBlock& out)
    {
        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
        if (in == nullptr)
            return ReadResult::noStream;

        // The extra byte reveals a stream that holds more than declared. With 100 declared and a
        // larger limit, 101 bytes are asked for, and getting all 101 proves the size wrong without
        // unpacking the rest.
        const uint64 wanted = std::min ((uint64) entry.size, limit) + 1;
        out.setSize ((size_t) wanted);
        uint64 got = 0;
        // A read may return fewer bytes than asked, so it repeats until the block is full or the
        // stream ends or fails. A stream that stops early is caught by the size comparison.
        while (got < wanted)
        {
            const int chunk = (int) std::min<uint64> (wanted - got, 65536);
            const int n = in->read (static_cast<uint8*> (out.getData()) + got, chunk);
            if (n <= 0)
                break;
            got += (uint64) n;
        }
        out.setSize ((size_t) got);

        // Tested before the declared size, so an entry declared at exactly the limit that yields
        // one byte more answers tooLong, not wrongSize.
        if (got > limit)
            return ReadResult::tooLong;
        if (got != entry.size)
            return ReadResult::wrongSize;
        const auto crc = (uint32) crc32 (0, static_cast<const Bytef*> (out.getData()), (uInt) got);
        return crc == entry.crc ? ReadResult::ok : ReadResult::badChecksum;
    }

    String notAllowed (const String& entryName)
    {
        // The name is cut to 40 characters because a zip name can be up to 65535 bytes long.
        return "package contains a file that is not allowed: \"" + entryName.substring (0, 40)
               + "\" (a package holds only manifest.json, dsp.wasm, ui.html and assets/)";
    }

    String damaged (const String& entryName)
    {
        return "package is damaged: \"" + entryName + "\" does not match its checksum";
    }

    /** The text for a failed read of a named entry (not an asset). */
    String entryReadError (ReadResult r, const String& entryName)
    {
        // For manifest.json and dsp.wasm the declared size has already passed the limit, so
        // tooLong also means that the stream held more than declared, and both results share one
        // text.
        switch (r)
        {
            case ReadResult::noStream:    return "cannot read " + entryName;
            case ReadResult::badChecksum: return damaged (entryName);
            case ReadResult::ok:          return {};
            case ReadResult::tooLong:
            case ReadResult::wrongSize:   break;
        }
        return entryName + " is not the size the zip says it is";
    }
}

//==============================================================================
String PackageReader::checkExactZip (const uint8* data, uint64 size, juce::StringArray* names, std::vector<uint64>* sizes)
{
    std::vector<ZipEntry> entries;
    return checkExact (data, size, entries, names, sizes);
}

std::shared_ptr<const Package> PackageReader::readPackage (const juce::MemoryBlock& bytes, String& error)
{
    // Sets error and gives the null result in one step, so a refusal cannot leave error unset.
    auto fail = [&error] (const String& text) { error = text; return std::shared_ptr<const Package>(); };

    const uint64 size = bytes.getSize();
    if (size == 0 || size > maxPackageBytes)
        return fail ("package is empty or larger than 25 MB");

    std::vector<ZipEntry> entries;
    juce::StringArray names;
    std::vector<uint64> sizes;
    if (auto reason = checkExact (static_cast<const uint8*> (bytes.getData()), size, entries, &names, &sizes);
        reason.isNotEmpty())
        return fail ("not one exact zip (" + reason + ")");

    // Both listings would read a name with a NUL byte only up to it.
    for (size_t i = 0; i < entries.size(); ++i)
        if (hasControlByte (static_cast<const uint8*> (bytes.getData()) + entries[i].namePos, entries[i].nameLength))
            return fail (notAllowed (names[(int) i]));

    // The stream reads bytes without copying them, so bytes must outlive zip; zip owns the stream
    // object and deletes it.
    juce::ZipFile zip (new juce::MemoryInputStream (bytes, false), true);
    // The names, sizes and order must all match. After this, index i of zip and entries[i] are the
    // same entry, which readEntry needs to compare the right size and checksum.
    bool agree = zip.getNumEntries() == names.size();
    for (int i = 0; agree && i < names.size(); ++i)
    {
        auto* e = zip.getEntry (i);
        agree = e != nullptr && e->filename == names[i] && (uint64) e->uncompressedSize == sizes[(size_t) i];
    }
    if (! agree)
        return fail ("not one exact zip (the app's reader sees different entries)");

    // The lookup is case-sensitive and answers -1 when the name is absent. A name such as
    // "UI.html" is not found here and is refused as not allowed in the loop below.
    const int manifestIndex = names.indexOf ("manifest.json");
    const int moduleIndex = names.indexOf ("dsp.wasm");
    const int screenIndex = names.indexOf ("ui.html");
    if (manifestIndex < 0 || moduleIndex < 0)
        return fail ("not an orvek package (needs manifest.json and dsp.wasm)");
    if (names.size() > maxEntries)
        return fail ("package has too many files (a package holds manifest.json, dsp.wasm, optionally ui.html and at most 64 files under assets/)");

    juce::StringArray seen;
    std::vector<int> assetIndexes;
    uint64 assetTotal = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        const String& name = names[i];
        const bool named = name == "manifest.json" || name == "dsp.wasm" || name == "ui.html";
        if (! named && ! name.startsWith ("assets/"))
            return fail (notAllowed (name));

        // Compared in lower case, so "assets/Kick.wav" and "assets/kick.wav" count as the same
        // name, as they would on a file system that ignores case.
        const String lower = name.toLowerCase();
        if (seen.contains (lower))
            return fail ("package lists \"" + name.substring (0, 80) + "\" twice");
        seen.add (lower);

        if (named)
            continue;

        // Drops the 7 characters of "assets/", so the asset rules see the name relative to that
        // folder.
        const String assetName = name.substring (7);
        if (! PackageAssets::isValidName (assetName))
            return fail ("asset name \"" + assetName.substring (0, 60)
                         + "\" is not allowed (letters, digits, . _ - and spaces, at most one folder, no \"..\")");
        if (PackageAssets::kindOf (assetName) == AssetKind::none)
            return fail ("asset \"" + assetName
                         + "\": this type of file is not allowed (audio: wav flac; images: png jpg webp; fonts: woff2)");
        if (sizes[(size_t) i] < 1 || sizes[(size_t) i] > PackageAssets::maxAssetBytes)
            return fail ("asset \"" + assetName + "\" is empty or larger than 16 MB");
        // Each size is at most 16 MiB by now and the total is tested at every step, so the sum
        // cannot overflow. Two assets of 16 MiB make 33554432 bytes and the second is refused.
        assetTotal += sizes[(size_t) i];
        if (assetTotal > maxAssetTotal)
            return fail ("the assets expand to more than 25 MB");
        assetIndexes.push_back (i);
    }

    if (sizes[(size_t) manifestIndex] > maxManifestBytes)
        return fail ("manifest.json is larger than 64 KB");
    if (sizes[(size_t) moduleIndex] < minModuleBytes || sizes[(size_t) moduleIndex] > maxModuleBytes)
        return fail ("dsp.wasm must be 8 bytes to 2 MB");
    if (screenIndex >= 0 && sizes[(size_t) screenIndex] == 0)
        return fail ("ui.html is empty or not valid text");
    if (screenIndex >= 0 && sizes[(size_t) screenIndex] > maxScreenBytes)
        return fail ("ui.html is larger than 512 KB");

    // Extraction starts here, after every declared size has passed its limit, so a package over a
    // limit is refused without unpacking anything.
    juce::MemoryBlock manifestBytes, moduleBytes;
    if (auto r = readEntry (zip, manifestIndex, entries[(size_t) manifestIndex], maxManifestBytes, manifestBytes);
        r != ReadResult::ok)
        return fail (entryReadError (r, "manifest.json"));
    if (auto r = readEntry (zip, moduleIndex, entries[(size_t) moduleIndex], maxModuleBytes, moduleBytes);
        r != ReadResult::ok)
        return fail (entryReadError (r, "dsp.wasm"));

    String screenText;
    if (screenIndex >= 0)
    {
        juce::MemoryBlock screenBytes;
        const auto r = readEntry (zip, screenIndex, entries[(size_t) screenIndex], maxScreenBytes, screenBytes);
        if (r == ReadResult::tooLong)
            return fail ("ui.html is larger than 512 KB");
        if (r != ReadResult::ok && r != ReadResult::noStream)
            return fail (entryReadError (r, "ui.html"));
        // When no stream could be opened, screenText stays empty while Manifest::parse is still
        // told that the entry exists.
        if (r == ReadResult::ok)
            screenText = textFromBytes (screenBytes, false);
    }

    Manifest::AssetList assets;
    // Assets are read in directory order, and each block is moved into the list, so the unpacked
    // bytes are not copied again.
    for (int i : assetIndexes)
    {
        const String assetName = names[i].substring (7);
        auto block = std::make_shared<juce::MemoryBlock>();
        switch (readEntry (zip, i, entries[(size_t) i], PackageAssets::maxAssetBytes, *block))
        {
            case ReadResult::ok:          break;
            case ReadResult::noStream:    return fail ("cannot read asset \"" + assetName + "\"");
            case ReadResult::badChecksum: return fail (damaged ("assets/" + assetName));
            case ReadResult::tooLong:
            case ReadResult::wrongSize:   return fail ("asset \"" + assetName + "\" is not the size the zip says it is");
        }
        assets.emplace_back (assetName, std::move (block));
    }

    // The module's size is taken here, before the block is moved away below. On failure parse has
    // been given error itself, so the null result returns without going through fail.
    auto pkg = Manifest::parse (manifestText (manifestBytes), (juce::int64) moduleBytes.getSize(),
                                screenIndex >= 0, screenText, error, &assets);
    if (pkg == nullptr)
        return {};

    pkg->moduleBytes = std::move (moduleBytes);
    // Copies the whole file, so the Package does not depend on the caller's block.
    pkg->packageBytes = bytes;
    // The hash covers the file as received, not its unpacked contents: the same files zipped with
    // other entry times give another hash.
    pkg->sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    return pkg;
}
