#pragma once

#include "Foundation/ServiceHost.h"

#include <memory>

/** The page's small account requests to the service (stars, visibility, invitations, billing, AI
    activity, clearing notifications...). The page never holds the token: it names a method, a path
    under "/api/" and a body; the relay checks them against a fixed allow-list and the rules for each
    body, adds the token, sends the request and hands back {ok, status, data, error}. Anything else
    is refused with "not allowed" and nothing is sent.

    The relay has a pool thread of its own, so a long request (up to 200 s) never holds up the
    account session's lists and sign-in. Made, used and deleted on the message thread; deleting it
    cancels what is open, and no answer comes after that.
*/
class ServiceRelay
{
public:
    ServiceRelay();
    ~ServiceRelay();

    /** Checks and sends the request; answers exactly once, on the message thread. */
    void dispatchApiRequest (const juce::String& method, const juce::String& path, const juce::String& body,
                             ServiceHost::Reply reply);

    /** Whether the method and path are on the allow-list. */
    static bool isAllowedApiRequest (const juce::String& method, const juce::String& path);

    /** Whether the body passes the rules for its method and path (size first, then its JSON). */
    static bool isAllowedApiBody (const juce::String& method, const juce::String& path, const juce::String& body);

    /** The page's answer for the service's result: {ok, status, data, error}; error only when the
        request failed or the answer carries one. */
    static juce::var siteApiAnswer (const Net::Result& result);

private:
    std::unique_ptr<ServicePool> pool;   // its own thread, cancel group and lifetime

    JUCE_DECLARE_NON_COPYABLE (ServiceRelay)
};
