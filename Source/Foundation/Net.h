#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>

namespace Platform { class HttpTransfer; }

/** The program's one HTTP convention: every request to the service or any other server goes
    through Net::request (a whole answer up to a byte limit) or Net::stream (an answer handed over as
    it arrives, for server-sent events).

    Both block the calling thread for the whole exchange: run them on a pool or worker thread, never
    on the message thread or the audio thread. They add the app header, bound the answer, let an
    owner cancel all its open requests at once (CancelGroup) and notice the service's
    "update_needed" answer. Every failure is a status of -1; nothing is logged.
*/
namespace Net
{
    /** The outcome of one request. */
    struct Result
    {
        /** The HTTP status; -1 when there was no answer (refused address, cancelled, connection failed,
            transfer error). */
        int status = -1;

        /** The answer's bytes: for request at most the limit plus one byte; empty for -1 and for a
            streamed 200 answer. */
        juce::MemoryBlock body;

        /** The response headers (names compared ignoring case); kept even when the status is -1. */
        juce::StringPairArray headers;

        /** The trimmed value of the header with this name (any letter case); empty when absent. */
        juce::String header (const juce::String& name) const;

        /** The body as UTF-8 text. */
        juce::String bodyText() const { return body.toString(); }
    };

    /** The open requests of one owner. The owner passes its address to every request and calls
        cancelAll before it goes away. cancelAll may be called from any thread and returns at once;
        the group must outlive the requests that use it. */
    class CancelGroup
    {
    public:
        CancelGroup() = default;
        ~CancelGroup() = default;

        /** Sets the cancelled flag and cancels every open request of the group: each answers -1
            promptly (a streamed 200 answer keeps its 200 and ends). Every later request answers -1
            without connecting. */
        void cancelAll();

        /** Whether cancelAll has been called. */
        bool isCancelled() const noexcept { return cancelled.load(); }

        /** Registers a running transfer; false (not registered) when the group is cancelled already. */
        bool add (Platform::HttpTransfer* transfer);

        /** Unregisters a transfer. */
        void remove (Platform::HttpTransfer* transfer);

    private:
        juce::CriticalSection lock;
        juce::Array<Platform::HttpTransfer*> open;
        std::atomic<bool> cancelled { false };

        JUCE_DECLARE_NON_COPYABLE (CancelGroup)
    };

    /** Receives a streamed answer one byte at a time; answers false to stop. */
    using ByteCallback = std::function<bool (const char* bytes, int count)>;

    /** One blocking request with the whole answer, read up to limit plus one byte.
        method: the verb ("GET", "POST", "PATCH", "DELETE"...); empty means GET, or POST with a body.
        extraHeaders: header lines, each "Name: value" ended by CR LF. A non-empty body is sent with
        any method. timeoutMs bounds the connection and any stall of the answer. Redirects are followed
        up to the given number (0: none). */
    Result request (const juce::String& method, const juce::String& url, const juce::String& extraHeaders,
                    const juce::MemoryBlock& body, int timeoutMs, int64_t limit, int redirects,
                    CancelGroup* group);

    /** One blocking request whose 200 answer goes to the callback byte by byte until the answer ends,
        the callback answers false or the group is cancelled; the result is then {200, empty body}.
        Any other status reads at most errorBodyLimit bytes of its body into the result. Redirects are
        never followed; timeoutMs bounds only the connection, so a quiet stream stays open. */
    Result stream (const juce::String& method, const juce::String& url, const juce::String& extraHeaders,
                   const juce::MemoryBlock& body, int timeoutMs, int64_t errorBodyLimit, CancelGroup* group,
                   const ByteCallback& onByte);

    /** The lowercase host of an http or https address (a bracketed IPv6 host keeps its brackets);
        empty for anything malformed (spaces, control characters, "@" or "%" in the authority, a port
        that is not all digits, other schemes). */
    juce::String hostOf (const juce::String& url);

    /** True when the address's host is "127.0.0.1" or "localhost". */
    bool isLoopback (const juce::String& url);

    /** The header lines with "X-Orvek-App: <version>" and CR LF added unless they already carry it. */
    juce::String withAppHeader (const juce::String& extraHeaders);

    /** Hands out and clears the process-wide notice set by a 426 "update_needed" answer; false when
        none is pending. Any thread. */
    bool takeUpdateNeeded (juce::String& minimumVersion, juce::String& message);
}
