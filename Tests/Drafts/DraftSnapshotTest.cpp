/*
 * Checks how a project folder becomes the zip that is stored for it: the names its files get
 * inside, the sizes and paths shown in messages, the entries, the content print and the refusals.
 * The name and text functions are checked with tables. The other tests start from a fresh account,
 * fill a session folder, and run buildSnapshot or syncPrintOf on it with a meta object. Whether
 * assets take part depends on the asset sync switch, which AssetSyncOn sets, so the same folder
 * can give two different prints. The finished zip is also judged by zipinfo and Python,
 * independently of the code under test.
 */
#include "DraftsTestKit.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/SnapshotNames.h"

#include <cstdio>
#include <filesystem>

using namespace DraftsTestKit;

namespace
{
    // What one buildSnapshot call gives back. After a refusal zip and print are still empty and
    // error holds the message.
    struct Built
    {
        bool ok = false;
        juce::MemoryBlock zip;
        juce::String print, error;
    };

    // The default meta is a new empty object at each call, so no two builds share one.
    Built build (const juce::File& folder, const juce::var& meta = juce::var (new juce::DynamicObject()))
    {
        Built b;
        b.ok = buildSnapshot (folder, meta, b.zip, b.print, b.error);
        return b;
    }

    // Lists the entries in the order of the zip's own directory, so the tests can check the order
    // as well as the names. The stream reads the block without copying it, which is fine while zip
    // outlives this call.
    juce::StringArray entryNames (const juce::MemoryBlock& zip)
    {
        juce::MemoryInputStream in (zip, false);
        juce::ZipFile z (in);
        juce::StringArray names;
        for (int i = 0; i < z.getNumEntries(); ++i)
            names.add (z.getEntry (i)->filename);
        return names;
    }

    /** A file of the given size without writing its bytes (a sparse file). */
    void sized (const juce::File& file, juce::int64 size)
    {
        // resize_file needs a file that exists, so the folder and an empty file come first. The
        // added length reads as zeros.
        file.getParentDirectory().createDirectory();
        file.create();
        std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) size);
    }

    // The same seed gives the same bytes, and different seeds keep files distinct. Random bytes
    // hardly compress, so a zip of them is about as large as they are.
    juce::MemoryBlock randomBytes (int size, int seed)
    {
        juce::Random r (seed);
        juce::MemoryBlock b ((size_t) size);
        r.fillBitsRandomly (b.getData(), b.getSize());
        return b;
    }

    juce::var metaOf (const juce::String& json) { return juce::JSON::parse (json); }
}

TEST (SnapshotNames, StoredNameTable)
{
    // An empty stored means the name is refused, an empty decoded that the stored form is not read
    // back. A name that is not plain gets the prefix enc- and its special UTF-8 bytes as an
    // underscore and two upper-case hex digits: the bytes C3 AF in naïve.cpp give
    // enc-na_C3_AFve.cpp. A plain name that already starts with enc- gets the prefix once more, so
    // decoding cannot mistake it for an escaped one.
    struct Case { const char* name; bool isFile; const char* stored; const char* decoded; };
    const Case cases[] = {
        { "My Synth.cpp", true, "My Synth.cpp", "My Synth.cpp" },
        { "a_b.cpp", true, "a_b.cpp", "a_b.cpp" },
        { "na\xc3\xafve.cpp", true, "enc-na_C3_AFve.cpp", "na\xc3\xafve.cpp" },
        { "a#b.cpp", true, "enc-a_23b.cpp", "a#b.cpp" },
        { "enc-x.cpp", true, "enc-enc-x.cpp", "enc-x.cpp" },
        { "Voice 2", false, "Voice 2", "Voice 2" },
        { "con.cpp", true, "enc-con.cpp", "con.cpp" },
        { "\xc3\xa9 .cpp", true, "enc-_C3_A9_20.cpp", "\xc3\xa9 .cpp" },      // a space last in the body is escaped
        { ".hidden.cpp", true, "enc-_2Ehidden.cpp", "" },                      // stored, but never read back
        { "a.CPP", true, "a.CPP", "a.CPP" },                                  // plain names stay as they are
        { "\xc3\xa9.CPP", true, "", "" },                                      // extension not lower case
        { "\xc3\xa9.toolong", true, "", "" },                                  // extension over 6 characters
        { "", true, "", "" },
        { "x\xc3\xa9.h", true, "enc-x_C3_A9.h", "x\xc3\xa9.h" },
    };
    for (const auto& c : cases)
    {
        // The table holds raw UTF-8 bytes, which juce::String's plain constructor does not expect.
        const auto name = juce::String::fromUTF8 (c.name);
        EXPECT_EQ (encodeStoredName (name, c.isFile), juce::String::fromUTF8 (c.stored)) << c.name;
        // A refused name has no stored form, so there is nothing to decode.
        if (*c.stored != 0)
        {
            EXPECT_EQ (decodeStoredName (c.stored, c.isFile), juce::String::fromUTF8 (c.decoded)) << c.stored;
        }
    }
    // A 60-letter name's escaped form would have 68 characters.
    EXPECT_EQ (encodeStoredName (juce::String::repeatedString ("\xc3\xa9", 1) + juce::String::repeatedString ("a", 59) + ".cpp", true), "");

    // Refused stored forms: lowercase hex, a form that is not the one stored form, unsafe names.
    for (const char* stored : { "enc-a_5fb.cpp", "enc-abc.cpp", "enc-_2E_2E.cpp", "enc-a_2Fb.cpp", "enc-.cpp", "enc-a_0.cpp", "enc-_00.cpp", "a..b.cpp" })
        EXPECT_EQ (decodeStoredName (stored, true), "") << stored;

    // Windows reserves COM1 to COM9 and LPT1 to LPT9 for devices, in capitals or not and with an
    // extension too. com0 and console lie just outside that set.
    EXPECT_TRUE (isReservedDeviceName ("COM1.txt"));
    EXPECT_FALSE (isReservedDeviceName ("com0"));
    EXPECT_TRUE (isReservedDeviceName ("lpt9"));
    EXPECT_FALSE (isReservedDeviceName ("console"));
    // An asset may lie in a subfolder, but its extension must be lower case, and a device name is
    // refused as a folder too.
    EXPECT_TRUE (isStorableAssetPath ("loops/kick.wav"));
    EXPECT_FALSE (isStorableAssetPath ("Kick.WAV"));
    EXPECT_FALSE (isStorableAssetPath ("aux/kick.wav"));
    // The session's original package stays out of the snapshot, as WhatTheSnapshotCarries shows,
    // and a capital O does not change that.
    EXPECT_FALSE (isStorableProjectFileName ("Original.orvek"));
    EXPECT_FALSE (isProjectFileKind ("x.woff2"));
}

TEST (SnapshotNames, ByteSizesAndPaths)
{
    // Small sizes are whole KB, with 100 bytes shown as 1 KB and not 0. Near 1 MB a decimal is
    // kept, as in 1.5 MB. From 10 MB on the number is whole and a tie goes to the even one: 10.5
    // MB gives 10, 11.5 MB gives 12. One byte over 16 MB still reads 16 MB.
    const std::pair<juce::int64, const char*> sizes[] = {
        { 0, "0 MB" }, { -5, "0 MB" }, { 100, "1 KB" }, { 197632, "193 KB" }, { 1048576, "1 MB" }, { 1572864, "1.5 MB" },
        { 16777216, "16 MB" }, { 16777217, "16 MB" }, { 26214400, "25 MB" }, { 67108864, "64 MB" }, { 11010048, "10 MB" },
        { 10485760 + 524288, "10 MB" }, { 11534336 + 524288, "12 MB" },
    };
    for (const auto& [n, text] : sizes)
        EXPECT_EQ (formatByteSize (n), text) << n;

    // The last name of a path stays so that a message can still tell which file it means; the
    // folders before it are replaced.
    EXPECT_EQ (scrubPaths ("see /home/me/work/x.cpp", {}), "see <path>/x.cpp");
    // With a project folder given, paths inside it are shown relative to it, and the line number
    // after the name survives.
    EXPECT_EQ (scrubPaths ("in /proj/abc/dsp.cpp:3", "/proj/abc"), "in <project>/dsp.cpp:3");
    // Relative paths, a single name below the root and web addresses are left as they are.
    EXPECT_EQ (scrubPaths ("a/b and /x and http://h/a/b", {}), "a/b and /x and http://h/a/b");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    // Below the home folder the rest of the path is kept in full; the part that names the user
    // becomes ~.
    EXPECT_EQ (scrubPaths (home + "/notes/a.txt", {}), "~/notes/a.txt");
}

TEST (DraftSnapshot, RealSessionJudgedByZipinfoAndPython)
{
    freshAccount();
    AssetSyncOn assetSync;
    const auto package = putBytes (TestSupport::makeTempDir().getChildFile ("tone.orvek"), toneFilterBytes());
    const auto folder = Sessions::createFromPackage ("orvek.example.tone-filter", package, "Tone Filter");
    ASSERT_TRUE (Sessions::exists (folder));
    put (folder.getChildFile ("dsp.cpp"), "float gain = 1;\n");
    put (folder.getChildFile ("Voice 2/dsp.cpp"), "// voice\n");
    // This name is not plain ASCII, so it has to show up in the zip in its escaped form.
    put (folder.getChildFile ("na\xc3\xafve.h"), "#pragma once\n");
    putBytes (folder.getChildFile ("assets/kick.wav"), makeWav (500, 1));
    putBytes (folder.getChildFile ("assets/loops/a.wav"), makeWav (300, 2));
    put (folder.getChildFile (".cache/x.cpp"), "ignored");
    // juce::Time counts months from 0, so 5 is June. The seconds are even because a zip's basic
    // time field counts in steps of two.
    const auto fileTime = juce::Time (2024, 5, 7, 8, 9, 58);
    folder.getChildFile ("dsp.cpp").setLastModificationTime (fileTime);

    auto meta = Sessions::readMeta (folder);
    // The title carries a path on purpose: the Python check expects it scrubbed in chat.json.
    meta.getDynamicObject()->setProperty ("title", "see /home/me/work/x.cpp");
    meta.getDynamicObject()->setProperty ("sitePluginId", 42);
    std::vector<SnapshotAsset> assets;
    juce::MemoryBlock zip;
    juce::String print, error;
    ASSERT_TRUE (buildSnapshot (folder, meta, zip, print, error, &assets)) << error;

    // Capitals sort before small letters, so Voice 2 precedes dsp.cpp. The file below .cache is
    // left out. The two sounds are no entries of their own: assets.json describes them and the
    // assets vector hands them out.
    EXPECT_EQ (entryNames (zip), juce::StringArray ({ "chat.json", "meta.json", "files/Voice 2/dsp.cpp", "files/dsp.cpp",
                                                      "files/enc-na_C3_AFve.h", "files/manifest.json", "assets.json" }));
    ASSERT_EQ (assets.size(), 2u);
    EXPECT_EQ (assets[0].name, "kick.wav");
    // The name is the bare file name, without the loops folder.
    EXPECT_EQ (assets[1].name, "a.wav");

    const auto zipFile = putBytes (TestSupport::makeTempDir().getChildFile ("snap.zip"), zip);

    // zipinfo: every entry deflated at the normal level, records dated 1 January 2020 UTC (in local time).
    juce::String listing;
    ASSERT_EQ (runTool ({ "zipinfo", "-T", zipFile.getFullPathName() }, &listing), 0) << listing;
    // Matches the sortable date that zipinfo prints with -T. formatted writes local time, as
    // zipinfo does.
    auto stamp = [] (juce::Time t) { return t.formatted ("%Y%m%d.%H%M%S"); };
    int lines = 0;
    for (const auto& line : juce::StringArray::fromLines (listing))
    {
        // Lines of regular files start with the dash of their permissions; the header and the
        // totals do not.
        if (! line.startsWith ("-"))
            continue;
        ++lines;
        EXPECT_TRUE (line.contains (" defN ")) << line;
        if (line.endsWith ("chat.json") || line.endsWith ("meta.json") || line.endsWith ("assets.json"))
        {
            EXPECT_TRUE (line.contains (stamp (juce::Time (2020, 0, 1, 0, 0, 0, 0, false)))) << line;
        }
        // The leading files/ keeps Voice 2/dsp.cpp out of this check. A project file keeps its own
        // modification time, unlike the records.
        if (line.endsWith ("files/dsp.cpp"))
        {
            EXPECT_TRUE (line.contains (stamp (fileTime))) << line;
        }
    }
    // Without this count, a listing in which no line matched would pass.
    EXPECT_EQ (lines, 7);

    // The print and the records, recomputed by Python from the zip bytes alone.
    const auto script = put (TestSupport::makeTempDir().getChildFile ("print.py"), R"PY(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
lines = sorted(i.filename + ":" + hashlib.sha256(z.read(i)).hexdigest() + "\n" for i in z.infolist())
print(hashlib.sha256("".join(lines).encode()).hexdigest())
chat = json.loads(z.read("chat.json")); meta = json.loads(z.read("meta.json")); assets = json.loads(z.read("assets.json"))
print(json.dumps(chat, sort_keys=True))
print(list(meta.keys()), meta["sitePluginId"])
print([(f["path"], f["size"]) for f in assets["files"]], assets["v"], assets["packed"])
print(hashlib.sha256(z.read("files/dsp.cpp")).hexdigest() == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest())
)PY");
    juce::String out;
    // The script gets the zip and the dsp.cpp on disk, so it can compare the stored bytes with the
    // source.
    ASSERT_EQ (runTool ({ "python3", script.getFullPathName(), zipFile.getFullPathName(),
                          folder.getChildFile ("dsp.cpp").getFullPathName() }, &out), 0) << out;
    // Trimmed first, as the last line break would otherwise add an empty sixth line.
    const auto results = juce::StringArray::fromLines (out.trim());
    ASSERT_EQ (results.size(), 5) << out;
    // The print is a SHA-256 over sorted lines, one for an entry, made of its name, a colon and
    // the SHA-256 of its unpacked bytes. Compression and dates therefore have no part in it.
    EXPECT_EQ (results[0], print);
    EXPECT_EQ (results[1], R"({"log": [], "title": "see <path>/x.cpp"})");
    // The order of the keys is checked as well, since Python keeps the order in which it read
    // them.
    EXPECT_EQ (results[2], "['title', 'kind', 'sitePluginId', 'created', 'updated'] 42");
    // 1044 bytes are a 44-byte WAV header and 500 two-byte samples; 644 are the same header and
    // 300 samples.
    EXPECT_EQ (results[3], "[('assets/kick.wav', 1044), ('assets/loops/a.wav', 644)] 1 []");
    EXPECT_EQ (results[4], "True");
}

TEST (DraftSnapshot, WhatTheSnapshotCarries)
{
    freshAccount();
    const auto folder = newSession();
    putBytes (folder.getChildFile ("original.orvek"), toneFilterBytes());
    put (folder.getChildFile (".cache/a.cpp"), "x");
    {
        AssetSyncOn assetSync;
        const auto b = build (folder);
        ASSERT_TRUE (b.ok) << b.error;
        // Asset sync is on here, but a project without assets gets no assets.json. The original
        // package and the hidden folder leave no trace either.
        EXPECT_EQ (entryNames (b.zip), juce::StringArray ({ "chat.json", "meta.json" }));
    }

    // Four built packages: the fourth in name order stays out, yet counts in the content print.
    for (auto name : { "a", "b", "c", "d" })
        putBytes (folder.getChildFile (juce::String (name) + ".orvek"), toneFilterBytes());
    const auto meta = Sessions::readMeta (folder);
    // Taken before d.orvek changes, so the last check shows that a package left out of the zip
    // still counts as a change of the project.
    const auto printBefore = syncPrintOf (folder, meta);
    const auto b = build (folder, meta);
    ASSERT_TRUE (b.ok) << b.error;
    EXPECT_EQ (entryNames (b.zip), juce::StringArray ({ "chat.json", "meta.json", "files/a.orvek", "files/b.orvek", "files/c.orvek" }));
    put (folder.getChildFile ("d.orvek"), "changed");
    EXPECT_NE (syncPrintOf (folder, meta), printBefore);
}

TEST (DraftSnapshot, ContentPrint)
{
    freshAccount();
    const auto folder = newSession();
    const auto dsp = put (folder.getChildFile ("dsp.cpp"), "a");
    dsp.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));
    auto meta = metaOf (R"({"title":"A","sitePluginId":3,"updated":5})");
    const auto base = syncPrintOf (folder, meta);
    EXPECT_TRUE (base.startsWith ("c1:"));
    // Three characters of prefix and 64 hex digits of a SHA-256; the older form is the 64 digits
    // alone.
    EXPECT_EQ (base.length(), 67);
    EXPECT_EQ (oldFormPrintOf (folder, meta).length(), 64);

    dsp.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (2));
    EXPECT_EQ (syncPrintOf (folder, meta), base);               // the time alone changes nothing
    // The title and the plugin id are both part of the print, so changing either one counts as a
    // change.
    EXPECT_NE (syncPrintOf (folder, metaOf (R"({"title":"B","sitePluginId":3})")), base);
    EXPECT_NE (syncPrintOf (folder, metaOf (R"({"title":"A","sitePluginId":4})")), base);
    // The new text is as long as the old one, so the content and not the size has to make the
    // difference.
    put (dsp, "b");
    EXPECT_NE (syncPrintOf (folder, meta), base);

    const auto withoutAssets = syncPrintOf (folder, meta);
    putBytes (folder.getChildFile ("assets/k.wav"), makeWav (10, 3));
    EXPECT_EQ (syncPrintOf (folder, meta), withoutAssets);      // assets count only while asset sync is on
    // Nothing on disk changes between the two checks; the switch alone brings the asset into the
    // print.
    AssetSyncOn assetSync;
    EXPECT_NE (syncPrintOf (folder, meta), withoutAssets);
}

TEST (DraftSnapshot, AKeptPrintNeverHidesAChange)
{
    // Each case changes a settled project in its own way; its kept print must not come back.
    freshAccount();
    AssetSyncOn assetSync;
    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    // Gives a file new content of the same size and puts its old modification time back, so that
    // size and time alone cannot reveal the change. The file either stays itself or is replaced by
    // another one.
    const auto rewrite = [] (const juce::File& file, const char* text, bool inPlace) {
        const auto time = file.getLastModificationTime();
        if (inPlace)
        {
            // The same file (its number kept), written again with the same size and its old time.
            std::FILE* f = std::fopen (file.getFullPathName().toRawUTF8(), "r+");
            // The mode r+ does not cut the file, so the text goes over its first bytes and the
            // rest stays. RIFX over RIFF changes one letter of a sound and keeps its size.
            ASSERT_NE (f, nullptr);
            std::fputs (text, f);
            std::fclose (f);
        }
        else
        {
            // Written next to the target so that the move stays within one folder; the result is a
            // different file under the old name.
            const auto other = put (file.getSiblingFile ("replacement.tmp"), text);
            ASSERT_TRUE (other.moveFileTo (file));
        }
        // Comes last, because writing sets the modification time. The system's own change time
        // still moves on and cannot be set back this way.
        file.setLastModificationTime (time);
    };
    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> change;
        // The meta for the second print. The first is taken with plain, so a case can change the
        // meta and leave the folder alone.
        juce::var meta;
    };
    const auto plain = metaOf (R"({"title":"A"})");
    const std::vector<Case> cases = {
        { "written in place, same size and time", [&] (const juce::File& f) { rewrite (f.getChildFile ("dsp.cpp"), "b", true); }, plain },
        { "replaced, same size and time", [&] (const juce::File& f) { rewrite (f.getChildFile ("dsp.cpp"), "b", false); }, plain },
        { "an asset written in place", [&] (const juce::File& f) { rewrite (f.getChildFile ("assets/loop.wav"), "RIFX", true); }, plain },
        { "an asset below a folder's assets written in place",
          [&] (const juce::File& f) { rewrite (f.getChildFile ("Voice/assets/pads/x.wav"), "RIFX", true); }, plain },
        { "a file added in a folder", [] (const juce::File& f) { put (f.getChildFile ("Voice/new.cpp"), "n"); }, plain },
        { "an asset added below a folder's assets",
          [] (const juce::File& f) { putBytes (f.getChildFile ("Voice/assets/pads/y.wav"), makeWav (10, 9)); }, plain },
        { "a source in a nested folder", [] (const juce::File& f) { put (f.getChildFile ("Voice/old/a.cpp"), "x"); }, plain },
        { "a file removed", [] (const juce::File& f) { f.getChildFile ("manifest.json").deleteFile(); }, plain },
        { "a file renamed", [] (const juce::File& f) { f.getChildFile ("dsp.cpp").moveFileTo (f.getChildFile ("dsp2.cpp")); }, plain },
        { "a file swapped for a link", [] (const juce::File& f) {
              const auto dsp = f.getChildFile ("dsp.cpp");
              // The name must be free before the link can take it. Afterwards dsp.cpp still opens,
              // but shows the content of manifest.json.
              dsp.deleteFile();
              f.getChildFile ("manifest.json").createSymbolicLink (dsp, true); }, plain },
        { "the title", [] (const juce::File&) {}, metaOf (R"({"title":"B"})") },
        { "nothing", [] (const juce::File&) {}, plain },
    };
    // One folder for each case, all prepared before the wait, so that a single pause settles them
    // together.
    std::vector<juce::File> folders;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto folder = newSession();
        put (folder.getChildFile ("dsp.cpp"), "a");
        put (folder.getChildFile ("manifest.json"), R"({"name":"Kept"})");
        put (folder.getChildFile (".notes"), "hidden");
        // The seed differs from case to case, so the sounds of two folders are not alike.
        putBytes (folder.getChildFile ("assets/loop.wav"), makeWav (100, (uint32_t) i));
        put (folder.getChildFile ("Voice/dsp.cpp"), "v");
        putBytes (folder.getChildFile ("Voice/assets/pads/x.wav"), makeWav (50, (uint32_t) i + 100));
        // Puts the modification times an hour back, hidden files included. Doing so renews the
        // change times, which is why the pause below is still needed.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
            entry.getFile().setLastModificationTime (old);
        folders.push_back (folder);
    }
    // Settled: every file's change time more than 3 s past, so the prints are kept.
    juce::Thread::sleep (3100);
    std::vector<juce::String> before;
    for (const auto& folder : folders)
    {
        before.push_back (syncPrintOf (folder, plain));
        // A second call on an untouched folder has to agree with the first.
        EXPECT_EQ (syncPrintOf (folder, plain), before.back());
    }
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        cases[i].change (folders[i]);
        const auto after = syncPrintOf (folders[i], cases[i].meta);
        // The one case that must keep its print; it shows that the others differ because of their
        // change and not by chance.
        if (juce::String (cases[i].what) == "nothing")
        {
            EXPECT_EQ (after, before[i]);
        }
        else
        {
            EXPECT_NE (after, before[i]);
        }
        // A hidden file is no part of the project.
        put (folders[i].getChildFile (".notes"), "hidden, longer");
        // This edit changes the size and time of .notes, and still the print has to stay what it
        // was after the case's own change.
        EXPECT_EQ (syncPrintOf (folders[i], cases[i].meta), after);
    }
    // Asset sync switched off: the assets leave the print.
    DraftSyncer::setAssetSync (false);
    // The last folder belongs to the case that changes nothing, so the switch is the one cause
    // left for a different print.
    EXPECT_NE (syncPrintOf (folders.back(), plain), before.back());
}

TEST (DraftSnapshot, EveryLimitMessageWordForWord)
{
    struct Case
    {
        const char* what;
        bool assets;
        std::function<void (const juce::File&)> make;
        juce::String message;
    };
    // 60 letters pass for a plain name, but the é takes six characters once escaped, and that
    // makes the stored form too long. The message shows the first 40 characters of the real name.
    const auto sixty = juce::String::repeatedString ("\xc3\xa9", 1) + juce::String::repeatedString ("b", 59);
    // Sizes lie just past a limit where they can: 524289 is 512 KB and one byte, 16777217 is 16 MB
    // and one byte. Three files of 9000000 bytes pass singly but make 27000000, over 25 MB. Nine
    // blocks of 500000 zeros are 4500000 bytes unpacked, over 4 MB, yet pack to very little. Five
    // random files of that size stay under 4 MB unpacked but give a zip over 2 MB.
    const Case cases[] = {
        { "nested folder", false, [] (auto f) { put (f.getChildFile ("Voice 2/dsp.cpp"), "x"); put (f.getChildFile ("Voice 2/old/a.cpp"), "x"); },
          "not synced: \"Voice 2/old\" cannot be stored (files in nested folders do not sync)" },
        { "long name", false, [sixty] (auto f) { put (f.getChildFile (sixty + ".cpp"), "x"); },
          "not synced: \"" + (sixty + ".cpp").substring (0, 40) + "\" cannot be stored (its name is too long)" },
        { "63 files", false, [] (auto f) { for (int i = 0; i < 63; ++i) put (f.getChildFile ("f" + juce::String (i) + ".h"), "x"); },
          "not synced: too many files" },
        { "62 files and assets.json", true, [] (auto f) {
              // 62 files pass without assets, as the end of this test shows, so it is assets.json
              // that takes this case over the limit.
              for (int i = 0; i < 62; ++i) put (f.getChildFile ("f" + juce::String (i) + ".h"), "x");
              putBytes (f.getChildFile ("assets/k.wav"), makeWav (10, 1)); },
          "not synced: too many files" },
        { "big source", false, [] (auto f) { sized (f.getChildFile ("x.cpp"), 524289); },
          "not synced: \"x.cpp\" is too large (over 512 KB)" },
        { "big package, asset sync off", false, [] (auto f) { sized (f.getChildFile ("x.orvek"), 524289); },
          "not synced: \"x.orvek\" is too large (over 512 KB)" },
        { "huge package", true, [] (auto f) { sized (f.getChildFile ("x.orvek"), 30408705); },
          "not synced: \"x.orvek\" is too large" },
        { "large description", false, [] (auto) {}, "the project description is too large to sync" },
        { "asset too large", true, [] (auto f) { sized (f.getChildFile ("assets/loops/kick.wav"), 16777217); },
          "not synced: \"loops/kick.wav\" is 16 MB: a file can be 16 MB" },
        { "empty asset", true, [] (auto f) { put (f.getChildFile ("assets/e.wav"), ""); },
          "not synced: \"e.wav\" is empty" },
        { "upper-case extension", true, [] (auto f) { putBytes (f.getChildFile ("assets/Kick.WAV"), makeWav (10, 1)); },
          "not synced: \"assets/Kick.WAV\" cannot be stored (a plugin's files are sounds, pictures and fonts with plain names, no links)" },
        { "linked assets", true, [] (auto f) { TestSupport::makeTempDir().createSymbolicLink (f.getChildFile ("assets"), true); },
          "not synced: \"assets (it is a link)\" cannot be stored (a plugin's files are sounds, pictures and fonts with plain names, no links)" },
        { "65 assets", true, [] (auto f) { for (int i = 0; i < 65; ++i) putBytes (f.getChildFile ("Synth/assets/s" + juce::String (i) + ".wav"), makeWav (1, (uint32_t) i)); },
          "not synced: Synth/assets/ holds more than 64 files: a plugin can carry 64" },
        { "26 MB in one folder", true, [] (auto f) { for (int i = 0; i < 3; ++i) sized (f.getChildFile ("assets/s" + juce::String (i) + ".wav"), 9000000); },
          "not synced: the files in assets/ are more than 25 MB together: a plugin can carry 25 MB" },
        { "193 distinct assets", true, [] (auto f) {
              // Spread over four folders, 49 in the first and 48 in the others, so that the limit
              // of 64 files in one folder is not met first.
              const char* homes[] = { "assets", "a/assets", "b/assets", "c/assets" };
              // The seeds make the contents distinct. 193 files of 1024 bytes are 197632 bytes,
              // the 193 KB of the message.
              for (int i = 0; i < 193; ++i)
                  putBytes (f.getChildFile (juce::String (homes[i % 4]) + "/s" + juce::String (i) + ".wav"), randomBytes (1024, i)); },
          "not synced: this plugin's files are 193 KB together: one stored plugin can hold 64 MB" },
        { "names equal but for case", false, [] (auto f) { put (f.getChildFile ("DSP.cpp"), "a"); put (f.getChildFile ("dsp.cpp"), "b"); },
          "not synced: \"dsp.cpp\" cannot be stored (another file has the same name but for capitals)" },
        { "over 4 MB unpacked", false, [] (auto f) { for (int i = 0; i < 9; ++i) putBytes (f.getChildFile ("z" + juce::String (i) + ".h"), juce::MemoryBlock (500000, true)); },
          "not synced: this plugin is too large (over 4 MB unpacked)" },
        { "zip over 2 MB", false, [] (auto f) { for (int i = 0; i < 5; ++i) putBytes (f.getChildFile ("r" + juce::String (i) + ".h"), randomBytes (500000, i)); },
          "not synced: this plugin is too large (over 2 MB)" },
        { "unstorable asset in a built package", true, [] (auto f) {
              // A minimal package: an empty manifest and one asset with a capital extension. The
              // builder owns the streams, and they copy their data because the blocks are
              // temporary.
              juce::ZipFile::Builder zb;
              zb.addEntry (new juce::MemoryInputStream (juce::MemoryBlock ("{}", 2), true), 6, "manifest.json", juce::Time());
              zb.addEntry (new juce::MemoryInputStream (makeWav (10, 1), true), 6, "assets/Kick.WAV", juce::Time());
              // The stream closes when this function returns, so the package is complete on disk
              // before the snapshot reads it.
              juce::FileOutputStream out (f.getChildFile ("a.orvek"));
              zb.writeToStream (out, nullptr); },
          "not synced: the built plugin a.orvek holds a file named \"Kick.WAV\" that cannot be stored" },
    };

    for (const auto& c : cases)
    {
        freshAccount();
        // Comes before the build, as the switch decides whether the assets are looked at.
        AssetSyncOn assetSync (c.assets);
        const auto folder = newSession();
        c.make (folder);
        auto meta = Sessions::readMeta (folder);
        // This fault lies in the meta and not in the folder, so it is made here and the case's own
        // make does nothing.
        if (juce::String (c.what) == "large description")
            meta.getDynamicObject()->setProperty ("baseManifest", metaOf ("{\"x\":\"" + juce::String::repeatedString ("y", 65536) + "\"}"));

        // Filled beforehand to show that a refused build leaves the caller's zip and print as they
        // were and sets the error alone.
        juce::MemoryBlock zip ("untouched", 9);
        juce::String print = "untouched", error;
        EXPECT_FALSE (buildSnapshot (folder, meta, zip, print, error)) << c.what;
        EXPECT_EQ (error, c.message) << c.what;
        EXPECT_EQ (zip, juce::MemoryBlock ("untouched", 9)) << c.what;
        EXPECT_EQ (print, "untouched") << c.what;
    }

    // The edges that pass: 62 files without assets, an asset of exactly 16 MiB.
    freshAccount();
    auto folder = newSession();
    for (int i = 0; i < 62; ++i)
        put (folder.getChildFile ("f" + juce::String (i) + ".h"), "x");
    // One file more is refused in the table above, so this pins the limit from the other side.
    EXPECT_TRUE (build (folder).ok);
    freshAccount();
    // Switched on after the first build, which had to run without assets.
    AssetSyncOn assetSync;
    folder = newSession();
    // Exactly 16 MB is allowed; the table refuses one byte more.
    sized (folder.getChildFile ("assets/big.wav"), 16777216);
    const auto b = build (folder);
    EXPECT_TRUE (b.ok) << b.error;
}
