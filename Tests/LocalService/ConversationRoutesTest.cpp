// The stand-in's conversation pages, deletes and epochs, the connector's status and the activity
// feed's draft filter, as the page reads them through the window's relay.
#include "ServiceCalls.h"

using namespace ServiceCalls;

namespace
{
juce::String entries (int from, int count)
{
    juce::StringArray list;
    for (int i = from; i < from + count; ++i)
        list.add (R"({"client_id": "c)" + juce::String (i) + R"(", "who": ")" + (i % 2 ? "own-ai" : "person") + R"(", "kind": "message", "text": "line )"
                  + juce::String (i) + R"(", "program": "Codex"})");
    return "{\"entries\": [" + list.joinIntoString (",") + "]}";
}

juce::var page (LocalService::Server& service, const juce::String& token, const std::string& query = {})
{
    const auto r = call (service.url ("/api/plugins/p_mine/conversation" + query), token);
    EXPECT_EQ (r.status, 200) << query;
    return jsonOf (r);
}

std::vector<int> seqsOf (const juce::var& answer)
{
    std::vector<int> out;
    for (const auto& e : *answer["entries"].getArray())
        out.push_back ((int) e["seq"]);
    return out;
}
}

TEST (ConversationRoutes, PagesSinceBeforeAndTheEpochOfADelete)
{
    LocalService::Server service;
    const auto token = signIn (service);
    service.setPlugins (OutsideJson::parse (juce::String (R"([{"publicId": "p_mine", "handle": "dev", "name": "Mine", "stage": "draft"},
                                                              {"publicId": "p_theirs", "handle": "someone", "name": "Theirs"}])")));
    const auto post = [&] (const juce::String& body) { return call (service.url ("/api/plugins/p_mine/conversation"), token, body, "POST"); };

    // Empty: no entries, epoch 0.
    auto first = page (service, token);
    EXPECT_EQ (first["entries"].size(), 0);
    EXPECT_FALSE ((bool) first["more"]);
    EXPECT_EQ ((int) first["conversation"]["epoch"], 0);

    // 120 entries in three posts; a doubled client id is kept once.
    for (int at : { 1, 51 })
        ASSERT_EQ (jsonOf (post (entries (at, 50)))["accepted"].toString(), "50");
    EXPECT_EQ ((int) jsonOf (post (entries (101, 20)))["accepted"], 20);
    EXPECT_EQ ((int) jsonOf (post (entries (120, 1)))["duplicates"], 1);

    // The newest page: 71..120, oldest first, older ones exist; the marker counts all.
    auto newest = page (service, token);
    auto seqs = seqsOf (newest);
    ASSERT_EQ (seqs.size(), 50u);
    EXPECT_EQ (seqs.front(), 71);
    EXPECT_EQ (seqs.back(), 120);
    EXPECT_TRUE ((bool) newest["more"]);
    EXPECT_EQ ((int) newest["conversation"]["count"], 120);
    EXPECT_EQ ((int) newest["conversation"]["last"], (int) newest["entries"][49]["ver"]);
    const auto last = newest["entries"][49];
    EXPECT_EQ (last["who"].toString(), "person");
    EXPECT_EQ (newest["entries"][48]["who"].toString(), "own-ai:Codex");
    EXPECT_EQ (last["text"].toString(), "line 120");
    EXPECT_GT ((double) last["at"], 1.0e9);

    // Older pages down to the first; since a version: only the newer ones.
    auto older = page (service, token, "?before=71");
    seqs = seqsOf (older);
    EXPECT_EQ (seqs.front(), 21);
    EXPECT_EQ (seqs.back(), 70);
    EXPECT_TRUE ((bool) older["more"]);
    auto oldest = page (service, token, "?before=21");
    EXPECT_EQ (seqsOf (oldest), std::vector<int> ({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 }));
    EXPECT_FALSE ((bool) oldest["more"]);
    const auto ver = (int) newest["entries"][47]["ver"];
    EXPECT_EQ (seqsOf (page (service, token, "?since=" + std::to_string (ver))), std::vector<int> ({ 119, 120 }));

    // Bad queries, other accounts' plug-ins and no token.
    EXPECT_EQ (seqsOf (page (service, token, "?since=" + std::to_string (ver + 1) + ".5")), std::vector<int> ({ 120 }));
    for (const auto* q : { "?since=x", "?before=", "?since=1&before=2", "?since=-1", "?since=.5", "?since=1.2.3" })
        EXPECT_EQ (call (service.url (std::string ("/api/plugins/p_mine/conversation") + q), token).status, 400) << q;
    EXPECT_EQ (call (service.url ("/api/plugins/p_theirs/conversation"), token).status, 404);
    EXPECT_EQ (call (service.url ("/api/plugins/p_theirs/conversation"), token, {}, "DELETE").status, 404);
    EXPECT_EQ (call (service.url ("/api/plugins/p_mine/conversation")).status, 401);

    // The sync carries the own plug-in's marker.
    const auto sync = [&] {
        const auto all = jsonOf (call (service.url ("/api/sync"), token, {}, "GET", "X-Orvek-App: 0.4.1\r\n"))["plugins"];
        for (const auto& p : *all.getArray())
            if (p["publicId"].toString() == "p_mine")
                return p["conversation"];
        return juce::var();
    };
    EXPECT_EQ ((int) sync()["count"], 120);

    // A delete here moves the epoch to 1, one from the website to 2; seqs go on from where they were.
    const auto deleted = call (service.url ("/api/plugins/p_mine/conversation"), token, {}, "DELETE");
    EXPECT_EQ (deleted.status, 200);
    EXPECT_EQ ((int) jsonOf (deleted)["epoch"], 1);
    auto gone = page (service, token);
    EXPECT_EQ (gone["entries"].size(), 0);
    EXPECT_EQ ((int) gone["conversation"]["epoch"], 1);
    EXPECT_EQ (call (service.url ("/test/conversation-delete?plugin=p_mine"), {}, {}, "POST").status, 204);
    // Cleared client ids may come again.
    EXPECT_EQ ((int) jsonOf (post (entries (1, 1)))["accepted"], 1);
    auto again = page (service, token);
    EXPECT_EQ (seqsOf (again), std::vector<int> ({ 121 }));
    EXPECT_EQ ((int) again["conversation"]["epoch"], 2);
    EXPECT_EQ ((int) sync()["epoch"], 2);
    EXPECT_EQ (service.conversation ("p_mine").size(), 1u);

    // The switch: 404 as a service without the route, 500, then back.
    EXPECT_EQ (call (service.url ("/test/conversation-refuse?status=404"), {}, {}, "POST").status, 204);
    EXPECT_EQ (call (service.url ("/api/plugins/p_mine/conversation"), token).status, 404);
    service.refuseConversations (500);
    EXPECT_EQ (call (service.url ("/api/plugins/p_mine/conversation"), token, {}, "DELETE").status, 500);
    EXPECT_EQ (call (service.url ("/test/conversation-refuse?status=0"), {}, {}, "POST").status, 204);
    EXPECT_EQ (call (service.url ("/api/plugins/p_mine/conversation"), token).status, 200);
}

TEST (ConversationRoutes, ConnectorStatusAndTheActivityOfOneDraft)
{
    LocalService::Server service;
    const auto token = signIn (service);
    EXPECT_EQ (call (service.url ("/api/connector/status")).status, 401);
    auto status = jsonOf (call (service.url ("/api/connector/status"), token));
    EXPECT_FALSE ((bool) status["connected"]);
    EXPECT_EQ (status["apps"].size(), 0);
    EXPECT_EQ (call (service.url ("/test/connector?apps=Claude,Codex"), {}, {}, "POST").status, 204);
    status = jsonOf (call (service.url ("/api/connector/status"), token));
    EXPECT_TRUE ((bool) status["connected"]);
    EXPECT_EQ (juce::JSON::toString (status["apps"], true), R"(["Claude", "Codex"])");

    // Events as a test hands them in; "?draft=" answers every event of that draft, whatever the cursor.
    EXPECT_EQ (call (service.url ("/test/activity"), {}, R"([{"kind": "started", "draft": "abc123"}, {"kind": "note", "draft": "zzz999"}])", "POST").status, 204);
    EXPECT_EQ (call (service.url ("/test/activity"), {}, R"({"kind": "built", "draft": "abc123"})", "POST").status, 204);
    EXPECT_EQ (call (service.url ("/test/activity"), {}, "nope", "POST").status, 400);
    const auto one = jsonOf (call (service.url ("/api/ai/activity?draft=abc123&after=5"), token));
    ASSERT_EQ (one["events"].size(), 2);
    EXPECT_EQ (one["events"][0]["kind"].toString(), "started");
    EXPECT_EQ (one["events"][1]["kind"].toString(), "built");
    EXPECT_EQ ((int) one["events"][1]["id"], 3);
    EXPECT_EQ (jsonOf (call (service.url ("/api/ai/activity?after=1"), token))["events"].size(), 2);
}
