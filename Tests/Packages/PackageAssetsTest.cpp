// Asset names and kinds, the per-format checks over files made by real tools (and byte edits of
// them), the size and length limits, and metadata stripping checked by the same tools.
#include "Packages/PackageAssets.h"
#include "PackageTestKit.h"

using namespace PackageTestKit;

namespace
{
// Runs the asset check on a byte string and returns its message, which is empty when the file
// passes. The info is copied out after a refusal too, and the picture size test relies on that.
juce::String check (const juce::String& name, const std::string& bytes, PackageAssets::Info* infoOut = nullptr)
{
    PackageAssets::Info info;
    auto result = PackageAssets::checkAsset (name, reinterpret_cast<const juce::uint8*> (bytes.data()), bytes.size(), info);
    if (infoOut != nullptr)
        *infoOut = info;
    return result;
}

// Overwrites four bytes with the highest first, the order PNG uses for its numbers. The string is
// not made longer, so all four places must already exist.
void setBe32 (std::string& s, size_t at, unsigned v)
{
    for (int i = 0; i < 4; ++i)
        s[at + (size_t) i] = (char) ((v >> (24 - 8 * i)) & 0xFF);
}

/** A PNG whose header claims width x height, with its checksum mended. */
std::string pngOfSize (unsigned width, unsigned height)
{
    // A PNG starts with an 8-byte signature, then the length and type of its first chunk. That
    // puts the type at byte 12, the width at 16, the height at 20 and the checksum at 29.
    auto png = readAsset ("plain.png");
    setBe32 (png, 16, width);
    setBe32 (png, 20, height);
    // The checksum covers the 4-byte type and 13 bytes of data, 17 in all, and must be computed
    // after both sizes are written. With the old one the file would be refused for a damaged chunk
    // before its size mattered. The pixel data still belongs to the original picture.
    setBe32 (png, 29, crcOf (png.substr (12, 17)));
    return png;
}

/** A mono 16-bit WAV at rate with frames frames of silence. */
std::string silentWav (unsigned rate, unsigned frames)
{
    std::string s = "RIFF";
    // The RIFF size leaves out its own first 8 bytes. The header is 44 bytes long, so 36 of them
    // count, plus 2 bytes for each frame.
    putLe32 (s, 36 + frames * 2);
    s += "WAVEfmt ";
    // The fmt chunk has 16 bytes: format 1 for PCM, one channel, the rate and the bytes per
    // second. The byte rate and the block align of 2 that follows must agree with 16-bit mono, or
    // the header check would refuse the file.
    putLe32 (s, 16); putLe16 (s, 1); putLe16 (s, 1); putLe32 (s, rate); putLe32 (s, rate * 2);
    putLe16 (s, 2); putLe16 (s, 16);
    s += "data";
    putLe32 (s, frames * 2);
    s.append (frames * 2, '\0');
    return s;
}

/** Offset of a FLAC's stream information data (after "fLaC" and the block header). */
constexpr size_t streamInfo = 8;

// The rate has 20 bits: bytes 10 and 11 and the upper half of byte 12. The lower half belongs to
// the channel count and sample depth and is kept. For 8000, or 0x01F40, the bytes are 01 and F4,
// then a half byte of 0.
void setFlacRate (std::string& flac, unsigned rate)
{
    auto* b = reinterpret_cast<unsigned char*> (flac.data()) + streamInfo;
    b[10] = (unsigned char) (rate >> 12);
    b[11] = (unsigned char) (rate >> 4);
    b[12] = (unsigned char) ((b[12] & 0x0F) | ((rate & 0x0F) << 4));
}

// The total has 36 bits, hence the wide type. Its top 4 go into the lower half of byte 13, whose
// upper half is part of the sample depth, and the other 32 follow with the highest byte first.
void setFlacTotal (std::string& flac, unsigned long long total)
{
    auto* b = reinterpret_cast<unsigned char*> (flac.data()) + streamInfo;
    b[13] = (unsigned char) ((b[13] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        b[14 + i] = (unsigned char) (total >> (24 - 8 * i));
}

juce::StringArray pngChunkTypes (const std::string& png)
{
    juce::StringArray types;
    // Starts after the 8-byte signature and goes on while a length and a type can still be read.
    // Checksums are not looked at, since the tests leave those to the asset check.
    for (size_t pos = 8; pos + 8 <= png.size();)
    {
        // Going through unsigned char first keeps a byte above 127 from turning into a negative
        // number and spoiling the sum.
        const unsigned length = ((unsigned) (unsigned char) png[pos] << 24) | ((unsigned) (unsigned char) png[pos + 1] << 16)
                                | ((unsigned) (unsigned char) png[pos + 2] << 8) | (unsigned) (unsigned char) png[pos + 3];
        types.add (juce::String (png.substr (pos + 4, 4)));
        // A chunk takes 12 bytes besides its data: 4 each for the length, the type and the
        // checksum.
        pos += 12 + length;
    }
    return types;
}

// The name matters as much as the bytes, because its extension decides which format is stripped.
std::string strip (const juce::String& name, const std::string& bytes)
{
    return stringOf (stripAssetMetadata (name, blockOf (bytes)));
}

/** ImageMagick's count of differing pixels between two pictures ("0" when identical). */
juce::String differingPixels (const juce::File& a, const juce::File& b)
{
    juce::String output;
    // The answer is the printed count, so the value runTool returns is not used. "null:" tells the
    // tool to throw away the picture of differences it would otherwise write.
    runTool ({ "compare", "-metric", "AE", a.getFullPathName(), b.getFullPathName(), "null:" }, &output);
    return output.trim();
}
}

// The rows show one folder level at most, with no empty, hidden or parent parts, no backslash and
// no letters beyond ASCII. A space may stand inside a part but not at its start.
TEST (PackageAssets, NamesFollowTheAssetNameRule)
{
    struct Case { const char* name; bool valid; };
    const std::string longPart (65, 'a');
    const Case cases[] = {
        { "kick.wav", true }, { "loops/kick2.wav", true }, { "A_b-c.d.png", true }, { "my kick.wav", true },
        { "../x.wav", false }, { "a/b/c.wav", false }, { "/x.wav", false }, { "x/", false },
        { "a//b.wav", false }, { ".hidden.png", false }, { "a\\b.wav", false }, { "", false },
        { "k\xc3\xa9.wav", false }, { "a/ b.wav", false },
    };
    // Names are read as UTF-8 because one of them holds an accented letter as two bytes.
    for (auto& c : cases)
        EXPECT_EQ (PackageAssets::isValidName (juce::String::fromUTF8 (c.name)), c.valid) << c.name;

    // With ".png" added these names have 69 and 64 characters. The first is refused and the second
    // accepted.
    EXPECT_FALSE (PackageAssets::isValidName (juce::String (longPart) + ".png"));
    EXPECT_TRUE (PackageAssets::isValidName (juce::String (longPart.substr (0, 60)) + ".png"));
}

// The match is exact: capital letters do not count, and in "x.wav.txt" the last extension decides.
// A name without a known extension gives an empty word.
TEST (PackageAssets, KindComesFromTheExactExtension)
{
    struct Case { const char* name; const char* kind; };
    const Case cases[] = {
        { "x.wav", "audio" }, { "x.flac", "audio" }, { "x.png", "image" }, { "x.jpg", "image" },
        { "x.jpeg", "image" }, { "x.webp", "image" }, { "x.woff2", "font" },
        { "x.WAV", "" }, { "x", "" }, { "x.mp3", "" }, { "x.wav.txt", "" },
    };
    for (auto& c : cases)
        EXPECT_EQ (PackageAssets::kindWord (PackageAssets::kindOf (c.name)), juce::String (c.kind)) << c.name;
}

// These files must pass as they are. The damage test below edits several of them, and its expected
// reasons mean something only if the file was good before the edit.
TEST (PackageAssets, ToolMadeFilesPassWithWhatTheyHold)
{
    struct Case { const char* file; const char* format; int channels, bits; bool isFloat; double rate; juce::int64 frames; int width, height; };
    // Fields a format does not have stay at zero, so a sound has no width and a picture no rate.
    // Frames count once for all channels: 960 at 48000 Hz and 882 at 44100 Hz are both 20 ms, in
    // mono or stereo.
    const Case cases[] = {
        { "stereo24.wav", "wav", 2, 24, false, 48000, 960, 0, 0 },   // extensible fmt chunk and a fact chunk
        { "mono16.wav", "wav", 1, 16, false, 44100, 882, 0, 0 },
        { "float32.wav", "wav", 2, 32, true, 44100, 882, 0, 0 },
        { "plain.flac", "flac", 1, 16, false, 44100, 882, 0, 0 },    // padding and a seek table
        { "stereo24.flac", "flac", 2, 24, false, 48000, 960, 0, 0 },
        { "plain.png", "png", 0, 0, false, 0, 0, 24, 16 },
        { "plain.jpg", "jpeg", 0, 0, false, 0, 0, 24, 16 },
        { "icc.jpg", "jpeg", 0, 0, false, 0, 0, 24, 16 },            // ICC profile segment
        { "adobe.jpg", "jpeg", 0, 0, false, 0, 0, 24, 16 },          // Adobe segment
        { "lossy.webp", "webp", 0, 0, false, 0, 0, 24, 16 },
        { "lossless.webp", "webp", 0, 0, false, 0, 0, 24, 16 },
        { "font.woff2", "woff2", 0, 0, false, 0, 0, 0, 0 },
    };
    for (auto& c : cases)
    {
        PackageAssets::Info info;
        EXPECT_EQ (check (c.file, readAsset (c.file), &info), "") << c.file;
        EXPECT_EQ (info.format, juce::String (c.format)) << c.file;
        EXPECT_EQ (info.kind, PackageAssets::kindOf (c.file)) << c.file;
        EXPECT_EQ (info.channels, c.channels) << c.file;
        EXPECT_EQ (info.bits, c.bits) << c.file;
        EXPECT_EQ (info.isFloat, c.isFloat) << c.file;
        EXPECT_EQ (info.sampleRate, c.rate) << c.file;
        EXPECT_EQ (info.frames, c.frames) << c.file;
        EXPECT_EQ (info.width, c.width) << c.file;
        EXPECT_EQ (info.height, c.height) << c.file;
    }
}

// The check refuses metadata and does not remove it; removal is a separate step. The same six
// files return in the stripping tests, where they must pass once stripped.
TEST (PackageAssets, MetadataIsRefusedNamingWhatItIs)
{
    struct Case { const char* file; const char* reason; };
    const Case cases[] = {
        { "with-list.wav", "carries metadata or extra chunks (LIST): `orvek build` strips them, or save the sound without metadata" },
        { "tagged.flac", "carries metadata (a comment, picture or other block): `orvek build` strips it, or save the sound without metadata" },
        { "tagged.png", "carries metadata (tEXt): `orvek build` strips it, or save the picture without metadata" },
        { "exif.jpg", "carries metadata (EXIF, XMP or a comment): `orvek build` strips it, or save the picture without metadata" },
        { "comment.jpg", "carries metadata (EXIF, XMP or a comment): `orvek build` strips it, or save the picture without metadata" },
        { "exif.webp", "carries metadata (EXIF / XMP): `orvek build` strips it, or save the picture without metadata" },
    };
    for (auto& c : cases)
        EXPECT_EQ (check (c.file, readAsset (c.file)), "asset \"" + juce::String (c.file) + "\" " + c.reason);
}

// An edit breaks one rule and mends what depends on it, so that the check gets as far as the rule
// in question. The row for 8-bit sound also sets a matching block align and byte rate, and the row
// with a cut-off sample corrects both sizes after removing the byte. Without this an earlier rule
// would answer.
TEST (PackageAssets, DamagedFilesAreRefusedWithTheirReason)
{
    // The edit changes the bytes in place and may also make the file longer or shorter.
    struct Case { const char* file; std::function<void (std::string&)> edit; const char* reason; };
    // In the plain WAV the RIFF size is at byte 4, the rate at 24, the block align at 32, the bits
    // at 34 and the data size at 40. The sub-format edit hits the identifier behind its format
    // code. In the FLAC, 0x04 sets a bit of the channel field, which stores the count minus one,
    // so mono becomes three channels. Byte 34 of the stream information data is the first after
    // it, where the audio starts. In the WOFF2, byte 47 ends the private block's length.
    const Case cases[] = {
        // 24-bit stereo 48000 Hz: block align 6, byte rate 288000 (at file offset 28).
        { "stereo24.wav", [] (std::string& s) { setLe32 (s, 28, 288001); }, "has a header that does not add up (block align / byte rate)" },
        { "stereo24.wav", [] (std::string& s) { s[12 + 8 + 26 + 4] ^= 1; }, "uses an unknown WAV sub-format" },
        { "mono16.wav", [] (std::string& s) { s += '\0'; }, "is truncated or has bytes after its end (the RIFF size does not match the file)" },
        { "mono16.wav", [] (std::string& s) { setLe16 (s, 34, 8); setLe16 (s, 32, 1); setLe32 (s, 28, 44100); }, "must be PCM 16, 24 or 32-bit integer or 32-bit float (it is format 1, 8 bits)" },
        { "mono16.wav", [] (std::string& s) { setLe32 (s, 40, getLe32 (s, 40) + 2); }, "is truncated (a chunk is longer than the file)" },
        { "mono16.wav", [] (std::string& s) { s.resize (s.size() - 1); setLe32 (s, 4, (unsigned) s.size() - 8); setLe32 (s, 40, getLe32 (s, 40) - 1); }, "has no samples or a cut-off last sample" },
        { "mono16.wav", [] (std::string& s) { setLe32 (s, 24, 7999); setLe32 (s, 28, 7999 * 2); }, "has a sample rate outside 8000..192000 Hz" },
        { "plain.flac", [] (std::string& s) { s[streamInfo + 12] |= 0x04; }, "must be mono or stereo" },
        { "plain.flac", [] (std::string& s) { setFlacTotal (s, 0); }, "does not say how long it is (total samples 0)" },
        { "plain.flac", [] (std::string& s) { s[4 + 38 + 22 + 4 + 2] = 1; }, "has a padding block that is not empty" },
        { "stereo24.flac", [] (std::string& s) { s[streamInfo + 34] = 0; }, "has no audio frames after its metadata" },
        { "stereo24.flac", [] (std::string& s) { s[4] = 1; }, "does not start with its stream information" },
        { "plain.png", [] (std::string& s) { s[s.size() - 20] ^= 0x40; }, "has a damaged chunk (checksum)" },
        { "plain.png", [] (std::string& s) { s += "x"; }, "has bytes after its end" },
        { "plain.png", [] (std::string& s) { s.resize (s.size() - 3); }, "is truncated" },
        { "plain.jpg", [] (std::string& s) { s += "xy"; }, "has bytes after its end" },
        { "plain.jpg", [] (std::string& s) { s.resize (s.size() - 2); }, "is truncated (no end marker)" },
        { "plain.jpg", [] (std::string& s) { s[2] = 0x00; }, "is damaged (a segment does not start where it should)" },
        { "lossy.webp", [] (std::string& s) { s += "xx"; }, "is truncated or has bytes after its end" },
        { "lossy.webp", [] (std::string& s) { std::memcpy (s.data() + 12, "ALPH", 4); }, "does not start with an image chunk" },
        { "font.woff2", [] (std::string& s) { s[15] = 1; }, "has a non-zero reserved field" },
        { "font.woff2", [] (std::string& s) { s[47] = 1; }, "carries a private data block (not allowed)" },
        { "font.woff2", [] (std::string& s) { std::memcpy (s.data() + 4, "wOFF", 4); }, "has an unknown font flavour" },
    };
    for (auto& c : cases)
    {
        // The file is read again for each row, so edits do not add up.
        auto bytes = readAsset (c.file);
        c.edit (bytes);
        EXPECT_EQ (check (c.file, bytes), "asset \"" + juce::String (c.file) + "\" " + c.reason) << c.file;
    }
}

TEST (PackageAssets, PictureSizeLimits)
{
    struct Case { unsigned width, height; const char* reason; };
    // 8192 x 2048 is exactly 16777216 pixels and passes. 4097 x 4097 is 16785409, too many
    // although both sides are short enough, and 8193 x 1 has few pixels but too long a side.
    const Case cases[] = {
        { 8192, 2048, "" },
        { 8193, 1, "asset \"p.png\" is 8193 x 1 pixels (at most 8192 on a side and 16.7 million pixels)" },
        { 4097, 4097, "asset \"p.png\" is 4097 x 4097 pixels (at most 8192 on a side and 16.7 million pixels)" },
        { 0, 16, "asset \"p.png\" has no picture size" },
    };
    for (auto& c : cases)
    {
        PackageAssets::Info info;
        // The accepted row claims far more pixels than the file holds, so the check goes by the
        // header and does not decode the picture.
        EXPECT_EQ (check ("p.png", pngOfSize (c.width, c.height), &info), c.reason) << c.width << "x" << c.height;
        // The width is filled in even when the picture is refused, which lets the message name the
        // size.
        EXPECT_EQ (info.width, (int) c.width);
    }
}

TEST (PackageAssets, SoundLengthAndDecodedSizeLimits)
{
    // At 8000 Hz in 16-bit mono, 601 s take about 9.6 MB, which stays under the 16 MB file limit.
    // Otherwise the size rule would answer before the length rule.
    EXPECT_EQ (check ("long.wav", silentWav (8000, 601 * 8000)), "asset \"long.wav\" is 601.0 s long (at most 600 s per sound)");
    // Exactly 600 s is still accepted.
    EXPECT_EQ (check ("ok.wav", silentWav (8000, 600 * 8000)), "");

    // 16777217 stereo frames at 48000 Hz is 349.5 s but more than 128 MB as floats; at 8000 Hz the
    // length rule speaks first.
    auto flac = readAsset ("stereo24.flac");
    // Two channels of 4-byte floats make 8 bytes a frame, so 16777217 frames come to 128 MB + 8
    // bytes.
    setFlacTotal (flac, 16777217);
    EXPECT_EQ (check ("big.flac", flac), "asset \"big.flac\" decodes to more than 128 MB");
    // This edits the same bytes again, so the raised total stays. 16777217 / 8000 gives 2097.2 s,
    // and the file now breaks both limits.
    setFlacRate (flac, 8000);
    EXPECT_EQ (check ("big.flac", flac), "asset \"big.flac\" is 2097.2 s long (at most 600 s per sound)");
}

// Fixes the order of the first checks: type, then empty, then size, then content. The 16 MB + 1
// byte of letters is not a WAV either, yet its size is what gets reported.
TEST (PackageAssets, NameAndSizeComeBeforeTheFormat)
{
    EXPECT_EQ (check ("x.mp3", "ID3"), "asset \"x.mp3\": this type of file is not allowed (audio: wav flac; images: png jpg webp; fonts: woff2)");
    EXPECT_EQ (check ("x.wav", ""), "asset \"x.wav\" is empty");
    EXPECT_EQ (check ("x.wav", std::string (16777217, 'a')), "asset \"x.wav\" is larger than 16 MB");
    // The extension decides which format the bytes are held to, so a good JPEG under a PNG name is
    // refused.
    EXPECT_EQ (check ("x.png", readAsset ("plain.jpg")), "asset \"x.png\" is not a PNG file");
}

TEST (PackageAssets, StrippedPicturesKeepEveryPixel)
{
    for (auto* file : { "tagged.png", "exif.jpg", "comment.jpg", "exif.webp" })
    {
        const auto original = readAsset (file);
        const auto stripped = strip (file, original);
        // A smaller file shows that something was removed. Without this, a strip that did nothing
        // would still pass the pixel comparison below.
        EXPECT_LT (stripped.size(), original.size()) << file;
        EXPECT_EQ (check (file, stripped), "") << file;

        auto strippedFile = writeTemp (file, blockOf (stripped));
        // The stripped file is compared with the untouched fixture by an outside tool, so a fault
        // shared by the check and the strip code would still show.
        EXPECT_EQ (differingPixels (assetFixture (file), strippedFile), "0") << file;
    }

    const auto png = strip ("tagged.png", readAsset ("tagged.png"));
    EXPECT_FALSE (pngChunkTypes (png).contains ("tEXt"));
    // Only the text chunk may go. The palette and colour chunks affect how the picture looks, and
    // the rest must keep their order.
    EXPECT_EQ (pngChunkTypes (png).joinIntoString (" "), "IHDR gAMA cHRM PLTE bKGD tIME IDAT IEND");

    // The VP8X chunk loses its EXIF flag, the EXIF chunk goes and the RIFF size follows.
    const auto webp = strip ("exif.webp", readAsset ("exif.webp"));
    EXPECT_EQ (webp.find ("EXIF"), std::string::npos);
    // The flags follow the 12-byte RIFF header and the 8-byte chunk header, and 0x08 is the bit
    // for EXIF. Left set, it would promise a chunk that is gone.
    EXPECT_EQ (webp[20] & 0x08, 0);
    // The size field does not count the first 8 bytes of the file.
    EXPECT_EQ (getLe32 (webp, 4) + 8, webp.size());
}

TEST (PackageAssets, StrippedSoundsStillPlayInTheirTools)
{
    const auto flac = strip ("tagged.flac", readAsset ("tagged.flac"));
    EXPECT_EQ (check ("tagged.flac", flac), "");
    // The flac tool's test mode decodes the whole file and checks it against the stored checksums,
    // so an exit status of 0 means the audio survived.
    EXPECT_EQ (runTool ({ "flac", "-t", "-s", writeTemp ("s.flac", blockOf (flac)).getFullPathName() }), 0);

    const auto wav = strip ("with-list.wav", readAsset ("with-list.wav"));
    EXPECT_EQ (check ("with-list.wav", wav), "");
    // With the LIST chunk gone and the RIFF size corrected, the file must equal the plain fixture
    // byte for byte.
    EXPECT_EQ (wav, readAsset ("mono16.wav"));
    EXPECT_EQ (runTool ({ "sox", "--i", writeTemp ("s.wav", blockOf (wav)).getFullPathName() }), 0);
}

// Stripping gives back its input when there is nothing to remove or the bytes cannot be followed.
// The tagged PNG under a .txt name keeps its metadata because the name decides, and the cut files
// stay as they are instead of being shortened further.
TEST (PackageAssets, StrippingLeavesOtherFilesAlone)
{
    struct Case { const char* name; std::string bytes; };
    const Case cases[] = {
        { "font.woff2", readAsset ("font.woff2") },
        { "notes.txt", readAsset ("tagged.png") },
        { "x.png", "\x89PNG" },
        { "x.png", readAsset ("tagged.png").substr (0, 70) },   // a chunk that runs past the end
        { "x.jpg", "GIF89a" },
        { "x.wav", readAsset ("mono16.wav").substr (0, 50) },
        { "plain.png", readAsset ("plain.png") },
    };
    for (auto& c : cases)
        EXPECT_EQ (strip (c.name, c.bytes), c.bytes) << c.name;
}
