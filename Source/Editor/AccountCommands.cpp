#include "Editor/AccountCommands.h"
#include "Account/DeviceSignIn.h"
#include "Account/ServiceHost.h"
#include "Container/ContainerProcessor.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Settings.h"
#include "Platform/DesktopOpen.h"

#include <climits>

namespace
{
using namespace AccountCommands;

juce::String text (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}

int number (const juce::Array<juce::var>& args, int index, int fallback)
{
    if (index >= args.size())
        return fallback;
    const auto& v = args[index];
    return v.isInt() || v.isInt64() || v.isDouble() || v.isBool() ? (int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, (juce::int64) v)
                                                                   : v.toString().getIntValue();
}

/** The reply, dropped once the window's bridge is gone. */
Reply forwarder (Context& context, Reply reply)
{
    return [alive = context.alive, reply = std::move (reply)] (const juce::var& answer) {
        if ((! alive || alive()) && reply)
            reply (answer);
    };
}

void setSetting (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    if (args.size() >= 2)
    {
        const auto key = text (args, 0), value = text (args, 1);
        // A value the setting itself refuses is answered like any refusal, not like a change.
        if (! settingAllowed (key, value, -1) || ! settingValueAccepted (key, value))
        {
            reply (jsonObject ({ { "ok", false }, { "error", "not allowed" } }));
            return;
        }
        writeSetting (key, value);
    }
    if (context.pushState)
        context.pushState();
    reply ({});
}

void openUrl (Context&, const juce::Array<juce::var>& args, Reply reply)
{
    const auto address = text (args, 0);
    if (address.startsWith (marketplaceBase() + "/"))
        Platform::openInDefaultBrowser (address);
    reply ({});
}

void marketList (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.container.fetchMarket (forwarder (context, std::move (reply)));
}

void libraryList (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.container.fetchLibrary (forwarder (context, std::move (reply)));
}

void notifications (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    context.container.fetchNotifications (number (args, 0, 0), number (args, 1, 30), forwarder (context, std::move (reply)));
}

/** Passes the answer on after asking the account core to sync. */
Reply syncingForwarder (Context& context, Reply reply)
{
    return [alive = context.alive, sync = context.requestSync, reply = forwarder (context, std::move (reply))] (const juce::var& answer) {
        if (alive && ! alive())
            return;
        if (sync)
            sync (0);
        reply (answer);
    };
}

void notificationsRead (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    context.container.markNotificationsRead (text (args, 0), syncingForwarder (context, std::move (reply)));
}

void siteApi (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    context.container.dispatchApiRequest (text (args, 0), text (args, 1), text (args, 2), syncingForwarder (context, std::move (reply)));
}

void authStart (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.container.authStart (forwarder (context, std::move (reply)));
}

void authPoll (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    auto& container = context.container;
    context.container.authPoll ([&container, alive = context.alive, sync = context.requestSync, push = context.pushState,
                                 reply = std::move (reply)] (const juce::var& answer) {
        if (alive && ! alive())
            return;
        reply (answer);
        if (answer.getProperty ("status", {}).toString() == "approved")
        {
            container.refreshAccountLists (true);
            if (sync)
                sync (0);
            if (push)
                push();
        }
    });
}

void authCancel (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.container.authCancel();
    reply ({});
}
}

namespace AccountCommands
{
const std::map<juce::String, Handler>& handlers()
{
    static const std::map<juce::String, Handler> table {
        { "setSetting", setSetting },   { "openUrl", openUrl },     { "marketList", marketList },
        { "libraryList", libraryList }, { "notifications", notifications }, { "notificationsRead", notificationsRead },
        { "siteApi", siteApi },         { "authStart", authStart }, { "authPoll", authPoll },
        { "authCancel", authCancel },
    };
    return table;
}

const Handler* find (const juce::String& command)
{
    const auto& table = handlers();
    const auto it = table.find (command);
    return it == table.end() ? nullptr : &it->second;
}
}

namespace CommandFamilies
{
void addAccountCommands (Bridge::CommandTable& table)
{
    for (const auto& [name, handler] : AccountCommands::handlers())
        table[name] = [handler = handler] (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done) {
            // Later answers go through the Bridge's answer path only while the Bridge lives.
            const auto token = bridge.aliveToken();
            AccountCommands::Context context {
                bridge.container,
                [token, &bridge] { if (! token.expired()) bridge.pushState(); },
                [] (int delayMs) { if (AppLinks::requestSync) AppLinks::requestSync (delayMs); },
                [token] { return ! token.expired(); },
            };
            handler (context, args, [done = std::move (done)] (const juce::var& answer) { done (answer); });
        };
}
}
