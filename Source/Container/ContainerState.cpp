// Reading a saved container state: package references, the rack, the page state and its presets, and
// the plug-ins' kept data, each with its limits. Text from a host's project is only ever data here.
#include "Container/ContainerState.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/Manifest.h"

#include <set>
#include <string_view>

const std::array<const char*, 10> stateRefAttributes { "package", "packageSha", "packageRef", "packageName",
                                                       "packageVersion", "packageId", "packagePlugin",
                                                       "packageDraft", "acct", "slotV" };

namespace
{
constexpr int uiReadLimit = 16384;
constexpr int uiKeepLimit = 4096;
constexpr int storeTextLimit = 5242880;
constexpr int engineTextLimit = 6990514;
constexpr size_t engineBytesLimit = 5242880;

juce::String pluginIdOrEmpty (const juce::String& text)
{
    const auto cut = text.substring (0, 40);
    return isValidPluginId (cut) ? cut : juce::String();
}

bool isFileSlotId (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 24 && text.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_");
}

bool isStorageKey (const juce::String& key)
{
    // Byte by byte: containsOnly searches the allowed set for every character.
    const auto bytes = key.getNumBytesAsUTF8();
    if (bytes < 1 || bytes > 64)
        return false;
    for (const auto* p = key.toRawUTF8(); *p != 0; ++p)
        if (! ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == ':' || *p == '_' || *p == '-'))
            return false;
    return true;
}

bool isUserPresetId (const juce::String& id)
{
    return id.length() == 17 && id[0] == 'u' && id.substring (1).containsOnly ("0123456789abcdef");
}

double limitedDouble (const juce::XmlElement& e, const char* name, double high)
{
    const auto v = e.getDoubleAttribute (name, 0.0);
    return std::isfinite (v) ? juce::jlimit (0.0, high, v) : 0.0;
}

juce::int64 limitedInt (const juce::XmlElement& e, const char* name, juce::int64 fallback, juce::int64 low, juce::int64 high)
{
    if (! e.hasAttribute (name))
        return fallback;
    return juce::jlimit (low, high, e.getStringAttribute (name).getLargeIntValue());
}

/** The bytes with each NUL and each byte that does not start a well-formed UTF-8 sequence replaced
    by U+FFFD. */
std::string withDamagedBytesMarked (const char* bytes, size_t size)
{
    std::string out;
    out.reserve (size);
    for (size_t i = 0; i < size;)
    {
        const auto* p = reinterpret_cast<const juce::uint8*> (bytes + i);
        const auto c = p[0];
        size_t n = c == 0 ? 0 : c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n > size - i)
            n = 0;
        for (size_t k = 1; k < n; ++k)
            if ((p[k] & 0xC0) != 0x80)
                n = 0;
        if (n >= 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)))
            n = 0;
        if (n == 0)
        {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append (bytes + i, n);
        i += n;
    }
    return out;
}

bool decodeBase64 (const juce::String& text, juce::MemoryBlock& out)
{
    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, text))
        return false;
    out = decoded.getMemoryBlock();
    return true;
}
}

//======================================================================================================
namespace
{
bool isXmlSpace (char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool isNameByte (char c)
{
    const auto u = (unsigned char) c;
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' || u == ':'
           || u == '.' || u >= 0x80;
}

/** The "&" at i begins a reference the parser reads as one character: a predefined entity or a
    character number, ended by ";". */
bool isReferenceAt (std::string_view x, size_t i)
{
    for (const std::string_view name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        if (x.substr (i + 1, name.size()) == name)
            return true;
    size_t j = i + 1;
    if (j >= x.size() || x[j++] != '#')
        return false;
    const bool hex = j < x.size() && (x[j] == 'x' || x[j] == 'X');
    j += hex ? 1 : 0;
    const auto digits = j;
    while (j < x.size() && j - digits < 10
           && ((x[j] >= '0' && x[j] <= '9') || (hex && ((x[j] >= 'a' && x[j] <= 'f') || (x[j] >= 'A' && x[j] <= 'F')))))
        ++j;
    return j > digits && j < x.size() && x[j] == ';';
}

/** Every "&" from from up to to begins a reference. The parser takes any other "&" for an entity
    that runs to the next ";" anywhere after it and drops all it passes, elements included. */
bool hasOnlyReferences (std::string_view x, size_t from, size_t to)
{
    const auto part = x.substr (from, to == std::string_view::npos ? to : to - from);   // never searched past to
    for (auto at = part.find ('&'); at != std::string_view::npos; at = part.find ('&', at + 1))
        if (! isReferenceAt (x, from + at))
            return false;
    return true;
}
}

bool isStateXmlSafe (const juce::String& text, int maxDepth)
{
    // Byte by byte: every delimiter is ASCII, so UTF-8 (valid or not) needs no decoding here.
    const std::string_view x (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // A declaration may open the text; any other processing instruction is refused outright.
    size_t i = x.find_first_not_of (" \t\r\n\xef\xbb\xbf");
    if (i == std::string_view::npos)
        return true;
    if (x.substr (i).starts_with ("<?"))
    {
        const auto end = x.find ("?>", i + 2);
        if (end == std::string_view::npos)
            return false;
        i = end + 2;
    }
    if (x.find ("<?", i) != std::string_view::npos)
        return false;
    int depth = 0;
    const auto skipPast = [&x, &i] (std::string_view end) {
        const auto found = x.find (end, i);
        i = found == std::string_view::npos ? x.size() : found + end.size();
    };
    const auto skipSpace = [&x, &i] {
        while (i < x.size() && isXmlSpace (x[i]))
            ++i;
    };
    const auto skipName = [&x, &i] {
        const auto start = i;
        while (i < x.size() && isNameByte (x[i]))
            ++i;
        return i > start;
    };
    for (;;)
    {
        const auto tag = x.find ('<', i);
        if (! hasOnlyReferences (x, i, tag))
            return false;
        if (tag == std::string_view::npos)
            return true;
        i = tag + 1;
        const auto rest = x.substr (i);
        if (rest.starts_with ("/"))
        {
            // A closing tag with nothing open is not XML; counting it would let deeper nesting through.
            if (--depth < 0)
                return false;
            skipPast (">");
        }
        else if (rest.starts_with ("!--"))
            skipPast ("-->");
        else if (rest.starts_with ("![CDATA["))
            skipPast ("]]>");
        else if (rest.starts_with ("!"))
            return false;   // a DOCTYPE or declaration: a state needs none, and entities can expand without end
        else
        {
            // An opening tag, read as XML has it. Where the parser meets anything else in a tag
            // (a value without quotes, a name without "=") it ends the element there without an
            // error and reads on from that place, so a damaged tag could silently drop the rest of
            // the state: such a text is refused whole.
            skipSpace();
            if (! skipName())
                return false;
            for (;;)
            {
                skipSpace();
                if (i >= x.size())
                    return false;
                if (x[i] == '>')
                {
                    ++i;
                    if (++depth > maxDepth)
                        return false;
                    break;
                }
                if (x.substr (i, 2) == "/>")
                {
                    i += 2;
                    break;
                }
                if (! skipName())
                    return false;
                skipSpace();
                if (i >= x.size() || x[i] != '=')
                    return false;
                ++i;
                skipSpace();
                if (i >= x.size() || (x[i] != '"' && x[i] != '\''))
                    return false;
                const auto close = x.find (x[i], i + 1);
                if (close == std::string_view::npos || ! hasOnlyReferences (x, i + 1, close))
                    return false;
                i = close + 1;
            }
        }
    }
}

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356;

bool isReaderAttribute (std::string_view name)
{
    for (const auto* known : stateRefAttributes)
        if (name == known)
            return true;
    return name == "ui" || name == "winW" || name == "winH";
}

/** Whether JUCE's parser reads the text as an attribute name: letters, digits, "_", "-", ":", ".". */
bool isParserName (std::string_view name)
{
    auto c = juce::CharPointer_UTF8 (name.data());
    const auto end = name.data() + name.size();
    while (c.getAddress() < end)
        if (const auto ch = c.getAndAdvance(); ! juce::CharacterFunctions::isLetterOrDigit (ch) && ch != '_' && ch != '-' && ch != ':' && ch != '.')
            return false;
    return true;
}

/** Takes the attributes the reader does not know out of a "STATE" root's opening tag and answers
    them as written, joined by single spaces; text is left as it was when its root is anything
    else. Only for text that isStateXmlSafe passed, so the tag's grammar is already checked. */
std::string takeUnknownRootAttributes (std::string& text)
{
    const std::string_view x (text);
    const auto skipSpace = [&x] (size_t i) {
        while (i < x.size() && isXmlSpace (x[i]))
            ++i;
        return i;
    };
    size_t i = x.find_first_not_of (" \t\r\n\xef\xbb\xbf");
    if (i == std::string_view::npos)
        return {};
    if (x.substr (i).starts_with ("<?"))
        i = x.find ("?>", i) + 2;
    for (i = skipSpace (i); x.substr (i).starts_with ("<!--"); i = skipSpace (i))
    {
        i = x.find ("-->", i);
        if (i == std::string_view::npos)
            return {};   // a comment left open: no root to read
        i += 3;
    }
    if (! x.substr (i).starts_with ("<STATE") || i + 6 >= x.size() || ! isXmlSpace (x[i + 6]))
        return {};

    std::string unknown, rewritten;
    const auto nameEnd = i + 6;
    rewritten.reserve (x.size());
    rewritten.append (x.substr (0, nameEnd));
    size_t p = nameEnd;
    for (;;)
    {
        p = skipSpace (p);
        if (p >= x.size() || x[p] == '>' || x[p] == '/')
            break;
        const auto start = p;
        while (p < x.size() && isNameByte (x[p]))
            ++p;
        const auto name = x.substr (start, p - start);
        p = skipSpace (skipSpace (p) + 1);   // past "="
        p = x.find (x[p], p + 1) + 1;        // past the quoted value
        // A name JUCE's parser would not take stays for it, which then reads the state as before.
        auto& into = isReaderAttribute (name) || ! isParserName (name) ? rewritten : unknown;
        if (&into == &rewritten || ! unknown.empty())
            into += ' ';
        into.append (x.substr (start, p - start));
    }
    if (unknown.empty())
        return {};
    rewritten.append (x.substr (p));
    text = std::move (rewritten);
    return unknown;
}
}

StateXml parseStateXml (const void* data, int size)
{
    if (data == nullptr || size <= 8 || juce::ByteOrder::littleEndianInt (data) != stateMagic)
        return {};
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return {};
    const auto* bytes = static_cast<const char*> (data) + 8;
    const int byteCount = juce::jmin (size - 8, length);
    // JUCE's parser walks text as UTF-8 and can step past the end of malformed text, and a NUL
    // would end the text early: each such byte becomes U+FFFD, so a damaged byte costs only the
    // value it is in.
    auto marked = withDamagedBytesMarked (bytes, (size_t) byteCount);
    auto text = juce::String::fromUTF8 (marked.data(), (int) marked.size());
    if (! isStateXmlSafe (text, maxStateDepth))
        return {};
    StateXml parsed;
    if (const auto unknown = takeUnknownRootAttributes (marked); ! unknown.empty())
    {
        parsed.unknownAttributes = juce::String::fromUTF8 (unknown.data(), (int) unknown.size());
        text = juce::String::fromUTF8 (marked.data(), (int) marked.size());
    }
    parsed.root = juce::parseXML (text);
    return parsed;
}

namespace
{
/** Whether an element follows a text anywhere inside: JUCE's one-line writer writes such an element
    as if indented and streams the null line end (a crash), so such a state is written with lines. */
bool hasElementAfterText (const juce::XmlElement& element)
{
    bool afterText = false;
    for (auto* child : element.getChildIterator())
    {
        if (child->isTextElement())
            afterText = true;
        else if (afterText || hasElementAfterText (*child))
            return true;
    }
    return false;
}
}

void copyStateToBinary (const juce::XmlElement& root, const juce::String& attributes, juce::MemoryBlock& destination)
{
    juce::MemoryOutputStream element;
    const auto format = juce::XmlElement::TextFormat().withoutHeader();
    root.writeTo (element, hasElementAfterText (root) ? format : format.singleLine());
    const auto* text = static_cast<const char*> (element.getData());
    const auto tagEnd = (size_t) root.getTagName().getNumBytesAsUTF8() + 1;

    {
        juce::MemoryOutputStream out (destination, false);
        out.writeInt ((int) stateMagic);
        out.writeInt (0);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
        out.write (text, tagEnd);
        if (attributes.isNotEmpty())
            out << " " << attributes;
        out.write (text + tagEnd, element.getDataSize() - tagEnd);
        out.writeByte (0);
    }
    static_cast<juce::uint32*> (destination.getData())[1] = juce::ByteOrder::swapIfBigEndian ((juce::uint32) destination.getSize() - 9);
}

//======================================================================================================
juce::String LoadRequest::checkSha() const
{
    if (byReference)
        return sha;
    if (embedded)
        return Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    return {};
}

LoadRequest loadRequestFromRefs (juce::XmlElement& element)
{
    LoadRequest r;
    auto kept = std::make_shared<juce::XmlElement> ("REF");
    for (const auto* name : stateRefAttributes)
        if (element.hasAttribute (name))
            kept->setAttribute (name, element.getStringAttribute (name));
    if (kept->getNumAttributes() > 0)
        r.refs = kept;

    const auto account = element.getStringAttribute ("acct");
    r.account = Account::isValidId (account) ? account : juce::String();
    r.slotVersion = (juce::int32) limitedInt (element, "slotV", 1, 1, 1000);
    element.removeAttribute ("acct");
    element.removeAttribute ("slotV");

    if (element.getStringAttribute ("packageRef") == "1")
    {
        r.byReference = true;
        r.sha = element.getStringAttribute ("packageSha");
        r.name = element.getStringAttribute ("packageName").substring (0, 80);
        r.version = element.getStringAttribute ("packageVersion").substring (0, 32);
        r.id = element.getStringAttribute ("packageId").substring (0, 80);
        r.plugin = pluginIdOrEmpty (element.getStringAttribute ("packagePlugin"));
        for (auto* name : { "packageRef", "packageSha", "packageName", "packageVersion", "packageId", "packagePlugin" })
            element.removeAttribute (name);
    }
    else if (element.hasAttribute ("package"))
    {
        r.embedded = true;
        r.sha = element.getStringAttribute ("packageSha");
        if (! decodeBase64 (element.getStringAttribute ("package"), r.bytes))
            r.bytes.reset();
        r.plugin = pluginIdOrEmpty (element.getStringAttribute ("packagePlugin"));
        r.draft = (juce::int32) limitedInt (element, "packageDraft", 0, 0, 1073741824);
        for (auto* name : { "package", "packageSha", "packagePlugin", "packageDraft" })
            element.removeAttribute (name);
    }
    return r;
}

//======================================================================================================
SavedCaps readSavedCaps (const juce::XmlElement& slotElement)
{
    SavedCaps caps;
    caps.ownerKey = slotElement.getStringAttribute ("mid").substring (0, 64);
    caps.storage = juce::var (new juce::DynamicObject());

    int filesSeen = 0;
    for (auto* file : slotElement.getChildWithTagNameIterator ("FILE"))
    {
        if (filesSeen++ >= 8)
            break;
        SavedFile f;
        f.slotId = file->getStringAttribute ("slot");
        f.key = file->getStringAttribute ("sha");
        if (! isFileSlotId (f.slotId) || ! isSha256Hex (f.key))
            continue;
        f.name = cleanLine (file->getStringAttribute ("name"), 80);
        f.seconds = limitedDouble (*file, "seconds", 3600.0);
        f.channels = (int) limitedInt (*file, "channels", 0, 0, 2);
        f.sampleRate = limitedDouble (*file, "rate", 192000.0);
        caps.files.push_back (f);
    }

    if (const auto* store = slotElement.getChildByName ("STORE"))
    {
        const auto text = store->getAllSubText();
        juce::var parsed;
        if (text.length() <= storeTextLimit && OutsideJson::parse (text, parsed))
            if (auto* object = parsed.getDynamicObject(); object != nullptr && ! parsed.isArray())
            {
                std::vector<juce::NamedValueSet::NamedValue> members;
                for (const auto& member : object->getProperties())
                {
                    const auto key = member.name.toString();
                    if (isStorageKey (key) && ! key.startsWith ("global:"))
                        members.push_back (member);
                }
                caps.storage = OutsideJson::objectOf (std::move (members));
            }
    }

    if (const auto* engine = slotElement.getChildByName ("ENGINE"))
    {
        const auto text = engine->getAllSubText();
        juce::MemoryBlock bytes;
        if (text.length() <= engineTextLimit && decodeBase64 (text.trim(), bytes) && bytes.getSize() <= engineBytesLimit)
            caps.engine = std::move (bytes);
    }
    return caps;
}

std::unique_ptr<juce::XmlElement> withKeptState (std::unique_ptr<juce::XmlElement> root, const juce::XmlElement& kept)
{
    if (kept.getNumAttributes() == 0 && kept.getFirstChildElement() == nullptr)
        return root;
    auto out = std::make_unique<juce::XmlElement> (kept);
    for (int i = 0; i < root->getNumAttributes(); ++i)
        out->setAttribute (root->getAttributeName (i), root->getAttributeValue (i));
    std::vector<juce::XmlElement*> own;
    while (auto* first = root->getFirstChildElement())
    {
        root->removeChildElement (first, false);
        own.push_back (first);
    }
    for (auto it = own.rbegin(); it != own.rend(); ++it)
        out->prependChildElement (*it);
    return out;
}

//======================================================================================================
juce::String cleanSavedRackId (const juce::String& text)
{
    return text.substring (0, 40).retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789-");
}

std::optional<SavedPreset> readSavedPreset (const juce::var& element)
{
    if (element.getDynamicObject() == nullptr || element.isArray())
        return std::nullopt;
    SavedPreset p;
    p.kind = element["kind"].toString();
    p.id = element["id"].toString();
    const bool valid = (p.kind == "init" && p.id == "init")
                       || (p.kind == "factory" && p.id.startsWith ("f:") && p.id.length() <= 64)
                       || (p.kind == "user" && isUserPresetId (p.id));
    if (! valid)
        return std::nullopt;
    p.name = cleanLine (element["name"].toString(), 60);
    if (p.name.isEmpty())
        p.name = p.kind == "init" ? juce::String ("init")
                                  : (p.id.containsChar (':') ? p.id.fromFirstOccurrenceOf (":", false, false).substring (0, 60)
                                                             : juce::String());
    p.plugin = element["plugin"].toString();
    if (! isValidPluginId (p.plugin))
        p.plugin.clear();
    p.mid = element["mid"].toString().substring (0, 64);
    p.dirty = (bool) element["dirty"];
    return p;
}

//======================================================================================================
namespace
{
/** A "PARAM" child the parameter tree reads: an id and a value, nothing else. */
bool isPlainParam (const juce::XmlElement& e)
{
    return e.hasTagName ("PARAM") && e.getNumAttributes() == 2 && e.hasAttribute ("id") && e.hasAttribute ("value")
           && e.getFirstChildElement() == nullptr;
}

/** Leaves in the root only the plain, first-named parameter values; the first "RACK" and "CAPS" go
    to the document, every other attribute and child to doc.kept. Linear in the size of the root
    (JUCE's element lists append and search in linear time, so nothing here appends or searches
    per item). */
void splitRoot (juce::XmlElement& root, StateDocument& doc)
{
    std::vector<juce::XmlElement*> children;
    for (auto* child : root.getChildIterator())
        children.push_back (child);

    std::set<juce::String> paramIds;
    std::vector<juce::XmlElement*> params, kept;
    for (auto* child : children)
    {
        if (child->hasTagName ("RACK") && doc.rack == nullptr)
            doc.rack = std::make_unique<juce::XmlElement> (*child);
        else if (child->hasTagName ("CAPS") && doc.caps == nullptr)
            doc.caps = std::make_unique<juce::XmlElement> (*child);
        else if (isPlainParam (*child) && paramIds.insert (child->getStringAttribute ("id")).second)
        {
            auto* param = new juce::XmlElement ("PARAM");
            param->setAttribute ("id", child->getStringAttribute ("id"));
            param->setAttribute ("value", child->getStringAttribute ("value"));
            params.push_back (param);
        }
        else
            kept.push_back (new juce::XmlElement (*child));
    }

    // With the children gone, copying the root copies its remaining attributes in one pass.
    root.deleteAllChildElements();
    doc.kept = std::make_unique<juce::XmlElement> (root);
    root.removeAllAttributes();
    for (auto it = params.rbegin(); it != params.rend(); ++it)
        root.prependChildElement (*it);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        doc.kept->prependChildElement (*it);
}
}

std::unique_ptr<StateDocument> StateDocument::read (juce::XmlElement& root, const juce::String& unknownAttributes)
{
    if (! root.hasTagName ("STATE"))
        return nullptr;
    auto doc = std::make_unique<StateDocument>();
    doc->keptAttributes = unknownAttributes;

    doc->requests[0] = loadRequestFromRefs (root);

    if (root.hasAttribute ("winW") && root.hasAttribute ("winH"))
    {
        doc->hasWindowSize = true;
        doc->windowWidth = (int) limitedInt (root, "winW", 0, 0, 8192);
        doc->windowHeight = (int) limitedInt (root, "winH", 0, 0, 8192);
        root.removeAttribute ("winW");
        root.removeAttribute ("winH");
    }

    if (root.hasAttribute ("ui"))
    {
        auto text = root.getStringAttribute ("ui");
        if (text.length() <= uiReadLimit)
        {
            juce::var parsed;
            if (OutsideJson::parse (text, parsed) && parsed.getDynamicObject() != nullptr && ! parsed.isArray())
            {
                if (auto* object = parsed.getDynamicObject(); object->hasProperty ("presets"))
                {
                    doc->presets = object->getProperty ("presets");
                    object->removeProperty ("presets");
                    text = juce::JSON::toString (parsed, true, 15);
                }
                if (text.length() <= uiKeepLimit)
                    doc->uiState = juce::JSON::toString (parsed, true, 15);
            }
        }
        root.removeAttribute ("ui");
        doc->hasUi = true;
    }

    // The parameter tree gets only plain parameter values; the first rack and capability part are
    // read here, and everything else is kept to be written back as it came.
    splitRoot (root, *doc);

    if (doc->rack != nullptr)
    {
        auto& rack = *doc->rack;
        const auto n = rack.getStringAttribute ("n").getLargeIntValue();
        std::vector<juce::XmlElement*> slotElements;
        for (auto* slot : rack.getChildWithTagNameIterator ("SLOT"))
            slotElements.push_back (slot);
        // An embedded first plug-in whose bytes were damaged still names the sha it was saved with.
        const auto s1 = rack.getStringAttribute ("s1");
        const auto& first = doc->requests[0];
        const bool firstMatches = s1 == first.checkSha() || (first.embedded && s1.isNotEmpty() && s1 == first.sha);
        if (rack.getIntAttribute ("v") != 1 || n < 2 || n > 4 || (juce::int64) slotElements.size() != n || ! firstMatches)
        {
            // A rack this container cannot use is written back unchanged.
            doc->kept->prependChildElement (doc->rack.release());
        }
        else
        {
            doc->count = (int) n;
            for (int i = 0; i < doc->count; ++i)
            {
                doc->bypass[(size_t) i] = slotElements[(size_t) i]->getIntAttribute ("bypass") == 1;
                if (i >= 1)
                    doc->requests[(size_t) i] = loadRequestFromRefs (*slotElements[(size_t) i]);
            }
            doc->selected = (int) juce::jlimit ((juce::int64) 0, n - 1, rack.getStringAttribute ("sel").getLargeIntValue());
            doc->rackName = rack.getStringAttribute ("name").substring (0, 60);
            doc->savedRackId = cleanSavedRackId (rack.getStringAttribute ("saved"));
        }
    }

    if (doc->caps != nullptr && doc->caps->getIntAttribute ("v") != 1)
        doc->kept->prependChildElement (doc->caps.release());

    if (const auto* entries = doc->presets.getArray())
        for (int k = 0; k < entries->size() && k < doc->count; ++k)
            doc->presetEntries[(size_t) k] = readSavedPreset (entries->getReference (k));
    return doc;
}
