/*
 * Turns the names of a draft project's files and folders into names for a snapshot and back, and
 * judges which names and asset paths may travel. A plain name passes unchanged; another gets a
 * prefix, has its body escaped byte by byte in UTF-8 and keeps its extension readable, so that
 * tests by file kind still work on the stored form. decodeStoredName undoes this and then encodes
 * the result again, so that only the one stored form of a name is accepted. A refusal is an empty
 * text or false, and no state is kept.
 */
#include "Drafts/SnapshotNames.h"
#include "Packages/PackageAssets.h"

namespace
{
    constexpr int maxStoredNameLength = 63;
    // Counts the dot, so ".orvek" with its 6 characters just fits.
    constexpr int maxExtensionLength = 6;
    constexpr int maxDecodedBytes = 200;
    const juce::String escapedPrefix = "enc-";

    bool isAsciiLetterOrDigit (juce::juce_wchar c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    bool isStoredNameCharacter (juce::juce_wchar c)
    {
        return isAsciiLetterOrDigit (c) || c == ' ' || c == '.' || c == '_' || c == '-';
    }

    bool endsInSpaceOrDot (const juce::String& part)
    {
        return part.endsWithChar (' ') || part.endsWithChar ('.');
    }

    /** The extension of a file name as stored names see it: from the last "." on, the whole name
        when it has none; empty for a folder. */
    juce::String extensionOf (const juce::String& name, bool isFile)
    {
        if (! isFile)
            return {};
        const int dot = name.lastIndexOfChar ('.');
        return dot < 0 ? name : name.substring (dot);
    }

    // The loop starts at 1 because character 0 is the dot when the name has one. Only small
    // letters pass: ".cpp" does, ".CPP" and ".mp3" do not; a folder's empty extension does.
    bool isStorableExtension (const juce::String& extension)
    {
        if (extension.length() > maxExtensionLength)
            return false;
        for (int i = 1; i < extension.length(); ++i)
            if (extension[i] < 'a' || extension[i] > 'z')
                return false;
        return true;
    }

    // "_" is not kept because it introduces an escape, nor "." because only the extension may hold
    // one. A space as the last byte is escaped too: without that, a folder's stored name would end
    // in a space, which isPlainStoredName refuses.
    bool keepsByte (uint8_t b, bool isLast)
    {
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-'
            || (b == ' ' && ! isLast);
    }

    int upperHexValue (juce::juce_wchar c)
    {
        if (c >= '0' && c <= '9') return (int) (c - '0');
        if (c >= 'A' && c <= 'F') return (int) (c - 'A') + 10;
        return -1;
    }

    bool isSafeDecodedName (const juce::String& name)
    {
        if (name.startsWithChar ('.') || name == ".." || name != name.trim())
            return false;
        for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;
            if (c < 32 || c == 127 || c == '/' || c == ':' || c == '\\')
                return false;
        }
        return true;
    }
}

bool isReservedDeviceName (const juce::String& name)
{
    // Judged by the part before the first ".": "CON.tar.cpp" gives "con" and is refused,
    // "console.cpp" is not.
    const auto stem = name.upToFirstOccurrenceOf (".", false, false).toLowerCase();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    return stem.length() == 4 && (stem.startsWith ("com") || stem.startsWith ("lpt"))
        && stem[3] >= '1' && stem[3] <= '9';
}

bool isPlainStoredName (const juce::String& name)
{
    if (name.isEmpty() || name.length() > maxStoredNameLength || ! isAsciiLetterOrDigit (name[0]))
        return false;
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isStoredNameCharacter (*p))
            return false;
    return ! name.contains ("..") && ! endsInSpaceOrDot (name) && ! isReservedDeviceName (name);
}

bool isProjectFileKind (const juce::String& name)
{
    return name == "manifest.json" || name == "dsp.cpp" || name == "ui.html" || name == "status.json"
        || name.endsWith (".cpp") || name.endsWith (".h") || name.endsWith (".orvek");
}

bool isStorableProjectFileName (const juce::String& name)
{
    return isPlainStoredName (name) && ! name.equalsIgnoreCase ("original.orvek") && isProjectFileKind (name);
}

bool isPackageFileName (const juce::String& name)
{
    return name.endsWith (".orvek");
}

bool isStorableAssetPath (const juce::String& path)
{
    if (! PackageAssets::isValidName (path) || PackageAssets::kindOf (path) == AssetKind::none)
        return false;
    for (const auto& part : juce::StringArray::fromTokens (path, "/", ""))
        if (endsInSpaceOrDot (part) || isReservedDeviceName (part))
            return false;
    return true;
}

juce::String encodeStoredName (const juce::String& name, bool isFile)
{
    if (name.isEmpty())
        return {};
    if (isPlainStoredName (name) && ! name.startsWith (escapedPrefix))
        return name;

    const auto extension = extensionOf (name, isFile);
    if (isFile && ! isStorableExtension (extension))
        return {};

    const auto body = name.dropLastCharacters (extension.length());
    const auto bytes = body.toStdString();
    juce::String escaped;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // For "My (v2).cpp" the body "My (v2)" becomes "My _28v2_29" and the stored name "enc-My
        // _28v2_29.cpp". A character outside ASCII gives one escape for each of its UTF-8 bytes,
        // so é turns into "_C3_A9".
        const auto b = (uint8_t) bytes[i];
        if (keepsByte (b, i + 1 == bytes.size()))
            escaped << juce::String::charToString ((juce::juce_wchar) b);
        else
            escaped << "_" << juce::String::toHexString ((int) b).paddedLeft ('0', 2).toUpperCase();
    }

    const auto stored = escapedPrefix + escaped + extension;
    // An escape takes three characters for one byte: a folder name of 20 escaped bytes would need
    // 4 + 60 = 64 characters and is refused, while 19 fit.
    if (stored.length() > maxStoredNameLength || ! isPlainStoredName (stored))
        return {};
    return stored;
}

juce::String decodeStoredName (const juce::String& stored, bool isFile)
{
    if (! isPlainStoredName (stored))
        return {};
    if (! stored.startsWith (escapedPrefix))
        return stored;

    const auto extension = extensionOf (stored, isFile);
    const int bodyEnd = stored.length() - extension.length();
    if (bodyEnd < escapedPrefix.length())
        return {};
    const auto body = stored.substring (escapedPrefix.length(), bodyEnd);

    juce::MemoryBlock bytes;
    for (int i = 0; i < body.length(); ++i)
    {
        const auto c = body[i];
        if (c != '_')
        {
            const auto b = (uint8_t) c;  // plain stored names are ASCII
            bytes.append (&b, 1);
            continue;
        }
        // Both digits must lie inside the body; in "enc-ab_4.cpp" the second is missing, and the
        // name is refused.
        const int high = i + 2 < body.length() ? upperHexValue (body[i + 1]) : -1;
        const int low = i + 2 < body.length() ? upperHexValue (body[i + 2]) : -1;
        if (high < 0 || low < 0)
            return {};
        const auto b = (uint8_t) (high * 16 + low);
        bytes.append (&b, 1);
        i += 2;
    }

    if (bytes.getSize() < 1 || bytes.getSize() > (size_t) maxDecodedBytes
        || ! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()))
        return {};

    const auto name = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()) + extension;
    // The second test refuses needless escaping: "enc-abc.cpp" decodes to "abc.cpp", which is
    // plain and encodes to itself. Without it two stored names could lead to one file.
    if (! isSafeDecodedName (name) || encodeStoredName (name, isFile) != stored)
        return {};
    return name;
}
