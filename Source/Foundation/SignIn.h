#pragma once

#include <juce_core/juce_core.h>
#include <functional>

/** The sign-in record (auth.json of the resident account, or pending-auth.json while a sign-in is
    not yet tied to an account) and the sign-out that forgets the account here.

    Every read, write and delete of the two files happens under the auth lock, so a record is never
    seen half-written within the process; across processes the files are replaced whole. The files
    are owner-only from the moment they exist. Any thread, except forgetAccount (message thread).
*/
namespace Account
{
    /** The sign-in record as the program uses it. */
    struct Auth
    {
        juce::String token;      // bearer token for the service; empty when signed out
        juce::String handle;     // at most 40 characters
        juce::String name;       // at most 80 characters
        juce::String accountId;  // of a completed sign-in; empty while pending
        bool pending = false;    // read from pending-auth.json
    };

    /** Whether the text has the form of an account token ("orvek_", then letters, digits, "_" and "-",
        under 200 characters in all): the form readAuth accepts. */
    bool isTokenForm (const juce::String& token);

    /** The process-wide lock around the sign-in files. */
    juce::CriticalSection& authLock();

    /** The resident account's auth.json when it exists, else pending-auth.json when it exists, else
        the resident account's auth.json path. */
    juce::File authFile();

    /** The current sign-in record. A missing, damaged or foreign file (made for another service base)
        reads as an empty record and is left in place; a token of the wrong form reads as empty. */
    Auth readAuth();

    /** Stores {base, token, handle, name}: in the resident account's auth.json (removing
        pending-auth.json) when the record's account id is the resident one, else in pending-auth.json.
        Answers an error text, empty on success. */
    [[nodiscard]] juce::String writeAuth (const juce::String& base, const Auth& auth);

    /** What the program around the foundation does during a sign-out; unset hooks are skipped. */
    struct SignOutHooks
    {
        std::function<void (const juce::String& base, const juce::String& token)> queueSignOut;
        // Empties the account's rows of the account store and deletes the package store's files
        // (Store::clearAccountData, PackageStore::deleteFiles).
        std::function<void()> clearAccountData;
        std::function<void()> recheckAccount;
    };

    /** Installs the hooks (message thread, at start-up). */
    void setSignOutHooks (SignOutHooks hooks);

    /** Why the last sign-out here happened, as the page shows it: "refused", "removed" or empty. */
    juce::String signedOutReason();
}

/** Why this computer signs out (forgetAccount). */
enum class SignOutReason : int
{
    signedOut = 0,       // the person signed out
    refused = 1,         // the service refused the token
    removed = 2,         // the service removed the account
    removedHere = 3      // signed out and this computer's account data removed on request
};

/** Signs out here. For signedOut and removedHere the service is told later (queueSignOut); the
    sign-in files are deleted; for removed and removedHere the account's data files are deleted and
    no account stays resident. Message thread. */
void forgetAccount (SignOutReason reason);
