#pragma once

#include "Packages/Capabilities.h"
#include "Packages/PackageAssets.h"

#include <memory>
#include <utility>
#include <vector>

/** One plug-in in memory: its identity, parameters, presets, capabilities, DSP module, screen and
    assets. Made once by Manifest::parse and completed by PackageReader::readPackage, then only ever
    shared as std::shared_ptr<const Package>; being immutable, it may be read from any thread. */
struct Package
{
    /** What a parameter's value goes through on its way to the DSP. */
    enum class Transform { none, dbToGain };

    /** The manifest's word for a transform: "none" or "dbToGain". */
    static juce::String transformName (Transform transform);

    /** One parameter of the plug-in. */
    struct Param
    {
        juce::int32 id = 0;                 // 0 to 255; the number the DSP and the presets use
        juce::String name;                  // 1 to 24 characters
        juce::String unit;                  // at most 8 characters
        Transform transform = Transform::none;
        float min = 0.0f;
        float max = 1.0f;
        float defaultValue = 0.0f;
        float skew = 1.0f;
        std::vector<juce::String> labels;   // empty, or 2 to 32 labels: the parameter is then a choice

        /** The value handed to the DSP for x in the parameter's own range: a choice becomes a whole
            label index, "dbToGain" turns decibels into a linear gain (0 at -100 dB and below).
            Never allocates or locks: safe on the audio thread. */
        float engineValue (float x) const noexcept;
    };

    /** A preset the plug-in ships; values are (parameter id, value) in parameter order. */
    struct Preset
    {
        juce::String name;
        std::vector<std::pair<juce::int32, double>> values;
    };

    /** One bundled file under "assets/". */
    struct Asset
    {
        juce::String name;                                 // the name under "assets/"
        AssetKind kind = AssetKind::none;
        std::shared_ptr<const juce::MemoryBlock> bytes;    // shared with the reader, never copied
        PackageAssets::Info info;
    };

    std::vector<Preset> presets;
    Capabilities capabilities;
    std::vector<Asset> assets;     // the listed sounds in listed order, then the images, then the fonts
    juce::String id;
    juce::String name;
    juce::String author;
    juce::String version;
    juce::int32 tier = 1;
    bool isInstrument = false;
    juce::int32 latency = 0;       // samples
    double tail = 0.0;             // seconds the plug-in keeps sounding after its input stops
    std::vector<Param> params;
    juce::MemoryBlock packageBytes;
    juce::MemoryBlock moduleBytes;
    juce::String uiHtml;           // empty when the plug-in has no screen
    juce::String sha;              // SHA-256 of packageBytes, 64 lower-case hex characters
    juce::String manifestJson;     // the normalised manifest, one line of JSON

    /** One starting value per parameter, in parameter order: the defaults, replaced by the preset's
        finite values when a preset is given (null means the app's own "init" preset), clamped to
        each range, choices rounded to whole numbers. */
    std::vector<float> initialValues (const Preset* preset) const;

    /** {"sound", "controls"}: SHA-256 prints (64 lower-case hex characters) of the module with the
        bundled sounds, and of the parameter definitions. They stay the same when only names or
        pictures change. Void when the package has no module bytes. */
    juce::var fingerprints() const;
};

/** An asset's bytes, or a process-wide empty block (made once, lives until exit) when it has none.
    Safe on any thread. */
const juce::MemoryBlock& packageEntryBytes (const Package::Asset& asset);
