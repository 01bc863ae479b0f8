// The build object of one session: its conversation log in memory and in the session meta, the merge
// with the page's log, the checks before a server build and its start, and the hand edits of the
// screen written into the project.
#include "Drafts/AiBuild.h"
#include "Drafts/DraftAssets.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Packages/JsonValues.h"

#include <cmath>
#include <set>

namespace
{
    // storeLog keeps the newest 200 entries in the session meta, while the merge in saveLog lets
    // up to 1000 stay in memory and in the meta until the next storeLog trims the stored copy
    // again.
    constexpr int maxStoredEntries = 200;
    constexpr int maxMergedEntries = 1000;
    constexpr int maxPageLogChars = 524288;
    constexpr int maxMessageChars = 4000;
    // Least time between two unforced log stores. A forced store ignores the gap but restarts it.
    constexpr int storeGapMs = 500;
    constexpr int busyWaitMs = 2500;

    std::atomic<int> conversationChangeCount { 0 };
    // The counter belongs to the caller of setWakeCounter and is read through this pointer, so it
    // must outlive the waits in waitTicks.
    std::atomic<const std::atomic<int>*> wakeCounter { nullptr };

    // An entry without a numeric seq counts as 0, so it can't raise a maximum taken over the log.
    int seqOf (const juce::var& entry)
    {
        const auto seq = entry.getProperty ("seq", {});
        return JsonValues::isNumber (seq) ? (int) seq : 0;
    }

    // Two entries count as the same when type and text agree. The seq is left out because the page
    // and the stored log may number the same entry differently.
    juce::String keyOf (const juce::var& entry)
    {
        return entry.getProperty ("type", {}).toString() + "|" + entry.getProperty ("text", {}).toString();
    }

    // A meta without a numeric logEpoch reads as 0, so it still matches a session that was loaded
    // without one.
    int epochOf (const juce::var& meta)
    {
        const auto e = meta.getProperty ("logEpoch", {});
        return JsonValues::isNumber (e) ? (int) e : 0;
    }

    // A juce::var holding an object shares it on copy, so an entry must be cloned before its seq
    // is changed or the source list would change too.
    juce::var copyOf (const juce::var& entry)
    {
        if (auto* o = entry.getDynamicObject())
            return juce::var (o->clone().get());
        return entry;
    }

    // The oldest entries stand at the front: with 203 entries and keep at 200, the first three go.
    void dropOldest (juce::Array<juce::var>& list, int keep)
    {
        if (list.size() > keep)
            list.removeRange (0, list.size() - keep);
    }
}

AiBuild::AiBuild() : juce::Thread ("AI build") {}

AiBuild::~AiBuild()
{
    // Both flags go up before anything is woken, so a wait that ends because of the signals below
    // finds stopping already set.
    stopping = true;
    cancelRequested = true;
    {
        const juce::ScopedLock guard (lock);
        for (auto* group : { runGroup.get(), pullGroup.get(), openStream })
            if (group != nullptr)
                group->cancelAll();
    }
    wake.signal();
    signalThreadShouldExit();
    notify();
    // Every request is cancelled and every wait ends at once, so the join is short; nothing is killed.
    waitForThreadToExit (-1);
    // The build thread has ended and can queue no more stores. What still waits is written before
    // the work lock is released, so the next holder of that lock finds the log complete.
    endStores();
    FileLock::release (workLock);
}

int AiBuild::conversationChanges() noexcept { return conversationChangeCount.load(); }

void AiBuild::setWakeCounter (const std::atomic<int>* counter) noexcept { wakeCounter.store (counter); }

void AiBuild::setLimitsForTests (const Limits& l)
{
    const juce::ScopedLock guard (lock);
    limits = l;
}

juce::int64 AiBuild::nowMs() const { return juce::Time::currentTimeMillis(); }

juce::File AiBuild::session() const
{
    const juce::ScopedLock guard (lock);
    return folder;
}

// The caller gets a list of its own, but its objects are the ones in entries, so they are for
// reading.
juce::Array<juce::var> AiBuild::log() const
{
    const juce::ScopedLock guard (lock);
    return entries;
}

void AiBuild::loadSession (const juce::File& f)
{
    // The meta is read before the lock is taken, so a slow disk does not hold up other users of
    // the lock.
    const auto meta = Sessions::readMeta (f);
    const juce::ScopedLock guard (lock);
    folder = Sessions::isSessionFolder (f) ? f : juce::File();
    // A running build's log in memory is ahead of the stored one, so it is not replaced.
    if (running.load())
        return;
    loadedEpoch = epochOf (meta);
    events.clear();
    entries.clear();
    // Restarts from the stored maximum, so new entries continue the numbering: stored entries 3
    // and 7 make the next one 8.
    highestSeq = 0;
    const auto storedLog = meta.getProperty ("log", {});
    if (const auto* stored = storedLog.getArray())
        for (const auto& e : *stored)
        {
            entries.add (e);
            highestSeq = juce::jmax (highestSeq, seqOf (e));
        }
}

// Reloads when the epoch on disk differs from the one last loaded, which means the stored log was
// replaced. startBuild calls it before it appends the new message, so that message joins the
// current log.
void AiBuild::refreshLog()
{
    juce::File f;
    int epoch = 0;
    {
        const juce::ScopedLock guard (lock);
        f = folder;
        epoch = loadedEpoch;
    }
    if (f == juce::File() || running.load())
        return;
    if (epochOf (Sessions::readMeta (f)) != epoch)
        loadSession (f);
}

// A negative building stores the running flag as it is at the snapshot; 0 stores false and any
// other value true.
void AiBuild::storeLog (bool force, int building)
{
    // storeMeta runs this outer function under its queue mutex, so snapshots and generations are
    // in the same order. The inner function captures copies because an unforced write runs later,
    // on the store thread.
    storeMeta (logStore, force, [&]() -> std::function<void()> {
        juce::File f;
        juce::Array<juce::var> copy;
        {
            const juce::ScopedLock guard (lock);
            const auto now = nowMs();
            // An empty function tells storeMeta to write nothing. The entry is not lost: it stays
            // in entries and goes with the next store. After a store at 0 ms, one at 300 ms is
            // skipped and one at 600 ms is taken.
            if (! force && now - lastStore < storeGapMs)
                return {};
            lastStore = now;
            f = folder;
            copy = entries;
        }
        if (f == juce::File())
            return {};
        dropOldest (copy, maxStoredEntries);
        const bool value = building < 0 ? running.load() : building != 0;
        return [f, copy, value, now = nowMs()] {
            juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
                m.setProperty ("log", copy);
                m.setProperty ("updated", now);
                m.setProperty ("building", value);
                return true;
            }));
        };
    });
}

// Merges the page's log with what the page may not have seen. False means the stored log had
// another epoch, so the session was reloaded and the page's copy is out of date. True does not
// mean a write took place; saved tells that.
bool AiBuild::saveLog (const juce::String& text, const juce::String& title, bool* saved)
{
    if (saved != nullptr)
        *saved = false;
    const auto f = session();
    if (f == juce::File() || text.length() > maxPageLogChars)
        return true;
    const auto parsed = OutsideJson::parse (text);
    if (! parsed.isArray())
        return true;

    bool replaced = false;
    // One of the log's writes: a store of the build's that still waits is older than this merge.
    storeMeta (logStore, true, [&] {
        // Capturing by reference works because a forced write runs inside storeMeta, before it
        // returns.
        return [&] {
            const bool written = Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
                juce::Array<juce::var> merged (*parsed.getArray());
                const bool building = running.load();
                // A different epoch outside a build means the stored log was replaced since it was
                // loaded. Its entries are then merged in instead of being overwritten.
                if (! building && epochOf (juce::var (&m)) != [this] { const juce::ScopedLock g (lock); return loadedEpoch; }())
                {
                    replaced = true;
                    std::set<juce::String> keys;
                    int n = 0;
                    for (const auto& e : merged)
                        keys.insert (keyOf (e)), n = juce::jmax (n, seqOf (e));
                    // Stored entries whose type and text the page lacks are appended and numbered
                    // after the page's highest. If the page ends at 4, an unknown stored entry
                    // with seq 2 becomes 5. Inserting each key as it is met also drops duplicates
                    // within the stored log.
                    if (const auto* stored = m.getProperty ("log").getArray())
                        for (const auto& e : *stored)
                            if (JsonValues::isObject (e) && keys.insert (keyOf (e)).second)
                            {
                                auto c = copyOf (e);
                                c.getDynamicObject()->setProperty ("seq", ++n);
                                merged.add (c);
                            }
                }
                // The texts of the page's own messages and its highest seq decide which entries in
                // memory are still missing from it.
                juce::StringArray you;
                int m0 = 0;
                for (const auto& e : merged)
                {
                    if (e.getProperty ("type", {}).toString() == "you")
                        you.add (e.getProperty ("text", {}).toString());
                    m0 = juce::jmax (m0, seqOf (e));
                }
                {
                    const juce::ScopedLock guard (lock);
                    // Entries numbered above the page's highest came after its copy was made. With
                    // a highest of 6, a tool entry 7 is added, but a "you" entry 8 is not if the
                    // page already holds that text under another number. The lock is held until
                    // entries is replaced, so an event added meanwhile lands either in the merge
                    // or after it.
                    for (const auto& e : entries)
                        if (seqOf (e) > m0 && ! (e.getProperty ("type", {}).toString() == "you" && you.contains (e.getProperty ("text", {}).toString())))
                            merged.add (e);
                    dropOldest (merged, maxMergedEntries);
                    entries = merged;
                    // The maximum is raised and not reset, so a number already given out is not
                    // used again.
                    for (const auto& e : entries)
                        highestSeq = juce::jmax (highestSeq, seqOf (e));
                }
                m.setProperty ("building", running.load());
                m.setProperty ("provider", provider.isEmpty() ? juce::String ("orvek") : provider);
                m.setProperty ("log", merged);
                m.setProperty ("updated", nowMs());
                // An empty title leaves the stored one as it is.
                const auto t = title.trim().substring (0, 60);
                if (t.isNotEmpty())
                    m.setProperty ("title", t);
                if (! m.hasProperty ("state"))
                    m.setProperty ("state", "open");
                return true;
            });
            if (saved != nullptr)
                *saved = written;
        };
    });
    ++conversationChangeCount;
    if (replaced)
    {
        // Takes over the merged log together with the epoch on disk, so the next saveLog does not
        // see the same difference again.
        loadSession (f);
        return false;
    }
    return true;
}

// Hands over the waiting events once; a second call returns an empty list until addEvent adds
// more.
juce::Array<juce::var> AiBuild::takeEvents()
{
    const juce::ScopedLock guard (lock);
    juce::Array<juce::var> out;
    out.swapWith (events);
    return out;
}

// Returns whether a cancel was already asked for: false for the first request of a run, true for
// later ones.
bool AiBuild::requestCancel() { return cancelRequested.exchange (true); }

void AiBuild::forgetConversation()
{
    const auto f = session();
    if (f == juce::File() || running.load())
        return;
    juce::ignoreUnused (Sessions::editMeta (f, [] (juce::DynamicObject& m) {
        if (! m.hasProperty ("aiConversation"))
            return false;
        m.removeProperty ("aiConversation");
        return true;
    }));
}

bool AiBuild::hasConversation() const
{
    const auto f = session();
    return f != juce::File() && Sessions::readMeta (f).getProperty ("aiConversation", {}).toString().isNotEmpty();
}

bool AiBuild::writeManifest (const juce::var& manifest)
{
    const auto f = session();
    if (f == juce::File() || running.load() || ! JsonValues::isObject (manifest))
        return false;
    // A project whose plug-in lives in a folder of its own keeps its manifest there.
    const auto plugin = DraftAssets::pluginFolder (f);
    return DraftAssets::writeReconciledManifest (plugin != juce::File() ? plugin : f, manifest);
}

// Joins the prefix note, the message, the assets note and the fine-tune note with blank lines. The
// length limit is checked on the trimmed message alone, so the result can be longer than the
// limit. An empty error means success.
juce::String AiBuild::composeMessage (const juce::String& message, const juce::String& assetsNote, const juce::var& summary,
                                      juce::String& error, const juce::String& prefixNote)
{
    error.clear();
    const auto t = message.trim();
    if (t.isEmpty())
    {
        error = "describe the plugin you want first";
        return {};
    }
    if (t.length() > maxMessageChars)
    {
        error = "Your message is too long (" + juce::String (t.length()) + " characters; at most " + juce::String (maxMessageChars)
              + "). Shorten it and send it again.";
        return {};
    }
    auto out = prefixNote.isNotEmpty() ? prefixNote + "\n\n" + t : t;
    if (assetsNote.isNotEmpty())
        out << "\n\n" << assetsNote;
    if (const auto note = fineTuneNote (summary); note.isNotEmpty())
        out << "\n\n" << note;
    return out;
}

// Returns an empty string once the build thread is started, otherwise the reason to show. The
// checks come before the run's fields are touched, so a refused start leaves them as they were.
juce::String AiBuild::startBuild (const juce::String& p, const juce::String& q, const juce::String& r, const juce::var& summary,
                                  const juce::StringArray& attachments)
{
    if (running.load())
        return "A build is already running";
    juce::String error;
    // Composed just for its checks of the message; the result is dropped because the notes are not
    // gathered yet.
    composeMessage (q, {}, {}, error, {});
    if (error.isNotEmpty())
        return error;
    if (p != "orvek")
        return "That AI is not available";
    const auto f = session();
    if (f == juce::File())
        return "open or start a session first";
    if (Account::readAuth().token.isEmpty())
        return "sign in to use orvek AI";
    if (tokenForUrl (marketplaceBase() + "/api/ai/messages").isEmpty())
        return "orvek AI needs a secure connection to the marketplace";
    refreshLog();
    FileLock held;
    // Waits up to 2500 ms for the session's work lock. The lock stays in a local until the run's
    // fields are set and then moves to workLock, which keeps it for the build.
    if (! FileLock::acquire (held, Sessions::lockFile (f, "work"), busyWaitMs))
        return busyText;

    const auto assets = DraftAssets::changedAssetsNote (f);
    const auto trimmed = q.trim();
    const auto look = r.trim().toLowerCase().substring (0, 40);
    const auto lookText = lookNote (f, look, trimmed);
    const auto kind = kindNote (f);
    const auto note = kind.isNotEmpty() && lookText.isNotEmpty() ? kind + "\n\n" + lookText : (kind.isNotEmpty() ? kind : lookText);
    auto message = composeMessage (q, assets, summary, error, note);
    // The notes give way before the person's words do: 3900 characters plus a blank line and a
    // 120-character note make 4022, so the message goes alone.
    if (message.length() > maxMessageChars)
        message = trimmed;
    const auto key = juce::Uuid().toString().toLowerCase();

    {
        // The fields of the last run are replaced in one hold of the lock, so a reader of job or
        // lastEvent can't see a mix of two runs.
        const juce::ScopedLock guard (lock);
        provider = p;
        composed = message;
        personMessage = trimmed;
        refs = attachments;
        idemKey = key;
        pendingChars = 0;
        pendingText.clear(), errorCode.clear(), errorMessage.clear(), job.clear(), lastStepText.clear(), lastStepStage.clear();
        errorDetails = juce::var();
        // Must return to 0, or isNewEventId would take the low event ids of the new job for
        // repeats.
        lastEvent = 0;
        resume = false;
        cancelSent = false;
        lastJobSave = 0;
        startTime = nowMs();
        accountId = Account::currentId();
        events.clear();
        // The person's message goes into the log but not into events, so takeEvents does not
        // return it.
        auto* you = new juce::DynamicObject();
        you->setProperty ("type", "you");
        you->setProperty ("text", trimmed);
        you->setProperty ("seq", ++highestSeq);
        entries.add (juce::var (you));
        workLock = std::move (held);
    }
    // The new key replaces the old one in the meta, and the old job and event position are
    // cleared, before the thread starts.
    storeMeta (jobStore, true, [&] {
        return [&] {
            juce::ignoreUnused (Sessions::editMeta (f, [&] (juce::DynamicObject& m) {
                m.setProperty ("provider", "orvek");
                m.setProperty ("aiIdem", key);
                m.setProperty ("aiJob", "");
                m.setProperty ("aiLast", 0);
                return true;
            }));
        };
    });
    cancelRequested = false;
    cancelSentAt = 0;
    // Set before storeLog, which reads this flag for the stored "building" value.
    running = true;
    storeLog (true, -1);
    waitForThreadToExit (-1);  // an earlier run's thread is past its last step
    // juce::Thread does not start again while it still runs, which is why the join above has to
    // come first.
    startThread();
    return {};
}

// True when the whole time has passed; false when stopping, endEarly or a change of the wake
// counter ended it sooner.
bool AiBuild::waitTicks (int ticks, const std::function<bool()>& endEarly)
{
    const auto* counter = wakeCounter.load();
    // The value at entry is the baseline, so a change made before this wait does not end it.
    const int wakeAt = counter != nullptr ? counter->load() : 0;
    int tick = 0;
    {
        const juce::ScopedLock guard (lock);
        tick = limits.tickMs;
    }
    // Ticks against one deadline, so a long wait does not grow by each tick's lateness.
    const auto end = juce::Time::getMillisecondCounterHiRes() + (double) ticks * tick;
    for (;;)
    {
        if (stopping.load() || endEarly() || (counter != nullptr && counter->load() != wakeAt))
            return false;
        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            break;
        // Rounded up so that a remainder such as 0.4 ms waits 1 ms instead of spinning with waits
        // of 0.
        wait ((int) std::ceil (juce::jmin ((double) tick, left)));
    }
    return true;
}
