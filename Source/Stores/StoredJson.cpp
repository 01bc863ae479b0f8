/*
 * Reads numbers and text from stored records, compares records by their JSON and replaces or sets
 * aside stored files. number is the base of numberOf and revision, so a missing or non-numeric
 * value becomes 0 in both, and oneLine gives the text that sameRecords compares. The functions
 * keep no state between calls.
 */
#include "Stores/StoredJson.h"

#include "Foundation/FileUtil.h"

#include <cmath>
#include <limits>

namespace StoredJson
{
    double numberOf (const juce::var& record, const juce::Identifier& key) { return number (record.getProperty (key, {})); }

    juce::String text (const juce::var& record, const juce::Identifier& key) { return record.getProperty (key, {}).toString(); }

    juce::var wholeOrDouble (double n)
    {
        // 9e15 is just below 2^53, up to which a double holds each whole number exactly, so the
        // cast loses nothing. 3.0 becomes the integer 3; 2.5, NaN and infinity stay doubles.
        return n == std::floor (n) && std::abs (n) < 9.0e15 ? juce::var ((juce::int64) n) : juce::var (n);
    }

    double number (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
            return (double) (juce::int64) value;
        if (value.isDouble() && std::isfinite ((double) value))
            return (double) value;
        return 0.0;
    }

    juce::var revision (const juce::var& value, bool hugeIsZero)
    {
        constexpr double top = 1073741824.0;
        // number has already turned NaN and infinity into 0. 3.9 gives 3 and -2 gives 0; 3e9 gives
        // 2^30, or 0 with hugeIsZero.
        const auto n = std::trunc (number (value));
        if (n < 0.0 || (hugeIsZero && n > (double) std::numeric_limits<int>::max()))
            return 0;
        return (int) std::min (n, top);
    }

    juce::String oneLine (const juce::var& value)
    {
        return juce::JSON::toString (value, true, 15);
    }

    bool sameRecords (const juce::Array<juce::var>& before, const juce::Array<juce::var>& after)
    {
        if (before.size() != after.size())
            return false;
        for (int i = 0; i < before.size(); ++i)
        {
            const auto& a = before.getReference (i);
            const auto& b = after.getReference (i);
            if (a.getDynamicObject() != nullptr && a.getDynamicObject() == b.getDynamicObject())
                continue;
            if (oneLine (a) != oneLine (b))
                return false;
        }
        return true;
    }

    bool moveAside (const juce::File& file, const juce::String& stem, const juce::String& suffix)
    {
        const auto aside = file.getSiblingFile (stem + ".bad-" + juce::String (juce::Time::currentTimeMillis()) + suffix);
        // A failed move still counts as done when the path is empty. The link is asked for
        // separately because a dangling link does not count as existing.
        if (! FileUtil::moveFile (file, aside))
            return ! file.exists() && ! FileUtil::isLink (file);
        FileUtil::makeFilePrivate (aside);
        juce::Logger::writeToLog ("orvek: a damaged file was moved aside: " + aside.getFullPathName());
        return true;
    }

    bool writeThrough (const juce::File& target, const juce::File& temporary, const juce::String& text)
    {
        if (temporary.exists() || FileUtil::isLink (temporary))
            temporary.deleteFile();
        const auto utf8 = text.toUTF8();
        // sizeInBytes counts the terminating zero, which must not reach the file.
        if (! FileUtil::writeNewPrivateFile (temporary, utf8.getAddress(), utf8.sizeInBytes() - 1))
            return false;
        if (FileUtil::replaceFile (temporary, target))
            return true;
        temporary.deleteFile();
        return false;
    }
}
