#pragma once

#include <juce_core/juce_core.h>

/** How the files of a draft project are named inside a snapshot: the plain names that travel as they
are, the escaped form ("enc-" ...) for every other name, and the kinds of file a snapshot carries.
The rules keep stored names portable between computers (case-insensitive and Windows file systems),
so they are stricter than Linux needs. Pure text functions: any thread. */
/** 1 to 63 characters of letters, digits, space, ".", "_" and "-", a letter or digit first, no "..",
    not ending in a space or ".", not a reserved device name. */
bool isPlainStoredName (const juce::String& name);

/** The text before the first "." in lower case is con, prn, aux, nul, or com1-9 / lpt1-9. */
bool isReservedDeviceName (const juce::String& name);

/** manifest.json, dsp.cpp, ui.html, status.json, or a name ending in .cpp, .h or .orvek. */
bool isProjectFileKind (const juce::String& name);

/** A plain stored name of a project file kind that is not original.orvek (any case). */
bool isStorableProjectFileName (const juce::String& name);

/** The name ends in ".orvek". */
bool isPackageFileName (const juce::String& name);

/** A path below an assets folder that a package may carry: a valid asset name of a known kind
    (case-sensitive extension) whose parts neither end in a space or "." nor are device names. */
bool isStorableAssetPath (const juce::String& path);

/** The stored form of a file or folder name: the name itself when plain and not starting with
    "enc-", else "enc-" + escaped body + extension. Empty when the name cannot be stored. */
juce::String encodeStoredName (const juce::String& name, bool isFile);

/** The name behind a stored form; empty unless the stored text is the one stored form of a safe
    name. */
juce::String decodeStoredName (const juce::String& stored, bool isFile);
