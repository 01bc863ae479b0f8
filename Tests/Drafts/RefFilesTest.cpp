// The files attached to a draft's next message: the drop into .refs (the count of 8, owner-only files,
// no half-written file listed), damaged or hostile index files, links, remove, sent and pruned files on a
// test clock, two attaches at once, and the upload's refusals before any request.
#include "DraftsTestKit.h"
#include "Drafts/RefFiles.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace DraftsTestKit;

namespace
{
// Writes count distinct WAVs named prefix<i>.wav into a fresh drop folder; answers their paths.
juce::StringArray wavDrop (int count, const juce::String& prefix, uint32_t seed = 1)
{
    // createTempFile only picks an unused name in the temporary folder; the folder itself has to
    // be made before files go in.
    const auto folder = juce::File::createTempFile ("drop");
    folder.createDirectory();
    juce::StringArray paths;
    // Both the length and the seed grow with i, so the files of one drop differ in size as well as
    // in content. Callers that make two drops for one session keep their seeds 100 apart, which
    // for six files gives 100 to 105 and 200 to 205.
    for (int i = 0; i < count; ++i)
        paths.add (putBytes (folder.getChildFile (prefix + juce::String (i) + ".wav"), makeWav (4410 + i, seed + (uint32_t) i)).getFullPathName());
    return paths;
}

// The permission bits of the path itself: lstat does not follow a link, and the mask removes the
// file type, so a plain file of mode 0100600 gives 0600. A path that cannot be read gives 0, which
// equals none of the modes the tests expect.
uint32_t modeOf (const juce::File& f)
{
    struct stat st {};
    return ::lstat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (uint32_t) (st.st_mode & 0777) : 0;
}

juce::StringArray namesOf (const std::vector<RefFiles::Item>& items)
{
    juce::StringArray names;
    for (const auto& i : items)
        names.add (i.name);
    return names;
}

// Puts RefFiles on a clock the test moves by hand, in seconds, for as long as the object lives.
// The callback holds a pointer to this object, so the destructor has to take it out before t is
// gone; otherwise a later test would read a dead clock.
struct TestClock
{
    explicit TestClock (juce::int64 start) : t (start) { RefFiles::setClockForTests ([this] { return t.load(); }); }
    ~TestClock() { RefFiles::setClockForTests (nullptr); }
    // Atomic because the callback may be asked for the time on another thread while the test moves
    // it forward.
    std::atomic<juce::int64> t;
};
}

TEST (RefFiles, TenWavsAttachEightAndRefuseTwoIntoOwnerOnlyFiles)
{
    freshAccount();
    const auto session = newSession();
    const auto result = RefFiles::attachFiles (session, wavDrop (10, "Take "));
    // Files turned away for lack of room are reported one by one in refused; error stays empty
    // because the attach as a whole went through.
    ASSERT_EQ (result.error, "");
    ASSERT_EQ ((int) result.added.size(), 8);
    // The refusals use the names as they were dropped, "Take 8.wav", while attached files get a
    // cleaned name: "Take 0.wav" becomes take-0.wav.
    EXPECT_EQ (result.refused.joinIntoString ("|"),
               "Take 8.wav was not attached. A message can carry 8 files.|Take 9.wav was not attached. A message can carry 8 files.");
    EXPECT_EQ (result.added[0].name, "take-0.wav");
    EXPECT_EQ (result.added[0].kind, "audio");
    EXPECT_EQ (result.added[0].channels, 1);
    // The first WAV has 4410 frames, which is 0.1 seconds at 44100 frames a second.
    EXPECT_NEAR (result.added[0].seconds, 0.1, 1e-9);

    const auto refs = session.getChildFile (".refs");
    // Owner-only access is checked on the folder, on each attached file and on the index, since
    // each gets its mode separately.
    EXPECT_EQ (modeOf (refs), 0700u);
    for (const auto& item : result.added)
        EXPECT_EQ (modeOf (refs.getChildFile (item.name)), 0600u) << item.name;
    EXPECT_EQ (modeOf (refs.getChildFile ("index.json")), 0600u);
    const auto indexText = refs.getChildFile ("index.json").loadFileAsString();
    // The index uses CRLF line ends. Taking out the pairs must leave no single line feed, so mixed
    // line ends would fail here too.
    EXPECT_TRUE (indexText.contains ("\r\n"));
    EXPECT_FALSE (indexText.replace ("\r\n", "").containsChar ('\n'));
    // The pattern matches names that begin with a dot. Neither the index nor the attached WAVs do,
    // so a hit is something the attach did not clear away.
    for (const auto& entry : juce::RangedDirectoryIterator (refs, false, ".*", juce::File::findFiles))
        ADD_FAILURE() << "left behind: " << entry.getFile().getFileName();

    // The page's value, and a ninth file on a full list.
    const auto page = result.toVar();
    EXPECT_EQ (page["added"].size(), 8);
    EXPECT_EQ (page["added"][0]["seconds"], juce::var (0.1));
    EXPECT_FALSE (page.hasProperty ("error"));
    const auto ninth = RefFiles::attachFiles (session, wavDrop (1, "late"));
    EXPECT_TRUE (ninth.added.empty());
    EXPECT_EQ (ninth.refused[0], "late0.wav was not attached. A message can carry 8 files.");
    // The refused ninth file changed nothing: the same eight are pending, in the order they were
    // dropped.
    EXPECT_EQ (namesOf (RefFiles::pendingItems (session)).joinIntoString (","),
               "take-0.wav,take-1.wav,take-2.wav,take-3.wav,take-4.wav,take-5.wav,take-6.wav,take-7.wav");
}

TEST (RefFiles, NamesThatDifferInCaseAndNoSessionFolder)
{
    freshAccount();
    const auto session = newSession();
    const auto folder = juce::File::createTempFile ("drop");
    folder.createDirectory();
    const auto a = putBytes (folder.getChildFile ("Kick.WAV"), makeWav (100, 7));
    // The second file sits in a folder of its own because a disk that ignores case could not hold
    // Kick.WAV and kick.wav side by side.
    const auto sub = folder.getChildFile ("x");
    const auto b = putBytes (sub.getChildFile ("kick.wav"), makeWav (120, 8));
    const auto result = RefFiles::attachFiles (session, { a.getFullPathName(), b.getFullPathName() });
    // Names are lowered before they are compared, so both become kick.wav and the later one gets
    // the suffix -2.
    EXPECT_EQ (namesOf (result.added).joinIntoString (","), "kick.wav,kick-2.wav");

    // A folder that is no session: nothing is made there.
    const auto stray = juce::File::createTempFile ("stray");
    stray.createDirectory();
    const auto none = RefFiles::attachFiles (stray, { a.getFullPathName() });
    EXPECT_EQ (none.error, "Files can be attached to a plugin you are making");
    EXPECT_FALSE (stray.getChildFile (".refs").exists());
    EXPECT_TRUE (RefFiles::pendingItems (stray).empty());
    // remove answers in words: an empty string means the file was removed, anything else is the
    // reason it was not.
    EXPECT_EQ (RefFiles::remove (stray, "kick.wav"), "Nothing is attached");
}

TEST (RefFiles, HostileIndexFilesReadAsTheirRulesSay)
{
    freshAccount();
    const auto session = newSession();
    const auto refs = session.getChildFile (".refs");
    // The folder is made by hand so that an index can be planted without an attach having written
    // one.
    ASSERT_TRUE (FileUtil::createPrivateFolder (refs));
    // All three hold WAV bytes, c.woff2 included. It is still listed below, so reading the index
    // does not compare a file's content with its extension.
    for (const auto* n : { "a.wav", "b.wav", "c.woff2" })
        putBytes (refs.getChildFile (n), makeWav (10, 1));
    // This file really exists one level above .refs, so "../outside.wav" in a case below has to be
    // refused for its path and not because the file is missing.
    const auto outside = putBytes (session.getChildFile ("outside.wav"), makeWav (10, 2));

    // Every entry names the same existing file, so each would be valid by itself and the cap of 64
    // is what shortens the list. Repeated names are not merged.
    juce::String hundred = R"({"v":1,"items":[)";
    for (int i = 0; i < 100; ++i)
        hundred << (i ? "," : "") << R"({"name":"a.wav","kind":"audio","format":"wav","size":)" << i << "}";
    hundred << "]}";
    // The padding alone is 262144 bytes, the full 256 KiB, so the JSON around it takes the file
    // over the limit. Its one item is valid; only the size can make the list empty.
    const juce::String huge = R"({"v":1,"items":[{"name":"a.wav","kind":"audio","format":"wav","size":1}],"pad":")"
                              + juce::String::repeatedString ("x", 262144) + "\"}";

    // names is the expected list joined by commas, or "64" to compare just the number of items. A
    // check that starts with "font" covers the fields of the first item; any other text in it
    // covers the refs of the first two.
    struct Case { const char* what; juce::String json; const char* names; const char* check; };
    // In the case of foreign kinds, each bad value falls back by itself and the item stays:
    // "rocket" becomes font, the format is cut to 8 characters, the negative size, the infinite
    // seconds and the huge width become 0, and 12.9 becomes 12. A bad ref is likewise dropped
    // without its item. For sent, the value must be true; the text "yes" leaves b.wav pending.
    const Case cases[] = {
        { "damaged", "{\"v\":1,\"items\":[{\"name\":\"a.wav\"", "", "" },
        { "items not an array", R"({"v":1,"items":{"name":"a.wav"}})", "", "" },
        { "over 256 KiB", huge, "", "" },
        { "100 items keep the first 64", hundred, "64", "" },
        { "foreign keys and kinds", R"({"v":1,"items":[{"name":"a.wav","kind":"rocket","format":"wavwavwavwav","size":-5,"evil":{"x":1},"seconds":1e400,"width":1e13,"at":12.9}]})",
          "a.wav", "font|wavwavwa|0|0|0|12" },
        { "bad ref ids are dropped", R"({"v":1,"items":[{"name":"a.wav","kind":"audio","ref":"r_ABC","refDraft":"d","refAt":5},{"name":"b.wav","kind":"audio","ref":"r_abcdefghij0123456789","refDraft":"draft1","refAt":5}]})",
          "a.wav,b.wav", "|r_abcdefghij0123456789" },
        { "names out of the folder", R"({"v":1,"items":[{"name":"../outside.wav"},{"name":"sub/a.wav"},{"name":"/etc/passwd"},{"name":".."},{"name":""},{"name":7},{"name":"gone.wav"},{"name":"c.woff2"}]})",
          "c.woff2", "" },
        { "sent items are not pending", R"({"v":1,"items":[{"name":"a.wav","sent":true},{"name":"b.wav","sent":"yes"}]})", "b.wav", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        refs.getChildFile ("index.json").replaceWithText (c.json);
        const auto items = RefFiles::pendingItems (session);
        const auto names = namesOf (items).joinIntoString (",");
        if (juce::String (c.names) == "64")
            EXPECT_EQ ((int) items.size(), 64);
        else
            EXPECT_EQ (names, c.names);
        if (juce::String (c.check).startsWith ("font"))
        {
            const auto& i = items[0];
            EXPECT_EQ (i.kind + "|" + i.format + "|" + juce::String (i.size) + "|" + juce::String ((int) i.seconds) + "|"
                           + juce::String (i.width) + "|" + juce::String (i.at),
                       c.check);
        }
        else if (juce::String (c.check).isNotEmpty())
        {
            // The first ref was dropped and is empty, so the joined text begins with the bar.
            EXPECT_EQ (items[0].ref + "|" + items[1].ref, c.check);
        }
    }

    // A link for index.json reads as empty; the next attach writes a fresh index, the old names stay taken.
    refs.getChildFile ("index.json").deleteFile();
    // This target is a valid index that names an existing file, so a reader that followed the link
    // would list a.wav. An empty list therefore shows that the link was not followed.
    const auto elsewhere = put (session.getChildFile ("other.json"), R"({"v":1,"items":[{"name":"a.wav"}]})");
    ASSERT_TRUE (elsewhere.createSymbolicLink (refs.getChildFile ("index.json"), true));
    EXPECT_TRUE (RefFiles::pendingItems (session).empty());
    const auto folder = juce::File::createTempFile ("drop");
    folder.createDirectory();
    const auto drop = putBytes (folder.getChildFile ("a.wav"), makeWav (300, 9));
    const auto result = RefFiles::attachFiles (session, { drop.getFullPathName() });
    // a.wav is in no index now but still lies in the folder, so the new file must step aside to
    // a-2.wav instead of overwriting it.
    EXPECT_EQ (namesOf (result.added).joinIntoString (","), "a-2.wav");
    // The link has been replaced by a file of its own, and the file it pointed to keeps its text;
    // writing through the link would have changed that one.
    EXPECT_FALSE (FileUtil::isLink (refs.getChildFile ("index.json")));
    EXPECT_EQ (elsewhere.loadFileAsString(), R"({"v":1,"items":[{"name":"a.wav"}]})");

    // An attached file replaced by a link is no longer listed, and never read through.
    refs.getChildFile ("a-2.wav").deleteFile();
    // The link leads to a real WAV, so the item disappears because it is a link, not because
    // nothing can be read there.
    ASSERT_TRUE (outside.createSymbolicLink (refs.getChildFile ("a-2.wav"), true));
    EXPECT_TRUE (RefFiles::pendingItems (session).empty());
}

TEST (RefFiles, ALinkedRefsFolderIsNeverUsed)
{
    freshAccount();
    const auto session = newSession();
    const auto target = juce::File::createTempFile ("elsewhere");
    target.createDirectory();
    ASSERT_TRUE (target.createSymbolicLink (session.getChildFile (".refs"), true));
    const auto result = RefFiles::attachFiles (session, wavDrop (1, "s"));
    EXPECT_EQ (result.error, "Files can be attached to a plugin you are making");
    // The refusal has to come before any write, or the dropped WAV or an index would turn up in
    // the folder behind the link.
    EXPECT_EQ (target.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (RefFiles, RemoveMarkSentAndPruneOnATestClock)
{
    freshAccount();
    const auto session = newSession();
    // Set before the attach, so that the times stored with the files come from the same clock that
    // prune reads later.
    TestClock clock (1'800'000'000);
    const auto result = RefFiles::attachFiles (session, wavDrop (3, "p"));
    ASSERT_EQ ((int) result.added.size(), 3);
    const auto refs = session.getChildFile (".refs");

    EXPECT_EQ (RefFiles::remove (session, "nope.wav"), "nothing called nope.wav is attached");
    // Filled beforehand to show that remove clears it: p0.wav was never uploaded, so there is no
    // ref to hand back and nothing to delete on the service.
    juce::String ref = "x";
    EXPECT_EQ (RefFiles::remove (session, "p0.wav", &ref), "");
    EXPECT_EQ (ref, "");
    EXPECT_FALSE (refs.getChildFile ("p0.wav").exists());

    // Marking as sent takes p1.wav off the pending list but leaves its file in place; its six
    // hours are counted on the test clock.
    RefFiles::markSent (session, { "p1.wav" });
    EXPECT_EQ (namesOf (RefFiles::pendingItems (session)).joinIntoString (","), "p2.wav");

    // 21600 seconds are six hours. A sent file goes when its age is greater than that, so it stays
    // at 21600 and is pruned at 21601.
    clock.t += 21600;
    RefFiles::prune (session);
    EXPECT_TRUE (refs.getChildFile ("p1.wav").existsAsFile());   // exactly six hours: kept
    clock.t += 1;
    RefFiles::prune (session);
    EXPECT_FALSE (refs.getChildFile ("p1.wav").exists());
    EXPECT_TRUE (refs.getChildFile ("p2.wav").existsAsFile());   // unsent: never pruned
    // prune has to drop the entry together with the file, or the index would keep naming a file
    // that is gone.
    EXPECT_FALSE (refs.getChildFile ("index.json").loadFileAsString().contains ("p1.wav"));
}

TEST (RefFiles, TwoAttachesAtOnceNeverPassEight)
{
    freshAccount();
    const auto session = newSession();
    const auto first = wavDrop (6, "one", 100);
    const auto second = wavDrop (6, "two", 200);
    RefFiles::AttachResult a, b;
    // Which thread gets how many places is left to chance, so just the sums are checked: of 12
    // files, 8 are taken and 4 refused. If counting the free places and adding the files were not
    // one step under a lock, both threads could see an empty list and end up with 12.
    std::thread ta ([&] { a = RefFiles::attachFiles (session, first); });
    std::thread tb ([&] { b = RefFiles::attachFiles (session, second); });
    ta.join();
    tb.join();
    EXPECT_EQ ((int) (a.added.size() + b.added.size()), 8);
    EXPECT_EQ (a.refused.size() + b.refused.size(), 4);
    EXPECT_EQ ((int) RefFiles::pendingItems (session).size(), 8);
}

TEST (RefFiles, UploadRefusalsBeforeAnyRequestAndTheSmallTexts)
{
    freshAccount();
    const auto session = newSession();
    RefFiles::attachFiles (session, wavDrop (1, "u"));
    // None of these names is attached and the draft is empty, yet the answer is about the number,
    // so the count is checked before the names. Nine against eight gives "Remove 1".
    juce::StringArray nine;
    for (int i = 0; i < 9; ++i)
        nine.add ("n" + juce::String (i));
    struct Case { juce::StringArray names; const char* draft; const char* error; const char* code; };
    // The cases also fix the order of the checks. other.wav is reported as gone although the
    // account has no token, so the names are looked up before the sign-in; the last case passes
    // everything else and stops at the missing token.
    const Case cases[] = {
        { nine, "", "A message can carry 8 attached files. Remove 1 and send again.", "too_many_refs" },
        { { "u0.wav" }, "Bad-Id", "This plugin's id is not one orvek knows", "draft" },
        { { "u0.wav" }, "abc", "This plugin's id is not one orvek knows", "draft" },
        { { "other.wav" }, "draft1", "other.wav is not attached any more. Attach it again.", "gone" },
        { { "u0.wav" }, "draft1", "Sign in again to attach files.", "signin" },   // no token in this account
    };
    for (const auto& c : cases)
    {
        const auto up = RefFiles::uploadForMessage (session, c.names, c.draft);
        EXPECT_EQ (up.error, c.error);
        EXPECT_EQ (up.code, c.code);
        EXPECT_TRUE (up.refs.empty());
    }

    // A ref is "r_" followed by exactly 20 lower-case letters or digits. The refused ones have 19
    // or 21 characters, a capital, another prefix, or nothing at all.
    for (const auto& [text, ok] : std::vector<std::pair<const char*, bool>> {
             { "r_abcdefghij0123456789", true }, { "r_abcdefghij012345678", false }, { "r_Abcdefghij0123456789", false },
             { "x_abcdefghij0123456789", false }, { "r_abcdefghij01234567890", false }, { "", false } })
        EXPECT_EQ (RefFiles::isRefId (text), ok) << text;
    // One line for each file, joined by a line feed with none after the last.
    EXPECT_EQ (RefFiles::promptNote ({ { "kick.wav", "a sound" }, { "f.woff2", "a font" } }),
               "the person attached refs/kick.wav (a sound) for this message: read_file it to see it.\n"
               "the person attached refs/f.woff2 (a font) for this message: read_file it to see it.");
    juce::MemoryBlock bytes;
    juce::String mime;
    // u0.wav is attached but is a sound and has no picture to show; the second name tries to leave
    // .refs. Both answer false.
    EXPECT_FALSE (RefFiles::readPictureView (session, "u0.wav", bytes, mime));
    EXPECT_FALSE (RefFiles::readPictureView (session, "../u0.wav", bytes, mime));
}

namespace
{
// A signed-in account against a local service; the test clock starts at t.
struct SignedInRefs
{
    // Members are built before this body runs, so the service already has its address here. The
    // setting must point to it and the token must come from it before the sign-in is written,
    // because the sign-in is stored for that address.
    SignedInRefs()
    {
        freshAccount();
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        token = service.signInComputer ("orvek on test");
        Account::Auth auth;
        auth.token = juce::String (token);
        auth.handle = "dev";
        auth.name = "Local Developer";
        auth.accountId = Account::currentId();
        EXPECT_EQ (Account::writeAuth (juce::String (service.baseUrl()), auth), "");
    }
    // Runs before the service member is destroyed. Without it, a later test would find a sign-in
    // and an address for a service that no longer exists.
    ~SignedInRefs()
    {
        Account::folder().getChildFile ("auth.json").deleteFile();
        writeSetting ("marketplace", "");
    }
    LocalService::Server service;
    std::string token;
};
}

TEST (RefFiles, UploadsOncePerDraftForFiveHoursAndDeletesOnRemove)
{
    SignedInRefs rig;
    TestClock clock (1'800'000'000);
    const auto session = newSession();
    ASSERT_EQ ((int) RefFiles::attachFiles (session, wavDrop (2, "Loop ")).added.size(), 2);

    // Asked for in the reverse of the order they were attached. The uploads and the returned refs
    // follow the names given here, so index 0 is loop-1.wav throughout.
    const auto up = RefFiles::uploadForMessage (session, { "loop-1.wav", "loop-0.wav" }, "draft1");
    ASSERT_EQ (up.error, "");
    ASSERT_EQ (up.refs.size(), 2u);
    const auto stored = rig.service.storedRefs();
    ASSERT_EQ (stored.size(), 2u);
    EXPECT_EQ (stored[0].name, "loop-1.wav");
    EXPECT_EQ (stored[0].draft, "draft1");
    EXPECT_EQ (up.refs[0].ref, juce::String (stored[0].id));
    // The kind changes its word on the way: an item listed as "audio" is a "sound" in the upload's
    // answer.
    EXPECT_EQ (up.refs[0].kind, "sound");
    EXPECT_EQ (up.refs[0].name, "loop-1.wav");
    EXPECT_TRUE (RefFiles::isRefId (up.refs[1].ref));
    juce::MemoryBlock onDisk;
    // The comparison is with the copy in .refs, not with the dropped file, because the copy is
    // what gets sent.
    session.getChildFile (".refs/loop-1.wav").loadFileAsData (onDisk);
    EXPECT_EQ (stored[0].bytes, std::string ((const char*) onDisk.getData(), onDisk.getSize()));
    const auto puts = rig.service.requestsUnder ("/api/refs");
    EXPECT_EQ (puts[0].header ("Authorization"), "Bearer " + rig.token);
    EXPECT_EQ (puts[0].header ("Content-Type"), "application/octet-stream");

    // The service reads an upload back by its ref: its facts, and no smaller copy for a sound.
    const auto read = [&] (const juce::String& path, const std::string& bearer) {
        // The token is a parameter so that the same call can also be made with one the service did
        // not give out.
        return Net::request ("GET", juce::String (rig.service.baseUrl()) + path, "Authorization: Bearer " + juce::String (bearer) + "\r\n",
                             {}, 5000, 65536, 0, nullptr);
    };
    const auto facts = read ("/api/refs/" + up.refs[0].ref, rig.token);
    ASSERT_EQ (facts.status, 200);
    const auto answer = juce::JSON::parse (facts.body.toString());
    EXPECT_EQ (answer["name"].toString(), "loop-1.wav");
    EXPECT_EQ (answer["kind"].toString(), "sound");
    EXPECT_EQ ((juce::int64) answer["size"], (juce::int64) onDisk.getSize());
    EXPECT_FALSE ((bool) answer["view"]);
    EXPECT_EQ (read ("/api/refs/" + up.refs[0].ref + "/view", rig.token).status, 404);
    // A well-formed ref that was never stored gives 404, while a real ref asked for with an
    // unknown token gives 401.
    EXPECT_EQ (read ("/api/refs/r_00000000000000000000", rig.token).status, 404);
    EXPECT_EQ (read ("/api/refs/" + up.refs[0].ref, "orvek_someone_else").status, 401);

    // Within five hours for the same draft: reused; for another draft, or later: uploaded again.
    clock.t += 17999;
    // 17999 seconds is one second short of five hours, so the ref is reused and the upload count
    // stays at 2.
    EXPECT_EQ (RefFiles::uploadForMessage (session, { "loop-1.wav" }, "draft1").refs[0].ref, up.refs[0].ref);
    EXPECT_EQ (rig.service.refUploads(), 2);
    // A ref belongs to the draft it was uploaded for, so the same file is sent again for draft2,
    // only seconds inside the limit or not.
    EXPECT_NE (RefFiles::uploadForMessage (session, { "loop-1.wav" }, "draft2").refs[0].ref, up.refs[0].ref);
    EXPECT_EQ (rig.service.refUploads(), 3);
    clock.t += 18000;
    // Exactly 18000 seconds after the upload for draft2 the ref no longer counts as fresh: reuse
    // needs an age below five hours.
    RefFiles::uploadForMessage (session, { "loop-1.wav" }, "draft2");
    EXPECT_EQ (rig.service.refUploads(), 4);

    // Sent files leave the pending list; removing an uploaded one sends one DELETE of its ref.
    RefFiles::markSent (session, { "loop-1.wav" });
    EXPECT_EQ (namesOf (RefFiles::pendingItems (session)).joinIntoString (","), "loop-0.wav");
    juce::String ref;
    // loop-0.wav was uploaded 35999 seconds ago, too long for reuse, but its ref is still handed
    // back so that the stored copy can be deleted.
    ASSERT_EQ (RefFiles::remove (session, "loop-0.wav", &ref), "");
    EXPECT_EQ (ref, up.refs[1].ref);
    // remove has only cleaned up on this computer; the request to the service is this separate
    // call, made with the ref it returned.
    RefFiles::deleteOnServer (ref);
    // The request may arrive after the call has returned, so the test looks every 10 ms, for 5
    // seconds at most, before it checks for exactly one.
    for (int i = 0; i < 500 && rig.service.refDeletes() == 0; ++i)
        juce::Thread::sleep (10);
    EXPECT_EQ (rig.service.refDeletes(), 1);
    for (const auto& r : rig.service.storedRefs())
        EXPECT_NE (juce::String (r.id), ref);
}

TEST (RefFiles, ServiceAnswersBecomeTheUploadsWords)
{
    SignedInRefs rig;
    const auto session = newSession();
    ASSERT_EQ ((int) RefFiles::attachFiles (session, wavDrop (1, "s")).added.size(), 1);
    struct Case { int status; std::string body; const char* error; const char* code; };
    // The service's own words are shown when a code comes with them, as with the 500, where the
    // line feed becomes a space and the code loses its "!". The 404 has words but no code and gets
    // the general sentence with its status. A 200 whose ref is malformed or not text fails with
    // the code "answer".
    const Case cases[] = {
        { 400, R"({"code":"no_draft","error":"x"})",
          "s0.wav could not be attached: orvek does not have this plugin's draft right now. Send the message without it, then attach it again.", "no_draft" },
        { 401, R"({"error":"unauthorized"})", "Sign in again to attach files.", "signin" },
        { 503, "", "s0.wav could not be attached just now (503). Try again.", "" },
        { 500, R"({"code":"busy_now!","error":"the service is\nbusy"})", "the service is busy", "busy_now" },
        { 404, R"({"error":"not found"})", "s0.wav could not be attached just now (404). Try again.", "" },
        { 200, R"({"ref":"r_SHORT","name":"s0.wav"})", "s0.wav could not be attached just now. Try again.", "answer" },
        { 200, R"({"ref":7})", "s0.wav could not be attached just now. Try again.", "answer" },
        // An answer past 64 KiB counts as none.
        { 200, std::string (70000, 'x'), "Could not reach orvek to attach s0.wav. Check the connection and send again.", "offline" },
    };
    for (const auto& c : cases)
    {
        // Cut to 60 characters so that a failure in the last case does not print its 70000.
        SCOPED_TRACE (c.body.substr (0, 60));
        rig.service.answer ("PUT", "/api/refs", c.status, c.body);
        // An empty draft passes the id check, unlike the bad ids in the refusal test. Since a
        // failed upload gives no ref to reuse, each case makes a new request.
        const auto up = RefFiles::uploadForMessage (session, { "s0.wav" }, "");
        EXPECT_EQ (up.error, c.error);
        EXPECT_EQ (up.code, c.code);
        EXPECT_TRUE (up.refs.empty());
    }
    // A foreign name or kind in the answer is not taken.
    rig.service.answer ("PUT", "/api/refs", 200, R"({"ref":"r_abcdefghij0123456789","name":"../x","kind":"virus"})");
    const auto up = RefFiles::uploadForMessage (session, { "s0.wav" }, "");
    ASSERT_EQ (up.refs.size(), 1u);
    // Only the ref is taken from the answer; the name and the kind come from the attached item.
    EXPECT_EQ (up.refs[0].name + "|" + up.refs[0].kind, "s0.wav|sound");
}

// Child roles: argv is the account id, the session folder, then the dropped paths.
ORVEK_TEST_ROLE (attachRefs)
{
    // The role runs in a process of its own and shares no memory with the test, so it has to be
    // told which account is signed in before it touches the session.
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    juce::StringArray paths;
    for (size_t i = 2; i < argv.size(); ++i)
        paths.add (juce::String (argv[i]));
    // Output to a pipe is held in a buffer, so without the flush the parent would go on waiting
    // for this line.
    std::printf ("ready\n");
    std::fflush (stdout);
    const auto result = RefFiles::attachFiles (juce::File (juce::String (argv.at (1))), paths);
    std::printf ("%d\n", (int) result.added.size());
    std::fflush (stdout);
    return 0;
}

// Attaches and removes the files over and over until killed.
ORVEK_TEST_ROLE (attachForever)
{
    Account::setResident (juce::String (argv.at (0)), Account::signedIn);
    const juce::File session (juce::String (argv.at (1)));
    juce::StringArray paths;
    for (size_t i = 2; i < argv.size(); ++i)
        paths.add (juce::String (argv[i]));
    std::printf ("ready\n");
    std::fflush (stdout);
    for (;;)
    {
        // The files are removed again in each pass because they would pile up otherwise: with four
        // files the list is full after two passes, and later attaches would be refused without
        // writing any file.
        RefFiles::attachFiles (session, paths);
        for (const auto& item : RefFiles::pendingItems (session))
            (void) RefFiles::remove (session, item.name);
    }
}

TEST (RefFiles, TwoProcessesNeverPassEightAndAKillMidAttachLeavesAReadableIndex)
{
    const auto account = StoreTestKit::useFreshAccount();
    const auto session = newSession();
    std::vector<std::string> one { account.toStdString(), session.getFullPathName().toStdString() };
    // Copied while the list holds just the account and the session, so both children share those
    // two and each gets its own six files.
    auto two = one;
    for (const auto& p : wavDrop (6, "first", 300))
        one.push_back (p.toStdString());
    for (const auto& p : wavDrop (6, "second", 400))
        two.push_back (p.toStdString());
    auto a = TestSupport::spawnRole ("attachRefs", one);
    auto b = TestSupport::spawnRole ("attachRefs", two);
    EXPECT_EQ (a.readLine(), "ready");
    EXPECT_EQ (b.readLine(), "ready");
    // The leading "0" makes a missing line read as 0, where stoi would throw on empty text; "05"
    // still reads as 5. A child that died then shows up as a wrong sum or exit code.
    const auto addedA = std::stoi ("0" + a.readLine());
    const auto addedB = std::stoi ("0" + b.readLine());
    EXPECT_EQ (a.wait(), 0);
    EXPECT_EQ (b.wait(), 0);
    EXPECT_EQ (addedA + addedB, 8);
    EXPECT_EQ ((int) RefFiles::pendingItems (session).size(), 8);

    // Killed while it attaches and removes: the index still reads, and every listed file is whole.
    const auto busy = newSession();
    // A new session, because the first one is already full with eight files.
    std::vector<std::string> args { account.toStdString(), busy.getFullPathName().toStdString() };
    const auto drop = wavDrop (4, "k", 500);
    for (const auto& p : drop)
        args.push_back (p.toStdString());
    // A child killed while it cleans a sound leaves its cleaning folder: its temporary files go to a folder of this test.
    const juce::String oldTmp (std::getenv ("TMPDIR") != nullptr ? std::getenv ("TMPDIR") : "");
    // The variable has to be changed before the first spawn, since a child takes its environment
    // from the parent when it starts.
    const auto tmp = TestSupport::makeTempDir ("killed");
    ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
    for (int round = 0; round < 5; ++round)
    {
        auto child = TestSupport::spawnRole ("attachForever", args);
        EXPECT_EQ (child.readLine(), "ready");
        // The waits are 150, 220, 290, 360 and 430 ms, so the kills fall at different points of
        // the work. The rounds share one session, so each child also has to cope with what the
        // killed one left.
        juce::Thread::sleep (150 + 70 * round);
        child.kill();
        child.wait();
        const auto index = busy.getChildFile (".refs/index.json");
        // A child may be killed before its first index is written, so a missing file is accepted
        // here; one that exists must parse.
        if (index.existsAsFile())
        {
            EXPECT_TRUE (juce::JSON::parse (index.loadFileAsString()).isObject()) << "round " << round;
        }
        for (const auto& item : RefFiles::pendingItems (busy))
        {
            // The size in the index must equal the size on disk, so a file that was listed before
            // it was fully written would be caught.
            EXPECT_EQ (busy.getChildFile (".refs").getChildFile (item.name).getSize(), item.size) << item.name;
        }
    }
    // An empty value stands for a variable that was not set; setting it to an empty text would not
    // bring that state back.
    if (oldTmp.isEmpty())
        ::unsetenv ("TMPDIR");
    else
        ::setenv ("TMPDIR", oldTmp.toRawUTF8(), 1);
    tmp.deleteRecursively();
}
