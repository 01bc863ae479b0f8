// A draft's asset files and its manifest kept in step: the plug-in folder, the listing and its cache,
// renames and removals under the work lock (busy, a manifest that cannot be written, the trash), the
// notes for the AI (read back by sqlite3 from the session meta) and safe file names.
#include "DraftsTestKit.h"
#include "Drafts/DraftAssets.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "HoldWorkLockRole.h"

#include <csignal>
#include <sys/resource.h>

using namespace DraftsTestKit;

namespace
{
// Gives the bytes of a real media file from the package tests, since the listing reads formats,
// channels and sizes out of the files themselves.
juce::MemoryBlock fixture (const char* name) { return TestSupport::readBinary (PackageTestKit::assetFixture (name)); }

// A draft with manifest.json and dsp.cpp at its top and the given assets listed and present.
juce::File draftWith (const juce::String& assetsJson, const std::vector<std::pair<juce::String, juce::MemoryBlock>>& files)
{
    // assetsJson goes into the manifest as it is, so it must be a valid JSON object. It is not
    // compared with the files, which lets a test list a file that is missing or write one that is
    // not listed.
    const auto project = newSession();
    put (project.getChildFile ("dsp.cpp"), "// dsp");
    put (project.getChildFile ("manifest.json"),
         R"({"spec": 0, "id": "t", "name": "T", "type": "effect", "params": [], "capabilities": {"assets": )" + assetsJson + "}}");
    for (const auto& [name, bytes] : files)
        putBytes (project.getChildFile ("assets").getChildFile (name), bytes);
    return project;
}

// Parses the file anew on each call, so a test sees what was really written to disk.
juce::var manifestOf (const juce::File& project)
{
    return juce::JSON::parse (project.getChildFile ("manifest.json").loadFileAsString());
}

// The names of one asset list in manifest order, joined with commas. A missing list and an empty
// one both give "".
juce::String listed (const juce::File& project, const char* list)
{
    juce::StringArray names;
    const auto lists = manifestOf (project)["capabilities"]["assets"][list];
    if (auto* a = lists.getArray())
        for (const auto& n : *a)
            names.add (n.toString());
    return names.joinIntoString (",");
}

// Reads the notes straight from the session's row with the sqlite3 program, so it checks what is
// stored without going through DraftAssets. With no notes stored the tool prints nothing and the
// result is "".
juce::String metaNotes (const juce::File& project)
{
    juce::String out;
    runTool ({ "sqlite3", Account::folder().getChildFile ("account.sqlite").getFullPathName(),
               "select json_extract(meta, '$.assetNotes') from sessions where id = '" + Sessions::idOf (project) + "'" },
             &out);
    return out.trim();
}
}

TEST (DraftAssets, PluginFolderPrefersTheTopThenTheNewestFullSubFolder)
{
    freshAccount();
    // expected is a sub-folder's name, "" for the project folder itself, or "none" for no folder
    // at all.
    struct Case { const char* what; std::vector<const char*> files; const char* expected; };
    const Case cases[] = {
        { "top and a sub-folder both full", { "manifest.json", "dsp.cpp", "a/manifest.json", "a/dsp.cpp" }, "" },
        { "manifest only at the top, a full sub-folder", { "manifest.json", "a/manifest.json", "a/dsp.cpp" }, "a" },
        { "manifest only at the top", { "manifest.json", "a/manifest.json" }, "" },
        { "two full sub-folders, the newer wins", { "a/manifest.json", "a/dsp.cpp", "b/dsp.cpp", "b/manifest.json" }, "b" },
        { "hidden and assets folders are no candidates", { ".x/manifest.json", ".x/dsp.cpp", "assets/manifest.json" }, "none" },
        { "nothing yet", {}, "none" },
    };
    for (const auto& c : cases)
    {
        const auto project = newSession();
        // Each file is dated one second after the one before, so the order in a case decides which
        // is newer and the speed of the writes does not matter. With two full sub-folders, a gets
        // seconds 1 and 2 after the start and b gets 3 and 4, so b wins. With only manifests, the
        // top is chosen although the one in a is newer.
        juce::int64 t = 1700000000000;
        for (auto* f : c.files)
        {
            const auto file = put (project.getChildFile (f), "{}");
            file.setLastModificationTime (juce::Time (t += 1000));
        }
        const auto found = DraftAssets::pluginFolder (project);
        const juce::String expected (c.expected);
        if (expected == "none")
            EXPECT_EQ (found, juce::File()) << c.what;
        else
            EXPECT_EQ (found, expected.isEmpty() ? project : project.getChildFile (expected)) << c.what;
    }
    // A folder that is not a session folder gives no plug-in folder.
    EXPECT_EQ (DraftAssets::pluginFolder (TestSupport::makeTempDir()), juce::File());
}

TEST (DraftAssets, ListingGivesTheFactsAndReadsOnlyChangedFiles)
{
    freshAccount();
    // gone.wav is listed but has no file, and unlisted.wav has a file but no entry. Both stay out,
    // which leaves four assets: audio first, then images, then fonts, each in manifest order.
    const auto project = draftWith (R"({"audio": ["kick.wav", "loops/l.flac", "gone.wav"], "images": ["bg.png"], "fonts": ["f.woff2"]})",
                                    { { "kick.wav", fixture ("stereo24.wav") }, { "loops/l.flac", fixture ("plain.flac") },
                                      { "bg.png", fixture ("plain.png") }, { "f.woff2", fixture ("font.woff2") },
                                      { "unlisted.wav", fixture ("mono16.wav") } });
    auto list = DraftAssets::listAssets (project);
    ASSERT_EQ (list.size(), 4u);
    EXPECT_EQ (list[0].name, "kick.wav");
    EXPECT_EQ (list[1].name, "loops/l.flac");
    EXPECT_EQ (list[2].name, "bg.png");
    EXPECT_EQ (list[3].name, "f.woff2");
    // The text is compared in pieces around the size and the seconds, so the test fixes the order
    // of the properties without repeating those two values.
    const auto kick = juce::JSON::toString (list[0].describe(), true);
    EXPECT_TRUE (kick.startsWith (R"({"name": "kick.wav", "kind": "audio", "format": "wav", "size": )")) << kick;
    EXPECT_TRUE (kick.contains (R"("channels": 2, "seconds": )") && kick.endsWith (R"("large": false})")) << kick;
    const auto bg = list[2].describe();
    // Properties that do not fit the kind are left out altogether, not set to zero or null.
    EXPECT_TRUE (bg.hasProperty ("width") && bg.hasProperty ("height") && ! bg.hasProperty ("channels"));
    EXPECT_EQ ((juce::int64) list[0].size, project.getChildFile ("assets/kick.wav").getSize());

    // Cached by size and time: a file rewritten in place with the same size and time is not read again
    // (its damage goes unseen); with a new time it is, and it is left out.
    const auto kickFile = project.getChildFile ("assets/kick.wav");
    const auto time = kickFile.getLastModificationTime();
    // Zeros of exactly the old length: with another length the size alone would give the change
    // away, and the cache would not be tested.
    juce::MemoryBlock damaged (fixture ("stereo24.wav").getSize(), true);
    putBytes (kickFile, damaged);
    kickFile.setLastModificationTime (time);
    // Still four, because the size and the restored time match the cached entry. Moving the time
    // by five seconds then makes the file be read again, and as it is no longer a sound the count
    // falls to three.
    EXPECT_EQ (DraftAssets::listAssets (project).size(), 4u);
    kickFile.setLastModificationTime (time + juce::RelativeTime::seconds (5));
    EXPECT_EQ (DraftAssets::listAssets (project).size(), 3u);
    putBytes (kickFile, fixture ("stereo24.wav"));

    // A linked file, a linked assets folder and a manifest of the wrong shape list nothing of it.
    const auto outside = putBytes (TestSupport::makeTempDir().getChildFile ("x.wav"), fixture ("mono16.wav"));
    kickFile.deleteFile();
    // createSymbolicLink is called on the target and given the link to make, so kick.wav becomes a
    // link to a good sound file. The bytes are valid, so being a link is what keeps it out.
    ASSERT_TRUE (outside.createSymbolicLink (kickFile, true));
    EXPECT_EQ (DraftAssets::listAssets (project).size(), 3u);
    // A plain string where the list of names belongs is treated as no list, not as a list of one.
    put (project.getChildFile ("manifest.json"), R"({"capabilities": {"assets": {"audio": "kick.wav"}}})");
    EXPECT_TRUE (DraftAssets::listAssets (project).empty());
}

TEST (DraftAssets, RenameGivesASafeNameAndKeepsTheManifestInStep)
{
    freshAccount();
    const auto project = draftWith (R"({"audio": ["kick.wav", "snare.wav"]})",
                                    { { "kick.wav", fixture ("mono16.wav") }, { "snare.wav", fixture ("mono16.wav") } });
    juce::String finalName;
    // The wanted name is made safe before use: lower case, a dash for the space, and the extension
    // in lower case. finalName tells the caller which name was really given.
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick.wav", "Kick Drum.WAV", finalName), "");
    EXPECT_EQ (finalName, "kick-drum.wav");
    EXPECT_TRUE (project.getChildFile ("assets/kick-drum.wav").existsAsFile());
    EXPECT_FALSE (project.getChildFile ("assets/kick.wav").exists());
    EXPECT_EQ (listed (project, "audio"), "kick-drum.wav,snare.wav");
    const auto text = project.getChildFile ("manifest.json").loadFileAsString();
    // The rewritten manifest has CRLF line ends. Once those pairs are taken out no line feed may
    // remain, so the two kinds are never mixed.
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1);

    // The same name changes nothing; a name taken by another (any case) gets a number; bad names refuse.
    const auto before = tree (project);
    // "kick drum" comes out as kick-drum.wav, the name the file already has. Its own name does not
    // count as taken, otherwise it would become kick-drum-2.wav.
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick-drum.wav", "kick drum", finalName), "");
    EXPECT_EQ (finalName, "kick-drum.wav");
    EXPECT_EQ (tree (project), before);
    // This also comes out as kick-drum.wav, but here another file holds that name, so the number 2
    // is added.
    EXPECT_EQ (DraftAssets::renameAsset (project, "snare.wav", "KICK-DRUM", finalName), "");
    EXPECT_EQ (finalName, "kick-drum-2.wav");
    struct Bad { juce::String old, wanted, error; };
    // The old name must match a manifest entry exactly, including case, so paths and KICK-DRUM.WAV
    // find nothing. The error repeats at most 64 characters of it, as the name of 300 letters
    // shows.
    const Bad bad[] = {
        { "../manifest.json", "x", "There is no file called ../manifest.json" },
        { "/etc/passwd", "x", "There is no file called /etc/passwd" },
        { "KICK-DRUM.WAV", "x", "There is no file called KICK-DRUM.WAV" },
        { "nothere.wav", "x", "There is no file called nothere.wav" },
        { juce::String::repeatedString ("a", 300), "x", "There is no file called " + juce::String::repeatedString ("a", 64) },
    };
    for (const auto& b : bad)
        EXPECT_EQ (DraftAssets::renameAsset (project, b.old, b.wanted, finalName), b.error) << b.old;
    // The part before the extension is cut to 56 characters, whatever the length asked for.
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick-drum.wav", juce::String::repeatedString ("b", 300), finalName), "");
    EXPECT_EQ (finalName, juce::String::repeatedString ("b", 56) + ".wav");

    // A listed file that is a link is not the plug-in's own.
    const auto outside = putBytes (TestSupport::makeTempDir().getChildFile ("x.wav"), fixture ("mono16.wav"));
    // The manifest still lists this name, so the error differs from that for an unknown one: the
    // entry is found, but the file behind it is refused.
    project.getChildFile ("assets/kick-drum-2.wav").deleteFile();
    ASSERT_TRUE (outside.createSymbolicLink (project.getChildFile ("assets/kick-drum-2.wav"), true));
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick-drum-2.wav", "y", finalName),
               "the file kick-drum-2.wav is not in the plugin's folder");
}

TEST (DraftAssets, ARenameWhoseManifestCannotBeWrittenIsMovedBack)
{
    freshAccount();
    const auto project = draftWith (R"({"audio": ["kick.wav"]})", { { "kick.wav", fixture ("mono16.wav") } });
    const auto before = tree (project);

    // Writes of more than 16 bytes fail (root writes anyway, so the file size limit is the fault here).
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error; by default the signal
    // would end the test program. The old limit is kept so that it can be put back.
    rlimit old {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    tight.rlim_cur = 16;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &tight), 0);
    juce::String finalName;
    // The limit holds for the whole process, so both results are only collected here and checked
    // once it is lifted; a test report written to a file could run into it as well.
    const auto error = DraftAssets::renameAsset (project, "kick.wav", "boom", finalName);
    const auto removeError = DraftAssets::removeAsset (project, "kick.wav");
    setrlimit (RLIMIT_FSIZE, &old);
    std::signal (SIGXFSZ, oldHandler);

    EXPECT_EQ (error, "The plugin's manifest.json could not be written");
    EXPECT_EQ (removeError, "The plugin's manifest.json could not be written");
    // After the file is moved back, finalName gives the old name, the one the file has now.
    EXPECT_EQ (finalName, "kick.wav");
    EXPECT_EQ (tree (project), before);
    // A change that did not happen must leave no note, or the AI would be told of a rename or
    // removal it cannot find.
    EXPECT_TRUE (DraftAssets::assetNotes (project).isEmpty());
}

TEST (DraftAssets, ABusyDraftChangesNothing)
{
    freshAccount();
    const auto project = draftWith (R"({"audio": ["kick.wav"]})", { { "kick.wav", fixture ("mono16.wav") } });
    // The lock is held by another process, as it would be with the AI at work. Waiting for the
    // line "held" makes sure the lock is taken before the first rename tries it.
    auto holder = TestSupport::spawnRole ("holdWorkLock", { Sessions::lockFile (project, "work").getFullPathName().toStdString() });
    ASSERT_EQ (holder.readLine(), "held");
    const auto before = tree (project);
    const auto busy = "The AI is working on this plugin right now (or it is syncing): add the files when it is done";
    juce::String finalName;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick.wav", "boom", finalName), busy);
    // A busy lock is not refused at once: the rename keeps trying for about a second and a half,
    // so a short hold by someone else need not fail it.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 1400.0);
    EXPECT_EQ (DraftAssets::removeAsset (project, "kick.wav"), busy);
    EXPECT_EQ (tree (project), before);
    // The lock ends with its holder. wait() returns once the process is gone, so the rename below
    // cannot meet a lock that is still held.
    holder.kill();
    holder.wait();
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick.wav", "boom", finalName), "");
}

TEST (DraftAssets, RemovedFilesGoToTheTrashAndNotesAreTakenOnce)
{
    freshAccount();
    const auto project = draftWith (R"({"audio": ["kick.wav", "hat.wav"], "images": ["bg.png"]})",
                                    { { "kick.wav", fixture ("mono16.wav") }, { "hat.wav", fixture ("mono16.wav") },
                                      { "bg.png", fixture ("plain.png") } });
    // Removing takes the file out of the assets folder and its name out of the manifest list, and
    // leaves the other lists as they were.
    EXPECT_EQ (DraftAssets::removeAsset (project, "bg.png"), "");
    EXPECT_FALSE (project.getChildFile ("assets/bg.png").exists());
    EXPECT_EQ (listed (project, "images"), "");
    EXPECT_EQ (listed (project, "audio"), "kick.wav,hat.wav");
    // The desktop trash in the home folder keeps the file under files/ and a .trashinfo beside it
    // under info/, whose Path line says where the file came from, so it can be restored.
    const auto trash = TestSupport::homeDir().getChildFile (".local/share/Trash");
    EXPECT_TRUE (trash.getChildFile ("files/bg.png").existsAsFile());
    const auto info = trash.getChildFile ("info/bg.png.trashinfo").loadFileAsString();
    EXPECT_TRUE (info.contains ("Path=" + project.getChildFile ("assets/bg.png").getFullPathName())) << info;
    // The name left the manifest with the first removal, so a second one finds nothing, although
    // the file still lies in the trash.
    EXPECT_EQ (DraftAssets::removeAsset (project, "bg.png"), "There is no file called bg.png");

    juce::String finalName;
    EXPECT_EQ (DraftAssets::renameAsset (project, "kick.wav", "Big Kick.WAV", finalName), "");
    EXPECT_EQ (DraftAssets::removeAsset (project, "hat.wav"), "");
    // One note for each change that succeeded: two removals and a rename. The refused second
    // removal of bg.png left none.
    EXPECT_EQ (DraftAssets::assetNotes (project).size(), 3);
    EXPECT_TRUE (metaNotes (project).startsWith (R"(["removed assets/bg.png (also from manifest.json))")) << metaNotes (project);

    // Joins the waiting notes, oldest first, into one message and clears them from the session.
    // The second call therefore gives "", and the AI is told of each change once.
    const auto note = DraftAssets::changedAssetsNote (project);
    EXPECT_EQ (note,
               "[A note from the app, not typed by the person: since your last turn the person changed files that were "
               "already in the plugin's assets/ (the app updated capabilities.assets in manifest.json too). What changed: "
               "removed assets/bg.png (also from manifest.json): if ui.html or dsp.cpp used it, take that out. "
               "renamed assets/kick.wav to assets/big-kick.wav (manifest.json updated): update any reference to the old name. "
               "removed assets/hat.wav (also from manifest.json): if ui.html or dsp.cpp used it, take that out.]");
    EXPECT_EQ (DraftAssets::changedAssetsNote (project), "");
    EXPECT_EQ (metaNotes (project), "");

    // At most 24 notes are kept, the oldest dropped; a note is read to its first 1200 characters.
    for (int i = 0; i < 30; ++i)
        DraftAssets::leaveNote (project, "n" + juce::String (i) + (i == 29 ? juce::String::repeatedString ("x", 2000) : ""));
    // Of n0 to n29 the first six are dropped, so the list starts at n6. The last note is "n29" and
    // 2000 more characters, 2003 in all, and is cut to 1200.
    const auto notes = DraftAssets::assetNotes (project);
    ASSERT_EQ (notes.size(), 24);
    EXPECT_EQ (notes[0], "n6");
    EXPECT_EQ (notes[23].length(), 1200);
}

TEST (DraftAssets, ReconcileKeepsOnlyFilesThatExistInTheirOwnList)
{
    freshAccount();
    // snare.wav has a file but no entry in the draft's own manifest, so it can only come in
    // through the manifest handed over below.
    const auto project = draftWith (R"({"audio": ["kick.wav"], "images": ["bg.png"]})",
                                    { { "kick.wav", fixture ("mono16.wav") }, { "bg.png", fixture ("plain.png") },
                                      { "snare.wav", fixture ("mono16.wav") } });
    // The page's manifest lists a missing file and a sound among the pictures, and forgets bg.png.
    const auto given = juce::JSON::parse (R"({"name": "T", "capabilities": {"assets": {"audio": ["gone.wav"], "images": ["snare.wav"]}}})");
    // gone.wav falls out because it has no file, and snare.wav because a sound does not belong
    // among the images; it is not moved to audio either. kick.wav and bg.png come back from the
    // manifest on disk, where they are listed and present.
    const auto out = DraftAssets::reconcileManifest (project, given);
    EXPECT_EQ (juce::JSON::toString (out["capabilities"]["assets"], true), R"({"audio": ["kick.wav"], "images": ["bg.png"]})");
    // A juce::var shares its object when copied, so changing the result in place would change the
    // caller's manifest too. This shows that the work is done on a separate copy.
    EXPECT_EQ (juce::JSON::toString (given["capabilities"]["assets"], true), R"({"audio": ["gone.wav"], "images": ["snare.wav"]})");
    // Not an object, or a linked assets folder: unchanged.
    EXPECT_EQ (DraftAssets::reconcileManifest (project, "text"), juce::var ("text"));
    const auto assets = project.getChildFile ("assets");
    // The real folder is moved away and a link put in its place, so every file can still be
    // reached by the same path. Only the link makes the manifest come back unchanged.
    const auto moved = TestSupport::makeTempDir().getChildFile ("a");
    ASSERT_TRUE (assets.moveFileTo (moved));
    ASSERT_TRUE (moved.createSymbolicLink (assets, true));
    EXPECT_EQ (juce::JSON::toString (DraftAssets::reconcileManifest (project, given), true), juce::JSON::toString (given, true));
}

TEST (DraftAssets, SafeFileNames)
{
    // ext is given without its dot and decides the ending, whatever ending the wanted name has.
    // taken holds the names already in use, compared without regard to case.
    struct Case { const char* wanted; juce::String ext; juce::StringArray taken; juce::String expected; };
    // What cannot stay becomes a dash or is dropped: slashes, the tab and the colon turn into
    // dashes, while the letter outside ASCII disappears. Repeated dashes shrink to one, leading
    // dots go, and a name with nothing left becomes "file". A dot inside the name, as in
    // a-b.c-kick, stays.
    const Case cases[] = {
        { "My Song (final).wav", "wav", {}, "my-song-final.wav" },
        { "My Song (final).wav", "wav", { "MY-SONG-FINAL.WAV" }, "my-song-final-2.wav" },
        { "...", "wav", {}, "file.wav" },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "wav", {}, juce::String::repeatedString ("a", 56) + ".wav" },
        { ".hidden", "wav", {}, "hidden.wav" },
        { "a/b.c/Kick", "wav", {}, "a-b.c-kick.wav" },
        { "K\xc3\xa4se--x..y", "flac", {}, "kse-x.flac" },
        { "tab\there:x", "wav", {}, "tab-here-x.wav" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (DraftAssets::safeFileName (juce::String::fromUTF8 (c.wanted), c.ext, c.taken), c.expected) << c.wanted;
    // Takes x.wav and x-2.wav to x-999.wav, which is every name the numbering can reach, since it
    // starts at 2 and ends at 999. The empty result tells the caller that no free name was found.
    juce::StringArray all { "x.wav" };
    for (int n = 2; n <= 999; ++n)
        all.add ("x-" + juce::String (n) + ".wav");
    EXPECT_EQ (DraftAssets::safeFileName ("x", "wav", all), "");
}
