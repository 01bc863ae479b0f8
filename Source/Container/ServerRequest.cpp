// The container's one way to the service: a request on its pool, answered on the message thread.
#include "Container/ContainerProcessor.h"
#include "Foundation/Settings.h"

namespace
{
    /** The token goes only to the service base, and only when that base may receive it. */
    bool mayCarryToken (const juce::String& address)
    {
        const auto base = marketplaceBase();
        return isAcceptableServerUrl (base) && address.startsWith (base + "/");
    }

    class RequestJob : public juce::ThreadPoolJob
    {
    public:
        RequestJob (juce::WeakReference<ContainerProcessor> target, Net::CancelGroup& cancel, juce::String verb,
                    juce::String url, juce::String headerLines, juce::MemoryBlock content, int timeout,
                    juce::int64 cap, ContainerProcessor::RequestCompletion done)
            : juce::ThreadPoolJob ("service request"), owner (std::move (target)), group (cancel),
              method (std::move (verb)), address (std::move (url)), headers (std::move (headerLines)),
              body (std::move (content)), timeoutMs (timeout), replyCap (cap), completion (std::move (done))
        {
        }

        JobStatus runJob() override
        {
            auto result = std::make_shared<Net::Result> (
                Net::request (method, address, headers, body, timeoutMs, replyCap, 0, &group));
            juce::MessageManager::callAsync ([target = owner, result, done = std::move (completion)] {
                if (target.get() != nullptr && done)
                    done (*result);
            });
            return jobHasFinished;
        }

    private:
        juce::WeakReference<ContainerProcessor> owner;
        Net::CancelGroup& group;
        const juce::String method, address, headers;
        const juce::MemoryBlock body;
        const int timeoutMs;
        const juce::int64 replyCap;
        ContainerProcessor::RequestCompletion completion;
    };
}

void ContainerProcessor::serverRequest (const juce::String& method, const juce::String& address,
                                        const juce::String& token, const juce::MemoryBlock& body,
                                        const juce::String& contentType, const juce::String& extraHeaders,
                                        int timeoutMs, juce::int64 replyCap, RequestCompletion completion)
{
    auto headers = extraHeaders;
    if (! body.isEmpty())
        headers << "Content-Type: " << contentType << "\r\n";
    if (token.isNotEmpty() && mayCarryToken (address))
        headers << "Authorization: Bearer " << token << "\r\n";
    pool->addJob (new RequestJob (this, cancelGroup, method, address, headers, body, timeoutMs, replyCap,
                                  std::move (completion)),
                  true);
}
