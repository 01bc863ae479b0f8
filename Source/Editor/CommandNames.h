#pragma once

#include <juce_core/juce_core.h>

/** The page command protocol as declared: the names the command families register with their
    handlers (CommandFamilies.h) and the names still to come. Built on first use; any thread. */
namespace CommandNames
{
    /** Every page command name: the registered ones and the ones still to come, sorted. */
    const juce::StringArray& commandNames();

    /** The names the page may call that this version does not answer yet. */
    const juce::StringArray& namesToCome();
    bool isToCome (const juce::String& name);

    /** Commands that run while the account is signed out. */
    const juce::StringArray& signedOutCommands();

    /** The commands the standalone audio engine answers. */
    const juce::StringArray& standaloneAudioNames();

    /** Whether a call may run signed out: a signed-out command, or one whose registration allows
        these arguments ("setSetting" with a first argument of "marketplace", "look", "uiSafeMode",
        "usage" or "errors"). */
    bool allowedSignedOut (const juce::String& name, const juce::Array<juce::var>& args);

    /** The answer to a name still to come. */
    juce::var notHereAnswer();

    /** The declared protocol as JSON text for the page's tests: {names, toCome, signedOut}. */
    juce::String declaredJson();
}
