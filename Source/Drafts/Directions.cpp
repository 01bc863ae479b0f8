/*
 * Matches built-in design directions to a person's message and turns one of them into a Markdown
 * brief. The directions come from embedded JSON that is parsed on first use and shared by the
 * lookups from then on. Ranking counts keyword hits per direction; a surprise pick starts from
 * that ranking, takes away recent picks, widens the choice when nothing is left, and lets a seed
 * decide. Recent picks are read from a file and checked against the catalogue.
 */
#include "Drafts/Directions.h"
#include "Foundation/OutsideJson.h"
#include "Packages/JsonValues.h"
#include "Foundation/OutsideJson.h"

#include "Embedded/directionsCatalog.h"

#include <algorithm>

namespace
{
    // Text that does not parse, or has no "directions" array, gives an empty array, so the lookups
    // find nothing instead of failing.
    juce::Array<juce::var> parseCatalog()
    {
        juce::var root;
        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (directionsCatalog_data), (int) directionsCatalog_size);
        juce::Array<juce::var> out;
        if (OutsideJson::parse (text, root))
            if (const auto* list = root["directions"].getArray())
                out = *list;
        return out;
    }

    /** The message as keywords see it: lower case, separators as spaces, a space at each end. */
    juce::String wordsOf (const juce::String& message)
    {
        // "Low-pass, warm!" becomes " low pass  warm  ". The space in front lets the first word
        // match a search for a space plus a keyword.
        auto t = message.toLowerCase();
        for (auto c : juce::String ("-_/.,;:!?()\"'\n\t"))
            t = t.replaceCharacter (c, ' ');
        return " " + t + " ";
    }

    // One step of the mulberry32 generator: the same seed gives the same number, and unsigned
    // overflow wraps by definition.
    uint32_t mulberry32 (uint32_t seed)
    {
        uint32_t x = seed + 0x6D2B79F5u;
        x = (x ^ (x >> 15)) * (x | 1u);
        x = x ^ (x + (x ^ (x >> 7)) * (x | 61u));
        return x ^ (x >> 14);
    }

    // The list is taken by value, so the caller's copy stays whole.
    juce::StringArray without (juce::StringArray ids, const juce::StringArray& recent)
    {
        for (const auto& id : recent)
            ids.removeString (id);
        return ids;
    }
}

namespace Directions
{
const juce::Array<juce::var>& catalog()
{
    static const juce::Array<juce::var> parsed = parseCatalog();
    return parsed;
}

juce::var find (const juce::String& key)
{
    const auto wanted = key.trim().toLowerCase();
    if (wanted.isEmpty())
        return {};
    // Only the name is lower-cased on the catalogue side, so an id must be lower case there to be
    // found by id.
    for (const auto& direction : catalog())
        if (direction["id"].toString() == wanted || direction["name"].toString().toLowerCase() == wanted)
            return direction;
    return {};
}

juce::StringArray allIds()
{
    juce::StringArray ids;
    for (const auto& direction : catalog())
        ids.add (direction["id"].toString());
    return ids;
}

int score (const juce::var& direction, const juce::String& message)
{
    const auto words = wordsOf (message);
    int count = 0;
    if (const auto* fits = direction["fits"].getArray())
        for (const auto& keyword : *fits)
        {
            // Hyphens, underscores and slashes become spaces as in wordsOf; otherwise the keyword
            // "lo-fi" could never match " lo fi tape ".
            const auto k = keyword.toString().toLowerCase().replaceCharacters ("-_/", "   ").trim();
            // With a space in front only, "drum" matches "drums" but not "eardrum".
            if (k.isNotEmpty() && words.contains (" " + k))
                ++count;
        }
    return count;
}

juce::StringArray rank (const juce::String& message)
{
    std::vector<std::pair<int, juce::String>> scored;
    for (const auto& direction : catalog())
    {
        const int s = score (direction, message);
        if (s > 0)
            scored.emplace_back (s, direction["id"].toString());
    }
    // The sort must be stable: a plain sort could shuffle directions with equal scores.
    std::stable_sort (scored.begin(), scored.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
    juce::StringArray ids;
    for (const auto& entry : scored)
        ids.add (entry.second);
    return ids;
}

juce::String pickSurprise (const juce::String& message, const juce::StringArray& recent, uint32_t seed)
{
    auto candidates = without (rank (message), recent);
    if (candidates.isEmpty())
        candidates = without (allIds(), recent);
    if (candidates.isEmpty())
    {
        candidates = allIds();
        // Reached when every direction is recent. The list must have its newest pick first, since
        // that is the one left out; a sole direction stays available.
        if (candidates.size() > 1 && ! recent.isEmpty())
            candidates.removeString (recent[0]);
    }
    if (candidates.isEmpty())
        return {};
    // The modulo is taken unsigned, as a negative index could result otherwise: 17 with 5
    // candidates gives index 2. The empty check above prevents a division by zero.
    return candidates[(int) (mulberry32 (seed) % (uint32_t) candidates.size())];
}

juce::StringArray readRecent (const juce::File& file)
{
    juce::StringArray ids;
    juce::var list;
    if (! file.existsAsFile() || ! OutsideJson::parse (file.loadFileAsString(), list) || ! list.isArray())
        return ids;
    for (const auto& element : *list.getArray())
        if (JsonValues::isObject (find (element.toString())))
            ids.add (element.toString());
    return ids;
}

juce::String brief (const juce::var& d)
{
    if (! JsonValues::isObject (d))
        return {};
    const auto type = d["type"];
    const auto mono = type["mono"].toString();
    juce::StringArray style;
    // Each property becomes a CSS custom property: radius with the value 4px gives "--radius:
    // 4px".
    if (auto* values = d["style"].getDynamicObject())
        for (const auto& entry : values->getProperties())
            style.add ("--" + entry.name.toString() + ": " + entry.value.toString());

    juce::String out;
    // A missing field turns into empty text, so its line stays in the brief with nothing after the
    // label. The numbers font is the exception: it is left out together with its label.
    out << "### Design direction: " << d["name"].toString() << " (`" << d["id"].toString() << "`)\n"
        << "- fits: " << d["when"].toString() << "\n"
        << "- light / dark: " << d["scheme"].toString()
        << " (dark colours under :root[data-scheme=\"dark\"], set by the host; orvek.onScheme)\n"
        << "- palette: " << d["palette"].toString()
        << " Derive your OWN exact colours from this family and from this plugin's sound.\n"
        << "- type: " << type["display"].toString() << " (display), " << type["text"].toString() << " (text)"
        << (mono.isNotEmpty() ? ", " + mono + " (numbers)" : juce::String())
        << " (" << type["note"].toString() << "). Load them with orvek.fonts.use (bundled; nothing to add to the package).\n"
        << "- controls: " << d["controls"].toString() << "\n"
        << "- layout: " << d["layout"].toString() << "\n"
        << "- texture and depth: " << d["texture"].toString() << "\n"
        << "- motion: " << d["motion"].toString() << "\n"
        << "- avoid: " << d["avoid"].toString() << "\n"
        << "- starting values for the shared style variables: " << style.joinIntoString ("; ") << "\n";
    return out;
}
}
