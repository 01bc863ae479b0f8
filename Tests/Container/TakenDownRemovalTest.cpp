/*
 * Checks that removing a taken-down plug-in clears every place that holds it and touches nothing
 * else. Two packages are each kept as a file, a library entry and a store row, and then the
 * takedown list names one of them. Refused calls come first, so the checks after them can show
 * that the other package is still whole; the real removal follows, and then a repeat of it.
 */
#include "ContainerTestKit.h"
#include "Account/Takedowns.h"
#include "Container/TakenDownRemoval.h"
#include "Foundation/Account.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    // The account must be resident before the plug-ins folder is made, because that folder lies
    // inside the account's own. The random id keeps runs apart.
    struct ResidentAccount
    {
        ResidentAccount()
        {
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            pluginsFolder().createDirectory();
        }
        ~ResidentAccount() { Account::setResident ({}, Account::signedOut); }
    };

    juce::String keep (const juce::MemoryBlock& bytes, const juce::String& fileName, const juce::String& plugin)
    {
        juce::String error;
        const auto package = PackageReader::readPackage (bytes, error);
        EXPECT_TRUE (pluginsFolder().getChildFile (fileName).replaceWithData (bytes.getData(), bytes.getSize()));
        EXPECT_TRUE (Store::addToLibrary (package->sha, fileName));
        PackageStore::Row row;
        row.plugin = plugin;
        row.release = row.blob_sha256 = package->sha;
        row.name = package->name;
        row.pkg_id = package->id;
        row.blob = bytes;
        row.fetched = 1;
        PackageStore store;
        EXPECT_TRUE (store.open());
        EXPECT_TRUE (store.put (row));
        return package->sha;
    }

    // Opens the store afresh for each question, so it sees what is stored now. A store that does
    // not open also answers false.
    bool inStore (const juce::String& sha)
    {
        PackageStore store;
        return store.open() && store.latestOfRelease (sha, false).has_value();
    }
}

TEST (TakenDownRemoval, RemovesOnlyATakenDownPluginsFileAndStoreRows)
{
    ResidentAccount account;
    Takedowns::reload ("http://127.0.0.1:1/takedown-removal");
    const auto gone = keep (toneFilterBytes(), "Gone.orvek", "gone-plugin");
    const auto kept = keep (effectVariant ("test.kept"), "Kept.orvek", "kept-plugin");
    ASSERT_TRUE (Takedowns::applyPluginEntries (juce::JSON::parse ("[{\"publicId\":\"gone-plugin\",\"takenDown\":[\"" + gone + "\"]}]")));

    EXPECT_EQ (removeTakenDownPlugin ("not-a-sha"), "no such plugin");
    // The same hash in capitals is refused as unknown although its release is listed: only the
    // lower-case form counts.
    EXPECT_EQ (removeTakenDownPlugin (gone.toUpperCase()), "no such plugin");
    EXPECT_EQ (removeTakenDownPlugin (kept), "Only a plugin that was taken down can be removed here");
    EXPECT_TRUE (pluginsFolder().getChildFile ("Kept.orvek").existsAsFile());
    EXPECT_TRUE (Store::isInLibrary (kept));
    EXPECT_TRUE (inStore (kept));

    EXPECT_EQ (removeTakenDownPlugin (gone), "");
    EXPECT_FALSE (pluginsFolder().getChildFile ("Gone.orvek").exists());
    EXPECT_FALSE (Store::isInLibrary (gone));
    EXPECT_FALSE (inStore (gone));
    // The hash is still on the takedown list, so the call gets past that check and finds nothing
    // left to remove.
    EXPECT_EQ (removeTakenDownPlugin (gone), "It is not on this computer any more");
    EXPECT_TRUE (Store::isInLibrary (kept));
}
