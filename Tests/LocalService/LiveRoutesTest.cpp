// The stand-in's live line and small account services as a computer of the account meets them.
#include "ServiceCalls.h"
#include "LocalService/ExamplePictures.h"

using namespace ServiceCalls;

TEST (LiveRoutes, TheAccountsSmallServices)
{
    LocalService::Server service;
    const auto token = signIn (service);

    // Without a token: refused.
    for (const auto* path : { "/api/live", "/api/ai/activity" })
        EXPECT_EQ (call (service.url (path)).status, 401) << path;
    EXPECT_EQ (call (service.url ("/api/tokens/current"), {}, {}, "DELETE").status, 401);

    // Usage events: recorded when they are a batch.
    EXPECT_EQ (call (service.url ("/api/events"), {}, R"({"events": [{"kind": "app_open", "props": {}}], "anon": "x"})", "POST").status, 204);
    for (const auto* bad : { "", "[]", R"({"events": 1})", "{" })
        EXPECT_EQ (call (service.url ("/api/events"), {}, bad, "POST").status, 400) << bad;
    ASSERT_EQ (service.usageBatches().size(), 1u);
    EXPECT_EQ (service.usageBatches()[0]["anon"].toString(), "x");

    // The feed: events after the cursor, 404 while off.
    service.addActivity (OutsideJson::parse (juce::String (R"({"kind": "edited", "draft": "d_1"})")));
    service.addActivity (OutsideJson::parse (juce::String (R"({"kind": "built", "draft": "d_1"})")));
    auto feed = jsonOf (call (service.url ("/api/ai/activity?after=1"), token));
    EXPECT_EQ ((int) feed["cursor"], 2);
    ASSERT_EQ (feed["events"].size(), 1);
    EXPECT_EQ (feed["events"][0]["kind"].toString(), "built");
    EXPECT_EQ ((int) feed["every"], 15);
    service.activityOff (true);
    EXPECT_EQ (call (service.url ("/api/ai/activity"), token).status, 404);

    // Pictures: as answered, 404 for a release without one.
    const std::string sha (64, 'a');
    EXPECT_EQ (call (service.url ("/api/shot/" + sha)).status, 404);
    service.answerShot (sha, 200, LocalService::exampleWebp(), "image/webp");
    const auto picture = call (service.url ("/api/shot/" + sha));
    EXPECT_EQ (picture.status, 200);
    EXPECT_EQ (picture.header ("Content-Type"), "image/webp");
    EXPECT_EQ (picture.body.getSize(), LocalService::exampleWebp().size());

    // A notification from elsewhere is in the next sync.
    EXPECT_EQ (call (service.url ("/test/notify?subject=hello"), {}, {}, "POST").status, 204);
    const auto synced = jsonOf (call (service.url ("/api/sync"), token, {}, "GET", "X-Orvek-App: 0.4.1\r\n"));
    EXPECT_EQ (synced["notifications"]["items"][0]["subject"].toString(), "hello");

    // The token withdrawn: refused from then on.
    EXPECT_EQ (call (service.url ("/api/tokens/current"), token, {}, "DELETE").status, 204);
    EXPECT_FALSE (service.honours (token.toStdString()));
    EXPECT_EQ (call (service.url ("/api/sync"), token).status, 401);
    ASSERT_EQ (service.withdrawnTokens().size(), 1u);
}
