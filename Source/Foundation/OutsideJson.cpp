#include "Foundation/OutsideJson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <unordered_map>
#include <clocale>
#include <cstdlib>
#include <locale.h>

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

    /** The names of recent objects' members, per thread: making a juce::Identifier searches JUCE's
        one locked name pool, and outside JSON repeats a few names over and over. Bounded: short
        names only, and emptied when full. */
    struct NameCache
    {
        static juce::Identifier name (const std::string& key)
        {
            if (key.size() > 48)
                return make (key);
            thread_local std::unordered_map<std::string, juce::Identifier> names;
            if (const auto found = names.find (key); found != names.end())
                return found->second;
            if (names.size() >= 2048)
                names.clear();
            return names.emplace (key, make (key)).first->second;
        }

        static juce::Identifier make (const std::string& key)
        {
            return juce::Identifier (juce::String::fromUTF8 (key.data(), (int) key.size()));
        }
    };

    // The limits every number from outside keeps (see OutsideJson::parse).
    bool integerAllowed (Json::number_integer_t value) { return value > -1000000000000000000LL; }
    bool unsignedAllowed (Json::number_unsigned_t value) { return value < 1000000000000000000ULL; }
    bool realAllowed (double value, const std::string& written) { return std::isfinite (value) && isWithinNumberLimits (written); }

    juce::var integerVar (juce::int64 value)
    {
        return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() ? juce::var ((int) value)
                                                                                                  : juce::var (value);
    }

    /** Nothing is no JSON (an empty block may have no data pointer at all), and the parser takes a
        NUL byte for the end of the text, which would hide what follows it. */
    bool mayParse (const char* data, size_t size)
    {
        return data != nullptr && size > 0 && std::memchr (data, 0, size) == nullptr;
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

        bool number_integer (number_integer_t value) override { return integerAllowed (value) && add (integerVar (value)); }
        bool number_unsigned (number_unsigned_t value) override { return unsignedAllowed (value) && add (integerVar ((juce::int64) value)); }
        bool number_float (number_float_t value, const string_t& written) override { return realAllowed (value, written) && add (value); }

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
            // Repeated keys are found when the object closes (see objectOf).
            frame.member = frame.members.size();
            frame.members.push_back ({ keepable ? std::move (value) : string_t (1, '-'), {} });
            return true;
        }

        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    private:
        struct Frame
        {
            bool isArray = false;
            juce::Array<juce::var> items;
            std::vector<std::pair<string_t, juce::var>> members;   // in the text's order, repeated keys too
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
            juce::var value;
            if (frame.isArray)
                value = juce::var (std::move (frame.items));
            else if (! objectOf (frame.members, options.refuseDuplicateKeys, value))
                return false;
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

    public:
        /** The object of the members into result, false when a key repeats and that refuses the
            text; otherwise a repeated key keeps its first place and its last value. The keys are
            sorted once, which finds the repeats, and names are made in that order: JUCE keeps
            them in one sorted pool and inserts each new one in place, so each lands near the end. */
        static bool objectOf (std::vector<std::pair<string_t, juce::var>>& members, bool refuseRepeats, juce::var& result)
        {
            std::vector<size_t> order (members.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::stable_sort (order.begin(), order.end(), [&members] (size_t a, size_t b) { return members[a].first < members[b].first; });
            std::vector<juce::Identifier> names (members.size());
            std::vector<bool> repeated (members.size(), false);
            bool anyRepeated = false;
            for (size_t k = 0; k < order.size();)
            {
                const auto first = order[k];
                auto last = first;
                for (++k; k < order.size() && members[order[k]].first == members[first].first; ++k)
                {
                    last = order[k];
                    repeated[last] = anyRepeated = true;
                }
                if (last != first)
                {
                    if (refuseRepeats)
                        return false;
                    members[first].second = std::move (members[last].second);
                }
                // A large object's names are mostly its own: the cache would only churn.
                names[first] = members.size() <= 64 ? NameCache::name (members[first].first) : NameCache::make (members[first].first);
            }
            std::vector<juce::NamedValueSet::NamedValue> named;
            named.reserve (members.size());
            for (size_t i = 0; i < members.size(); ++i)
                if (! anyRepeated || ! repeated[i])
                    named.push_back ({ std::move (names[i]), std::move (members[i].second) });
            result = OutsideJson::objectOf (std::move (named));
            return true;
        }

    private:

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
        if (! mayParse (data, size))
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

//======================================================================================================
namespace
{
    using Document = OutsideJson::Document;
    using Kind = Document::Kind;

    /** Reads one text into a Document's nodes, with the refusals of parse(): a reader of its own, as
        the event parser's lexer made every text a string twice and was most of an agent line's cost. */
    class FlatReader
    {
    public:
        FlatReader (const char* data, size_t size, Document& d)
            : p (reinterpret_cast<const unsigned char*> (data)), end (p + size), doc (d) {}

        bool read()
        {
            if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
                p += 3;
            skipSpace();
            if (p == end || (*p != '{' && *p != '['))
                return false;   // only an object or an array may stand at the top
            if (! value (0, 0))
                return false;
            skipSpace();
            return p == end;
        }

    private:
        const unsigned char* p;
        const unsigned char* const end;
        Document& doc;
        std::string number;   // a number's characters, for strtod

        void skipSpace() noexcept
        {
            while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
                ++p;
        }

        /** The next node, a kept one when there is one. */
        juce::uint32 next (Kind kind, juce::uint32 keyAt, juce::uint32 keyLength)
        {
            if (doc.count == doc.nodes.size())
                doc.nodes.emplace_back();
            auto& node = doc.nodes[doc.count];
            node = {};
            node.kind = kind;
            node.keyAt = keyAt;
            node.keyLength = keyLength;
            node.end = ++doc.count;
            return doc.count - 1;
        }

        /** One value at p (not white space) with the member name at keyAt, keyLength in the bytes. */
        bool value (int depth, juce::uint32 keyAt, juce::uint32 keyLength = 0)
        {
            if (p == end)
                return false;
            switch (*p)
            {
                case '{': return container (Kind::object, depth, keyAt, keyLength);
                case '[': return container (Kind::array, depth, keyAt, keyLength);
                case '"':
                {
                    juce::uint32 at = 0, length = 0;
                    if (! string (at, length))
                        return false;
                    const auto i = next (Kind::string, keyAt, keyLength);
                    doc.nodes[i].textAt = at;
                    doc.nodes[i].textLength = length;
                    return true;
                }
                case 't': return literal ("true", 4) && ((doc.nodes[next (Kind::boolean, keyAt, keyLength)].flag = true), true);
                case 'f': return literal ("false", 5) && (next (Kind::boolean, keyAt, keyLength), true);
                case 'n': return literal ("null", 4) && (next (Kind::null, keyAt, keyLength), true);
                default:  return numberValue (keyAt, keyLength);
            }
        }

        bool literal (const char* word, size_t length) noexcept
        {
            if ((size_t) (end - p) < length || std::memcmp (p, word, length) != 0)
                return false;
            p += length;
            return true;
        }

        bool container (Kind kind, int depth, juce::uint32 keyAt, juce::uint32 keyLength)
        {
            if (depth >= OutsideJson::maxDepth)
                return false;
            const auto self = next (kind, keyAt, keyLength);
            const char close = kind == Kind::object ? '}' : ']';
            ++p;
            skipSpace();
            if (p != end && *p == close)
            {
                ++p;
                return true;
            }
            for (;;)
            {
                juce::uint32 at = 0, length = 0;
                if (kind == Kind::object)
                {
                    if (p == end || *p != '"' || ! string (at, length) || length == 0)
                        return false;   // a key, never an empty one
                    skipSpace();
                    if (p == end || *p != ':')
                        return false;
                    ++p;
                    skipSpace();
                }
                if (! value (depth + 1, at, length))
                    return false;
                skipSpace();
                if (p == end)
                    return false;
                if (*p == ',')
                {
                    ++p;
                    skipSpace();
                    continue;
                }
                if (*p != (unsigned char) close)
                    return false;
                ++p;
                doc.nodes[self].end = doc.count;
                return true;
            }
        }

        static int hexDigit (unsigned char c) noexcept
        {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        }

        /** The four hex digits of a \u escape at p (after the u), or -1. */
        int unit() noexcept
        {
            if (end - p < 4)
                return -1;
            int value = 0;
            for (int i = 0; i < 4; ++i)
            {
                const int digit = hexDigit (p[i]);
                if (digit < 0)
                    return -1;
                value = (value << 4) | digit;
            }
            p += 4;
            return value;
        }

        /** A quoted text at p into the document's bytes: refused when not well-formed UTF-8, with a raw
            control character, an unknown escape, an escaped NUL or a surrogate escape that is not a pair. */
        bool string (juce::uint32& at, juce::uint32& length)
        {
            auto& bytes = doc.bytes;
            const auto start = bytes.size();
            ++p;
            for (;;)
            {
                const auto* run = p;
                while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
                    ++p;
                bytes.append (reinterpret_cast<const char*> (run), size_t (p - run));
                if (p == end)
                    return false;
                const unsigned char c = *p;
                if (c == '"')
                {
                    ++p;
                    break;
                }
                if (c < 0x20)
                    return false;
                if (c >= 0x80)
                {
                    const auto n = utf8Length (p, size_t (end - p));
                    if (n == 0)
                        return false;
                    bytes.append (reinterpret_cast<const char*> (p), n);
                    p += n;
                    continue;
                }
                // A backslash.
                if (++p == end)
                    return false;
                const unsigned char e = *p++;
                switch (e)
                {
                    case '"': case '\\': case '/': bytes += (char) e; break;
                    case 'b': bytes += '\b'; break;
                    case 'f': bytes += '\f'; break;
                    case 'n': bytes += '\n'; break;
                    case 'r': bytes += '\r'; break;
                    case 't': bytes += '\t'; break;
                    case 'u':
                    {
                        long code = unit();
                        if (code <= 0 || (code >= 0xDC00 && code <= 0xDFFF))
                            return false;
                        if (code >= 0xD800 && code <= 0xDBFF)
                        {
                            if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                                return false;
                            p += 2;
                            const long low = unit();
                            if (low < 0xDC00 || low > 0xDFFF)
                                return false;
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        }
                        appendUtf8 (bytes, (juce::uint32) code);
                        break;
                    }
                    default: return false;
                }
            }
            if (bytes.size() - start > 0xFFFFFFFFu || start > 0xFFFFFFFFu)
                return false;
            at = (juce::uint32) start;
            length = (juce::uint32) (bytes.size() - start);
            return true;
        }

        static void appendUtf8 (std::string& out, juce::uint32 c)
        {
            if (c < 0x80)
                out += (char) c;
            else if (c < 0x800)
            {
                out += (char) (0xC0 | (c >> 6));
                out += (char) (0x80 | (c & 0x3F));
            }
            else if (c < 0x10000)
            {
                out += (char) (0xE0 | (c >> 12));
                out += (char) (0x80 | ((c >> 6) & 0x3F));
                out += (char) (0x80 | (c & 0x3F));
            }
            else
            {
                out += (char) (0xF0 | (c >> 18));
                out += (char) (0x80 | ((c >> 12) & 0x3F));
                out += (char) (0x80 | ((c >> 6) & 0x3F));
                out += (char) (0x80 | (c & 0x3F));
            }
        }

        static bool isDigitAt (const unsigned char* q, const unsigned char* e) noexcept { return q != e && *q >= '0' && *q <= '9'; }

        /** A number (RFC 8259's grammar) within the limits: fewer than 19 integer digits, fewer than 10
            exponent digits (leading zeros left out), within a double's range. */
        bool numberValue (juce::uint32 keyAt, juce::uint32 keyLength)
        {
            const auto* start = p;
            if (*p == '-')
                ++p;
            if (! isDigitAt (p, end))
                return false;
            const auto* digits = p;
            if (*p == '0')
                ++p;
            else
                while (isDigitAt (p, end))
                    ++p;
            if (p - digits >= 19)
                return false;
            const auto* integerEnd = p;
            bool real = false;
            if (p != end && *p == '.')
            {
                real = true;
                if (! isDigitAt (++p, end))
                    return false;
                while (isDigitAt (p, end))
                    ++p;
            }
            if (p != end && (*p == 'e' || *p == 'E'))
            {
                real = true;
                ++p;
                if (p != end && (*p == '+' || *p == '-'))
                    ++p;
                if (! isDigitAt (p, end))
                    return false;
                while (p != end && *p == '0')
                    ++p;
                const auto* exponent = p;
                while (isDigitAt (p, end))
                    ++p;
                if (p - exponent >= 10)
                    return false;
            }
            if (! real)
            {
                juce::int64 magnitude = 0;
                for (const auto* d = digits; d != integerEnd; ++d)
                    magnitude = magnitude * 10 + (*d - '0');
                doc.nodes[next (Kind::integer, keyAt, keyLength)].integer = *start == '-' ? -magnitude : magnitude;
                return true;
            }
            number.assign (reinterpret_cast<const char*> (start), size_t (p - start));
            static const locale_t c = ::newlocale (LC_NUMERIC_MASK, "C", locale_t {});
            const double parsed = ::strtod_l (number.c_str(), nullptr, c);
            if (! std::isfinite (parsed))
                return false;
            doc.nodes[next (Kind::real, keyAt, keyLength)].real = parsed;
            return true;
        }
    };
}

bool OutsideJson::parse (const char* data, size_t size, Document& result)
{
    result.count = 0;
    if (result.bytes.capacity() > 1048576 || result.nodes.size() > 65536)
    {
        result.nodes = {};
        result.bytes = {};
    }
    result.bytes.clear();
    if (! mayParse (data, size))
        return false;
    FlatReader reader (data, size, result);
    if (! reader.read())
    {
        result.count = 0;
        return false;
    }
    return true;
}

Document::Kind Document::Ref::kind() const noexcept
{
    return doc != nullptr ? doc->nodes[index].kind : Kind::missing;
}

bool Document::Ref::isTrue() const noexcept
{
    return kind() == Kind::boolean && doc->nodes[index].flag;
}

Document::Ref Document::Ref::operator[] (std::string_view key) const noexcept
{
    if (kind() != Kind::object)
        return {};
    const auto& nodes = doc->nodes;
    Ref found;
    for (auto i = index + 1; i < nodes[index].end; i = nodes[i].end)
        if (std::string_view (doc->bytes.data() + nodes[i].keyAt, nodes[i].keyLength) == key)
            found = Ref (doc, i);
    return found;
}

std::vector<Document::Ref> Document::Ref::children() const
{
    std::vector<Ref> out;
    if (kind() == Kind::object || kind() == Kind::array)
        for (auto i = index + 1; i < doc->nodes[index].end; i = doc->nodes[i].end)
            out.push_back (Ref (doc, i));
    return out;
}

std::vector<Document::Ref> Document::Ref::elements() const
{
    return kind() == Kind::array ? children() : std::vector<Ref>();
}

std::string_view Document::Ref::text() const noexcept
{
    if (kind() != Kind::string)
        return {};
    const auto& node = doc->nodes[index];
    return std::string_view (doc->bytes.data() + node.textAt, node.textLength);
}

juce::String Document::Ref::toString() const
{
    if (kind() == Kind::string)
    {
        const auto bytes = text();
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }
    return toVar().toString();
}

juce::var Document::Ref::toVar() const
{
    const auto k = kind();
    if (k == Kind::missing || k == Kind::null)
        return {};
    const auto& node = doc->nodes[index];
    if (k == Kind::boolean)
        return node.flag;
    if (k == Kind::integer)
        return integerVar (node.integer);
    if (k == Kind::real)
        return node.real;
    if (k == Kind::string)
        return toString();
    if (k == Kind::array)
    {
        juce::Array<juce::var> items;
        for (const auto& element : elements())
            items.add (element.toVar());
        return items;
    }
    std::vector<std::pair<std::string, juce::var>> members;
    for (const auto& member : children())
        members.emplace_back (std::string (doc->bytes.data() + doc->nodes[member.index].keyAt, doc->nodes[member.index].keyLength),
                              member.toVar());
    juce::var result;
    (void) VarBuilder::objectOf (members, false, result);
    return result;
}
