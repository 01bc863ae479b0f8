#pragma once

#include <juce_core/juce_core.h>
#include <string>

/** Content prints kept per session folder, each under the stamp of the folder tree it was made from,
    so that an unchanged project is known again from one read of each folder and one stat per entry:
    no listing rules run and no file is hashed. Process-wide, one lock; any thread. */
namespace KeptPrints
{
    /** What a content print reads of the folder: every folder the listings open (the session folder,
        its folders and theirs, and the folders inside a subfolder's assets folder), each entry by name
        and kind; a plain file also with its size, modification and change times and file number, a
        link with its own record and the kind it points at. Hidden files count by name only and hidden
        folders are not opened. Empty when a folder cannot be read or there are more than 4000 entries.
        settled is false when a file changed less than 3 s ago (a second change within the file
        system's time step would then leave the same stamp). */
    std::string stampOf (const juce::File& sessionFolder, bool& settled);

    /** The print kept for the folder under exactly this key; empty when there is none. */
    juce::String find (const juce::File& sessionFolder, const std::string& key);

    /** Keeps the print for the folder under the key, in place of the folder's last one. */
    void keep (const juce::File& sessionFolder, const std::string& key, const juce::String& print);
}
