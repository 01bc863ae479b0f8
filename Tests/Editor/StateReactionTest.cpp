// The page's state by reaction: every window on a container hears its changes, whoever made them, and
// every window hears the account core's events.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Editor/Bridge.h"

using namespace AccountTestKit;

namespace
{
// Puts two bridges, each with its own recording sink, on one container and checks which events
// each page hears and in what order. A change to the container reaches the windows later, through
// a change message, so those checks wait; events sent through the shared AppCore are compared
// right after the call. The sinks are declared before their bridges because each bridge keeps
// sending to its sink until it is destroyed.
struct Sink : Bridge::Sink
{
    void emitEvent (const juce::String& name, const juce::var& payload) override
    {
        events.add (name);
        if (name == "state")
            lastState = payload;
    }
    void pageReport (const juce::String&, const juce::String&) override {}
    juce::StringArray events;
    juce::var lastState;
};

// Suits commands that answer before handleNative returns: the callback writes to a local by
// reference. Without an answer the "not answered" text comes back, which no check mistakes for
// success.
juce::var ask (Bridge& bridge, const juce::String& name, juce::Array<juce::var> args = {})
{
    juce::var answer ("not answered");
    bridge.handleNative (name, args, [&answer] (juce::var v) { answer = v; });
    return answer;
}

class StateReactionTest : public EditorTestKit::ServiceTest {};
}

TEST_F (StateReactionTest, ARackChangeInOneWindowReachesTheOtherWindowsPageWithoutACommandFromIt)
{
    signIn();
    ASSERT_EQ (container->loadPackageBytes (ContainerTestKit::toneFilterBytes(), true), "");
    container->setSlotCount (2);
    Sink first, second;
    Bridge one (first, *container), two (second, *container);
    // The condition is never true, so this waits the full 100 ms. A message still pending after
    // the lists are cleared would count as an extra "state" below.
    waitFor ([] { return false; }, 100);   // the load's own change message
    first.events.clear();
    second.events.clear();

    // Empty text means the command succeeded.
    EXPECT_EQ (ask (one, "rackBypass", { 0, true }).toString(), "");
    ASSERT_TRUE (waitFor ([&] { return second.events.contains ("state"); }));
    EXPECT_TRUE ((bool) second.lastState["rack"]["slots"][0]["bypass"]);
    // The window that asked had its state with the answer; the change message adds no second copy.
    waitFor ([] { return false; }, 100);
    EXPECT_EQ (first.events.joinIntoString (","), "state");
    EXPECT_EQ (second.events.joinIntoString (","), "state");

    // A change nobody's page asked for (a host restoring its project) reaches both.
    juce::MemoryBlock saved;
    container->getStateInformation (saved);
    // The saved state has the bypass on. Turning it off here makes the restore a visible change,
    // and the two pushes give both sinks a state with it off to start from.
    ASSERT_EQ (container->rackBypass (0, false), "");
    one.pushState();
    two.pushState();
    const auto bypassed = [] (const Sink& s) { return (bool) s.lastState["rack"]["slots"][0]["bypass"]; };
    EXPECT_FALSE (bypassed (first));
    container->setStateInformation (saved.getData(), (int) saved.getSize());
    // Waits for the value and not just for another event, since the message for switching the
    // bypass off may still be on its way.
    EXPECT_TRUE (waitFor ([&] { return first.events.size() >= 2 && bypassed (first) && bypassed (second); }));
}

TEST_F (StateReactionTest, CoreEventsReachEveryWindowWithTheStateWhereTheyChangeIt)
{
    Sink first, second;
    auto core = AppCore::shared();
    // Held by pointer so that this window can close in mid-test while the other stays open.
    auto one = std::make_unique<Bridge> (first, *container);
    Bridge two (second, *container);
    // The first entry is always "progress", so a bridge that looked at that one alone would miss
    // "loaded".
    const auto build = [] (const char* type) {
        return juce::JSON::parse (juce::String (R"({"id": "s1", "events": [{"type": "progress"}, {"type": ")") + type + "\"}]}");
    };
    core->sendEvent ("build", build ("progress"));
    core->sendEvent ("build", build ("loaded"));
    // "events" is a number here, not a list: the event is still passed on, without a state.
    core->sendEvent ("build", juce::JSON::parse (R"({"events": 3})"));
    core->sendEvent ("draftPublished", juce::JSON::parse (R"({"id": "p1"})"));
    core->sendEvent ("update", {});
    // The state goes ahead of the event that changed it: "loaded" gives "state,build" and "update"
    // gives "state,update". The progress build, the malformed one and "draftPublished" go out
    // alone, which makes seven names.
    for (auto* sink : { &first, &second })
        EXPECT_EQ (sink->events.joinIntoString (","), "build,state,build,build,draftPublished,state,update");

    // A closed window must stop listening: its sink stays at seven events while the other one gets
    // two more.
    one.reset();
    core->sendEvent ("aiPreloaded", {});
    EXPECT_EQ (first.events.size(), 7);
    EXPECT_EQ (second.events.joinIntoString (",").fromLastOccurrenceOf ("update,", false, false), "state,aiPreloaded");
}
