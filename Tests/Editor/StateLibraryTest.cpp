// The state's library list: the library files, then the kept marketplace releases not listed yet,
// with takedowns marked.
#include "Editor/StateLibrary.h"
#include "Account/Takedowns.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Stores/PackageStore.h"
#include "Stores/StoreLibrary.h"

#include "Embedded/examplePackage_toneFilter.h"

#include <gtest/gtest.h>

namespace
{
// Makes variants of one embedded package, files some in the local library and others in the
// package store, and checks the one list stateLibrary builds from both. The SHA-256 of a package's
// bytes ties the parts together: files are added, releases kept, origins set and takedowns named
// by it, and the test finds list items by it. The account is set before anything is stored, and
// origins and takedowns are applied before the list is built, because the list is a value that
// later changes would not reach.
juce::MemoryBlock variant (const juce::String& id, const juce::String& manifestExtra)
{
    juce::String error;
    const auto package = PackageReader::readPackage ({ examplePackage_toneFilter_data, examplePackage_toneFilter_size }, error);
    auto manifest = juce::JSON::parse (package->manifestJson);
    // The id is part of the bytes that get hashed, so variants with the same "{}" extras still end
    // up with different hashes.
    manifest.getDynamicObject()->setProperty ("id", id);
    const auto extras = juce::JSON::parse (manifestExtra);
    // Text that parses to no object leaves just the new id as the change, as does "{}".
    if (auto* extra = extras.getDynamicObject())
        for (const auto& p : extra->getProperties())
            if (p.value.isVoid())
                manifest.getDynamicObject()->removeProperty (p.name);   // null takes the key out
            else
                manifest.getDynamicObject()->setProperty (p.name, p.value);
    auto bytes = PackageWriter::writePackage (*package, manifest, true, error);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE (bytes.isEmpty()) << error;
    return bytes;
}

juce::String shaOf (const juce::MemoryBlock& bytes) { return Crypto::sha256Hex (bytes.getData(), bytes.getSize()); }

void keep (const juce::String& plugin, const juce::MemoryBlock& bytes, const juce::String& name)
{
    PackageStore::Row row;
    row.plugin = plugin;
    // Release and blob share one hash, so a kept row can be matched with a library file of the
    // same bytes.
    row.release = row.blob_sha256 = shaOf (bytes);
    row.name = name;
    row.version = "1.0.0";
    row.pkg_id = "kept." + plugin;
    row.blob = bytes;
    // Each row gets the same fetch time, so it cannot tell two kept releases apart when they are
    // ordered.
    row.fetched = 1700000000;
    PackageStore store;
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE (store.open());
    ASSERT_TRUE (store.put (row)) << store.lastError();
}
}

TEST (StateLibrary, LibraryFilesFirstThenKeptReleasesWithTakedownsMarked)
{
    // A random id gives the test an account of its own, and the empty list below confirms that
    // nothing is in it yet.
    Account::setResident (juce::Uuid().toDashedString().toLowerCase(), Account::signedIn);
    Takedowns::reload ("http://127.0.0.1:1/state-library");
    EXPECT_EQ (stateLibrary (releaseOriginsVar()).size(), 0);

    // Each extra feeds a check below: mixed-case tags come out in lower case, the removed summary
    // falls back to the description, and a layout with just "bg" leaves "fg" void.
    const auto local = variant ("state.local", R"({"tags":["Warm","AIR"],"summary":null,"description":"From the description.","layout":{"bg":"#222"}})");
    const auto gone = variant ("state.gone", "{}");
    const auto alsoKept = variant ("state.both", "{}");
    const auto kept = variant ("state.kept", "{}");
    ASSERT_TRUE (addPackageToLibrary (local, "Local One", shaOf (local)));
    ASSERT_TRUE (addPackageToLibrary (gone, "Gone One", shaOf (gone)));
    ASSERT_TRUE (addPackageToLibrary (alsoKept, "Both", shaOf (alsoKept)));
    keep ("both-plug", alsoKept, "Both");
    keep ("kept-plug", kept, "Kept");
    keep ("gone-plug", variant ("state.gone2", "{}"), "Gone Two");
    ASSERT_TRUE (Store::setReleaseOrigin (shaOf (local), "link"));
    // Takedowns come in two forms. The first entry names a plugin and so marks the kept release
    // stored under "gone-plug"; the second names a release hash under an unrelated plugin and so
    // marks the library file with those bytes.
    ASSERT_TRUE (Takedowns::applyPluginEntries (juce::JSON::parse (
        "[{\"publicId\":\"gone-plug\",\"removed\":true,\"blocked\":true},"
        "{\"publicId\":\"someone\",\"takenDown\":[\"" + shaOf (gone) + "\"]}]")));

    const auto list = stateLibrary (releaseOriginsVar());
    // The files are expected under their manifest name, "Tone Filter", not under the names given
    // to addPackageToLibrary.
    juce::StringArray order;
    for (const auto& item : *list.getArray())
        order.add (item["name"].toString());
    // A kept release that is also a library file is listed once, as the file.
    EXPECT_EQ (order.joinIntoString (","), "Tone Filter,Tone Filter,Tone Filter,Gone Two,Kept");

    auto itemOf = [&] (const juce::String& sha) {
        for (const auto& item : *list.getArray())
            if (item["sha"].toString() == sha)
                return item;
        return juce::var();
    };
    const auto first = itemOf (shaOf (local));
    EXPECT_EQ (first["origin"].toString(), "link");
    EXPECT_EQ (juce::JSON::toString (first["tags"], true), R"(["warm", "air"])");
    EXPECT_EQ (first["summary"].toString(), "From the description.");
    EXPECT_EQ (first["thumb"]["bg"].toString(), "#222");
    EXPECT_TRUE (first["thumb"]["fg"].isVoid());
    EXPECT_TRUE (first["file"].toString().endsWith (".orvek"));
    // The key is absent, not false, when there is no takedown; likewise "plugin" for a plain file.
    EXPECT_FALSE (first.hasProperty ("takenDown"));
    EXPECT_FALSE (first.hasProperty ("plugin"));

    EXPECT_TRUE ((bool) itemOf (shaOf (gone))["takenDown"]);
    EXPECT_EQ (itemOf (shaOf (alsoKept))["file"].toString().isNotEmpty(), true);
    EXPECT_EQ (itemOf (shaOf (kept))["origin"].toString(), "market");
    EXPECT_FALSE (itemOf (shaOf (kept)).hasProperty ("takenDown"));
    // Index 3 is "Gone Two", the first kept release after the three files.
    EXPECT_TRUE ((bool) list[3]["takenDown"]);

    // The resident account is process-wide, so it is cleared for the tests that follow.
    Account::setResident ({}, Account::signedOut);
}
