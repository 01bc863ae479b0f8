// Notifications: every item checked and trimmed, every number bounded, and the read marks.
#include "AccountTestKit.h"
#include "Account/Notifications.h"

using namespace AccountTestKit;

namespace
{
// Text that is not JSON comes back as a void var, not as an exception, so a broken fixture string
// shows up as a failed expectation.
juce::var parse (const juce::String& text) { return juce::JSON::parse (text); }

// Both helpers pass the reply callback through the kit's ask, so a test reads an asynchronous
// answer like a plain value.
class NotificationsTest : public ServiceTest
{
protected:
    Answer list (int after, int limit) { return ask ([&] (auto r) { session->fetchNotifications (after, limit, r); }); }
    Answer markRead (const juce::String& request) { return ask ([&] (auto r) { session->markNotificationsRead (request, r); }); }
};
}

TEST (Notifications, ItemsAreCheckedAndBounded)
{
    // Leaves out the second argument of notificationItem, so these checks use its default origin;
    // the address table further down passes both origins explicitly.
    const auto one = [] (const juce::String& itemJson) { return Notifications::notificationItem (parse (itemJson)); };

    // Ids run from 1 to 9007199254740991 (2^53 - 1), up to which a double holds each whole number
    // exactly. One more and the item is void, and so is one whose id is a string: "5" is not
    // converted.
    for (const auto* dropped : { R"({"id":0})", R"({"id":-4})", R"({"id":9007199254740992})", R"({"id":"5"})", R"({})", "[1]" })
        EXPECT_TRUE (one (dropped).isVoid()) << dropped;
    EXPECT_EQ ((juce::int64) one (R"({"id":9007199254740991})")["id"], 9007199254740991LL);

    // Unlike a bad id, a bad time does not cost the item: it is pulled into 0 to 99999999999, so
    // -1 becomes 0 and 1000000000000 becomes 99999999999. A missing time reads as 0.
    EXPECT_EQ ((juce::int64) one (R"({"id":1,"at":-1})")["at"], 0);
    EXPECT_EQ ((juce::int64) one (R"({"id":1,"at":1000000000000})")["at"], 99999999999LL);
    EXPECT_EQ ((juce::int64) one (R"({"id":1})")["at"], 0);

    // The subject is 250 two-byte characters, 500 bytes in all. A limit counted in bytes would
    // leave 100 characters instead of the 200 expected below.
    const auto longBody = one ("{\"id\":1,\"body\":\"" + juce::String::repeatedString ("b", 5000) + "\",\"kind\":\""
                               + juce::String::repeatedString ("k", 50) + "\",\"subject\":\"" + juce::String::repeatedString ("\xc3\xa9", 250) + "\"}");
    EXPECT_EQ (longBody["body"].toString().length(), 3000);
    EXPECT_EQ (longBody["kind"].toString().length(), 40);
    EXPECT_EQ (longBody["subject"].toString().length(), 200);  // characters, not bytes

    // A "plugin" that is not an object is left out altogether, so a reader can test for the
    // property itself.
    const auto plain = one (R"({"id":2,"plugin":"text"})");
    EXPECT_FALSE (plain.getDynamicObject()->hasProperty ("plugin"));
    EXPECT_EQ (plain["url"].toString(), "");
    EXPECT_FALSE ((bool) plain["read"]);
    const auto withPlugin = one (R"({"id":2,"read":true,"plugin":{"publicId":"p1","name":"N","handle":"h","slug":"s","extra":1}})");
    EXPECT_TRUE ((bool) withPlugin["read"]);
    // Comparing the whole text also fixes the order of the fields and shows that "extra" is not
    // passed on.
    EXPECT_EQ (juce::JSON::toString (withPlugin["plugin"], true), R"({"publicId": "p1", "name": "N", "handle": "h", "slug": "s"})");

    // Plain http is kept for the loopback address but not for another host. A refused address
    // reads as an empty string.
    const struct { const char* url; const char* kept; } urls[] = {
        { "https://orvek.app/p/abc", "https://orvek.app/p/abc" },
        { "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x" },
        { "http://example.com/x", "" },
        { "javascript:alert(1)", "" },
        { "file:///etc/passwd", "" },
        { "data:text/html,<b>x</b>", "" },
    };
    // Read alike from the list and from the sync answer.
    for (const auto from : { Notifications::From::list, Notifications::From::sync })
        for (const auto& u : urls)
            EXPECT_EQ (Notifications::notificationItem (parse ("{\"id\":3,\"url\":" + juce::JSON::toString (juce::String (u.url)) + "}"), from)["url"].toString(),
                       u.kept) << u.url;
}

TEST (Notifications, ListAndReadAnswersAreBounded)
{
    // The junk entry in front takes no place under the limit of 100: of the 151 entries the ids 1
    // to 100 are kept, so index 99 holds id 100. A limit on raw entries would leave only 99 items.
    juce::Array<juce::var> items;
    items.add ("not an object");
    for (int i = 1; i <= 150; ++i)
        items.add (jsonObject ({ { "id", i } }));
    const auto answer = Notifications::listAnswer (200, jsonObject ({ { "items", items }, { "unread", 12345 } }));
    EXPECT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ (answer["items"].size(), 100);
    EXPECT_EQ ((int) answer["items"][99]["id"], 100);
    EXPECT_EQ ((int) answer["unread"], 9999);

    // A 200 without an item list counts as a failure with status 0, and its unread count of 3 is
    // not taken over. Other failures keep their own status, including the negative one.
    const auto missing = Notifications::listAnswer (200, jsonObject ({ { "unread", 3 } }));
    EXPECT_EQ (juce::JSON::toString (missing, true), R"({"ok": false, "status": 0, "items": [], "unread": 0})");
    EXPECT_EQ ((int) Notifications::listAnswer (503, {})["status"], 503);
    EXPECT_EQ ((int) Notifications::listAnswer (-1, {})["status"], -1);

    juce::String many = "{\"ids\":[";
    for (int i = 1; i <= 250; ++i)
        many << (i > 1 ? "," : "") << i;
    many << "]}";
    // An empty body means there is nothing to send. "all" wins over a list of ids. Within a list
    // 5.9 is cut to 5, the values outside the id range go, and a repeated 7 stays twice.
    const struct { juce::String request; const char* body; } reads[] = {
        { R"({"all":true,"ids":[1]})", R"({"all": true})" },
        { R"({"ids":[5.9, 0, -1, 9007199254740992, 7, 7]})", R"({"ids": [5, 7, 7]})" },
        { R"({"ids":["5"]})", "" },
        { R"({"ids":[]})", "" },
        { R"({"all":false})", "" },
        { "not json", "" },
    };
    for (const auto& r : reads)
        EXPECT_EQ (Notifications::readBody (r.request), r.body) << r.request;
    EXPECT_EQ (parse (Notifications::readBody (many))["ids"].size(), 200);
    // Even 200 ids must stay on one line; juce's default JSON layout would break such a list over
    // many lines.
    EXPECT_FALSE (Notifications::readBody (many).containsAnyOf ("\r\n"));
}

TEST_F (NotificationsTest, SignedOutNothingIsAsked)
{
    // The test never signs in, so both 401 answers are made on this side; the request count of
    // zero confirms it.
    EXPECT_EQ (juce::JSON::toString (list (0, 30).value, true), R"({"ok": false, "status": 401, "items": [], "unread": 0})");
    EXPECT_EQ (juce::JSON::toString (markRead (R"({"all":true})").value, true), R"({"ok": false, "status": 401, "unread": 0})");
    EXPECT_EQ (countUnder ("/api/notifications"), 0u);
}

TEST_F (NotificationsTest, ThePageOfNotificationsAndTheReadMarksGoThroughTheService)
{
    signIn();
    juce::Array<juce::var> stored;
    for (int i = 1; i <= 5; ++i)
        stored.add (jsonObject ({ { "id", i }, { "at", 1700000000 + i }, { "kind", "review" }, { "subject", "S" + juce::String (i) } }));
    service.setNotifications (stored);

    // The bounds are checked on what was really sent: "after" is raised to at least 0 and "limit"
    // is held within 1 to 100, so -5 and 500 go out as 0 and 100.
    const struct { int after, limit; const char* sentAfter; const char* sentLimit; } asks[] = {
        { 0, 0, "0", "1" }, { -5, 500, "0", "100" }, { 3, 30, "3", "30" },
    };
    for (const auto& a : asks)
    {
        const auto answer = list (a.after, a.limit);
        EXPECT_TRUE ((bool) answer["ok"]);
        const auto sent = service.last ("/api/notifications");
        EXPECT_EQ (sent.param ("after"), a.sentAfter);
        EXPECT_EQ (sent.param ("limit"), a.sentLimit);
    }
    const auto all = list (0, 30);
    EXPECT_EQ (all["items"].size(), 5);
    EXPECT_EQ ((int) all["unread"], 5);
    EXPECT_EQ (all["items"][2]["subject"].toString(), "S3");

    // 2.0 parses as a double but has to leave as the integer 2. Two of the five items are then
    // read, which leaves 3 unread.
    const auto some = markRead (R"({"ids":[1,2.0]})");
    EXPECT_TRUE ((bool) some["ok"]);
    EXPECT_EQ ((int) some["unread"], 3);
    EXPECT_EQ (service.last ("/api/notifications/read").body, R"({"ids": [1, 2]})");
    EXPECT_EQ (service.last ("/api/notifications/read").header ("Content-Type"), "application/json");

    // A request without one usable id has an empty body and stops before the network, hence status
    // 0 and an unchanged request count.
    const auto before = countUnder ("/api/notifications/read");
    EXPECT_EQ (juce::JSON::toString (markRead (R"({"ids":["5"]})").value, true), R"({"ok": false, "status": 0, "unread": 0})");
    EXPECT_EQ (countUnder ("/api/notifications/read"), before);

    // The unread count in a failed answer is ignored: the body says 4, the result says 0.
    service.answer ("POST", "/api/notifications/read", 500, R"({"unread":4})");
    EXPECT_EQ (juce::JSON::toString (markRead (R"({"all":true})").value, true), R"({"ok": false, "status": 500, "unread": 0})");
}

TEST_F (NotificationsTest, ABadItemIsDroppedAndCountedAndTheRestStay)
{
    signIn();
    // In these raw strings the escapes reach the JSON parser unchanged: item 2 carries a NUL and
    // item 3 half a surrogate pair. With the id of 0 that makes three dropped items, while the
    // unread count stays what the service sent.
    service.answer ("GET", "/api/notifications", 200,
                    R"({"items": [{"id": 1, "subject": "kept"}, {"id": 2, "subject": "a\u0000b"}, {"id": 3, "subject": "\ud800"},)"
                    R"( {"id": 0, "subject": "no id"}, {"id": 4, "subject": "also kept"}], "unread": 2})");
    const auto answer = list (0, 30);
    EXPECT_TRUE ((bool) answer["ok"]);
    ASSERT_EQ (answer["items"].size(), 2);
    EXPECT_EQ (answer["items"][0]["subject"].toString(), "kept");
    EXPECT_EQ (answer["items"][1]["subject"].toString(), "also kept");
    EXPECT_EQ ((int) answer["dropped"], 3);
    EXPECT_EQ ((int) answer["unread"], 2);
}
