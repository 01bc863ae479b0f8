/*
 * Builds containers in the flavours a host or the standalone app can ask for and checks what they
 * show before a project is loaded: name, buses, parameter list, parameter names and texts, and the
 * built-in example. Two constructor flags, instrument and standalone, choose the flavour. The
 * tests read through the public host interface where they can and use ContainerProbe for slot
 * numbers, accounts and touched marks. The last test differs: it starts a child process, because
 * what it checks happens once in the life of a process.
 */
#include "ContainerTestKit.h"
#include "Foundation/Account.h"

using namespace ContainerTestKit;

namespace
{
    // Puts the state of a bus list into names that can be joined and compared as one string, so a
    // wrong count, order, name or enabled flag shows in the same check. A bus that exists but is
    // disabled gets " (off)".
    juce::StringArray busNames (ContainerProcessor& p, bool input)
    {
        juce::StringArray names;
        for (int i = 0; i < p.getBusCount (input); ++i)
            names.add (p.getBus (input, i)->getName() + (p.getBus (input, i)->isEnabled() ? "" : " (off)"));
        return names;
    }
}

TEST (ContainerProcessor, ThreeFlavoursHaveTheirNameBusesParametersAndExample)
{
    struct Case { bool instrument, standalone; const char* name; const char* inputs; const char* outputs; const char* example; bool midi; };
    const Case cases[] = {
        { true, false, "orvek instrument", "", "Output", "Analog Poly", true },
        { false, false, "orvek", "Input, Sidechain (off)", "Output", "Tone Filter", false },
        { false, true, "orvek", "Input, Sidechain (off)", "Output", "Tone Filter", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name + juce::String (c.standalone ? " standalone" : ""));
        ContainerProcessor p (c.instrument, c.standalone);
        EXPECT_EQ (p.getName(), c.name);
        EXPECT_EQ (busNames (p, true).joinIntoString (", "), c.inputs);
        EXPECT_EQ (busNames (p, false).joinIntoString (", "), c.outputs);
        EXPECT_EQ (p.acceptsMidi(), c.midi);

        const auto& params = static_cast<juce::AudioProcessor&> (p).getParameters();
        // The host sees one flat list of 4 slots with 16 positions each, at index slot * 16 +
        // position. Index 37 is therefore slot 2, position 5. The ids count from one, and those of
        // the first slot carry no slot prefix: index 0 is "p1", index 16 is "s2p1".
        ASSERT_EQ (params.size(), 64);
        EXPECT_EQ (dynamic_cast<SlotParam*> (params[0])->getParameterID(), "p1");
        EXPECT_EQ (dynamic_cast<SlotParam*> (params[16])->getParameterID(), "s2p1");
        EXPECT_EQ (dynamic_cast<SlotParam*> (params[63])->getParameterID(), "s4p16");
        EXPECT_EQ (params[37], p.getSlotParam (2, 5));

        auto example = p.slotPlugin (0);
        ASSERT_NE (example, nullptr);
        EXPECT_EQ (example->name, c.example);
        EXPECT_TRUE (p.isFresh());                    // the example is not the person's doing
        EXPECT_TRUE (ContainerProbe::account (p, 0).isEmpty());
        // The example takes number 1 like a loaded plug-in would, so the next number is 2. Zero is
        // left to mean that a slot has no plug-in.
        EXPECT_EQ (ContainerProbe::slotNumber (p, 0), 1);
        EXPECT_EQ (ContainerProbe::nextSlotNumber (p), 2);
        EXPECT_TRUE (p.errorText().isEmpty());
    }
}

TEST (ContainerProcessor, BusLayoutsFollowTheFlavour)
{
    using Set = juce::AudioChannelSet;
    // The place in each list is the bus index: the first input is the main one, the second the
    // sidechain.
    const auto layout = [] (std::vector<Set> ins, std::vector<Set> outs) {
        ContainerProcessor::BusesLayout l;
        for (auto& s : ins) l.inputBuses.add (s);
        for (auto& s : outs) l.outputBuses.add (s);
        return l;
    };
    ContainerProcessor instrument (true, false), effect (false, false);
    struct Case { const char* what; ContainerProcessor::BusesLayout layout; bool instrumentOk, effectOk; };
    // The instrument accepts only the layout without inputs. The effect wants the same mono or
    // stereo set on both sides, and a sidechain that is absent, disabled or stereo, but not three
    // channels wide.
    const Case cases[] = {
        { "stereo out only", layout ({}, { Set::stereo() }), true, false },
        { "stereo in, stereo out", layout ({ Set::stereo() }, { Set::stereo() }), false, true },
        { "mono in, mono out", layout ({ Set::mono() }, { Set::mono() }), false, true },
        { "mono in, stereo out", layout ({ Set::mono() }, { Set::stereo() }), false, false },
        { "stereo in, mono out", layout ({ Set::stereo() }, { Set::mono() }), false, false },
        { "stereo sidechain", layout ({ Set::stereo(), Set::stereo() }, { Set::stereo() }), false, true },
        { "sidechain off", layout ({ Set::stereo(), Set::disabled() }, { Set::stereo() }), false, true },
        { "three-channel sidechain", layout ({ Set::stereo(), Set::createLCR() }, { Set::stereo() }), false, false },
        { "no output", layout ({ Set::stereo() }, {}), false, false },
        { "surround out", layout ({}, { Set::create5point1() }), false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (instrument.isBusesLayoutSupported (c.layout), c.instrumentOk);
        EXPECT_EQ (effect.isBusesLayoutSupported (c.layout), c.effectOk);
    }
}

TEST (ContainerProcessor, HostParameterChangesMarkTheirSlotPosition)
{
    ContainerProcessor p (false, false);
    // -1 and 64 lie just outside the 64 parameters and must mark nothing. 37 is 2 * 16 + 5, so the
    // loop below expects a mark at slot 2, position 5 alone.
    for (int index : { -1, 64, 37 })
        p.parameterValueChanged (index, 0.5f);
    for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ (ContainerProbe::touched (p, s, i), s == 2 && i == 5) << s << "/" << i;

    // A move made by the host through the parameter itself marks it too.
    p.getSlotParam (0, 1)->setValueNotifyingHost (0.25f);
    EXPECT_TRUE (ContainerProbe::touched (p, 0, 1));
}

TEST (ContainerProcessor, ParameterNamesFollowThePackageAndTheRack)
{
    ContainerProcessor p (false, false);
    // With one slot in the rack the package's own name stands alone. Position 9 has no parameter
    // in the package and gets a name counted from one, and slot 2 lies outside the rack.
    EXPECT_EQ (p.getSlotParam (0, 1)->getName (100), "Cutoff");
    EXPECT_EQ (p.getSlotParam (0, 9)->getName (100), "Slot 10");
    EXPECT_EQ (p.getSlotParam (2, 0)->getName (100), "slot 3 param 1");

    // From two slots on, names carry the slot, since both hold a "Cutoff" and the host's list
    // could not tell them apart.
    p.setSlotCount (2);
    ContainerProbe::setEditedSlot (p, 1);
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    ContainerProbe::setEditedSlot (p, -1);
    EXPECT_EQ (p.getSlotParam (0, 1)->getName (100), "1 Tone Filter: Cutoff");
    EXPECT_EQ (p.getSlotParam (1, 1)->getName (100), "2 Tone Filter: Cutoff");
    // The length limit applies to the finished name with its prefix, so six characters leave "2
    // Tone".
    EXPECT_EQ (p.getSlotParam (1, 1)->getName (6), "2 Tone");
    EXPECT_EQ (p.getSlotParam (0, 9)->getName (100), "slot 1 param 10");
}

TEST (ContainerProcessor, ParameterTextsUseThePackageRangeUnitAndChoices)
{
    struct Format { float value; const char* unit; const char* text; };
    // The number of decimals falls as the value grows: two for -3.5, one for 12.345, none for 150.
    // Hertz from 1000 up turn into kHz first, so 1500 reads "1.50 kHz".
    const Format formats[] = {
        { 0.004f, "ms", "0.00 ms" }, { 1500.0f, "Hz", "1.50 kHz" }, { 150.0f, "Hz", "150 Hz" },
        { 12.345f, "dB", "12.3 dB" }, { -3.5f, "", "-3.50" }, { 999.6f, "", "1000" },
    };
    for (const auto& f : formats)
        EXPECT_EQ (ContainerProcessor::formatParamValue (f.value, f.unit), f.text) << f.value << " " << f.unit;

    ContainerProcessor p (false, false);
    auto& type = hostParam (p, 0, 0);
    auto& cutoff = hostParam (p, 0, 1);
    EXPECT_EQ (type.getText (0.0f, 50), "Low pass");
    EXPECT_EQ (type.getText (0.5f, 50), "High pass");
    EXPECT_EQ (type.getText (1.0f, 50), "Band pass");
    // Three choices spread evenly over 0 to 1, so choice i sits at i / 2. A plain number is read
    // as the choice's index: "1" is the second one, at 0.5.
    EXPECT_FLOAT_EQ (type.getValueForText ("Band pass"), 1.0f);
    EXPECT_FLOAT_EQ (type.getValueForText ("1"), 0.5f);
    EXPECT_EQ (cutoff.getText (1.0f, 50), "20.00 kHz");
    // "2.5k" means 2500. In the range 20 to 20000 that is 2480 / 19980, about 0.124, and the skew
    // of 0.3 lifts it to about 0.53.
    EXPECT_NEAR (cutoff.getValueForText ("2.5k"), std::pow ((2500.0f - 20.0f) / 19980.0f, 0.3f), 1e-6);
    EXPECT_EQ (cutoff.getText (cutoff.getValueForText ("2.5 kHz"), 50), "2.50 kHz");
    EXPECT_FLOAT_EQ (cutoff.getValueForText ("99999"), 1.0f);
    EXPECT_EQ (hostParam (p, 0, 7).getText (0.3f, 50), "-");
    EXPECT_EQ (hostParam (p, 3, 0).getText (0.3f, 50), "-");
    EXPECT_EQ (hostParam (p, 3, 0).getValueForText ("12"), 0.0f);
}

// A fresh process: the first container removes the obsolete key files, a second one leaves them.
ORVEK_TEST_ROLE (obsoleteKeyFiles)
{
    const auto key = appDataFolder().getChildFile ("provider-key.json");
    const auto temporary = appDataFolder().getChildFile ("provider-key.json.tmp");
    appDataFolder().createDirectory();
    // Also used to put the files back between the two containers. The exit code tells which step
    // failed: 2 writing the files, 3 the first container left one, 4 the second removed one.
    const auto writeBoth = [&] { return key.replaceWithText ("{}") && temporary.replaceWithText ("{}"); };
    if (! writeBoth())
        return 2;
    {
        ContainerProcessor first (false, false);
        if (key.exists() || temporary.exists())
            return 3;
    }
    if (! writeBoth())
        return 2;
    ContainerProcessor second (true, false);
    return key.exists() && temporary.exists() ? 0 : 4;
}

TEST (ContainerProcessor, ObsoleteKeyFilesAreRemovedOncePerProcess)
{
    // A process of its own is needed because an earlier test in this one may already have built a
    // container and used up the single removal.
    auto child = TestSupport::spawnRole ("obsoleteKeyFiles");
    EXPECT_EQ (child.wait(), 0);
}
