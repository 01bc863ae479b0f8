// The container's account requests: sign-in, lists, notifications, connector tokens and the page's
// relayed requests, run through the container's pool (the relay through its own).
#include "Container/ContainerProcessor.h"
#include "Account/ConnectorTokens.h"
#include "Account/DeviceSignIn.h"
#include "Account/Notifications.h"
#include "Account/ServiceLists.h"
#include "Account/ServiceRelay.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

/** The container as the account code's service host, with the account state it keeps. */
struct ContainerProcessor::AccountLink : public ServiceHost
{
    explicit AccountLink (ContainerProcessor& p) : owner (p) {}

    // Account code sees just the ServiceHost interface; its requests and pool jobs end up in the
    // container's own methods.
    void serverRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                        const juce::MemoryBlock& body, const juce::String& contentType, const juce::String& extraHeaders,
                        int timeoutMs, juce::int64 replyCap, Completion completion) override
    {
        owner.serverRequest (method, address, token, body, contentType, extraHeaders, timeoutMs, replyCap, std::move (completion));
    }

    void runOnPool (PoolJob job) override { owner.runOnPool (std::move (job)); }

    ContainerProcessor& owner;
    // Members are built in the order they are declared, so owner is set before signIn receives the
    // link as its host.
    DeviceSignIn signIn { *this };
    ServiceRelay relay;
};

ContainerProcessor::AccountLink& ContainerProcessor::account()
{
    // Built at the first account request and kept from then on, so later calls share one sign-in
    // and one relay.
    if (accountLink == nullptr)
        accountLink = std::make_shared<AccountLink> (*this);
    return *accountLink;
}

void ContainerProcessor::jsonRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                                      const juce::String& bodyText, ServiceHost::JsonCompletion completion)
{
    account().jsonRequest (method, address, token, bodyText, std::move (completion));
}

// These three go to the same DeviceSignIn, which is how a cancel or a poll reaches the sign-in
// that authStart began.
void ContainerProcessor::authStart (Reply reply) { account().signIn.authStart (std::move (reply)); }
void ContainerProcessor::authPoll (Reply reply) { account().signIn.authPoll (std::move (reply)); }
void ContainerProcessor::authCancel() { account().signIn.authCancel(); }

void ContainerProcessor::signOut (std::function<void()> completion, bool removeData)
{
    // A sign-in still under way is cancelled before the account is forgotten, so it is not left
    // running across the sign-out.
    account().signIn.authCancel();
    forgetAccount (removeData ? SignOutReason::removedHere : SignOutReason::signedOut);
    // The exchange leaves completion empty before the call runs. It is called directly, once
    // forgetAccount has returned, and may be empty to begin with.
    if (completion)
        std::exchange (completion, nullptr)();
}
DeviceSignIn& ContainerProcessor::deviceSignIn() { return account().signIn; }

void ContainerProcessor::fetchMarket (Reply reply) { ServiceLists::fetchMarket (account(), std::move (reply)); }
void ContainerProcessor::fetchLibrary (Reply reply) { ServiceLists::fetchLibrary (account(), std::move (reply)); }

void ContainerProcessor::refreshAccountLists (bool force)
{
    // Static, so the containers in one process share it: after the first has asked, the others ask
    // only when forced.
    static bool askedOnce = false;  // once per process: message thread only
    // Without a token the flag stays unset, so the first call after a sign-in still fetches the
    // lists.
    if (Account::readAuth().token.isEmpty() || (askedOnce && ! force))
        return;
    askedOnce = true;
    // Both fetches get an empty reply, since nothing here waits for their result.
    fetchLibrary ({});
    fetchMarket ({});
}

void ContainerProcessor::fetchNotifications (int after, int limit, Reply reply)
{
    Notifications::fetchNotifications (account(), after, limit, std::move (reply));
}

void ContainerProcessor::markNotificationsRead (const juce::String& request, Reply reply)
{
    Notifications::markNotificationsRead (account(), request, std::move (reply));
}

void ContainerProcessor::requestConnectorToken (const juce::String& tool, const juce::String& token, Reply reply,
                                                const juce::StringArray& finished)
{
    ConnectorTokens::requestConnectorToken (account(), tool, token, std::move (reply), finished);
}

void ContainerProcessor::dispatchApiRequest (const juce::String& method, const juce::String& path, const juce::String& body, Reply reply)
{
    // Unlike the other services, the relay is not handed the link as its host.
    account().relay.dispatchApiRequest (method, path, body, std::move (reply));
}
