#pragma once

#include <juce_core/juce_core.h>

/** Brings the project kept with a release (the service's source archive) back into a project folder.
    The zip is outside input: it must be one exact zip whose files all pass strict name, size and
    content rules before anything is written. Runs where the caller holds the session's work lock (the
    completion of the source-archive request, message thread). */

/** Checks the kept project and writes its files into the folder. Answers the number of files written,
    or -1 with error set. Every refusal before the writing leaves the folder untouched; a failed write
    leaves the files written before it in place. */
int checkKeptProject (const juce::MemoryBlock& zip, const juce::File& projectFolder, juce::String& error);
