/*
 * Covers the plugins folder and the library rows that describe it: scanning, loading, file naming,
 * hiding old versions and deleting, along with build sessions, kept releases and takedowns. A
 * library entry is a file plus a row holding its sha and file name; tests set up both with
 * putInLibrary, then change one side to see what the functions make of the mismatch. keepRelease
 * fills the separate package store, which can hold a package that has no file in the folder. Every
 * test signs in an account before it touches either.
 */
#include "ContainerTestKit.h"
#include "Account/Takedowns.h"
#include "Container/TakenDownRemoval.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

using namespace ContainerTestKit;

namespace
{
    /** Keeps the package as a marketplace release in the package store. */
    PackageStore::Row keepRelease (const juce::MemoryBlock& bytes, const juce::String& plugin, const juce::String& name)
    {
        PackageStore::Row row;
        row.plugin = plugin;
        // A release is named by the hash of its package, so both fields get the same value;
        // loading by sha relies on that.
        row.release = row.blob_sha256 = shaOf (bytes);
        row.name = name;
        juce::String error;
        row.pkg_id = PackageReader::readPackage (bytes, error)->id;
        row.blob = bytes;
        row.fetched = 1;
        PackageStore store;
        EXPECT_TRUE (store.open());
        EXPECT_TRUE (store.put (row));
        return row;
    }

    // The row keeps the sha of these bytes. Nothing updates it when a test later overwrites the
    // file, which is how the mismatches are made.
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
    // The row still holds the sha of test.third while the file now holds test.other, so the scan
    // drops the row instead of listing test.other twice.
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
    EXPECT_TRUE (ContainerProbe::resetOwed (p, 0));

    // Not in the library any more, but kept as a marketplace release.
    const auto release = effectVariant ("test.release");
    const auto row = keepRelease (release, "tone-release", "Release Filter");
    // The sha has no library row here, so the load falls back to the package store, where
    // keepRelease put it.
    ASSERT_EQ (p.loadLibrary (row.release), "");
    EXPECT_EQ (p.slotPlugin (0)->id, "test.release");

    // A failed load returns the words, also shows them as the error text, and leaves slot 0 with
    // the last plugin that loaded.
    for (const auto& gone : { juce::String::repeatedString ("a", 64), juce::String ("not a sha") })
    {
        EXPECT_EQ (p.loadLibrary (gone), "That plugin is no longer in the library folder");
        EXPECT_EQ (p.errorText(), "That plugin is no longer in the library folder");
        EXPECT_EQ (p.slotPlugin (0)->id, "test.release");
    }
    EXPECT_EQ (p.loadStoredRelease ("tone-release", juce::String::repeatedString ("b", 64), true), "That plugin is no longer in the library folder");
}

namespace
{
    juce::MemoryBlock versionOf (const juce::String& id, const juce::String& version)
    {
        return variantOf (toneFilterBytes(), [&] (juce::DynamicObject& m) {
            m.setProperty ("id", id);
            m.setProperty ("version", version);
        });
    }

    // The package's entries zipped again in reverse order with another compression level.
    juce::MemoryBlock rezipped (const juce::MemoryBlock& bytes)
    {
        juce::MemoryInputStream input (bytes, false);
        juce::ZipFile zip (input);
        juce::ZipFile::Builder builder;
        // Running backwards from the last entry makes the order in the archive differ, while names
        // and contents stay the same.
        for (int i = zip.getNumEntries(); --i >= 0;)
        {
            juce::MemoryBlock data;
            std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
            stream->readIntoMemoryBlock (data);
            // The stream takes a copy because data ends with this round of the loop, while the
            // builder reads its streams later in writeToStream. The builder owns the stream.
            builder.addEntry (new juce::MemoryInputStream (data, true), 1, zip.getEntry (i)->filename, {});
        }
        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    void makeSparse (const juce::File& file, int64_t size)
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        // Seeking to the last byte and writing one there gives the file its full length without
        // writing hundreds of megabytes of content.
        ASSERT_TRUE (out.setPosition (size - 1));
        out.writeByte (0);
    }
}

TEST (LocalLibrary, LibraryFolderNamesAndReuse)
{
    ResidentAccount account;
    const auto a = effectVariant ("test.delay.a"), b = effectVariant ("test.delay.b");
    const auto shaA = shaOf (a), shaB = shaOf (b);

    const auto nameA = storeInLibraryFolder (a, "Delay", shaA);
    // The first 8 digits of the sha keep two plugins with the same title apart, as the next check
    // shows with b.
    EXPECT_EQ (nameA, "Delay (" + shaA.substring (0, 8) + ").orvek");
    EXPECT_NE (storeInLibraryFolder (b, "Delay", shaB), nameA);
    EXPECT_EQ (storeInLibraryFolder (a, "Delay", shaA), nameA);   // the same file again, not written twice
    // A title with nothing usable in it becomes plugin. Slashes, dots and colons are dropped, so
    // A/../b:c turns into Abc.
    EXPECT_EQ (libraryFileName ("  ###  ", shaA), "plugin (" + shaA.substring (0, 8) + ").orvek");
    EXPECT_EQ (libraryFileName ("A/../b:c", shaA), "Abc (" + shaA.substring (0, 8) + ").orvek");

    // The sha has to be given in full and in lower case; for an empty, upper-case or 63-digit one
    // the name comes back empty.
    for (const auto& bad : { juce::String(), shaA.toUpperCase(), shaA.substring (1) })
        EXPECT_EQ (storeInLibraryFolder (a, "Delay", bad), "") << bad;
    EXPECT_EQ (storeInLibraryFolder ({}, "Delay", shaA), "");

    // A library row whose file was deleted by hand: the file is written again.
    ASSERT_TRUE (addPackageToLibrary (a, "Delay", shaA));
    ASSERT_TRUE (pluginsFolder().getChildFile (nameA).deleteFile());
    EXPECT_EQ (storeInLibraryFolder (a, "Delay", shaA), nameA);
    EXPECT_EQ (TestSupport::readBinary (pluginsFolder().getChildFile (nameA)), a);

    // Another file already under the name is never overwritten.
    ASSERT_TRUE (Store::removeFromLibrary (shaA));
    // With the row gone the library no longer claims that name, so the file found there counts as
    // someone else's and the new one gets a 2.
    ASSERT_TRUE (pluginsFolder().getChildFile (nameA).replaceWithText ("the person's own file"));
    const auto other = storeInLibraryFolder (a, "Delay", shaA);
    EXPECT_EQ (other, "Delay (" + shaA.substring (0, 8) + ") 2.orvek");
    EXPECT_EQ (pluginsFolder().getChildFile (nameA).loadFileAsString(), "the person's own file");
    EXPECT_EQ (TestSupport::readBinary (pluginsFolder().getChildFile (other)), a);
}

TEST (LocalLibrary, DeleteTouchesOnlyFilesInsidePlugins)
{
    ResidentAccount account;
    const auto bytes = effectVariant ("test.gone");
    const auto sha = shaOf (bytes);
    const auto file = pluginsFolder().getChildFile ("gone.orvek");
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    EXPECT_TRUE (deleteLibraryFile (sha, file));   // no row, but the file goes
    EXPECT_FALSE (file.exists());
    // The result is true if a file or a row was removed, so a second call with both gone gives
    // false.
    EXPECT_FALSE (deleteLibraryFile (sha, file));

    // A path the page names outside the folder stays, even with a row to remove.
    const auto outside = TestSupport::makeTempDir().getChildFile ("keep.orvek");
    ASSERT_TRUE (outside.replaceWithText ("x"));
    putInLibrary (bytes, "gone.orvek");
    // True stands for the removed row here; the file outside is left alone.
    EXPECT_TRUE (deleteLibraryFile (sha, outside));
    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_FALSE (Store::isInLibrary (sha));
    EXPECT_FALSE (deleteLibraryFile (sha, pluginsFolder().getChildFile ("../keep.orvek")));
}

TEST (LocalLibrary, OlderVersionsAreHidden)
{
    ResidentAccount account;
    const auto v12 = versionOf ("test.versions", "1.2.0"), v110 = versionOf ("test.versions", "1.10.0"),
               v12short = versionOf ("test.versions", "1.2");
    // Ties the three shas to one plug-in before hideOlderLibraryCopies looks for copies of it.
    for (const auto& bytes : { v12, v110, v12short })
        Store::setReleasePlugin (shaOf (bytes), "versions");
    putInLibrary (v12, "a.orvek");
    putInLibrary (v110, "b.orvek");

    juce::String error;
    const auto newest = PackageReader::readPackage (v110, error);
    EXPECT_EQ (hideOlderLibraryCopies (*newest), 1);
    EXPECT_EQ (hideOlderLibraryCopies (*newest), 0);
    for (const auto& item : scanLibrary())
        EXPECT_EQ (item.hidden, item.package->version == "1.2.0") << item.package->version;

    // 1.2 and 1.2.0 are equal: the earlier entry stays shown.
    ASSERT_TRUE (deleteLibraryFile (shaOf (v110), pluginsFolder().getChildFile ("b.orvek")));
    putInLibrary (v12short, "c.orvek");
    // newest serves to name the plug-in; its own file is gone by now. Of the two left, a.orvek was
    // hidden and is shown again, while c.orvek, equal in version but added later, is hidden.
    EXPECT_EQ (hideOlderLibraryCopies (*newest), 1);
    for (const auto& item : scanLibrary())
        EXPECT_EQ (item.hidden, item.file.getFileName() == "c.orvek");

    const auto unknown = PackageReader::readPackage (effectVariant ("test.unknown"), error);
    EXPECT_EQ (hideOlderLibraryCopies (*unknown), 0);

    // Parts compare as numbers, 9 below 10, and a suffix such as -beta is ignored. A version
    // without digits counts as lower than 0.0.1.
    EXPECT_TRUE (versionLess ("1.9", "1.10"));
    EXPECT_FALSE (versionLess ("2.0-beta", "2.0.0"));
    EXPECT_FALSE (versionLess ("1.2.3.9", "1.2.3.1"));
    EXPECT_TRUE (versionLess ("x", "0.0.1"));
}

TEST (LocalLibrary, HiddenCopiesOverTheLimitLoseTheOldest)
{
    ResidentAccount account;
    const auto older = juce::String::repeatedString ("a", 64), newer = juce::String::repeatedString ("b", 64);
    // 600 MiB and 500 MiB make 1100 together, over the limit, while 500 alone is within it, so
    // removing one copy is enough.
    makeSparse (pluginsFolder().getChildFile ("older.orvek"), 600LL << 20);
    makeSparse (pluginsFolder().getChildFile ("newer.orvek"), 500LL << 20);
    ASSERT_TRUE (Store::addToLibrary (older, "older.orvek"));
    ASSERT_TRUE (Store::addToLibrary (newer, "newer.orvek"));
    ASSERT_TRUE (Store::setLibraryHidden (older, true));
    ASSERT_TRUE (Store::setLibraryHidden (newer, true));
    // Touching the newer copy makes the other the one unused for longest, which decides what goes
    // first.
    ASSERT_TRUE (Store::touchLibraryFile (newer));

    const auto shown = versionOf ("test.limit", "1.0.0");
    Store::setReleasePlugin (shaOf (shown), "limit");
    putInLibrary (shown, "shown.orvek");
    juce::String error;
    // The call hides nothing new and so returns 0, yet it still trims the hidden copies; deleted
    // ones are not counted.
    EXPECT_EQ (hideOlderLibraryCopies (*PackageReader::readPackage (shown, error)), 0);
    EXPECT_FALSE (Store::isInLibrary (older));
    EXPECT_FALSE (pluginsFolder().getChildFile ("older.orvek").exists());
    EXPECT_TRUE (Store::isInLibrary (newer));
    EXPECT_TRUE (pluginsFolder().getChildFile ("newer.orvek").existsAsFile());
    EXPECT_TRUE (Store::isInLibrary (shaOf (shown)));
}

TEST (LocalLibrary, EditRefusalContentPrintAndStoredRelease)
{
    ResidentAccount account;
    const auto mine = effectVariant ("test.mine"), theirs = effectVariant ("test.theirs");
    ASSERT_TRUE (recordBuilt (shaOf (mine), {}));
    // An empty string means that editing is allowed, here because recordBuilt has noted the sha as
    // built by this account.
    EXPECT_EQ (editRefusal (shaOf (mine)), "");
    EXPECT_TRUE (canKeepEditing (shaOf (mine)));
    EXPECT_EQ (editRefusal (shaOf (theirs)),
               "You can only edit plugins you made, or free ones whose maker allows copies. This one is use-only: "
               "it can be used, not edited, and it is never handed to the AI.");
    EXPECT_FALSE (canKeepEditing (shaOf (theirs)));

    const auto again = rezipped (theirs);
    ASSERT_NE (again, theirs);
    EXPECT_EQ (contentPrint (again).length(), 64);
    EXPECT_EQ (contentPrint (again), contentPrint (theirs));
    EXPECT_NE (contentPrint (mine), contentPrint (theirs));
    EXPECT_EQ (contentPrint (juce::MemoryBlock ("not a zip", 9)), "");

    const auto row = keepRelease (theirs, "stored", "Stored");
    EXPECT_EQ (readStoredPackageBySha (row.release), theirs);
    EXPECT_TRUE (readStoredPackageBySha (row.release.toUpperCase()).isEmpty());
    EXPECT_TRUE (readStoredPackageBySha (shaOf (mine)).isEmpty());
}

TEST (LocalLibrary, ScanReadsAChangedFileAgain)
{
    ResidentAccount account;
    const auto first = effectVariant ("test.first");
    putInLibrary (first, "scan.orvek");
    // This first scan matters: it gives the second one an earlier reading of the same file name
    // that it must not reuse.
    ASSERT_EQ (scanLibrary().size(), 1u);
    // Another package under the same name: the row's sha no longer matches, so the item goes.
    const auto second = effectVariant ("test.second-longer-id");
    ASSERT_TRUE (pluginsFolder().getChildFile ("scan.orvek").replaceWithData (second.getData(), second.getSize()));
    EXPECT_TRUE (scanLibrary().empty());
}

// A file stored from the package it reads as is taken by the next scan as that package, at once; the
// same name replaced right away by other bytes of the same size is read again.
TEST (LocalLibrary, AFileStoredFromItsPackageIsNotReadAgainUntilItChanges)
{
    ResidentAccount account;
    const auto bytes = effectVariant ("test.stored-here");
    juce::String error;
    const std::shared_ptr<const Package> read = PackageReader::readPackage (bytes, error);
    ASSERT_NE (read, nullptr);
    // Passing the package along with its bytes lets the next scan take that object for this file.
    const auto name = storeInLibraryFolder (read->packageBytes, read->name, read->sha, read);
    ASSERT_TRUE (name.isNotEmpty());
    ASSERT_TRUE (Store::addToLibrary (read->sha, name));
    auto items = scanLibrary();
    ASSERT_EQ (items.size(), 1u);
    // Compares addresses: the scan must hand out this very object, as a package read again would
    // be another one with equal content.
    EXPECT_EQ (items[0].package.get(), read.get());

    auto damaged = bytes;
    // Flips bits in the middle byte; the size stays the same, so the size alone cannot reveal the
    // change.
    static_cast<char*> (damaged.getData())[damaged.getSize() / 2] ^= 0x5a;
    ASSERT_TRUE (pluginsFolder().getChildFile (name).replaceWithData (damaged.getData(), damaged.getSize()));
    EXPECT_TRUE (scanLibrary().empty());
}

TEST (LocalLibrary, BuildSessionsAreFoundBoundedAndCached)
{
    ResidentAccount account;
    const auto built = effectVariant ("test.session-built");
    const auto session = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::isSessionFolder (session));
    ASSERT_TRUE (session.getChildFile ("v1").createDirectory());
    ASSERT_TRUE (session.getChildFile ("v1/build.orvek").replaceWithData (built.getData(), built.getSize()));
    ASSERT_TRUE (Sessions::editMeta (session, [] (juce::DynamicObject& meta) { meta.setProperty ("serverDraft", 42); return true; }));

    EXPECT_TRUE (isOwnSessionBuild (built));
    EXPECT_TRUE (isOwnSessionBuild (rezipped (built)));   // same content, zipped again
    EXPECT_FALSE (isOwnSessionBuild (effectVariant ("test.stranger")));
    // The draft number is found through the session whose build has this sha; 0 means that no
    // session matches.
    EXPECT_EQ (draftIdForPackage (shaOf (built), {}), 42);
    EXPECT_EQ (draftIdForPackage (shaOf (effectVariant ("test.stranger")), {}), 0);
    // A positive answer stays for the process, even when the build goes.
    ASSERT_TRUE (session.getChildFile ("v1/build.orvek").deleteFile());
    EXPECT_EQ (draftIdForPackage (shaOf (built), {}), 42);

    // Versioned project copies go only when their content matches their name.
    const auto sha = shaOf (built);
    const auto copy = session.getChildFile ("Filter-" + sha.substring (0, 8) + ".orvek");
    const auto foreign = session.getChildFile ("Filter-00000000.orvek");
    // All four files hold the same bytes. The first has the matching 8 digits in its name and
    // goes; the second has the wrong digits, and the last two have none.
    for (const auto& file : { copy, foreign, session.getChildFile ("edited.orvek"), session.getChildFile ("Original.orvek") })
        ASSERT_TRUE (file.replaceWithData (built.getData(), built.getSize()));
    EXPECT_EQ (removeStaleProjectCopies (session), 1);
    EXPECT_FALSE (copy.exists());
    EXPECT_TRUE (foreign.existsAsFile());
    EXPECT_TRUE (session.getChildFile ("edited.orvek").existsAsFile());
    EXPECT_EQ (removeStaleProjectCopies (TestSupport::makeTempDir()), 0);
}

TEST (LocalLibrary, RemovesOnlyATakenDownPluginsFileAndStoreRows)
{
    ResidentAccount account;
    Takedowns::reload ("http://127.0.0.1:1/takedown-removal");
    const auto gone = toneFilterBytes(), kept = effectVariant ("test.kept");
    putInLibrary (gone, "Gone.orvek");
    putInLibrary (kept, "Kept.orvek");
    keepRelease (gone, "gone-plugin", "Gone");
    keepRelease (kept, "kept-plugin", "Kept");
    const auto goneSha = shaOf (gone), keptSha = shaOf (kept);
    ASSERT_TRUE (Takedowns::applyPluginEntries (juce::JSON::parse ("[{\"publicId\":\"gone-plugin\",\"takenDown\":[\"" + goneSha + "\"]}]")));
    const auto inStore = [] (const juce::String& sha) {
        PackageStore store;
        return store.open() && store.latestOfRelease (sha, false).has_value();
    };

    // The form of the sha is checked before its takedown state, hence other words for the
    // upper-case form of a sha that was taken down.
    EXPECT_EQ (removeTakenDownPlugin ("not-a-sha"), "no such plugin");
    EXPECT_EQ (removeTakenDownPlugin (goneSha.toUpperCase()), "no such plugin");
    EXPECT_EQ (removeTakenDownPlugin (keptSha), "Only a plugin that was taken down can be removed here");
    EXPECT_TRUE (pluginsFolder().getChildFile ("Kept.orvek").existsAsFile());
    EXPECT_TRUE (Store::isInLibrary (keptSha));
    EXPECT_TRUE (inStore (keptSha));

    // Success is the empty string. File, library row and store row must all be gone, since a store
    // row left behind would still let loadLibrary find the plugin.
    EXPECT_EQ (removeTakenDownPlugin (goneSha), "");
    EXPECT_FALSE (pluginsFolder().getChildFile ("Gone.orvek").exists());
    EXPECT_FALSE (Store::isInLibrary (goneSha));
    EXPECT_FALSE (inStore (goneSha));
    // The takedown is still on record, so the second call gets past that check and finds nothing
    // to remove.
    EXPECT_EQ (removeTakenDownPlugin (goneSha), "It is not on this computer any more");
    EXPECT_TRUE (Store::isInLibrary (keptSha));
}
