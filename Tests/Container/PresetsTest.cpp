/*
 * Saves, loads, renames and deletes presets through ContainerProcessor::presets() and checks the
 * result both in PresetStore and in the host parameters. Presets are kept under the key that
 * presetKey gives a slot, so a package must first be linked to a release plug-in by its sha;
 * without that link, saving is refused and only init and the factory presets can be loaded. Stored
 * values are real units, while the host sees normalised ones, so a save and load goes through both
 * conversions. Each test first signs in a resident account of its own.
 */
#include "ContainerTestKit.h"
#include "Foundation/Account.h"
#include "Stores/PresetStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    /** The tone filter under another id: a choice of three labels at position 0, a skewed cutoff in
        Hz at position 1, and three presets of its own. */
    juce::MemoryBlock presetVariant (const juce::String& id)
    {
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) { m.setProperty ("id", id); });
    }

    juce::String useAccount()
    {
        // A new random id for each call gives each test its own resident account. The folder is
        // asked for only after setResident, so that it is created for this account.
        const auto id = juce::Uuid().toDashedString().toLowerCase();
        Account::setResident (id, Account::signedIn);
        Account::folder().createDirectory();
        return id;
    }
}

TEST (Presets, SavedPresetsStoreRealUnitsAndLoadBackToTheSamePositions)
{
    useAccount();
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (presetVariant ("test.presets"), true), "");
    const auto package = p.slotPlugin (0);
    // Links the sha of the loaded package to a plug-in key. Saving needs this link, and
    // PresetStore::get below reads under the same key.
    ASSERT_TRUE (Store::writeReleasePlugin (package->sha, "presets-plugin"));
    ASSERT_EQ (p.presetKey (0), "presets-plugin");

    // Three labels make the indices 0 to 2, so the normalised 1.0 here is stored as the real value
    // 2.0.
    hostParam (p, 0, 0).setValueNotifyingHost (1.0f);
    hostParam (p, 0, 1).setValueNotifyingHost (0.5f);
    // Read back to compare after the load. The stored cutoff is rounded, so that comparison allows
    // 1e-5.
    const float skewedNorm = hostValue (p, 0, 1);

    EXPECT_EQ (p.presets().save (0, "init", "").error, "A preset that comes with the plugin is not written over: save it as a new preset with its own name.");
    const auto mine = p.presets().save (0, "init", "Mine");
    ASSERT_EQ (mine.error, "");
    const auto saved = mine.id;
    EXPECT_TRUE (PresetStore::isValidId (saved));

    const auto stored = PresetStore::get ("presets-plugin", saved);
    EXPECT_DOUBLE_EQ ((double) stored["values"]["0"], 2.0);
    const double real = (double) stored["values"]["1"];
    EXPECT_GT (real, 20.0);
    EXPECT_LT (real, 20000.0);
    // Rounding the stored number again must not change it, which shows that the save had already
    // rounded it.
    EXPECT_DOUBLE_EQ (real, PresetStore::roundValue (real));

    // Going to init first moves position 0 from 1.0 to 0.0, so the next load has to bring the
    // saved values back.
    ASSERT_EQ (p.presets().load (0, "init"), "");
    EXPECT_FLOAT_EQ (hostValue (p, 0, 0), 0.0f);
    ASSERT_EQ (p.presets().load (0, saved), "");
    EXPECT_FLOAT_EQ (hostValue (p, 0, 0), 1.0f);
    EXPECT_NEAR (hostValue (p, 0, 1), skewedNorm, 1e-5);
    EXPECT_EQ (p.presets().state (0)["name"].toString(), "Mine");

    // Saving over it with no name keeps the stored name; a preset deleted meanwhile is saved anew.
    const auto again = p.presets().save (0, saved, "");
    ASSERT_EQ (again.error, "");
    EXPECT_EQ (again.id, saved);
    EXPECT_EQ (PresetStore::get ("presets-plugin", saved)["name"].toString(), "Mine");
    // The slot still refers to the deleted preset: its state reports it as missing, and the next
    // save under that id gets a new id.
    ASSERT_EQ (p.presets().remove (0, saved), "");
    EXPECT_EQ (p.presets().load (0, saved), "That preset was deleted");
    EXPECT_TRUE ((bool) p.presets().state (0)["missing"]);
    const auto fresh = p.presets().save (0, saved, "Mine again");
    ASSERT_EQ (fresh.error, "");
    EXPECT_NE (fresh.id, saved);
}

TEST (Presets, FactoryAndInitPresetsAndTheTextsOfRefusals)
{
    useAccount();
    ContainerProcessor p (false, true);
    ASSERT_EQ (p.loadPackageBytes (presetVariant ("test.presets.b"), true), "");

    const auto list = p.presets().list (0);
    EXPECT_FALSE ((bool) list["canSave"]);
    EXPECT_EQ (list["why"].toString(), "Build this plugin once while signed in to keep presets.");
    EXPECT_EQ (list["factory"].size(), 3);
    EXPECT_EQ (list["factory"][0]["id"].toString(), "f:Muffled");
    EXPECT_EQ (list["yours"].size(), 0);
    EXPECT_EQ ((int) list["max"], 200);

    ASSERT_EQ (p.presets().load (0, "f:Thin"), "");
    // Index 1 of the range 0 to 2 is 0.5 normalised.
    EXPECT_FLOAT_EQ (hostValue (p, 0, 0), 0.5f);
    EXPECT_EQ (p.presets().state (0)["id"].toString(), "f:Thin");
    EXPECT_EQ ((int) p.presets().state (0)["count"], 3);

    // A well-formed id of a user preset that is not stored counts as deleted, and an unknown
    // factory name has its own text. An empty factory name and a path-like id are not accepted as
    // ids.
    const struct { juce::String id, text; } loads[] = {
        { "f:Nope", "This plugin has no such preset" },
        { "f:", "no such preset" },
        { "../x", "no such preset" },
        { "u0000000000000001", "That preset was deleted" },
    };
    for (const auto& c : loads)
        EXPECT_EQ (p.presets().load (0, c.id), c.text) << c.id;
    EXPECT_EQ (p.presets().save (0, "", "x").error, "Build this plugin once while signed in to keep presets.");
    EXPECT_EQ (p.presets().load (2, "init"), "no such slot");
    EXPECT_EQ (p.presets().rename (0, "u0000000000000001", "n"), "This plugin keeps no presets of yours");
    // removeOf and listOf take a plug-in key instead of a slot, so a key shaped like a path has to
    // be refused here too.
    EXPECT_EQ (p.presets().removeOf ("../../x", "u0000000000000001"), "No such plugin");
    EXPECT_EQ (p.presets().removeOf ("someone", "u0000000000000001"), "Only your own presets can be deleted");
    EXPECT_EQ (p.presets().listOf ("../x").size(), 0);
}
