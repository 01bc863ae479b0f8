#pragma once

#include "Editor/PageHost.h"
#include "Packages/Package.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>
#include <array>
#include <bitset>
#include <functional>
#include <map>
#include <memory>
#include <string>

class ContainerProcessor;
struct MeterSnapshot;

/** The native side of one window's page: runs the page commands against the window's container
    and sends the page its events. Made with the window's page, ended with it; every field is used
    on the message thread only. Later answers check the alive token, so nothing reaches a closed
    window. */
class Bridge final : public NativeHandler
{
public:
    using Completion = std::function<void (juce::var)>;
    using Args = juce::Array<juce::var>;

    /** What the Bridge needs of its window. */
    class Sink
    {
    public:
        virtual ~Sink() = default;
        /** Sends an event to the page. */
        virtual void emitEvent (const juce::String& name, const juce::var& payload) = 0;
        /** Sends an event whose payload is already JSON text. */
        virtual void emitEventJson (const juce::String& name, const std::string& json) { emitEvent (name, juce::JSON::parse (juce::String (json))); }
        /** The page's heartbeat: the screen key and the kept words ("ready", "untouched"). */
        virtual void pageReport (const juce::String& screenKey, const juce::String& words) = 0;
        /** The page types or pressed Escape; nothing by default. */
        virtual void keyboard (bool typing, bool escape) { juce::ignoreUnused (typing, escape); }
        /** The window's paper colour; transparent black means the look's own background. */
        virtual void setPaper (juce::Colour colour) { juce::ignoreUnused (colour); }
        /** The window's screen object of the state. */
        virtual juce::var screenInfo() { return juce::var (new juce::DynamicObject()); }
        /** The window's native handle; null when the window has none. */
        virtual void* nativeWindow() { return nullptr; }
    };

    /** One page command: reads its arguments and calls the completion once, at once or later. */
    using Command = std::function<void (Bridge&, const Args&, Completion)>;
    using CommandTable = std::map<juce::String, Command>;

    /** The command table of every family (CommandFamilies.h); a test may give its own. */
    Bridge (Sink& sink, ContainerProcessor& container, const CommandTable* table = nullptr);
    ~Bridge() override;

    /** Runs one call inside the catch-all: a failure answers {ok: false, error: "something went
        wrong in the app"} when nothing answered yet. */
    void handleNative (const juce::String& name, const Args& args, Completion completion) override;

    /** getState, the audio commands, the signed-out gate, then the command table; a name no
        family takes answers void. */
    void dispatchCommand (const juce::String& name, const Args& args, Completion completion);

    /** A token that lives as long as the Bridge: completions kept for later answers check it. */
    std::weak_ptr<bool> aliveToken() const { return alive; }

    /** The rack takes notes: the instrument build, or a loaded plug-in that takes MIDI input. */
    static bool rackTakesNotes (ContainerProcessor& container);

    /** The account is signed in: a token, not pending, and an account here. */
    static bool isSignedIn();

    /** A picture attached to the draft the page shows, for the page's "draftasset/" addresses; false
        while this window edits no session. */
    bool refPicture (const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime);

    /** The state snapshot of the page ("state" and getState). */
    juce::var buildState();
    /** A parameter's default as 0..1: labels span 0 to their count - 1 with no skew, else the
        manifest range with its skew, as a skewed normalisable range maps it. */
    static double defaultNorm (const Package::Param& param);
    /** Sends the state to the page. */
    void pushState();

    /** The periodic page events, once per editor tick: slot health, transport, notes, meters and
        parameter values changed by the host or the plug-in. */
    void tick();

    /** The meters event of one snapshot (arrays rounded to 3 decimals), as JSON text and as a var. */
    static std::string metersJson (const MeterSnapshot& snapshot);
    static juce::var metersObject (const MeterSnapshot& snapshot);

    /** Up to 3 sends at once, then one every 500 ms. Refilled on a monotonic clock, so a wall clock
        step never stops the sends. */
    class SendAllowance
    {
    public:
        bool take (double nowMs);

    private:
        double tokens = 3.0;
        double lastRefill = 0.0;
        bool refilled = false;
    };

    SendAllowance syncAllowance, modelAllowance;

    /** Lets go of every note the page holds. */
    void releaseHeldNotes();
    /** Forgets the last values sent to the page, so the next comparison sends them all. */
    void forgetParamMemory() { paramMemory.fill (-1.0f); }

    static juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> items);
    static juce::var refusal (const juce::String& error);

    Sink& sink;
    ContainerProcessor& container;
    std::bitset<128> heldNotes;
    std::array<float, 16> paramMemory {};
    int slotHealthBits = -2;
    bool lastPlaying = false;
    double lastPpq = -1.0;
    std::bitset<128> lastNotes = std::bitset<128>().set();

private:
    const CommandTable& table;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};
