// Another release of a slot's plug-in: an own release only on the service comes through the account
// core with its statement checked, keeps the slot's values by parameter id and joins the library;
// a bad statement, no connection and a slot removed meanwhile answer their words.
#include "ContainerTestKit.h"
#include "Account/AppCore.h"
#include "Container/LocalLibrary.h"
#include "LocalService/ReleaseRoutes.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
// Each test starts with slot 0 holding version 1.0.1 of myplug, loaded from bare bytes, and with a
// signed-in account whose service has no release of it yet. A test then adds what the service
// shall offer and asks for it by hash through use.
class SlotVersions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        releases.trust();
        releases.serveOn (service, false);
        Account::Auth auth;
        auth.token = "orvek_tokenOfTheTest-1";
        auth.accountId = Account::currentId();
        ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
        container = std::make_unique<ContainerProcessor> (false, false);
        // The entry goes into the shared account core, so it is set only once a container exists.
        // It makes myplug one of the account's own plug-ins.
        AppCore::shared()->syncStateForTests().plugins["myplug"] = juce::JSON::parse (R"({"publicId":"myplug","origin":"mine"})");
        older = versionOf ("1.0.1");
        newer = versionOf ("1.0.2");
        // Ties the older hash to myplug by hand, because this package is loaded from bytes and
        // never passes through a fetch that would record it.
        ASSERT_TRUE (Store::writeReleasePlugin (shaOf (older), "myplug"));
        ASSERT_EQ (container->loadPackageBytes (older, true), "");
        setReal (*container, 0, 0, "-6");
    }

    void TearDown() override
    {
        // The container goes first, while the service, the trusted keys and the account it worked
        // with are still in place. The service itself is a member and outlives TearDown.
        container.reset();
        SignedStatements::useTrustedKeys ({});
        writeSetting ("marketplace", "");
        Account::setResident ({}, Account::signedOut);
    }

    static juce::MemoryBlock versionOf (const char* version)
    {
        // Changing only the manifest's version gives every version its own hash while the
        // parameters stay the same, so values can be carried over by id.
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) { m.setProperty ("version", version); });
    }

    // Turns the asynchronous useRelease into a call that returns its answer. An empty string means
    // success, so the answer starts as "none": a request not answered within 20 seconds can't pass
    // for a good one.
    juce::String use (int slot, const juce::String& sha)
    {
        juce::String answer = "none";
        bool arrived = false;
        container->useRelease (slot, sha, [&] (juce::String e) { answer = e; arrived = true; });
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return arrived; }, 20000));
        return answer;
    }

    LocalService::Server service;
    LocalService::Releases releases;
    std::unique_ptr<ContainerProcessor> container;
    juce::MemoryBlock older, newer;
};
}

TEST_F (SlotVersions, AnOwnReleaseOnlyOnTheServiceIsFetchedWithTheValuesKept)
{
    const auto sha = releases.add ("myplug", newer);
    const float before = hostValue (*container, 0, 0);
    EXPECT_EQ (use (0, sha), "");
    ASSERT_NE (container->slotPlugin (0), nullptr);
    EXPECT_EQ (container->slotPlugin (0)->sha, sha);
    EXPECT_FLOAT_EQ (hostValue (*container, 0, 0), before);
    EXPECT_TRUE (Store::isInLibrary (sha));
    // SetUp recorded the plug-in for the older hash only, so this record for the newer one came
    // with the fetch.
    EXPECT_EQ (Store::verifiedPluginOfRelease (sha), "myplug");

    // Back to the older one: it is not in the library, so it is fetched too; the same again is nothing.
    releases.add ("myplug", older);
    EXPECT_EQ (use (0, shaOf (older)), "");
    EXPECT_EQ (container->slotPlugin (0)->sha, shaOf (older));
    // Counts requests of every kind, so asking for the release the slot already holds must not
    // reach the service at all.
    const auto asked = service.requests().size();
    EXPECT_EQ (use (0, shaOf (older)), "");
    EXPECT_EQ (service.requests().size(), asked);
    EXPECT_EQ (use (0, "abc"), "That version is not known");
}

TEST_F (SlotVersions, ABadStatementNoConnectionAndAGoneSlot)
{
    const auto sha = releases.add ("myplug", newer);
    // Only the statement is spoilt and the package stays right, so the refusal comes from the
    // statement check. Neither the slot nor the library may change.
    releases.edit (sha, [] (LocalService::Releases::Release& r) { r.statement = "bad.statement"; });
    EXPECT_EQ (use (0, sha), "It could not be fetched just now.");
    EXPECT_EQ (container->slotPlugin (0)->sha, shaOf (older));
    EXPECT_FALSE (Store::isInLibrary (sha));

    // A second slot removed while its release is on the way.
    releases.edit (sha, [&] (LocalService::Releases::Release& r) { r.statement = releases.statement ("myplug", sha).toStdString(); });
    ASSERT_TRUE (addPackageToLibrary (older, "Tone Filter", shaOf (older)));
    ASSERT_EQ (container->rackAdd (shaOf (older)), "");
    ASSERT_EQ (container->getSlotCount(), 2);
    juce::String answer = "none";
    // Called directly and not through use, which would wait for the answer: the slot has to be
    // removed after the request starts and before its answer is handled.
    container->useRelease (1, sha, [&] (juce::String e) { answer = e; });
    ASSERT_EQ (container->rackRemove (1), "");
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return answer != "none"; }, 20000));
    EXPECT_EQ (answer, "That slot is gone");
    EXPECT_TRUE (Store::isInLibrary (sha));  // kept all the same

    writeSetting ("marketplace", "http://127.0.0.1:9");
    Account::Auth auth;
    auth.token = "orvek_tokenOfTheTest-1";
    auth.accountId = Account::currentId();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
    // Version 1.0.3 was never added anywhere. The older and newer releases are both in the library
    // by now, so they could not show that a connection is needed.
    EXPECT_EQ (use (0, shaOf (versionOf ("1.0.3"))), "You're offline. This needs a connection.");
    EXPECT_EQ (container->slotPlugin (0)->sha, shaOf (older));
}
