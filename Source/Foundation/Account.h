#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>

/** The folder every stored file of the program lives under: "orvek" in the user's data home
    ($XDG_DATA_HOME, else ~/.local/share). It may not exist yet. Any thread. */
juce::File appDataFolder();

/** The resident account's plug-in library folder: Account::folder()/Plugins (the placeholder path's
    child while no account is resident). Not created by this call. Any thread. */
juce::File pluginsFolder();

/** The resident account: the one service account whose folder every window and process of the
    program reads and writes, shared between processes through accounts/resident.

    The folder functions and currentId read the resident id through a process-wide cache under the
    account lock; they may be called from any thread, and a change made by another process shows at
    most 250 ms later. setResident, refresh, the listener list and notifyChanged belong to the message
    thread: listeners are called without any lock held.
*/
namespace Account
{
    /** Why the resident account changed (the cause handed to accountChanged). */
    enum Cause : int
    {
        signedIn = 0,        // a sign-in was approved and its account became resident
        signedOut = 1,       // the account was signed out and removed here
        moveFinished = 2,    // an interrupted move of the old layout was finished at start-up
        changedElsewhere = 3 // another window or process changed the resident account
    };

    /** Told before and after the resident account changes. Message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Before a change made here; after the fact for a change found by refresh. */
        virtual void accountWillChange (const juce::String& previousId) = 0;

        /** After the resident account changed from previousId to newId. */
        virtual void accountChanged (const juce::String& previousId, const juce::String& newId, Cause cause) = 0;
    };

    /** The path used as the account folder while no account is resident; nothing can exist under it. */
    inline constexpr const char* noAccountFolder = "/dev/null/orvek-no-account";

    /** accounts/<id> in the app-data folder for the resident account, else the placeholder path.
        Not created by this call. */
    juce::File folder();

    /** Locks inside folder(). Not created by this call. */
    juce::File locksFolder();

    /** accounts/pending-auth.json: the sign-in record not yet tied to an account. */
    juce::File pendingAuthFile();

    /** True for 36 characters: "-" at 8, 13, 18 and 23 and lowercase hexadecimal digits elsewhere. */
    bool isValidId (const juce::String& text);

    /** The resident account id, empty when none. */
    juce::String currentId();

    /** Whether an account is resident. */
    bool hasAccount();

    /** How many resident-account changes this process has seen. */
    uint32_t changeCount();

    /** Makes the account (or none, for the empty text) resident and tells the listeners.
        An invalid id is ignored; the current id changes nothing and tells nobody. When
        accounts/resident cannot be written, this process keeps the old account (as every other
        process does), accountChanged is not called, and a diagnostic line says so. */
    void setResident (const juce::String& id, Cause cause);

    /** Notices a change of the resident account made by another window or process and tells the
        listeners (accountWillChange, then accountChanged with cause changedElsewhere). */
    void refresh();

    /** Appends a listener; a null pointer is ignored. */
    void addListener (Listener* listener);

    /** Removes every occurrence of the listener; safe while listeners are being told. */
    void removeListener (Listener* listener);

    /** Calls accountChanged on every listener still registered, in order of registration. */
    void notifyChanged (const juce::String& previousId, const juce::String& newId, Cause cause);
}
