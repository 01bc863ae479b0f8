#include "Editor/Bridge.h"

#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Container/LibraryState.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"
#include "Editor/CommandNames.h"
#include "Editor/ScreenStops.h"
#include "Editor/StateLibrary.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace
{
constexpr int bridgeLevel = 31;

juce::var makeArray() { return juce::var (juce::Array<juce::var>()); }

juce::var settingsObject (bool signedIn)
{
    auto* s = new juce::DynamicObject();
    if (signedIn)
        s->setProperty ("profile", readSetting ("profile", ""));
    s->setProperty ("marketplace", readSetting ("marketplace", ""));
    s->setProperty ("look", readSetting ("look", ""));
    s->setProperty ("usage", readSetting ("usage", "true") != "false");
    s->setProperty ("errors", readSetting ("errors", "true") != "false");
    return juce::var (s);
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
    a->setProperty ("tag", signedIn ? Account::currentId().substring (0, 12) : juce::String());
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
        o->setProperty ("defNorm", host != nullptr ? (double) host->getDefaultValue() : 0.0);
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
    return juce::var (p);
}
}

Bridge::Bridge (Sink& s, ContainerProcessor& c, const CommandTable* t)
    : sink (s), container (c), table (t != nullptr ? *t : CommandFamilies::all())
{
    forgetParamMemory();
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
    if (c.instrumentPlugin.load())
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
            container.keyboardState.noteOff (1, n, 0.0f);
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

juce::var Bridge::buildState()
{
    const bool signedIn = isSignedIn();
    auto* s = new juce::DynamicObject();
    s->setProperty ("plugin", signedIn ? pluginObject (container) : juce::var());
    const auto safety = container.safetyCounts();
    s->setProperty ("safety", makeObject ({ { "nonFinite", (double) safety.nonFinite }, { "limited", (double) safety.limited },
                                            { "stops", (int) safety.stops } }));
    s->setProperty ("caps", juce::var());
    s->setProperty ("instrument", container.instrumentPlugin.load());
    s->setProperty ("dev", false);
    s->setProperty ("fresh", signedIn ? container.fresh.load() : true);
    s->setProperty ("savedUi", container.savedUi());
    s->setProperty ("session", juce::String());
    s->setProperty ("library", signedIn ? stateLibrary (releaseOriginsVar()) : makeArray());
    s->setProperty ("status", makeObject ({ { "error", container.errorText() }, { "info", container.infoText() }, { "busy", false } }));
    s->setProperty ("settings", settingsObject (signedIn));
    s->setProperty ("hostReaper", juce::PluginHostType().isReaper());
    s->setProperty ("standalone", container.standalone || juce::JUCEApplicationBase::isStandaloneApp());
    s->setProperty ("appHost", (bool) AppLinks::appHostCommand);
    s->setProperty ("appMode", container.standalone);
    s->setProperty ("account", accountObject());
    s->setProperty ("app", appVersion());
    s->setProperty ("bridge", bridgeLevel);
    s->setProperty ("screen", sink.screenInfo());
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
