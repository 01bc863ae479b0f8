#pragma once

#include "Dsp/AudioDecode.h"

#include <juce_events/juce_events.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

/** Data that outlives a slot: plug-in-wide settings and kept audio.

    Plug-in-wide settings are the values a marketplace plug-in stores under keys that begin with
    "global:". They are shared by every instance of the plug-in in every window and process of the
    same account: one JSON file per plug-in id in the account folder's PluginStore, cached in memory
    and written after 1000 ms of quiet by a 250 ms timer. The cache is keyed by the account folder and
    the plug-in id, and every entry stays bound to the file it was read from, so a change made for one
    account is only ever written into that account's folder.

    Kept audio is decoded sound that a plug-in's state refers to, stored once in the app-data folder's
    UserFiles as an "AUDPCM02" file named by the SHA-256 of its content, trimmed to 1 GiB.

    Threads: every function may be called from any thread unless it says otherwise. One process-wide
    recursive mutex (the CapStore mutex) guards the settings cache; file locks are taken inside it,
    never the other way round. Texts are empty on success, else a plain sentence for the person.
*/
namespace CapStore
{
    /** Largest settings file that is read or changed. */
    constexpr juce::int64 maxSettingsFileBytes = 6291456;
    /** Largest kept-audio file: the header and 100 MiB of samples. */
    constexpr juce::int64 maxKeptAudioBytes = 104857624;
    /** Size of the kept-audio header. */
    constexpr int keptAudioHeaderBytes = 24;
    /** What the kept audio is trimmed to. */
    constexpr juce::int64 keptAudioLimitBytes = 1073741824;

    /** One plug-in's settings as this process sees them, bound to one settings file. */
    struct Entry
    {
        juce::var values;              // the file's values with the pending changes applied (an object)
        juce::int64 fileTime = 0;      // the file's modification time (ns) when last read or written
        juce::int64 fileSize = -2;     // its size then; -1 when there was no file; -2 before the first read
        juce::int64 jsonBytes = -1;    // byte length of values as one-line JSON; -1 when not measured
        std::vector<std::pair<juce::String, juce::var>> pending;  // unwritten changes; void removes the key
        double lastChange = 0.0;       // millisecond counter at the last change
        juce::File file;               // <account folder>/PluginStore/<id>.json, fixed when the entry was made
        juce::File lockFile;           // <account folder>/Locks/pluginstore-<id>.lock, fixed likewise
    };

    /** The 250 ms timer that writes settings left unchanged for 1000 ms; it stops itself when nothing
        waits. Made on first need; lives on the message thread. */
    class Flusher : public juce::Timer
    {
    public:
        /** Writes every entry whose last change is at least 1000 ms old. Message thread. */
        void timerCallback() override;
    };

    /** <resident account folder>/PluginStore/<id>.json (not created). */
    juce::File settingsFile (const juce::String& pluginId);

    /** A new object holding a copy of the plug-in's settings for the resident account; an empty object
        when the id breaks the id rule or nothing is stored. */
    juce::var globalSettings (const juce::String& pluginId);

    /** Sets (or, with a void value, removes) one "global:" key when the settings, written as one-line
        JSON, stay within quotaBytes. Visible at once in this process; written after 1000 ms of quiet
        when a message loop exists, at once otherwise (the write's text is then the answer).
        Texts: "plugin-wide settings need a plugin from the marketplace", "bad key", "the settings file
        is too large to change", "over this plugin's storage quota", and without a message loop those
        of the write. */
    [[nodiscard]] juce::String setGlobalSetting (const juce::String& pluginId, const juce::String& key,
                                                 const juce::var& value, int quotaBytes);

    /** Writes every pending change now, each into the file it was made for, in id order. Failed writes
        stay pending. */
    void flushAll();

    /** The same as flushAll; run once more by a static destructor at process exit. */
    void flushAtExit();

    /** Flushes every pending change into its own account's file, then forgets the cached settings of
        every account but the resident one. Message thread (told by the account listener that the
        first container registers). */
    void accountChanged();

    /** A container starts using plug-in-wide settings: the first one registers the account listener.
        Message thread. */
    void containerOpened();

    /** A container is going: after the last one every pending change is written, the flusher is
        deleted and the account listener removed. Message thread. */
    void containerClosed();

    /** <app data folder>/UserFiles (not created). */
    juce::File keptAudioFolder();

    /** True for exactly 64 characters of "0123456789abcdef". */
    bool isKeptAudioName (const juce::String& name);

    /** The bytes of the kept-audio file of the audio: the 24-byte header, then the samples. */
    juce::MemoryBlock keptAudioBytes (const DecodedAudio& audio);

    /** Stores the audio once under the SHA-256 of its file and answers that name; keeping the same sound
        again only marks it used. Empty with error "nothing to keep" (no usable audio) or "could not keep
        the file in the app's folder". After a new file the folder is trimmed to 1 GiB, never deleting
        the new one. */
    juce::String keepAudio (const DecodedAudio& audio, juce::String& error);

    /** The kept sound of that name, marked as recently used; null when it is missing or any check
        fails (digest, magic, channels, frames, rate, size). Non-finite samples load as 0. */
    std::shared_ptr<const DecodedAudio> loadKeptAudio (const juce::String& name);

    /** Deletes the oldest "*.pcm" files of UserFiles that do not fit in limit bytes (newest kept first),
        never the one named keep. Answers how many were deleted. */
    int trimKeptAudio (juce::int64 limit, const juce::String& keep);

    /** Writes the bytes to a private temporary sibling and moves it over the file (the parent folder
        made and made private first). False, with the temporary removed, when a step fails. */
    [[nodiscard]] bool writeAtomically (const juce::File& file, const void* bytes, size_t length);

    /** The values of a settings file: its "global:" members with valid keys, else an empty object. */
    juce::var readSettingsFile (const juce::File& file);

    /** Bytes one member adds inside a one-line JSON object, without separator. */
    juce::int64 memberBytes (const juce::String& key, const juce::var& value);

    /** Bytes between two members of a one-line JSON object (measured once). */
    juce::int64 separatorBytes();

    /** The one-line JSON writer the files and the quota share (at most 15 decimals). */
    juce::String toJson (const juce::var& value);
}
