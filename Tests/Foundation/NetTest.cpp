// HTTP requests and streams against the local service on 127.0.0.1.
#include "LocalService/LocalService.h"
#include "Foundation/Net.h"
#include "Foundation/Settings.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace
{
// Runs Net::request and Net::stream against a LocalService::Server started inside each test that
// needs an answer, and compares the result with what the service saw. Request gathers the body up
// to a limit, while stream passes the bytes of a 200 answer to a callback and keeps a body only
// for other statuses. A status of -1 stands for no usable answer. Several tests also measure time,
// to tell a prompt cancel or a quiet stream from a time-out.
int64_t nowMs() { return juce::Time::currentTimeMillis(); }

// Defaults suit a plain request: up to 1 MiB of body, no redirects followed, no cancel group and 5
// seconds.
Net::Result get (const std::string& url, int64_t limit = 1 << 20, int redirects = 0, Net::CancelGroup* group = nullptr, int timeoutMs = 5000)
{
    return Net::request ("GET", url, {}, {}, timeoutMs, limit, redirects, group);
}

// Takes the length in UTF-8 bytes, not in characters, so text outside ASCII is not cut short.
juce::MemoryBlock bytesOf (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// A port on 127.0.0.1 that nobody listens on.
int closedPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, which lets the system pick a free port on bind. getsockname then fills in
    // the number, and closing the socket leaves it without a listener.
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind (fd, (sockaddr*) &a, sizeof a);
    ::getsockname (fd, (sockaddr*) &a, &size);
    ::close (fd);
    // The port is stored in network byte order.
    return ntohs (a.sin_port);
}
}

TEST (Net, AnswersAreBoundedToTheLimitPlusOneByte)
{
    LocalService::Server fake;
    struct Case { int size; int64_t limit; size_t expected; };
    // The extra byte tells a caller that the answer was longer than allowed: 5000 bytes with a
    // limit of 1000 give 1001, while an answer of exactly 1000 gives 1000.
    const Case cases[] = { { 5000, 1000, 1001 }, { 1000, 1000, 1000 }, { 0, 1000, 0 }, { 70000, 65536, 65537 } };
    for (const auto& c : cases)
    {
        const auto r = get (fake.url ("/test/bytes?n=" + std::to_string (c.size)), c.limit);
        EXPECT_EQ (r.status, 200);
        EXPECT_EQ (r.body.getSize(), c.expected) << c.size << " with " << c.limit;
    }

    // Asks for 3000 bytes in pieces of 100 with gaps of 15 ms, so about 30 pieces have to be
    // joined into one body.
    const auto slow = get (fake.url ("/test/slow?n=3000&chunk=100&gapMs=15"), 10000, 0, nullptr, 1000);
    EXPECT_EQ (slow.status, 200);
    EXPECT_EQ (slow.body.getSize(), 3000u);
    EXPECT_EQ (fake.last ("/test/slow").header ("X-Orvek-App"), "0.4.1");
}

TEST (Net, StatusesCarryTheServiceErrorObjectAndUpdateNeededIsNoticedOnce)
{
    LocalService::Server fake;
    fake.answerError ("GET", "/api/old", 426, "update_needed", "Please update orvek", "0.5.0");
    fake.answerError ("GET", "/api/bad", 400, "update_needed", "not with 400", "9.9.9");
    fake.answer ("GET", "/api/empty426", 426, "");
    fake.answerError ("GET", "/api/missing", 404, "not_found", "No such plugin");

    juce::String version, message;
    EXPECT_FALSE (Net::takeUpdateNeeded (version, message));

    for (const auto* path : { "/api/bad", "/api/empty426" })
        get (fake.url (path));
    // Neither the right code with status 400 nor status 426 with an empty body counts. The notice
    // needs the status and the error object together.
    EXPECT_FALSE (Net::takeUpdateNeeded (version, message));

    const auto missing = get (fake.url ("/api/missing"));
    EXPECT_EQ (missing.status, 404);
    EXPECT_EQ (juce::JSON::parse (missing.bodyText())["message"].toString(), "No such plugin");
    // Header names are matched without regard to case.
    EXPECT_EQ (missing.header ("content-TYPE"), "application/json");

    EXPECT_EQ (get (fake.url ("/api/old")).status, 426);
    ASSERT_TRUE (Net::takeUpdateNeeded (version, message));
    EXPECT_EQ (version, "0.5.0");
    EXPECT_EQ (message, "Please update orvek");
    // Taking the notice also clears it, so the same one is not handed out twice.
    EXPECT_FALSE (Net::takeUpdateNeeded (version, message));
}

TEST (Net, NoAnswerIsMinusOne)
{
    const auto port = closedPort();
    const auto refused = get ("http://127.0.0.1:" + std::to_string (port) + "/x");
    EXPECT_EQ (refused.status, -1);
    EXPECT_EQ (refused.body.getSize(), 0u);

    // No text, a scheme other than http, a user part and a space in the host are each refused in
    // the same way as a dead port.
    for (const auto* bad : { "", "ftp://127.0.0.1/", "http://user@127.0.0.1/", "http://127.0.0.1 /" })
        EXPECT_EQ (get (bad).status, -1) << bad;

    int bytes = 0;
    EXPECT_EQ (Net::stream ("GET", "http://127.0.0.1:" + juce::String (port), {}, {}, 2000, 100, nullptr,
                            [&] (const char*, int) { ++bytes; return true; }).status, -1);
    // Without an answer the callback must not run even once.
    EXPECT_EQ (bytes, 0);
}

TEST (Net, CancellingAStalledRequestAnswersPromptlyAndClosesTheGroup)
{
    LocalService::Server fake;
    Net::CancelGroup group;
    int64_t cancelledAt = 0;
    std::thread canceller ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        cancelledAt = nowMs();
        group.cancelAll();
    });

    // The 20 second time-out is far beyond the limit checked below, so only the cancel can end
    // this request in time.
    const auto r = get (fake.url ("/test/stall"), 1000, 0, &group, 20000);
    // Read before the join, so waiting for the thread is not counted. cancelledAt is used only
    // after the join, because the other thread writes it.
    const auto answeredAt = nowMs();
    canceller.join();
    EXPECT_EQ (r.status, -1);
    EXPECT_LT (answeredAt - cancelledAt, 400);

    const auto seenBefore = fake.requests().size();
    // A cancelled group stays closed. A later request with it fails, and the unchanged request
    // count shows that it never reached the service.
    EXPECT_EQ (get (fake.url ("/test/bytes?n=5"), 1000, 0, &group).status, -1);
    EXPECT_EQ (fake.requests().size(), seenBefore);
}

TEST (Net, StreamsHandOverBytesUntilTheCallbackStops)
{
    LocalService::Server fake;
    int count = 0;
    // Each call hands over a single byte here. The tenth call returns false and ends the stream,
    // which still reports 200 because stopping is not an error.
    const auto stopped = Net::stream ("GET", fake.url ("/test/events?count=5&quietMs=5000"), {}, {}, 2000, 100, nullptr,
                                      [&] (const char*, int n) { EXPECT_EQ (n, 1); return ++count < 10; });
    EXPECT_EQ (stopped.status, 200);
    EXPECT_EQ (count, 10);
    // Bytes given to the callback are not kept in the result as well.
    EXPECT_EQ (stopped.body.getSize(), 0u);

    // A stream that stays quiet longer than the time-out is not cut.
    std::string text;
    const auto started = nowMs();
    // The quiet time of 2500 ms is well over the 1000 ms time-out, yet the stream has to end
    // normally with all its text.
    const auto whole = Net::stream ("GET", fake.url ("/test/events?count=2&gapMs=10&quietMs=2500"), {}, {}, 1000, 100, nullptr,
                                    [&] (const char* b, int n) { text.append (b, (size_t) n); return true; });
    EXPECT_EQ (whole.status, 200);
    EXPECT_GE (nowMs() - started, 2400);
    EXPECT_EQ (text, "event: tick\ndata: {\"n\":0}\n\nevent: tick\ndata: {\"n\":1}\n\n");
    EXPECT_EQ (whole.header ("Content-Type"), "text/event-stream");

    // Any other status keeps exactly the error-body limit.
    const auto error = Net::stream ("GET", fake.url ("/test/bytes?n=500&status=503"), {}, {}, 1000, 100, nullptr,
                                    [] (const char*, int) { ADD_FAILURE(); return false; });
    EXPECT_EQ (error.status, 503);
    // Streams add no extra byte: 500 bytes with a limit of 100 leave exactly 100, where request
    // would give 101.
    EXPECT_EQ (error.body.getSize(), 100u);
}

TEST (Net, CancellingAStreamEndsItWithItsStatus)
{
    LocalService::Server fake;
    Net::CancelGroup group;
    int count = 0;
    std::thread canceller ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        group.cancelAll();
    });
    const auto started = nowMs();
    const auto r = Net::stream ("GET", fake.url ("/test/events?count=1&quietMs=20000"), {}, {}, 2000, 100, &group,
                                [&] (const char*, int) { ++count; return true; });
    canceller.join();
    // The answer had already begun when the cancel came, so its 200 is kept. A request cancelled
    // while stalled gives -1 instead.
    EXPECT_EQ (r.status, 200);
    EXPECT_GT (count, 0);
    EXPECT_LT (nowMs() - started, 1000);
}

TEST (Net, MethodsCarryTheirBodies)
{
    LocalService::Server fake;
    // Two MiB is enough to reach the large-body check at the end of the loop. The letters are
    // ASCII, so the character count compared below is also the byte count.
    const juce::String big = juce::String::repeatedString ("b", 2 * 1024 * 1024);
    struct Case { const char* method; juce::String body; };
    const Case cases[] = { { "DELETE", "{\"tool\":\"claude\"}" }, { "PATCH", "{\"name\":\"x\"}" }, { "PUT", "p" },
                           { "POST", big }, { "DELETE", "" }, { "GET", "" } };
    for (const auto& c : cases)
    {
        const auto r = Net::request (c.method, fake.url ("/test/echo?link=a%20b%2Bc&x=1"),
                                     "Content-Type: application/json\r\n", bytesOf (c.body), 5000, 1 << 20, 0, nullptr);
        ASSERT_EQ (r.status, 200) << c.method;
        const auto seen = fake.last ("/test/echo");
        EXPECT_EQ (seen.method, c.method);
        EXPECT_EQ (seen.body.size(), (size_t) c.body.length()) << c.method;
        // %20 arrives as a space and %2B as a plus sign, so the escapes are sent on as written and
        // decoded only once.
        EXPECT_EQ (seen.param ("link"), "a b+c");
        EXPECT_EQ (seen.header ("X-Orvek-App"), "0.4.1");
        EXPECT_EQ (seen.header ("Content-Type"), "application/json");
        if (c.body.length() > 1024 * 1024)
        {
            EXPECT_EQ (seen.header ("Expect"), "100-continue");  // answered by the fake, not waited out
        }
    }
}

TEST (Net, RedirectsAreFollowedOnlyAsAsked)
{
    LocalService::Server fake;
    const auto none = get (fake.url ("/test/redirect?hops=1"), 1000, 0);
    // With no redirects allowed, the 302 itself is the answer, along with its headers.
    EXPECT_EQ (none.status, 302);
    EXPECT_EQ (none.header ("X-Orvek-Plugin"), "hop1");

    const auto two = get (fake.url ("/test/redirect?hops=2"), 1000, 2);
    EXPECT_EQ (two.status, 200);
    EXPECT_EQ (two.bodyText(), "arrived");
    // After following, the headers are those of the last answer and not of a hop on the way.
    EXPECT_EQ (two.header ("X-Orvek-Plugin"), "final");

    // Three hops with two allowed is a failure, not the last 302 that was reached.
    EXPECT_EQ (get (fake.url ("/test/redirect?hops=3"), 1000, 2).status, -1);

    int bytes = 0;
    const auto streamed = Net::stream ("GET", fake.url ("/test/redirect?hops=1"), {}, {}, 1000, 100, nullptr,
                                       [&] (const char*, int) { ++bytes; return true; });
    // Stream takes no redirect count and does not follow. The body of a 302 does not go to the
    // callback either.
    EXPECT_EQ (streamed.status, 302);
    EXPECT_EQ (bytes, 0);
}

TEST (Net, HostsAndHeaderLines)
{
    struct Case { const char* address; const char* host; };
    // An empty host means the address is refused. Accepted hosts come back in lower case without
    // the port, with spaces in front dropped and IPv6 brackets kept. Refused are bad ports, user
    // parts, escapes, spaces, backslashes, unclosed brackets and other schemes.
    const Case cases[] = {
        { "https://Orvek.EXAMPLE/path", "orvek.example" },
        { "  http://localhost:8080?x=1", "localhost" },
        { "http://host:80a/", "" },
        { "http://a:1:2/", "" },
        { "http://user@host/", "" },
        { "http://ho%73t/", "" },
        { "http://host/a b", "" },
        { "http://host\\x/", "" },
        { "ws://host/", "" },
        { "http://[::1]:8080/x", "[::1]" },
        { "http://[::1/", "" },
        { "http://[::1]x/", "" },
        { "https://", "" },
        { "http://a$b/", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Net::hostOf (c.address), c.host) << c.address;

    EXPECT_TRUE (Net::isLoopback ("http://127.0.0.1:9/x"));
    EXPECT_FALSE (Net::isLoopback ("http://127.0.0.2/"));

    EXPECT_EQ (Net::withAppHeader (""), "X-Orvek-App: 0.4.1\r\n");
    // A last line without its line end gets one first; otherwise the two headers would run
    // together.
    EXPECT_EQ (Net::withAppHeader ("Accept: a"), "Accept: a\r\nX-Orvek-App: 0.4.1\r\n");
    EXPECT_EQ (Net::withAppHeader ("Accept: a\r\n"), "Accept: a\r\nX-Orvek-App: 0.4.1\r\n");
    // A header the caller has already set is left as it is and not added twice.
    EXPECT_EQ (Net::withAppHeader ("X-Orvek-App: 9\r\n"), "X-Orvek-App: 9\r\n");
}

TEST (Net, BodilessWritesAreSentWithAZeroLength)
{
    LocalService::Server fake;
    // Each method that normally carries a body is sent here with none, and must still be answered.
    for (const auto* method : { "POST", "PUT", "PATCH", "DELETE" })
    {
        const auto result = Net::request (method, fake.url ("/test/echo"), {}, {}, 5000, 1 << 16, 0, nullptr);
        EXPECT_EQ (result.status, 200) << method;
        EXPECT_TRUE (result.bodyText().contains (juce::String ("\"method\":\"") + method + "\"")) << method;
        // With no headers given, none may be made up to describe a body that is not there.
        EXPECT_FALSE (fake.last ("/test/echo").hasHeader ("Content-Type")) << method;
    }
}
