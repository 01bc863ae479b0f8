// The Bridge's meters event and its send allowance; the tick's parts are the command families'.
#include "Container/MeterSnapshot.h"
#include "Editor/Bridge.h"
#include "Foundation/OutsideJson.h"

#include <charconv>
#include <cmath>

namespace
{
// The meters event is written straight as JSON text: at 30 Hz per window it is the page's largest
// event, and building it as a var tree costs ten times more.
struct MetersWriter
{
    std::string out;

    void number (double v)
    {
        char text[40];
        // JSON has no form for NaN or infinity, and one such value would make the whole event
        // unreadable, so it is written as 0.
        if (! std::isfinite (v))
            v = 0.0;
        // to_chars gives the shortest digits that read back as the same double, without an
        // exponent, and ignores the locale, so the decimal mark stays a point.
        const auto end = std::to_chars (text, text + sizeof (text), v, std::chars_format::fixed).ptr;
        out.append (text, end);
    }
    // Thousandths as an integer: the digits are written without a floating-point conversion.
    void rounded (double v)
    {
        const double scaled = std::round (v * 1000.0);
        // The bound keeps the cast to long long in range. The negated test also sends NaN to
        // number, which writes 0.
        if (! (std::abs (scaled) < 1e15))
            return number (scaled / 1000.0);
        auto k = (long long) scaled;
        // The sign is written apart because the whole part can be 0 and would lose it: -0.25
        // becomes k = -250, then "-", "0" and ".25".
        if (k < 0)
        {
            out += '-';
            k = -k;
        }
        char text[24];
        out.append (text, std::to_chars (text, text + sizeof (text), k / 1000).ptr);
        if (int frac = (int) (k % 1000); frac != 0)
        {
            char digits[4] = { '.', (char) ('0' + frac / 100), (char) ('0' + frac / 10 % 10), (char) ('0' + frac % 10) };
            int length = 4;
            // Trailing zeros are dropped, so ".250" becomes ".25". The loop stops before the point
            // because frac is not 0.
            while (digits[length - 1] == '0')
                --length;
            out.append (digits, (size_t) length);
        }
    }
    // The comma goes in front of each key but the first, so every object must pass first = true
    // exactly once, for its opening entry.
    void key (const char* name, bool first = false)
    {
        if (! first)
            out += ", ";
        out += '"';
        out += name;
        out += "\": ";
    }
    // count writes only the front of a longer array; stereo uses it to take the first two values
    // as rmsDb.
    template <size_t N>
    void roundedArray (const char* name, const std::array<float, N>& values, size_t count = N, bool first = false)
    {
        key (name, first);
        out += '[';
        for (size_t i = 0; i < count; ++i)
        {
            if (i > 0)
                out += ", ";
            rounded ((double) values[i]);
        }
        out += ']';
    }
    void field (const char* name, float v, bool first = false)
    {
        key (name, first);
        number ((double) v);
    }
    void loudness (const char* name, const std::array<float, 5>& l)
    {
        key (name);
        out += '{';
        field ("momentary", l[0], true);
        field ("shortTerm", l[1]);
        field ("integrated", l[2]);
        field ("momentaryMax", l[3]);
        field ("samplePeakDb", l[4]);
        out += '}';
    }
    void stereo (const char* name, const MeterSnapshot::Stereo& s)
    {
        key (name);
        out += '{';
        roundedArray ("rmsDb", s, 2, true);
        field ("peakDb", s[MeterSnapshot::peak]);
        field ("crestDb", s[MeterSnapshot::crest]);
        field ("correlation", s[MeterSnapshot::correlation]);
        field ("width", s[MeterSnapshot::width]);
        field ("balance", s[MeterSnapshot::balance]);
        field ("midDb", s[MeterSnapshot::midLevel]);
        field ("sideDb", s[MeterSnapshot::sideLevel]);
        out += '}';
    }
};
}

std::string Bridge::metersJson (const MeterSnapshot& m)
{
    MetersWriter w;
    // Room for the whole event up front, so the string need not grow again and again while it is
    // written.
    w.out.reserve (12000);
    w.out += '{';
    w.roundedArray ("inPeak", m.inPeak, 2, true);
    w.roundedArray ("outPeak", m.outPeak);
    w.roundedArray ("scopeIn", m.scopeIn);
    w.roundedArray ("scopeOut", m.scopeOut);
    w.roundedArray ("specIn", m.specIn);
    w.roundedArray ("specOut", m.specOut);
    w.loudness ("loudIn", m.loudIn);
    w.loudness ("loudOut", m.loudOut);
    w.stereo ("stereoIn", m.stereoIn);
    w.stereo ("stereoOut", m.stereoOut);
    w.roundedArray ("widthIn", m.widthIn);
    w.roundedArray ("widthOut", m.widthOut);
    w.roundedArray ("balIn", m.balIn);
    w.roundedArray ("balOut", m.balOut);
    w.roundedArray ("corrIn", m.corrIn);
    w.roundedArray ("corrOut", m.corrOut);
    w.out += '}';
    // w.out is a member, not a local variable, so a plain return would copy the text.
    return std::move (w.out);
}

// Parsing the written text keeps this form and the event on the same names and rounding.
juce::var Bridge::metersObject (const MeterSnapshot& m)
{
    return OutsideJson::parse (juce::String (metersJson (m)));
}

bool Bridge::SendAllowance::take (double nowMs)
{
    // The first call has no earlier time to measure from, so it refills nothing. A clock that
    // steps back adds 0 rather than taking tokens away.
    if (refilled)
        tokens = juce::jmin (3.0, tokens + juce::jmax (0.0, nowMs - lastRefill) / 500.0);
    // The time moves on even when the send is refused; the part of a token earned so far is
    // already kept in tokens.
    lastRefill = nowMs;
    refilled = true;
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

