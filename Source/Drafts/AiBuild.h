#pragma once

#include <juce_core/juce_core.h>

/** A build of the service's AI for one session. So far: the notes the app adds to a person's message
    before it goes to the AI (which kind of plug-in, which look, which screen parts were fine-tuned by
    hand). The notes are English text addressed to the AI; their wording is part of the system. */
class AiBuild
{
public:
    /** Stores the session's first look choice ("fit", "surprise" or a direction's id or name; the choice
        arrives trimmed, lower-cased and cut to 40 characters) and answers the look note, which goes with
        every message until the session folder holds ui.html. A "surprise" picks a direction and
        rotates directions-recent.json in the account folder. Empty for a folder that is no session
        folder or when no look is chosen. Message thread or the page bridge. */
    static juce::String lookNote (const juce::File& sessionFolder, const juce::String& choice, const juce::String& message);

    /** The note for a new session without a package whose kind (effect or instrument) is still open;
        empty otherwise. Any thread. */
    static juce::String kindNote (const juce::File& sessionFolder);

    /** The note listing what the person changed on the screen by hand, at most 1200 characters of named
        parts; empty when the summary is no object or lists nothing. Any thread. */
    static juce::String fineTuneNote (const juce::var& summary);
};
