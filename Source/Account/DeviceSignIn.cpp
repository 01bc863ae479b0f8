/*
 * Signs an account in with a pair of codes: authStart fetches them and opens the browser with the
 * short one, authPoll sends the long one, and pollAnswered stores the account once the service
 * says approved. The long code and the short one are set together by a successful start and
 * cleared together by forget. Each poll takes its own share of the long code, so its answer can be
 * compared with the sign-in that is current when it arrives. A poll has nothing to send until a
 * start has been answered.
 */
#include "Account/DeviceSignIn.h"
#include "Foundation/Account.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Platform/DesktopOpen.h"

#include <sodium.h>
#include <unistd.h>

/** A device code in memory that is wiped when it is let go. */
struct DeviceSignIn::Secret
{
    explicit Secret (const juce::String& text) : bytes (text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8()) {}
    // sodium_memzero is used because a compiler may drop a plain memset just before memory is
    // freed. It runs when the last shared_ptr goes, so a poll under way keeps the bytes until its
    // callback is released.
    ~Secret() { sodium_memzero (bytes.data(), bytes.size()); }

    bool operator== (const Secret& other) const { return bytes == other.bytes; }
    juce::String text() const { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); }

    std::vector<char> bytes;
};

namespace
{
/** "host" or "host:port" of an http or https address, in lower case. */
juce::String hostWithPort (const juce::String& base)
{
    const auto rest = base.fromFirstOccurrenceOf ("://", false, false);
    return rest.upToFirstOccurrenceOf ("/", false, false).toLowerCase();
}

// A missing field and one of the wrong type both become empty, so the checks on length and form
// refuse them alike.
juce::String textOf (const juce::var& value) { return value.isString() ? value.toString() : juce::String(); }
}

void replyError (const ServiceHost::Reply& reply, const juce::String& message)
{
    if (reply)
        reply (jsonObject ({ { "ok", false }, { "error", message } }));
}

DeviceSignIn::DeviceSignIn (ServiceHost& owner) : host (owner)
{
    openBrowser = [] (const juce::String& url) { Platform::openInDefaultBrowser (url); };
}

DeviceSignIn::~DeviceSignIn() = default;

juce::String DeviceSignIn::signInLabel (const juce::String& name)
{
    const auto kept = name.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-'");
    // "orvek on " takes 9 of the 60 characters, which leaves 51 for the name. "Studio #2" gives
    // "orvek on Studio 2".
    return ("orvek on " + kept).substring (0, 60);
}

juce::String DeviceSignIn::computerName()
{
    // The array starts zeroed and its last byte is never offered to gethostname, so a cut name
    // still ends in a zero.
    char name[256] = {};
    if (::gethostname (name, sizeof name - 1) != 0)
        return {};
    return juce::String::fromUTF8 (name);
}

void DeviceSignIn::forget()
{
    pending.reset();
    shownCode.clear();
}

void DeviceSignIn::authCancel() { forget(); }

void DeviceSignIn::authStart (ServiceHost::Reply reply)
{
    const auto base = marketplaceBase();
    if (! isAcceptableServerUrl (base))
    {
        replyError (reply, "Sign-in needs an https marketplace address");
        return;
    }

    const auto body = juce::JSON::toString (jsonObject ({ { "label", signInLabel (computerName()) } }), true);
    host.jsonRequest ("POST", base + "/api/device/start", {}, body,
                      [this, base, reply = std::move (reply)] (int status, const juce::var& json) {
                          const auto deviceCode = textOf (json.getProperty ("device_code", {}));
                          const auto code = textOf (json.getProperty ("user_code", {}));
                          // Nothing is stored before both codes pass, so a failed start leaves an
                          // earlier sign-in as it was.
                          if (status == 200 && deviceCode.length() >= 20 && code.length() == 9)
                          {
                              pending = std::make_shared<Secret> (deviceCode);
                              shownCode = code;
                              // The code comes from outside: escaped, it can only ever be the query's value.
                              const auto url = base + "/connect?code=" + juce::URL::addEscapeChars (code, true, false);
                              if (openBrowser)
                                  openBrowser (url);
                              if (reply)
                                  reply (jsonObject ({ { "ok", true }, { "user_code", code }, { "url", url } }));
                              return;
                          }
                          // A 200 with unusable codes also ends here, with the last of the three
                          // messages.
                          replyError (reply, status == 429 ? juce::String ("too many attempts, wait a bit")
                                             : status < 0  ? "could not reach " + hostWithPort (base)
                                                           : juce::String ("The server did not accept the request"));
                      });
}

void DeviceSignIn::authPoll (ServiceHost::Reply reply)
{
    // After a cancel, a denial or a finished sign-in the page hears "expired" without a request
    // being made.
    if (pending == nullptr)
    {
        if (reply)
            reply (jsonObject ({ { "status", "expired" } }));
        return;
    }

    const auto base = marketplaceBase();
    // Shared with the callback, so the code outlives a forget or a new start that happens while
    // the request runs.
    const auto sent = pending;
    // Written by the JSON writer, so any code the service gave stays one JSON string.
    const auto body = juce::JSON::toString (jsonObject ({ { "device_code", sent->text() } }), true);
    host.jsonRequest ("POST", base + "/api/device/poll", {}, body,
                      [this, sent, base, reply = std::move (reply)] (int status, const juce::var& json) {
                          pollAnswered (sent, base, status, json, reply);
                      });
}

void DeviceSignIn::pollAnswered (const std::shared_ptr<Secret>& sent, const juce::String& base, int status,
                                 const juce::var& json, const ServiceHost::Reply& reply)
{
    auto st = textOf (json.getProperty ("status", {}));
    // An answer for a cancelled or replaced sign-in counts as expired even if it says approved, so
    // no account is stored from it.
    if (pending == nullptr || ! (*pending == *sent))
        st = "expired";
    // Comes after the expiry check, so a failed request reports "error" in either case. "error"
    // does not forget the code, so the page can poll again. A 429 keeps the status text its body
    // gave.
    if (status < 0 || (status != 200 && status != 429))
        st = "error";

    if (st == "approved")
    {
        const auto token = textOf (json.getProperty ("token", {}));
        const auto user = json.getProperty ("user", {});
        // The same rule the stored record is read with: a token it would not read back is refused here.
        if (! Account::isTokenForm (token))
            st = "error";
        else
        {
            const auto account = textOf (json.getProperty ("account", {}));
            // The account id is optional: a missing or malformed one becomes empty, setResident is
            // skipped and the sign-in is still stored.
            const auto id = Account::isValidId (account) ? account : juce::String();
            if (id.isNotEmpty())
                Account::setResident (id, Account::signedIn);
            const auto error = Account::writeAuth (base, { token, textOf (user.getProperty ("handle", {})),
                                                           textOf (user.getProperty ("display_name", {})), id, false });
            // The codes go even if the record could not be written, so another try needs a new
            // authStart.
            forget();
            if (error.isNotEmpty())
            {
                DBG ("orvek: the sign-in was not stored: " << error);
                st = "error";
            }
            else if (onSignedIn)
                onSignedIn();
        }
    }
    else if (st == "denied" || st == "expired")
        forget();

    // Sent after onSignedIn has run, so the page hears "approved" only once the owner knows. A
    // status not handled above is passed on unchanged.
    if (reply)
        reply (jsonObject ({ { "status", st } }));
}
