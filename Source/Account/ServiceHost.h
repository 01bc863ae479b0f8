#pragma once

#include "Foundation/Net.h"

#include <juce_core/juce_core.h>
#include <functional>

/** What the account's requests need from the object that owns them (the container): a request on
    its one-thread pool answered on the message thread, and any job on that pool.

    The owner guarantees that a completion or continuation runs on the message thread and only while
    the owner (and so everything it owns) still exists; otherwise it is dropped.
*/
class ServiceHost
{
public:
    virtual ~ServiceHost() = default;

    /** Called on the message thread with a request's result. */
    using Completion = std::function<void (const Net::Result&)>;

    /** A page command's answer. */
    using Reply = std::function<void (const juce::var&)>;

    /** Runs on the pool with the owner's cancel group; what it returns runs on the message thread. */
    using PoolJob = std::function<std::function<void()> (Net::CancelGroup& group)>;

    /** Sends one request on the pool without redirects: header lines extraHeaders, then
        "Content-Type" for a non-empty body, then "Authorization: Bearer" only for addresses under an
        acceptable service base. Returns at once. */
    virtual void serverRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                                const juce::MemoryBlock& body, const juce::String& contentType,
                                const juce::String& extraHeaders, int timeoutMs, juce::int64 replyCap,
                                Completion completion) = 0;

    /** Queues the job on the pool. Returns at once. */
    virtual void runOnPool (PoolJob job) = 0;

    /** Called with the status and, for a status above 0, the answer parsed as JSON (void when it
        does not parse); for 0 or below, void. Message thread. */
    using JsonCompletion = std::function<void (int status, const juce::var& json)>;

    /** The JSON request of the account code: the body as UTF-8 with "application/json" (the header
        only for a non-empty body), 8000 ms, at most 262144 bytes of answer, no redirects. */
    void jsonRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                      const juce::String& bodyText, JsonCompletion completion);

    /** Called as JsonCompletion, with how many list elements were left out because a text in them
        could not be kept (see OutsideJson::parseList). */
    using ListCompletion = std::function<void (int status, const juce::var& json, int dropped)>;

    /** jsonRequest for an answer that holds lists: a bad element costs only itself. */
    void listRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                      const juce::String& bodyText, ListCompletion completion);
};

/** The header lines of a service request: extraHeaders, then "Content-Type" for a non-empty body,
    then "Authorization: Bearer" when the token is not empty and the address lies under an acceptable
    service base (the token is never sent anywhere else). */
juce::String serviceRequestHeaders (const juce::String& address, const juce::String& token, bool hasBody,
                                    const juce::String& contentType, const juce::String& extraHeaders);

/** The pool job of one request without redirects: Net::request with these exact header lines (it
    adds the app header) and the owner's cancel group; the result goes to the completion. */
ServiceHost::PoolJob serviceRequestJob (const juce::String& method, const juce::String& address, const juce::String& headers,
                                        const juce::MemoryBlock& body, int timeoutMs, juce::int64 replyCap,
                                        ServiceHost::Completion completion);

/** A JSON object with the members in the order given. */
juce::var jsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members);
