/*
 * Checks the commands by which the page controls the standalone's audio, and the status that is
 * polled back. Most tests build a Rig without devices, send commands through it and compare the
 * reply with the engine's fields and the saved "orvekAudio" setting. Window and microphone
 * behaviour is replaced by WindowHooks, which are filled before the Rig is built from them. The
 * last test puts a fake AppHost behind a Bridge to follow a command from the page to the host and
 * a status back. AppHost::current is shared by the whole process, so a test that sets it must
 * clear it again.
 */
#include "StandaloneTestKit.h"
#include "Standalone/AudioCommands.h"
#include "Standalone/AppHost.h"
#include "Editor/Bridge.h"

using namespace StandaloneTestKit;

TEST (AudioCommands, EveryRefusalSaysWhy)
{
    // An error text is part of what the page receives, so each case compares the whole text and
    // not just that there was an error.
    struct Case { const char* command; std::vector<juce::var> args; const char* error; };
    // The tempo values lie just outside both ends of the range. A missing value, text in place of
    // a number and a fraction for the MIDI channel get the same answer as a number out of range.
    const Case cases[] = {
        { "audioSet", { "tempo", 19.99 }, "the tempo is 20 to 250 bpm" },
        { "audioSet", { "tempo", 250.01 }, "the tempo is 20 to 250 bpm" },
        { "audioSet", { "tempo" }, "the tempo is 20 to 250 bpm" },
        { "audioSet", { "tempo", "fast" }, "the tempo is 20 to 250 bpm" },
        { "audioSet", { "output", "Nowhere" }, "no such output" },
        { "audioSet", { "input", "Nowhere" }, "no such input" },
        { "audioSet", { "channels", "3" }, "no such channels" },
        { "audioSet", { "rate", 96000 }, "not offered by this device" },
        { "audioSet", { "buffer", 100 }, "not offered by this device" },
        { "audioSet", { "midiIn", "port-9" }, "no such MIDI input" },
        { "audioSet", { "midiChannel", 3.5 }, "the channel is 0 (all) to 16" },
        { "audioSet", { "midiChannel", 17 }, "the channel is 0 (all) to 16" },
        { "audioSet", { "midiChannel" }, "the channel is 0 (all) to 16" },
        { "audioSet", { "loudness", 1 }, "no such setting" },
        { "audioSource", { "sound", "nope" }, "no such sound" },
        { "audioSource", { "notes", "nope" }, "no such pattern" },
        { "audioSource", { "radio", "" }, "no such source" },
        { "audioLaunch", {}, "no such native" },
    };
    Rig rig;
    const auto before = rig.settings->getValue ("orvekAudio");
    for (const auto& c : cases)
    {
        // Calls the engine directly because the whole reply is needed: the error and, beside it,
        // the state.
        const auto reply = rig.engine->handleCommand (c.command, juce::Array<juce::var> (c.args.data(), (int) c.args.size()));
        EXPECT_EQ (reply.getProperty ("error", {}).toString(), c.error) << c.command << " " << (c.args.empty() ? juce::String() : c.args[0].toString());
        EXPECT_TRUE (reply.hasProperty ("outputs")) << "a refusal still carries the state";
    }
    EXPECT_EQ (rig.settings->getValue ("orvekAudio"), before) << "refusals save nothing";
}

TEST (AudioCommands, LiveWithoutAnOpenInputCannotPlay)
{
    WindowHooks hooks;
    // A permission of 2 is reported as "refused". Choosing live still succeeds; it is playing that
    // fails, because no input is open.
    hooks.micPermission = [] { return 2; };
    Rig rig ({}, hooks);
    EXPECT_EQ (rig.error ("audioSource", { "live", "" }), "");
    EXPECT_EQ (rig.call ("audioState").getProperty ("mic", {}).toString(), "refused");
    EXPECT_EQ (rig.error ("audioPlay", { true }), "The input is not open");
    EXPECT_FALSE (rig.engine->playing.load());
}

TEST (AudioCommands, SettingsTakeTheirValuesAndAreSaved)
{
    Rig rig;
    EXPECT_EQ (rig.error ("audioSet", { "tempo", 120.5 }), "");
    // 120.5 is rounded to 121, and the state, the value shared through tempoShared and the saved
    // setup must all agree on it.
    EXPECT_EQ ((int) rig.call ("audioState").getProperty ("bpm", {}), 121);
    EXPECT_EQ (rig.engine->tempoShared.load(), 121);
    EXPECT_EQ (rig.error ("audioSet", { "midiChannel", 0 }), "");
    EXPECT_EQ (rig.error ("audioSet", { "rate", 44100 }), "");
    EXPECT_EQ (rig.error ("audioSet", { "channels", "1 and 2" }), "");
    // The mode is 3 for both channels, while the choice "2" alone gives 2.
    EXPECT_EQ (rig.engine->channelMode.load(), 3);
    // A volume above the range is accepted and limited to 1.0, unlike a tempo out of range, which
    // is refused.
    EXPECT_EQ (rig.error ("audioSet", { "volume", 1.7 }), "");
    EXPECT_FLOAT_EQ (rig.engine->volume.load(), 1.0f);
    EXPECT_EQ (rig.error ("audioSet", { "midiIn", "none" }), "");

    const auto saved = juce::JSON::parse (rig.settings->getValue ("orvekAudio"));
    EXPECT_EQ ((int) saved["tempo"], 121);
    EXPECT_EQ ((double) saved["rate"], 44100.0);
    EXPECT_EQ (saved["channels"].toString(), "1 and 2");
    EXPECT_EQ (saved["midiIn"].toString(), "none");
    EXPECT_EQ (rig.settings->getValue ("orvekAudio").indexOfChar ('\n'), -1) << "one line";

    // A new engine reads the same setup back.
    AppAudio again (*rig.container, rig.settings.get(), {}, {}, false);
    // The second engine uses the same settings object while the first still exists, so these
    // values come from what was saved and not from the command arguments.
    EXPECT_EQ (again.tempo, 121);
    EXPECT_EQ (again.channels, "1 and 2");
    EXPECT_FLOAT_EQ (again.volume.load(), 1.0f);
}

TEST (AudioCommands, PlayTakesOnlyTheBooleanTrue)
{
    Rig rig;
    EXPECT_EQ (rig.error ("audioPlay", { true }), "");
    EXPECT_TRUE (rig.engine->playing.load());
    // A value of another type is no error; it counts as a request to stop.
    EXPECT_EQ (rig.error ("audioPlay", { 1 }), "");
    EXPECT_FALSE (rig.engine->playing.load()) << "the number 1 stops playing";
    // Playing is started again first, so that the text "true" is seen to stop it.
    rig.call ("audioPlay", { true });
    rig.call ("audioPlay", { "true" });
    EXPECT_FALSE (rig.engine->playing.load());
}

TEST (AudioCommands, TitleAreasKeepSixteenValidRectanglesInTheStrip)
{
    // The hook writes here by reference. Declared before the Rig, the array is destroyed after it,
    // so a late call would still find it.
    juce::Array<juce::Rectangle<int>> seen;
    WindowHooks hooks;
    hooks.setTitleAreas = [&] (const juce::Array<juce::Rectangle<int>>& areas) { seen = areas; };
    Rig rig ({}, hooks);

    // The first six entries each break one rule and must be dropped without failing the command.
    // The first starts at 40 and is 30 high, so it ends at 70, past the strip's 64.
    juce::Array<juce::var> list;
    list.add (juce::Array<juce::var> { 0, 40, 100, 30 });     // below the 64-pixel strip
    list.add (juce::Array<juce::var> { 0, 0, 10.5, 30 });     // not whole
    list.add (juce::Array<juce::var> { 0, 0, 10 });           // three values
    list.add (juce::Array<juce::var> { -1, 0, 10, 10 });
    list.add (juce::Array<juce::var> { 0, 0, 9000, 10 });
    list.add ("0,0,10,10");
    for (int i = 0; i < 20; ++i)
        list.add (juce::Array<juce::var> { i * 10, 0, 10, 32 });
    const auto reply = rig.call ("titleAreas", { list });
    EXPECT_TRUE ((bool) reply.getProperty ("ok", false));
    EXPECT_FALSE (reply.hasProperty ("outputs"));
    // Of the 20 valid rectangles the first 16 stay, in order. The last kept is number 15, at x =
    // 15 * 10 = 150, which also shows that the dropped entries take up no places.
    ASSERT_EQ (seen.size(), 16);
    EXPECT_EQ (seen[0], juce::Rectangle<int> (0, 0, 10, 32));
    EXPECT_EQ (seen[15], juce::Rectangle<int> (150, 0, 10, 32));
}

TEST (AudioCommands, WindowCloseActsWithoutSaving)
{
    juce::StringArray actions;
    WindowHooks hooks;
    hooks.windowAction = [&] (const juce::String& a) { actions.add (a); };
    Rig rig ({}, hooks);
    // The counter and the saved text are noted before the command, since closing must change
    // neither.
    const auto counter = rig.engine->stateCounter;
    const auto before = rig.settings->getValue ("orvekAudio");
    EXPECT_EQ (rig.error ("audioSet", { "window", "close" }), "");
    EXPECT_EQ (actions, juce::StringArray { "close" });
    EXPECT_EQ (rig.engine->stateCounter, counter);
    EXPECT_EQ (rig.settings->getValue ("orvekAudio"), before);
}

TEST (AudioCommands, WithoutAnEngineTheAnswerIsNotHere)
{
    // Holds only while no engine is registered, so this comes before the Rig is built.
    EXPECT_EQ (AudioCommands::run ("audioState", {}).getProperty ("error", {}).toString(), "not here");
    EXPECT_TRUE (AudioCommands::poll().isVoid());
    Rig rig;
    EXPECT_EQ (AppHost::current, rig.engine.get());
    EXPECT_TRUE (AudioCommands::run ("audioState", {}).hasProperty ("outputs"));
    // Destroying the engine must clear the shared pointer, or later commands would reach a deleted
    // object.
    rig.engine.reset();
    EXPECT_EQ (AppHost::current, nullptr);
}

TEST (AudioCommands, StateWithoutDevicesNamesTheTestDevices)
{
    Rig rig;
    const auto state = rig.call ("audioState");
    EXPECT_EQ (juce::JSON::toString (state["outputs"], true), "[\"test output\"]");
    EXPECT_EQ (state["inputs"][0]["name"].toString(), "test input");
    // These rates print as whole numbers, whereas those of an open device print with a decimal
    // point, as in "[48000.0]".
    EXPECT_EQ (juce::JSON::toString (state["rates"], true), "[44100, 48000]");
    EXPECT_EQ (state["buffers"].size(), 7);
    EXPECT_EQ (state["source"]["kind"].toString(), "sound");
    EXPECT_EQ (state["source"]["id"].toString(), "full-mix");
    EXPECT_EQ (state["titleBar"].toString(), "plain");
    EXPECT_EQ (state["midiIn"].toString(), "all");
    EXPECT_FALSE ((bool) state["midiInMissing"]);
    // An exact count, so a property added to the state or taken from it needs this number changed
    // too.
    EXPECT_EQ (state.getDynamicObject()->getProperties().size(), 31);
    EXPECT_FALSE (state.hasProperty ("error"));
}

TEST (AudioCommands, PollSendsOnEveryThirdCallAndOnlyChanges)
{
    Rig rig;
    // The calls count in rounds of three, and just the third can answer. Every step below
    // therefore makes exactly three calls; one more or less would shift all later checks.
    EXPECT_TRUE (rig.engine->pollStatus().isVoid());
    EXPECT_TRUE (rig.engine->pollStatus().isVoid());
    const auto first = rig.engine->pollStatus();
    ASSERT_TRUE (first.isObject());
    EXPECT_TRUE (first.hasProperty ("state"));
    EXPECT_EQ ((int) first["out"], 0);

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (rig.engine->pollStatus().isVoid()) << "nothing changed";

    rig.engine->inputPeak.store (0.9f);  // with the source "sound" the input meter is not shown
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (rig.engine->pollStatus().isVoid());

    rig.engine->outputPeak.store (0.1f);
    rig.engine->midiActivity.fetch_add (1);
    // The first two calls of the round are silent, so their results are dropped.
    rig.engine->pollStatus();
    rig.engine->pollStatus();
    const auto next = rig.engine->pollStatus();
    ASSERT_TRUE (next.isObject());
    EXPECT_EQ ((int) next["in"], 0);
    EXPECT_EQ ((int) next["out"], 2);
    EXPECT_TRUE ((bool) next["midiAct"]);
    // The state went out with the first answer and has not changed since, so this one carries the
    // meters and the MIDI sign without it.
    EXPECT_FALSE (next.hasProperty ("state"));
}

TEST (AudioCommands, MicrophoneAnswerArrivesLater)
{
    std::function<void (bool)> pending;
    int decided = 0;
    WindowHooks hooks;
    hooks.micPermission = [&] { return decided; };
    // Keeps the answer function instead of calling it, which leaves the request open until the
    // test replies.
    hooks.askMicPermission = [&] (std::function<void (bool)> answer) { pending = std::move (answer); };
    Rig rig ({}, hooks);
    rig.call ("audioPlay", { true });

    EXPECT_EQ (rig.error ("audioSource", { "live", "" }), "");
    EXPECT_FALSE (rig.engine->playing.load()) << "choosing live stops a test sound";
    EXPECT_EQ (rig.call ("audioState")["mic"].toString(), "asking");
    // Stops the test here if nothing was asked, because calling an empty std::function throws.
    ASSERT_TRUE (pending != nullptr);
    // The hook still returns 0 at this point, so "granted" comes from this answer alone.
    pending (true);
    const auto state = rig.call ("audioState");
    EXPECT_EQ (state["mic"].toString(), "granted");
    EXPECT_TRUE ((bool) state["live"]);
    EXPECT_EQ (rig.error ("audioPlay", { true }), "");

    // Taken back in the system: the timer notices and stops.
    decided = 2;
    // Called directly, so the test need not wait for the timer to fire.
    rig.engine->timerCallback();
    EXPECT_EQ (rig.call ("audioState")["mic"].toString(), "refused");
    EXPECT_FALSE (rig.engine->playing.load());
    EXPECT_FALSE ((bool) rig.call ("audioState")["live"]);
}

TEST (AudioCommands, SavedSetupIsReadWithinItsLimits)
{
    juce::String others;
    // Forty ids, eight more than the 32 that are kept; the last one left is "id31".
    for (int i = 0; i < 40; ++i)
        others << (i ? "," : "") << "\"id" << i << "\"";
    struct Case { juce::String json; std::function<void (AppAudio&)> check; };
    // Reading a saved setup never refuses: a tempo of 300 becomes 250, an unknown channel choice
    // falls back to "1", and a name of 300 characters is cut to 200. Text that is not JSON, or
    // JSON that is not an object, leaves the defaults.
    const Case cases[] = {
        { "{\"channels\":\"3\"}", [] (AppAudio& e) { EXPECT_EQ (e.channels, "1"); } },
        { "{\"channels\":\"2\"}", [] (AppAudio& e) { EXPECT_EQ (e.channels, "2"); EXPECT_EQ (e.channelMode.load(), 2); } },
        { "{\"tempo\":300}", [] (AppAudio& e) { EXPECT_EQ (e.tempo, 250); } },
        { "{\"tempo\":19.6}", [] (AppAudio& e) { EXPECT_EQ (e.tempo, 20); } },
        { "{\"tempo\":120.5}", [] (AppAudio& e) { EXPECT_EQ (e.tempo, 121); } },
        { "{\"volume\":1.5}", [] (AppAudio& e) { EXPECT_FLOAT_EQ (e.volume.load(), 1.0f); } },
        { "{\"midiChannel\":-3}", [] (AppAudio& e) { EXPECT_EQ (e.midiChannel.load(), 0); } },
        { "{\"midiIn\":\"\"}", [] (AppAudio& e) { EXPECT_EQ (e.chosenMidiInput, "all"); } },
        { "{\"midiOthers\":[" + others + "]}", [] (AppAudio& e) { EXPECT_EQ (e.otherMidiInputs.size(), 32); EXPECT_EQ (e.otherMidiInputs[31], "id31"); } },
        { "{\"output\":\"" + juce::String::repeatedString ("x", 300) + "\"}", [] (AppAudio& e) { EXPECT_EQ (e.outputName.length(), 200); } },
        { "not json at all", [] (AppAudio& e) { EXPECT_EQ (e.tempo, 120); EXPECT_FLOAT_EQ (e.volume.load(), 0.8f); } },
        { "[1,2,3]", [] (AppAudio& e) { EXPECT_EQ (e.channels, "1"); } },
    };
    for (const auto& c : cases)
    {
        // A new Rig for each case, so that no value from the case before can remain.
        Rig rig (c.json);
        SCOPED_TRACE (c.json.toStdString());
        c.check (*rig.engine);
    }
}

TEST (AudioCommands, ThePagesBridgeReachesTheRegisteredHost)
{
    struct FakeHost : AppHost
    {
        juce::StringArray calls;
        juce::var status;
        juce::var handleCommand (const juce::String& name, const juce::Array<juce::var>& args) override
        {
            calls.add (name + ":" + args[0].toString());
            return juce::JSON::parse (R"({"from": "host"})");
        }
        // Hands out a status once and leaves void behind, so a second poll finds nothing new.
        juce::var pollStatus() override { return std::exchange (status, {}); }
    } host;
    struct Sink : Bridge::Sink
    {
        juce::StringArray audio;
        void emitEvent (const juce::String& name, const juce::var& payload) override
        {
            if (name == "audio")
                audio.add (juce::JSON::toString (payload, true));
        }
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;
    ContainerProcessor container (false, false);
    Bridge bridge (sink, container);
    const auto ask = [&bridge] (const juce::String& name) {
        // The starting text tells a missing answer from a void one. The answer is read as soon as
        // handleNative returns, so the bridge has to reply within the call.
        juce::var answer ("not answered");
        bridge.handleNative (name, { "x" }, [&answer] (juce::var v) { answer = v; });
        return juce::JSON::toString (answer, true);
    };

    // A plug-in: nothing registered.
    EXPECT_EQ (ask ("audioSet"), R"({"error": "not here"})");
    EXPECT_FALSE ((bool) bridge.buildState()["appHost"]);

    // Both steps belong together: the pointer names the host that answers, and the registration
    // opens the way from the page to it.
    AppHost::current = &host;
    AudioCommands::registerWithPage (true);
    EXPECT_EQ (ask ("audioSet"), R"({"from": "host"})");
    EXPECT_EQ (ask ("titleAreas"), R"({"from": "host"})");
    EXPECT_EQ (host.calls, juce::StringArray ({ "audioSet:x", "titleAreas:x" }));
    EXPECT_TRUE ((bool) bridge.buildState()["appHost"]);

    // Three ticks with one status: the first finds void, the second sends, and the third finds
    // void again.
    bridge.tick();
    host.status = juce::JSON::parse (R"({"in": 0, "out": 2})");
    bridge.tick();
    bridge.tick();
    EXPECT_EQ (sink.audio, juce::StringArray ({ R"({"in": 0, "out": 2})" })) << "only a non-void poll is sent";

    // Both steps are undone before the local host goes out of scope; otherwise the shared pointer
    // would outlive it and reach into later tests.
    AudioCommands::registerWithPage (false);
    AppHost::current = nullptr;
    EXPECT_EQ (ask ("audioState"), R"({"error": "not here"})");
}
