// The kind check of an account draft: an instrument opens only in the instrument plug-in, an effect
// only in the effect plug-in; the standalone program opens both.
#include "Account/AccountSyncState.h"
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Editor/Bridge.h"
#include "Foundation/Identifiers.h"

juce::String Bridge::kindRefusal (int number, const juce::String& id, const juce::var& plugin)
{
    const auto& account = container.appCore().syncState();
    auto p = idFromVar (plugin);
    if (p.isEmpty())
        for (const auto& [key, copy] : account.workingCopies)
            if ((number > 0 && intFromVar (copy["number"], 0) == number) || (id.isNotEmpty() && copy["id"].toString() == id))
            {
                p = idFromVar (copy["plugin"]);
                break;
            }
    if (p.isEmpty())
        return {};
    const auto type = account.plugin (p)["type"].toString();
    if (type.isEmpty() || container.isStandalone())
        return {};
    const bool instrumentBuild = container.isInstrumentPlugin();
    const bool instrument = type == "instrument" || type == "sampler";
    if (instrument && ! instrumentBuild)
        return "This is an instrument. Open it in orvek instrument.";
    if (! instrument && instrumentBuild)
        return "This is an effect. Open it in orvek.";
    return {};
}
