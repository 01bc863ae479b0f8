// The page's relayed account requests: the allow-list, the body rules, and what reaches the service.
#include "AccountTestKit.h"
#include "Account/ServiceRelay.h"

using namespace AccountTestKit;

namespace
{
// A ref id of the accepted form, r_ and twenty lowercase letters or digits; the refused table has
// the shorter r_short. It has to stand above the tables, because they join it into their paths
// while they are being initialised.
const juce::String ref = "r_0123456789abcdefghij";

/** Requests on the allow-list, each with a body its rules accept. */
const struct { const char* method; juce::String path; const char* body; } allowed[] = {
    { "GET", "/api/billing", "" },
    { "GET", "/api/ai/balance", "" },
    { "POST", "/api/billing/quick", R"({"item":"ai_small","sheet":"sheet_0123456789ab","expect":500,"consent":"2024-01.1"})" },
    { "GET", "/api/invites", "" },
    { "POST", "/api/invites/abc123", R"({"action":"accept"})" },
    { "GET", "/api/ai/activity?draft=draft01", "" },
    { "GET", "/api/connector/status", "" },
    { "POST", "/api/notifications/clear", R"({"ids":[1,2.0]})" },
    { "GET", "/api/ai/transcript?draft=draft01&before=123456789012345", "" },
    { "POST", "/api/ai/continue", R"({"draft":"draft01"})" },
    { "POST", "/api/ai/jobs/job_ABC-123/cancel", " {} " },
    { "GET", "/api/refs/" + ref + "/view", "" },
    { "DELETE", "/api/refs/" + ref, "" },
    { "PATCH", "/api/plugins/plug_1", R"({"visibility":"link","tags":["a"],"demo":null})" },
    { "PATCH", "/api/plugins/plug_1", R"({"title":" New name "})" },
    { "PATCH", "/api/plugins/plug_1", R"({"demo":{"first":"s-1","sounds":["s-1","s2"]}})" },
    { "GET", "/api/plugins/plug_1/invites?page=2&q=a%2e%2e@b", "" },
    { "DELETE", "/api/plugins/plug_1/invites", "" },
    { "POST", "/api/plugins/plug_1/submission", "{}" },
    { "POST", "/api/plugins/plug_1/submission/resubmit", "" },
    { "GET", "/api/plugins/plug_1/conversation?since=12.5", "" },
    { "DELETE", "/api/plugins/plug_1/conversation", "" },
    { "PUT", "/api/plugins/plug_1/star", "  " },
    { "POST", "/api/plugins/plug_1/seen", "" },
};

/** Requests refused before anything is sent. */
const struct { const char* method; juce::String path; juce::String body; } refused[] = {
    { "POST", "/api/billing", "" },
    { "GET", "/api/billing/", "" },
    { "GET", "/api/plugins/plug_1/star", "" },
    { "PUT", "/api/plugins/plug_1/star", "{}" },
    { "PATCH", "/api/plugins/plug_1", R"({"title":"New","tags":["a"]})" },
    { "PATCH", "/api/plugins/plug_1", R"({"title":"   "})" },
    { "PATCH", "/api/plugins/plug_1", "{\"title\":\"" + juce::String::repeatedString ("t", 61) + "\"}" },
    { "PATCH", "/api/plugins/plug_1", R"({"owner":"me"})" },
    { "PATCH", "/api/plugins/plug_1", R"({"demo":{"first":"a","sounds":["a"],"x":1}})" },
    { "PATCH", "/api/plugins/plug_1", R"({"demo":{"first":"a","sounds":["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"]}})" },
    { "PATCH", "/api/plugins/plug_1", R"({"demo":{"first":"A!","sounds":["a"]}})" },
    { "PATCH", "/api/plugins/plug_1", "[]" },
    { "POST", "/api/notifications/clear", R"({"ids":[1.5]})" },
    { "POST", "/api/notifications/clear", R"({"all":false})" },
    { "POST", "/api/notifications/clear", R"({"all":true,"ids":[1]})" },
    { "POST", "/api/ai/jobs/job_ABC-123/cancel", "" },
    { "POST", "/api/ai/jobs/abc/cancel", "{}" },
    { "POST", "/api/ai/continue", R"({"draft":"DRAFT01"})" },
    { "POST", "/api/invites/abc123", R"({"action":"maybe"})" },
    { "POST", "/api/invites/ABC123", R"({"action":"accept"})" },
    { "POST", "/api/billing/quick", R"({"item":"ai_huge","sheet":"sheet_0123456789ab"})" },
    { "POST", "/api/billing/quick", R"({"item":"ai_small","sheet":"sheet_0123456789ab","expect":10000001})" },
    { "POST", "/api/billing/quick", R"({"item":"ai_small"})" },
    { "GET", "/api/ai/activity?draft=draft01", "x" },
    { "GET", "/api/ai/transcript?draft=draft01&before=1234567890123456", "" },
    { "PUT", "/api/refs?name=notes.txt", "" },
    { "GET", "/api/refs/r_short", "" },
    { "GET", "/api/plugins/plug_1/../admin", "" },
    { "GET", "/api/plugins/plug_1//invites", "" },
    { "GET", "/api/plugins/plug_1/invites?q=a b", "" },
    { "GET", "/api/plugins/plug_1/invites?q=<x>", "" },
    { "GET", "/api/plugins/plug_1/submission?x=1", "" },
    { "GET", "/api/plugins/plug_1/conversation?after=1", "" },
    { "GET", "/api/plugins/" + juce::String::repeatedString ("p", 41) + "/invites", "" },
    { "GET", "/api/plugins/plug_1/invites?" + juce::String::repeatedString ("q", 200), "" },
    { "GET", "/api/users/me", "" },
    { "GET", "https://elsewhere.example/api/billing", "" },
    { "GET", "/api/billing", juce::String::repeatedString ("x", 9000) },
};

class ServiceRelayTest : public ServiceTest
{
protected:
    // Goes in through the session, as a page's request does, and returns what was replied. It
    // suits requests that get their answer without further help; the stalled test calls
    // dispatchApiRequest itself, since it has work to do before its answer can come.
    Answer relay (const juce::String& method, const juce::String& path, const juce::String& body)
    {
        return ask ([&] (auto r) { session->dispatchApiRequest (method, path, body, r); });
    }
};
}

// Feeds made-up network results straight to siteApiAnswer, with no service or sign-in, to fix the
// shape of the answer the page gets.
TEST (ServiceRelay, SiteAnswersCarryAnErrorOnlyOnFailure)
{
    const auto result = netResult;
    // The whole text is compared, so an added field, such as an empty error on a success, would
    // fail here too.
    EXPECT_EQ (juce::JSON::toString (ServiceRelay::siteApiAnswer (result (200, R"({"n":1})")), true), R"({"ok": true, "status": 200, "data": {"n": 1}})");
    // With both fields in the body, the text under error is the one passed on, not the code.
    EXPECT_EQ (ServiceRelay::siteApiAnswer (result (402, R"({"error":"Top up first","code":"funds"})"))["error"].toString(), "Top up first");
    // A body that is not JSON offers no error text, so a sentence is made from the status, here
    // 404.
    EXPECT_EQ (ServiceRelay::siteApiAnswer (result (404, "<html>")).getProperty ("error", {}).toString(), "It was not accepted (404)");
    // Status -1 with an empty body is how a request without any answer comes in; the page still
    // gets that status, with a fixed error text.
    const auto none = ServiceRelay::siteApiAnswer (result (-1, ""));
    EXPECT_EQ ((int) none["status"], -1);
    EXPECT_EQ (none["error"].toString(), "could not connect");
}

// Runs the refused table first and then the allowed one against the same service, and tells them
// apart by the service's own list of requests. Answers alone would not show whether a refused
// request had been sent.
TEST_F (ServiceRelayTest, OnlyTheAllowedRequestsReachTheServiceWithTheTokenAndTheirBody)
{
    // Needed for the allowed rows: signed out, they would be answered with "sign in first" and
    // would not reach the service.
    signIn();
    // Both ref rows need this picture. In the table the GET of its view comes before its DELETE,
    // so the ref is still there when it is viewed; keep that order.
    service.keepRef ({ ref.toStdString(), "wide.png", "picture", "", "\x89PNG whole", "\x89PNG smaller" });
    // The stand-in takes these only for the account's own plug-ins; the relay is what is checked, so any answer will do.
    for (const auto& r : allowed)
        if (juce::String (r.path).startsWith ("/api/plugins/plug_1"))
            service.answer (juce::String (r.method).toStdString(), juce::String (r.path).upToFirstOccurrenceOf ("?", false, false).toStdString(), 200, "{}");
    // Taken after the sign-in and the setup, so that their requests do not count. It serves twice:
    // as the number the refusals must leave unchanged, and as the offset of the first allowed
    // request in the list.
    const auto before = service.requests().size();
    // Many rows are near misses of allowed ones. For example, before=123456789012345 with 15
    // digits passes, while the same parameter with 16 digits is refused.
    for (const auto& r : refused)
    {
        const auto answer = relay (r.method, r.path, r.body);
        // One fixed answer for every reason, without a status: the page is not told which rule it
        // broke.
        EXPECT_EQ (juce::JSON::toString (answer.value, true), R"({"ok": false, "error": "not allowed"})") << r.method << " " << r.path << " " << r.body;
    }
    EXPECT_EQ (service.requests().size(), before) << "a refused request was sent";

    // Each answer is awaited before the next request goes out, so the service sees the rows in
    // table order. The comparison by index below depends on that.
    for (const auto& r : allowed)
    {
        const auto answer = relay (r.method, r.path, r.body);
        EXPECT_TRUE ((bool) answer["ok"]) << r.method << " " << r.path << " " << juce::JSON::toString (answer.value, true);
        // The field has to be absent, not just empty.
        EXPECT_FALSE (answer.value.getDynamicObject()->hasProperty ("error"));
    }
    const auto seen = service.requests();
    // Stops the test on a mismatch, because the loop below reads seen[before + i] and would run
    // past the end of a shorter list.
    ASSERT_EQ (seen.size(), before + std::size (allowed));
    for (size_t i = 0; i < std::size (allowed); ++i)
    {
        const auto& got = seen[before + i];
        const auto& want = allowed[i];
        const auto target = want.path.toStdString();
        EXPECT_EQ (got.method, want.method);
        // The service lists the path without its query: /api/ai/activity?draft=draft01 is seen as
        // /api/ai/activity. Where there is no question mark, find gives npos and substr keeps the
        // whole text.
        EXPECT_EQ (got.path, target.substr (0, target.find ('?')));
        // The body must arrive exactly as the page gave it: " {} " keeps its spaces and 2.0 is not
        // rewritten as 2.
        EXPECT_EQ (got.body, want.body);
        // rfind from position 0 can match only at the start, so this is a prefix check; the rest
        // of the token is made at sign-in and not known here.
        EXPECT_TRUE (got.header ("Authorization").rfind ("Bearer orvek_", 0) == 0) << target;
        // The header goes with any body that is not empty. The two spaces sent with the PUT of a
        // star count as a body, so that request carries it.
        EXPECT_EQ (got.hasHeader ("Content-Type"), juce::String (want.body).isNotEmpty()) << target;
    }
}

TEST_F (ServiceRelayTest, SignedOutOrPendingAsksForASignIn)
{
    EXPECT_EQ (relay ("GET", "/api/billing", "")["error"].toString(), "sign in first");
    // A sign-in still waiting to be tied to an account never lends its token.
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), { "orvek_pending1", "h", "n", {}, false }), "");
    // Without this check the next request could be turned down merely because nothing was stored,
    // and the pending case would go untested.
    ASSERT_TRUE (Account::readAuth().pending);
    EXPECT_EQ (relay ("GET", "/api/billing", "")["error"].toString(), "sign in first");
    // Covers both attempts: each was answered here, without asking the service.
    EXPECT_EQ (countUnder ("/api/"), 0u);
}

TEST_F (ServiceRelayTest, AStalledRequestDoesNotHoldUpTheContainer)
{
    signIn();
    // Holds the answer to this one path back until releaseStalls is called below.
    service.on ("GET", "/api/billing", [this] (const httplib::Request&, httplib::Response& res) {
        service.waitReleased (20000);
        res.set_content ("{}", "application/json");
    });
    // The reply reports back to this local, so it must outlive the request; the last wait in the
    // test sees to that.
    Answer stalled;
    session->dispatchApiRequest ("GET", "/api/billing", "", stalled.reply());
    // The request must be held at the service before the library is fetched; otherwise the fetch
    // might finish before anything was stalled, and prove nothing.
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/billing") == 1; }));

    // The library comes through the session's own pool while the relay waits.
    const auto library = ask ([&] (auto r) { session->fetchLibrary (r); });
    EXPECT_TRUE ((bool) library["ok"]);
    // Shows that the library came during the stall and not after it.
    EXPECT_FALSE (stalled.arrived);
    service.releaseStalls();
    EXPECT_TRUE (waitFor ([&] { return stalled.arrived; }));
}

TEST_F (ServiceRelayTest, ServiceFailuresPassThrough)
{
    signIn();
    service.answerError ("GET", "/api/billing", 402, "funds", "Top up first");
    const auto answer = relay ("GET", "/api/billing", "");
    EXPECT_FALSE ((bool) answer["ok"]);
    EXPECT_EQ ((int) answer["status"], 402);
    // The error field of the service's body holds the code here, so the page gets "funds" as error
    // and finds the sentence under data.message.
    EXPECT_EQ (answer["error"].toString(), "funds");
    EXPECT_EQ (answer["data"]["message"].toString(), "Top up first");

    // The tokens are withdrawn at the service while the sign-in here stays as it was. The next
    // request therefore still goes out, and the service's 401 comes back as its status.
    service.revokeTokens();
    EXPECT_EQ ((int) relay ("GET", "/api/ai/balance", "")["status"], 401);
}
