#pragma once

#include <juce_core/juce_core.h>
#include <vector>

/** Sign-outs still to be told to the service: one record file per token in the app-data folder's
    "signouts", owner-only from the first byte, sent by the account core (AppCore::sendQueuedSignOuts)
    until the service confirms. The records belong to the computer, not to an account: whichever
    process runs next sends them. Message thread. */
namespace SignOuts
{
    /** The app-data folder's "signouts". */
    juce::File signoutsFolder();

    /** Keeps a sign-out of the token to tell the service at base later, then asks the running
        account core to send at once. A token not of the service's form is not kept; a record that
        cannot be written is not reported (the sign-out here goes on). The token is never logged. */
    void queueSignOut (const juce::String& base, const juce::String& token);

    /** One record as read back. */
    struct Record
    {
        juce::File file;
        juce::String base, token;
        juce::int64 at = 0;   // when it was kept (ms since 1970); the file's time when it says none
        bool usable = false;  // an acceptable base and a token of the service's form
    };

    /** The "*.json" records directly in the folder, in listing order. */
    std::vector<Record> list();

    /** How long a record is kept unsent before it is dropped (ms). */
    constexpr juce::int64 maxAgeMs = 30LL * 24 * 3600 * 1000;
}
