// The own AI's drafts on the page: "aiFollow" (the draft the window shows and whether it holds it)
// and "aiOpen" (the draft's session here, else pulled from the account).
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Account.h"
#include "Foundation/SignIn.h"

namespace
{
// "aiFollow"(draft, plug-in, hold): answers true.
void aiFollow (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const bool hold = args.size() >= 3 && CommandArgs::flag (args, 2);
    bridge.container.appCore().aiFollow (&bridge.coreListener(), &bridge.container, CommandArgs::text (args, 0).substring (0, 40),
                                         CommandArgs::text (args, 1).substring (0, 40), hold);
    done (true);
}

// "aiOpen"(draft, plug-in): {ok, id} or the pull's answer, while the window lives.
void aiOpen (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    if (Account::readAuth().token.isEmpty())
        return done (Bridge::makeObject ({ { "ok", false }, { "code", "signin" } }));
    const auto draft = CommandArgs::text (args, 0).substring (0, 40), plugin = CommandArgs::text (args, 1).substring (0, 40);
    if (const auto refusal = bridge.kindRefusal (0, draft, plugin); refusal.isNotEmpty())
        return done (Bridge::makeObject ({ { "ok", false }, { "code", "kind" }, { "error", refusal } }));
    auto reply = [token = bridge.aliveToken(), &bridge, done = std::move (done)] (const juce::var& answer) {
        if (! token.expired())
            bridge.pushState();
        done (answer);
    };
    bridge.container.appCore().aiOpen (draft, plugin, std::move (reply), &bridge.container);
}
}

namespace CommandFamilies
{
void addFollowCommands (Bridge::CommandTable& table)
{
    table["aiFollow"] = aiFollow;
    table["aiOpen"] = aiOpen;
}
}
