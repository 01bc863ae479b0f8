/*
 * Checks how commands from a plug-in's page get through the bridge, and what the bridge sends back
 * on each tick. Most bridge tests build a container, a recording sink and a bridge, send a command
 * through `ask`, and compare the answer as one-line JSON or look at the events the sink kept. The
 * others take the parts around it directly: the command lists, the argument readers, the send
 * allowance, the meter payloads and the list of stopped screens. Some of that state is static,
 * such as the error hook and the stopped screens, so tests that touch it put it back before they
 * end.
 */
#include "Container/ContainerProcessor.h"
#include "Container/MeterSnapshot.h"
#include "Container/OpenLink.h"
#include "Container/SlotParam.h"
#include "Editor/AppLinks.h"
#include "Editor/Bridge.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandNames.h"
#include "Editor/ScreenStops.h"

#include <gtest/gtest.h>

namespace
{
// Keeps event names only, without payloads, because these tests ask whether an event came and how
// often. A report is kept as "key|words", so an empty key shows as a leading bar.
struct Sink : Bridge::Sink
{
    juce::StringArray events, reports;
    void emitEvent (const juce::String& name, const juce::var&) override { events.add (name); }
    void pageReport (const juce::String& key, const juce::String& words) override { reports.add (key + "|" + words); }
};

juce::var ask (Bridge& bridge, const juce::String& name, juce::Array<juce::var> args = {})
{
    // The starting text tells a command that never answered from one that answered void. The
    // callback writes to this local variable, so the helper only suits commands that answer before
    // handleNative returns. A second answer would overwrite the first and so be noticed.
    juce::var answer ("not answered");
    bridge.handleNative (name, args, [&answer] (juce::var v) { answer = v; });
    return answer;
}

std::string json (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }
}

TEST (CommandTable, NamesAndSignedOutList)
{
    // The sizes are fixed here on purpose: adding or removing a command has to change these
    // numbers too, which brings up the question whether it may run signed out.
    EXPECT_EQ (CommandNames::commandNames().size(), 113);
    EXPECT_EQ (CommandNames::signedOutCommands().size(), 20);
    // For setSetting the name alone does not decide; the first argument does. "look" is allowed
    // signed out, "profile" is not.
    EXPECT_TRUE (CommandNames::allowedSignedOut ("setSetting", { "look", "dark" }));
    EXPECT_FALSE (CommandNames::allowedSignedOut ("setSetting", { "profile", "x" }));
    EXPECT_FALSE (CommandNames::allowedSignedOut ("loadLibrary", {}));
}

TEST (CommandArgsReaders, ReadAsTheProtocolSays)
{
    // One list of mixed types serves all the readers, each picking by index. Indexes 20 and 30 lie
    // past the end and must give the fallback or an empty value.
    const juce::Array<juce::var> a { 3.9, "12", "abc_1", true, juce::var(), "x", 2.0, -1, "Bad-Id" };
    EXPECT_EQ (CommandArgs::integer (a, 0, -1), 3);
    // The text "12" reads as a whole number here, while `number` and `slot` below turn down the
    // same entry with -1.
    EXPECT_EQ (CommandArgs::integer (a, 1, -1), 12);
    EXPECT_EQ (CommandArgs::integer (a, 20, -7), -7);
    EXPECT_EQ (CommandArgs::id (a, 2), "abc_1");
    // An id with a character that is not allowed is refused whole and comes back empty; it is not
    // trimmed to its valid part.
    EXPECT_EQ (CommandArgs::id (a, 8), "");
    EXPECT_EQ (CommandArgs::string (a, 0), "");
    EXPECT_EQ (CommandArgs::string (a, 2, 3), "abc");
    EXPECT_EQ (CommandArgs::text (a, 2), "abc_1");
    EXPECT_EQ (CommandArgs::text (a, 30), "");
    EXPECT_DOUBLE_EQ (CommandArgs::number (a, 1), -1.0);
    EXPECT_DOUBLE_EQ (CommandArgs::number (a, 6), 2.0);
    EXPECT_TRUE (CommandArgs::flag (a, 3));
    EXPECT_FALSE (CommandArgs::flag (a, 30));
    // A slot must be a real whole number from 0 to one below the count. So 2.0 is slot 2 of 4 but
    // fails for a count of 2, and 3.9 is refused, not cut to 3 as `integer` does.
    EXPECT_EQ (CommandArgs::slot (a, 6, 4), 2);
    EXPECT_EQ (CommandArgs::slot (a, 6, 2), -1);
    EXPECT_EQ (CommandArgs::slot (a, 0, 4), -1);
    EXPECT_EQ (CommandArgs::slot (a, 7, 4), -1);
    EXPECT_EQ (CommandArgs::slot (a, 1, 4), -1);
    EXPECT_TRUE (CommandArgs::isSha (juce::String::repeatedString ("a1", 32)));
    EXPECT_FALSE (CommandArgs::isSha (juce::String::repeatedString ("A1", 32)));
}

TEST (BridgeDispatch, SignedOutGateAudioNamesAndMissingHandlers)
{
    ContainerProcessor container (false, false);
    Sink sink;
    Bridge bridge (sink, container);
    EXPECT_EQ (json (ask (bridge, "loadLibrary", { juce::String::repeatedString ("a", 64) })),
               R"({"ok": false, "error": "sign in first", "signedOut": true})");
    EXPECT_EQ (json (ask (bridge, "setSetting", { "profile", "x" })), R"({"ok": false, "error": "sign in first", "signedOut": true})");
    // This name gets the same sign-in answer as a known command, so the gate comes before any look
    // at whether a handler exists.
    EXPECT_EQ (json (ask (bridge, "agentSomething")), R"({"ok": false, "error": "sign in first", "signedOut": true})");
    EXPECT_EQ (json (ask (bridge, "audioState")), R"({"error": "not here"})");
    // Allowed signed out, but no family handles them yet: answered void.
    EXPECT_TRUE (ask (bridge, "setSetting", { "look", "dark" }).isVoid());
    EXPECT_TRUE (ask (bridge, "copyText", { "x" }).isVoid());

    const auto state = ask (bridge, "getState");
    EXPECT_TRUE (state["plugin"].isVoid());
    EXPECT_EQ (json (state["library"]), "[]");
    EXPECT_TRUE ((bool) state["fresh"]);
    EXPECT_FALSE ((bool) state["account"]["signedIn"]);
    EXPECT_FALSE (state["settings"].getDynamicObject()->hasProperty ("profile"));
    EXPECT_EQ ((int) state["bridge"], 31);
}

TEST (BridgeDispatch, AThrowingHandlerAnswersOnceAndIsReported)
{
    ContainerProcessor container (false, false);
    Sink sink;
    Bridge::CommandTable table;
    // Throws before answering, so the bridge has to answer in its place or the page would wait
    // forever.
    table["heartbeat"] = [] (Bridge&, const Bridge::Args&, Bridge::Completion) { throw std::runtime_error ("x"); };
    // Answers first and then throws an int, which is no std::exception. The answer 1 must stand
    // with no second one after it, and the failure must still be reported.
    table["keyboard"] = [] (Bridge&, const Bridge::Args&, Bridge::Completion done) { done (1); throw 3; };
    Bridge bridge (sink, container, &table);
    juce::StringArray reported;
    // The hook is static and holds a reference to a local list, so it has to be cleared before
    // this test returns.
    AppLinks::reportError = [&reported] (const juce::String& e, const juce::String& fn, const juce::String&) { reported.add (e + ":" + fn); };
    EXPECT_EQ (json (ask (bridge, "heartbeat")), R"({"ok": false, "error": "something went wrong in the app"})");
    EXPECT_EQ ((int) ask (bridge, "keyboard"), 1);
    AppLinks::reportError = nullptr;
    EXPECT_EQ (reported.joinIntoString (","), "native_failed:heartbeat,native_failed:keyboard");
}

TEST (BridgePlaying, NotesHeldFromThePageAreReleasedWithTheBridge)
{
    ContainerProcessor container (true, false);
    Sink sink;
    {
        Bridge bridge (sink, container);
        // Note 300 is above the MIDI range and is held as 127, which is why the release below
        // names 127. The next call leaves out the velocity and still plays.
        EXPECT_TRUE (ask (bridge, "noteOn", { 300, 127 }).isVoid());
        EXPECT_TRUE (ask (bridge, "noteOn", { 60 }).isVoid());
        EXPECT_TRUE (container.keyboard().isNoteOn (1, 127));
        EXPECT_TRUE (container.keyboard().isNoteOn (1, 60));
        ask (bridge, "noteOff", { 127 });
        EXPECT_FALSE (container.keyboard().isNoteOn (1, 127));
        EXPECT_TRUE (ask (bridge, "setParam", { 16, 0.5 }).isVoid());
        EXPECT_TRUE (ask (bridge, "setParam", { 0 }).isVoid());
        // A key that is not valid becomes empty, and of the words only those the bridge knows are
        // passed on: "junk" is dropped.
        ask (bridge, "heartbeat", { "nope", "ready junk untouched" });
        EXPECT_EQ (sink.reports.joinIntoString (","), "|ready untouched");
    }
    // Note 60 was never released by the page. The inner block has destroyed the bridge by now, and
    // that must have let the note go, or it would sound on after the window closes.
    EXPECT_FALSE (container.keyboard().isNoteOn (1, 60));
}

TEST (BridgeTick, SendAllowanceRefillsOnElapsedTimeOnlyAndNeverSinksOnAClockStepBack)
{
    Bridge::SendAllowance allowance;
    // Three sends at the same moment use up the allowance, and the fourth is refused.
    EXPECT_TRUE (allowance.take (1000));
    EXPECT_TRUE (allowance.take (1000));
    EXPECT_TRUE (allowance.take (1000));
    EXPECT_FALSE (allowance.take (1000));
    EXPECT_FALSE (allowance.take (-3600000));  // a step back adds nothing and takes nothing away
    // Time is counted from the stepped-back clock: 500 ms after it one send is allowed again, and
    // 100 ms later there is not yet enough for another.
    EXPECT_TRUE (allowance.take (-3599500));
    EXPECT_FALSE (allowance.take (-3599400));
}

TEST (BridgeTick, MetersEveryTickAndParamsOnlyWhenChanged)
{
    ContainerProcessor container (true, false);
    Sink sink;
    Bridge bridge (sink, container);
    bridge.tick();
    bridge.tick();
    int meters = 0;
    for (const auto& e : sink.events)
        meters += e == "meters" ? 1 : 0;
    EXPECT_EQ (meters, 2);
    sink.events.clear();
    bridge.tick();
    EXPECT_FALSE (sink.events.contains ("param"));
    EXPECT_TRUE (sink.events.contains ("meters"));
    if (juce::AudioProcessorParameter* p = container.activeSlotParam (0))
    {
        // The new value is picked on the other side of the middle, so it differs from the present
        // one whatever that is. Setting the same value again would be no change to report.
        p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.1f : 0.9f);
        sink.events.clear();
        bridge.tick();
        EXPECT_TRUE (sink.events.contains ("param"));
    }

    MeterSnapshot m;
    m.outPeak = { 0.12345f, -1.0f };
    const auto object = Bridge::metersObject (m);
    // Values are rounded to three decimals, so 0.12345 arrives as 0.123.
    EXPECT_DOUBLE_EQ ((double) object["outPeak"][0], 0.123);
    EXPECT_DOUBLE_EQ ((double) object["outPeak"][1], -1.0);
    EXPECT_EQ (object["scopeIn"].size(), 256);
    EXPECT_EQ (object["specOut"].size(), 64);
    EXPECT_DOUBLE_EQ ((double) object["loudIn"]["momentary"], -120.0);
    EXPECT_DOUBLE_EQ ((double) object["stereoOut"]["correlation"], 1.0);
    EXPECT_EQ (object["stereoIn"]["rmsDb"].size(), 2);
    // Joins the property names in the order they were added, so the comparison catches a changed
    // order as well as a missing or extra name.
    const auto keys = [] (const juce::var& o) {
        juce::StringArray names;
        for (const auto& p : o.getDynamicObject()->getProperties())
            names.add (p.name.toString());
        return names.joinIntoString (",");
    };
    EXPECT_EQ (keys (object), "inPeak,outPeak,scopeIn,scopeOut,specIn,specOut,loudIn,loudOut,stereoIn,stereoOut,widthIn,widthOut,balIn,balOut,corrIn,corrOut");
    EXPECT_EQ (keys (object["stereoIn"]), "rmsDb,peakDb,crestDb,correlation,width,balance,midDb,sideDb");
    // The text form drops trailing zeros and never writes "-0": -0.0004 rounds to plain 0.
    // Rounding is to the nearest thousandth, so 0.0015 becomes 0.002.
    const struct { float value; const char* text; } numbers[] = {
        { 0.0f, "0" }, { -0.0004f, "0" }, { -0.25f, "-0.25" }, { -1.5f, "-1.5" }, { 0.02f, "0.02" }, { 1.0f, "1" }, { -60.0f, "-60" }, { 0.0015f, "0.002" }, { 0.001f, "0.001" }, { 123.4567f, "123.457" },
    };
    for (const auto& n : numbers)
    {
        MeterSnapshot one;
        one.inPeak[0] = n.value;
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the text begins this way. The second channel keeps its default of 0.
        EXPECT_EQ (Bridge::metersJson (one).rfind (std::string ("{\"inPeak\": [") + n.text + ", 0]", 0), 0u) << n.text;
    }
}

TEST (BridgeTick, AReceivedLinkTellsThePageOnceWithTheState)
{
    ContainerProcessor container (true, false);
    Sink sink;
    Bridge bridge (sink, container);
    bridge.tick();
    EXPECT_FALSE (sink.events.contains ("incomingLink"));
    OpenLink::receive ("orvek://open?link=nonsense");   // refused links count too: the page hears of them
    sink.events.clear();
    // The events were cleared after the link came in, so what is found next was sent by this tick.
    // The tick after it must not tell of the same link again.
    bridge.tick();
    EXPECT_TRUE (sink.events.contains ("incomingLink"));
    EXPECT_TRUE (sink.events.contains ("state"));
    sink.events.clear();
    bridge.tick();
    EXPECT_FALSE (sink.events.contains ("incomingLink"));
    juce::ignoreUnused (OpenLink::takeIncoming());
}

TEST (BridgeMeters, TheTextEventReachesThePageAsTheObjectEventDoes)
{
    auto host = PageHost::create ({});
    auto stream = host->openStream();
    MeterSnapshot m;
    // One value in each of two arrays, at different indexes, would show an entry that is shifted
    // or put under the wrong name.
    m.scopeOut[3] = 0.5f;
    m.specIn[1] = -42.25f;
    host->emitEventJson ("meters", Bridge::metersJson (m));
    host->emitEvent ("meters", Bridge::metersObject (m));
    std::vector<std::string> sent;
    stream->take (sent, 0);
    ASSERT_EQ (sent.size(), 2u);
    // Both messages are parsed and printed again, so spacing and number format do not matter, but
    // names, values and their order do.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (sent[0])), true), juce::JSON::toString (juce::JSON::parse (juce::String (sent[1])), true));
    EXPECT_EQ (sent[0].rfind ("{\"t\": \"e\", \"n\": \"meters\", \"p\": {", 0), 0u);
    host->close();
}

TEST (ScreenStopsLists, StoppedUntilRetriedOffForGoodUntilANewWindow)
{
    const juce::String a = juce::String::repeatedString ("a", 64), b = juce::String::repeatedString ("b", 64);
    juce::StringArray reported;
    AppLinks::reportError = [&reported] (const juce::String& e, const juce::String&, const juce::String&) { reported.add (e); };
    ScreenStops::markStopped (a);
    ScreenStops::markStopped (a);
    ScreenStops::markOffForGood (b);
    ScreenStops::markStopped ({});
    AppLinks::reportError = nullptr;
    // Five calls were not five reports: the repeated stop of `a` and the empty id add nothing,
    // which leaves one report for `a` and one for `b`.
    EXPECT_EQ (reported.size(), 2);
    EXPECT_TRUE (ScreenStops::isStopped (a) && ScreenStops::isStopped (b) && ScreenStops::isOffForGood (b));
    // A screen that is off for good counts as stopped too, and a retry does not bring it back.
    // Only a new window does, and that in turn leaves the plain stop of `a` in place.
    ScreenStops::retry (b);
    EXPECT_TRUE (ScreenStops::isStopped (b));
    ScreenStops::newWindow();
    EXPECT_FALSE (ScreenStops::isStopped (b) || ScreenStops::isOffForGood (b));
    EXPECT_TRUE (ScreenStops::isStopped (a));
    // Lifts the last stop, which also leaves the static lists without this test's ids.
    ScreenStops::retry (a);
    EXPECT_FALSE (ScreenStops::isStopped (a));
}
