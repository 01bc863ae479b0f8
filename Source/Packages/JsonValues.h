#pragma once

#include <juce_core/juce_core.h>

// How the package parsers read the values of parsed JSON. Safe on any thread.
namespace JsonValues
{
    /** A key that is absent or explicitly null. */
    inline bool isMissing (const juce::var& v) { return v.isVoid() || v.isUndefined(); }

    /** An integer, a 64-bit integer or a double (booleans and strings are not numbers). */
    inline bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

    /** The JSON boolean true (not a number or a text). */
    inline bool isTrue (const juce::var& v) { return v.isBool() && (bool) v; }
}

namespace JsonValues
{
    /** A value read as a number the way juce::var converts it (texts by their leading number). */
    inline double asDouble (const juce::var& v)
    {
        return v.isString() ? v.toString().getDoubleValue() : (double) v;
    }

    /** A value read as int the way juce::var converts it, except that a number outside the int range
        (or not finite) becomes INT_MIN instead of an undefined conversion. */
    inline int asInt (const juce::var& v)
    {
        if (v.isInt() || v.isBool() || isMissing (v))
            return (int) v;
        const double d = v.isInt64() ? (double) (juce::int64) v : asDouble (v);
        if (! std::isfinite (d) || d < (double) std::numeric_limits<int>::min() || d >= 2147483648.0)
            return std::numeric_limits<int>::min();
        return (int) d;
    }

    /** A number stored as float: beyond the float range it becomes an infinity. */
    inline float asFloat (double d)
    {
        if (d > (double) std::numeric_limits<float>::max())  return std::numeric_limits<float>::infinity();
        if (d < -(double) std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
        return (float) d;
    }
}

namespace JsonValues
{
    /** A JSON object (juce::var also calls an array an object). */
    inline bool isObject (const juce::var& v) { return v.getDynamicObject() != nullptr; }
}

#include "Foundation/OutsideJson.h"

namespace JsonValues
{
    /** Outside text parsed the one checked way (OutsideJson::parse). */
    inline bool parseOutsideText (const juce::String& text, juce::var& result) { return OutsideJson::parse (text, result); }
}
