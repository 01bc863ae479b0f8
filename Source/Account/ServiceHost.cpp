/*
 * Wraps the container's requests in JSON helpers and builds what an implementation of
 * serverRequest needs: the header lines and the pool job. A helper turns text into bytes and hands
 * them to the virtual serverRequest, whose completion parses the reply before the caller sees it.
 * The job makes the network call on the pool and returns a second function that delivers the
 * result on the message thread.
 */
#include "Account/ServiceHost.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"

void ServiceHost::jsonRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                               const juce::String& bodyText, JsonCompletion completion)
{
    juce::MemoryBlock body (bodyText.toRawUTF8(), bodyText.getNumBytesAsUTF8());
    serverRequest (method, address, token, body, "application/json", {}, 8000, 262144,
                   [done = std::move (completion)] (const Net::Result& result) {
                       if (done)
                           done (result.status, result.status > 0 ? OutsideJson::parse (result.body) : juce::var());
                   });
}

void ServiceHost::listRequest (const juce::String& method, const juce::String& address, const juce::String& token,
                               const juce::String& bodyText, ListCompletion completion)
{
    juce::MemoryBlock body (bodyText.toRawUTF8(), bodyText.getNumBytesAsUTF8());
    serverRequest (method, address, token, body, "application/json", {}, 8000, 262144,
                   [done = std::move (completion)] (const Net::Result& result) {
                       juce::var json;
                       int dropped = 0;
                       // A count from a failed parse says nothing about a list, so it goes back to
                       // 0.
                       if (result.status > 0 && ! OutsideJson::parseList (result.body, json, dropped))
                           dropped = 0;
                       if (done)
                           done (result.status, json, dropped);
                   });
}

juce::var jsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members)
{
    // The var below takes a counted reference, which frees the object when the last var lets go.
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        object->setProperty (key, value);
    return juce::var (object);
}

juce::String serviceRequestHeaders (const juce::String& address, const juce::String& token, bool hasBody,
                                    const juce::String& contentType, const juce::String& extraHeaders)
{
    auto headers = extraHeaders;
    if (hasBody)
        headers << "Content-Type: " << contentType << "\r\n";
    const auto base = marketplaceBase();
    // The added slash keeps out a host whose name merely begins like the base: "host" does not
    // match "host2/api".
    if (token.isNotEmpty() && isAcceptableServerUrl (base) && address.startsWith (base + "/"))
        headers << "Authorization: Bearer " << token << "\r\n";
    return headers;
}

ServiceHost::PoolJob serviceRequestJob (const juce::String& method, const juce::String& address, const juce::String& headers,
                                        const juce::MemoryBlock& body, int timeoutMs, juce::int64 replyCap,
                                        ServiceHost::Completion completion)
{
    // The arguments are copied, since the job runs after the caller has returned.
    return [=, done = std::move (completion)] (Net::CancelGroup& group) -> std::function<void()> {
        // Shared so that the returned function can be copied without copying the reply.
        auto result = std::make_shared<Net::Result> (Net::request (method, address, headers, body, timeoutMs, replyCap, 0, &group));
        return [result, done] {
            if (done)
                done (*result);
        };
    };
}
