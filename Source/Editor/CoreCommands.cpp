// The account core's page commands: the account model and asking for a sync pass.
#include "Account/AppCore.h"
#include "Account/UsageEvents.h"
#include "Container/ContainerProcessor.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"

namespace
{
using Args = Bridge::Args;
using Completion = Bridge::Completion;

// "model"(sessionsChanged): the account model, after noting a change of the page's sessions.
void model (Bridge& bridge, const Args& args, Completion done)
{
    auto& core = bridge.container.appCore();
    if (CommandArgs::flag (args, 0))
        core.noteSessionsChanged();
    done (core.model());
}

// "aiActivity": the AI activity feed, with whether this is the instrument build.
void aiActivity (Bridge& bridge, const Args&, Completion done)
{
    auto feed = bridge.container.appCore().aiActivity();
    if (auto* o = feed.getDynamicObject())
        o->setProperty ("instrument", bridge.container.isInstrumentPlugin());
    done (feed);
}

// "syncNow"(now): a pass at once, or 2 s after the last one began.
void syncNow (Bridge& bridge, const Args& args, Completion done)
{
    bridge.container.appCore().requestSync (CommandArgs::flag (args, 0) ? 0 : 2000);
    done ({});
}
}

namespace CommandFamilies
{
void addCoreCommands (Bridge::CommandTable& table)
{
    // The other families ask for a sync through AppLinks: to the core, unless start-up linked it elsewhere.
    if (! AppLinks::requestSync)
        AppLinks::requestSync = [] (int delayMs) {
            if (const auto core = AppCore::existing())
                core->requestSync (delayMs);
        };
    if (! AppLinks::reportError)
        AppLinks::reportError = UsageEvents::reportError;
    if (! AppLinks::fetchThumbnail)
        AppLinks::fetchThumbnail = [] (const juce::String& sha) {
            if (const auto core = AppCore::existing())
                (void) core->fetchThumbnail (sha);
        };
    table["model"] = model;
    table["syncNow"] = syncNow;
    table["aiActivity"] = aiActivity;
}
}
