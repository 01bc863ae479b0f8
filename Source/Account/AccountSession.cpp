/*
 * Hands the account's requests to the code that does the work. The lists, notifications and
 * connector tokens get this session passed along, while page requests go to the relay without it.
 * Only sign-out and the once-per-process refresh decide something here.
 */
#include "Account/AccountSession.h"

#include "Account/ConnectorTokens.h"
#include "Account/Notifications.h"
#include "Account/ServiceLists.h"
#include "Foundation/Account.h"
#include "Foundation/SignIn.h"

AccountSession::AccountSession() = default;
AccountSession::~AccountSession() = default;

void AccountSession::signOut (std::function<void()> completion, bool removeData)
{
    // Cancelled first, so a sign-in under way is dropped before the account is forgotten.
    signIn.authCancel();
    forgetAccount (removeData ? SignOutReason::removedHere : SignOutReason::signedOut);
    // Calling an empty std::function would throw, so a missing completion is skipped.
    if (completion)
        std::exchange (completion, nullptr)();
}

void AccountSession::fetchMarket (Reply reply) { ServiceLists::fetchMarket (*this, std::move (reply)); }
void AccountSession::fetchLibrary (Reply reply) { ServiceLists::fetchLibrary (*this, std::move (reply)); }

void AccountSession::refreshAccountLists (bool force)
{
    static bool askedOnce = false;  // once per process: message thread only
    if (Account::readAuth().token.isEmpty() || (askedOnce && ! force))
        return;
    // Set only past the token test, so a call while signed out does not use up the one automatic
    // refresh.
    askedOnce = true;
    fetchLibrary ({});
    fetchMarket ({});
}

void AccountSession::fetchNotifications (int after, int limit, Reply reply)
{
    Notifications::fetchNotifications (*this, after, limit, std::move (reply));
}

void AccountSession::markNotificationsRead (const juce::String& request, Reply reply)
{
    Notifications::markNotificationsRead (*this, request, std::move (reply));
}

void AccountSession::requestConnectorToken (const juce::String& tool, const juce::String& token, Reply reply,
                                            const juce::StringArray& finished)
{
    ConnectorTokens::requestConnectorToken (*this, tool, token, std::move (reply), finished);
}

void AccountSession::dispatchApiRequest (const juce::String& method, const juce::String& path, const juce::String& body, Reply reply)
{
    relay.dispatchApiRequest (method, path, body, std::move (reply));
}
