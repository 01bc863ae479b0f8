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

    /** Fills a Document's nodes from the parser's events, with VarBuilder's refusals. */
    class DocumentBuilder final : public nlohmann::json_sax<Json>
    {
    public:
        explicit DocumentBuilder (Document& d) : doc (d), nodes (d.nodes) {}

        bool null() override { return add (Kind::null) != nullptr; }

        bool boolean (bool value) override
        {
            auto* node = add (Kind::boolean);
            return node != nullptr && ((node->flag = value), true);
        }

        bool number_integer (number_integer_t value) override { return integerAllowed (value) && integer (value); }
        bool number_unsigned (number_unsigned_t value) override { return unsignedAllowed (value) && integer ((juce::int64) value); }

        bool number_float (number_float_t value, const string_t& written) override
        {
            auto* node = realAllowed (value, written) ? add (Kind::real) : nullptr;
            return node != nullptr && ((node->real = value), true);
        }

        bool string (string_t& value) override
        {
            auto* node = value.find ('\0') == string_t::npos ? add (Kind::string) : nullptr;
            if (node == nullptr)
                return false;
            node->text.assign (value);   // a copy: the parser's own buffer keeps its room
            doc.heldBytes += value.size();
            return true;
        }

        bool binary (binary_t&) override { return false; }

        bool key (string_t& value) override
        {
            if (value.empty() || value.find ('\0') != string_t::npos)
                return false;
            pendingKey.assign (value);
            return true;
        }

        bool start_object (std::size_t) override { return open (Kind::object); }
        bool start_array (std::size_t) override { return open (Kind::array); }
        bool end_object() override { return close(); }
        bool end_array() override { return close(); }

        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    private:
        Document& doc;
        std::vector<Document::Node>& nodes;
        std::vector<juce::uint32> openNodes;
        string_t pendingKey;

        /** The next node, a kept one when there is one (its texts keep their room). */
        Document::Node& next (Kind kind)
        {
            if (doc.count == nodes.size())
                nodes.emplace_back();
            auto& node = nodes[doc.count++];
            node.kind = kind;
            node.flag = false;
            node.end = doc.count;
            node.integer = 0;
            node.real = 0.0;
            node.key.clear();
            node.text.clear();
            return node;
        }

        Document::Node* add (Kind kind)
        {
            if (openNodes.empty())
                return nullptr;   // only an object or an array may stand at the top
            const bool member = nodes[openNodes.back()].kind == Kind::object;
            auto& node = next (kind);
            if (member)
                node.key.assign (pendingKey);
            return &node;
        }

        bool integer (juce::int64 value)
        {
            auto* node = add (Kind::integer);
            return node != nullptr && ((node->integer = value), true);
        }

        bool open (Kind kind)
        {
            if ((int) openNodes.size() >= OutsideJson::maxDepth || (openNodes.empty() && doc.count > 0))
                return false;
            if (openNodes.empty())
                next (kind);
            else if (add (kind) == nullptr)
                return false;
            openNodes.push_back (doc.count - 1);
            return true;
        }

        bool close()
        {
            nodes[openNodes.back()].end = doc.count;
            openNodes.pop_back();
            return true;
        }
    };
}

bool OutsideJson::parse (const char* data, size_t size, Document& result)
{
    result.count = 0;
    if (result.heldBytes > 1048576 || result.nodes.size() > 65536)
        result.nodes = {};
    result.heldBytes = 0;
    if (! mayParse (data, size))
        return false;
    DocumentBuilder builder (result);
    if (! Json::sax_parse (data, data + size, &builder) || result.count == 0)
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
        if (nodes[i].key == key)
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
    return kind() == Kind::string ? std::string_view (doc->nodes[index].text) : std::string_view();
}

juce::String Document::Ref::toString() const
{
    if (kind() == Kind::string)
        return juce::String::fromUTF8 (doc->nodes[index].text.data(), (int) doc->nodes[index].text.size());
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
        members.emplace_back (doc->nodes[member.index].key, member.toVar());
    juce::var result;
    (void) VarBuilder::objectOf (members, false, result);
    return result;
}
