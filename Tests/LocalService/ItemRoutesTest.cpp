// The stand-in's racks and presets: versions, idempotent creates, If-Match, removed entries, the sync
// answer's lists, the feature switch, the delay and several accounts.
#include "ServiceCalls.h"

using namespace ServiceCalls;

namespace
{
const juce::String rackBody = R"({"name":"Chain","kind":"effect","slots":[{"plugin":"plug-one"},{"plugin":"plug-two"}]})";
const juce::String presetBody = R"({"plugin":"tone-filter","name":"Warm","values":{"0":0.5}})";

juce::String ifMatch (const juce::var& version) { return "If-Match: " + version.toString() + "\r\n"; }
}

TEST (LocalServiceItems, CreatesReplayAndChangesNeedTheCurrentVersion)
{
    LocalService::Server service;
    const auto token = signIn (service);
    EXPECT_EQ (call (service.url ("/api/racks"), {}).status, 401);

    const auto made = call (service.url ("/api/racks"), token, rackBody, "POST", "Idempotency-Key: r0123456789abcdef\r\n");
    ASSERT_EQ (made.status, 201);
    const auto rack = jsonOf (made)["rack"];
    const auto id = rack["id"].toString();
    EXPECT_TRUE (id.length() >= 6 && id.length() <= 40 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789")) << id;
    EXPECT_EQ (rack["kind"].toString(), "effect");
    EXPECT_EQ (rack["created"], rack["updated"]);

    // The same key answers the first answer again; another key makes another rack.
    const auto again = call (service.url ("/api/racks"), token, rackBody, "POST", "Idempotency-Key: r0123456789abcdef\r\n");
    EXPECT_EQ (again.status, 201);
    EXPECT_EQ (jsonOf (again)["rack"]["id"].toString(), id);
    EXPECT_EQ (service.items ("racks", service.person().id).size(), 1);

    const auto path = service.url ("/api/racks/" + id.toStdString());
    const auto renamed = R"({"name":"Renamed","slots":[{"plugin":"plug-one"},{"plugin":"plug-two"}]})";
    EXPECT_EQ (call (path, token, renamed, "PATCH").status, 428);
    const auto stale = call (path, token, renamed, "PATCH", ifMatch (1));
    EXPECT_EQ (stale.status, 409);
    EXPECT_EQ (jsonOf (stale)["rack"]["name"].toString(), "Chain");
    const auto patched = call (path, token, renamed, "PATCH", ifMatch (rack["updated"]));
    ASSERT_EQ (patched.status, 200);
    const auto newer = jsonOf (patched)["rack"];
    EXPECT_EQ (newer["name"].toString(), "Renamed");
    EXPECT_GT ((juce::int64) newer["updated"], (juce::int64) rack["updated"]);

    EXPECT_EQ (call (service.url ("/api/racks/nosuchrack1"), token, renamed, "PATCH", ifMatch (1)).status, 404);
    EXPECT_EQ (call (service.url ("/api/racks"), token, R"({"name":"  ","kind":"effect","slots":[]})", "POST").status, 400);
    EXPECT_EQ (call (service.url ("/api/racks"), token, R"({"name":"x","kind":"drum","slots":[]})", "POST").status, 400);
    EXPECT_EQ (call (service.url ("/api/racks"), token, juce::String::repeatedString ("x", 70000), "POST").status, 413);

    EXPECT_EQ (call (path, token, {}, "DELETE", ifMatch (rack["updated"])).status, 409);
    EXPECT_EQ (call (path, token, {}, "DELETE", ifMatch (newer["updated"])).status, 200);
    EXPECT_EQ (call (path, token, {}, "DELETE", ifMatch (newer["updated"])).status, 404);

    // The list keeps the removed entry; a create replayed after the removal answers "removed".
    const auto list = jsonOf (call (service.url ("/api/racks"), token))["racks"];
    ASSERT_EQ (list.size(), 1);
    EXPECT_TRUE ((bool) list[0]["removed"]);
    const auto late = call (service.url ("/api/racks"), token, rackBody, "POST", "Idempotency-Key: r0123456789abcdef\r\n");
    EXPECT_EQ (late.status, 200);
    EXPECT_TRUE (jsonOf (late).hasProperty ("removed"));
}

TEST (LocalServiceItems, PresetsTheSyncAnswerTheSwitchAndTheDelay)
{
    LocalService::Server service;
    const auto token = signIn (service);
    EXPECT_EQ (call (service.url ("/api/presets"), token, R"({"name":"x","values":{}})", "POST").status, 400);  // no plugin
    const auto made = call (service.url ("/api/presets"), token, presetBody, "POST");
    ASSERT_EQ (made.status, 201);
    EXPECT_EQ (jsonOf (made)["preset"]["plugin"].toString(), "tone-filter");

    const auto full = jsonOf (call (service.url ("/api/sync"), token));
    ASSERT_TRUE ((bool) full["full"]);
    EXPECT_EQ (full["racks"].size(), 0);
    ASSERT_EQ (full["presets"].size(), 1);
    const auto cursor = full["cursor"].toString();
    EXPECT_TRUE ((bool) jsonOf (call (service.url ("/api/sync?since=" + cursor.toStdString()), token))["unchanged"]);

    const auto preset = jsonOf (made)["preset"];
    ASSERT_EQ (call (service.url ("/api/presets/" + preset["id"].toString().toStdString()), token, {}, "DELETE",
                     ifMatch (preset["updated"])).status, 200);
    const auto delta = jsonOf (call (service.url ("/api/sync?since=" + cursor.toStdString()), token));
    EXPECT_FALSE ((bool) delta["full"]);
    ASSERT_EQ (delta["presets"].size(), 1);
    EXPECT_TRUE ((bool) delta["presets"][0]["removed"]);
    EXPECT_EQ (delta["presets"][0]["plugin"].toString(), "tone-filter");

    service.refuseFeature ("racks", 405);
    EXPECT_EQ (call (service.url ("/api/racks"), token).status, 405);
    EXPECT_EQ (call (service.url ("/api/presets"), token).status, 200);
    const auto without = jsonOf (call (service.url ("/api/sync"), token));
    EXPECT_FALSE (without.hasProperty ("racks"));
    EXPECT_TRUE (without.hasProperty ("presets"));
    service.refuseFeature ("racks", 0);
    EXPECT_EQ (call (service.url ("/api/racks"), token).status, 200);

    service.delayItems (300);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (call (service.url ("/api/racks"), token).status, 200);
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 290.0);
}

TEST (LocalServiceItems, EachAccountKeepsItsOwn)
{
    LocalService::Server service;
    const auto first = service.person();
    const auto tokenX = signIn (service);
    service.joinAs ({ "0b7e3c1a-2d4f-4a6b-8c9d-0e1f2a3b4c5d", "other", "Other Person" });
    const auto tokenY = signIn (service);

    ASSERT_EQ (call (service.url ("/api/racks"), tokenX, rackBody, "POST").status, 201);
    EXPECT_EQ (jsonOf (call (service.url ("/api/racks"), tokenX))["racks"].size(), 1);
    EXPECT_EQ (jsonOf (call (service.url ("/api/racks"), tokenY))["racks"].size(), 0);
    EXPECT_EQ (jsonOf (call (service.url ("/api/sync"), tokenY))["account"]["handle"].toString(), "other");
    EXPECT_EQ (jsonOf (call (service.url ("/api/sync"), tokenX))["account"]["handle"].toString(), juce::String (first.handle));
    EXPECT_TRUE (juce::String (call (service.url ("/connect?code=ABCD"), {}).body.toString()).contains ("@other"));
}
