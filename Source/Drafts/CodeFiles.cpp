/*
 * Lists and reads the source files of a draft's plug-in straight from disk, with nothing
 * remembered between calls. The folder is settled first, its entries are filtered by name and by
 * file facts, and what is left is sorted and cut to the limit. A read begins with a fresh listing,
 * then repeats the file checks on the opened handle, because the file can change between the two.
 * Refusals come back as text, and an empty string means success.
 */
#include "Drafts/CodeFiles.h"

#include "Drafts/DraftAssets.h"
#include "Drafts/Sessions.h"
#include "Foundation/FileUtil.h"
#include "Packages/ByteReading.h"

#include <algorithm>
#include <cstring>

namespace CodeFiles
{
const char* const notInCode = "That file is not in this plugin's code";
const char* const tooLarge = "too large to show here";
const char* const notText = "This file is not text";

namespace
{
bool isNameChar (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '_' || c == '-';
}

// The value 1 covers the other .cpp and .h names, so synth.h falls after dsp.cpp (0) and before
// manifest.json (2).
int rankOf (const juce::String& name)
{
    if (name == "dsp.cpp")
        return 0;
    if (name == "manifest.json")
        return 2;
    if (name == "ui.html")
        return 3;
    return 1;
}

bool isPlainSessionFolder (const juce::File& sessionFolder)
{
    return Sessions::isSessionFolder (sessionFolder) && sessionFolder.isDirectory() && ! FileUtil::isLink (sessionFolder);
}

// The real path lies directly inside the parent's real path (no further separator).
bool directlyInside (const juce::String& real, const juce::String& parentReal)
{
    const auto start = parentReal + "/";
    return real.startsWith (start) && ! real.substring (start.length()).containsChar ('/');
}

bool isSingleRegular (const FileStat& stat)
{
    // A hard link shows no foreign real path, so the link count is what reveals that the same
    // content has another name elsewhere.
    return stat.regular && ! stat.link && stat.links == 1;
}
}

bool isAllowedName (const juce::String& name)
{
    const int n = name.length();
    if (n < 1 || n > 63 || ! name.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ._-"))
        return false;
    const auto first = name[0];
    if (! isNameChar (first) || first == ' ' || first == '.' || first == '_' || first == '-')
        return false;
    if (name.endsWithChar (' ') || name.endsWithChar ('.') || name.contains (".."))
        return false;
    // The comparisons respect case: Main.CPP and UI.html are refused.
    return name == "manifest.json" || name == "ui.html" || (name.endsWith (".cpp") && n > 4) || (name.endsWith (".h") && n > 2);
}

bool comesBefore (const juce::String& a, const juce::String& b)
{
    const int ra = rankOf (a), rb = rankOf (b);
    if (ra != rb)
        return ra < rb;
    // Natural order compares digit runs as numbers, so voice2.h comes before voice10.h; case is
    // ignored.
    return a.compareNatural (b, false) < 0;
}

juce::File folder (const juce::File& sessionFolder)
{
    if (! isPlainSessionFolder (sessionFolder))
        return {};
    const auto src = DraftAssets::pluginFolder (sessionFolder);
    if (src == juce::File() || FileUtil::isLink (src) || ! src.isDirectory())
        return {};
    const auto sessionReal = FileUtil::realPath (sessionFolder);
    const auto srcReal = FileUtil::realPath (src);
    if (sessionReal.isEmpty() || srcReal.isEmpty())
        return {};
    // Equality covers a manifest in the session folder itself. The path is returned as found, not
    // resolved, so callers that compare real paths must resolve it again.
    return srcReal == sessionReal || directlyInside (srcReal, sessionReal) ? src : juce::File();
}

std::vector<CodeFile> list (const juce::File& sessionFolder)
{
    std::vector<CodeFile> out;
    const auto src = folder (sessionFolder);
    if (src == juce::File())
        return out;
    const auto srcReal = FileUtil::realPath (src);
    std::vector<FolderEntry> entries;
    if (srcReal.isEmpty() || ! Platform::readFolder (src.getFullPathName().toRawUTF8(), entries))
        return out;
    for (const auto& entry : entries)
    {
        // Names are checked as bytes first: allowed names are plain ASCII.
        if (entry.name.empty() || entry.name.size() > 63
            || ! std::all_of (entry.name.begin(), entry.name.end(), [] (char c) { return c > 0 && isNameChar ((juce::juce_wchar) c); }))
            continue;
        const auto name = juce::String (entry.name.c_str());
        if (! isAllowedName (name))
            continue;
        const auto file = src.getChildFile (name);
        FileStat stat;
        if (FileUtil::isLink (file) || ! FileUtil::statPath (file, stat) || ! isSingleRegular (stat))
            continue;
        // An unresolvable file has an empty real path, which fails this test too.
        if (! directlyInside (FileUtil::realPath (file), srcReal))
            continue;
        CodeFile code;
        code.name = name;
        code.size = (juce::int64) stat.size;
        // Nanoseconds to milliseconds: 1500000000 becomes 1500.
        code.mtime = stat.lastWrite / 1000000;
        code.big = code.size > maxTextBytes;
        out.push_back (code);
    }
    // Sorting has to come before the cut, so that which files stay depends on their names and not
    // on the order the folder returns them in.
    std::sort (out.begin(), out.end(), [] (const CodeFile& a, const CodeFile& b) { return comesBefore (a.name, b.name); });
    if ((int) out.size() > maxFiles)
        out.resize ((size_t) maxFiles);
    return out;
}

juce::String read (const juce::File& sessionFolder, const juce::String& name, juce::String& text, CodeFile& entry)
{
    text.clear();
    const auto files = list (sessionFolder);
    // The wanted name is compared with listed names before any path is built from it, so a name
    // such as ../x.cpp ends here.
    const auto found = std::find_if (files.begin(), files.end(), [&] (const CodeFile& f) { return f.name == name; });
    if (found == files.end())
        return notInCode;
    // Filled before the size test so that a tooLarge refusal still carries the file's name and
    // size.
    entry = *found;
    if (entry.big)
        return tooLarge;

    FileUtil::Handle handle;
    FileStat stat;
    if (! FileUtil::openForRead (handle, folder (sessionFolder).getChildFile (name)) || ! FileUtil::statHandle (handle, stat) || ! isSingleRegular (stat))
        return notInCode;
    // Tested again because the file may have grown since it was listed.
    if ((juce::int64) stat.size > maxTextBytes)
        return tooLarge;

    // One byte more than the limit: a file that grows during the read shows up as 524289 bytes and
    // is refused instead of being cut short unnoticed.
    juce::HeapBlock<char> buffer ((size_t) maxTextBytes + 1);
    juce::int64 got = 0;
    while (got < maxTextBytes + 1)
    {
        const auto n = FileUtil::readHandle (handle, buffer.get() + got, maxTextBytes + 1 - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got > maxTextBytes)
        return tooLarge;
    // A zero byte is valid UTF-8, so it needs its own test.
    if (std::memchr (buffer.get(), 0, (size_t) got) != nullptr || ! ByteReading::isUtf8 (buffer.get(), (size_t) got))
        return notText;

    text = juce::String::fromUTF8 (buffer.get(), (int) got);
    // Size and time now describe the text handed back, not the earlier listing.
    entry.size = got;
    entry.mtime = stat.lastWrite / 1000000;
    return {};
}
}
