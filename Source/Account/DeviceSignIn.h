#pragma once

#include "Foundation/ServiceHost.h"

#include <memory>

/** The device-code sign-in: asks the service for a pair of codes, opens its connect page in the
    person's browser with the short code, and on the page's polls stores the account's sign-in
    record once the person approved this computer on the website.

    The device code is a secret: it is kept in memory that is wiped when the sign-in ends (approval,
    denial, expiry, cancel, a newer start) and when this object goes. Nothing here is logged.

    Message thread only; owned by the container whose pool runs the requests (ServiceHost).
*/
class DeviceSignIn
{
public:
    explicit DeviceSignIn (ServiceHost& host);
    ~DeviceSignIn();

    /** "orvek on " + the computer's name, keeping only a-z, A-Z, 0-9, space, ".", "_", "-" and "'",
        cut to 60 characters. */
    static juce::String signInLabel (const juce::String& computerName);

    /** The computer's DNS host name. */
    static juce::String computerName();

    /** Page command "authStart": answers {ok: true, user_code, url} or {ok: false, error}. */
    void authStart (ServiceHost::Reply reply);

    /** Page command "authPoll": answers {status}. */
    void authPoll (ServiceHost::Reply reply);

    /** Page command "authCancel": forgets the sign-in under way. */
    void authCancel();

    /** Whether a sign-in waits for approval. */
    bool isWaiting() const noexcept { return pending != nullptr; }

    /** The short code shown to the person for the sign-in under way; empty when none. */
    juce::String userCode() const { return shownCode; }

    /** Opens an address in the person's browser; the default launches the default browser. */
    std::function<void (const juce::String& url)> openBrowser;

    /** Called when an approval stored a sign-in record. */
    std::function<void()> onSignedIn;

    struct Secret;

private:
    void forget();
    void pollAnswered (const std::shared_ptr<Secret>& sent, const juce::String& base, int status,
                       const juce::var& json, const ServiceHost::Reply& reply);

    ServiceHost& host;
    std::shared_ptr<Secret> pending;  // the device code of the sign-in under way
    juce::String shownCode;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DeviceSignIn)
    JUCE_DECLARE_NON_COPYABLE (DeviceSignIn)
};

/** Answers a page command with {ok: false, error: message}. */
void replyError (const ServiceHost::Reply& reply, const juce::String& message);
