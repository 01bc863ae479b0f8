/*
 * Builds three notes that can go with a person's message to the AI: which kind of plugin to make,
 * which look its screen should have, and what the person changed on the screen by hand. Each note
 * is worked out afresh on every call and is empty when it does not apply. Two of them only read
 * their input, but the look note also records the first recognised choice in the session meta, and
 * later calls go by that record rather than by the choice they are passed. Names from the
 * fine-tune summary enter the text only if they pass a strict filter; refused ones are merely
 * counted.
 */
#include "Drafts/AiBuild.h"
#include "Drafts/Directions.h"
#include "Drafts/Sessions.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Packages/JsonValues.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int maxRecent = 4;
    // Counts the whole fine-tune note, head and tail included; only the list of named entries is
    // shortened to keep within it.
    constexpr int maxNoteLength = 1200;

    const char* const kindNoteText =
        "[app note: the person did not choose between an effect and an instrument. Work it out from what they "
        "describe: an effect changes the sound that passes through it (manifest type \"effect\"), an instrument "
        "plays from MIDI notes (manifest type \"instrument\"). Say in one short line which kind you are making. "
        "If it is unclear, ask one short question first and build nothing yet. If they tell you the other kind, "
        "switch. End of app note.]";

    const char* const theirWordsWin = "If the person describes a look in their own words, their words win over this.";

    const char* const fitLookNote =
        "LOOK: fit the sound. When you make the screen, decide what this plugin IS and pick the design direction "
        "that fits it (`orvek guide directions`, then `orvek guide direction <id>` for its brief); name the "
        "direction in build's look (the build note) and in your final message. ";

    // Head and tail enclose the list directly: the head ends in a blank and the tail starts with
    // the full stop, so the list brings no punctuation of its own at either end.
    const char* const fineTuneHead = "[app note: since your last turn the person fine-tuned the screen by hand. Changed: ";
    const char* const fineTuneTail =
        ". These edits are saved in manifest.json (\"uiedit\" is applied on top of ui.html). Keep them: keep that "
        "key, and keep every data-part name and data-kind when you restyle, so they still apply. End of app note.]";

    juce::File recentFile()
    {
        return Account::folder().getChildFile ("directions-recent.json");
    }

    // Moves the pick to the front, newest first and without duplicates. With a, b, c, d stored,
    // picking c gives c, a, b, d, while picking e gives e, a, b, c.
    void rememberPick (const juce::StringArray& recent, const juce::String& direction)
    {
        auto list = recent;
        list.removeString (direction);
        list.insert (0, direction);
        list.removeRange (maxRecent, list.size());
        juce::Array<juce::var> ids;
        for (const auto& id : list)
            ids.add (id);
        const auto text = juce::JSON::toString (ids, true);
        Account::folder().createDirectory();
        // The result is ignored because a failed write loses only the memory of this pick; the
        // caller still uses the direction.
        juce::ignoreUnused (FileUtil::writeFileReplacing (recentFile(), text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    /** Lowercase letters and digits, a letter first, 1 to maxLength characters. */
    bool isEditName (const juce::String& name, int maxLength)
    {
        return name.isNotEmpty() && name.length() <= maxLength && name[0] >= 'a' && name[0] <= 'z'
            && name.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
    }

    // Turns an outside number into a whole one from 0 to high. Anything that is not a number
    // counts as 0, and fractions are cut, so 2.7 gives 2.
    juce::int64 clampedWhole (const juce::var& v, double high)
    {
        const double d = JsonValues::isNumber (v) ? (v.isDouble() ? (double) v : (double) (juce::int64) v) : 0.0;
        // Infinity and NaN must be settled before the cast, which is undefined for them: plus
        // infinity becomes high, minus infinity and NaN become 0.
        if (! std::isfinite (d))
            return d > 0 ? (juce::int64) high : 0;
        // The limit comes before the cast so that a huge double never reaches the integer
        // conversion out of range.
        return (juce::int64) juce::jlimit (0.0, high, d);
    }

    juce::String plural (juce::int64 n, const juce::String& one, const juce::String& many)
    {
        return juce::String (n) + (n == 1 ? one : many);
    }

    /** Adds the named entries of one list ("kinds" or "parts") of the summary. */
    void addNamed (const juce::var& list, const juce::String& prefix, int nameLimit, juce::int64& unnamed,
                   juce::int64& other, juce::StringArray& named)
    {
        // An entry is an array of a name and a list of property names: "knob" with "size" and
        // "color", under the prefix "every ", becomes "every knob (size, color)".
        const auto* items = list.getArray();
        if (items == nullptr)
            return;
        // Entries past the first 400 are neither listed nor counted.
        for (int i = 0; i < juce::jmin (400, items->size()); ++i)
        {
            const auto& entry = items->getReference (i);
            if (! entry.isArray() || entry.size() == 0)
                continue;
            const auto name = entry[0].toString();
            // The name would stand verbatim in a text the AI reads, so one with blanks,
            // punctuation or capitals is only counted. Its properties are then skipped and do not
            // add to other.
            if (! isEditName (name, nameLimit))
            {
                ++unnamed;
                continue;
            }
            juce::StringArray properties;
            if (const auto* props = entry[1].getArray())
                for (int p = 0; p < juce::jmin (64, props->size()); ++p)
                {
                    const auto property = props->getReference (p).toString();
                    if (isEditName (property, 24))
                        properties.addIfNotAlreadyThere (property);
                    else
                        ++other;
                }
            named.add (prefix + name + (properties.isEmpty() ? juce::String() : " (" + properties.joinIntoString (", ") + ")"));
        }
    }
}

juce::String AiBuild::kindNote (const juce::File& folder)
{
    // The note stops as soon as the session has a package, because by then a kind has been built.
    if (! Sessions::isSessionFolder (folder) || Sessions::newestPackage (folder).exists())
        return {};
    const auto meta = Sessions::readMeta (folder);
    if (meta["kind"].toString() != "new" || ! meta["kind"].isString() || meta["type"].toString().isNotEmpty())
        return {};
    return kindNoteText;
}

juce::String AiBuild::lookNote (const juce::File& folder, const juce::String& choice, const juce::String& message)
{
    if (! Sessions::isSessionFolder (folder))
        return {};
    const auto meta = Sessions::readMeta (folder);
    auto look = meta["look"].toString();
    auto direction = meta["direction"].toString();

    // Only the first recognised choice counts: once the meta holds a look, the choice passed in is
    // ignored. An unknown choice leaves look empty, so nothing is stored and a later message can
    // still choose.
    if (look.isEmpty() && choice.isNotEmpty())
    {
        if (choice == "fit" || choice == "surprise")
            look = choice;
        else if (const auto found = Directions::find (choice); JsonValues::isObject (found))
        {
            look = "named";
            direction = found["id"].toString();
        }
        // The pick happens only while no look is stored; afterwards the direction comes from the
        // meta, so the following messages keep naming the same one and the recent list is not
        // rotated again.
        if (look == "surprise")
        {
            const auto recent = Directions::readRecent (recentFile());
            const auto seed = (uint32_t) juce::Random::getSystemRandom().nextInt();
            direction = Directions::pickSurprise (message, recent, seed);
            rememberPick (recent, direction);
        }
        // The note below is made from the local values, so it still goes with this message if the
        // meta could not be written.
        if (look.isNotEmpty())
            juce::ignoreUnused (Sessions::editMeta (folder, [&] (juce::DynamicObject& m)
            {
                m.setProperty ("look", look);
                if (direction.isNotEmpty())
                    m.setProperty ("direction", direction);
                return true;
            }));
    }

    // Checked after storing, so a first choice is recorded even when ui.html already exists and no
    // note is given.
    if (look.isEmpty() || folder.getChildFile ("ui.html").exists())
        return {};
    // A look of "named" without a stored direction leaves this empty and falls back to the fit
    // note.
    const auto c = look == "named" ? direction : look;
    if (c == "fit" || c.isEmpty())
        return juce::String (fitLookNote) + theirWordsWin;

    // The brief is looked up anew from the stored id on every call; an id that is no longer found
    // gives no note.
    const auto d = Directions::find (direction.isNotEmpty() ? direction : c);
    if (! JsonValues::isObject (d))
        return {};
    return juce::String (c == "surprise" ? "LOOK: the person asked to be surprised; this direction was picked for this plugin. "
                                         : "LOOK: the person chose this design direction. ")
         + "Use it for the screen and name it in build's look (the build note). " + theirWordsWin + "\n\n"
         + Directions::brief (d);
}

juce::String AiBuild::fineTuneNote (const juce::var& summary)
{
    if (! JsonValues::isObject (summary))
        return {};

    // Starts from the summary's own count of unnamed elements; the two calls below add the entries
    // whose names were refused.
    juce::int64 unnamed = clampedWhole (summary["unnamed"], 100000.0);
    juce::int64 other = 0;
    juce::StringArray named;
    // Kinds go in before parts, so when the note grows too long the parts at the end are dropped
    // first.
    addNamed (summary["kinds"], "every ", 24, unnamed, other, named);
    addNamed (summary["parts"], "part ", 32, unnamed, other, named);

    juce::StringArray extras;
    if (unnamed > 0)
        extras.add (plural (unnamed, " unnamed element", " unnamed elements"));
    if (other > 0)
        extras.add (plural (other, " other property", " other properties"));
    if (JsonValues::isNumber (summary["vars"]) && (double) summary["vars"] > 0.0)
        extras.add (plural (clampedWhole (summary["vars"], 100000.0), " theme colour", " theme colours"));
    if (const auto* renamed = summary["renamed"].getArray())
    {
        juce::StringArray ids;
        // Control numbers are clamped to 0 to 9999 and listed once each: 3, 3, 7 gives "controls
        // 3, 7 renamed". Values that are not numbers are skipped.
        for (int i = 0; i < juce::jmin (64, renamed->size()); ++i)
            if (JsonValues::isNumber (renamed->getReference (i)))
                ids.addIfNotAlreadyThere (juce::String (clampedWhole (renamed->getReference (i), 9999.0)));
        if (! ids.isEmpty())
            extras.add (juce::String ("control") + (ids.size() == 1 ? " " : "s ") + ids.joinIntoString (", ")
                        + " renamed (the names are in manifest.json)");
    }
    if (JsonValues::isTrue (summary["layout"]))
        extras.add ("the knob view layout (manifest \"layout\")");

    if (named.isEmpty() && extras.isEmpty())
        return {};

    const juce::String head (fineTuneHead), tail (fineTuneTail);
    // The extras are joined before the names are chosen because their length is taken off the room
    // left for names. The leading "; " depends on named, not on the list: if no name fits, the
    // list still holds the "and N more" text.
    const auto rest = extras.isEmpty() ? juce::String() : (named.isEmpty() ? "" : "; ") + extras.joinIntoString ("; ");
    juce::String list;
    int taken = 0;
    for (const auto& entry : named)
    {
        const auto candidate = list.isNotEmpty() ? list + "; " + entry : entry;
        // Reserves room for the closing words before an entry is accepted. The count still
        // includes the entry being tried, so with 10 names and 9 taken it reserves for "1 more"
        // although none would be left; the reserve is therefore never shorter than the closing
        // really added.
        const auto closing = "; and " + juce::String (named.size() - taken) + " more named parts";
        // Stops at the first entry that does not fit, without trying shorter ones after it, so the
        // taken entries are always the first ones and the remainder is a plain subtraction.
        if (candidate.length() + closing.length() + rest.length() + tail.length() + head.length() > maxNoteLength)
            break;
        list = candidate;
        ++taken;
    }
    if (taken < named.size())
    {
        // With 30 names and 12 taken, the list ends in "; and 18 more named parts".
        const int left = named.size() - taken;
        list << (list.isNotEmpty() ? "; " : "") << "and " << left << " more named part" << (left >= 2 ? "s" : "");
    }
    return head + list + rest + tail;
}
