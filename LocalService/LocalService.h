#pragma once

#include <httplib.h>
#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

/** The local service: a stand-in for the orvek service, for development and tests on this
    computer. It is never a product server: one account, no passwords, loopback only.

    It listens on 127.0.0.1 with a port chosen by the system and speaks the service side of the
    requests the program makes (device sign-in and its connect page, the plug-in lists,
    notifications, stars, connector tokens and the page's relayed account requests), with the service's
    error objects and status codes. Tests run it in-process; the orvek-local-service program runs
    it for a person using the program here. With a data folder it keeps its account and tokens there
    (owner-only files), so a restarted service still knows a signed-in computer.

    Tests may put their own answers in front of any route with `on` or `answer` (the latest
    registration of a path wins over older ones and over the service's own routes), and read back
    every request it received. The routes under "/test/" serve what the HTTP layer needs to be
    proven: sized, slow and stalled answers, redirects, an echo and a server-sent-event stream.

    Any thread; handlers run on the server's own threads.
*/
namespace LocalService
{
    /** One request as the service received it. */
    struct Seen
    {
        std::string method, path, body;
        httplib::Headers headers;
        httplib::Params params;  // decoded query parameters

        std::string header (const std::string& name) const;
        bool hasHeader (const std::string& name) const;
        std::string param (const std::string& name) const;
    };

    using Handler = std::function<void (const httplib::Request&, httplib::Response&)>;

    class Releases;

    /** How the service starts. */
    struct Options
    {
        juce::File dataFolder;       // where the account and tokens are kept; none: memory only
        bool approveAtOnce = false;  // every device sign-in is approved as soon as it starts
        int port = 0;                // 0: a port chosen by the system
    };

    /** The one account of the stand-in. */
    struct Person
    {
        std::string id;           // lowercase UUID
        std::string handle;
        std::string displayName;
    };

    class Server
    {
    public:
        /** Starts listening at once; port() is valid when the constructor returns. Throws
            std::runtime_error when it cannot listen. */
        explicit Server (Options options = {});

        /** Stops (wakes stalled answers and open streams first). */
        ~Server();

        int port() const noexcept { return boundPort; }

        /** "http://127.0.0.1:<port>" */
        std::string baseUrl() const;

        /** baseUrl() + path */
        std::string url (const std::string& path) const;

        //==========================================================================================
        // Test answers

        /** Serves the method at the path pattern (a regular expression over the whole path) with the
            handler, in front of the service's own routes. */
        void on (const std::string& method, const std::string& pattern, Handler handler);

        /** A canned answer. */
        void answer (const std::string& method, const std::string& path, int status, const std::string& body,
                     const std::string& contentType = "application/json");

        /** The service's error object with the status; minApp is added when not empty. */
        void answerError (const std::string& method, const std::string& path, int status, const std::string& error,
                          const std::string& message, const std::string& minApp = {});

        /** Every request received so far, in order. */
        std::vector<Seen> requests() const;

        /** The requests whose path starts with the prefix, in order. */
        std::vector<Seen> requestsUnder (const std::string& prefix) const;

        /** The last request to the path; an empty record when none came. */
        Seen last (const std::string& path) const;

        /** Wakes every stalled answer and open stream and refuses new ones. */
        void releaseStalls();

        /** Blocks for up to ms unless releaseStalls or the destructor is called; true when woken. */
        bool waitReleased (int ms);

        /** The service's error object as JSON text. */
        static std::string errorObject (const std::string& error, const std::string& message, const std::string& minApp = {});

        //==========================================================================================
        // The service's side

        /** The account a sign-in here joins. */
        Person person() const;

        /** Approves (or denies) the waiting sign-in with this user code, as the connect page's
            buttons do; false when no sign-in waits under it. */
        bool approve (const std::string& userCode);
        bool deny (const std::string& userCode);

        /** The user code of the newest sign-in started; empty when none. */
        std::string lastUserCode() const;

        /** Forgets every account token it handed out (the next request with one answers 401). */
        void revokeTokens();

        /** Whether the token is one this service handed out and still honours. */
        bool honours (const std::string& token) const;

        /** The marketplace catalogue and the account's library, as JSON arrays of items. GET
            /api/plugins?scope=mine answers the library, each item with "access" ("mine" unless it says)
            and its "pluginId". */
        void setPlugins (const juce::var& items);
        void setLibrary (const juce::var& items);

        /** The account's notifications (objects with an "id"), newest last. */
        void setNotifications (const juce::var& items);

        /** Connector tokens handed out and not withdrawn. */
        std::vector<std::string> connectorTokens() const;

        //==========================================================================================
        // The account sync (GET /api/protocol, GET /api/sync)

        /** Refuses app versions older than minApp (by their "X-Orvek-App"): /api/sync answers 426
            "update_needed" with this min_app, and /api/protocol names it. Empty lifts the refusal. */
        void requireApp (const std::string& minApp);

        /** Members added to the /api/protocol answer from now on (for example "latest_app", "notes",
            "revoke"); a void value removes them all. */
        void setProtocolFields (const juce::var& fields);

        /** While on, an approved sign-in's poll answer names no account: the app learns it from the
            sync answer. */
        void approveWithoutAccount (bool on);

        /** The account's quota object of the sync answer. */
        void setQuota (const juce::var& quota);

        /** The sync answer's live timing: quick syncs until the time (seconds since 1970), every so
            many seconds. */
        void setLive (juce::int64 untilSeconds, int everySeconds);

        //==========================================================================================
        // The account's working copies (WorkingCopyRoutes.cpp): numbered drafts with their snapshots
        // and asset contents, PUT/GET /api/working-copies/<n>/snapshot and .../assets/<sha256>,
        // GET /api/drafts, and the "workingCopies" of /api/sync.

        /** One working copy as the service holds it. */
        struct WorkingCopy
        {
            int number = 0;
            std::string id;          // "w_" + 22 characters, as the agents and connector tokens take them
            std::string plugin, title, type;
            int rev = 0;             // 0 until a snapshot is stored
            std::string snapshot;    // the newest snapshot's zip bytes
            std::string device;      // label of the computer that made the newest revision
            std::string via;         // "connector" when an agent made it; else empty
            std::string token;       // the sign-in that made it (the same computer: "sameInstall")
            juce::int64 snapshotAt = 0;  // seconds since 1970
            bool published = false;
            std::map<std::string, std::string> assets;  // contents by SHA-256
            int uploads = 0, overlaps = 0;  // snapshot PUTs received; PUTs that arrived while another ran
            std::string closedRelease;       // published: the release it became
        };

        /** A new working copy of the account (rev 0, no snapshot); answers its number. */
        int addWorkingCopy (const std::string& plugin, const std::string& title);
        /** A copy of the working copy; number 0 when there is none. */
        WorkingCopy workingCopy (int number) const;
        /** Stores a revision as another computer (or, viaConnector, as the connector) would. */
        void reviseWorkingCopy (int number, const std::string& snapshot, const std::string& deviceLabel, bool viaConnector);
        void publishWorkingCopy (int number);
        void deleteWorkingCopy (int number);
        /** Stores an asset content as though it had been uploaded. */
        void addWorkingCopyAsset (int number, const std::string& bytes);

        /** A new revision of the working copy made from the project folder as another computer (the
            token's sign-in label) or the connector would send it: its snapshot and asset contents.
            Answers the new revision; 0 when the folder gives no snapshot. */
        int changeWorkingCopy (int number, const juce::File& project, const juce::var& sessionMeta,
                               const std::string& deviceLabel, bool viaConnector);

        /** The numbers of the account's working copies of the plug-in, oldest first. */
        std::vector<int> workingCopiesOf (const std::string& plugin) const;
        //==========================================================================================
        // Message attachments (RefRoutes.cpp): PUT /api/refs?name=&draft= and ?view=<ref>, GET
        // /api/refs/<ref> (its facts as JSON) and /view (the smaller copy), DELETE /api/refs/<ref>.
        // Errors on demand through answer and answerError.

        struct StoredRef
        {
            std::string id, name, kind, draft, bytes, view;
        };
        /** The refs held now, in upload order. */
        std::vector<StoredRef> storedRefs() const;
        /** Holds the ref as though it had been put up (a test's known id). */
        void keepRef (const StoredRef& ref);
        /** PUTs of files received (views not counted) and DELETEs received. */
        int refUploads() const;
        int refDeletes() const;

        /** An account token for a computer signed in with this label ("orvek on <name>"). */
        std::string signInComputer (const std::string& label);

        /** A canned answer for the next count snapshot PUTs (assets: asset PUTs), after the sign-in
            check; retryAfter, when not empty, is sent as the "Retry-After" header. */
        void failUploads (int status, int count, const std::string& body, const std::string& retryAfter = {}, bool assets = false);
        /** The next count snapshot PUTs are stored, then the connection is cut before the answer. */
        void loseUploadAnswers (int count);
        /** The next count snapshot PUTs are stored, then their answers wait until releaseStalls (or
            300 s): the program that sent one can be killed before it hears back. */
        void holdUploadAnswers (int count);
        /** While on, a snapshot PUT answers 403 "drafts" (the account's limit on drafts). */
        void limitDrafts (bool on);
        /** While off, conflict answers carry no "sameInstall". */
        void tellSameInstall (bool on);
        /** Each snapshot PUT waits this long before it answers (to see overlaps). */
        void delayUploads (int ms);
        // Racks and presets (GET and POST /api/racks, PATCH and DELETE /api/racks/<id>; the same
        // under /api/presets), kept per account and carried by /api/sync

        /** Every request of the feature ("racks" or "presets") answers this status (404 or 405);
            0 serves it again. The sync answer then carries no list of it. */
        void refuseFeature (const std::string& feature, int status);

        /** Every racks and presets request waits this long (ms) before it is handled. */
        void delayItems (int ms);

        /** The account's racks or presets as the service keeps them, removed ones too. */
        juce::var items (const std::string& feature, const std::string& accountId) const;

        /** The account the next sign-ins join (its connect page names it); the stand-in's own
            account by default. Earlier sign-ins keep theirs. */
        void joinAs (const Person& person);

        /** The account a request's token belongs to; the stand-in's own one for tokens kept from
            before a restart. */
        Person personFor (const httplib::Request& req) const;
        /** Takedown switches carried in the plug-in entries of /api/sync: a release of a plug-in taken
            down (its hash in "takenDown"), a plug-in blocked as a whole ("removed" and "blocked"), and
            lift, which lifts the block and, with a hash, that release, else every release of the
            plug-in. An id the account has no entry for gets an entry of its own. */
        void takeDown (const std::string& publicId, const std::string& hash);
        void block (const std::string& publicId);
        void lift (const std::string& publicId, const std::string& hash = {});
        /** The account's entry of that plug-in counts as its own ("origin" "mine") from now on. */
        void own (const std::string& publicId);

        //==========================================================================================
        // The service's AI (AiRoutes.cpp): POST /api/ai/messages starts a job (the same
        // Idempotency-Key gives the same job) and answers its event stream; GET
        // /api/ai/jobs/<job>/events follows it from Last-Event-ID; POST .../cancel stops it. The builder
        // is deterministic: every job stores the same plug-in, named from the draft, as a new revision
        // of the draft's working copy, so one conversation gives the same events and package bytes.

        /** How the AI's streams behave from now on; the one-shot switches are spent by the first
            connection they apply to. */
        struct AiSwitches
        {
            int cutAfter = 0;             // once: the connection is cut after the event of this id
            int silentAfter = 0;          // once: after the event of this id the connection sends nothing
            bool endWithoutDone = false;  // streams end before "done"
            bool neverEnd = false;        // streams never send "done" (a cancel too), only keep-alives
            int refuseStatus = 0;         // the next refuseCount requests of refuseRoute answer this
            int refuseCount = 0;
            std::string refuseBody;       // the refusal's JSON body (code, error, credit fields)
            std::string refuseRoute = "messages";  // "messages" or "events"
            bool noConversationOnce = false;       // once: a post naming a conversation answers "no_conversation"
            int gapMs = 0;                // between two events
            int keepAliveMs = 1000;       // a comment line at least this often while a stream waits
        };
        void setAiSwitches (const AiSwitches& switches);
        AiSwitches aiSwitches() const;

        /** One job as the AI holds it. */
        struct AiJob
        {
            std::string id, conversation, plugin, key;
            int number = 0, build = 0;
            bool cancelled = false;
            std::string packageSha;  // SHA-256 of the package stored with it
        };
        std::vector<AiJob> aiJobs() const;

        /** What GET /api/ai/balance answers (AiBalanceRoutes.cpp): the account starts with `credits`
            and every job of the AI uses one; with `on` false the answer says so with `code`. */
        struct AiBalance
        {
            bool on = true;
            std::string code;     // why orvek AI is paused, with on false ("off", "ceiling" ...)
            int credits = 99;
            std::string rawBody;  // when set, answered as it is (a service that writes texts for numbers)
        };
        void setAiBalance (const AiBalance& balance);
        // The live line, token withdrawal, usage events, the AI activity feed and plug-in pictures
        // (LiveRoutes.cpp): GET /api/live, DELETE /api/tokens/current, POST /api/events,
        // GET /api/ai/activity and GET /api/shot/<sha>; POST /test/notify adds a notification.

        /** Sends "nudge" on every open live stream; every change to the account calls it. */
        void nudge();
        /** A comment line on every open live stream after ms of quiet (0: none; 20000 at start). */
        void setLiveKeepAlive (int ms);
        /** Writes the text as it is to every open live stream. */
        void sendLive (const std::string& text);
        /** Sends "bye" on every open live stream and ends them. */
        void liveBye();
        /** Ends every open live stream in the middle of an event, without the stream's end. */
        void dropLive();
        /** While on, a new live stream gets no answer at all, not even its headers. */
        void stallLive (bool on);
        /** Live streams answer this status (401, 403, 404, 426...) with an error object; 0 streams again. */
        void refuseLive (int status);
        /** Live streams open now, and opened since the start. */
        int openLiveStreams() const;
        int liveStreamsOpened() const;

        /** The tokens withdrawn with DELETE /api/tokens/current, in order. */
        std::vector<std::string> withdrawnTokens() const;

        /** The bodies of POST /api/events as parsed, in order. */
        std::vector<juce::var> usageBatches() const;

        /** Adds an event (an object) to the AI activity feed; one without an "id" gets the next. */
        void addActivity (const juce::var& event);
        /** The feed's "holds" (any JSON value) and "every" (seconds); off: the feed answers 404. */
        void setActivityHolds (const juce::var& holds);
        void setActivityEvery (int seconds);
        void activityOff (bool off);
        /** Answers the feed's next requests with this body as it is (200); empty: the feed again. */
        void answerActivity (const std::string& body);

        /** Builds of the own AI (OwnAiRoutes.cpp): GET /api/ai/drafts/<draft>/package/<sha> serves the
            bytes kept for the sha when the draft is its working copy's id or plug-in; POST
            /test/own-ai-build?plugin= adds a build. */
        void keepDraftPackage (const std::string& draft, const std::string& plugin, const std::string& sha, const std::string& bytes);
        /** Keeps the package of the working copy's newest revision and reports it in the activity feed
            as a "built" event; answers its sha (empty without such a working copy). */
        std::string reportBuilt (int number, const std::string& package);
        /** A new revision of the working copy as the person's own AI app makes it (through the
            connector), reported as built; answers the package's sha. */
        std::string addOwnAiBuild (int number);
        /** The bytes kept for the sha; empty when none. */
        std::string draftPackage (const std::string& sha) const;

        /** GET /api/shot/<sha> answers this for the sha from now on. */
        void answerShot (const std::string& sha, int status, const std::string& bytes, const std::string& contentType);
        // Publish jobs (PublishRoutes.cpp): POST /api/publish-jobs with the package as body (replayed
        // by its Idempotency-Key), GET /api/publish-jobs/<id>, POST /api/publish-jobs/<id>/retry, and
        // the "jobs" of /api/sync. A job goes queued, checking, then the outcome, each step lasting the
        // pace; published, the package becomes the release of the account's plug-in entry.

        /** One publish job as the service holds it. */
        struct PublishJob
        {
            std::string kind { "publish" };  // or "submission" (a market submission of the plug-in)
            std::string id, account, handle, key;  // the account's id and handle; the Idempotency-Key it came with
            std::string plugin, hash, name, version, visibility, notes, tags, query;
            std::string outcome;           // "published", "rejected" or "failed" when it gets there
            juce::var reasons;
            juce::int64 startedMs = 0;     // when it was queued (again)
            int pluginId = 0;
            bool released = false;         // its release has joined the account's entry
            juce::MemoryBlock package;
        };

        /** Each step of a job lasts this long (ms); 0: a job is published at its first read. */
        void publishPace (int ms);
        /** What jobs queued from now on come to: "published" (the default), "rejected" with the
            reasons, or "failed". */
        void publishOutcome (const std::string& outcome, const juce::var& reasons = {});
        /** How market submissions (POST /api/plugins/<id>/submission?async=1) are answered: "submitted"
            (202 with a job that becomes submitted, the default), "rejected" (202, the job becomes
            rejected with the checks as reasons), "accepted" (200 with the listing) or "checks" (422
            with the checks). Without "async=1" a submission is only accepted. */
        void submissionOutcome (const std::string& outcome, const juce::var& checks = {});
        /** The next count uploads answer this status and body (after the sign-in check). */
        void refusePublishUploads (int status, int count, const std::string& body, const std::string& retryAfter = {});
        /** While not empty, an upload whose package says another version answers 409 "version"
            with this version as "expected". */
        void expectVersion (const std::string& version);
        /** Each upload waits this long (ms, bounded by releaseStalls) before it is handled. */
        void delayPublishUploads (int ms);
        /** Published releases are also served by these releases (signed with their key). */
        void releaseThrough (Releases* releases);
        /** The jobs made so far, oldest first, with their states as now. */
        std::vector<PublishJob> publishJobs() const;
        std::string publishJobState (const std::string& id) const;

        //==========================================================================================
        // Drafts on the account (DraftRoutes.cpp): POST /api/plugins (replayed by its Idempotency-Key),
        // POST /api/plugins/<id>/working-copies, DELETE /api/working-copies/<id>, DELETE
        // /api/drafts/<n>, DELETE /api/plugins/<id>?only=draft, GET /api/plugins/<id>/source-archive,
        // POST /api/plugins/<id>/conversation, and the account's working copies of /api/sync.

        /** Copies of the plug-in are refused from now on (403 "no_copy"). */
        void closeCopies (const std::string& publicId);
        /** The next count new-plug-in answers are cut after the plug-in is made. */
        void losePluginAnswers (int count);
        /** The plug-ins POST /api/plugins made, oldest first. */
        std::vector<std::string> pluginsMade() const;
        /** Publishes the working copy as another computer would: the copy closes as published with the
            package's release, the plug-in's entry turns published with it, and the releases (when
            given) serve it. Answers the release's sha; empty when there is no such copy. */
        std::string publishCopyElsewhere (int number, const juce::MemoryBlock& package, Releases* releases);
        /** GET .../source-archive?release= of the plug-in answers the zip with this X-Source-Release
            (the release itself when empty). */
        void setSourceArchive (const std::string& plugin, const std::string& release, const std::string& zip,
                               const std::string& headerRelease = {});
        /** While on, conversation posts answer 413 "account_full". */
        void fillAccount (bool on);
        /** The conversation entries kept for the plug-in, in order, and every post's body as parsed. */
        std::vector<juce::var> conversation (const std::string& plugin) const;
        std::vector<juce::var> conversationPosts() const;

        // Conversations and the connector (ConversationRoutes.cpp): GET and DELETE
        // /api/plugins/<id>/conversation over what the POST keeps (pages by since= a version or
        // before= a seq; a delete moves the epoch on), each own plug-in's marker in /api/sync, GET
        // /api/connector/status; POST /test/conversation-refuse?status=, /test/conversation?plugin=,
        // /test/conversation-delete?plugin=, /test/connector?apps=, /test/activity and
        // /test/activity-every?seconds=.

        /** The conversation routes answer this status from now on (404: as a service without them);
            0: they work again. */
        void refuseConversations (int status);
        /** The AI apps connected to the account (none: "not connected"). */
        void setConnectorApps (const std::vector<std::string>& apps);
        /** Deletes the plug-in's conversation as the website would: its epoch moves on by one. */
        bool deleteConversation (const std::string& plugin);

        /** The coding agents' tool endpoint (McpRoutes.cpp), POST /mcp with a connector token: each
            compile and link of a build may take this long (ms; 0: the usual 20 s). */
        void limitBuilds (int ms);
        /** How long each build's compile took (ms), oldest first. */
        std::vector<double> buildTimes() const;

    private:
        struct Route
        {
            std::string method;
            std::regex pattern;
            Handler handler;
        };
        struct DeviceSignIn
        {
            std::string userCode;
            std::string state;  // "pending", "approved", "denied"
            std::string token;
            juce::int64 expiresAt = 0;
            std::string label;
        };

        void dispatch (const httplib::Request& req, httplib::Response& res);
        bool decide (const std::string& userCode, bool approved);
        void addTestRoutes();
        void addServiceRoutes();
        void addRefRoutes();
        void addSyncRoutes();
        void addWorkingCopyRoutes();
        juce::var workingCopiesForSync() const;  // lock held
        juce::var draftsList() const;            // lock held
        void addItemRoutes();
        void addAiRoutes();
        void addPublishRoutes();
        void addDraftRoutes();
        juce::var accountCopiesForSync() const;  // lock held
        struct DraftState;
        std::shared_ptr<DraftState> drafts;
        /** Moves the jobs on by the time passed, publishing those that got there; lock held. */
        void advancePublishJobs();
        /** The account's jobs as the sync carries them; lock held. */
        juce::var publishJobsForSync (const std::string& accountId) const;
        /** The racks and presets members of a sync answer: all live ones when full, else those
            changed after the sequence number (removed ones as entries). Lock held. */
        void addItemsToSync (juce::DynamicObject& answer, const std::string& accountId, bool full, juce::int64 since) const;
        void serve (const std::string& method, const std::string& pattern, Handler handler);
        bool signedIn (const httplib::Request& req, httplib::Response& res) const;
        void loadData();
        void saveData();
        std::string newAccountToken();

        Options options;
        httplib::Server http;
        std::thread thread;
        int boundPort = 0;

        mutable std::mutex lock;
        std::vector<Seen> seen;
        std::vector<Route> overrides;  // tests' answers, newest first
        std::vector<Route> routes;     // the service's own and the test routes
        std::condition_variable released;
        bool stopping = false;

        Person account;
        std::vector<std::string> tokens;
        std::vector<std::string> connectors;
        std::map<std::string, DeviceSignIn> devices;  // by device code
        std::string newestUserCode;
        juce::var plugins, library, notifications;
        juce::var starsOff;  // stars of plug-ins outside the catalogue, by public id
        std::map<std::string, std::vector<std::string>> takenDown;  // by public id, the switches' hashes
        std::vector<std::string> blocked;                           // public ids blocked as a whole
        std::vector<std::string> owned;                             // public ids the account counts as its own

        // The sync's change log: what the account looked like at each cursor still known.
        struct SyncSnapshot
        {
            std::map<std::string, juce::var> plugins;
            std::map<std::string, std::string> pluginTexts;
            std::string notificationsText, jobsText, copiesText;
            juce::int64 itemsSeq = 0;
        };
        SyncSnapshot syncSnapshot() const;   // lock held
        std::string cursorFor (juce::int64 seq) const;
        std::map<juce::int64, SyncSnapshot> snapshots;
        std::string cursorEpoch;             // a new one per start: older cursors are unknown
        juce::int64 cursorSeq = 0;
        std::string requiredApp;
        juce::var protocolFields;
        bool pollNamesNoAccount = false;
        juce::var quota;
        juce::int64 liveUntil = 0;
        int liveEvery = 2;

        struct AiState;
        std::shared_ptr<AiState> ai;     // the AI's jobs and switches
        AiBalance balance;               // guarded by lock
        void addAiBalanceRoutes();
        struct RefState;
        std::shared_ptr<RefState> refState;
        struct CopyState;
        struct PublishState;
        std::shared_ptr<PublishState> publishing;      // the publish jobs and their switches
        std::shared_ptr<CopyState> copies;             // the working copies and their switches
        struct LiveState;
        std::shared_ptr<LiveState> live;               // LiveRoutes.cpp
        struct OwnAiState;
        std::shared_ptr<OwnAiState> ownAi;             // OwnAiRoutes.cpp
        void addOwnAiRoutes();
        void addLiveRoutes();
        struct McpState;
        std::shared_ptr<McpState> mcp;                 // McpRoutes.cpp
        void addMcpRoutes();
        struct ConversationState;
        std::shared_ptr<ConversationState> talks;      // ConversationRoutes.cpp
        void addConversationRoutes();
        /** Keeps the entries whose client id and dup key are new; lock held. */
        void keepConversation (const std::string& plugin, const juce::Array<juce::var>& entries, int& accepted, int& duplicates);
        /** Each own plug-in entry with a kept conversation gets its marker; lock held. */
        void markConversations (std::map<std::string, juce::var>& entries) const;
        std::map<std::string, std::string> tokenLabels; // the label each token signed in with
        // Racks and presets, by account id and feature.
        struct Item
        {
            juce::var record;
            juce::int64 seq = 0;  // itemsSeq when it last changed
            bool removed = false;
        };
        struct Items
        {
            std::vector<std::string> order;  // ids, oldest first
            std::map<std::string, Item> byId;
            std::map<std::string, std::pair<int, std::string>> replays;  // Idempotency-Key: first answer
            std::map<std::string, std::string> createdBy;                // Idempotency-Key: id made
        };
        std::map<std::string, std::map<std::string, Items>> accountItems;
        std::map<std::string, int> refusedFeatures;
        std::map<std::string, Person> tokenPeople;
        int itemDelayMs = 0;
        juce::int64 itemsSeq = 0;
        juce::int64 lastUpdated = 0;
    };
}
