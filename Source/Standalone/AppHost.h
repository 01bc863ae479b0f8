#pragma once

#include <juce_core/juce_core.h>

/** What the page's bridge may ask of the standalone audio engine. Exactly one engine may be the
    process's host at a time (`current`); the plug-ins have none. Message thread only. */
class AppHost
{
public:
    virtual ~AppHost() = default;

    /** Answers one audio page command ("audioState", "audioSet", "audioSource", "audioPlay",
        "micSettings", "titleAreas"); refusals come back inside the answer, nothing is thrown. */
    virtual juce::var handleCommand (const juce::String& name, const juce::Array<juce::var>& arguments) = 0;

    /** The payload of the page's "audio" event, or void when nothing changed; called on every editor
        tick, it looks only on every third call. */
    virtual juce::var pollStatus() = 0;

    /** The running engine, or null (plug-ins, before start-up, after shut-down). */
    static AppHost* current;
};
