/*
 * Checks how the engine labels, chooses and follows MIDI inputs, without real MIDI ports. Each
 * engine test gives the Rig a lister that reads a local list; the test changes that list and calls
 * timerCallback() itself to make the engine look again. Results are read from the engine's fields,
 * the audioState answer and the saved settings.
 */
#include "StandaloneTestKit.h"

using namespace StandaloneTestKit;

namespace
{
juce::Array<juce::MidiDeviceInfo> devices (std::initializer_list<std::pair<const char*, const char*>> list)
{
    juce::Array<juce::MidiDeviceInfo> out;
    for (auto& [name, id] : list)
        out.add ({ name, id });
    return out;
}
}

TEST (MidiInput, DevicesOfOneNameAreNumbered)
{
    // Repeats are numbered in list order: the identifiers a, c and d become Keys, Keys (2) and
    // Keys (3). Ghost has no identifier and drops out, which puts d at index 3.
    const auto labels = AppAudio::labelMidiInputs (devices ({ { "Keys", "a" }, { "Pads", "b" }, { "Keys", "c" }, { "Ghost", "" }, { "Keys", "d" } }));
    ASSERT_EQ (labels.size(), 4u) << "a device without identifier is never listed";
    EXPECT_EQ (labels[0].name, "Keys");
    EXPECT_EQ (labels[1].name, "Pads");
    EXPECT_EQ (labels[2].name, "Keys (2)");
    EXPECT_EQ (labels[3].name, "Keys (3)");
    EXPECT_EQ (labels[3].id, "d");

    juce::Array<juce::MidiDeviceInfo> many;
    for (int i = 0; i < 70; ++i)
        many.add ({ "X", "id" + juce::String (i) });
    // Of 70 devices 64 are kept, the limit of the list.
    EXPECT_EQ (AppAudio::labelMidiInputs (many).size(), 64u);
}

TEST (MidiInput, AChosenDeviceIsFoundAgainUnderANewIdentifier)
{
    auto present = devices ({ { "Keys", "port-1" }, { "Keys", "port-2" } });
    // The lister captures present by reference, so assigning a new list is all it takes to plug or
    // unplug a device. The variable is declared before the rig so that it outlives the engine.
    Rig rig ({}, {}, false, {}, [&] { return present; });
    rig.engine->openMidiInputs();
    EXPECT_EQ (rig.error ("audioSet", { "midiIn", "port-1" }), "");
    EXPECT_EQ (rig.engine->chosenMidiLabel, "Keys");
    EXPECT_EQ (rig.engine->otherMidiInputs, juce::StringArray { "port-2" }) << "seen beside the chosen one";

    // Unplugged: the choice stays and shows as missing.
    present = devices ({ { "Keys", "port-2" } });
    rig.engine->timerCallback();
    auto state = rig.call ("audioState");
    EXPECT_EQ (state["midiIn"].toString(), "port-1");
    EXPECT_TRUE ((bool) state["midiInMissing"]);
    EXPECT_EQ (state["midiInName"].toString(), "Keys");

    // Plugged into another port: taken again; the other device of the same name is not.
    present = devices ({ { "Keys", "port-7" }, { "Keys", "port-2" } });
    // Both devices are called Keys. Since port-2 was noted beside the chosen one earlier, the
    // unknown port-7 must be the chosen device on a new port.
    rig.engine->timerCallback();
    state = rig.call ("audioState");
    EXPECT_EQ (state["midiIn"].toString(), "port-7");
    EXPECT_FALSE ((bool) state["midiInMissing"]);
    // The new identifier is also written to the settings, in place of port-1.
    EXPECT_EQ (juce::JSON::parse (rig.settings->getValue ("orvekAudio"))["midiIn"].toString(), "port-7");
}

TEST (MidiInput, ChoosingAllOrNoneForgetsTheDevice)
{
    auto present = devices ({ { "Keys", "port-1" } });
    Rig rig ({}, {}, false, {}, [&] { return present; });
    rig.engine->openMidiInputs();
    rig.call ("audioSet", { "midiIn", "port-1" });
    EXPECT_EQ (rig.error ("audioSet", { "midiIn", "none" }), "");
    EXPECT_EQ (rig.engine->chosenMidiLabel, "");
    EXPECT_TRUE (rig.engine->otherMidiInputs.isEmpty());
    const auto state = rig.call ("audioState");
    EXPECT_EQ (state["midiInName"].toString(), "");
    EXPECT_FALSE ((bool) state["midiInMissing"]);
    EXPECT_EQ (state["midi"][0]["id"].toString(), "port-1");
    EXPECT_EQ (state["midi"][0]["name"].toString(), "Keys");
}

TEST (MidiInput, ADeviceListChangeRaisesTheState)
{
    auto present = devices ({});
    Rig rig ({}, {}, false, {}, [&] { return present; });
    // This first call lets the engine settle on the empty list, so the counter read next changes
    // just for later events.
    rig.engine->timerCallback();
    const auto counter = rig.engine->stateCounter;
    rig.engine->timerCallback();
    EXPECT_EQ (rig.engine->stateCounter, counter) << "nothing changed";
    present = devices ({ { "Keys", "port-1" } });
    rig.engine->timerCallback();
    EXPECT_EQ (rig.engine->stateCounter, counter + 1);
    EXPECT_EQ (rig.engine->midiInputs.size(), 1u);
}
