/*
 * Keeps the files a person attaches to a session in its .refs folder, described by index.json,
 * with smaller picture copies in the view subfolder, and uploads them when a message is sent.
 * attachFiles adds items, uploadForMessage gives each a service id and records it for reuse,
 * markSent starts the time after which dropOldSent deletes an item, and remove takes one out. The
 * index is shared between threads and processes, so it is read and rewritten under IndexLock,
 * while uploads run without it. refsFolder decides first whether a session has a usable folder at
 * all.
 */
#include "Drafts/RefFiles.h"

#include "Drafts/DraftAssets.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageAssets.h"
#include "Platform/SystemRandom.h"

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

namespace RefFiles
{
namespace
{
// Guards testClock, which now() may read on one thread while another sets it.
std::mutex clockMutex;
std::function<juce::int64()> testClock;

// Holds refsLock and the session's "refs" lock file (other processes) while it lives.
struct IndexLock
{
    // The in-process lock comes first, so threads here queue on it and only one of them waits for
    // the lock file. Members are destroyed in reverse order, so the lock file is let go before
    // refsLock. held is false when the lock file could not be had: attachFiles then refuses its
    // files and remove reports a failure.
    explicit IndexLock (const juce::File& session) : scoped (refsLock())
    {
        held = FileLock::acquire (file, Sessions::lockFile (session, "refs"), 5000);
    }
    juce::ScopedLock scoped;
    FileLock file;
    bool held = false;
};

// Makes a whole number from untrusted JSON: 12.9 gives 12, while -1, a text, a bool or anything
// from 1e13 up gives 0. The upper bound also keeps the cast to 64 bits in range.
juce::int64 numberRule (const juce::var& v)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return 0;
    const double d = (double) v;
    if (! std::isfinite (d) || d < 0.0 || d >= 1e13)
        return 0;
    return (juce::int64) std::floor (d);
}

// Too large a number is held at the top instead of wrapping: 3000000000 gives 2147483647.
juce::int32 int32Rule (const juce::var& v)
{
    const auto n = numberRule (v);
    return n > (juce::int64) INT32_MAX ? INT32_MAX : (juce::int32) n;
}

// The same range as numberRule, but the fraction is kept.
double secondsRule (const juce::var& v)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return 0.0;
    const double d = (double) v;
    return (! std::isfinite (d) || d < 0.0 || d >= 1e13) ? 0.0 : d;
}

juce::String text (const juce::var& v, int limit) { return v.isString() ? v.toString().substring (0, limit) : juce::String(); }

bool isPlainName (const juce::String& name)
{
    // The index names files directly in one folder, so a slash is refused on top of the shared
    // name rule.
    return PackageAssets::isValidName (name) && ! name.containsChar ('/');
}

juce::String kindWordForService (const juce::String& kind)
{
    // Anything that is neither image nor audio counts as a font, matching Item::fromVar, which
    // reduces unknown kinds to "font".
    return kind == "image" ? "picture" : kind == "audio" ? "sound" : "font";
}

juce::File viewFolder (const juce::File& refs, bool create)
{
    if (refs == juce::File())
        return {};
    const auto view = refs.getChildFile ("view");
    if (FileUtil::isLink (view))
        return {};
    // Creating may fail because another process made the folder a moment earlier; that is accepted
    // as long as a folder is there now.
    if (! view.exists() && create && ! FileUtil::createPrivateFolder (view) && ! view.isDirectory())
        return {};
    // Link and kind are asked again after the creation, because the first look was made before it.
    return view.isDirectory() && ! FileUtil::isLink (view) ? view : juce::File();
}

// Gives an empty File for anything but a plain file directly in the folder, so callers test one
// value for a bad name, a link and a missing file alike.
juce::File existingFile (const juce::File& folder, const juce::String& name)
{
    if (folder == juce::File() || ! isPlainName (name))
        return {};
    const auto file = folder.getChildFile (name);
    if (file.getParentDirectory() != folder || FileUtil::isLink (file) || ! file.existsAsFile())
        return {};
    return file;
}

bool readFileBytes (const juce::File& file, juce::MemoryBlock& bytes, juce::int64 limit)
{
    bytes.reset();
    if (file == juce::File())
        return false;
    FileUtil::Handle handle;
    // The size comes from the open handle, so it belongs to the very file that is read even when
    // the path is replaced meanwhile.
    FileStat stat;
    if (! FileUtil::openForRead (handle, file) || ! FileUtil::statHandle (handle, stat) || ! stat.regular
        || stat.size < 1 || (juce::int64) stat.size > limit)
        return false;
    bytes.setSize ((size_t) stat.size);
    juce::int64 done = 0;
    while (done < (juce::int64) stat.size)
    {
        const auto n = FileUtil::readHandle (handle, static_cast<char*> (bytes.getData()) + done, (juce::int64) stat.size - done);
        if (n < 1)
            break;
        done += n;
    }
    // Fewer bytes than the stat promised means the file shrank or a read failed; the block is
    // emptied so that no partial content gets used.
    if (done != (juce::int64) stat.size)
    {
        bytes.reset();
        return false;
    }
    return true;
}

juce::String incomingName()
{
    uint64_t r = 0;
    // When the system gives no random bytes, the library's generator serves; the name only has to
    // differ from other temporary files.
    if (! systemRandomBytes (&r, sizeof (r)))
        r = (uint64_t) juce::Random::getSystemRandom().nextInt64();
    return ".incoming-" + juce::String::toHexString ((juce::int64) r);
}

// Writes under a temporary name and then moves, so the final name never shows a half-written file.
// An existing target is refused and not replaced.
bool writeNewFile (const juce::File& folder, const juce::String& name, const juce::MemoryBlock& bytes)
{
    const auto target = folder.getChildFile (name);
    // Links are asked for separately, because one whose target is missing does not count as
    // existing.
    if (target.getParentDirectory() != folder || target.exists() || FileUtil::isLink (target))
        return false;
    const auto temp = folder.getChildFile (incomingName());
    if (FileUtil::writeNewPrivateFile (temp, bytes.getData(), bytes.getSize()) && FileUtil::moveFile (temp, target))
        return true;
    temp.deleteFile();
    return false;
}

// Both names pass through existingFile, so an index entry that names a link or a path elsewhere
// deletes nothing.
void deleteItemFiles (const juce::File& refs, const Item& item)
{
    if (const auto file = existingFile (refs, item.name); file != juce::File())
        file.deleteFile();
    if (item.view.isNotEmpty())
        if (const auto view = existingFile (viewFolder (refs, false), item.view); view != juce::File())
            view.deleteFile();
}

// The caller holds the IndexLock from its readIndex to this call; otherwise an item added by
// another process in between would be lost.
bool writeIndex (const juce::File& refs, const std::vector<Item>& items)
{
    juce::Array<juce::var> list;
    for (const auto& item : items)
        list.add (item.toVar());
    auto* root = new juce::DynamicObject();
    root->setProperty ("v", 1);
    root->setProperty ("items", list);
    const auto json = juce::JSON::toString (juce::var (root), false, 15);
    const auto index = refs.getChildFile ("index.json");
    if (FileUtil::isLink (index))
        index.deleteFile();
    // Line ends are first brought to a single form, so one that is already CR LF does not get a
    // second CR.
    const auto crlf = json.replace ("\r\n", "\n").replace ("\n", "\r\n");
    const auto utf8 = crlf.toStdString();
    return FileUtil::writeFileReplacing (index, utf8.data(), utf8.size());
}

// Deletes the files of sent items that are too old and takes them out of the list; the caller
// writes the index afterwards. Should that write not happen, readIndex still leaves them out,
// since their files are gone.
void dropOldSent (const juce::File& refs, std::vector<Item>& items)
{
    const auto t = now();
    std::vector<Item> kept;
    for (auto& item : items)
    {
        // The later of the two times counts: sent at 1000 and uploaded at 1500, the age runs from
        // 1500. Items not yet sent are kept whatever their age.
        if (item.sent && t - juce::jmax (item.at, item.refAt) > keepSentSeconds)
            deleteItemFiles (refs, item);
        else
            kept.push_back (std::move (item));
    }
    items = std::move (kept);
}

// Hands out a copy and drops the lock on return, so the item may already be gone when the caller
// uses it. That is why uploadForMessage asks more than once.
bool findItem (const juce::File& session, const juce::File& refs, const juce::String& name, Item& out)
{
    IndexLock lock (session);
    for (const auto& item : readIndex (refs))
        if (item.name == name)
            return out = item, true;
    return false;
}

void recordUpload (const juce::File& session, const juce::File& refs, const juce::String& name, const juce::String& ref,
                   const juce::String& draftId)
{
    IndexLock lock (session);
    // Read again here instead of carried over from before the upload, which may have taken long. A
    // name removed meanwhile matches nothing, so the item does not come back.
    auto items = readIndex (refs);
    for (auto& item : items)
        if (item.name == name)
            item.ref = ref, item.refDraft = draftId, item.refAt = now();
    writeIndex (refs, items);
}

// Makes one line for display from the service's text: a newline becomes a space and other control
// characters vanish, so "a", CR, LF, "b" reads "a b". The limit counts the characters put out,
// before trimming.
juce::String cleanServiceText (const juce::String& s, int limit)
{
    juce::String out;
    for (auto p = s.getCharPointer(); ! p.isEmpty() && out.length() < limit; ++p)
    {
        const auto c = *p;
        if (c == '\n')
            out << ' ';
        else if (c >= 0x20 && c != 0x7f)
            out << juce::String::charToString (c);
    }
    return out.trim();
}

// Picks the text for the person and the code for the caller, the most specific case first. A body
// that is not JSON gives an empty code and error and so ends in the general texts.
juce::String uploadError (const Net::Result& result, const juce::String& name, juce::String& code)
{
    const auto body = juce::JSON::parse (result.bodyText());
    code = {};
    // Only lowercase letters and underscores get through, so the code stays a simple word whatever
    // the service sends.
    for (auto c : body.getProperty ("code", {}).toString().substring (0, 24))
        if ((c >= 'a' && c <= 'z') || c == '_')
            code << juce::String::charToString (c);
    const auto error = cleanServiceText (body.getProperty ("error", {}).toString(), 240);
    if (code == "no_draft")
        return name + " could not be attached: orvek does not have this plugin's draft right now. Send the message without it, then attach it again.";
    if (result.status == 401)
        return code = "signin", "Sign in again to attach files.";
    // A bare "not found" tells the person nothing, so it falls through to the text with the status
    // number.
    if (error.isNotEmpty() && error != "not found")
        return error;
    if (result.status > 0)
        return name + " could not be attached just now (" + juce::String (result.status) + "). Try again.";
    // Reached with a status of 0 or below, which includes the -1 that uploadToServer sets for an
    // answer that is too long.
    code = "offline";
    return "Could not reach orvek to attach " + name + ". Check the connection and send again.";
}

bool isDraftId (const juce::String& id)
{
    // Letters and digits only, which lets uploadForMessage put the id into the address without
    // escaping.
    return id.length() >= 6 && id.length() <= 40 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
}

juce::String serviceToken()
{
    return Account::readAuth().token;
}
}

//==================================================================================================
juce::CriticalSection& refsLock()
{
    // Re-entrant, as JUCE critical sections are, so a thread that already holds it can take it
    // again.
    static juce::CriticalSection lock;
    return lock;
}

juce::int64 now()
{
    {
        std::lock_guard<std::mutex> g (clockMutex);
        // Called while clockMutex is held, so the test clock must not itself call now() or
        // setClockForTests.
        if (testClock)
            return testClock();
    }
    return juce::Time::currentTimeMillis() / 1000;
}

void setClockForTests (std::function<juce::int64()> clock)
{
    std::lock_guard<std::mutex> g (clockMutex);
    testClock = std::move (clock);
}

bool isRefId (const juce::String& t)
{
    // Two characters of prefix and 20 of letters and digits make the 22. The strict form matters
    // because ids are joined into addresses unescaped.
    return t.length() == 22 && t.startsWith ("r_") && t.substring (2).containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
}

juce::var Item::describe() const
{
    // An asset's page object without its "large".
    DraftAssets::Asset asset;
    asset.name = name;
    asset.kind = kind;
    asset.format = format;
    asset.size = size;
    asset.width = width;
    asset.height = height;
    asset.channels = channels;
    asset.seconds = seconds;
    auto v = asset.describe();
    v.getDynamicObject()->removeProperty ("large");
    return v;
}

// The form stored in index.json. The view and upload fields are written as groups, present only
// when there is a view or a ref, and fromVar reads them by the same condition.
juce::var Item::toVar() const
{
    auto v = describe();
    auto* o = v.getDynamicObject();
    o->setProperty ("from", from);
    o->setProperty ("at", at);
    if (view.isNotEmpty())
    {
        o->setProperty ("view", view);
        o->setProperty ("viewFormat", viewFormat);
        o->setProperty ("viewWidth", viewWidth);
        o->setProperty ("viewHeight", viewHeight);
        o->setProperty ("viewSize", viewSize);
    }
    if (ref.isNotEmpty())
    {
        o->setProperty ("ref", ref);
        o->setProperty ("refDraft", refDraft);
        o->setProperty ("refAt", refAt);
    }
    if (sent)
        o->setProperty ("sent", true);
    return v;
}

// Takes an item from the index on disk without relying on its types: each field has a length or
// number rule, and a wrong type becomes empty or 0 instead of an error. Whether the file exists is
// for readIndex to check.
Item Item::fromVar (const juce::var& v)
{
    Item item;
    item.name = text (v["name"], 80);
    item.kind = text (v["kind"], 8);
    if (item.kind != "image" && item.kind != "audio")
        item.kind = "font";
    item.format = text (v["format"], 8);
    item.size = numberRule (v["size"]);
    item.width = int32Rule (v["width"]);
    item.height = int32Rule (v["height"]);
    item.channels = int32Rule (v["channels"]);
    item.seconds = secondsRule (v["seconds"]);
    item.from = text (v["from"], 40);
    item.at = numberRule (v["at"]);
    item.view = text (v["view"], 90);
    if (item.view.isNotEmpty())
    {
        item.viewFormat = text (v["viewFormat"], 8);
        item.viewWidth = int32Rule (v["viewWidth"]);
        item.viewHeight = int32Rule (v["viewHeight"]);
        item.viewSize = numberRule (v["viewSize"]);
    }
    // Cut at 30 and not at 22, so an id that is too long stays too long and fails isRefId instead
    // of being shortened into one that passes.
    item.ref = text (v["ref"], 30);
    if (! isRefId (item.ref))
        item.ref = {};
    if (item.ref.isNotEmpty())
    {
        item.refDraft = text (v["refDraft"], 40);
        item.refAt = numberRule (v["refAt"]);
    }
    const auto sent = v["sent"];
    // Only a real true counts; a 1 or the text "true" leaves the item pending.
    item.sent = sent.isBool() && (bool) sent;
    return item;
}

juce::var AttachResult::toVar() const
{
    juce::Array<juce::var> list;
    // The page gets the describe form, without the origin, times and upload ids that toVar stores
    // in the index.
    for (const auto& item : added)
        list.add (item.describe());
    juce::Array<juce::var> texts;
    for (const auto& t : refused)
        texts.add (t);
    auto* o = new juce::DynamicObject();
    o->setProperty ("added", list);
    o->setProperty ("refused", texts);
    if (error.isNotEmpty())
        o->setProperty ("error", error);
    return juce::var (o);
}

//==================================================================================================
juce::File refsFolder (const juce::File& session, bool create)
{
    if (! Sessions::isSessionFolder (session) || FileUtil::isLink (session))
        return {};
    const auto refs = session.getChildFile (".refs");
    // A link or a plain file called .refs is refused, not replaced.
    if (FileUtil::isLink (refs) || (refs.exists() && ! refs.isDirectory()))
        return {};
    if (! refs.isDirectory())
    {
        if (! create)
            return {};
        if (! FileUtil::createPrivateFolder (refs) && ! refs.isDirectory())
            return {};
    }
    const auto real = FileUtil::realPath (refs);
    const auto realSession = FileUtil::realPath (session);
    // The resolved path must be exactly the resolved session plus .refs, which also catches a
    // redirection that the link check did not see. An empty answer from either lookup is a
    // refusal.
    if (real.isEmpty() || realSession.isEmpty() || real != realSession + juce::File::getSeparatorString() + ".refs")
        return {};
    return refs;
}

// An index that is missing, too large or unreadable gives an empty list, not an error. Entries
// whose file is gone are left out and so disappear from disk at the next writeIndex. Callers hold
// the IndexLock.
std::vector<Item> readIndex (const juce::File& refs)
{
    std::vector<Item> items;
    if (refs == juce::File())
        return items;
    juce::MemoryBlock bytes;
    const auto index = refs.getChildFile ("index.json");
    if (FileUtil::isLink (index) || ! readFileBytes (index, bytes, maxIndexBytes))
        return items;
    const auto parsed = juce::JSON::parse (bytes.toString());
    if (auto* list = parsed["items"].getArray())
        for (const auto& element : *list)
        {
            if (! element.isObject())
                continue;
            auto item = Item::fromVar (element);
            if (isPlainName (item.name) && existingFile (refs, item.name) != juce::File())
                items.push_back (std::move (item));
            // Counts the items taken, not the elements seen, so skipped entries do not use up the
            // limit.
            if ((int) items.size() >= maxItemsRead)
                break;
        }
    return items;
}

// Works in three stages: count the pending files under the lock, take and check the dropped files
// without it, then lock again to name, write and list them. Files can be refused one by one with a
// text in refused, while error is for a failure of the whole call.
AttachResult attachFiles (const juce::File& session, const juce::StringArray& dropped, bool whole)
{
    AttachResult result;
    const auto refs = refsFolder (session, true);
    if (refs == juce::File())
    {
        result.error = "Files can be attached to a plugin you are making";
        return result;
    }
    const auto tooMany = [] (const juce::String& display) {
        return display + " was not attached. A message can carry " + juce::String (maxPending) + " files.";
    };
    // This early count spares the work on files that could not be attached anyway; the binding one
    // comes later, under the lock that also covers the write.
    int pending = 0;
    {
        IndexLock lock (session);
        for (const auto& item : readIndex (refs))
            pending += item.sent ? 0 : 1;
    }

    struct Accepted
    {
        DraftAssets::Taken taken;
        DraftAssets::PictureCopy copy;
        bool hasCopy = false;
    };
    std::vector<Accepted> accepted;
    DraftAssets::takeDroppedFiles (dropped, result.refused, [&] (DraftAssets::Taken& taken) {
        // Measured on the bytes as taken, which may differ in size from the dropped file.
        const auto size = (juce::int64) taken.bytes.getSize();
        if (size > maxFileBytes)
        {
            result.refused.add (taken.displayName + " is " + DraftAssets::sizeText (size) + " even after cleaning. A file can be 16 MB.");
            return;
        }
        if (pending + (int) accepted.size() >= maxPending)
        {
            result.refused.add (tooMany (taken.displayName));
            return;
        }
        // Moves the bytes out, so taken must not be used below this line; a.taken holds them now.
        Accepted a { std::move (taken), {}, false };
        if (a.taken.info.kind == AssetKind::image)
        {
            // Where no smaller copy can be made the picture goes without one.
            a.copy = DraftAssets::makeSmallerCopy (a.taken.bytes);
            a.hasCopy = a.copy.error.isEmpty() && a.copy.bytes.getSize() > 0;
        }
        accepted.push_back (std::move (a));
    }, ! whole);
    if (accepted.empty())
        return result;

    IndexLock lock (session);
    if (! lock.held)
    {
        // Without the lock file another process may be changing the index, so nothing is written
        // and each file is reported.
        for (const auto& a : accepted)
            result.refused.add (a.taken.displayName + " could not be written. Try again.");
        return result;
    }
    auto items = readIndex (refs);
    dropOldSent (refs, items);
    // Counted again here: another attach may have finished since the first count.
    int pendingNow = 0;
    for (const auto& item : items)
        pendingNow += item.sent ? 0 : 1;

    // Collects the names in the index and everything on disk, hidden or not, so that a new file
    // also avoids leftovers that no entry mentions.
    juce::StringArray taken;
    for (const auto& item : items)
        taken.add (item.name);
    for (const auto& entry : juce::RangedDirectoryIterator (refs, false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, juce::File::FollowSymlinks::no))
        taken.add (entry.getFile().getFileName());
    for (const auto& entry : juce::RangedDirectoryIterator (refs, false, ".*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
        taken.add (entry.getFile().getFileName());

    // The names first, in order; then the files written side by side (each is flushed to the disk,
    // which takes the time); then the entries, in order.
    struct Planned
    {
        // Points into accepted, which must not grow from here on.
        Accepted* accepted;
        juce::String name;
        std::future<bool> written;
    };
    std::vector<Planned> planned;
    for (auto& a : accepted)
    {
        const auto& display = a.taken.displayName;
        if (pendingNow + (int) planned.size() >= maxPending)
        {
            result.refused.add (tooMany (display));
            continue;
        }
        const auto name = DraftAssets::safeFileName (a.taken.fileName, a.taken.format, taken);
        // Names the folder itself needs. They are checked by hand, because on a first attach
        // neither exists yet and so taken does not hold them.
        if (name.isEmpty() || name.equalsIgnoreCase ("index.json") || name.equalsIgnoreCase ("view"))
        {
            result.refused.add (display + " needs another name.");
            continue;
        }
        // Added at once, so two dropped files with the same name get different ones.
        taken.add (name);
        planned.push_back ({ &a, name, {} });
    }
    // Each task refers to its element of planned, so the vector is complete before the first one
    // starts. The tasks run while this thread holds refsLock and must never take it themselves, or
    // the wait below would not end.
    for (auto& p : planned)
        p.written = std::async (std::launch::async, [&refs, &p] { return writeNewFile (refs, p.name, p.accepted->taken.bytes); });

    for (auto& p : planned)
    {
        auto& a = *p.accepted;
        const auto& display = a.taken.displayName;
        const auto& name = p.name;
        if (! p.written.get())
        {
            result.refused.add (display + " could not be written. Try again.");
            continue;
        }
        Item item;
        item.name = name;
        item.kind = PackageAssets::kindWord (a.taken.info.kind);
        item.format = a.taken.info.format;
        item.from = a.taken.description.substring (0, 40);
        item.size = (juce::int64) a.taken.bytes.getSize();
        item.at = now();
        item.width = a.taken.info.width;
        item.height = a.taken.info.height;
        item.channels = a.taken.info.channels;
        // 88200 frames at 44100 give 2.0 seconds; where there is no sample rate the length is 0,
        // which also avoids a division by zero.
        item.seconds = a.taken.info.sampleRate > 0.0 ? (double) a.taken.info.frames / a.taken.info.sampleRate : 0.0;
        if (a.hasCopy)
        {
            // The whole name stays in front: a JPEG copy of cat.png becomes cat.png.jpg, so
            // cat.png and cat.jpg never share a copy.
            const auto viewName = name + "." + (a.copy.format == "jpeg" ? juce::String ("jpg") : a.copy.format);
            const auto view = viewFolder (refs, true);
            bool ok = view != juce::File();
            if (ok)
            {
                // A copy left over from an earlier file of that name is cleared, since
                // writeNewFile refuses a target that exists.
                const auto old = view.getChildFile (viewName);
                if (old.exists() && ! FileUtil::isLink (old))
                    old.deleteFile();
                ok = writeNewFile (view, viewName, a.copy.bytes);
            }
            // The picture goes again when its copy cannot be written, so no file stays behind
            // without an index entry.
            if (! ok)
            {
                refs.getChildFile (name).deleteFile();
                result.refused.add (display + " could not be written. Try again.");
                continue;
            }
            item.view = viewName;
            item.viewFormat = a.copy.format;
            item.viewWidth = a.copy.width;
            item.viewHeight = a.copy.height;
            item.viewSize = (juce::int64) a.copy.bytes.getSize();
        }
        items.push_back (item);
        result.added.push_back (item);
    }
    // Without the index the new files would belong to no item, so all of them are deleted and
    // added is emptied. Texts already in refused stay.
    if (! result.added.empty() && ! writeIndex (refs, items))
    {
        for (const auto& item : result.added)
            deleteItemFiles (refs, item);
        result.added.clear();
        result.error = "The attached files could not be written. Try again.";
    }
    return result;
}

std::vector<Item> pendingItems (const juce::File& session)
{
    std::vector<Item> out;
    const auto refs = refsFolder (session, false);
    if (refs == juce::File())
        return out;
    IndexLock lock (session);
    for (auto& item : readIndex (refs))
        if (! item.sent)
            out.push_back (std::move (item));
    return out;
}

// Answers an empty text on success. The caller gets the upload id through ref and can hand it to
// deleteOnServer.
juce::String remove (const juce::File& session, const juce::String& name, juce::String* ref)
{
    const auto refs = refsFolder (session, false);
    if (refs == juce::File())
        return "Nothing is attached";
    IndexLock lock (session);
    auto items = readIndex (refs);
    const auto found = std::find_if (items.begin(), items.end(), [&] (const Item& i) { return i.name == name; });
    if (found == items.end())
        return "nothing called " + name.substring (0, 64) + " is attached";
    // A copy, because the erase below ends the life of what found points at.
    const auto item = *found;
    // Set before the index is written, so it is filled even when the call then reports a failure.
    if (ref != nullptr)
        *ref = item.ref;
    items.erase (found);
    // The index goes first and the files after it: if the write fails the files are still there
    // and the item stays attached as before.
    if (! lock.held || ! writeIndex (refs, items))
        return "It could not be removed. Try again.";
    deleteItemFiles (refs, item);
    return {};
}

void markSent (const juce::File& session, const juce::StringArray& names)
{
    const auto refs = refsFolder (session, false);
    if (refs == juce::File() || names.isEmpty())
        return;
    IndexLock lock (session);
    auto items = readIndex (refs);
    bool changed = false;
    for (auto& item : items)
        if (! item.sent && names.contains (item.name))
            item.sent = true, item.at = now(), changed = true;
    if (changed)
        writeIndex (refs, items);
}

void prune (const juce::File& session)
{
    const auto refs = refsFolder (session, false);
    if (refs == juce::File())
        return;
    IndexLock lock (session);
    auto items = readIndex (refs);
    const auto before = items.size();
    dropOldSent (refs, items);
    // Written only when something was dropped, so pruning an unchanged folder leaves the index
    // alone.
    if (items.size() != before)
        writeIndex (refs, items);
}

//==================================================================================================
Uploaded uploadForMessage (const juce::File& session, const juce::StringArray& names, const juce::String& draftId,
                           Net::CancelGroup* group)
{
    // Stops at the first file that fails, and refs may then hold the earlier ones, so the caller
    // looks at error first. Those earlier uploads are recorded in the index, and sending again
    // within the reuse time does not repeat them.
    Uploaded out;
    if (names.size() > maxNamesPerMessage)
    {
        out.error = "A message can carry " + juce::String (maxNamesPerMessage) + " attached files. Remove "
                    + juce::String (names.size() - maxNamesPerMessage) + " and send again.";
        out.code = "too_many_refs";
        return out;
    }
    if (draftId.isNotEmpty() && ! isDraftId (draftId))
    {
        out.error = "This plugin's id is not one orvek knows";
        out.code = "draft";
        return out;
    }
    const auto refs = refsFolder (session, false);
    for (const auto& name : names)
    {
        // Sets error and code and returns the result built so far, so each place that finds the
        // item missing can leave in one statement.
        const auto gone = [&] (const juce::String& n) {
            out.error = n + " is not attached any more. Attach it again.";
            out.code = "gone";
            return out;
        };
        Item item;
        if (! findItem (session, refs, name, item))
            return gone (name.substring (0, 80));
        const auto kindWord = kindWordForService (item.kind);
        // An earlier upload serves again only for the same draft and while it is young enough. One
        // made without a draft matches only an empty draftId, so a project that has since gained a
        // draft uploads again.
        if (item.ref.isNotEmpty() && item.refDraft == draftId && now() - item.refAt < reuseUploadSeconds)
        {
            out.refs.push_back ({ item.ref, item.name, kindWord, item.size });
            continue;
        }
        juce::MemoryBlock bytes;
        // Looked up again right before the read, so that a file removed in the meantime is not
        // sent.
        if (! findItem (session, refs, name, item) || ! readFileBytes (existingFile (refs, name), bytes, maxFileBytes))
            return gone (name);
        // Escaped as a parameter value, so that a character such as & in a name cannot start
        // another parameter.
        auto path = "/api/refs?name=" + juce::URL::addEscapeChars (name, true, true);
        if (draftId.isNotEmpty())
            path << "&draft=" << draftId;
        const auto result = uploadToServer (path, bytes, group);
        if (result.status != 200)
        {
            out.error = uploadError (result, item.name, out.code);
            return out;
        }
        const auto answer = juce::JSON::parse (result.bodyText());
        const auto ref = answer.getProperty ("ref", {}).toString();
        // The answer must have the exact id form, since ref goes into the next address and into
        // the index.
        if (! answer.getProperty ("ref", {}).isString() || ! isRefId (ref))
        {
            out.error = item.name + " could not be attached just now. Try again.";
            out.code = "answer";
            return out;
        }
        // The service may have given the file another name. A usable one goes into the message,
        // while the index keeps the local name, which is the name of the file on disk.
        auto sentName = cleanServiceText (answer.getProperty ("name", {}).toString(), 80);
        if (! isPlainName (sentName))
            sentName = item.name;
        auto sentKind = answer.getProperty ("kind", {}).toString();
        if (sentKind != "picture" && sentKind != "sound" && sentKind != "font")
            sentKind = kindWord;
        // Either limit is enough: 2000 by 900 is big because 2000 is above 1568, and 1200 by 800
        // is big once it takes 4000000 bytes.
        const bool bigPicture = item.kind == "image"
                             && (juce::jmax (item.width, item.height) > 1568 || item.size > 3932160);
        // A picture without a smaller copy (none can be made here) goes up alone.
        if (bigPicture && item.view.isNotEmpty())
        {
            juce::MemoryBlock view;
            // The first upload took time, so the item is fetched again before its copy is read.
            if (! findItem (session, refs, name, item)
                || ! readFileBytes (existingFile (viewFolder (refs, false), item.view), view, maxFileBytes))
                return gone (item.name);
            const auto viewResult = uploadToServer ("/api/refs?view=" + ref, view, group);
            if (viewResult.status != 200)
            {
                out.error = uploadError (viewResult, item.name, out.code);
                return out;
            }
        }
        // Recorded only after the copy has gone up too. Had it been done earlier, a failed copy
        // would be skipped at the next try, because the reuse check would find the id.
        recordUpload (session, refs, name, ref, draftId);
        out.refs.push_back ({ ref, sentName, sentKind, item.size });
    }
    return out;
}

// Answers made here have the same shape as real ones, so uploadError handles both: 0 for an
// address that is not for attachments, 401 when nobody is signed in, -1 for an answer above 65536
// bytes.
Net::Result uploadToServer (const juce::String& pathAndQuery, const juce::MemoryBlock& bytes, Net::CancelGroup* group)
{
    Net::Result none;
    // Checked before the token is read, so the token goes out only with addresses of this form.
    if (! pathAndQuery.startsWith ("/api/refs?"))
    {
        none.status = 0;
        return none;
    }
    const auto token = serviceToken();
    if (token.isEmpty())
    {
        none.status = 401;
        return none;
    }
    const juce::String headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\nX-Orvek-App: "
                                 + appVersion() + "\r\n";
    auto result = Net::request ("PUT", marketplaceBase() + pathAndQuery, headers, bytes, 180000, 65536, 0, group);
    // An overlong body is thrown away and the status replaced, so a 200 with too much text does
    // not pass as success.
    if ((juce::int64) result.body.getSize() > 65536)
        result.status = -1, result.body.reset();
    return result;
}

// Returns at once and reports nothing; an id of the wrong form or a missing sign-in ends it
// quietly.
void deleteOnServer (const juce::String& ref)
{
    if (! isRefId (ref))
        return;
    const auto token = serviceToken();
    if (token.isEmpty())
        return;
    const auto address = marketplaceBase() + "/api/refs/" + ref;
    const juce::String headers = "Authorization: Bearer " + token + "\r\nX-Orvek-App: " + appVersion() + "\r\n";
    // The texts are captured by value because the detached thread goes on after this function has
    // returned.
    std::thread ([address, headers] {
        Net::request ("DELETE", address, headers, {}, 15000, 16384, 0, nullptr);
    }).detach();
}

// Gives the smaller copy of an attached picture, and false for a sound, a font or a picture
// without a copy. bytes is empty on every false answer.
bool readPictureView (const juce::File& session, const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime)
{
    bytes.reset();
    const auto refs = refsFolder (session, false);
    Item item;
    if (refs == juce::File() || ! isPlainName (name) || ! findItem (session, refs, name, item)
        || item.kind != "image" || item.view.isEmpty())
        return false;
    if (! readFileBytes (existingFile (viewFolder (refs, false), item.view), bytes, maxFileBytes))
        return false;
    PackageAssets::Info info;
    // The asset check goes by file ending, so the format "jpeg" is turned into "jpg", as
    // attachFiles does when it names the copy.
    const auto ext = item.viewFormat == "jpeg" ? juce::String ("jpg") : item.viewFormat;
    // The content is checked again at each read, because the file on disk may have changed since
    // it was written.
    if (PackageAssets::checkAsset ("x." + ext, static_cast<const juce::uint8*> (bytes.getData()), bytes.getSize(), info).isNotEmpty()
        || info.kind != AssetKind::image)
    {
        bytes.reset();
        return false;
    }
    mime = item.viewFormat == "png" ? "image/png" : "image/jpeg";
    return true;
}

juce::String promptNote (const std::vector<std::pair<juce::String, juce::String>>& files)
{
    juce::StringArray lines;
    for (const auto& [file, description] : files)
        lines.add ("the person attached refs/" + file + " (" + description + ") for this message: read_file it to see it.");
    return lines.joinIntoString ("\n");
}

// Uses the kind word as the description, and the name the service answered, which can differ from
// the name in the index.
juce::String promptNoteFor (const std::vector<Sent>& sent)
{
    std::vector<std::pair<juce::String, juce::String>> files;
    for (const auto& s : sent)
        files.emplace_back (s.name, s.kind);
    return promptNote (files);
}
}
