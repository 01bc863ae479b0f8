/*
 * Checks the stored copy of a session, a zip with the conversation, meta, source files, built
 * packages and a list of assets known only by hash and size. A snapshot is built from one folder
 * and restored into another, with the asset bytes coming through a fetch function that a small
 * in-memory server stands behind. Damaged or forbidden copies must be refused with an exact
 * message and an unchanged folder, which is checked by comparing the tree before and after. The
 * conversions of log and meta and the rules for the asset list are also tested on their own.
 */
#include "DraftsTestKit.h"
#include "Drafts/DraftSnapshot.h"
#include "Drafts/StoredCopy.h"
#include "Drafts/ZipEntries.h"
#include "Foundation/Crypto.h"
#include "Packages/JsonValues.h"

using namespace DraftsTestKit;
using PackageTestKit::entry;
using PackageTestKit::makeZip;

namespace
{
    // Takes the length from the string, so zip data with zero bytes inside is kept whole.
    juce::MemoryBlock block (const std::string& s) { return { s.data(), s.size() }; }

    /** A built package laid out as a restore rebuilds it: manifest.json and dsp.wasm, then the assets
        dated 1 January 2020, every entry deflated at level 6. */
    juce::MemoryBlock builtPackage (const juce::MemoryBlock& kick)
    {
        const auto manifest = PackageTestKit::basicManifest (R"(, "capabilities": {"assets": {"audio": ["kick.wav"]}})");
        juce::ZipFile::Builder zb;
        // Months count from 0 in juce::Time, so this is 2 January 2024. The second is even because
        // zip entries store times in steps of two seconds; an odd one would not come back the
        // same.
        const auto when = juce::Time (2024, 0, 2, 3, 4, 58);
        ZipEntries::add (zb, "manifest.json", block (manifest), when);
        ZipEntries::add (zb, "dsp.wasm", block (PackageTestKit::moduleBytes()), when);
        // The entry order and this fixed date are part of what is tested: the asset is taken out
        // of the package for the snapshot and put back on restore, and the tree comparison later
        // demands the same bytes.
        ZipEntries::add (zb, "assets/kick.wav", kick, ZipEntries::recordTime());
        juce::MemoryBlock out;
        EXPECT_TRUE (ZipEntries::write (zb, out));
        return out;
    }

    /** A fetch function serving contents by SHA-256, counting its calls. */
    struct Server
    {
        std::map<juce::String, juce::MemoryBlock> blobs;
        int calls = 0;

        // Files the bytes under their true hash. A test that wants a wrong answer writes to blobs
        // directly instead.
        void add (const juce::MemoryBlock& bytes) { blobs[Crypto::sha256Hex (bytes.getData(), bytes.getSize())] = bytes; }

        // The returned function keeps a pointer to this Server, so the Server must outlive each
        // restore that uses it.
        StoredAssetFetch fetch()
        {
            return [this] (const juce::String& sha, juce::int64, juce::MemoryBlock& out, juce::String& error)
            {
                // Counted before the lookup, so failed requests count as well.
                ++calls;
                const auto found = blobs.find (sha);
                if (found == blobs.end())
                {
                    error = "the server has no such file";
                    return false;
                }
                out = found->second;
                return true;
            };
        }
    };

    // Returns the exit code of diff, 0 for equal trees; the differences go to out for the failure
    // message. diff compares names and contents but not times, which is why a modification time is
    // checked separately.
    int diffTrees (const juce::File& a, const juce::File& b, juce::String& out)
    {
        return runTool ({ "diff", "-r", a.getFullPathName(), b.getFullPathName() }, &out);
    }

    const std::string chat = R"({"log":[],"title":"T"})";
    const std::string noAssets = R"({"v":1,"files":[],"packed":[]})";

    // Both arguments are finished JSON records already joined by commas, so a case can pass in
    // broken records unchanged.
    std::string assetList (const std::string& files, const std::string& packed = "")
    {
        return R"({"v":1,"files":[)" + files + R"(],"packed":[)" + packed + "]}";
    }

    /** The zip with the local header of its second entry no longer signed as one. */
    std::string withBrokenSecondHeader (std::string zip)
    {
        // Local headers come before the central directory, whose records carry a different
        // signature, so the second match is the second entry's own header.
        const auto first = zip.find ("PK\x03\x04");
        const auto second = zip.find ("PK\x03\x04", first + 4);
        EXPECT_NE (second, std::string::npos);
        // One byte is replaced and none added, so every offset in the central directory still
        // holds. The list of entries reads normally and the fault appears only when the entry
        // itself is opened.
        zip[second + 2] = 0x07;
        return zip;
    }

    // Hash and size are the true ones, so when such a record is refused the reason lies in its
    // path or in what the bytes are.
    std::string fileRecord (const std::string& path, const juce::MemoryBlock& bytes)
    {
        return R"({"path":")" + path + R"(","sha256":")" + Crypto::sha256Hex (bytes.getData(), bytes.getSize()).toStdString()
               + R"(","size":)" + std::to_string (bytes.getSize()) + "}";
    }
}

// Snapshot and restore must be exact inverses for sources, a subfolder, a non-ASCII name, assets
// and a built package.
TEST (StoredCopy, SnapshotRestoresToAnIdenticalTree)
{
    freshAccount();
    AssetSyncOn assetSync;
    const auto kick = makeWav (400, 7);
    const auto loop = makeWav (900, 8);
    const auto original = newSession();
    put (original.getChildFile ("dsp.cpp"), "float gain = 1;\n");
    put (original.getChildFile ("manifest.json"), "{\"id\":\"x\"}");
    put (original.getChildFile ("Voice 2/dsp.cpp"), "// voice\n");
    put (original.getChildFile ("na\xc3\xafve.h"), "#pragma once\n");
    putBytes (original.getChildFile ("assets/kick.wav"), kick);
    putBytes (original.getChildFile ("assets/loops/loop.wav"), loop);
    // The same bytes as assets/kick.wav under another name and folder: two records with one hash,
    // which a restore should fetch once.
    putBytes (original.getChildFile ("Voice 2/assets/kick copy.wav"), kick);
    putBytes (original.getChildFile ("build.orvek"), builtPackage (kick));
    // March, since months count from 0, and again an even second so that the time survives the
    // zip.
    const auto dspTime = juce::Time (2025, 2, 4, 5, 6, 58);
    original.getChildFile ("dsp.cpp").setLastModificationTime (dspTime);

    auto meta = Sessions::readMeta (original);
    // Set as a floating-point number, to show that a whole value comes back as the integer 42.
    meta.getDynamicObject()->setProperty ("sitePluginId", 42.0);
    juce::MemoryBlock zip;
    juce::String print, error;
    std::vector<SnapshotAsset> assets;
    ASSERT_TRUE (buildSnapshot (original, meta, zip, print, error, &assets)) << error;
    // Three asset files in the folder and one packed inside build.orvek. The packed one comes last
    // and is the one with an entry name.
    ASSERT_EQ (assets.size(), 4u);
    EXPECT_EQ (assets[3].entry, "assets/kick.wav");

    Server server;
    for (const auto& asset : assets)
        if (asset.entry.isEmpty())
            server.add (TestSupport::readBinary (asset.file));

    const auto copy = newSession();
    RestoredCopy result;
    ASSERT_TRUE (restoreStoredCopy (zip, copy, true, result, error, server.fetch())) << error;
    juce::String diff;
    EXPECT_EQ (diffTrees (original, copy, diff), 0) << diff;
    // The five are both dsp.cpp files, manifest.json, the header with the non-ASCII name and
    // build.orvek. Assets are counted apart: kick, loop and the copy of kick.
    EXPECT_EQ (result.filesWritten, 5);
    EXPECT_EQ (result.assetsPlaced, 3);
    EXPECT_EQ (result.blobsFetched, 2);          // kick once for both places, loop once
    EXPECT_EQ (juce::JSON::toString (result.meta, true), R"({"title": "New plugin", "sitePluginId": 42})");
    EXPECT_EQ (result.chat["title"].toString(), "New plugin");
    EXPECT_EQ (copy.getChildFile ("dsp.cpp").getLastModificationTime(), dspTime);

    // Again into the restored folder: every asset is in place, nothing is fetched.
    RestoredCopy again;
    ASSERT_TRUE (restoreStoredCopy (zip, copy, true, again, error, server.fetch())) << error;
    EXPECT_EQ (again.blobsFetched, 0);
    // Still the two calls of the first restore: assets already in place are recognised, so a
    // repeat costs no download.
    EXPECT_EQ (server.calls, 2);
    EXPECT_EQ (diffTrees (original, copy, diff), 0) << diff;
}

// Replacing removes files of the kinds a copy can hold when this copy lacks them. Everything else
// in the folder belongs to the user and stays.
TEST (StoredCopy, ReplaceRemovesOnlyWhatTheCopyDoesNotHold)
{
    freshAccount();
    const auto folder = newSession();
    put (folder.getChildFile ("stale.cpp"), "old");
    put (folder.getChildFile ("dsp.cpp"), "old");
    putBytes (folder.getChildFile ("assets/stale.wav"), makeWav (10, 1));
    const auto outside = putBytes (TestSupport::makeTempDir().getChildFile ("linked.wav"), makeWav (10, 2));
    // The link stands where an asset could be, yet neither it nor the file it points to may be
    // removed.
    ASSERT_TRUE (outside.createSymbolicLink (folder.getChildFile ("assets/link.wav"), true));
    // A copy cannot carry a .txt file, as the refusal of readme.txt in the next test shows, so its
    // absence from the copy is no reason to delete it.
    put (folder.getChildFile ("notes.txt"), "mine");

    const auto zip = block (makeZip ({ entry ("chat.json", chat), entry ("files/dsp.cpp", "new", 8), entry ("assets.json", noAssets) }));
    RestoredCopy result;
    juce::String error;
    // An empty fetch function is enough here because assets.json lists no files.
    ASSERT_TRUE (restoreStoredCopy (zip, folder, true, result, error, {})) << error;
    EXPECT_EQ (folder.getChildFile ("dsp.cpp").loadFileAsString(), "new");
    EXPECT_FALSE (folder.getChildFile ("stale.cpp").exists());
    EXPECT_FALSE (folder.getChildFile ("assets/stale.wav").exists());
    EXPECT_TRUE (folder.getChildFile ("assets/link.wav").isSymbolicLink());
    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("notes.txt").existsAsFile());

    // Without replace the other files stay beside the restored ones.
    put (folder.getChildFile ("extra.cpp"), "keep");
    ASSERT_TRUE (restoreStoredCopy (zip, folder, false, result, error, {})) << error;
    EXPECT_TRUE (folder.getChildFile ("extra.cpp").existsAsFile());
}

// Each case changes one thing in an otherwise acceptable zip and names the full message expected.
// The restore runs with replace on, the mode that deletes, so an unchanged tree means that
// checking and fetching were over before anything was removed.
TEST (StoredCopy, HostileCopiesAreRefusedWithNoChangeOnDisk)
{
    const auto kick = makeWav (50, 1);
    std::vector<PackageTestKit::ZipEntry> many { entry ("chat.json", chat) };
    // With chat.json this makes 65 entries.
    for (int i = 0; i < 64; ++i)
        many.push_back (entry ("files/f" + std::to_string (i) + ".h", "x"));
    auto bigChat = entry ("chat.json", chat);
    // One byte over 300 KB, as 300 * 1024 is 307200. The real content stays tiny, so the refusal
    // must come from the stated size.
    bigChat.declaredSize = 307201;
    std::vector<PackageTestKit::ZipEntry> heavy { entry ("chat.json", chat) };
    for (int i = 0; i < 8; ++i)
    {
        heavy.push_back (entry ("files/h" + std::to_string (i) + ".h", "x"));
        // Eight files of 524288 bytes state 4194304 together, exactly 4 MB. The one-byte file
        // added after them takes the files alone past that limit, while none of them is large by
        // itself.
        heavy.back().declaredSize = 524288;
    }
    auto tail = entry ("files/last.h", "x");
    tail.declaredSize = 1;
    heavy.push_back (tail);
    auto shortEntry = entry ("files/dsp.cpp", "12345");
    // States six bytes but holds five, so the lack shows only when the entry is unpacked.
    shortEntry.declaredSize = 6;

    struct Case
    {
        const char* what;
        std::string zip;
        juce::String message;
        // Turned off for the single case where the copy lists an asset and the caller has no way
        // to get it.
        bool withFetch = true;
    };
    // Apart from the empty zip and the cases about the conversation itself, each zip carries a
    // valid chat.json, so that the intended fault is the one reported. Names are compared without
    // regard to case, both for files (dsp.cpp and DSP.cpp) and for asset records (k.wav and
    // K.wav), since some file systems would let one overwrite the other.
    const Case cases[] = {
        { "65 entries", makeZip (many), "the stored copy is not a valid snapshot" },
        { "no entries", makeZip ({}), "the stored copy is not a valid snapshot" },
        { "dot-dot folder", makeZip ({ entry ("chat.json", chat), entry ("files/../x.cpp", "x") }), "the stored copy holds a file that is not allowed" },
        { "four parts", makeZip ({ entry ("chat.json", chat), entry ("files/a/b/c.cpp", "x") }), "the stored copy holds a file that is not allowed" },
        { "hidden name", makeZip ({ entry ("chat.json", chat), entry ("files/.x.cpp", "x") }), "the stored copy holds a file that is not allowed" },
        { "original.orvek", makeZip ({ entry ("chat.json", chat), entry ("files/original.orvek", "x") }), "the stored copy holds a file that is not allowed" },
        { "readme.txt", makeZip ({ entry ("chat.json", chat), entry ("files/readme.txt", "x") }), "the stored copy holds a file that is not allowed" },
        { "absolute", makeZip ({ entry ("chat.json", chat), entry ("/etc/x.cpp", "x") }), "the stored copy holds a file that is not allowed" },
        { "not the one stored form", makeZip ({ entry ("chat.json", chat), entry ("files/enc-abc.cpp", "x") }), "the stored copy holds a file that is not allowed" },
        { "names equal but for case", makeZip ({ entry ("chat.json", chat), entry ("files/dsp.cpp", "a"), entry ("files/DSP.cpp", "b") }),
          "the stored copy lists a file twice" },
        { "chat over 300 KB", makeZip ({ bigChat }), "the stored copy is too large" },
        { "over 4 MB together", makeZip (heavy), "the stored copy is too large" },
        { "four packages", makeZip ({ entry ("chat.json", chat), entry ("files/a.orvek", "x"), entry ("files/b.orvek", "x"),
                                     entry ("files/c.orvek", "x"), entry ("files/d.orvek", "x") }), "the stored copy holds too many packages" },
        { "no conversation", makeZip ({ entry ("meta.json", "{}"), entry ("files/dsp.cpp", "x") }), "the stored copy has no conversation" },
        { "conversation not an object", makeZip ({ entry ("chat.json", "[]") }), "the stored conversation is damaged" },
        { "an entry's own header broken", withBrokenSecondHeader (makeZip ({ entry ("chat.json", chat), entry ("files/dsp.cpp", "x") })),
          "the stored copy is damaged" },
        { "entry shorter than stated", makeZip ({ entry ("chat.json", chat), shortEntry }), "the stored copy is damaged" },
        { "assets.json version 2", makeZip ({ entry ("chat.json", chat), entry ("assets.json", R"({"v":2})") }),
          "the stored copy's list of files is not valid (version)" },
        { "assets.json without v", makeZip ({ entry ("chat.json", chat), entry ("assets.json", R"({"files":[]})") }),
          "the stored copy's list of files is not valid (version)" },
        { "assets.json not JSON", makeZip ({ entry ("chat.json", chat), entry ("assets.json", "{") }),
          "the stored copy's list of files is not valid (version)" },
        { "empty asset record", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (R"({"path":"assets/k.wav","sha256":"00","size":0})")) }),
          "the stored copy's list of files is not valid (a file's size)" },
        { "record twice", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("assets/k.wav", kick) + "," + fileRecord ("assets/K.wav", kick))) }),
          "the stored copy's list of files is not valid (a name twice)" },
        { "record through a link", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("Synth/assets/k.wav", kick))) }),
          "the stored copy has an unsafe path" },
        { "no way to fetch", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("assets/k.wav", kick))) }),
          "this stored copy has files this app cannot fetch", false },
        { "fetch fails", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("assets/gone.wav", makeWav (3, 3)))) }),
          "the server has no such file" },
        { "fetched bytes wrong", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("assets/x/bad.wav", makeWav (5, 5)))) }),
          "a file of the stored copy is damaged (bad.wav)" },
        { "fetched bytes no sound", makeZip ({ entry ("chat.json", chat), entry ("assets.json", assetList (fileRecord ("assets/noise.wav", block ("not a wav")))) }),
          "a file of the stored copy is not one a plugin can carry (noise.wav)" },
        { "built plugin with a stray entry", makeZip ({ entry ("chat.json", chat), entry ("files/p.orvek", makeZip ({ entry ("manifest.json", "{}"), entry ("x.txt", "x") })),
                                                        entry ("assets.json", assetList ("", R"({"package":"p.orvek","name":"kick.wav","sha256":")"
                                                            + Crypto::sha256Hex (kick.getData(), kick.getSize()).toStdString() + R"(","size":)" + std::to_string (kick.getSize()) + "}")) }),
          "a built plugin in the stored copy is damaged" },
    };

    for (const auto& c : cases)
    {
        // A new account and folder for each case, so what one case leaves behind cannot hide or
        // cause a failure in the next.
        freshAccount();
        const auto folder = newSession();
        put (folder.getChildFile ("dsp.cpp"), "mine");
        putBytes (folder.getChildFile ("assets/kick.wav"), kick);
        // Synth leads out of the session folder. Writing Synth/assets/k.wav would land in the
        // other directory, which is what the "record through a link" case must prevent.
        TestSupport::makeTempDir().createSymbolicLink (folder.getChildFile ("Synth"), true);
        const auto before = tree (folder);

        Server server;
        server.add (kick);
        // The hash of one sound answers with the bytes of another. The download itself succeeds,
        // so only hashing the received bytes can reveal the mismatch.
        server.blobs[Crypto::sha256Hex (makeWav (5, 5).getData(), makeWav (5, 5).getSize())] = makeWav (5, 6);
        // Served under its true hash, so the hash check passes and the refusal has to come from
        // looking at the content. The sound for gone.wav is left out on purpose; there the
        // server's own message must reach the caller unchanged.
        server.add (block ("not a wav"));
        RestoredCopy result;
        juce::String error;
        EXPECT_FALSE (restoreStoredCopy (block (c.zip), folder, true, result, error, c.withFetch ? server.fetch() : StoredAssetFetch())) << c.what;
        EXPECT_EQ (error, c.message) << c.what;
        EXPECT_EQ (tree (folder), before) << c.what;
        // Compared as a juce::String because what is a plain pointer, and == on it would compare
        // addresses.
        if (juce::String (c.what) == "record through a link")
        {
            // The path must be judged before anything is requested. The Server is new in each
            // round, so the count belongs to this case alone.
            EXPECT_EQ (server.calls, 0);
        }
    }
}

// Here the copy is valid and the failure comes in the middle of writing, so the restore has to
// undo its own work instead of refusing beforehand.
TEST (StoredCopy, AFailedWriteLosesNothing)
{
    freshAccount();
    const auto folder = newSession();
    put (folder.getChildFile ("dsp.cpp"), "old dsp");
    put (folder.getChildFile ("stale.cpp"), "old stale");
    folder.getChildFile ("b.cpp").createDirectory();  // a folder where the copy has a file
    const auto before = tree (folder);

    // b.cpp stands last, behind one file that replaces an existing one and one that needs a new
    // folder. Undoing therefore means bringing back the old dsp.cpp, removing Sub again and
    // keeping stale.cpp, which replace would otherwise delete.
    const auto zip = block (makeZip ({ entry ("chat.json", chat), entry ("files/dsp.cpp", "new dsp"), entry ("files/Sub/a.cpp", "new"),
                                       entry ("files/b.cpp", "new b") }));
    RestoredCopy result;
    juce::String error;
    EXPECT_FALSE (restoreStoredCopy (zip, folder, true, result, error, {}));
    EXPECT_EQ (error, "could not write b.cpp");
    EXPECT_EQ (tree (folder), before);
}

// Log entries and meta are rebuilt from known fields, not copied. A wrong value is dropped or set
// to a default and does not make the restore fail.
TEST (StoredCopy, ConversationAndDescription)
{
    juce::Array<juce::var> log;
    // Entries at multiples of 3 are "thinking", 334 of the 1000, and are dropped; the other 666
    // are text with their index as seq.
    for (int i = 0; i < 1000; ++i)
        log.add (juce::JSON::parse (i % 3 == 0 ? R"({"type":"thinking","text":"x"})"
                                               : R"({"type":"text","text":"t","seq":)" + juce::String (i) + R"(,"extra":1})"));
    const auto converted = convertStoredLog (log);
    ASSERT_EQ (converted.size(), 200);
    // The newest 200 are kept. Entry 999 is a multiple of 3 and so dropped, which makes 998 the
    // last. Filtering must come before cutting to 200: the other way round, about a third of the
    // last 200 would be lost and the size would fall short.
    EXPECT_EQ ((int) converted[199]["seq"], 998);
    EXPECT_GE ((int) converted[0]["seq"], 600);
    EXPECT_FALSE (converted[0].hasProperty ("extra"));

    // Nearly every field has a wrong value or type: text and detail are numbers, seq has a
    // fraction, one file name climbs out of the folder, and params and changes mix in numbers.
    const auto you = convertLogEntry (juce::JSON::parse (
        R"({"type":"you","text":5,"seq":3.7,"files":["a.wav","../x","b c.png"],"params":["p",1],"status":{"stage":"x","changes":["a",2]},"hasUi":true,"detail":7})"));
    // Wrong texts become empty, 3.7 is cut to 3, bad list items are left out while good ones stay,
    // and the unknown stage "x" becomes "engine". Comparing the printed JSON also fixes the order
    // of the fields.
    EXPECT_EQ (juce::JSON::toString (you, true),
               R"({"type": "you", "text": "", "detail": "", "seq": 3, "hasUi": true, "files": ["a.wav", "b c.png"], "params": ["p"], )"
               R"("status": {"stage": "engine", "name": "", "summary": "", "changes": ["a"]}})");

    // None of these is a usable id: a fraction, zero, a whole number above the 32-bit limit of
    // 2147483647, and a number written as text.
    for (const char* site : { "12.5", "0", "3e9", "\"7\"" })
    {
        const auto zip = block (makeZip ({ entry ("chat.json", chat), entry ("meta.json", std::string (R"({"sitePluginId":)") + site + "}") }));
        RestoredCopy result;
        juce::String error;
        freshAccount();
        // The restore still succeeds; a bad id only means that the field is left out of the meta.
        ASSERT_TRUE (restoreStoredCopy (zip, newSession(), false, result, error, {})) << error;
        EXPECT_FALSE (result.meta.hasProperty ("sitePluginId")) << site;
    }
    // 42.0 is whole and is kept as 42, the line break in the title becomes a space, and a
    // baseManifest that is an array is left out.
    const auto zip = block (makeZip ({ entry ("chat.json", chat), entry ("meta.json", R"({"sitePluginId":42.0,"title":"a\nb","baseManifest":[]})") }));
    RestoredCopy result;
    juce::String error;
    ASSERT_TRUE (restoreStoredCopy (zip, newSession(), false, result, error, {})) << error;
    EXPECT_EQ (juce::JSON::toString (result.meta, true), R"({"title": "a b", "sitePluginId": 42})");
}

// Calls the list check directly with JSON and the zip's entry names, so no zip or fetch is
// involved. The reason in brackets is compared word for word, which also pins down which rule
// catches each fault.
TEST (StoredCopy, FileListReasonsWordForWord)
{
    // Turns a number into a well-formed hash: 10 gives 63 zeros and an "a". Equal numbers stand
    // for equal content and different ones for different content, with no real files needed.
    auto sha = [] (int n) { return juce::String::toHexString (n).paddedLeft ('0', 64).toStdString(); };
    auto rec = [&] (const std::string& path, int n, int size = 10) { return R"({"path":")" + path + R"(","sha256":")" + sha (n) + R"(","size":)" + std::to_string (size) + "}"; };
    auto packed = [&] (const std::string& package, const std::string& name, int n, int size = 10)
    {
        return R"({"package":")" + package + R"(","name":")" + name + R"(","sha256":")" + sha (n) + R"(","size":)" + std::to_string (size) + "}";
    };
    // Joins count records with commas, calling one with 0 to count - 1 so that each can have its
    // own name and hash.
    auto many = [] (int count, const std::function<std::string (int)>& one)
    {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? "," : "") + one (i);
        return out;
    };

    struct Case { const char* what; std::string json; const char* reason; };
    // The counting cases are shaped to meet just one limit. The 193 contents are spread over four
    // folders by i % 4, which gives 49, 48, 48 and 48, so no folder comes near the 65 that is
    // refused on its own. The nine homes hold a single file each. Records sharing a hash must also
    // agree in size and kind, because one download serves them all.
    const Case cases[] = {
        { "over 64 KB", assetList (rec ("assets/" + std::string (70000, 'a') + ".wav", 1)), "too large" },
        { "v as text", R"({"v":"1"})", "version" },
        { "files not an array", R"({"v":1,"files":{}})", "too many files" },
        { "257 records", assetList (many (257, [&] (int i) { return rec ("assets/s" + std::to_string (i) + ".wav", i); })), "too many files" },
        { "size not whole", assetList (rec ("assets/k.wav", 1).replace (rec ("assets/k.wav", 1).find ("10}"), 3, "1.5}")), "a file's size" },
        { "folder without assets", assetList (rec ("Synth/k.wav", 1)), "a file's folder" },
        { "unstorable folder", assetList (rec (".x/assets/k.wav", 1)), "a file's folder" },
        { "no known kind", assetList (rec ("assets/k.mp3", 1)), "a file's name" },
        { "upper-case hash", assetList (R"({"path":"assets/k.wav","sha256":")" + std::string (64, 'A') + R"(","size":3})"), "a file's hash" },
        { "one hash, two sizes", assetList (rec ("assets/a.wav", 1) + "," + rec ("assets/b.wav", 1, 11)), "a file's hash" },
        { "one hash, two kinds", assetList (rec ("assets/a.wav", 1) + "," + rec ("assets/b.png", 1)), "a file's hash" },
        { "65 in one folder", assetList (many (65, [&] (int i) { return rec ("Synth/assets/s" + std::to_string (i) + ".wav", i); })),
          "more than a plugin can carry in one assets folder" },
        { "packed size 0", assetList ("", packed ("p.orvek", "k.wav", 1, 0)), "a packed file's size" },
        { "packed package missing", assetList ("", packed ("q.orvek", "k.wav", 1)), "a packed file's name" },
        { "packed twice", assetList ("", packed ("p.orvek", "k.wav", 1) + "," + packed ("p.orvek", "K.wav", 2)), "a name twice" },
        { "packed bad hash", assetList ("", R"({"package":"p.orvek","name":"k.wav","sha256":"x","size":3})"), "a packed file's hash" },
        { "65 in one package", assetList ("", many (65, [&] (int i) { return packed ("p.orvek", "s" + std::to_string (i) + ".wav", i); })),
          "more than a plugin can carry in one package" },
        { "nine homes", assetList (many (9, [&] (int i) { return rec ("F" + std::to_string (i) + "/assets/k.wav", i); })), "too many files together" },
        { "193 contents", assetList (many (193, [&] (int i) { return rec ("F" + std::to_string (i % 4) + "/assets/s" + std::to_string (i) + ".wav", i); })),
          "too many files together" },
    };
    // The zip's entry names, with p.orvek as its one package. A packed record must name a package
    // found here, which is why q.orvek is refused.
    const juce::StringArray names { "chat.json", "files/p.orvek", "assets.json" };
    for (const auto& c : cases)
    {
        StoredFileList list;
        juce::String error;
        EXPECT_FALSE (checkStoredFileList (block (c.json), names, list, error)) << c.what;
        EXPECT_EQ (error, "the stored copy's list of files is not valid (" + juce::String (c.reason) + ")") << c.what;
    }

    // jpg and jpeg are one kind; a good list keeps its records in order.
    StoredFileList list;
    juce::String error;
    // Both files share hash 1 and size 10 in different folders, which is allowed as long as size
    // and kind agree.
    ASSERT_TRUE (checkStoredFileList (block (assetList (rec ("assets/a.jpg", 1) + "," + rec ("Synth/assets/b.jpeg", 1), packed ("p.orvek", "k.wav", 2))),
                                      names, list, error)) << error;
    ASSERT_EQ (list.files.size(), 2u);
    EXPECT_EQ (list.files[1].path, "Synth/assets/b.jpeg");
    ASSERT_EQ (list.packed.size(), 1u);
    EXPECT_EQ (list.packed[0].size, 10);
}
