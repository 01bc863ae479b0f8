// The screen a window opens on: the active update, else the one that last started here, else the
// built-in screen; and the update's files, checked against their signed size and hash when served.
#include "Screens/UiBundles.h"

#include "Foundation/Crypto.h"
#include "Foundation/Settings.h"
#include "Platform/KeyboardState.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace UiBundles
{
// The constructor and destructor keep the open count in balance; copying is deleted because a copy
// would lower it twice.
Selected::Selected (const juce::String& v, const juce::File& f, bool fb) : version (v), folder (f), fallback (fb)
{
    countOpen (version, 1);
}

Selected::~Selected()
{
    countOpen (version, -1);
}

// The name must be in the bundle's file list before the disk is touched. Size and hash are checked
// at each read, so a file changed after the window opened gives 2 and an empty out.
int Selected::readFile (const juce::String& name, juce::MemoryBlock& out) const
{
    out.reset();
    const auto it = bundle.files.find (name);
    if (it == bundle.files.end())
        return 0;
    if (! readSmallFile (folder.getChildFile (name), it->second.size, out))
        return 2;
    if ((int64_t) out.getSize() != it->second.size || Crypto::sha256Hex (out.getData(), out.getSize()) != it->second.sha256)
    {
        out.reset();
        return 2;
    }
    return 1;
}

bool safeMode()
{
    if (readSetting ("uiSafeMode", "") == "on")
        return true;
    // JUCE knows only the keys its own windows saw; the X server also knows a press in a host's window.
    return juce::ModifierKeys::getCurrentModifiersRealtime().isShiftDown() || Platform::isShiftHeldNow();
}

// Returns the version ready for a window, or null. A folder that fails its check or is not the
// accepted bundle is deleted; one refused for another reason stays on disk.
std::shared_ptr<Selected> tryVersion (const juce::String& version, const State& record, const KeyList& keys, bool fallback)
{
    if (! isVersion (version))
        return nullptr;
    auto selected = std::make_shared<Selected> (version, folder().getChildFile (version), fallback);
    if (auto error = checkFolder (selected->folder, selected->bundle, keys); error.isNotEmpty())
    {
        juce::Logger::writeToLog ("orvek: the screen update " + version + " failed its check (" + error + "); deleted");
        // Released first, so this object no longer counts the version as open when deleteVersion
        // runs.
        selected.reset();
        deleteVersion (version);
        return nullptr;
    }
    auto facts = factsFrom (record);
    // A fallback may be older than the highest version, whose limit and pinned hash describe a
    // different bundle, so neither is applied.
    if (fallback)
        facts.highest = facts.pinnedSha = {};
    if (const auto reason = refusalReason (selected->bundle, facts); reason == "not_same")
    {
        juce::Logger::writeToLog ("orvek: the screen update " + version + " on disk is not the one accepted; deleted");
        selected.reset();
        deleteVersion (version);
        return nullptr;
    }
    else if (reason.isNotEmpty())
        return nullptr;
    // screenReady stays false unless screen.json is listed, matches its size and hash, and holds a
    // true "ready"; a missing or bad file does not reject the update here.
    if (const auto it = selected->bundle.files.find ("screen.json"); it != selected->bundle.files.end())
    {
        juce::MemoryBlock bytes;
        if (readSmallFile (selected->folder.getChildFile ("screen.json"), it->second.size, bytes)
            && (int64_t) bytes.getSize() == it->second.size
            && Crypto::sha256Hex (bytes.getData(), bytes.getSize()) == it->second.sha256)
        {
            const auto parsed = juce::JSON::parse (bytes.toString());
            selected->screenReady = parsed.getDynamicObject() != nullptr && ! parsed.isArray() && (bool) parsed.getProperty ("ready", false);
        }
    }
    return selected;
}

// Null means the built-in screen. The active update is tried first, then the one recorded as ready
// for this app version.
std::shared_ptr<Selected> chooseScreen (bool safe, const KeyList* keysOverride)
{
    if (safe)
        return nullptr;
    const auto keys = withoutRevoked (keysOverride != nullptr ? *keysOverride : trustedKeys());
    if (keys.empty())
        return nullptr;
    const juce::ScopedLock sl (storeLock());
    auto record = readState();
    if (record.active.isNotEmpty())
        if (auto selected = tryVersion (record.active, record, keys, false))
        {
            // Pins the hash of an accepted version that has none yet, such as active and highest
            // 1.4.0 with pinnedUi empty or 1.3.0.
            if (record.pinnedUi != record.highest && record.active == record.highest)
            {
                const auto lock = lockFolder();
                // Read again under the folder lock, since another process may have changed the
                // record since the first read. The window gets its update even if pinning fails.
                auto again = readState();
                if (lock.isHeld() && again.highest == record.highest && again.pinnedUi != again.highest)
                {
                    again.highestSha = selected->bundle.manifestSha;
                    again.pinnedUi = again.highest;
                    if (! writeState (again))
                        juce::Logger::writeToLog ("orvek: could not pin the screen update " + again.highest + " (state.json was not written)");
                }
            }
            return selected;
        }
    // The first attempt may have deleted the active version, so the record is read afresh. A ready
    // entry equal to active is skipped, as it was already tried.
    record = readState();
    if (const auto it = record.ready.find (appVersion()); it != record.ready.end() && it->second != record.active)
        if (auto selected = tryVersion (it->second, record, keys, true))
        {
            juce::Logger::writeToLog ("orvek: the newest screen update is not usable here; using " + it->second
                                      + ", the last one that started on this computer");
            return selected;
        }
    return nullptr;
}
}
