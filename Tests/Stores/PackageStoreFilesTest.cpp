// Signing keys revoked in the package store, as the release check receives them.
#include "Foundation/Account.h"
#include "Foundation/SignedStatements.h"
#include "Foundation/StatementFixtures.h"
#include "Stores/PackageStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace
{
using StatementFixtures::sha;
using StatementFixtures::statement;

// A store.sqlite with the meta value, as the package store keeps it.
void writeRevokedMeta (const juce::String& value)
{
    const auto file = Account::folder().getChildFile ("store.sqlite");
    file.getParentDirectory().createDirectory();
    sqlite3* db = nullptr;
    ASSERT_EQ (sqlite3_open (file.getFullPathName().toRawUTF8(), &db), SQLITE_OK);
    // IF NOT EXISTS and OR REPLACE let a test call this repeatedly on one file, with the last
    // value winning. Single quotes are doubled so that the value stays one SQL literal.
    const auto sql = "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
                     "INSERT OR REPLACE INTO meta VALUES ('revoked_kids', '" + value.replace ("'", "''") + "');";
    // Expected, not asserted, so that a failure still reaches sqlite3_close.
    EXPECT_EQ (sqlite3_exec (db, sql.toRawUTF8(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close (db);
}
}

TEST (SignedStatements, SigningKeysRevokedInThePackageStore)
{
    // The trusted keys are shared by the whole process, so the test clears them again in its last
    // line.
    SignedStatements::useTrustedKeys (StatementFixtures::keyText());
    juce::String plugin;

    Account::setResident ("0123abcd-0000-4000-8000-00000000000a", Account::signedIn);
    // No store.sqlite has been written yet, and that reads as no revoked keys.
    EXPECT_TRUE (PackageStore::revokedKeyIds().isEmpty());
    // The number is dropped, the repeated "test1" is kept once and the 20-character id is cut to
    // 16.
    writeRevokedMeta ("[\"test1\", 5, \"test1\", \"" + juce::String::repeatedString ("z", 20) + "\"]");
    EXPECT_EQ (PackageStore::revokedKeyIds(), juce::StringArray ("test1", juce::String::repeatedString ("z", 16)));
    // The same check passes for a statement signed with the second key, so a revocation affects
    // just the key it names.
    EXPECT_EQ (checkReleaseSignature ({ statement ("good"), "tone-filter", "", PackageStore::revokedKeyIds() }, sha, plugin), "kid_revoked");
    EXPECT_EQ (checkReleaseSignature ({ statement ("good-by-test2"), "tone-filter", "", PackageStore::revokedKeyIds() }, sha, plugin), "");

    writeRevokedMeta ("not json");
    // A value that cannot be parsed counts as an empty list.
    EXPECT_TRUE (PackageStore::revokedKeyIds().isEmpty());
    SignedStatements::useTrustedKeys ({});
}

TEST (PackageStore, DeleteFilesRemovesTheStoreWithItsJournals)
{
    Account::setResident ("0123abcd-0000-4000-8000-00000000000b", Account::signedIn);
    const auto folder = Account::folder();
    folder.createDirectory();
    for (auto* name : { "store.sqlite", "store.sqlite-wal", "store.sqlite-shm", "account.sqlite" })
        folder.getChildFile (name).create();
    PackageStore::deleteFiles();
    for (auto* gone : { "store.sqlite", "store.sqlite-wal", "store.sqlite-shm" })
        EXPECT_FALSE (folder.getChildFile (gone).exists()) << gone;
    // The account's own database lies in the same folder and must survive.
    EXPECT_TRUE (folder.getChildFile ("account.sqlite").exists());
}
