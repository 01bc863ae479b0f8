/*
 * Turns outside UTF-8 and UTF-16 bytes into text that is well formed whatever came in. Characters
 * are gathered as 32-bit code points with a closing zero, from which the String is built, and
 * broken input becomes U+FFFD; isUtf8 uses the same sequence decoder but only answers yes or no.
 */
#include "Packages/ByteReading.h"

namespace
{
    /** Decodes the sequence at p (at most left bytes); answers its length, or 0 when it is broken. */
    int decodeOne (const juce::uint8* p, size_t left, juce::juce_wchar& out)
    {
        const juce::uint8 b = p[0];
        int length = 0;
        juce::uint32 cp = 0, min = 0;
        // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so none
        // of them starts a sequence.
        if (b >= 0xC2 && b <= 0xDF)      { length = 2; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { length = 3; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { length = 4; cp = b & 0x07; min = 0x10000; }
        else return 0;

        if ((size_t) length > left)
            return 0;
        for (int i = 1; i < length; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // E0 80 80 gives 0, below the 0x800 a three-byte form must reach; E2 82 AC gives 0x20AC
        // and passes.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        out = (juce::juce_wchar) cp;
        return length;
    }
}

juce::String ByteReading::utf8Text (const void* data, size_t size)
{
    const auto* p = static_cast<const juce::uint8*> (data);
    std::vector<juce::juce_wchar> out;
    out.reserve (size + 1);

    for (size_t i = 0; i < size && p[i] != 0;)
    {
        if (p[i] < 0x80)
        {
            out.push_back ((juce::juce_wchar) p[i++]);
            continue;
        }
        juce::juce_wchar c = 0;
        const int length = decodeOne (p + i, size - i, c);
        out.push_back (length > 0 ? c : (juce::juce_wchar) 0xFFFD);
        // A broken sequence costs one byte, so what follows is read afresh: E2 82 41 gives U+FFFD
        // twice, then A.
        i += length > 0 ? (size_t) length : 1;
    }

    // CharPointer_UTF32 carries no length and reads up to this zero.
    out.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (out.data()));
}

bool ByteReading::isUtf8 (const void* data, size_t size)
{
    const auto* p = static_cast<const juce::uint8*> (data);
    for (size_t i = 0; i < size;)
    {
        juce::juce_wchar c = 0;
        const int length = p[i] < 0x80 ? 1 : decodeOne (p + i, size - i, c);
        if (length == 0)
            return false;
        i += (size_t) length;
    }
    return true;
}

juce::String ByteReading::utf16Text (const void* data, size_t size, bool bigEndian)
{
    const auto* p = static_cast<const juce::uint8*> (data);
    const size_t units = size / 2;
    auto unitAt = [&] (size_t i) { return bigEndian ? be16 (p + 2 * i) : le16 (p + 2 * i); };

    std::vector<juce::juce_wchar> out;
    out.reserve (units + 1);
    for (size_t i = 0; i < units && unitAt (i) != 0; ++i)
    {
        const juce::uint32 unit = unitAt (i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units && unitAt (i + 1) >= 0xDC00 && unitAt (i + 1) <= 0xDFFF)
        {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            out.push_back ((juce::juce_wchar) (0x10000 + ((unit - 0xD800) << 10) + (unitAt (i + 1) - 0xDC00)));
            ++i;
        }
        else
            out.push_back (high || low ? (juce::juce_wchar) 0xFFFD : (juce::juce_wchar) unit);
    }

    out.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (out.data()));
}
