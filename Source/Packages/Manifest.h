#pragma once

#include "Packages/Package.h"

/** The one-line cleaning of a short text from a manifest, the page or the service: text-direction and
    zero-width marks dropped, each run of spaces and control characters made one space (none at the
    ends), then, when maxLength is above 0, cut to that many code points with trailing white space
    removed. Never fails; safe on any thread. */
juce::String cleanLine (const juce::String& text, int maxLength);

/** Reading "manifest.json" against the rest of a package. Pure functions, safe on any thread. */
namespace Manifest
{
    /** The assets of a package in zip order: (name under "assets/", bytes shared with the reader). */
    using AssetList = std::vector<std::pair<juce::String, std::shared_ptr<const juce::MemoryBlock>>>;

    /** Validates the manifest text with the module size, the screen and the assets (null stands for
        none) and builds the Package with its normalised manifest; the module bytes, package bytes and
        sha are left for the reader to add. On failure answers null with error set to the first rule
        that failed (naming the key, often with an example). */
    std::shared_ptr<Package> parse (const juce::String& manifestText, juce::int64 moduleSize, bool hasScreen,
                                    const juce::String& screenText, juce::String& error, const AssetList* assets);

    /** A free-form JSON value with every text cleaned by cleanLine (maxLength), arrays cut to 256
        items, objects keeping only properties whose names need no cleaning, and nothing deeper than
        nine levels (void there). */
    juce::var cleanValue (const juce::var& value, int maxLength, int depth);
}
