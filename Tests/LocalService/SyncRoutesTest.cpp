// The stand-in's account sync: the change log behind the cursor, the protocol answer and the switches
// that refuse this app's version or leave the account out of an approval.
#include "ServiceCalls.h"

using namespace ServiceCalls;

namespace
{

// Turns a JSON literal into the value that the service's set calls take.
juce::var items (const char* json) { return OutsideJson::parse (juce::String (json)); }

// An empty cursor leaves out the since parameter. Escaping keeps "&" and "#" inside the value, as
// otherwise "a&b#c" would reach the service as just "a".
std::string syncUrl (LocalService::Server& s, const juce::String& cursor)
{
    return s.url ("/api/sync") + (cursor.isEmpty() ? "" : "?since=" + juce::URL::addEscapeChars (cursor, true).toStdString());
}
}

// A cursor stands for a point in the change log. The same one is sent twice, before and after a
// change, and gives "unchanged" first and the difference later.
TEST (LocalServiceSync, TheCursorGivesFullThenUnchangedThenOnlyTheChanges)
{
    LocalService::Server service;
    const auto token = signIn (service);
    // Only own-synth belongs to the signed-in account. other-fx has another handle and is not in
    // the library, so the sync must leave it out.
    service.setPlugins (items (R"([{"publicId":"own-synth","handle":"dev","hash":"h1","name":"Mine"},{"publicId":"other-fx","handle":"else","hash":"h2"}])"));
    service.setLibrary (items (R"([{"publicId":"lib-one","hash":"h3","takenDown":["h0"],"blocked":false}])"));
    // The second notification has no read mark and counts as unread, which gives one unread of two
    // recent ones.
    service.setNotifications (items (R"([{"id":1,"subject":"a","read":true},{"id":2,"subject":"b"}])"));

    EXPECT_EQ (call (service.url ("/api/sync")).status, 401);

    const auto first = call (service.url ("/api/sync"), token);
    ASSERT_EQ (first.status, 200);
    EXPECT_EQ (first.header ("X-Orvek-Proto"), "3");
    const auto full = jsonOf (first);
    EXPECT_TRUE ((bool) full["full"]);
    EXPECT_EQ (full["account"]["id"].toString(), juce::String (service.person().id));
    // The list holds lib-one and own-synth, with the library entry first. The checks below use
    // fixed positions, so the test stops here if the size is wrong.
    ASSERT_EQ (full["plugins"].size(), 2);
    EXPECT_EQ (full["plugins"][1]["publicId"].toString(), "own-synth");
    EXPECT_EQ (full["plugins"][1]["origin"].toString(), "mine");
    EXPECT_EQ (full["plugins"][1]["release"]["current"]["hash"].toString(), "h1");
    EXPECT_EQ (full["plugins"][0]["origin"].toString(), "library");
    EXPECT_EQ (full["plugins"][0]["takenDown"][0].toString(), "h0");
    EXPECT_EQ (full["notifications"]["unread"], juce::var (1));
    EXPECT_EQ (full["notifications"]["recent"].size(), 2);
    const auto cursor = full["cursor"].toString();
    ASSERT_TRUE (cursor.isNotEmpty());

    const auto same = jsonOf (call (syncUrl (service, cursor), token));
    EXPECT_TRUE ((bool) same["unchanged"]);
    EXPECT_EQ (same["cursor"].toString(), cursor);
    EXPECT_FALSE (same.hasProperty ("plugins"));

    // This replaces the whole library, so it is two changes at once: lib-two comes in and lib-one
    // goes.
    service.setLibrary (items (R"([{"publicId":"lib-two","hash":"h4"}])"));
    const auto delta = jsonOf (call (syncUrl (service, cursor), token));
    EXPECT_FALSE ((bool) delta["full"]);
    EXPECT_NE (delta["cursor"].toString(), cursor);
    // One entry for the new plug-in and one marked removed for the old one. own-synth did not
    // change and is not sent again, so a reader has to merge this answer into what it holds.
    ASSERT_EQ (delta["plugins"].size(), 2);
    EXPECT_EQ (delta["plugins"][0]["publicId"].toString(), "lib-two");
    EXPECT_EQ (delta["plugins"][1]["publicId"].toString(), "lib-one");
    EXPECT_TRUE ((bool) delta["plugins"][1]["removed"]);

    // A cursor the service does not know (another start, a made-up one, "&" and "#") gives a full answer.
    for (const auto* unknown : { "s000000.1", "a&b#c", "", "s.99999999999999999999" })
        EXPECT_TRUE ((bool) jsonOf (call (syncUrl (service, unknown), token))["full"]) << unknown;
    // The last cursor of the loop arrives just as it was written. Its number is larger than 64
    // bits can hold, and the service still answers in full instead of failing.
    EXPECT_EQ (service.last ("/api/sync").param ("since"), "s.99999999999999999999");
}

// The protocol number and the needed app version are separate answers, and /api/protocol can be
// asked without a token.
TEST (LocalServiceSync, RefusingThisVersionAndTheProtocolAnswer)
{
    LocalService::Server service;
    const auto token = signIn (service);
    const auto protocol = call (service.url ("/api/protocol"));
    EXPECT_EQ (protocol.status, 200);
    EXPECT_EQ (jsonOf (protocol)["protocol"], juce::var (3));

    // The refusal affects the sync of an account that is properly signed in: the same token works
    // again as soon as the needed version is lowered.
    service.requireApp ("9.0.0");
    const auto refused = call (service.url ("/api/sync"), token);
    EXPECT_EQ (refused.status, 426);
    EXPECT_EQ (jsonOf (refused)["error"].toString(), "update_needed");
    EXPECT_EQ (jsonOf (refused)["min_app"].toString(), "9.0.0");
    // The protocol route names the needed version too, so an app can learn it without a sync.
    EXPECT_EQ (jsonOf (call (service.url ("/api/protocol")))["min_app"].toString(), "9.0.0");
    service.requireApp ("0.4.1");  // this version is enough again
    EXPECT_EQ (call (service.url ("/api/sync"), token).status, 200);
    service.requireApp ("");
    EXPECT_EQ (call (service.url ("/api/sync"), token).status, 200);
}

TEST (LocalServiceSync, AnApprovalCanLeaveTheAccountToTheSync)
{
    LocalService::Server service;
    // Has to be set before the approval below, whose poll answer is the one that should lack the
    // account.
    service.approveWithoutAccount (true);
    // The sign-in is written out here because signIn gives back only the token, while this test
    // needs the whole poll answer.
    const auto started = jsonOf (call (service.url ("/api/device/start"), {}, R"({"label":"t"})", "POST"));
    ASSERT_TRUE (service.approve (started["user_code"].toString().toStdString()));
    const auto poll = jsonOf (call (service.url ("/api/device/poll"), {}, "{\"device_code\":\"" + started["device_code"].toString() + "\"}", "POST"));
    EXPECT_EQ (poll["status"].toString(), "approved");
    EXPECT_TRUE (poll["account"].isVoid());
    // The token is complete without the account in the poll answer: the first sync made with it
    // says whose it is.
    EXPECT_EQ (jsonOf (call (service.url ("/api/sync"), poll["token"].toString()))["account"]["id"].toString(), juce::String (service.person().id));
}

// The takedown switches, as the plug-in entries carry them: a release taken down, a plug-in blocked,
// an id the account has no entry for, and lifts of either.
TEST (LocalServiceSync, TakedownSwitchesReachThePluginEntries)
{
    LocalService::Server service;
    const auto token = signIn (service);
    service.setLibrary (items (R"([{"publicId":"lib-one","hash":"h1","takenDown":["h0"]}])"));
    // Finds an entry by id, as the order of the entries does not matter here. The answer must hold
    // a plug-in list, since the list is read without a check. An id that is not in it gives a void
    // value.
    const auto entry = [&] (const juce::var& answer, const char* id) {
        for (const auto& e : *answer["plugins"].getArray())
            if (e["publicId"].toString() == id)
                return e;
        return juce::var();
    };

    service.takeDown ("lib-one", "h1");
    // Taking down the same release twice adds its hash once, so the list becomes h0 and h1 and not
    // h0, h1, h1.
    service.takeDown ("lib-one", "h1");   // once
    // The account has no entry for this id. The sync makes one that is both blocked and removed,
    // so the block still reaches the computer.
    service.block ("far-away");
    auto answer = jsonOf (call (service.url ("/api/sync"), token));
    EXPECT_EQ (juce::JSON::toString (entry (answer, "lib-one")["takenDown"], true), R"(["h0", "h1"])");
    EXPECT_FALSE ((bool) entry (answer, "lib-one")["blocked"]);
    EXPECT_TRUE ((bool) entry (answer, "far-away")["blocked"]);
    EXPECT_TRUE ((bool) entry (answer, "far-away")["removed"]);

    // Lifted: the next answer after the cursor carries the changed entries.
    service.lift ("lib-one", "h1");
    // Without a hash the block of the plug-in is lifted; with one, as above, a single release. h0
    // came with the library entry and stays taken down.
    service.lift ("far-away");
    const auto delta = jsonOf (call (syncUrl (service, answer["cursor"].toString()), token));
    EXPECT_EQ (juce::JSON::toString (entry (delta, "lib-one")["takenDown"], true), R"(["h0"])");
    // The entry is still marked removed, since lifting a block does not put the plug-in into the
    // library. This check also shows that the entry is there, as a missing one would read as not
    // blocked below.
    EXPECT_TRUE ((bool) entry (delta, "far-away")["removed"]);
    EXPECT_FALSE ((bool) entry (delta, "far-away")["blocked"]);
}
