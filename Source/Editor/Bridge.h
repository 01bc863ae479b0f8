#pragma once

#include "Account/AppCore.h"
#include "Drafts/RefFiles.h"
#include "Editor/KeptEdits.h"
#include "Editor/PageHost.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Package.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>
#include <array>
#include <bitset>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class ContainerProcessor;
struct MeterSnapshot;
struct SyncView;

/** The native side of one window's page: runs the page commands against the window's container
    and sends the page its events. Made with the window's page, ended with it; every field is used
    on the message thread only. Later answers check the alive token, so nothing reaches a closed
    window.

    The page's state follows the container by reaction: the Bridge listens to the container's change
    messages (coalesced on the message thread) and pushes the state, so every window on a container
    hears a change whoever made it. It also listens to the account core and relays its events. */
class Bridge final : public NativeHandler,
                     private juce::ChangeListener,
                     private AppCore::Listener,
                     private Account::Listener
{
public:
    using Completion = std::function<void (juce::var)>;
    using Args = juce::Array<juce::var>;

    /** What the Bridge needs of its window. */
    class Sink
    {
    public:
        virtual ~Sink() = default;
        /** Sends an event to the page. */
        virtual void emitEvent (const juce::String& name, const juce::var& payload) = 0;
        /** Sends an event whose payload is already JSON text. */
        virtual void emitEventJson (const juce::String& name, const std::string& json) { emitEvent (name, OutsideJson::parse (juce::String (json))); }
        /** The page's heartbeat: the screen key and the kept words ("ready", "untouched"). */
        virtual void pageReport (const juce::String& screenKey, const juce::String& words) = 0;
        /** The page types or pressed Escape; nothing by default. */
        virtual void keyboard (bool typing, bool escape) { juce::ignoreUnused (typing, escape); }
        /** The window's paper colour; transparent black means the look's own background. */
        virtual void setPaper (juce::Colour colour) { juce::ignoreUnused (colour); }
        /** The window's screen object of the state. */
        virtual juce::var screenInfo() { return juce::var (new juce::DynamicObject()); }
        /** The window's native handle; null when the window has none. */
        virtual void* nativeWindow() { return nullptr; }
        /** Whether the window is on screen; false by default. */
        virtual bool isWindowVisible() { return false; }
    };

    /** One page command: reads its arguments and calls the completion once, at once or later. */
    using Command = std::function<void (Bridge&, const Args&, Completion)>;

    /** Who may run a command: by default only a signed-in account. */
    enum Access
    {
        signedInOnly = 0,
        allowedSignedOut = 1,   // runs while signed out too
        standaloneOnly = 2      // answered by the standalone program's audio host, signed in or not
    };

    /** A command as its family registers it: the handler and who may run it. */
    struct Registration
    {
        Registration() = default;
        template <typename Handler,
                  typename = std::enable_if_t<! std::is_same_v<std::decay_t<Handler>, Registration>>>
        Registration (Handler handler, int accessFlags = signedInOnly,
                      bool (*signedOutWhen) (const Args&) = nullptr)
            : run (std::move (handler)), access (accessFlags), signedOutFor (signedOutWhen) {}

        Command run;
        int access = signedInOnly;
        /** Allowed signed out only for these arguments (when access does not allow it anyway). */
        bool (*signedOutFor) (const Args&) = nullptr;
    };
    using CommandTable = std::map<juce::String, Registration>;

    /** The command table of every family (CommandFamilies.h); a test may give its own. */
    Bridge (Sink& sink, ContainerProcessor& container, const CommandTable* table = nullptr);
    ~Bridge() override;

    /** Runs one call inside the catch-all: a failure answers {ok: false, error: "something went
        wrong in the app"} when nothing answered yet. */
    void handleNative (const juce::String& name, const Args& args, Completion completion) override;

    /** The standalone-only commands, the signed-out gate, the names still to come (answered
        {ok: false, error: "not in this version", code: "not_here"}), then the command table; a
        name nobody declared answers void. Who may run a name is read from the declared protocol
        (CommandNames), whatever table the Bridge was given. */
    void dispatchCommand (const juce::String& name, const Args& args, Completion completion);

    /** A token that lives as long as the Bridge: completions kept for later answers check it. */
    std::weak_ptr<bool> aliveToken() const { return alive; }

    /** The rack takes notes: the instrument build, or a loaded plug-in that takes MIDI input. */
    static bool rackTakesNotes (ContainerProcessor& container);

    /** The account is signed in: a token, not pending, and an account here. */
    static bool isSignedIn();

    /** The smaller copy of a picture attached to the draft the window edits (an entry of its index),
        for the page's "draftasset/" addresses; false when there is none. Message thread. */
    bool refPicture (const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime);

    /** The state snapshot of the page ("state" and getState): the command families' state parts
        (CommandFamilies.h) in a fixed order; signed out, a signed-in-only part is left out or null. */
    juce::var buildState();
    /** A parameter's default as 0..1: labels span 0 to their count - 1 with no skew, else the
        manifest range with its skew, as a skewed normalisable range maps it. */
    static double defaultNorm (const Package::Param& param);
    /** Sends the state to the page. */
    void pushState();
    /** Sends the state unless the page has that very state already (a push of its own came first). */
    void pushStateIfChanged();

    /** An account core event: relayed to the page under its name, the state pushed first for a
        "build" whose events include a "loaded" one and for "aiPreloaded", after it for
        "draftPublished". */
    void coreEvent (const juce::String& name, const juce::var& payload) override;

    /** The periodic page events, once per editor tick: the command families' tick parts in a fixed
        order (the audio host, the incoming link, slot health, account events, the account model,
        transport, notes, meters, and parameter values changed by the host or the plug-in). */
    void tick();

    /** The process's account core this window holds. */
    AppCore& accountCore() noexcept { return *core; }
    /** This window as the account core's listener. */
    AppCore::Listener& coreListener() noexcept { return *this; }

    /** The meters event of one snapshot (arrays rounded to 3 decimals), as JSON text and as a var. */
    static std::string metersJson (const MeterSnapshot& snapshot);
    static juce::var metersObject (const MeterSnapshot& snapshot);

    /** Up to 3 sends at once, then one every 500 ms. Refilled on a monotonic clock, so a wall clock
        step never stops the sends. */
    class SendAllowance
    {
    public:
        bool take (double nowMs);

    private:
        double tokens = 3.0;
        double lastRefill = 0.0;
        bool refilled = false;
    };

    SendAllowance syncAllowance, modelAllowance;

    /** Lets go of every note the page holds. */
    void releaseHeldNotes();
    /** Forgets the last values sent to the page, so the next comparison sends them all. */
    void forgetParamMemory() { paramMemory.fill (-1.0f); }

    //==================================================================================================
    // File drops (BridgeDrops.cpp): sounds dropped on a plug-in screen's drop areas, and the page's own
    // file handling. The editor hands every file drag over the window to these.

    /** A place on the shown plug-in screen that takes dropped sounds for one file slot, in the page's
        window coordinates. */
    struct DropArea
    {
        int slot = 0;
        juce::String id;
        float x = 0, y = 0, width = 0, height = 0;
    };

    /** The command "dropAreas"(slot, frame left, top, width, height, [{id, x, y, w, h}]): replaces the
        kept areas with those that name a file slot of the slot's plug-in, clipped to the frame, at
        most 8, a later area of an id replacing an earlier one. Answers the number kept, or {error}:
        "no such slot", "this plugin did not declare drops (capabilities.files.drop)", "no frame". */
    juce::var setDropAreas (const Args& args);
    /** At least one drop area is kept. */
    bool hasScreenDropAreas() const noexcept { return ! dropAreas.empty(); }
    /** The first area, in the page's order, under the point whose id the plug-in still has; none
        (and every area forgotten) when the areas' slot is not the current one or its plug-in changed
        or takes no drops. */
    std::optional<DropArea> dropAreaAt (float x, float y);
    /** A file drag at the point (usable: it holds a sound): tells the page "over", "refused" or no
        state when that changed; answers whether an area is under the point. */
    bool screenDragAt (bool usable, float x, float y);
    /** The drag left the window: the page hears an empty id and state when it heard of a hover. */
    void screenDragLeft();
    /** A drop at the point: on an area, the first sound among the files goes to its file slot and the
        page hears "busy", then "done" or "refused" (true); elsewhere false, for the editor's other drop
        handling. temporary (a copy the files came in, or empty) is deleted whenever the drop is taken
        here. */
    bool screenDrop (const juce::StringArray& files, float x, float y, const juce::File& temporary);
    /** Sends "screenDrop" {id, state[, info][, error]}: info only when it is an object (its name,
        seconds, channels and sampleRate), error only when not empty, cut to 200 characters. */
    void sendScreenDrop (const juce::String& id, const juce::String& state, const juce::var& info, const juce::String& error);

    /** Whether the window offers itself as a drop target for attachments: while it edits a draft,
        and otherwise unless the active slot's plug-in may not be edited. */
    bool dropsWanted();
    /** Tells the page ("assetDrag") whether a file drag hovers over the window, with the file count
        (kept within 0..999) and what would take the files. */
    void tellAssetDrag (bool over, int count);
    /** Dropped files: attached to the edited draft's next message, else the temporary copy (when
        given) is deleted and the page hears "refs" {none: true, why}. */
    void filesDropped (const juce::StringArray& files, const juce::File& temporary, int x, int y);
    /** The edited draft's folder (else the asset target's) that takes dropped files; else empty and why. */
    juce::File dropFolder (juce::String& why) const;

    //==================================================================================================
    // Files attached to a message (RefCommands.cpp)

    /** {ok, files: the pending attachments described, max: 8}; sent files past six hours pruned first. */
    juce::var refsAnswer (const juce::String& sessionId);
    /** Sends "refs": the refs answer with session, from and the result's added, refused, error and at. */
    void sendRefsEvent (const juce::String& sessionId, const juce::var& result, const juce::String& from);
    /** One attach job at a time (on a worker): at most 64 paths; the temporary copy is deleted
        afterwards; x and y of 0 or more come back as "at". The reply and "refs" get the answer. */
    void attachFiles (const juce::String& sessionId, const juce::StringArray& paths, const juce::String& source,
                      Completion reply, const juce::File& temporary, int x, int y);
    bool attaching = false;
    /** Before an AI run on a draft: a draft on the account with new asset notes and an upload older
        than its content waits for the syncer; the completion gets empty text, or why the files have
        not reached the service. Message thread. */
    void syncFirstThen (const juce::String& sessionId, std::function<void (const juce::String&)> completion);
    /** The file names of a message's file list: its texts cut to 80 characters, each once, at most 9
        (the store refuses more than 8 in its own words). */
    static juce::StringArray messageFileNames (const juce::var& list);
    using RefsUploaded = std::function<void (std::vector<RefFiles::Sent> sent, juce::String error, juce::String code)>;
    /** The upload before a message: no names answers at once with nothing; signed out "Sign in to
        attach files." (code "signin"); else the store's upload bound to bindId on a worker, answered
        on the message thread while the window lives. */
    void uploadRefs (const juce::String& sessionId, const juce::StringArray& names, const juce::String& bindId, RefsUploaded done);
    /** The reply of a message that carried the named files: an answer whose "ok" is true marks them
        sent and sends "refs" from "sent" first; the answer goes on unchanged. */
    Completion whenSent (const juce::String& sessionId, const juce::StringArray& names, Completion reply);

    //==================================================================================================
    // The fine-tune save (FineTuneCommands.cpp)

    /** Saves the edited manifest as a new package of the active slot's plug-in: in the edited session
        when inSession (its work lock held, its manifest.json written too), else as a library copy.
        The error text, empty when saved; "nothing changed" when the package would carry the same. */
    juce::String savePluginEdit (const juce::var& manifest, bool dropScreen, bool inSession, bool quiet);

    /** The fine-tune edit the page reported ("editPending") and has not saved yet. */
    KeptEdits::Edit pendingEdit;

    /** Writes the pending edit away, quietly, when the window closes, its page reloads or the account
        changes, and logs how it went. One that could not be written (signed out, the slot or the
        session moved on, a busy project) is kept for the next time the window plays its plug-in in
        its session; a busy project is tried again while the window lives. */
    void flushPendingEdit (const juce::String& reason);

    /** Saves the kept edit of the plug-in the active slot plays in the session the window edits, when
        there is one; a failed save keeps it. Runs when the window opens and when that pair changes (the tick). */
    void offerKeptEdit();
    /** offerKeptEdit when the session the window edits or the plug-in it plays changed since the last look. */
    void noticeKeptEdit();

    /** The refusal of an account draft of the kind this build does not open ("This is an instrument.
        Open it in orvek instrument." or "This is an effect. Open it in orvek."), found by plug-in id,
        else by the working copy's number (above 0) or id; empty when it may open here. */
    juce::String kindRefusal (int number, const juce::String& id, const juce::var& plugin);

    //==================================================================================================
    // Sessions on the page (SessionCommands.cpp, SessionOpen.cpp); the builds open and leave them too

    /** Opens the session named by its id, its old folder name or a public plug-in id (that plug-in's
        open session, else its newest) and makes it the one the window edits; with load its package
        goes into the active slot unless it plays there already, and the state is pushed. The page's
        answer; void when no session is found. */
    juce::var sessionOpen (const juce::String& text, bool load);
    /** Opens the edit session of the plug-in whose package has that sha (library, active slot or
        package store), made from the package when there is none, and makes it the edited one. The
        page's answer; void when the person may not edit it (the refusal goes to the status) or no
        package has that sha. */
    juce::var sessionOpenFor (const juce::String& sha);
    /** Makes a new session of this build's kind and edits it; void signed out or when it could not
        be made. */
    juce::var sessionNew();
    /** Stops editing the session; unless switching to another, the slot gets back what it held
        before and the state is pushed. */
    void sessionLeave (bool switching);
    /** The session the window edits when its folder exists; else empty. */
    juce::String editedSessionId() const;
    /** The fingerprints of the library's package with that sha; void when none. */
    static juce::var libraryFingerprints (const juce::String& sha);
    /** A session's sync entry as the page reads it: state, device, message, at. */
    static juce::var syncEntryVar (const SyncView& view);

    //==================================================================================================
    // The code view (CodeCommands.cpp)

    /** The folder of the session whose code the page may show: the session this window edits, made
        here from scratch or of a plug-in the person made; else an empty folder and the refusal. */
    juce::File codeFolder (const juce::String& sessionId, juce::String& refusal);

    //==================================================================================================
    // Draft assets (AssetCommands.cpp)

    /** The session's folder when the id is the session this window edits and its folder exists; else
        an empty folder and (when asked for) the refusal "open a plugin you are making to add files". */
    juce::File sessionFolderFor (const juce::String& sessionId, juce::String* refusal = nullptr) const;
    /** The page's answer of "assetList": the files with their facts, whether the draft takes files, the
        limits and what is pending for the AI. */
    juce::var assetListAnswer (const juce::String& sessionId);
    /** Sends "assets": the list answer with the session, where the change came from and the result's
        added, refused, error, name and at. */
    void sendAssetsEvent (const juce::String& sessionId, const juce::var& result, const juce::String& from);
    /** The session "assetTarget" set; empty at first. */
    juce::String assetTarget;

    //==================================================================================================
    // The coding-agent run of this window (AgentRuns.cpp)

    struct RunHolder;
    /** Ends the window's agent run, when there is one: stops it (up to 5000 ms), withdraws its token
        with the working copies it finished, deletes its folder, gives its agent slot back and, while
        the window lives, pushes the state. */
    void endAgentRun();
    std::shared_ptr<RunHolder> agentRun;
    bool agentStarting = false;   // from a message's checks until its run started or failed to

    static juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> items);
    static juce::var refusal (const juce::String& error);

    Sink& sink;
    ContainerProcessor& container;
    std::bitset<128> heldNotes;
    std::array<float, 16> paramMemory {};
    int slotHealthBits = -2;
    bool lastPlaying = false;
    double lastPpq = -1.0;
    std::bitset<128> lastNotes = std::bitset<128>().set();
    juce::int32 incomingSeen = 0;   // the incoming-link count the page last heard of
    int thumbsSeen = 0;             // the account core's count of stored thumbnails the page last heard of
    int syncSeen = -1, syncDraftsSeen = 0, syncSignOutsSeen = 0;  // the draft syncer's counters last looked at
    int accountEventsSeen = -1;     // the account core's account-event counter last looked at
    int modelSeen = -1;             // the account core's model counter the page last heard of
    double presetsVSeen = 0.0;      // the model's "presetsV" last sent, and whether one was
    bool presetsVKnown = false;

private:
    /** A container change: pushes the state unless the page has it already (a command's own push). */
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    bool isWindowVisible() override { return sink.isWindowVisible(); }
    void accountWillChange (const juce::String&) override { endAgentRun(); flushPendingEdit ("the account changed"); }
    /** Another account (or none): what this window kept of the last one is dropped, then the state goes out. */
    void accountChanged (const juce::String& previousId, const juce::String& newId, Account::Cause cause) override;

    const CommandTable& table;
    std::shared_ptr<AppCore> core;
    juce::String lastStateJson;   // the state the page was last sent
    std::vector<DropArea> dropAreas;
    juce::String dropAreasSha;
    juce::String dropHoverId;
    int dropHoverState = 0;  // 0 none, 1 "over", 2 "refused"
    bool readingDrop = false;
    juce::String keptEditSeen;   // the session and sha whose kept edit was last looked for
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};

/** The path names a sound the program decodes: it has a "." and the part after the last one is
    "wav", "wave", "flac" or "mp3" in any case. */
bool isSoundFileName (const juce::String& path);
