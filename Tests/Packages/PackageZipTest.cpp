// The package file as bytes: the exact-zip check (one hand-made zip per rule, and zips made by the
// zip tool), the reader's rules, the checksum and size of what it extracts, and the writer checked
// by unzip and zipinfo.
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
#include "Packages/ZipTime.h"
#include "PackageTestKit.h"

using namespace PackageTestKit;

namespace
{
// An empty answer means that the zip passes. With names given, the check also fills in the entry
// names it has read.
juce::String exactReason (const std::string& zip, juce::StringArray* names = nullptr)
{
    return PackageReader::checkExactZip (reinterpret_cast<const juce::uint8*> (zip.data()), zip.size(), names);
}

// Answers the reader's refusal, or an empty text when it accepts. Each call also checks that the
// package is null exactly when there is an error text.
juce::String readError (const std::string& zip)
{
    juce::String error;
    auto pkg = PackageReader::readPackage (blockOf (zip), error);
    EXPECT_EQ (pkg == nullptr, error.isNotEmpty());
    return error;
}

// The end record is 22 bytes when it has no comment, as makeZip writes it. Both helpers count from
// the end of the string, so they must be used before a test appends anything.
size_t endRecord (const std::string& zip) { return zip.size() - 22; }
// The directory's offset is at byte 16 of the end record, after the signature, two disk numbers,
// two entry counts and the directory size (4 + 2 + 2 + 2 + 2 + 4).
size_t directory (const std::string& zip) { return getLe32 (zip, endRecord (zip) + 16); }

/** Sets a 16-bit field in the local header and the directory entry of the first entry. */
void setFirstEntryField (std::string& zip, size_t localAt, size_t centralAt, unsigned value)
{
    // The first local header starts at byte 0, so localAt is a position in the whole zip, while
    // centralAt counts from the start of the directory. The method, for example, is at 8 and at
    // 10. Both must change, or the check would report headers that differ.
    setLe16 (zip, localAt, value);
    setLe16 (zip, directory (zip) + centralAt, value);
}

std::string plainZip() { return makeZip (basicEntries()); }

// The text starts with a comma because basicManifest puts it after its last property. Two files
// give "s0.wav", "s1.wav" in the audio list.
juce::String listedAudio (int count)
{
    juce::StringArray names;
    for (int i = 0; i < count; ++i)
        names.add ("\"s" + juce::String (i) + ".wav\"");
    return ", \"capabilities\": {\"assets\": {\"audio\": [" + names.joinIntoString (", ") + "]}}";
}

/** A package with a screen and one asset of each kind. */
std::string fullPackage()
{
    // Seven entries in all. The picture comes before the sounds in the zip but after them in the
    // manifest, so tests can tell which order a result follows. The FLAC file is deflated and the
    // other assets are stored, so both methods are read.
    auto entries = basicEntries (basicManifest (
        R"(, "ui": "ui.html", "capabilities": {"assets": {"audio": ["kick.wav", "loops/l.flac"], "images": ["bg.png"], "fonts": ["f.woff2"]}})"));
    entries.push_back (entry ("ui.html", "<html><body>Gain</body></html>", 8));
    entries.push_back (entry ("assets/bg.png", readAsset ("plain.png")));
    entries.push_back (entry ("assets/kick.wav", readAsset ("mono16.wav")));
    entries.push_back (entry ("assets/loops/l.flac", readAsset ("plain.flac"), 8));
    entries.push_back (entry ("assets/f.woff2", readAsset ("font.woff2")));
    return makeZip (entries);
}

// For zips that must be accepted. It answers null after a failure, so callers assert on the result
// before using it.
std::shared_ptr<const Package> read (const std::string& zip)
{
    juce::String error;
    auto pkg = PackageReader::readPackage (blockOf (zip), error);
    EXPECT_NE (pkg, nullptr) << error;
    return pkg;
}

int countOf (const juce::String& text, const juce::String& needle)
{
    int count = 0;
    // Each search starts one character after the last match, so overlapping matches would count
    // too.
    for (int at = text.indexOf (needle); at >= 0; at = text.indexOf (at + 1, needle))
        ++count;
    return count;
}

/** One extra field record: its id and declared size, then the data actually written. */
std::string zipExtra (unsigned id, unsigned declaredSize, const std::string& data = {})
{
    // The declared size is written as given and not checked against data, which lets a test make a
    // record that claims more bytes than it has.
    std::string record;
    putLe16 (record, id);
    putLe16 (record, declaredSize);
    return record + data;
}

/** A small manifest as UTF-16 with its byte-order mark, named as given. */
std::string utf16Manifest (const std::u16string& name, bool bigEndian = false)
{
    const std::u16string text = u"{\"spec\": 0, \"id\": \"u\", \"name\": \"" + name + u"\", \"params\": [{\"id\": 0, \"name\": \"G\"}]}";
    // The mark is FF FE when the low byte of each unit comes first and FE FF when the high byte
    // does.
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text)
    {
        // Each 16-bit unit is split by hand, so the bytes do not depend on the machine's own byte
        // order. 0xD83D becomes 3D D8 in little-endian and D8 3D in big-endian.
        const char low = (char) (unit & 0xFF), high = (char) (unit >> 8);
        bytes += bigEndian ? std::string { high, low } : std::string { low, high };
    }
    return bytes;
}

/** An Info-ZIP Unicode Path record: version 1, the CRC-32 of the header's name, the name unzip shows. */
std::string unicodePath (const std::string& headerName, const std::string& shownName)
{
    std::string data = "\x01";
    // The CRC ties the record to the name in the header; with a matching one, a tool that knows
    // the record shows the other name. For "../evil.json" the declared size is 1 + 4 + 12 = 17.
    putLe32 (data, crcOf (headerName));
    return zipExtra (0x7075, (unsigned) (data.size() + shownName.size()), data + shownName);
}

std::string fixtureZip (const char* name)
{
    return stringOf (TestSupport::readBinary (TestSupport::sourceDir().getChildFile ("Packages/fixtures/zips").getChildFile (name)));
}
}

// Each case starts from a valid zip and breaks one rule, either through a ZipEntry field before
// makeZip runs or by changing bytes of the finished zip. An empty reason marks a variation that
// must pass, such as a local time unlike the directory's.
TEST (PackageZip, EachExactZipRuleHasItsReason)
{
    // Expected when the last 22 bytes do not begin with the end signature, as after appending "x"
    // or "hi". If just the comment length is set, the record is still in its place, and the
    // shorter reason "a zip comment" applies.
    const juce::String endNotLast = "the end record is not the last 22 bytes (a zip comment, trailing bytes or a second package)";
    // Expected for a record that declares 65535 bytes and has none. The two bytes "ab" pass in
    // another case: they are too few for the four-byte id and size that start a record.
    const juce::String brokenExtra = "an extra field record runs past its extra field";
    // Either record can give a reader another name or other sizes than the plain headers do. They
    // are refused in the local header and in the directory alike.
    const juce::String otherName = "a Unicode path or zip64 extra record";
    // The cases set bit 5 (patched data), bit 6 (strong encryption) or bit 13 (masked headers) on
    // top of the usual UTF-8 bit. Bits 0 and 3, encryption and data descriptors, have their own
    // reason.
    const juce::String otherFlags = "general purpose flags other readers take differently";
    // The zip comes from a function, so each is built when its case runs, and its changes cannot
    // reach the next case.
    struct Case { const char* what; std::function<std::string()> make; juce::String reason; };
    // Offsets used below: in the end record, 4 is the disk number, 8 and 10 the entry counts, 16
    // the directory offset and 20 the comment length. In a directory entry, 24 is the size, 32 the
    // comment length, 34 the disk number and 42 the local header's offset. In a local header, 14
    // is the CRC and 22 the size. The second directory entry starts 46 + 13 bytes into the
    // directory: a fixed part, then "manifest.json".
    const Case cases[] = {
        { "a plain package", [] { return plainZip(); }, "" },
        { "a local time that differs", [] { auto e = basicEntries(); e[0].localTime = 0x1234; return makeZip (e); }, "" },
        { "a local extra field", [] { auto e = basicEntries(); e[1].localExtra = "ab"; return makeZip (e); }, "" },
        { "21 bytes", [] { return plainZip().substr (0, 21); }, "too short" },
        { "a comment", [] { auto z = plainZip(); setLe16 (z, endRecord (z) + 20, 2); return z + "hi"; }, endNotLast },
        { "a comment length without comment", [] { auto z = plainZip(); setLe16 (z, endRecord (z) + 20, 2); return z; }, "a zip comment" },
        { "a trailing byte", [] { return plainZip() + "x"; }, endNotLast },
        { "two packages joined", [] { return plainZip() + plainZip(); }, "the directory does not end at the end record" },
        { "a second disk", [] { auto z = plainZip(); setLe16 (z, endRecord (z) + 4, 1); return z; }, "multi-part" },
        { "a directory disk number", [] { auto z = plainZip(); setLe16 (z, directory (z) + 34, 1); return z; }, "multi-part" },
        { "no entries", [] { auto z = plainZip(); setLe16 (z, endRecord (z) + 8, 0); setLe16 (z, endRecord (z) + 10, 0); return z; }, "no entries, or zip64" },
        { "a zip64 directory offset", [] { auto z = plainZip(); setLe32 (z, endRecord (z) + 16, 0xFFFFFFFF); return z; }, "no entries, or zip64" },
        { "an end record inside a name", [] { auto e = basicEntries(); e.push_back (entry (std::string ("assets/PK\x05\x06.wav"), "x")); return makeZip (e); }, "a second end record" },
        { "one directory entry too many", [] { auto z = plainZip(); setLe16 (z, endRecord (z) + 8, 3); setLe16 (z, endRecord (z) + 10, 3); return z; }, "the directory entries do not tile the directory" },
        { "a directory entry with a stray comment", [] { auto z = plainZip(); setLe16 (z, directory (z) + 32, 1); return z; }, "the directory entries do not tile the directory" },
        { "a data descriptor", [] { auto e = basicEntries(); e[1].flags |= 0x08; return makeZip (e); }, "encrypted entries or data descriptors" },
        { "an encrypted entry", [] { auto e = basicEntries(); e[0].flags |= 0x01; return makeZip (e); }, "encrypted entries or data descriptors" },
        { "bzip2", [] { auto z = plainZip(); setFirstEntryField (z, 8, 10, 12); return z; }, "a compression other than stored or deflate" },
        { "a zip64 size", [] { auto z = plainZip(); setLe32 (z, 22, 0xFFFFFFFF); setLe32 (z, directory (z) + 24, 0xFFFFFFFF); return z; }, "zip64" },
        { "a byte before the first entry", [] { auto e = basicEntries(); e[0].gapBefore = "x"; return makeZip (e); }, "a gap between entries" },
        { "a byte between entries", [] { auto e = basicEntries(); e[1].gapBefore = "x"; return makeZip (e); }, "a gap between entries" },
        { "a byte before the directory", [] { return makeZip (basicEntries(), "x"); }, "bytes between the last entry and the directory" },
        { "two entries at one place", [] { auto z = plainZip(); const auto second = directory (z) + 46 + 13; setLe32 (z, second + 42, 0); return z; }, "overlapping entries" },
        { "a broken local signature", [] { auto z = plainZip(); z[0] = 'Q'; return z; }, "a local entry is not where the directory says" },
        { "a local CRC that differs", [] { auto z = plainZip(); z[14] ^= 1; return z; }, "a local header differs from its directory entry" },
        { "a local name that differs", [] { auto e = basicEntries(); e[0].localName = "Manifest.json"; return makeZip (e); }, "a local header differs from its directory entry" },
        { "a name that is not UTF-8", [] { auto e = basicEntries(); e.push_back (entry ("assets/k\xF3.wav", "x")); return makeZip (e); }, "an entry name that is not UTF-8" },
        { "a local extra record past its field", [] { auto e = basicEntries(); e[1].localExtra = zipExtra (1, 65535); return makeZip (e); }, brokenExtra },
        { "a directory extra record past its field", [] { auto e = basicEntries(); e[0].centralExtra = zipExtra (1, 65535); return makeZip (e); }, brokenExtra },
        { "a Unicode path in the directory", [] { auto e = basicEntries(); e[0].centralExtra = unicodePath (e[0].name, "../evil.json"); return makeZip (e); }, otherName },
        { "a Unicode path in a local header", [] { auto e = basicEntries(); e[0].localExtra = unicodePath (e[0].name, "../evil.json"); return makeZip (e); }, otherName },
        { "a zip64 record in the directory", [] { auto e = basicEntries(); e[1].centralExtra = zipExtra (1, 16, std::string (16, '\x7f')); return makeZip (e); }, otherName },
        { "a zip64 record in a local header", [] { auto e = basicEntries(); e[1].localExtra = zipExtra (1, 16, std::string (16, '\0')); return makeZip (e); }, otherName },
        { "strong encryption", [] { auto e = basicEntries(); e[0].flags |= 0x0040; return makeZip (e); }, otherFlags },
        { "masked local headers", [] { auto e = basicEntries(); e[1].flags |= 0x2000; return makeZip (e); }, otherFlags },
        { "a patched entry", [] { auto e = basicEntries(); e[1].flags |= 0x0020; return makeZip (e); }, otherFlags },
        { "a name beyond ASCII without the UTF-8 flag", [] { auto e = basicEntries(); e.push_back (entry ("assets/k\xC3\xB6.wav", "x")); e.back().flags = 0; return makeZip (e); },
          "a name that is not ASCII without the UTF-8 flag" },
    };
    for (auto& c : cases)
        EXPECT_EQ (exactReason (c.make()), c.reason) << c.what;
}

// The expected answer is not written down here but taken from the tools: the check must accept a
// zip exactly when unzip and zipinfo do. The test therefore needs both tools installed.
TEST (PackageZip, ExtraFieldsPassWhenTheZipToolsAcceptThem)
{
    // unzip -t judges the local extra fields, zipinfo the directory's.
    const std::string time = zipExtra (0x5455, 5, std::string ("\x01\0\0\0\0", 5));
    struct Case { const char* what; std::string local, central; };
    // The broken records lie about their size in different ways: 65535 declared with nothing
    // there, 2 declared with one byte there, and one that follows a good record, which is reached
    // only by walking the whole field. Both sides get a case, because the tools look at them
    // separately.
    const Case cases[] = {
        { "a time record in both", time, time },
        { "a record and a short tail", time + "ab", "ab" },
        { "a local record with no data", zipExtra (0x9999, 65535), {} },
        { "a local record one byte short", zipExtra (0x9999, 2, "a"), {} },
        { "a directory record with no data", {}, zipExtra (0x9999, 65535) },
        { "a directory record after a good one", {}, time + zipExtra (0x9999, 1) },
    };
    for (auto& c : cases)
    {
        auto entries = basicEntries();
        // The extras go on the module, the second entry, so the first local header stays plain.
        entries[1].localExtra = c.local;
        entries[1].centralExtra = c.central;
        const auto zip = makeZip (entries);
        const auto file = writeTemp ("extra.zip", blockOf (zip));
        juce::String listing;
        // The steps stop at the first refusal, so the listing is filled only after unzip has
        // passed. The listing is searched as well because the exit code alone is not taken as
        // proof that zipinfo found the directory's extra field in order.
        const bool toolsAccept = runTool ({ "unzip", "-tq", file.getFullPathName() }) == 0
                                 && runTool ({ "zipinfo", "-v", file.getFullPathName() }, &listing) == 0
                                 && ! listing.contains ("exceeds remaining extra field");
        // Equality fails in both directions: when the check is stricter than the tools and when it
        // is looser.
        EXPECT_EQ (exactReason (zip).isEmpty(), toolsAccept) << c.what << ": " << exactReason (zip);
    }
}

TEST (PackageZip, NamesAreListedOnceTheDirectoryIsRead)
{
    auto entries = basicEntries();
    entries[1].flags |= 0x08;
    // The list starts with an old name to show that the check clears it instead of adding to it.
    juce::StringArray names { "stale" };
    // The data descriptor flag is refused only after the directory has been read, so both names
    // are there although the zip fails.
    EXPECT_EQ (exactReason (makeZip (entries), &names), "encrypted entries or data descriptors");
    EXPECT_EQ (names.joinIntoString (","), "manifest.json,dsp.wasm");

    names = { "stale" };
    // Here the check stops at the end record, before it has any directory to read, and the list
    // must come back empty rather than keep "stale".
    EXPECT_EQ (exactReason (plainZip() + "x", &names), "the end record is not the last 22 bytes (a zip comment, trailing bytes or a second package)");
    EXPECT_TRUE (names.isEmpty());
}

TEST (PackageZip, ZipsMadeByTheZipTool)
{
    // These fixtures test the check against real tool output, which makeZip might not resemble. A
    // streamed zip has data descriptors and is refused for them.
    EXPECT_EQ (exactReason (fixtureZip ("plain.zip")), "");
    EXPECT_EQ (exactReason (fixtureZip ("streamed.zip")), "encrypted entries or data descriptors");
    // The reader runs the same exact-zip check first and puts its reason in brackets after its own
    // words.
    EXPECT_EQ (readError (fixtureZip ("commented.zip")),
               "not one exact zip (the end record is not the last 22 bytes (a zip comment, trailing bytes or a second package))");

    auto pkg = read (fixtureZip ("plain.zip"));
    ASSERT_NE (pkg, nullptr);
    EXPECT_EQ (pkg->name, "Zip Made");
}

TEST (PackageZip, PackagesWrittenByPythonsZipfile)
{
    // Both fixtures must give the same contents, so the way the entries are compressed makes no
    // difference to what is read.
    for (auto* name : { "stored.orvek", "deflated.orvek" })
    {
        auto pkg = read (fixtureZip (name));
        ASSERT_NE (pkg, nullptr) << name;
        EXPECT_EQ (pkg->params.size(), 2u);
        EXPECT_EQ (pkg->presets.size(), 1u);
        EXPECT_EQ (pkg->assets.size(), 4u);
        EXPECT_EQ (pkg->uiHtml, "<p>seed</p>");
        EXPECT_TRUE (pkg->capabilities.midiIn);
    }
}

// The texts are compared in full, so changing any wording in the reader means changing it here.
// Most cases hold one fault; where an asset is just "x", the expected text shows that the rule in
// question is applied before the asset's content is looked at.
TEST (PackageZip, ReaderRulesRefuseWithTheirTexts)
{
    struct Case { const char* what; std::function<std::string()> make; juce::String error; };
    // The sizes sit one past their limits: 26214401 is 25 * 1024 * 1024 + 1, and 524289 is 512 *
    // 1024 + 1. 68 entries are one more than manifest, module, screen and 64 assets. The long
    // stray name is cut to 40 characters in the message. "Kick.wav" and "kick.wav" count as one
    // name. Names with a NUL are given with their length, 13 for the module's, since a plain C
    // string would end at the NUL; the message shows control characters as U+FFFD.
    const Case cases[] = {
        { "nothing", [] { return std::string(); }, "package is empty or larger than 25 MB" },
        { "over 25 MB", [] { return std::string (26214401, 'a'); }, "package is empty or larger than 25 MB" },
        { "a trailing byte", [] { return plainZip() + "x"; },
          "not one exact zip (the end record is not the last 22 bytes (a zip comment, trailing bytes or a second package))" },
        { "Manifest.json", [] { auto e = basicEntries(); e[0].name = "Manifest.json"; return makeZip (e); },
          "not an orvek package (needs manifest.json and dsp.wasm)" },
        { "no module", [] { auto e = basicEntries(); e.pop_back(); return makeZip (e); },
          "not an orvek package (needs manifest.json and dsp.wasm)" },
        { "68 entries", [] { auto e = basicEntries(); for (int i = 0; i < 66; ++i) e.push_back (entry ("assets/s" + std::to_string (i) + ".wav", "x")); return makeZip (e); },
          "package has too many files (a package holds manifest.json, dsp.wasm, optionally ui.html and at most 64 files under assets/)" },
        { "a stray file", [] { auto e = basicEntries(); e.push_back (entry ("readme-with-a-very-long-name-that-goes-on-and-on.txt", "x")); return makeZip (e); },
          "package contains a file that is not allowed: \"readme-with-a-very-long-name-that-goes-o\" (a package holds only manifest.json, dsp.wasm, ui.html and assets/)" },
        { "one name twice", [] { auto e = basicEntries(); e.push_back (entry ("assets/Kick.wav", "x")); e.push_back (entry ("assets/kick.wav", "x")); return makeZip (e); },
          "package lists \"assets/kick.wav\" twice" },
        { "a folder entry", [] { auto e = basicEntries(); e.push_back (entry ("assets/", "")); return makeZip (e); },
          "asset name \"\" is not allowed (letters, digits, . _ - and spaces, at most one folder, no \"..\")" },
        { "an mp3", [] { auto e = basicEntries(); e.push_back (entry ("assets/x.mp3", "x")); return makeZip (e); },
          "asset \"x.mp3\": this type of file is not allowed (audio: wav flac; images: png jpg webp; fonts: woff2)" },
        { "an empty asset", [] { auto e = basicEntries(); e.push_back (entry ("assets/x.wav", "")); return makeZip (e); },
          "asset \"x.wav\" is empty or larger than 16 MB" },
        { "a large manifest", [] { auto e = basicEntries (basicManifest (", \"x\": \"" + std::string (65536, 'x') + "\"")); return makeZip (e); },
          "manifest.json is larger than 64 KB" },
        { "a 7-byte module", [] { auto e = basicEntries(); e[1].data = "1234567"; return makeZip (e); }, "dsp.wasm must be 8 bytes to 2 MB" },
        { "an empty screen", [] { auto e = basicEntries(); e.push_back (entry ("ui.html", "")); return makeZip (e); }, "ui.html is empty or not valid text" },
        { "a large screen", [] { auto e = basicEntries(); e.push_back (entry ("ui.html", std::string (524289, ' '), 8)); return makeZip (e); }, "ui.html is larger than 512 KB" },
        { "a manifest that is not JSON", [] { return makeZip (basicEntries ("[]")); }, "manifest.json is not valid JSON" },
        { "a name that is not UTF-8", [] { auto e = basicEntries(); e.push_back (entry ("assets/k\xF3.wav", "x")); return makeZip (e); },
          "not one exact zip (an entry name that is not UTF-8)" },
        { "a NUL inside the module's name", [] { auto e = basicEntries(); e[1].name = std::string ("dsp.wasm\0.exe", 13); return makeZip (e); },
          juce::String::fromUTF8 ("package contains a file that is not allowed: \"dsp.wasm\xEF\xBF\xBD.exe\" (a package holds only manifest.json, dsp.wasm, ui.html and assets/)") },
        { "a tab inside an asset name", [] { auto e = basicEntries(); e.push_back (entry ("assets/a\tb.wav", "x")); return makeZip (e); },
          juce::String::fromUTF8 ("package contains a file that is not allowed: \"assets/a\xEF\xBF\xBD" "b.wav\" (a package holds only manifest.json, dsp.wasm, ui.html and assets/)") },
        { "an extra record past its field", [] { auto e = basicEntries(); e[1].localExtra = zipExtra (1, 65535); return makeZip (e); },
          "not one exact zip (an extra field record runs past its extra field)" },
        { "a lone surrogate in a UTF-16 manifest", [] { return makeZip ({ entry ("manifest.json", utf16Manifest (u"x\\ud800y")), entry ("dsp.wasm", moduleBytes()) }); },
          "manifest.json is not valid JSON" },
        { "a NUL and junk after a UTF-16 manifest", [] { return makeZip ({ entry ("manifest.json", utf16Manifest (u"x") + std::string ("\0\0{\0", 4)), entry ("dsp.wasm", moduleBytes()) }); },
          "manifest.json is not valid JSON" },
        { "a NUL and junk after a manifest", [] { return makeZip ({ entry ("manifest.json", basicManifest() + std::string ("\0{", 2)), entry ("dsp.wasm", moduleBytes()) }); },
          "manifest.json is not valid JSON" },
        { "a second object after a manifest", [] { return makeZip ({ entry ("manifest.json", basicManifest() + "{}"), entry ("dsp.wasm", moduleBytes()) }); },
          "manifest.json is not valid JSON" },
        { "an unlisted asset", [] { auto e = basicEntries(); e.push_back (entry ("assets/k.wav", readAsset ("mono16.wav"))); return makeZip (e); },
          "asset \"k.wav\" is in the package but not listed in manifest \"capabilities\".assets" },
    };
    for (auto& c : cases)
        EXPECT_EQ (readError (c.make()), c.error) << c.what;
}

TEST (PackageZip, Utf16ManifestsPairTheirSurrogates)
{
    // U+1F600 lies beyond 16 bits, so UTF-16 needs the pair D83D DE00: 0x1F600 - 0x10000 is
    // 0xF600, whose upper ten bits are 0x3D and lower ten 0x200.
    const auto smile = juce::String::fromUTF8 ("\xF0\x9F\x98\x80");
    struct Case { const char* what; std::u16string name; bool bigEndian; juce::String read; };
    // A raw unit without its partner is read as U+FFFD, one for each unit, so the low-before-high
    // case gives two. A lone surrogate written as a JSON escape is different: the reader rules
    // above refuse it as invalid JSON.
    const Case cases[] = {
        { "little-endian", u"Smile \U0001F600", false, "Smile " + smile },
        { "big-endian", u"Smile \U0001F600", true, "Smile " + smile },
        { "an escaped pair", u"Smile \\ud83d\\ude00", false, "Smile " + smile },
        { "a lone surrogate unit", u"x\xD800y", false, "x" + juce::String::charToString (0xFFFD) + "y" },
        { "a low unit before a high one", u"x\xDC00\xD83D", false, "x" + juce::String::charToString (0xFFFD) + juce::String::charToString (0xFFFD) },
    };
    for (auto& c : cases)
    {
        // The module is stored here, as entry() does when no method is given.
        auto pkg = read (makeZip ({ entry ("manifest.json", utf16Manifest (c.name, c.bigEndian)), entry ("dsp.wasm", moduleBytes()) }));
        ASSERT_NE (pkg, nullptr) << c.what;
        EXPECT_EQ (pkg->name, c.read) << c.what;
    }
}

// The largest package allowed: manifest, module, screen and 64 assets, with the screen at exactly
// 512 KB. It is the accepted side of the limits that the reader rules test from the other side.
TEST (PackageZip, SixtySevenEntriesAreAPackage)
{
    // Both additions go into one manifest. The screen and each asset must be named there, since
    // the reader refuses an asset that is not listed.
    auto entries = basicEntries (basicManifest ((", \"ui\": \"ui.html\"" + listedAudio (64)).toStdString()));
    entries.push_back (entry ("ui.html", std::string (524288, ' '), 8));
    const auto wav = readAsset ("mono16.wav");
    // These names must match the ones listedAudio makes, s0.wav to s63.wav.
    for (int i = 0; i < 64; ++i)
        entries.push_back (entry ("assets/s" + std::to_string (i) + ".wav", wav));

    auto pkg = read (makeZip (entries));
    ASSERT_NE (pkg, nullptr);
    EXPECT_EQ (pkg->assets.size(), 64u);
    EXPECT_EQ (pkg->uiHtml.length(), 524288);
}

// The headers here agree with each other, so the exact-zip check passes and the fault shows only
// once the data has been extracted.
TEST (PackageZip, ExtractedDataMustMatchItsChecksumAndSize)
{
    struct Case { const char* what; std::function<void (std::vector<ZipEntry>&)> edit; juce::String error; };
    // declaredCrc is a signed int, and a negative value means "not set". The borrowed CRC
    // therefore loses its top bit, or makeZip could take it as unset and write the right one. The
    // module is 10 bytes, so 5000 declared is too many. The long asset begins with a complete WAV
    // file of the declared size, so only the extra bytes can give it away.
    const Case cases[] = {
        { "a stored asset changed after its CRC was taken",
          [] (auto& e) { e.push_back (entry ("assets/kick.wav", readAsset ("mono16.wav"))); e.back().declaredCrc = (int) (crcOf (readAsset ("stereo24.wav")) & 0x7FFFFFFF); },
          "package is damaged: \"assets/kick.wav\" does not match its checksum" },
        { "a deflated module with the wrong CRC", [] (auto& e) { e[1].declaredCrc = 12345; }, "package is damaged: \"dsp.wasm\" does not match its checksum" },
        { "a deflated manifest with the wrong CRC", [] (auto& e) { e[0].declaredCrc = 12345; }, "package is damaged: \"manifest.json\" does not match its checksum" },
        // 50 MB of zeros deflate to about 50 KB; only the declared 100 bytes and one more are ever made.
        { "a module that inflates past its size", [] (auto& e) { e[1].data = std::string (50 * 1024 * 1024, '\0'); e[1].declaredSize = 100; },
          "dsp.wasm is not the size the zip says it is" },
        { "a module that inflates short of its size", [] (auto& e) { e[1].declaredSize = 5000; }, "dsp.wasm is not the size the zip says it is" },
        { "an asset that inflates past its size",
          [] (auto& e) { e.push_back (entry ("assets/kick.wav", readAsset ("mono16.wav") + std::string (100000, 'x'), 8)); e.back().declaredSize = (int) readAsset ("mono16.wav").size(); },
          "asset \"kick.wav\" is not the size the zip says it is" },
    };
    for (auto& c : cases)
    {
        auto entries = basicEntries (basicManifest (R"(, "capabilities": {"assets": {"audio": ["kick.wav"]}})"));
        // The case's own text chooses the manifest: those with "asset" in it add kick.wav and need
        // it listed, the others add no asset and get the plain manifest. Rewording a case can
        // therefore change what it tests.
        if (std::string (c.what).find ("asset") == std::string::npos)
            entries = basicEntries();
        c.edit (entries);
        EXPECT_EQ (readError (makeZip (entries)), c.error) << c.what;
    }
}

TEST (PackageZip, ReaderBuildsThePackage)
{
    const auto zip = fullPackage();
    auto pkg = read (zip);
    ASSERT_NE (pkg, nullptr);

    // The package's sha is taken over the whole file, so it changes with the order or compression
    // of the entries even when their contents are the same.
    EXPECT_EQ (pkg->sha, juce::SHA256 (zip.data(), zip.size()).toHexString());
    EXPECT_EQ (pkg->sha.length(), 64);
    EXPECT_EQ (stringOf (pkg->packageBytes), zip);
    EXPECT_EQ (stringOf (pkg->moduleBytes), moduleBytes());
    EXPECT_EQ (pkg->uiHtml, "<html><body>Gain</body></html>");
    // Stops here on a wrong count, because the lines below index into the list.
    ASSERT_EQ (pkg->assets.size(), 4u);
    // In the zip this file is the third asset, but the manifest names it second, and the list
    // follows the manifest.
    EXPECT_EQ (pkg->assets[1].name, "loops/l.flac");
    // This entry was deflated, so equal bytes show that it was inflated correctly.
    EXPECT_EQ (stringOf (*pkg->assets[1].bytes), readAsset ("plain.flac"));
    EXPECT_EQ (pkg->assets[1].info.format, "flac");
}

TEST (PackageZip, WrittenPackagesPassTheZipToolsAndReadBack)
{
    auto source = read (fullPackage());
    ASSERT_NE (source, nullptr);

    juce::String error;
    // The manifest is parsed afresh from the source's text, and false keeps the screen.
    const auto bytes = PackageWriter::writePackage (*source, juce::JSON::parse (source->manifestJson), false, error);
    ASSERT_EQ (error, "");
    const auto file = writeTemp ("written.orvek", bytes);

    juce::String output;
    EXPECT_EQ (runTool ({ "unzip", "-t", file.getFullPathName() }, &output), 0) << output;
    EXPECT_EQ (runTool ({ "zipinfo", "-v", file.getFullPathName() }, &output), 0);
    // Each line appears once for each entry, so seven means that all entries have it. The spaces
    // inside the texts must match what zipinfo prints.
    for (auto* line : { "  file system or operating system of origin:      MS-DOS, OS/2 or NT FAT",
                        "  version of encoding software:                   2.0",
                        "  minimum software version required to extract:   1.0",
                        "  extended local header:                          no",
                        "  file security status:                           not encrypted" })
        EXPECT_EQ (countOf (output, line), 7) << line;
    // The source zip had four deflated entries and three stored ones. The counts here are the
    // other way round, so the writer picks the methods itself and does not copy them.
    EXPECT_EQ (countOf (output, "  compression method:                             deflated"), 3);
    EXPECT_EQ (countOf (output, "  compression method:                             none (stored)"), 4);
    EXPECT_EQ (countOf (output, "  length of extra field:                          0 bytes"), 7);
    EXPECT_EQ (countOf (output, "There is no zipfile comment."), 1);

    juce::String names;
    runTool ({ "zipinfo", "-1", file.getFullPathName() }, &names);
    // The writer has its own order too: the picture, which came before the sounds in the source,
    // now follows them.
    EXPECT_EQ (juce::StringArray::fromLines (names.trim()).joinIntoString (","),
               "manifest.json,dsp.wasm,ui.html,assets/kick.wav,assets/loops/l.flac,assets/bg.png,assets/f.woff2");

    // The UTF-8 name flag (bit 11) is set in every local header.
    const auto written = stringOf (bytes);
    // The flags are the two bytes at offset 6. getLe32 also reads the method after them, which the
    // mask removes.
    EXPECT_EQ (getLe32 (written, 6) & 0xFFFF, 0x0800u);

    auto back = read (written);
    ASSERT_NE (back, nullptr);
    // The files differ in entry order and compression, so their hashes differ, while the
    // comparisons below show that the contents survived.
    EXPECT_NE (back->sha, source->sha);
    EXPECT_EQ (back->manifestJson, source->manifestJson);
    EXPECT_EQ (back->moduleBytes, source->moduleBytes);
    EXPECT_EQ (back->uiHtml, source->uiHtml);
    ASSERT_EQ (back->assets.size(), source->assets.size());
    for (size_t i = 0; i < back->assets.size(); ++i)
    {
        EXPECT_EQ (back->assets[i].name, source->assets[i].name);
        // The pointers are followed to compare the bytes; two separately read packages do not
        // share their blocks.
        EXPECT_EQ (*back->assets[i].bytes, *source->assets[i].bytes);
    }
}

// zipinfo -T lists each entry's time as yyyymmdd.hhmmss (local time); answers them in entry order.
juce::StringArray zipTimes (const juce::MemoryBlock& zip)
{
    const auto file = writeTemp ("timed.zip", zip);
    juce::String listing;
    EXPECT_EQ (runTool ({ "zipinfo", "-T", file.getFullPathName() }, &listing), 0) << listing;
    juce::StringArray times;
    // Only the lines for files start with "-", the first character of their attributes, so the
    // heading and the totals are left out.
    for (const auto& line : juce::StringArray::fromLines (listing))
        if (line.startsWith ("-"))
        {
            auto fields = juce::StringArray::fromTokens (line, " ", "");
            // The columns are padded with several spaces, which would otherwise give empty fields
            // and spoil the count from the end.
            fields.removeEmptyStrings();
            // Counting from the end works as long as no entry name has a space in it, which holds
            // for the zips tested here.
            times.add (fields[fields.size() - 2]);   // the time comes before the name
        }
    return times;
}

TEST (PackageZip, EntriesCarryTheirTimeToTwoSeconds)
{
    // Odd seconds go down to the even one below, never into the next minute.
    struct Case { int h, m, s; const char* shown; };
    // Zip times keep the seconds halved, in whole numbers: 37 is stored as 18 and read as 36, and
    // 59 as 29, read as 58. Rounding up would turn 23:59:59 into the next day.
    const Case cases[] = { { 12, 0, 37, "120036" }, { 12, 0, 36, "120036" }, { 12, 0, 1, "120000" },
                           { 23, 59, 59, "235958" }, { 7, 5, 0, "070500" } };
    for (const auto& c : cases)
    {
        juce::ZipFile::Builder builder;
        // juce::Time counts months from 0, so 11 is December and the listing begins with 20261219.
        // The last argument makes it local time, which is what zipinfo shows.
        ZipTime::addEntry (builder, "a.txt", blockOf ("a"), 6, juce::Time (2026, 11, 19, c.h, c.m, c.s, 0, true));
        juce::MemoryOutputStream out;
        ASSERT_TRUE (builder.writeToStream (out, nullptr));
        const auto times = zipTimes (out.getMemoryBlock());
        ASSERT_EQ (times.size(), 1);
        EXPECT_EQ (times[0], juce::String ("20261219.") + c.shown) << c.h << ":" << c.m << ":" << c.s;
    }

    // The package writer dates every entry with the time it wrote them: written at an odd second,
    // each entry shows the even second before it.
    auto source = read (fullPackage());
    ASSERT_NE (source, nullptr);
    juce::MemoryBlock bytes;
    juce::Time at;
    // With 10 ms of sleep between tries, 400 tries last about four seconds, long enough to meet an
    // odd second. The loop ends as soon as bytes holds a package.
    for (int tries = 0; tries < 400 && bytes.isEmpty(); ++tries)
    {
        at = juce::Time::getCurrentTime();
        // Only the first half of an odd second will do, which leaves at least 500 ms for writing
        // before the second ends.
        if (at.getSeconds() % 2 == 1 && at.getMilliseconds() < 500)
        {
            juce::String error;
            bytes = PackageWriter::writePackage (*source, juce::JSON::parse (source->manifestJson), false, error);
            ASSERT_EQ (error, "");
            // If the clock has moved to another second, the entries may carry either time, so the
            // result is dropped and the loop tries again.
            if (juce::Time::getCurrentTime().getSeconds() != at.getSeconds())
                bytes.reset();
        }
        else
            juce::Thread::sleep (10);
    }
    // Fails when no try fitted within one second, before an empty block is passed on to zipinfo.
    ASSERT_FALSE (bytes.isEmpty());
    // The second is odd, so taking one away gives the even second that the zip can hold, and it
    // stays within the same minute: 12:00:37 gives 12:00:36.
    const auto even = at - juce::RelativeTime::seconds (1.0);
    const auto times = zipTimes (bytes);
    // Without this check, an empty list would pass the loop below with nothing compared.
    ASSERT_EQ (times.size(), 7);
    for (const auto& t : times)
        EXPECT_EQ (t, even.formatted ("%Y%m%d.%H%M%S")) << at.toString (true, true);
}

TEST (PackageZip, WriterCanDropTheScreen)
{
    auto source = read (fullPackage());
    ASSERT_NE (source, nullptr);

    juce::String error;
    auto manifest = juce::JSON::parse (source->manifestJson);
    // With true the writer leaves out ui.html and also takes "ui" out of the manifest, so the two
    // still agree.
    const auto bytes = PackageWriter::writePackage (*source, manifest, true, error);
    ASSERT_EQ (error, "");
    EXPECT_FALSE (manifest.getDynamicObject()->hasProperty ("ui"));   // the caller's object changed too

    juce::StringArray names;
    // The check serves two ends here: it shows that the written zip is exact, and it gives the
    // names to search.
    EXPECT_EQ (PackageReader::checkExactZip (static_cast<const juce::uint8*> (bytes.getData()), bytes.getSize(), &names), "");
    EXPECT_FALSE (names.contains ("ui.html"));
    // Reading it back shows that the package is still valid without the screen and that the
    // written manifest no longer mentions it.
    auto back = read (stringOf (bytes));
    ASSERT_NE (back, nullptr);
    EXPECT_TRUE (back->uiHtml.isEmpty());
    EXPECT_FALSE (back->manifestJson.contains ("\"ui\""));
}

TEST (PackageZip, WriterRefusals)
{
    auto source = read (fullPackage());
    ASSERT_NE (source, nullptr);

    juce::String error;
    // A refusal shows in two ways, an empty block and a text in error. This var holds a string, so
    // there is no object to write.
    EXPECT_EQ (PackageWriter::writePackage (*source, juce::var ("text"), false, error).getSize(), 0u);
    EXPECT_EQ (error, "manifest must be an object");

    auto manifest = juce::JSON::parse (source->manifestJson);
    // The rest of the manifest stays valid, so the spec number is the only cause for refusal. The
    // call needs no cleared error: the new text must replace the one from the first refusal.
    manifest.getDynamicObject()->setProperty ("spec", 2);
    EXPECT_EQ (PackageWriter::writePackage (*source, manifest, false, error).getSize(), 0u);
    EXPECT_EQ (error, "unsupported spec version (this container reads spec 0)");
}
