#pragma once

#include "Foundation/Net.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>

/** The reader of the live line's event stream, one byte at a time: lines end at a line feed (a
    carriage return before it is dropped), a line longer than 1024 bytes is dropped whole, "event:"
    names the event (trimmed, cut to 16 characters), an empty line ends it. Other lines (data, id,
    comments) are ignored. One connection's state; any one thread. */
class LiveStreamReader
{
public:
    /** Takes one byte; false when the stream should stop ("bye" arrived). */
    bool take (char byte);

    /** "nudge" events read so far. */
    int nudges = 0;
    /** The server said "bye". */
    bool bye = false;

    static constexpr int maxLineBytes = 1024, maxEventName = 16;

private:
    void endLine();

    juce::MemoryBlock line;
    bool overflow = false;
    juce::String event;
};

/** The live line: one long request to the service's "/api/live" that the service answers as a stream
    of server-sent events. A "nudge" means something of the account changed; the account core takes
    the count from its tick and syncs within a second. The line runs on its own thread, "orvek nudge
    line", reconnecting after failures with a growing wait (about 1, 2, 4 ... s, at most 300 s), after
    "bye" in 0.5 to 10 s, after 404 in ten minutes, and not at all after 401, 403 or 426 until the
    target changes or a kick comes.

    The destructor never waits on a stalled connection: it cancels the open request under the lock and
    ends the wait, so the thread ends within its wait and is never killed.

    setTarget and reconnectNow: message thread. The atomics: any thread. */
class LiveLine : private juce::Thread
{
public:
    /** The line's times (ms); tests shorten them. */
    struct Timing
    {
        int healthyWindowMs = 70000;
        int connectionTimeoutMs = 60000;
    };

    explicit LiveLine (Timing timing);
    ~LiveLine() override;

    /** A new address and token: the open connection ends and a new one starts at once, with the wait
        base back at 1 s. Equal values change nothing; an empty address leaves the line idle. */
    void setTarget (const juce::String& address, const juce::String& token);

    /** Ends the open connection or the wait and connects again at once. */
    void reconnectNow();

    /** Whether bytes arrived on the current connection within the healthy window. */
    bool isHealthy() const;

    /** Whether a byte arrived on the current connection. */
    bool isConnected() const noexcept { return connected.load(); }

    /** The nudges not yet taken; the count goes back to 0. */
    int takeNudges() noexcept { return nudges.exchange (0); }

    /** The status of the last finished request; -1 when nothing answered, 0 before any. */
    int lastStatus() const noexcept { return lastStatusSeen.load(); }

    /** Connections started so far. */
    int connectionCount() const noexcept { return connections.load(); }

    /** The wait chosen after the last connection (ms; -1 forever), and how many were chosen. */
    juce::int64 lastWait() const noexcept { return lastWaitMs.load(); }
    int waitCount() const noexcept { return waits.load(); }

    /** Ends the current wait without a new target or a kick (the back-off stays). Tests only. */
    void endWaitForTests() { wake.signal(); }

private:
    void run() override;
    juce::int64 waitAfter (int status, bool bye, juce::int64 lasted);

    const Timing timing;
    juce::CriticalSection lock;
    juce::String target, token;                // under lock
    int generation = 0;                        // under lock
    Net::CancelGroup* openRequest = nullptr;   // under lock
    juce::WaitableEvent wake;
    juce::int64 backOff = 1000;                // the line's thread, and setTarget/reconnectNow under lock
    std::atomic<bool> connected { false };
    std::atomic<juce::int64> lastByteAt { 0 };
    std::atomic<int> nudges { 0 };
    std::atomic<int> lastStatusSeen { 0 };
    std::atomic<int> connections { 0 };
    std::atomic<juce::int64> lastWaitMs { 0 };
    std::atomic<int> waits { 0 };
    juce::Random random;

    JUCE_DECLARE_NON_COPYABLE (LiveLine)
};
