#pragma once

#include "Packages/PackageAssets.h"
#include <juce_core/juce_core.h>
#include <vector>

/** What a plug-in declared it needs from the container beyond pure DSP and parameters: bundled
    assets, file slots, dropped sounds, a small store, a sidechain, MIDI input and exported audio.
    Nothing undeclared is granted. A plain value; once inside a Package it is never changed and may
    be read from any thread. */
struct Capabilities
{
    /** A sound file the person can give the plug-in. */
    struct FileSlot
    {
        juce::String id;          // 1 to 24 of a-z 0-9 _, unique within the plug-in
        juce::String kind;        // always "audio"
        juce::String label;       // shown to the person; the id when not given
        double maxSeconds = 600;  // above 0 and at most 600
    };

    /** A place the plug-in exports audio to. */
    struct ExportSlot
    {
        juce::String id;    // 1 to 24 of a-z 0-9 _, unique
        juce::String name;  // the id when not given
    };

    bool hasAssets = false;
    bool hasFiles = false;
    bool hasStorage = false;
    std::vector<juce::String> audio;
    std::vector<juce::String> images;
    std::vector<juce::String> fonts;
    std::vector<FileSlot> fileSlots;
    bool fileDrop = false;
    juce::int32 storageBytes = 0;
    bool sidechain = false;
    bool midiIn = false;
    juce::String sidechainLabel;
    bool hasExport = false;
    std::vector<ExportSlot> exportSlots;
    double exportSeconds = 0;

    /** Reads the manifest's "capabilities" strictly into out (reset first). Answers empty on success
        (also when the manifest has none), else the message naming the key or rule that failed; keys
        this build does not know are refused as needing a newer app. */
    [[nodiscard]] static juce::String parse (const juce::var& manifest, Capabilities& out);

    /** The record as the "capabilities" object of a normalised manifest. */
    juce::var toVar() const;

    /** The kind of list that holds the name (exact comparison, audio first); none when unlisted. */
    AssetKind assetKind (const juce::String& name) const;

    /** The index of the file slot with exactly that id; -1 when none. */
    int findFileSlot (const juce::String& id) const;

    /** True for a key of 1 to 64 characters of a-z, 0-9, ":", "_" and "-" (plug-in storage keys). */
    static bool isValidStorageKey (const juce::String& key);
};
