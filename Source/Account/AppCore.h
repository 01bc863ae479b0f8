#pragma once

#include "Account/AccountSyncState.h"
#include "Account/RackPresetSync.h"
#include "Foundation/Account.h"
#include "Foundation/Net.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class AccountSession;
class AiBuild;
struct Package;
struct PublishJob;
class DraftSyncer;
class LiveLine;
namespace SignOuts { struct Record; }

/** The account core: one per process, shared by every container (shared()) and ending with its last
    holder. It keeps the account in step with the service (the sync pass, its answer applied to
    AccountSyncState, the cached model in the account store), answers the page's account model, runs
    the account's requests on its own pool of two threads and drives everything from a 100 ms tick.

    Nothing of it runs until it is first used (a window registers, the plug-in is first used, a page
    asks for the model or a sync): a host that only scans the plug-in gets no account read, no
    request, no timer and no thread. The destructor cancels what is open and waits for the pool; no
    thread is killed, and an answer that arrives later finds no core and is dropped.

    Threads: message thread, except the atomics. */
class AppCore : private juce::Timer,
                public std::enable_shared_from_this<AppCore>,
                private Account::Listener
{
public:
    /** A window's container as the account core sees it: the draft it edits and the slot that edits it. */
    class Client
    {
    public:
        virtual ~Client() = default;
        /** The build session the window edits; empty when none. */
        virtual juce::String sessionId() const = 0;
        /** Loads a package file into the slot that edits the draft; answers the reason it could not,
            empty on success. */
        [[nodiscard]] virtual juce::String loadIntoEditedSlot (const juce::String& sessionId, const juce::File& packageFile) = 0;
        /** The sha of the package in that slot; empty when it holds none. */
        virtual juce::String editedSlotSha() const = 0;
        /** As loadIntoEditedSlot, keeping first what the slot held before the edit session. */
        [[nodiscard]] virtual juce::String reloadIntoEditedSlot (const juce::File& packageFile) = 0;
    };

    /** What every window's page hears of the account side: the core's events ("model", "sync", build,
        job and agent events), and whether any window is on screen. Called on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** An event for the pages, with its payload as the core made it. */
        virtual void coreEvent (const juce::String& name, const juce::var& payload) = 0;
        /** Whether the listener's window is on screen; the core asks to pace its work. */
        virtual bool isWindowVisible() { return false; }
    };

    /** Adds a listener (a window's page) and starts the core's work; null or present already: nothing. */
    void addListener (Listener* listener);
    /** Removes every occurrence; a listener removed while the core tells the others hears no more. */
    void removeListener (Listener* listener);
    /** Tells every listener of the event, in order of registration. Message thread. */
    void sendEvent (const juce::String& name, const juce::var& payload);
    /** Whether any listener's window is on screen. */
    bool anyWindowVisible();

    /** The process's account core, made on first request. */
    static std::shared_ptr<AppCore> shared();
    /** The process's account core when one exists; never makes one. */
    static std::shared_ptr<AppCore> existing();

    AppCore();
    ~AppCore() override;

    /** Adds the client unless it is null or there already. */
    void addClient (Client* client);
    /** Removes every entry equal to the client. */
    void removeClient (Client* client);
    /** The registered clients, in order of registration. */
    const std::vector<Client*>& clients() const noexcept { return clientList; }

    /** The plug-in start: runs once per account core. Its work (the duplicate check, arming the draft
        syncer's periodic pass with WorkerKick(2500), the first sync pass due at once) is owed until
        the plug-in is first used (pluginInUse), so that a host that only scans plug-ins starts none
        of it. */
    void PluginStart();

    /** The plug-in is in use (the host prepared it for audio or opened its editor): starts the core,
        runs the start work owed, then every task queued with whenPluginInUse, once. Nothing happens
        before PluginStart. */
    void pluginInUse();

    /** Runs the task at the first pluginInUse after PluginStart (at once when that has passed). */
    void whenPluginInUse (std::function<void()> task);

    /** Whether PluginStart ran for this account core. Any thread. */
    bool isPluginStarted() const noexcept { return pluginStarted.load(); }
    /** Whether the start work has run. */
    bool isStartDone() const noexcept { return startDone; }
    /** Whether the core's work began (account read, tick running). */
    bool isRunning() const noexcept { return running; }
    /** When the next sync pass is due (ms since 1970); 0 when none is due. Any thread. */
    juce::int64 nextSyncTime() const noexcept { return nextSyncAt.load(); }

    DraftSyncer& draftSyncer() noexcept { return *draftSyncerHolder; }
    /** Hands the account's working copies of the last sync answer to the draft syncer as its drafts
        list (active ones) and closed list (published ones). */
    void handWorkingCopiesToSyncer();

    /** The account's work with the service (sign-in, lists, notifications, relayed requests), made on
        first use with its own pool, so that nothing of it starts in a host that only scans. */
    AccountSession& account();

    //==============================================================================================
    // The account and its sync

    /** The account check: at most once a second (unless the key is empty), reads the sign-in and, when
        its key (base, handle and the token's hash) changed, resets the account side: takedowns of the
        base, sync state, cached model restored, protocol and racks/presets states, next sync. */
    void checkAccount();
    /** The account check now, whatever the time since the last, then a model change. */
    void recheckAccount();
    /** A sync answer named the account of the pending sign-in: makes it resident, moves an old
        layout that fits, writes the sign-in record and checks the account again. */
    void completePendingSignIn (const juce::String& accountId);

    /** Asks for a sync pass no sooner than gap ms after the last one started (during a pass: one
        more right after it). Starts the core. */
    void requestSync (int gapMs);
    /** The gap between regular passes now: 60 s, 10 s while a window is visible (longer with a
        healthy live line). */
    int syncInterval() const;
    /** The sync pass: the update block's /api/protocol, or /api/protocol once per sign-in and then
        /api/sync with the cursor; signed out, the state becomes "signedout". */
    void syncNow();
    /** The service refuses this app version: mode "update", /api/protocol every 180 s. */
    void showUpdateNeeded (const juce::String& minimumVersion, const juce::String& message);
    /** A failed pass (status -1 when nothing answered): error text, offline from the second pass
        without an answer, back-off 10/20/40/60 s in the plug-in, none in the standalone program. */
    void syncFailed (int status);
    /** What follows a good answer: model stored, drafts and releases, racks and presets, publish
        jobs, the next sync time, the waiters. */
    void afterSyncAnswer (bool changed);
    /** Runs the function once after the next handled sync answer or after limitMs, whichever comes
        first, and only while the core exists; asks for a sync now. */
    void whenSynced (std::function<void()> function, int limitMs);
    /** Runs and empties the waiting list. */
    void runSyncWaiters();

    /** The page's account model, rebuilt only after a model change. Starts the core. */
    juce::var model();
    /** Something the page shows changed. */
    void modelChanged();
    /** The model counter: moves whenever something the account model shows changed. Any thread. */
    int modelCounter() const noexcept { return modelCount.load(); }
    /** The account-event counter: moves on every account change (a sign-in, a sign-out, another
        account or token), which the windows answer with a state push. Any thread. */
    int accountEventCount() const noexcept { return accountEvents.load(); }
    /** Operations whose effect the next tick turns into a model change (the page's sessions). */
    void noteSessionsChanged() noexcept { ++changeCount; }

    /** The service base, "|" and the handle while the sign-in holds a token; else empty (unchecked). */
    juce::String modelKey() const;
    /** The service base, "|" and the handle; empty when signed out, the base is not acceptable or the
        handle is empty. */
    static juce::String accountKey();

    /** The racks and presets passes with their chains started anew; called by the page commands that
        save, rename or remove racks or presets. */
    void syncRacksNow();
    void syncPresetsNow();
    /** "racksSync" and "presetsSync" of the page: -1 no list yet, 0 paused, 1 in step. */
    int racksSyncState() const noexcept { return racksState; }
    int presetsSyncState() const noexcept { return presetsState; }
    /** Whether a racks or presets request is out. */
    bool isItemSyncInFlight() const noexcept { return racksInFlight || presetsInFlight; }

    /** The account as last answered. */
    const AccountSyncState& syncState() const noexcept { return state; }
    /** Whether the account state is in mode "update" (the container refuses release fetches). Any thread. */
    bool isUpdatePending() const noexcept { return updatePending.load(); }
    /** Consecutive passes without any answer. */
    int offlineCount() const noexcept { return noAnswerCount; }
    /** Highest service protocol seen; -1 unknown. */
    int serviceProtocol() const noexcept { return protocolSeen; }
    /** The current sign-in's key (base, handle and the token's hash). */
    const juce::String& signInKey() const noexcept { return currentSignInKey; }
    /** Whether a sync request is out. */
    bool isSyncInFlight() const noexcept { return syncInFlight; }

    //==============================================================================================
    // Look-ups

    /** The "local" object of the model: the page's sessions, running builds, their sync and the
        account's drafts. */
    juce::var sessionsInfo();
    /** A server job of the account is "queued" or "checking", or a publish job is open. */
    bool publishingBusy() const;
    /** The account's plug-in of that id exists and is its own ("origin" "mine"). */
    bool isOwnPlugin (const juce::String& publicId) const;
    /** The plug-in's "origin", at most 20 characters; empty when the account has none of that id. */
    juce::String pluginOrigin (const juce::String& publicId) const;
    /** The session's server AI build, made on first request. Shared, so a worker that still uses a
        build keeps it alive when the account changes. */
    std::shared_ptr<AiBuild> aiBuild (const juce::String& sessionId);
    /** The session's server AI build when the core holds one; never makes one. */
    std::shared_ptr<AiBuild> existingAiBuild (const juce::String& sessionId) const;
    /** Builds whose building flag is set. */
    int runningBuildCount() const;

    //==============================================================================================
    // Finished AI builds in the windows (AppCoreAiDrafts.cpp)

    /** The tick's look at every build: its new events go to every page as "build" (usage events at
        its start and end), and a version it pulled is loaded into the windows. */
    void takeFinishedBuilds();
    /** Loads the session's newest package into every window that edits it (a session a window holds
        keeps what it plays) and tells every page with one "loaded" event of the via given; a build
        the windows already play through the fast load is only linked. */
    void loadBuiltPackage (const juce::String& sessionId, const juce::String& via);
    /** An agent's built draft (a working-copy id or a plug-in id): names the plug-in on the session
        once the account knows it (asking every 700 ms, at most 30 times), folds the account's own
        empty copy of it in, pulls the server's build on a worker and loads it (AppCoreBuiltDraft.cpp). */
    void takeBuiltDraft (const juce::String& sessionId, const juce::String& draft, const juce::String& via);
    void takeBuiltDraftTry (const juce::String& sessionId, const juce::String& draft, const juce::String& via, int tries);
    /** The sessions whose agent-build pull is out. */
    int draftPullsRunning() const noexcept { return (int) draftPulls.size(); }

    //==============================================================================================
    // Requests

    /** One request on the core's pool; done runs on the message thread with the result, only while
        the core exists. The bearer token goes only to addresses under the acceptable service base;
        a 401 to such a request asks for a sync at once. */
    void request (const juce::String& method, const juce::String& address, const juce::MemoryBlock& body,
                  const juce::String& contentType, const juce::String& extraHeaders, int timeoutMs,
                  juce::int64 replyLimit, std::function<void (const Net::Result&)> done);

    /** The tick (every 100 ms once the core runs); public so tests drive it with their own clock. */
    void timerCallback() override;

    /** The account state itself, for tests and benchmarks that fill it without a service. */
    AccountSyncState& syncStateForTests() noexcept { return state; }

    /** While set, cores started afterwards run no timer: tests call timerCallback themselves. */
    static void tickByHandForTests (bool on);

    //==============================================================================================
    // Drafts on the account (AppCoreDrafts.cpp, AppCoreConversations.cpp, AppCorePublished.cpp)

    /** Gives a new session its plug-in and working copy on the service (POST /api/plugins under the
        session's kept idempotency key). done runs once: 201 made, 403 a refused copy, 0 nothing sent or
        the answer not stored, else the service's status; with the parsed answer. */
    void createServerDraft (const juce::String& sessionId, const juce::String& title, std::function<void (int status, const juce::var& body)> done);
    /** Gives an open edit of a published own plug-in a working copy; DraftSyncer hears of it. */
    void createWorkingCopy (const juce::String& sessionId);
    /** "sessionDelete": deletes the session here and its working copy or unpublished draft on the
        account (never a published plug-in). reply runs once with {ok, error, removedFromAccount,
        deleted, kept, accountError}. */
    void deleteSession (const juce::String& sessionId, bool localOnly, std::function<void (const juce::var&)> reply);
    /** The meta's plug-in, else that of the account's working copy of its serverDraft (then stored). */
    juce::String pluginIdOfSession (const juce::File& folder);
    /** The session editing the plug-in: an open one first, then the newest "updated". */
    juce::File latestSessionOfPlugin (const juce::String& plugin) const;

    /** One kept entry of a session log as the conversation upload sends it. */
    struct TranscriptEntry
    {
        int index = 0;
        juce::String clientId, who, program, kind, text;
        juce::int64 saidAt = 0;
        juce::var files, note;
    };
    /** The transcript of a session log: the own AI program's entries only, in log order. */
    static std::vector<TranscriptEntry> buildTranscript (const juce::var& log, const juce::String& provider,
                                                         const juce::String& sessionId, const juce::String& rolloutId);
    /** The conversation upload step: one batch of one session at most, one in flight. */
    void uploadConversations();
    /** Logs saved and batches accepted so far. */
    int conversationCounter() const noexcept;
    /** Whether a conversation batch is out. */
    bool isConversationInFlight() const noexcept { return convUploading; }

    /** Whether the session's draft became a published own plug-in (its working copy closed as
        published, or its plug-in published from this very draft); the outputs only then. */
    bool publishedElsewhere (const juce::String& sessionId, const juce::var& meta, juce::String& plugin, juce::String& sha, bool& madeFromDraft);
    /** Keeps the open session as an edit of the published plug-in under its "sync" lock, tells the
        windows ("draftPublished") and starts folding the release in. */
    void keepAsEdit (const juce::String& sessionId, const juce::String& plugin, const juce::String& sha, bool madeFromDraft);
    /** After a sync answer: the open sessions whose drafts were published elsewhere, when the
        account's published drafts or plug-ins changed (force) or a session asked to be seen again. */
    void checkPublishedDrafts (bool force);
    /** Fetches (or finds among the session's packages) the release named by "pubPending" and folds
        it into the session: "publishedRelease", and the base when the newer work was kept. */
    void keepPublishedRelease (const juce::String& sessionId);
    /** {plugin, release} of a published working copy of an own plug-in; void otherwise. */
    juce::var publishedDraftRelease (int number) const;
    /** Asks the service for the source kept with an own release and brings it back into the session
        (only into one without sources or still as last stored). */
    void fetchSourceArchive (const juce::String& sessionId, const juce::String& plugin, const juce::String& release);

    //==============================================================================================
    // Screen update checks (AppCoreScreenCheck.cpp)

    /** Before a window opens: the number of the screen check to wait for, or 0 for none. Message thread. */
    int askForNewerScreen();
    /** Starts one screen update check on the pool, unless one runs or screen updates are off. */
    void startScreenCheck();
    /** The number of the last screen check that ended. Any thread. */
    int finishedScreenCheck() const noexcept { return screenCheckFinished.load(); }
    /** Whether the running screen check is downloading and installing a bundle. Any thread. */
    bool isScreenCheckDownloading() const noexcept { return screenCheckBusy.load(); }

    //==============================================================================================
    // Kept sign-outs (AppCoreSignOuts.cpp), the live line (AppCoreLive.cpp)

    /** A sign-out record was written: the queue is looked at now. */
    void signOutQueued();
    /** Sends the oldest due kept sign-out, unless one is out or the next look is not yet due. */
    void sendQueuedSignOuts();

    /** Points the live line at the signed-in service while it is wanted, else leaves it idle. */
    void updateLiveTarget();
    /** The live line's health: bytes within its healthy window. */
    bool liveLineFresh() const;
    /** The live line, once the core runs; null before. Tests read its fields. */
    LiveLine* liveLine() noexcept { return live.get(); }
    /** The live line's times for cores started afterwards. Tests only. */
    static void liveTimingForTests (int healthyWindowMs, int connectionTimeoutMs);

    /** Asks the service for the missing picture of a plug-in release (64 lowercase hexadecimal
        digits): true when a request was started. At most 6 at a time; a failed one is not asked again
        for 2, 3 or 30 minutes. The picture is stored as the account folder's Thumbs/<sha>.png. */
    bool fetchThumbnail (const juce::String& sha);
    /** Thumbnails stored so far, and asked for and not answered yet. */
    int thumbnailCount() const noexcept { return thumbnailsSaved; }
    int thumbnailsOut() const noexcept { return (int) thumbnailsInFlight.size(); }

    /** The AI activity feed (AppCoreActivity.cpp): polled when due while a window is registered. */
    void pollActivity();
    /** One answer of the feed: the cursor, the holds, the new events told to every window as
        "aiActivity"; a new "built" event after the first answer goes to takeBuiltEvent and a sync. */
    void applyActivityAnswer (const Net::Result& result);
    /** The page's "aiActivity": {events, cursor, holds, on}. */
    juce::var aiActivity() const;
    /** A "built" event of the own AI: the fast load for the windows that follow its draft, then builtEventHook when set. */
    void takeBuiltEvent (const juce::var& event);
    /** The own-AI draft handling of a finished AI build (pullBuiltDraft unless replaced). Message thread. */
    std::function<void (const juce::var& event)> builtEventHook;
    /** Pulls the version a "built" event names into the session linked to its plug-in, on a thread of
        its own (AppCoreBuilt.cpp): nothing when the event is not ok, no session or no sign-in is
        there, the session is at the event's "rev" already or holds changes not synced, its build
        runs or a pull of it is out. The answer makes a sessions change. */
    void pullBuiltDraft (const juce::var& event);
    /** The sessions whose pull of a built version is out. */
    int builtPullsRunning() const noexcept { return (int) builtPulls.size(); }

    //==============================================================================================
    // Following the own AI's drafts (AppCoreFollow.cpp)

    /** What a window follows: the draft and plug-in it shows, its container, and whether it holds. */
    struct Follow
    {
        juce::String draft, plugin;
        Client* client = nullptr;
        bool hold = false;
    };
    /** The page's "aiFollow": records (or, with neither id, drops) the window's follow entry, hands
        the held sessions to the draft syncer, brings the feed's next poll forward and, unless held,
        offers the draft's newest build. */
    void aiFollow (Listener* listener, Client* client, const juce::String& draftText, const juce::String& pluginText, bool hold);
    /** Gives the draft syncer the sessions of the registered clients whose windows hold. */
    void heldSessionsToSyncer();
    /** Whether the window may take the event's build into the session folder. */
    bool mayFoldDraft (const Follow& entry, const juce::File& folder, const juce::var& event);
    /** The sha of the newest kept "built" event of the draft or plug-in (and its "rev"); empty when none. */
    juce::String newestBuiltSha (const juce::String& draft, const juce::String& plugin, int* rev = nullptr) const;
    /** Hands the newest kept "built" event of the draft or plug-in to fetchOwnDraft. */
    void offerNewestBuilt (const juce::String& draft, const juce::String& plugin);
    /** Downloads the package a "built" event names, once per sha, for the windows that follow its
        draft and may take it; a good one is kept in Live/ and loaded into them. */
    void fetchOwnDraft (const juce::var& event);
    /** The page's "aiOpen": the session of the draft here, else the draft pulled from the account
        (with its newest build played in the window meanwhile). reply runs once. */
    void aiOpen (const juce::String& draftText, const juce::String& pluginText, std::function<void (const juce::var&)> reply, Client* client);
    /** Opens the account's active working copy of the draft or plug-in through the draft syncer. */
    void openFromAccount (const juce::String& draft, const juce::String& plugin, std::function<void (const juce::var&)> reply);
    /** Plays the draft's newest build in a window that edits no session yet. */
    void preloadDraft (Client* client, const juce::String& draft, const juce::String& plugin);
    /** The folder of fetched own-AI packages, Live/ in the account folder. */
    static juce::File liveFolder();
    /** The follow entries, downloads out and fast-loaded shas (tests). */
    const std::map<Listener*, Follow>& followEntries() const noexcept { return follows; }
    int draftFetchesRunning() const noexcept { return (int) draftFetches.size(); }
    juce::String fastLoadedSha (const juce::String& sessionId) const;

    //==============================================================================================
    // Connector loads and agents' built drafts (AppCoreBuiltDraft.cpp)

    /** Loads the sessions the draft syncer pulled a newer version into (the tick's connector loads). */
    void takeConnectorLoads();
    /** The delay between tries of takeBuiltDraftTry (700 ms; tests shorten it). */
    static void builtDraftRetryForTests (int ms);

    /** Sends one batch of queued usage events (UsageEvents), unless one is out or, unforced, the last
        went less than a minute ago. */
    void sendEvents (bool force);
    /** Batches sent so far. */
    int eventBatchesSent() const noexcept { return eventsSent; }

    //==============================================================================================
    // Publish jobs and market submissions (AppCorePublish.cpp)

    /** What the page's publish command hands over: the open plug-in's package and the options. */
    struct PublishRequest
    {
        juce::String session, name, version, sha, plugin, notes, summary;
        juce::MemoryBlock bytes;
        std::shared_ptr<const Package> package;   // what the bytes read as, when at hand
        juce::String visibility { "keep" };
        juce::StringArray tags;
        bool fixes = false, submit = false, wasLive = false;
    };
    using Reply = std::function<void (const juce::var&)>;

    /** Makes the job (its own package copy in the account's Jobs folder), stores it and uploads it;
        answers {ok, job} or {ok: false, error}. */
    juce::var startPublishJob (const PublishRequest& request);
    /** Uploads the job, first syncing its session's draft once; nothing while a request of it is out. */
    void uploadJob (const juce::String& id);
    /** The page's retry: an offline job at once, a failed service job through the service. */
    void retryJob (const juce::String& id, Reply reply);
    /** Marks the job dismissed; one that is over goes with its row and files. */
    void dismissJob (const juce::String& id);
    /** The jobs pass: uploads, polls, finishing and submissions of the current account's jobs. */
    void runPublishJobs();
    /** Fills the jobs map from the store (a job in memory keeps its record); over jobs older than 7
        days are forgotten with their rows and files. */
    void loadJobs();
    /** "myJobs" of the page's model. */
    juce::var jobsForPage() const;
    /** Whether the job still needs the service. */
    bool jobIsOpen (const PublishJob& job) const;
    /** The job of that id in the map; null when none. */
    PublishJob* publishJob (const juce::String& id);
    /** The finishing of a published job (library, session, stored, market), under its job lock; steps
        done already are skipped. */
    void finishPublishedJob (PublishJob& job, const juce::var& serverJob);
    /** Marks the job ended (stored, model changed). */
    void endJob (PublishJob& job);
    /** The page's market submission: action "submit" or "update", the body's price_cents,
        description and changelog sent. */
    void submitToMarket (const juce::String& pluginId, const juce::String& action, const juce::String& bodyText, Reply reply);
    /** The market step of a finished job. */
    void submitJobToMarket (PublishJob& job);
    /** Renumbers the job's package to the service's version (and the session's edited.orvek). */
    bool restampJob (PublishJob& job, const juce::String& expected);
    /** The folder of the jobs' package copies. */
    static juce::File jobsFolder();

    /** Completion of a shared release fetch: the package, or null with the status (0 not asked,
        451 taken down, -2 bad statement, -3 bad package, else the service's). */
    using ReleaseCompletion = std::function<void (std::shared_ptr<const Package> package, int status)>;
    /** An own or shared release by sha: from the library, else "/p/<sha>" with the statement
        checked; a good one is kept in the library. Completes once, on the message thread. */
    void fetchSharedRelease (const juce::String& pluginId, const juce::String& sha, ReleaseCompletion done);

    /** The library work the container's library code does for the account core. */
    struct LibraryHooks
    {
        /** Puts the package's bytes into the Plugins folder; answers the file name, empty on failure. */
        std::function<juce::String (const std::shared_ptr<const Package>& package)> storeInFolder;
        /** Hides the older library copies of the package's plug-in. */
        std::function<void (const Package& package)> hideOlderCopies;
        /** The library's package of that sha; null when none. */
        std::function<std::shared_ptr<const Package> (const juce::String& sha)> find;
        /** Keeps a package in the library unless it is there already. */
        std::function<void (std::shared_ptr<const Package> package)> keep;
    };
    /** Set once by the container; unset hooks do nothing. */
    static void setLibraryHooks (LibraryHooks hooks);

    /** "0.4.1" */
    static juce::String appVersion();
    /** Whether version a is older than b, part by part as numbers; a missing part counts 0. */
    static bool versionIsOlder (const juce::String& a, const juce::String& b);

    /** The gaps and caps of the sync schedule (ms). */
    static constexpr int syncGapMs = 60000, busySyncGapMs = 3000, submittedSyncGapMs = 20000, visibleSyncGapMs = 10000;
    static constexpr int protocolCheckGapMs = 180000;

private:
    friend struct RackPresetPass;

    void start();
    void accountWillChange (const juce::String& previousId) override;
    void accountChanged (const juce::String& previousId, const juce::String& newId, Account::Cause cause) override;
    void syncAnswered (const juce::String& key, const Net::Result& result);
    void protocolAnswered (const juce::String& key, const Net::Result& result, bool updateMode);
    void changeDetection();
    void setMode (const juce::String& mode);
    bool liveHealthy() const { return liveLineFresh(); }
    void takeNudges (juce::int64 now);
    void kickLiveLine();
    std::unique_ptr<LiveLine> makeLiveLine();
    void sendSignOutRecord (const SignOuts::Record& record);
    void signOutAnswered (const juce::File& file, int status);
    juce::ThreadPool& workPool();

    // In declaration order; plain members are the message thread's.
    std::vector<std::shared_ptr<std::function<void()>>> waiters;
    std::vector<Client*> clientList;
    std::vector<Listener*> listeners;
    std::map<juce::String, std::shared_ptr<AiBuild>> builds;
    std::shared_ptr<DraftSyncer> draftSyncerHolder;
    AccountSyncState state;
    std::atomic<int> modelCount { 1 };
    std::atomic<int> changeCount { 1 };
    std::atomic<int> accountEvents { 0 };
    int seenChangeCount = -1, seenRunningBuilds = -1;
    std::map<juce::String, juce::int64> buildStartTimes;  // session id: when its build was first seen
    std::set<juce::String> draftPulls;                      // session ids whose agent-build pull is out
    juce::var pageModel;
    int modelBuiltFor = -1;
    std::atomic<bool> pluginStarted { false };
    std::atomic<bool> updatePending { false };
    bool syncInFlight = false;
    bool syncAgain = false;
    std::atomic<juce::int64> nextSyncAt { 0 };
    juce::int64 lastSyncAt = 0;
    int syncFailures = 0;
    int noAnswerCount = 0;
    bool liveWasHealthy = false;
    bool windowVisible = false;
    juce::int64 nextActivityPollAt = 0;
    int activityPollSeconds = 15;
    juce::String currentSignInKey;
    juce::int64 lastAccountCheckAt = 0;
    juce::int64 nextProtocolCheckAt = 0;
    juce::int64 lastProtocolCheckAt = 0;
    bool lastUiTester = false;
    int protocolSeen = -1;
    bool protocolAsked = false;
    int presetsState = -1, presetsPasses = 0;
    juce::int64 presetsNextTry = 0, presetsStamp = 0;
    int racksState = -1, racksPasses = 0;
    juce::int64 racksNextTry = 0, racksStamp = 0;
    bool racksInFlight = false, presetsInFlight = false;
    std::map<juce::String, juce::int64> racksRetry, presetsRetry;  // record key: not sent before
    std::map<juce::String, std::unique_ptr<PublishJob>> jobs;  // publish jobs, by id
    void saveJob (PublishJob& job);
    void onJobUpload (const juce::String& id, const Net::Result& result);
    void onJobPoll (const juce::String& id, const Net::Result& result);
    void onJobRetry (const juce::String& id, const Net::Result& result, const Reply& reply);
    void onJobSubmission (const juce::String& id, const Net::Result& result);
    void onSubmitPlugin (const Net::Result& result, const Reply& reply);
    void onSharedRelease (const juce::String& pluginId, const juce::String& sha, const Net::Result& result, const ReleaseCompletion& done);
    void keepOwnRelease (const std::shared_ptr<const Package>& package, const juce::String& pluginId);
    void followSubmission (PublishJob& job);
    void offlineJobsDueNow();
    juce::int64 tickCount = 0;
    bool updateShown = false;
    bool running = false;
    bool startDone = false;
    std::vector<std::function<void()>> tasksInUse;
    std::atomic<bool> screenCheckRunning { false }, screenCheckBusy { false };
    std::atomic<int> screenCheckNumber { 0 }, screenCheckFinished { 0 };
    void screenCheckPass (juce::int64 tick);
    void resetActivity();
    juce::int64 activityCursor = -1;
    juce::int64 activityBlockedUntil = 0;
    bool activityInFlight = false;
    bool activityOn = false;
    juce::Array<juce::var> activityEvents;
    juce::var activityHolds { juce::Array<juce::var>() };
    void thumbnailAnswered (const juce::String& sha, const Net::Result& result);
    std::map<juce::String, juce::int64> thumbnailWaits;  // sha: not asked again before
    std::set<juce::String> thumbnailsInFlight;
    std::set<juce::String> builtPulls;  // session ids
    std::map<Listener*, Follow> follows;
    std::map<juce::String, juce::String> fastLoaded;   // session id: sha loaded by its hash
    std::set<juce::String> draftFetches;               // shas whose download is out
    std::map<Client*, juce::String> preloadWaits;      // client: draft whose newest build comes
    int followGeneration = 0;                          // moves at every account change
    void resetFollowing();
    void takeOwnDraftPackage (const juce::var& event, const juce::String& draft, const juce::String& plugin, const juce::String& sha,
                              juce::int64 startedAt, const Net::Result& result);
    void takePreloadedPackage (Client* client, const juce::String& draft, const juce::String& plugin, const juce::String& sha,
                               juce::int64 startedAt, const Net::Result& result);
    std::vector<Client*> followCandidates (const juce::String& draft, const juce::String& plugin, const juce::String& sha, const juce::var& event);
    void foldAccountCopies (const juce::String& sessionId, const juce::String& plugin);
    int thumbnailsSaved = 0;
    bool eventsInFlight = false;
    juce::int64 lastEventsSend = 0;
    int eventsSent = 0;
    juce::int64 nextSignOutAt = 0;
    bool signOutInFlight = false;
    std::map<juce::String, juce::int64> signOutRetry;  // record file name: not sent again before
    struct ConversationScan;
    static void scanConversations (ConversationScan& scan);
    void conversationScanned (const ConversationScan& scan);
    void sendConversation (const ConversationScan& scan);
    void releaseFolded (const juce::String& sessionId, const juce::String& sha, const juce::String& plugin,
                        const juce::String& manifestJson, int status);
    void onSourceArchive (const juce::String& sessionId, const juce::String& release, const Net::Result& answer);
    juce::String publishedSignature;
    bool publishedRecheck = true;
    std::set<juce::String> releaseFetching;          // session ids
    std::map<juce::String, juce::int64> releaseRetry;  // session id: not tried before
    bool convUploading = false;
    juce::int64 convNextPass = 0, convPauseUntil = 0, convLastPass = 0;
    int convSeenCounter = -1, convOwnChanges = 0;
    std::map<juce::String, juce::int64> convRetry;  // session id: not sent before
    std::map<juce::String, int64_t> convIdle;       // session id: the row stamp it had nothing to send at
    std::unique_ptr<AccountSession> session;   // ends before the pool; its destructor waits for its own
    Net::CancelGroup cancelGroup;
    std::unique_ptr<juce::ThreadPool> pool;    // made at the first request
    std::unique_ptr<LiveLine> live;            // made when the core starts; ends first

    JUCE_DECLARE_NON_COPYABLE (AppCore)
};

/** 8 to 64 characters of A-Z a-z 0-9 _ -: a client's idempotency key. */
bool isClientKey (const juce::String& text);
/** The value's text when it is 64 characters of 0-9 and a-f; else empty. */
juce::String shaFromVar (const juce::var& value);
