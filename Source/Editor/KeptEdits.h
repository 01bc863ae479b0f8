#pragma once

#include <juce_core/juce_core.h>
#include <optional>

/** Fine-tune edits whose write failed when they were written away (a busy project, a slot that moved
    on, a sign-out), kept in the account folder's "Kept edits" until the window meets their plug-in
    again: one file per session (or "library" for a copy) and plug-in sha. Message thread. */
namespace KeptEdits
{
    struct Edit
    {
        juce::String manifest;   // the edited manifest as JSON text
        juce::String sha;        // the plug-in the edit was made on
        juce::String session;    // the session it was made in; empty for a library copy
        bool inSession = false;
        juce::String account;    // the resident account it was made for
    };

    /** The session an edit is kept under: its session when made in one, else empty (a library copy). */
    inline juce::String keyOf (const Edit& edit) { return edit.inSession ? edit.session : juce::String(); }

    /** The file of an edit: empty when the session is not a session id or the sha no sha. */
    juce::File fileFor (const juce::String& session, const juce::String& sha);
    /** Keeps the edit (over an older one of the same key) in its account's folder; false when that
        account is no longer the resident one or the file could not be written. */
    bool keep (const Edit& edit, const juce::String& why);
    /** The kept edit of that key (keyOf), when there is one that reads back whole. */
    std::optional<Edit> find (const juce::String& session, const juce::String& sha);
    void forget (const juce::String& session, const juce::String& sha);
}
