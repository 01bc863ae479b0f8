/*
 * Reads and writes small record files whole, on top of FileUtil. Reading opens the file once and
 * takes size, type and content from that same descriptor, then hands the bytes to OutsideJson.
 * Both writers end in writeFileReplacing, so a reader does not meet a half-written record.
 */
#include "Foundation/JsonFiles.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"

namespace JsonFiles
{
bool readFile (const juce::File& file, int64_t maxBytes, juce::MemoryBlock& out)
{
    out.reset();
    FileUtil::Handle handle;
    FileStat stat;
    if (! FileUtil::openForRead (handle, file) || ! FileUtil::statHandle (handle, stat) || ! stat.regular
        || stat.size > static_cast<uint64_t> (maxBytes))
        return false;

    out.setSize (static_cast<size_t> (stat.size));
    int64_t done = 0;
    while (done < static_cast<int64_t> (stat.size))
    {
        const auto n = FileUtil::readHandle (handle, static_cast<char*> (out.getData()) + done,
                                             static_cast<int64_t> (stat.size) - done);
        // A count of 0 before the expected size means that the file shrank meanwhile; it is
        // refused rather than returned in part.
        if (n <= 0)
        {
            out.reset();
            return false;
        }
        done += n;
    }
    // A file that grew since the stat is read only as far as it was then; one that grew past the
    // limit is refused.
    char extra;
    // With maxBytes 100, a file measured at 100 bytes that now yields one more is refused.
    if (FileUtil::readHandle (handle, &extra, 1) > 0 && static_cast<int64_t> (stat.size) + 1 > maxBytes)
    {
        out.reset();
        return false;
    }
    return true;
}

juce::var readJson (const juce::File& file, int64_t maxBytes)
{
    juce::MemoryBlock bytes;
    if (! readFile (file, maxBytes, bytes))
        return {};
    return OutsideJson::parse (bytes);
}

juce::var readObject (const juce::File& file, int64_t maxBytes)
{
    auto value = readJson (file, maxBytes);
    return (value.getDynamicObject() != nullptr && ! value.isArray()) ? value : juce::var();
}

bool writeJsonFile (const juce::File& file, const juce::var& value)
{
    return writeTextFile (file, juce::JSON::toString (value, true) + "\r\n");
}

bool writeTextFile (const juce::File& file, const juce::String& text)
{
    // The byte count leaves out the terminating zero, so none lands in the file.
    return FileUtil::writeFileReplacing (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
}
}
