#pragma once

#include <juce_core/juce_core.h>

/** The fixed tables of the page command protocol. Built on first use; any thread. */
namespace CommandNames
{
    /** Every page command name, in the order of the command table. */
    const juce::StringArray& commandNames();

    /** Commands that run while the account is signed out. */
    const juce::StringArray& signedOutCommands();

    /** The six commands the standalone audio engine answers. */
    const juce::StringArray& standaloneAudioNames();

    /** Whether a call may run signed out: a signed-out command, or "setSetting" whose first
        argument, as text, is one of "marketplace", "look", "uiSafeMode", "usage", "errors". */
    bool allowedSignedOut (const juce::String& name, const juce::Array<juce::var>& args);
}
