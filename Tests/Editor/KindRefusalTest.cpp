// The kind check of an account draft: by plug-in id, else by its working copy's number or id; an
// instrument (or sampler) is refused outside the instrument plug-in, an effect inside it, and the
// standalone program opens both.
#include "Editor/EditorTestKit.h"

namespace
{
class KindRefusalTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        void emitEvent (const juce::String&, const juce::var&) override {}
        void pageReport (const juce::String&, const juce::String&) override {}
    } sink;

    static juce::var entry (std::initializer_list<std::pair<const char*, juce::var>> items) { return Bridge::makeObject (items); }

    // The account's plug-ins and working copies, as a sync would leave them.
    void fillAccount()
    {
        auto& state = core->syncStateForTests();
        state.plugins["synth-one"] = entry ({ { "publicId", "synth-one" }, { "type", "instrument" } });
        state.plugins["sampler-one"] = entry ({ { "publicId", "sampler-one" }, { "type", "sampler" } });
        state.plugins["delay-one"] = entry ({ { "publicId", "delay-one" }, { "type", "effect" } });
        state.plugins["untyped"] = entry ({ { "publicId", "untyped" } });
        state.workingCopies["wc_a"] = entry ({ { "id", "wc_a" }, { "number", 3 }, { "plugin", "synth-one" } });
        state.workingCopies["wc_b"] = entry ({ { "id", "wc_b" }, { "number", 4.0 }, { "plugin", "delay-one" } });
        state.workingCopies["wc_c"] = entry ({ { "id", "wc_c" }, { "number", 0 }, { "plugin", "sampler-one" } });
    }

    void TearDown() override
    {
        core->syncStateForTests().reset();
        EditorTestKit::ServiceTest::TearDown();
    }
};
}

TEST_F (KindRefusalTest, EachBuildOpensOnlyItsOwnKind)
{
    const juce::String instrument = "This is an instrument. Open it in orvek instrument.";
    const juce::String effect = "This is an effect. Open it in orvek.";
    ContainerProcessor instrumentBuild (true, false), standalone (false, true);
    Bridge inEffect (sink, *container), inInstrument (sink, instrumentBuild), inStandalone (sink, standalone);
    fillAccount();

    struct Case { int number; juce::String id; juce::var plugin; juce::String effectAnswer, instrumentAnswer; };
    const Case cases[] = {
        { 0, {}, "synth-one", instrument, {} },
        { 0, {}, "sampler-one", instrument, {} },
        { 0, {}, "delay-one", {}, effect },
        { 0, {}, "untyped", {}, {} },
        { 0, {}, "nobody-has-it", {}, {} },
        { 3, {}, {}, instrument, {} },          // by the working copy's number
        { 4, {}, {}, {}, effect },              // a number stored as a double
        { 0, "wc_b", {}, {}, effect },          // by its id
        { 0, "wc_c", {}, instrument, {} },
        { 0, {}, {}, {}, {} },                  // number 0 matches no copy
        { -3, {}, {}, {}, {} },
        { 9, "nope", {}, {}, {} },
        { 3, {}, "delay-one", {}, effect },     // the plug-in id wins
        { 0, {}, 42, {}, {} },                  // not a plug-in id
        { 0, {}, "../synth-one", {}, {} },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (inEffect.kindRefusal (c.number, c.id, c.plugin), c.effectAnswer) << c.number << " " << c.id << " " << c.plugin.toString();
        EXPECT_EQ (inInstrument.kindRefusal (c.number, c.id, c.plugin), c.instrumentAnswer) << c.number << " " << c.id << " " << c.plugin.toString();
        EXPECT_EQ (inStandalone.kindRefusal (c.number, c.id, c.plugin), "");
    }
}

TEST_F (KindRefusalTest, DraftPullAndAiOpenAnswerTheRefusalWithItsCode)
{
    signIn();
    Bridge inEffect (sink, *container);
    fillAccount();
    const auto refused = [] (const juce::String& error) {
        return juce::JSON::toString (Bridge::makeObject ({ { "ok", false }, { "code", "kind" }, { "error", error } }));
    };
    const juce::String instrument = "This is an instrument. Open it in orvek instrument.";
    EXPECT_EQ (juce::JSON::toString (call (inEffect, "draftPull", { 3 })), refused (instrument));
    EXPECT_EQ (juce::JSON::toString (call (inEffect, "aiOpen", { "wc_a", "" })), refused (instrument));
    EXPECT_EQ (juce::JSON::toString (call (inEffect, "aiOpen", { "", "sampler-one" })), refused (instrument));
}
