/*
 * Turns a manifest's "capabilities" object into a checked record and writes such a record back out
 * as JSON. parse empties the record, refuses unknown capability names, then gives each section
 * present to its own parser in a fixed order; the first error text ends the work, and an empty
 * text means success. The section parsers fill the record as they go, so after an error it can
 * hold part of the manifest. toVar writes the form parse reads, with left-out labels and limits
 * filled in.
 */
#include "Packages/Capabilities.h"
#include "Packages/PackageAssets.h"
#include "Packages/JsonValues.h"

using juce::String;
using juce::var;
using namespace JsonValues;

namespace
{
    // Put before errors about names that a later app may know: capabilities themselves, midi keys
    // and export keys. Unknown keys in the other sections get a plain error.
    const String newerApp = "this plugin needs a newer app: ";

    String shortKey (const juce::Identifier& key)
    {
        return key.toString().substring (0, 24);
    }

    // Cuts first and filters second, so the result can be shorter than 24 characters or empty: "a
    // b/c" becomes "abc".
    String plainKey (const juce::Identifier& key)
    {
        return shortKey (key).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
    }

    bool isSlotId (const String& id)
    {
        return id.isNotEmpty() && id.length() <= 24 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_");
    }

    /** The first key of obj outside allowed; null when every key is allowed. */
    const juce::Identifier* firstUnknownKey (const var& obj, std::initializer_list<const char*> allowed)
    {
        // obj must already be known to be an object, since its DynamicObject is used without a
        // null test. The pointer returned points into obj's own properties and is good only while
        // they stay unchanged.
        for (auto& prop : obj.getDynamicObject()->getProperties())
            if (std::none_of (allowed.begin(), allowed.end(), [&] (const char* k) { return prop.name.toString() == k; }))
                return &prop.name;
        return nullptr;
    }

    /** A number above 0 and at most 600, or fallback when missing; false for anything else. */
    bool readSeconds (const var& value, double fallback, double& out)
    {
        if (isMissing (value))
        {
            out = fallback;
            return true;
        }
        if (! isNumber (value))
            return false;
        const double v = (double) value;
        // NaN answers false to both comparisons, so only isfinite keeps it out. Exactly 600 passes
        // and 0 does not.
        if (! std::isfinite (v) || v <= 0 || v > 600)
            return false;
        out = v;
        return true;
    }

    /** A text that may be left out (fallback) but is otherwise a string; false for anything else. */
    bool readText (const var& value, const String& fallback, String& out)
    {
        if (isMissing (value))
            out = fallback;
        else if (value.isString())
            out = value.toString();
        else
            return false;
        return true;
    }

    String parseAssets (const var& assets, Capabilities& out)
    {
        if (! isObject (assets))
            return "capabilities.assets must be an object with \"audio\", \"images\" and/or \"fonts\" lists";
        // Set even when no list follows, so "assets": {} counts as using the capability.
        out.hasAssets = true;

        // One list for all three kinds, so the duplicate test and the limit of 64 apply to the
        // whole section. Names are kept in lower case here: "Kick.wav" and "kick.wav" clash, while
        // the record keeps the spelling given.
        juce::StringArray seen;
        for (auto& prop : assets.getDynamicObject()->getProperties())
        {
            const String key = prop.name.toString();
            std::vector<String>* list = nullptr;
            AssetKind kind = AssetKind::none;
            if (key == "audio")       { list = &out.audio;  kind = AssetKind::audio; }
            else if (key == "images") { list = &out.images; kind = AssetKind::image; }
            else if (key == "fonts")  { list = &out.fonts;  kind = AssetKind::font; }
            else return "capabilities.assets: unknown list \"" + shortKey (prop.name) + "\" (only audio, images, fonts)";

            const String notList = "capabilities.assets." + key + " must be a list of file names";
            if (! prop.value.isArray())
                return notList;

            for (auto& element : *prop.value.getArray())
            {
                if (! element.isString())
                    return notList;
                const String name = element.toString();
                if (! PackageAssets::isValidName (name))
                    return "asset name \"" + name.substring (0, 60)
                           + "\" is not allowed (letters, digits, . _ - and spaces, at most one folder, no \"..\")";
                if (PackageAssets::kindOf (name) != kind)
                    return "asset \"" + name + "\" is listed under " + key
                           + " but its extension says otherwise (audio: wav flac; images: png jpg webp; fonts: woff2)";
                if (seen.contains (name.toLowerCase()))
                    return "asset \"" + name + "\" is listed twice";
                seen.add (name.toLowerCase());
                list->push_back (name);
                // Tested after adding, so the 64th name passes and the 65th ends the parse.
                if (seen.size() > 64)
                    return "a plugin may bundle at most 64 assets";
            }
        }
        return {};
    }

    String parseFiles (const var& files, Capabilities& out)
    {
        if (! isObject (files))
            return "capabilities.files must be an object like {\"slots\": [{\"id\": \"sample\", \"kind\": \"audio\"}]}";
        if (auto* key = firstUnknownKey (files, { "slots", "drop" }))
            return "capabilities.files: unknown key \"" + shortKey (*key) + "\"";

        const var drop = files.getProperty ("drop", {});
        if (! isMissing (drop))
        {
            // false is refused too: leaving the key out is the way to say no.
            if (! isTrue (drop))
                return "capabilities.files.drop must be true (leave it out if the screen takes no dropped sounds)";
            out.fileDrop = true;
        }

        // Slots are required, so a files object with only "drop" fails; 1 and 8 slots pass, 0 and
        // 9 do not.
        const var slots = files.getProperty ("slots", {});
        if (! slots.isArray() || slots.size() < 1 || slots.size() > 8)
            return "capabilities.files.slots must be a list of 1 to 8 slots";
        out.hasFiles = true;

        for (auto& slot : *slots.getArray())
        {
            if (! isObject (slot))
                return "each file slot must be an object with an id and a kind";
            if (auto* key = firstUnknownKey (slot, { "id", "kind", "label", "maxSeconds" }))
                return "file slot: unknown key \"" + shortKey (*key) + "\"";

            const var idValue = slot.getProperty ("id", {});
            // An id that is not text becomes empty, which isSlotId refuses, so one message covers
            // a missing, wrongly typed or badly spelt id.
            const String id = idValue.isString() ? idValue.toString() : String();
            if (! isSlotId (id))
                return "file slot id must be 1 to 24 of a-z 0-9 _";
            if (out.findFileSlot (id) >= 0)
                return "file slot \"" + id + "\" is listed twice";

            const var kind = slot.getProperty ("kind", {});
            if (! kind.isString() || kind.toString() != "audio")
                return "file slot \"" + id + "\": kind must be \"audio\" (the only kind this app knows)";

            // For {"id": "sample", "kind": "audio"} the slot ends up with the label "sample" and
            // maxSeconds 600.
            Capabilities::FileSlot made;
            made.id = id;
            made.kind = "audio";
            if (! readText (slot.getProperty ("label", {}), id, made.label))
                return "file slot \"" + id + "\": label must be text";
            if (! readSeconds (slot.getProperty ("maxSeconds", {}), 600.0, made.maxSeconds))
                return "file slot \"" + id + "\": maxSeconds must be a number above 0 and at most 600";
            out.fileSlots.push_back (made);
        }
        return {};
    }

    String parseStorage (const var& storage, Capabilities& out)
    {
        if (! isObject (storage))
            return "capabilities.storage must be an object like {\"bytes\": 65536}";
        if (auto* key = firstUnknownKey (storage, { "bytes" }))
            return "capabilities.storage: unknown key \"" + shortKey (*key) + "\"";

        const var bytes = storage.getProperty ("bytes", {});
        // The type is tested before the cast because a var holding text converts to a number too,
        // so "65536" in quotes would otherwise pass.
        const double v = isNumber (bytes) ? (double) bytes : 0.0;
        // Whole values held as a double are accepted: 65536.0 passes, 1.5 does not.
        if (! isNumber (bytes) || ! std::isfinite (v) || v != std::floor (v) || v < 1 || v > 5242880)
            return "capabilities.storage.bytes must be a whole number from 1 to 5242880 (5 MB)";
        out.hasStorage = true;
        out.storageBytes = (juce::int32) v;
        return {};
    }

    String parseSidechain (const var& sidechain, bool isInstrument, Capabilities& out)
    {
        if (! isObject (sidechain))
            return "capabilities.sidechain must be an object like {\"label\": \"key\"}";
        if (auto* key = firstUnknownKey (sidechain, { "label" }))
            return "capabilities.sidechain: unknown key \"" + shortKey (*key) + "\" (only \"label\")";
        // Comes after the shape tests, so an instrument with a malformed sidechain is told about
        // the shape first.
        if (isInstrument)
            return "capabilities.sidechain is for effects: orvek instrument has no sidechain input";
        if (! readText (sidechain.getProperty ("label", {}), "key", out.sidechainLabel))
            return "capabilities.sidechain.label must be text (1 to 16 characters)";
        out.sidechain = true;
        return {};
    }

    String parseMidi (const var& midi, Capabilities& out)
    {
        if (! isObject (midi))
            return "capabilities.midi must be an object like {\"in\": true}";
        // Reported before "in" is looked at, so {"in": true, "out": true} asks for a newer app
        // instead of being half accepted.
        if (auto* key = firstUnknownKey (midi, { "in" }))
            return newerApp + "capabilities.midi." + plainKey (*key) + " is not something this app knows (only \"in\")";
        if (! isTrue (midi.getProperty ("in", {})))
            return "capabilities.midi.in must be true (leave \"midi\" out if the plugin takes no MIDI)";
        out.midiIn = true;
        return {};
    }

    String parseExport (const var& exp, Capabilities& out)
    {
        if (! isObject (exp))
            return "capabilities.export must be an object like {\"audio\": {\"slots\": [{\"id\": \"slice\"}]}}";
        if (auto* key = firstUnknownKey (exp, { "audio" }))
            return newerApp + "capabilities.export." + plainKey (*key) + " is not something this app knows (only \"audio\")";
        // hasProperty tells an absent key from one with a null value; the second goes on and fails
        // the object test below.
        if (! exp.getDynamicObject()->hasProperty ("audio"))
            return "capabilities.export needs \"audio\": {\"slots\": [{\"id\": \"slice\"}]}";

        const var audio = exp.getProperty ("audio", {});
        if (! isObject (audio))
            return "capabilities.export.audio must be an object like {\"slots\": [{\"id\": \"slice\"}], \"seconds\": 30}";
        if (auto* key = firstUnknownKey (audio, { "slots", "seconds" }))
            return "capabilities.export.audio: unknown key \"" + shortKey (*key) + "\" (only slots and seconds)";

        const var slots = audio.getProperty ("slots", {});
        if (! slots.isArray() || slots.size() < 1 || slots.size() > 4)
            return "capabilities.export.audio.slots must be a list of 1 to 4 slots";

        for (auto& slot : *slots.getArray())
        {
            if (! isObject (slot))
                return "each export slot must be an object with an id";
            if (auto* key = firstUnknownKey (slot, { "id", "name" }))
                return "export slot: unknown key \"" + shortKey (*key) + "\" (only id and name)";

            const var idValue = slot.getProperty ("id", {});
            const String id = idValue.isString() ? idValue.toString() : String();
            if (! isSlotId (id))
                return "export slot id must be 1 to 24 of a-z 0-9 _";
            // Only export slots are compared, so an export slot may share its id with a file slot.
            if (std::any_of (out.exportSlots.begin(), out.exportSlots.end(), [&] (auto& s) { return s.id == id; }))
                return "export slot \"" + id + "\" is listed twice";

            Capabilities::ExportSlot made;
            made.id = id;
            if (! readText (slot.getProperty ("name", {}), id, made.name))
                return "export slot \"" + id + "\": name must be text";
            out.exportSlots.push_back (made);
        }

        // One limit for the whole export, not one per slot; left out, it is 60.
        if (! readSeconds (audio.getProperty ("seconds", {}), 60.0, out.exportSeconds))
            return "capabilities.export.audio.seconds must be a number above 0 and at most 600";
        out.hasExport = true;
        return {};
    }

    var objectWith (const char* key, const var& value)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty (key, value);
        // The var takes a counted reference, so the object is freed with its last user and needs
        // no delete.
        return var (o);
    }

    var stringArray (const std::vector<String>& items)
    {
        juce::Array<var> a;
        for (auto& s : items)
            a.add (s);
        return a;
    }
}

//==============================================================================
String Capabilities::parse (const var& manifest, Capabilities& out)
{
    // Clears what an earlier parse left, so a manifest without capabilities, or one that is no
    // object, gives an empty record and no error.
    out = Capabilities();
    if (! isObject (manifest))
        return {};

    const var caps = manifest.getProperty ("capabilities", {});
    if (isMissing (caps))
        return {};
    if (! isObject (caps))
        return "manifest \"capabilities\" must be an object, like {\"assets\": {\"audio\": [\"kick.wav\"]}}";

    // Goes by the names alone, before any section is read, so an unknown name is refused whatever
    // its value and the record is still empty.
    if (auto* key = firstUnknownKey (caps, { "assets", "files", "storage", "sidechain", "midi", "export" }))
        return newerApp + "it uses the capability \"" + plainKey (*key) + "\", which this app does not know";

    String error;
    auto present = [&caps] (const char* key) { return ! isMissing (caps.getProperty (key, {})); };

    // The && keeps the parser from running for an absent section, and the assignment saves its
    // text for the return.
    if (present ("assets") && (error = parseAssets (caps["assets"], out)).isNotEmpty())
        return error;
    if (present ("files") && (error = parseFiles (caps["files"], out)).isNotEmpty())
        return error;
    if (present ("storage") && (error = parseStorage (caps["storage"], out)).isNotEmpty())
        return error;

    // A missing type counts as an effect, which may have a sidechain; only the exact text
    // "instrument" bars it.
    const bool isInstrument = manifest.getProperty ("type", "effect").toString() == "instrument";
    if (present ("sidechain") && (error = parseSidechain (caps["sidechain"], isInstrument, out)).isNotEmpty())
        return error;
    if (present ("midi") && (error = parseMidi (caps["midi"], out)).isNotEmpty())
        return error;
    if (present ("export") && (error = parseExport (caps["export"], out)).isNotEmpty())
        return error;

    return {};
}

var Capabilities::toVar() const
{
    auto* result = new juce::DynamicObject();
    // Held in a var from the start, so result is owned and stays valid while the sections are
    // added.
    var v (result);

    if (hasAssets)
    {
        auto* assets = new juce::DynamicObject();
        // Empty lists are left out; with all three empty, "assets" is written as {}, which parse
        // reads back as hasAssets.
        if (! audio.empty())  assets->setProperty ("audio", stringArray (audio));
        if (! images.empty()) assets->setProperty ("images", stringArray (images));
        if (! fonts.empty())  assets->setProperty ("fonts", stringArray (fonts));
        result->setProperty ("assets", var (assets));
    }

    if (hasFiles)
    {
        juce::Array<var> slots;
        for (auto& s : fileSlots)
        {
            // Values are written as resolved: a slot that gave only id and kind comes out with its
            // label and 600 seconds spelled out.
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", s.id);
            o->setProperty ("kind", s.kind);
            o->setProperty ("label", s.label);
            o->setProperty ("maxSeconds", s.maxSeconds);
            slots.add (var (o));
        }
        auto* files = new juce::DynamicObject();
        files->setProperty ("slots", slots);
        // Written only when true, since parseFiles refuses false.
        if (fileDrop)
            files->setProperty ("drop", true);
        result->setProperty ("files", var (files));
    }

    if (hasStorage)
        result->setProperty ("storage", objectWith ("bytes", storageBytes));
    if (sidechain)
        result->setProperty ("sidechain", objectWith ("label", sidechainLabel));
    if (midiIn)
        result->setProperty ("midi", objectWith ("in", true));

    if (hasExport)
    {
        juce::Array<var> slots;
        for (auto& s : exportSlots)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", s.id);
            o->setProperty ("name", s.name);
            slots.add (var (o));
        }
        auto audioObj = objectWith ("slots", slots);
        // objectWith sets one key; the second is added through the shared object, so "seconds"
        // stands beside "slots", 60 when the manifest gave none.
        audioObj.getDynamicObject()->setProperty ("seconds", exportSeconds);
        result->setProperty ("export", objectWith ("audio", audioObj));
    }

    return v;
}

AssetKind Capabilities::assetKind (const String& name) const
{
    // Names match by exact case here, unlike in the duplicate test of parseAssets: with "Kick.wav"
    // listed, "kick.wav" gives none.
    auto in = [&name] (const std::vector<String>& list) { return std::find (list.begin(), list.end(), name) != list.end(); };
    if (in (audio))  return AssetKind::audio;
    if (in (images)) return AssetKind::image;
    if (in (fonts))  return AssetKind::font;
    return AssetKind::none;
}

int Capabilities::findFileSlot (const String& id) const
{
    // Ids are unique after parse, so the first match is the only one. parseFiles also uses the -1
    // answer to tell that an id is still free.
    for (size_t i = 0; i < fileSlots.size(); ++i)
        if (fileSlots[i].id == id)
            return (int) i;
    return -1;
}

bool Capabilities::isValidStorageKey (const String& key)
{
    // Unlike a slot id this allows ":" and "-" and up to 64 characters: "preset:1" passes,
    // "Preset" and "a.b" do not.
    return key.isNotEmpty() && key.length() <= 64 && key.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789:_-");
}
