#include "ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    /** A resident account for one test; none again afterwards. */
    struct ResidentAccount
    {
        ResidentAccount()
        {
            Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
            pluginsFolder().createDirectory();
        }
        ~ResidentAccount() { Account::setResident ({}, Account::signedOut); }
    };

    juce::String shaOf (const juce::MemoryBlock& bytes)
    {
        juce::String error;
        return PackageReader::readPackage (bytes, error)->sha;
    }

    void putInLibrary (const juce::MemoryBlock& bytes, const juce::String& fileName)
    {
        ASSERT_TRUE (pluginsFolder().getChildFile (fileName).replaceWithData (bytes.getData(), bytes.getSize()));
        ASSERT_TRUE (Store::addToLibrary (shaOf (bytes), fileName));
    }
}

TEST (LocalLibrary, ScanKeepsOnlyFilesThatAreReallyThere)
{
    ResidentAccount account;
    const auto tone = toneFilterBytes(), other = effectVariant ("test.other");
    putInLibrary (tone, "Tone Filter.orvek");
    putInLibrary (other, "b.orvek");
    // A row whose file holds another package, and one whose file is gone.
    putInLibrary (effectVariant ("test.third"), "c.orvek");
    ASSERT_TRUE (pluginsFolder().getChildFile ("c.orvek").replaceWithData (other.getData(), other.getSize()));
    putInLibrary (effectVariant ("test.fourth"), "d.orvek");
    ASSERT_TRUE (pluginsFolder().getChildFile ("d.orvek").deleteFile());

    const auto items = scanLibrary();
    ASSERT_EQ (items.size(), 2u);
    EXPECT_EQ (items[0].file.getFileName(), "b.orvek");
    EXPECT_EQ (items[0].package->id, "test.other");
    EXPECT_EQ (items[1].file.getFileName(), "Tone Filter.orvek");
    EXPECT_FALSE (items[1].hidden);
}

TEST (LocalLibrary, LoadFromTheLibraryOrTheKeptRelease)
{
    ResidentAccount account;
    ContainerProcessor p (false, false);
    const auto variant = effectVariant ("test.library");
    putInLibrary (variant, "Library Filter.orvek");
    ASSERT_EQ (p.loadLibrary (shaOf (variant)), "");
    EXPECT_EQ (p.slotPlugin (0)->id, "test.library");
    EXPECT_TRUE (p.getSlot (0).resetOwed);

    // Not in the library any more, but kept as a marketplace release.
    const auto release = effectVariant ("test.release");
    PackageStore::Row row;
    row.plugin = "tone-release";
    row.release = row.blob_sha256 = shaOf (release);
    row.name = "Release Filter";
    row.pkg_id = "test.release";
    row.blob = release;
    row.fetched = 1;
    {
        PackageStore store;
        ASSERT_TRUE (store.open());
        ASSERT_TRUE (store.put (row));
    }
    ASSERT_EQ (p.loadLibrary (row.release), "");
    EXPECT_EQ (p.slotPlugin (0)->id, "test.release");

    for (const auto& gone : { juce::String::repeatedString ("a", 64), juce::String ("not a sha") })
    {
        EXPECT_EQ (p.loadLibrary (gone), "That plugin is no longer in the library folder");
        EXPECT_EQ (p.errorText(), "That plugin is no longer in the library folder");
        EXPECT_EQ (p.slotPlugin (0)->id, "test.release");
    }
    EXPECT_EQ (p.loadStoredRelease ("tone-release", juce::String::repeatedString ("b", 64), true), "That plugin is no longer in the library folder");
}
