// The import of an account's older record files into account.sqlite, and the tidy-up that moves
// them aside: once after the old layout moved in, once at a store's first opening, never twice.
#include "StoreTestKit.h"
#include "Stores/OldRecordsImport.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"
#include "Stores/StoreSchema.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/Crypto.h"
#include "Foundation/JsonFiles.h"
#include "Packages/PackageTestKit.h"
#include "Support/OldLayoutFixture.h"

#include <unistd.h>

using namespace StoreTestKit;
using OldLayoutFixture::put;
using OldLayoutFixture::snapshot;

namespace
{
// The id goes into the plugin name, so packages made with different ids differ in bytes and
// therefore in hash. The replacement relies on basicManifest containing the 11 characters "Test
// Plugin".
juce::MemoryBlock package (const std::string& id)
{
    using namespace PackageTestKit;
    auto manifest = basicManifest();
    manifest.replace (manifest.find ("Test Plugin"), 11, "Test " + id);
    return blockOf (makeZip (basicEntries (manifest)));
}

juce::String shaOf (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

void putBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    file.getParentDirectory().createDirectory();
    // ASSERT in a void helper leaves the helper alone, so the calling test carries on after a
    // failure here.
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Reads the database through a separate sqlite command, not through the Store's own connection.
// Columns come back joined by "|" and rows by line breaks.
juce::String query (const juce::String& sql) { return sqliteCommand (Store::file(), sql); }

// The account's files other than the store itself.
std::map<juce::String, juce::String> filesBesideTheStore (const juce::File& account)
{
    // The prefix test also drops files such as account.sqlite-wal, whose presence and content
    // depend on which connections are open. erase returns the next iterator, so the loop advances
    // by exactly one entry either way.
    auto files = snapshot (account);
    for (auto it = files.begin(); it != files.end();)
        it = it->first.startsWith ("account.sqlite") ? files.erase (it) : std::next (it);
    return files;
}

// Keeps the order of the report, so the comparisons below also pin the order in which the import
// works through the files.
juce::StringArray skippedWhats (const juce::var& report)
{
    juce::StringArray whats;
    if (auto* skipped = report["skipped"].getArray())
        for (const auto& s : *skipped)
            whats.add (s["what"].toString());
    return whats;
}

// Well-formed hashes, 64 hex digits long, that belong to none of the packages made here. They show
// that a record can be imported without its package.
const juce::String shaC = juce::String::repeatedString ("c", 64);
const juce::String shaD = juce::String::repeatedString ("d", 64);

/** The older records of an account as the old layout kept them: Documents/orvek and the app-data folder. */
struct OldRecords
{
    // The same three packages are written to disk and hashed in the checks, so a test has to use
    // one OldRecords object for both.
    juce::MemoryBlock a = package ("plug.a"), b = package ("plug.b"), c = package ("plug.c");

    void write()
    {
        const auto docs = AccountFolders::oldDataFolder();
        const auto app = appDataFolder();
        // A folder named by date instead of by a 12-character id: the import has to rename it and
        // carry that name's references over to the new id.
        put (docs.getChildFile ("Builds/2024-05-01 14.03/session.json"), R"({"kind":"new","title":"Old"})");
        putBytes (docs.getChildFile ("Builds/2024-05-01 14.03/pkg.orvek"), a);
        // A draft with a built package and an original. Together with pkg.orvek above, that makes
        // three package files under Builds, matching the built count of 3 in the report.
        put (docs.getChildFile ("Builds/abcdefghijkl/session.json"), R"({"title":"Pad","state":"open"})");
        putBytes (docs.getChildFile ("Builds/abcdefghijkl/build/x.orvek"), b);
        putBytes (docs.getChildFile ("Builds/abcdefghijkl/original.orvek"), c);
        // Two duplicates with different fates: the one marked unsent is kept as a draft of its
        // own, while the plain one goes to the trash.
        put (docs.getChildFile ("Builds/dupunsent001/session.json"),
             R"({"state":"duplicate","unsent":true,"wc":"w1","duplicateOf":"abcdefghijkl","title":"Copy"})");
        put (docs.getChildFile ("Builds/dupremoved01/session.json"), R"({"state":"duplicate","duplicateOf":"abcdefghijkl"})");
        put (docs.getChildFile ("Builds/badjson00001/session.json"), "not json");
        // "nosuch" points to no draft folder, so two of the three index entries are counted.
        put (docs.getChildFile ("Builds/index.json"), R"({"pkg.one":"2024-05-01 14.03","pkg.two":"abcdefghijkl","pkg.three":"nosuch"})");
        // Two entries have a proper hash as key and are imported. The third key is a path, which
        // must end up in the skipped list.
        put (docs.getChildFile ("rights.json"), "{\"" + shaOf (a) + R"(":{"e":"yes","s":"built","p":"plug-a"},")"
                                                 + shaC + R"(":{"e":"no","s":"server"},"../../etc":{"e":"yes","s":"built"}})");
        // The second entry has a valid hash but a plugin id with a space and an exclamation mark,
        // so it is skipped and the count stays at 1.
        put (docs.getChildFile ("releases.json"), "{\"" + shaOf (a) + R"(":{"p":"plug-a"},")" + shaD + R"(":{"p":"bad id!"}})");
        put (docs.getChildFile ("origins.json"), "{\"" + shaOf (a) + R"(":"link",")" + shaC + R"(":"weird"})");
        // Both files hold the same bytes. A.orvek gets the row, and b-copy.orvek is reported as
        // its copy.
        putBytes (docs.getChildFile ("Plugins/A.orvek"), c);
        putBytes (docs.getChildFile ("Plugins/b-copy.orvek"), c);
        put (docs.getChildFile ("Plugins/junk.orvek"), "not a zip");
        put (docs.getChildFile ("Jobs/job-1.json"), R"({"id":"job-1","state":"sent"})");
        put (docs.getChildFile ("Jobs/bad.json"), "[");
        // One draft with a session for each of two tools, which gives two program session rows.
        put (app.getChildFile ("Agents/sessions.json"), R"({"abcdefghijkl":{"claude":"sid-1","codex":"sid-2","at":1700000000000}})");
        // The entry with the id "bad id" is left out without a line in the skipped list.
        put (app.getChildFile ("model-cache.json"),
             R"({"key":"alice","etag":"e1","plugins":[{"publicId":"plug-a","origin":"market","stage":"live","type":"effect"},{"publicId":"bad id"}]})");
    }
};

// Installs the import for the duration of one test. It must be constructed before the store is
// first opened, and its destructor clears both hooks so that later tests in this process open
// their stores without an import.
struct Installed
{
    Installed() { Store::installOldRecordsImport(); }
    ~Installed() { Store::setImportHooks ({}, {}); AccountFolders::setMovedRecordsImport ({}); }
};
}

// A later start of the program: opens the store and answers meta 'imported'.
ORVEK_TEST_ROLE (openStoreAgain)
{
    // Hooks live in process memory, so the child has to install the import itself, as a fresh
    // start of the program would.
    Store::installOldRecordsImport();
    juce::String report;
    Store::read ([&] (Store::Db& db) { report = Store::importedReportText (db); });
    // The parent reads exactly one line and compares it with the stored report, so the report must
    // contain no line break and nothing else may be printed before it.
    std::printf ("%s\n", report.toRawUTF8());
    std::fflush (stdout);
    return 0;
}

TEST (OldRecordsImport, TheOldLayoutMovesAndImportsOnceWithItsReport)
{
    Installed installed;
    OldRecords records;
    records.write();
    const auto id = useFreshAccount();
    const auto account = Account::folder();

    // The records were written before the account was made, which works because the old folders
    // lie outside the account. An empty string means the move succeeded.
    ASSERT_EQ (AccountFolders::moveOldLayout (id), "");

    // The store is not opened between the move and this read, so the move itself must have run the
    // import through its hook.
    const auto report = JsonFiles::readObject (account.getChildFile ("import-report.json"));
    ASSERT_TRUE (report.isObject());
    // The counts cover accepted records, not lines read: rights has 2 of 3 entries, releases 1 of
    // 2 and origins 1 of 2.
    EXPECT_EQ (juce::JSON::toString (report["counts"], true),
               R"({"sessions": 4, "built": 3, "packageIndex": 2, "rights": 2, "releases": 1, "origins": 1, "library": 1, "plugins": 1, "jobs": 1, "programSessions": 2})");
    // Files are named by their path in the account, entries inside a record file by the file's
    // name and the key. Long hashes are cut to their first 12 characters.
    EXPECT_EQ (skippedWhats (report), (juce::StringArray { "Builds/badjson00001/session.json", "Plugins/b-copy.orvek",
                                                           "Plugins/junk.orvek", "Jobs/bad.json", "rights.json ../../etc",
                                                           "releases.json " + shaD.substring (0, 12),
                                                           "origins.json " + shaC.substring (0, 12) }));
    // Index 1 is b-copy.orvek and index 2 is junk.orvek, in the order checked just above.
    EXPECT_EQ (report["skipped"][1]["why"].toString(), "the same bytes as A.orvek (one row)");
    EXPECT_TRUE (report["skipped"][2]["why"].toString().startsWith ("not a package this app can run ("));
    EXPECT_EQ (juce::JSON::toString (report["duplicates"], true), R"({"removed": ["dupremoved01"], "kept": ["dupunsent001"]})");

    // The date-named folder got an id, recorded in renamed.json and as the draft's old name.
    const auto renamed = JsonFiles::readObject (account.getChildFile ("backups/before-account-store/Builds/renamed.json"));
    const auto newId = renamed["2024-05-01 14.03"].toString();
    EXPECT_EQ (newId.length(), 12);
    EXPECT_TRUE (account.getChildFile ("Builds/" + newId + "/pkg.orvek").existsAsFile());
    EXPECT_EQ (query ("SELECT old_name FROM sessions WHERE id='" + newId + "';"), "2024-05-01 14.03");
    // index.json still said "2024-05-01 14.03" for pkg.one, so the import must translate old
    // folder names before it links packages to drafts.
    EXPECT_EQ (query ("SELECT id FROM sessions WHERE package_id='pkg.one';"), newId);
    EXPECT_EQ (query ("SELECT session FROM built WHERE sha='" + shaOf (records.a) + "';"), newId);
    // The kept duplicate becomes an ordinary open draft, and its "w1" is not carried over: the
    // column after the bar is empty.
    EXPECT_EQ (query ("SELECT state, wc FROM sessions WHERE id='dupunsent001';"), "open|");
    // Several files describe this one hash and are merged into one row: releases.json gives the
    // proven plugin id, origins.json gives "link".
    EXPECT_EQ (query ("SELECT plugin, verified, origin FROM releases WHERE sha='" + shaOf (records.a) + "';"), "plug-a|1|link");
    // shaC gets its row from rights.json even though its entry in origins.json was skipped.
    EXPECT_EQ (query ("SELECT edit FROM releases WHERE sha='" + shaC + "';"), "no");
    EXPECT_EQ (query ("SELECT sid FROM program_sessions ORDER BY tool;"), "sid-1\nsid-2");
    EXPECT_EQ (query ("SELECT file FROM library;"), "A.orvek");

    // Backups: the move's copy of everything, and the imported record files moved aside.
    const auto moveBackup = appDataFolder().getChildFile ("backups").findChildFiles (juce::File::findDirectories, false, "*");
    ASSERT_EQ (moveBackup.size(), 1);
    // The backup still has the date-named folder, so it was taken before the import renamed
    // anything.
    EXPECT_TRUE (moveBackup[0].getChildFile ("Documents/Builds/2024-05-01 14.03/session.json").existsAsFile());
    EXPECT_TRUE (moveBackup[0].getChildFile ("Library/model-cache.json").existsAsFile());
    // Each file must be present here and gone from the account, so a copy would not pass.
    // Jobs/bad.json is on the list because unreadable records are moved aside as well.
    const auto aside = account.getChildFile ("backups/before-account-store");
    for (auto* moved : { "rights.json", "releases.json", "origins.json", "model-cache.json", "Builds/index.json",
                         "Agents/sessions.json", "Jobs/job-1.json", "Jobs/bad.json", "Builds/abcdefghijkl/session.json" })
    {
        EXPECT_TRUE (aside.getChildFile (moved).existsAsFile()) << moved;
        EXPECT_FALSE (account.getChildFile (moved).exists()) << moved;
    }
    // The removed duplicate goes to the desktop trash, not to the backup. The trash keeps the
    // folder under files and a matching .trashinfo entry under info.
    EXPECT_FALSE (account.getChildFile ("Builds/dupremoved01").exists());
    EXPECT_TRUE (TestSupport::homeDir().getChildFile (".local/share/Trash/files/dupremoved01/session.json").existsAsFile());
    EXPECT_TRUE (TestSupport::homeDir().getChildFile (".local/share/Trash/info/dupremoved01.trashinfo").existsAsFile());

    // A second start imports nothing and moves nothing.
    const auto stored = query ("SELECT v FROM meta WHERE k='imported';");
    const auto files = filesBesideTheStore (account);
    // A separate process is needed because this one may already hold an open store and would not
    // go through a first opening again.
    auto child = TestSupport::spawnRole ("openStoreAgain");
    EXPECT_EQ (juce::String (child.readLine()), stored);
    EXPECT_EQ (child.wait(), 0);
    EXPECT_EQ (query ("SELECT v FROM meta WHERE k='imported';"), stored);
    EXPECT_EQ (filesBesideTheStore (account), files);
}

TEST (OldRecordsImport, ANewAccountGetsAnEmptyReportAndAMovedRunWithoutRecordsDoesNothing)
{
    Installed installed;
    useFreshAccount();
    // The question itself opens the store for the first time, and that opening runs the import and
    // writes the report, even with nothing to import.
    EXPECT_FALSE (Store::hasSession ("abcdefghijkl"));
    const auto report = JsonFiles::readObject (Account::folder().getChildFile ("import-report.json"));
    EXPECT_EQ (juce::JSON::toString (report["counts"], true),
               R"({"sessions": 0, "built": 0, "packageIndex": 0, "rights": 0, "releases": 0, "origins": 0, "library": 0, "plugins": 0, "jobs": 0, "programSessions": 0})");
    EXPECT_EQ (report["skipped"].size(), 0);

    const auto stored = query ("SELECT v FROM meta WHERE k='imported';");
    // With no record files left, a further run must keep the first report and not overwrite it.
    Store::importMovedRecords();
    EXPECT_EQ (query ("SELECT v FROM meta WHERE k='imported';"), stored);
}

TEST (OldRecordsImport, AVerifiedPluginIdIsSetOnlyTogetherWithVerified)
{
    // (row before the import, releases.json id) -> row after
    struct Case { const char* before; const char* after; };
    // Both columns read "plugin|verified", as the query prints them. An empty before means no row,
    // whereas "|0" means a row with an empty plugin id.
    const Case cases[] = {
        { "", "plug-new|1" },                         // no row: the file's id, verified
        { "plug-old|0", "plug-new|1" },               // an unsigned id is replaced by the proven one
        { "plug-proven|1", "plug-proven|1" },         // an id already proven is kept
        { "|0", "plug-new|1" },
    };
    Installed installed;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.before);
        useFreshAccount();
        const auto before = juce::StringArray::fromTokens (c.before, "|", "");
        // An empty text splits into no tokens, so the first case inserts nothing; "|0" splits into
        // an empty id and "0", which makes two.
        if (before.size() == 2)
        {
            // The row is written before the record files exist, so an import at the store's first
            // opening cannot use them up. They are left for the explicit run below.
            ASSERT_TRUE (Store::write ([&] (Store::Db& db)
            {
                return Store::run (db, "INSERT INTO releases (sha, plugin, verified) VALUES (?1, ?2, ?3)",
                                   { shaD, before[0], before[1] });
            }));
        }
        put (Account::folder().getChildFile ("releases.json"), "{\"" + shaD + R"(":{"p":"plug-new"}})");
        // rights.json names an unsigned id for the same release; it must not become the verified one.
        put (Account::folder().getChildFile ("rights.json"), "{\"" + shaD + R"(":{"e":"yes","s":"owner","p":"plug-unsigned"}})");
        Store::importMovedRecords();
        EXPECT_EQ (query ("SELECT plugin, verified FROM releases WHERE sha='" + shaD + "';"), c.after);
    }
}

TEST (OldRecordsImport, FilesThatCannotBeMovedAsideStayWhereTheyAre)
{
    Installed installed;
    useFreshAccount();
    const auto account = Account::folder();
    put (account.getChildFile ("rights.json"), "{}");
    put (account.getChildFile ("edits.json"), "{}");
    put (account.getChildFile ("Builds/dupremoved01/session.json"), R"({"state":"duplicate"})");
    // A plain file occupies the path, so the backup folder cannot be created and every move into
    // it fails. The trash is blocked in the same way on the next line.
    put (account.getChildFile ("backups/before-account-store"), "a file where the backup folder belongs");
    put (TestSupport::homeDir().getChildFile (".local/share/Trash"), "a file where the trash belongs");

    // Must exist before the store is opened, since the message is printed during that opening.
    LineCatcher lines;
    // The duplicate's folder stays on disk, yet it must not turn into a draft in the store.
    EXPECT_FALSE (Store::hasSession ("dupremoved01"));
    // Failed moves do not undo the import: the report is still written.
    EXPECT_TRUE (account.getChildFile ("import-report.json").existsAsFile());
    EXPECT_EQ (account.getChildFile ("rights.json").loadFileAsString(), "{}");
    EXPECT_EQ (account.getChildFile ("edits.json").loadFileAsString(), "{}");
    EXPECT_TRUE (account.getChildFile ("Builds/dupremoved01/session.json").existsAsFile());
    EXPECT_GE (lines.count ("orvek: could not move a duplicate draft to the trash (kept in place)"), 1);

    // Once the way is free, the next opening moves them; an earlier copy aside is never replaced.
    account.getChildFile ("backups/before-account-store").deleteFile();
    // Occupies the target name, so the file that is now moved has to take the next free one,
    // rights-2.json.
    put (account.getChildFile ("backups/before-account-store/rights.json"), "earlier");
    Store::moveOldRecordsAside (account, false);
    EXPECT_FALSE (account.getChildFile ("rights.json").exists());
    EXPECT_EQ (account.getChildFile ("backups/before-account-store/rights.json").loadFileAsString(), "earlier");
    EXPECT_EQ (account.getChildFile ("backups/before-account-store/rights-2.json").loadFileAsString(), "{}");
}

TEST (OldRecordsImport, HostileRecordsAreSkippedAndNothingOutsideIsTouched)
{
    Installed installed;
    useFreshAccount();
    const auto account = Account::folder();
    const auto outside = TestSupport::makeTempDir ("outside");
    // A date-named folder is what the import would rename, so following the link below would
    // visibly change the outside folder.
    put (outside.getChildFile ("2024-01-01/session.json"), "{}");
    putBytes (outside.getChildFile ("x.orvek"), package ("plug.x"));
    // In JUCE the object is the link's target and the argument is the link to create: Builds in
    // the account now leads to the outside folder.
    ASSERT_TRUE (outside.createSymbolicLink (account.getChildFile ("Builds"), true));
    account.getChildFile ("Plugins").createDirectory();
    ASSERT_TRUE (outside.getChildFile ("x.orvek").createSymbolicLink (account.getChildFile ("Plugins/link.orvek"), true));
    put (account.getChildFile ("Jobs/shape.json"), R"({"id":["not","text"]})");
    put (account.getChildFile ("origins.json"), R"(["an","array"])");
    // Neither entry has a usable session id: one value is text, the other holds a number. Both are
    // dropped without a line in the skipped list.
    put (account.getChildFile ("Agents/sessions.json"), R"({"k":"not an object","k2":{"claude":5,"at":"x"}})");
    // A record file larger than any record: refused without being read.
    const auto huge = account.getChildFile ("rights.json");
    put (huge, "{");
    // truncate extends the file to 64 MiB without writing that much data. It starts with "{", so
    // its size is what has to stop it, not its first character.
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), 64 * 1024 * 1024), 0);

    const auto before = snapshot (outside);
    EXPECT_FALSE (Store::hasSession ("abcdefghijkl"));
    const auto report = JsonFiles::readObject (account.getChildFile ("import-report.json"));
    // The linked package is listed as skipped, while the linked Builds folder adds no line of its
    // own.
    EXPECT_EQ (skippedWhats (report), (juce::StringArray { "rights.json", "origins.json", "Plugins/link.orvek", "Jobs/shape.json" }));
    // Zero although a session.json can be reached through the Builds link, so the link was not
    // followed.
    EXPECT_EQ (static_cast<int> (report["counts"]["sessions"]), 0);
    EXPECT_EQ (static_cast<int> (report["counts"]["programSessions"]), 0);
    EXPECT_EQ (snapshot (outside), before);
    // Being refused for its size does not keep the file in place; it is moved aside like the
    // records that were read.
    EXPECT_TRUE (account.getChildFile ("backups/before-account-store/rights.json").existsAsFile());
}
