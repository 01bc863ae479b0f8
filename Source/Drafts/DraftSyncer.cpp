/*
 * Keeps the session folders that have a server draft in step with the service. One worker thread
 * takes queued jobs first and otherwise runs a periodic pass; both reach checkSession, which
 * compares the folder's print with the syncPrint in its meta and calls syncPass when they differ.
 * syncPass sends the snapshot and hands the answer on: an accepted revision is recorded, missing
 * assets are uploaded and the snapshot is sent again, a conflict is settled or left to the person.
 * What must outlast the process (revision, print, conflict, snapshots sent) is kept in the
 * session's meta, while retry times and the state shown live in entries, guarded by syncerLock.
 */
#include "Drafts/DraftSyncer.h"

#include "Drafts/DraftLinks.h"

#include "Drafts/FileHashCache.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/PackageReader.h"
#include "Stores/StoreRecords.h"

#include <juce_events/juce_events.h>
#include <unistd.h>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

namespace
{
    // Off until set, and one value for the whole process. Atomic, so it can be read from any
    // thread without a lock.
    std::atomic<bool> assetSyncFlag { false };

    std::mutex sharedLock;
    // Weak, so the syncer lives as long as some holder of shared() keeps it. After the last one
    // lets go, the next shared() makes a new one that starts with no entries.
    std::weak_ptr<DraftSyncer> sharedSyncer;

    std::mutex hooksLock;
    // The pointed-to hooks are not changed in place: setHooks puts in a new object, and a reader
    // that took the old pointer finishes its call with the old hooks. The pointer starts non-null,
    // so hooks() can be used without a null test.
    std::shared_ptr<const DraftSyncer::Hooks> installedHooks = std::make_shared<DraftSyncer::Hooks>();

    std::shared_ptr<const DraftSyncer::Hooks> hooks()
    {
        const std::lock_guard<std::mutex> lock (hooksLock);
        return installedHooks;
    }

    // 25 MiB. A larger built package gives no manifest, and a larger original.orvek that the hash
    // cache does not answer for counts as not editable.
    constexpr juce::int64 maxOriginalBytes = 26214400;
    constexpr int maxSessions = 2000;
    // How many sent snapshots a meta remembers in syncSent; settleConflict looks through them to
    // recognise one of its own.
    constexpr int maxSent = 4;
    constexpr const char* goneMessage = "this plugin is not on your account any more";
    constexpr const char* publishedMessage = "shared from another computer: what you send from here is a new version";
    constexpr const char* signInMessage = "sign in again to sync";

    /** An integer of an answer or a meta: a finite number within ±2e9, truncated; else the default. */
    int intOf (const juce::var& v, int fallback = 0) { return draftInt (v, fallback); }

    /** A header holding an integer, read as intOf would read the number. */
    int intOfHeader (const juce::String& text, int fallback = 0)
    {
        const auto t = text.trim();
        const auto digits = t.startsWithChar ('-') ? t.substring (1) : t;
        // Twelve digits fit easily in 64 bits, so the conversion below cannot overflow, and intOf
        // then applies its own range. "30" gives 30 and "-5" gives -5, while the date form of
        // Retry-After gives the fallback.
        if (digits.isEmpty() || digits.length() > 12 || ! digits.containsOnly ("0123456789"))
            return fallback;
        return intOf (juce::var (t.getLargeIntValue()), fallback);
    }

    juce::String textOf (const juce::var& v) { return draftText (v); }

    juce::int64 secondsToMs (const juce::var& v)
    {
        if (! (v.isInt() || v.isInt64() || v.isDouble()))
            return 0;
        const double d = (double) v;
        // The limit of 1e11 seconds keeps the result below 1e14 ms, the bound msOf reads with, so
        // a time that markConflict stores is accepted again later.
        if (! std::isfinite (d) || d <= 0 || d >= 1e11)
            return 0;
        // The cast comes before the multiplication, so fractions of a second are dropped: 12.9
        // gives 12000.
        return (juce::int64) d * 1000;
    }

    // The result is an object even for an empty or unreadable body, so callers can ask for keys
    // directly and get their defaults.
    juce::var parseAnswer (const Net::Result& r)
    {
        juce::var v;
        if (r.body.getSize() > 0 && OutsideJson::parse (r.body, v) && v.getDynamicObject() != nullptr)
            return v;
        return juce::var (new juce::DynamicObject());
    }

    juce::var metaKey (const juce::var& meta, const char* key) { return meta.getProperty (key, {}); }

    /** A session lock file taken without waiting; -1 when another holder has it. */
    struct LockHold
    {
        int handle = -1;
        bool take (const juce::File& folder, const char* purpose)
        {
            const auto file = Sessions::lockFile (folder, purpose);
            (void) FileUtil::createPrivateFolderPath (file.getParentDirectory());
            // A wait of 0: when someone else holds the lock the call fails at once and the worker
            // thread goes on with other sessions.
            handle = FileUtil::lockFile (file, 0);
            return handle >= 0;
        }
        void release()
        {
            // May run more than once: the handle goes back to -1, so a release before the end of
            // the scope leaves nothing for the destructor to do.
            if (handle >= 0)
                FileUtil::unlockFile (handle);
            handle = -1;
        }
        ~LockHold() { release(); }
    };

    // The keys syncMetaOf copies into its cache. Code that reads another key from that result
    // finds it absent even when the meta has it, so a key that checkSession starts to use must be
    // added here.
    const char* const cachedKeys[] = { "serverDraft", "wc", "plugin", "state", "kind", "title", "updated", "sitePluginId",
                                       "syncRev", "syncPrint", "syncConflict", "syncGone", "syncPublished" };

    // The rest begins with its own slash: draft 12 with "/snapshot" ends in
    // "/api/working-copies/12/snapshot".
    juce::String draftAddress (int draft, const juce::String& rest)
    {
        return marketplaceBase() + "/api/working-copies/" + juce::String (draft) + rest;
    }

    /** A time in ms of a meta: a finite number above 0 and below 1e14; else 0. */
    juce::int64 msOf (const juce::var& v)
    {
        if (! (v.isInt() || v.isInt64() || v.isDouble()))
            return 0;
        const double d = (double) v;
        return std::isfinite (d) && d > 0 && d < 1e14 ? (juce::int64) d : 0;
    }
}

//==================================================================================================
juce::var replyJson (bool ok, const juce::String& error)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", ok);
    if (error.isNotEmpty())
        o->setProperty ("error", error);
    return juce::var (o);
}

namespace
{
    // Holds a reply that must be answered exactly once. The first answer wins, and if nobody
    // answered by the time the box is destroyed, the caller hears "stopped" and is not left
    // waiting.
    struct OnceBox
    {
        std::function<void (juce::var)> callback;
        std::atomic<bool> answered { false };

        void answer (const juce::var& value)
        {
            // The exchange tests and sets in one step, so of two threads answering together just
            // one gets through.
            if (! callback || answered.exchange (true))
                return;
            // The callback runs later on the message thread. It is captured by copy because the
            // box may be gone by then, above all when the answer comes from the destructor.
            juce::MessageManager::callAsync ([c = callback, value] { c (value); });
        }

        ~OnceBox() { answer (replyJson (false, "stopped")); }
    };
}

std::function<void (juce::var)> once (std::function<void (juce::var)> callback)
{
    // A std::function can be copied, and all copies share this box, so the "stopped" answer comes
    // when the last copy is gone and not when the first one is.
    auto box = std::make_shared<OnceBox>();
    box->callback = std::move (callback);
    return [box] (juce::var value) { box->answer (value); };
}

juce::String deviceLabel (const juce::String& text)
{
    // Control and direction characters would reorder or hide what the page shows around the name.
    juce::String kept;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
            continue;
        kept += c;
    }
    // "orvek on Studio" becomes "Studio". This computer's name and the device names in the
    // service's answers go through the same cleaning, so the two can be compared as text.
    return kept.replace ("orvek on ", "").trim().substring (0, 60);
}

juce::String thisDeviceLabel()
{
    static std::mutex labelLock;
    static juce::String label;
    static bool known = false;
    // The name is worked out once and kept for the life of the process; a computer renamed
    // meanwhile keeps its old label until the next start.
    const std::lock_guard<std::mutex> lock (labelLock);
    if (! known)
    {
        // Zeroed, and gethostname gets one byte less than the size, so the text is terminated even
        // when a long name is cut.
        char name[256] = {};
        const auto host = ::gethostname (name, sizeof name - 1) == 0 ? juce::String::fromUTF8 (name) : juce::String();
        const auto kept = host.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-'");
        // The cut to 60 counts the nine characters of "orvek on ", which deviceLabel then removes,
        // so at most 51 characters of the host name remain. When no host name can be read,
        // trimming leaves a bare "orvek on" as the label.
        label = deviceLabel (("orvek on " + kept).substring (0, 60));
        known = true;
    }
    return label;
}

juce::var newestBuiltManifest (const juce::File& folder, std::shared_ptr<const Package>* package)
{
    const auto file = Sessions::newestPackage (folder);
    // An original.orvek as the newest package means nothing has been built here yet, so there is
    // no built manifest to give. This and each later failure return a void var.
    if (! file.existsAsFile() || file.getFileName().equalsIgnoreCase ("original.orvek") || file.getSize() > maxOriginalBytes)
        return {};
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return {};
    juce::String error;
    const auto read = PackageReader::readPackage (bytes, error);
    if (read == nullptr)
        return {};
    // Set as soon as the package has been read, even if its manifest then fails to parse; on the
    // earlier failures the caller's pointer is left as it was.
    if (package != nullptr)
        *package = read;
    return OutsideJson::parse (read->manifestJson);
}

void writeBaseEdits (const juce::File& folder, const juce::var& manifest)
{
    if (manifest.getDynamicObject() == nullptr || manifest.isArray())
        return;
    auto* base = new juce::DynamicObject();
    // A key the manifest lacks is left out, not written as null, so a reader can tell missing from
    // empty.
    for (const auto* key : { "name", "uiedit", "layout", "params" })
        if (manifest.hasProperty (key))
            base->setProperty (key, manifest[key]);
    const auto text = juce::JSON::toString (juce::var (base), true, 15);
    // Written beside the target and then put in its place, so a reader finds the old file or the
    // new one but not half of one. If the replacement fails, the temporary file is removed and the
    // old base stays.
    const auto temporary = folder.getChildFile (".orvek-base.json.tmp");
    if (temporary.replaceWithText (text, false, false, nullptr))
        if (! FileUtil::replaceFile (temporary, folder.getChildFile (".orvek-base.json")))
            temporary.deleteFile();
}

juce::String snapshotZipPrint (const juce::MemoryBlock& zip)
{
    juce::MemoryInputStream in (zip, false);
    juce::ZipFile file (in);
    const int count = file.getNumEntries();
    // An empty string stands for "no print" at this and every later limit: 1 to 64 entries, 512
    // KiB for one entry and 4 MiB unpacked in total. settleConflict then treats the snapshot as
    // not its own.
    if (count < 1 || count > 64)
        return {};
    juce::StringArray lines;
    juce::int64 total = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto* entry = file.getEntry (i);
        // Checked on the declared size, before any memory is set aside for the entry.
        if (entry == nullptr || entry->uncompressedSize < 0 || entry->uncompressedSize > 524288)
            return {};
        total += entry->uncompressedSize;
        if (total > 4194304)
            return {};
        std::unique_ptr<juce::InputStream> stream (file.createStreamForEntry (i));
        if (stream == nullptr)
            return {};
        juce::MemoryBlock data;
        const auto size = (size_t) entry->uncompressedSize;
        // One byte more than declared, to notice an entry that unpacks to more than it says: with
        // 100 declared, a longer one fills all 101 bytes and fails the size test after the loop.
        data.setSize (size + 1);
        size_t got = 0;
        while (got < size + 1)
        {
            const int n = stream->read (static_cast<char*> (data.getData()) + got, (int) (size + 1 - got));
            // A read may give less than was asked for, so the loop goes on until the end of the
            // entry or a full buffer.
            if (n <= 0)
                break;
            got += (size_t) n;
        }
        if (got != size)
            return {};
        lines.add (snapshotEntryLine (entry->filename, data.getData(), size));
    }
    // Sorting makes the print independent of the order of entries, and no times or compression go
    // into it, so the same contents packed differently give the same print.
    lines.sort (false);
    const auto joined = lines.joinIntoString ("");
    return Crypto::sha256Hex (joined.toRawUTF8(), joined.getNumBytesAsUTF8());
}

bool SnapshotAsset::read (juce::MemoryBlock& data, juce::String& error) const
{
    data.reset();
    if (entry.isNotEmpty())
    {
        juce::ZipFile zip (file);
        const auto* found = zip.getEntry (entry);
        // The size is compared before anything is unpacked, so an entry replaced by a rebuilt
        // package is usually turned away cheaply.
        if (found == nullptr || found->uncompressedSize != size)
            return (error = "the file is not in its package"), false;
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (*found));
        // Asks for one byte beyond the expected size, so an entry that unpacks to more is refused
        // instead of being cut to fit.
        if (stream == nullptr || stream->readIntoMemoryBlock (data, (ssize_t) size + 1) != (size_t) size)
            return data.reset(), (error = "the file could not be read"), false;
    }
    else if (file.isDirectory() || file.getSize() != size || ! file.loadFileAsData (data))
    {
        data.reset();
        return (error = "the file could not be read"), false;
    }
    // The hash is the one listed in the snapshot. A file edited since then fails here, so its new
    // bytes are not sent under the old hash.
    if ((juce::int64) data.getSize() != size || Crypto::sha256Hex (data.getData(), data.getSize()) != sha256)
    {
        data.reset();
        return (error = "the file changed"), false;
    }
    return true;
}

//==================================================================================================
DraftSyncer::Hooks DraftSyncer::currentHooks() { return *hooks(); }

void DraftSyncer::setHooks (Hooks h)
{
    const std::lock_guard<std::mutex> lock (hooksLock);
    installedHooks = std::make_shared<const Hooks> (std::move (h));
}

bool DraftSyncer::assetSync() noexcept { return assetSyncFlag.load(); }

void DraftSyncer::setAssetSync (bool on) noexcept { assetSyncFlag.store (on); }

std::shared_ptr<DraftSyncer> DraftSyncer::shared()
{
    const std::lock_guard<std::mutex> lock (sharedLock);
    auto syncer = sharedSyncer.lock();
    if (syncer == nullptr)
    {
        // The thread is not started here; the first post or WorkerKick does that.
        syncer = std::make_shared<DraftSyncer>();
        sharedSyncer = syncer;
    }
    return syncer;
}

DraftSyncer::DraftSyncer() : juce::Thread ("orvek plugin sync")
{
    // An empty list rather than void, so serverDrafts gives the page an array before any list has
    // been fetched.
    draftsForPage = juce::var (juce::Array<juce::var>());
}

DraftSyncer::~DraftSyncer()
{
    // The exit flag goes up before the requests are cancelled, so a job that comes back from a
    // cancelled request finds it set and starts no further attempt.
    signalThreadShouldExit();
    // A waiting upload or download answers at once, and every wait of the thread is one notify ends:
    // the thread always ends by itself and is never killed.
    cancelGroup.cancelAll();
    notify();
    waitForThreadToExit (-1);
    // Jobs still queued are moved out under the lock and destroyed after it is released, because
    // destroying them runs their replies.
    std::deque<std::function<void()>> dropped;
    {
        const juce::ScopedLock lock (queueLock);
        dropped.swap (jobs);
    }
    dropped.clear();  // their replies answer "stopped"
}

juce::int64 DraftSyncer::now() const
{
    // A hook may supply the clock; retry and settle times then follow it, while the sleep in
    // syncNow uses the system's running counter.
    const auto h = hooks();
    return h->now ? h->now() : juce::Time::currentTimeMillis();
}

void DraftSyncer::post (std::function<void()> job)
{
    {
        const juce::ScopedLock lock (queueLock);
        // The job is in the queue before the thread is started or woken, so the thread finds it on
        // its next look. The notify is remembered if the thread is not waiting yet.
        jobs.push_back (std::move (job));
    }
    // No start once exit has been requested; such a job stays in the queue and the destructor
    // drops it with a "stopped" reply.
    if (! isThreadRunning() && ! threadShouldExit())
        startThread (juce::Thread::Priority::normal);
    notify();
}

void DraftSyncer::WorkerKick (int intervalMs)
{
    // Intervals below 100 ms are raised to 100. A later call changes the interval, but a pass
    // already scheduled keeps its time.
    passInterval.store (juce::jmax (100, intervalMs));
    armed.store (true);
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    notify();
}

void DraftSyncer::run()
{
    // The system keeps 15 characters of a thread's name and refuses a longer one.
    juce::Thread::setCurrentThreadName (getThreadName().substring (0, 15));
    while (! threadShouldExit())
    {
        std::function<void()> job;
        {
            const juce::ScopedLock lock (queueLock);
            if (! jobs.empty())
            {
                // Taken out under the lock and run without it, so other threads can post while a
                // long upload goes on.
                job = std::move (jobs.front());
                jobs.pop_front();
            }
        }
        if (job)
        {
            job();
            // Back to the queue before any pass is considered: all waiting jobs go first.
            continue;
        }
        if (armed.load() && now() >= nextPass)
        {
            periodicPass();
            passes.fetch_add (1);
            // Counted from the end of the pass, so one that takes longer than the interval is not
            // followed by another at once without a pause.
            nextPass = now() + passInterval.load();
            continue;
        }
        // With a pass due in 5000 ms the thread wakes after 1000 and looks again; a job or the
        // destructor ends the wait earlier through notify.
        wait (armed.load() ? juce::jlimit (50, 1000, (int) (nextPass - now())) : 1000);
    }
}

//==================================================================================================
// Jobs

void DraftSyncer::queueSyncNow (const juce::String& id, Reply reply)
{
    // The reply is wrapped before it is queued, so a job dropped unrun still answers. Capturing
    // this holds because the destructor waits for the thread and drops the remaining jobs before
    // the object goes.
    post ([this, id, r = once (std::move (reply))] { syncNow (id, r); });
}

void DraftSyncer::queueNoteChange (const juce::String& id)
{
    post ([this, id] { noteChange (id); });
}

void DraftSyncer::queueResolveConflict (const juce::String& id, const juce::String& choice, Reply reply)
{
    post ([this, id, choice, r = once (std::move (reply))] { resolveConflict (id, choice, r); });
}

void DraftSyncer::queueReset()
{
    post ([this] { reset(); });
}

void DraftSyncer::noteChange (const juce::String& id)
{
    const auto folder = Sessions::folderOf (id);
    if (! Sessions::isSessionFolder (folder) || Account::readAuth().token.isEmpty())
        return;
    auto& entry = entryRef (id);
    // A reported change skips the settle time, and clearing retryAt lifts a running back-off.
    // failedPrint stays, so a project the service refused is not sent again until its content
    // differs.
    entry.d.changed = true;
    entry.d.retryAt = 0;
    checkSession (id, folder);
}

void DraftSyncer::syncNow (const juce::String& id, Reply reply)
{
    const auto folder = Sessions::folderOf (id);
    if (! Sessions::isSessionFolder (folder) || Account::readAuth().token.isEmpty())
    {
        reply (replyJson (false, "not on your account"));
        return;
    }
    // At most two tries: the second is for a project that was edited during the upload or that the
    // service asked to send a little later.
    for (int attempt = 0; attempt < 2 && ! threadShouldExit(); ++attempt)
    {
        auto& entry = entryRef (id);
        entry.d.changed = true;
        entry.d.retryAt = 0;
        checkSession (id, folder);
        const auto meta = Sessions::readMeta (folder);
        const int rev = intOf (metaKey (meta, "syncRev"));
        // Success is judged from the meta on disk and a fresh print, not from the state shown: an
        // edit made during the upload makes the prints differ, and the answer is then not "ok".
        if (rev > 0 && syncPrintOf (folder, meta) == textOf (metaKey (meta, "syncPrint")))
        {
            auto answer = replyJson (true, {});
            answer.getDynamicObject()->setProperty ("rev", rev);
            reply (answer);
            return;
        }
        // Looked up again because checkSession may have erased the entry. A Retry-After of 5 means
        // a wait of about 5500 ms and a second try; one of 30 exceeds the 12 seconds, so the
        // caller gets its answer now.
        const auto waitMs = entryRef (id).d.retryAt - now();
        if (entryFor (id).state != "pending" || waitMs > 12000 || attempt == 1)
            break;
        // The destructor's exit request and wake-up end this sleep at once.
        const auto until = juce::Time::getMillisecondCounterHiRes() + (double) juce::jmax ((juce::int64) 0, waitMs);
        // Any notify, such as that of a new job, ends a wait early, so the loop goes on until the
        // time is really up.
        while (! threadShouldExit())
        {
            const auto left = until - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0)
                break;
            // Rounded up: a remainder of 0.4 ms would otherwise become a wait of 0 and spin.
            wait ((int) std::ceil (left));
        }
    }
    reply (replyJson (false, "the project could not be stored just now"));
}

void DraftSyncer::reset()
{
    {
        // Must not run in the middle of a check or a sync, as those hold references into entries;
        // queueReset therefore makes it a job of its own.
        const juce::ScopedLock lock (syncerLock);
        entries.clear();
        draftsForPage = juce::var (juce::Array<juce::var>());
        connectorLoads.clear();
    }
    storedDrafts.clear();
    closedNumbers.clear();
    draftsKnown.store (false);
    metaCache.clear();
    nextDraftsFetch = 0;
    // Zero means due now: an armed worker makes its next pass as soon as the queue is empty.
    nextPass = 0;
    changeCount.fetch_add (1);
    draftsCount.fetch_add (1);
}

//==================================================================================================
// Entries

DraftSyncer::SyncEntry& DraftSyncer::entryRef (const juce::String& id)
{
    // Creates the entry when there is none. The reference stays valid while others are added, as
    // std::map does not move its elements, and ends when reset, checkSession or the periodic pass
    // erases the entry.
    const juce::ScopedLock lock (syncerLock);
    return entries[id];
}

void DraftSyncer::setEntry (const juce::String& id, const juce::String& state, const juce::String& device,
                            const juce::String& message, juce::int64 at, int rev)
{
    bool enteredError = false;
    {
        const juce::ScopedLock lock (syncerLock);
        auto& v = entries[id].view;
        // The counter goes up for a difference in state, device, message or a given time, so
        // passes that confirm what is already shown do not look like news. An at of 0 and a
        // negative rev mean "keep the old value".
        if (v.state != state || v.device != device || v.message != message || (at != 0 && at != v.at))
            changeCount.fetch_add (1);
        // True on the way into "error" and not while it lasts, so one lasting failure is reported
        // once. The hook is called after the lock is released, so a slow one holds up no reader.
        enteredError = state == "error" && v.state != "error";
        v.state = state;
        v.device = device;
        v.message = message;
        if (at != 0)
            v.at = at;
        if (rev >= 0)
            v.rev = rev;
    }
    if (enteredError)
        if (const auto h = hooks(); h->reportError)
            h->reportError ("sync_failed");
}

SyncView DraftSyncer::entryFor (const juce::String& id) const
{
    const juce::ScopedLock lock (syncerLock);
    const auto it = entries.find (id);
    // Unlike entryRef this adds nothing: an unknown id gives an empty view.
    return it == entries.end() ? SyncView() : it->second.view;
}

std::map<juce::String, SyncView> DraftSyncer::allEntries() const
{
    std::map<juce::String, SyncView> out;
    const juce::ScopedLock lock (syncerLock);
    for (const auto& [id, entry] : entries)
        if (entry.view.state.isNotEmpty())
            out[id] = entry.view;
    return out;
}

juce::var DraftSyncer::serverDrafts() const
{
    const juce::ScopedLock lock (syncerLock);
    // A deep copy, since copying a var would share the same objects with the worker thread.
    return draftsForPage.clone();
}

DraftSyncer::Detail DraftSyncer::detailFor (const juce::String& id)
{
    const juce::ScopedLock lock (syncerLock);
    const auto it = entries.find (id);
    return it == entries.end() ? Detail() : it->second.d;
}

void DraftSyncer::setServerRevision (const juce::String& id, int rev, const juce::String& device, juce::int64 at)
{
    auto& d = entryRef (id).d;
    // checkSession compares this number with the meta's syncRev to tell that the service holds
    // something newer.
    d.serverRev = rev;
    d.serverDevice = device;
    d.serverAt = at;
}

bool DraftSyncer::editMeta (const juce::File& folder, const std::function<bool (juce::DynamicObject&)>& change)
{
    // During a pass the stamps come from its start, so after a write the cached meta would still
    // look current. Dropping it makes the next syncMetaOf read the meta again.
    metaCache.erase (Sessions::idOf (folder));
    return Sessions::editMeta (folder, change);
}

juce::var DraftSyncer::syncMetaOf (const juce::String& id, const juce::File& folder)
{
    const auto known = passStamps.find (id);
    // Within a pass the stamp comes from its single bulk read, otherwise from the store. It is
    // taken before the meta, so a write in between leaves an older stamp behind and leads to one
    // more read, not to stale data.
    const auto stamp = known != passStamps.end() ? known->second : Store::sessionStamp (id);
    auto& cached = metaCache[id];
    // A negative stamp does not match even itself, so such a session is read afresh each time.
    if (cached.stamp >= 0 && cached.stamp == stamp)
        return cached.meta;
    const auto meta = Sessions::readMeta (folder);
    auto* kept = new juce::DynamicObject();
    for (const auto* key : cachedKeys)
        if (meta.hasProperty (key))
            kept->setProperty (key, meta[key]);
    cached.stamp = stamp;
    cached.meta = juce::var (kept);
    return cached.meta;
}

//==================================================================================================
// The periodic pass and a session's status

void DraftSyncer::periodicPass()
{
    if (Account::readAuth().token.isEmpty())
    {
        const juce::ScopedLock lock (syncerLock);
        // Signed out: the states shown are emptied, but the entries keep their details, such as
        // failedPrint and retry times.
        for (auto& [id, entry] : entries)
            if (entry.view.state.isNotEmpty())
            {
                entry.view = {};
                changeCount.fetch_add (1);
            }
        return;
    }

    std::set<juce::String> seen;
    int visited = 0;
    // Every row's stamp in one read; a row changed during the pass is read again at the next.
    passStamps = Store::sessionStamps();
    passAccountFolder = Account::folder();
    for (const auto& folder : Sessions::allFolders())
    {
        // Stops when it meets folder 2001: with exactly 2000 folders the pass still counts as
        // complete.
        if (threadShouldExit() || ++visited > maxSessions)
            break;
        const auto id = folder.getFileName();
        seen.insert (id);
        checkSession (id, folder);
    }
    // Stamps and account folder hold for this pass alone; a job that runs later must ask for
    // current ones.
    passStamps.clear();
    passAccountFolder = juce::File();
    // After a pass cut short, seen is incomplete, and the clean-up below would throw away entries
    // of sessions that still exist.
    if (visited > maxSessions || threadShouldExit())
        return;
    // While no drafts list came with an account sync, the pass asks for one now and then.
    if (! draftsKnown.load() && now() >= nextDraftsFetch)
    {
        // Set before the fetch, so a failed one also waits a minute before the next.
        nextDraftsFetch = now() + 60000;
        fetchDrafts ({});
    }
    const auto isSeen = [&seen] (const juce::String& id) { return seen.count (id) > 0; };
    {
        const juce::ScopedLock lock (syncerLock);
        for (auto it = entries.begin(); it != entries.end();)
            if (! isSeen (it->first))
                it = entries.erase (it), changeCount.fetch_add (1);
            else
                ++it;
    }
    for (auto it = metaCache.begin(); it != metaCache.end();)
        it = isSeen (it->first) ? std::next (it) : metaCache.erase (it);
}

bool DraftSyncer::isEditable (const juce::File& folder) const
{
    const auto original = folder.getChildFile ("original.orvek");
    if (! original.exists())
        return true;
    // Without a hook to ask, a session built on an original counts as not editable and so stays on
    // this computer.
    const auto h = hooks();
    if (! h->canKeepEditing)
        return false;
    // The hash cache knows a file up to 16 MiB that did not change; a larger one is read whole.
    auto sha = cachedFileHash (original);
    if (sha.isEmpty())
    {
        juce::MemoryBlock bytes;
        if (original.getSize() > maxOriginalBytes || ! original.loadFileAsData (bytes) || (juce::int64) bytes.getSize() != original.getSize())
            return false;
        sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    }
    return h->canKeepEditing (sha);
}

bool DraftSyncer::maySyncSession (const juce::File& folder, const juce::var& meta, bool editable, juce::String& reason) const
{
    // The first rule that fails gives the reason, so the order decides what the person reads. A
    // missing state counts as "open" and a missing kind as "new"; a session of another kind passes
    // when its meta has a wc. With a true result the reason is left untouched.
    if (intOf (metaKey (meta, "serverDraft")) <= 0)
        reason = "not saved to your account yet";
    else if (meta.getProperty ("state", "open").toString() != "open")
        reason = "published";
    else if (meta.getProperty ("kind", "new").toString() != "new" && textOf (metaKey (meta, "wc")).isEmpty())
        reason = "only new plugins are drafts";
    else if (folder.getChildFile ("original.orvek").exists() && ! editable)
        reason = "this computer only (it holds a plugin you may not edit)";
    else
        return true;
    return false;
}

void DraftSyncer::checkSession (const juce::String& id, const juce::File& folder)
{
    // The account may have changed since the job was queued; a folder outside the present
    // account's folder is left alone.
    if (! folder.isAChildOf (passAccountFolder != juce::File() ? passAccountFolder : Account::folder()))
        return;
    const auto meta = syncMetaOf (id, folder);
    if (intOf (metaKey (meta, "serverDraft")) <= 0)
    {
        const juce::ScopedLock lock (syncerLock);
        if (const auto it = entries.find (id); it != entries.end())
        {
            if (it->second.view.state.isNotEmpty())
                changeCount.fetch_add (1);
            // A session without a server draft has nothing to show, so its entry goes, and
            // references taken from entryRef before this call end with it.
            entries.erase (it);
        }
        return;
    }
    juce::String reason;
    if (! maySyncSession (folder, meta, isEditable (folder), reason))
    {
        // An open session shows "local" with the reason; any other gets an empty state, which
        // allEntries leaves out.
        status (id, meta.getProperty ("state", "open").toString() == "open" ? "local" : "", reason);
        return;
    }
    // Published, gone and conflict are tested before any print is made, so a session marked with
    // one of them is not uploaded until the mark is taken away.
    if ((bool) meta.getProperty ("syncPublished", false))
        return status (id, "published", publishedMessage);
    auto& entry = entryRef (id);
    if ((bool) meta.getProperty ("syncGone", false) || entry.d.gone)
        return status (id, "gone", goneMessage);
    if (const auto conflict = metaKey (meta, "syncConflict"); conflict.getDynamicObject() != nullptr && ! conflict.isArray())
    {
        const auto device = conflict.hasProperty ("device") ? conflict["device"].toString() : juce::String ("another computer");
        // The conflict is read from the meta, so it shows again after a restart.
        setEntry (id, "conflict", device, {}, msOf (conflict["at"]), intOf (conflict["rev"]));
        return;
    }

    const auto print = syncPrintOf (folder, meta);
    if (print == textOf (metaKey (meta, "syncPrint")))
    {
        auto& d = entry.d;
        // The folder is unchanged since the last sync, so a higher server revision means newer
        // work elsewhere: syncRev 4 with serverRev 6 from "Studio" shows "remote". When the device
        // is this computer itself, it shows "synced".
        if (intOf (metaKey (meta, "syncRev")) < d.serverRev && ! (d.serverDevice.isNotEmpty() && d.serverDevice == thisDeviceLabel()))
            setEntry (id, "remote", d.serverDevice.isNotEmpty() ? d.serverDevice : juce::String ("another computer"), {}, d.serverAt, d.serverRev);
        else
            setEntry (id, "synced", {}, {}, 0, -1);
        d.changed = false;
        return;
    }

    auto& d = entry.d;
    const auto t = now();
    // Each new print starts the settle time again, so a project being edited is not uploaded at
    // every step.
    if (print != d.lastPrint)
    {
        d.lastPrint = print;
        d.changedAt = t;
    }
    const auto state = entryFor (id).state;
    // The service or the snapshot rules refused exactly this content; trying again is pointless
    // until the print changes.
    if ((state == "error" || state == "drafts") && print == d.failedPrint)
        return;
    if (Sessions::isBusyElsewhere (folder))
        return status (id, "pending");
    // A change announced through noteChange or syncNow goes without the settle time; one found by
    // the pass itself has to rest first.
    if (! d.changed && t - d.changedAt < settleMs.load())
        return status (id, "pending");
    if (t >= d.retryAt)
        syncPass (id, folder, 0);
}

//==================================================================================================
// The sync pass

Net::Result DraftSyncer::request (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                                  const juce::String& contentType, const juce::String& extraHeaders, int timeoutMs, juce::int64 cap)
{
    const auto auth = Account::readAuth();
    // The sign-in token goes out with the request, so the address must begin with the service's
    // base and a slash; the slash keeps out a longer host name that starts the same. Status 0
    // tells the caller that nothing was sent.
    if (auth.token.isEmpty() || ! address.startsWith (marketplaceBase() + "/"))
    {
        Net::Result none;
        none.status = 0;
        return none;
    }
    auto headers = extraHeaders;
    if (body.getSize() > 0)
        headers << "Content-Type: " << contentType << "\r\n";
    headers << "Authorization: Bearer " << auth.token << "\r\n";
    auto result = Net::request (method, address, headers, body, timeoutMs, cap, 0, &cancelGroup);
    // An answer over the cap is no usable answer.
    if ((juce::int64) result.body.getSize() > cap)
        result.status = -1, result.body.reset();
    return result;
}

void DraftSyncer::syncPass (const juce::String& id, const juce::File& folder, int attempt)
{
    if (! folder.isAChildOf (Account::folder()))
        return;
    auto& entry = entryRef (id);
    LockHold syncLock;
    // Held elsewhere means another sync of this folder is running, so this one leaves the work to
    // it.
    if (! syncLock.take (folder, "sync"))
        return;
    // Read from the store and after the lock is taken, because the previous holder may just have
    // changed the revision or the print.
    auto meta = Sessions::readMeta (folder);
    const int draft = intOf (metaKey (meta, "serverDraft"));
    if (draft <= 0)
        return;

    juce::MemoryBlock zip;
    juce::String zipPrint, error, print;
    std::vector<SnapshotAsset> assets;
    {
        // The work lock covers both the print and the snapshot, so they describe the same content.
        // It ends with this block, before the slow upload, and work on the project can go on
        // meanwhile.
        LockHold workLock;
        if (! workLock.take (folder, "work"))
            return status (id, "pending");
        meta = Sessions::readMeta (folder);
        print = syncPrintOf (folder, meta);
        if (print == textOf (metaKey (meta, "syncPrint")))
            return status (id, "synced");
        if (! buildSnapshot (folder, meta, zip, zipPrint, error, &assets))
        {
            // Remembered so that checkSession does not build the same failing snapshot at every
            // pass.
            entry.d.failedPrint = print;
            return status (id, "error", error);
        }
    }

    const int syncRev = intOf (metaKey (meta, "syncRev"));
    (void) editMeta (folder, [&] (juce::DynamicObject& m) {
        // Written before the upload: if the answer gets lost, settleConflict can find this
        // snapshot by its zip print h and learn the folder print fp. A repeated h moves to the
        // end: with a, b, c, d stored, sending b leaves a, c, d, b, and sending e leaves b, c, d,
        // e.
        juce::Array<juce::var> sent;
        if (const auto* old = m.getProperty ("syncSent").getArray())
            for (const auto& item : *old)
                if (item.getDynamicObject() != nullptr && textOf (item["h"]) != zipPrint)
                    sent.add (item);
        auto* pair = new juce::DynamicObject();
        pair->setProperty ("h", zipPrint);
        pair->setProperty ("fp", print);
        sent.add (juce::var (pair));
        while (sent.size() > maxSent)
            sent.remove (0);
        m.setProperty ("syncSent", sent);
        return true;
    });
    entry.d.changed = false;
    status (id, "syncing");

    // If-Match names the revision this project last agreed with, which lets the service tell an
    // update from a clash; the clash comes back as 409.
    const auto result = request ("PUT", draftAddress (draft, "/snapshot"), zip, "application/zip",
                                 "If-Match: " + juce::String (syncRev) + "\r\n", 40000, 65536);
    const auto answer = parseAnswer (result);
    const auto code = textOf (answer["code"]);
    auto device = deviceLabel (textOf (answer["device"]));
    if (device.isEmpty())
        device = "another computer";
    const auto t = now();
    auto& d = entry.d;

    switch (result.status)
    {
        case 200:
            return markAccepted (id, folder, intOf (answer["rev"], syncRev), print);
        // The service lacks some asset contents. They are uploaded and the snapshot is sent again,
        // for attempts 0 to 2; at attempt 3 the session rests for 15 seconds.
        case 424:
            if (code != "missing")
                break;
            if (attempt >= 3)
            {
                d.retryAt = t + 15000;
                return status (id, "pending");
            }
            if (transferAssets (id, folder, draft, answer["missing"], assets, print))
            {
                // The next syncPass takes this lock itself and does not wait for it, so it has to
                // be released first.
                syncLock.release();
                syncPass (id, folder, attempt + 1);
            }
            // When the transfer failed, it has already set the state and the retry time.
            return;
        case 409:
            // The raw handle is passed by reference, so settleConflict can release the lock before
            // it starts another sync.
            if (code == "conflict")
                return settleConflict (id, folder, attempt, answer, device, syncRev, print, draft, syncLock.handle);
            if (code == "published")
            {
                (void) editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("syncPublished", true); return true; });
                return status (id, "published", publishedMessage);
            }
            // A 409 with any other code is treated like 404: the draft is marked gone in the meta
            // and is not sent any more.
            [[fallthrough]];
        case 404:
            (void) editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("syncGone", true); return true; });
            return status (id, "gone", goneMessage);
        case 401:
            return refusedSignIn (id);
        case 403:
            if (code == "drafts")
            {
                // The limit on drafts does not go away by retrying, so the same content is held
                // back until it changes or is asked for anew.
                d.failedPrint = print;
                const auto text = textOf (answer["error"]);
                return status (id, "drafts", (text.isNotEmpty() ? text : juce::String ("You are trying 5 plugins. Keep one or delete one to build this one."))
                                                 .substring (0, 200));
            }
            d.retryAt = t + 600000;
            return status (id, "error", "this computer's sign-in may not sync drafts: sign out and in again");
        case 413:
        case 422:
        {
            d.failedPrint = print;
            const auto text = textOf (answer["error"]);
            return status (id, "error", (text.isNotEmpty() ? text : juce::String ("the server refused this plugin")).substring (0, 200));
        }
        case 429:
        {
            // The longer of the header and the body's number counts, within 1 to 600 seconds, plus
            // half a second of margin: 20 in the header and 45 in the body wait 45.5 seconds.
            const int seconds = juce::jlimit (1, 600, juce::jmax (intOfHeader (result.header ("Retry-After")), intOf (answer["retryAfter"])));
            d.retryAt = t + (juce::int64) seconds * 1000 + 500;
            return status (id, "pending");
        }
        case 503:
        {
            const int seconds = intOfHeader (result.header ("Retry-After"));
            // A short wait asked for by the service is shown as "pending" up to three times; after
            // that, or without a usable Retry-After, it becomes an error with five minutes' rest.
            // busyCount returns to 0 when a snapshot is accepted.
            if (seconds >= 1 && seconds <= 60 && ++d.busyCount <= 3)
            {
                d.retryAt = t + (juce::int64) seconds * 1000 + 500;
                return status (id, "pending");
            }
            d.retryAt = t + 300000;
            return status (id, "error", "stored plugins are not available right now");
        }
        default:
            break;
    }
    // Reached for no connection, an answer too large, and any status or code without a case above.
    backOff (id);
    status (id, "offline");
}

void DraftSyncer::settleConflict (const juce::String& id, const juce::File& folder, int attempt, const juce::var& answer,
                                  const juce::String& device, int syncRev, const juce::String& print, int draft, int& syncLock)
{
    // Writing -1 back into the caller's handle keeps its LockHold from unlocking the same handle a
    // second time.
    const auto releaseLock = [&syncLock] { FileUtil::unlockFile (syncLock); syncLock = -1; };
    auto& d = entryRef (id).d;
    const auto sameInstall = answer["sameInstall"];
    if (sameInstall.isBool() && (bool) sameInstall)
    {
        // The newer revision came from this same installation, so there is nobody to ask: its
        // number is taken over and the project is sent again on top of it. If that clashes once
        // more, the session waits five seconds instead of looping.
        const int rev = intOf (answer["rev"], syncRev);
        (void) editMeta (folder, [rev] (juce::DynamicObject& m) { m.setProperty ("syncRev", rev); return true; });
        releaseLock();
        if (attempt == 0)
            return syncPass (id, folder, 1);
        d.retryAt = now() + 5000;
        return status (id, "pending");
    }
    if (textOf (answer["via"]) == "connector")
    {
        // An agent changed the draft: what is here is kept as a local-only copy first (assets and all),
        // then the session takes the newer version with the fine-tune edits on top.
        releaseLock();
        const auto kept = keepAsLocalCopy (folder, Sessions::readMeta (folder));
        if (kept == juce::File())
            return markConflict (id, folder, answer, device);
        juce::var rebased;
        // The result is read right after the call, so this depends on rebaseOnNewer replying
        // before it returns. Without a reply, rebased stays void and counts as a failure.
        rebaseOnNewer (id, folder, draft, [&rebased] (juce::var v) { rebased = v; });
        if (! (bool) rebased.getProperty ("ok", false))
        {
            // The project is as it was: the copy is not needed, the person chooses.
            (void) Sessions::deleteRecord (kept);
            (void) kept.deleteRecursively (false);
            return markConflict (id, folder, answer, device);
        }
        if (attempt == 0)
            syncPass (id, folder, 1);
        return;
    }
    // Here sameInstall can only be false, a plain statement that another installation made the
    // revision, so the download below is not needed.
    if (sameInstall.isBool())
        return markConflict (id, folder, answer, device);

    // No word on who made it: the service's snapshot may be one this session sent and never heard back of.
    const auto stored = request ("GET", draftAddress (draft, "/snapshot"), {}, {}, {}, 40000, 3145728);
    if (stored.status == 200)
    {
        // If this print is among those in syncSent, the service holds a snapshot sent from here
        // whose answer was lost. Example: P1 was sent and the answer lost, then the folder was
        // edited to P2; the stored zip matches, P1 is marked accepted and P2 is sent next.
        const auto zp = snapshotZipPrint (stored.body);
        const int rev = intOfHeader (stored.header ("X-Draft-Rev"));
        juce::String fp;
        const auto sentList = Sessions::readMeta (folder).getProperty ("syncSent", {});
        if (zp.isNotEmpty())
            if (const auto* sent = sentList.getArray())
                for (const auto& item : *sent)
                    if (textOf (item["h"]) == zp)
                        fp = textOf (item["fp"]);
        if (fp.isNotEmpty() && rev > 0)
        {
            // Records the print of the content the service really holds, not of the folder now;
            // otherwise later edits would pass for synced.
            markAccepted (id, folder, rev, fp);
            releaseLock();
            if (fp != print && attempt == 0)
                syncPass (id, folder, 1);
            return;
        }
        return markConflict (id, folder, answer, device);
    }
    if (stored.status == 401)
        return refusedSignIn (id);
    backOff (id);
    status (id, "offline");
}

bool DraftSyncer::transferAssets (const juce::String& id, const juce::File& folder, int draft, const juce::var& missing,
                                  const std::vector<SnapshotAsset>& assets, const juce::String& print)
{
    auto& d = entryRef (id).d;
    const auto* list = missing.getArray();
    // On each false return the session's state is already set, and what delays or blocks the next
    // try with it. An empty list is no error: it returns true and the snapshot is sent again.
    if (list == nullptr)
    {
        d.retryAt = now() + 60000;
        status (id, "error", "the server asked for this draft's files in a way this app does not understand");
        return false;
    }
    for (const auto& item : *list)
    {
        const auto sha = textOf (item);
        const SnapshotAsset* asset = nullptr;
        for (const auto& a : assets)
            if (sha.isNotEmpty() && a.sha256 == sha)
                asset = &a;
        // The asked-for hash is not among this snapshot's assets, so sending again at once would
        // bring the same request; it rests for a minute.
        if (asset == nullptr)
        {
            d.retryAt = now() + 60000;
            status (id, "error", "not synced: the server asks for a file this computer does not have");
            return false;
        }
        juce::MemoryBlock data;
        juce::String readError;
        if (! asset->read (data, readError))
        {
            // The file most likely changed after the snapshot was built. A few seconds later a new
            // snapshot lists its new hash.
            d.retryAt = now() + 4000;
            status (id, "pending");
            return false;
        }
        const auto result = request ("PUT", draftAddress (draft, "/assets/" + sha + "?name=" + juce::URL::addEscapeChars (asset->name, true)),
                                     data, "application/octet-stream", {}, 300000, 65536);
        const auto answer = parseAnswer (result);
        switch (result.status)
        {
            case 200:
                // Goes on with the next asset: inside a switch, continue belongs to the
                // surrounding loop.
                continue;
            case 401:
                refusedSignIn (id);
                return false;
            case 404:
                (void) editMeta (folder, [] (juce::DynamicObject& m) { m.setProperty ("syncGone", true); return true; });
                status (id, "gone", goneMessage);
                return false;
            case 400:
            case 413:
            case 422:
            {
                // This file's content is refused, so the whole project waits until its print
                // changes.
                d.failedPrint = print;
                const auto text = textOf (answer["error"]);
                status (id, "error", ("not synced: " + (text.isNotEmpty() ? text : "the server refused " + asset->name)).substring (0, 200));
                return false;
            }
            case 409:
            case 429:
            case 503:
            {
                const int seconds = juce::jlimit (2, 600, juce::jmax (intOfHeader (result.header ("Retry-After")), intOf (answer["retryAfter"])));
                d.retryAt = now() + (juce::int64) seconds * 1000;
                status (id, "pending");
                return false;
            }
            default:
                backOff (id);
                status (id, "offline");
                return false;
        }
    }
    return true;
}

void DraftSyncer::markAccepted (const juce::String& id, const juce::File& folder, int rev, const juce::String& print)
{
    // Comes before the meta is written: a stop between the two leaves the old syncPrint, and the
    // project still counts as not yet sent.
    writeBaseEdits (folder, newestBuiltManifest (folder));
    (void) editMeta (folder, [rev, &print] (juce::DynamicObject& m) {
        m.setProperty ("syncRev", rev);
        // The caller gives the print of what was sent, so edits made during the upload still
        // differ from it and go out with the next sync.
        m.setProperty ("syncPrint", print);
        m.removeProperty ("syncConflict");
        m.removeProperty ("syncSent");
        return true;
    });
    auto& d = entryRef (id).d;
    d.failCount = 0;
    d.retryAt = 0;
    d.busyCount = 0;
    // The higher number stays: if a still newer revision is already known, the session shows
    // "remote" at its next check.
    d.serverRev = juce::jmax (d.serverRev, rev);
    setEntry (id, "synced", {}, {}, now(), -1);
}

void DraftSyncer::markConflict (const juce::String& id, const juce::File& folder, const juce::var& answer, const juce::String& device)
{
    // The revision is kept with the conflict because keepMine later needs it as the base to send
    // on.
    const int rev = intOf (answer["rev"]);
    const auto at = secondsToMs (answer["snapshotAt"]);
    (void) editMeta (folder, [&] (juce::DynamicObject& m) {
        auto* c = new juce::DynamicObject();
        c->setProperty ("rev", rev);
        c->setProperty ("device", device);
        c->setProperty ("at", at);
        m.setProperty ("syncConflict", juce::var (c));
        return true;
    });
    setEntry (id, "conflict", device, {}, at, rev);
}

void DraftSyncer::backOff (const juce::String& id)
{
    auto& d = entryRef (id).d;
    d.failCount = juce::jmin (d.failCount + 1, 6);
    // The wait doubles with each failure in a row: 16, 32, 64, 128 and 256 seconds, then 300, as
    // the sixth step of 512 is cut. Holding failCount at 6 also bounds the shift; markAccepted
    // sets it back to 0.
    d.retryAt = now() + juce::jmin ((juce::int64) 8000 << d.failCount, (juce::int64) 300000);
}

void DraftSyncer::signOutRefused()
{
    // Forgetting the account is left to the message thread, so the counters below may go up before
    // it has happened.
    juce::MessageManager::callAsync ([] { forgetAccount (SignOutReason::refused); });
    signOutCount.fetch_add (1);
    changeCount.fetch_add (1);
}

void DraftSyncer::refusedSignIn (const juce::String& id)
{
    signOutRefused();
    status (id, "signin", signInMessage);
}

//==================================================================================================
// Conflict choices

void DraftSyncer::keepMine (const juce::String& id, const juce::File& folder, const juce::var& conflict, Reply reply)
{
    auto& d = entryRef (id).d;
    // The highest revision known is taken as the base, so the next If-Match names it and this
    // project replaces it: a conflict at 7 with serverRev 9 gives 9.
    const int n = juce::jmax (intOf (conflict["rev"]), d.serverRev);
    (void) editMeta (folder, [n] (juce::DynamicObject& m) {
        m.setProperty ("syncRev", n);
        m.removeProperty ("syncConflict");
        return true;
    });
    d.changed = true;
    d.retryAt = 0;
    d.serverRev = n;
    // Choosing this version is a fresh request, so content that was refused earlier may be tried
    // once more.
    d.failedPrint.clear();
    status (id, "pending");
    checkSession (id, folder);
    // Says that the choice was recorded; how the upload went shows in the session's state.
    reply (replyJson (true, {}));
}

StoredAssetFetch DraftSyncer::fetchAssetFor (int draft)
{
    // The function returned captures this, so it must not be called after the syncer is gone.
    return [this, draft] (const juce::String& sha, juce::int64 size, juce::MemoryBlock& bytes, juce::String& error) {
        // The hash becomes part of the address, so anything but 64 lowercase hexadecimal digits is
        // turned away before a request is made.
        if (sha.length() != 64 || ! sha.containsOnly ("0123456789abcdef") || size < 0)
            return (error = "a file of the stored copy is missing on the server"), false;
        // The cap follows the expected size with 64 bytes to spare, so an answer far larger than
        // the listed file is not accepted.
        const auto result = request ("GET", draftAddress (draft, "/assets/" + sha), {}, {}, {}, 300000, size + 64);
        if (result.status == 401)
            signOutRefused();
        if (result.status == 200)
        {
            bytes = result.body;
            return true;
        }
        // A status of 0 or below means that no usable answer came, so the message speaks of the
        // connection and not of the server.
        error = result.status == 404 ? juce::String ("a file of the stored copy is missing on the server")
              : result.status > 0    ? "the server answered " + juce::String (result.status)
                                     : juce::String ("could not connect");
        return false;
    };
}
