// The account as the service last described it: what an answer applies, what it refuses or bounds,
// and the cached model it round-trips through.
#include "Account/AccountSyncState.h"
#include "Account/AppClock.h"
#include "Foundation/OutsideJson.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
// Parses through the same OutsideJson the bad-answer cases use. A typing slip in a test's JSON
// would give void, which applySyncAnswer refuses, so a test expecting a refusal could pass for the
// wrong reason; the check here makes that slip fail instead.
juce::var json (const juce::String& text)
{
    auto v = OutsideJson::parse (text);
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

// One line with up to 15 decimals. Comparing the result as text also compares the order of the
// properties, which a lookup key by key would miss.
juce::String text (const juce::var& v) { return juce::JSON::toString (v, true, 15); }

/** A state holding one plug-in, one working copy, one job and one notification. */
AccountSyncState filled()
{
    AccountSyncState s;
    EXPECT_TRUE (s.applySyncAnswer (json (R"({"cursor":"c1","full":true,
        "plugins":[{"publicId":"plug-one","origin":"mine","release":{"current":{"hash":"x"}}}],
        "workingCopies":[{"id":"wc-1","number":3}],"jobs":[{"id":"job-1","state":"done"}],
        "notifications":{"items":[{"id":5,"subject":"hello"}],"unread":1},"quota":{"storage":{"used":1}}})")));
    return s;
}

// Wraps the number 1 in the given count of objects: nested (2) is {"a":{"a":1}}.
juce::String nested (int levels)
{
    juce::String t = "1";
    for (int i = 0; i < levels; ++i)
        t = "{\"a\":" + t + "}";
    return t;
}
}

TEST (AccountSyncState, AGoodAnswerFillsTheViewInKeyOrder)
{
    // The clock is shared by the whole process, so it is fixed here for an exact syncedAt and
    // cleared with 0 at the end; otherwise later tests would run on this time.
    AppClock::setForTests (1'700'000'000'000);
    auto s = filled();
    EXPECT_EQ (s.cursor, "c1");
    EXPECT_EQ (s.syncedAt, 1'700'000'000'000);
    const auto view = s.pageView();
    EXPECT_EQ (text (view.getProperty ("plugins", {})), R"([{"publicId": "plug-one", "origin": "mine", "release": {"current": {"hash": "x"}}}])");
    EXPECT_EQ (view["notifications"]["unread"], juce::var (1));
    EXPECT_EQ (view["notifications"]["supported"], juce::var (true));
    EXPECT_FALSE ((bool) view["stale"]);
    EXPECT_EQ (s.workingCopyByNumber (3)["id"].toString(), "wc-1");
    // The one copy held has number 3. A number that matches nothing gives void, not an empty
    // object.
    EXPECT_TRUE (s.workingCopyByNumber (0).isVoid());
    EXPECT_EQ (s.plugin ("plug-one")["origin"].toString(), "mine");
    EXPECT_TRUE (s.plugin ("nope").isVoid());
    // The same answer again changes nothing the page sees.
    EXPECT_FALSE (s.applySyncAnswer (json (R"({"cursor":"c2","plugins":[{"publicId":"plug-one","origin":"mine","release":{"current":{"hash":"x"}}}]})")));
    EXPECT_EQ (s.cursor, "c2");
    AppClock::setForTests (0);
}

// Wrong shapes: nothing of them is taken, and what was there stays.
TEST (AccountSyncState, BadAnswersApplyNothingAndKeepTheState)
{
    // The first case calls the parser directly, because json() would fail the test on the void
    // that is wanted here.
    const struct { const char* name; juce::var answer; } cases[] = {
        { "void (not JSON)", OutsideJson::parse (juce::String ("{\"cursor\": NaN}")) },
        { "an array", json ("[1,2]") },
        { "a text", juce::var ("cursor") },
        { "a number", juce::var (std::nan ("")) },
    };
    for (const auto& c : cases)
    {
        // A fresh state for each case, so that damage done by one cannot hide in the next one's
        // "before".
        auto s = filled();
        const auto before = text (s.pageView());
        EXPECT_FALSE (s.applySyncAnswer (c.answer)) << c.name;
        EXPECT_EQ (text (s.pageView()), before) << c.name;
        EXPECT_EQ (s.cursor, "c1") << c.name;
    }
}

TEST (AccountSyncState, EntriesWithBadIdsOrOverTheCapsAreLeftOut)
{
    auto s = filled();
    // The ids here are empty, hold a space or an ampersand, are 41 characters long, are no text,
    // or are missing. The answer is not "full", so plug-one stays as the single entry, and the new
    // cursor alone does not count as a change.
    EXPECT_FALSE (s.applySyncAnswer (json (R"({"cursor":"c","plugins":[{"publicId":""},{"publicId":"a b"},{"publicId":"a&b"},
        {"publicId":"x1234567890123456789012345678901234567890"},{"publicId":7},{"publicId":null},{}],
        "jobs":[{"id":"#"}],"workingCopies":[{"id":["wc"]}]})")));
    EXPECT_EQ (s.plugins.size(), 1u);

    // 6000 plug-ins: the first 5000 ids are kept; a known id is still updated, a removed one goes even at the cap.
    juce::String list;
    // The padding to five digits makes text order and number order agree, so the first 5000 ids
    // are exactly p00000 to p04999.
    for (int i = 0; i < 6000; ++i)
        list << (i ? "," : "") << "{\"publicId\":\"p" << juce::String (i).paddedLeft ('0', 5) << "\"}";
    AccountSyncState big;
    EXPECT_TRUE (big.applySyncAnswer (json ("{\"cursor\":\"c\",\"full\":true,\"plugins\":[" + list + "]}")));
    EXPECT_EQ (big.plugins.size(), 5000u);
    EXPECT_TRUE (big.plugin ("p05000").isVoid());
    EXPECT_FALSE (big.plugin ("p04999").isVoid());
    // Entries are taken in order. p05001 comes while 5000 are held and is refused; the removal of
    // p00002 after it brings the count to 4999, too late for this answer.
    EXPECT_TRUE (big.applySyncAnswer (json (R"({"cursor":"c","plugins":[{"publicId":"p00001","name":"n"},{"publicId":"p05001"},{"publicId":"p00002","removed":true}]})")));
    EXPECT_EQ (big.plugin ("p00001")["name"].toString(), "n");
    EXPECT_TRUE (big.plugin ("p05001").isVoid());
    EXPECT_TRUE (big.plugin ("p00002").isVoid());
    // With 4999 held there is room for one more, so the id refused before is now accepted.
    EXPECT_TRUE (big.applySyncAnswer (json (R"({"cursor":"c","plugins":[{"publicId":"p05001"}]})")));
    EXPECT_FALSE (big.plugin ("p05001").isVoid());
}

TEST (AccountSyncState, CursorIsCutAndKeptAsTextOnly)
{
    AccountSyncState s;
    // One character more than the 80 that are kept.
    const auto long81 = juce::String::repeatedString ("c", 81);
    (void) s.applySyncAnswer (json ("{\"cursor\":\"" + long81 + "\"}"));
    EXPECT_EQ (s.cursor, long81.substring (0, 80));
    (void) s.applySyncAnswer (json (R"({"cursor":"a&b#c=d"})"));
    EXPECT_EQ (s.cursor, "a&b#c=d");
    (void) s.applySyncAnswer (json (R"({"cursor":12})"));
    // A cursor that is a number is ignored, not turned into "12", and the last good one stays in
    // use.
    EXPECT_EQ (s.cursor, "a&b#c=d");
}

TEST (AccountSyncState, CopiesAreBoundedBySanitising)
{
    // NaN and infinities cannot come through the parser; a var holding one becomes void.
    EXPECT_TRUE (sanitiseJson (std::nan (""), 0).isVoid());
    EXPECT_TRUE (sanitiseJson (INFINITY, 0).isVoid());
    EXPECT_EQ (sanitiseJson (2.5, 0), juce::var (2.5));

    // Properties k0 to k80 make 81, one over the limit. They are kept in the order they came, so
    // k80 is the one dropped.
    juce::String many = "{";
    for (int i = 0; i < 81; ++i)
        many << (i ? "," : "") << "\"k" << i << "\":" << i;
    many << "}";
    const auto cut = sanitiseJson (json (many), 0);
    EXPECT_EQ (cut.getDynamicObject()->getProperties().size(), 80);
    EXPECT_FALSE (cut.hasProperty ("k80"));

    // In JavaScript the first three names lead to an object's prototype or constructor, so they
    // are dropped along with their values, as is the overlong name. Only the ordinary property is
    // left.
    const auto named = sanitiseJson (json (R"({"__proto__":{"x":1},"constructor":1,"prototype":2,"ok":3,
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":4})"), 0);
    EXPECT_EQ (text (named), R"({"ok": 3})");

    // The outermost object is at depth 0. With six levels the number sits at depth 6 and is kept;
    // with seven an object sits there, and null takes its place.
    EXPECT_EQ (text (sanitiseJson (json (nested (6)), 0)), R"({"a": {"a": {"a": {"a": {"a": {"a": 1}}}}}})");
    EXPECT_EQ (text (sanitiseJson (json (nested (7)), 0)), R"({"a": {"a": {"a": {"a": {"a": {"a": null}}}}}})");

    EXPECT_EQ (sanitiseJson (juce::String::repeatedString ("x", 5000), 0).toString().length(), 4000);
    juce::String longList = "[";
    for (int i = 0; i < 250; ++i)
        longList << (i ? "," : "") << i;
    EXPECT_EQ (sanitiseJson (json (longList + "]"), 0).size(), 200);
}

TEST (AccountSyncState, NotificationsKeepOnlyUsableIdsAndTheHighest200)
{
    // An id must be a whole number from 1 to 9007199254740991 (2^53 - 1). Above that a double can
    // no longer tell neighbouring whole numbers apart, so two notifications could share one id.
    for (const char* id : { "0", "-1", "1.5", "9007199254740992", "\"7\"", "null" })
    {
        AccountSyncState s;
        s.addNotification (json (juce::String ("{\"id\":") + id + "}"));
        EXPECT_TRUE (s.notifications.empty()) << id;
    }
    AccountSyncState s;
    // The highest id allowed. The plug-in given as plain text comes out as an object with a
    // publicId, fields not sent get empty values, and the "at" of 1e12 comes out as 0.
    s.addNotification (json (R"({"id":9007199254740991,"at":1e12,"kind":"k","read":true,"plugin":"plug-a"})"));
    const auto n = s.notifications.begin()->second;
    EXPECT_EQ (text (n), R"({"id": 9007199254740991, "at": 0, "kind": "k", "subject": "", "body": "", "url": "", "read": true, "plugin": {"publicId": "plug-a"}})");
    // The raw string needs the delimiter j, because the text itself holds a bracket followed by a
    // quote, which would end a plain one. The script address is emptied, and the number given as
    // subject becomes text.
    s.addNotification (json (R"j({"id":4,"url":"javascript:alert(1)","subject":7})j"));
    EXPECT_EQ (text (s.notifications[4]), R"({"id": 4, "at": 0, "kind": "", "subject": "7", "body": "", "url": "", "read": false})");
    // Id 4 is already held and is replaced, so with the large id there are 202 different ones.
    // Dropping the two lowest leaves 3 to 201 and the large id, 200 in all.
    for (int i = 1; i <= 201; ++i)
        s.addNotification (json ("{\"id\":" + juce::String (i) + "}"));
    EXPECT_EQ (s.notifications.size(), 200u);
    EXPECT_EQ (s.notifications.begin()->first, 3);  // 1 and 2 pushed out
    // The map runs from the lowest id up, while the page's list starts with the highest.
    EXPECT_EQ (s.pageView()["notifications"]["items"][0]["id"], juce::var ((juce::int64) 9007199254740991));

    // The count is held within 0 to 9999 and loses its fraction. A text counts as 0, and so does
    // 3e9, which does not fit a 32-bit int: it does not become 9999.
    for (const auto& [unread, expected] : std::vector<std::pair<const char*, int>> { { "12000", 9999 }, { "-5", 0 }, { "\"3\"", 0 }, { "4.9", 4 }, { "3e9", 0 } })
    {
        AccountSyncState u;
        (void) u.applySyncAnswer (json (juce::String ("{\"cursor\":\"c\",\"notifications\":{\"unread\":") + unread + "}}"));
        EXPECT_EQ (u.unread, expected) << unread;
    }
}

TEST (AccountSyncState, LiveTimingIsHeldWithinItsBounds)
{
    const juce::int64 now = 1'700'000'000'000;
    AppClock::setForTests (now);
    // The service sends seconds, the state holds milliseconds: 1700000000.5 becomes 1700000000500.
    // An end already past gives 0, and a distant one is held to 15 minutes from now. The interval
    // stays within 1 to 10 s, or is 2 s if not sent. The 1e39 values must be bounded before any
    // conversion to an integer, since converting a double out of range is undefined in C++.
    const struct { const char* live; juce::int64 until; int every; } cases[] = {
        { R"({"until":1000,"every":0})", 0, 1000 },
        { R"({"until":9e12,"every":60})", now + 900000, 10000 },
        { R"({"until":1700000000.5,"every":3})", 1'700'000'000'500, 3000 },
        { R"({})", 0, 2000 },
        { R"({"until":1e39,"every":-1e39})", now + 900000, 1000 },
    };
    for (const auto& c : cases)
    {
        AccountSyncState s;
        (void) s.applySyncAnswer (json (juce::String ("{\"cursor\":\"c\",\"live\":") + c.live + "}"));
        EXPECT_EQ (s.liveUntil, c.until) << c.live;
        EXPECT_EQ (s.liveEvery, c.every) << c.live;
    }
    AccountSyncState s;
    (void) s.applySyncAnswer (json (R"({"live":{"until":1700000000.5,"every":5}})"));
    (void) s.applySyncAnswer (json (R"({"cursor":"c"})"));
    // An answer without "live" ends the live period but leaves the interval alone, and reset()
    // leaves it too.
    EXPECT_EQ (s.liveUntil, 0);
    EXPECT_EQ (s.liveEvery, 5000);  // kept
    s.reset();
    EXPECT_EQ (s.liveEvery, 5000);
    AppClock::setForTests (0);
}

TEST (AccountSyncState, TheCachedModelRestoresOnlyForItsKeyAndStaysStaleUntilAnAnswer)
{
    auto s = filled();
    s.mode = "sync";
    auto withLink = s;
    (void) withLink.applySyncAnswer (json (R"({"cursor":"c1","plugins":[{"publicId":"plug-two","sharing":{"shareLink":"https://x","on":true}}]})"));
    const auto model = withLink.modelForCache ("http://127.0.0.1:1|me");
    EXPECT_EQ (model["key"].toString(), "http://127.0.0.1:1|me");
    // plug-two sorts after plug-one, hence index 1. A missing entry would give void here as well;
    // the two plug-ins counted after the restore show that just the link was left out.
    EXPECT_TRUE (model["plugins"][1]["sharing"]["shareLink"].isVoid());

    AccountSyncState other;
    EXPECT_FALSE (other.restoreFromModel (model, "http://127.0.0.1:1|you"));
    EXPECT_FALSE (other.restoreFromModel (model, ""));
    auto offline = withLink;
    offline.mode = "offline";
    // The key fits this time, so it is the offline mode that makes the model refused.
    EXPECT_FALSE (other.restoreFromModel (offline.modelForCache ("k"), "k"));
    EXPECT_TRUE (other.plugins.empty());

    AccountSyncState back;
    ASSERT_TRUE (back.restoreFromModel (model, "http://127.0.0.1:1|me"));
    EXPECT_EQ (back.mode, "sync");
    EXPECT_EQ (back.cursor, "c1");
    EXPECT_TRUE ((bool) back.pageView()["stale"]);
    EXPECT_EQ (back.plugins.size(), 2u);
    EXPECT_EQ (back.notifications.size(), 1u);
    EXPECT_EQ (back.unread, 1);
    EXPECT_EQ (back.notesSupported, 1);

    // "unchanged" after a restore: one change (no longer stale), and the racks and presets lists go.
    back.racksList.push_back (json ("{}"));
    EXPECT_TRUE (back.applySyncAnswer (json (R"({"cursor":"c1","unchanged":true})")));
    EXPECT_TRUE (back.racksList.empty());
    // The first such answer already cleared the stale mark and the lists, so nothing is left to
    // change.
    EXPECT_FALSE (back.applySyncAnswer (json (R"({"cursor":"c1","unchanged":true})")));

    // A damaged cached model: wrong types everywhere restore nothing harmful.
    AccountSyncState damaged;
    // Key and mode fit, so the restore succeeds; each field of a wrong type falls back to its
    // empty value instead of failing the whole model.
    EXPECT_TRUE (damaged.restoreFromModel (json (R"({"key":"k","mode":"sync","cursor":[1],"plugins":{"a":1},
        "notifications":{"items":"x","unread":"many"},"notesSupported":7,"quota":[1]})"), "k"));
    EXPECT_TRUE (damaged.plugins.empty());
    EXPECT_EQ (damaged.cursor, "");
    EXPECT_EQ (damaged.notesSupported, 1);
    EXPECT_TRUE (damaged.quota.isVoid());
}

TEST (AccountSyncState, CompleteAnswersReplaceAndBusyFlagsFollowTheEntries)
{
    auto s = filled();
    EXPECT_FALSE (s.hasActiveJob());
    (void) s.applySyncAnswer (json (R"({"cursor":"c","jobs":[{"id":"job-2","state":"checking"}],
        "plugins":[{"publicId":"plug-l","listing":{"state":"submitted"}}],"racks":[{"id":1},2,{"id":3}],"presets":[]})"));
    EXPECT_TRUE (s.hasActiveJob());
    EXPECT_TRUE (s.hasSubmittedListing());
    // The bare 2 among the racks is no object and is skipped; its neighbours are still taken.
    EXPECT_EQ (s.racksList.size(), 2u);
    // The presets came as an empty list and still count as carried, which tells "sent and empty"
    // from "not sent".
    EXPECT_TRUE (s.racksCarried && s.presetsCarried);
    EXPECT_FALSE (s.racksComplete);
    // Without "full" or "reset" the answer adds to what is held: job-1 stays beside job-2.
    EXPECT_EQ (s.jobs.size(), 2u);

    (void) s.applySyncAnswer (json (R"({"cursor":"c","reset":true,"jobs":[{"id":"job-3","state":"done"}]})"));
    EXPECT_EQ (s.jobs.size(), 1u);
    EXPECT_TRUE (s.plugins.empty());
    EXPECT_TRUE (s.notifications.empty());
    // The two flags say different things: complete tells that the answer replaces what was held,
    // carried that it had the list in it. This answer was complete but had no racks.
    EXPECT_TRUE (s.racksComplete);
    EXPECT_FALSE (s.racksCarried);
    EXPECT_FALSE (s.hasActiveJob());
}
