#pragma once

#include <juce_core/juce_core.h>

/** Small anonymous usage and error events in one process-wide queue (at most 50, oldest dropped),
    sent by the account core (AppCore::sendEvents) in batches of at most 20, at most once a minute.
    "usage" (on unless "off") allows usage events, "errors" (off unless "on") error events. An event is
    {kind, props}: props hold only booleans, whole numbers and short identifier-like texts, never
    anything of the person's work. Signed out, a batch carries the anonymous id kept in the app-data
    folder's "usage-id". Any thread, except countDay and the batch (message thread). */
namespace UsageEvents
{
    /** Queues a usage event; nothing for "app_error" or while "usage" is off. */
    void record (const juce::String& kind, const juce::var& props);

    /** Queues the error event "app_error" while "errors" is on, at most once a minute for the same
        error, fn and reason. */
    void reportError (const juce::String& error, const juce::String& fn, const juce::String& reason);

    /** Reports "sync_failed" on exactly the third failure in a row with a status of 500 or more. */
    void syncFailed (int status, int failuresInRow);

    /** The usage day: "app_open" once per UTC day and app version, "update_done" after the version
        changed. Message thread. */
    void countDay();

    bool usageEnabled();
    bool errorsEnabled();

    /** Drops the queued events the settings no longer allow. */
    void settingsChanged();

    /** "too_slow", "crashed", "invalid_audio", "too_loud", "dc"; "other" for anything else. */
    juce::String errorKindName (int kind);

    /** The event {kind, props} with props cleaned as above (doubles rounded half away from zero). */
    juce::var makeEvent (const juce::String& kind, const juce::var& props);

    /** Takes up to max events from the queue's front as the batch text: {"events": [...]}, with
        "anon": the usage id when not signed in; empty when none was queued. */
    juce::String takeBatch (bool signedIn, int max);

    /** The anonymous id, made and stored when the file holds none that is valid. */
    juce::String usageId();

    int queuedCount();
    /** Empties the queue and the repeat guard. */
    void clear();

    /** "standalone", or in a plug-in the host's kind ("ableton", "reaper", ... "other"). */
    juce::String hostKind();
    /** The system's version as digits and dots, two parts ("11.0"); "0.0" when its name has none
        (Linux, named without a number). */
    juce::String osVersion();
    /** osVersion's rule on a system name. */
    juce::String versionOfSystemName (const juce::String& name);
}
