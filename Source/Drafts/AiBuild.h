#pragma once

#include "Foundation/FileUtil.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"

#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

/** The two cleaners of the service AI's texts and codes before they are shown or stored. These rules
    belong to the service's AI; the coding agents' readers have a cleaner of their own. Any thread. */
namespace AiEvents
{
    /** Bidirectional, zero-width and soft-hyphen marks and carriage returns dropped, line feeds kept,
        other control characters made one blank; at most max characters. */
    juce::String cleanText (const juce::String& text, int max);

    /** The value as text, first max characters, when only a-z, 0-9 and "_"; else empty. */
    juce::String safeId (const juce::var& value, int max);

    /** Copies the credit fields the payload holds in their right forms into the entry, clamped. */
    void creditFields (const juce::var& payload, juce::DynamicObject& entry);
}

/** The signed-in account's bearer token when the address lies under the acceptable service base on
    the same host; else empty. Any thread. */
juce::String tokenForUrl (const juce::String& url);

/** The service AI's build of one session: the session's conversation log (kept in memory and mirrored
    into the session meta), a message composed with the app's notes, and the thread "AI build" that
    posts it, follows the job's event stream (reconnecting after a drop, from the last event seen),
    cancels the job on request, stops runs that go over their limits and records the job in the meta
    so that a restarted program takes it up again without sending the message twice. The version the
    AI built comes down into the session's folder (pullServerBuild).

    Calls come from the message thread and from the build's thread; one lock guards the fields and is
    never held across a request or a store write. The destructor cancels every request of the build
    (the pull's too), wakes every wait and joins its threads without killing them. */
class AiBuild : private juce::Thread
{
public:
    /** The times and caps of a run; tests shorten them through setLimitsForTests. */
    struct Limits
    {
        int tickMs = 100;
        int connectTimeoutMs = 15000;
        int silenceMs = 45000;
        juce::int64 longestRunMs = 2100000;
        int cancelWaitMs = 20000;
        int noJobCutMs = 3000;
        std::array<int, 7> waitTicks { 5, 10, 20, 40, 40, 40, 200 };  // before connection 2..7, then each
        int maxEntries = 2000;
        juce::int64 maxTextChars = 2097152;
    };

    AiBuild();
    ~AiBuild() override;

    /** The answer when another window or process holds the session's work lock. */
    static constexpr const char* busyText =
        "This project is busy in another window (it is building or syncing there). Try again in a moment.";

    //==============================================================================================
    // The notes the app adds to a person's message (English text addressed to the AI; their wording
    // is part of the system).

    /** Stores the session's first look choice ("fit", "surprise" or a direction's id or name; the choice
        arrives trimmed, lower-cased and cut to 40 characters) and answers the look note, which goes with
        every message until the session folder holds ui.html. A "surprise" picks a direction and
        rotates directions-recent.json in the account folder. Empty for a folder that is no session
        folder or when no look is chosen. Message thread or the page bridge. */
    static juce::String lookNote (const juce::File& sessionFolder, const juce::String& choice, const juce::String& message);

    /** The note for a new session without a package whose kind (effect or instrument) is still open;
        empty otherwise. Any thread. */
    static juce::String kindNote (const juce::File& sessionFolder);

    /** The note listing what the person changed on the screen by hand, at most 1200 characters of named
        parts; empty when the summary is no object or lists nothing. Any thread. */
    static juce::String fineTuneNote (const juce::var& summary);

    /** Checks a message (error set, empty answer) and joins the prefix note, the trimmed message, the
        assets note and the fine-tune note with blank lines. */
    static juce::String composeMessage (const juce::String& message, const juce::String& assetsNote, const juce::var& summary,
                                        juce::String& error, const juce::String& prefixNote);

    //==============================================================================================
    // The session and its log

    /** Makes the folder the current session and loads its log (unless a build runs). */
    void loadSession (const juce::File& folder);
    /** Reloads the log when the stored log was replaced elsewhere (its logEpoch moved). */
    void refreshLog();
    /** Writes the newest 200 entries to the meta, at most once per 500 ms unless forced; building -1
        writes the running flag, 0 false, 1 true. */
    void storeLog (bool force, int building);
    /** Merges the page's log; false when the stored log had been replaced elsewhere (then reloaded).
        saved (when given) tells whether the merge was written: no session, a text over the limit or
        no array writes nothing. */
    bool saveLog (const juce::String& logJson, const juce::String& title, bool* saved = nullptr);
    /** The entries added since the last call. */
    juce::Array<juce::var> takeEvents();
    /** Asks the running build to stop; answers the previous request flag. */
    bool requestCancel();
    /** Removes the server conversation from the meta, so the next message starts a new one. */
    void forgetConversation();
    bool hasConversation() const;
    /** Writes the session's manifest.json (assets reconciled); false when no session is set, a build
        runs, the value is no object or the file could not be written. */
    [[nodiscard]] bool writeManifest (const juce::var& manifest);

    /** Checks, prepares and starts a server AI build; empty on success, else the refusal's text. */
    juce::String startBuild (const juce::String& provider, const juce::String& message, const juce::String& look,
                             const juce::var& fineTuneSummary, const juce::StringArray& attachments);
    /** Takes up a job the session meta records as still running, without posting the message again. */
    void resumeJob();

    /** Brings the version the service built for the plug-in into the session folder; error empty on
        success. Outside a run it takes the session's work lock (a short wait; busy otherwise); its
        requests belong to a cancel group of its own. */
    void pullServerBuild (juce::String& error, const juce::String& pluginId);

    /** Runs pullServerBuild on a thread of its own that shares the build (which then outlives the
        pull); done receives the error text on that thread. For a version built elsewhere (an agent's). */
    static void pullInBackground (std::shared_ptr<AiBuild> build, const juce::String& pluginId,
                                  std::function<void (const juce::String& error)> done);
    /** Cancels the requests of a pull that runs outside a build (the account changed). Any thread. */
    void cancelPull();

    /** A GET of the run with the account's token; status -1 without a token or once the account changed. */
    Net::Result get (const juce::String& url, int timeoutMs, juce::int64 limit);
    /** True when the build's account is empty or no longer the resident one. */
    bool accountChanged() const;

    bool isBuilding() const noexcept { return running.load(); }
    /** Hands out and clears the flag a pulled new version raised. */
    bool takeNewVersion() noexcept { return newVersionReady.exchange (false); }
    juce::File session() const;
    /** The log in memory. */
    juce::Array<juce::var> log() const;

    /** How many times a page's log was merged, process-wide (the conversation upload compares it). */
    static int conversationChanges() noexcept;
    /** The counter the account core raises at every sync request; a raise ends a wait to reconnect.
        The counter must outlive every build. */
    static void setWakeCounter (const std::atomic<int>* counter) noexcept;

    void setLimitsForTests (const Limits& limits);

    //==============================================================================================
    // The job's event stream (on the build's thread; public for the reader's tests)

    /** The stream callback: reads lines and dispatches events; false stops the stream. */
    bool readStream (const char* bytes, int count);
    /** Applies one event; true for the final event. */
    bool handleEvent (const juce::String& name, const juce::String& id, const juce::String& data);
    /** Makes the reader's state fresh for a new connection. */
    void resetReader();
    /** Whether the reader handled the final event. */
    bool sawFinal() const noexcept { return finalSeen.load(); }
    bool isCapped() const noexcept { return capped.load(); }
    int lastEventId() const;
    juce::String jobId() const;

    void addEvent (juce::DynamicObject* entry, bool forceStore);
    void flushText();
    void failEvent (const juce::String& text, const juce::String& code, const juce::var& details);

private:
    void run() override;
    bool isNewEventId (const juce::String& id);
    bool applyEvent (const juce::String& name, const juce::var& payload);
    void addText (const juce::String& text);
    void followJob();
    void watchdog (std::shared_ptr<std::atomic<bool>> alive, std::atomic<bool>* accountGone, juce::int64 start);
    void saveJobMeta (bool force);
    void sendCancel (const juce::String& job);
    juce::MemoryBlock messageBody (const juce::File& folder, const juce::String& composed, const juce::String& person,
                                   const juce::StringArray& refs) const;
    /** A GET with the token while the given account is still the resident one. */
    Net::Result getIn (Net::CancelGroup* group, const juce::String& account, const juce::String& url, int timeoutMs, juce::int64 limit) const;
    void pullInto (juce::String& error, const juce::String& pluginId, Net::CancelGroup* group, const juce::String& account);
    bool waitTicks (int ticks, const std::function<bool()>& endEarly);
    juce::int64 nowMs() const;

    // The writes of the log and of the job fields into the meta (AiBuildStore.cpp). makeWrite runs
    // under the queue's lock and answers the write of what it saw; a throttled write goes to the
    // store thread, which writes the newest of each kind, so the event reader never waits on the
    // disk; a forced one is written at once, and one older than the last written is never written.
    enum StoreKind { logStore = 0, jobStore = 1 };
    void storeMeta (StoreKind kind, bool force, const std::function<std::function<void()>()>& makeWrite);
    void storeLoop();
    void endStores();
    struct Stores
    {
        std::mutex queue, writing;  // queue before writing; writing is held across each write
        std::condition_variable wake;
        std::array<std::function<void()>, 2> waiting;
        std::array<juce::uint64, 2> waitingGeneration { 0, 0 }, written { 0, 0 };
        juce::uint64 nextGeneration = 0;
        bool end = false;
        std::thread thread;
    } stores;

    // Under lock.
    mutable juce::CriticalSection lock;
    juce::File folder;
    juce::String provider, composed, personMessage, accountId;
    juce::StringArray refs;
    juce::int64 startTime = 0;
    juce::Array<juce::var> events, entries;
    int highestSeq = 0;
    juce::int64 lastStore = 0;
    int loadedEpoch = 0;
    FileLock workLock;
    Limits limits;

    // Job fields, under lock.
    int pendingChars = 0;  // code points of the pending text
    juce::String pendingText, errorCode, errorMessage, job, idemKey, lastStepText, lastStepStage;
    juce::var errorDetails;
    int lastEvent = 0;
    bool resume = false, cancelSent = false;
    juce::int64 lastJobSave = 0;
    Net::CancelGroup* openStream = nullptr;
    std::shared_ptr<Net::CancelGroup> runGroup, pullGroup;

    // The reader's state, the build's thread only.
    struct Reader
    {
        std::unique_ptr<char[]> line { new char[65536] };
        size_t lineLength = 0;
        bool lineTooLong = false;
        juce::String name, id;
        std::string data;
        OutsideJson::Document document;  // reused for every reply text
        int dataChars = 0;  // code points of data, kept so that no line counts it again
        bool dataTooLong = false;
        int sinceStamp = 0;
    } reader;

    std::atomic<bool> running { false }, cancelRequested { false }, stopping { false };
    std::atomic<bool> newVersionReady { false }, capped { false }, finalSeen { false }, failureGiven { false };
    std::atomic<int> eventCount { 0 };
    std::atomic<juce::int64> textTotal { 0 }, lastData { 0 }, cancelSentAt { 0 };
    juce::WaitableEvent wake { true };  // manual reset: wakes the watchdog and the pull's waits when the build goes away

    JUCE_DECLARE_NON_COPYABLE (AiBuild)
};
