#include "Editor/Bridge.h"

#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Container/LibraryState.h"
#include "Container/LocalLibrary.h"
#include "Container/OpenLink.h"
#include "Container/SlotHealth.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"
#include "Editor/CommandNames.h"
#include "Editor/ScreenStops.h"
#include "Editor/StateLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Stores/StoreLibrary.h"

#include <mutex>

namespace
{
constexpr int bridgeLevel = 31;

juce::var makeArray() { return juce::var (juce::Array<juce::var>()); }

juce::var settingsObject (bool signedIn)
{
    auto* s = new juce::DynamicObject();
    if (signedIn)
        s->setProperty ("profile", readSetting ("profile", ""));
    s->setProperty ("marketplace", marketplaceBase());
    if (signedIn)
        s->setProperty ("recent", readSetting ("recent", ""));
    s->setProperty ("look", readSetting ("look", ""));
    if (signedIn)
    {
        const auto ai = readSetting ("ai", "");
        s->setProperty ("ai", ai == "key" ? juce::String ("orvek") : ai);
        s->setProperty ("aiEffort", readSetting ("aiEffort", "balanced"));
    }
    s->setProperty ("usage", readSetting ("usage", "on") == "off" ? "off" : "on");
    s->setProperty ("errors", readSetting ("errors", "off") == "on" ? "on" : "off");
    return juce::var (s);
}

/** The package's fingerprints, kept per sha for the process: computing them hashes the package. */
juce::var packageFingerprints (const Package& package)
{
    static std::mutex lock;
    static std::map<juce::String, juce::var> known;
    {
        const std::lock_guard<std::mutex> held (lock);
        if (const auto found = known.find (package.sha); found != known.end())
            return found->second;
    }
    auto prints = package.fingerprints();
    const std::lock_guard<std::mutex> held (lock);
    return known.emplace (package.sha, prints).first->second;
}

juce::String accountTag()
{
    const auto text = ("orvek-page-" + Account::currentId()).toStdString();
    return Crypto::sha256Hex (text.data(), text.size()).substring (0, 12);
}

juce::var accountObject()
{
    const auto auth = Account::readAuth();
    const bool signedIn = Bridge::isSignedIn();
    auto* a = new juce::DynamicObject();
    a->setProperty ("signedIn", signedIn);
    a->setProperty ("handle", signedIn ? auth.handle : juce::String());
    a->setProperty ("name", signedIn ? auth.name : juce::String());
    a->setProperty ("pending", auth.pending);
    a->setProperty ("tag", signedIn ? accountTag() : juce::String());
    a->setProperty ("canSignIn", isAcceptableServerUrl (marketplaceBase()));
    if (const auto why = auth.token.isEmpty() ? Account::signedOutReason() : juce::String(); why.isNotEmpty())
        a->setProperty ("outWhy", why);
    return juce::var (a);
}

juce::var pluginObject (ContainerProcessor& container)
{
    const auto package = container.activePlugin();
    if (package == nullptr)
        return {};
    auto* p = new juce::DynamicObject();
    p->setProperty ("id", package->id);
    p->setProperty ("name", package->name);
    p->setProperty ("author", package->author);
    p->setProperty ("version", package->version);
    p->setProperty ("sha", package->sha);
    p->setProperty ("hasUi", package->uiHtml.isNotEmpty());
    p->setProperty ("manifest", OutsideJson::parse (package->manifestJson));
    p->setProperty ("type", package->isInstrument ? "instrument" : "effect");
    p->setProperty ("print", packageFingerprints (*package));
    juce::Array<juce::var> params;
    const int slotIndex = container.activeSlotIndex();
    for (size_t i = 0; i < package->params.size() && i < 16; ++i)
    {
        const auto& prm = package->params[i];
        auto* o = new juce::DynamicObject();
        o->setProperty ("slot", (int) i);
        o->setProperty ("id", prm.id);
        o->setProperty ("name", prm.name);
        o->setProperty ("unit", prm.unit);
        juce::AudioProcessorParameter* host = container.getSlotParam (slotIndex, (int) i);
        o->setProperty ("norm", host != nullptr ? (double) host->getValue() : 0.0);
        o->setProperty ("defNorm", Bridge::defaultNorm (prm));
        if (! prm.labels.empty())
        {
            juce::Array<juce::var> labels;
            for (const auto& l : prm.labels)
                labels.add (l);
            o->setProperty ("labels", labels);
        }
        o->setProperty ("text", host != nullptr ? host->getText (host->getValue(), 0) : juce::String());
        params.add (juce::var (o));
    }
    p->setProperty ("params", params);
    if (package->uiHtml.isNotEmpty() && ScreenStops::isStopped (package->sha))
        p->setProperty ("screenStopped", true);
    if (package->uiHtml.isNotEmpty() && ScreenStops::isOffForGood (package->sha))
        p->setProperty ("screenOffForGood", true);
    p->setProperty ("canEdit", canKeepEditing (package->sha));
    if (const auto plugin = Store::pluginOfRelease (package->sha); plugin.isNotEmpty())
        p->setProperty ("plugin", plugin);
    return juce::var (p);
}
}

Bridge::Bridge (Sink& s, ContainerProcessor& c, const CommandTable* t)
    : sink (s), container (c), table (t != nullptr ? *t : CommandFamilies::all())
{
    forgetParamMemory();
    incomingSeen = OpenLink::incomingCount();
}

Bridge::~Bridge()
{
    alive.reset();
    releaseHeldNotes();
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
    for (int n = 0; n < 128; ++n)
        if (heldNotes.test ((size_t) n))
            container.keyboard().noteOff (1, n, 0.0f);
    heldNotes.reset();
}

void Bridge::handleNative (const juce::String& name, const Args& args, Completion completion)
{
    // Whatever happens, the page gets one answer: a failure answers only when nothing did.
    auto answered = std::make_shared<bool> (false);
    auto once = [answered, completion] (juce::var value) {
        if (std::exchange (*answered, true))
            return;
        if (completion)
            completion (value);
    };
    try
    {
        dispatchCommand (name, args, once);
    }
    catch (...)
    {
        if (AppLinks::reportError)
            AppLinks::reportError ("native_failed", CommandNames::commandNames().contains (name) ? name : juce::String(), {});
        once (refusal ("something went wrong in the app"));
    }
}

void Bridge::dispatchCommand (const juce::String& name, const Args& args, Completion completion)
{
    if (name == "getState")
        return completion (buildState());
    if (CommandNames::standaloneAudioNames().contains (name))
        return completion (AppLinks::appHostCommand ? AppLinks::appHostCommand (name, args)
                                                    : makeObject ({ { "error", "not here" } }));
    if (! CommandNames::allowedSignedOut (name, args) && ! isSignedIn())
        return completion (makeObject ({ { "ok", false }, { "error", "sign in first" }, { "signedOut", true } }));
    const auto found = table.find (name);
    if (found == table.end())
        return completion (juce::var());
    found->second (*this, args, std::move (completion));
}

double Bridge::defaultNorm (const Package::Param& param)
{
    const bool choice = ! param.labels.empty();
    const double low = choice ? 0.0 : (double) param.min;
    const double high = choice ? (double) param.labels.size() - 1.0 : (double) param.max;
    const double skew = choice ? 1.0 : (double) param.skew;
    if (! (high > low))
        return 0.0;
    const double norm = juce::jlimit (0.0, 1.0, ((double) param.defaultValue - low) / (high - low));
    return skew != 1.0 ? std::pow (norm, skew) : norm;
}

juce::var Bridge::buildState()
{
    const bool signedIn = isSignedIn();
    const int current = container.getCurrentSlot();
    auto* s = new juce::DynamicObject();
    const auto plugin = pluginObject (container);
    s->setProperty ("plugin", plugin);
    if (const auto health = container.activeSlotHealth(); health != SlotHealth::fine && ! plugin.isVoid())
        s->setProperty ("stopped", makeObject ({ { "reason", healthWord (health) } }));
    const auto safety = container.safetyCounts();
    s->setProperty ("safety", makeObject ({ { "nonFinite", (double) safety.nonFinite }, { "limited", (double) safety.limited },
                                            { "stops", (int) safety.stops } }));
    s->setProperty ("caps", container.capsState (current));
    s->setProperty ("presets", container.presetState (current));
    s->setProperty ("exports", container.exportsState (current));
    s->setProperty ("rack", container.rackState());
    s->setProperty ("instrument", container.isInstrumentPlugin());
    s->setProperty ("dev", false);
    s->setProperty ("fresh", container.isFresh());
    s->setProperty ("savedUi", container.savedUi());
    s->setProperty ("session", container.sessionId());
    if (const auto missing = container.activeSlotMissing())
        s->setProperty ("missing", makeObject ({ { "sha", missing->sha }, { "name", missing->name }, { "version", missing->version },
                                                 { "id", missing->id }, { "plugin", missing->plugin }, { "code", missing->code },
                                                 { "message", missing->message } }));
    s->setProperty ("library", signedIn ? stateLibrary (releaseOriginsVar()) : makeArray());
    s->setProperty ("status", makeObject ({ { "error", signedIn ? container.errorText() : juce::String() },
                                            { "info", signedIn ? container.infoText() : juce::String() },
                                            { "busy", container.isDownloading() } }));
    s->setProperty ("settings", settingsObject (signedIn));
    s->setProperty ("hostReaper", juce::PluginHostType().isReaper());
    s->setProperty ("standalone", container.isStandalone() || juce::JUCEApplicationBase::isStandaloneApp());
    s->setProperty ("appHost", (bool) AppLinks::appHostCommand);
    s->setProperty ("appMode", container.isStandalone());
    s->setProperty ("account", accountObject());
    s->setProperty ("app", appVersion());
    s->setProperty ("bridge", bridgeLevel);
    s->setProperty ("screen", sink.screenInfo());

    if (! signedIn)
    {
        for (const auto* key : { "presets", "rack", "savedUi", "safety" })
            s->removeProperty (key);
        for (const auto* key : { "plugin", "session", "missing", "caps", "stopped", "exports" })
            s->setProperty (key, juce::var());
        s->setProperty ("fresh", true);
    }
    return juce::var (s);
}

bool Bridge::refPicture (const juce::String& name, juce::MemoryBlock& bytes, juce::String& mime)
{
    // The edited session's attachments come with the draft commands; until then there is none.
    juce::ignoreUnused (name, bytes, mime);
    return false;
}

void Bridge::pushState()
{
    sink.emitEvent ("state", buildState());
}
