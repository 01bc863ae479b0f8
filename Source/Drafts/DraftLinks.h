#pragma once

#include <juce_core/juce_core.h>

/** How local sessions stand for the account's drafts: which session a draft number or plug-in id
    belongs to, who made a draft's last revision, the values read from drafts lists, turning a session
    into a local-only copy, and reducing two copies of one draft on this computer to one.
    Free functions; the account store and the project folders are their only state. */

/** An integer of an answer or a meta: an int, int64 or double that is finite and within ±2e9,
    truncated; else the fallback. */
int draftInt (const juce::var& value, int fallback = 0);

/** The text of a value that is a string; else empty. */
juce::String draftText (const juce::var& value);

/** The value as text when it is 1 to 40 characters of A-Z a-z 0-9 _ - (numbers as their text); else empty. */
juce::String validPluginId (const juce::var& value);

/** The latest modification time (ms) of any "*.orvek" below the folder other than original.orvek,
    links not counted; 0 when none. */
juce::int64 newestBuildTime (const juce::File& folder);

/** Whether the draft's last revision was made on this computer (and not through the connector). */
bool fromThisComputer (const juce::var& draft);

/** The open session standing for the draft number or (without a number of its own) the plug-in id;
    the newer build, then the newer "updated", wins. Empty when none. Any thread. */
juce::File findSessionForDraft (int number, const juce::String& pluginId);

/** The meta edit that turns a session into a local-only copy titled "<title> (this computer)". */
bool detachAsLocalCopy (const juce::String& title, juce::DynamicObject& meta);

/** Copies the project into a new local-only session with the meta's title + " (this computer)";
    answers its folder, or an empty File (and nothing left behind) when it could not be made. */
juce::File keepAsLocalCopy (const juce::File& folder, const juce::var& meta);

/** Whether the session holds work the service does not have: a changed content print, a build of a
    session without a draft, a conversation of its own, local-only assets or an unbuilt manifest. */
bool hasUnsentWork (const juce::File& folder, const juce::var& meta);

/** True when session a should stay rather than b: the newer build, then the newer "updated". */
bool isBetterKeeper (const juce::File& folderA, const juce::var& metaA, const juce::File& folderB, const juce::var& metaB);

/** Reduces every group of open sessions standing for one draft to one (once per account folder and
    process unless forced); answers how many sessions were removed or detached. Message thread. */
int resolveDuplicateSessions (bool force);
