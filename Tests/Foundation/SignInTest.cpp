// The sign-in record files and the sign-out here.
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
const juce::String idA = "0123abcd-0000-4000-8000-00000000000a";
// The prefix is followed by each kind of character a token may hold: small and capital letters,
// digits, "-" and "_".
const juce::String goodToken = "orvek_abcDEF123-_x";

// The permission bits without the file type, or -1 if the file cannot be read, so a missing file
// never matches an expected mode.
int modeOf (const juce::File& f)
{
    struct stat st {};
    return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (int) (st.st_mode & 0777) : -1;
}

// The service base is not part of this: writeAuth takes it separately. An empty accountId stands
// for a sign-in whose account is not known yet.
Account::Auth record (const juce::String& token, const juce::String& accountId = {})
{
    Account::Auth a;
    a.token = token;
    a.handle = "maker";
    a.name = "A Maker";
    a.accountId = accountId;
    return a;
}

// Goes around writeAuth so that readAuth meets exactly these values. The handle and the name are
// longer than the 40 and 80 characters that reading keeps.
void writeRaw (const juce::File& file, const juce::String& base, const juce::String& token)
{
    file.getParentDirectory().createDirectory();
    auto* o = new juce::DynamicObject();
    // The var takes ownership of the object at once, so it is freed when the function ends.
    const juce::var v (o);
    o->setProperty ("base", base);
    o->setProperty ("token", token);
    o->setProperty ("handle", juce::String::repeatedString ("h", 50));
    o->setProperty ("name", juce::String::repeatedString ("n", 90));
    file.replaceWithText (juce::JSON::toString (v));
}
}

TEST (SignIn, PendingRecordMovesToTheAccountOnceResident)
{
    // No account is resident yet, so the record goes to the pending file. An empty answer means
    // success.
    EXPECT_EQ (Account::writeAuth (marketplaceBase(), record (goodToken)), "");
    const auto pending = Account::pendingAuthFile();
    ASSERT_TRUE (pending.existsAsFile());
    // The file holds the token, so only its owner may read it or enter its folder.
    EXPECT_EQ (modeOf (pending), 0600);
    EXPECT_EQ (modeOf (pending.getParentDirectory()), 0700);
    EXPECT_TRUE (pending.loadFileAsString().contains ("\r\n"));

    auto read = Account::readAuth();
    EXPECT_TRUE (read.pending);
    EXPECT_EQ (read.token, goodToken);
    EXPECT_EQ (read.accountId, "");

    // This has to come before the second write, since the resident account decides where the
    // record goes. That write also removes the pending file, so the token is not left in two
    // places.
    Account::setResident (idA, Account::signedIn);
    EXPECT_EQ (Account::writeAuth (marketplaceBase(), record (goodToken, idA)), "");
    EXPECT_FALSE (pending.exists());
    EXPECT_EQ (Account::authFile(), Account::folder().getChildFile ("auth.json"));
    EXPECT_EQ (modeOf (Account::authFile()), 0600);

    read = Account::readAuth();
    EXPECT_FALSE (read.pending);
    EXPECT_EQ (read.token, goodToken);
    EXPECT_EQ (read.handle, "maker");
    EXPECT_EQ (read.name, "A Maker");
    EXPECT_EQ (read.accountId, idA);
    // No temporary file may stay behind, as it could hold the token. The pattern starts with a
    // dot, so auth.json itself does not match.
    EXPECT_EQ (Account::folder().findChildFiles (juce::File::findFiles, false, ".auth*").size(), 0);
}

TEST (SignIn, RecordsOfTheWrongFormReadAsSignedOut)
{
    const auto file = Account::pendingAuthFile();
    struct Case { juce::String base; juce::String token; juce::String expected; };
    // The longest token accepted has 199 characters: 6 of prefix and 193 more. One more is
    // refused, as are another prefix, a space, a quote or a brace, and a record made for another
    // service.
    const Case cases[] = {
        { marketplaceBase(), goodToken, goodToken },
        { marketplaceBase(), "orvek_" + juce::String::repeatedString ("a", 193), "orvek_" + juce::String::repeatedString ("a", 193) },
        { marketplaceBase(), "orvek_" + juce::String::repeatedString ("a", 194), {} },  // 200 characters
        { marketplaceBase(), "bearer_abc", {} },
        { marketplaceBase(), "orvek_a b", {} },
        { marketplaceBase(), "orvek_a\"}", {} },
        { "https://elsewhere.example", goodToken, {} },
    };
    for (const auto& c : cases)
    {
        writeRaw (file, c.base, c.token);
        const auto read = Account::readAuth();
        EXPECT_EQ (read.token, c.expected) << c.token;
        // A bad token empties only the token: handle and name are still read, cut to their limits.
        // A record of another base gives nothing at all.
        if (c.base == marketplaceBase())
        {
            EXPECT_EQ (read.handle.length(), 40);
            EXPECT_EQ (read.name.length(), 80);
        }
        else
            EXPECT_EQ (read.handle, "");
    }
    EXPECT_TRUE (file.existsAsFile());  // a foreign record is left in place

    for (const auto* damaged : { "", "[1,2]", "{\"base\": 7}", "\xff\xfe" })
    {
        file.replaceWithText (damaged);
        EXPECT_EQ (Account::readAuth().token, "");
    }
}

TEST (SignIn, ForgetAccountSignsOutAndRemovesDataOnlyWhenAsked)
{
    Account::setResident (idA, Account::signedIn);
    juce::StringArray calls;
    // The hooks note their calls in order, so the checks below cover both which ones ran and their
    // sequence.
    Account::setSignOutHooks ({ [&] (const juce::String& base, const juce::String& token) { calls.add ("queue " + base + " " + token); },
                                [&] {
                                    // As the program's hook: the package store's files go too.
                                    calls.add ("clear");
                                    for (auto* name : { "store.sqlite", "store.sqlite-wal", "store.sqlite-shm" })
                                        Account::folder().getChildFile (name).deleteFile();
                                },
                                [&] { calls.add ("recheck"); } });

    // Taken while the account is resident, because the last checks look into this folder after the
    // account is gone.
    const auto folder = Account::folder();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), record (goodToken, idA)), "");
    forgetAccount (SignOutReason::refused);
    EXPECT_EQ (Account::signedOutReason(), "refused");
    EXPECT_FALSE (folder.getChildFile ("auth.json").exists());
    // A token the service has refused is not queued, and the account with its data stays. Only the
    // recheck runs.
    EXPECT_EQ (calls, juce::StringArray ("recheck"));
    EXPECT_TRUE (Account::hasAccount());

    // The sign-out before deleted the record, so each round needs a new one, or there would be no
    // token to queue.
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), record (goodToken, idA)), "");
    calls.clear();
    forgetAccount (SignOutReason::signedOut);
    EXPECT_EQ (Account::signedOutReason(), "");
    EXPECT_EQ (calls, juce::StringArray ("queue " + marketplaceBase() + " " + goodToken, "recheck"));
    EXPECT_TRUE (Account::hasAccount());

    // create() also makes the parent folders, so the nested names need no preparation.
    for (auto* name : { "store.sqlite", "store.sqlite-wal", "settings.json", "racks.json", "Plugins/a.orvek", "Agents/run/x", "Builds/s/y" })
        folder.getChildFile (name).create();
    ASSERT_EQ (Account::writeAuth (marketplaceBase(), record (goodToken, idA)), "");
    calls.clear();
    forgetAccount (SignOutReason::removedHere);
    EXPECT_EQ (Account::signedOutReason(), "removed");
    // The token is queued before anything is cleared, and the recheck comes last, when the account
    // is already gone.
    EXPECT_EQ (calls, juce::StringArray ("queue " + marketplaceBase() + " " + goodToken, "clear", "recheck"));
    EXPECT_FALSE (Account::hasAccount());
    for (auto* gone : { "store.sqlite", "store.sqlite-wal", "settings.json", "auth.json", "Plugins", "Agents" })
        EXPECT_FALSE (folder.getChildFile (gone).exists()) << gone;
    // The racks and the builds outlive even a removal.
    for (auto* kept : { "racks.json", "Builds/s/y" })
        EXPECT_TRUE (folder.getChildFile (kept).exists()) << kept;

    // The hooks refer to the local list of calls, so they must be taken out before it goes out of
    // scope.
    Account::setSignOutHooks ({});
}
