#pragma once

#include <juce_core/juce_core.h>

/** The session meta of a library plug-in opened for editing: whether the project edits the person's own
    plug-in or is a copy of another maker's that becomes a plug-in of the person's, which package it
    started from, and whether it still follows a draft on the service. */
namespace ProjectRecord
{
    /** What the opening knows, gathered before the meta is edited. */
    struct Opening
    {
        bool notMine = false;           // someone else's plug-in (neither built here nor the account's own)
        juce::String packageId, name, author, sha, manifestJson;   // of the package opened
        juce::String pluginBefore;      // the public plug-in id of the sha when the opening started
        juce::String pluginAfter;       // the same once the session was found or made
        juce::String handle;            // the account's handle of pluginBefore's plug-in, when it knows one
    };

    /** Brings the meta up to date for the opening (kind, the copy's origin, the base, the server links
        of a published project, the plug-in id, state "open"). Always answers true (changed). Touches
        nothing but the object, so it may run inside the store's write. */
    bool apply (juce::DynamicObject& meta, const Opening& opening);
}
