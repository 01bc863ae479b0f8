// The page's state object: its keys, the current slot's parts, and the signed-out form.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Editor/Bridge.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Settings.h"

using namespace AccountTestKit;

namespace
{
// Checks the state that a Bridge builds from the container, as a returned value and as the event
// pushed to the page. The fixture tests sign in, load the tone filter and only then create a local
// Bridge on the shared sink, which as a fixture member outlives it. Full key lists are compared as
// joined text, so both a changed key and a changed order fail. One plain test checks the scaling
// of default values, and the last runs the registered state parts one by one against the keys they
// declare.
class StateEventTest : public EditorTestKit::ServiceTest
{
protected:
    struct Sink : Bridge::Sink
    {
        // Names pile up in order while only the newest payload is kept, so a test can count events
        // and inspect the last one.
        void emitEvent (const juce::String& name, const juce::var& payload) override { events.add (name); last = payload; }
        void pageReport (const juce::String&, const juce::String&) override {}
        juce::StringArray events;
        juce::var last;
    } sink;

    // Keys come back in insertion order; a value that is not an object gives an empty list.
    static juce::StringArray keysOf (const juce::var& v)
    {
        juce::StringArray keys;
        if (auto* o = v.getDynamicObject())
            for (const auto& p : o->getProperties())
                keys.add (p.name.toString());
        return keys;
    }
};
}

TEST_F (StateEventTest, SignedInTheStateHoldsTheRackPresetsCapsAndExportsOfTheCurrentSlot)
{
    signIn();
    ASSERT_EQ (container->loadPackageBytes (ContainerTestKit::toneFilterBytes(), true), "");
    Bridge bridge (sink, *container);

    const auto state = bridge.buildState();
    EXPECT_EQ (keysOf (state).joinIntoString (","),
               "plugin,safety,caps,presets,exports,rack,instrument,dev,fresh,savedUi,session,library,status,settings,"
               "hostReaper,standalone,appHost,appMode,account,app,bridge,screen");

    const auto plugin = state["plugin"];
    EXPECT_EQ (state["rack"]["count"], juce::var (1));
    EXPECT_EQ (state["rack"]["slots"][0]["sha"].toString(), plugin["sha"].toString());
    EXPECT_EQ (state["presets"]["kind"].toString(), "init");
    EXPECT_EQ (state["presets"]["norm"].size(), (int) plugin["params"].size());
    // Compared as JSON text because two juce::var values holding separate objects are unequal even
    // when their contents match.
    EXPECT_EQ (juce::JSON::toString (state["caps"], true), juce::JSON::toString (container->capsState (0), true));
    EXPECT_EQ (juce::JSON::toString (state["exports"], true), juce::JSON::toString (container->exportsState (0), true));

    EXPECT_EQ (plugin["print"]["sound"].toString().length(), 64);
    EXPECT_EQ (plugin["print"]["controls"].toString().length(), 64);
    EXPECT_TRUE (plugin.hasProperty ("canEdit"));
    EXPECT_FALSE ((bool) state["fresh"]);
    EXPECT_FALSE ((bool) state["status"]["busy"]);

    const auto tagText = ("orvek-page-" + Account::currentId()).toStdString();
    // The expected tag is worked out here independently: the first 12 hex digits of the SHA-256
    // over the prefix and account id.
    EXPECT_EQ (state["account"]["tag"].toString(), Crypto::sha256Hex (tagText.data(), tagText.size()).substring (0, 12));
    EXPECT_TRUE ((bool) state["account"]["signedIn"]);

    const auto settings = state["settings"];
    EXPECT_EQ (keysOf (settings).joinIntoString (","), "profile,marketplace,recent,look,ai,aiEffort,usage,errors");
    EXPECT_EQ (settings["aiEffort"].toString(), "balanced");
    EXPECT_EQ (settings["usage"].toString(), "on");
    EXPECT_EQ (settings["errors"].toString(), "off");
    EXPECT_EQ (settings["marketplace"].toString(), base());

    bridge.pushState();
    // The joined list equals one name only if building the state emitted nothing and the push
    // emitted exactly once.
    EXPECT_EQ (sink.events.joinIntoString (","), "state");
    EXPECT_EQ (keysOf (sink.last), keysOf (state));
}

TEST_F (StateEventTest, SignedOutWithAPluginPlayingTheStateKeepsNothingOfIt)
{
    signIn();
    ASSERT_EQ (container->loadPackageBytes (ContainerTestKit::toneFilterBytes(), true), "");
    // Signing out after the load leaves a package in the container, the case where plug-in details
    // could linger in the state.
    signOutHere();
    Bridge bridge (sink, *container);

    const auto state = bridge.buildState();
    const auto keys = keysOf (state);
    for (const auto* gone : { "presets", "rack", "savedUi", "safety" })
        EXPECT_FALSE (keys.contains (gone)) << gone;
    // These keys must exist and be void. Reading an absent key also gives void, so the presence
    // check is what tells the two apart.
    for (const auto* empty : { "plugin", "session", "missing", "caps", "stopped", "exports" })
    {
        EXPECT_TRUE (keys.contains (empty)) << empty;
        EXPECT_TRUE (state[empty].isVoid()) << empty;
    }
    // The keys that were absent come last ("missing" is there already when the sign-out parked the slot).
    const auto tail = keys.joinIntoString (",").fromLastOccurrenceOf ("screen,", false, false);
    // If "screen," were not found, JUCE would return the whole key list, which matches neither
    // form and fails.
    EXPECT_TRUE (tail == "missing,stopped" || tail == "stopped") << tail;
    EXPECT_EQ (juce::JSON::toString (state["library"]), "[]");
    EXPECT_TRUE ((bool) state["fresh"]);
    EXPECT_EQ (state["status"]["error"].toString(), "");
    EXPECT_EQ (keysOf (state["settings"]).joinIntoString (","), "marketplace,look,usage,errors");
    EXPECT_EQ (state["account"]["tag"].toString(), "");
}

TEST (StateEventDefaults, DefaultValuesAsZeroToOne)
{
    const auto param = [] (float low, float high, float def, float skew, int labels) {
        Package::Param p;
        p.min = low;
        p.max = high;
        p.defaultValue = def;
        p.skew = skew;
        for (int i = 0; i < labels; ++i)
            p.labels.push_back ("l" + juce::String (i));
        return p;
    };
    // The third row gives 2.5 / 10 = 0.25, and 0.25 to the power 0.5 is 0.5. In the second, three
    // labels replace the range 5..9 by 0..2, so 2 becomes 1.0. The last two lie outside their
    // range and end at its edges; with skew 2, -0.3 must be clamped before the power, or it would
    // come out as 0.09.
    const struct { Package::Param p; double norm; } cases[] = {
        { param (0, 1, 0, 1, 3), 0.0 },
        { param (5, 9, 2, 0.3f, 3), 1.0 },      // labels: 0..2, no skew
        { param (0, 10, 2.5f, 0.5f, 0), 0.5 },
        { param (-10, 10, 0, 1, 0), 0.5 },
        { param (0, 10, 20, 1, 0), 1.0 },
        { param (0, 10, -3, 2, 0), 0.0 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (Bridge::defaultNorm (c.p), c.norm, 1e-9) << c.p.defaultValue;
}

TEST_F (StateEventTest, EveryStatePartWritesOnlyItsOwnKeysAndEveryKeyHasAPart)
{
    signIn();
    ASSERT_EQ (container->loadPackageBytes (ContainerTestKit::toneFilterBytes(), true), "");
    Bridge bridge (sink, *container);
    juce::StringArray declared;
    for (const auto& [name, part] : CommandFamilies::parts().state)
    {
        // Stops the test here, since front() on an empty list is undefined.
        ASSERT_FALSE (part.keys.empty()) << name;
        EXPECT_EQ (name, juce::String (part.keys.front()));
        for (const auto* key : part.keys)
            declared.add (key);
        // Both forms are requested through the argument alone; the account itself stays signed in.
        for (const bool signedIn : { true, false })
        {
            // A new object for each run ties every key found to this part and form. It lives on
            // the stack, so a part must not wrap it in a juce::var, whose release would delete it.
            juce::DynamicObject written;
            part.build (bridge, signedIn, written);
            for (const auto& property : written.getProperties())
                EXPECT_TRUE (std::find (part.keys.begin(), part.keys.end(), property.name.toString()) != part.keys.end())
                    << name << " writes " << property.name.toString();
        }
    }
    // What a signed-in page gets is made of the parts only; the keys a slot may lack too.
    for (const auto& key : keysOf (bridge.buildState()))
        EXPECT_TRUE (declared.contains (key)) << key;
    // Neither key appears in the signed-in state of a loaded slot, so the loop above would not
    // notice if no part declared them.
    for (const auto* key : { "missing", "stopped" })
        EXPECT_TRUE (declared.contains (key)) << key;
}
