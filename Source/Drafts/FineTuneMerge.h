#pragma once

#include <juce_core/juce_core.h>

/** The person's fine-tune edits (the plug-in name, screen edits, knob placement, control and choice
    names of manifest.json) put back on a newer version, by a three-way merge against the version last
    taken from the service (.orvek-base.json); and the backup of a project's source files around a
    rebase. Pure functions apart from the backup's files; any thread. */

/** One-line JSON texts equal. */
bool jsonEqual (const juce::var& a, const juce::var& b);

/** Objects and arrays copied through a JSON write and read; other values as they are. */
juce::var deepCopy (const juce::var& value);

/** The item of "params" whose "id" is id; void when none. */
juce::var paramById (const juce::var& manifest, const juce::String& id);

/** Three-way merge of one value: an unchanged mine takes theirs, objects merge key by key, else mine wins. */
juce::var mergeEdits (const juce::var& base, const juce::var& mine, const juce::var& theirs);

/** The newer manifest with the edits of mine (against base) put back; what could not be put back is
    added to notApplied. */
juce::var reapplyFineTune (const juce::var& base, const juce::var& mine, const juce::var& newer, juce::StringArray& notApplied);

/** Copies dsp.cpp, manifest.json and ui.html of the project and of its plug-in folder to .backup
    (remade); answers the relative paths copied. */
juce::StringArray backupProjectFiles (const juce::File& folder);

/** Puts the backed-up copies back (only the file names in filter, when it is not empty). */
void restoreProjectFiles (const juce::File& folder, const juce::StringArray& copied, const juce::StringArray& filter);
