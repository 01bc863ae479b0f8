#pragma once

#include "Drafts/DraftSnapshot.h"
#include "Drafts/StoredCopy.h"
#include "Foundation/Net.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>

struct Package;

/** What the page sees of one session's sync. */
struct SyncView
{
    juce::String state, device, message;
    juce::int64 at = 0;
    int rev = 0;
};

/** A page reply: {ok[, error]} ("error" only when not empty). */
juce::var replyJson (bool ok, const juce::String& error);

/** Wraps a reply so that it is answered exactly once, on the message thread: a second call does
    nothing, and a reply never called answers {ok: false, error: "stopped"} when its last copy goes. */
std::function<void (juce::var)> once (std::function<void (juce::var)> callback);

/** A device name as labels compare: every "orvek on " removed, trimmed, cut to 60 characters. */
juce::String deviceLabel (const juce::String& text);

/** This computer's label, worked out once per process. Any thread. */
juce::String thisDeviceLabel();

/** The normalised manifest (parsed) of the folder's newest built package other than "original.orvek";
    void when there is none or it cannot be read. package, when given, receives the package. */
juce::var newestBuiltManifest (const juce::File& folder, std::shared_ptr<const Package>* package = nullptr);

/** Stores the manifest's fine-tune parts ("name", "uiedit", "layout", "params") as .orvek-base.json;
    a manifest that is no object, or a failed write, changes nothing. */
void writeBaseEdits (const juce::File& folder, const juce::var& manifest);

/** The print of a downloaded snapshot: SHA-256 over its sorted "name:sha256\n" lines; empty when the
    bytes are not a snapshot within the reader's limits. */
juce::String snapshotZipPrint (const juce::MemoryBlock& zip);

/** The draft syncer: keeps the resident account's draft sessions in step with the service's working
    copies on its own thread, "orvek plugin sync". One per process (shared()), ending with its last
    holder. Every request, file read and session status change runs on that thread: jobs posted from
    other threads, and in the plug-ins (armed by WorkerKick) a periodic pass over every session.

    Each session has an entry whose public part (SyncView) the page shows; the rest drives uploads,
    waits and retries. The destructor cancels the open requests before it joins the thread, so no
    thread is ever killed and a long upload ends at once. */
class DraftSyncer : private juce::Thread
{
public:
    /** What the syncer reaches above its own layer; set at start-up by those layers. Unset: the wall
        clock, no plug-in may keep being edited, no usage error, the foundation's sign-out. */
    struct Hooks
    {
        std::function<juce::int64()> now;                              // ms since 1970
        std::function<bool (const juce::String& sha)> canKeepEditing;  // a held original may be edited
        std::function<void (const juce::String& error)> reportError;   // usage error ("sync_failed")
    };
    /** The hooks now (a caller sets one by changing a copy and setting it back). Message thread. */
    static Hooks currentHooks();
    static void setHooks (Hooks hooks);

    /** Whether asset files take part in snapshots, pulls and content prints (set after every good account
        sync answer). Atomic: any thread. */
    static bool assetSync() noexcept;
    static void setAssetSync (bool on) noexcept;

    /** The process's syncer, made on first request; making it starts no thread. */
    static std::shared_ptr<DraftSyncer> shared();

    DraftSyncer();
    /** Asks the thread to end, cancels every open request, wakes it, joins it (never killed) and drops
        the jobs still queued (their replies answer "stopped"). */
    ~DraftSyncer() override;

    /** Appends a job, starts the thread when needed and wakes it. Any thread. */
    void post (std::function<void()> job);

    /** Arms the periodic pass every interval ms (at least 100); the first pass runs at once. Any thread. */
    void WorkerKick (int intervalMs);

    using Reply = std::function<void (juce::var)>;

    /** Sync-now: uploads the session when it changed and answers {ok, rev} or the reason. */
    void queueSyncNow (const juce::String& sessionId, Reply reply);
    /** A change to the session: the next upload starts without the settle wait. */
    void queueNoteChange (const juce::String& sessionId);
    /** The person's answer to a conflict: "mine", "theirs", "both" or "rebase". */
    void queueResolveConflict (const juce::String& sessionId, const juce::String& choice, Reply reply);
    /** The resident account changed: every entry and cache is forgotten. */
    void queueReset();

    /** The account's drafts (at most 200 kept) and closed numbers: newer versions are pulled, gone
        drafts marked, new local drafts adopted and the page's list rebuilt. Any thread. */
    void queueApplyDrafts (juce::var drafts, juce::var closed);
    /** GET /api/drafts and applies it; answers {ok, drafts, storage} or {ok: false, error, drafts: []}. */
    void queueRefreshDrafts (Reply reply);
    /** Opens the draft of that number into its session here (made when there is none). */
    void queueOpenDraft (int number, Reply reply);

    /** Sessions a window holds (a newer version waits for them). Any thread. */
    void setHeldSessions (const juce::StringArray& ids);
    /** Whether a window holds the session. Any thread. */
    bool isHeldSession (const juce::String& id) const;
    /** Takes the sessions whose newer version was pulled, for loading into their windows. Any thread. */
    juce::StringArray takeConnectorLoads();

    /** How a pull treats the session: a folder made for it (removed again on failure), the link to the
        draft written, local edits answered as a conflict, this computer's version kept as a local copy
        first, the log left as it is, and a session linked to another draft taken over. */
    struct PullWay
    {
        bool freshFolder = false, link = false, checkLocalEdits = false, keepLocalCopy = false, leaveLog = false, adopt = false;
    };
    /** Brings the working copy's stored copy into the session folder and answers {ok, id, rev},
        {ok: false, conflict: true, session} or {ok: false, error, code}. Syncer thread, inside a job. */
    void pullWorkingCopy (int number, const juce::String& fallbackTitle, const juce::File& folder, PullWay way, Reply reply);

    /** The session's public entry (empty texts and zeros when unknown). Any thread. */
    SyncView entryFor (const juce::String& sessionId) const;
    /** Every entry whose state is not empty. Any thread. */
    std::map<juce::String, SyncView> allEntries() const;
    /** The page's list of the account's drafts without a session here. Any thread. */
    juce::var serverDrafts() const;
    /** Bumped on every change the page can see; on every sign-out after a 401. Any thread. */
    int changes() const noexcept { return changeCount.load(); }
    int signOuts() const noexcept { return signOutCount.load(); }
    /** Bumped when the drafts list for the page changes. */
    int draftsChanges() const noexcept { return draftsCount.load(); }

    /** The fetch of one stored asset content of the draft, by SHA-256 (for restores). Syncer thread. */
    StoredAssetFetch fetchAssetFor (int draftNumber);

    bool isArmed() const noexcept { return armed.load(); }
    int interval() const noexcept { return passInterval.load(); }
    juce::int64 passCount() const noexcept { return passes.load(); }
    bool isRunning() const { return isThreadRunning(); }

    /** The quiet time after a local change before an upload (4000 ms). */
    void setSettleMs (int ms) noexcept { settleMs.store (ms); }

    /** One periodic pass over every session. Syncer thread (a posted job, in tests and benchmarks). */
    void periodicPass();

    /** The private part of an entry, for tests: read on the syncer thread (inside a posted job). */
    struct Detail
    {
        bool changed = false, gone = false;
        juce::String lastPrint, failedPrint;
        juce::int64 changedAt = 0, retryAt = 0;
        int failCount = 0, serverRev = 0, busyCount = 0;
        juce::String serverDevice;
        juce::int64 serverAt = 0;
    };
    /** Read while the thread runs no job (after a posted job ran). */
    Detail detailFor (const juce::String& sessionId);
    /** Sets the service's newest revision as a drafts list would (syncer thread). */
    void setServerRevision (const juce::String& sessionId, int rev, const juce::String& device, juce::int64 at);

private:
    struct SyncEntry
    {
        SyncView view;
        Detail d;
    };
    struct CachedMeta
    {
        juce::int64 stamp = -1;
        juce::var meta;
    };

    void run() override;
    juce::int64 now() const;

    SyncEntry& entryRef (const juce::String& id);
    void setEntry (const juce::String& id, const juce::String& state, const juce::String& device,
                   const juce::String& message, juce::int64 at, int rev);
    void status (const juce::String& id, const juce::String& state, const juce::String& message = {})
    {
        setEntry (id, state, {}, message, 0, -1);
    }
    bool editMeta (const juce::File& folder, const std::function<bool (juce::DynamicObject&)>& change);
    juce::var syncMetaOf (const juce::String& id, const juce::File& folder);

    void checkSession (const juce::String& id, const juce::File& folder);
    bool maySyncSession (const juce::File& folder, const juce::var& meta, bool editable, juce::String& reason) const;
    bool isEditable (const juce::File& folder) const;

    void syncPass (const juce::String& id, const juce::File& folder, int attempt);
    void settleConflict (const juce::String& id, const juce::File& folder, int attempt, const juce::var& answer,
                         const juce::String& device, int syncRev, const juce::String& print, int draft, int& syncLock);
    void resolveConflict (const juce::String& id, const juce::String& choice, Reply reply);
    void rebaseOnNewer (const juce::String& id, const juce::File& folder, int number, Reply reply);
    void fetchDrafts (Reply reply);
    void applyServerDrafts (const juce::var& drafts, const juce::var& closed);
    void openDraft (int number, Reply reply);
    juce::var storedDraft (int number) const;
    juce::var draftEntry (const juce::var& draft, const juce::String& sessionId) const;
    void addConnectorLoad (const juce::String& id);
    void applyAndRepublish (const juce::var& drafts, const juce::var& closed);
    void republishAll();
    bool transferAssets (const juce::String& id, const juce::File& folder, int draft, const juce::var& missing,
                         const std::vector<SnapshotAsset>& assets, const juce::String& print);
    Net::Result request (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                         const juce::String& contentType, const juce::String& extraHeaders, int timeoutMs, juce::int64 cap);
    void markAccepted (const juce::String& id, const juce::File& folder, int rev, const juce::String& print);
    void markConflict (const juce::String& id, const juce::File& folder, const juce::var& answer, const juce::String& device);
    void keepMine (const juce::String& id, const juce::File& folder, const juce::var& conflict, Reply reply);
    void backOff (const juce::String& id);
    void signOutRefused();
    void refusedSignIn (const juce::String& id);
    void syncNow (const juce::String& id, Reply reply);
    void noteChange (const juce::String& id);
    void reset();

    mutable juce::CriticalSection syncerLock;
    std::map<juce::String, SyncEntry> entries;
    std::map<juce::String, CachedMeta> metaCache;
    std::map<juce::String, int64_t> passStamps;  // the store's stamps while a periodic pass runs
    juce::File passAccountFolder;                 // and the account's folder
    juce::var draftsForPage;
    juce::Array<juce::var> storedDrafts;  // the last list's drafts (syncer thread)
    juce::Array<int> closedNumbers;
    juce::StringArray heldSessions, connectorLoads;  // under syncerLock
    std::atomic<bool> draftsKnown { false };

    juce::CriticalSection queueLock;
    std::deque<std::function<void()>> jobs;
    Net::CancelGroup cancelGroup;

    juce::int64 nextDraftsFetch = 0, nextPass = 0;
    std::atomic<int> changeCount { 0 }, signOutCount { 0 }, draftsCount { 0 };
    std::atomic<int> settleMs { 4000 };
    std::atomic<int> passInterval { 2500 };
    std::atomic<bool> armed { false };
    std::atomic<juce::int64> passes { 0 };
};
