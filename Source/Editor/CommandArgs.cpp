/*
 * Turns the loosely typed arguments of a page command into plain C++ values. The readers test the
 * index against the array's size and answer with a neutral value instead of failing, so a handler
 * can read its arguments without checking their count first.
 */
#include "Editor/CommandArgs.h"

#include <cmath>

namespace CommandArgs
{
juce::String text (const Args& args, int i)
{
    return i < args.size() ? args[i].toString() : juce::String();
}

juce::String string (const Args& args, int i, int n)
{
    return i < args.size() && args[i].isString() ? args[i].toString().substring (0, n) : juce::String();
}

juce::String id (const Args& args, int i)
{
    const auto s = string (args, i);
    // Too long or a character outside the set gives an empty text, never a shortened id.
    if (s.isEmpty() || s.length() > 24 || ! s.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_"))
        return {};
    return s;
}

int integer (const Args& args, int i, int d)
{
    if (i >= args.size())
        return d;
    const auto& v = args[i];
    if (v.isDouble())
    {
        const double x = v;
        if (! std::isfinite (x))
            return d;
        // Clamped before the cast, since casting a double outside int's range is undefined: 3.9
        // gives 3, 1e12 gives the largest int.
        return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), x);
    }
    if (v.isInt64())
        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(), (juce::int64) std::numeric_limits<int>::max(), (juce::int64) v);
    if (v.isString())
        return v.toString().trim().getIntValue();
    return (int) v;
}

double number (const Args& args, int i)
{
    if (i >= args.size())
        return -1.0;
    const auto& v = args[i];
    return v.isInt() || v.isInt64() || v.isDouble() ? (double) v : -1.0;
}

bool flag (const Args& args, int i)
{
    return i < args.size() && (bool) args[i];
}

int slot (const Args& args, int i, int slotCount)
{
    if (i >= args.size())
        return -1;
    const auto& v = args[i];
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return -1;
    const double x = v;
    // Range and wholeness are tested on the double, before the cast: with slotCount 4, 3.0 passes,
    // while 2.5 and 4 give -1.
    if (! std::isfinite (x) || x != std::floor (x) || x < 0 || x >= slotCount)
        return -1;
    return (int) x;
}

bool isSha (const juce::String& text)
{
    return text.length() == 64 && text.containsOnly ("0123456789abcdef");
}
}
