// File drops over the window: the drop areas a plug-in's screen declares, what the page hears while a
// drag moves over them, the sound that reaches a file slot, and the page's own file handling.
#include "Container/ContainerProcessor.h"
#include "Container/LocalLibrary.h"
#include "Editor/Bridge.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Editor/DropRelay.h"

#include <cmath>

namespace
{
// A new id is skipped once this many areas are held, but a repeated id still gets in, because its
// older entry is removed before the count is checked.
constexpr size_t maxDropAreas = 8;
constexpr double maxFrameSide = 100000.0;
const char* const noSessionForFiles = "open a plugin you are making to attach files";

// A finite number, or NaN for a missing value or anything else.
double finiteNumber (const juce::var& v)
{
    // Only real numbers count: a numeric string such as "12" becomes NaN. Every comparison with
    // NaN is false, which is why callers write their tests as ! (w > 0) rather than w <= 0.
    const double x = v.isInt() || v.isInt64() || v.isDouble() ? (double) v : std::nan ("");
    return std::isfinite (x) ? x : std::nan ("");
}

const char* hoverWord (int state)
{
    return state == 1 ? "over" : state == 2 ? "refused" : "";
}
}

bool isSoundFileName (const juce::String& path)
{
    // Without a dot, fromLastOccurrenceOf returns the whole string, so a file simply called "wav"
    // would pass as a sound.
    if (! path.containsChar ('.'))
        return false;
    const auto extension = path.fromLastOccurrenceOf (".", false, false).toLowerCase();
    return extension == "wav" || extension == "wave" || extension == "flac" || extension == "mp3";
}

juce::var Bridge::setDropAreas (const Args& args)
{
    // The old set goes before anything is checked, so a refused call or an empty list leaves the
    // window with no drop areas.
    dropAreas.clear();
    dropAreasSha.clear();
    const int slot = CommandArgs::slot (args, 0, container.getSlotCount());
    const auto* list = args.size() >= 6 ? args[5].getArray() : nullptr;
    if (list == nullptr || list->isEmpty())
        return 0;
    if (slot < 0)
        return makeObject ({ { "error", "no such slot" } });
    const auto package = container.slotPlugin (slot);
    if (package == nullptr || ! package->capabilities.fileDrop)
        return makeObject ({ { "error", "this plugin did not declare drops (capabilities.files.drop)" } });
    const double left = finiteNumber (args[1]), top = finiteNumber (args[2]);
    const double width = finiteNumber (args[3]), height = finiteNumber (args[4]);
    // The frame is the part of the window the plug-in's screen fills. The negated tests also catch
    // NaN from missing arguments.
    if (! std::isfinite (left) || ! std::isfinite (top) || ! (width > 0 && width < maxFrameSide) || ! (height > 0 && height < maxFrameSide))
        return makeObject ({ { "error", "no frame" } });

    for (const auto& item : *list)
    {
        const auto& idValue = item["id"];
        const auto id = idValue.isString() ? idValue.toString() : juce::String();
        const double x = finiteNumber (item["x"]), y = finiteNumber (item["y"]);
        const double w = finiteNumber (item["w"]), h = finiteNumber (item["h"]);
        // A bad entry is passed over and the rest still count. The id must name a file slot the
        // package declares.
        if (id.isEmpty() || id.length() > 24 || package->capabilities.findFileSlot (id) < 0
            || ! std::isfinite (x) || ! std::isfinite (y) || ! (w > 0) || ! (h > 0))
            continue;
        // The area is clipped to the frame, so a screen can't claim drops outside itself. With
        // left 100 and width 400, an area at x 450 with w 100 runs from 450 to min(500, 550),
        // leaving it 50 wide.
        const double l = std::max (left, x), r = std::min (left + width, x + w);
        const double t = std::max (top, y), b = std::min (top + height, y + h);
        if (! (r - l > 0) || ! (b - t > 0))
            continue;
        // The last entry with a given id wins, and it moves to the back of the order that
        // dropAreaAt searches.
        dropAreas.erase (std::remove_if (dropAreas.begin(), dropAreas.end(), [&id] (const DropArea& a) { return a.id == id; }),
                         dropAreas.end());
        if (dropAreas.size() >= maxDropAreas)
            continue;
        dropAreas.push_back ({ slot, id, (float) l, (float) t, (float) (r - l), (float) (b - t) });
    }
    // The sha ties the areas to this exact package; dropAreaAt compares it before it trusts them.
    if (! dropAreas.empty())
        dropAreasSha = package->sha;
    return (int) dropAreas.size();
}

std::optional<Bridge::DropArea> Bridge::dropAreaAt (float x, float y)
{
    if (dropAreas.empty())
        return std::nullopt;
    // All areas come from one setDropAreas call and share its slot, so the first one speaks for
    // the whole set.
    const int slot = dropAreas.front().slot;
    const auto package = slot >= 0 && slot <= 3 ? container.slotPlugin (slot) : nullptr;
    // When the slot now holds another package, or is no longer the current one, the areas are
    // stale. They are forgotten altogether, and no drop lands until the page declares them again.
    if (package == nullptr || package->sha != dropAreasSha || ! package->capabilities.fileDrop || slot != container.getCurrentSlot())
    {
        dropAreas.clear();
        dropAreasSha.clear();
        return std::nullopt;
    }
    // The left and top edges belong to an area, the right and bottom ones don't, so a point on the
    // border of two touching areas matches just one. Where areas overlap, the earlier one wins.
    for (const auto& area : dropAreas)
        if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height
            && package->capabilities.findFileSlot (area.id) >= 0)
            return area;
    return std::nullopt;
}

// The result says whether the point is over an area, even when the dragged files are not usable
// there; the page then hears "refused".
bool Bridge::screenDragAt (bool usable, float x, float y)
{
    const auto area = dropAreaAt (x, y);
    // While a sound is being read, no hover event goes out, so the "busy" state sent by screenDrop
    // is not overwritten.
    if (readingDrop)
        return area.has_value();
    const auto id = area ? area->id : juce::String();
    const int state = ! area ? 0 : usable ? 1 : 2;
    // Drag moves come in far more often than the area or state changes, so the page is told only
    // about changes.
    if (id != dropHoverId || state != dropHoverState)
    {
        dropHoverId = id;
        dropHoverState = state;
        sendScreenDrop (id, hoverWord (state), {}, {});
    }
    return area.has_value();
}

void Bridge::screenDragLeft()
{
    // Nothing is sent when no hover was reported, or while a read is running and will send its own
    // final event.
    if (readingDrop || (dropHoverId.isEmpty() && dropHoverState == 0))
        return;
    dropHoverId.clear();
    dropHoverState = 0;
    sendScreenDrop ({}, {}, {}, {});
}

// Returns false only when no area is under the point, and then the temporary copy is left alone.
// With true the drop has been dealt with here, including the refusals, and the copy is deleted on
// each of those paths.
bool Bridge::screenDrop (const juce::StringArray& files, float x, float y, const juce::File& temporary)
{
    const auto area = dropAreaAt (x, y);
    if (! area)
    {
        screenDragLeft();
        return false;
    }
    // The hover is reset without an event of its own, since each path below sends a new state for
    // the same area.
    dropHoverId.clear();
    dropHoverState = 0;
    if (readingDrop)
    {
        DropRelay::deleteCopy (temporary);
        sendScreenDrop (area->id, "refused", {}, "Still reading the last sound. Try again in a moment.");
        return true;
    }
    juce::File sound;
    // The first existing sound file is taken and the rest of the drop is ignored. A folder named
    // like a sound fails existsAsFile.
    for (const auto& path : files)
        if (isSoundFileName (path) && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile())
        {
            sound = juce::File (path);
            break;
        }
    if (sound == juce::File())
    {
        DropRelay::deleteCopy (temporary);
        sendScreenDrop (area->id, "refused", {}, "That is not a sound the plugin can use. Drop a wav, flac or mp3 file.");
        return true;
    }

    // Set before the load begins, so the flag is right however soon the answer comes.
    readingDrop = true;
    sendScreenDrop (area->id, "busy", {}, {});
    // The answer may outlive this Bridge. Until the token is found alive, the callback may use
    // only its captured values, not members.
    std::weak_ptr<bool> token = alive;
    const auto id = area->id;
    container.loadDroppedSound (area->slot, id, sound, [this, token, id, temporary] (juce::var answer) {
        // The copy goes even when the window has closed meanwhile.
        DropRelay::deleteCopy (temporary);
        if (token.lock() == nullptr)
            return;
        readingDrop = false;
        pushState();
        if (const auto error = answer["error"].toString(); error.isNotEmpty())
            sendScreenDrop (id, "refused", {}, error);
        else
            sendScreenDrop (id, "done", answer["ok"], {});
    }, temporary);
    return true;
}

void Bridge::sendScreenDrop (const juce::String& id, const juce::String& state, const juce::var& info, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    juce::var event (payload);
    payload->setProperty ("id", id);
    payload->setProperty ("state", state);
    if (const auto* given = info.getDynamicObject())
    {
        auto* shown = new juce::DynamicObject();
        // Only these four properties are passed on to the page; anything else in the answer stays
        // here.
        for (const auto* key : { "name", "seconds", "channels", "sampleRate" })
            if (given->hasProperty (key))
                shown->setProperty (key, given->getProperty (key));
        payload->setProperty ("info", juce::var (shown));
    }
    if (error.isNotEmpty())
        payload->setProperty ("error", error.substring (0, 200));
    sink.emitEvent ("screenDrop", event);
}

bool Bridge::dropsWanted()
{
    if (container.sessionId().isNotEmpty())
        return true;
    const auto sha = container.slotSha (container.activeSlotIndex());
    return sha.isEmpty() || editRefusal (sha).isEmpty();
}

// The folder that takes dropped files now, or why none does.
juce::File Bridge::dropFolder (juce::String& why) const
{
    auto session = container.sessionId();
    // With no open session, the session kept in assetTarget takes the files instead.
    if (session.isEmpty())
        session = assetTarget;
    juce::String refusalText;
    const auto folder = session.isNotEmpty() ? sessionFolderFor (session, &refusalText) : juce::File();
    if (folder == juce::File())
        why = refusalText.isNotEmpty() ? refusalText.replace ("add files", "attach files") : juce::String (noSessionForFiles);
    return folder;
}

void Bridge::tellAssetDrag (bool over, int count)
{
    juce::String why;
    const bool ready = dropFolder (why) != juce::File();
    auto payload = makeObject ({ { "over", over }, { "count", juce::jlimit (0, 999, count) }, { "ready", ready }, { "armed", ready } });
    if (const auto session = container.sessionId(); session.isNotEmpty())
        payload.getDynamicObject()->setProperty ("session", session);
    if (why.isNotEmpty())
        payload.getDynamicObject()->setProperty ("why", why);
    sink.emitEvent ("assetDrag", payload);
}

void Bridge::filesDropped (const juce::StringArray& files, const juce::File& temporary, int x, int y)
{
    // With an open session, attachFiles gets the temporary copy along with the files; otherwise
    // the copy is deleted below and the page is told why nothing was attached.
    if (const auto session = container.sessionId(); session.isNotEmpty())
        return attachFiles (session, files, "drop", [] (juce::var) {}, temporary, x, y);
    juce::String why;
    dropFolder (why);
    DropRelay::deleteCopy (temporary);
    sink.emitEvent ("refs", makeObject ({ { "none", true }, { "why", why } }));
}

namespace CommandFamilies
{
void addDropCommands (Bridge::CommandTable& table)
{
    table["dropAreas"] = [] (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done) { done (bridge.setDropAreas (args)); };
}
}
