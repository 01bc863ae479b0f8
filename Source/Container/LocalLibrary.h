#pragma once

#include "Packages/Package.h"

#include <memory>
#include <vector>

/** One plug-in of the account's library as it is on this computer. */
struct LibraryItem
{
    juce::File file;
    std::shared_ptr<const Package> package;
    bool hidden = false;
};

/** The library's plug-ins that are really there: one item per library row whose file lies in the
    Plugins folder and reads into a package with the row's sha, in the library's order (file name
    regardless of case, then sha). Rows that fail are left out. Any thread. A file is read and checked
    again only when its path, size or modification time changed since the last scan. */
std::vector<LibraryItem> scanLibrary();

/** Whether version a is older than b: the first three dot-separated parts compared as whole numbers
    (leading digits; none, or a missing part, counts as 0). Later parts are ignored. */
bool versionLess (const juce::String& a, const juce::String& b);

/** The file name a package gets in the Plugins folder: the name cut to A-Z a-z 0-9 blank - _
    (trimmed, "plugin" when nothing is left), " (", the first 8 characters of the sha, ")", ".orvek". */
juce::String libraryFileName (const juce::String& name, const juce::String& sha);

/** Puts the package file into the Plugins folder, or finds the library's copy already there; answers
    the file name inside Plugins, empty on failure. A different file already under that name is never
    overwritten: the new one gets a numbered name. The caller adds the name to the library. When the
    bytes are the packageBytes of read, a file written here is taken by the next scans as read, without
    reading it again, for as long as it stays that file. */
juce::String storeInLibraryFolder (const juce::MemoryBlock& bytes, const juce::String& name, const juce::String& sha,
                                   const std::shared_ptr<const Package>& read = nullptr);

/** storeInLibraryFolder, then Store::addToLibrary; true when both succeeded. */
bool addPackageToLibrary (const juce::MemoryBlock& bytes, const juce::String& name, const juce::String& sha);

/** Keeps a freshly built package in the library unless it is a marketplace release or already there.
    The package is released in every case. */
void keepInLibrary (std::shared_ptr<const Package> package);

/** Removes the library row and deletes the file, but only a file directly inside the Plugins folder
    (never a link). True when the row was removed or the file deleted. */
bool deleteLibraryFile (const juce::String& sha, const juce::File& file);

/** Hides every library copy of the package's plug-in but the newest; then drops the oldest hidden
    copies while they take more than 1 GiB. Answers how many entries it newly hid. */
int hideOlderLibraryCopies (const Package& package);

/** Empty when the person may edit the plug-in with that sha, else the use-only refusal text. */
juce::String editRefusal (const juce::String& sha);

/** Whether the package is the person's own. */
bool canKeepEditing (const juce::String& sha);

/** The bytes of a package file in one of the account's session folders (or their direct subfolders)
    whose SHA-256 is sha; empty when none is found within the search bound. */
juce::MemoryBlock findSessionPackageBySha (const juce::String& sha);

/** Whether one of the account's build sessions holds the same package (bounded search). */
bool isOwnSessionBuild (const juce::MemoryBlock& bytes);

/** A print of the package's entries that does not change when the zip is written again with other
    compression or order; empty for bytes that are not a valid package. */
juce::String contentPrint (const juce::MemoryBlock& bytes);

/** The server draft number of the build session that made the package, 0 when none is known.
    Positive answers are cached for the process. Any thread. */
int draftIdForPackage (const juce::String& sha, const juce::String& packageId);

/** The package store's kept marketplace release with that sha, empty unless its bytes match it. */
juce::MemoryBlock readStoredPackageBySha (const juce::String& sha);

/** Deletes the versioned package copies ("<name>-<8 hex>.orvek" whose content hash begins with those
    8 characters) of a session's project folder; answers how many it deleted. */
int removeStaleProjectCopies (const juce::File& projectFolder);

/** Gives the account core its library steps (store in the Plugins folder, hide older copies, find
    by sha, keep); once per process. */
void installAccountLibraryHooks();
