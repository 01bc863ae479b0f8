/*
 * Checks how a plugin session is kept as two linked things: a folder on disk and a row in the
 * store's sessions table. A session is made from a package or from nothing, its meta is changed
 * through an edit callback, and the page list is then derived from the row together with the
 * packages found in the folder. Results are read back through Sessions and, where the stored form
 * matters, straight from the database with SQL. Each test begins with freshAccount(), because ids,
 * rows and lock files all hang on the current account.
 */
#include "DraftsTestKit.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Packages/JsonValues.h"
#include "Stores/StoreRecords.h"

using namespace DraftsTestKit;

namespace
{
    // Goes to the database file directly, so an expectation does not depend on the Sessions code
    // under test. It also serves to write rows that Sessions itself would not produce.
    juce::String row (const juce::String& sql)
    {
        return StoreTestKit::sqliteCommand (Store::file(), sql);
    }

    // Entries are numbered from 0, so logOf (2) holds seq 0 and seq 1. The number of entries is
    // what the page list later reports as "said".
    juce::var logOf (int entries)
    {
        juce::Array<juce::var> log;
        for (int i = 0; i < entries; ++i)
            log.add (juce::JSON::parse (R"({"type":"you","text":"hi","seq":)" + juce::String (i) + "}"));
        return log;
    }
}

// An id is exactly twelve lower-case letters or digits: the table tries an upper-case one, lengths
// 11 and 13, a dash and the empty text. isId, folderOf and idOf must agree on every case, since a
// name accepted by one and refused by another would let a row and a folder drift apart.
TEST (Sessions, IdsAndFolderNames)
{
    freshAccount();
    struct Case { const char* text; bool isId; };
    const Case cases[] = {
        { "abcdefghij01", true }, { "ABCDEFGHIJ01", false }, { "abcdefghij0", false },
        { "abcdefghij012", false }, { "abcdefghij-1", false }, { "", false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (Sessions::isId (c.text), c.isId) << c.text;
        EXPECT_EQ (Sessions::folderOf (c.text) != juce::File(), c.isId) << c.text;
        // For the empty text getChildFile gives the builds folder itself, which must not pass for
        // a session.
        EXPECT_EQ (Sessions::idOf (Sessions::buildsFolder().getChildFile (c.text)).isNotEmpty(), c.isId) << c.text;
    }
    // A well-formed name is not enough: the same twelve characters directly under the account
    // folder give no id, so the parent folder counts too.
    EXPECT_EQ (Sessions::idOf (Account::folder().getChildFile ("abcdefghij01")), "");
    EXPECT_EQ (Sessions::resolveId (juce::String::repeatedString ("a", 256)), "");

    // Fifty ids make 600 characters, enough to expose a generator that now and then picks a
    // character isId refuses.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE (Sessions::isId (Sessions::newId()));
}

TEST (Sessions, LockFilesAreNamedByTheFolderNameAndItsHash)
{
    freshAccount();
    const auto locks = Account::locksFolder();
    // The parts are folder name, hash, purpose and "lock". The names are spelled out in full
    // because two processes exclude each other only if both arrive at the same file name; a change
    // to the scheme would silently stop that.
    EXPECT_EQ (Sessions::lockFile (Sessions::folderOf ("abcdefghijkl"), "work"),
               locks.getChildFile ("abcdefghijkl.db49e3b71d4f4cf6.work.lock"));
    // The hash is written without leading zeros: five digits here, sixteen above.
    EXPECT_EQ (Sessions::lockFile (juce::File ("/x/abc"), "sync").getFileName(), "abc.f4046.sync.lock");

    // 100 allowed characters: the first 80 stay, the hash covers all 100.
    const auto a = juce::String::repeatedString ("a", 90) + "0123456789";
    const auto b = juce::String::repeatedString ("a", 90) + "9876543210";
    const auto lockA = Sessions::lockFile (juce::File ("/x/" + a), "work").getFileName();
    const auto lockB = Sessions::lockFile (juce::File ("/x/" + b), "work").getFileName();
    EXPECT_TRUE (lockA.startsWith (juce::String::repeatedString ("a", 80) + "."));
    // Both names begin with ninety times "a", so their visible 80 characters are equal and only
    // the hash keeps the two locks apart.
    EXPECT_NE (lockA, lockB);
    // Characters outside the allowed set are dropped from the readable part, not replaced: "#" and
    // the bytes after "b" vanish and "ab" remains.
    EXPECT_EQ (Sessions::lockFile (juce::File ("/x/a#b\xc3\xa9"), "work").getFileName().upToFirstOccurrenceOf (".", false, false), "ab");
}

TEST (Sessions, SessionFromARealPackage)
{
    freshAccount();
    const auto package = putBytes (TestSupport::makeTempDir().getChildFile ("tone.orvek"), toneFilterBytes());
    const auto folder = Sessions::createFromPackage ("orvek.example.tone-filter", package, "Tone Filter");
    ASSERT_TRUE (Sessions::exists (folder));

    // The folder: the package as original.orvek and its editable files, never dsp.wasm.
    EXPECT_EQ (TestSupport::readBinary (folder.getChildFile ("original.orvek")), toneFilterBytes());
    EXPECT_TRUE (folder.getChildFile ("manifest.json").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("dsp.wasm").exists());

    // The row, read by sqlite3.
    const auto id = folder.getFileName();
    // In SQLite a NULL in any joined column makes the whole result NULL, so this also proves that
    // all six columns are filled. The stamp is 1 because the row has been written once.
    EXPECT_EQ (row ("SELECT kind||'|'||type||'|'||title||'|'||state||'|'||package_id||'|'||stamp FROM sessions WHERE id='" + id + "';"),
               "edit|effect|Tone Filter|open|orvek.example.tone-filter|1");
    const auto meta = juce::JSON::parse (row ("SELECT meta FROM sessions WHERE id='" + id + "';"));
    EXPECT_EQ (meta["pluginId"].toString(), "orvek.example.tone-filter");
    EXPECT_TRUE (meta["log"].isArray());
    EXPECT_EQ (Sessions::folderForPackage ("orvek.example.tone-filter"), folder);

    // The work lock: busy while another holder has it, free again after.
    const auto lock = Sessions::lockFile (folder, "work");
    EXPECT_EQ (lock.getParentDirectory(), Account::folder().getChildFile ("Locks"));
    EXPECT_FALSE (Sessions::isBusyElsewhere (folder));
    {
        // The inner block matters: the holder gives up the lock when it goes out of scope, and the
        // last check below relies on that.
        FileLock holder;
        ASSERT_TRUE (FileLock::acquire (holder, lock, 0));
        EXPECT_TRUE (Sessions::isBusyElsewhere (folder));
    }
    EXPECT_FALSE (Sessions::isBusyElsewhere (folder));
}

// Three kinds of bad input, a file that is no zip, a damaged package and a missing file, must each
// give an empty juce::File and leave neither a folder nor a row behind.
TEST (Sessions, OnlyAPackageThatReadsMakesASession)
{
    freshAccount();
    const auto temp = TestSupport::makeTempDir();
    const auto notZip = put (temp.getChildFile ("x.orvek"), "not a zip");
    juce::MemoryBlock bad = toneFilterBytes();
    // XOR with a non-zero value always changes the byte, so the file keeps its length and is
    // certain to differ from the good package.
    static_cast<char*> (bad.getData())[bad.getSize() / 2] ^= 0x55;
    const auto damaged = putBytes (temp.getChildFile ("d.orvek"), bad);

    // Made before the snapshot, so that a failed attempt cannot differ from it merely by creating
    // the builds folder.
    Sessions::buildsFolder().createDirectory();
    const auto before = tree (Sessions::buildsFolder());
    for (const auto& file : { notZip, damaged, temp.getChildFile ("missing.orvek") })
        EXPECT_EQ (Sessions::createFromPackage ("p", file, "T"), juce::File()) << file.getFileName();
    EXPECT_EQ (tree (Sessions::buildsFolder()), before);
    EXPECT_TRUE (Store::listSessionIds().isEmpty());
}

TEST (Sessions, PageListTitlesAndFilters)
{
    freshAccount();
    const auto package = putBytes (TestSupport::makeTempDir().getChildFile ("tone.orvek"), toneFilterBytes());
    const auto edit = Sessions::createFromPackage ("orvek.example.tone-filter", package, "My Filter");
    const auto fresh = Sessions::createNew ("instrument");

    // Only original.orvek and an empty log: not listed. One log entry: listed.
    EXPECT_TRUE (Sessions::listForPage().isEmpty());
    ASSERT_TRUE (Sessions::editMeta (edit, [] (juce::DynamicObject& m) { m.setProperty ("log", logOf (1)); return true; }));
    auto list = Sessions::listForPage();
    ASSERT_EQ (list.size(), 1);
    EXPECT_EQ (list[0]["id"].toString(), edit.getFileName());
    EXPECT_EQ (list[0]["title"].toString(), "My Filter");
    // original.orvek alone counts as a plugin but not as a change; "changes" turns true further
    // down, once a session has a built package.
    EXPECT_TRUE ((bool) list[0]["hasPlugin"]);
    EXPECT_FALSE ((bool) list[0]["changes"]);
    EXPECT_TRUE ((bool) list[0]["everPublished"]);
    EXPECT_EQ (list[0]["type"].toString(), "effect");

    // An edit titled "Building..." shows the package's name; a new session its built package's name.
    ASSERT_TRUE (Sessions::editMeta (edit, [] (juce::DynamicObject& m) { m.setProperty ("title", "Building it"); return true; }));
    EXPECT_EQ (Sessions::listForPage()[0]["title"].toString(), "Tone Filter");
    ASSERT_TRUE (Sessions::editMeta (fresh, [] (juce::DynamicObject& m)
    {
        m.setProperty ("title", "Whatever");
        // Large enough to sort this session ahead of the edit; the checks on list[0] below depend
        // on that order.
        m.setProperty ("updated", (juce::int64) 4102444800000);
        m.setProperty ("log", logOf (2));
        return true;
    }));
    list = Sessions::listForPage();
    ASSERT_EQ (list.size(), 2);
    // The stored title "Whatever" is ignored for a new session: until a package is built it is
    // called "new plugin".
    EXPECT_EQ (list[0]["title"].toString(), "new plugin");
    EXPECT_EQ ((int) list[0]["said"], 2);
    putBytes (fresh.getChildFile ("build/out.orvek"), toneFilterBytes());
    list = Sessions::listForPage();
    EXPECT_EQ (list[0]["title"].toString(), "Tone Filter");
    EXPECT_TRUE ((bool) list[0]["changes"]);

    // A new build at the same path is read again, not taken from what was remembered of the old one.
    putBytes (fresh.getChildFile ("build/out.orvek"), analogPolyBytes());
    list = Sessions::listForPage();
    EXPECT_EQ (list[0]["title"].toString(), "Analog Poly");
    EXPECT_EQ (list[0]["type"].toString(), "instrument");

    // A closed session is left out.
    ASSERT_TRUE (Sessions::editMeta (fresh, [] (juce::DynamicObject& m) { m.setProperty ("state", "gone"); return true; }));
    EXPECT_EQ (Sessions::listForPage().size(), 1);
}

TEST (Sessions, LinkedFoldersAndLinksInside)
{
    freshAccount();
    const auto outside = TestSupport::makeTempDir();
    const auto real = newSession();
    // The id has twelve letters and gets a real row, so being a link is the only thing that can
    // keep this folder out of the lists.
    ASSERT_TRUE (Store::writeSession ("linkedlinked", juce::JSON::parse ("{}")));
    const auto linked = Sessions::folderOf ("linkedlinked");
    ASSERT_TRUE (outside.createSymbolicLink (linked, true));

    // A linked folder is still accepted when asked for by path; it is only left out when sessions
    // are enumerated.
    EXPECT_TRUE (Sessions::isSessionFolder (linked));
    EXPECT_EQ (Sessions::allFolders(), juce::Array<juce::File> { real });
    ASSERT_EQ (Sessions::listAll().size(), 1u);

    // The package search never follows a link: a loop and a link to a package elsewhere are ignored.
    putBytes (outside.getChildFile ("elsewhere.orvek"), toneFilterBytes());
    ASSERT_TRUE (real.createSymbolicLink (real.getChildFile ("loop"), true));
    ASSERT_TRUE (outside.createSymbolicLink (real.getChildFile ("out"), true));
    EXPECT_EQ (Sessions::newestPackage (real), juce::File());
    // A real subfolder is searched, which shows that the empty result above came from the links
    // and not from the depth.
    const auto built = putBytes (real.getChildFile ("a/b.orvek"), toneFilterBytes());
    EXPECT_EQ (Sessions::newestPackage (real), built);
}

TEST (Sessions, PackageLinkMovesAndMetaEdits)
{
    freshAccount();
    const auto a = newSession();
    const auto b = newSession();
    put (b.getChildFile ("manifest.json"), "{}");
    // A package belongs to one session at most: linking it to b takes it from a, and the count of
    // 1 proves that a's row was cleared.
    Sessions::linkPackage ("p1", a);
    Sessions::linkPackage ("p1", b);
    EXPECT_EQ (Sessions::folderForPackage ("p1"), b);
    EXPECT_EQ (row ("SELECT count(*) FROM sessions WHERE package_id='p1';"), "1");
    Sessions::unlinkPackage (b);
    EXPECT_EQ (Sessions::folderForPackage ("p1"), juce::File());

    // editMeta stores only when the change answers true; the stamp counts stored writes.
    const auto id = a.getFileName();
    EXPECT_FALSE (Sessions::editMeta (a, [] (juce::DynamicObject& m) { m.setProperty ("title", "no"); return false; }));
    EXPECT_TRUE (Sessions::editMeta (a, [] (juce::DynamicObject& m) { m.setProperty ("title", "yes"); return true; }));
    EXPECT_EQ (Sessions::readMeta (a)["title"].toString(), "yes");
    // Two stored writes: the row's creation and the accepted edit. The refused edit adds nothing,
    // and neither does gaining and losing the package link.
    EXPECT_EQ (Store::sessionStamp (id), 2);
    EXPECT_FALSE (Sessions::editMeta (TestSupport::makeTempDir(), [] (juce::DynamicObject&) { return true; }));

    // A stored meta that is no JSON object reads as an empty one, and can be written again.
    row ("UPDATE sessions SET meta='[1' WHERE id='" + b.getFileName() + "';");
    EXPECT_EQ (juce::JSON::toString (Sessions::readMeta (b), true), "{}");
    EXPECT_TRUE (Sessions::editMeta (b, [] (juce::DynamicObject& m) { m.setProperty ("title", "again"); return true; }));
    EXPECT_EQ (Sessions::readMeta (b)["title"].toString(), "again");

    // Only the row goes. The folder stays on disk, exists() answers by the row, and readMeta still
    // gives an object, so callers can use its result without a null check.
    EXPECT_TRUE (Sessions::deleteRecord (a));
    EXPECT_TRUE (a.isDirectory());
    EXPECT_FALSE (Sessions::exists (a));
    EXPECT_TRUE (JsonValues::isObject (Sessions::readMeta (a)));
}
