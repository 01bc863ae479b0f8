// The library commands and the incoming link as the window's command table runs them.
#include "Editor/EditorTestKit.h"
#include "Container/OpenLink.h"
#include "Editor/Bridge.h"

using namespace AccountTestKit;

namespace
{
class LibraryPageCommandsTest : public EditorTestKit::ServiceTest {};
}

TEST_F (LibraryPageCommandsTest, TheIncomingLinkIsTakenOnceAndLoadingWaitsForASignIn)
{
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String&, const juce::var&) override {}
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;
    Bridge bridge (sink, *container);
    // Hides the fixture's call() and gives the answer as one line of JSON, so whole answers can be
    // compared as text.
    const auto call = [&] (const juce::String& name) {
        Answer answer;
        bridge.handleNative (name, {}, [reply = answer.reply()] (juce::var v) { reply (v); });
        EXPECT_TRUE (waitFor ([&] { return answer.arrived; })) << name;
        return juce::JSON::toString (answer.value, true);
    };
    // An incoming link is held outside the Bridge, so one left from before is taken out first, or
    // the first case would not find "{}".
    juce::ignoreUnused (OpenLink::takeIncoming());
    const auto link = base() + "/p/" + juce::String::repeatedString ("a", 64);

    struct Case { juce::String received; juce::String answer; };
    const Case cases[] = {
        { {}, "{}" },
        { "orvek://open?link=" + juce::URL::addEscapeChars (link, true), R"({"link": ")" + link + R"("})" },
        { "orvek://nope", R"({"refused": true})" },
    };
    // Each case reads the link its own round received, so an earlier one must be gone by then. A
    // refused link is reported too, and not passed over in silence.
    for (const auto& c : cases)
    {
        if (c.received.isNotEmpty())
            OpenLink::receive (c.received);
        EXPECT_EQ (call ("takeIncomingLink"), c.answer) << c.received;
    }
    // The refusal of the last case was also told only once.
    EXPECT_EQ (call ("takeIncomingLink"), "{}");

    // This test does not call signIn, so the library is refused with a flag the page can read.
    EXPECT_EQ (call ("loadLibrary"), R"({"ok": false, "error": "sign in first", "signedOut": true})");
}
