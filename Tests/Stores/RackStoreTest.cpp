/*
 * Drives RackStore against its file on disk and checks both what the calls answer and the JSON
 * they leave behind. Tests start from useFreshAccount, because the store's state is one file per
 * account and leftovers would change counts and order. States that a plain save cannot produce,
 * such as sync keys, damage or too many racks, are written into the file by hand first. The
 * process tests spawn the roles defined near the top, which report on stdout and by exit code so
 * the parent can order its own steps. An empty string from save, rename or remove means success;
 * other text is the message for the user.
 */
#include "StoreTestKit.h"
#include "Foundation/FileUtil.h"
#include "Stores/RackStore.h"

#include <chrono>
#include <cstdio>
#include <set>

using namespace StoreTestKit;

namespace
{
    // Sixty-four lowercase hex digits is a release form that save accepts; "short" and "ABC" are
    // used further down as forms it does not. The two letters differ only to tell the slots apart.
    const juce::String shaA = juce::String::repeatedString ("a", 64);
    const juce::String shaB = juce::String::repeatedString ("b", 64);

    // The arguments are pasted into JSON text unescaped, so a quote or backslash in them would
    // break the parse. That also lets values carry keys and numbers exactly as a file would, such
    // as "0007" or 1e400.
    juce::var slot (const juce::String& plugin, const juce::String& release, const juce::String& values = "{}")
    {
        return juce::JSON::parse (R"({"plugin":")" + plugin + R"(","release":")" + release
                                  + R"(","name":"P","bypass":false,"values":)" + values + "}");
    }

    juce::var rack (const juce::String& kind, const juce::String& name, juce::Array<juce::var> slots)
    {
        // The var takes a counted reference to the new object, so nothing here has to delete it.
        // No id is set in the record: save gets that as a separate argument.
        auto* object = new juce::DynamicObject();
        object->setProperty ("kind", kind);
        object->setProperty ("name", name);
        object->setProperty ("slots", juce::var (slots));
        return juce::var (object);
    }

    // Two slots is the smallest rack that save accepts, so this serves wherever a test needs a
    // valid record and does not care about its content.
    juce::var twoSlotRack (const juce::String& name = "Chain", const juce::String& kind = "effect")
    {
        return rack (kind, name, { slot ("plug-one", shaA), slot ("plug-two", shaB) });
    }

    // Reads the raw file, not the store's view of it, so a test can also see records that listing
    // leaves out and values that reading would correct.
    juce::var storedFile() { return juce::JSON::parse (RackStore::racksFile().loadFileAsString()); }

    /** A stored rack in file form with the given id and extra keys. */
    juce::String storedRackJson (const juce::String& id, const juce::String& extra = {})
    {
        // The tiny times 5 and 6 let a test tell a kept created from a freshly set updated. Text
        // in extra lands right after the slots, so it has to begin with its own comma. Without it
        // the rack has no sync keys at all.
        return R"({"id":")" + id + R"(","kind":"effect","name":"N","created":5,"updated":6,"slots":[)"
             + juce::JSON::toString (slot ("plug-one", shaA), true) + ","
             + juce::JSON::toString (slot ("plug-two", shaB), true) + "]" + extra + "}";
    }
}

// Saves count new racks named <prefix>-<i>, printing "ok <i>" after each.
ORVEK_TEST_ROLE (rackSaver)
{
    const juce::String prefix (argv.at (0));
    const int count = std::stoi (argv.at (1));
    for (int i = 0; i < count; ++i)
    {
        // The id has to start empty on each round: an empty id asks save for a new rack, while the
        // id filled in by the last round would overwrite that rack.
        juce::String id;
        const auto error = RackStore::save (twoSlotRack (prefix + "-" + juce::String (i)), id);
        if (error.isNotEmpty())
        {
            std::printf ("error %s\n", error.toRawUTF8());
            return 1;
        }
        std::printf ("ok %d\n", i);
        // Output to a pipe is buffered in blocks, so without the flush a parent waiting for a line
        // would see nothing until the process ends.
        std::fflush (stdout);
    }
    return 0;
}

// Renames the rack given, printing "ok" or the error.
ORVEK_TEST_ROLE (rackRenamer)
{
    const auto error = RackStore::rename (juce::String (argv.at (0)), juce::String (argv.at (1)));
    std::printf ("%s\n", error.isEmpty() ? "ok" : error.toRawUTF8());
    std::fflush (stdout);
    return error.isEmpty() ? 0 : 1;
}

// Holds racks.lock until killed.
ORVEK_TEST_ROLE (racksLockHolder)
{
    // The lock belongs to this frame, and the loop below does not return, so its destructor does
    // not run. It is given up when the process is killed, which is what the parent relies on.
    FileLock lock;
    if (! FileLock::acquire (lock, RackStore::lockFile(), 5000))
        return 1;
    std::printf ("locked\n");
    std::fflush (stdout);
    for (;;)
        juce::Thread::sleep (50);
}

// Covers what save adds to a record of its own accord. A new id is "r" and sixteen more
// characters, the first rev is 1, and idem starts out equal to the id. The rack is dirty because
// no service has seen it yet.
TEST (RackStore, NewRackIsWrittenWithItsBookkeeping)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (RackStore::save (twoSlotRack(), id), "");
    EXPECT_EQ (id.length(), 17);
    EXPECT_TRUE (id.startsWith ("r"));
    EXPECT_TRUE (RackStore::isValidId (id));

    const auto text = RackStore::racksFile().loadFileAsString();
    // The whole file is one line, and the "gone" key is left out while there are no tombstones
    // rather than written as an empty array.
    EXPECT_FALSE (text.containsChar ('\n'));
    const auto file = juce::JSON::parse (text);
    EXPECT_EQ ((int) file["v"], 1);
    EXPECT_FALSE (file.getDynamicObject()->hasProperty ("gone"));
    ASSERT_EQ (file["racks"].size(), 1);
    const auto stored = file["racks"][0];
    EXPECT_EQ (stored["id"].toString(), id);
    EXPECT_TRUE ((bool) stored["dirty"]);
    EXPECT_EQ ((int) stored["rev"], 1);
    EXPECT_EQ (stored["idem"].toString(), id);
    EXPECT_EQ (stored["created"], stored["updated"]);
    EXPECT_TRUE (FileUtil::isPrivate (RackStore::racksFile().getFullPathName()));

    const auto got = RackStore::get (id);
    EXPECT_EQ (got["name"].toString(), "Chain");
    // A var holding an object shares it when copied, so this edit would reach the store's own data
    // if get did not hand out a separate object.
    got.getDynamicObject()->setProperty ("name", "changed in memory");
    EXPECT_EQ (RackStore::get (id)["name"].toString(), "Chain");
}

// Sync bookkeeping belongs to the store, not to the caller's record. Only the content comes from
// the record: the name changes, while remote, account, base and idem stay as stored, and rev goes
// from 3 to 4.
TEST (RackStore, SavingAgainKeepsTheSyncKeysAndIgnoresThoseGiven)
{
    useFreshAccount();
    const auto id = juce::String ("r0123456789abcdef");
    RackStore::racksFile().getParentDirectory().createDirectory();
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)"
        + storedRackJson (id, R"(,"remote":"abc123","account":"https://x|me","base":42,"dirty":false,"rev":3,"idem":"idem-key-1")") + "]}"));

    auto record = twoSlotRack ("Renamed");
    // The first pair spells out its type because the bare brace lists after it give the loop
    // nothing to deduce one from. Dirty is given as false, which is also what is stored, so
    // finding true afterwards shows that save sets it itself.
    for (const auto& [key, value] : { std::pair<const char*, juce::var> { "remote", "zzz999" }, { "account", "other|acct" },
                                      { "base", 7 }, { "dirty", false }, { "rev", 99 }, { "idem", "given-idem-1" } })
        record.getDynamicObject()->setProperty (key, value);
    // Save takes the id by reference and may write to it, so a copy is passed and then compared
    // with the original.
    auto same = id;
    ASSERT_EQ (RackStore::save (record, same), "");
    EXPECT_EQ (same, id);

    const auto stored = RackStore::get (id);
    EXPECT_EQ (stored["name"].toString(), "Renamed");
    EXPECT_EQ ((int) stored["created"], 5);
    EXPECT_GT ((juce::int64) stored["updated"], 6);
    EXPECT_EQ (stored["remote"].toString(), "abc123");
    EXPECT_EQ (stored["account"].toString(), "https://x|me");
    EXPECT_EQ ((int) stored["base"], 42);
    EXPECT_EQ (stored["idem"].toString(), "idem-key-1");
    EXPECT_EQ ((int) stored["rev"], 4);
    EXPECT_TRUE ((bool) stored["dirty"]);
}

TEST (RackStore, RefusedSavesAnswerTheirTextAndLeaveTheFile)
{
    useFreshAccount();
    juce::String kept;
    ASSERT_EQ (RackStore::save (twoSlotRack(), kept), "");
    const auto before = RackStore::racksFile().loadFileAsString();

    auto secondIsNumber = twoSlotRack();
    // A number sits between two good slots. Counting just the usable ones would give two and let
    // the rack through; the refusal shows that one slot of the wrong type spoils the whole list.
    secondIsNumber.getDynamicObject()->setProperty ("slots", juce::JSON::parse (
        "[" + juce::JSON::toString (slot ("plug-one", shaA)) + ",5," + juce::JSON::toString (slot ("plug-two", shaB)) + "]"));

    // The ids separate two answers: a malformed one is "no such rack", while a well-formed one
    // that is not stored is taken to have been deleted. The slot text is also the answer for an
    // unknown kind, even with two good slots, so it does not prove that the slots were at fault.
    const struct { juce::var record; juce::String id; juce::String text; } cases[] = {
        { juce::var ("text"), {}, "nothing to save" },
        { twoSlotRack(), "r../../etc", "no such rack" },
        { twoSlotRack(), "x0123456789", "no such rack" },
        { twoSlotRack(), "r00000000000000000", "That rack was deleted" },
        { rack ("effect", "one", { slot ("plug-one", shaA) }), {}, "A rack needs at least two plugins" },
        { rack ("effect", "bad", { slot ("p!", "short"), slot ("x", "ABC") }), {}, "A rack needs at least two plugins" },
        { twoSlotRack ("n", "instrument"), {}, "A rack needs at least two plugins" },
        { secondIsNumber, {}, "A rack needs at least two plugins" },
    };
    for (const auto& c : cases)
    {
        // The table entry stays untouched so that the id can be compared after the call: a refused
        // save must not hand back a new id.
        auto id = c.id;
        EXPECT_EQ (RackStore::save (c.record, id), c.text) << c.id;
        EXPECT_EQ (id, c.id);
    }
    // Comparing the full text catches a rewrite that would parse to the same racks but move a time
    // or a rev.
    EXPECT_EQ (RackStore::racksFile().loadFileAsString(), before);
    EXPECT_EQ (RackStore::get ("r../../etc"), juce::var());
}

// Save repairs small faults in names and values instead of refusing the rack. With the leading
// blanks gone, the sixtieth character of this name is a space, so a cut at sixty followed by a
// trim leaves the 59 letters expected here.
TEST (RackStore, SlotValuesAndNamesAreCleaned)
{
    useFreshAccount();
    auto record = rack ("synth", "  \t" + juce::String::repeatedString ("n", 59) + "    tail", {
        slot ("plug-one", shaA, R"({"10":1.5,"2":-0.2,"x":0.5,"0007":0.1234567,"1234567":0.3})"),
        slot ("plug-two", shaB, R"({"1":"half","2":1e400})") });
    juce::String id;
    ASSERT_EQ (RackStore::save (record, id), "");
    const auto stored = RackStore::get (id);
    EXPECT_EQ (stored["name"].toString(), juce::String::repeatedString ("n", 59));

    const auto firstValues = stored["slots"][0]["values"];
    auto* values = firstValues.getDynamicObject();
    ASSERT_NE (values, nullptr);
    // Three of the five keys survive: "x" is not a number and "1234567" has too many digits. The
    // rest come out in numeric order, 2, 0007, 10, where text order would put 0007 first. Keys
    // keep their spelling, so "0007" does not turn into "7".
    ASSERT_EQ (values->getProperties().size(), 3);
    EXPECT_EQ (values->getProperties().getName (0).toString(), "2");
    EXPECT_EQ (values->getProperties().getName (1).toString(), "0007");
    EXPECT_EQ (values->getProperties().getName (2).toString(), "10");
    // Values are held between 0 and 1 and rounded to six decimals: -0.2 becomes 0, 0.1234567
    // becomes 0.123457 and 1.5 becomes 1. In the second slot the text "half" counts as 0.
    EXPECT_DOUBLE_EQ ((double) values->getProperty ("2"), 0.0);
    EXPECT_DOUBLE_EQ ((double) values->getProperty ("0007"), 0.123457);
    EXPECT_DOUBLE_EQ ((double) values->getProperty ("10"), 1.0);
    EXPECT_DOUBLE_EQ ((double) stored["slots"][1]["values"]["1"], 0.0);

    // Nothing visible is left of this name after cleaning, so the rack gets the default name and
    // the save still succeeds.
    auto blank = rack ("effect", juce::String::fromUTF8 ("  \xe2\x80\x8f \xe2\x80\xae  "), { slot ("plug-one", shaA), slot ("plug-two", shaB) });
    juce::String other;
    ASSERT_EQ (RackStore::save (blank, other), "");
    EXPECT_EQ (RackStore::get (other)["name"].toString(), "untitled rack");
}

// The limit applies to new racks alone. With fifty stored, a save with an empty id is refused and
// the id stays empty, while a save under the first rack's id replaces it and the count remains
// fifty.
TEST (RackStore, FiftyRacksRefuseANewOneButNotAnOverwrite)
{
    useFreshAccount();
    juce::String first;
    for (int i = 0; i < RackStore::maxSavedHere; ++i)
    {
        juce::String id;
        ASSERT_EQ (RackStore::save (twoSlotRack ("r" + juce::String (i)), id), "");
        if (i == 0)
            first = id;
    }
    juce::String id;
    EXPECT_EQ (RackStore::save (twoSlotRack(), id), "you have 50 saved racks: delete one first");
    EXPECT_TRUE (id.isEmpty());
    EXPECT_EQ (RackStore::save (twoSlotRack ("again"), first), "");
    EXPECT_EQ (RackStore::listOfKind ("effect").size(), 50);
}

// A tombstone records a delete still owed to the service, so it needs the remote id and base of
// the removed rack. The local rack was never linked, and its removal leaves no trace.
TEST (RackStore, RemoveLeavesATombstoneOnlyForASyncedRack)
{
    useFreshAccount();
    RackStore::racksFile().getParentDirectory().createDirectory();
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)"
        + storedRackJson ("r-synced-1", R"(,"remote":"abc123","account":"https://x|me","base":9)") + ","
        + storedRackJson ("r-local-01") + "]}"));

    EXPECT_EQ (RackStore::remove ("r-local-01"), "");
    EXPECT_FALSE (storedFile().getDynamicObject()->hasProperty ("gone"));
    EXPECT_EQ (RackStore::remove ("r-synced-1"), "");
    const auto file = storedFile();
    EXPECT_EQ (file["racks"].size(), 0);
    ASSERT_EQ (file["gone"].size(), 1);
    EXPECT_EQ (file["gone"][0]["remote"].toString(), "abc123");
    EXPECT_EQ ((int) file["gone"][0]["base"], 9);

    // Removing an id that is not stored counts as success, but it must not write: both the stamp
    // and the text have to stay the same, or followers of the stamp would reload for nothing.
    const auto stamp = RackStore::fileStamp();
    const auto text = RackStore::racksFile().loadFileAsString();
    EXPECT_EQ (RackStore::remove ("r-not-stored"), "");
    EXPECT_EQ (RackStore::fileStamp(), stamp);
    EXPECT_EQ (RackStore::racksFile().loadFileAsString(), text);
}

// Reading is stricter than writing. The store lists at most maxRacksRead racks and skips those it
// cannot use, yet a write has to carry the remainder through, or one rename would delete a user's
// data.
TEST (RackStore, RecordsBeyondTheCapsAndUnusableOnesSurviveAWrite)
{
    useFreshAccount();
    juce::StringArray racks;
    for (int i = 0; i < 250; ++i)
        racks.add (storedRackJson ("r" + juce::String (i).paddedLeft ('0', 10), R"(,"rev":-5)"));
    racks.add (R"({"id":"r-future-kind","kind":"drum","slots":[]})");
    racks.add ("17");
    RackStore::racksFile().getParentDirectory().createDirectory();
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)" + racks.joinIntoString (",")
                                                         + R"(],"gone":[{"remote":"UPPER","account":"a"}]})"));

    const auto listed = RackStore::listOfKind ("effect");
    ASSERT_EQ (listed.size(), RackStore::maxRacksRead);
    // A negative rev reads as 0 and a missing dirty reads as true. These corrections apply to what
    // is handed out; the raw record at index 249 still has rev -5 after the write.
    EXPECT_EQ ((int) listed[0]["rev"], 0);
    EXPECT_TRUE ((bool) listed[0]["dirty"]);

    ASSERT_EQ (RackStore::rename ("r0000000000", "first"), "");
    const auto file = storedFile();
    // All 250 racks, the unknown kind and the bare 17 are still there, in their old order. The
    // tombstone with the uppercase remote is kept as well.
    ASSERT_EQ (file["racks"].size(), 252);
    EXPECT_EQ (file["racks"][0]["name"].toString(), "first");
    EXPECT_EQ (file["racks"][249]["id"].toString(), "r0000000249");
    EXPECT_EQ ((int) file["racks"][249]["rev"], -5);
    EXPECT_EQ (file["racks"][250]["kind"].toString(), "drum");
    EXPECT_EQ ((int) file["racks"][251], 17);
    EXPECT_EQ (file["gone"][0]["remote"].toString(), "UPPER");
}

TEST (RackStore, DamagedFilesAreMovedAsideBeforeTheNextWrite)
{
    // Three kinds of damage: text cut off midway, valid JSON whose root is an array instead of an
    // object, and nesting so deep that a parser calling itself for each level would go 5000 calls
    // down.
    const juce::String damaged[] = { "{\"racks\":[{\"id\":", "[1,2,3]", juce::String::repeatedString ("[", 5000) };
    for (const auto& text : damaged)
    {
        // A new account per round keeps the count of moved files at exactly one.
        useFreshAccount();
        RackStore::racksFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (RackStore::racksFile().replaceWithText (text));
        EXPECT_EQ (RackStore::listOfKind ("effect").size(), 0);
        EXPECT_FALSE (RackStore::change ([] (RackStore::File&) {}));  // a change that changes nothing writes nothing
        EXPECT_EQ (RackStore::racksFile().loadFileAsString(), text);

        juce::String id;
        ASSERT_EQ (RackStore::save (twoSlotRack(), id), "");
        // The damaged text is moved only once there is something to write; the reads and the empty
        // change above left it in place. It has to survive unchanged and private, since it may be
        // the user's only copy.
        const auto aside = RackStore::racksFile().getParentDirectory().findChildFiles (juce::File::findFiles, false, "racks.bad-*.json");
        ASSERT_EQ (aside.size(), 1);
        EXPECT_EQ (aside[0].loadFileAsString(), text);
        EXPECT_TRUE (FileUtil::isPrivate (aside[0].getFullPathName()));
        EXPECT_EQ (RackStore::listOfKind ("effect").size(), 1);
    }
}

TEST (RackStore, ListOfKindFiltersAndPutsTheLatestFirst)
{
    useFreshAccount();
    RackStore::racksFile().getParentDirectory().createDirectory();
    // Builds on storedRackJson by replacing exact pieces of its text. If that helper's kind or
    // updated were written differently, the replacements would match nothing and every rack would
    // come out the same.
    auto with = [] (const juce::String& id, const juce::String& kind, int updated)
    {
        return storedRackJson (id).replace (R"("kind":"effect")", R"("kind":")" + kind + "\"").replace (R"("updated":6)", R"("updated":)" + juce::String (updated));
    };
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (R"({"racks":[)" + with ("r-old-0001", "effect", 1) + ","
        + with ("r-synth-001", "synth", 9) + "," + with ("r-new-0001", "effect", 5) + "]}"));
    // The file has the older effect first, so the order here comes from updated, 5 before 1. The
    // synth has the latest time of all and still stays out. Kinds are compared with case, and a
    // file without "v" is read too.
    const auto effects = RackStore::listOfKind ("effect");
    ASSERT_EQ (effects.size(), 2);
    EXPECT_EQ (effects[0]["id"].toString(), "r-new-0001");
    EXPECT_EQ (effects[1]["id"].toString(), "r-old-0001");
    EXPECT_EQ (RackStore::listOfKind ("synth").size(), 1);
    EXPECT_EQ (RackStore::listOfKind ("Effect").size(), 0);
}

// A save reads the file, adds a rack and writes it back. Unless that whole sequence is under the
// lock, two processes can start from the same text and the later write drops the other's rack.
TEST (RackStoreProcesses, TwoProcessesSavingAtOnceLoseNoRack)
{
    useFreshAccount();
    // Twenty from each child and one from the parent make 41, which has to stay below the limit of
    // fifty or saves would be refused for another reason.
    constexpr int each = 20;
    auto first = TestSupport::spawnRole ("rackSaver", { "a", std::to_string (each) });
    auto second = TestSupport::spawnRole ("rackSaver", { "b", std::to_string (each) });
    juce::String mine;
    ASSERT_EQ (RackStore::save (twoSlotRack ("parent"), mine), "");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ (RackStore::rename (mine, "parent-" + juce::String (i)), "");
    // Both children must be done before listing, or racks still to be saved would look lost.
    EXPECT_EQ (first.wait(), 0);
    EXPECT_EQ (second.wait(), 0);

    std::set<juce::String> names;
    // The array pointer used in the loop points into this var, so the var needs a name that
    // outlives the loop.
    const auto listed = RackStore::listOfKind ("effect");
    for (const auto& stored : *listed.getArray())
        names.insert (stored["name"].toString());
    EXPECT_EQ (names.size(), static_cast<size_t> (2 * each + 1));
    for (int i = 0; i < each; ++i)
    {
        EXPECT_EQ (names.count ("a-" + juce::String (i)), 1u) << i;
        EXPECT_EQ (names.count ("b-" + juce::String (i)), 1u) << i;
    }
    EXPECT_EQ (names.count ("parent-4"), 1u);
    // One save and five renames: rev goes from 1 to 6 only if none of the parent's changes was
    // overwritten by a child.
    EXPECT_EQ ((int) RackStore::get (mine)["rev"], 6);
}

TEST (RackStoreProcesses, AHeldLockMakesChangesBusyWhileReadsStillAnswer)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (RackStore::save (twoSlotRack(), id), "");

    auto holder = TestSupport::spawnRole ("racksLockHolder");
    // Waiting for this line makes sure the lock is really held before the clock starts.
    ASSERT_EQ (holder.readLine(), "locked");

    const auto started = std::chrono::steady_clock::now();
    juce::String other;
    EXPECT_EQ (RackStore::save (twoSlotRack ("late"), other), RackStore::busyText);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Only a lower bound is checked, so a slow machine cannot fail it. Save has to keep trying for
    // about three seconds before it answers busy, since most holders would be done by then.
    EXPECT_GE (waited, std::chrono::milliseconds (2900));
    EXPECT_EQ (RackStore::rename (id, "late"), RackStore::busyText);
    EXPECT_EQ (RackStore::remove (id), RackStore::busyText);

    // Reading does not wait for the lock, and it shows the state from before the refused changes.
    const auto listed = RackStore::listOfKind ("effect");
    ASSERT_EQ (listed.size(), 1);
    EXPECT_EQ (listed[0]["name"].toString(), "Chain");
    EXPECT_EQ (RackStore::get (id)["name"].toString(), "Chain");

    holder.kill();
    // The killed process has to be gone before the next change, because its lock lasts as long as
    // it does.
    holder.wait();
    EXPECT_EQ (RackStore::rename (id, "after"), "");
}

TEST (RackStoreProcesses, ListsFollowAChangeMadeElsewhereAndHandOutCopies)
{
    useFreshAccount();
    juce::String id;
    ASSERT_EQ (RackStore::save (twoSlotRack ("Alpha"), id), "");
    ASSERT_EQ (RackStore::listOfKind ("effect")[0]["name"].toString(), "Alpha");

    // A caller changing what it was handed changes nothing stored or listed later.
    auto listed = RackStore::listOfKind ("effect");
    listed[0].getDynamicObject()->setProperty ("name", "Mangled");
    // Changing a slot inside the rack as well shows that the copy goes all the way down; a copy of
    // just the outer object would still share its slots.
    listed[0]["slots"][0].getDynamicObject()->setProperty ("plugin", "mangled");
    RackStore::get (id).getDynamicObject()->setProperty ("name", "Mangled");
    EXPECT_EQ (RackStore::listOfKind ("effect")[0]["name"].toString(), "Alpha");
    EXPECT_EQ (RackStore::get (id)["slots"][0]["plugin"].toString(), "plug-one");

    // Another process renames it to a name of the same length.
    auto renamer = TestSupport::spawnRole ("rackRenamer", { id.toStdString(), "Gamma" });
    EXPECT_EQ (renamer.readLine(), "ok");
    EXPECT_EQ (renamer.wait(), 0);
    EXPECT_EQ (RackStore::listOfKind ("effect")[0]["name"].toString(), "Gamma");
    EXPECT_EQ (RackStore::get (id)["name"].toString(), "Gamma");

    // A rewrite by hand of the same size, straight after the last read.
    const auto text = RackStore::racksFile().loadFileAsString();
    // Alpha, Gamma and Delta all have five letters, so the file's size gives no hint of the
    // change. The store has to notice it some other way, even for a writer that does not go
    // through the store.
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (text.replace ("\"Gamma\"", "\"Delta\"")));
    EXPECT_EQ (RackStore::listOfKind ("effect")[0]["name"].toString(), "Delta");

    // A damaged file lists nothing, and a repaired one lists again.
    ASSERT_TRUE (RackStore::racksFile().replaceWithText ("{"));
    EXPECT_EQ (RackStore::listOfKind ("effect").size(), 0);
    // The text was read before Delta was swapped in, so the repaired file holds Gamma again.
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (text));
    EXPECT_EQ (RackStore::listOfKind ("effect")[0]["name"].toString(), "Gamma");
}

// The page and the account core follow the racks by this stamp: writes within one second must move it.
TEST (RackStore, EveryWriteMovesTheStampWithinOneSecond)
{
    useFreshAccount();
    // Holds the stamp from before the first save too. Insert reports false for a value already
    // present, so each new stamp is checked against all earlier ones, not just the last.
    std::set<juce::int64> stamps { RackStore::fileStamp() };
    for (int i = 0; i < 3; ++i)
    {
        juce::String id;
        ASSERT_EQ (RackStore::save (twoSlotRack ("quick-" + juce::String (i)), id), "");
        EXPECT_TRUE (stamps.insert (RackStore::fileStamp()).second) << "write " << i;
    }
}
