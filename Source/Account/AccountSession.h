#pragma once

#include "Account/DeviceSignIn.h"
#include "Account/ServiceRelay.h"
#include "Foundation/ServiceHost.h"

#include <functional>
#include <memory>

/** The account's work with the service for the whole process: the device sign-in, sign-out, the
    marketplace and library lists, notifications, connector tokens and the page's relayed requests.
    Owned by the account core (AppCore::account), so a request runs on to its end whatever window
    asked for it; its requests run on its own one-thread pool with its own cancel group (the relay on
    the relay's pool), and deleting the session cancels them and waits for the pool.

    Message thread; every answer comes back on the message thread, and none once the session is gone. */
class AccountSession : public ServicePool
{
public:
    using Reply = ServiceHost::Reply;

    AccountSession();
    ~AccountSession() override;

    /** Page commands "authStart", "authPoll" and "authCancel" (device sign-in). */
    void authStart (Reply reply) { signIn.authStart (std::move (reply)); }
    void authPoll (Reply reply) { signIn.authPoll (std::move (reply)); }
    void authCancel() { signIn.authCancel(); }

    /** Page command "signOut": drops the sign-in under way and signs the account out here; with
        removeData this computer's copy of the account's data goes too. The completion runs once. */
    void signOut (std::function<void()> completion, bool removeData);

    /** The device sign-in (its user code, its browser opener). */
    DeviceSignIn& deviceSignIn() noexcept { return signIn; }

    /** Page commands "marketList" and "libraryList". */
    void fetchMarket (Reply reply);
    void fetchLibrary (Reply reply);

    /** Asks for both lists (for the release facts they leave behind) once per process while an
        account is signed in, and again whenever force is set. */
    void refreshAccountLists (bool force);

    /** Page commands "notifications" and "notificationsRead". */
    void fetchNotifications (int after, int limit, Reply reply);
    void markNotificationsRead (const juce::String& request, Reply reply);

    /** Makes (empty token) or withdraws (a token) a connector token for a coding agent run. */
    void requestConnectorToken (const juce::String& tool, const juce::String& token, Reply reply,
                                const juce::StringArray& finished = {});

    /** Page command "siteApi": the page's account request to the service, checked against the
        relay's allow-list; runs on the relay's own pool, never in front of the session's jobs. */
    void dispatchApiRequest (const juce::String& method, const juce::String& path, const juce::String& body, Reply reply);

private:
    DeviceSignIn signIn { *this };
    ServiceRelay relay;

    JUCE_DECLARE_NON_COPYABLE (AccountSession)
};
