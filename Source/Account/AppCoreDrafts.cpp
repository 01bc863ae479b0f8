// The account's working copies handed to the draft syncer after each sync answer.
#include "Account/AppCore.h"
#include "Account/AccountSyncState.h"
#include "Drafts/DraftSyncer.h"
#include "Foundation/Identifiers.h"
#include "Packages/JsonValues.h"

void AppCore::handWorkingCopiesToSyncer()
{
    juce::Array<juce::var> drafts, published;
    for (const auto& [key, copy] : state.workingCopies)
    {
        const auto stateText = copy.getProperty ("state", {});
        if (stateText.toString() == "published")
        {
            if (published.size() < 400)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("id", intFromVar (copy["number"], 0));
                o->setProperty ("plugin", copy["plugin"]);
                published.add (juce::var (o));
            }
            continue;
        }
        if (! stateText.isVoid() && stateText.toString() != "active")
            continue;
        const auto snapshot = copy["snapshot"];
        const bool hasSnapshot = JsonValues::isObject (snapshot);
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", intFromVar (copy["number"], 0));
        o->setProperty ("publicId", copy["id"]);
        o->setProperty ("title", copy["title"]);
        o->setProperty ("rev", intFromVar (copy["rev"], 0));
        for (const auto& [name, from] : { std::pair { "snapshotBytes", "bytes" }, { "snapshotAt", "at" }, { "device", "device" }, { "via", "via" } })
            o->setProperty (name, hasSnapshot ? snapshot[from] : juce::var());
        o->setProperty ("plugin", copy["plugin"]);
        const auto type = state.plugin (idFromVar (copy["plugin"])).getProperty ("type", {}).toString();
        if (type.isNotEmpty())
            o->setProperty ("type", type == "instrument" || type == "sampler" ? "instrument" : "effect");
        drafts.add (juce::var (o));
    }
    draftSyncerHolder->queueApplyDrafts (drafts, published);
}
