/*
 * Checks how RackStore keeps local racks in step with a service, without any network: tests write
 * a racks file, ask which requests are owed, and feed in made-up answers. A rack is tied to the
 * service by remote, account and base, while dirty and rev tell whether it changed since it was
 * sent. Tombstones stand for deletes still to be sent. The calls that take in an answer are given
 * the rev that was sent or the account it belongs to, so that late answers and other accounts'
 * racks do no harm. Most results are read back from the raw file.
 */
#include "StoreTestKit.h"
#include "Stores/RackStore.h"

#include <cmath>
#include <limits>

using namespace StoreTestKit;

namespace
{
    // The two keys differ only after the bar, so a comparison of just the first part would mix up
    // the accounts.
    const juce::String key = "http://127.0.0.1:8|dev";
    const juce::String otherKey = "http://127.0.0.1:8|someone";
    const juce::String shaA = juce::String::repeatedString ("a", 64);
    const juce::String shaB = juce::String::repeatedString ("b", 64);

    juce::var parse (const juce::String& json) { return juce::JSON::parse (json); }

    // Values is raw JSON text, which lets a test pass numbers out of range or too many keys. None
    // of the arguments is escaped.
    juce::String slotJson (const juce::String& plugin, const juce::String& release, const juce::String& values = "{}")
    {
        return R"({"plugin":")" + plugin + R"(","release":")" + release + R"(","name":"P","bypass":false,"values":)" + values + "}";
    }

    // Local and service racks share these slots by default, so two racks with the same kind and
    // name have equal content. The twin and equal-conflict checks depend on that.
    juce::String twoSlots() { return "[" + slotJson ("plug-one", shaA) + "," + slotJson ("plug-two", shaB) + "]"; }

    /** A service rack as JSON with the given id, name and updated, and extra members. */
    juce::var serverRack (const juce::String& id, const juce::String& name = "Chain", int updated = 100,
                          const juce::String& extra = {})
    {
        // Updated is what the store takes as base when it links the rack, so tests choose it to
        // recognise the value later. Extra has to begin with a comma.
        return parse (R"({"id":")" + id + R"(","kind":"effect","name":")" + name + R"(","created":50,"updated":)"
                      + juce::String (updated) + R"(,"slots":)" + twoSlots() + extra + "}");
    }

    juce::String storedRack (const juce::String& id, const juce::String& extra = {}, const juce::String& name = "Chain", int updated = 6)
    {
        return R"({"id":")" + id + R"(","kind":"effect","name":")" + name + R"(","created":5,"updated":)" + juce::String (updated)
             + R"(,"slots":)" + twoSlots() + extra + "}";
    }

    // Gives the keys of a rack the service already knows, to be passed as extra. Rev is fixed at
    // 1, which is why the answers further down quote rev 1 as the one that was sent.
    juce::String linked (const juce::String& remote, int base, bool dirty, const juce::String& account = key)
    {
        return R"(,"remote":")" + remote + R"(","account":")" + account + R"(","base":)" + juce::String (base)
             + R"(,"dirty":)" + (dirty ? "true" : "false") + R"(,"rev":1)";
    }

    // Writes past the store, and so can set up states that its own calls would not produce. A
    // failed assertion in here ends only this helper, not the test that called it.
    void writeRacks (const juce::StringArray& racks, const juce::StringArray& gone = {})
    {
        RackStore::racksFile().getParentDirectory().createDirectory();
        auto text = R"({"v":1,"racks":[)" + racks.joinIntoString (",") + "]";
        if (! gone.isEmpty())
            text << R"(,"gone":[)" << gone.joinIntoString (",") << "]";
        ASSERT_TRUE (RackStore::racksFile().replaceWithText (text + "}"));
    }

    juce::String tombstone (const juce::String& remote, const juce::String& account = key, int base = 3)
    {
        return R"({"remote":")" + remote + R"(","account":")" + account + R"(","base":)" + juce::String (base) + "}";
    }

    juce::var stored() { return parse (RackStore::racksFile().loadFileAsString()); }
    juce::var racks() { return stored()["racks"]; }
    // With no "gone" key this is the size of an empty var, which is 0, so a file without
    // tombstones needs no special case.
    int goneCount() { return stored()["gone"].size(); }

    juce::var rackWithRemote (const juce::String& remote)
    {
        // The loop runs over an array owned by this var, so it is kept in a local. The rack
        // returned holds its own reference and stays valid afterwards.
        const auto all = racks();
        for (const auto& r : *all.getArray())
            if (r["remote"].toString() == remote)
                return r;
        return {};
    }

    // Turns requests into short texts so that their order can be compared in one go. A delete is
    // named by its remote, since the local rack is gone and there is no local id to show.
    juce::StringArray ops (const juce::var& requests)
    {
        juce::StringArray found;
        for (const auto& r : *requests.getArray())
            found.add (r["op"].toString() + ":" + (r["op"].toString() == "delete" ? r["remote"].toString() : r["id"].toString()));
        return found;
    }
}

// Of the six records three lead to a request. The clean rack owes nothing, and the rack and
// tombstone of the other account have to wait until that account is in use.
TEST (RackSync, PendingRequestsPutDeletesFirstAndSkipOtherAccounts)
{
    useFreshAccount();
    writeRacks ({ storedRack ("r-local-new", R"(,"dirty":true,"rev":1)", "New", 30),
                  storedRack ("r-theirs-01", linked ("theirs1", 4, true, otherKey), "Theirs", 10),
                  storedRack ("r-changed-1", linked ("mine001", 17, true), "Changed", 20),
                  storedRack ("r-clean-01", linked ("mine002", 4, false)) },
                { tombstone ("gonemine"), tombstone ("gonetheirs", otherKey) });

    // Without an account there is nobody to send to, so even the new rack that has no account yet
    // is held back.
    EXPECT_EQ (RackStore::pendingRequests ({}).size(), 0);
    const auto requests = RackStore::pendingRequests (key);
    // The new rack is first in the file but comes out last, after the delete and the changed rack.
    EXPECT_EQ (ops (requests), juce::StringArray ({ "delete:gonemine", "patch:r-changed-1", "post:r-local-new" }));

    const auto del = requests[0], patch = requests[1], post = requests[2];
    // Delete and patch carry the base stored with their own record, 3 and 17. A rack the service
    // has not seen has no remote, and its base is 0.
    EXPECT_EQ ((int) del["base"], 3);
    EXPECT_EQ ((int) patch["base"], 17);
    EXPECT_EQ (patch["remote"].toString(), "mine001");
    // A rack's kind is sent when it is created and left out of later changes.
    EXPECT_FALSE (patch["body"].hasProperty ("kind"));
    EXPECT_EQ (patch["body"]["name"].toString(), "Changed");
    EXPECT_EQ (patch["body"]["slots"].size(), 2);
    EXPECT_EQ (post["remote"].toString(), "");
    EXPECT_EQ ((int) post["base"], 0);
    EXPECT_EQ (post["body"]["kind"].toString(), "effect");
    EXPECT_EQ (post["idem"].toString(), "r-local-new");  // no idem stored: the id serves
    EXPECT_EQ ((int) post["rev"], 1);

    const auto file = racks();
    // Being synced takes two things: the rack is linked to the account asked about, and it is not
    // dirty. The clean rack at index 3 fails for an empty or other account, and the one at index 2
    // fails because it is dirty.
    EXPECT_FALSE (RackStore::isSynced (file[3], {}));
    EXPECT_TRUE (RackStore::isSynced (file[3], key));
    EXPECT_FALSE (RackStore::isSynced (file[3], otherKey));
    EXPECT_FALSE (RackStore::isSynced (file[2], key));
}

// Answers from the service are checked like any outside input. An entry is either skipped or
// corrected and taken in, and neither outcome may disturb what was stored before.
TEST (RackSync, HostileServiceRacksAreSkippedOrCleanedAndNothingStoredIsLost)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto withSlots = [] (const juce::String& id, const juce::String& slots, const juce::String& kind = "effect",
                               const juce::String& name = "N") {
        return parse (R"({"id":")" + id + R"(","kind":")" + kind + R"(","name":")" + name + R"(","updated":9,"slots":)" + slots + "}");
    };
    juce::StringArray seventeen;
    // Keys 0 to 16, one more than the sixteen values kept per slot.
    for (int i = 0; i < 17; ++i)
        seventeen.add ("\"" + juce::String (i) + "\":0.5");
    auto nanRack = serverRack ("nanrack1");
    // JSON text has no way to write NaN, so it is set on the parsed object. The nested vars share
    // their objects, so the change shows in nanRack itself.
    nanRack["slots"][0]["values"].getDynamicObject()->setProperty ("1", nan);
    nanRack.getDynamicObject()->setProperty ("updated", nan);

    // The first four ids break the form in one way apiece: five characters, forty-one characters,
    // an uppercase letter, a hyphen. In "oneslot1" the second slot is unusable and a single one
    // remains, which is below the minimum of two. A removed entry for a rack not known here adds
    // nothing.
    const struct { juce::var entry; bool takenIn; juce::String check; } cases[] = {
        { serverRack ("abcde"), false, {} },
        { serverRack (juce::String::repeatedString ("a", 41)), false, {} },
        { serverRack ("Abcdef1"), false, {} },
        { serverRack ("abc-def1"), false, {} },
        { withSlots ("kindbad1", twoSlots(), "drum"), false, {} },
        { withSlots ("oneslot1", "[" + slotJson ("plug-one", shaA) + R"(,{"plugin":"x","release":"short"}])"), false, {} },
        { withSlots ("noslots1", "7"), false, {} },
        { juce::var ("text"), false, {} },
        { parse (R"({"id":"removed01","removed":true})"), false, {} },
        { withSlots ("range001", "[" + slotJson ("plug-one", shaA, R"({"1":7,"2":-3})") + "," + slotJson ("plug-two", shaB) + "]"), true, "range" },
        { withSlots ("many0001", "[" + slotJson ("plug-one", shaA, "{" + seventeen.joinIntoString (",") + "}") + "," + slotJson ("plug-two", shaB) + "]"), true, "sixteen" },
        { withSlots ("longname", twoSlots(), "synth", juce::String::repeatedString ("n", 61)), true, "sixty" },
        { withSlots ("blanknam", twoSlots(), "effect", "   "), true, "untitled" },
        { nanRack, true, "nan" },
    };
    for (const auto& c : cases)
    {
        useFreshAccount();
        const auto kept = storedRack ("r-kept-0001", linked ("keptone", 4, false));
        const auto future = R"({"id":"r-future-01","kind":"drum","slots":[]})";
        // One clean rack, one of a kind the store does not know and one tombstone stand for the
        // data at risk in each round.
        writeRacks ({ kept, future }, { tombstone ("keptgone") });
        juce::Array<juce::var> list { c.entry };
        // False marks the list as partial, so the kept rack is not treated as deleted just because
        // the list does not name it.
        RackStore::applyServerList (juce::var (list), false, key);
        const auto file = racks();
        const auto text = juce::JSON::toString (c.entry, true);
        ASSERT_EQ (file.size(), c.takenIn ? 3 : 2) << text;
        EXPECT_EQ (file[0]["id"].toString(), "r-kept-0001") << text;  // what was stored stays, carried ones too
        // Usable racks are written first and the carried ones after them, so a rack taken in lands
        // at index 1 and pushes the unknown kind to index 2.
        EXPECT_EQ (file[c.takenIn ? 2 : 1]["kind"].toString(), "drum") << text;
        EXPECT_EQ (goneCount(), 1) << text;
        if (! c.takenIn)
            continue;
        const auto added = file[1];
        EXPECT_TRUE (RackStore::isSynced (added, key)) << text;
        if (c.check == "range")
        {
            // Values outside 0 to 1 move to the nearer end: 7 becomes 1 and -3 becomes 0.
            EXPECT_EQ ((double) added["slots"][0]["values"]["1"], 1.0);
            EXPECT_EQ ((double) added["slots"][0]["values"]["2"], 0.0);
        }
        if (c.check == "sixteen")
        {
            EXPECT_EQ (added["slots"][0]["values"].getDynamicObject()->getProperties().size(), 16);
        }
        if (c.check == "sixty")
        {
            EXPECT_EQ (added["name"].toString().length(), 60);
        }
        if (c.check == "untitled")
        {
            EXPECT_EQ (added["name"].toString(), "untitled rack");
        }
        if (c.check == "nan")
        {
            // NaN compares false with everything, so a plain range check could let it through. It
            // has to end up as 0, both as a slot value and as the base taken from updated.
            EXPECT_EQ ((double) added["slots"][0]["values"]["1"], 0.0);
            EXPECT_EQ ((int) added["base"], 0);
        }
    }
}

// One full list meets a rack in each state. Clean racks follow the service, dirty ones keep the
// user's work, and the other account's rack is left alone although the list does not name it.
TEST (RackSync, ListsLinkAdoptAndRemoveAsTheServiceSays)
{
    useFreshAccount();
    // The remotes "gonecln1" and "gonedrt1" and the tombstone "ghost001" are missing from the list
    // below. The twin has no remote, but its content equals that of "twin0001".
    writeRacks ({ storedRack ("r-clean-old", linked ("cleanold", 4, false), "Old"),
                  storedRack ("r-dirty-old", linked ("dirtyold", 4, true), "Mine"),
                  storedRack ("r-gone-cln", linked ("gonecln1", 4, false)),
                  storedRack ("r-gone-drt", linked ("gonedrt1", 4, true)),
                  storedRack ("r-theirs-01", linked ("theirs01", 4, false, otherKey)),
                  storedRack ("r-twin-0001", R"(,"dirty":true,"rev":1,"idem":"r-twin-0001")", "Twin") },
                { tombstone ("stillgone"), tombstone ("ghost001") });

    juce::Array<juce::var> list { serverRack ("cleanold", "New name", 9), serverRack ("dirtyold", "Theirs", 9),
                                  serverRack ("stillgone", "Back?", 9), serverRack ("twin0001", "Twin", 12),
                                  serverRack ("brandnew", "Fresh", 20) };
    // True means the list is complete, so a linked rack that is missing from it no longer exists
    // at the service.
    ASSERT_TRUE (RackStore::applyServerList (juce::var (list), true, key));

    EXPECT_EQ (rackWithRemote ("cleanold")["name"].toString(), "New name");
    EXPECT_EQ ((int) rackWithRemote ("cleanold")["base"], 9);
    // The content is replaced within the same local rack, so whatever refers to it by its local id
    // still finds it.
    EXPECT_EQ (rackWithRemote ("cleanold")["id"].toString(), "r-clean-old");
    EXPECT_EQ (rackWithRemote ("dirtyold")["name"].toString(), "Mine");
    EXPECT_EQ (rackWithRemote ("stillgone"), juce::var());  // its delete is still owed
    EXPECT_EQ (rackWithRemote ("gonecln1"), juce::var());
    // The unsent rack is tied to its equal at the service instead of gaining a duplicate. Its idem
    // goes, because no create is owed any more.
    EXPECT_EQ (rackWithRemote ("twin0001")["id"].toString(), "r-twin-0001");
    EXPECT_FALSE (rackWithRemote ("twin0001").hasProperty ("idem"));
    EXPECT_TRUE (RackStore::isSynced (rackWithRemote ("brandnew"), key));
    EXPECT_EQ (rackWithRemote ("theirs01")["account"].toString(), otherKey);
    EXPECT_EQ (rackWithRemote ("theirs01")["name"].toString(), "Chain");

    const auto all = racks();
    juce::var unlinked;
    for (const auto& r : *all.getArray())
        if (r["id"].toString() == "r-gone-drt")
            unlinked = r;
    // The service dropped this rack while it had unsent changes. It loses its link and stays as a
    // local rack, so the changes are not lost.
    ASSERT_TRUE (unlinked.isObject());
    EXPECT_FALSE (unlinked.hasProperty ("remote"));
    EXPECT_EQ (unlinked["idem"].toString().length(), 19);  // its 10-character id, "-", 8 digits
    // Six remain: the clean, the dirty, the unlinked, the other account's, the twin and the new
    // one. The "ghost001" tombstone is settled, since the list shows that rack is gone already.
    EXPECT_EQ (all.size(), 6);
    ASSERT_EQ (goneCount(), 1);
    EXPECT_EQ (stored()["gone"][0]["remote"].toString(), "stillgone");

    // The same list again writes nothing.
    const auto stamp = RackStore::fileStamp();
    // Text and stamp are both kept because a rewrite with equal content would still move the stamp
    // and wake those who follow it.
    const auto text = RackStore::racksFile().loadFileAsString();
    EXPECT_FALSE (RackStore::applyServerList (juce::var (list), true, key));
    EXPECT_EQ (RackStore::racksFile().loadFileAsString(), text);
    EXPECT_EQ (RackStore::fileStamp(), stamp);

    // Removed entries: a clean rack goes, a tombstone is settled; another account's list leaves ours alone.
    juce::Array<juce::var> removed { parse (R"({"id":"cleanold","removed":true})"), parse (R"({"id":"stillgone","removed":true})") };
    EXPECT_FALSE (RackStore::applyServerList (juce::var (removed), false, otherKey));
    EXPECT_TRUE (rackWithRemote ("cleanold").isObject());
    // The list is partial this time, so only what it marks as removed goes: the clean rack and the
    // tombstone whose delete has now happened.
    ASSERT_TRUE (RackStore::applyServerList (juce::var (removed), false, key));
    EXPECT_EQ (rackWithRemote ("cleanold"), juce::var());
    EXPECT_EQ (goneCount(), 0);

    // No account, or an answer that is not a list, changes nothing. Treating either as an empty
    // full list would wipe the linked racks.
    EXPECT_FALSE (RackStore::applyServerList (juce::var (list), true, {}));
    EXPECT_FALSE (RackStore::applyServerList (juce::var ("not a list"), false, key));
}

// Between sending a create and getting its answer the rack may change, vanish or arrive by another
// way. Each answer is applied to what is stored now, not to what was sent.
TEST (RackSync, CreateAnswersFollowWhatHappenedMeanwhile)
{
    useFreshAccount();
    juce::String saved, removedMeanwhile, raced;
    const auto record = parse (R"({"kind":"effect","name":"A","slots":)" + twoSlots() + "}");
    ASSERT_EQ (RackStore::save (record, saved), "");
    ASSERT_EQ (RackStore::save (parse (R"({"kind":"synth","name":"B","slots":)" + twoSlots() + "}"), removedMeanwhile), "");
    ASSERT_EQ (RackStore::save (parse (R"({"kind":"synth","name":"C","slots":)" + twoSlots() + "}"), raced), "");
    const auto sent = RackStore::pendingRequests (key);
    ASSERT_EQ (sent.size(), 3);

    // Another process renames one, removes another, and the list brings in the third as a clean copy.
    ASSERT_EQ (RackStore::rename (saved, "A again"), "");
    ASSERT_EQ (RackStore::remove (removedMeanwhile), "");
    juce::Array<juce::var> list { serverRack ("racedcopy", "C (service)", 77) };
    // The service's copy has another name than the local "C", so it is not recognised as its twin
    // and joins as a third rack beside the renamed one and the raced one.
    ASSERT_TRUE (RackStore::applyServerList (juce::var (list), false, key));
    ASSERT_EQ (racks().size(), 3);

    // The create was sent at rev 1 and the rename has since made it 2. The rack gets its remote
    // and base, but it stays dirty so that the new name is sent as a patch.
    RackStore::applyCreated (saved, 1, key, serverRack ("savedone", "A", 40));
    // The local rack is gone but the service has just made one. A tombstone is left for
    // "orphan01", or the rack would come back with the next list.
    RackStore::applyCreated (removedMeanwhile, 1, key, serverRack ("orphan01", "B", 41));
    // The local rack takes over this remote, and the clean copy with the same remote has to go, or
    // two racks would stand for one. The answer after it has a malformed id and must leave that
    // link as it is.
    RackStore::applyCreated (raced, 1, key, serverRack ("racedcopy", "C", 77));
    RackStore::applyCreated (raced, 1, key, serverRack ("BADID", "C", 77));

    const auto a = RackStore::get (saved);
    EXPECT_EQ (a["remote"].toString(), "savedone");
    EXPECT_EQ ((int) a["base"], 40);
    EXPECT_TRUE ((bool) a["dirty"]);  // renamed while the create was under way
    EXPECT_FALSE (a.hasProperty ("idem"));
    EXPECT_TRUE (RackStore::isSynced (RackStore::get (raced), key));
    EXPECT_EQ (racks().size(), 2);  // the clean copy the list brought is gone
    EXPECT_EQ (ops (RackStore::pendingRequests (key)).joinIntoString (" "), "delete:orphan01 patch:" + saved);

    // A create the service answers as removed leaves nothing behind.
    EXPECT_TRUE (RackStore::dropRemoved (raced));
    // The rack goes without a tombstone, as the service has already removed it; the one still
    // counted is for "orphan01".
    EXPECT_EQ (racks().size(), 1);
    EXPECT_EQ (goneCount(), 1);
}

TEST (RackSync, UpdateAndDeleteAnswers)
{
    useFreshAccount();
    writeRacks ({ storedRack ("r-upd-00001", linked ("upd00001", 4, true), "Same"),
                  storedRack ("r-conf-0001", linked ("conf0001", 4, true), "Mine"),
                  storedRack ("r-long-0001", linked ("long0001", 4, true), "Mine"),
                  storedRack ("r-lost-0001", linked ("lost0001", 4, false)),
                  storedRack ("r-eqc-00001", linked ("eqc00001", 4, true), "Equal") },
                { tombstone ("del00001"), tombstone ("del00002"), tombstone ("del00002", otherKey) });

    // An answer that names another remote than the rack's own is refused, and the rack stays dirty
    // for the call after it.
    EXPECT_FALSE (RackStore::applyUpdated ("r-upd-00001", 1, serverRack ("someother", "Same", 9)));
    EXPECT_TRUE (RackStore::applyUpdated ("r-upd-00001", 1, serverRack ("upd00001", "Same", 9)));
    EXPECT_TRUE (RackStore::isSynced (RackStore::get ("r-upd-00001"), key));
    EXPECT_EQ ((int) RackStore::get ("r-upd-00001")["base"], 9);

    // Both sides changed, so both are kept. The local version loses its link and will be sent as a
    // new rack, and the service's version joins under the old remote with a suffix to its name.
    ASSERT_TRUE (RackStore::applyUpdateConflict ("r-conf-0001", 1, key, serverRack ("conf0001", "Theirs", 50)));
    const auto mine = RackStore::get ("r-conf-0001");
    EXPECT_FALSE (mine.hasProperty ("remote"));
    EXPECT_TRUE ((bool) mine["dirty"]);
    const auto theirs = rackWithRemote ("conf0001");
    EXPECT_EQ (theirs["name"].toString(), "Theirs (other computer)");
    // The suffix makes the name differ from what the service has, so the copy starts out dirty and
    // the new name gets sent.
    EXPECT_TRUE ((bool) theirs["dirty"]);
    EXPECT_EQ ((int) theirs["rev"], 1);
    EXPECT_EQ ((int) theirs["base"], 50);

    // The name has 40 + 3 + 17 = 60 characters and the suffix needs 17, which leaves 43. The cut
    // falls just after the space, and that space is trimmed, so the result has 59 characters and
    // no double space.
    const auto sixty = juce::String::repeatedString ("x", 40) + "ab " + juce::String::repeatedString ("y", 17);
    ASSERT_TRUE (RackStore::applyUpdateConflict ("r-long-0001", 1, key, serverRack ("long0001", sixty, 51)));
    EXPECT_EQ (rackWithRemote ("long0001")["name"].toString(), juce::String::repeatedString ("x", 40) + "ab (other computer)");

    // Here both sides ended up with the same content, so there is nothing to keep apart: the rack
    // is marked clean and takes 60 as its base.
    ASSERT_TRUE (RackStore::applyUpdateConflict ("r-eqc-00001", 1, key, serverRack ("eqc00001", "Equal", 60)));
    EXPECT_TRUE (RackStore::isSynced (RackStore::get ("r-eqc-00001"), key));
    EXPECT_EQ ((int) RackStore::get ("r-eqc-00001")["base"], 60);

    ASSERT_TRUE (RackStore::forgetRemote ("r-lost-0001"));
    EXPECT_FALSE (RackStore::get ("r-lost-0001").hasProperty ("remote"));
    EXPECT_FALSE (RackStore::forgetRemote ("r-not-stored"));

    // The same remote has a tombstone under each account, and only the one of the given account
    // goes, taking the count from three to two.
    EXPECT_TRUE (RackStore::dropTombstone ("del00002", key));
    EXPECT_EQ (goneCount(), 2);
    // The service refused the delete because its rack had changed. The rack comes back as a clean
    // local one and its tombstone is dropped in the same step; left in place, it would ask for the
    // delete again.
    ASSERT_TRUE (RackStore::restoreDeleted ("del00001", key, serverRack ("del00001", "Came back", 70)));
    EXPECT_TRUE (RackStore::isSynced (rackWithRemote ("del00001"), key));
    EXPECT_EQ (goneCount(), 1);
    EXPECT_EQ (stored()["gone"][0]["account"].toString(), otherKey);
}

// The tombstone limit must not swallow a fresh removal. If it did, the service would not hear of
// the delete and its next list would bring the rack back.
TEST (RackSync, ARemovalBeyondTwoHundredTombstonesIsStillSentAndNotBroughtBack)
{
    useFreshAccount();
    juce::StringArray gone;
    for (int i = 0; i < RackStore::maxTombstones; ++i)
        gone.add (tombstone ("old" + juce::String (i).paddedLeft ('0', 5)));
    writeRacks ({ storedRack ("r-synced-01", linked ("lastone1", 4, false)) }, gone);

    ASSERT_EQ (RackStore::remove ("r-synced-01"), "");
    // One more than maxTombstones: the new tombstone is added and no older one is pushed out.
    EXPECT_EQ (goneCount(), 201);
    EXPECT_TRUE (ops (RackStore::pendingRequests (key)).contains ("delete:lastone1"));
    juce::Array<juce::var> list { serverRack ("lastone1") };
    // The list still names the rack because its delete has not been sent. The tombstone has to
    // block it even with the limit exceeded.
    RackStore::applyServerList (juce::var (list), false, key);
    EXPECT_EQ (racks().size(), 0);
}

// Racks past the reading limit take no part in syncing, but each write has to put them back as
// they were.
TEST (RackSync, RacksBeyondTheCapStayCarriedThroughSyncChanges)
{
    useFreshAccount();
    juce::StringArray stored200;
    // The first 200 are linked and clean. The last five are dirty and have a "note" key that the
    // store does not use, so finding it afterwards shows that the records were carried whole.
    for (int i = 0; i < 205; ++i)
        stored200.add (storedRack ("r" + juce::String (i).paddedLeft ('0', 10), i >= 200 ? R"(,"dirty":true,"note":"beyond")" : linked ("x" + juce::String (i).paddedLeft ('0', 6), 4, false)));
    writeRacks (stored200);

    // A full list that names none of them: the 200 in use go, the carried five stay as they were, unsent.
    EXPECT_EQ (RackStore::pendingRequests (key).size(), 0);
    juce::Array<juce::var> list { serverRack ("brandnew1") };
    ASSERT_TRUE (RackStore::applyServerList (juce::var (list), true, key));
    const auto file = racks();
    // Five is the exact count, so the 200 linked racks are gone and "brandnew1" was not added
    // beside the carried ones.
    ASSERT_EQ (file.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (file[i]["note"].toString(), "beyond");
}
