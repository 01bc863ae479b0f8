/*
 * Connects one window's page with its container and the account core. A page call enters at
 * handleNative, which guards the single answer, and goes on to dispatchCommand, which applies the
 * sign-in gate and runs the handler from the table. In the other direction, container, core and
 * account notifications and the periodic tick reach the page through the sink. Both push methods
 * build the state from the command families' parts and share lastStateJson, which lets a reaction
 * skip a state the page already has.
 */
#include "Editor/Bridge.h"

#include "Container/ContainerProcessor.h"
#include "Container/OpenLink.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"
#include "Editor/CommandNames.h"
#include "Foundation/Account.h"
#include "Foundation/SignIn.h"

namespace
{
// The state's keys in the page's order, each a family's part (CommandFamilies.h); the keys a slot may
// lack come last.
constexpr const char* stateOrder[] = {
    "agentRunning", "plugin", "safety", "caps", "presets", "exports", "rack", "instrument", "dev", "fresh", "savedUi", "session",
    "library", "status", "settings", "hostReaper", "standalone", "appHost", "appMode", "account", "app", "bridge",
    "screen", "missing", "stopped"
};

// The tick's parts in the order they send.
constexpr const char* tickOrder[] = { "audio", "incomingLink", "thumbs", "health", "sync", "accountEvents", "model", "transport", "notes", "meters", "params" };
}

Bridge::Bridge (Sink& s, ContainerProcessor& c, const CommandTable* t)
    : sink (s), container (c), table (t != nullptr ? *t : CommandFamilies::all()), core (AppCore::shared())
{
    forgetParamMemory();
    // Starting from the present count keeps links counted before this window from looking new.
    incomingSeen = OpenLink::incomingCount();
    container.addChangeListener (this);
    core->addListener (this);
    Account::addListener (this);
    // An edit kept from an earlier window is saved as this one opens.
    noticeKeptEdit();
}

Bridge::~Bridge()
{
    // Must come first: later answers see the expired token, and ending the agent run then pushes
    // no state to a closing page.
    alive.reset();
    endAgentRun();
    flushPendingEdit ("the window closed");
    Account::removeListener (this);
    core->removeListener (this);
    container.removeChangeListener (this);
    releaseHeldNotes();
}

void Bridge::changeListenerCallback (juce::ChangeBroadcaster*)
{
    pushStateIfChanged();
}

void Bridge::pushStateIfChanged()
{
    auto state = buildState();
    auto json = juce::JSON::toString (state, true);
    // The comparison is on text, so pushState has to store its JSON in the same one-line format.
    if (json == lastStateJson)
        return;
    lastStateJson = std::move (json);
    sink.emitEvent ("state", state);
}

void Bridge::coreEvent (const juce::String& name, const juce::var& payload)
{
    bool loaded = false;
    if (const auto* events = payload["events"].getArray(); name == "build" && events != nullptr)
        for (const auto& e : *events)
            loaded = loaded || e["type"].toString() == "loaded";
    // Uses pushState, not the comparing variant, so the page gets a state here even when its text
    // is unchanged.
    if (loaded || name == "aiPreloaded")
        pushState();
    sink.emitEvent (name, payload);
    if (name == "draftPublished")
        pushState();
}

void Bridge::accountChanged (const juce::String&, const juce::String&, Account::Cause)
{
    dropAreas.clear();
    dropAreasSha.clear();
    dropHoverId.clear();
    dropHoverState = 0;
    // The command that signed out may have sent this state already.
    pushStateIfChanged();
}

juce::var Bridge::makeObject (std::initializer_list<std::pair<const char*, juce::var>> items)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [k, v] : items)
        o->setProperty (k, v);
    return juce::var (o);
}

juce::var Bridge::refusal (const juce::String& error)
{
    return makeObject ({ { "ok", false }, { "error", error } });
}

bool Bridge::rackTakesNotes (ContainerProcessor& c)
{
    if (c.isInstrumentPlugin())
        return true;
    // An empty slot gives a null package and is skipped.
    for (int i = 0; i < c.getSlotCount(); ++i)
        if (const auto package = c.slotPlugin (i); package != nullptr && package->capabilities.midiIn)
            return true;
    return false;
}

bool Bridge::isSignedIn()
{
    const auto auth = Account::readAuth();
    return auth.token.isNotEmpty() && ! auth.pending && Account::hasAccount();
}

void Bridge::releaseHeldNotes()
{
    // Only notes marked in heldNotes are let go, so notes held by other sources are left alone.
    for (int n = 0; n < 128; ++n)
        if (heldNotes.test ((size_t) n))
            container.keyboard().noteOff (1, n, 0.0f);
    heldNotes.reset();
}

void Bridge::handleNative (const juce::String& name, const Args& args, Completion completion)
{
    // Whatever happens, the page gets one answer: a failure answers only when nothing did.
    auto answered = std::make_shared<bool> (false);
    // Copies of this lambda share one flag, so a command that answered and then threw is not
    // answered again. The flag is set before the completion runs, which also covers a nested call.
    auto once = [answered, completion] (juce::var value) {
        if (std::exchange (*answered, true))
            return;
        if (completion)
            completion (value);
    };
    try
    {
        // The catch covers only what throws before this call returns; a command that finishes
        // later must answer for itself.
        dispatchCommand (name, args, once);
    }
    catch (...)
    {
        // An undeclared name is reported as empty text, so arbitrary text from the page stays out
        // of the record.
        if (AppLinks::reportError)
            AppLinks::reportError ("native_failed", CommandNames::commandNames().contains (name) ? name : juce::String(), {});
        once (refusal ("something went wrong in the app"));
    }
}

void Bridge::dispatchCommand (const juce::String& name, const Args& args, Completion completion)
{
    const auto found = table.find (name);
    const bool handled = found != table.end() && found->second.run != nullptr;
    // Tested ahead of the sign-in gate, since these commands run signed in or not. An entry with a
    // null run counts as not handled.
    if (handled && CommandNames::standaloneAudioNames().contains (name))
        return found->second.run (*this, args, std::move (completion));
    if (! CommandNames::allowedSignedOut (name, args) && ! isSignedIn())
        return completion (makeObject ({ { "ok", false }, { "error", "sign in first" }, { "signedOut", true } }));
    if (handled)
        return found->second.run (*this, args, std::move (completion));
    completion (CommandNames::isToCome (name) ? CommandNames::notHereAnswer() : juce::var());
}

double Bridge::defaultNorm (const Package::Param& param)
{
    const bool choice = ! param.labels.empty();
    const double low = choice ? 0.0 : (double) param.min;
    const double high = choice ? (double) param.labels.size() - 1.0 : (double) param.max;
    const double skew = choice ? 1.0 : (double) param.skew;
    // Written as a negation so that NaN bounds also end here. A single label gives high = low = 0,
    // which would otherwise divide by zero.
    if (! (high > low))
        return 0.0;
    // With 5 labels and default 1 this is 1 / 4 = 0.25. A range of 0 to 100 with default 25 and
    // skew 0.5 gives 0.25, then 0.25 ^ 0.5 = 0.5.
    const double norm = juce::jlimit (0.0, 1.0, ((double) param.defaultValue - low) / (high - low));
    return skew != 1.0 ? std::pow (norm, skew) : norm;
}

juce::var Bridge::buildState()
{
    const auto& parts = CommandFamilies::parts().state;
    // A part registered without a place in stateOrder would never be built; this catches the
    // mismatch in debug builds.
    jassert (parts.size() == std::size (stateOrder));
    // Read once, so every part of one state sees the same sign-in answer.
    const bool signedIn = isSignedIn();
    auto* s = new juce::DynamicObject();
    juce::var state (s);
    for (const auto* name : stateOrder)
    {
        const auto& part = parts.at (name);
        if (signedIn || part.access == CommandFamilies::StatePart::everyone)
            part.build (*this, signedIn, *s);
        else if (part.access == CommandFamilies::StatePart::signedInElseNull)
            for (const auto* key : part.keys)
                s->setProperty (key, juce::var());
    }
    return state;
}

void Bridge::tick()
{
    noticeKeptEdit();
    const auto& parts = CommandFamilies::parts().tick;
    jassert (parts.size() == std::size (tickOrder));
    // Filled in at the first part that needs it, so a tick reads the sign-in at most once.
    std::optional<bool> signedIn;
    for (const auto* name : tickOrder)
    {
        const auto& part = parts.at (name);
        if (part.signedInOnly && ! signedIn.has_value())
            signedIn = isSignedIn();
        if (! part.signedInOnly || *signedIn)
            part.run (*this);
    }
}

void Bridge::pushState()
{
    auto state = buildState();
    // Stored before the event goes out, so a change message arriving afterwards compares against
    // this state.
    lastStateJson = juce::JSON::toString (state, true);
    sink.emitEvent ("state", state);
}
