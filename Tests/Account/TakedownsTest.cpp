/*
 * Checks the process-wide list of blocked plug-in ids and taken-down release hashes, and the file
 * that keeps it. reload picks the section of one service base, applyPluginEntries merges JSON
 * entries into it, saves it and tells whether anything changed, and isTakenDown answers from the
 * result. Because the list and the file are shared by the tests, each one starts by moving to a
 * fresh base. changeStamp moves when entries change the list or another base is loaded.
 */
#include "Account/Takedowns.h"
#include "Foundation/Account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
// A valid hash of 64 lowercase hexadecimal characters: 1 gives 63 times a and then 1. The padding
// is itself a hex digit, so 0xa1 gives the same text as 1; choose numbers whose hex form does not
// start with a, as those used here.
juce::String hash (int n) { return juce::String::toHexString (n).paddedLeft ('a', 64); }

juce::var entries (const char* json) { return juce::JSON::parse (juce::String (json)); }

// Each test works on a service base of its own, so the process-wide list starts empty.
juce::String freshBase()
{
    // Counts over the whole process, so the first call gives port 40001 and no two calls share a
    // base. Nothing has to listen there, since the base serves as a key.
    static int n = 0;
    const auto base = "http://127.0.0.1:" + juce::String (40000 + ++n);
    Takedowns::reload (base);
    return base;
}

// One entry with neither removed nor blocked, so applying it also unblocks the id. The texts are
// joined in unescaped and must hold no quotes or backslashes.
juce::String entryWithHashes (const juce::String& id, const juce::StringArray& hashes)
{
    juce::String list;
    for (const auto& h : hashes)
        list << (list.isEmpty() ? "" : ",") << "\"" << h << "\"";
    return "[{\"publicId\":\"" + id + "\",\"takenDown\":[" + list + "]}]";
}
}

TEST (Takedowns, BlockingAndUnblockingFollowTheEntries)
{
    freshBase();
    const auto a = hash (1);
    // An entry that says nothing new about an unknown id is no change, hence false.
    EXPECT_FALSE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a","removed":false}])")));
    EXPECT_FALSE (Takedowns::isTakenDown (a, "plug-a"));

    const auto before = Takedowns::changeStamp();
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a","removed":true,"blocked":true}])")));
    EXPECT_NE (Takedowns::changeStamp(), before);
    // An empty hash asks about the id alone; a blocked id also covers whatever hash is asked with
    // it, as the next line shows.
    EXPECT_TRUE (Takedowns::isTakenDown ({}, "plug-a"));
    EXPECT_TRUE (Takedowns::isTakenDown (a, "plug-a"));
    EXPECT_FALSE (Takedowns::isTakenDown (a, "plug-b"));
    // The same again changes nothing.
    EXPECT_FALSE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a","removed":true,"blocked":true}])")));

    // Back on the market with one release taken down.
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (entryWithHashes ("plug-a", { a }).toRawUTF8())));
    // The new entry has no blocked, so the id is free again and just the listed release stays
    // down.
    EXPECT_FALSE (Takedowns::isTakenDown ({}, "plug-a"));
    EXPECT_TRUE (Takedowns::isTakenDown (a, "plug-a"));
    EXPECT_TRUE (Takedowns::isTakenDown (a, "other-id"));   // a listed hash under any id
    EXPECT_TRUE (Takedowns::isTakenDown (a, {}));
    EXPECT_FALSE (Takedowns::isTakenDown (hash (2), "plug-a"));

    // Removed without "blocked": the id is unblocked and its list kept.
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a","removed":true,"blocked":true}])")));
    // Compare this with the entry further down that has no list either: with removed set, a
    // missing list leaves the old one standing; without removed, it clears it.
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a","removed":true}])")));
    EXPECT_FALSE (Takedowns::isTakenDown (hash (2), "plug-a"));
    EXPECT_TRUE (Takedowns::isTakenDown (a, "plug-a"));

    // An entry without a list, or with an empty one, lifts the releases.
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-a"}])")));
    EXPECT_FALSE (Takedowns::isTakenDown (a, "plug-a"));
    // With neither a hash nor an id there is nothing to match.
    EXPECT_FALSE (Takedowns::isTakenDown ({}, {}));
}

TEST (Takedowns, BadEntriesAndHashesAreIgnored)
{
    freshBase();
    struct Case { const char* name; juce::var entries; };
    const Case cases[] = {
        { "not an array", entries (R"({"publicId":"plug-a","removed":true,"blocked":true})") },
        { "no id", entries (R"([{"removed":true,"blocked":true}])") },
        { "id of 41 characters", entries (R"([{"publicId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","removed":true,"blocked":true}])") },
        { "id with a slash", entries (R"([{"publicId":"a/b","removed":true,"blocked":true}])") },
        { "id as a number", entries (R"([{"publicId":12,"removed":true,"blocked":true}])") },
        { "upper-case and short hashes", entries (entryWithHashes ("plug-c", { hash (3).toUpperCase(), hash (3).substring (1), "x" }).toRawUTF8()) },
    };
    // False means that nothing was changed. The last case has a good id, but its hashes all fail
    // the form (upper case, 63 characters, one character), which leaves an empty list for an id
    // that had none.
    for (const auto& c : cases)
        EXPECT_FALSE (Takedowns::applyPluginEntries (c.entries)) << c.name;
    EXPECT_FALSE (Takedowns::isTakenDown (hash (3), "plug-c"));
    EXPECT_FALSE (Takedowns::isTakenDown (hash (3).toUpperCase(), "plug-c"));

    // 201 hashes (one of them twice): the first 200 distinct ones are kept.
    juce::StringArray many;
    for (int i = 0; i < 201; ++i)
        many.add (hash (1000 + i));
    // Makes 202 items of 201 distinct hashes. If the repeat used up a place, the 200 places would
    // end at hash 1198; as it does not, 1199 is the last one kept and 1200 falls out.
    many.insert (5, hash (1000));
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (entryWithHashes ("plug-d", many).toRawUTF8())));
    EXPECT_TRUE (Takedowns::isTakenDown (hash (1199), "plug-d"));
    EXPECT_FALSE (Takedowns::isTakenDown (hash (1200), "plug-d"));
}

TEST (Takedowns, EachServiceBaseKeepsItsOwnSectionOfTheFile)
{
    const auto first = freshBase();
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-e","removed":true,"blocked":true}])")));
    const auto file = Takedowns::file();
    ASSERT_TRUE (file.existsAsFile());
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask leaves the permission bits: reading and writing for the owner, nothing for others.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_FALSE (file.getSiblingFile ("takedowns.tmp").exists());

    // The same base again does nothing.
    const auto stamp = Takedowns::changeStamp();
    // Loading the current base again returns without reading the file, which is why the next test
    // goes by way of another base.
    Takedowns::reload (first);
    EXPECT_EQ (Takedowns::changeStamp(), stamp);

    const auto second = freshBase();
    EXPECT_NE (Takedowns::changeStamp(), stamp);
    EXPECT_FALSE (Takedowns::isTakenDown ({}, "plug-e"));
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (entryWithHashes ("plug-f", { hash (7) }).toRawUTF8())));

    // Back to the first base: its section was kept beside the second's, and is read from the file.
    Takedowns::reload (first);
    EXPECT_TRUE (Takedowns::isTakenDown ({}, "plug-e"));
    // The hash belongs to the second base, so it must not show while the first is loaded.
    EXPECT_FALSE (Takedowns::isTakenDown (hash (7), "plug-f"));
    Takedowns::reload (second);
    EXPECT_TRUE (Takedowns::isTakenDown (hash (7), {}));
    EXPECT_FALSE (Takedowns::isTakenDown ({}, "plug-e"));

    const auto all = juce::JSON::parse (file);
    // The file is one object keyed by base; each section holds blocked, an array of ids, and
    // releases, an object from id to an array of hashes.
    EXPECT_TRUE (all[juce::Identifier (first)]["blocked"].isArray());
    EXPECT_EQ (all[juce::Identifier (second)]["releases"]["plug-f"][0].toString(), hash (7));
}

TEST (Takedowns, ADamagedFileReadsAsNothingAndHostileSectionsAreFiltered)
{
    const auto base = freshBase();
    const auto file = Takedowns::file();
    // Nothing has been saved yet if this test runs alone, so the folder may not exist.
    file.getParentDirectory().createDirectory();

    ASSERT_TRUE (file.replaceWithText ("{not json"));
    // Leaves the base and comes back, because reload skips a base that is already loaded and would
    // not see the changed file.
    Takedowns::reload ("-other");
    Takedowns::reload (base);
    EXPECT_FALSE (Takedowns::isTakenDown (hash (1), "plug-a"));

    const juce::String hostile = "{\"" + base + "\":{\"releases\":{\"../x\":[\"" + hash (2) + "\"],\"plug-g\":[\"" + hash (3)
                                 + "\",5,\"" + hash (3).toUpperCase() + "\"],\"plug-h\":[]},\"blocked\":[\"plug-i\",\"a b\",7]}}";
    ASSERT_TRUE (file.replaceWithText (hostile));
    Takedowns::reload ("-other");
    Takedowns::reload (base);
    // This hash stands only under the id ../x, and a bad id takes its whole list with it.
    EXPECT_FALSE (Takedowns::isTakenDown (hash (2), {}));
    // Inside a good id's list the filter works item by item: the number and the upper-case hash
    // go, the valid one stays.
    EXPECT_TRUE (Takedowns::isTakenDown (hash (3), {}));
    EXPECT_TRUE (Takedowns::isTakenDown ({}, "plug-i"));
    EXPECT_FALSE (Takedowns::isTakenDown ({}, "a b"));

    // A save keeps the other sections and writes the filtered lists.
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"plug-j","removed":true,"blocked":true}])")));
    const auto all = juce::JSON::parse (file);
    // Comparing the whole text shows that "a b" and 7 were not written back, and that the new id
    // follows the one read from the file.
    EXPECT_EQ (juce::JSON::toString (all[juce::Identifier (base)]["blocked"], true), R"(["plug-i", "plug-j"])");
    EXPECT_FALSE (all[juce::Identifier (base)]["releases"].hasProperty ("plug-h"));
}
