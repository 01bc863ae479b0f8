/*
 * Sends requests from a ContainerProcessor to a local HTTP server and checks what arrives there
 * and how the answers come back. The marketplace setting holds the service base, and the bearer
 * token is sent only to addresses under it. Answers are delivered on the message thread, so a test
 * has to pump the message loop through waitFor to receive them, and destroying the processor must
 * end a running request without a callback.
 */
#include "ContainerTestKit.h"
#include "LocalService/LocalService.h"
#include "Foundation/Settings.h"

namespace
{
    /** Runs the message loop until done is set or ms pass. */
    bool waitFor (const std::function<bool()>& done, int ms = 5000)
    {
        return TestSupport::pumpUntil (done, ms);
    }

    struct Answer
    {
        // Set together with the result, so that waiting on this flag also means the result is
        // filled in.
        bool arrived = false;
        Net::Result result;
    };
}

TEST (ServerRequest, TokenGoesOnlyToTheServiceBaseAndAnswersComeBackOnTheMessageThread)
{
    LocalService::Server service;
    service.answer ("POST", "/api/thing", 200, "{\"ok\": true}");
    service.answer ("GET", "/elsewhere", 204, "");
    // The base must be set before the request is made, because it decides whether the token goes
    // along. It is emptied again at the end so that later tests do not see this server.
    writeSetting ("marketplace", juce::String (service.baseUrl()));
    ContainerProcessor p (false, false);

    Answer first, second;
    // The length of 7 counts the characters of the JSON text without the closing zero.
    juce::MemoryBlock body ("{\"a\":1}", 7);
    p.serverRequest ("POST", service.url ("/api/thing"), "secret-token", body, "application/json",
                     "X-Orvek-App: test\r\n", 5000, 1024, [&] (const Net::Result& r) {
                         EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
                         first = { true, r };
                     });
    // Another host on the same machine is not the service: no token.
    const auto other = juce::String (service.url ("/elsewhere")).replace ("127.0.0.1", "localhost");
    p.serverRequest ("GET", other, "secret-token", {}, "application/json", {}, 5000, 1024,
                     [&] (const Net::Result& r) { second = { true, r }; });
    ASSERT_TRUE (waitFor ([&] { return first.arrived && second.arrived; }));

    EXPECT_EQ (first.result.status, 200);
    EXPECT_EQ (first.result.body.toString(), "{\"ok\": true}");
    const auto seen = service.last ("/api/thing");
    EXPECT_EQ (seen.header ("Authorization"), "Bearer secret-token");
    EXPECT_EQ (seen.header ("Content-Type"), "application/json");
    EXPECT_EQ (seen.header ("X-Orvek-App"), "test");
    EXPECT_EQ (seen.body, "{\"a\":1}");
    EXPECT_EQ (second.result.status, 204);
    EXPECT_EQ (service.last ("/elsewhere").header ("Authorization"), "");
    // A content type was passed to this request too, but with an empty body the header is not
    // sent.
    EXPECT_EQ (service.last ("/elsewhere").header ("Content-Type"), "");
    writeSetting ("marketplace", "");
}

TEST (ServerRequest, NothingIsReportedOnceTheContainerIsGone)
{
    LocalService::Server service;
    bool called = false;
    {
        ContainerProcessor p (false, false);
        p.serverRequest ("GET", service.url ("/test/stall"), {}, {}, {}, {}, 10000, 1024,
                         [&] (const Net::Result&) { called = true; });
        // Gives the request time to get under way, so that the destructor meets one that is
        // stalled.
        juce::Thread::sleep (100);
    }  // the destructor cancels the request and waits for the pool
    // A callback that was still queued would run while the loop is pumped here. Running out of
    // time is the expected outcome, so the result is not used.
    waitFor ([&] { return called; }, 300);
    EXPECT_FALSE (called);
}
