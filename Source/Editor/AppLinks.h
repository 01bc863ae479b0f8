#pragma once

#include <juce_core/juce_core.h>
#include <functional>

/** What the page commands use of components that register themselves when they exist: the usage
    events' error record, the account sync and the standalone audio host. Unset, nothing is recorded,
    no sync is asked for, the audio commands answer {error: "not here"} and no "audio" event is sent.
    Set on the message thread at start-up. */
namespace AppLinks
{
    /** `UsageEvents::reportError`(error, fn, reason). */
    extern std::function<void (const juce::String& error, const juce::String& fn, const juce::String& reason)> reportError;

    /** `AppHost::handleCommand`(name, args) of the process-wide audio host (`AppHost::current`). */
    extern std::function<juce::var (const juce::String& name, const juce::Array<juce::var>& args)> appHostCommand;

    /** `AppHost::pollStatus`() of the same host: the "audio" event's payload, or void. */
    extern std::function<juce::var()> appHostPoll;

    /** Asks the account core to sync after the given delay. */
    extern std::function<void (int delayMs)> requestSync;

    /** `AppCore::fetchThumbnail`(sha) of the account core, when it exists. */
    extern std::function<void (const juce::String& sha)> fetchThumbnail;
}
