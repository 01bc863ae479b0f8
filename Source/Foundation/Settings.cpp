/*
 * Keeps the program's settings as text values in two JSON files, one app-wide and one in the
 * account's folder, and decides which server addresses the program may use. The key alone picks
 * the file, and a read parses that file afresh, so there is no cache to go stale. A write passes
 * the key's own check first, then waits for the lock, then reads, rebuilds and replaces the whole
 * file. The service address is checked when it is stored and again when it is read, because the
 * file can change outside the program.
 */
#include "Foundation/Settings.h"
#include "Foundation/Account.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"
#include "Platform/BuildSettings.h"

namespace
{
constexpr int64_t maxSettingsFileBytes = 1024 * 1024;
constexpr int settingsLockWaitMs = 3000;
// Counted in characters after trimming. Longer values are cut, not refused; the recent list is
// exempt.
constexpr int maxValueLength = 200;
constexpr int maxRecent = 30;

// The known keys in the order a settings file is written.
const char* const knownKeys[] = { "profile", "marketplace", "recent", "uiSafeMode", "usage", "errors", "look", "ai", "aiEffort" };

bool isKnownKey (const juce::String& key)
{
    for (auto* k : knownKeys)
        if (key == k)
            return true;
    return false;
}

juce::String withoutTrailingSlashes (juce::String text)
{
    text = text.trim();
    while (text.endsWithChar ('/'))
        text = text.dropLastCharacters (1);
    return text;
}

bool startsWithIgnoringCase (const juce::String& text, const char* prefix)
{
    return text.startsWithIgnoreCase (prefix);
}

// The file's JSON object, or an empty object when it is missing, too large or not an object.
juce::var readObject (const juce::File& file)
{
    // Every failure gives a fresh object, never void, so callers may use getDynamicObject()
    // without a check.
    if (! file.existsAsFile() || file.getSize() > maxSettingsFileBytes)
        return juce::var (new juce::DynamicObject());

    const auto parsed = OutsideJson::parse (file.loadFileAsString());
    if (parsed.getDynamicObject() == nullptr || parsed.isArray())
        return juce::var (new juce::DynamicObject());
    return parsed;
}

// A number, a boolean or a list under the key counts as missing, so callers see either real text
// or an empty string.
juce::String textOf (const juce::var& object, const juce::String& key)
{
    const auto value = object.getProperty (juce::Identifier (key), {});
    return value.isString() ? value.toString() : juce::String();
}

bool oneOf (const juce::String& value, std::initializer_list<const char*> allowed)
{
    for (auto* a : allowed)
        if (value == a)
            return true;
    return false;
}

// The recent list rebuilt from the caller's JSON array: valid shas in order, at most 30.
juce::String normalisedRecent (const juce::String& raw)
{
    const auto parsed = OutsideJson::parse (raw);
    if (! parsed.isArray())
        return {};

    juce::Array<juce::var> kept;
    for (const auto& item : *parsed.getArray())
    {
        // Counts what was kept, not what was looked at: of 35 items with 3 bad ones among the
        // first 10, the first 30 good ones are taken and the last 2 left out.
        if (kept.size() >= maxRecent)
            break;
        if (item.isString() && isSha256Hex (item.toString()))
            kept.add (item);
    }

    // The array is stored as one line of JSON inside a text value, since textOf reads only text.
    // An empty list becomes empty text, which removes the key.
    return kept.isEmpty() ? juce::String() : juce::JSON::toString (juce::var (kept), true);
}

// The stored form of a value, or nothing when the value is refused and the call must end.
std::optional<juce::String> normalisedValue (const juce::String& key, const juce::String& raw)
{
    // There are three outcomes: text to store, empty text that makes writeSetting drop the key, or
    // nothing, which leaves the file untouched.
    const auto value = raw.trim().substring (0, maxValueLength);

    if (key == "marketplace")
        return (value.isEmpty() || isAcceptableServerUrl (value)) ? std::optional (withoutTrailingSlashes (value)) : std::nullopt;
    if (key == "uiSafeMode")
        return value == "on" ? value : juce::String();
    // Anything but on and off ends the write, so a bad value cannot wipe the stored choice; a bad
    // look or uiSafeMode becomes empty text and does remove its key.
    if (key == "usage" || key == "errors")
        return oneOf (value, { "on", "off" }) ? std::optional (value) : std::nullopt;
    if (key == "look")
        return oneOf (value, { "light", "dark" }) ? value : juce::String();
    if (key == "ai")
    {
        const auto ai = value == "key" ? juce::String ("orvek") : value;
        return oneOf (ai, { "orvek", "own", "claude", "codex" }) ? ai : juce::String();
    }
    if (key == "aiEffort")
        return oneOf (value, { "quick", "balanced", "thorough" }) ? value : juce::String();
    // Takes raw because a cut at 200 characters would break the JSON: three shas of 64 digits with
    // their quotes, commas and brackets already need 202.
    if (key == "recent")
        return normalisedRecent (raw);
    return value;  // profile
}
}

juce::String appVersion() { return BuildSettings::appVersion; }

juce::String builtInServiceBase() { return withoutTrailingSlashes (BuildSettings::defaultServiceBase); }

juce::String marketplaceBase()
{
    const auto setting = withoutTrailingSlashes (readSetting ("marketplace", builtInServiceBase()));
    return isAcceptableServerUrl (setting) ? setting : builtInServiceBase();
}

bool isKnownMarketplaceUrl (const juce::String& address, int trust)
{
    const auto text = withoutTrailingSlashes (address);
    // Compared exactly, case included, once both sides have lost their trailing slashes. This
    // match needs no trust.
    if (text == builtInServiceBase())
        return true;

    return trust > 0 && Net::hostOf (text).isNotEmpty() && Net::isLoopback (text)
           && (startsWithIgnoringCase (text, "http://") || startsWithIgnoringCase (text, "https://"));
}

bool isAcceptableServerUrl (const juce::String& address)
{
    if (Net::hostOf (address).isEmpty())
        return false;
    if (startsWithIgnoringCase (address.trim(), "https://"))
        return true;
    return Net::isLoopback (address);
}

// Also decides which lock a write takes and which known keys it carries over, so a key moved
// between the groups is read from its new file at once and dropped from the old one at that file's
// next write.
bool isAppWideSetting (const juce::String& key)
{
    return oneOf (key, { "marketplace", "look", "uiSafeMode", "usage", "errors" });
}

juce::File settingsFileFor (const juce::String& key)
{
    return (isAppWideSetting (key) ? appDataFolder() : Account::folder()).getChildFile ("settings.json");
}

juce::String readSetting (const juce::String& key, const juce::String& defaultValue)
{
    const auto text = textOf (readObject (settingsFileFor (key)), key);
    return text.isNotEmpty() ? text : defaultValue;
}

void writeSetting (const juce::String& key, const juce::String& value)
{
    if (! isKnownKey (key))
        return;

    const auto stored = normalisedValue (key, value);
    if (! stored.has_value())
        return;

    const auto file = settingsFileFor (key);
    if (! FileUtil::createPrivateFolderPath (file.getParentDirectory()))
        return;

    const bool appWide = isAppWideSetting (key);
    FileLock lock;
    const auto locks = appWide ? appDataFolder().getChildFile ("Locks") : Account::locksFolder();
    if (! FileLock::acquire (lock, locks.getChildFile ("settings.lock"), settingsLockWaitMs))
        juce::Logger::writeToLog ("orvek: settings written without their lock");

    // Read after the wait for the lock, so a change another process has just saved is carried into
    // the rewrite.
    const auto current = readObject (file);
    auto* written = new juce::DynamicObject();
    // Holds a reference to the object, so written stays valid until the function ends.
    const juce::var result (written);

    // The known keys of this file first, in their order; then the changed key; then every key this
    // program does not know, as the file had it.
    for (auto* k : knownKeys)
    {
        const juce::String other (k);
        // The changed key is added later from stored. A known key that belongs to the other file
        // is not carried over.
        if (other == key || isAppWideSetting (other) != appWide)
            continue;
        auto text = textOf (current, other);
        // Gives the form normalisedValue stores, so a file holding "key" turns to "orvek" at the
        // next write of any account setting.
        if (other == "ai" && text == "key")
            text = "orvek";
        if (text.isNotEmpty())
            written->setProperty (juce::Identifier (other), text);
    }

    if (stored->isNotEmpty())
        written->setProperty (juce::Identifier (key), *stored);

    // Unlike the known keys, these keep values of any type, so numbers, lists and objects pass
    // through.
    for (const auto& property : current.getDynamicObject()->getProperties())
        if (! isKnownKey (property.name.toString()))
            written->setProperty (property.name, property.value);

    const auto text = juce::JSON::toString (result, false);
    if (! FileUtil::writeFileReplacing (file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
        juce::Logger::writeToLog ("orvek: could not write " + file.getFullPathName());
}

bool settingValueAccepted (const juce::String& key, const juce::String& value)
{
    return isKnownKey (key) && normalisedValue (key, value).has_value();
}

bool settingAllowed (const juce::String& key, const juce::String& value, int trust)
{
    // Only the address depends on trust. For the other keys just the name is checked here, and
    // their values are left to normalisedValue.
    if (key == "marketplace")
        return trust >= 1 && (value.trim().isEmpty() || isAcceptableServerUrl (value));

    return oneOf (key, { "profile", "recent", "look", "uiSafeMode", "usage", "errors", "ai", "aiEffort" });
}

