/*
 * Answers the commands the window's page sends about the account, the marketplace, links, settings
 * and colours, and supplies the page's account and settings state. A command name leads to a
 * handler in one static table; the lambda registered for it builds a Context from the Bridge and
 * passes positional arguments and a reply. Account calls and downloads may answer after the window
 * has closed, so the callbacks given to them check that the Bridge still lives before touching it.
 * Tick parts compare counters with the last values kept in the Bridge, then push the state or emit
 * the account model.
 */
#include "Editor/AccountCommands.h"
#include "Account/AccountSession.h"
#include "Account/AppCore.h"
#include "Account/UsageEvents.h"
#include "Foundation/ServiceHost.h"
#include "Container/ContainerProcessor.h"
#include "Editor/AppLinks.h"
#include "Editor/CommandArgs.h"
#include "Editor/CommandFamilies.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Platform/Clipboard.h"
#include "Platform/DesktopOpen.h"

#include <climits>
#include <cmath>

namespace
{
using namespace AccountCommands;

juce::String text (const juce::Array<juce::var>& args, int index)
{
    // An argument the page left out reads as an empty string, so handlers can ask for one without
    // checking the count first.
    return index < args.size() ? args[index].toString() : juce::String();
}

// The fallback stands in only for a missing argument. Text that is present goes through
// getIntValue, so "abc" gives 0 and not the fallback.
int number (const juce::Array<juce::var>& args, int index, int fallback)
{
    if (index >= args.size())
        return fallback;
    const auto& v = args[index];
    // The clamp runs in 64 bits before the narrowing cast: 3000000000 becomes 2147483647 instead
    // of wrapping to a negative number.
    return v.isInt() || v.isInt64() || v.isDouble() || v.isBool() ? (int) juce::jlimit<juce::int64> (INT_MIN, INT_MAX, (juce::int64) v)
                                                                   : v.toString().getIntValue();
}

/** The reply, dropped once the window's bridge is gone. */
Reply forwarder (Context& context, Reply reply)
{
    // Copies `alive` instead of capturing the context, which is a local of the registering lambda
    // and is gone when a late answer arrives. An empty `alive` counts as alive.
    return [alive = context.alive, reply = std::move (reply)] (const juce::var& answer) {
        if ((! alive || alive()) && reply)
            reply (answer);
    };
}

// With fewer than two arguments nothing is written, but the state is still pushed and the reply is
// empty, as after a successful change. Only a refusal carries an object with ok and error.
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
        UsageEvents::settingsChanged();
    }
    // The state goes out before the reply, so the page already has the new value when its command
    // completes.
    if (context.pushState)
        context.pushState();
    reply ({});
}

void openUrl (Context&, const juce::Array<juce::var>& args, Reply reply)
{
    const auto address = text (args, 0);
    // The added slash makes the base end at a path boundary; without it a longer host name that
    // merely begins with the same text would match. The reply is empty whether or not the browser
    // was opened.
    if (address.startsWith (marketplaceBase() + "/"))
        Platform::openInDefaultBrowser (address);
    reply ({});
}

// A list's 401 signs this computer out; the account core's account-event counter then makes the
// window push the signed-out state, once.
void marketList (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.account.fetchMarket (forwarder (context, std::move (reply)));
}

void libraryList (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.account.fetchLibrary (forwarder (context, std::move (reply)));
}

void notifications (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    // Left-out arguments become 0 and 30.
    context.account.fetchNotifications (number (args, 0, 0), number (args, 1, 30), forwarder (context, std::move (reply)));
}

/** Passes the answer on after asking the account core to sync. */
Reply syncingForwarder (Context& context, Reply reply)
{
    // The sync is requested whatever the answer says, failures included. Once the window is gone,
    // neither the sync nor the reply happens.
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
    context.account.markNotificationsRead (text (args, 0), syncingForwarder (context, std::move (reply)));
}

void siteApi (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    context.account.dispatchApiRequest (text (args, 0), text (args, 1), text (args, 2), syncingForwarder (context, std::move (reply)));
}

void authStart (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.account.authStart (forwarder (context, std::move (reply)));
}

void authPoll (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    auto& account = context.account;
    // The callback outlives the context, so it takes copies of the functions it needs. The account
    // reference is used only after the alive check has passed.
    account.authPoll ([&account, alive = context.alive, sync = context.requestSync, push = context.pushState,
                                 reply = std::move (reply)] (const juce::var& answer) {
        if (alive && ! alive())
            return;
        // The page hears the answer first; the refresh, the sync and the state push follow only
        // for "approved". An answer without a status is just passed on.
        reply (answer);
        if (answer.getProperty ("status", {}).toString() == "approved")
        {
            account.refreshAccountLists (true);
            if (sync)
                sync (0);
            if (push)
                push();
        }
    });
}

void authCancel (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    context.account.authCancel();
    reply ({});
}

void signOut (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    // Only the exact word "remove" as first argument passes true; anything else, or no argument,
    // passes false. The signed-out state is pushed before the reply.
    context.account.signOut ([push = context.pushState, alive = context.alive, reply = std::move (reply)] {
        if (alive && ! alive())
            return;
        if (push)
            push();
        reply ({});
    }, text (args, 0) == "remove");
}

void setPaper (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    // Replies before parsing, so the page gets no word about a colour that could not be read.
    // parseColour then returns a default Colour, transparent black, which is handed on like any
    // other.
    reply ({});
    if (context.setPaper)
        context.setPaper (parseColour (text (args, 0)));
}

void copyText (Context&, const juce::Array<juce::var>& args, Reply reply)
{
    // Without an argument the clipboard is left alone. Longer text is cut to its first 2000
    // characters.
    if (! args.isEmpty())
        Platform::copyTextToClipboard (args[0].toString().substring (0, 2000));
    reply ({});
}

bool underService (const juce::String& address)
{
    return address.startsWith (marketplaceBase() + "/");
}

/** A download's end pushes the state, so the page sees the library and the status texts it left. */
LinkDownload::Reply pushWhenDone (Context& context)
{
    // Needs no alive check of its own: the pushState made in addAccountCommands tests the Bridge's
    // token itself.
    return [push = context.pushState] (bool, const juce::String&, const juce::String&) {
        if (push)
            push();
    };
}

/** The download's outcome as the page's {ok, name, error}, after the state; dropped once the window is gone. */
LinkDownload::Reply downloadReply (Context& context, Reply reply)
{
    return [push = pushWhenDone (context), reply = forwarder (context, std::move (reply))] (bool ok, const juce::String& name, const juce::String& error) {
        push (ok, name, error);
        reply (jsonObject ({ { "ok", ok }, { "name", name }, { "error", error } }));
    };
}

void openLink (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    const auto link = text (args, 0).trim();
    // The account's token goes only to the service's own addresses.
    const auto token = underService (link) ? Account::readAuth().token : juce::String();
    auto done = downloadReply (context, std::move (reply));
    // The flag skips the recent download and passes false to loadFromLink, as marketDownload does.
    if (CommandArgs::flag (args, 1))
        return context.container.links().loadFromLink (link, token, false, "link", std::move (done));
    // `done` is passed without a move here, because a false result means loadFromLink still needs
    // it on the next line.
    if (! context.container.links().installRecentDownload (link, done))
        context.container.links().loadFromLink (link, token, true, "link", std::move (done));
}

void pasteLink (Context& context, const juce::Array<juce::var>&, Reply reply)
{
    // Clipboard text is fetched without the account's token, even when it is an address of the
    // service, unlike in openLink. The command is answered at once; the outcome reaches the page
    // through the state push.
    context.container.links().loadFromLink (Platform::textFromClipboard(), {}, true, "link", pushWhenDone (context));
    reply ({});
}

void resolveLink (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    context.container.links().resolveLink (text (args, 0), forwarder (context, std::move (reply)), text (args, 1) == "incoming");
}

juce::String marketLink (const juce::String& sha) { return marketplaceBase() + "/p/" + sha; }

void marketInstall (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    const auto sha = text (args, 0);
    // Text that is not a sha starts nothing, yet gets the same empty reply. The result of an
    // install shows only in the pushed state.
    if (CommandArgs::isSha (sha))
        context.container.links().loadFromLink (marketLink (sha), Account::readAuth().token, true, "market", pushWhenDone (context));
    reply ({});
}

void marketDownload (Context& context, const juce::Array<juce::var>& args, Reply reply)
{
    const auto sha = text (args, 0);
    // False means nothing was started, because the sha is malformed or another download is
    // running. True says only that the download was asked for, not that it succeeded.
    if (! CommandArgs::isSha (sha) || context.container.links().isDownloading())
        return reply (false);
    // The page waits for the plug-in in the state's library: the download's end pushes it.
    context.container.links().loadFromLink (marketLink (sha), Account::readAuth().token, false, "market", pushWhenDone (context));
    reply (true);
}

/** One CSS colour component: a number, or a percentage of 255; rounded into 0..255. */
bool colourComponent (const juce::String& piece, int& value)
{
    const bool percent = piece.containsChar ('%');
    const auto digits = piece.removeCharacters ("%");
    // Needs at least one digit and at most one point. The two searches agree when there is no
    // point (both -1) or exactly one, so "12.5" passes while "1.2.3" and "." do not.
    if (! digits.containsAnyOf ("0123456789") || digits.indexOfChar ('.') != digits.lastIndexOfChar ('.'))
        return false;
    auto v = digits.getDoubleValue();
    if (percent)
        v = v * 255.0 / 100.0;
    // Adding 0.5 before floor rounds halves up: "50%" is 127.5 and becomes 128. A number such as
    // "300" is limited to 255.
    value = (int) juce::jlimit (0.0, 255.0, std::floor (v + 0.5));
    return true;
}

// Expects lower-case digits without the "#", as parseColour passes them. Unreadable text gives a
// default, transparent Colour, which differs from the opaque black of "#000".
juce::Colour hexColour (juce::String digits)
{
    if (! digits.containsOnly ("0123456789abcdef"))
        return {};
    // Short forms double each digit, so "f80" becomes "ff8800". A fourth digit, the alpha, is
    // dropped, as are the last two of eight.
    if (digits.length() == 3 || digits.length() == 4)
    {
        const auto twice = [] (juce::juce_wchar c) { return juce::String::repeatedString (juce::String::charToString (c), 2); };
        digits = twice (digits[0]) + twice (digits[1]) + twice (digits[2]);
    }
    else if (digits.length() == 8)
        digits = digits.substring (0, 6);
    // Also catches a lone "#", since an empty string passes the digit test above.
    if (digits.length() != 6)
        return {};
    return juce::Colour ((juce::uint8) digits.substring (0, 2).getHexValue32(), (juce::uint8) digits.substring (2, 4).getHexValue32(),
                         (juce::uint8) digits.substring (4, 6).getHexValue32());
}

juce::Colour functionColour (const juce::String& t)
{
    const int open = t.indexOfChar ('('), close = t.indexOfChar (')');
    // Covers a missing closing bracket too, as `close` is then -1. Text after the bracket is
    // ignored.
    if (open < 0 || close < open)
        return {};
    const auto inner = t.substring (open + 1, close);
    // Refuses signs, letters and units before any number is parsed, so colourComponent sees only
    // digits, points and percent signs.
    if (! inner.containsOnly ("0123456789.,%/ "))
        return {};
    juce::StringArray pieces;
    // Commas, spaces and slashes all separate, so "rgb(255, 128, 0)" and "rgb(255 128 0 / 50%)"
    // both work; the empty strings between adjacent separators are removed next. The fourth piece,
    // the alpha, is counted but never read, and the colour comes out opaque.
    pieces.addTokens (inner, ",/ ", {});
    pieces.removeEmptyStrings();
    if (pieces.size() != 3 && pieces.size() != 4)
        return {};
    int rgb[3] {};
    for (int i = 0; i < 3; ++i)
        if (! colourComponent (pieces[i], rgb[i]))
            return {};
    return juce::Colour ((juce::uint8) rgb[0], (juce::uint8) rgb[1], (juce::uint8) rgb[2]);
}
}

namespace AccountCommands
{
const std::map<juce::String, Handler>& handlers()
{
    // Built on the first call and constant afterwards, so the pointers `find` returns stay valid
    // until the program ends.
    static const std::map<juce::String, Handler> table {
        { "setSetting", setSetting },   { "openUrl", openUrl },     { "marketList", marketList },
        { "libraryList", libraryList }, { "notifications", notifications }, { "notificationsRead", notificationsRead },
        { "siteApi", siteApi },         { "authStart", authStart }, { "authPoll", authPoll },
        { "authCancel", authCancel },   { "signOut", signOut },     { "setPaper", setPaper },
        { "copyText", copyText },       { "openLink", openLink },   { "pasteLink", pasteLink },
        { "resolveLink", resolveLink }, { "marketInstall", marketInstall }, { "marketDownload", marketDownload },
    };
    return table;
}

juce::Colour parseColour (const juce::String& text)
{
    // Lower-casing here is what lets "#FF8800" and "RGB(...)" match the tests below. The cut to 64
    // characters bounds the parsing work.
    const auto t = text.trim().toLowerCase().substring (0, 64);
    if (t.startsWith ("#"))
        return hexColour (t.substring (1));
    if (t.startsWith ("rgb(") || t.startsWith ("rgba("))
        return functionColour (t);
    return {};
}

const Handler* find (const juce::String& command)
{
    const auto& table = handlers();
    const auto it = table.find (command);
    return it == table.end() ? nullptr : &it->second;
}
}

namespace
{
// The settings the page shows: a signed-out page only the app-wide ones.
juce::var settingsObject (bool signedIn)
{
    auto* s = new juce::DynamicObject();
    if (signedIn)
        s->setProperty ("profile", readSetting ("profile", ""));
    s->setProperty ("marketplace", marketplaceBase());
    if (signedIn)
        s->setProperty ("recent", readSetting ("recent", ""));
    s->setProperty ("look", readSetting ("look", ""));
    if (signedIn)
    {
        // The stored value "key" is shown to the page under another name; other values go out
        // unchanged.
        const auto ai = readSetting ("ai", "");
        s->setProperty ("ai", ai == "key" ? juce::String ("orvek") : ai);
        s->setProperty ("aiEffort", readSetting ("aiEffort", "balanced"));
    }
    // The two switches fail in opposite directions: anything but "off" shows usage as on, and
    // anything but "on" shows errors as off.
    s->setProperty ("usage", readSetting ("usage", "on") == "off" ? "off" : "on");
    s->setProperty ("errors", readSetting ("errors", "off") == "on" ? "on" : "off");
    return juce::var (s);
}

juce::String accountTag()
{
    // Gives the page a short value that stays the same for one account and differs between
    // accounts, without sending the id itself.
    const auto text = ("orvek-page-" + Account::currentId()).toStdString();
    return Crypto::sha256Hex (text.data(), text.size()).substring (0, 12);
}

juce::var accountObject()
{
    const auto auth = Account::readAuth();
    const bool signedIn = Bridge::isSignedIn();
    auto* a = new juce::DynamicObject();
    a->setProperty ("signedIn", signedIn);
    // The handle and name are blanked when signed out, whatever the stored record still holds.
    a->setProperty ("handle", signedIn ? auth.handle : juce::String());
    a->setProperty ("name", signedIn ? auth.name : juce::String());
    a->setProperty ("pending", auth.pending);
    a->setProperty ("tag", signedIn ? accountTag() : juce::String());
    a->setProperty ("canSignIn", isAcceptableServerUrl (marketplaceBase()));
    // The reason is asked for only when there is no token, and the property is left out altogether
    // when there is none to tell.
    if (const auto why = auth.token.isEmpty() ? Account::signedOutReason() : juce::String(); why.isNotEmpty())
        a->setProperty ("outWhy", why);
    return juce::var (a);
}

/** "setSetting" runs signed out for the settings a signed-out page shows. */
bool signedOutSetting (const juce::Array<juce::var>& args)
{
    // Has to keep step with what settingsObject sends to a signed-out page; "uiSafeMode" can be
    // set here although it is not among those. Without arguments the key is empty and matches
    // nothing.
    static const juce::StringArray keys { "marketplace", "look", "uiSafeMode", "usage", "errors" };
    return keys.contains (args.isEmpty() ? juce::String() : args[0].toString());
}
}

namespace CommandFamilies
{
void addAccountCommands (Bridge::CommandTable& table)
{
    // A command not named here is registered as signed-in only, so a new handler needs an entry to
    // work signed out.
    static const juce::StringArray signedOut { "authStart", "authPoll", "authCancel", "signOut", "copyText", "openUrl", "setPaper" };
    // The handler is copied by an explicit capture, since C++17 lambdas cannot capture a
    // structured binding directly.
    for (const auto& [name, handler] : AccountCommands::handlers())
        table[name] = { [handler = handler] (Bridge& bridge, const Bridge::Args& args, Bridge::Completion done) {
            // Later answers go through the Bridge's answer path only while the Bridge lives.
            const auto token = bridge.aliveToken();
            // Lives only until the handler returns, so handlers copy out the functions they need
            // later. Functions that touch the Bridge hold it by reference beside its token, and
            // test the token first.
            AccountCommands::Context context {
                bridge.container,
                bridge.container.appCore().account(),
                [token, &bridge] { if (! token.expired()) bridge.pushStateIfChanged(); },
                [] (int delayMs) { if (AppLinks::requestSync) AppLinks::requestSync (delayMs); },
                [token] { return ! token.expired(); },
                [token, &bridge] (juce::Colour colour) { if (! token.expired()) bridge.sink.setPaper (colour); },
            };
            handler (context, args, [done = std::move (done)] (const juce::var& answer) { done (answer); });
        },
        signedOut.contains (name) ? (int) Bridge::allowedSignedOut : (int) Bridge::signedInOnly,
        name == "setSetting" ? signedOutSetting : nullptr };
}

void addAccountParts (PageParts& parts)
{
    parts.state["settings"] = { { "settings" }, [] (Bridge&, bool signedIn, juce::DynamicObject& state) {
                                   state.setProperty ("settings", settingsObject (signedIn));
                               } };
    parts.state["account"] = StatePart::of ("account", [] (Bridge&) { return accountObject(); });

    // An account change (sign-in, sign-out, another account): the state goes out, not at the first look.
    parts.tick["accountEvents"] = { [] (Bridge& bridge) {
        const int now = bridge.accountCore().accountEventCount();
        if (now == bridge.accountEventsSeen)
            return;
        // Must be worked out before the next line overwrites the -1 that stands for "no count seen
        // yet".
        const bool first = bridge.accountEventsSeen == -1;
        bridge.accountEventsSeen = now;
        if (! first)
            bridge.pushStateIfChanged();
    } };
    // The account model, held to its send allowance; a change of the presets after the first one
    // seen also changes the state.
    parts.tick["model"] = { [] (Bridge& bridge) {
        auto& core = bridge.accountCore();
        const int now = core.modelCounter();
        // The counter is compared first, so an unchanged model uses up no allowance. When the
        // allowance refuses, modelSeen keeps its old value and a later tick tries again, sending
        // the model as it is by then; changes in between merge into one event.
        if (now == bridge.modelSeen || ! bridge.modelAllowance.take (juce::Time::getMillisecondCounterHiRes()))
            return;
        // Stores the count read before the model was fetched, so a change landing in between shows
        // as a new count at the next tick and is sent again, not missed.
        bridge.modelSeen = now;
        const auto model = core.model();
        bridge.sink.emitEvent ("model", model);
        const auto presets = model.getProperty ("presetsV", 0);
        // A value that is not a number, such as text, counts as 0.
        const double presetsV = presets.isInt() || presets.isInt64() || presets.isDouble() ? (double) presets : 0.0;
        if (presetsV == bridge.presetsVSeen && bridge.presetsVKnown)
            return;
        // The separate flag tells a first value from a change, even when that value equals the
        // initial one. If 3 is seen first it is only recorded; a later 4 pushes the state.
        const bool seenBefore = bridge.presetsVKnown;
        bridge.presetsVSeen = presetsV;
        bridge.presetsVKnown = true;
        if (seenBefore)
            bridge.pushState();
    } };
}
}
