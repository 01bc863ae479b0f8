/*
 * Decides from a file's name and bytes whether it may be bundled as a sound, picture or font, and
 * can make a copy without metadata. checkAsset picks a format check by extension; that check walks
 * the file's structure, fills Info and answers with an empty string or the reason for refusal.
 * stripAssetMetadata walks the same formats separately and drops metadata that the checks refuse,
 * so stripping has to come before checking. Both sides compare lengths with the bytes that remain
 * before stepping over a block, because the positions are unsigned and a subtraction below zero
 * would wrap.
 */
#include "Packages/PackageAssets.h"
#include "Packages/ByteReading.h"

#include <zlib.h>

using namespace ByteReading;
using juce::String;
using juce::uint8;
using juce::uint32;
using juce::uint64;

namespace
{
    const String nameRefusal = "this type of file is not allowed (audio: wav flac; images: png jpg webp; fonts: woff2)";

    // The case is kept, so "Kick.WAV" gives "WAV", which matches none of the lower-case extensions
    // compared elsewhere. A name without a dot gives an empty string.
    String extensionOf (const String& name)
    {
        const int dot = name.lastIndexOfChar ('.');
        return dot < 0 ? String() : name.substring (dot + 1);
    }

    bool isAsciiLetterOrDigit (juce::juce_wchar c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool isValidNamePart (const String& part)
    {
        // The first character must be a letter or digit, which rules out hidden names such as
        // ".cache" and names that begin with a space.
        if (part.isEmpty() || part.length() > 64 || ! isAsciiLetterOrDigit (part[0]))
            return false;

        for (auto p = part.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;
            if (! (isAsciiLetterOrDigit (c) || c == '.' || c == '_' || c == ' ' || c == '-'))
                return false;
        }
        return true;
    }

    /** The ASCII letters and digits of a four-character chunk id, for messages. */
    String plainTag (const uint8* p, bool lettersOnly)
    {
        // Other bytes are left out so that arbitrary file content cannot put control characters
        // into a message. The result can be shorter than four characters, or empty.
        String s;
        for (int i = 0; i < 4; ++i)
        {
            const auto c = (juce::juce_wchar) p[i];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (letter || (! lettersOnly && c >= '0' && c <= '9'))
                s << String::charToString (c);
        }
        return s;
    }

    const String metadataInPicture = "`orvek build` strips it, or save the picture without metadata";

    //==============================================================================
    // Metadata stripping, one walk per format. Each answers false when the structure cannot be
    // followed, and the caller then keeps the input unchanged.

    bool isPngMetadata (const uint8* type)
    {
        // Shared by stripPng and checkPng, so that what one removes is exactly what the other
        // reports as metadata.
        return isTag (type, "tEXt") || isTag (type, "zTXt") || isTag (type, "iTXt") || isTag (type, "eXIf");
    }

    // Covers APP1, APP3 to APP13, APP15 and comments. APP0, APP2 and APP14 are left out because
    // they hold the JFIF header, colour profile and Adobe colour information, which can affect how
    // the picture is shown.
    bool isJpegMetadataMarker (uint8 m)
    {
        return m == 0xE1 || (m >= 0xE3 && m <= 0xED) || m == 0xEF || m == 0xFE;
    }

    bool stripPng (const uint8* d, uint64 size, juce::MemoryOutputStream& out)
    {
        out.write (d, 8);
        // 20 bytes are the 8-byte signature plus the smallest chunk: length, type and checksum of
        // 4 bytes each. Below that, only the signature is written.
        if (size < 20)
            return true;

        uint64 pos = 8;
        for (;;)
        {
            if (size - pos < 12)
                return false;
            const uint64 length = be32 (d + pos);
            if (length > size - pos - 12)
                return false;

            const uint64 chunkSize = 12 + length;
            // A kept chunk is copied whole with its checksum, so nothing has to be recalculated.
            if (! isPngMetadata (d + pos + 4))
                out.write (d + pos, (size_t) chunkSize);

            const bool end = isTag (d + pos + 4, "IEND");
            pos += chunkSize;
            // The walk ends at IEND or when no further chunk fits. Bytes left over at that point
            // do not reach the output.
            if (end || size - pos < 12)
                return true;
        }
    }

    bool stripJpeg (const uint8* d, uint64 size, juce::MemoryOutputStream& out)
    {
        // Needs the 2-byte start marker plus 4 bytes for the first segment's marker and length.
        // The caller has already compared the start marker.
        if (size < 6)
            return false;

        out.write (d, 2);
        uint64 pos = 2;
        for (;;)
        {
            if (d[pos] != 0xFF)
                return false;

            const uint8 m = d[pos + 1];
            // Coded picture data after a start of scan has no length to step over, so everything
            // from here on is copied as it is. Metadata placed after the first scan therefore
            // stays, and checkJpeg still refuses it.
            if (m == 0xD9 || m == 0xDA)
            {
                out.write (d + pos, (size_t) (size - pos));
                return true;
            }

            // The stored length counts its own two bytes but not the marker, hence the 2: a stored
            // 16 makes a segment of 18 bytes.
            const uint64 segment = 2 + (uint64) be16 (d + pos + 2);
            if (segment > size - pos)
                return false;
            if (! isJpegMetadataMarker (m))
                out.write (d + pos, (size_t) segment);

            pos += segment;
            if (size - pos < 4)
                return false;
        }
    }

    /** Walks RIFF chunks from offset 12; keep(id, data, size) copies what stays into kept. */
    template <typename Keep>
    bool walkRiff (const uint8* d, uint64 size, Keep&& keep)
    {
        // 12 header bytes and one 8-byte chunk header make 20, so a shorter file has no chunk to
        // offer and nothing is kept.
        if (size <= 19)
            return true;

        uint64 pos = 12;
        // The test of pos against size must come first: an odd last chunk without its pad byte
        // leaves pos one past the end, and size - pos would wrap to a huge number.
        while (pos < size && size - pos >= 8)
        {
            const uint64 s = le32 (d + pos + 4);
            if (s > size - pos - 8)
                return false;
            keep (d + pos, s);
            // RIFF chunks start at even offsets, so an odd size is followed by a pad byte the size
            // does not count: s = 5 advances 8 + 5 + 1 = 14.
            pos += 8 + s + (s & 1);
        }
        return true;
    }

    void writeRiffChunk (juce::MemoryOutputStream& kept, const uint8* chunk, uint64 s)
    {
        // The pad byte is written anew instead of copied, because the input may end without it.
        // The caller must have checked that all 8 + s bytes exist.
        kept.write (chunk, (size_t) (8 + s));
        if ((s & 1) != 0)
            kept.writeByte (0);
    }

    juce::MemoryBlock riffResult (const char* form, const juce::MemoryOutputStream& kept)
    {
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        // The RIFF size counts the form tag and the chunks but not the first 8 bytes. With 36
        // bytes of chunks it is 40 and the file is 48 bytes long, which meets the size test in
        // checkWav and checkWebp.
        putLe32 (out, (uint32) (kept.getDataSize() + 4));
        out.write (form, 4);
        out.write (kept.getData(), kept.getDataSize());
        return out.getMemoryBlock();
    }

    bool stripWav (const uint8* d, uint64 size, juce::MemoryBlock& result)
    {
        juce::MemoryOutputStream kept;
        const bool ok = walkRiff (d, size, [&] (const uint8* chunk, uint64 s) {
            // Works from a list of what stays, so an unknown chunk is dropped. These are the same
            // three chunks that checkWav accepts.
            if (isTag (chunk, "fmt ") || isTag (chunk, "fact") || isTag (chunk, "data"))
                writeRiffChunk (kept, chunk, s);
        });
        // The result is set only after a complete walk, so a failure leaves the caller's block
        // untouched.
        if (ok)
            result = riffResult ("WAVE", kept);
        return ok;
    }

    bool stripWebp (const uint8* d, uint64 size, juce::MemoryBlock& result)
    {
        juce::MemoryOutputStream kept;
        const bool ok = walkRiff (d, size, [&] (const uint8* chunk, uint64 s) {
            // Works from a list of what goes, unlike stripWav: an unknown chunk is kept here and
            // left for checkWebp to refuse.
            if (isTag (chunk, "EXIF") || isTag (chunk, "XMP "))
                return;
            if (isTag (chunk, "VP8X") && s == 10)
            {
                // 18 bytes are the chunk header plus the 10-byte body, an even size without
                // padding. The flags must be cleared because they would announce chunks that are
                // gone: 0x2C becomes 0x20.
                uint8 copy[18];
                std::memcpy (copy, chunk, 18);
                copy[8] &= 0xF3;  // clears the EXIF and XMP flags
                kept.write (copy, 18);
                return;
            }
            writeRiffChunk (kept, chunk, s);
        });
        if (ok)
            result = riffResult ("WEBP", kept);
        return ok;
    }

    bool stripFlac (const uint8* d, uint64 size, juce::MemoryBlock& result)
    {
        struct Block { uint64 pos, length; uint8 type; };
        // The blocks are collected before anything is written, because the flag for the last block
        // can only be set once it is known which one ends the kept list.
        std::vector<Block> kept;

        uint64 pos = 4;
        for (;;)
        {
            if (size - pos < 4)
                return false;
            const uint8 header = d[pos];
            const uint64 length = be24 (d + pos + 1);
            if (length > size - pos - 4)
                return false;

            const uint8 type = header & 0x7F;
            // Keeps the stream information (0) and the seek table (3). Seek offsets count from the
            // first audio frame, so removing blocks ahead of it leaves them valid.
            if (type == 0 || type == 3)
                kept.push_back ({ pos, length, type });

            pos += 4 + length;
            if ((header & 0x80) != 0)
                break;
        }

        // FLAC requires the stream information to be the first block. Without it the walk counts
        // as failed and the input is kept.
        if (kept.empty() || kept.front().type != 0)
            return false;

        juce::MemoryOutputStream out;
        out.write ("fLaC", 4);
        for (size_t i = 0; i < kept.size(); ++i)
        {
            const auto& b = kept[i];
            const bool last = i + 1 == kept.size();
            // Rebuilds the header byte, since the original last block may be gone: if only the
            // stream information is left, its byte becomes 0x80. The 3 length bytes and the body
            // follow unchanged.
            out.writeByte ((char) (b.type | (last ? 0x80 : 0)));
            out.write (d + b.pos + 1, (size_t) (3 + b.length));
        }
        // The loop left pos just behind the original last metadata block, so this copies the audio
        // frames, or nothing if the file ends there.
        out.write (d + pos, (size_t) (size - pos));
        result = out.getMemoryBlock();
        return true;
    }
}

//==============================================================================
bool PackageAssets::isValidName (const String& name)
{
    // Refuses names that could lead out of the assets folder or spell one file in several ways.
    // The test for ".." covers the whole name, so "a..b.wav" is refused too.
    if (name.contains ("..") || name.containsChar ('\\') || name.startsWithChar ('/')
        || name.endsWithChar ('/') || name.contains ("//"))
        return false;

    // Allows at most one folder level: "drums/kick.wav" passes, "drums/808/kick.wav" does not.
    const auto parts = juce::StringArray::fromTokens (name, "/", {});
    if (parts.size() < 1 || parts.size() > 2)
        return false;

    for (auto& part : parts)
        if (! isValidNamePart (part))
            return false;

    return true;
}

// Goes by the extension alone and never looks at the content; the format checks behind checkAsset
// do that.
AssetKind PackageAssets::kindOf (const String& name)
{
    if (! name.containsChar ('.'))
        return AssetKind::none;

    const auto ext = extensionOf (name);
    if (ext == "wav" || ext == "flac")
        return AssetKind::audio;
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp")
        return AssetKind::image;
    if (ext == "woff2")
        return AssetKind::font;
    return AssetKind::none;
}

String PackageAssets::kindWord (AssetKind kind)
{
    // Without a default label, a compiler can warn when a new kind is added but not handled here.
    switch (kind)
    {
        case AssetKind::audio: return "audio";
        case AssetKind::image: return "image";
        case AssetKind::font:  return "font";
        case AssetKind::none:  break;
    }
    return {};
}

String PackageAssets::checkAsset (const String& name, const uint8* data, uint64 size, Info& info)
{
    // Clears whatever the caller's Info held before. After a refusal it can be partly filled, for
    // example with the size of a picture that is too large, so use it only when the returned
    // string is empty.
    info = Info();
    info.kind = kindOf (name);

    // Ends in a space because each reason continues the sentence, as in "asset "kick.wav" has no
    // data chunk".
    const String head = "asset \"" + name + "\" ";
    if (info.kind == AssetKind::none)
        return "asset \"" + name + "\": " + nameRefusal;
    if (size == 0 || data == nullptr)
        return head + "is empty";
    if (size > maxAssetBytes)
        return head + "is larger than 16 MB";

    const auto ext = extensionOf (name);
    String reason;
    // kindOf has already turned away other extensions, so the last branch can only be woff2.
    if (ext == "wav")                        reason = checkWav (data, size, info);
    else if (ext == "flac")                  reason = checkFlac (data, size, info);
    else if (ext == "png")                   reason = checkPng (data, size, info);
    else if (ext == "jpg" || ext == "jpeg")  reason = checkJpeg (data, size, info);
    else if (ext == "webp")                  reason = checkWebp (data, size, info);
    else                                     reason = checkWoff2 (data, size, info);

    if (reason.isEmpty() && info.kind == AssetKind::audio)
    {
        // Length comes from the frame count in the headers, not from decoding. Memory is counted
        // as 4 bytes per sample whatever the bit depth: 350 s of stereo at 48000 Hz is 16800000
        // frames and takes 134400000 bytes.
        const double seconds = info.sampleRate > 0 ? (double) info.frames / info.sampleRate : 0.0;
        if (seconds > maxSoundSeconds)
            reason = "is " + String (seconds, 1) + " s long (at most 600 s per sound)";
        else if ((juce::int64) info.channels * info.frames * 4 > maxDecodedSoundBytes)
            reason = "decodes to more than 128 MB";
    }

    return reason.isEmpty() ? String() : head + reason;
}

//==============================================================================
String PackageAssets::checkWav (const uint8* d, uint64 size, Info& info)
{
    if (size < 12 || ! isTag (d, "RIFF") || ! isTag (d + 8, "WAVE"))
        return "is not a WAV file (no RIFF/WAVE header)";
    // Widened to 64 bits before adding 8, because a stored size close to 2^32 would wrap and could
    // match a small file.
    if ((uint64) le32 (d + 4) + 8 != size)
        return "is truncated or has bytes after its end (the RIFF size does not match the file)";
    if (size == 12)
        return "has no fmt chunk";

    bool haveFmt = false, haveData = false;
    uint32 tag = 0, channels = 0, rate = 0, byteRate = 0, blockAlign = 0, bits = 0;
    uint64 dataSize = 0;

    // Chunks may come in any order, so the loop only collects values and judges each chunk's
    // shape; whether the values fit together is decided after it.
    for (uint64 pos = 12; pos < size;)
    {
        if (size - pos < 8)
            return "is truncated (a chunk header is cut off)";
        const uint8* chunk = d + pos;
        const uint64 s = le32 (chunk + 4);
        if (s > size - pos - 8)
            return "is truncated (a chunk is longer than the file)";
        const uint8* body = chunk + 8;

        if (isTag (chunk, "fmt "))
        {
            if (haveFmt)
                return "has two fmt chunks";
            // The three standard lengths of a fmt chunk. Even the shortest holds the 16 bytes read
            // below.
            if (s != 16 && s != 18 && s != 40)
                return "has an unusual fmt chunk";
            haveFmt = true;
            tag = le16 (body);
            channels = le16 (body + 2);
            rate = le32 (body + 4);
            byteRate = le32 (body + 8);
            blockAlign = le16 (body + 12);
            bits = le16 (body + 14);

            // In the extensible form the actual format number is the first 2 bytes of the
            // sub-format id at offset 24. The other 14 bytes, from offset 26 to 40, must equal the
            // fixed tail, which is why the chunk has to be 40 bytes long.
            if (tag == 0xFFFE)
            {
                if (s != 40)
                    return "has a broken extensible fmt chunk";
                static const uint8 guidTail[] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
                if (std::memcmp (body + 26, guidTail, sizeof (guidTail)) != 0)
                    return "uses an unknown WAV sub-format";
                tag = le16 (body + 24);
            }
        }
        else if (isTag (chunk, "data"))
        {
            if (haveData)
                return "has two data chunks";
            haveData = true;
            dataSize = s;
        }
        else if (isTag (chunk, "fact"))
        {
            if (s != 4)
                return "has a broken fact chunk";
        }
        else
        {
            return "carries metadata or extra chunks (" + plainTag (chunk, false)
                   + "): `orvek build` strips them, or save the sound without metadata";
        }

        // Can end one past the file when the last chunk is odd and has no pad byte. The loop
        // condition then simply ends the walk, so such a file is accepted.
        pos += 8 + s + (s & 1);
    }

    if (! haveFmt)
        return "has no fmt chunk";
    if (! haveData)
        return "has no data chunk";

    const bool pcm = tag == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool isFloat = tag == 3 && bits == 32;
    if (! pcm && ! isFloat)
        return "must be PCM 16, 24 or 32-bit integer or 32-bit float (it is format " + String (tag) + ", "
               + String (bits) + " bits)";
    if (channels != 1 && channels != 2)
        return "must be mono or stereo";
    if (rate < 8000 || rate > 192000)
        return "has a sample rate outside 8000..192000 Hz";
    // For 24-bit stereo at 48000 Hz the block align must be 24 * 2 / 8 = 6 and the byte rate 48000
    // * 6 = 288000.
    if (blockAlign != bits * channels / 8 || (uint64) byteRate != (uint64) rate * blockAlign)
        return "has a header that does not add up (block align / byte rate)";
    // The tests above limit bits and channels, so blockAlign is at least 2 here and the division
    // cannot be by zero.
    if (dataSize == 0 || dataSize % blockAlign != 0)
        return "has no samples or a cut-off last sample";

    info.format = "wav";
    info.channels = (juce::int32) channels;
    info.bits = (juce::int32) bits;
    info.isFloat = isFloat;
    info.sampleRate = rate;
    info.frames = (juce::int64) (dataSize / blockAlign);
    return {};
}

String PackageAssets::checkFlac (const uint8* d, uint64 size, Info& info)
{
    // 42 bytes are the 4-byte tag, a 4-byte block header and the 34 bytes of stream information.
    if (size < 42 || ! isTag (d, "fLaC"))
        return "is not a FLAC file";

    uint64 pos = 4;
    bool first = true;
    for (;;)
    {
        if (size - pos < 4)
            return "is truncated (metadata)";
        const uint8 header = d[pos];
        const uint64 length = be24 (d + pos + 1);
        if (length > size - pos - 4)
            return "is truncated (metadata)";

        const uint8 type = header & 0x7F;
        const uint8* body = d + pos + 4;

        if (first)
        {
            // The fixed length of 34 also guarantees that the bytes read from the body below
            // exist.
            if (type != 0 || length != 34)
                return "does not start with its stream information";

            // The fields are packed without regard to bytes: 20 bits of rate, 3 of channels minus
            // one, 5 of bits minus one, 36 of total samples. The bytes 0A C4 42 F0 give 0xAC44 =
            // 44100 Hz, 1 + 1 = 2 channels and 15 + 1 = 16 bits.
            const uint32 rate = (be24 (body + 10) >> 4);
            const uint32 channels = ((body[12] >> 1) & 0x07) + 1;
            const uint32 bits = (((uint32) (body[12] & 0x01) << 4) | (body[13] >> 4)) + 1;
            const uint64 total = ((uint64) (body[13] & 0x0F) << 32) | be32 (body + 14);

            if (rate < 8000 || rate > 192000)
                return "has a sample rate outside 8000..192000 Hz";
            if (channels > 2)
                return "must be mono or stereo";
            if (bits != 16 && bits != 24)
                return "must be 16 or 24-bit";
            if (total == 0)
                return "does not say how long it is (total samples 0)";

            info.channels = (juce::int32) channels;
            info.bits = (juce::int32) bits;
            info.frames = (juce::int64) total;
            info.sampleRate = rate;
            first = false;
        }
        else if (type == 0)
        {
            return "has two stream information blocks";
        }
        else if (type == 1)
        {
            // Padding may stay only if it is all zeros, so it cannot carry hidden content.
            // stripFlac removes padding in any case.
            for (uint64 i = 0; i < length; ++i)
                if (body[i] != 0)
                    return "has a padding block that is not empty";
        }
        else if (type != 3)
        {
            return "carries metadata (a comment, picture or other block): `orvek build` strips it, or save the sound without metadata";
        }

        pos += 4 + length;
        if ((header & 0x80) != 0)
            break;
    }

    // A frame starts with 0xFF and then 0xF8 for fixed or 0xF9 for variable block size. Only these
    // two bytes are examined; the audio itself is not decoded.
    if (size - pos < 2 || d[pos] != 0xFF || (d[pos + 1] != 0xF8 && d[pos + 1] != 0xF9))
        return "has no audio frames after its metadata";

    info.format = "flac";
    return {};
}

String PackageAssets::checkPng (const uint8* d, uint64 size, Info& info)
{
    static const uint8 signature[] = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
    // 45 bytes are the signature (8), the header chunk (12 + 13) and an empty end chunk (12).
    if (size < 45 || std::memcmp (d, signature, 8) != 0)
        return "is not a PNG file";

    static const char* const allowed[] = { "PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "pHYs",
                                           "bKGD", "sBIT", "tIME", "acTL", "fcTL", "fdAT", "cICP" };
    bool seenHeader = false, seenData = false, seenEnd = false;

    for (uint64 pos = 8; pos < size;)
    {
        // Tested at the start of the next round, so IEND passes only when it is the very last
        // thing in the file.
        if (seenEnd)
            return "has bytes after its end";
        if (size - pos < 12)
            return "is truncated";
        const uint64 length = be32 (d + pos);
        // PNG limits a chunk length to 31 bits. The second test keeps the body and the checksum
        // behind it inside the file, which the checksum step relies on.
        if (length >= 0x80000000u || length > size - pos - 12)
            return "is truncated";

        const uint8* type = d + pos + 4;
        const uint8* body = type + 4;
        // The checksum covers the type and the body but not the length field, hence 4 + length
        // bytes starting at type.
        const auto crc = (uint32) crc32 (0, type, (uInt) (4 + length));
        if (crc != be32 (body + length))
            return "has a damaged chunk (checksum)";

        if (! seenHeader)
        {
            if (! isTag (type, "IHDR") || length != 13)
                return "does not start with its header";
            seenHeader = true;
            // A width or height of 2^31 or more turns negative in the cast, and checkPictureSize
            // then refuses it as smaller than 1.
            auto r = checkPictureSize (info, (juce::int32) be32 (body), (juce::int32) be32 (body + 4));
            if (r.isNotEmpty())
                return r;
        }
        else if (isTag (type, "IHDR"))
        {
            return "has two headers";
        }
        else if (isTag (type, "IDAT"))
        {
            seenData = true;
        }
        else if (isTag (type, "IEND"))
        {
            seenEnd = true;
        }
        else if (isPngMetadata (type))
        {
            // The type can be shown unfiltered because it is one of four known tags; the unknown
            // chunk below goes through plainTag instead.
            return "carries metadata (" + String::createStringFromData (type, 4) + "): " + metadataInPicture;
        }
        else if (std::none_of (std::begin (allowed), std::end (allowed), [type] (const char* t) { return isTag (type, t); }))
        {
            return "has a chunk that is not allowed (" + plainTag (type, true) + ")";
        }

        pos += 12 + length;
    }

    if (! seenData || ! seenEnd)
        return "is truncated (no image data or no end)";

    info.format = "png";
    return {};
}

String PackageAssets::checkJpeg (const uint8* d, uint64 size, Info& info)
{
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return "is not a JPEG file";

    bool seenFrame = false;
    uint64 pos = 2;
    for (;;)
    {
        // At least two bytes remain whenever the loop gets here: the size test above ensures it
        // for the first round, the test at the loop's end for later ones.
        if (d[pos] != 0xFF)
            return "is damaged (a segment does not start where it should)";

        const uint8 m = d[pos + 1];
        // These markers have no length field, so they cannot be stepped over as segments. Restart
        // markers (0xD0 to 0xD7) belong inside coded data, where the scan below skips them.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8))
            return "is damaged (an unexpected marker)";

        // The only way to be accepted: the end marker must be the file's last two bytes and a
        // frame header must have come before it.
        if (m == 0xD9)
        {
            if (pos + 2 != size)
                return "has bytes after its end";
            if (! seenFrame)
                return "has no frame header";
            info.format = "jpeg";
            return {};
        }

        // A marker may be preceded by extra 0xFF bytes, so this moves on by one and looks again.
        if (m == 0xFF)
        {
            pos += 1;
        }
        else
        {
            if (size - pos < 4)
                return "is truncated";
            const uint64 length = be16 (d + pos + 2);
            // The length includes its own two bytes, so less than 2 is impossible. The segment
            // ends at pos + 2 + length.
            if (length < 2 || length > size - pos - 2)
                return "is truncated";

            // 0xC4, 0xC8 and 0xCC lie in the same range but are not frame headers: the first and
            // last define coding tables, and 0xC8 is reserved and refused below.
            const bool frame = (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7)
                               || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
            if (isJpegMetadataMarker (m))
                return "carries metadata (EXIF, XMP or a comment): " + metadataInPicture;

            if (frame)
            {
                if (length < 8)
                    return "has a broken frame header";
                if (seenFrame)
                    return "has two frame headers";
                seenFrame = true;
                // JPEG stores the height before the width, so the width is read from the later
                // offset. A length of at least 8 makes both readable.
                auto r = checkPictureSize (info, (juce::int32) be16 (d + pos + 7), (juce::int32) be16 (d + pos + 5));
                if (r.isNotEmpty())
                    return r;
            }
            else if (! (m == 0xE0 || m == 0xE2 || m == 0xEE || m == 0xC4 || m == 0xCC || m == 0xDB
                        || m == 0xDD || m == 0xDA))
            {
                return "has a segment that is not allowed";
            }

            pos += 2 + length;

            if (m == 0xDA)
            {
                // Skips the coded data up to the next real marker (not a stuffed byte or a restart).
                bool found = false;
                // Inside coded data, 0xFF 0x00 stands for a plain 0xFF byte. After the scan stops,
                // the outer loop checks the marker found, so later scans and the segments between
                // them follow the same rules as the first.
                for (; pos + 1 < size; ++pos)
                {
                    const uint8 next = d[pos + 1];
                    if (d[pos] == 0xFF && next != 0x00 && ! (next >= 0xD0 && next <= 0xD7))
                    {
                        found = true;
                        break;
                    }
                }
                if (! found)
                    return "is truncated (no end marker)";
            }
        }

        if (pos > size || size - pos < 2)
            return "is truncated";
    }
}

String PackageAssets::checkWebp (const uint8* d, uint64 size, Info& info)
{
    if (size < 20 || ! isTag (d, "RIFF") || ! isTag (d + 8, "WEBP"))
        return "is not a WebP file";
    if ((uint64) le32 (d + 4) + 8 != size)
        return "is truncated or has bytes after its end";

    static const char* const allowed[] = { "VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF", "ICCP" };
    bool first = true;

    for (uint64 pos = 12; pos < size;)
    {
        if (size - pos < 8)
            return "is truncated";
        const uint8* id = d + pos;
        const uint64 s = le32 (id + 4);
        // Counts the pad byte as well, so an odd last chunk must have one here, whereas checkWav
        // lets it be absent.
        if (s + (s & 1) > size - pos - 8)
            return "is truncated";
        const uint8* body = id + 8;

        if (isTag (id, "EXIF") || isTag (id, "XMP "))
            return "carries metadata (EXIF / XMP): " + metadataInPicture;
        if (std::none_of (std::begin (allowed), std::end (allowed), [id] (const char* t) { return isTag (id, t); }))
            return "has a chunk that is not allowed";

        // The picture size is taken from the first chunk only, and that chunk must be one of the
        // three kinds that state it.
        if (first)
        {
            first = false;
            juce::int32 width = 0, height = 0;
            if (isTag (id, "VP8 "))
            {
                if (s < 10 || body[3] != 0x9D || body[4] != 0x01 || body[5] != 0x2A)
                    return "has a broken VP8 header";
                // Each 16-bit field holds 14 bits of size and 2 bits of scaling, which the mask
                // removes. The size is stored as it is, not minus one as in the other two kinds.
                width = (juce::int32) (le16 (body + 6) & 0x3FFF);
                height = (juce::int32) (le16 (body + 8) & 0x3FFF);
            }
            else if (isTag (id, "VP8L"))
            {
                if (s < 5 || body[0] != 0x2F)
                    return "has a broken VP8L header";
                // Width and height, each minus one, sit next to each other in 14 bits: for 640 x
                // 480 the low bits hold 639 and the next 14 hold 479.
                const uint32 b = le32 (body + 1);
                width = (juce::int32) (b & 0x3FFF) + 1;
                height = (juce::int32) ((b >> 14) & 0x3FFF) + 1;
            }
            else if (isTag (id, "VP8X"))
            {
                if (s != 10)
                    return "has a broken VP8X header";
                // The canvas size is stored as two 24-bit numbers, each minus one, so a stored 639
                // means 640.
                width = (juce::int32) le24 (body + 4) + 1;
                height = (juce::int32) le24 (body + 7) + 1;
            }
            else
            {
                return "does not start with an image chunk";
            }

            auto r = checkPictureSize (info, width, height);
            if (r.isNotEmpty())
                return r;
        }

        pos += 8 + s + (s & 1);
    }

    info.format = "webp";
    return {};
}

String PackageAssets::checkWoff2 (const uint8* d, uint64 size, Info& info)
{
    // 48 bytes is the length of the fixed WOFF2 header. Only that header is examined; the font
    // tables are not decompressed.
    if (size < 48 || ! isTag (d, "wOF2"))
        return "is not a WOFF2 font";

    const uint32 flavour = be32 (d + 4);
    if (flavour != 0x00010000 && ! isTag (d + 4, "OTTO") && ! isTag (d + 4, "true") && ! isTag (d + 4, "ttcf"))
        return "has an unknown font flavour";
    if (be32 (d + 8) != size)
        return "is truncated or has bytes after its end";
    const uint32 tables = be16 (d + 12);
    if (tables < 1 || tables > 256)
        return "has a bad table count";
    if (be16 (d + 14) != 0)
        return "has a non-zero reserved field";
    // 67108864 is 64 * 1024 * 1024. This is the size the header claims, tested before anything is
    // unpacked.
    if (be32 (d + 16) > 67108864)
        return "claims a decompressed size over 64 MB";
    // The sum is made in 64 bits so that a claimed size near 2^32 cannot wrap and slip under the
    // file size.
    if ((uint64) be32 (d + 20) + 48 > size)
        return "claims more compressed data than it has";
    // Offset, packed length and original length must all be zero, which is how a font says it has
    // no such block. The private block below has just an offset and a length.
    if (be32 (d + 28) != 0 || be32 (d + 32) != 0 || be32 (d + 36) != 0)
        return "carries an extended metadata block (not allowed)";
    if (be32 (d + 40) != 0 || be32 (d + 44) != 0)
        return "carries a private data block (not allowed)";

    info.format = "woff2";
    return {};
}

String PackageAssets::checkPictureSize (Info& info, juce::int32 width, juce::int32 height)
{
    // Stored before the limits are tested, so Info holds the size even when the picture is
    // refused.
    info.width = width;
    info.height = height;
    if (width < 1 || height < 1)
        return "has no picture size";
    // Both limits apply: 4096 x 4096 is exactly 16777216 pixels and passes, while 8192 x 8192
    // keeps to the side limit but has too many pixels. The product is made in 64 bits because the
    // sides come straight from the file.
    if (width > 8192 || height > 8192 || (juce::int64) width * height > 16777216)
        return "is " + String (width) + " x " + String (height) + " pixels (at most 8192 on a side and 16.7 million pixels)";
    return {};
}

//==============================================================================
juce::MemoryBlock stripAssetMetadata (const String& name, const juce::MemoryBlock& bytes)
{
    const auto* d = static_cast<const uint8*> (bytes.getData());
    const uint64 size = bytes.getSize();
    const auto ext = name.containsChar ('.') ? extensionOf (name) : String();

    // In every branch the size is tested before a byte is read, since an empty block may have no
    // data pointer. A failed walk returns the input unchanged, so the result has to go through
    // checkAsset to know whether it is acceptable.
    if (ext == "png" && size > 8)
    {
        juce::MemoryOutputStream out;
        return stripPng (d, size, out) ? out.getMemoryBlock() : bytes;
    }
    if ((ext == "jpg" || ext == "jpeg") && size > 4 && d[0] == 0xFF && d[1] == 0xD8)
    {
        juce::MemoryOutputStream out;
        return stripJpeg (d, size, out) ? out.getMemoryBlock() : bytes;
    }

    juce::MemoryBlock result;
    if (ext == "wav" && size > 12 && isTag (d, "RIFF") && isTag (d + 8, "WAVE"))
        return stripWav (d, size, result) ? result : bytes;
    if (ext == "flac" && size > 42 && isTag (d, "fLaC"))
        return stripFlac (d, size, result) ? result : bytes;
    if (ext == "webp" && size > 12 && isTag (d, "RIFF") && isTag (d + 8, "WEBP"))
        return stripWebp (d, size, result) ? result : bytes;
    // Reached by fonts, unknown extensions and files whose header or size does not fit their
    // extension. Font metadata is thus not removed, and checkWoff2 refuses it.
    return bytes;
}
