// A draft's code as the code view lists and reads it: the order, the allowed names, and every way a
// file could lead outside the plug-in folder (links, hard links, sub-folders, path parts), the size
// limit, bytes that are not UTF-8, and the write time in milliseconds since 1970.
#include "DraftsTestKit.h"
#include "Drafts/CodeFiles.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace DraftsTestKit;

namespace
{
// Joins the names in list order, so a single string comparison checks both which files are listed
// and their order. An empty list gives "".
juce::String names (const std::vector<CodeFile>& files)
{
    juce::StringArray out;
    for (const auto& f : files)
        out.add (f.name);
    return out.joinIntoString (",");
}

// Takes ints so that values above 127 can stand in the braces without a narrowing error. Only the
// first byte of each int in memory is kept, the low one on a little-endian machine, so 0xC0 adds
// the single byte C0.
juce::MemoryBlock bytesOf (std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (auto v : values)
        block.append (&v, 1);
    return block;
}

// The least a draft needs here: a manifest and a dsp.cpp at the top. The dsp.cpp text is 7 bytes
// long, which the write time test counts on.
juce::File draft()
{
    const auto project = newSession();
    put (project.getChildFile ("manifest.json"), R"({"name": "T"})");
    put (project.getChildFile ("dsp.cpp"), "// dsp\n");
    return project;
}

// Drops the text and the entry and keeps the error alone; "" means the read went well.
juce::String readError (const juce::File& project, const juce::String& name)
{
    juce::String text;
    CodeFile entry;
    return CodeFiles::read (project, name, text, entry);
}
}

TEST (CodeFiles, AllowedNames)
{
    // The cases pin the rule from both sides: manifest.json and ui.html pass by their full names
    // while other.json fails, the extension must be lower case, the first character cannot be a
    // dot, dash, underscore or space, and two dots in a row are refused even inside a name.
    const std::pair<const char*, bool> cases[] = {
        { "dsp.cpp", true }, { "a.h", true }, { "My File_2-b.cpp", true }, { "manifest.json", true }, { "ui.html", true },
        { ".cpp", false }, { ".h", false }, { "x.hpp", false }, { "notes.txt", false }, { "other.json", false },
        { "A.CPP", false }, { "_a.cpp", false }, { "-a.h", false }, { " a.h", false }, { "a..b.cpp", false },
        { "../dsp.cpp", false }, { "/etc/x.h", false }, { "sub/dsp.cpp", false }, { "a\\b.h", false },
        { "caf\xc3\xa9.h", false }, { "", false },
    };
    for (const auto& [name, allowed] : cases)
        EXPECT_EQ (CodeFiles::isAllowedName (juce::String::fromUTF8 (name)), allowed) << name;
    // The limit counts the extension: 61 letters and ".h" make 63 characters and pass, 62 make 64
    // and fail.
    EXPECT_TRUE (CodeFiles::isAllowedName (juce::String::repeatedString ("a", 61) + ".h"));
    EXPECT_FALSE (CodeFiles::isAllowedName (juce::String::repeatedString ("a", 62) + ".h"));
}

TEST (CodeFiles, ListsTheSourcesInRankAndNaturalOrder)
{
    freshAccount();
    const auto project = draft();
    for (const auto* name : { "b.cpp", "a10.h", "a9.h", "ui.html", "notes.txt", "A2.h", "dsp.cpp.orig" })
        put (project.getChildFile (name), "x");
    // dsp.cpp comes first, then headers and other sources together, then manifest.json and
    // ui.html. Numbers compare by value and case is ignored, so A2 stands before a9 and a9 before
    // a10.
    EXPECT_EQ (names (CodeFiles::list (project)), "dsp.cpp,A2.h,a9.h,a10.h,b.cpp,manifest.json,ui.html");

    // At most 64, the first ones in order kept.
    for (int i = 0; i < 70; ++i)
        put (project.getChildFile ("f" + juce::String (i) + ".h"), "x");
    // dsp.cpp, A2.h, a9.h, a10.h and b.cpp take five of the 64 places, so f0.h to f58.h fill the
    // other 59. The manifest and the page fall off the end.
    const auto many = CodeFiles::list (project);
    ASSERT_EQ (many.size(), 64u);
    EXPECT_EQ (many.front().name, "dsp.cpp");
    EXPECT_EQ (many.back().name, "f58.h");
}

TEST (CodeFiles, NothingOutsideThePluginFolderIsListedOrRead)
{
    freshAccount();
    const auto project = draft();
    const auto outside = put (Account::folder().getChildFile ("secret.h"), "secret");
    put (project.getChildFile ("inner.h"), "inner");
    // One link leads outside and the next one stays inside the folder. Both must be refused, so
    // being a link is enough, wherever it points.
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), project.getChildFile ("link.h").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("inner.h", project.getChildFile ("near.h").getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (FileUtil::hardLink (outside, project.getChildFile ("hard.h")));
    ASSERT_TRUE (FileUtil::hardLink (project.getChildFile ("dsp.cpp"), project.getChildFile ("copy.cpp")));
    put (project.getChildFile ("sub/deep.h"), "deep");
    // A plain blocking open of a pipe with no writer waits for one, so a read that opened it that
    // way would hang this test instead of failing it.
    ASSERT_EQ (::mkfifo (project.getChildFile ("pipe.h").getFullPathName().toRawUTF8(), 0600), 0);
    project.getChildFile ("dir.h").createDirectory();

    // dsp.cpp itself has a second name now, so it is left out as well.
    EXPECT_EQ (names (CodeFiles::list (project)), "inner.h,manifest.json");
    for (const auto* name : { "link.h", "near.h", "hard.h", "copy.cpp", "dsp.cpp", "sub/deep.h", "deep.h", "pipe.h", "dir.h",
                              "../secret.h", "./inner.h", "%2e%2e/secret.h", "", "INNER.H" })
        EXPECT_EQ (readError (project, name), CodeFiles::notInCode) << name;
    // JUCE's getChildFile returns an absolute path as it stands, so without a check of the name
    // this would reach the outside file.
    EXPECT_EQ (readError (project, outside.getFullPathName()), CodeFiles::notInCode);
    // The same folder still gives up its ordinary file. The symbolic link near.h does not add to
    // the link count of inner.h, unlike the hard link made to dsp.cpp.
    EXPECT_EQ (readError (project, "inner.h"), "");
}

TEST (CodeFiles, APluginFolderOrSessionFolderThatIsALinkShowsNothing)
{
    freshAccount();
    // A complete plug-in, so an empty list further down comes from how the folder is reached and
    // not from missing files.
    const auto elsewhere = Account::folder().getChildFile ("elsewhere");
    put (elsewhere.getChildFile ("manifest.json"), "{}");
    put (elsewhere.getChildFile ("dsp.cpp"), "// elsewhere");

    // A sub-folder that is a link to a folder outside.
    const auto project = newSession();
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), project.getChildFile ("plugin").getFullPathName().toRawUTF8()), 0);
    // The session has no manifest of its own at the top, so the linked sub-folder is the only
    // candidate, and an empty File means none was accepted.
    EXPECT_EQ (CodeFiles::folder (project), juce::File());
    EXPECT_TRUE (CodeFiles::list (project).empty());
    EXPECT_EQ (readError (project, "dsp.cpp"), CodeFiles::notInCode);

    // The session folder itself swapped for a link.
    const auto swapped = draft();
    // The folder has to go first, because symlink fails when the path already exists. The File
    // object holds just the path, so it then names the link.
    ASSERT_TRUE (swapped.deleteRecursively());
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), swapped.getFullPathName().toRawUTF8()), 0);
    EXPECT_TRUE (CodeFiles::list (swapped).empty());

    // A folder that is no session folder at all.
    EXPECT_TRUE (CodeFiles::list (elsewhere).empty());

    // A real sub-folder holding the plug-in is fine.
    const auto nested = newSession();
    put (nested.getChildFile ("plugin/manifest.json"), "{}");
    put (nested.getChildFile ("plugin/dsp.cpp"), "// nested");
    // The names come without the sub-folder in front, just as for a plug-in at the top.
    EXPECT_EQ (names (CodeFiles::list (nested)), "dsp.cpp,manifest.json");
}

TEST (CodeFiles, ReadsTextUpToTheLimitAndRefusesWhatIsNotText)
{
    freshAccount();
    const auto project = draft();
    juce::MemoryBlock full ((size_t) CodeFiles::maxTextBytes);
    full.fillWith ('a');
    putBytes (project.getChildFile ("full.h"), full);
    // full.h is already written at exactly the limit; one more byte makes the same block the
    // smallest file that is too large.
    full.append ("b", 1);
    putBytes (project.getChildFile ("over.h"), full);
    // C0 AF is a two-byte spelling of '/', which UTF-8 allows only as the single byte 2F.
    putBytes (project.getChildFile ("overlong.cpp"), bytesOf ({ 'a', 0xC0, 0xAF }));
    // These three bytes would give U+D800, a surrogate, which is no character of its own in UTF-8.
    putBytes (project.getChildFile ("surrogate.cpp"), bytesOf ({ 0xED, 0xA0, 0x80 }));
    // The first two of the three bytes that euro.h holds in full.
    putBytes (project.getChildFile ("cut.cpp"), bytesOf ({ 'x', 0xE2, 0x82 }));
    // This would be U+110000, one past the last code point.
    putBytes (project.getChildFile ("high.cpp"), bytesOf ({ 0xF4, 0x90, 0x80, 0x80 }));
    // Valid UTF-8 as it stands, so the zero byte alone makes it count as not text.
    putBytes (project.getChildFile ("nul.cpp"), bytesOf ({ 'a', 0, 'b' }));
    putBytes (project.getChildFile ("wasm.cpp"), bytesOf ({ 0, 'a', 's', 'm', 1, 0, 0, 0 }));
    putBytes (project.getChildFile ("euro.h"), bytesOf ({ 0xE2, 0x82, 0xAC, '\n' }));

    const auto files = CodeFiles::list (project);
    const auto over = std::find_if (files.begin(), files.end(), [] (const CodeFile& f) { return f.name == "over.h"; });
    ASSERT_NE (over, files.end());
    // A file over the limit stays in the list and is marked big; only reading it is refused.
    EXPECT_TRUE (over->big);
    EXPECT_EQ (over->size, CodeFiles::maxTextBytes + 1);

    juce::String text;
    CodeFile entry;
    EXPECT_EQ (CodeFiles::read (project, "full.h", text, entry), "");
    EXPECT_EQ (text.length(), (int) CodeFiles::maxTextBytes);
    EXPECT_EQ (entry.size, CodeFiles::maxTextBytes);
    EXPECT_FALSE (entry.big);

    // text still holds full.h from the read before, so finding it empty shows that a refused read
    // clears it. The entry is filled in all the same.
    EXPECT_EQ (CodeFiles::read (project, "over.h", text, entry), CodeFiles::tooLarge);
    EXPECT_TRUE (text.isEmpty());
    EXPECT_EQ (entry.name, "over.h");
    for (const auto* name : { "overlong.cpp", "surrogate.cpp", "cut.cpp", "high.cpp", "nul.cpp", "wasm.cpp" })
        EXPECT_EQ (readError (project, name), CodeFiles::notText) << name;
    EXPECT_EQ (CodeFiles::read (project, "euro.h", text, entry), "");
    EXPECT_EQ (text, juce::String (juce::CharPointer_UTF8 ("\xe2\x82\xac\n")));
}

TEST (CodeFiles, WriteTimesAreMillisecondsSince1970)
{
    freshAccount();
    const auto project = draft();
    const auto dsp = project.getChildFile ("dsp.cpp");
    // 2026-01-02 03:04:05.678 UTC.
    const struct timespec times[2] = { { 1767323045, 678000000 }, { 1767323045, 678900000 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, dsp.getFullPathName().toRawUTF8(), times, 0), 0);

    const auto files = CodeFiles::list (project);
    ASSERT_FALSE (files.empty());
    EXPECT_EQ (files[0].name, "dsp.cpp");
    EXPECT_EQ (files[0].mtime, 1767323045678);
    juce::String text;
    CodeFile entry;
    ASSERT_EQ (CodeFiles::read (project, "dsp.cpp", text, entry), "");
    EXPECT_EQ (entry.mtime, 1767323045678);
    EXPECT_EQ (entry.size, 7);
    EXPECT_EQ (text, "// dsp\n");
}
