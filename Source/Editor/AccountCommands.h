#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>
#include <functional>
#include <map>

class AccountSession;
class ContainerProcessor;

/** The page's settings, link and account commands: "setSetting", "setPaper", "copyText", "openUrl",
    "openLink", "pasteLink", "resolveLink", "marketList", "libraryList", "marketInstall",
    "marketDownload", "notifications", "notificationsRead", "siteApi", "authStart", "authPoll",
    "authCancel" and "signOut".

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
        ContainerProcessor& container;             // links and installs
        AccountSession& account;                   // sign-in, lists, notifications, relayed requests
        std::function<void()> pushState;           // sends the window's state to the page
        std::function<void (int delayMs)> requestSync;  // asks the account core to sync
        std::function<bool()> alive;               // false once the window's bridge is gone
        std::function<void (juce::Colour)> setPaper;  // the window's paper colour
    };

    using Handler = std::function<void (Context& context, const juce::Array<juce::var>& args, Reply reply)>;

    /** The handlers by command name. */
    const std::map<juce::String, Handler>& handlers();

    /** The handler for the command; null when it is not one of these. */
    const Handler* find (const juce::String& command);

    /** A CSS colour of the page as the window's paper: "#rgb", "#rgba", "#rrggbb", "#rrggbbaa",
        "rgb(...)" or "rgba(...)" give an opaque colour (alpha is ignored); anything else gives
        transparent black. */
    juce::Colour parseColour (const juce::String& text);
}
