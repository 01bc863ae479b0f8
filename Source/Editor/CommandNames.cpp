/*
 * Derives the lists of command names from the registered command table, so a command's
 * registration is the one place where its name and access are set. Each list is built on first use
 * and kept. A name still to come is listed beside the registered ones and has its own fixed
 * answer.
 */
#include "Editor/CommandNames.h"

#include "Editor/CommandFamilies.h"

namespace
{
// Names the page may call that no family answers yet; each is signed-in only until its family
// registers it.
const juce::StringArray& toCome()
{
    static const juce::StringArray names {};
    return names;
}

juce::StringArray sorted (juce::StringArray names)
{
    // The false makes the order case-sensitive, so capitals sort before small letters.
    names.sort (false);
    return names;
}
}

namespace CommandNames
{
const juce::StringArray& commandNames()
{
    static const juce::StringArray names = [] {
        juce::StringArray all;
        for (const auto& entry : CommandFamilies::all())
            all.add (entry.first);
        // Duplicates are not removed: a name that is both registered and still to come would be
        // listed twice.
        all.addArray (namesToCome());
        return sorted (all);
    }();
    return names;
}

const juce::StringArray& namesToCome()
{
    static const juce::StringArray names = sorted (toCome());
    return names;
}

bool isToCome (const juce::String& name)
{
    return namesToCome().contains (name);
}

const juce::StringArray& signedOutCommands()
{
    static const juce::StringArray names = [] {
        juce::StringArray all;
        for (const auto& [name, registration] : CommandFamilies::all())
            if ((registration.access & Bridge::allowedSignedOut) != 0)
                all.add (name);
        return sorted (all);
    }();
    return names;
}

const juce::StringArray& standaloneAudioNames()
{
    static const juce::StringArray names = [] {
        juce::StringArray all;
        for (const auto& [name, registration] : CommandFamilies::all())
            if ((registration.access & Bridge::standaloneOnly) != 0)
                all.add (name);
        // Left in the table's own order, unlike the other lists.
        return all;
    }();
    return names;
}

bool allowedSignedOut (const juce::String& name, const juce::Array<juce::var>& args)
{
    if (signedOutCommands().contains (name))
        return true;
    const auto& table = CommandFamilies::all();
    const auto found = table.find (name);
    // The per-argument rule is asked last. An unknown name, or a command without such a rule, is
    // refused.
    return found != table.end() && found->second.signedOutFor != nullptr && found->second.signedOutFor (args);
}

juce::var notHereAnswer()
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", "not in this version");
    o->setProperty ("code", "not_here");
    // The var takes a counted reference to the object, which frees it with the last holder.
    return juce::var (o);
}

juce::String declaredJson()
{
    auto list = [] (const juce::StringArray& names) {
        juce::Array<juce::var> out;
        for (const auto& n : names)
            out.add (n);
        return juce::var (out);
    };
    auto* o = new juce::DynamicObject();
    o->setProperty ("names", list (commandNames()));
    o->setProperty ("toCome", list (namesToCome()));
    o->setProperty ("signedOut", list (signedOutCommands()));
    return juce::JSON::toString (juce::var (o), true);
}
}
