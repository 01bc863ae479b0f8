/*
 * Checks what the container reports about the library: the list of plugins, the origins of
 * releases and the takedown text. Each test signs in a throwaway account, seeds it through putRow
 * or the Store and Takedowns calls, then asks the function under test and compares the var or
 * string it returns. Seeding has to follow the sign-in, as the store file lies in the resident
 * account's folder. The shas made by shaNumber tie a seeded row to its item in the list.
 */
#include "Container/LibraryState.h"
#include "Account/Takedowns.h"
#include "Foundation/Account.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
// A random UUID gives the test an account of its own, and the destructor signs out even when an
// ASSERT leaves the test early.
struct ResidentAccount
{
    ResidentAccount() { Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn); }
    ~ResidentAccount() { Account::setResident ({}, Account::signedOut); }
};

// Pads a small number to the 64 hex digits of a release sha: 21 is 15 in hex, so it becomes 62
// zeros and then 15.
juce::String shaNumber (int n) { return juce::String::toHexString (n).paddedLeft ('0', 64); }

// Returns void because the ASSERT macros need it; a failed one ends this helper but not the test
// that called it.
void putRow (const juce::String& plugin, int n, const juce::String& name, const juce::String& version,
             int64_t fetched, const juce::String& display = {})
{
    PackageStore::Row row;
    row.plugin = plugin;
    row.release = shaNumber (n);
    row.name = name;
    row.version = version;
    row.pkg_id = "test." + plugin;
    row.display = display;
    row.fetched = fetched;
    // Rows of the list are read without bytes; a stand-in blob keeps the row whole.
    row.blob = juce::MemoryBlock ("x", 1);
    row.blob_sha256 = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
    PackageStore store;
    ASSERT_TRUE (store.open());
    ASSERT_TRUE (store.put (row)) << store.lastError();
}

// The pointer leads into the array held by list, so it is valid no longer than that list. Null
// means the sha is not listed.
const juce::var* itemOf (const juce::var& list, const juce::String& sha)
{
    for (const auto& item : *list.getArray())
        if (item["sha"].toString() == sha)
            return &item;
    return nullptr;
}
}

TEST (LibraryState, NewestReleasePerPluginWithItsFields)
{
    ResidentAccount account;
    EXPECT_EQ (libraryState().size(), 0);
    // Reading the list must not create the database, and this has to be checked before the first
    // putRow opens the store.
    EXPECT_FALSE (Account::folder().getChildFile ("store.sqlite").exists());

    // Fetch times rise from row to row, so row 5 beating the later row 6 shows that the version
    // decides and not the time.
    putRow ("poly", 1, "Poly", "1.9", 10);
    putRow ("poly", 2, "Poly", "1.10", 20);
    putRow ("same", 3, "Same", "1.2", 30);
    putRow ("same", 4, "Same", "1.2.0", 40);
    putRow ("beta", 5, "Beta", "2.0-beta", 50);
    putRow ("beta", 6, "Beta", "1.9.9", 60);
    const auto listing = R"({"author":"Ana\u0007 B","type":"instrument","summary":"  warm  ",
        "tags":["a",1,"b","c","d",2,"e","f","g","h","i","j"],"params":["Cut","Res"],
        "hasUi":true,"bg":"#111","fg":"#eee","accent":"#f80"})";
    putRow ("full", 7, "Full\nName that is longer than forty characters in all", "3.0", 70, listing);
    putRow ("broken", 8, "Broken", "1.0", 80, "{not json");

    const auto list = libraryState();
    ASSERT_EQ (list.size(), 5);
    EXPECT_NE (itemOf (list, shaNumber (2)), nullptr);   // 1.10 over 1.9
    EXPECT_NE (itemOf (list, shaNumber (3)), nullptr);   // 1.2 == 1.2.0: the first in store order
    EXPECT_NE (itemOf (list, shaNumber (5)), nullptr);   // 2.0-beta counts as 2.0.0

    const auto& full = *itemOf (list, shaNumber (7));
    // The newline is dropped before the name is cut at 40 characters.
    EXPECT_EQ (full["name"].toString(), "FullName that is longer than forty chara");
    EXPECT_EQ (full["author"].toString(), "Ana B");
    EXPECT_EQ (full["type"].toString(), "instrument");
    EXPECT_EQ (full["summary"].toString(), "warm");
    // Numbers among the tags are skipped and the first eight strings kept, so i and j fall away.
    EXPECT_EQ (juce::JSON::toString (full["tags"], true), R"(["a", "b", "c", "d", "e", "f", "g", "h"])");
    EXPECT_EQ (full["params"].size(), 2);
    EXPECT_EQ ((double) full["mtime"], 70000.0);
    EXPECT_EQ (full["origin"].toString(), "market");
    EXPECT_EQ (full["plugin"].toString(), "full");
    EXPECT_EQ (full["file"].toString(), "");
    EXPECT_FALSE ((bool) full["canEdit"]);
    EXPECT_TRUE ((bool) full["thumb"]["hasUi"]);
    EXPECT_EQ (full["thumb"]["accent"].toString(), "#f80");
    EXPECT_FALSE (full.hasProperty ("shot"));

    const auto& broken = *itemOf (list, shaNumber (8));
    // Display text that is not JSON does not cost the row its place: it is listed as an effect
    // without colours.
    EXPECT_EQ (broken["type"].toString(), "effect");
    EXPECT_FALSE ((bool) broken["thumb"]["hasUi"]);
    EXPECT_TRUE (broken["thumb"]["bg"].isVoid());

    // A thumbnail adds "shot"; rewriting it changes the version part.
    const auto thumb = Account::folder().getChildFile ("Thumbs").getChildFile (shaNumber (7) + ".png");
    ASSERT_TRUE (thumb.getParentDirectory().createDirectory());
    ASSERT_TRUE (thumb.replaceWithText ("png"));
    // A fixed time makes the number after v= predictable, as it is the file's modification time in
    // milliseconds.
    ASSERT_TRUE (thumb.setLastModificationTime (juce::Time (1700000000000)));
    EXPECT_EQ ((*itemOf (libraryState(), shaNumber (7)))["shot"].toString(),
               "thumb/" + shaNumber (7) + ".png?v=1700000000000");
    ASSERT_TRUE (thumb.setLastModificationTime (juce::Time (1700000001000)));
    EXPECT_EQ ((*itemOf (libraryState(), shaNumber (7)))["shot"].toString(),
               "thumb/" + shaNumber (7) + ".png?v=1700000001000");
}

TEST (LibraryState, ReleaseOriginsAsAnObject)
{
    ResidentAccount account;
    EXPECT_EQ (juce::JSON::toString (releaseOriginsVar(), true), "{}");
    ASSERT_TRUE (Store::setReleaseOrigin (shaNumber (1), "link"));
    ASSERT_TRUE (Store::setReleaseOrigin (shaNumber (2), "market"));
    const auto origins = releaseOriginsVar();
    EXPECT_EQ (origins[juce::Identifier (shaNumber (1))].toString(), "link");
    EXPECT_EQ (origins[juce::Identifier (shaNumber (2))].toString(), "market");
}

TEST (LibraryState, TakedownStateAsksTheListWithTheStoredPluginId)
{
    ResidentAccount account;
    Takedowns::reload ("http://127.0.0.1:1/takedown-state");
    const juce::String text ("This plugin was taken down");
    // What the account store knows of the releases' plug-ins: one from the service's edit answer,
    // one from a signed statement.
    Store::setReleaseEdit (shaNumber (21), false, "gone-whole");
    Store::setVerifiedReleasePlugin (shaNumber (24), "gone-whole");
    Store::setReleaseEdit (shaNumber (22), false, "gone-part");
    // The first entry covers a plug-in as a whole, the second just release 23 of its plug-in; that
    // is why release 22 gets no text below.
    ASSERT_TRUE (Takedowns::applyPluginEntries (juce::JSON::parse (
        "[{\"publicId\":\"gone-whole\",\"removed\":true,\"blocked\":true},"
        "{\"publicId\":\"gone-part\",\"takenDown\":[\"" + shaNumber (23) + "\"]}]")));

    struct Case { const char* name; juce::String sha, plugin, expected; };
    // An empty sha and id together give the takedown text, while a well-formed sha that nobody
    // listed gives an empty string.
    const Case cases[] = {
        { "nothing to go by", {}, {}, text },
        { "blocked id given", shaNumber (99), "gone-whole", text },
        { "blocked id found from the account store", shaNumber (21), {}, text },
        { "blocked id found from the verified release", shaNumber (24), {}, text },
        { "listed release, no id", shaNumber (23), {}, text },
        { "listed release under another id", shaNumber (23), "someone-else", text },
        { "other release of the same plug-in", shaNumber (22), {}, {} },
        { "63-character sha answered by the list alone", shaNumber (21).substring (1), {}, {} },
        { "unknown release", shaNumber (98), {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (takedownState (c.sha, c.plugin), c.expected) << c.name;
}
