/*
 * Takes one drop of files in as a stream of bytes and keeps the files in a private folder of their
 * own. The stream is a 4-byte length, a JSON header with the position and each file's name and
 * size, then the files' bytes back to back. Pieces of any length go through write in order, and
 * finish then hands the paths and the folder to the callback. The first refusal sticks: it deletes
 * what was kept, and later pieces are turned away. Until the hand-over the upload owns the folder;
 * afterwards the receiver does.
 */
#include "Editor/DropRelay.h"

#include "Container/ContainerProcessor.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Platform/FileSystem.h"
#include "Platform/SystemRandom.h"

#include <cmath>
#include <set>

namespace
{
constexpr int maxNameChars = 100;
constexpr int maxNameBytes = 200;
const char* const notADrop = "That was not a drop of files.";

// Control characters, marks that change the reading direction and the byte order mark: unseen,
// they could make a name look different from what it is.
bool isHidden (juce::juce_wchar c)
{
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e)
           || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Both limits are needed because a character can take several bytes in UTF-8: 100 characters of
// three bytes each pass the first but make 300 bytes.
bool fits (const juce::String& name)
{
    return name.length() <= maxNameChars && (int) name.getNumBytesAsUTF8() <= maxNameBytes;
}

// A finite number, or NaN for anything else.
double numberOf (const juce::var& v)
{
    const double x = v.isInt() || v.isInt64() || v.isDouble() ? (double) v : std::nan ("");
    return std::isfinite (x) ? x : std::nan ("");
}

// A whole number of bytes from 0 up, else -1.
juce::int64 sizeOf (const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return (juce::int64) v >= 0 ? (juce::int64) v : -1;
    const double x = numberOf (v);
    // Below 9.0e15 a double holds whole numbers exactly, so the conversion loses nothing.
    return std::isfinite (x) && x >= 0 && x == std::floor (x) && x < 9.0e15 ? (juce::int64) x : -1;
}

juce::String megabytes (juce::int64 bytes)
{
    return juce::String (bytes / (1024 * 1024)) + " MB";
}

// name, or name with "-2", "-3" ... before its extension when that is taken already.
juce::String unusedName (const juce::String& name, std::set<juce::String>& taken)
{
    // A second "a.txt" becomes "a-2.txt", a third "a-3.txt"; only the last dot counts, so
    // "a.tar.gz" becomes "a.tar-2.gz".
    auto candidate = name;
    const bool dotted = name.containsChar ('.');
    const auto stem = dotted ? name.upToLastOccurrenceOf (".", false, false) : name;
    const auto ext = dotted ? name.fromLastOccurrenceOf (".", true, false) : juce::String();
    for (int n = 2; taken.count (candidate) > 0; ++n)
        candidate = stem + "-" + juce::String (n) + ext;
    taken.insert (candidate);
    return candidate;
}
}

namespace DropRelay
{
// Cuts the name to its last path part for both kinds of slash, so "x\..notes.txt" gives
// "notes.txt". A name with nothing left becomes "dropped".
juce::String safeName (const juce::String& given)
{
    const auto base = given.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false);
    juce::String kept;
    for (auto p = base.getCharPointer(); ! p.isEmpty();)
        if (const auto c = p.getAndAdvance(); ! isHidden (c))
            kept += juce::String::charToString (c);
    // No hidden names, no "." or "..", and no "~" that a path could read as a home folder.
    kept = kept.trim();
    // Trimming inside the loop matters: in ". .a" the second dot leads only once the space is
    // gone.
    while (kept.startsWithChar ('.') || kept.startsWithChar ('~'))
        kept = kept.substring (1).trimStart();
    if (! fits (kept))
    {
        // Shortens the stem and keeps the extension: 116 letters plus ".txt" become 96 letters
        // plus ".txt". An ending longer than 12 characters, dot included, counts as part of the
        // stem.
        auto ext = kept.containsChar ('.') ? kept.fromLastOccurrenceOf (".", true, false) : juce::String();
        if (ext.length() > 12)
            ext = {};
        auto stem = kept.dropLastCharacters (ext.length());
        while (stem.isNotEmpty() && ! fits (stem + ext))
            stem = stem.dropLastCharacters (1);
        kept = stem.trimEnd() + ext;
        if (! fits (kept))
            kept = {};
    }
    if (kept.startsWithChar ('.') || kept.startsWithChar ('~'))
        kept = "dropped" + kept;
    return kept.isEmpty() ? juce::String ("dropped") : kept;
}

void deleteCopy (const juce::File& temporary)
{
    if (temporary == juce::File())
        return;
    // Resolves the parent, not the entry itself, so an entry that is a link is judged by where it
    // lies. The drop folder itself fails the test below, as its parent is outside.
    const auto root = FileUtil::realPath (ContainerProcessor::dropFolder());
    const auto parent = FileUtil::realPath (temporary.getParentDirectory());
    if (root.isEmpty() || parent.isEmpty())
        return;
    const juce::File rootFolder (root), parentFolder (parent);
    if (parentFolder != rootFolder && ! parentFolder.isAChildOf (rootFolder))
        return;
    // Links are removed as links: nothing outside the drop folder is ever touched.
    temporary.deleteRecursively (false);
}

Upload::Upload (uint64_t length, std::function<void (Dropped)> whenTaken)
    : announced (length), taken (std::move (whenTaken))
{
}

// Clears away an upload dropped halfway. After a refusal or a hand-over, folder is empty and
// nothing is deleted.
Upload::~Upload()
{
    out.reset();
    deleteCopy (folder);
}

// Returns false in every case, so callers can refuse and stop in one statement. The stream is
// closed before its file is deleted.
bool Upload::refuse (int code, const juce::String& words)
{
    if (status == 0)
    {
        status = code;
        refusal = words;
    }
    out.reset();
    deleteCopy (std::exchange (folder, juce::File()));
    return false;
}

bool Upload::write (const char* data, size_t size)
{
    if (status != 0)
        return false;
    received += size;
    if (received > announced)
        return refuse (400, notADrop);
    size_t at = 0;
    while (at < size)
    {
        if (! headerRead)
        {
            // First the 4 length bytes, then the header behind them: bytes 2c 01 00 00 mean 300,
            // so want grows from 4 to 304. Either part may arrive split over several pieces.
            const size_t want = header.size() < 4 ? 4 : 4 + (size_t) headerSize;
            const auto take = std::min (want - header.size(), size - at);
            header.append (data + at, take);
            at += take;
            if (header.size() < want)
                continue;
            if (want == 4)
            {
                const auto* b = reinterpret_cast<const unsigned char*> (header.data());
                headerSize = (juce::uint32) b[0] | ((juce::uint32) b[1] << 8) | ((juce::uint32) b[2] << 16) | ((juce::uint32) b[3] << 24);
                if (headerSize < 2 || headerSize > maxHeaderBytes)
                    return refuse (400, notADrop);
                continue;
            }
            headerRead = true;
            // The order counts: readHeader fills entries, makeFolder gives them their paths, and
            // openNext opens the first that expects bytes.
            if (! readHeader() || ! makeFolder() || ! openNext())
                return false;
            continue;
        }
        if (current >= entries.size())
            return refuse (400, notADrop);
        // A piece can span files: with 4 bytes missing from the current file and 10 at hand, 4
        // finish it and 6 go to the next. Empty files never become current here, so each round
        // moves on.
        const auto take = (size_t) std::min<juce::int64> (entries[current].size - writtenOfCurrent, (juce::int64) (size - at));
        if (! out->write (data + at, take))
            return refuse (500, "could not keep the dropped files: the disk refused them");
        at += take;
        writtenOfCurrent += (juce::int64) take;
        if (writtenOfCurrent == entries[current].size && (! closeCurrent() || ! openNext()))
            return false;
    }
    return true;
}

bool Upload::readHeader()
{
    juce::var parsed;
    const auto text = juce::String::fromUTF8 (header.data() + 4, (int) headerSize);
    const auto* list = OutsideJson::parse (text, parsed) ? parsed["files"].getArray() : nullptr;
    const double x = numberOf (parsed["x"]), y = numberOf (parsed["y"]);
    if (list == nullptr || list->isEmpty() || ! std::isfinite (x) || ! std::isfinite (y))
        return refuse (400, notADrop);
    if (list->size() > maxFiles)
        return refuse (413, "A drop can hold at most " + juce::String (maxFiles) + " files.");
    position = { (float) x, (float) y };
    std::set<juce::String> names;
    // Counts the whole body: a header of 100 bytes with files of 5 and 7 gives 116, which must
    // equal the announced length before anything is written to disk.
    uint64_t total = 4 + headerSize;
    for (const auto& item : *list)
    {
        const auto size = sizeOf (item["size"]);
        if (! item["name"].isString() || size < 0)
            return refuse (400, notADrop);
        if (size > maxFileBytes)
            return refuse (413, "A dropped file can be at most " + megabytes (maxFileBytes) + ": "
                                    + safeName (item["name"].toString()) + " is larger.");
        total += (uint64_t) size;
        entries.push_back ({ unusedName (safeName (item["name"].toString()), names), juce::File(), size });
    }
    if (total - 4 - headerSize > (uint64_t) maxDropBytes)
        return refuse (413, "The dropped files can be at most " + megabytes (maxDropBytes) + " together.");
    if (total != announced)
        return refuse (400, notADrop);
    return true;
}

bool Upload::makeFolder()
{
    const auto root = ContainerProcessor::dropFolder();
    const juce::String unusable = "could not keep the dropped files: " + root.getFullPathName() + " is not a folder of yours";
    FileStat st;
    // The drop folder is shared by the program's processes; a link or another user's folder in its
    // place is never written into.
    if (! FileUtil::createPrivateFolderPath (root) || ! FileUtil::statPath (root, st) || st.link
        || st.owner != Platform::currentUser() || ! root.isDirectory())
        return refuse (500, unusable);
    FileUtil::makeFolderPrivate (root);
    // A random name of 16 hex digits; when the folder cannot be made, another name is tried, up to
    // 8 times.
    for (int attempt = 0; attempt < 8 && folder == juce::File(); ++attempt)
    {
        unsigned char raw[8];
        if (! systemRandomBytes (raw, sizeof (raw)))
            break;
        const auto candidate = root.getChildFile (juce::String::toHexString (raw, (int) sizeof (raw), 0));
        if (FileUtil::createPrivateFolder (candidate))
            folder = candidate;
    }
    if (folder == juce::File())
        return refuse (500, "could not keep the dropped files");
    // Checks the finished path as well as the name: each file must lie directly in the new folder.
    for (auto& entry : entries)
        if ((entry.file = folder.getChildFile (entry.name)).getParentDirectory() != folder)
            return refuse (400, notADrop);
    return true;
}

// Creates the file at current and opens it for writing. Empty files are created and passed over at
// once, since no bytes will arrive to complete them. True with no open stream means that all files
// are done.
bool Upload::openNext()
{
    for (; current < entries.size(); ++current)
    {
        const auto& entry = entries[current];
        writtenOfCurrent = 0;
        if (! FileUtil::writeNewPrivateFile (entry.file, nullptr, 0))
            return refuse (500, "could not keep the dropped files");
        if (entry.size == 0)
            continue;
        out = std::make_unique<juce::FileOutputStream> (entry.file);
        if (out->failedToOpen())
            return refuse (500, "could not keep the dropped files");
        return true;
    }
    return true;
}

bool Upload::closeCurrent()
{
    bool ok = out != nullptr;
    if (ok)
    {
        // Writes are buffered, so a full disk may show only at the flush.
        out->flush();
        ok = out->getStatus().wasOk();
    }
    out.reset();
    ++current;
    return ok || refuse (500, "could not keep the dropped files: the disk refused them");
}

int Upload::finish (std::string& words)
{
    // Catches a body that ended early, which write alone cannot notice.
    if (status == 0 && (! headerRead || current < entries.size() || received != announced))
        refuse (400, notADrop);
    if (status != 0)
    {
        words = refusal.toStdString();
        return status;
    }
    Dropped dropped;
    for (const auto& entry : entries)
        dropped.files.add (entry.file.getFullPathName());
    dropped.position = position;
    // Emptying folder passes ownership on; otherwise the destructor would delete the files under
    // the receiver.
    dropped.folder = std::exchange (folder, juce::File());
    if (taken)
        taken (std::move (dropped));
    else
        deleteCopy (dropped.folder);
    return 204;
}
}
