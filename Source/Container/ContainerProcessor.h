#pragma once

#include "Dsp/ExportOut.h"
#include "Container/ContainerSlot.h"
#include "Container/ContainerState.h"
#include "Container/LinkInstalls.h"
#include "Container/LoudnessMeter.h"
#include "Container/MeterAnalysis.h"
#include "Container/MidiList.h"
#include "Container/OutputSafety.h"
#include "Container/RuntimeHandOver.h"
#include "Container/SlotHealth.h"
#include "Container/SlotPresets.h"
#include "Container/StatusTexts.h"
#include "Container/SidechainCapture.h"
#include "Container/TransportSnapshot.h"
#include "Dsp/Feeding.h"
#include "Dsp/WasmDsp.h"
#include "Account/AppCore.h"
#include "Foundation/ServiceHost.h"
#include "Foundation/Account.h"
#include "Foundation/Net.h"
#include "Packages/Package.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class SlotParam;
class DraftSyncer;

/**
    The audio processor every deliverable runs: a rack of four slots, each able to run one plug-in
    package through a SlotRuntime, with 64 host parameters (16 per slot).

    Made with two flags: the standalone program passes (false, true), the instrument plug-in
    (true, false), the effect plug-in (false, false).

    Threads: the message thread makes and deletes the processor and calls every operation here,
    except processBlock and the functions marked "audio thread". Runtimes cross from the message
    thread to the audio thread and back only through the RuntimeHandOver (a slot's pending cell,
    the retire queue the 30 Hz timer empties). No runtime is created or deleted on the audio thread.
    The data is grouped by the thread that owns it: the container's own at the end of this class, a
    slot's in ContainerSlot (main, cells, audio).

    Locks, outermost first (the one place this order is written):
      1. the hand-over lock (RuntimeHandOver::lock),
      2. dataLock (the slots' kept data),
      3. a slot's main.missingRecordLock,
      4. a slot's main.lock (its package),
      5. the presets' lock (SlotPresets) and the locks inside StatusTexts, each taken alone.
    Code that needs two takes them in this order; the audio thread takes none of them.
*/
class ContainerProcessor final : public juce::AudioProcessor,
                                 public juce::ChangeBroadcaster,
                                 public juce::Timer,
                                 public juce::AudioProcessorParameter::Listener,
                                 public AppCore::Client,
                                 public Account::Listener,
                                 private SlotPresets::Slots,
                                 private LinkInstalls::Slots
{
public:
    using LoudnessMeter = ::LoudnessMeter;
    using OutputSafety = ::OutputSafety;

    using SlotRuntime = ::SlotRuntime;

    using MissingPlugin = ::MissingPlugin;
    using PickedFile = ::PickedFile;
    using KeptData = ::KeptData;
    /** One rack place: its message-thread, cross-thread and audio-thread parts (ContainerSlot.h). */
    using Slot = ::ContainerSlot;

    /** The output-safety counters of all slots together. */
    struct SafetyCounts
    {
        juce::int64 nonFinite = 0;   // blocks whose output was not finite
        juce::int64 limited = 0;     // blocks the limiter worked on
        juce::int32 stops = 0;       // plug-ins stopped
    };

    ContainerProcessor (bool instrument, bool standalone);
    ~ContainerProcessor() override;

    //==================================================================================================
    // Host-facing answers
    const juce::String getName() const override;
    void prepareToPlay (double rate, int maximumBlock) override;
    void releaseResources() override {}
    /** Runs the slots over the block in place: MIDI, host position, sidechain, hand-over of runtimes
        with crossfades, bypass fades, dry delay, parameters, output safety, meters. Audio thread; takes
        no lock of its own, allocates nothing and waits for nothing. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    /** processBlock with every slot passing its dry signal, delayed by its plug-in's latency, so that
        the host's latency compensation stays right. Audio thread. */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return tailSeconds; }
    bool acceptsMidi() const override;
    bool producesMidi() const override { return false; }
    /** The editor window, made by the maker the editor's library installs (ContainerEditor::install);
        without one there is none. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    using EditorMaker = juce::AudioProcessorEditor* (*) (ContainerProcessor&);
    /** Sets the maker createEditor uses; the program and the plug-ins set it at start-up. */
    static void setEditorMaker (EditorMaker maker);
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    /** Writes the container state (parameters, slot references, page state, window size, rack, kept
        plug-in data) as JUCE's binary XML. Refreshes the kept module states first. */
    void getStateInformation (juce::MemoryBlock& destination) override;
    /** Puts a saved container state back; bytes that are no container state change nothing. Message thread. */
    void setStateInformation (const void* data, int size) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** Marks touched[index mod 16] of slot index / 16 for 0 <= index <= 63, unless the container is
        writing the parameters itself. Any thread the host uses. */
    void parameterValueChanged (int index, float value) override;
    void parameterGestureChanged (int, bool) override {}

    //==================================================================================================
    // Slot loading (all message thread; each answers empty text on success, else the reason, which
    // also becomes the status error text where noted)

    /** The slot loader: checks the slot-kind rule, builds a runtime for the package (compile,
        instantiate, reset, parameter ranges and start values) and hands it to the active slot.
        On failure error is set (and shown as the status error text); the slot keeps what it had. */
    void installPackage (juce::String& error, std::shared_ptr<const Package> package, const void* moduleBytes,
                         size_t moduleSize, bool resetParameters);

    /** Reads package bytes and installs them into the active slot. A refused package clears `fresh`,
        shows the reader's text as the status error text and answers it. */
    [[nodiscard]] juce::String loadPackageBytes (const juce::MemoryBlock& bytes, bool resetParameters);

    /** loadPackageBytes of the whole file with the parameters reset; "cannot read " + full path when the
        file is missing or unreadable (also shown as the status error text). */
    [[nodiscard]] juce::String loadPackageFile (const juce::File& file);

    /** Loads a package file into the slot that holds the plug-in being edited (the slot whose number
        is editedSlotNumber), else the current slot; the session id is not consulted. error is the
        loader's text, empty on success; editedSlot is put back afterwards. */
    [[nodiscard]] juce::String loadIntoEditedSlot (const juce::String& sessionId, const juce::File& packageFile) override;

    /** The sha of the package in that same slot; empty when it holds none. */
    juce::String editedSlotSha() const override;

    /** As loadIntoEditedSlot, after remembering what that slot held before the edit (rememberSlotBeforeEdit). */
    [[nodiscard]] juce::String reloadIntoEditedSlot (const juce::File& packageFile) override;

    /** The fine-tune save: the active slot's plug-in written again with the edited manifest (without
        ui.html and the manifest's "ui" when dropScreen), kept as edited.orvek in the project folder or,
        with an empty folder, as a new copy in the library; recorded as built here and loaded into the
        slot; unless quiet the info text becomes "saved: " or "saved a copy: " + its name. error is
        empty on success, "nothing changed" when the new package would carry what the old one does
        (nothing is written then), else the reason. */
    void savePluginEdit (juce::String& error, juce::var manifest, bool dropScreen, const juce::File& projectFolder,
                         bool quiet);

    /** The build session this container's window edits; empty when none. */
    juce::String sessionId() const override { return editedSessionId; }

    //==================================================================================================
    // Edit sessions (EditSession.cpp): the session the window edits and what its slot held before

    /** Makes the window edit the session; empty edits none. An edit that starts from none takes the
        slot that holds the plug-in to edit: the remembered slot, else the current one. */
    void setEditedSession (const juce::String& id);
    /** Once per edit session, before the session first replaces the active slot's plug-in: keeps that
        plug-in (a marketplace release also by plug-in id and release sha), the slot's 16 host values,
        its bypass and whether the rack was still fresh. Nothing when the slot is empty. */
    void rememberSlotBeforeEdit();
    /** Whether something is remembered from before the edit session. */
    bool remembersSlotBeforeEdit() const noexcept { return slotBeforeEdit.has_value(); }
    /** Puts back what the slot held before the edit session unless it holds it already or the person
        put something else there, restores its values (those the edited copy shares keep the
        session's) and its bypass, and forgets the record. Answers the loader's text, empty when fine. */
    juce::String leaveSession();
    /** Notes the package the edited slot plays now as the one the edit session loaded. */
    void noteSessionPackage();
    /** The plug-in of the slot that holds the edited plug-in (else the current slot); null when empty. */
    std::shared_ptr<const Package> editedSlotPlugin() const;
    /** The sha of the plug-in the active slot held when the session was opened for editing. */
    juce::String editBaseSha() const { return editBase; }
    void setEditBaseSha (const juce::String& sha) { editBase = sha; }

    /** Notes the package references of the slots that belong to the account about to leave. */
    void accountWillChange (const juce::String& previousId) override;

    /** Reloads the slots that waited for the new account, keeps the ones it may use and parks the
        others until their account comes back. */
    void accountChanged (const juce::String& previousId, const juce::String& newId, Account::Cause cause) override;

    /** The process-wide account core and draft syncer this container holds. */
    AppCore& appCore() noexcept { return *sharedCore; }
    DraftSyncer& draftSyncer() noexcept { return *sharedSyncer; }

    /** Loads a plug-in of the account's library (by package sha) with the parameters reset; a sha the
        library no longer has but the package store keeps as a marketplace release loads from there.
        Otherwise "That plugin is no longer in the library folder" (also the status error text). */
    [[nodiscard]] juce::String loadLibrary (const juce::String& sha);

    /** Loads a marketplace release kept in the package store into the active slot; "That plugin is no
        longer in the library folder" when the store does not hold it. */
    [[nodiscard]] juce::String loadStoredRelease (const juce::String& pluginId, const juce::String& releaseSha,
                                                  bool resetParameters);

    /** Loads a build's package into the active slot, carrying the parameter values over by parameter id
        (limited to the new ranges; the new default where an id is new). */
    [[nodiscard]] juce::String openSessionPackage (const juce::File& file);
    /** Loads the package bytes into the active slot with the values of its parameters carried over
        by parameter id; with nothing to carry, the parameters reset only when asked. */
    [[nodiscard]] juce::String loadCarryingValues (const juce::MemoryBlock& bytes, bool resetWhenNoneCarried);

    /** Loads the slot's own plug-in again, keeping the host values: "no such slot", "no plugin in this
        slot", "This plugin was stopped: start it again first" or the loader's text. editedSlot is the
        same afterwards on every path. */
    [[nodiscard]] juce::String reloadSlot (int slotIndex);

    /** Switches slot slotIndex to another release (sha) of the plug-in it holds, from the library, the
        package store or (signed in) the service, keeping the host values. Answers exactly once with
        the loader's text, empty on success, or "That version is not known", "That version is not on
        this computer", "sign in to get that version", "That slot is gone", "It could not be fetched
        just now.", "You're offline. This needs a connection." or the takedown text. An answer from
        the service comes later, and only while the container lives. */
    void useRelease (int slotIndex, const juce::String& sha, std::function<void (juce::String)> reply);

    /** Writes real values (by parameter id) into the active slot's host parameters inside a gesture,
        limited to each parameter's range. */
    void applyCarriedValues (const std::map<int, float>& valuesById);

    /** The real value of each host parameter of the active slot's package, by parameter id. */
    void currentValuesById (std::map<int, float>& out) const;

    /** Reads the running module's saved state of a slot into bytes: asks the audio thread first and,
        when no block comes within 40 ms (250 ms at most), claims the slot and reads it itself. False
        for an index above 3, a module without state, or when the slot could not be claimed within
        1000 ms. Message thread; never holds another lock while it waits. */
    bool captureSlotState (int slotIndex, juce::MemoryBlock& bytes);

    //==================================================================================================
    // Container state (ContainerStateWriter.cpp, StateRestore.cpp, SlotRefs.cpp, SlotSnapshot.cpp)

    /** The "presets" array of the page state, one entry per slot (null or the applied preset), as
        one-line JSON; empty when no slot has an applied preset. */
    juce::String presetsForState();
    /** Fills one "SLOT" element of "CAPS" from the slot's kept data. Call under dataLock. */
    void writeCapsSlot (int slotIndex, juce::XmlElement& element);
    /** Replaces the slot's kept data by a saved "CAPS" "SLOT" (kept audio loaded again) and marks it
        restored. Takes dataLock. */
    void readCapsXml (int slotIndex, const juce::XmlElement& slotElement);

    /** Loads the active slot from a saved reference, keeping the host values; what cannot be loaded
        keeps the reference as it came so that the next save writes it back unchanged. */
    void runLoadRequest (const LoadRequest& request);
    /** Gives the active slot a missing record: words it (other account, taken down), empties the
        runtime or holds the slot, and shows the status error text. */
    void setSlotMissing (MissingPlugin record, bool emptyRuntime);
    /** Signed in, asks the service for a missing marketplace release of the active slot; the package
        is loaded into the slot that still has the same number when it arrives. */
    void lookUpMissing (const MissingPlugin& record);
    /** Opens the account's server draft of that number here (its session, pulled) and answers
        {ok, error, session}; unset, the account core's draft syncer opens it (tests set their own). */
    static std::function<void (int draft, std::function<void (const juce::var& answer)> done)> ownDraftOpener;
    /** Keeps the slots in line with the takedown list: a slot whose plug-in was taken down is held (it
        passes its dry signal and shows the takedown words); a lifted one gets its plug-in back from the
        library, the package store or the package it ran, keeping the host values. */
    void applyTakedowns();
    /** Slots that could not load their plug-in (the edited slot alone when one is set) try the library
        and the package store again; taken-down ones are left alone. True when one got its plug-in. */
    bool reloadMissing() override;

    /** Whether the slot's plug-in stays with the resident account (its store, library or own builds). */
    bool availableToAccount (int slotIndex) const;

    /** Everything that belongs to the plug-in in one slot, to put it back elsewhere unchanged. */
    struct SlotSnapshot
    {
        std::shared_ptr<const Package> package;
        std::optional<MissingPlugin> missing;
        juce::String copySha;
        juce::int32 slotNumber = 0;
        bool bypass = false;
        SlotHealth::Code stopCode = SlotHealth::fine;
        std::array<float, 16> values {};
        KeptData data;
        juce::String account;
        bool waitingForAccount = false;
        std::shared_ptr<juce::XmlElement> savedRefs;
        bool valid = false;
    };
    /** A snapshot of slot 0..3 (storage read from the running module when the plug-in keeps one);
        invalid for another index. */
    SlotSnapshot snapshotSlot (int slotIndex);

    /** Empties a slot completely: runtime, package, records, flags, number, preset, kept data. */
    void clearSlot (int slotIndex);

    /** Hands an empty runtime to the slot (destroying one still waiting) and asks for a fade-in next. */
    void emptySlotRuntime (int slotIndex);

    /** Sizes and clears the sidechain history and buffer, once per container. */
    void prepareSidechainBuffers();

    /** The active slot's package; null when empty. */
    std::shared_ptr<const Package> activePlugin() const;
    /** A slot's package; null outside 0..3 or when empty. */
    std::shared_ptr<const Package> slotPlugin (int index) const override;
    /** Bundled picture or font number index of a package with that sha loaded in any slot (its
        sounds are refused). Any thread. */
    bool findCapAsset (const juce::String& sha, int index, juce::String& mime, juce::MemoryBlock& bytes) const;
    /** A copy of the active slot's missing record, if any. */
    std::optional<MissingPlugin> activeSlotMissing() const;
    /** The host parameter of position i of the active slot; null outside 4 x 16. */
    SlotParam* activeSlotParam (int i) const;
    /** True when the active slot has a missing record or is unavailable. */
    bool activeSlotUnavailable() const;

    /** The text of a host parameter's normalised value: "-" without such a package parameter. */
    juce::String paramText (int slot, int position, float normalised) const;
    /** A real value with its unit: "1.50 kHz", "150 Hz", "0.00 ms". */
    static juce::String formatParamValue (float value, const juce::String& unit);
    /** The normalised value a text means for a host parameter; 0 without such a parameter. */
    float paramValueFromText (int slot, int position, const juce::String& text) const;

    //==================================================================================================
    // Slot selection, restart, status (message thread)

    /** Makes index the current slot when 0 <= index < slot count; false (nothing changes) otherwise. */
    bool selectSlot (int index);

    /** Switches the edited plug-in's slot (else the current slot) off or on; the rack bypass is apart. */
    void setBypass (bool on);

    /** Loads the active slot's plug-in again; "No plugin is loaded" or the loader's text. On success
        the info text becomes "started <name> again". A change message is sent either way. */
    void pluginRestart (juce::String& error);

    /** Set the status texts (StatusTexts); no change message is sent. */
    void setErrorText (const juce::String& text) override { status.setError (text); }
    void setInfoText (const juce::String& text) override { status.setInfo (text); }
    /** Copies of the status texts. */
    juce::String errorText() const { return status.error(); }
    juce::String infoText() const { return status.info(); }

    /** Keeps the page's interface state when text is a JSON object of at most 4096 characters
        (stored on one line); anything else is ignored. */
    void setUiState (const juce::String& text) { status.setUiState (text); }
    /** A copy of the page's saved interface state; empty until the page stored one. */
    juce::String savedUi() const { return status.uiState(); }

    /** Audio thread: queues a runtime for deletion by the timer. False (and nothing happens) when the
        runtime is null or the queue is full: the caller keeps it. Never frees, locks or waits. */
    bool retireRuntime (SlotRuntime* runtime) noexcept { return runtimes.retire (runtime); }

    /** The runtime waiting in a slot's pending cell; null when none. Message thread. */
    SlotRuntime* pendingRuntime (int slot) const noexcept { return runtimes.pending (slot); }

    //==================================================================================================
    // Slot health and rules (message thread)

    /** 0 for an index outside 0..3 or while a runtime with a package waits to be installed; else
        healthCode when set, else stopCode. */
    SlotHealth::Code slotHealth (int index) const;
    /** slotHealth of the active slot. */
    SlotHealth::Code activeSlotHealth() const;
    /** True when the slot has a missing record or waits for its account. Index 0..3. */
    bool slotUnavailable (int index) const override;
    /** The sha of the missing record, else of the package, else empty. Index 0..3. */
    juce::String slotSha (int index) const;
    /** Whether the package may go into a slot (slot 1 or an effect slot) of this build. When refused,
        message is set and the answer is false. */
    bool kindRefusal (bool toEffectSlot, const Package& package, juce::String& message) const;

    /** Recomputes the rack latency (setLatencySamples) and tail from the slots in use. */
    void updateLatencyAndTail();

    //==================================================================================================
    // Meters and transport for the page (message thread)

    /** Copies the meters: held peaks (taken and reset), scope, spectrum, stereo picture, loudness. */
    void takeMeterSnapshot (MeterSnapshot& out);
    /** Sets whether an editor shows the meters (the audio thread then fills the scopes and peaks); the
        value it had. */
    bool exchangeScopesOn (bool on) noexcept { return meters.scopesOn.exchange (on); }
    /** The host transport as last reported, with the position moved on while it plays. */
    TransportSnapshot transportSnapshot() const;
    /** The output-safety counters summed over the four slots. Any thread. */
    SafetyCounts safetyCounts() const;

    //==================================================================================================
    // Timer

    /** 30 Hz upkeep: publishes fresh runtimes' values to the host parameters and deletes retired
        runtimes. Message thread. */
    void timerCallback() override;

    /** Keeps each slot's export capture in step with its plug-in, moves exports along itself while no
        audio blocks run, and raises dragOutCounter when the page should hear of a change. */
    void tickExports();

    //==================================================================================================
    // The container's requests to the service (its loads; the account's are the account session's)

    /** Called on the message thread with the answer of serverRequest, only while the container lives. */
    using RequestCompletion = std::function<void (const Net::Result&)>;

    /** Runs one request on the container's one-thread pool and returns at once. The bearer token is
        sent only to addresses under the service base, and only when that base is acceptable for a
        token; otherwise the request goes without it. Header lines: extraHeaders unchanged, then
        "Content-Type" for a non-empty body, then "Authorization". No redirects are followed; the
        container's cancel group ends the request when the container goes away. The result comes
        back to the message thread; nothing is reported once the container is gone. */
    void serverRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                        const juce::MemoryBlock& body, const juce::String& contentType,
                        const juce::String& extraHeaders, int timeoutMs, juce::int64 replyCap,
                        RequestCompletion completion);

    /** Runs the job on the container's pool with its cancel group and returns at once; what the job
        returns runs on the message thread while the container lives. */
    void runOnPool (ServiceHost::PoolJob job) override;

    //==================================================================================================
    // Plug-in links: downloads, installs and look-ups (LinkInstalls.h)

    LinkInstalls& links() noexcept { return linkInstalls; }
    const LinkInstalls& links() const noexcept { return linkInstalls; }

    /** The index of the slot with that number; -1 for none or a number of 0 or less. */
    int slotIndexByNumber (int number) const;

    /** Writes into a SLOT element how the slot's plug-in is found again: the references the slot was
        restored from when it kept them, else writeLoadedPackageRefs with slotV 2 and the slot's account. */
    void writePackageRefs (juce::XmlElement& element, int slotIndex);

    /** The slot's own plug-in: embedded (package, base64) for the person's own builds and packages that
        arrived embedded, else a reference by sha with its name, version, id and marketplace plug-in. */
    void writeLoadedPackageRefs (juce::XmlElement& element, int slotIndex);

    //==================================================================================================
    // File slots and plug-in storage (FileSlots.cpp; message thread, slot indices 0-based, texts
    // empty on success)

    /** The screen's description of the slot's capabilities; void without a package declaring any. */
    juce::var capsState (int slotIndex) const;
    /** The bundled pictures and fonts of the slot's package. */
    juce::var screenAssets (int slotIndex) const;
    /** The plug-in's storage and its plug-in-wide settings. */
    juce::var storageValues (int slotIndex) const;
    /** Stores, replaces or (void value) removes one storage value. */
    juce::String capStoreSet (int slotIndex, const juce::String& key, const juce::var& value);
    /** Clears the picked file of a file slot. */
    juce::String capClear (int slotIndex, const juce::String& fileSlotId);
    /** Decodes a dropped sound on a worker and puts it into the file slot; reply gets {"ok"} or
        {"error"} later on the message thread. temporary (a file, or a folder with everything in it)
        is deleted once the sound is read, and only when it lies inside dropFolder(). */
    void loadDroppedSound (int slotIndex, const juce::String& fileSlotId, const juce::File& file,
                           std::function<void (juce::var)> reply, const juce::File& temporary);
    /** Puts a decoded sound into a file slot and reloads the plug-in. */
    juce::String putFileSound (int slotIndex, const juce::String& fileSlotId,
                               std::shared_ptr<const DecodedAudio> audio, const juce::String& name);
    /** Min/max pairs of the picked sound. */
    std::vector<float> capWaveform (int slotIndex, const juce::String& fileSlotId, int points) const;
    static juce::var pickedFileJson (const PickedFile& file);
    /** The private folder the drop handler writes dropped files' copies into (not created). */
    static juce::File dropFolder();

    /** The marketplace id under which the slot's plug-in keeps presets and plug-in-wide settings;
        empty when it has none. */
    juce::String presetKey (int slotIndex) const override;

    //==================================================================================================
    // Presets (SlotPresets.h): what the slots' plug-ins were set to and the person's saved ones

    SlotPresets& presets() noexcept { return slotPresets; }
    const SlotPresets& presets() const noexcept { return slotPresets; }
    /** The slot's number, which the presets keep their records under. */
    int slotNumber (int slotIndex) const override;

    //==================================================================================================
    // The rack (Rack.cpp; message thread, slot indices 0-based, texts empty on success)

    juce::String restoreSlot (int index, SlotSnapshot& snapshot);
    juce::String rackAdd (const juce::String& sha);
    juce::String rackRemove (int index);
    juce::String rackMove (int from, int to);
    juce::String rackBypass (int index, bool on);
    juce::String rackOpen (const juce::String& rackId);
    juce::String rackRename (const juce::String& name);
    juce::String rackDelete (const juce::String& rackId);
    juce::var rackState() const;
    /** The current rack as a rack-store record {name, kind, slots}. */
    juce::var rackRecord() const;
    void rackSave (juce::String& error, const juce::String& name, bool asNew);

    //==================================================================================================
    // Exports (Exports.cpp; message thread)

    /** The capture's description of the slot's exports; void unless the slot's package declares "export". */
    juce::var exportsState (int slotIndex) const;
    /** The .wav file to drag out of the slot's export slot, or an empty path with error set. */
    juce::String screenDragOut (int slotIndex, const juce::String& exportSlotId, const juce::String& name, juce::String& error);

    //==================================================================================================
    // The rack's slots and the container's modes, for the editor, the program and the plug-ins

    int getSlotCount() const noexcept override { return slotCount.load(); }
    /** Sets the number of slots in use (1 to 4). The rack operations use it. */
    void setSlotCount (int count) noexcept { slotCount.store (juce::jlimit (1, 4, count)); }
    int getCurrentSlot() const noexcept { return currentSlot; }
    /** The active slot: the slot a loader aims at when it aims at one, else currentSlot. */
    int activeSlotIndex() const noexcept { return editedSlot >= 0 ? editedSlot : currentSlot; }
    SlotParam* getSlotParam (int slot, int position) const { return slotParams[(size_t) slot][(size_t) position]; }
    juce::AudioProcessorValueTreeState& parameterTree() { return parameters; }

    /** Whether this is the standalone program's container. Any thread. */
    bool isStandalone() const noexcept { return standalone; }
    /** Whether the container plays an instrument: the instrument plug-in, or the standalone program
        while slot 1 holds an instrument. Any thread. */
    bool isInstrumentPlugin() const noexcept { return instrumentPlugin.load(); }
    /** True until something the person did (or a restored state) fills the rack. Any thread. */
    bool isFresh() const noexcept { return fresh.load(); }
    /** While set and the rack is fresh, blocks wait for the host's state: an instrument stays silent,
        an effect passes its input. The plug-ins set it when they are made. Any thread. */
    void setWaitForState (bool wait) noexcept { waitForState.store (wait); }
    bool waitsForState() const noexcept { return waitForState.load(); }

    /** The editor's size kept in the container state (0 by 0 when unknown). Any thread. */
    juce::Point<int> storedWindowSize() const noexcept { return { windowWidth.load(), windowHeight.load() }; }
    /** Keeps the editor's size for the container state. Any thread. */
    void setStoredWindowSize (int width, int height) noexcept
    {
        windowWidth.store (juce::jlimit (0, 8192, width));
        windowHeight.store (juce::jlimit (0, 8192, height));
    }

    /** The page's keyboard: notes played into it reach the slots with the next block. */
    juce::MidiKeyboardState& keyboard() noexcept { return keyboardState; }
    /** Whether the note was held in the last block's MIDI. Any thread. */
    bool isNoteHeld (int note) const noexcept { return midiList.isHeld (note); }
    /** Starts the input and output loudness over with the next block. */
    void resetLoudness() noexcept;

private:
    friend struct ContainerProbe;   // the tests' hooks (Tests/Container/ContainerProbe.h)

    juce::AudioProcessorParameter* slotParameter (int slotIndex, int position) const override;
    int activeSlotNumber() const override;
    LinkInstalls::Installed installPackage (int slotNumber, const juce::MemoryBlock& bytes) override;
    bool keepsInstruments() const override { return instrumentPlugin.load() || standalone; }
    void tellChange() override { sendChangeMessage(); }

    void loadByReference (const LoadRequest& request, bool foreign);
    void loadEmbedded (const LoadRequest& request, bool foreign);
    bool slotHoldsRunning (int slotIndex, const juce::String& sha) const;
    juce::String firstSlotCheckSha() const;
    void missingReleaseArrived (juce::int32 slotNumber, const MissingPlugin& record, const Net::Result& result);
    /** Asks for the account's server draft a project's embedded plug-in came from (OwnDrafts.cpp). */
    void fetchOwnDraft (const MissingPlugin& record, int draft, std::shared_ptr<juce::MemoryBlock> bytes);
    /** The draft's answer for the slot numbered slotNumber while it still misses the record's sha. */
    void ownDraftOpened (juce::int32 slotNumber, const MissingPlugin& record, std::shared_ptr<juce::MemoryBlock> bytes, int draft,
                         const juce::var& answer);
    /** Empties a slot whose plug-in belongs to an account that is no longer resident; refs is kept as
        what it waits for. */
    void parkSlot (int slotIndex, std::shared_ptr<juce::XmlElement> refs);
    /** Once the service takes this app version again, the slots that waited ask for their releases. */
    void fetchAfterUpdateBlock();

    /** Puts editedSlot back when a loader that aimed at another slot is done. */
    struct EditedSlotScope
    {
        EditedSlotScope (ContainerProcessor& p, int slot) : owner (p), saved (p.editedSlot) { p.editedSlot = slot; }
        ~EditedSlotScope() { owner.editedSlot = saved; }
        ContainerProcessor& owner;
        const juce::int32 saved;
    };

    static BusesProperties busesFor (bool instrument, bool standalone);
    juce::AudioProcessorValueTreeState::ParameterLayout makeLayout();
    void deleteObsoleteKeyFiles();
    void loadExample (bool instrument);
    juce::String failLoad (const juce::String& text);
    bool prepareKeptData (Slot& slot, SlotRuntime& runtime, const Package& package, juce::String& error);
    void setRuntimeValues (Slot& slot, SlotRuntime& runtime, const Package& package, bool resetParameters);
    void takeNewStatus (Slot& slot, const std::shared_ptr<const Package>& package);
    void followFirstSlot (const Package& package);
    void handOver (Slot& slot, std::unique_ptr<SlotRuntime> runtime);
    /** The slot that holds the edited plug-in: the one numbered editedSlotNumber, else currentSlot. */
    int editTargetSlot() const;
    /** Calls visit (parameter, position, slot index) for each of the active slot's first 16 parameters. */
    void forEachActiveParam (const std::function<void (const Package::Param&, size_t, int)>& visit) const;

    /** Empties a slot's kept plug-in data (no saved state, an empty storage object, length unknown)
        and gives it to ownerKey; its change counter grows by one. Call under dataLock. */
    void resetSlotData (Slot& slot, const juce::String& ownerKey);

    /** Cuts the kept data to a storage quota: storage keys from the first one that no longer fits,
        and engine bytes longer than the quota, are dropped. Call under dataLock. */
    void trimSlotData (Slot& slot, juce::int64 quota);

    /** Writes the runtime's values into the slot's host parameters (skipping ones the host moved,
        unless the runtime's values are forced, and ones that hold the value already), then clears its
        pushPending and the slot's resetOwed. */
    void publishSlotValues (Slot& slot, SlotRuntime& runtime);

    // audio thread (ContainerAudio.cpp): none of these locks, allocates or waits
    /** What one block hands to every slot. */
    struct AudioBlock
    {
        juce::AudioBuffer<float>* io = nullptr;    // the output bus's channels, processed in place
        int frames = 0;
        int channels = 0;                          // of io, at most 2
        bool instrument = false;
        bool hasHost = false;
        WasmDsp::HostInfo host;
        const juce::AudioBuffer<float>* sidechainSource = nullptr;
        bool sidechainDelayed = false;
    };
    void serveStateRequest (Slot& slot) noexcept;
    void captureSidechain (juce::AudioBuffer<float>& buffer) noexcept;
    void prepareMidi (juce::MidiBuffer& midi, AudioBlock& block) noexcept;
    void runSlots (AudioBlock& block) noexcept;
    bool listensToSidechain (const Slot& slot) const noexcept;
    void processSlot (Slot& slot, AudioBlock& block) noexcept;
    void tellClearedFiles (Slot& slot) noexcept;
    void runSlot (Slot& slot, AudioBlock& block) noexcept;
    bool writeDryDelay (Slot& slot, const AudioBlock& block) noexcept;
    void readDryDelay (const SlotRuntime& runtime, const AudioBlock& block, float* const* out) const noexcept;
    void fadeInAfterStop (Slot& slot, const AudioBlock& block) noexcept;
    void handOver (Slot& slot, const AudioBlock& block) noexcept;
    void pushParameters (Slot& slot, SlotRuntime& runtime) noexcept;
    void runRuntimes (Slot& slot, AudioBlock& block, bool silent) noexcept;
    void runDsp (SlotRuntime& runtime, const AudioBlock& block, float** channels, int offset, int length, bool withMidi) noexcept;
    void checkAfterRun (Slot& slot, const AudioBlock& block) noexcept;
    void stopSlot (Slot& slot, SlotHealth::Code code, int fadeIn) noexcept;

    //==================================================================================================
    // The container's data, by the thread that owns it (the lock order is in the class comment).

    const bool standalone;

    // Both threads: atomics, and objects that keep their own locks.
    std::atomic<bool> instrumentPlugin;               // follows slot 1 in the standalone program
    std::atomic<bool> fresh { true };
    std::atomic<bool> waitForState { false };
    std::atomic<juce::int64> blockCounter { 0 };      // counted by the audio thread alone
    std::atomic<bool> hostBypassActive { false };     // set around processBlockBypassed
    std::atomic<bool> outputSafetyOn { true };
    std::atomic<bool> suppressParamChanges { false }; // the container writes the host parameters itself

    // What the last host state held that this container cannot use, written back with every state;
    // and a state refused whole, written back unchanged while the rack is still fresh. Under stateKeptLock.
    juce::CriticalSection stateKeptLock;
    std::shared_ptr<const juce::XmlElement> keptState;
    juce::String keptAttributes;   // the root attributes kept as text
    juce::MemoryBlock refusedState;
    std::atomic<juce::int32> dragOutCounter { 0 };
    std::atomic<juce::int32> windowWidth { 0 }, windowHeight { 0 };   // the editor's last size, 0 unknown
    std::atomic<juce::int32> missingFetches { 0 };                    // release fetches started for missing slots
    juce::MidiKeyboardState keyboardState;
    MeterAnalysis meters;                             // fed by the audio thread; meters.scopesOn: the page shows scopes
    HostPosition hostPosition;                        // written by the audio thread
    MidiList midiList;                                // the block's MIDI; its held notes for the page
    StatusTexts status;

    // Message thread.
    juce::String editedSessionId;
    juce::String sessionPackageSha;                   // what the edit session loaded into the edited slot
    juce::String editBase;

    /** What the edited slot held before the edit session. */
    struct SlotBeforeEdit
    {
        juce::int32 slotNumber = 0;
        std::shared_ptr<const Package> package;
        juce::String pluginId, releaseSha;            // a marketplace release
        std::vector<float> values;                    // the slot's host values, in order
        bool bypass = false;
        bool wasFresh = false;
    };
    std::optional<SlotBeforeEdit> slotBeforeEdit;
    juce::int32 editedSlot = -1;                      // the slot a loader aims at, -1 the current slot
    juce::int32 editedSlotNumber = 0;
    juce::int32 nextSlotNumber = 1;
    juce::int32 currentSlot = 0;
    const float* pendingStartValues = nullptr;        // the values a loader hands to the runtime it builds
    bool crossfadeNextInstall = false;
    juce::CriticalSection dataLock;                   // guards the slots' kept data
    juce::int32 stateCaptureGiveUps = 0;
    SlotPresets slotPresets { *this };
    juce::String rackName;                            // empty while the container holds no named rack
    juce::String savedRackId;                         // the saved rack it was opened from or saved as
    std::map<int, std::shared_ptr<juce::XmlElement>> refsBeforeAccountChange;
    juce::int32 lastTakedownStamp = -1;               // the takedown list's stamp the timer saw last
    bool waitedForUpdate = false;                     // the account core refused release fetches
    double tailSeconds = 0.0;

    // Set while no block runs (prepareToPlay), read by both threads.
    double sampleRate = 48000.0;
    juce::int32 fadeSamples = 960;

    // Audio thread.
    juce::AudioBuffer<float> dryScratch, crossfadeScratch, delayedSidechain;
    SidechainCapture sidechain;
    std::array<WasmDsp::MidiEvent, MidiList::capacity> midiChunk {};   // one chunk's MIDI

    // The slots (each in its parts by thread, ContainerSlot.h), their host parameters, and the one
    // way runtimes cross between the threads.
    std::array<Slot, 4> slots;
    std::atomic<juce::int32> slotCount { 1 };         // the audio thread reads it every block
    std::array<std::array<SlotParam*, 16>, 4> slotParams {};
    juce::AudioProcessorValueTreeState parameters;
    RuntimeHandOver runtimes;

    // Work for the service on the container's pool.
    std::shared_ptr<DraftSyncer> sharedSyncer;  // fetched before the pool, released after it
    std::shared_ptr<AppCore> sharedCore;
    LinkInstalls linkInstalls { *this };
    Net::CancelGroup cancelGroup;
    std::unique_ptr<juce::ThreadPool> pool;   // one thread, "Pool": downloads and the container's own service requests

    JUCE_DECLARE_WEAK_REFERENCEABLE (ContainerProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ContainerProcessor)
};
