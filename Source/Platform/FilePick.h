#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Platform
{
    /** Called once with the chosen file, or an empty file when the chooser was cancelled. */
    using PickDone = std::function<void (const juce::File& chosen)>;

    /** Opens the system's file chooser for one sound (wav, flac or mp3) for an owner (a window): at
        most one chooser per owner; false, and done is never called, while that owner's is open.
        Message thread. */
    bool pickSoundFile (const void* owner, PickDone done);

    /** Called once with the chosen files, none when the chooser was cancelled. */
    using PicksDone = std::function<void (const juce::Array<juce::File>& chosen)>;

    /** Opens the system's chooser for several files of the patterns ("*.wav;*.png"), under the same
        one-per-owner rule as pickSoundFile; tests' pickers answer with at most the first file. */
    bool pickFiles (const void* owner, const juce::String& title, const juce::String& patterns, PicksDone done);

    /** Whether the owner's chooser is open. */
    bool isPickOpen (const void* owner);

    /** Choosers opened from now on call this instead of showing a window (tests); empty restores the
        system's. The picker calls done once, at once or later, on the message thread. */
    void setFilePickerForTests (std::function<void (PickDone done)> picker);
}
