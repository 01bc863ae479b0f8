/*
 * Checks how stored presets are matched with a service, without any network: requests are computed
 * from the files, and made-up answers and lists are applied to them. A test plants records or
 * saves presets, asks pendingRequests what is owed to an account, applies service data, then reads
 * the JSON files directly. A record's remote, account, base, dirty, rev and told fields decide the
 * outcome, so the helpers build and look up exactly those.
 */
#include "StoreTestKit.h"
#include "Stores/PresetStore.h"

#include <limits>

using namespace StoreTestKit;

namespace
{
    // The two keys differ only after the bar, so a record linked to one must never be treated as
    // belonging to the other.
    const juce::String key = "http://127.0.0.1:8|dev";
    const juce::String otherKey = "http://127.0.0.1:8|someone";
    const juce::String plugA = "tone-filter", plugB = "warm-delay";

    juce::var parse (const juce::String& json) { return juce::JSON::parse (json); }

    juce::String localId (int i) { return "u" + juce::String::toHexString (i).paddedLeft ('0', 16); }

    /** A stored record: live with the extra keys, or a tombstone when deleted is not 0. */
    juce::String record (int i, const juce::String& name, const juce::String& extra = {}, juce::int64 deleted = 0)
    {
        // A tombstone uses its deletion time as updated as well and ignores the name.
        if (deleted != 0)
            return R"({"id":")" + localId (i) + R"(","deleted":)" + juce::String (deleted) + R"(,"updated":)" + juce::String (deleted) + extra + "}";
        // The record number doubles as its updated time, which keeps the planted data predictable.
        return R"({"id":")" + localId (i) + R"(","name":")" + name + R"(","values":{"0":0.5,"1":0.25},"created":1,"updated":)"
             + juce::String (i) + extra + "}";
    }

    // Returns a fragment with a leading comma, to be passed as the extra of a record. The base is
    // the service's updated time that the record last matched.
    juce::String linked (const juce::String& remote, int base, bool dirty, const juce::String& account = key)
    {
        return R"(,"remote":")" + remote + R"(","account":")" + account + R"(","base":)" + juce::String (base)
             + R"(,"dirty":)" + (dirty ? "true" : "false") + R"(,"rev":1)";
    }

    void writeFile (const juce::String& plugin, const juce::StringArray& records)
    {
        const auto file = PresetStore::fileFor (plugin);
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (R"({"v":1,"plugin":")" + plugin + R"(","presets":[)" + records.joinIntoString (",") + "]}"));
    }

    juce::var records (const juce::String& plugin) { return parse (PresetStore::fileFor (plugin).loadFileAsString())["presets"]; }

    // The first match wins. Without a match the result is a void var, on which hasProperty is
    // false.
    juce::var byId (const juce::String& plugin, const juce::String& id)
    {
        const auto all = records (plugin);
        if (const auto* list = all.getArray())
            for (const auto& r : *list)
                if (r["id"].toString() == id)
                    return r;
        return {};
    }

    // Finds records the store added itself, whose local ids the test cannot know.
    juce::var byRemote (const juce::String& plugin, const juce::String& remote)
    {
        const auto all = records (plugin);
        if (const auto* list = all.getArray())
            for (const auto& r : *list)
                if (r["remote"].toString() == remote)
                    return r;
        return {};
    }

    // Builds a preset as the service sends it: the id here is the remote one, and the default
    // values equal those of a planted live record.
    juce::var servicePreset (const juce::String& id, const juce::String& plugin, const juce::String& name, int updated,
                             const juce::String& values = R"({"0":0.5,"1":0.25})")
    {
        return parse (R"({"id":")" + id + R"(","plugin":")" + plugin + R"(","name":")" + name + R"(","values":)" + values
                      + R"(,"created":1,"updated":)" + juce::String (updated) + "}");
    }

    // Shortens each request to op, plug-in and local id, so that the content and the order are
    // checked in one comparison.
    juce::StringArray ops (const juce::var& requests)
    {
        juce::StringArray found;
        for (const auto& r : *requests.getArray())
            found.add (r["op"].toString() + ":" + r["plugin"].toString() + ":" + r["id"].toString());
        return found;
    }
}

// Four of the eight records lead to a request. Left out are the told tombstone, the clean record
// and both records linked to the other account.
TEST (PresetSync, PendingRequestsCoverEveryPluginDeletesFirst)
{
    useFreshAccount();
    writeFile (plugB, { record (9, "New B", R"(,"dirty":true,"rev":1)"),
                        record (3, "", linked ("gonebbbb", 4, false) + R"(,"told":false)", 30),
                        record (4, "", linked ("toldbbbb", 4, false) + R"(,"told":true)", 5) });
    writeFile (plugA, { record (7, "Changed", linked ("changeda", 17, true)),
                        record (2, "Theirs", linked ("theirsaa", 4, true, otherKey)),
                        record (5, "", linked ("goneaaaa", 4, false, otherKey) + R"(,"told":false)", 10),
                        record (6, "", linked ("goneaaa2", 4, false) + R"(,"told":false)", 20),
                        record (8, "Clean", linked ("cleanaaa", 4, false)) });

    // Without an account key nothing is owed, even though unsent changes exist.
    EXPECT_EQ (PresetStore::pendingRequests ({}).size(), 0);
    const auto requests = PresetStore::pendingRequests (key);
    // Plug-in B was written first, yet both deletes come before the patch and the post, whichever
    // plug-in they belong to.
    EXPECT_EQ (ops (requests).joinIntoString (" "), "delete:" + plugA + ":" + localId (6) + " delete:" + plugB + ":" + localId (3)
                                                      + " patch:" + plugA + ":" + localId (7) + " post:" + plugB + ":" + localId (9));
    // A delete carries the tombstone's updated time, and a patch carries the base it was made
    // from.
    EXPECT_EQ ((int) requests[0]["updated"], 20);
    EXPECT_EQ ((int) requests[2]["base"], 17);
    // Only a post names the plug-in in its body; a patch addresses a preset the service already
    // has.
    EXPECT_FALSE (requests[2]["body"].hasProperty ("plugin"));
    EXPECT_EQ (requests[3]["body"]["plugin"].toString(), plugB);
    // The planted record has no idem, so its local id is used in its place.
    EXPECT_EQ (requests[3]["idem"].toString(), localId (9));
    EXPECT_EQ (requests[3]["body"]["values"]["1"], juce::var (0.25));
}

// One bad entry must not stop the others: unusable presets are skipped, and usable ones are
// trimmed to the same limits as local ones.
TEST (PresetSync, HostileServicePresetsAreSkippedOrCleaned)
{
    useFreshAccount();
    // The second record has a shape the store does not know and has to survive the merge.
    writeFile (plugA, { record (1, "Kept", linked ("keptaaaa", 4, false)), R"({"id":"future","shape":"new"})" });
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    auto withNan = servicePreset ("nanvalue", plugA, "Nan", 5);
    // JSON text cannot express NaN, so it is put into the parsed object afterwards.
    withNan["values"].getDynamicObject()->setProperty ("1", nan);
    juce::StringArray seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.add ("\"" + juce::String (i) + "\":0.5");

    juce::Array<juce::var> list {
        servicePreset ("abcde", plugA, "short id", 5),
        servicePreset (juce::String::repeatedString ("b", 41), plugA, "long id", 5),
        servicePreset ("Capital1", plugA, "capitals", 5),
        servicePreset ("noplugin", "", "no plugin", 5),
        servicePreset ("badplug1", "../x", "bad plugin", 5),
        servicePreset ("blankname", plugA, "   ", 5),
        parse (R"({"id":"removed1","removed":true})"),
        juce::var (12),
        servicePreset ("longname", plugA, juce::String::repeatedString ("n", 61), 5),
        servicePreset ("manyvals", plugA, "Many", 5, "{" + seventeen.joinIntoString (",") + "}"),
        withNan,
    };
    ASSERT_TRUE (PresetStore::applyServerList (juce::var (list), false, key));
    const auto file = records (plugA);
    // Of the eleven entries only the last three are added. Together with the planted two that
    // makes five, the unknown record coming last.
    ASSERT_EQ (file.size(), 5);
    EXPECT_EQ (file[0]["name"].toString(), "Kept");
    // 61 characters are cut to 60, and below, 17 values to 16.
    EXPECT_EQ (file[1]["name"].toString().length(), 60);
    EXPECT_EQ (file[2]["values"].getDynamicObject()->getProperties().size(), 16);
    EXPECT_EQ (file[3]["remote"].toString(), "nanvalue");
    // Only the NaN value is dropped; the preset itself is kept.
    EXPECT_FALSE (file[3]["values"].hasProperty ("1"));
    EXPECT_EQ (file[4]["shape"].toString(), "new");  // carried as it was
    EXPECT_FALSE (PresetStore::fileFor ("../x").exists());
}

// The list is applied as complete, so a linked preset that it does not mention counts as removed
// by the service. Each planted record stands for one case of the merge.
TEST (PresetSync, ListsMergeLinkAndSettleRemovals)
{
    useFreshAccount();
    writeFile (plugA, { record (1, "Old", linked ("cleanold", 4, false)),
                        record (2, "Mine", linked ("dirtyold", 4, true)),
                        record (3, "Gone clean", linked ("gonecln1", 4, false)),
                        record (4, "Gone dirty", linked ("gonedrt1", 4, true)),
                        record (5, "Warm Pad", R"(,"dirty":true,"rev":1)"),
                        record (6, "", linked ("stillgon", 4, false) + R"(,"told":false)", 9),
                        record (7, "Theirs", linked ("theirsaa", 4, false, otherKey)) });
    writeFile (plugB, { record (8, "B one", linked ("bremoved", 4, false)) });

    juce::Array<juce::var> list {
        servicePreset ("cleanold", plugA, "New name", 9),
        servicePreset ("dirtyold", plugA, "Service", 9),
        servicePreset ("stillgon", plugA, "Back?", 9),
        servicePreset ("warmpad1", plugA, "Warm Pad", 9, R"({"0":0.5000000001,"1":0.25})"),
        servicePreset ("brandnew", "fresh-plug", "Fresh", 9),
        parse (R"({"id":"bremoved","removed":true})"),
    };
    ASSERT_TRUE (PresetStore::applyServerList (juce::var (list), true, key));

    // A clean record takes the service's name and its updated time as the new base; a dirty one
    // keeps the local edit.
    EXPECT_EQ (byRemote (plugA, "cleanold")["name"].toString(), "New name");
    EXPECT_EQ ((int) byRemote (plugA, "cleanold")["base"], 9);
    EXPECT_EQ (byRemote (plugA, "dirtyold")["name"].toString(), "Mine");
    // Missing from a complete list and unedited: deleted here too, and already told because the
    // service dropped it first.
    EXPECT_TRUE (byId (plugA, localId (3)).hasProperty ("deleted"));
    EXPECT_TRUE ((bool) byId (plugA, localId (3))["told"]);
    // Missing but edited: the edit is kept by unlinking the record, and a new 26-character idem
    // replaces the 17-character local id as its fallback.
    EXPECT_FALSE (byId (plugA, localId (4)).hasProperty ("remote"));
    EXPECT_EQ (byId (plugA, localId (4))["idem"].toString().length(), 26);
    // The values differ by 1e-10.
    EXPECT_EQ (byId (plugA, localId (5))["remote"].toString(), "warmpad1");  // same within 1e-9: linked, not added
    EXPECT_FALSE ((bool) byId (plugA, localId (5))["dirty"]);
    EXPECT_FALSE ((bool) byId (plugA, localId (6))["told"]);                  // its delete is still owed
    // The other account's preset is missing from the list as well, but the list says nothing about
    // that account.
    EXPECT_EQ (byId (plugA, localId (7))["name"].toString(), "Theirs");
    // Seven as before: the list added no second copy for the pending delete or the matched Warm
    // Pad.
    EXPECT_EQ (records (plugA).size(), 7);
    EXPECT_TRUE (byId (plugB, localId (8)).hasProperty ("deleted"));
    // A preset for a plug-in without a file here gets a new file.
    EXPECT_EQ (byRemote ("fresh-plug", "brandnew")["name"].toString(), "Fresh");

    const auto stamp = PresetStore::folderStamp();
    // Applying the same list again must report no change and write nothing, or every sync would
    // move the stamp.
    EXPECT_FALSE (PresetStore::applyServerList (juce::var (list), true, key));
    EXPECT_EQ (PresetStore::folderStamp(), stamp);

    // A partial list leaves the unnamed alone; another account's key touches nothing of ours.
    juce::Array<juce::var> partial { servicePreset ("other123", plugA, "Other", 3) };
    ASSERT_TRUE (PresetStore::applyServerList (juce::var (partial), false, key));
    EXPECT_EQ (byRemote (plugA, "cleanold")["name"].toString(), "New name");
    EXPECT_FALSE (PresetStore::applyServerList (juce::var (juce::Array<juce::var>()), false, otherKey));
    EXPECT_FALSE (PresetStore::applyServerList (juce::var (list), true, {}));
}

// Answers carry the rev that was sent. If the record has moved on since, the answer may link it
// but must not mark the newer edit as sent.
TEST (PresetSync, AnswersFollowWhatHappenedMeanwhile)
{
    useFreshAccount();
    juce::String edited, deleted, conflict;
    ASSERT_EQ (PresetStore::save (plugA, edited, "Edited", parse (R"({"0":0.1})")), "");
    ASSERT_EQ (PresetStore::save (plugA, deleted, "Deleted", parse (R"({"0":0.2})")), "");
    ASSERT_EQ (PresetStore::save (plugA, conflict, "Warm Pad", parse (R"({"0":0.3})")), "");
    ASSERT_EQ (PresetStore::pendingRequests (key).size(), 3);

    // Meanwhile: edited again, deleted, and a list brings the edited one's service copy in as a clean copy.
    ASSERT_EQ (PresetStore::save (plugA, edited, "Edited", parse (R"({"0":0.9})")), "");
    ASSERT_EQ (PresetStore::remove (plugA, deleted), "");
    juce::Array<juce::var> list { servicePreset ("editedaa", plugA, "Edited", 40, R"({"0":0.1})") };
    // The local values are now 0.9 against the service's 0.1, so the entry does not match and is
    // added as a fourth record.
    ASSERT_TRUE (PresetStore::applyServerList (juce::var (list), false, key));

    // Rev 1 is out of date, so the record is linked but stays dirty, and the clean copy holding
    // the same remote is dropped so that only one record owns it.
    PresetStore::applyCreated (plugA, edited, 1, key, servicePreset ("editedaa", plugA, "Edited", 40));
    // The preset was deleted before its creation was answered. Its tombstone now learns the remote
    // id, and so a delete becomes owed.
    PresetStore::applyCreated (plugA, deleted, 1, key, servicePreset ("deletedd", plugA, "Deleted", 41));
    PresetStore::applyCreated (plugA, conflict, 1, key, servicePreset ("conflict", plugA, "Warm Pad", 42));
    // An answer with a malformed id is ignored; the earlier link to the valid one stays.
    PresetStore::applyCreated (plugA, conflict, 1, key, servicePreset ("NOPE", plugA, "Warm Pad", 42));
    EXPECT_EQ (records (plugA).size(), 3);  // the clean copy went
    EXPECT_TRUE ((bool) byId (plugA, edited)["dirty"]);
    EXPECT_EQ (byId (plugA, deleted)["remote"].toString(), "deletedd");
    // The conflict preset is absent because its rev was still 1 when the answer came, which left
    // it clean.
    EXPECT_EQ (ops (PresetStore::pendingRequests (key)).joinIntoString (" "), "delete:" + plugA + ":" + deleted + " patch:" + plugA + ":" + edited);

    // Rev 2 is the current one, so this time the record becomes clean and takes 50 as its base.
    PresetStore::applyUpdated (plugA, edited, 2, servicePreset ("editedaa", plugA, "Edited", 50));
    EXPECT_FALSE ((bool) byId (plugA, edited)["dirty"]);
    EXPECT_EQ ((int) byId (plugA, edited)["base"], 50);

    // Both versions are kept: the local one loses its link, and the service's one becomes a
    // separate record that keeps the remote.
    PresetStore::applyUpdateConflict (plugA, conflict, 1, key, servicePreset ("conflict", plugA, "Warm Pad", 60, R"({"0":0.7})"));
    EXPECT_FALSE (byId (plugA, conflict).hasProperty ("remote"));
    const auto theirs = byRemote (plugA, "conflict");
    EXPECT_EQ (theirs["name"].toString(), "Warm Pad (other computer)");
    // The added suffix is a local change to the name that the service does not have yet.
    EXPECT_TRUE ((bool) theirs["dirty"]);
    EXPECT_EQ ((int) theirs["rev"], 1);

    // Looks the tombstone up by remote id, unlike the calls below, which take the local id. The
    // record stays and is only marked told.
    PresetStore::dropTombstone (plugA, "deletedd", key);
    EXPECT_TRUE ((bool) byId (plugA, deleted)["told"]);
    // Unlinks the preset but keeps it alive, whereas dropRemoved turns it into a tombstone.
    PresetStore::forgetRemote (plugA, edited);
    EXPECT_FALSE (byId (plugA, edited).hasProperty ("remote"));
    PresetStore::dropRemoved (plugA, edited);
    EXPECT_TRUE (byId (plugA, edited).hasProperty ("deleted"));
    EXPECT_FALSE (byId (plugA, edited).hasProperty ("remote"));
}

// The deleted record is not revived: its tombstone gives up the remote and counts as told, and the
// service's version comes in as a new clean record that owns the link.
TEST (PresetSync, RefusedDeletionBringsTheServiceVersionBack)
{
    useFreshAccount();
    // The deletion time is the present because the tombstone becomes told, and a told one with an
    // old time would expire and spoil the count of two.
    writeFile (plugA, { record (1, "", linked ("deleteme", 4, false) + R"(,"told":false)", juce::Time::currentTimeMillis()) });
    PresetStore::restoreDeleted (plugA, "deleteme", key, servicePreset ("deleteme", plugA, "Changed there", 30));
    const auto file = records (plugA);
    ASSERT_EQ (file.size(), 2);
    EXPECT_TRUE ((bool) file[0]["told"]);
    EXPECT_FALSE (file[0].hasProperty ("remote"));
    EXPECT_EQ (file[1]["name"].toString(), "Changed there");
    EXPECT_EQ (file[1]["remote"].toString(), "deleteme");
    EXPECT_FALSE ((bool) file[1]["dirty"]);
    // With the tombstone told and the new record clean, the refused delete is not sent again.
    EXPECT_EQ (PresetStore::pendingRequests (key).size(), 0);
}
