// The AI activity feed: polled only with a window, with the cursor; new events and changed holds
// told to every window; bad answers that change nothing; a "built" event after the first answer
// handed on with a sync soon; the page's feed object.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Foundation/OutsideJson.h"

using namespace AccountTestKit;

namespace
{
struct Window : AppCore::Listener
{
    bool visible = true;
    std::vector<juce::var> feed;  // the "aiActivity" payloads heard
    void coreEvent (const juce::String& name, const juce::var& payload) override
    {
        if (name == "aiActivity")
            feed.push_back (payload);
    }
    bool isWindowVisible() override { return visible; }
};

juce::var json (const char* text) { return OutsideJson::parse (juce::String (text)); }

class ActivityFeed : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        signIn();
        core->builtEventHook = [this] (const juce::var& e) { built.push_back (e); };
    }
    void TearDown() override
    {
        core->builtEventHook = nullptr;
        core->removeListener (&window);
        ClockedServiceTest::TearDown();
    }

    size_t polls() const { return service.requestsUnder ("/api/ai/activity").size(); }

    /** Ticks at the test clock's now and waits for a feed request it sent, if any. */
    void tick (int ticks = 1)
    {
        const auto before = polls();
        for (int i = 0; i < ticks; ++i)
            core->timerCallback();
        if (polls() != before || waitFor ([&] { return polls() != before; }, 200))
            waitFor ([&] { return ! core->aiActivity()["on"].isVoid() && waitFor ([] { return false; }, 50); }, 200);
    }

    /** One answer applied as though it came from the service. */
    void apply (const char* body, int status = 200) { core->applyActivityAnswer (netResult (status, body)); }

    Window window;
    std::vector<juce::var> built;
};
}

TEST_F (ActivityFeed, PolledOnlyWithAWindowAndWithTheCursor)
{
    core->model();
    tick (10);
    EXPECT_EQ (polls(), 0u);

    service.addActivity (json (R"({"kind": "edited", "draft": "d_one", "at": 1})"));
    service.setActivityHolds (json (R"([{"draft": "d_one"}])"));
    core->addListener (&window);
    tick (5);  // the window is seen on tick 3
    ASSERT_EQ (polls(), 1u);
    EXPECT_FALSE (service.last ("/api/ai/activity").params.count ("after"));
    ASSERT_EQ (window.feed.size(), 1u);
    EXPECT_TRUE ((bool) window.feed[0]["initial"]);
    EXPECT_EQ (window.feed[0]["events"][0]["draft"].toString(), "d_one");
    EXPECT_EQ (window.feed[0]["holds"][0]["draft"].toString(), "d_one");

    // "every" 15 with a visible window: the next poll 15 s later, after the cursor.
    AppClock::advanceForTests (14999);
    tick();
    EXPECT_EQ (polls(), 1u);
    service.addActivity (json (R"({"kind": "built", "draft": "d_one", "sha": "x"})"));
    AppClock::advanceForTests (1);
    tick();
    ASSERT_EQ (polls(), 2u);
    EXPECT_EQ (service.last ("/api/ai/activity").param ("after"), "1");
    ASSERT_EQ (window.feed.size(), 2u);
    EXPECT_FALSE (window.feed[1].hasProperty ("initial"));
    EXPECT_EQ (window.feed[1]["events"].size(), 1);
    // A later "built" event: handed on, and a sync asked for within 500 ms.
    ASSERT_EQ (built.size(), 1u);
    EXPECT_EQ (built[0]["sha"].toString(), "x");
    EXPECT_LE (core->nextSyncTime(), AppClock::now() + 500);

    const auto page = core->aiActivity();
    EXPECT_EQ (page["events"].size(), 2);
    EXPECT_EQ ((juce::int64) page["cursor"], 2);
    EXPECT_TRUE ((bool) page["on"]);

    // The feed gone: off, and not asked for ten minutes.
    service.activityOff (true);
    AppClock::advanceForTests (15000);
    tick();
    EXPECT_FALSE ((bool) core->aiActivity()["on"]);
    AppClock::advanceForTests (599999);
    tick();
    EXPECT_EQ (polls(), 3u);
    AppClock::advanceForTests (1);
    tick();
    EXPECT_EQ (polls(), 4u);
}

TEST_F (ActivityFeed, ABuiltEventInTheFirstAnswerIsOnlyShown)
{
    core->addListener (&window);
    apply (R"({"cursor": 3, "events": [{"id": 3, "kind": "built", "draft": "d_a"}]})");
    EXPECT_TRUE (built.empty());
    ASSERT_EQ (window.feed.size(), 1u);
    EXPECT_TRUE ((bool) window.feed[0]["initial"]);
}

TEST_F (ActivityFeed, BadAnswersChangeNothing)
{
    core->addListener (&window);
    apply (R"({"cursor": 10, "holds": [], "events": [{"id": 1, "draft": "d_a"}, {"id": 2, "draft": "d_b"}]})");
    ASSERT_EQ (window.feed.size(), 1u);

    struct Case { const char* what; const char* body; int newEvents; juce::int64 cursor; };
    const Case cases[] = {
        { "a falling cursor", R"({"cursor": 4, "events": []})", 0, 10 },
        { "a cursor that is no number", R"({"cursor": "20", "events": []})", 0, 10 },
        { "a negative cursor", R"({"cursor": -5})", 0, 10 },
        { "events without a draft id", R"({"events": [{"id": 3}, {"id": 4, "draft": ""}, {"id": 5, "draft": "no spaces"}, {"id": 6, "draft": 7.5}]})", 0, 10 },
        { "repeated ids", R"({"events": [{"id": 1, "draft": "d_a"}, {"id": 2.0, "draft": "d_z"}]})", 0, 10 },
        { "events that are no objects", R"({"events": [1, "x", null, [1]]})", 0, 10 },
        { "events that are no array", R"({"events": {"id": 9, "draft": "d_a"}})", 0, 10 },
        { "a new one among old ones", R"({"cursor": 11, "events": [{"id": 2, "draft": "d_b"}, {"id": 11, "draft": "d_c"}]})", 1, 11 },
        { "holds that are no array", R"({"holds": {"a": 1}})", 0, 11 },
        { "an array", "[1, 2]", 0, 11 },
        { "not JSON", "{\"cursor\": ", 0, 11 },
        { "nothing", "", 0, 11 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto heard = window.feed.size();
        apply (c.body);
        EXPECT_EQ (window.feed.size(), heard + (c.newEvents > 0 ? 1 : 0));
        EXPECT_EQ ((juce::int64) core->aiActivity()["cursor"], c.cursor);
    }
    EXPECT_EQ (core->aiActivity()["events"].size(), 3);

    // Holds that change are told even without events.
    apply (R"({"holds": [{"draft": "d_a"}]})");
    ASSERT_EQ (window.feed.back()["events"].size(), 0);
    EXPECT_EQ (window.feed.back()["holds"][0]["draft"].toString(), "d_a");

    // The 101st kept event pushes out the oldest.
    juce::String many = "{\"events\": [";
    for (int i = 100; i < 200; ++i)
        many << (i > 100 ? "," : "") << "{\"id\": " << i << ", \"draft\": \"d_" << i << "\"}";
    many << "]}";
    core->applyActivityAnswer (netResult (200, many.toRawUTF8()));
    const auto kept = core->aiActivity()["events"];
    ASSERT_EQ (kept.size(), 100);
    EXPECT_EQ ((int) kept[0]["id"], 100);
}

// The poll interval: "every" held within 1 to 60 s, 60 s with no window visible, a failure waits four
// times the interval (at least 5 s, at most 60), a body that is no object 15 s.
TEST_F (ActivityFeed, TheIntervalFollowsEveryAndFailures)
{
    core->addListener (&window);
    tick (5);
    struct Case { const char* what; int every; int status; const char* body; bool visible; juce::int64 waitMs; };
    const Case cases[] = {
        { "every 0", 0, 200, nullptr, true, 1000 },
        { "every 300", 300, 200, nullptr, true, 60000 },
        { "every 15, hidden", 15, 200, nullptr, false, 60000 },
        { "every 2.7", 2, 200, nullptr, true, 2000 },
        { "a failure with every 15", 15, 503, "{}", true, 60000 },
        { "a failure with every 1", 1, 503, "{}", true, 5000 },
        { "no object", 15, 200, "[1]", true, 15000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        window.visible = c.visible;
        tick (5);
        // Set "every" with a good answer first, then the case's own answer.
        service.setActivityEvery (c.every);
        service.answerActivity ({});
        AppClock::advanceForTests (61000);
        tick();
        if (c.body != nullptr)
        {
            service.answerActivity (c.body);
            if (c.status != 200)
                service.answer ("GET", "/api/ai/activity", c.status, c.body);
            AppClock::advanceForTests (61000);
            tick();
        }
        const auto before = polls();
        AppClock::advanceForTests (c.waitMs - 1);
        tick();
        EXPECT_EQ (polls(), before);
        AppClock::advanceForTests (1);
        tick();
        EXPECT_EQ (polls(), before + 1);
        if (c.status != 200)
            break;  // the canned answer stays in front
    }
}
