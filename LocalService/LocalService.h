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

        /** The marketplace catalogue and the account's library, as JSON arrays of items. */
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
        };

        void dispatch (const httplib::Request& req, httplib::Response& res);
        bool decide (const std::string& userCode, bool approved);
        void addTestRoutes();
        void addServiceRoutes();
        void addSyncRoutes();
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

        // The sync's change log: what the account looked like at each cursor still known.
        struct SyncSnapshot
        {
            std::map<std::string, juce::var> plugins;
            std::map<std::string, std::string> pluginTexts;
            std::string notificationsText;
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
    };
}
