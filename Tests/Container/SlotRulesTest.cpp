/*
 * Checks the rules that turn slot data into what the host and the user see: health words, preset
 * kinds, parameter ranges, latency, tail and status texts. The pure functions are run over tables
 * of inputs, including values just outside their limits. The others need a container, whose inner
 * codes and flags are set through ContainerProbe so that a state such as "crashed" can be had
 * without a plug-in that crashes. Codes set that way don't refresh the reported latency, so the
 * rack test asks for an update itself.
 */
#include "ContainerTestKit.h"
#include "Container/SlotRules.h"
#include "Container/StatusTexts.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

using namespace ContainerTestKit;

namespace
{
    /** A rack of effect variants with (latency, tail) each, loaded into slots 0.. of an effect plug-in. */
    void loadRack (ContainerProcessor& p, const std::vector<std::pair<int, double>>& slots)
    {
        // The slots must exist before they are loaded. loadPackageBytes takes no slot index, so
        // the edited slot is moved along to say where each package goes, and is set back to -1 at
        // the end so that later calls aren't steered by it.
        p.setSlotCount ((int) slots.size());
        for (size_t s = 0; s < slots.size(); ++s)
        {
            ContainerProbe::setEditedSlot (p, (int) s);
            ASSERT_EQ (p.loadPackageBytes (effectVariant ("rack." + juce::String ((int) s), slots[s].first, slots[s].second), true), "");
        }
        ContainerProbe::setEditedSlot (p, -1);
    }
}

TEST (SlotRules, HealthWordsAndPresetKinds)
{
    // Codes without a word, here 0 for healthy and the out-of-range 6 and -1, give an empty
    // string.
    const std::pair<int, const char*> words[] = { { 0, "" }, { 1, "slow" }, { 2, "crashed" }, { 3, "invalid" },
                                                  { 4, "loud" }, { 5, "dc" }, { 6, "" }, { -1, "" } };
    for (const auto& [code, word] : words)
        EXPECT_EQ (healthWord (static_cast<SlotHealth::Code> (code)), word) << code;

    struct Case { juce::String id; const char* kind; };
    // Both sides of each limit are tried: a factory id takes 1 to 120 characters after "f:", and a
    // user id is "u" with 16 lower-case hex digits, so 15 digits or capitals fail. "init" has to
    // match in case as well.
    const Case kinds[] = {
        { "init", "init" }, { "f:", "" }, { "f:1", "factory" }, { "f:" + juce::String::repeatedString ("x", 120), "factory" },
        { "f:" + juce::String::repeatedString ("x", 121), "" }, { "u0123456789abcdef", "user" }, { "u0123456789ABCDEF", "" },
        { "u0123456789abcde", "" }, { "Init", "" }, { "", "" },
    };
    for (const auto& c : kinds)
    {
        // Starts with a wrong value to show that presetKind overwrites it for a refused id too.
        // The id itself is returned when accepted, and an empty string when not.
        juce::String kind = "stale";
        const auto answer = presetKind (c.id, kind);
        EXPECT_EQ (kind, c.kind) << c.id;
        EXPECT_EQ (answer, juce::String (c.kind).isEmpty() ? juce::String() : c.id) << c.id;
    }
}

TEST (SlotRules, HostRangeOfPackageParameters)
{
    Package::Param choice;
    // A parameter with labels ranges over their indices: three labels give 0 to 2 in steps of 1,
    // without skew. A parameter without labels keeps its own limits and skew, and an interval of 0
    // makes it continuous.
    choice.labels = { "a", "b", "c" };
    const auto steps = paramHostRange (choice);
    EXPECT_EQ (steps.start, 0.0f);
    EXPECT_EQ (steps.end, 2.0f);
    EXPECT_EQ (steps.interval, 1.0f);
    EXPECT_EQ (steps.skew, 1.0f);

    Package::Param cutoff;
    cutoff.min = 20.0f;
    cutoff.max = 20000.0f;
    cutoff.skew = 0.3f;
    const auto range = paramHostRange (cutoff);
    EXPECT_EQ (range.start, 20.0f);
    EXPECT_EQ (range.end, 20000.0f);
    EXPECT_EQ (range.interval, 0.0f);
    EXPECT_EQ (range.skew, 0.3f);
}

TEST (SlotRules, HealthShaAndUnavailability)
{
    ContainerProcessor p (false, false);
    EXPECT_EQ (p.slotHealth (0), 0);
    EXPECT_EQ (p.slotHealth (4), 0);
    runOneBlock (p);

    // There are two codes for a slot: the stop code comes from the audio thread, the health code
    // from the message thread. With the latter still fine, the stop code 2 shows through.
    ContainerProbe::setStopCode (p, 0, SlotHealth::crashed);
    EXPECT_EQ (p.slotHealth (0), 2);
    EXPECT_EQ (healthWord (p.activeSlotHealth()), "crashed");
    ContainerProbe::setHealthCode (p, 0, SlotHealth::loud);
    EXPECT_EQ (p.slotHealth (0), 4);  // the message thread's code wins
    // Cleared again so that the stop code is the one left standing. The 0 expected after the load
    // then proves that a new plug-in hides and resets the old crash.
    ContainerProbe::setHealthCode (p, 0, SlotHealth::fine);

    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), false), "");
    EXPECT_EQ (p.slotHealth (0), 0);  // a new plug-in is on its way
    runOneBlock (p);
    EXPECT_EQ (p.slotHealth (0), 0);  // installed: the audio thread's code starts again

    const auto sha = p.slotPlugin (0)->sha;
    EXPECT_EQ (p.slotSha (0), sha);
    EXPECT_EQ (p.slotSha (1), "");
    EXPECT_FALSE (p.slotUnavailable (0));
    ContainerProbe::setUnavailable (p, 0, true);
    EXPECT_TRUE (p.slotUnavailable (0));
    EXPECT_TRUE (p.activeSlotUnavailable());
    ContainerProbe::setUnavailable (p, 0, false);
    // A missing entry makes the slot unavailable even with the flag off. Its sha is reported in
    // place of that of the plug-in still sitting in the slot, since it is the one the project asks
    // for.
    ContainerProbe::setMissing (p, 0, ContainerProcessor::MissingPlugin { "f00d", "Gone" });
    EXPECT_TRUE (p.slotUnavailable (0));
    EXPECT_EQ (p.slotSha (0), "f00d");
    EXPECT_EQ (p.activeSlotMissing()->name, "Gone");
}

TEST (SlotRules, RackLatencyAndTail)
{
    // Latencies add up along the rack. A tail grows by the latency of the slots behind it, and
    // tails aren't added together: 2.0 s before a slot of 48000 samples at 48000 Hz gives 3.0 s,
    // not 3.5 with that slot's own 0.5.
    struct Case { const char* what; std::vector<std::pair<int, double>> slots; std::function<void (ContainerProcessor&)> change; int latency; double tail; };
    const Case cases[] = {
        { "two latencies, no tails", { { 100, 0.0 }, { 200, 0.0 } }, {}, 300, 0.0 },
        { "a tail before a slow slot", { { 0, 2.0 }, { 48000, 0.5 } }, {}, 48000, 3.0 },
        { "bypassed tail ignored, latency kept", { { 100, 10.0 }, { 0, 1.0 } },
          [] (ContainerProcessor& p) { ContainerProbe::setRackBypass (p, 0, true); }, 100, 1.0 },
        { "stopped slot's tail ignored", { { 0, 10.0 }, { 480, 0.0 } },
          [] (ContainerProcessor& p) { ContainerProbe::setHealthCode (p, 0, SlotHealth::slow); }, 480, 0.0 },
        { "missing slot counts nothing", { { 0, 4.0 }, { 960, 1.0 } },
          [] (ContainerProcessor& p) { ContainerProbe::setMissing (p, 1, ContainerProcessor::MissingPlugin {}); }, 0, 4.0 },
        { "held slot keeps the latency its runtime still applies, not its tail", { { 0, 4.0 }, { 960, 1.0 } },
          [] (ContainerProcessor& p) {
              // Missing and unavailable together mean held: the old runtime still delays the
              // sound. Its 960 samples therefore count and lengthen the first slot's tail by 960 /
              // 48000 = 0.02 s to 4.02 s, while its own tail is dropped.
              ContainerProbe::setMissing (p, 1, ContainerProcessor::MissingPlugin {});
              ContainerProbe::setUnavailable (p, 1, true);
          }, 960, 4.0 + 960.0 / 48000.0 },
        { "slots past the count count nothing", { { 0, 2.0 }, { 4800, 0.0 } },
          [] (ContainerProcessor& p) { p.setSlotCount (1); }, 0, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ContainerProcessor p (false, false);
        loadRack (p, c.slots);
        if (c.change)
            c.change (p);
        p.updateLatencyAndTail();
        EXPECT_EQ (p.getLatencySamples(), c.latency);
        EXPECT_NEAR (p.getTailLengthSeconds(), c.tail, 1e-9);
    }

    ContainerProcessor p (false, false);
    loadRack (p, { { 0, 1.0 }, { 44100, 0.0 } });
    EXPECT_NEAR (p.getTailLengthSeconds(), 1.0 + 44100.0 / 48000.0, 1e-9);  // 48000 before the first prepare
    // The latency is a number of samples, so the tail in seconds has to be worked out again for a
    // new rate: 44100 samples are 0.91875 s at 48000 Hz but exactly 1 s at 44100 Hz.
    p.prepareToPlay (44100.0, 512);
    EXPECT_NEAR (p.getTailLengthSeconds(), 2.0, 1e-9);
}

TEST (SlotRules, SelectSwitchOffAndRestart)
{
    ContainerProcessor p (false, false);
    p.setSlotCount (3);
    // With three slots the valid indices are 0 to 2. A refused index leaves the current slot as it
    // was.
    for (int index : { -1, 3 })
        EXPECT_FALSE (p.selectSlot (index));
    EXPECT_EQ (p.getCurrentSlot(), 0);
    EXPECT_TRUE (p.selectSlot (2));
    EXPECT_EQ (p.getCurrentSlot(), 2);

    // Editing the plug-in of slot 3 while slot 1 is current: the switch acts on slot 3.
    p.selectSlot (0);
    // A slot's number isn't its index: index 2 gets the number 7 here, and the edited slot is
    // looked up by that number. Switching it off sets a flag of its own and leaves the rack bypass
    // alone.
    ContainerProbe::setSlotNumber (p, 2, 7);
    ContainerProbe::setEditedSlotNumber (p, 7);
    p.setBypass (true);
    EXPECT_TRUE (ContainerProbe::switchedOff (p, 2));
    EXPECT_FALSE (ContainerProbe::switchedOff (p, 0));
    EXPECT_FALSE (ContainerProbe::rackBypass (p, 2));
    ContainerProbe::setEditedSlotNumber (p, 9);  // no slot carries it: the current slot
    p.setBypass (true);
    EXPECT_TRUE (ContainerProbe::switchedOff (p, 0));

    juce::String error;
    p.pluginRestart (error);
    EXPECT_EQ (error, "");
    EXPECT_EQ (p.infoText(), "started Tone Filter again");

    // Slot 1 exists but was never loaded, so a restart has nothing to act on and says so through
    // error.
    p.selectSlot (1);
    p.pluginRestart (error);
    EXPECT_EQ (error, "No plugin is loaded");
}

TEST (StatusTexts, UiStateIsKeptAsOneLineObject)
{
    ContainerProcessor p (false, false);
    EXPECT_EQ (p.savedUi(), "");
    p.setUiState ("{\n  \"tab\": \"rack\",\n  \"zoom\": 2\n}");
    EXPECT_EQ (p.savedUi(), "{\"tab\": \"rack\", \"zoom\": 2}");
    // None of these replaces the saved state: an array isn't an object, the second isn't JSON, and
    // the third is a valid object but, at 9 + 4090 + 2 = 4101 characters, too long to keep.
    for (const auto& ignored : { juce::String ("[1, 2]"), juce::String ("not json"),
                                 "{\"big\": \"" + juce::String::repeatedString ("x", 4090) + "\"}" })
    {
        p.setUiState (ignored);
        EXPECT_EQ (p.savedUi(), "{\"tab\": \"rack\", \"zoom\": 2}");
    }
    EXPECT_EQ (pluginsFolder().getFileName(), "Plugins");
}

TEST (StatusTexts, SignedOutReasonShowsOnlyWhileSignedOut)
{
    Account::setResident ("0123abcd-0000-4000-8000-00000000000c", Account::signedIn);
    Account::Auth auth;
    auth.token = "orvek_abcDEF123-_x";
    auth.accountId = Account::currentId();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
    EXPECT_EQ (signedOutReason(), "");
    forgetAccount (SignOutReason::refused);  // the service refused the key
    EXPECT_EQ (signedOutReason(), "refused");
    // Writing a new sign-in has to clear the reason; otherwise the user would go on seeing
    // "refused" while signed in.
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
    EXPECT_EQ (signedOutReason(), "");  // signed in again
    Account::setResident ({}, Account::signedOut);
}
