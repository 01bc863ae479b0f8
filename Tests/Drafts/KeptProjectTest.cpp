/*
 * Checks which zips checkKeptProject accepts as a project, what it writes into a folder, and its
 * exact words when it refuses. Each zip is built in memory and goes through keep, which makes a
 * fresh folder whose dsp.cpp reads "mine", runs the check and hands back the count, the error and
 * the folder. A negative count means a refusal; keep then compares the folder with its state
 * before the call, so each refusal case also tests that the folder was left as it was. The
 * accepted cases read the written files back from the returned folder.
 */
#include "DraftsTestKit.h"
#include "Drafts/KeptProject.h"

using namespace DraftsTestKit;
using PackageTestKit::entry;
using PackageTestKit::makeZip;
using Entries = std::vector<PackageTestKit::ZipEntry>;

namespace
{
    juce::MemoryBlock block (const std::string& s) { return { s.data(), s.size() }; }
    // The size is passed along with the pointer because WAV data holds zero bytes, at which a
    // plain C string would end. The block is a named local so that its bytes live until the string
    // has copied them.
    std::string wav (int frames, uint32_t seed) { auto b = makeWav (frames, seed); return { static_cast<const char*> (b.getData()), b.getSize() }; }

    struct Outcome
    {
        // Number of project files written, or -1 when the zip was refused and error holds the
        // reason.
        int count = 0;
        juce::String error;
        juce::File folder;
    };

    // prepare runs before the folder's state is recorded, so whatever it puts there counts as part
    // of the state that a refusal must preserve.
    Outcome keep (const std::string& zip, std::function<void (const juce::File&)> prepare = {})
    {
        Outcome o;
        o.folder = TestSupport::makeTempDir ("kept");
        put (o.folder.getChildFile ("dsp.cpp"), "mine");
        if (prepare)
            prepare (o.folder);
        const auto before = tree (o.folder);
        o.count = checkKeptProject (block (zip), o.folder, o.error);
        if (o.count < 0)
        {
            EXPECT_EQ (tree (o.folder), before) << o.error;
        }
        return o;
    }

    Entries project (Entries more = {})
    {
        Entries e { entry ("manifest.json", "{\"id\":\"p\"}", 8), entry ("dsp.cpp", "float x;", 8) };
        e.insert (e.end(), more.begin(), more.end());
        return e;
    }
}

TEST (KeptProject, RefusalsWordForWord)
{
    Entries many = project();
    // The two files of project() and these 199 make 201 entries, one more than the 200 that the
    // last test gets through.
    for (int i = 0; i < 199; ++i)
        many.push_back (entry ("f" + std::to_string (i) + ".h", "x"));
    Entries assets65 = project();
    // With the two base files this is 67 entries, well under the limit of 200, so the refusal must
    // come from the number of assets and not from the number of files.
    for (int i = 0; i < 65; ++i)
        assets65.push_back (entry ("assets/s" + std::to_string (i) + ".wav", wav (2, (uint32_t) i)));
    // 512 KB is 524288 bytes; this source is one byte longer, and the last test passes one of
    // exactly that size.
    auto big = entry ("big.cpp", std::string (524289, 'a'));

    // A null message stands for a refusal whose text is compared by its opening words alone.
    struct Case { const char* what; std::string zip; const char* message; };
    // Apart from the first few, the zips are well formed and break one rule each. 21 bytes is one
    // short of the 22-byte end record that even an empty zip has. Dsp.cpp collides with the
    // dsp.cpp from project(). The source with a zero byte is given its length of 3, since the
    // literal alone would end after the "a".
    const Case cases[] = {
        { "21 bytes", std::string (21, 'x'), "the kept project is not a zip of a project" },
        { "no entries", makeZip ({}), "the kept project is not one exact zip (no entries, or zip64)" },
        { "201 entries", makeZip (many), "the kept project has too many files" },
        { "gap before the directory", makeZip (project(), "xx"), nullptr },
        { "five parts outside the root", makeZip (project ({ entry ("other/a/b/c/d.h", "x") })), "the kept project has a file too deep in folders" },
        { "hidden name", makeZip (project ({ entry (".x.h", "x") })), "the kept project has a name that is not allowed" },
        { "device name", makeZip (project ({ entry ("aux.h", "x") })), "the kept project has a name that is not allowed" },
        { "no manifest", makeZip ({ entry ("dsp.cpp", "x") }), "the kept project has no manifest.json" },
        { "asset two folders deep", makeZip (project ({ entry ("assets/a/b/k.wav", wav (2, 1)) })), "the kept project has a bundled file name that is not allowed" },
        { "asset of another kind", makeZip (project ({ entry ("assets/k.mp3", "x") })), "the kept project has a bundled file name that is not allowed" },
        { "empty asset", makeZip (project ({ entry ("assets/k.wav", "") })), "a bundled file of the kept project is too large" },
        { "65 assets", makeZip (assets65), "the kept project's bundled files are more than one plugin can carry" },
        { "text file at the root", makeZip (project ({ entry ("notes.txt", "x") })), "the kept project holds a file that is not allowed" },
        { "source in a folder", makeZip ({ entry ("p/manifest.json", "{}"), entry ("p/dsp.cpp", "x"), entry ("p/src/a.cpp", "x") }), "the kept project holds a file that is not allowed" },
        { "source too large", makeZip (project ({ big })), "a source file of the kept project is too large" },
        { "names equal but for case", makeZip (project ({ entry ("Dsp.cpp", "y") })), "the kept project lists a file twice" },
        { "asset that is no sound", makeZip (project ({ entry ("assets/k.wav", "not a wav") })), "a bundled file of the kept project is not one a plugin can carry" },
        { "source with a zero byte", makeZip (project ({ entry ("a.h", std::string ("a\0b", 3)) })), "a source file of the kept project is not text" },
        { "source not UTF-8", makeZip (project ({ entry ("a.h", "\xff\xfe") })), "a source file of the kept project is not text" },
        { "manifest an array", makeZip ({ entry ("manifest.json", "[1]") }), "the kept project's manifest.json is not one JSON object" },
    };
    for (const auto& c : cases)
    {
        const auto o = keep (c.zip);
        EXPECT_EQ (o.count, -1) << c.what;
        if (c.message != nullptr)
            EXPECT_EQ (o.error, c.message) << c.what;
        else
            EXPECT_TRUE (o.error.startsWith ("the kept project is not one exact zip (")) << o.error;
    }

    // A linked assets folder: refused before anything is written.
    const auto outside = TestSupport::makeTempDir();
    // The link is made inside prepare, so it already stands at the project's assets path when the
    // check starts, and a write to assets/k.wav would land in the outside folder.
    const auto o = keep (makeZip (project ({ entry ("assets/k.wav", wav (3, 1)) })),
                         [&] (const juce::File& f) { outside.createSymbolicLink (f.getChildFile ("assets"), true); });
    EXPECT_EQ (o.error, "the project folder has an unsafe path");
    EXPECT_EQ (o.folder.getChildFile ("dsp.cpp").loadFileAsString(), "mine");
    // An empty target shows that nothing was written through the link.
    EXPECT_EQ (outside.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (KeptProject, TheRootAndWhatIsWritten)
{
    // A folder with manifest.json and dsp.cpp wins over a top with manifest.json only (6 against 5).
    auto o = keep (makeZip ({ entry ("manifest.json", "{\"top\":1}"), entry ("p/manifest.json", "{\"p\":1}"), entry ("p/dsp.cpp", "p"),
                              entry ("p/assets/loops/k.wav", wav (4, 2)) }));
    // Three files come from p: manifest, source and sound. The prefix p/ is dropped on writing,
    // and the manifest at the top is not counted.
    ASSERT_EQ (o.count, 3) << o.error;
    EXPECT_EQ (o.folder.getChildFile ("manifest.json").loadFileAsString(), "{\"p\":1}");
    EXPECT_EQ (o.folder.getChildFile ("dsp.cpp").loadFileAsString(), "p");
    EXPECT_EQ (TestSupport::readBinary (o.folder.getChildFile ("assets/loops/k.wav")), makeWav (4, 2));

    // A top with both files wins over any folder (7 against 6); the folder's files are ignored.
    o = keep (makeZip ({ entry ("p/manifest.json", "{}"), entry ("p/dsp.cpp", "p"), entry ("manifest.json", "{\"top\":1}"), entry ("dsp.cpp", "top") }));
    // The folder's entries come first in this zip, so the choice of root does not follow the order
    // of the entries.
    ASSERT_EQ (o.count, 2) << o.error;
    EXPECT_EQ (o.folder.getChildFile ("dsp.cpp").loadFileAsString(), "top");
    EXPECT_FALSE (o.folder.getChildFile ("p").exists());

    // Two equal folders: the first by name is the root.
    o = keep (makeZip ({ entry ("b/manifest.json", "{\"b\":1}"), entry ("b/dsp.cpp", "b"), entry ("a/manifest.json", "{\"a\":1}"), entry ("a/dsp.cpp", "a") }));
    // b is listed before a, yet a wins: the tie is settled by name.
    ASSERT_EQ (o.count, 2) << o.error;
    EXPECT_EQ (o.folder.getChildFile ("dsp.cpp").loadFileAsString(), "a");

    // 200 entries and a source of exactly 512 KB pass.
    Entries many = project ({ entry ("edge.cpp", std::string (524288, 'a')) });
    // Two base files, edge.cpp and these 197 headers make exactly 200.
    for (int i = 0; i < 197; ++i)
        many.push_back (entry ("f" + std::to_string (i) + ".h", "x"));
    o = keep (makeZip (many));
    EXPECT_EQ (o.count, 200) << o.error;
}
