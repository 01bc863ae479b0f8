#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

/** The process-wide takedown list of the current service base: plug-in ids the service has blocked
    as a whole, and package hashes taken down release by release under their plug-in id. Kept per
    service base in appDataFolder()/takedowns.json ("-" for an empty base), so it outlives sign-outs.
    Every operation takes the list's own lock, so any thread may call them. */
namespace Takedowns
{
    /** Loads the key's section when the key changed or nothing was loaded yet. */
    void reload (const juce::String& key);

    /** Changes whenever the list was reloaded or changed; pollers compare it with the last value.
        0 while nothing was read yet: the first question (isTakenDown, applyPluginEntries) reads the
        section of the service base in use, and reload (the account check) reads its own. */
    int32_t changeStamp();

    /** The plug-in id is blocked, or the hash is listed under that id or under any id. */
    bool isTakenDown (const juce::String& hash, const juce::String& pluginId);

    /** Whether the list holds nothing at all: no blocked plug-in, no release. */
    bool isEmpty();

    /** Takes the takedowns of a sync answer's plug-in entries ({publicId, removed, blocked,
        takenDown: [hash...]}); saves and bumps the stamp when something changed. */
    bool applyPluginEntries (const juce::var& entries);

    /** appDataFolder()/takedowns.json. */
    juce::File file();
}
