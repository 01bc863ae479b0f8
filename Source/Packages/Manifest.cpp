/*
 * Turns the text of a manifest into a checked Package and a normalised copy of the manifest.
 * Control runs in one direction through Manifest::parse: the JSON is parsed, the plain fields are
 * checked, then parameters, presets, capabilities and assets, and the first broken rule ends the
 * work with its message. The order matters, because presets are checked against the parameters
 * already read and assets against the capability lists. Shown texts pass through cleanLine, and
 * the normalised manifest is written from the cleaned and checked values together with a few raw
 * ones from the input.
 */
#include "Packages/Manifest.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"

#include <cmath>

using juce::String;
using juce::var;
using namespace JsonValues;

namespace
{
    constexpr juce::int64 maxModuleBytes = 2097152;
    constexpr int maxScreenBytes = 524288;
    constexpr int maxEditObjectChars = 32768;

    // The joiners 0x200C and 0x200D are not in the set, so joined emoji and scripts that need them
    // keep their form.
    bool isDroppedMark (juce::juce_wchar c)
    {
        return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
               || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    }

    // Tabs, line breaks and the no-break space 0xA0 count as gaps just as the plain space does.
    bool isGap (juce::juce_wchar c)
    {
        return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x20 || c == 0xA0;
    }

    String oneLineJson (const var& v)
    {
        return juce::JSON::toString (v, true, 15);
    }

    // An explicit null counts as present here, unlike with isMissing. A "max" of null is therefore
    // read as 0 and does not fall back to 1.
    bool has (const var& obj, const char* key)
    {
        auto* o = obj.getDynamicObject();
        return o != nullptr && o->hasProperty (key);
    }

    /** "key" as text, or fallback when the key is absent. */
    String textOf (const var& obj, const char* key, const String& fallback = {})
    {
        return has (obj, key) ? obj.getProperty (key, {}).toString() : fallback;
    }

    // The limit applies to the value written out again on one line, so indentation in the manifest
    // does not count towards it.
    bool isEditObject (const var& v)
    {
        return isObject (v) && oneLineJson (v).length() <= maxEditObjectChars;
    }

    String checkTags (const var& manifest)
    {
        const var tags = manifest.getProperty ("tags", {});
        if (isMissing (tags))
            return {};
        // Lengths are those of the raw texts, before any cleaning. An empty list passes.
        bool ok = tags.isArray() && tags.size() <= 8;
        if (ok)
            for (auto& t : *tags.getArray())
                ok = ok && t.isString() && t.toString().length() <= 32;
        return ok ? String() : "manifest \"tags\" must be a list of up to 8 short words, like [\"vocal\", \"delay\"]";
    }

    /** A copy of obj's property when it is present and not void. */
    void setIfAny (juce::DynamicObject& obj, const char* key, const var& value)
    {
        if (! value.isVoid())
            obj.setProperty (key, value);
    }

    //==============================================================================
    String parseParam (const var& entry, int n, Package::Param& p)
    {
        const String head = "param " + String (n) + ": ";

        // A missing id becomes -1, which the range check below refuses, so an id is required
        // without a check of its own.
        p.id = has (entry, "id") ? asInt (entry["id"]) : -1;
        // Length 0 means uncut: a name that is too long is refused below instead of being
        // shortened silently.
        p.name = cleanLine (textOf (entry, "name"), 0);
        p.unit = cleanLine (textOf (entry, "unit"), 0);
        const auto transform = textOf (entry, "transform", "none");
        p.min = has (entry, "min") ? asFloat (asDouble (entry["min"])) : 0.0f;
        p.max = has (entry, "max") ? asFloat (asDouble (entry["max"])) : 1.0f;
        p.defaultValue = has (entry, "default") ? asFloat (asDouble (entry["default"])) : 0.0f;
        p.skew = has (entry, "skew") ? asFloat (asDouble (entry["skew"])) : 1.0f;

        const var labels = entry.getProperty ("labels", {});
        if (labels.isArray())
        {
            if (labels.size() < 2 || labels.size() > 32)
                return head + "labels needs 2 to 32 entries";
            for (auto& l : *labels.getArray())
            {
                auto label = cleanLine (l.toString(), 0);
                if (label.isEmpty() || label.length() > 16)
                    return head + "each label must be 1 to 16 chars";
                p.labels.push_back (label);
            }
            // A choice parameter runs over the indexes of its labels, whatever min, max and skew
            // the entry gave. Four labels make the range 0 to 3. The default is rounded to a whole
            // index before its check, so 3.4 becomes 3 and passes, while 3.5 becomes 4 and is
            // refused.
            p.min = 0.0f;
            p.max = (float) p.labels.size() - 1.0f;
            p.skew = 1.0f;
            p.defaultValue = std::round (p.defaultValue);
        }

        if (p.id < 0 || p.id > 255)
            return head + "id must be 0 to 255";
        if (p.name.isEmpty() || p.name.length() > 24)
            return head + "name must be 1 to 24 chars";
        if (p.unit.length() > 8)
            return head + "unit is too long";
        if (transform == "dbToGain")
            p.transform = Package::Transform::dbToGain;
        else if (transform != "none")
            return head + "unknown transform";
        // A number beyond the float range arrives here as an infinity from asFloat and is refused.
        // Equal bounds are refused too, so the span is above zero from here on.
        if (! std::isfinite (p.min) || ! std::isfinite (p.max) || ! (p.min < p.max))
            return head + "min must be below max";
        // Two finite bounds can still have an infinite difference: -3e38 and 3e38 each fit a
        // float, but 6e38 does not.
        if (! std::isfinite (p.max - p.min))
            return head + "the span from min to max is too large";
        // An absent default is 0, so a parameter from 20 to 20000 has to state one.
        if (! std::isfinite (p.defaultValue) || p.defaultValue < p.min || p.defaultValue > p.max)
            return head + "default is outside min..max";
        if (! std::isfinite (p.skew) || p.skew < 0.05f || p.skew > 10.0f)
            return head + "skew must be 0.05 to 10";
        return {};
    }

    // Accepts a single spelling for each id: "7" passes, "07" and "+7" do not. Two different keys
    // can therefore not mean the same id, and three digits at most keep the conversion to int far
    // from overflow. A key such as "999" passes here and fails later, when no parameter has that
    // id.
    bool isParamIdKey (const String& key)
    {
        return key.isNotEmpty() && key.length() <= 3 && key.containsOnly ("0123456789")
               && (key == "0" || ! key.startsWithChar ('0'));
    }

    // Takes both the raw parameter entries and the parsed parameters, which must be in the same
    // order because one index serves both. seenNames carries the folded names from one preset to
    // the next, so the caller passes the same list for the whole manifest.
    String parsePreset (const var& entry, int n, const var& paramEntries, const std::vector<Package::Param>& params,
                        juce::StringArray& seenNames, Package::Preset& preset)
    {
        const String head = "preset " + String (n);
        if (! isObject (entry))
            return head + " must be an object with a name and values";

        const var nameValue = entry.getProperty ("name", {});
        const String name = nameValue.isString() ? cleanLine (nameValue.toString(), 0) : String();
        if (name.isEmpty() || name.length() > 60)
            return head + ": name must be 1 to 60 characters";

        // Only A to Z are folded, so "Warm" and "WARM" count as the same name while names
        // differing in the case of an accented letter stay distinct. The preset keeps its own
        // spelling.
        String small;
        for (auto c : name)
            small << String::charToString (c >= 'A' && c <= 'Z' ? (juce::juce_wchar) (c + 32) : c);
        if (small == "init")
            return head + ": \"init\" is the app's own preset (every parameter at its default), pick another name";
        if (seenNames.contains (small))
            return head + ": the name \"" + name + "\" is used twice";
        seenNames.add (small);

        const String quoted = "preset \"" + name + "\": ";
        const var values = entry.getProperty ("values", {});
        if (! isObject (values))
            return quoted + "values must be an object that gives each parameter id a number";

        std::vector<std::pair<size_t, std::pair<juce::int32, double>>> found;
        for (auto& prop : values.getDynamicObject()->getProperties())
        {
            const String key = prop.name.toString();
            int index = -1;
            if (isParamIdKey (key))
                for (size_t i = 0; i < params.size(); ++i)
                    if (params[i].id == key.getIntValue())
                        index = (int) i;
            if (index < 0)
                return quoted + "\"" + cleanLine (key, 16) + "\" is not a parameter id of this plugin";

            const auto& p = params[(size_t) index];
            // The conversion happens only for real numbers; a text such as "1.5" is refused, not
            // converted.
            const double value = isNumber (prop.value) ? (double) prop.value : 0.0;
            if (! isNumber (prop.value) || ! std::isfinite (value))
                return quoted + "the value of " + p.name + " must be a number";

            const bool choice = ! p.labels.empty();
            const var& raw = paramEntries[index];
            // The bounds are read again as doubles because the parsed ones are floats. With a min
            // of 0.1 the float is about 0.1000000015, and a preset value of exactly 0.1 would fall
            // below it. The fallbacks 0 and 1 must match those in parseParam.
            const double lo = choice ? 0.0 : (has (raw, "min") ? asDouble (raw["min"]) : 0.0);
            const double hi = choice ? (double) p.labels.size() - 1.0 : (has (raw, "max") ? asDouble (raw["max"]) : 1.0);
            // A choice value must also be whole: with four labels 0, 1, 2 and 3 pass, and 1.5 is
            // refused.
            if (value < lo || value > hi || (choice && value != std::floor (value)))
                return quoted + p.name + " = " + String (value) + " is outside its range " + String (lo) + " to "
                       + String (hi) + (choice ? " (a choice number)" : "");

            found.push_back ({ (size_t) index, { p.id, value } });
        }

        // Values end up in the order of the manifest's parameters, however the keys were written.
        // With ids 5 and 2 declared in that order, the keys "2" and "5" give 5 first. Parameters
        // the preset leaves out get no entry.
        std::stable_sort (found.begin(), found.end(), [] (auto& a, auto& b) { return a.first < b.first; });
        preset.name = name;
        for (auto& f : found)
            preset.values.push_back (f.second);
        return {};
    }

    // Runs after Capabilities::parse and before the normalised manifest is written, so both the
    // Package and the manifest carry the cleaned texts. A label made only of gaps or dropped marks
    // cleans to nothing and gets its fallback, so none of these texts ends up empty.
    void cleanCapabilityTexts (Capabilities& caps)
    {
        for (auto& slot : caps.fileSlots)
        {
            slot.label = cleanLine (slot.label, 40);
            if (slot.label.isEmpty())
                slot.label = slot.id;
        }
        if (caps.sidechain)
        {
            caps.sidechainLabel = cleanLine (caps.sidechainLabel, 16);
            if (caps.sidechainLabel.isEmpty())
                caps.sidechainLabel = "key";
        }
        for (auto& slot : caps.exportSlots)
        {
            slot.name = cleanLine (slot.name, 40);
            if (slot.name.isEmpty())
                slot.name = slot.id;
        }
    }

    // Demands an exact match in both directions: a packaged asset that is not listed and a listed
    // one that is not packaged each fail. pkg.assets follows the capability lists, audio first,
    // then images and fonts, and not the order of the zip.
    String collectAssets (const Manifest::AssetList& list, Package& pkg)
    {
        for (auto& [name, bytes] : list)
            if (pkg.capabilities.assetKind (name) == AssetKind::none)
                return "asset \"" + name + "\" is in the package but not listed in manifest \"capabilities\".assets";

        juce::int64 decodedTotal = 0;
        for (auto* listed : { &pkg.capabilities.audio, &pkg.capabilities.images, &pkg.capabilities.fonts })
        {
            for (auto& name : *listed)
            {
                auto it = std::find_if (list.begin(), list.end(), [&name] (auto& a) { return a.first == name; });
                if (it == list.end())
                    return "asset \"" + name + "\" is listed in the manifest but missing from the package";

                Package::Asset asset;
                asset.name = name;
                asset.kind = pkg.capabilities.assetKind (name);
                // Shares the block with the list through the pointer; the bytes are not copied.
                asset.bytes = it->second;
                const auto& block = packageEntryBytes (asset);
                auto error = PackageAssets::checkAsset (name, static_cast<const juce::uint8*> (block.getData()),
                                                        block.getSize(), asset.info);
                if (error.isNotEmpty())
                    return error;

                // The cast comes first so that the product is computed in 64 bits. A stereo sound
                // of 48000 frames adds 2 * 48000 * 4 = 384000 bytes. The sum runs across the whole
                // package and is checked after each asset, so loading stops at the first one that
                // goes over.
                decodedTotal += (juce::int64) asset.info.channels * asset.info.frames * 4;
                if (decodedTotal > PackageAssets::maxDecodedSoundBytes)
                    return "the bundled sounds decode to more than 128 MB together";
                pkg.assets.push_back (std::move (asset));
            }
        }
        return {};
    }

    //==============================================================================
    var normalisedParam (const var& entry, const Package::Param& p)
    {
        auto* o = new juce::DynamicObject();
        var result (o);
        o->setProperty ("id", p.id);
        o->setProperty ("name", p.name);
        if (has (entry, "unit"))
            o->setProperty ("unit", p.unit);
        for (auto* key : { "min", "max", "default", "skew" })
            if (has (entry, key))
                setIfAny (*o, key, entry[key]);
        if (has (entry, "transform"))
            o->setProperty ("transform", Package::transformName (p.transform));
        if (! p.labels.empty())
        {
            juce::Array<var> labels;
            for (auto& l : p.labels)
                labels.add (l);
            o->setProperty ("labels", labels);
        }
        return result;
    }

    // Writes a fixed set of keys in a fixed order, so unknown top-level keys fall away. Most
    // optional keys appear only when the input had them. It expects a pkg whose parameters,
    // presets and capabilities are already filled and checked.
    String normalisedManifest (const var& m, const Package& pkg, const String& type)
    {
        auto* o = new juce::DynamicObject();
        // The var holds a reference to the object from the start, so it is released with the last
        // var that refers to it.
        var result (o);

        setIfAny (*o, "spec", m["spec"]);
        o->setProperty ("id", pkg.id);
        o->setProperty ("name", pkg.name);
        if (has (m, "author"))  o->setProperty ("author", pkg.author);
        if (has (m, "version")) o->setProperty ("version", pkg.version);
        if (m["summary"].isString())     o->setProperty ("summary", cleanLine (m["summary"].toString(), 300));
        if (m["description"].isString()) o->setProperty ("description", cleanLine (m["description"].toString(), 2000));
        if (has (m, "type"))    o->setProperty ("type", type);
        if (has (m, "tier"))    o->setProperty ("tier", pkg.tier);
        if (has (m, "latency")) o->setProperty ("latency", pkg.latency);
        if (has (m, "tail"))    o->setProperty ("tail", pkg.tail);
        if (isNumber (m["memoryKB"]))    o->setProperty ("memoryKB", m["memoryKB"]);
        if (m["released"].isString())    o->setProperty ("released", cleanLine (m["released"].toString(), 32));
        if (m["edited_from"].isString()) o->setProperty ("edited_from", cleanLine (m["edited_from"].toString(), 64));
        if (m["ui"].isString())          o->setProperty ("ui", m["ui"]);

        if (m["tags"].isArray())
        {
            juce::Array<var> tags;
            for (auto& t : *m["tags"].getArray())
            {
                auto tag = cleanLine (t.toString(), 32);
                if (tag.isNotEmpty())
                    tags.add (tag);
            }
            o->setProperty ("tags", tags);
        }
        if (isObject (m["layout"])) setIfAny (*o, "layout", Manifest::cleanValue (m["layout"], 200, 0));
        if (isObject (m["uiedit"])) setIfAny (*o, "uiedit", Manifest::cleanValue (m["uiedit"], 200, 0));
        if (isObject (m["copy"]))   setIfAny (*o, "copy", Manifest::cleanValue (m["copy"], 80, 0));

        juce::Array<var> params;
        // The index pairs each parsed parameter with its raw entry, which holds because parse adds
        // exactly one parameter per entry.
        for (size_t i = 0; i < pkg.params.size(); ++i)
            params.add (normalisedParam (m["params"][(int) i], pkg.params[i]));
        o->setProperty ("params", params);

        if (has (m, "capabilities"))
            o->setProperty ("capabilities", pkg.capabilities.toVar());

        if (has (m, "presets"))
        {
            juce::Array<var> presets;
            for (auto& preset : pkg.presets)
            {
                auto* p = new juce::DynamicObject();
                p->setProperty ("name", preset.name);
                auto* values = new juce::DynamicObject();
                for (auto& [id, value] : preset.values)
                    values->setProperty (String (id), value);
                p->setProperty ("values", var (values));
                presets.add (var (p));
            }
            o->setProperty ("presets", presets);
        }

        return oneLineJson (result);
    }
}

//==============================================================================
String cleanLine (const String& text, int maxLength)
{
    juce::Array<juce::juce_wchar> out;
    bool pendingGap = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (isDroppedMark (c))
            continue;
        if (isGap (c))
        {
            pendingGap = ! out.isEmpty();
            continue;
        }
        if (pendingGap)
            out.add (' ');
        pendingGap = false;
        out.add (c);
    }

    // The cut can fall just after a space: "warm pad" cut to 5 is "warm " and the trim below makes
    // it "warm".
    if (maxLength > 0 && out.size() > maxLength)
        out.resize (maxLength);

    // The string is built from a bare pointer that is read up to a zero, so the terminator has to
    // be in the array.
    out.add (0);
    String result (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (out.getRawDataPointer())));
    return maxLength > 0 ? result.trimEnd() : result;
}

var Manifest::cleanValue (const var& value, int maxLength, int depth)
{
    // Texts are handled before the depth check, so one nine levels down is still kept, while
    // numbers, lists and objects there become void.
    if (value.isString())
        return cleanLine (value.toString(), maxLength);
    if (depth >= 9)
        return {};

    if (value.isArray())
    {
        juce::Array<var> items;
        for (int i = 0; i < juce::jmin (value.size(), 256); ++i)
            items.add (cleanValue (value[i], maxLength, depth + 1));
        return items;
    }

    if (isObject (value))
    {
        auto* o = new juce::DynamicObject();
        var result (o);
        for (auto& prop : value.getDynamicObject()->getProperties())
        {
            const String name = prop.name.toString();
            // A property whose name would change is dropped and not renamed, so cleaning cannot
            // make two names collide. Names above 1000 characters go the same way.
            if (cleanLine (name, 1000) == name)
                o->setProperty (prop.name, cleanValue (prop.value, maxLength, depth + 1));
        }
        return result;
    }

    return value;
}

std::shared_ptr<Package> Manifest::parse (const String& manifestText, juce::int64 moduleSize, bool hasScreen,
                                          const String& screenText, String& error, const AssetList* assets)
{
    static const AssetList noAssets;
    // Every refusal goes through here. On success error keeps whatever the caller had in it.
    auto fail = [&error] (const String& text) { error = text; return std::shared_ptr<Package>(); };

    var m;
    if (! OutsideJson::parse (manifestText, m, { .refuseDuplicateKeys = true }) || ! isObject (m))
        return fail ("manifest.json is not valid JSON");

    if (auto e = checkTags (m); e.isNotEmpty())
        return fail (e);
    // A null "uiedit" or "layout" counts as missing and passes.
    if (! isMissing (m["uiedit"]) && ! isEditObject (m["uiedit"]))
        return fail ("manifest \"uiedit\" must be an object under 32 KB");
    if (! isMissing (m["layout"]) && ! isEditObject (m["layout"]))
        return fail ("manifest \"layout\" must be an object under 32 KB");
    // A manifest without "spec" yields -1 and is refused, so the version must be stated.
    if ((has (m, "spec") ? asInt (m["spec"]) : -1) != 0)
        return fail ("unsupported spec version (this container reads spec 0)");

    auto pkg = std::make_shared<Package>();
    // The id is taken as written, while name, author and version are cleaned. An overlong author
    // or version is cut, but an overlong name is refused.
    pkg->id = textOf (m, "id");
    pkg->name = cleanLine (textOf (m, "name"), 0);
    pkg->author = cleanLine (textOf (m, "author"), 80);
    pkg->version = cleanLine (textOf (m, "version"), 32);
    pkg->tier = has (m, "tier") ? asInt (m["tier"]) : 1;
    pkg->latency = has (m, "latency") ? asInt (m["latency"]) : 0;

    if (pkg->id.isEmpty() || pkg->id.length() > 64 || pkg->name.isEmpty() || pkg->name.length() > 40)
        return fail ("manifest needs an id (up to 64 chars) and a name (up to 40 chars)");
    // The id is compared with its cleaned form and refused when they differ, never altered. This
    // also refuses two spaces in a row inside it.
    if (pkg->id != pkg->id.trim() || pkg->id != cleanLine (pkg->id, 0))
        return fail ("manifest \"id\" may not contain spaces at its ends, control characters or text-direction characters");

    const String type = textOf (m, "type", "effect");
    if (type != "effect" && type != "instrument")
        return fail ("manifest \"type\" must be \"effect\" or \"instrument\"");
    pkg->isInstrument = type == "instrument";

    if (pkg->tier != 1)
        return fail ("this container only runs tier 1 plugins (pure DSP and parameters)");
    if (pkg->latency < 0 || pkg->latency > 48000)
        return fail ("latency must be 0 to 48000 samples");

    const var tail = m["tail"];
    if (! isMissing (tail))
    {
        // The placeholder -1 avoids converting a value that is not a number. Without "tail" the
        // Package keeps its own initial value.
        const double t = isNumber (tail) ? (double) tail : -1.0;
        if (! isNumber (tail) || ! std::isfinite (t) || t < 0 || t > 60)
            return fail ("\"tail\" must be a number of seconds from 0 to 60 (how long the plugin keeps sounding after its input stops)");
        pkg->tail = t;
    }

    const var params = m["params"];
    if (! params.isArray() || params.size() < 1 || params.size() > 16)
        return fail ("manifest needs 1 to 16 params");
    // Parameters come before presets because parsePreset looks up ids, labels and ranges in them.
    for (int i = 0; i < params.size(); ++i)
    {
        Package::Param p;
        if (auto e = parseParam (params[i], i + 1, p); e.isNotEmpty())
            return fail (e);
        pkg->params.push_back (std::move (p));
    }

    if (has (m, "presets"))
    {
        const var presets = m["presets"];
        if (! presets.isArray() || presets.size() > 64)
            return fail ("manifest \"presets\" must be a list of up to 64 presets, like [{\"name\": \"warm\", \"values\": {\"0\": 1.5}}]");
        juce::StringArray seenNames;
        for (int i = 0; i < presets.size(); ++i)
        {
            Package::Preset preset;
            if (auto e = parsePreset (presets[i], i + 1, params, pkg->params, seenNames, preset); e.isNotEmpty())
                return fail (e);
            pkg->presets.push_back (std::move (preset));
        }
    }

    // The lists read here decide which assets collectAssets accepts, so this has to come first.
    if (auto e = Capabilities::parse (m, pkg->capabilities); e.isNotEmpty())
        return fail (e);
    cleanCapabilityTexts (pkg->capabilities);

    if (auto e = collectAssets (assets != nullptr ? *assets : noAssets, *pkg); e.isNotEmpty())
        return fail (e);

    pkg->manifestJson = normalisedManifest (m, *pkg, type);

    // The lower limit is the length of the header that begins every WebAssembly module: four bytes
    // of magic and four of version.
    if (moduleSize < 8 || moduleSize > maxModuleBytes)
        return fail ("dsp.wasm must be 8 bytes to 2 MB");

    const String ui = textOf (m, "ui");
    // Without a "ui" entry the screen text is ignored, even when the package has one.
    if (ui.isNotEmpty())
    {
        if (ui != "ui.html")
            return fail ("manifest \"ui\" must be \"ui.html\"");
        if (! hasScreen)
            return fail ("manifest says \"ui\": \"ui.html\" but the package has no ui.html");
        // The size is counted in UTF-8 bytes, so a text with many non-ASCII characters reaches the
        // limit with fewer characters.
        if (screenText.getNumBytesAsUTF8() > (size_t) maxScreenBytes)
            return fail ("ui.html is larger than 512 KB");
        if (screenText.isEmpty())
            return fail ("ui.html is empty or not valid text");
        pkg->uiHtml = screenText;
    }

    return pkg;
}
