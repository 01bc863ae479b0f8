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
    // A deleted session the window edits is edited no more.
    bridge.container.appCore().deleteSession (id, localOnly, [token = bridge.aliveToken(), &bridge, id, done = std::move (done)] (const juce::var& reply) {
        if (! token.expired() && (bool) reply["ok"] && bridge.container.sessionId() == id)
            bridge.container.setEditedSession ({});
        done (reply);
    });
}
}

namespace CommandFamilies
{
void addDraftCommands (Bridge::CommandTable& table)
{
    table["sessionDelete"] = sessionDelete;
}
}
