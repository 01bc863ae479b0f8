/*
 * Holds one long HTTP stream open on its own thread, counts the nudges that arrive, and reconnects
 * after a wait chosen from how the connection ended. run copies the target under the lock, feeds
 * the stream byte by byte to a LiveStreamReader, then asks waitAfter how long to rest. setTarget
 * and reconnectNow steer it from outside by raising the generation, cancelling the open request
 * and signalling the event; run compares generations to tell such a change from a failure. What
 * other threads may read is published through atomics.
 */
#include "Account/LiveLine.h"

namespace
{
constexpr juce::int64 maxBackOffMs = 300000, maxWaitMs = 600000, notFoundWaitMs = 600000;
constexpr int errorBodyLimit = 4096, stopWaitMs = 8000;

// A counter, not the time of day, so setting the system clock does not disturb the measured spans.
juce::int64 hiResNow() { return (juce::int64) juce::Time::getMillisecondCounterHiRes(); }
}

//==================================================================================================
// The reader

bool LiveStreamReader::take (char byte)
{
    if (byte == '\n')
    {
        endLine();
        return ! bye;
    }
    // The 1025th byte only raises the flag, so an endless line cannot grow the buffer; the line
    // feed test above still ends it.
    if ((int) line.getSize() >= maxLineBytes)
        overflow = true;
    else
        line.append (&byte, 1);
    return true;
}

void LiveStreamReader::endLine()
{
    auto text = juce::String::fromUTF8 (static_cast<const char*> (line.getData()), (int) line.getSize());
    line.reset();
    // Clears the flag for the next line; the event name read so far stays.
    if (std::exchange (overflow, false))
        return;
    // Dropped before the empty test, or a line of just "\r\n" would not end the event.
    if (text.endsWithChar ('\r'))
        text = text.dropLastCharacters (1);
    if (text.isEmpty())
    {
        // An event counts only at its empty line: "event: nudge" and an empty line add one, and a
        // second empty line adds nothing because the name is cleared.
        if (event == "nudge")
            ++nudges;
        else if (event == "bye")
            bye = true;
        event = {};
    }
    else if (text.startsWith ("event:"))
    {
        event = text.substring (6).trim().substring (0, maxEventName);
    }
}

//==================================================================================================
// The line

LiveLine::LiveLine (Timing t) : juce::Thread ("orvek nudge line"), timing (t), wake (false)
{
    // The target is still empty here, so the thread waits until setTarget signals.
    startThread (juce::Thread::Priority::low);
}

LiveLine::~LiveLine()
{
    // The flag goes up before the lock is taken: run has either stored its group, which is
    // cancelled here, or sees the flag and opens nothing.
    signalThreadShouldExit();
    {
        const juce::ScopedLock sl (lock);
        if (openRequest != nullptr)
            openRequest->cancelAll();
    }
    wake.signal();
    stopThread (stopWaitMs);
}

void LiveLine::setTarget (const juce::String& address, const juce::String& newToken)
{
    const juce::ScopedLock sl (lock);
    if (address == target && newToken == token)
        return;
    target = address;
    token = newToken;
    ++generation;
    backOff = 1000;
    if (openRequest != nullptr)
        openRequest->cancelAll();
    wake.signal();
}

void LiveLine::reconnectNow()
{
    const juce::ScopedLock sl (lock);
    // Makes run skip its wait after the cancelled request, even though the target is the same.
    ++generation;
    backOff = 1000;
    if (openRequest != nullptr)
        openRequest->cancelAll();
    wake.signal();
}

bool LiveLine::isHealthy() const
{
    // Without the first test, a recent byte of an ended connection would still count.
    return connected.load() && hiResNow() - lastByteAt.load() < timing.healthyWindowMs;
}

void LiveLine::run()
{
    while (! threadShouldExit())
    {
        juce::String address, bearer;
        int g = 0;
        {
            // A signal from before this copy is spent: the copy already holds what it brought.
            const juce::ScopedLock sl (lock);
            wake.reset();
            address = target;
            bearer = token;
            g = generation;
        }
        if (address.isEmpty() || bearer.isEmpty())
        {
            connected = false;
            wake.wait (-1);
            continue;
        }

        auto group = std::make_unique<Net::CancelGroup>();
        {
            const juce::ScopedLock sl (lock);
            // Checked under the lock the destructor cancels under: a group stored here is always seen.
            if (threadShouldExit())
                break;
            // The target changed after the copy, when there was no request to cancel yet, so the
            // old address must not be opened.
            if (generation != g)
                continue;
            openRequest = group.get();
        }

        ++connections;
        const auto start = hiResNow();
        LiveStreamReader reader;
        const auto headers = "Authorization: Bearer " + bearer + "\r\nAccept: text/event-stream\r\nX-Orvek-Proto: 3\r\n";
        const auto result = Net::stream ("GET", address, headers, {}, timing.connectionTimeoutMs, errorBodyLimit, group.get(),
                                         [this, &reader] (const char* bytes, int count) {
                                             connected = true;
                                             lastByteAt = hiResNow();
                                             for (int i = 0; i < count; ++i)
                                             {
                                                 const int before = reader.nudges;
                                                 const bool more = reader.take (bytes[i]);
                                                 // Handed on at once, since the connection may stay
                                                 // open long after the nudge.
                                                 if (reader.nudges != before)
                                                     ++nudges;
                                                 if (! more)
                                                     return false;
                                             }
                                             return ! threadShouldExit();
                                         });
        {
            const juce::ScopedLock sl (lock);
            // Cleared under the lock before the group is destroyed at the end of this pass, so
            // cancelAll never meets a dangling pointer.
            openRequest = nullptr;
        }
        connected = false;
        lastStatusSeen = result.status;
        if (threadShouldExit())
            break;

        int now = 0;
        {
            const juce::ScopedLock sl (lock);
            now = generation;
        }
        if (now != g)
            continue;
        const auto w = waitAfter (result.status, reader.bye, hiResNow() - start);
        lastWaitMs = w;
        ++waits;
        // A signal given after the generation check is kept by the event, so this wait ends at
        // once instead of missing it.
        wake.wait (w < 0 ? -1 : (int) juce::jmin (w, maxWaitMs));
    }
    connected = false;
}

juce::int64 LiveLine::waitAfter (int status, bool bye, juce::int64 lasted)
{
    // Gives 500 to 9999 ms and leaves the back-off alone.
    if (bye)
        return 500 + random.nextInt (9500);
    if (status == 401 || status == 403 || status == 426)
        return -1;
    if (status == 404)
        return notFoundWaitMs;
    const juce::ScopedLock sl (lock);
    // A connection that outlasted connectionTimeoutMs starts again from 1 s. Otherwise failures
    // step through 1000, 2000, 4000 and so on to 300000.
    const auto l = lasted > timing.connectionTimeoutMs ? (juce::int64) 1000 : backOff;
    backOff = juce::jmin (2 * l, maxBackOffMs);
    // The random factor of 0.7 to 1.3 keeps many lines from reconnecting together: 4000 becomes
    // about 2800 to 5200 ms. It is not fed back into backOff.
    return (juce::int64) ((0.7 + 0.6 * random.nextDouble()) * (double) l);
}
