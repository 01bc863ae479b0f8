// Putting fine-tune edits back onto a newer version: the three-way merge of the manifest parts (a table
// of edits against a base), and the rebase end to end against the local service (a renamed control, a
// moved knob and a screen edit come back on the newer package; a removed control is listed; a build
// that takes the work lock keeps the newer version and puts the person's manifest.json back).
#include "DraftSyncFixture.h"

#include "Drafts/FineTuneMerge.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

namespace
{
juce::var json (const char* text) { return OutsideJson::parse (juce::String (text)); }
// One-line text is what the tests compare, because juce::var compares objects by identity and not
// by content. The order of the properties therefore counts too.
juce::String line (const juce::var& v) { return juce::JSON::toString (v, true, 15); }

/** The example package with its manifest changed by the edit. */
juce::MemoryBlock packageWith (const std::function<void (juce::DynamicObject&)>& edit, juce::var* manifestOut = nullptr)
{
    juce::String error;
    const auto package = PackageReader::readPackage (toneFilterBytes(), error);
    EXPECT_NE (package, nullptr) << error;
    auto manifest = OutsideJson::parse (package->manifestJson);
    edit (*manifest.getDynamicObject());
    const auto bytes = PackageWriter::writePackage (*package, manifest, false, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    // The manifest handed out is read back from the written bytes, so it is what the package holds
    // after writing, not the tree the edit changed.
    if (manifestOut != nullptr)
    {
        const auto back = PackageReader::readPackage (bytes, error);
        *manifestOut = OutsideJson::parse (back->manifestJson);
    }
    return bytes;
}

// Needs params to be an array, as getArray gives null for anything else. Builds a new array and
// leaves the given one as it was; an entry without an id reads as id 0.
juce::var paramsWithout (const juce::var& params, int id)
{
    juce::Array<juce::var> out;
    for (const auto& p : *params.getArray())
        if ((int) p["id"] != id)
            out.add (p);
    return out;
}
}

TEST (FineTuneMerge, EditsComeBackWhereTheyStillFit)
{
    // Against this base, mine changes the name, uiedit t, knob 0, the labels of control 0 and the
    // names of controls 1 and 2. The newer version changes uiedit u, gives control 0 a third
    // choice and drops control 2. Two edits therefore collide: the labels changed on both sides,
    // and the renamed control 2 is gone.
    const auto base = json (R"({"name":"A","uiedit":{"t":1,"u":1},"layout":{"knobs":{"0":{"x":1},"1":{"x":1}}},
        "params":[{"id":0,"name":"Type","labels":["a","b"]},{"id":1,"name":"Cut"},{"id":2,"name":"Res"}]})");
    const auto mine = json (R"({"name":"Mine","uiedit":{"t":2,"u":1},"layout":{"knobs":{"0":{"x":5},"1":{"x":1}}},
        "params":[{"id":0,"name":"Type","labels":["x","y"]},{"id":1,"name":"Bright"},{"id":2,"name":"Q"}]})");
    const auto newer = json (R"({"name":"A","uiedit":{"t":1,"u":9},"layout":{"knobs":{"0":{"x":1},"1":{"x":1}}},
        "params":[{"id":0,"name":"Type","labels":["a","b","c"]},{"id":1,"name":"Cut"}]})");
    juce::StringArray notApplied;
    const auto merged = reapplyFineTune (base, mine, newer, notApplied);
    EXPECT_EQ (merged["name"].toString(), "Mine");
    // t is 2 because mine moved it off 1; u is 9 because mine still has the base's 1, which counts
    // as no edit.
    EXPECT_EQ (line (merged["uiedit"]), line (json (R"({"t":2,"u":9})")));  // key by key
    EXPECT_EQ (line (merged["layout"]["knobs"]), line (json (R"({"0":{"x":5},"1":{"x":1}})")));
    EXPECT_EQ (merged["params"][1]["name"].toString(), "Bright");
    // Mine has two labels and the newer version three, so the newer list stays whole instead of
    // being mixed.
    EXPECT_EQ (line (merged["params"][0]["labels"]), line (json (R"(["a","b","c"])")));
    // The second note says Q, the person's own name, as the newer version has no entry for control
    // 2. Comparing the arrays also fixes the order of the notes.
    EXPECT_EQ (notApplied, juce::StringArray ({ "your choice names for Type: its choices changed", "your name for Q: that control is gone" }));

    // A knob placed by hand for a control that went: dropped and listed; one not moved: dropped silently.
    const auto gone = reapplyFineTune (base, json (R"({"layout":{"knobs":{"0":{"x":1},"1":{"x":7}}},"params":[{"id":1,"name":"Cut"}]})"),
                                       json (R"({"layout":{"knobs":{"0":{"x":1},"1":{"x":1}}},"params":[]})"), notApplied = {});
    // With params empty, both knobs lose their control. Knob 0 still has the base's x of 1, so no
    // edit is lost with it; knob 1 went from 1 to 7, so it is listed.
    EXPECT_EQ (line (gone["layout"]["knobs"]), "{}");
    EXPECT_EQ (notApplied, juce::StringArray ({ "where you put Cut: that control is gone" }));

    // Without a base: control names carried, the plug-in name not, nothing listed.
    const auto noBase = reapplyFineTune ({}, mine, newer, notApplied = {});
    EXPECT_EQ (noBase["name"].toString(), "A");
    EXPECT_EQ (noBase["params"][1]["name"].toString(), "Bright");
    // Control 2 is gone here too, but without a base its name Q is not reported as lost.
    EXPECT_TRUE (notApplied.isEmpty());

    // Deleted here: gone from the result; nothing changed here: the newer version as it is.
    EXPECT_FALSE (reapplyFineTune (base, json (R"({"params":[]})"), newer, notApplied).hasProperty ("uiedit"));
    EXPECT_EQ (line (reapplyFineTune (base, base, newer, notApplied)), line (newer));
    // Not objects: the newer version (a copy).
    EXPECT_EQ (line (reapplyFineTune (base, json ("[1]"), newer, notApplied)), line (newer));
    // Plain values have no keys to merge by: where both sides differ from the first argument, the
    // second one wins.
    EXPECT_EQ (line (mergeEdits (juce::var (1), juce::var (2), juce::var (3))), "2");
}

TEST (FineTuneMerge, DeepAndHugeManifestsMergeWithoutHarm)
{
    // Wraps the 1 in 150 objects, so a merge that goes down key by key has 150 levels to walk.
    juce::var d (1);
    for (int i = 0; i < 150; ++i)
        d = OutsideJson::objectOf ({ { "a", d } });
    juce::StringArray notApplied;
    // The base has no uiedit, so the deep tree comes in as an addition. The newer params is a
    // string where an array is expected, and the merge has to get past that.
    const auto merged = reapplyFineTune (json ("{}"), OutsideJson::objectOf ({ { "uiedit", d } }), json ("{\"params\":\"no\"}"), notApplied);
    EXPECT_TRUE (merged["uiedit"].isObject());
    juce::Array<juce::var> params;
    // Ids 0 to 4999 are in the base and in mine while the newer version has no controls, so 5000
    // entries find no partner.
    for (int i = 0; i < 5000; ++i)
        params.add (OutsideJson::objectOf ({ { "id", i }, { "name", "p" + juce::String (i) } }));
    const auto big = OutsideJson::objectOf ({ { "params", params } });
    EXPECT_EQ (reapplyFineTune (big, big, json ("{\"params\":[]}"), notApplied).size(), 0);
}

ORVEK_TEST_ROLE (takeWorkLockAfter)
{
    // argv: lock file, trigger file, trigger text. Once the trigger file holds the text, takes the lock
    // as soon as it is free and holds it until killed.
    const juce::File trigger (argv.at (1));
    // The parent reads this line before it starts the rebase, so the child is known to be running.
    // Without the flush the text could stay in the buffer of the pipe.
    std::printf ("waiting\n");
    std::fflush (stdout);
    // A trigger file that does not exist yet reads as empty text, so the loop simply goes on.
    while (! trigger.loadFileAsString().contains (juce::String (argv.at (2))))
        juce::Thread::sleep (1);
    FileLock lock;
    // There is no sleep between tries, because the lock may be free just for a moment between two
    // steps of the other process.
    while (! FileLock::acquire (lock, juce::File (argv.at (0)), 0)) {}
    // The lock object stays in scope here, so the lock is held as long as the process lives.
    for (;;)
        juce::Thread::sleep (1000);
}

namespace
{
// Two sides of one draft: `other` plays the second computer and stores revisions through the
// service, `folder` is the session opened here. SetUp leaves both at the first revision. A test
// then edits folder, stores another revision to make a conflict, and resolves it with rebase().
class DraftRebase : public DraftSync
{
protected:
    /** A stored revision made from the other computer's project with this package. */
    void storeRevision (const juce::MemoryBlock& package, const juce::String& dsp, bool viaConnector)
    {
        // Overwrites the files of the last call, so `other` holds the newest revision. The session
        // in folder is not touched, which is what leaves it behind the service.
        putBytes (other.getChildFile ("edited.orvek"), package);
        put (other.getChildFile ("dsp.cpp"), dsp);
        ASSERT_GT (service.changeWorkingCopy (number, other, OutsideJson::objectOf ({ { "title", "Rebased" } }), "orvek on Studio", viaConnector), 0);
    }

    juce::var rebase()
    {
        // The session is named by its id, so folder must have been set by SetUp.
        return replyOf ([&] (auto r) { syncer->queueResolveConflict (Sessions::idOf (folder), "rebase", r); });
    }

    void SetUp() override
    {
        DraftSync::SetUp();
        // The order matters: storeRevision needs the folder and the draft's number, and the draft
        // needs a stored revision before it can be opened here.
        other = TestSupport::makeTempDir ("other");
        number = service.addWorkingCopy ("p_rebase", "Rebased");
        // The first revision places knobs 1 and 2 and titles the screen, so editByHand has
        // something to move and to change.
        storeRevision (packageWith ([] (juce::DynamicObject& m) {
            m.setProperty ("layout", json (R"({"knobs":{"1":{"x":10,"y":10},"2":{"x":20,"y":10}}})"));
            m.setProperty ("uiedit", json (R"({"title":"theirs"})"));
        }, &pulledManifest), "// one", false);
        const auto opened = replyOf ([&] (auto r) { syncer->queueOpenDraft (number, r); });
        ASSERT_TRUE ((bool) opened["ok"]) << juce::JSON::toString (opened);
        folder = Sessions::folderOf (opened["id"].toString());
    }

    /** The person's fine-tune edits in manifest.json: control 1 renamed, knob 2 moved, the screen
        edited and control 3 renamed. */
    juce::String editByHand()
    {
        // A plain copy of a juce::var shares its object, so without the clone the edits below
        // would also change pulledManifest.
        auto mine = pulledManifest.clone();
        mine.getDynamicObject()->setProperty ("uiedit", json (R"({"title":"mine"})"));
        // The index operators lead to the nested object itself, so this changes mine in place.
        mine["layout"]["knobs"].getDynamicObject()->setProperty ("2", json (R"({"x":50,"y":60})"));
        for (auto& p : *mine["params"].getArray())
        {
            if ((int) p["id"] == 1)
                p.getDynamicObject()->setProperty ("name", "Brightness");
            if ((int) p["id"] == 3)
                p.getDynamicObject()->setProperty ("name", "Volume");
        }
        // The text is returned so a test can check that exactly this manifest came back. No
        // package is built here: the edits are in manifest.json alone.
        const auto text = juce::JSON::toString (mine);
        put (folder.getChildFile ("manifest.json"), text);
        return text;
    }

    juce::File other, folder;
    // The first revision's manifest as read back from its package; the hand edits start from a
    // copy of it.
    juce::var pulledManifest;
    int number = 0;
};
}

TEST_F (DraftRebase, HandEditsComeBackOnTheNewerVersionAndAGoneControlIsListed)
{
    editByHand();
    // The newer version: control 3 removed, another summary, new sources.
    storeRevision (packageWith ([] (juce::DynamicObject& m) {
        // This layout still places knob 3 although control 3 is taken out below, so the merge has
        // to drop that place as well.
        m.setProperty ("layout", json (R"({"knobs":{"1":{"x":10,"y":10},"2":{"x":20,"y":10},"3":{"x":1,"y":1}}})"));
        m.setProperty ("uiedit", json (R"({"title":"theirs"})"));
        m.setProperty ("summary", "newer");
        m.setProperty ("params", paramsWithout (m.getProperty ("params"), 3));
        m.setProperty ("presets", juce::Array<juce::var>());
    }), "// two by the agent", true);

    const auto answer = rebase();
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    EXPECT_TRUE ((bool) answer["rebased"]);
    EXPECT_FALSE (answer.hasProperty ("error"));
    // Of the four edits, the name of control 1, the place of knob 2 and the screen title still
    // fit. The name of control 3 has nowhere to go.
    ASSERT_EQ (answer["notApplied"].size(), 1);
    EXPECT_EQ (answer["notApplied"][0].toString(), "your name for Volume: that control is gone");
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// two by the agent");

    // edited.orvek is the newest build, carries the edits, and manifest.json matches it.
    const auto edited = folder.getChildFile ("edited.orvek");
    EXPECT_EQ (Sessions::newestPackage (folder), edited);
    const auto built = newestBuiltManifest (folder);
    const auto onDisk = OutsideJson::parse (folder.getChildFile ("manifest.json").loadFileAsString());
    // The package and the file on disk go through the same checks, so a difference between the two
    // shows up.
    for (const auto& m : { built, onDisk })
    {
        EXPECT_EQ (m["summary"].toString(), "newer");
        EXPECT_EQ (m["uiedit"]["title"].toString(), "mine");
        EXPECT_EQ (line (m["layout"]["knobs"]["2"]), line (json (R"({"x":50,"y":60})")));
        EXPECT_FALSE (m["layout"]["knobs"].hasProperty ("3"));
        EXPECT_EQ (m["params"][1]["name"].toString(), "Brightness");
        EXPECT_EQ (m["params"].size(), 3);
    }
    // juce::JSON::toString ends its lines with CR LF, so a manifest written on one line would fail
    // here.
    EXPECT_TRUE (folder.getChildFile ("manifest.json").loadFileAsString().contains ("\r\n"));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (edited.loadFileAsData (bytes));
    // The meta keeps the SHA-256 of the rebased package; it is computed here from the bytes on
    // disk.
    EXPECT_EQ (meta (folder)["syncRebased"].toString(), Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
    const auto log = meta (folder)["log"];
    // The two reads below count back from the end of the log, so it must hold two entries at
    // least.
    ASSERT_GE (log.size(), 2);
    EXPECT_EQ (log[log.size() - 2]["text"].toString(), "The newer version is here, with your fine-tune edits on top.");
    EXPECT_EQ (log[log.size() - 1]["text"].toString(), "not put back: your name for Volume: that control is gone");
    EXPECT_EQ (syncer->takeConnectorLoads(), juce::StringArray (Sessions::idOf (folder)));
    // The backup holds the person's manifest from before.
    EXPECT_TRUE (folder.getChildFile (".backup/manifest.json").loadFileAsString().contains ("Volume"));
}

TEST_F (DraftRebase, ABuildTakingTheWorkLockKeepsTheNewerVersionAndPutsMyManifestBack)
{
    const auto mine = editByHand();
    storeRevision (packageWith ([] (juce::DynamicObject& m) { m.setProperty ("summary", "newer"); }), "// two", true);
    // The child waits until dsp.cpp holds the newer source and then grabs the work lock. The pull
    // has written its files by then, but the build that would carry the edits cannot start.
    auto child = TestSupport::spawnRole ("takeWorkLockAfter", { Sessions::lockFile (folder, "work").getFullPathName().toStdString(),
                                                               folder.getChildFile ("dsp.cpp").getFullPathName().toStdString(), "// two" });
    ASSERT_EQ (child.readLine(), "waiting");
    const auto started = juce::Time::getMillisecondCounter();
    const auto answer = rebase();
    // The child is killed before the checks, since a failing ASSERT leaves the test at once and
    // would leave it running with the lock.
    child.kill();
    child.wait();
    // ok tells that the newer version came in; the error beside it is about the edits.
    ASSERT_TRUE ((bool) answer["ok"]) << juce::JSON::toString (answer);
    EXPECT_EQ (answer["error"].toString(), "a build is running in this project");
    // The rebase does not give up at the first refusal of the lock: its answer takes 3 seconds or
    // more.
    EXPECT_GE (juce::Time::getMillisecondCounter() - started, 3000u);
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// two");
    EXPECT_EQ (newestBuiltManifest (folder)["summary"].toString(), "newer");
    EXPECT_EQ (folder.getChildFile ("manifest.json").loadFileAsString(), mine);
    const auto log = meta (folder)["log"];
    EXPECT_EQ (log[log.size() - 1]["text"].toString(),
               "The newer version is here. Your fine-tune edits could not be put back: a build is running in this project");
}

TEST_F (DraftRebase, AFailedPullPutsTheBackedUpFilesBack)
{
    const auto mine = editByHand();
    // A second changed file shows that more than the manifest is put back.
    put (folder.getChildFile ("dsp.cpp"), "// mine");
    // The newest revision is not a zip archive, so the pull cannot unpack it.
    service.reviseWorkingCopy (number, "not a zip", "orvek on Studio", true);
    const auto answer = rebase();
    EXPECT_FALSE ((bool) answer["ok"]);
    EXPECT_EQ (folder.getChildFile ("manifest.json").loadFileAsString(), mine);
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// mine");
}

TEST_F (DraftRebase, AConnectorConflictRebasesOnItsOwnAndKeepsWhatWasHereAsALocalCopy)
{
    editByHand();
    putBytes (folder.getChildFile ("assets/new.wav"), makeWav (1000, 99));
    storeRevision (packageWith ([] (juce::DynamicObject& m) { m.setProperty ("summary", "newer"); }), "// two", true);
    // No rebase is asked for here: noting the change is enough to start it.
    noteChange (folder);
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "// two");
    EXPECT_EQ (newestBuiltManifest (folder)["uiedit"]["title"].toString(), "mine");
    // What was here, the new asset included, is a local-only session.
    juce::File kept;
    // The session that is not folder is the copy; kept stays an empty File if there is none, which
    // the ASSERT catches.
    for (const auto& [f, m] : Sessions::listAll())
        if (f != folder)
            kept = f;
    ASSERT_NE (kept, juce::File());
    EXPECT_TRUE (kept.getChildFile ("assets/new.wav").existsAsFile());
    EXPECT_EQ (meta (kept)["title"].toString(), "Rebased (this computer)");
    // Without serverDraft the copy is not tied to the draft in the service.
    EXPECT_FALSE (meta (kept).hasProperty ("serverDraft"));
}
