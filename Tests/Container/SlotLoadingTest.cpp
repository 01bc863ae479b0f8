/*
 * Loads packages into the slots of a ContainerProcessor and checks what the audio side is given. A
 * load reads and checks the package, then hands over a SlotRuntime that stays pending until an
 * audio block takes it; the timer publishes its values to the host parameters afterwards. The
 * tests therefore step through load, runOneBlock and timerCallback by hand and look in between at
 * the pending runtime, the active one and the data kept for each slot. A refused load must leave
 * all of these as they were and only set the error text.
 */
#include "ContainerTestKit.h"

using namespace ContainerTestKit;

namespace
{
    /** The runtime handed to a slot and not yet taken by the audio thread. */
    const ContainerProcessor::SlotRuntime* pending (ContainerProcessor& p, int slot)
    {
        // Null means that nothing was handed over or that a block has already taken it, so look
        // here before running audio.
        return p.pendingRuntime (slot);
    }


    juce::MemoryBlock withModule (const juce::MemoryBlock& bytes, const juce::MemoryBlock& module)
    {
        // Reads the package, changes the module bytes in a copy and writes it again with the same
        // manifest. The result is still a readable package, so a load gets as far as the module
        // before it fails.
        juce::String error;
        auto package = PackageReader::readPackage (bytes, error);
        Package changed = *package;
        changed.moduleBytes = module;
        auto out = PackageWriter::writePackage (changed, juce::JSON::parse (package->manifestJson), true, error);
        EXPECT_FALSE (out.isEmpty()) << error;
        return out;
    }
}

TEST (SlotLoading, BrokenPackagesKeepTheRunningPluginAndShowTheirText)
{
    ContainerProcessor p (false, false);
    // The first block makes the runtime of the starting plug-in active. Without it there would be
    // no running runtime to compare with.
    runOneBlock (p);
    auto* running = ContainerProbe::activeRuntime (p, 0);
    ASSERT_NE (running, nullptr);
    const auto before = p.slotPlugin (0);

    struct Case { const char* what; juce::MemoryBlock bytes; const char* textStart; };
    // The length is given explicitly because the literal contains zero bytes, the first at its
    // start.
    const juce::MemoryBlock junkModule ("\0asm\1\0\0\0\1\2\3", 11);
    const Case cases[] = {
        { "not a package", juce::MemoryBlock ("hello", 5), "" },
        { "a module that does not compile", withModule (toneFilterBytes(), junkModule), "" },
        { "an instrument in the effect plug-in", analogPolyBytes(), "\"Analog Poly\" is an instrument: load it in orvek instrument" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Set again for each case, since a failed load is also expected to clear it.
        ContainerProbe::setFresh (p, true);
        const auto error = p.loadPackageBytes (c.bytes, true);
        EXPECT_TRUE (error.isNotEmpty());
        EXPECT_TRUE (error.startsWith (c.textStart)) << error;
        EXPECT_EQ (p.errorText(), error);
        EXPECT_FALSE (p.isFresh());
        EXPECT_EQ (p.slotPlugin (0), before);
        // With nothing pending, the next block has no runtime to switch to, so the same one must
        // still be active after it.
        EXPECT_EQ (pending (p, 0), nullptr);
        runOneBlock (p);
        EXPECT_EQ (ContainerProbe::activeRuntime (p, 0), running);
    }

    // A load that succeeds clears the text left by the last refusal.
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_TRUE (p.errorText().isEmpty());
    EXPECT_NE (pending (p, 0), nullptr);
}

TEST (SlotLoading, FilesThatCannotBeReadAreNamed)
{
    ContainerProcessor p (false, false);
    const auto missing = TestSupport::makeTempDir().getChildFile ("gone.orvek");
    // The same text is returned to the caller and kept for errorText.
    EXPECT_EQ (p.loadPackageFile (missing), "cannot read " + missing.getFullPathName());
    EXPECT_EQ (p.errorText(), "cannot read " + missing.getFullPathName());

    const auto file = TestSupport::makeTempDir().getChildFile ("Tone Filter.orvek");
    ASSERT_TRUE (file.replaceWithData (toneFilterBytes().getData(), toneFilterBytes().getSize()));
    EXPECT_EQ (p.loadPackageFile (file), "");
}

TEST (SlotLoading, SlotKindRuleOfEachFlavour)
{
    // The slot is an index from 0, while the texts count from 1: index 2 is slot 3 for the user.
    // An empty refusal means that the load must succeed.
    struct Case { bool instrument, standalone; int slot; bool poly; const char* refusal; };
    const Case cases[] = {
        { true, false, 0, false, "\"Tone Filter\" is an effect: load it in orvek (the instrument plugin has no audio input)" },
        { true, false, 2, true, "\"Analog Poly\" is an instrument: only slot 1 can hold the instrument; slots 2 to 4 are effects" },
        { true, false, 2, false, "" },
        { true, false, 0, true, "" },
        { false, false, 0, true, "\"Analog Poly\" is an instrument: load it in orvek instrument" },
        { false, false, 3, true, "\"Analog Poly\" is an instrument: load it in orvek instrument" },
        { false, true, 0, false, "" },
        { false, true, 0, true, "" },
        { false, true, 1, true, "\"Analog Poly\" is an instrument: only slot 1 can hold the instrument; slots 2 to 4 are effects" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.instrument ? "instrument" : c.standalone ? "standalone" : "effect") + " slot "
                      + juce::String (c.slot + 1) + (c.poly ? " Analog Poly" : " Tone Filter"));
        ContainerProcessor p (c.instrument, c.standalone);
        // All four slots must exist before one of them can be made the target of the load.
        p.setSlotCount (4);
        ContainerProbe::setEditedSlot (p, c.slot);
        EXPECT_EQ (p.loadPackageBytes (c.poly ? analogPolyBytes() : toneFilterBytes(), true), c.refusal);
        // Slot index 0 starts with a plug-in and keeps it when a load is refused. The others start
        // empty, so they hold one only after a successful load.
        EXPECT_EQ (p.slotPlugin (c.slot) != nullptr, c.slot == 0 || juce::String (c.refusal).isEmpty());
    }
}

TEST (SlotLoading, StandaloneFirstSlotDecidesTheInstrumentFlag)
{
    ContainerProcessor p (false, true);
    EXPECT_FALSE (p.isInstrumentPlugin());
    ASSERT_EQ (p.loadPackageBytes (analogPolyBytes(), true), "");
    EXPECT_TRUE (p.isInstrumentPlugin());
    // Loading an instrument changes the flag, but not the name of the program or its two input
    // buses.
    EXPECT_EQ (p.getName(), "orvek");
    EXPECT_EQ (p.getBusCount (true), 2);

    // Notes on two channels are held while the instrument gives way to an effect. The mask 0xffff
    // covers all sixteen channels, so a note left on any of them would be found.
    p.keyboard().noteOn (1, 60, 1.0f);
    p.keyboard().noteOn (3, 64, 1.0f);
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_FALSE (p.isInstrumentPlugin());
    EXPECT_FALSE (p.keyboard().isNoteOnForChannels (0xffff, 60));
    EXPECT_FALSE (p.keyboard().isNoteOnForChannels (0xffff, 64));
}

TEST (SlotLoading, RuntimeGetsRangesStartValuesAndDelayLine)
{
    ContainerProcessor p (false, false);
    struct Case { int latency; size_t delayLength; };
    // No latency needs no delay line. From 1 to 8192 samples the length is 16384, and one sample
    // more doubles it to 32768.
    for (const auto& c : { Case { 0, 0 }, Case { 1, 16384 }, Case { 8192, 16384 }, Case { 8193, 32768 } })
    {
        SCOPED_TRACE (c.latency);
        ASSERT_EQ (p.loadPackageBytes (effectVariant ("test.latency", c.latency), true), "");
        const auto* runtime = pending (p, 0);
        ASSERT_NE (runtime, nullptr);
        EXPECT_EQ (runtime->dryLeft.size(), c.delayLength);
        EXPECT_EQ (runtime->dryRight.size(), c.delayLength);
        // The length is a power of two, so the mask can wrap an index with a bitwise and: 16384
        // gives 16383. Without a delay line the mask is 0.
        EXPECT_EQ (runtime->dryMask, c.delayLength > 0 ? (int) c.delayLength - 1 : 0);
        EXPECT_EQ (p.getLatencySamples(), c.latency);
    }

    const auto* runtime = pending (p, 0);
    EXPECT_EQ (runtime->paramCount, 4);
    // Three labels give the range 0 to 2 in steps of 1.
    EXPECT_EQ (runtime->ranges[0].end, 2.0f);
    EXPECT_EQ (runtime->ranges[0].interval, 1.0f);
    // The start values are normalised with the skew of the range: 1980 / 19980 is about 0.099, and
    // raised to 0.3 it gives about 0.5. Output is linear over 36 dB from -24, so 0 dB lies at 24 /
    // 36.
    EXPECT_FLOAT_EQ (runtime->values[1], std::pow ((2000.0f - 20.0f) / 19980.0f, 0.3f));  // Cutoff 2000 Hz
    EXPECT_FLOAT_EQ (runtime->values[3], 24.0f / 36.0f);                                   // Output 0 dB
    // Entries beyond the four parameters of the package stay at zero.
    EXPECT_EQ (runtime->values[9], 0.0f);
    // NaN compares unequal to every number, so no start value can look as if it had been sent
    // already.
    EXPECT_TRUE (std::isnan (runtime->lastSent[0]));
    EXPECT_TRUE (runtime->pushPending.load());
    EXPECT_FALSE (runtime->forced);
}

TEST (SlotLoading, ParameterResetRulesOfALoad)
{
    ContainerProcessor p (false, false);
    runOneBlock (p);
    p.timerCallback();  // publishes the example's values; the reset is paid
    EXPECT_FALSE (ContainerProbe::resetOwed (p, 0));

    // Keeping the host values: nothing is published, the module gets the host's values.
    hostParam (p, 0, 1).setValueNotifyingHost (0.5f);
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), false), "");
    EXPECT_FALSE (pending (p, 0)->pushPending.load());
    EXPECT_TRUE (ContainerProbe::touched (p, 0, 1));

    // A reset clears the moved flags and owes the reset until the timer wrote the values.
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_TRUE (ContainerProbe::resetOwed (p, 0));
    EXPECT_FALSE (ContainerProbe::touched (p, 0, 1));
    // This load asks to keep the values, but no timer call has run since the reset. The debt
    // passes on to the new runtime, which must publish its values after all.
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), false), "");
    EXPECT_TRUE (pending (p, 0)->pushPending.load());
    EXPECT_TRUE (ContainerProbe::resetOwed (p, 0));
}

TEST (SlotLoading, ReloadAnswersAndKeepsEditedSlot)
{
    ContainerProcessor p (false, false);
    p.setSlotCount (2);
    ContainerProbe::setEditedSlot (p, 1);
    struct Case { int slot; const char* answer; };
    // The limit is the current number of slots, not the maximum of four: with two slots, index 2
    // does not exist and index 1 exists but is empty.
    const Case cases[] = { { 4, "no such slot" }, { -1, "no such slot" }, { 2, "no such slot" }, { 1, "no plugin in this slot" }, { 0, "" } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (p.reloadSlot (c.slot), c.answer) << c.slot;
        // A reload works on the slot it is given and must leave the choice of the edited slot
        // alone, also when it is refused.
        EXPECT_EQ (ContainerProbe::editedSlot (p), 1);
    }

    runOneBlock (p);  // a plug-in on its way has not failed yet
    ContainerProbe::setHealthCode (p, 0, SlotHealth::crashed);
    EXPECT_EQ (p.reloadSlot (0), "This plugin was stopped: start it again first");
    // Set back to fine so that the missing entry alone decides the next answer.
    ContainerProbe::setHealthCode (p, 0, SlotHealth::fine);
    ContainerProbe::setMissing (p, 0, ContainerProcessor::MissingPlugin { "abc", "Gone" });
    EXPECT_EQ (p.reloadSlot (0), "no plugin in this slot");
}

TEST (SlotLoading, SessionPackageCarriesValuesByParameterId)
{
    ContainerProcessor p (false, false);
    runOneBlock (p);
    p.timerCallback();
    setReal (p, 0, 1, "500");   // Cutoff, id 1
    setReal (p, 0, 3, "-6");    // Output, id 3

    // The new build swaps the ids of Cutoff and Resonance and narrows the cutoff range.
    const auto build = variantOf (toneFilterBytes(), [] (juce::DynamicObject& m) {
        m.removeProperty ("presets");
        auto params = m.getProperty ("params");
        params[1].getDynamicObject()->setProperty ("id", 2);
        params[1].getDynamicObject()->setProperty ("min", 800);
        params[2].getDynamicObject()->setProperty ("id", 1);
        params[2].getDynamicObject()->setProperty ("max", 1000);
    });
    const auto file = TestSupport::makeTempDir().getChildFile ("build.orvek");
    ASSERT_TRUE (file.replaceWithData (build.getData(), build.getSize()));
    ASSERT_EQ (p.openSessionPackage (file), "");

    const auto* runtime = pending (p, 0);
    ASSERT_NE (runtime, nullptr);
    EXPECT_TRUE (runtime->forced);
    EXPECT_TRUE (runtime->pushPending.load());
    EXPECT_FLOAT_EQ (runtime->values[1], 0.0f);           // id 2 had 20 %: below the new minimum 800
    EXPECT_NEAR (runtime->ranges[2].convertFrom0to1 (runtime->values[2]), 500.0f, 0.5f);  // id 1 carried
    EXPECT_NEAR (runtime->ranges[3].convertFrom0to1 (runtime->values[3]), -6.0f, 0.01f);
    // The carried values are used up by this load, so a later one cannot pick them up by mistake.
    EXPECT_EQ (ContainerProbe::pendingStartValues (p), nullptr);

    p.timerCallback();
    for (int i = 0; i < 8; ++i)
        p.timerCallback();  // no audio: published after 8 ticks, forced over the moved values
    // -6 dB on the range that starts at -24 is 18 / 36, so the host parameter ends at 0.5.
    EXPECT_NEAR (p.getSlotParam (0, 3)->get(), 24.0f / 36.0f - 6.0f / 36.0f, 1e-5);
}

TEST (SlotLoading, EmptiedSlotFadesInItsNextRuntime)
{
    ContainerProcessor p (false, false);
    // Emptying a slot also goes through a pending runtime, one without a package, so the audio
    // side changes over at a block as it does for a plug-in.
    p.emptySlotRuntime (0);
    const auto* empty = pending (p, 0);
    ASSERT_NE (empty, nullptr);
    EXPECT_EQ (empty->package, nullptr);
    EXPECT_TRUE (ContainerProbe::fadeInRequested (p, 0));

    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");  // replaces the empty one never taken
    // The request to fade in is kept with the slot, so it outlives the empty runtime that was
    // replaced. The first load takes it over and clears it, and the second load gets none.
    EXPECT_TRUE (pending (p, 0)->fadeIn);
    EXPECT_FALSE (ContainerProbe::fadeInRequested (p, 0));
    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_FALSE (pending (p, 0)->fadeIn);
}

TEST (SlotLoading, AnotherPluginResetsKeptData)
{
    ContainerProcessor p (false, false);
    // A reference to the data of the slot itself, so the checks below see what each load does to
    // it.
    auto& kept = ContainerProbe::kept (p, 0);
    EXPECT_EQ (kept.ownerKey, "orvek.example.tone-filter");
    kept.engineBytes = juce::MemoryBlock ("abc", 3);
    const int version = kept.version;

    ASSERT_EQ (p.loadPackageBytes (toneFilterBytes(), true), "");
    EXPECT_EQ (kept.engineBytes.getSize(), 3u);    // the same plug-in keeps its data
    // A different id changes the owner, which drops the kept bytes and raises the version. The
    // version lets a reader notice that the data was exchanged.
    ASSERT_EQ (p.loadPackageBytes (effectVariant ("other.plugin"), true), "");
    EXPECT_EQ (kept.ownerKey, "other.plugin");
    EXPECT_TRUE (kept.engineBytes.isEmpty());
    EXPECT_GT (kept.version, version);
    EXPECT_TRUE (ContainerProbe::capsLoaded (p, 0));
}

TEST (SlotLoading, NewBuildOfTheRunningPluginStartsFromItsState)
{
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 64, true), true), "");
    for (int i = 0; i < 3; ++i)
        runOneBlock (p);
    auto state = keeperState (p, 0);  // no audio runs now: the capture reads it itself
    EXPECT_EQ (state.blocks, 3);
    EXPECT_EQ (state.sounds, 1);
    EXPECT_EQ (state.firstFrames, 800);
    EXPECT_EQ (state.restored, 0);

    // The new build has the same id, so it receives the state and the sounds of the running one.
    // Its block count goes on from 3 to 4 instead of starting at 1.
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 64, true), false), "");
    EXPECT_NE (pending (p, 0)->sounds, nullptr);
    runOneBlock (p);
    state = keeperState (p, 0);
    EXPECT_EQ (state.blocks, 4);
    EXPECT_EQ (state.restored, 1);
    EXPECT_EQ (state.sounds, 1);

    // Another plug-in starts afresh.
    finishFades (p);
    // The other id cuts this link: the count starts at 1, and neither state nor sounds are taken
    // over.
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.other", 64, false), false), "");
    runOneBlock (p);
    state = keeperState (p, 0);
    EXPECT_EQ (state.blocks, 1);
    EXPECT_EQ (state.restored, 0);
    EXPECT_EQ (state.sounds, 0);
}

TEST (SlotLoading, StateCaptureIsServedByTheAudioThreadWhileBlocksRun)
{
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 64, false), true), "");
    runOneBlock (p);
    std::atomic<bool> stop { false };
    // Stands in for the audio thread of a host and is the only one that runs blocks here. The
    // capture below must be answered between its blocks, because the module is in use by this
    // thread.
    std::thread audio ([&] {
        while (! stop.load())
        {
            runOneBlock (p);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    const auto state = keeperState (p, 0);
    stop.store (true);
    // The thread uses p and stop by reference, so it must have ended before either of them goes
    // away.
    audio.join();
    EXPECT_GE (state.blocks, 1);
    // Zero means that the audio thread answered in time and the capture did not have to give up
    // waiting.
    EXPECT_EQ (ContainerProbe::stateCaptureGiveUps (p), 0);

    juce::MemoryBlock bytes;
    EXPECT_FALSE (p.captureSlotState (4, bytes));
    EXPECT_FALSE (p.captureSlotState (1, bytes));  // an empty slot has no state
}

TEST (SlotLoading, KeptDataIsTrimmedToTheStorageQuota)
{
    ContainerProcessor p (false, false);
    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 64, false), true), "");
    auto& kept = ContainerProbe::kept (p, 0);
    // Only leading entries stay. With a quota of 32 the long text of bb does not fit, and c goes
    // with it, although a and c together would take just 16 characters.
    kept.storage = juce::JSON::parse ("{\"a\": 1, \"bb\": \"" + juce::String::repeatedString ("x", 30) + "\", \"c\": 3}");
    kept.storageLength = 50;
    // At 100 bytes this is over the new quota of 32. Engine bytes are dropped as a whole, since a
    // part of a saved state would be of no use to the module.
    kept.engineBytes.setSize (100, true);
    kept.stateRestored = true;  // restored bytes are fed as they are, not captured
    const int version = kept.version;

    ASSERT_EQ (p.loadPackageBytes (keeperPackage ("test.keeper", 32, false), true), "");
    EXPECT_EQ (CapStore::toJson (kept.storage), "{\"a\": 1}");
    EXPECT_EQ (kept.storageLength, -1);
    EXPECT_TRUE (kept.engineBytes.isEmpty());
    EXPECT_FALSE (kept.stateRestored);
    // One load can raise the version by several steps, so compare it for a change and not for
    // exactly one more.
    EXPECT_GE (kept.version, version + 3);
    // The buffer for captured state is sized by the quota of the new package.
    EXPECT_EQ (pending (p, 0)->stateScratch.size(), 32u);
}

TEST (SlotLoading, EditedPluginsSlotIsFoundByItsNumber)
{
    ContainerProcessor p (false, false);
    p.setSlotCount (3);
    // The number of a slot is separate from its index: index 2 now carries number 5.
    ContainerProbe::setSlotNumber (p, 2, 5);
    const auto file = TestSupport::makeTempDir().getChildFile ("edit.orvek");
    const auto build = effectVariant ("test.edit");
    ASSERT_TRUE (file.replaceWithData (build.getData(), build.getSize()));

    struct Case { int editedNumber; int current; int target; };
    // Number 5 is found at index 2 although slot 0 is current. Number 9 belongs to no slot and
    // number 0 names none here, so both fall back to the current slot.
    for (const auto& c : { Case { 5, 0, 2 }, Case { 9, 1, 1 }, Case { 0, 0, 0 } })
    {
        SCOPED_TRACE (c.editedNumber);
        ContainerProbe::setEditedSlotNumber (p, c.editedNumber);
        p.selectSlot (c.current);
        juce::String error = "stale";
        error = p.loadIntoEditedSlot ("session1234a", file);
        EXPECT_EQ (error, "");
        // The edited slot is set only for the duration of the load. It must be back at -1
        // afterwards, also when the file cannot be read, or later loads would go to the wrong
        // slot.
        EXPECT_EQ (ContainerProbe::editedSlot (p), -1);
        EXPECT_EQ (p.slotPlugin (c.target)->id, "test.edit");
        EXPECT_EQ (p.editedSlotSha(), p.slotPlugin (c.target)->sha);
    }
    ContainerProbe::setEditedSlotNumber (p, 5);
    const auto error = p.loadIntoEditedSlot ({}, file.getSiblingFile ("missing.orvek"));
    EXPECT_TRUE (error.startsWith ("cannot read "));
    EXPECT_EQ (ContainerProbe::editedSlot (p), -1);
}
