// Usage events: what an event may carry, the two settings, the queue's bounds and repeat guard, the
// usage day, and the batches the account core sends to the local service.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Account/UsageEvents.h"
#include "Foundation/OutsideJson.h"

using namespace AccountTestKit;

namespace
{
// The usage-day rows further down spell out this date, so a new value here needs new rows there.
constexpr juce::int64 t0 = 1'800'000'000'000;  // 2027-01-15, 08:00 UTC

juce::var json (const char* text) { return OutsideJson::parse (juce::String (text)); }

// One line of text, so that whole events can be compared at once. Properties are written in the
// order they were set, so an expected text must list them in that same order.
juce::String textOf (const juce::var& v) { return juce::JSON::toString (v, true); }

/** The app-wide settings file with the key set as it is, even to a value the page would refuse. */
void setRaw (const char* key, const char* value)
{
    const auto file = appDataFolder().getChildFile ("settings.json");
    auto object = OutsideJson::parse (file.loadFileAsString());
    // A missing or unreadable file does not parse to an object; it is then started afresh, while
    // the other keys of a good file are kept.
    if (object.getDynamicObject() == nullptr)
        object = juce::var (new juce::DynamicObject());
    object.getDynamicObject()->setProperty (key, juce::String (value));
    // ASSERT_TRUE needs a function that returns nothing, and on failure it leaves this helper
    // only: the calling test runs on.
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (object)));
}

/** The queue's events, taken. */
juce::var taken()
{
    // Asks for up to 100 events, twice what the queue holds, so one call empties it.
    return OutsideJson::parse (UsageEvents::takeBatch (true, 100))["events"];
}

class UsageEventsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is set before anything is recorded, since the repeat guard and the usage day
        // both go by it.
        AppClock::setForTests (t0);
        ASSERT_TRUE (appDataFolder().createDirectory());
        // The settings are in a file that outlasts a test, so they are put back both here and in
        // TearDown.
        writeSetting ("usage", "");
        writeSetting ("errors", "");
        UsageEvents::clear();
    }
    void TearDown() override
    {
        UsageEvents::clear();
        writeSetting ("usage", "");
        writeSetting ("errors", "");
        // Left in place, this file would tell a later test that the day is already counted.
        appDataFolder().getChildFile ("usage-day").deleteFile();
        AppClock::setForTests (0);
    }
};
}

TEST_F (UsageEventsTest, PropsKeepOnlyFlagsWholeNumbersAndShortSafeTexts)
{
    // Halves round away from zero: 3.5 gives 4 and -2.5 gives -3. 5000000000 passes unchanged
    // although it needs more than 32 bits, while 1e300 ends at 2147483647. A text may have 40
    // characters, and "v1.2_x" passes where a space or a dash drops the whole property; it is not
    // shortened or cleaned. Lists, objects and null are dropped too.
    const auto event = UsageEvents::makeEvent ("rack_saved", json (R"({
        "half": 3.5, "down": -2.5, "n": 7, "big": 5000000000, "flag": true,
        "forty": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "fortyOne": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "space": "a b", "safe": "v1.2_x", "dash": "a-b", "empty": "", "list": [1, 2], "object": {"a": 1}, "nothing": null,
        "huge": 1e300 })"));
    EXPECT_EQ (textOf (event), textOf (json (R"({"kind": "rack_saved", "props": {
        "half": 4, "down": -3, "n": 7, "big": 5000000000, "flag": true,
        "forty": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "safe": "v1.2_x", "empty": "", "huge": 2147483647 }})")));
    // Anything but an object still gives an event, with "props" there and empty, so a reader need
    // not check for it.
    for (const auto* notAnObject : { "[1, 2]", "3", "\"text\"", "null" })
        EXPECT_EQ (textOf (UsageEvents::makeEvent ("x", json (notAnObject))["props"]), "{}") << notAnObject;
}

TEST_F (UsageEventsTest, TheSettingsDecideWhatIsQueued)
{
    struct Case { const char* usage; const char* errors; bool usageQueued, errorQueued; };
    // The match is exact and a value that is not known falls back to the default: "yes" and "OFF"
    // leave usage on, "yes" and "ON" leave errors off. So usage stops at "off" alone, and errors
    // start at "on" alone.
    for (const auto c : { Case { "", "", true, false }, Case { "on", "on", true, true }, Case { "off", "off", false, false },
                          Case { "yes", "yes", true, false }, Case { "OFF", "ON", true, false }, Case { "off", "on", false, true } })
    {
        SCOPED_TRACE (juce::String (c.usage) + "/" + c.errors);
        UsageEvents::clear();
        setRaw ("usage", c.usage);
        setRaw ("errors", c.errors);
        EXPECT_EQ (UsageEvents::usageEnabled(), c.usageQueued);
        EXPECT_EQ (UsageEvents::errorsEnabled(), c.errorQueued);
        UsageEvents::record ("preset_saved", {});
        UsageEvents::record ("app_error", {});  // never through record
        UsageEvents::reportError ("native_failed", "f", "r");
        // Three calls, but at most two events: with both settings on, "preset_saved" and the
        // reported error are queued.
        EXPECT_EQ (UsageEvents::queuedCount(), (c.usageQueued ? 1 : 0) + (c.errorQueued ? 1 : 0));
    }

    // A change of the settings drops what they no longer allow, in order.
    UsageEvents::clear();
    writeSetting ("usage", "on");
    writeSetting ("errors", "on");
    UsageEvents::record ("a", {});
    UsageEvents::reportError ("e", {}, {});
    UsageEvents::record ("b", {});
    writeSetting ("errors", "off");
    UsageEvents::settingsChanged();
    const auto left = taken();
    // Stops the test here if the size is wrong, so that left[0] and left[1] below exist.
    ASSERT_EQ (left.size(), 2);
    EXPECT_EQ (left[0]["kind"].toString(), "a");
    EXPECT_EQ (left[1]["kind"].toString(), "b");
}

TEST_F (UsageEventsTest, AnErrorIsQueuedOnceAMinuteAndTheQueueHoldsFifty)
{
    writeSetting ("errors", "on");
    // The times are 0, 59000 and 60000 ms. The repeat at 59000 is dropped, and it does not start
    // the minute anew, or the one at 60000 would be dropped as well. "plugin_stopped" gets through
    // at 59000 because the guard tells errors apart, so three events are left.
    UsageEvents::reportError ("screen_stopped", {}, {});
    AppClock::advanceForTests (59000);
    UsageEvents::reportError ("screen_stopped", {}, {});
    UsageEvents::reportError ("plugin_stopped", {}, UsageEvents::errorKindName (2));
    AppClock::advanceForTests (1000);
    UsageEvents::reportError ("screen_stopped", {}, {});
    const auto events = taken();
    ASSERT_EQ (events.size(), 3);
    // The first report had no reason, and its event has no "reason" property at all; the second
    // one below has "crashed", the name of kind 2.
    EXPECT_EQ (textOf (events[0]), textOf (json (R"({"kind": "app_error", "props": {"app": "0.4.1", "os": "0.0", "host": "standalone", "error": "screen_stopped"}})")));
    EXPECT_EQ (events[1]["props"]["reason"].toString(), "crashed");
    EXPECT_EQ (events[2]["props"]["error"].toString(), "screen_stopped");

    // One more than the queue holds. The oldest, "n0", makes room for "n50", so the batch starts
    // at "n1".
    for (int i = 0; i < 51; ++i)
        UsageEvents::record ("n" + juce::String (i), {});
    const auto kept = taken();
    ASSERT_EQ (kept.size(), 50);
    EXPECT_EQ (kept[0]["kind"].toString(), "n1");

    // "sync_failed": on the third failure in a row at 500 or more only.
    struct Case { int status, failures; bool reported; };
    // One run of failures gives one event: the second is too early and the fourth is past it. 404
    // and -1 lie below 500 and do not count, even as the third. The rows need the "errors" setting
    // that was turned on at the top of this test.
    for (const auto c : { Case { 503, 2, false }, Case { 503, 3, true }, Case { 503, 4, false }, Case { 404, 3, false }, Case { -1, 3, false } })
    {
        UsageEvents::clear();
        UsageEvents::syncFailed (c.status, c.failures);
        EXPECT_EQ (UsageEvents::queuedCount(), c.reported ? 1 : 0) << c.status << " " << c.failures;
    }
}

TEST_F (UsageEventsTest, TheSystemVersionIsItsDigitsAndDotsAndLinuxHasNone)
{
    struct Case { const char* name; const char* version; };
    // Two parts are kept and a lone number gets ".0": "Windows 11" gives "11.0", "Mac OSX 10.15.7"
    // loses its ".7", and "..5.." loses its outer dots before it becomes "5.0". A name without
    // digits gives "0.0".
    for (const auto c : { Case { "Windows 11", "11.0" }, Case { "Windows 10", "10.0" }, Case { "Windows 8.1", "8.1" },
                          Case { "Mac OSX 10.15.7", "10.15" }, Case { "Linux", "0.0" }, Case { "", "0.0" }, Case { "..5..", "5.0" } })
        EXPECT_EQ (UsageEvents::versionOfSystemName (c.name), c.version) << c.name;
    // JUCE names this system "Linux", without a number.
    EXPECT_EQ (UsageEvents::osVersion(), "0.0");
    EXPECT_EQ (UsageEvents::errorKindName (5), "dc");
    // A number without a name of its own still gives a text that can be sent.
    EXPECT_EQ (UsageEvents::errorKindName (9), "other");
}

TEST_F (UsageEventsTest, TheUsageDayCountsOpensAndUpdates)
{
    const auto file = appDataFolder().getChildFile ("usage-day");
    struct Case { const char* before; const char* kinds; };
    // The file holds the day last counted and the app version, split by a bar. An earlier day
    // gives "app_open", an older version gives "update_done", and both together give the update
    // first. "dev" differs from 0.4.1 but is no version number, so it counts as no update. Text
    // that cannot be read counts like a day not yet seen.
    for (const auto c : { Case { "", "app_open" }, Case { "2027-01-15|0.4.1", "" }, Case { "2027-01-14|0.4.1", "app_open" },
                          Case { "2027-01-15|0.4.0", "update_done" }, Case { "2027-01-14|0.4.0", "update_done app_open" },
                          Case { "2027-01-15|dev", "" }, Case { "garbage", "app_open" } })
    {
        SCOPED_TRACE (c.before);
        UsageEvents::clear();
        ASSERT_TRUE (file.replaceWithText (c.before));
        UsageEvents::countDay();
        juce::StringArray kinds;
        const auto events = taken();
        for (int i = 0; i < events.size(); ++i)
            kinds.add (events[i]["kind"].toString());
        EXPECT_EQ (kinds.joinIntoString (" "), c.kinds);
        // Rewritten in every row, also when no event came of it, so a second count on the same day
        // finds nothing new.
        EXPECT_EQ (file.loadFileAsString(), "2027-01-15|0.4.1");
        // The update comes first when there is one, so events[0] is the right event. Its "from" is
        // the version that stood in the file before countDay replaced it.
        if (juce::String (c.kinds).startsWith ("update_done"))
            EXPECT_EQ (textOf (events[0]["props"]), textOf (json (R"({"app": "0.4.1", "from": "0.4.0"})")));
    }
}

//==================================================================================================
// The batches at the service

namespace
{
class UsageBatches : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        UsageEvents::clear();
        // Without the file the first batch has to make a new id, which the first test then looks
        // for on disk.
        appDataFolder().getChildFile ("usage-id").deleteFile();
    }
    void TearDown() override
    {
        UsageEvents::clear();
        ClockedServiceTest::TearDown();
    }

    /** Asks the core to send (unforced) and waits for the answer, if a batch went. */
    void send()
    {
        // Both counts are taken before the call. The core's count has already risen when
        // sendEvents returns, so a send that was held back is known at once and not waited for.
        const auto before = core->eventBatchesSent();
        const auto seen = service.usageBatches().size();
        core->sendEvents (false);
        if (core->eventBatchesSent() != before)
            EXPECT_TRUE (waitFor ([&] { return service.usageBatches().size() == seen + 1; }));
        // The condition is never true, so this spends its whole 50 ms. It leaves the core time to
        // take in the answer, which the service's count does not show.
        waitFor ([] { return false; }, 50);
    }
};
}

// 45 events go out as 20, 20 and 5, a minute apart; signed out with the anonymous id, signed in without.
TEST_F (UsageBatches, FortyFiveEventsGoAsTwentyTwentyAndFiveAMinuteApart)
{
    core->model();
    // The slots run 1, 2, 3, 4 and round again, so the first event carries 1; the check on
    // batches[0] relies on that to show that the oldest events go first.
    for (int i = 0; i < 45; ++i)
        UsageEvents::record ("rack_saved", OutsideJson::objectOf ({ { "slots", i % 4 + 1 } }));
    send();
    send();  // too soon
    AppClock::advanceForTests (60000);
    send();
    AppClock::advanceForTests (60000);
    // Signing in between the second and the third batch lets one queue show both forms: two
    // batches with the id and one without.
    signIn();
    send();
    const auto batches = service.usageBatches();
    // Four calls to send, three batches: the second call came less than a minute after the first.
    ASSERT_EQ (batches.size(), 3u);
    EXPECT_EQ (batches[0]["events"].size(), 20);
    EXPECT_EQ (batches[1]["events"].size(), 20);
    EXPECT_EQ (batches[2]["events"].size(), 5);
    const auto anon = batches[0]["anon"].toString();
    EXPECT_EQ (anon.length(), 24);
    EXPECT_TRUE (anon.containsOnly ("0123456789abcdef")) << anon;
    // The id belongs to the installation and not to a batch: it stays the same from one to the
    // next and is the text in the file.
    EXPECT_EQ (batches[1]["anon"].toString(), anon);
    EXPECT_EQ (appDataFolder().getChildFile ("usage-id").loadFileAsString().trim(), anon);
    // The property is left out altogether for a signed-in account, not sent empty.
    EXPECT_FALSE (batches[2].hasProperty ("anon"));
    EXPECT_EQ (textOf (batches[0]["events"][0]), textOf (json (R"({"kind": "rack_saved", "props": {"slots": 1}})")));
    const auto last = service.last ("/api/events");
    EXPECT_EQ (last.header ("X-Orvek-App"), "0.4.1");
    EXPECT_EQ (last.header ("Content-Type"), "application/json");
    EXPECT_EQ (UsageEvents::queuedCount(), 0);
}

// An invalid usage id is replaced; a valid one is kept, trimmed.
TEST_F (UsageBatches, ABadUsageIdIsReplaced)
{
    core->model();
    const auto idFile = appDataFolder().getChildFile ("usage-id");
    // Too short, with spaces, and too long. Each is replaced by a new id of 24 characters.
    for (const auto* bad : { "short", "has space in it here ok", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" })
    {
        ASSERT_TRUE (idFile.replaceWithText (bad));
        const auto id = UsageEvents::usageId();
        EXPECT_NE (id, bad);
        EXPECT_EQ (id.length(), 24);
    }
    // This one has 20 characters, a capital, an underscore and a dash, so an id may be kept
    // without looking like the 24 hexadecimal digits of a new one.
    ASSERT_TRUE (idFile.replaceWithText ("  Kept_id-0123456789ab \r\n"));
    EXPECT_EQ (UsageEvents::usageId(), "Kept_id-0123456789ab");
}
