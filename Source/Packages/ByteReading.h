#pragma once

#include <juce_core/juce_core.h>

// Unaligned little- and big-endian reads from a byte buffer, shared by the zip and asset parsers,
// and the decoding of outside text. The caller has checked that the bytes lie inside the buffer.
// Safe on any thread; the reads also on the audio thread.
namespace ByteReading
{
    inline juce::uint32 le16 (const juce::uint8* p) noexcept { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8); }
    inline juce::uint32 le24 (const juce::uint8* p) noexcept { return le16 (p) | ((juce::uint32) p[2] << 16); }
    inline juce::uint32 le32 (const juce::uint8* p) noexcept { return le24 (p) | ((juce::uint32) p[3] << 24); }
    inline juce::uint32 be16 (const juce::uint8* p) noexcept { return ((juce::uint32) p[0] << 8) | (juce::uint32) p[1]; }
    inline juce::uint32 be24 (const juce::uint8* p) noexcept { return ((juce::uint32) p[0] << 16) | be16 (p + 1); }
    inline juce::uint32 be32 (const juce::uint8* p) noexcept { return ((juce::uint32) p[0] << 24) | be24 (p + 1); }

    /** True when the four bytes at p spell tag (a four-character text such as "RIFF"). */
    inline bool isTag (const juce::uint8* p, const char* tag) noexcept { return std::memcmp (p, tag, 4) == 0; }

    inline void putLe32 (juce::MemoryOutputStream& out, juce::uint32 v) { out.writeInt ((int) v); }
    inline void putBe32 (juce::MemoryOutputStream& out, juce::uint32 v) { out.writeIntBigEndian ((int) v); }

    /** Outside bytes as text: UTF-8 decoded strictly, each byte of a broken sequence (cut off,
        overlong, a surrogate, beyond U+10FFFF) becoming U+FFFD, ending at the first zero byte. The
        String then always holds well-formed UTF-8, which JUCE's character stepping relies on. */
    juce::String utf8Text (const void* data, size_t size);

    /** True when all size bytes are well-formed UTF-8 (a zero byte is a character like any other). */
    bool isUtf8 (const void* data, size_t size);

    /** Outside UTF-16 bytes as text, like utf8Text: each surrogate without its partner becomes
        U+FFFD, and the text ends at the first zero unit or a lone last byte. */
    juce::String utf16Text (const void* data, size_t size, bool bigEndian);
}
