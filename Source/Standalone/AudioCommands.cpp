/*
 * Forwards the page's audio commands and status polls to the engine. AppHost::current is looked up
 * on each call, so the registered functions also work while there is no engine.
 */
#include "Standalone/AudioCommands.h"
#include "Standalone/AppHost.h"
#include "Editor/AppLinks.h"

namespace AudioCommands
{
const juce::StringArray& names()
{
    static const juce::StringArray list { "audioState", "audioSet", "audioSource", "audioPlay", "micSettings", "titleAreas" };
    return list;
}

juce::var run (const juce::String& name, const juce::Array<juce::var>& arguments)
{
    if (auto* host = AppHost::current)
        return host->handleCommand (name, arguments);
    // The returned var holds a counted reference, which frees the object with its last user.
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("error", "not here");
    return juce::var (answer);
}

juce::var poll()
{
    if (auto* host = AppHost::current)
        return host->pollStatus();
    return {};
}

void registerWithPage (bool on)
{
    // Clearing both slots first means that off simply stops here.
    AppLinks::appHostCommand = nullptr;
    AppLinks::appHostPoll = nullptr;
    if (on)
    {
        AppLinks::appHostCommand = run;
        AppLinks::appHostPoll = poll;
    }
}
}
