#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <map>

class ContainerProcessor;

/** The page's settings, link and account commands that talk to the service or change settings:
    "setSetting", "openUrl", "marketList", "libraryList", "notifications", "notificationsRead",
    "siteApi", "authStart", "authPoll" and "authCancel".

    Each handler takes the command's arguments and answers through its reply exactly once (a void
    answer included); answers that arrive after the window closed are dropped (Context::alive).
    Message thread.
*/
namespace AccountCommands
{
    using Reply = std::function<void (const juce::var&)>;

    /** What the handlers need of the window. Unset hooks are skipped. */
    struct Context
    {
        ContainerProcessor& container;
        std::function<void()> pushState;           // sends the window's state to the page
        std::function<void (int delayMs)> requestSync;  // asks the account core to sync
        std::function<bool()> alive;               // false once the window's bridge is gone
    };

    using Handler = std::function<void (Context& context, const juce::Array<juce::var>& args, Reply reply)>;

    /** The handlers by command name. */
    const std::map<juce::String, Handler>& handlers();

    /** The handler for the command; null when it is not one of these. */
    const Handler* find (const juce::String& command);
}
