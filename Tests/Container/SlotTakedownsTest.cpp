// Slots against the takedown list: a taken-down plug-in is held (its delayed dry signal, its latency
// still reported) and comes back by itself with the project's values when the takedown lifts; slots
// missing their plug-in try the library and the package store again; the update block stops fetches;
// a sign-out while the list changes.
#include "ContainerTestKit.h"
#include "Account/AppCore.h"
#include "Account/Takedowns.h"
#include "Container/ContainerState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/SignedStatements.h"
#include "Foundation/Net.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/ReleaseRoutes.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
constexpr int latency = 64;

juce::var entries (const juce::String& json) { return juce::JSON::parse (json); }

juce::String takenDownEntry (const juce::String& plugin, const juce::StringArray& hashes)
{
    return "[{\"publicId\":\"" + plugin + "\",\"takenDown\":[" + (hashes.isEmpty() ? juce::String() : "\"" + hashes.joinIntoString ("\",\"") + "\"")
           + "]}]";
}

/** A base of its own for the takedown list of one test, and an account with a library. */
struct TakedownScene
{
    TakedownScene()
    {
        writeSetting ("marketplace", "http://127.0.0.1:1/takedowns-" + juce::Uuid().toString());
        Takedowns::reload (marketplaceBase());
    }
    ~TakedownScene() { writeSetting ("marketplace", ""); }

    /** Puts an effect of that id with the test's latency into the library; answers its sha. */
    juce::String libraryEffect (const juce::String& id)
    {
        const auto bytes = effectVariant (id, latency);
        const auto sha = shaOf (bytes);
        EXPECT_TRUE (addPackageToLibrary (bytes, id, sha));
        return sha;
    }

    ResidentAccount account;
};

/** One tick of the container's timer after a block, as a host that plays runs them. */
void tick (ContainerProcessor& p)
{
    runOneBlock (p);
    p.timerCallback();
}

/** Whether the slot plays its plug-in (no record, not held) with that sha. */
bool plays (ContainerProcessor& p, int slot, const juce::String& sha)
{
    return p.slotPlugin (slot) != nullptr && p.slotPlugin (slot)->sha == sha && ! p.slotUnavailable (slot);
}

juce::String codeOf (ContainerProcessor& p, int slot)
{
    p.selectSlot (slot);
    const auto missing = p.activeSlotMissing();
    return missing.has_value() ? missing->code : juce::String ("(none)");
}
}

TEST (SlotTakedowns, ATakenDownSlotIsHeldAndComesBackWithTheProjectValues)
{
    TakedownScene scene;
    const auto sha = scene.libraryEffect ("test.takedown.held");
    ContainerProcessor p (false, false);
    p.prepareToPlay (48000.0, 256);
    ASSERT_EQ (p.loadLibrary (sha), "");
    finishFades (p);
    p.timerCallback();
    hostParam (p, 0, 0).setValueNotifyingHost (0.3f);
    tick (p);
    ASSERT_TRUE (plays (p, 0, sha));
    ASSERT_EQ (p.getLatencySamples(), latency);

    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("held-plugin", { sha }))));
    p.timerCallback();
    EXPECT_EQ (codeOf (p, 0), "taken_down");
    EXPECT_EQ (p.activeSlotMissing()->message, "This plugin was taken down");
    EXPECT_EQ (p.errorText(), "This plugin was taken down");
    EXPECT_TRUE (p.slotUnavailable (0));
    // The held runtime still delays its dry signal: the host's compensation keeps the same latency.
    EXPECT_EQ (p.getLatencySamples(), latency);

    // The audio is the input, delayed by the latency, untouched by the filter.
    juce::AudioBuffer<float> audio (2, 4096);
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            audio.setSample (c, i, (float) std::sin (0.05 * i + c));
    const juce::AudioBuffer<float> input (audio);
    render (p, audio, {}, 256);
    double worst = 0.0;
    for (int i = 1024; i < audio.getNumSamples(); ++i)
        worst = juce::jmax (worst, (double) std::abs (audio.getSample (0, i) - input.getSample (0, i - latency)));
    EXPECT_LT (worst, 1e-6);

    // The host moves the parameter while the slot is held; the lift keeps what the host has.
    hostParam (p, 0, 0).setValueNotifyingHost (0.6f);
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("held-plugin", {}))));
    p.timerCallback();
    EXPECT_TRUE (plays (p, 0, sha));
    EXPECT_EQ (codeOf (p, 0), "(none)");
    EXPECT_EQ (p.errorText(), "");
    for (int i = 0; i < 20; ++i)
        tick (p);
    finishFades (p);
    p.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (p, 0, 0), 0.6f);
    EXPECT_EQ (p.getLatencySamples(), latency);
}

TEST (SlotTakedowns, OneReleaseInTwoSlotsGoesAndComesBackInBoth)
{
    TakedownScene scene;
    const auto sha = scene.libraryEffect ("test.takedown.twice");
    const auto other = scene.libraryEffect ("test.takedown.other");
    ContainerProcessor p (false, false);
    p.setSlotCount (3);
    for (const auto& [slot, s] : { std::pair { 0, sha }, std::pair { 1, other }, std::pair { 2, sha } })
    {
        p.selectSlot (slot);
        ASSERT_EQ (p.loadLibrary (s), "");
    }
    finishFades (p);
    p.timerCallback();

    // The release is listed by its hash: both slots holding it go, the other plug-in plays on.
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("twice-plugin", { sha }))));
    p.timerCallback();
    EXPECT_EQ (codeOf (p, 0), "taken_down");
    EXPECT_EQ (codeOf (p, 1), "(none)");
    EXPECT_EQ (codeOf (p, 2), "taken_down");
    EXPECT_EQ (p.getLatencySamples(), 3 * latency);

    // Nothing changed in the list: the next ticks change nothing either.
    const auto pending = p.pendingRuntime (0);
    p.timerCallback();
    EXPECT_EQ (p.pendingRuntime (0), pending);

    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("twice-plugin", {}))));
    p.timerCallback();
    EXPECT_TRUE (plays (p, 0, sha));
    EXPECT_TRUE (plays (p, 1, other));
    EXPECT_TRUE (plays (p, 2, sha));
}

// A slot restored from a reference that the package store keeps, while the release is taken down.
TEST (SlotTakedowns, ALiftedReleaseComesFromTheStoreOrShowsTheMissingWords)
{
    for (const bool storeKept : { true, false })
    {
        SCOPED_TRACE (storeKept ? "the store keeps it" : "the store was emptied meanwhile");
        TakedownScene scene;
        const auto bytes = effectVariant ("test.takedown.stored", latency);
        const auto sha = shaOf (bytes);
        {
            PackageStore store;
            ASSERT_TRUE (store.open());
            PackageStore::Row row;
            row.plugin = "stored-plugin";
            row.version = "1.0.0";
            row.name = "Stored Filter";
            row.pkg_id = "test.takedown.stored";
            row.blob = bytes;
            row.release = row.blob_sha256 = sha;
            row.fetched = 1700000000;
            ASSERT_TRUE (store.put (row)) << store.lastError();
        }
        ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("stored-plugin", { sha }))));

        ContainerProcessor p (false, false);
        juce::MemoryBlock state;
        ContainerProcessor (false, false).getStateInformation (state);
        auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        for (const auto* name : stateRefAttributes)
            xml->removeAttribute (name);
        xml->setAttribute ("packageRef", "1");
        xml->setAttribute ("packageSha", sha);
        xml->setAttribute ("packageName", "Stored Filter");
        xml->setAttribute ("packagePlugin", "stored-plugin");
        xml->setAttribute ("acct", Account::currentId());
        juce::AudioProcessor::copyXmlToBinary (*xml, state);
        p.setStateInformation (state.getData(), (int) state.getSize());
        p.timerCallback();
        ASSERT_EQ (codeOf (p, 0), "taken_down");

        if (! storeKept)
            PackageStore::deleteFiles();
        ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("stored-plugin", {}))));
        p.timerCallback();
        if (storeKept)
        {
            EXPECT_TRUE (plays (p, 0, sha));
            continue;
        }
        // Not found: the record stays with an empty code, which the page words as a missing plug-in;
        // the status says the same, not the takedown any more.
        EXPECT_EQ (codeOf (p, 0), "");
        EXPECT_EQ (p.activeSlotMissing()->message, "missing plugin: Stored Filter. Get it from the marketplace.");
        EXPECT_EQ (p.errorText(), "missing plugin: Stored Filter. Get it from the marketplace.");
        EXPECT_EQ (p.activeSlotMissing()->sha, sha);
        EXPECT_EQ (p.activeSlotMissing()->plugin, "stored-plugin");
        EXPECT_TRUE (p.slotUnavailable (0));
        // The next list change leaves it alone.
        ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("other-plugin", { juce::String::repeatedString ("ab", 32) }))));
        p.timerCallback();
        EXPECT_EQ (codeOf (p, 0), "");
        EXPECT_EQ (p.errorText(), "missing plugin: Stored Filter. Get it from the marketplace.");
    }
}

// A sign-out while the list changes: before the tick that applies a takedown, or while the slot is
// held. A plain sign-out keeps the rack and its library, so the slot follows the list; a sign-out that
// removes the account's data parks the slot, and no lift brings the plug-in back without its account.
TEST (SlotTakedowns, ASignOutDuringATakedownChange)
{
    for (const bool removeData : { false, true })
        for (const bool heldFirst : { false, true })
        {
            SCOPED_TRACE (juce::String (removeData ? "remove" : "keep") + (heldFirst ? ", held first" : ", before the tick"));
            TakedownScene scene;
            const auto sha = scene.libraryEffect ("test.takedown.signout");
            const auto plugins = Account::folder().getChildFile ("Plugins");
            ContainerProcessor p (false, false);
            p.prepareToPlay (48000.0, 256);
            ASSERT_EQ (p.loadLibrary (sha), "");
            finishFades (p);
            tick (p);
            ASSERT_TRUE (plays (p, 0, sha));

            ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("signout-plugin", { sha }))));
            if (heldFirst)
                tick (p);
            forgetAccount (removeData ? SignOutReason::removedHere : SignOutReason::signedOut);
            tick (p);
            EXPECT_EQ (codeOf (p, 0), removeData ? "other_account" : "taken_down");
            EXPECT_TRUE (p.slotUnavailable (0));

            ASSERT_TRUE (Takedowns::applyPluginEntries (entries (takenDownEntry ("signout-plugin", {}))));
            for (int i = 0; i < 3; ++i)
                tick (p);
            if (removeData)
            {
                EXPECT_EQ (p.slotPlugin (0), nullptr);
                EXPECT_EQ (codeOf (p, 0), "other_account");
                EXPECT_EQ (p.getLatencySamples(), 0);
                EXPECT_FALSE (plugins.exists());  // the removed library is not made again
            }
            else
            {
                EXPECT_TRUE (plays (p, 0, sha));
                EXPECT_EQ (p.getLatencySamples(), latency);
            }
        }
}

TEST (SlotTakedowns, MissingSlotsTryTheLibraryAgainButTakenDownOnesWait)
{
    TakedownScene scene;
    ContainerProcessor p (false, false);
    EXPECT_FALSE (p.reloadMissing());  // nothing missing

    const auto bytes = effectVariant ("test.takedown.later", latency);
    const auto sha = shaOf (bytes);
    const auto gone = scene.libraryEffect ("test.takedown.gone");
    p.setSlotCount (2);
    p.selectSlot (0);
    p.setSlotMissing ({ sha, "Later Filter", "1.0.0", "test.takedown.later", {}, {}, {} }, false);
    p.selectSlot (1);
    p.setSlotMissing ({ gone, "Gone Filter", "1.0.0", "test.takedown.gone", {}, "taken_down", "This plugin was taken down" }, false);
    EXPECT_FALSE (p.reloadMissing());  // the library has neither yet, the taken-down one is not tried

    ASSERT_TRUE (addPackageToLibrary (bytes, "Later Filter", sha));
    EXPECT_TRUE (p.reloadMissing());
    EXPECT_TRUE (plays (p, 0, sha));
    EXPECT_EQ (codeOf (p, 1), "taken_down");
}

// The service refuses this app version: a missing release is not fetched and says why; once the
// block lifts the slot asks for it.
TEST (SlotTakedowns, TheUpdateBlockStopsReleaseFetchesUntilItLifts)
{
    AppCore::tickByHandForTests (true);
    LocalService::Server service;
    LocalService::Releases releases;
    Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
    writeSetting ("marketplace", juce::String (service.baseUrl()));
    releases.trust();
    releases.serveOn (service, false);
    Account::Auth auth;
    auth.token = "orvek_tokenOfTheTest-1";
    auth.accountId = Account::currentId();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
    const auto sha = releases.add ("blocked-app", effectVariant ("test.takedown.update"));
    const auto fetches = [&] { return service.requestsUnder ("/p/" + sha.toStdString()).size(); };

    {
        ContainerProcessor p (false, false);
        auto& core = p.appCore();
        core.syncStateForTests().mode = "update";
        core.modelChanged();
        ASSERT_TRUE (core.isUpdatePending());

        p.timerCallback();
        p.setSlotMissing ({ sha, "Update Filter", "1.0.0", "test.takedown.update", "blocked-app", "no_store", {} }, false);
        p.lookUpMissing (*p.activeSlotMissing());
        EXPECT_EQ (codeOf (p, 0), "app_too_old");
        EXPECT_EQ (p.activeSlotMissing()->message, "update orvek to use this plugin");
        EXPECT_EQ (p.errorText(), "update orvek to use this plugin");
        p.timerCallback();
        EXPECT_FALSE (TestSupport::pumpUntil ([&] { return fetches() > 0; }, 300));

        core.syncStateForTests().mode = "sync";
        core.modelChanged();
        p.timerCallback();
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return plays (p, 0, sha); }, 60000));
        EXPECT_EQ (fetches(), 1u);
    }

    service.releaseStalls();
    SignedStatements::useTrustedKeys ({});
    writeSetting ("marketplace", "");
    Account::setResident ({}, Account::signedOut);
    AppCore::tickByHandForTests (false);
}

// The whole way: the service takes the release down, the account core's next sync answer carries it,
// the container's next tick holds the slot; the lift comes back the same way.
TEST (SlotTakedowns, TheServiceTakesTheReleaseDownAndLiftsItThroughTheSync)
{
    AppCore::tickByHandForTests (true);
    LocalService::Server service;
    writeSetting ("marketplace", juce::String (service.baseUrl()));
    // The account the service names in its answers is the one resident here.
    Account::setResident (juce::String (service.person().id), Account::signedIn);
    pluginsFolder().createDirectory();
    const auto post = [&] (const char* path, const juce::String& body) {
        const auto r = Net::request ("POST", service.url (path), {}, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), 5000, 65536, 0, nullptr);
        return juce::JSON::parse (r.body.toString());
    };
    const auto started = post ("/api/device/start", R"({"label":"t"})");
    ASSERT_TRUE (service.approve (started["user_code"].toString().toStdString()));
    Account::Auth auth;
    auth.token = post ("/api/device/poll", "{\"device_code\":\"" + started["device_code"].toString() + "\"}")["token"].toString();
    auth.handle = "tester";
    auth.accountId = Account::currentId();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");

    const auto bytes = effectVariant ("test.takedown.served", latency);
    const auto sha = shaOf (bytes);
    ASSERT_TRUE (addPackageToLibrary (bytes, "Served Filter", sha));
    {
        ContainerProcessor p (false, false);
        ASSERT_EQ (p.loadLibrary (sha), "");
        tick (p);
        auto& core = p.appCore();
        const auto sync = [&] {
            const auto before = service.requestsUnder ("/api/sync").size();
            core.requestSync (0);
            core.timerCallback();
            ASSERT_TRUE (TestSupport::pumpUntil ([&] { return service.requestsUnder ("/api/sync").size() > before && ! core.isSyncInFlight(); }, 20000));
            tick (p);
        };
        sync();
        ASSERT_TRUE (plays (p, 0, sha));

        service.takeDown ("served-plugin", sha.toStdString());
        sync();
        EXPECT_EQ (codeOf (p, 0), "taken_down");
        EXPECT_EQ (p.getLatencySamples(), latency);

        service.lift ("served-plugin");
        sync();
        EXPECT_TRUE (plays (p, 0, sha));
    }
    writeSetting ("marketplace", "");
    Account::setResident ({}, Account::signedOut);
    AppCore::tickByHandForTests (false);
}
