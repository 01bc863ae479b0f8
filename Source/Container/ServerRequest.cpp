// The container's one way to the service: jobs and requests on its pool, answered on the message thread.
#include "Container/ContainerProcessor.h"

namespace
{
    // Runs the job on a pool thread and posts the function it returns to the message thread. The
    // cancel group is held by reference and must outlive the task.
    class PoolTask : public juce::ThreadPoolJob
    {
    public:
        PoolTask (juce::WeakReference<ContainerProcessor> target, Net::CancelGroup& cancel, ServiceHost::PoolJob task)
            : juce::ThreadPoolJob ("service request"), owner (std::move (target)), group (cancel), job (std::move (task))
        {
        }

        JobStatus runJob() override
        {
            auto then = job (group);
            // The weak reference is tested on the message thread when the call arrives. If the
            // container is gone by then, or the job returned no function, the answer is dropped.
            juce::MessageManager::callAsync ([target = owner, then = std::move (then)] {
                if (target.get() != nullptr && then)
                    then();
            });
            return jobHasFinished;
        }

    private:
        juce::WeakReference<ContainerProcessor> owner;
        Net::CancelGroup& group;
        ServiceHost::PoolJob job;
    };
}

void ContainerProcessor::runOnPool (ServiceHost::PoolJob job)
{
    // The final true hands the task to the pool, which deletes it when it has finished.
    pool->addJob (new PoolTask (this, cancelGroup, std::move (job)), true);
}

void ContainerProcessor::serverRequest (const juce::String& method, const juce::String& address,
                                        const juce::String& token, const juce::MemoryBlock& body,
                                        const juce::String& contentType, const juce::String& extraHeaders,
                                        int timeoutMs, juce::int64 replyCap, RequestCompletion completion)
{
    // The token travels only inside these headers; the flag tells whether there is a body to
    // describe.
    const auto headers = serviceRequestHeaders (address, token, ! body.isEmpty(), contentType, extraHeaders);
    runOnPool (serviceRequestJob (method, address, headers, body, timeoutMs, replyCap, std::move (completion)));
}
