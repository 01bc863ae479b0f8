#pragma once

#include "Container/OutputSafety.h"
#include "Container/SlotHealth.h"
#include "Container/SlotRuntime.h"
#include "Dsp/AudioDecode.h"
#include "Dsp/ExportOut.h"
#include "Packages/Package.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

/** What a slot should hold but could not load. */
struct MissingPlugin
{
    juce::String sha, name, version, id, plugin, code, message;
};

/** A sound file picked for one of a plug-in's file slots. */
struct PickedFile
{
    std::shared_ptr<const DecodedAudio> audio;
    juce::String name;
    juce::String note;                // why the plug-in did not take it, empty when it did
    juce::String key;                 // the kept-audio name
    double seconds = 0.0;
    int channels = 0;
    double sampleRate = 0.0;
    bool missing = false;             // the kept audio did not load again after a restore
};

/** The plug-in data a slot keeps across loads of the same plug-in; guarded by the container's dataLock. */
struct KeptData
{
    juce::String ownerKey;            // the package id it belongs to
    std::map<juce::String, PickedFile> pickedFiles;  // by file-slot id
    juce::MemoryBlock engineBytes;    // the module's saved state
    bool stateRestored = false;
    juce::var storage;                // an object
    juce::int64 storageLength = -1;   // -1 unknown
    juce::String stateNote;
    juce::int32 version = 0;          // change counter
};

/**
    One rack place of the container, in three parts by the thread that owns them:

    - main: the message thread's records. Other threads read only what a lock guards: package (lock),
      the missing record (missingRecordLock) and kept (the container's dataLock).
    - cells: what the two threads hand across: atomics, the answer to a state request (published by
      stateServed) and the export capture (which keeps its own locks).
    - audio: the audio thread's runtimes and fades. The message thread touches them only while it holds
      the slot's claim (cells.inUse is 2) or while no block runs (prepareToPlay, the container's end).

    Runtimes reach audio.active only through the container's RuntimeHandOver. The order in which the
    locks here nest with the container's is written once, in ContainerProcessor's class comment.
*/
struct ContainerSlot
{
    /** The message thread's part. */
    struct Main
    {
        juce::CriticalSection lock;                    // guards package
        std::shared_ptr<const Package> package;
        juce::int32 number = 0;                        // the slot's plug-in number, 0 none
        juce::CriticalSection missingRecordLock;       // guards missing, heldBytes, draftNumber, savedRefs
        std::optional<MissingPlugin> missing;
        std::shared_ptr<juce::MemoryBlock> heldBytes;  // embedded bytes of a missing plug-in
        juce::int32 draftNumber = 0;
        std::shared_ptr<juce::XmlElement> savedRefs;   // the references the slot was restored from
        juce::String copySha;                          // the package that arrived embedded
        juce::String account;                          // the account the plug-in belongs to
        bool waitingForAccount = false;
        bool fadeInRequested = false;
        std::shared_ptr<const Package> refusedPackage;
        std::shared_ptr<const Package> takenDownPackage;  // missingRecordLock: run again when the takedown lifts
        juce::int32 runtimeLatency = 0;                // the latency of the runtime last handed to the audio thread
        SlotHealth::Code healthCode = SlotHealth::fine;
        KeptData kept;                                 // dataLock
        bool capsLoaded = false;
        bool resetOwed = false;                        // the default values still have to reach the host
        juce::uint64 lastBlockSeen = 0;                // the timer's idle count
        juce::int32 idleTicks = 0;
        juce::uint64 exportBlockSeen = 0;              // the export upkeep's own idle count
        juce::int32 exportIdleTicks = 0;

        /** A copy of package, taken under lock. Any thread. */
        std::shared_ptr<const Package> packageNow() const;
        /** A copy of the missing record, taken under missingRecordLock. Any thread. */
        std::optional<MissingPlugin> missingNow() const;
        /** Replaces package under lock; the old one is released after the lock. */
        void setPackage (std::shared_ptr<const Package> newPackage);
    };

    /** What the two threads hand across. */
    struct Cells
    {
        std::array<std::atomic<float>*, 16> rawValues {};    // the host parameters' values, set once
        std::array<std::atomic<bool>, 16> touched {};         // the host moved the parameter since the load
        std::atomic<bool> unavailable { false };
        std::atomic<bool> switchedOff { false };
        std::atomic<bool> bypass { false };                   // the rack bypass
        std::atomic<SlotHealth::Code> stopCode { SlotHealth::fine };  // set by the audio thread
        std::atomic<juce::int32> stopCount { 0 };
        std::atomic<juce::int32> stateRequest { 0 };          // asked by the message thread
        std::atomic<juce::int32> stateServed { 0 };           // answered by the claim holder
        juce::int32 stateLength = -1;                         // the state read, -1 none; see stateServed
        SlotRuntime* stateFrom = nullptr;                     // the runtime it was read from
        std::atomic<juce::int32> inUse { 0 };                 // the claim: 1 audio thread, 2 message thread
        std::atomic<juce::uint32> clearedFileSlots { 0 };     // file slots emptied, for the audio thread to tell
        std::atomic<juce::uint64> nonFiniteBlocks { 0 };      // the safety's counters, for the page
        std::atomic<juce::uint64> limitedBlocks { 0 };
        ExportOut::Capture exportCapture;                     // sounds the plug-in exports
    };

    /** The audio thread's part. */
    struct Audio
    {
        SlotRuntime* active = nullptr;
        SlotRuntime* outgoing = nullptr;               // fading out, then retired
        OutputSafety safety;                           // prepared while no block runs
        juce::int32 crossfadeLeft = 0;                 // frames of the hand-over fade left
        juce::int32 fadeInLeft = 0;                    // frames of the fade-in after a stop
        float bypassGain = 1.0f;                       // 1 plays the plug-in, 0 the dry signal
    };

    juce::int32 index = 0;                                 // 0..3, set once
    const std::atomic<juce::int32>* rackSize = nullptr;    // the container's slot count
    Main main;
    Cells cells;
    Audio audio;
};
