#pragma once

// The tests' and benchmarks' hooks into a ContainerProcessor: each a named step that sets up or reads
// one thing the public operations do not reach. The processor names this struct its friend; nothing in
// Source/ uses it. Message thread, like the processor's own operations, unless a test runs no audio.
#include "Container/ContainerProcessor.h"

struct ContainerProbe
{
    using Processor = ContainerProcessor;

    /** Makes the container's window edit the session (as opening a draft will). */
    static void setEditedSession (Processor& p, const juce::String& id) { p.editedSessionId = id; }

    //==================================================================================================
    // One slot (index 0..3)

    /** The rack bypass of the slot. */
    static void setRackBypass (Processor& p, int slot, bool on) { p.slots[(size_t) slot].cells.bypass.store (on); }
    static bool rackBypass (const Processor& p, int slot) { return p.slots[(size_t) slot].cells.bypass.load(); }

    /** The slot's off switch (setBypass acts on the edited or current slot). */
    static void setSwitchedOff (Processor& p, int slot, bool on) { p.slots[(size_t) slot].cells.switchedOff.store (on); }
    static bool switchedOff (const Processor& p, int slot) { return p.slots[(size_t) slot].cells.switchedOff.load(); }

    /** The slot's unavailable flag (a missing record aside). */
    static void setUnavailable (Processor& p, int slot, bool on) { p.slots[(size_t) slot].cells.unavailable.store (on); }

    /** The health code the message thread set, and the stop code the audio thread set. */
    static void setHealthCode (Processor& p, int slot, SlotHealth::Code code) { p.slots[(size_t) slot].main.healthCode = code; }
    static void setStopCode (Processor& p, int slot, SlotHealth::Code code) { p.slots[(size_t) slot].cells.stopCode.store (code); }

    /** The slot's missing record and what a missing slot holds on to. */
    static void setMissing (Processor& p, int slot, std::optional<MissingPlugin> record)
    {
        auto& main = p.slots[(size_t) slot].main;
        const juce::ScopedLock sl (main.missingRecordLock);
        main.missing = std::move (record);
    }
    static void setHeldBytes (Processor& p, int slot, std::shared_ptr<juce::MemoryBlock> bytes)
    {
        auto& main = p.slots[(size_t) slot].main;
        const juce::ScopedLock sl (main.missingRecordLock);
        main.heldBytes = std::move (bytes);
    }
    static void setDraftNumber (Processor& p, int slot, int number)
    {
        auto& main = p.slots[(size_t) slot].main;
        const juce::ScopedLock sl (main.missingRecordLock);
        main.draftNumber = number;
    }
    static void setSavedRefs (Processor& p, int slot, std::shared_ptr<juce::XmlElement> refs)
    {
        auto& main = p.slots[(size_t) slot].main;
        const juce::ScopedLock sl (main.missingRecordLock);
        main.savedRefs = std::move (refs);
    }

    /** Whether the container's pool has no request left, run or waiting (their answers may still be
        on their way to the message thread). */
    static bool poolIdle (const Processor& p) { return p.pool->getNumJobs() == 0; }

    /** The slot's plug-in number (0 none). */
    static int slotNumber (const Processor& p, int slot) { return p.slots[(size_t) slot].main.number; }
    static void setSlotNumber (Processor& p, int slot, int number) { p.slots[(size_t) slot].main.number = number; }

    /** Replaces the slot's package record (the running runtime stays). */
    static void setPackage (Processor& p, int slot, std::shared_ptr<const Package> package)
    {
        p.slots[(size_t) slot].main.setPackage (std::move (package));
    }

    /** The account the slot's plug-in belongs to, whether it waits for one, and the embedded copy's sha. */
    static juce::String account (const Processor& p, int slot) { return p.slots[(size_t) slot].main.account; }
    static void setAccount (Processor& p, int slot, const juce::String& id) { p.slots[(size_t) slot].main.account = id; }
    static bool waitingForAccount (const Processor& p, int slot) { return p.slots[(size_t) slot].main.waitingForAccount; }
    static void setCopySha (Processor& p, int slot, const juce::String& sha) { p.slots[(size_t) slot].main.copySha = sha; }

    /** The slot's kept plug-in data; hold dataLock around what another thread may touch. */
    static KeptData& kept (Processor& p, int slot) { return p.slots[(size_t) slot].main.kept; }
    static const KeptData& kept (const Processor& p, int slot) { return p.slots[(size_t) slot].main.kept; }
    static juce::CriticalSection& dataLock (Processor& p) { return p.dataLock; }

    /** Loader marks: the kept data reached the module, a fade-in was asked for, the defaults still owed. */
    static bool capsLoaded (const Processor& p, int slot) { return p.slots[(size_t) slot].main.capsLoaded; }
    static bool fadeInRequested (const Processor& p, int slot) { return p.slots[(size_t) slot].main.fadeInRequested; }
    static bool resetOwed (const Processor& p, int slot) { return p.slots[(size_t) slot].main.resetOwed; }

    /** Whether the host moved parameter position of the slot since its load. */
    static bool touched (const Processor& p, int slot, int position)
    {
        return p.slots[(size_t) slot].cells.touched[(size_t) position].load();
    }
    static void setTouched (Processor& p, int slot, int position, bool on)
    {
        p.slots[(size_t) slot].cells.touched[(size_t) position].store (on);
    }

    /** The runtime the audio thread runs in the slot; null when none. */
    static const SlotRuntime* activeRuntime (const Processor& p, int slot) { return p.slots[(size_t) slot].audio.active; }
    /** The audio thread's bypass gain of the slot (1 plays the plug-in, 0 the dry signal). */
    static float bypassGain (const Processor& p, int slot) { return p.slots[(size_t) slot].audio.bypassGain; }

    /** The slot's export capture. */
    static ExportOut::Capture& exportCapture (Processor& p, int slot) { return p.slots[(size_t) slot].cells.exportCapture; }

    //==================================================================================================
    // The whole container

    /** The slot the loaders aim at (-1: the current slot). */
    static void setEditedSlot (Processor& p, int slot) { p.editedSlot = slot; }
    static int editedSlot (const Processor& p) { return p.editedSlot; }
    /** The number of the slot whose plug-in is being edited (0 none). */
    static void setEditedSlotNumber (Processor& p, int number) { p.editedSlotNumber = number; }
    /** The number the next slot to get one is given. */
    static int nextSlotNumber (const Processor& p) { return p.nextSlotNumber; }
    /** The start values a loader hands to the runtime it builds; null outside a load. */
    static const float* pendingStartValues (const Processor& p) { return p.pendingStartValues; }

    /** Marks the rack as (not) fresh. */
    static void setFresh (Processor& p, bool on) { p.fresh.store (on); }

    /** Blocks the audio thread ran; countBlock counts one more as if a block had run. */
    static juce::int64 blocksRun (const Processor& p) { return p.blockCounter.load(); }
    static void countBlock (Processor& p) { p.blockCounter.fetch_add (1); }

    /** The fade length in frames and the rate of the last prepareToPlay. */
    static int fadeSamples (const Processor& p) { return p.fadeSamples; }

    /** State reads given up because the slot could not be claimed. */
    static int stateCaptureGiveUps (const Processor& p) { return p.stateCaptureGiveUps; }
    /** Raised whenever the page should hear of a change of the exports. */
    static int dragOutCounter (const Processor& p) { return p.dragOutCounter.load(); }

    /** Whether the page shows the scopes (the meters then feed them). */
    static void setScopesOn (Processor& p, bool on) { p.meters.scopesOn.store (on); }
    /** The notes held in the last block's MIDI. */
    static int heldNoteCount (const Processor& p) { return p.midiList.heldCount(); }

    /** The rack's name and the saved rack it came from. */
    static juce::String rackName (const Processor& p) { return p.rackName; }
    static void setRackName (Processor& p, const juce::String& name) { p.rackName = name; }
    static juce::String savedRackId (const Processor& p) { return p.savedRackId; }
    static void setSavedRackId (Processor& p, const juce::String& id) { p.savedRackId = id; }

    /** The editor's last size as the state keeps it (0 unknown). */
    static int windowWidth (const Processor& p) { return p.windowWidth.load(); }
    static int windowHeight (const Processor& p) { return p.windowHeight.load(); }
    static void setWindowWidth (Processor& p, int width) { p.windowWidth.store (width); }
    static void setWindowHeight (Processor& p, int height) { p.windowHeight.store (height); }

    /** The presets applied to the slots, by slot number; hold presetsLock around them. */
    static std::map<int, SlotPresets::SlotPreset>& appliedPresets (Processor& p) { return p.slotPresets.applied; }
    static juce::CriticalSection& presetsLock (Processor& p) { return p.slotPresets.lock; }
};
