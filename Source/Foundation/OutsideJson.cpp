#include "Foundation/OutsideJson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <unordered_map>

namespace
{
    using Json = nlohmann::json;

    /** Marks a text that a service list could not keep (see withBadTextsMarked). */
    constexpr const char* badTextMark = "\xEF\xBF\xBF";   // U+FFFF, a noncharacter

    bool isDigit (char c) { return c >= '0' && c <= '9'; }

    /** True when a number as written keeps within the limits: fewer than 19 integer digits and
        fewer than 10 exponent digits (leading zeros of the exponent left out). */
    bool isWithinNumberLimits (const std::string& written)
    {
        size_t i = written.empty() || written[0] != '-' ? 0 : 1;
        const size_t integerStart = i;
        while (i < written.size() && isDigit (written[i]))
            ++i;
        if (i - integerStart >= 19)
            return false;
        const auto e = written.find_first_of ("eE", i);
        if (e == std::string::npos)
            return true;
        i = e + 1;
        if (i < written.size() && (written[i] == '+' || written[i] == '-'))
            ++i;
        while (i < written.size() && written[i] == '0')
            ++i;
        return written.size() - i < 10;
    }

    /** Builds juce::var values from the parser's events. */
    class VarBuilder final : public nlohmann::json_sax<Json>
    {
    public:
        VarBuilder (OutsideJson::Options o, bool dropBadItems) : options (o), dropping (dropBadItems) {}

        juce::var result;
        int dropped = 0;

        bool null() override { return add ({}); }
        bool boolean (bool value) override { return add (value); }

        bool number_integer (number_integer_t value) override
        {
            if (value <= -1000000000000000000LL)
                return false;
            return add (value >= std::numeric_limits<int>::min() ? juce::var ((int) value) : juce::var ((juce::int64) value));
        }

        bool number_unsigned (number_unsigned_t value) override
        {
            if (value >= 1000000000000000000ULL)
                return false;
            return add (value <= (number_unsigned_t) std::numeric_limits<int>::max() ? juce::var ((int) value)
                                                                                      : juce::var ((juce::int64) value));
        }

        bool number_float (number_float_t value, const string_t& written) override
        {
            if (! std::isfinite (value) || ! isWithinNumberLimits (written))
                return false;
            return add (value);
        }

        bool string (string_t& value) override
        {
            if (! isKeepable (value))
                return badText();   // dropped: never added
            return add (juce::String::fromUTF8 (value.data(), (int) value.size()));
        }

        bool binary (binary_t&) override { return false; }

        bool start_object (std::size_t) override { return open (false); }
        bool start_array (std::size_t) override { return open (true); }
        bool end_object() override { return close(); }
        bool end_array() override { return close(); }

        bool key (string_t& value) override
        {
            auto& frame = frames.back();
            const bool keepable = ! value.empty() && isKeepable (value);
            if (! keepable && ! badText())
                return false;
            string_t name = keepable ? value : string_t (1, '-');
            const auto [found, isNew] = frame.names.try_emplace (name, frame.members.size());
            if (! isNew && options.refuseDuplicateKeys)
                return false;
            if (isNew)
                frame.members.push_back ({ std::move (name), {} });
            frame.member = found->second;   // a repeated key keeps its first place and its last value
            return true;
        }

        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    private:
        struct Frame
        {
            bool isArray = false;
            juce::Array<juce::var> items;
            std::vector<std::pair<string_t, juce::var>> members;
            std::unordered_map<string_t, size_t> names;
            size_t member = 0;
            bool bad = false;
        };

        OutsideJson::Options options;
        bool dropping;
        std::vector<Frame> frames;

        bool isKeepable (const string_t& text) const
        {
            return text.find ('\0') == string_t::npos && ! (dropping && text.find (badTextMark) != string_t::npos);
        }

        bool open (bool isArray)
        {
            if ((int) frames.size() >= OutsideJson::maxDepth || (frames.empty() && ! result.isVoid()))
                return false;
            frames.emplace_back();
            frames.back().isArray = isArray;
            return true;
        }

        bool close()
        {
            auto frame = std::move (frames.back());
            frames.pop_back();
            juce::var value = frame.isArray ? juce::var (std::move (frame.items)) : objectOf (frame.members);
            if (frames.empty())
            {
                result = std::move (value);
                return true;
            }
            if (frame.bad)
            {
                ++dropped;   // a bad element only ever sits directly in an array
                return true;
            }
            return add (std::move (value));
        }

        bool add (juce::var value)
        {
            if (frames.empty())
                return false;   // only an object or an array may stand at the top
            auto& frame = frames.back();
            if (frame.isArray)
                frame.items.add (std::move (value));
            else
                frame.members[frame.member].second = std::move (value);
            return true;
        }

        /** The object of the members. JUCE keeps names in one sorted pool and inserts each new one in
            place, so the names are made in sorted order: each then lands near the end. */
        static juce::var objectOf (std::vector<std::pair<string_t, juce::var>>& members)
        {
            std::vector<size_t> order (members.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort (order.begin(), order.end(), [&members] (size_t a, size_t b) { return members[a].first < members[b].first; });
            std::vector<juce::Identifier> names (members.size());
            for (const auto i : order)
                names[i] = juce::Identifier (juce::String::fromUTF8 (members[i].first.data(), (int) members[i].first.size()));
            std::vector<juce::NamedValueSet::NamedValue> named;
            named.reserve (members.size());
            for (size_t i = 0; i < members.size(); ++i)
                named.push_back ({ names[i], std::move (members[i].second) });
            return OutsideJson::objectOf (std::move (named));
        }

        /** A text that cannot be kept: refuses the whole text, or when dropping bad items marks the
            element of the innermost array that holds it. */
        bool badText()
        {
            if (! dropping)
                return false;
            for (size_t i = frames.size(); i-- > 0;)
                if (frames[i].isArray)
                {
                    if (i + 1 == frames.size())
                        ++dropped;   // the text is the element itself
                    else
                        frames[i + 1].bad = true;
                    return true;
                }
            return false;
        }
    };

    bool run (const char* data, size_t size, juce::var& result, OutsideJson::Options options, bool dropping, int* dropped)
    {
        result = juce::var();
        // Nothing is no JSON (an empty block may have no data pointer at all).
        if (data == nullptr || size == 0)
            return false;
        // The parser takes a NUL byte for the end of the text, which would hide what follows it.
        if (std::memchr (data, 0, size) != nullptr)
            return false;
        VarBuilder builder (options, dropping);
        if (! Json::sax_parse (data, data + size, &builder) || builder.result.isVoid())
            return false;
        result = std::move (builder.result);
        if (dropped != nullptr)
            *dropped = builder.dropped;
        return true;
    }

    /** Length of the well-formed UTF-8 sequence at p (a scalar value in its shortest form), or 0. */
    size_t utf8Length (const unsigned char* p, size_t left)
    {
        const unsigned c = p[0];
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || n > left)
            return 0;
        for (size_t i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
            return 0;
        return n;
    }

    int hex4 (const char* p)
    {
        int value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) p[i]);
            if (digit < 0)
                return -1;
            value = (value << 4) | digit;
        }
        return value;
    }

    /** The text with, inside quoted texts, each lone surrogate escape, escaped NUL, control byte and
        byte that is not UTF-8 replaced by the bad-text mark, so that the parser reads on and the builder drops
        only what holds them. Everything else is left for the parser to judge. */
    std::string withBadTextsMarked (const char* data, size_t size)
    {
        std::string out;
        out.reserve (size + 16);
        bool quoted = false;
        for (size_t i = 0; i < size;)
        {
            const char c = data[i];
            if (quoted && (unsigned char) c < 0x20)
            {
                out += badTextMark;
                ++i;
                continue;
            }
            if (! quoted || (unsigned char) c < 0x80)
            {
                if (quoted && c == '\\' && i + 1 < size)
                {
                    if (data[i + 1] == 'u' && i + 6 <= size)
                    {
                        const int unit = hex4 (data + i + 2);
                        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
                        const bool paired = high && i + 12 <= size && data[i + 6] == '\\' && data[i + 7] == 'u'
                                            && hex4 (data + i + 8) >= 0xDC00 && hex4 (data + i + 8) <= 0xDFFF;
                        if (paired)
                        {
                            out.append (data + i, 12);
                            i += 12;
                            continue;
                        }
                        if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF))
                        {
                            out += badTextMark;
                            i += 6;
                            continue;
                        }
                    }
                    out.append (data + i, 2);
                    i += 2;
                    continue;
                }
                if (c == '"')
                    quoted = ! quoted;
                out += c;
                ++i;
                continue;
            }
            const auto n = utf8Length (reinterpret_cast<const unsigned char*> (data + i), size - i);
            if (n == 0)
            {
                out += badTextMark;
                ++i;
                continue;
            }
            out.append (data + i, n);
            i += n;
        }
        return out;
    }
}

bool OutsideJson::parse (const char* data, size_t size, juce::var& result, Options options)
{
    return run (data, size, result, options, false, nullptr);
}

bool OutsideJson::parse (const juce::MemoryBlock& bytes, juce::var& result, Options options)
{
    return parse (static_cast<const char*> (bytes.getData()), bytes.getSize(), result, options);
}

bool OutsideJson::parse (const juce::String& text, juce::var& result, Options options)
{
    return parse (text.toRawUTF8(), text.getNumBytesAsUTF8(), result, options);
}

juce::var OutsideJson::parse (const juce::String& text, Options options)
{
    juce::var result;
    (void) parse (text, result, options);
    return result;
}

juce::var OutsideJson::parse (const juce::MemoryBlock& bytes, Options options)
{
    juce::var result;
    (void) parse (bytes, result, options);
    return result;
}

bool OutsideJson::parseList (const juce::MemoryBlock& bytes, juce::var& result, int& dropped)
{
    dropped = 0;
    const auto marked = withBadTextsMarked (static_cast<const char*> (bytes.getData()), bytes.getSize());
    return run (marked.data(), marked.size(), result, {}, true, &dropped);
}

juce::var OutsideJson::objectOf (std::vector<juce::NamedValueSet::NamedValue>&& members)
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    // JUCE's setProperty searches the members each time, and NamedValueSet has no way to append
    // without that search except reading an XML element's attributes. So a set of as many entries,
    // all named "a", is read from XML in one pass and each entry is then given its member's name and
    // value (the entries are the set's own, not const, so writing them through begin() is sound).
    if (members.size() > 64)
    {
        std::string text = "<o";
        text.reserve (members.size() * 5 + 8);
        for (size_t i = 0; i < members.size(); ++i)
            text += " a=\"\"";   // appending to a juce::String measures it whole each time
        text += "/>";
        juce::NamedValueSet set;
        if (const auto xml = juce::parseXML (juce::String (text.data(), text.size())); xml != nullptr)
            set.setFromXmlAttributes (*xml);
        if (set.size() == (int) members.size())
        {
            auto* entry = const_cast<juce::NamedValueSet::NamedValue*> (set.begin());
            for (auto& m : members)
                *entry++ = std::move (m);
            object->getProperties() = std::move (set);
            return result;
        }
    }
    for (auto& m : members)
        object->setProperty (m.name, std::move (m.value));
    return result;
}
