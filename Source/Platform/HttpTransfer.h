#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>

namespace Platform
{
/** One HTTP exchange over libcurl, run on the calling thread, that another thread may cancel.

    perform blocks until the answer ends, the data callback stops it, the connection fails or
    cancel is called; cancel wakes it at once. One perform per object. perform runs on one thread;
    cancel may be called from any thread at any time while the object exists.
*/
class HttpTransfer
{
public:
    struct Options
    {
        juce::String method;              // empty: GET, or POST when there is a body
        juce::String url;
        juce::StringArray headerLines;    // "Name: value"
        const void* body = nullptr;
        size_t bodySize = 0;
        int connectTimeoutMs = 30000;
        int stallTimeoutMs = 0;           // > 0: give up when no byte arrives for this long
        int redirects = 0;                // how many to follow
    };

    struct Outcome
    {
        int status = 0;             // the final HTTP status; 0 when no answer arrived
        bool failed = false;        // the connection or transfer failed (not stopped by us)
        bool cancelled = false;     // cancel was called
    };

    /** Receives the answer's body in pieces; answers false to stop the transfer (not a failure). The
        status and headers of the final answer are already known when it is first called. */
    using DataCallback = std::function<bool (const char* data, size_t size, int status)>;

    HttpTransfer();
    ~HttpTransfer();

    /** Runs the exchange. */
    Outcome perform (const Options& options, const DataCallback& onData);

    /** The final answer's headers (earlier answers of redirects and "100 Continue" are dropped). */
    const juce::StringPairArray& responseHeaders() const noexcept { return headers; }

    /** Stops a running or future perform promptly. Any thread. */
    void cancel();

private:
    struct Handles;
    std::unique_ptr<Handles> handles;
    juce::StringPairArray headers;
    std::atomic<bool> cancelled { false };
    bool stoppedByUs = false;

    JUCE_DECLARE_NON_COPYABLE (HttpTransfer)
};
}
