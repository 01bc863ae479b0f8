// The live line: its stream reader over bad and good lines, the line's thread against the local
// service (headers, reconnect waits, refusals, a stop that never waits on the stream), and the account
// core that follows a change elsewhere within a second.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Account/LiveLine.h"
#include "Foundation/OutsideJson.h"

#include <chrono>

using namespace AccountTestKit;
using Clock = std::chrono::steady_clock;

namespace
{
struct Read
{
    int nudges = 0;
    bool bye = false;
    size_t taken = 0;  // bytes taken before the reader stopped
};

Read readAll (const std::string& bytes)
{
    LiveStreamReader reader;
    Read r;
    for (const char c : bytes)
    {
        ++r.taken;
        if (! reader.take (c))
            break;
    }
    r.nudges = reader.nudges;
    r.bye = reader.bye;
    return r;
}

/** "event: nudge" padded with spaces to exactly n bytes before its line feed. */
std::string nudgeLineOf (size_t n) { return "event: nudge" + std::string (n - 12, ' ') + "\n\n"; }

int msSince (Clock::time_point t) { return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - t).count(); }

bool until (const std::function<bool()>& done, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds (ms);
    while (! done())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
}

TEST (LiveStreamReader, ReadsEventsLineByLine)
{
    struct Case { const char* what; std::string bytes; int nudges; bool bye; };
    const Case cases[] = {
        { "a nudge with data", "event: nudge\ndata: {}\n\n", 1, false },
        { "CR LF line ends", "event: nudge\r\ndata: {}\r\n\r\n", 1, false },
        { "the name trimmed", "event:   nudge  \n\n", 1, false },
        { "two nudges", "event: nudge\n\nevent: nudge\ndata: 1\n\n", 2, false },
        { "comments and ids only", ": keep-alive\nid: 4\ndata: x\n\n", 0, false },
        { "another event", "event: other\n\n", 0, false },
        { "a name over 16 characters, cut", "event: nudgenudgenudgenudge\n\n", 0, false },
        { "the name's 16 characters kept", "event: nudge           \n\n", 1, false },
        { "a line of 1024 bytes read whole", nudgeLineOf (1024), 1, false },
        { "a line of 1025 bytes dropped", nudgeLineOf (1025), 0, false },
        { "the line after a dropped one read", nudgeLineOf (2000) + "event: nudge\n\n", 1, false },
        { "a stream that ends mid-line", "event: nudge\ndata: {", 0, false },
        { "an event without its empty line", "event: nudge\ndata: {}\n", 0, false },
        { "no name before the empty line", "data: nudge\n\n", 0, false },
        { "a name not at the start", " event: nudge\n\n", 0, false },
        { "bye", "event: bye\ndata: {}\n\n", 0, true },
        { "a UTF-8 name", "event: n\xc3\xbc" "dge\n\n", 0, false },
    };
    for (const auto& c : cases)
    {
        const auto r = readAll (c.bytes);
        EXPECT_EQ (r.nudges, c.nudges) << c.what;
        EXPECT_EQ (r.bye, c.bye) << c.what;
    }
    // "bye" stops the reading at its empty line.
    const std::string bye = "event: bye\n\n";
    EXPECT_EQ (readAll (bye + "event: nudge\n\n").taken, bye.size());
}

namespace
{
class LiveLineAtTheService : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        token = service.signInComputer ("here");
        service.setLiveKeepAlive (0);
    }

    void TearDown() override
    {
        line.reset();
        service.releaseStalls();
        juce::String minimum, message;
        (void) Net::takeUpdateNeeded (minimum, message);  // left by a 426
        ServiceTest::TearDown();
    }

    void start (int healthyWindowMs = 70000, int connectionTimeoutMs = 60000)
    {
        line = std::make_unique<LiveLine> (LiveLine::Timing { healthyWindowMs, connectionTimeoutMs });
        line->setTarget (juce::String (service.url ("/api/live")), juce::String (token));
    }

    /** The n-th wait the line chose (ms). */
    juce::int64 waitAfter (int n)
    {
        EXPECT_TRUE (until ([&] { return line->waitCount() >= n; }, 5000)) << n;
        return line->lastWait();
    }

    std::string token;
    std::unique_ptr<LiveLine> line;
};
}

// The line opens with the bearer, asks for an event stream in the service's protocol 3, counts nudges
// and is healthy while bytes come; setting the same target again does not reconnect.
TEST_F (LiveLineAtTheService, OpensWithItsHeadersAndCountsNudges)
{
    service.setLiveKeepAlive (50);
    start (300);
    ASSERT_TRUE (until ([&] { return service.openLiveStreams() == 1; }, 5000));
    const auto seen = service.last ("/api/live");
    EXPECT_EQ (seen.header ("Authorization"), "Bearer " + token);
    EXPECT_EQ (seen.header ("Accept"), "text/event-stream");
    EXPECT_EQ (seen.header ("X-Orvek-Proto"), "3");
    EXPECT_EQ (seen.header ("X-Orvek-App"), "0.4.1");
    service.nudge();
    service.nudge();
    ASSERT_TRUE (until ([&] { return line->isHealthy(); }, 2000));
    until ([] { return false; }, 100);
    EXPECT_EQ (line->takeNudges(), 2);
    EXPECT_EQ (line->takeNudges(), 0);
    line->setTarget (juce::String (service.url ("/api/live")), juce::String (token));
    until ([] { return false; }, 200);
    EXPECT_EQ (line->connectionCount(), 1);
    EXPECT_TRUE (line->isHealthy());

    // Quiet for longer than the healthy window: not healthy, still connected.
    service.setLiveKeepAlive (0);
    EXPECT_TRUE (until ([&] { return ! line->isHealthy(); }, 2000));
    EXPECT_TRUE (line->isConnected());
}

// After "bye" the line waits 0.5 to 10 s without touching the back-off; failures wait about 1, 2, 4,
// 8 and 16 s (0.7 to 1.3 times); a connection that lasted longer than the time-out starts at 1 s again.
TEST_F (LiveLineAtTheService, WaitsBeforeReconnecting)
{
    start (70000, 400);
    ASSERT_TRUE (until ([&] { return service.openLiveStreams() == 1; }, 5000));
    service.liveBye();
    auto w = waitAfter (1);
    EXPECT_GE (w, 500);
    EXPECT_LT (w, 10000);

    service.refuseLive (503);
    int n = 1;
    for (const juce::int64 base : { 1000, 2000, 4000, 8000, 16000 })
    {
        line->endWaitForTests();
        w = waitAfter (++n);
        EXPECT_GE (w, base * 7 / 10) << base;
        EXPECT_LE (w, base * 13 / 10) << base;
    }

    // A connection that held longer than the time-out, then dropped mid-event: about 1 s again, not 32.
    service.refuseLive (0);
    line->endWaitForTests();
    ASSERT_TRUE (until ([&] { return service.openLiveStreams() == 1; }, 5000));
    until ([] { return false; }, 600);
    service.dropLive();
    w = waitAfter (++n);
    EXPECT_GE (w, 700);
    EXPECT_LE (w, 1300);
    EXPECT_EQ (line->takeNudges(), 0);  // the event was never finished
}

// 401, 403 and 426 keep the line down until the target changes; 404 waits ten minutes.
TEST_F (LiveLineAtTheService, RefusalsKeepTheLineDown)
{
    for (const int status : { 401, 403, 426, 404 })
    {
        SCOPED_TRACE (status);
        service.refuseLive (status);
        start();
        const auto w = waitAfter (1);
        EXPECT_EQ (w, status == 404 ? 600000 : -1);
        EXPECT_EQ (line->lastStatus(), status);
        until ([] { return false; }, 200);
        EXPECT_EQ (line->connectionCount(), 1);
        if (status == 401)
        {
            // A new token: at once again.
            service.refuseLive (0);
            line->setTarget (juce::String (service.url ("/api/live")), "orvek_another");
            EXPECT_TRUE (until ([&] { return line->connectionCount() == 2; }, 2000));
        }
        line.reset();
    }
}

// Ending the line with its stream open, or stalled before any answer, takes well under a second: the
// open request is cancelled, so the thread is never killed.
TEST_F (LiveLineAtTheService, EndsAtOnceWithTheStreamOpenOrStalled)
{
    service.setLiveKeepAlive (50);  // so the service hears soon that the line went
    for (const bool stalled : { false, true })
    {
        SCOPED_TRACE (stalled ? "stalled" : "streaming");
        service.stallLive (stalled);
        start();
        const int before = service.liveStreamsOpened();
        if (stalled)
            until ([&] { return service.requestsUnder ("/api/live").size() >= (size_t) before + 1; }, 5000);
        else
            ASSERT_TRUE (until ([&] { return service.openLiveStreams() == 1; }, 5000));
        until ([] { return false; }, 100);
        const auto t = Clock::now();
        line.reset();
        EXPECT_LT (msSince (t), 1000);
        service.stallLive (false);
        until ([&] { return service.openLiveStreams() == 0; }, 3000);
    }
}

//==================================================================================================
// The account core with its live line

namespace
{
struct Window : AppCore::Listener
{
    bool visible = false;
    void coreEvent (const juce::String&, const juce::var&) override {}
    bool isWindowVisible() override { return visible; }
};

class AppCoreLive : public ServiceTest
{
protected:
    void TearDown() override
    {
        if (core != nullptr)
            core->removeListener (&window);
        service.releaseStalls();
        ServiceTest::TearDown();
        AppCore::liveTimingForTests (0, 0);
    }

    Window window;
};
}

// Signed in with a window: a notification added at the service is a nudge, and the sync that brings it
// follows within 1.2 s; the line is wanted only while signed in with a window.
TEST_F (AppCoreLive, AChangeElsewhereIsSyncedWithinASecond)
{
    AppCore::liveTimingForTests (400, 0);
    service.setLiveKeepAlive (100);
    signIn();
    core->addListener (&window);
    core->requestSync (0);
    ASSERT_TRUE (waitFor ([&] { return service.openLiveStreams() == 1 && core->model()["mode"].toString() == "sync"; }, 10000));
    ASSERT_TRUE (waitFor ([&] { return core->liveLineFresh(); }, 3000));
    // Hidden, with a healthy line: the regular gap is five minutes.
    EXPECT_EQ (core->syncInterval(), 300000);

    waitFor ([] { return false; }, 1100);  // the last pass started over a second ago
    const auto syncs = countUnder ("/api/sync");
    const auto t = Clock::now();
    service.setNotifications (OutsideJson::parse (juce::String (R"([{"id":7,"subject":"from elsewhere"}])")));
    ASSERT_TRUE (waitFor ([&] {
        const auto items = core->model()["notifications"]["items"];
        return items.size() == 1 && items[0]["subject"].toString() == "from elsewhere";
    }, 5000));
    EXPECT_EQ (countUnder ("/api/sync"), syncs + 1);
    EXPECT_LT (msSince (t), 1200);

    // Keep-alives stop: after the healthy window of silence the gap is a minute again.
    service.setLiveKeepAlive (0);
    EXPECT_TRUE (waitFor ([&] { return core->syncInterval() == 60000; }, 3000));

    // Signed out: the line goes idle.
    service.setLiveKeepAlive (50);  // so the service hears soon that the line went
    forgetAccount (SignOutReason::signedOut);
    EXPECT_TRUE (waitFor ([&] { return service.openLiveStreams() == 0 && ! core->liveLine()->isConnected(); }, 3000));
    const auto opened = service.liveStreamsOpened();
    waitFor ([] { return false; }, 1200);
    EXPECT_EQ (service.liveStreamsOpened(), opened);
}

// A window that becomes visible kicks a line that is down, but not one the service refused.
TEST_F (AppCoreLive, AWindowKicksTheLineUnlessItWasRefused)
{
    signIn();
    service.refuseLive (401);
    core->addListener (&window);
    ASSERT_TRUE (waitFor ([&] { return core->liveLine() != nullptr && core->liveLine()->lastStatus() == 401; }, 5000));
    const auto opened = service.requestsUnder ("/api/live").size();
    service.refuseLive (0);
    window.visible = true;
    waitFor ([] { return false; }, 1200);
    EXPECT_EQ (service.requestsUnder ("/api/live").size(), opened);
}
