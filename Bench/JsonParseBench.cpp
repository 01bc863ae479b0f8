// Outside JSON into juce::var: our reader (nlohmann's strict parser driven event by event) against
// RapidJSON's strict reader building the same values, and each parser's own document for scale, on a
// real manifest, a 4 MiB service list of plug-ins, a page call, and a page call holding one object of
// 80,000 members (names with spaces and non-ASCII letters).
#include "Foundation/OutsideJson.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

namespace
{
// The path is fixed at compile time, next to the tests' source folder, so the source tree has to
// be in place. A file that cannot be read gives an empty text, which RapidJSON and nlohmann
// refuse.
std::string manifestText()
{
    const auto file = juce::File (ORVEK_TESTS_SOURCE_DIR).getSiblingFile ("Resources/ExamplePackages/AnalogPoly/manifest.json");
    return file.loadFileAsString().toStdString();
}

/** A plug-in list as the service sends it, grown to 4 MiB. */
std::string syncAnswerText()
{
    std::string text = "{\"plugins\":[";
    // The size is tested before each entry, so the last one runs past 4,194,304 bytes and the
    // closing brackets come on top.
    for (int i = 0; text.size() < 4 * 1024 * 1024; ++i)
    {
        // The comma goes in front of each entry but the first, since a strict reader refuses one
        // before the closing bracket.
        if (i > 0)
            text += ",";
        const auto n = std::to_string (i);
        // The hash is one hex digit 64 times over: entry 17 gets 64 ones. The degree sign and the
        // inner quotes stay JSON escapes, so the parsers have to decode them. Entry 100 gets 3
        // stars, 300 people and 1 in people7.
        text += "{\"hash\":\"" + std::string (64, "0123456789abcdef"[i % 16]) + "\",\"publicId\":\"plugin-" + n
                + "\",\"key\":\"someone/plugin-" + n + "\",\"name\":\"Plug-in n\\u00b0 " + n
                + "\",\"author\":\"Some One\",\"handle\":\"someone\",\"type\":\"effect\",\"version\":\"1.2." + n
                + "\",\"tags\":[\"filter\",\"tone\"],\"params\":[{\"name\":\"Cutoff\"},{\"name\":\"Resonance\"},{\"name\":\"Mix\"}]"
                  ",\"summary\":\"A warm filter for any sound, with a gentle \\\"drive\\\".\",\"priceCents\":0,\"stars\":"
                + std::to_string (i % 97) + ",\"starred\":false,\"canStar\":true,\"people\":" + std::to_string (i * 3)
                + ",\"people7\":" + std::to_string (i % 11) + ",\"rating\":4.25}";
    }
    return text + "]}";
}

// A text this short shows mostly what a parse costs before its length matters; it mixes integers,
// a fraction, a boolean and an object inside an array.
std::string pageCallText()
{
    return R"({"s":1,"i":4711,"n":"setParam","a":[0,3,0.734375,{"gesture":true,"source":"knob"}]})";
}

std::string wideCallText()
{
    std::string text = R"({"s":1,"i":1,"n":"heartbeat","a":[{)";
    // The number at the end keeps the names distinct. The accented letter is written as its two
    // raw UTF-8 bytes, unlike the escape in the plug-in list, so it goes through the encoding
    // check. The space after it also ends the hex escape, which would otherwise swallow a
    // following digit.
    for (int i = 0; i < 80000; ++i)
        text += (i > 0 ? ",\"m\xC3\xA9 " : "\"m\xC3\xA9 ") + std::to_string (i) + "\":" + std::to_string (i);
    return text + "}]}";
}

// The first call builds all four texts, and the references stay good until the process ends. The
// index must be 0 to 3, as nothing checks it, and the order here is the one that inputs()
// registers.
const std::string& input (int which)
{
    static const std::string texts[] = { manifestText(), syncAnswerText(), pageCallText(), wideCallText() };
    return texts[which];
}

/** RapidJSON's events into juce::var, as our reader builds them (objects through objectOf). */
struct RapidVarHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidVarHandler>
{
    struct Frame
    {
        bool isArray;
        juce::Array<juce::var> items;
        std::vector<juce::NamedValueSet::NamedValue> members;
    };
    // The containers still open, outermost first. Start events push, end events pop, and isArray
    // decides whether items or members is the list in use.
    std::vector<Frame> frames;
    juce::Identifier pendingKey;
    juce::var result;

    // Scalars and finished containers both come through here. With no container open the value is
    // the root and becomes the result; the true return tells the reader to go on.
    bool add (juce::var v)
    {
        if (frames.empty())
        {
            result = std::move (v);
            return true;
        }
        auto& f = frames.back();
        if (f.isArray)
            f.items.add (std::move (v));
        else
            f.members.push_back ({ pendingKey, std::move (v) });
        return true;
    }
    bool Null() { return add ({}); }
    bool Bool (bool b) { return add (b); }
    bool Int (int i) { return add (i); }
    // RapidJSON reports non-negative integers here and negative ones through Int, so 4711 arrives
    // as unsigned. Up to 2147483647 it becomes an int as a negative number would; 2147483648 needs
    // the 64-bit kind.
    bool Uint (unsigned u) { return add (u <= (unsigned) std::numeric_limits<int>::max() ? juce::var ((int) u) : juce::var ((juce::int64) u)); }
    bool Int64 (int64_t i) { return add ((juce::int64) i); }
    bool Uint64 (uint64_t u) { return add ((juce::int64) u); }
    bool Double (double d) { return add (d); }
    // The length counts bytes, not characters. The text is copied, which it must be, because
    // RapidJSON's buffer is only good during the call.
    bool String (const char* s, rapidjson::SizeType n, bool) { return add (juce::String::fromUTF8 (s, (int) n)); }
    bool Key (const char* s, rapidjson::SizeType n, bool)
    {
        pendingKey = juce::Identifier (juce::String::fromUTF8 (s, (int) n));
        return true;
    }
    // The frame is pushed before the count, so exactly maxDepth open containers pass and one more
    // returns false. That makes the reader stop with an error, which rapidJsonIntoVar reports as
    // refused.
    bool StartObject() { frames.push_back ({ false, {}, {} }); return frames.size() <= (size_t) OutsideJson::maxDepth; }
    bool StartArray() { frames.push_back ({ true, {}, {} }); return frames.size() <= (size_t) OutsideJson::maxDepth; }
    bool EndObject (rapidjson::SizeType)
    {
        // The frame is moved out and popped before add runs, because add writes to the last frame:
        // it must find the enclosing container there, or an empty stack for the root.
        auto f = std::move (frames.back());
        frames.pop_back();
        return add (OutsideJson::objectOf (std::move (f.members)));
    }
    bool EndArray (rapidjson::SizeType)
    {
        auto f = std::move (frames.back());
        frames.pop_back();
        return add (juce::var (std::move (f.items)));
    }
};

// RapidJSON's default flags are already RFC 8259 (no comments, trailing commas, NaN or Infinity);
// it is also asked to check the UTF-8 and that nothing follows the value.
constexpr unsigned rapidStrict = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;

// Called after the timing loop, when the iteration count is final. Bytes per second make inputs of
// very different sizes comparable.
void setBytes (benchmark::State& state, size_t size)
{
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) size);
}

void ourReader (benchmark::State& state)
{
    // Fetched before the loop, so that building the texts on first use is not timed.
    const auto& text = input ((int) state.range (0));
    for (auto _ : state)
    {
        // Made inside the loop, so freeing the values of one parse is part of the measured time,
        // as it is in the other three benchmarks.
        juce::var value;
        if (! OutsideJson::parse (text.data(), text.size(), value))
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (value);
    }
    setBytes (state, text.size());
}

void rapidJsonIntoVar (benchmark::State& state)
{
    const auto& text = input ((int) state.range (0));
    for (auto _ : state)
    {
        // A new handler and reader for each parse, so no frames or buffers carry over from the one
        // before.
        RapidVarHandler handler;
        rapidjson::Reader reader;
        rapidjson::MemoryStream bytes (text.data(), text.size());
        if (reader.Parse<rapidStrict> (bytes, handler).IsError())
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (handler.result);
    }
    setBytes (state, text.size());
}

void nlohmannDocument (benchmark::State& state)
{
    const auto& text = input ((int) state.range (0));
    for (auto _ : state)
    {
        // The last argument turns exceptions off: a syntax error gives a discarded value, which
        // the next line tests.
        auto document = nlohmann::json::parse (text.begin(), text.end(), nullptr, false);
        if (document.is_discarded())
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (document);
    }
    setBytes (state, text.size());
}

void rapidJsonDocument (benchmark::State& state)
{
    const auto& text = input ((int) state.range (0));
    for (auto _ : state)
    {
        rapidjson::Document document;
        if (document.Parse<rapidStrict> (text.data(), text.size()).HasParseError())
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (document);
    }
    setBytes (state, text.size());
}

// Arg 0: the manifest; 1: the 4 MiB plug-in list; 2: a page call; 3: a call of 80,000 members.
void inputs (benchmark::internal::Benchmark* b)
{
    b->ArgName ("input")->Arg (0)->Arg (1)->Arg (2)->Arg (3)->Unit (benchmark::kMicrosecond);
}
}

// Name replaces the function's name in the report and Apply adds the four inputs, so the rows read
// BM_JsonOurReader/input:0 to input:3.
BENCHMARK (ourReader)->Name ("BM_JsonOurReader")->Apply (inputs);
BENCHMARK (rapidJsonIntoVar)->Name ("BM_JsonRapidJsonIntoVar")->Apply (inputs);
BENCHMARK (nlohmannDocument)->Name ("BM_JsonNlohmannDocument")->Apply (inputs);
BENCHMARK (rapidJsonDocument)->Name ("BM_JsonRapidJsonDocument")->Apply (inputs);
