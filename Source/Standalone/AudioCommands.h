#pragma once

#include <juce_core/juce_core.h>

/** The page commands of the standalone audio, as the page host's dispatcher registers them: each is
    handed to AppHost::current unchanged, or answered {error: "not here"} when there is no engine
    (the plug-ins). Message thread only. */
namespace AudioCommands
{
    /** "audioState", "audioSet", "audioSource", "audioPlay", "micSettings", "titleAreas". */
    const juce::StringArray& names();

    /** One command's answer; the command need not be one of names() (the engine then answers
        "no such native"). */
    juce::var run (const juce::String& name, const juce::Array<juce::var>& arguments);

    /** The periodic "audio" event payload: AppHost::pollStatus, or void without an engine. */
    juce::var poll();

    /** Hands run and poll to the page's bridge (AppLinks), or takes them back. The standalone
        program calls it at start-up and shut-down. */
    void registerWithPage (bool on);
}
