// The fine-tune save as the page calls it: into the edited session (edited.orvek and its manifest.json,
// under the work lock), as a library copy without one, and the session's refusals (a rebased version
// on its way, a lock another process holds) that write nothing. The edit the page has not saved yet:
// written when the window closes, kept when that fails and saved when the plug-in is open again; the
// edit-timing lines.
#include "Editor/EditorTestKit.h"
#include "Container/ContainerTestKit.h"
#include "Container/LocalLibrary.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Stores/StoreLibrary.h"
#include "Drafts/HoldWorkLockRole.h"
#include "Editor/EditTiming.h"
#include "Foundation/LogLines.h"

#include <regex>

using namespace ContainerTestKit;

namespace
{
// The tests here judge a command by its answer, the container, the files and the log, so events
// and page reports are dropped.
struct QuietSink : Bridge::Sink
{
    void emitEvent (const juce::String&, const juce::var&) override {}
    void pageReport (const juce::String&, const juce::String&) override {}
};

// Each test starts from ownFilterInEditedDraft or signIn, makes its own Bridge on the fixture's
// container and sends page commands through call(), which waits for the answer.
class FineTuneCommandsTest : public EditorTestKit::ServiceTest
{
protected:
    // The tone filter, built here, in the active slot, and a draft with its source that the window edits.
    juce::File ownFilterInEditedDraft()
    {
        signIn();
        // The built mark goes by the sha of the package bytes, so these must be the same bytes
        // that are loaded into the slot next.
        EXPECT_TRUE (Store::markBuilt (shaOf (toneFilterBytes()), ""));
        EXPECT_EQ (container->loadPackageBytes (toneFilterBytes(), true), "");
        const auto folder = Sessions::createNew ("effect");
        folder.getChildFile ("dsp.cpp").replaceWithText ("// dsp");
        folder.getChildFile ("manifest.json").replaceWithText (manifestNamed ("Tone Filter"));
        // Ties the slot to the draft. A save with its third argument true goes into this session's
        // folder, and a pending edit remembers this session's id.
        ContainerProbe::setEditedSession (*container, Sessions::idOf (folder));
        return folder;
    }

    // The tone filter's manifest.json as its package holds it, with another name.
    static juce::String manifestNamed (const juce::String& name)
    {
        // The stream below reads this block without copying it, so the block has to stay alive as
        // long as the stream and the zip.
        const auto bytes = toneFilterBytes();
        juce::MemoryInputStream input (bytes, false);
        juce::ZipFile zip (input);
        std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (zip.getIndexOfFileName ("manifest.json")));
        auto manifest = juce::JSON::parse (entry->readEntireStreamAsString());
        manifest.getDynamicObject()->setProperty ("name", name);
        // Written on one line, so the line breaks the first test finds in the saved manifest.json
        // come from the save and not from this text.
        return juce::JSON::toString (manifest, true);
    }

    // One line per file and folder with its path, size and time of change in milliseconds. Two
    // equal results mean that nothing below the folder was added, removed, resized or written
    // again in between.
    static juce::String tree (const juce::File& folder)
    {
        juce::StringArray lines;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            lines.add (entry.getFile().getRelativePathFrom (folder) + " " + juce::String (entry.getFile().getSize()) + " "
                       + juce::String (entry.getFile().getLastModificationTime().toMilliseconds()));
        // The order in which a folder is walked is not fixed, so the lines are sorted before they
        // are compared.
        lines.sort (false);
        return lines.joinIntoString ("\n");
    }

    // A member of the fixture, so it outlives the bridges in the test bodies, which are given a
    // reference to it.
    QuietSink sink;
};
}

// Walks one session through a refused, an idle and a real save, then through the refusal while a
// rebased version is due. The order matters: the last part compares against the state the real
// save left.
TEST_F (FineTuneCommandsTest, SavesIntoTheEditedSessionAndPlaysIt)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);

    EXPECT_EQ (call (bridge, "savePluginEdit"), juce::var ("missing manifest"));
    // This is the manifest the slot already plays, so the save stops before it writes a package.
    // An empty answer is kept for a save that was done.
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Tone Filter"), false, true }), juce::var ("nothing changed"));
    EXPECT_FALSE (folder.getChildFile ("edited.orvek").exists());

    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Night Filter"), false, true }), juce::var (""));
    const auto package = folder.getChildFile ("edited.orvek");
    ASSERT_TRUE (package.existsAsFile());
    // The slot must play the very bytes that lie in the session, so the sha is taken from the file
    // on disk and compared with the one in the slot.
    EXPECT_EQ (container->activePlugin()->sha, shaOf (TestSupport::readBinary (package)));
    EXPECT_EQ (container->activePlugin()->name, "Night Filter");
    EXPECT_EQ (container->infoText(), "saved: Night Filter");
    // Another name gives another package and so another sha. The fixture marked only the first one
    // as built, so this mark can only come from the save.
    EXPECT_TRUE (Store::builtSession (container->activePlugin()->sha));
    const auto manifest = folder.getChildFile ("manifest.json").loadFileAsString();
    EXPECT_EQ (juce::JSON::parse (manifest)["name"], juce::var ("Night Filter"));
    EXPECT_TRUE (manifest.contains ("\r\n"));
    // With each CR LF pair taken out, a line feed that is left would have stood alone, so this
    // proves that the file does not mix its line ends.
    EXPECT_FALSE (manifest.replace ("\r\n", "").containsChar ('\n'));
    FileLock work;
    // With a wait of 0 the lock is taken only if it is free at this moment, so a save that still
    // held it would fail here.
    EXPECT_TRUE (FileLock::acquire (work, Sessions::lockFile (folder, "work"), 0)) << "the work lock is released";
    // Given back at once, or the save further down would meet this lock and answer "busy" in place
    // of "newer".
    FileLock::release (work);

    // A rebased version of the draft on its way into the slot: nothing is saved over it.
    ASSERT_TRUE (Sessions::editMeta (folder, [] (juce::DynamicObject& meta) {
        meta.setProperty ("syncRebased", juce::String::repeatedString ("ab", 32));
        return true;
    }));
    // Taken after editMeta, which itself writes into the session, so that only a write by the
    // refused save could make a difference.
    const auto before = tree (folder);
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Later Filter"), false, true }),
               juce::var ("newer: a newer version is loading"));
    EXPECT_EQ (tree (folder), before);
    EXPECT_EQ (container->activePlugin()->name, "Night Filter");
}

// Three saves against one session: refused while another process holds the work lock, saved as a
// library copy while it is still held, and saved quietly into the session once it is free.
TEST_F (FineTuneCommandsTest, ABusySessionWritesNothingAndNoSessionMakesALibraryCopy)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);
    // The lock is held by a separate process, as it would be by another program working on the
    // project.
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (folder, "work").getFullPathName().toStdString() });
    // The helper prints this line when it has the lock. Without waiting for it, the save could run
    // first and succeed.
    ASSERT_EQ (holder.readLine(), "held");
    const auto before = tree (folder);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Busy Filter"), false, true }),
               juce::var ("This project is busy (it is building or syncing). Try again in a moment."));
    // The save does not give up at once but waits for the lock for a while, at least 1.4 seconds
    // here, so a short hold by another program does not fail it.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 1400.0);
    EXPECT_EQ (tree (folder), before);
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");

    // Not in the session (the lock is not asked for): a copy in the library, the session untouched.
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Copy Filter"), false, false }), juce::var (""));
    EXPECT_EQ (container->infoText(), "saved a copy: Copy Filter");
    const auto sha = container->activePlugin()->sha;
    EXPECT_TRUE (Store::isInLibrary (sha));
    EXPECT_TRUE (pluginsFolder().getChildFile (libraryFileName ("Copy Filter", sha)).existsAsFile());
    // The other process still has the lock here, which shows that a library copy neither needs the
    // lock nor touches the session.
    EXPECT_EQ (tree (folder), before);
    holder.kill();
    // The lock goes with the process that holds it, so the test waits for its end before it saves
    // again.
    holder.wait();

    // Quiet, once the lock is free: saved into the session, the status line stays.
    container->setInfoText ("kept");
    // The fourth argument makes the save quiet. The slot plays the library copy by now, yet the
    // window still edits the session, so the new name lands in the session's manifest.json.
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Quiet Filter"), false, true, true }), juce::var (""));
    EXPECT_EQ (container->infoText(), "kept");
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("manifest.json").loadFileAsString())["name"], juce::var ("Quiet Filter"));
    // The text is valid JSON but a list, so it is refused for its type and not for its syntax.
    EXPECT_EQ (call (bridge, "savePluginEdit", { "[1, 2]", false, true }), juce::var ("manifest must be an object"));
}

// The save has two results, the package and the project's manifest.json. When only the second
// fails, the answer has to say so, as an empty one would tell the page that all is saved.
TEST_F (FineTuneCommandsTest, AManifestThatCannotBeWrittenIsAnsweredNotHidden)
{
    const auto folder = ownFilterInEditedDraft();
    Bridge bridge (sink, *container);
    // A folder where the project's manifest.json belongs: the write over it fails.
    folder.getChildFile ("manifest.json").deleteFile();
    // Creating a file below that path makes manifest.json itself a folder, and the file inside
    // keeps it from being empty.
    ASSERT_TRUE (folder.getChildFile ("manifest.json").getChildFile ("held").create());
    EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Stuck Filter"), false, true }),
               juce::var ("Your edits are in the plugin, but its project's manifest.json could not be written. Save again."));
    EXPECT_TRUE (folder.getChildFile ("manifest.json").isDirectory());
    FileLock work;
    // The failing way out has to give the lock back as well, or each later save into this session
    // would be told that the project is busy.
    EXPECT_TRUE (FileLock::acquire (work, Sessions::lockFile (folder, "work"), 0)) << "the work lock is released";
}

namespace
{
// The log lines that tell how pending edits were written.
juce::StringArray editLines (const LogLines& log)
{
    // Other parts may log in between, so the lines are picked by the phrase they share and the
    // tests can count them or read them by index.
    juce::StringArray out;
    for (const auto& line : log.lines)
        if (line.contains ("fine-tune edits"))
            out.add (line);
    return out;
}

// Compares only the text and the sha. The session and the account the Bridge notes beside them are
// looked at in the tests that need them.
bool pendingIs (const Bridge& bridge, const juce::String& manifest, const juce::String& sha)
{
    return bridge.pendingEdit.manifest == manifest && bridge.pendingEdit.sha == sha;
}
}

// The page reports an edit with "editPending" before it saves it. A save clears the note, and a
// Bridge that goes away with a note still set writes it itself.
TEST_F (FineTuneCommandsTest, APendingEditIsWrittenWhenTheWindowClosesAndClearedBySaving)
{
    const auto folder = ownFilterInEditedDraft();
    const auto sha = container->activePlugin()->sha;
    // Made before the Bridge and outside its block, because the line looked for below is written
    // while the Bridge is being destroyed.
    LogLines log;
    {
        Bridge bridge (sink, *container);
        EXPECT_TRUE (call (bridge, "editPending", { manifestNamed ("Saved Filter"), true, sha }).isVoid());
        EXPECT_TRUE (pendingIs (bridge, manifestNamed ("Saved Filter"), sha));
        // The page sends only the text, a flag and the sha. The Bridge adds the session that is
        // edited at that moment, so a later switch cannot send the edit to the wrong project.
        EXPECT_EQ (bridge.pendingEdit.session, Sessions::idOf (folder));
        // A save of the page takes the pending edit with it.
        EXPECT_EQ (call (bridge, "savePluginEdit", { manifestNamed ("Saved Filter"), false, true }), juce::var (""));
        EXPECT_TRUE (bridge.pendingEdit.manifest.isEmpty());
        // The save above gave the slot a new sha, so the edit has to name that one. With the first
        // sha the closing window would refuse it because the plug-in changed since.
        EXPECT_TRUE (call (bridge, "editPending", { manifestNamed ("Closing Filter"), true, container->activePlugin()->sha }).isVoid());
    }
    EXPECT_EQ (container->activePlugin()->name, "Closing Filter");
    // The name is already the new one, but the status line is still that of the page's own save,
    // since nobody pressed save for this one.
    EXPECT_EQ (container->infoText(), "saved: Saved Filter") << "written quietly";
    const auto package = folder.getChildFile ("edited.orvek");
    EXPECT_EQ (container->activePlugin()->sha, shaOf (TestSupport::readBinary (package)));
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("manifest.json").loadFileAsString())["name"], juce::var ("Closing Filter"));
    EXPECT_EQ (editLines (log), juce::StringArray ("orvek: fine-tune edits not saved yet were written as the window closed: saved"));
    EXPECT_FALSE (KeptEdits::fileFor (Sessions::idOf (folder), sha).exists());
}

// Follows one edit through three windows: the first cannot save it and leaves a file, the second
// meets the same lock and leaves the file alone, the third saves it and removes the file.
TEST_F (FineTuneCommandsTest, AnEditMetByAnotherProgramsLockIsKeptAndSavedAtTheNextOpen)
{
    const auto folder = ownFilterInEditedDraft();
    const auto sid = Sessions::idOf (folder);
    const auto sha = container->activePlugin()->sha;
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (folder, "work").getFullPathName().toStdString() });
    ASSERT_EQ (holder.readLine(), "held");
    LogLines log;
    {
        Bridge bridge (sink, *container);
        // Only noted here. The attempt to save comes at the end of this block, when the Bridge is
        // destroyed while the lock is held.
        call (bridge, "editPending", { manifestNamed ("Kept Filter"), true, sha });
    }
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");
    EXPECT_FALSE (folder.getChildFile ("edited.orvek").exists());
    // A kept edit is filed under the pair of its session and the sha it was made on, so it is
    // found again only when both are open together.
    const auto kept = KeptEdits::fileFor (sid, sha);
    ASSERT_TRUE (kept.existsAsFile());
    // The kept file lies one folder below the account's own, so the edits of two accounts do not
    // mix.
    EXPECT_EQ (kept.getParentDirectory().getParentDirectory(), Account::folder());
    EXPECT_EQ (editLines (log), juce::StringArray ({
        "orvek: fine-tune edits not saved yet were written as the window closed: NOT saved (This project is busy (it is building or syncing). Try again in a moment.)",
        "orvek: the unsaved fine-tune edits are kept and saved when this plugin is open here again" }));

    // The next window, still busy: kept again. Once the other program is done: saved.
    {
        Bridge again (sink, *container);
        // The new Bridge takes up the kept edit without any page command. Its failed attempt adds
        // the third line, after the two from the closing window.
        EXPECT_TRUE (AccountTestKit::waitFor ([&] { return editLines (log).size() == 3; }));
        EXPECT_TRUE (kept.existsAsFile());
    }
    holder.kill();
    holder.wait();
    Bridge next (sink, *container);
    // The save comes some time after the Bridge is made, so the test waits for the new name before
    // it looks at the files.
    EXPECT_TRUE (AccountTestKit::waitFor ([&] { return container->activePlugin()->name == "Kept Filter"; }));
    EXPECT_FALSE (kept.exists());
    EXPECT_EQ (container->activePlugin()->sha, shaOf (TestSupport::readBinary (folder.getChildFile ("edited.orvek"))));
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("manifest.json").loadFileAsString())["name"], juce::var ("Kept Filter"));
    // The fourth line, after two from the first window and one from the second. Closing the second
    // window added none, as it had no pending edit of its own.
    EXPECT_EQ (editLines (log)[3], "orvek: fine-tune edits kept from before were written: saved");
}

// Here no window is closed or opened after the failure: the same Bridge has to try again by itself
// until the lock is free.
TEST_F (FineTuneCommandsTest, ABusyProjectIsTriedAgainWhileTheWindowLives)
{
    const auto folder = ownFilterInEditedDraft();
    const auto sha = container->activePlugin()->sha;
    Bridge bridge (sink, *container);
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (folder, "work").getFullPathName().toStdString() });
    ASSERT_EQ (holder.readLine(), "held");
    call (bridge, "editPending", { manifestNamed ("Reloaded Filter"), true, sha });
    // The text given here is the reason that ends up in the log line, after "written as".
    bridge.flushPendingEdit ("its page was reloaded");
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");
    holder.kill();
    holder.wait();
    // No command is sent between the end of the other process and this wait, so the new name can
    // only come from the Bridge's own repeated attempt.
    EXPECT_TRUE (AccountTestKit::waitFor ([&] { return container->activePlugin()->name == "Reloaded Filter"; }));
    EXPECT_FALSE (KeptEdits::fileFor (Sessions::idOf (folder), sha).exists());
}

// First the limits of what "editPending" accepts, then each reason a flush can fail, with what is
// kept after it. The later parts use the kept files the earlier ones leave, so their order counts.
TEST_F (FineTuneCommandsTest, PendingEditsThatCannotBeWrittenAreLoggedAndKeptWhereUseful)
{
    const auto folder = ownFilterInEditedDraft();
    const auto sid = Sessions::idOf (folder);
    const auto sha = container->activePlugin()->sha;
    const auto manifest = manifestNamed ("Pending Filter");
    Bridge bridge (sink, *container);

    // What "editPending" takes: a text of 1 to 262144 characters and a sha; anything else clears it.
    const auto longest = manifest + juce::String::repeatedString (" ", 262144 - manifest.length());
    // The three arguments in the order the page sends them, and whether an edit is pending
    // afterwards.
    struct Case { juce::var text, inBuild, sha; bool kept; };
    const Case cases[] = {
        { manifest, true, sha, true },
        { longest, true, sha, true },
        { longest + " ", true, sha, false },
        { "", true, sha, false },
        { manifest, true, sha.toUpperCase(), false },
        { manifest, true, sha.substring (1), false },
        { manifest, true, "../" + sha.substring (3), false },
        { manifest, true, juce::var(), false },
        { 42, true, sha, false },
        { juce::Array<juce::var> { manifest }, true, sha, false },
        { juce::var (new juce::DynamicObject()), true, sha, false },
        { manifest, true, juce::Array<juce::var> { sha }, false },
    };
    for (const auto& c : cases)
    {
        // A good edit is set before each case, so a refused one is seen to clear it. Starting from
        // empty, a call that was simply ignored would look the same.
        call (bridge, "editPending", { manifest, true, sha });
        ASSERT_TRUE (pendingIs (bridge, manifest, sha));
        call (bridge, "editPending", { c.text, c.inBuild, c.sha });
        EXPECT_EQ (bridge.pendingEdit.manifest.isNotEmpty(), c.kept) << juce::JSON::toString (c.text).substring (0, 40) << " " << juce::JSON::toString (c.sha);
    }
    call (bridge, "editPending", {});
    EXPECT_TRUE (bridge.pendingEdit.manifest.isEmpty());

    LogLines log;
    // Sets an edit, flushes it and gives back the log lines since the last clear. The note has to
    // be empty afterwards whatever the outcome, so one edit is not flushed twice.
    const auto flushWith = [&] (const juce::String& text, const juce::String& onSha, bool inBuild) {
        call (bridge, "editPending", { text, inBuild, onSha });
        bridge.flushPendingEdit ("the window closed");
        EXPECT_TRUE (bridge.pendingEdit.manifest.isEmpty());
        return editLines (log).joinIntoString ("\n");
    };
    // 64 hex digits, so "editPending" accepts it, but it is not the plug-in in the slot.
    const auto otherSha = juce::String::repeatedString ("0f", 32);
    // Not a manifest: logged, nothing kept.
    EXPECT_EQ (flushWith ("[1, 2]", sha, true), "orvek: fine-tune edits not saved yet were written as the window closed: NOT saved (not a manifest)");
    log.lines.clear();
    EXPECT_EQ (flushWith ("{\"name\":", sha, true), "orvek: fine-tune edits not saved yet were written as the window closed: NOT saved (not a manifest)");
    log.lines.clear();
    // A text that is not a manifest could not be saved later either, so no file is left for it.
    EXPECT_FALSE (KeptEdits::fileFor (sid, sha).exists());

    // The slot plays another plug-in now: kept for the one it was made on.
    EXPECT_TRUE (flushWith (manifest, otherSha, true).startsWith ("orvek: fine-tune edits not saved yet were written as the window closed: NOT saved (the plugin changed since)"));
    EXPECT_TRUE (KeptEdits::fileFor (sid, otherSha).existsAsFile());
    log.lines.clear();

    // The window edits another session now.
    const auto other = Sessions::createNew ("effect");
    // Noted while the first session is edited. The switch comes after it, so at the flush the
    // session in the note and the one in the window differ.
    call (bridge, "editPending", { manifest, true, sha });
    ContainerProbe::setEditedSession (*container, Sessions::idOf (other));
    bridge.flushPendingEdit ("its page was reloaded");
    EXPECT_TRUE (editLines (log)[0].endsWith ("its page was reloaded: NOT saved (Another plugin is open)"));
    // Kept under the session it was made in and not under the one that is open now. This file is
    // what offerKeptEdit takes up further down.
    EXPECT_TRUE (KeptEdits::fileFor (sid, sha).existsAsFile());
    EXPECT_FALSE (KeptEdits::fileFor (Sessions::idOf (other), sha).exists());
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");
    EXPECT_FALSE (folder.getChildFile ("edited.orvek").exists());
    EXPECT_FALSE (other.getChildFile ("edited.orvek").exists());

    // Made for another account than the resident one: neither saved nor kept here.
    log.lines.clear();
    ContainerProbe::setEditedSession (*container, sid);
    call (bridge, "editPending", { manifestNamed ("Their Filter"), true, sha });
    // The Bridge notes the resident account with each edit. Setting another id here makes the edit
    // look like one from before an account change.
    bridge.pendingEdit.account = "0a0b0c0d-0000-4000-8000-000000000002";
    bridge.flushPendingEdit ("the account changed");
    EXPECT_EQ (editLines (log), juce::StringArray ({ "orvek: fine-tune edits not saved yet were written as the account changed: NOT saved (signed out)",
                                                     "orvek: the unsaved fine-tune edits could not be kept either" }));
    EXPECT_EQ (container->activePlugin()->name, "Tone Filter");

    // Back in its own session, the kept edit is saved as soon as the window sees the pair again.
    ContainerProbe::setEditedSession (*container, sid);
    bridge.offerKeptEdit();
    // The name shows which edit was used: the one kept at the switch of sessions, and not "Their
    // Filter", which was made later but neither saved nor kept.
    EXPECT_EQ (container->activePlugin()->name, "Pending Filter");
    EXPECT_FALSE (KeptEdits::fileFor (sid, sha).exists());

    // A kept file another program left that does not read back, or names another pair, is not used.
    const auto playing = container->activePlugin()->sha;
    const auto stray = KeptEdits::fileFor (sid, playing);
    ASSERT_TRUE (stray.getParentDirectory().createDirectory());
    // Broken JSON, a list in place of an object, and a well-formed file whose sha is not the one
    // in its file name. The slot has to keep its plug-in each time.
    for (const auto& text : { juce::String ("{"), juce::String ("[]"), "{\"manifest\":\"{}\",\"sha\":\"" + otherSha + "\",\"session\":\"" + sid + "\",\"inSession\":true}" })
    {
        ASSERT_TRUE (stray.replaceWithText (text));
        bridge.offerKeptEdit();
        EXPECT_EQ (container->activePlugin()->sha, playing);
    }
    // The ids become part of a file name, so one that holds a path gives no file at all. The "../"
    // replaces three characters, so the length stays right and only the characters are wrong.
    EXPECT_EQ (KeptEdits::fileFor ("../" + sid.substring (3), sha), juce::File());
    EXPECT_EQ (KeptEdits::fileFor (sid, "../" + sha.substring (3)), juce::File());
}

TEST_F (FineTuneCommandsTest, AnAccountChangeWritesThePendingEditOrKeepsItForThatAccount)
{
    const auto folder = ownFilterInEditedDraft();
    const auto sid = Sessions::idOf (folder);
    const auto sha = container->activePlugin()->sha;
    // Read before the sign-out, because the kept file is looked for in the folder of the account
    // that made the edit.
    const auto accountFolder = Account::folder();
    Bridge bridge (sink, *container);
    LogLines log;
    call (bridge, "editPending", { manifestNamed ("Signed Out Filter"), true, sha });
    // The Bridge is still alive and nothing calls flushPendingEdit here, so the change of account
    // itself has to set off the flush.
    AccountTestKit::signOutHere();
    EXPECT_TRUE (bridge.pendingEdit.manifest.isEmpty());
    EXPECT_TRUE (editLines (log)[0].endsWith ("written as the account changed: NOT saved (signed out)"));
    // The path is put together by hand, which pins the place and name of a kept file: "Kept
    // edits", then the session id, a hyphen and the sha.
    EXPECT_TRUE (accountFolder.getChildFile ("Kept edits").getChildFile (sid + "-" + sha + ".json").existsAsFile())
        << editLines (log).joinIntoString ("\n");
    EXPECT_FALSE (folder.getChildFile ("edited.orvek").exists());
}

TEST_F (FineTuneCommandsTest, EditTimingWritesOnlyMarksOfTheEditPath)
{
    signIn();
    Bridge bridge (sink, *container);
    const auto file = EditTiming::logFile();
    EXPECT_EQ (file, appDataFolder().getChildFile ("Logs").getChildFile ("edit-timing.log"));
    file.deleteFile();
    // Reads the file anew at each use. The line end after the last entry is cut first, or it would
    // count as one more, empty line.
    const auto lines = [&] { return juce::StringArray::fromLines (file.loadFileAsString().trimEnd()); };

    EXPECT_TRUE (call (bridge, "editTiming", { "tune opened +42 ms" }).isVoid());
    ASSERT_EQ (lines().size(), 1);
    EXPECT_TRUE (lines()[0].endsWith ("  page tune opened +42 ms"));
    // The local time with milliseconds, two spaces, this process's milliseconds with one decimal.
    EXPECT_TRUE (std::regex_match (lines()[0].toStdString(),
                                   std::regex (R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S*  \d+\.\d ms  page tune opened \+42 ms$)")))
        << lines()[0];
    EXPECT_FALSE (file.loadFileAsString().contains ("\r"));

    // In turn: seven digits, no blank before "ms", no name, a line feed, a hyphen, a blank at the
    // end, a name of 160 letters, and three values that are not text.
    for (const auto& bad : { juce::var ("tune opened +4200000 ms"), juce::var ("tune opened +42ms"), juce::var ("+42 ms"),
                                 juce::var ("tune\nopened +42 ms"), juce::var ("tune-opened +42 ms"), juce::var ("tune opened +42 ms "),
                                 juce::var (juce::String::repeatedString ("a", 160) + " +42 ms"), juce::var (42), juce::var(),
                                 juce::var (juce::Array<juce::var> { "tune opened +42 ms" }) })
        call (bridge, "editTiming", { bad });
    call (bridge, "editTiming", {});
    EXPECT_EQ (lines().size(), 1);
    // Brackets are allowed in a name and six digits are still accepted, so the refused 4200000
    // above is one digit too long.
    call (bridge, "editTiming", { "edit pressed (again) +999999 ms" });
    EXPECT_TRUE (lines()[1].endsWith ("  page edit pressed (again) +999999 ms"));

    // A step of a stopwatch; a long text is cut and its line feeds go; a log past 256 KiB starts again.
    EditTiming timing ("native sessionLeave");
    timing.step ("left");
    // Each step gives the time since the one before it and, in brackets, the total of the
    // stopwatch.
    EXPECT_TRUE (std::regex_search (lines()[2].toStdString(), std::regex (R"(ms  native sessionLeave left \+\d+\.\d ms \(total \d+\.\d\)$)"))) << lines()[2];
    EditTiming::append ("two\nlines" + juce::String::repeatedString ("x", 400));
    // The text is cut to 300 characters: "two lines" has 9, with a space for the line feed, so 291
    // of the 400 letters remain.
    EXPECT_TRUE (lines()[3].endsWith ("two lines" + juce::String::repeatedString ("x", 291)));
    // These 262144 characters are 256 KiB by themselves, so with the lines already there the file
    // is past its limit and the next append starts it again.
    ASSERT_TRUE (file.appendText (juce::String::repeatedString ("y", 262144)));
    EditTiming::append ("fresh");
    EXPECT_EQ (lines().size(), 1);
    EXPECT_TRUE (lines()[0].endsWith ("  fresh"));
}
