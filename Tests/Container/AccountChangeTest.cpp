// The rack across account changes: a plug-in of the account that leaves waits for it and comes back
// with it; one the new account has too stays where it is.
#include "ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"

using namespace ContainerTestKit;

namespace
{
    juce::String newAccountId() { return juce::Uuid().toDashedString().toLowerCase(); }

    /** A resident account for the test's length; none afterwards. */
    struct Resident
    {
        Resident() { Account::setResident (id, Account::signedIn); }
        ~Resident() { Account::setResident ({}, Account::signedOut); }
        const juce::String id = newAccountId();
    };

    struct Loaded
    {
        juce::MemoryBlock bytes = effectVariant ("com.test.kept");
        juce::String sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    };

    /** Slot 0 holds the account's own library copy of the package. */
    void loadFromLibrary (ContainerProcessor& p, const Loaded& package)
    {
        ASSERT_TRUE (addPackageToLibrary (package.bytes, "Kept", package.sha));
        ContainerProbe::setEditedSlot (p, 0);
        ASSERT_EQ (p.loadPackageBytes (package.bytes, true), "");
        ContainerProbe::setEditedSlot (p, -1);
    }

    /** Whether slot 0 runs the package for the account. */
    void expectRunning (ContainerProcessor& p, const Loaded& package, const juce::String& account)
    {
        const auto snapshot = p.snapshotSlot (0);
        ASSERT_NE (snapshot.package, nullptr);
        EXPECT_EQ (snapshot.package->sha, package.sha);
        EXPECT_FALSE (snapshot.missing.has_value());
        EXPECT_FALSE (snapshot.waitingForAccount);
        EXPECT_EQ (snapshot.account, account);
        EXPECT_FALSE (p.slotUnavailable (0));
    }
}

TEST (AccountChange, ASlotWaitsForItsAccountAndComesBackWithIt)
{
    Resident first;
    ContainerProcessor p (false, false);
    p.prepareToPlay (48000.0, 256);
    const Loaded package;
    loadFromLibrary (p, package);
    expectRunning (p, package, first.id);

    // Another account that has not got the plug-in: the slot is parked, the signal passes.
    const auto second = newAccountId();
    Account::setResident (second, Account::signedIn);
    {
        const auto snapshot = p.snapshotSlot (0);
        EXPECT_EQ (snapshot.package, nullptr);
        EXPECT_TRUE (snapshot.waitingForAccount);
        EXPECT_TRUE (snapshot.account.isEmpty());
        ASSERT_TRUE (snapshot.missing.has_value());
        EXPECT_EQ (snapshot.missing->code, "other_account");
        EXPECT_TRUE (snapshot.missing->name.isEmpty());
        ASSERT_NE (snapshot.savedRefs, nullptr);
        EXPECT_EQ (snapshot.savedRefs->getStringAttribute ("acct"), first.id);
        EXPECT_TRUE (p.slotUnavailable (0));
    }
    finishFades (p);
    juce::AudioBuffer<float> audio (2, 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            audio.setSample (c, i, 0.25f * (float) std::sin (0.3 * i));
    juce::AudioBuffer<float> input;
    input.makeCopyOf (audio);
    render (p, audio, {});
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR (audio.getSample (0, i), input.getSample (0, i), 1e-6f) << i;

    // The state keeps what the slot waits for, untouched by the other account.
    juce::MemoryBlock state;
    p.getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("acct"), first.id);
    EXPECT_EQ (xml->getStringAttribute ("packageSha"), package.sha);

    // A third account changes nothing; the first one back loads it again.
    Account::setResident (newAccountId(), Account::signedIn);
    EXPECT_TRUE (p.snapshotSlot (0).waitingForAccount);
    Account::setResident (first.id, Account::signedIn);
    expectRunning (p, package, first.id);
}

TEST (AccountChange, APlugInTheNewAccountHasTooStays)
{
    Resident first;
    ContainerProcessor p (false, false);
    const Loaded package;
    loadFromLibrary (p, package);

    const auto second = newAccountId();
    Account::setResident (second, Account::signedIn);
    // The second account gets the same plug-in; its slot is parked until then.
    ASSERT_TRUE (p.snapshotSlot (0).waitingForAccount);
    ASSERT_TRUE (addPackageToLibrary (package.bytes, "Kept", package.sha));
    Account::setResident (first.id, Account::signedIn);
    expectRunning (p, package, first.id);

    // Now both have it: the slot goes over to the second account without a reload.
    const auto* running = p.snapshotSlot (0).package.get();
    Account::setResident (second, Account::signedIn);
    expectRunning (p, package, second);
    EXPECT_EQ (p.snapshotSlot (0).package.get(), running);

    // Signed out: nobody's plug-in stays.
    Account::setResident ({}, Account::signedOut);
    EXPECT_TRUE (p.snapshotSlot (0).waitingForAccount);
}
