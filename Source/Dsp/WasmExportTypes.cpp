/*
 * Scans the binary form of a WebAssembly module, without compiling it, to learn the signature of
 * each exported function. The outer loop cuts the module into sections and gives each its own
 * bounded reader. Type entries become strings such as "if->f", import and function sections fill a
 * list of type indices, and the export section joins the two by function index. This relies on the
 * sections arriving in that order, since exports are resolved as they are read. A malformed
 * section met on the way yields no result at all.
 */
#include "Dsp/WasmExportTypes.h"

#include <algorithm>
#include <vector>

namespace
{
enum Section : uint8_t { typeSection = 1, importSection = 2, functionSection = 3, exportSection = 7 };

/** A bounds-checked reader over a byte range; any read past the end sets `bad`. */
struct Reader
{
    const uint8_t* at;
    const uint8_t* end;
    bool bad = false;

    bool atEnd() const noexcept { return at >= end; }

    // Past the end it answers 0, whose top bit is clear, so the variable-length loops built on it
    // stop there too.
    uint8_t byte() noexcept
    {
        if (at >= end)
        {
            bad = true;
            return 0;
        }
        return *at++;
    }

    // Unsigned LEB128, low seven bits first: 0x80 0x02 gives 0 + (2 << 7) = 256. A fifth byte that
    // still has its top bit set is refused.
    uint32_t u32() noexcept
    {
        uint32_t value = 0;
        for (int shift = 0; shift < 35; shift += 7)
        {
            const uint8_t b = byte();
            value |= uint32_t (b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return value;
        }
        bad = true;
        return 0;
    }

    /** A signed LEB128 of up to 33 bits (a heap type), skipped. */
    void s33() noexcept
    {
        for (int i = 0; i < 5; ++i)
            if ((byte() & 0x80) == 0)
                return;
        bad = true;
    }

    void skip (uint32_t length) noexcept
    {
        // Compares with the bytes left instead of forming at + length, which could point past the
        // buffer.
        if (uint64_t (end - at) < length)
        {
            bad = true;
            at = end;
            return;
        }
        at += length;
    }

    std::string name()
    {
        const uint32_t length = u32();
        // Checked before the string is built, so a huge declared length cannot cause a huge
        // allocation.
        if (bad || uint64_t (end - at) < length)
        {
            bad = true;
            return {};
        }
        std::string text (reinterpret_cast<const char*> (at), length);
        at += length;
        return text;
    }
};

/** One value type as its letter; references and v128 are "?". */
char valueType (Reader& r)
{
    const uint8_t code = r.byte();
    switch (code)
    {
        case 0x7f: return 'i';
        case 0x7e: return 'l';
        case 0x7d: return 'f';
        case 0x7c: return 'd';
        case 0x63:  // (ref null ht)
        case 0x64:  // (ref ht)
            // The heap type belongs to this value type; left unread, its bytes would be taken for
            // the next one.
            r.s33();
            return '?';
        default:
            // v128 and the one-byte reference shorthands (funcref, externref, anyref ...)
            if (code >= 0x69 && code <= 0x7b)
                return '?';
            // The length of an unknown code is unknown too, so nothing after it could be read in
            // step.
            r.bad = true;
            return '?';
    }
}

std::string valueTypes (Reader& r)
{
    std::string letters;
    const uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && ! r.bad; ++i)
        letters += valueType (r);
    return letters;
}

/** A composite type: a function type as its type string; structs and arrays (never callable) as "". */
std::string compositeType (Reader& r)
{
    const uint8_t form = r.byte();
    // The bytes 60 02 7f 7d 01 7d give "if->f". A function without parameters or results gives
    // "->", which keeps it distinct from "".
    if (form == 0x60)
    {
        std::string type = valueTypes (r);
        type += "->";
        type += valueTypes (r);
        return type;
    }
    auto field = [&] {
        const uint8_t storage = *r.at;
        if (storage == 0x78 || storage == 0x77)  // packed i8, i16
            r.byte();
        else
            valueType (r);
        r.byte();  // mutability
    };
    if (form == 0x5f)
    {
        // Types carry no byte length, so a struct has to be walked field by field to find where
        // the next type starts.
        const uint32_t count = r.u32();
        for (uint32_t i = 0; i < count && ! r.bad && ! r.atEnd(); ++i)
            field();
    }
    else if (form == 0x5e && ! r.atEnd())
    {
        field();
    }
    else
    {
        r.bad = true;
    }
    return {};
}

/** A sub type (possibly with declared supertypes) or a plain composite type. */
std::string subType (Reader& r)
{
    // Only peeked at: without a sub type prefix this byte is the form that `compositeType` reads
    // itself.
    if (! r.atEnd() && (*r.at == 0x50 || *r.at == 0x4f))
    {
        r.byte();
        const uint32_t supers = r.u32();
        for (uint32_t i = 0; i < supers && ! r.bad; ++i)
            r.u32();
    }
    return compositeType (r);
}

// Every member of a recursion group takes a type index of its own, though the group counts once. A
// count of 2 holding a group of three and one plain type adds four strings.
void readTypes (Reader& r, std::vector<std::string>& types)
{
    const uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && ! r.bad; ++i)
    {
        if (! r.atEnd() && *r.at == 0x4e)  // a recursion group of several types
        {
            r.byte();
            const uint32_t members = r.u32();
            for (uint32_t m = 0; m < members && ! r.bad; ++m)
                types.push_back (subType (r));
        }
        else
        {
            types.push_back (subType (r));
        }
    }
}

/** Imported functions come first in the function index space; other imports are skipped. */
void readImports (Reader& r, std::vector<uint32_t>& functionTypes)
{
    const uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && ! r.bad; ++i)
    {
        r.name();
        r.name();
        const uint8_t kind = r.byte();
        auto limits = [&] {
            const uint8_t flags = r.byte();
            const bool wide = (flags & 0x04) != 0;  // 64-bit limits
            auto bound = [&] {
                // A 64-bit LEB128 takes up to ten bytes; the value is dropped.
                if (wide)
                    for (int k = 0; k < 10 && (r.byte() & 0x80) != 0; ++k) {}
                else
                    r.u32();
            };
            bound();
            if ((flags & 0x01) != 0)
                bound();
            if ((flags & 0x08) != 0)  // custom page size
                r.u32();
        };
        switch (kind)
        {
            // Only this kind adds an entry; the others are decoded just to reach the next import.
            case 0x00: functionTypes.push_back (r.u32()); break;
            case 0x01: valueType (r); limits(); break;
            case 0x02: limits(); break;
            case 0x03: valueType (r); r.byte(); break;
            case 0x04: r.byte(); r.u32(); break;
            default: r.bad = true; break;
        }
    }
}
}

std::optional<WasmExportTypes> WasmExportTypes::read (const uint8_t* bytes, size_t size)
{
    static const uint8_t header[] = { 0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00 };
    if (bytes == nullptr || size < sizeof header || std::equal (header, header + sizeof header, bytes) == false)
        return std::nullopt;

    std::vector<std::string> types;
    std::vector<uint32_t> functionTypes;  // type index of each function, imports first
    Reader module { bytes + sizeof header, bytes + size };
    WasmExportTypes out;
    while (! module.atEnd() && ! module.bad)
    {
        const uint8_t id = module.byte();
        const uint32_t length = module.u32();
        if (module.bad || uint64_t (module.end - module.at) < length)
            return std::nullopt;
        Reader section { module.at, module.at + length };
        // The outer reader moves on before the section is parsed, so sections of no interest are
        // stepped over whole.
        module.skip (length);

        if (id == typeSection)
        {
            readTypes (section, types);
        }
        else if (id == importSection)
        {
            readImports (section, functionTypes);
        }
        else if (id == functionSection)
        {
            const uint32_t count = section.u32();
            // Appended after the imports: with two imported functions, the first one defined here
            // has index 2.
            for (uint32_t i = 0; i < count && ! section.bad; ++i)
                functionTypes.push_back (section.u32());
        }
        else if (id == exportSection)
        {
            const uint32_t count = section.u32();
            for (uint32_t i = 0; i < count && ! section.bad; ++i)
            {
                auto name = section.name();
                const uint8_t kind = section.byte();
                const uint32_t index = section.u32();
                // Exported tables, memories and globals are passed over. A bad read also lands
                // here, ends the loop and is refused below.
                if (kind != 0x00 || section.bad)
                    continue;
                if (index >= functionTypes.size() || functionTypes[index] >= types.size())
                    return std::nullopt;
                out.functions[std::move (name)] = types[functionTypes[index]];
            }
            // Nothing after the export section is looked at.
            return section.bad ? std::nullopt : std::optional<WasmExportTypes> (std::move (out));
        }
        if (section.bad)
            return std::nullopt;
    }
    // Reached when there is no export section: a well-formed module then gives an empty result,
    // not a refusal.
    return module.bad ? std::nullopt : std::optional<WasmExportTypes> (std::move (out));
}

// Gives "" both for a name that is not an exported function and for one whose type is not a
// function type.
std::string WasmExportTypes::signature (const std::string& name) const
{
    const auto found = functions.find (name);
    return found != functions.end() ? found->second : std::string();
}
