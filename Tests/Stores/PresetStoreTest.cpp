/*
 * Exercises PresetStore against real files in a fresh account for each scenario, covering saving,
 * reading, renaming, removing and listing the presets of one plug-in. Calls go through the store,
 * while the file itself is read or written directly to see what lists hide, such as tombstones, or
 * to plant records and damage. The two roles at the top run as separate processes started by the
 * process tests, which talk to them through lines on stdout. The account must be reset before
 * anything else in a test, because every later path depends on it.
 */
#include "StoreTestKit.h"
#include "Foundation/FileUtil.h"
#include "Stores/PresetStore.h"

#include <cstdio>
#include <set>

using namespace StoreTestKit;

namespace
{
    const juce::String plugin = "tone-filter";

    juce::var values (const juce::String& json) { return juce::JSON::parse (json); }

    // Reads the file without going through the store, so tombstones, duplicates and unusable
    // records show up in stored order.
    juce::var storedRecords() { return juce::JSON::parse (PresetStore::fileFor (plugin).loadFileAsString())["presets"]; }

    // Creates the folder first, since a fresh account may not have one yet. A failed ASSERT here
    // leaves only this helper, not the calling test, and it requires the void return type.
    void writeFile (const juce::String& text)
    {
        const auto file = PresetStore::fileFor (plugin);
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (text));
    }

    // Builds a clean-shaped record whose id is u plus 16 hex digits: 11 gives u000000000000000b,
    // named p11 unless a name is passed. The number is padded because ids of another length would
    // not match those the tests spell out.
    juce::String liveJson (int i, const juce::String& name = {})
    {
        return R"({"id":"u)" + juce::String::toHexString (i).paddedLeft ('0', 16) + R"(","name":")"
             + (name.isEmpty() ? "p" + juce::String (i) : name) + R"(","values":{"0":0.5},"created":1,"updated":1,"dirty":true,"rev":1})";
    }
}

// Renames a preset of the test plug-in, printing "ok" or the error.
ORVEK_TEST_ROLE (presetRenamer)
{
    // The arguments arrive in the order given to spawnRole: preset id, then new name. The plug-in
    // is fixed.
    const auto error = PresetStore::rename (plugin, juce::String (argv.at (0)), juce::String (argv.at (1)));
    std::printf ("%s\n", error.isEmpty() ? "ok" : error.toRawUTF8());
    std::fflush (stdout);
    return error.isEmpty() ? 0 : 1;
}

// Holds the presets lock of the plug-in until killed.
ORVEK_TEST_ROLE (presetsLockHolder)
{
    FileLock lock;
    // The lock name has to be the one the store takes for this plug-in; with any other name the
    // store would not report busy.
    if (! FileLock::acquire (lock, Account::locksFolder().getChildFile ("presets-" + juce::String (argv.at (0)) + ".lock"), 5000))
        return 1;
    std::printf ("locked\n");
    // Output to a pipe is buffered, and the loop below never ends, so without this flush the
    // parent would wait for its line forever.
    std::fflush (stdout);
    for (;;)
        juce::Thread::sleep (50);
}

// An empty id asks for a new preset and receives the generated one; a filled id overwrites that
// preset.
TEST (PresetStore, SaveGetAndListInStoredForm)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (PresetStore::save (plugin, id, "  Bright\tlead ", values (R"({"0":0.25,"3":440.1234567})")), "");
    EXPECT_TRUE (PresetStore::isValidId (id));

    const auto got = PresetStore::get (plugin, id);
    // The outer spaces are trimmed and the tab becomes a single space.
    EXPECT_EQ (got["name"].toString(), "Bright lead");
    // Values are stored with six decimals, so 440.1234567 becomes 440.123457.
    EXPECT_DOUBLE_EQ ((double) got["values"]["3"], 440.123457);
    EXPECT_EQ ((int) got["rev"], 1);
    // A new preset starts with its own id as its idem.
    EXPECT_EQ (got["idem"].toString(), id);
    EXPECT_TRUE ((bool) got["dirty"]);
    EXPECT_TRUE (FileUtil::isPrivate (PresetStore::fileFor (plugin).getFullPathName()));
    EXPECT_TRUE (FileUtil::isPrivate (PresetStore::fileFor (plugin).getParentDirectory().getFullPathName()));

    juce::String second;
    ASSERT_EQ (PresetStore::save (plugin, second, "apple", values ("{}")), "");
    juce::String third;
    ASSERT_EQ (PresetStore::save (plugin, third, "Pad 10", values ("{}")), "");
    juce::String fourth;
    ASSERT_EQ (PresetStore::save (plugin, fourth, "pad 9", values ("{}")), "");
    juce::StringArray names;
    const auto listed = PresetStore::list (plugin);
    for (const auto& record : *listed.getArray())
        names.add (record["name"].toString());
    // Sorting ignores case and compares digit runs as numbers: plain text order would put Pad 10
    // ahead of both apple and pad 9.
    EXPECT_EQ (names.joinIntoString ("|"), "apple|Bright lead|pad 9|Pad 10");

    // Saving the same values again still writes: the bookkeeping moves on.
    const auto before = PresetStore::fileFor (plugin).loadFileAsString();
    ASSERT_EQ (PresetStore::save (plugin, id, "Bright lead", values (R"({"0":0.25,"3":440.1234567})")), "");
    EXPECT_NE (PresetStore::fileFor (plugin).loadFileAsString(), before);
    EXPECT_EQ ((int) PresetStore::get (plugin, id)["rev"], 2);
}

// Cleaning happens on save, so the checks read back what was stored rather than what was passed.
TEST (PresetStore, ValuesAndNamesAreCleaned)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (PresetStore::save (plugin, id, "   " + juce::String::repeatedString ("a", 30) + "\t" + juce::String::repeatedString ("b", 39) + " ",
                                  values (R"({"007":1,"3":0.1234567,"300":1,"x":2,"2":"text","5":1e13})")), "");
    const auto got = PresetStore::get (plugin, id);
    // The limit of 60 characters applies after trimming: 30 + 1 + 29. Cutting first would let the
    // three leading spaces use up room and leave only 26 of the b's.
    EXPECT_EQ (got["name"].toString(), juce::String::repeatedString ("a", 30) + " " + juce::String::repeatedString ("b", 29));
    // Only key 3 survives. The zero-padded key, key 300, the non-numeric key, the text value and
    // 1e13 are each dropped without failing the save.
    EXPECT_EQ (juce::JSON::toString (got["values"], true), R"({"3": 0.123457})");

    juce::String many;
    juce::StringArray keys;
    // Keys are added from 19 down to 0 so that insertion order cannot give the right answer. The
    // store has to sort them as numbers before keeping 16; sorted as text, position 15 would hold
    // 5 instead of 15.
    for (int i = 19; i >= 0; --i)
        keys.add ("\"" + juce::String (i) + "\":" + juce::String (i));
    ASSERT_EQ (PresetStore::save (plugin, many, "many", values ("{" + keys.joinIntoString (",") + "}")), "");
    const auto keptValues = PresetStore::get (plugin, many)["values"];
    auto* kept = keptValues.getDynamicObject();
    ASSERT_EQ (kept->getProperties().size(), 16);
    EXPECT_EQ (kept->getProperties().getName (0).toString(), "0");
    EXPECT_EQ (kept->getProperties().getName (15).toString(), "15");
}

// Each case is refused with its own text, and the last check proves that none of the refusals
// created the plug-in's file.
TEST (PresetStore, RefusalsAndPathCharactersTouchNoFile)
{
    useFreshAccount();
    // The cases cover two unusable plug-in ids, a malformed preset id, a name that is blank after
    // trimming, and a well-formed id that is not stored, which is reported as deleted.
    const struct { juce::String plugin, id, name, text; } cases[] = {
        { "../x", {}, "n", "This plugin has no marketplace id yet, so its presets cannot be saved" },
        { "a/b/c", {}, "n", "This plugin has no marketplace id yet, so its presets cannot be saved" },
        { plugin, "u../../../etc/x", "n", "no such preset" },
        { plugin, {}, " \t ", "A preset needs a name" },
        { plugin, "u0000000000000001", "n", "That preset was deleted" },
    };
    for (const auto& c : cases)
    {
        // Save takes the id by reference so it can fill it in, hence a copy of the const case.
        auto id = c.id;
        EXPECT_EQ (PresetStore::save (c.plugin, id, c.name, values ("{}")), c.text) << c.plugin;
    }
    // An unusable plug-in id maps to the empty File rather than to a path outside the presets
    // folder.
    EXPECT_EQ (PresetStore::fileFor ("../x"), juce::File());
    EXPECT_EQ (PresetStore::fileFor (".."), juce::File());
    EXPECT_EQ (PresetStore::rename ("../evil", "u0000000000000001", "n"), "no such plugin");
    EXPECT_EQ (PresetStore::remove (plugin, "../../x"), "no such preset");
    EXPECT_EQ (PresetStore::list ("../x").size(), 0);
    EXPECT_FALSE (PresetStore::fileFor (plugin).exists());
}

// An oversized file is neither parsed, replaced nor moved aside, unlike the damaged files tested
// further down.
TEST (PresetStore, AFileOverTheLimitIsLeftByteForByte)
{
    useFreshAccount();
    juce::MemoryBlock big;
    // 300 * 1024 is 307200 bytes, which is over the store's size limit.
    big.setSize (300 * 1024);
    big.fillWith ('x');
    PresetStore::fileFor (plugin).getParentDirectory().createDirectory();
    ASSERT_TRUE (PresetStore::fileFor (plugin).replaceWithData (big.getData(), big.getSize()));

    const juce::String tooBig = "The presets file of this plugin is damaged (too big): it was left as it is";
    juce::String id;
    EXPECT_EQ (PresetStore::save (plugin, id, "n", values ("{}")), tooBig);
    juce::String existing = "u0000000000000001";
    // With an id given, the record cannot be found in the unread file, so the answer is the one
    // for a deleted preset and not the size message.
    EXPECT_EQ (PresetStore::save (plugin, existing, "n", values ("{}")), "That preset was deleted");
    EXPECT_EQ (PresetStore::list (plugin).size(), 0);
    EXPECT_EQ (TestSupport::readBinary (PresetStore::fileFor (plugin)), big);
}

// The limit is checked only when a preset would be added, so a full store can still be edited.
TEST (PresetStore, TheLiveLimitRefusesNewPresetsButNotOverwrites)
{
    useFreshAccount();
    juce::StringArray records;
    for (int i = 0; i < PresetStore::maxLive; ++i)
        records.add (liveJson (i));
    writeFile (R"({"v":1,"presets":[)" + records.joinIntoString (",") + "]}");

    juce::String id;
    // The number in the text is spelled out here, so changing maxLive means changing this line
    // too.
    EXPECT_EQ (PresetStore::save (plugin, id, "one more", values ("{}")), "you have 200 presets for this plugin: delete one first");
    juce::String existing = "u0000000000000005";
    EXPECT_EQ (PresetStore::save (plugin, existing, "changed", values ("{}")), "");
    EXPECT_EQ (PresetStore::get (plugin, existing)["name"].toString(), "changed");
}

// A write must carry along every record it does not understand or use, or renaming one preset
// would lose others.
TEST (PresetStore, RecordsBeyondTheCapDuplicatesAndUnusableOnesSurviveAWrite)
{
    useFreshAccount();
    juce::StringArray records;
    records.add (liveJson (1, "first of two"));
    records.add (liveJson (1, "second of two"));
    records.add (R"({"id":"u0000000000000abc","name":"","values":{}})");
    // 2 to 651 makes 650 tombstones, and with the three records above that is 653. They are old
    // but untold, so they must not expire.
    for (int i = 2; i < 652; ++i)
        records.add (R"({"id":"u)" + juce::String::toHexString (i).paddedLeft ('0', 16) + R"(","deleted":5,"updated":5,"told":false,"remote":"abcdef","account":"k"})");
    writeFile (R"({"v":1,"presets":[)" + records.joinIntoString (",") + "]}");

    // With a duplicate id the first record is the one read and renamed; the second stays in the
    // file untouched.
    EXPECT_EQ (PresetStore::get (plugin, "u0000000000000001")["name"].toString(), "first of two");
    EXPECT_EQ (PresetStore::rename (plugin, "u0000000000000001", "renamed"), "");

    const auto stored = storedRecords();
    ASSERT_EQ (stored.size(), 653);
    EXPECT_EQ (stored[0]["name"].toString(), "renamed");
    juce::StringArray names;
    // Tombstones have no name and would read as an empty one, so they are skipped; otherwise the
    // check for the empty name would pass without the unusable record.
    for (const auto& record : *stored.getArray())
        if (record.hasProperty ("name"))
            names.add (record["name"].toString());
    EXPECT_TRUE (names.contains ("second of two"));
    EXPECT_TRUE (names.contains (""));
}

TEST (PresetStore, RemovingMakesToldTombstonesThatExpireAfterNinetyDays)
{
    useFreshAccount();
    // One second past the lifetime, so a told tombstone with this time is due to go at the next
    // write.
    const auto longAgo = juce::Time::currentTimeMillis() - PresetStore::toldTombstoneLifeMs - 1000;
    writeFile (R"({"v":1,"presets":[)" + liveJson (1) + "," + liveJson (2)
               + R"(,{"id":"u00000000000000aa","deleted":)" + juce::String (longAgo) + R"(,"updated":1,"told":true})"
               + R"(,{"id":"u00000000000000bb","deleted":)" + juce::String (longAgo) + R"(,"updated":1,"told":false,"remote":"abcdef","account":"k"}]})");

    ASSERT_EQ (PresetStore::remove (plugin, "u0000000000000001"), "");
    const auto stored = storedRecords();
    // Four records become three: the removed one turns into a tombstone in place, the told old one
    // expires, and the untold old one stays because its delete is still owed.
    ASSERT_EQ (stored.size(), 3);
    // This preset was never linked to a remote, so there is nobody to tell and it counts as told
    // at once.
    EXPECT_TRUE ((bool) stored[0]["told"]);
    EXPECT_GT ((juce::int64) stored[0]["deleted"], 0);
    EXPECT_FALSE (stored[0].hasProperty ("name"));
    EXPECT_EQ (stored[2]["id"].toString(), "u00000000000000bb");

    EXPECT_EQ (PresetStore::get (plugin, "u0000000000000001"), juce::var());
    auto tombstone = juce::String ("u0000000000000001");
    EXPECT_EQ (PresetStore::save (plugin, tombstone, "n", values ("{}")), "That preset was deleted");
    EXPECT_EQ (PresetStore::rename (plugin, tombstone, "n"), "That preset was deleted");

    // The three calls below change nothing, a rename to the current name included, so neither the
    // file nor the stamp may move.
    const auto text = PresetStore::fileFor (plugin).loadFileAsString();
    const auto stamp = PresetStore::folderStamp();
    EXPECT_EQ (PresetStore::remove (plugin, tombstone), "");
    EXPECT_EQ (PresetStore::remove (plugin, "u0000000000000fff"), "");
    EXPECT_EQ (PresetStore::rename (plugin, "u0000000000000002", "p2"), "");
    EXPECT_EQ (PresetStore::fileFor (plugin).loadFileAsString(), text);
    EXPECT_EQ (PresetStore::folderStamp(), stamp);
}

// Two kinds of damage are tried: text that is not JSON, and valid JSON whose presets is an object
// instead of an array.
TEST (PresetStore, DamagedFilesAreMovedAsideBeforeTheNextWrite)
{
    for (const juce::String text : { "not json at all", R"({"presets":{"a":1}})" })
    {
        // A new account for each round, so that exactly one moved file is found.
        useFreshAccount();
        writeFile (text);
        // Reading treats the damaged file as empty and leaves it in place; the save below is what
        // moves it.
        EXPECT_EQ (PresetStore::list (plugin).size(), 0);
        juce::String id;
        ASSERT_EQ (PresetStore::save (plugin, id, "new", values ("{}")), "");
        const auto aside = PresetStore::fileFor (plugin).getParentDirectory().findChildFiles (juce::File::findFiles, false, plugin + ".bad-*");
        ASSERT_EQ (aside.size(), 1);
        EXPECT_EQ (aside[0].loadFileAsString(), text);
        EXPECT_EQ (PresetStore::list (plugin).size(), 1);
    }
}

TEST (PresetStoreProcesses, AHeldLockMakesChangesBusyWhileReadsStillAnswer)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (PresetStore::save (plugin, id, "kept", values ("{}")), "");
    auto holder = TestSupport::spawnRole ("presetsLockHolder", { plugin.toStdString() });
    // Waiting for this line guarantees the other process holds the lock before the store is tried.
    ASSERT_EQ (holder.readLine(), "locked");

    juce::String other;
    EXPECT_EQ (PresetStore::save (plugin, other, "late", values ("{}")), PresetStore::busyText);
    EXPECT_EQ (PresetStore::list (plugin).size(), 1);
    EXPECT_EQ (PresetStore::get (plugin, id)["name"].toString(), "kept");

    holder.kill();
    // Waits until the holder is really gone, since the lock is not sure to be free right after the
    // kill.
    holder.wait();
    EXPECT_EQ (PresetStore::remove (plugin, id), "");
    EXPECT_EQ (PresetStore::list (plugin).size(), 0);
}

// The store must notice changes made by other processes and by direct writes, and its results must
// not share objects with later reads.
TEST (PresetStoreProcesses, ListsFollowAChangeMadeElsewhereAndHandOutCopies)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (PresetStore::save (plugin, id, "Alpha", values (R"({"0":0.25})")), "");
    ASSERT_EQ (PresetStore::list (plugin)[0]["name"].toString(), "Alpha");

    auto listed = PresetStore::list (plugin);
    // Copying a var that holds an object only shares the object, so the store has to hand out deep
    // copies, down to the nested values, for these edits to stay private.
    listed[0].getDynamicObject()->setProperty ("name", "Mangled");
    listed[0]["values"].getDynamicObject()->setProperty ("0", 0.75);
    PresetStore::get (plugin, id)["values"].getDynamicObject()->setProperty ("0", 0.75);
    EXPECT_EQ (PresetStore::list (plugin)[0]["name"].toString(), "Alpha");
    EXPECT_EQ ((double) PresetStore::get (plugin, id)["values"]["0"], 0.25);

    auto renamer = TestSupport::spawnRole ("presetRenamer", { id.toStdString(), "Gamma" });
    EXPECT_EQ (renamer.readLine(), "ok");
    EXPECT_EQ (renamer.wait(), 0);
    EXPECT_EQ (PresetStore::list (plugin)[0]["name"].toString(), "Gamma");
    EXPECT_EQ (PresetStore::get (plugin, id)["name"].toString(), "Gamma");

    const auto text = PresetStore::fileFor (plugin).loadFileAsString();
    // Gamma and Delta have the same length, so the file size does not change and cannot be what
    // reveals the edit.
    writeFile (text.replace ("\"Gamma\"", "\"Delta\""));
    EXPECT_EQ (PresetStore::list (plugin)[0]["name"].toString(), "Delta");
    // A broken file empties the list, and restoring the text must bring the preset back.
    writeFile ("{");
    EXPECT_EQ (PresetStore::list (plugin).size(), 0);
    writeFile (text);
    EXPECT_EQ (PresetStore::list (plugin)[0]["name"].toString(), "Gamma");
}

TEST (PresetStore, EveryWriteMovesTheFolderStampWithinOneSecond)
{
    useFreshAccount();
    // Starts with the stamp from before the first write, so the first save has to move it too.
    std::set<juce::int64> stamps { PresetStore::folderStamp() };
    for (const auto* name : { "one", "two", "three" })
    {
        juce::String id;
        ASSERT_EQ (PresetStore::save (plugin, id, name, values ("{}")), "");
        // Insert reports false for a stamp seen before, so each one must differ from all earlier
        // ones and not just from the last. The saves follow each other quickly, which a time in
        // whole seconds could not tell apart.
        EXPECT_TRUE (stamps.insert (PresetStore::folderStamp()).second) << name;
    }
}
