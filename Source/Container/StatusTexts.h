#pragma once

#include <juce_core/juce_core.h>

/** The texts the page reads from the container: its status lines (an error and an information
    line) and its saved interface state. Each is guarded by its own lock; any thread. */
class StatusTexts
{
public:
    void setError (const juce::String& text);
    void setInfo (const juce::String& text);
    juce::String error() const;
    juce::String info() const;

    /** Keeps the page's interface state when text is a JSON object of at most 4096 characters
        (stored on one line); anything else is ignored. */
    void setUiState (const juce::String& text);
    /** The page's saved interface state; empty until the page stored one. */
    juce::String uiState() const;

private:
    juce::CriticalSection statusLock;
    juce::String statusError, statusInfo;
    juce::CriticalSection uiLock;
    juce::String savedUi;
};

/** Why nobody is signed in, for the page: empty while the sign-in record holds a token, else the
    reason of the last sign-out here ("refused", "removed" or empty). Message thread. */
juce::String signedOutReason();
