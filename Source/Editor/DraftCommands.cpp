// The drafts on the account from the page: the command "sessionDelete".
#include "Account/AppCore.h"
#include "Container/ContainerProcessor.h"
#include "Editor/CommandFamilies.h"

namespace
{
// "sessionDelete"(id, scope): the session goes here; with scope "local" nothing changes on the account.
void sessionDelete (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done)
{
    const auto id = args[0].isString() ? args[0].toString().substring (0, 64) : juce::String();
    const bool localOnly = args[1].isString() && args[1].toString() == "local";
    bridge.container.appCore().deleteSession (id, localOnly, [done = std::move (done)] (const juce::var& reply) { done (reply); });
}
}

namespace CommandFamilies
{
void addDraftCommands (Bridge::CommandTable& table)
{
    table["sessionDelete"] = sessionDelete;
}
}
