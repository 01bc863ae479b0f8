/*
 * Builds racks of up to four plug-ins from library packages and checks how adding, moving,
 * bypassing, removing, saving and opening change the slots. Packages are variants of one tone
 * filter, put into the library by file and named by their sha, which is what loadLibrary and
 * rackAdd take. Saving writes a record to RackStore with the kind, the plug-in key, the release
 * sha and the values of each slot; opening looks the plug-ins up in the library again. The release
 * links must therefore be written before a save, and a resident account must exist before the
 * library is filled.
 */
#include "ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Stores/RackStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    /** Puts the package into the library and answers its sha. */
    juce::String putInLibrary (const juce::MemoryBlock& bytes, const juce::String& fileName)
    {
        // The file is written before its sha is registered, since a library entry needs its
        // package on disk. These are EXPECT checks, so a failure is reported but the sha is still
        // returned.
        EXPECT_TRUE (pluginsFolder().getChildFile (fileName).replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_TRUE (Store::addToLibrary (shaOf (bytes), fileName));
        return shaOf (bytes);
    }

    juce::MemoryBlock versionOf (const juce::String& id, const juce::String& name, const juce::String& version)
    {
        // Packages that share an id but differ in version have different bytes and so different
        // shas, which lets two releases of one plug-in lie side by side in the library.
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) {
            m.setProperty ("id", id);
            m.setProperty ("name", name);
            m.setProperty ("version", version);
        });
    }

    juce::String names (const ContainerProcessor& p)
    {
        // An empty slot shows as "-", so the text keeps one entry for each slot and a gap cannot
        // pass for a shorter rack.
        juce::StringArray list;
        for (int i = 0; i < p.getSlotCount(); ++i)
            list.add (p.slotPlugin (i) != nullptr ? p.slotPlugin (i)->name : "-");
        return list.joinIntoString (",");
    }
}

TEST (Rack, AddRemoveAndMoveKeepEachPluginWithItsValues)
{
    ResidentAccount account;
    juce::StringArray shas;
    for (const auto* name : { "One", "Two", "Three", "Four" })
        shas.add (putInLibrary (versionOf ("test.rack." + juce::String (name).toLowerCase(), name, "1.0.0"), juce::String (name) + ".orvek"));
    const auto fifth = putInLibrary (versionOf ("test.rack.five", "Five", "1.0.0"), "Five.orvek");

    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadLibrary (shas[0]), "");
    ASSERT_EQ (p.rackAdd (shas[1]), "");
    EXPECT_EQ (ContainerProbe::rackName (p), "untitled rack");
    ASSERT_EQ (p.rackAdd (shas[2]), "");
    ASSERT_EQ (p.rackAdd (shas[3]), "");
    // A full rack is reported before the sha is judged: the malformed "../x" gets the same text as
    // a package that exists.
    EXPECT_EQ (p.rackAdd (fifth), "A rack holds at most 4 plugins");
    EXPECT_EQ (p.rackAdd ("../x"), "A rack holds at most 4 plugins");
    EXPECT_EQ (names (p), "One,Two,Three,Four");
    EXPECT_EQ (p.getCurrentSlot(), 3);

    // This value belongs to Four in slot index 3. After the move to index 1 it must be found at
    // position 1 of that slot, and the current slot must follow the plug-in.
    hostParam (p, 3, 1).setValueNotifyingHost (0.25f);
    ASSERT_EQ (p.rackMove (3, 1), "");
    EXPECT_EQ (names (p), "One,Four,Two,Three");
    EXPECT_EQ (p.getCurrentSlot(), 1);
    // The block lets the audio side take the moved runtimes before the timer publishes their
    // values.
    runOneBlock (p);
    p.timerCallback();  // the moved plug-ins' values reach the host parameters
    EXPECT_FLOAT_EQ (hostValue (p, 1, 1), 0.25f);
    // Moving a slot onto itself is accepted and changes nothing. With four slots the highest
    // target is 3, so 4 is refused.
    EXPECT_EQ (p.rackMove (1, 1), "");
    EXPECT_EQ (p.rackMove (0, 4), "no such slot");
    EXPECT_EQ (p.rackMove (-1, 2), "no such slot");

    // Index 2 is Two at this point. Once Four is removed from index 1, Two moves up, so its bypass
    // flag is expected at index 1 further down.
    ASSERT_EQ (p.rackBypass (2, true), "");
    EXPECT_EQ (p.rackBypass (7, true), "no such slot");
    const auto state = p.rackState();
    EXPECT_EQ ((int) state["count"], 4);
    EXPECT_EQ ((int) state["sel"], 1);
    EXPECT_TRUE ((bool) state["slots"][2]["bypass"]);
    EXPECT_EQ (state["slots"][1]["state"].toString(), "ok");
    EXPECT_EQ (state["slots"][1]["sha"].toString(), shas[3]);

    // Removing the current slot makes the one after it current; down to one plug-in the rack is gone.
    ASSERT_EQ (p.rackRemove (1), "");
    EXPECT_EQ (names (p), "One,Two,Three");
    EXPECT_EQ (p.getCurrentSlot(), 1);
    EXPECT_TRUE (ContainerProbe::rackBypass (p, 1));
    EXPECT_EQ (p.rackRemove (5), "no such slot");
    // Removing from the end takes the rack from three plug-ins to one. The rack name goes with the
    // second-to-last plug-in, and the last plug-in cannot be removed.
    ASSERT_EQ (p.rackRemove (2), "");
    ASSERT_EQ (p.rackRemove (1), "");
    EXPECT_EQ (names (p), "One");
    EXPECT_EQ (ContainerProbe::rackName (p), "");
    EXPECT_EQ (p.rackRemove (0), "There is only one plugin");
}

TEST (Rack, AnInstrumentIsNeverAddedAfterSlotOne)
{
    ResidentAccount account;
    const auto effect = putInLibrary (versionOf ("test.rack.fx", "Fx", "1.0.0"), "Fx.orvek");
    const auto synth = putInLibrary (analogPolyBytes(), "Poly.orvek");
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadLibrary (effect), "");
    EXPECT_NE (p.rackAdd (synth), "");
    // The refused instrument must not leave an empty slot behind.
    EXPECT_EQ (p.getSlotCount(), 1);
    // Sixty-four characters have the form of a sha, so this reaches the library lookup and fails
    // there.
    EXPECT_EQ (p.rackAdd (juce::String::repeatedString ("c", 64)), "That plugin is no longer in the library folder");
}

TEST (Rack, SaveAndOpenThroughTheRackStore)
{
    ResidentAccount account;
    // Compared as text, "1.10.0" would sort before "1.9.9". Choosing it as the newer one needs a
    // comparison of the numbers between the dots.
    const auto old = putInLibrary (versionOf ("test.rack.v", "Filter", "1.9.9"), "Old.orvek");
    const auto newer = putInLibrary (versionOf ("test.rack.v", "Filter", "1.10.0"), "New.orvek");
    const auto other = putInLibrary (versionOf ("test.rack.o", "Other", "1.0.0"), "Other.orvek");
    // Both releases point to the same plug-in key, so a rack saved with the old one can be opened
    // with the new one.
    ASSERT_TRUE (Store::writeReleasePlugin (old, "filter-plugin"));
    ASSERT_TRUE (Store::writeReleasePlugin (newer, "filter-plugin"));

    ContainerProcessor p (false, true);
    juce::String error;
    ASSERT_EQ (p.loadLibrary (old), "");
    // rackSave reports through its first argument. It also has to clear it on success, because the
    // same variable still holds this refusal at the next save.
    p.rackSave (error, "x", false);
    EXPECT_EQ (error, "A rack needs at least two plugins");
    ASSERT_EQ (p.rackAdd (other), "");
    // The extra digits are there to be lost: 0.12345678 is stored as 0.123457, and opening the
    // rack later brings back the rounded value.
    hostParam (p, 0, 2).setValueNotifyingHost (0.12345678f);

    p.rackSave (error, "", false);
    ASSERT_EQ (error, "");
    const auto first = ContainerProbe::savedRackId (p);
    EXPECT_TRUE (RackStore::isValidId (first));
    const auto stored = RackStore::get (first);
    EXPECT_EQ (stored["name"].toString(), "untitled rack");
    EXPECT_EQ (stored["kind"].toString(), "effect");
    EXPECT_EQ (stored["slots"][0]["plugin"].toString(), "filter-plugin");
    EXPECT_EQ (stored["slots"][0]["release"].toString(), old);
    EXPECT_DOUBLE_EQ ((double) stored["slots"][0]["values"]["2"], 0.123457);

    // Deleted elsewhere: saving again makes a new rack without an error.
    ASSERT_EQ (RackStore::remove (first), "");
    p.rackSave (error, "Chain", false);
    ASSERT_EQ (error, "");
    EXPECT_NE (ContainerProbe::savedRackId (p), first);
    EXPECT_EQ (ContainerProbe::rackName (p), "Chain");
    const auto second = ContainerProbe::savedRackId (p);
    // With true as the last argument the rack is saved under a new id although the second one
    // still exists. The empty name keeps the current one.
    p.rackSave (error, "", true);
    ASSERT_EQ (error, "");
    EXPECT_NE (ContainerProbe::savedRackId (p), second);

    // Opening picks the highest version of the plug-in id; a missing plug-in shows as missing.
    auto rack = RackStore::get (second);
    // JUCE var objects share their data when copied. The clone keeps these edits apart from the
    // rack record until the whole list is set back.
    auto slotsCopy = rack["slots"].clone();
    slotsCopy[1].getDynamicObject()->setProperty ("release", juce::String::repeatedString ("d", 64));
    slotsCopy[1].getDynamicObject()->setProperty ("plugin", "gone-plugin");
    slotsCopy[1].getDynamicObject()->setProperty ("name", "Gone");
    rack.getDynamicObject()->setProperty ("slots", slotsCopy);
    juce::String reopened;
    ASSERT_EQ (RackStore::save (rack, reopened), "");

    ContainerProcessor q (false, true);
    ASSERT_EQ (q.rackOpen (reopened), "");
    EXPECT_EQ (q.getSlotCount(), 2);
    // The record names the sha of the old release, yet the newer one is loaded and still receives
    // the saved value.
    EXPECT_EQ (q.slotPlugin (0)->sha, newer);
    EXPECT_NEAR (hostValue (q, 0, 2), 0.123457f, 1e-6);
    const auto state = q.rackState();
    // The slot that could not be filled still counts, and its name comes from the record because
    // no package is there to give one.
    EXPECT_EQ (state["slots"][1]["state"].toString(), "missing");
    EXPECT_EQ (state["slots"][1]["name"].toString(), "Gone");
    EXPECT_EQ (ContainerProbe::rackName (q), "Chain");
    EXPECT_EQ (q.rackOpen ("r0000000000000000"), "That rack was deleted");

    // A rename of a rack deleted elsewhere still renames it here.
    ASSERT_EQ (RackStore::remove (reopened), "");
    // The spaces around the name are trimmed before it is used.
    EXPECT_EQ (q.rackRename ("  New name "), "");
    EXPECT_EQ (ContainerProbe::rackName (q), "New name");
    EXPECT_EQ (q.rackDelete ("../racks"), "no such rack");
}

TEST (Rack, RackKindFollowsSlotOneInTheStandaloneProgram)
{
    ResidentAccount account;
    const auto synth = putInLibrary (analogPolyBytes(), "Poly.orvek");
    const auto effect = putInLibrary (versionOf ("test.rack.fx2", "Fx", "1.0.0"), "Fx.orvek");
    // The second argument selects the standalone program, which takes an instrument or an effect
    // in slot one. The kind of the rack then comes from that slot, not from the effect behind it.
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadLibrary (synth), "");
    ASSERT_EQ (p.rackAdd (effect), "");
    EXPECT_EQ (p.rackRecord()["kind"].toString(), "synth");
    juce::String error;
    p.rackSave (error, "Synth rack", false);
    ASSERT_EQ (error, "");

    // The effect plug-in reads the same stored rack and refuses it because of its kind.
    ContainerProcessor effectPlugin (false, false);
    EXPECT_EQ (effectPlugin.rackOpen (ContainerProbe::savedRackId (p)), "That rack is for orvek instrument");
}
