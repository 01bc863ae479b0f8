/*
 * Turns a wish for a connector token, or for its withdrawal, into one HTTP request made with the
 * signed-in account's own token. requestConnectorToken checks the sign-in, then the service
 * address, then its arguments, and refuses through replyWithStatus before anything is sent.
 * Otherwise the service's result passes through connectorAnswer to the same reply. Nothing is
 * remembered between calls.
 */
#include "Account/ConnectorTokens.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

void replyWithStatus (const ServiceHost::Reply& reply, const juce::String& message, int status)
{
    if (reply)
        reply (jsonObject ({ { "ok", false }, { "status", status }, { "error", message } }));
}

namespace ConnectorTokens
{
// The prefix takes 8 of the 51 characters; the other 43 are not checked.
bool isConnectorToken (const juce::String& token) { return token.length() == 51 && token.startsWith (prefix); }

bool isFinishedId (const juce::String& id)
{
    return id.length() == 24 && id.startsWith ("w_")
           && id.substring (2).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

juce::var connectorAnswer (const Net::Result& result)
{
    const int s = result.status;
    // Without an HTTP status there is no body to parse; the empty var then gives the default for
    // each property read below.
    const auto json = s >= 1 ? OutsideJson::parse (result.body) : juce::var();
    const bool ok = s >= 200 && s <= 299;
    auto answer = jsonObject ({ { "ok", ok }, { "status", s } });
    auto* o = answer.getDynamicObject();

    const auto token = json.getProperty ("token", {});
    // The answer can be ok and hold no token, so a caller that asked for one must look for it.
    if (ok && token.isString() && isConnectorToken (token.toString()))
    {
        o->setProperty ("token", token);
        o->setProperty ("expires", json.getProperty ("expires", 0));
    }
    const auto code = json.getProperty ("code", {});
    o->setProperty ("code", code.isString() ? code.toString() : s < 1 ? juce::String ("offline") : juce::String());
    const auto error = json.getProperty ("error", {});
    // The service's own text wins; a 503 without one gives "It was not accepted (503)".
    o->setProperty ("error", error.isString() ? error.toString()
                             : s < 1          ? juce::String ("could not connect")
                                              : "It was not accepted (" + juce::String (s) + ")");
    return answer;
}

void requestConnectorToken (ServiceHost& host, const juce::String& tool, const juce::String& token,
                            ServiceHost::Reply reply, const juce::StringArray& finished)
{
    const auto auth = Account::readAuth();
    if (auth.token.isEmpty())
        return replyWithStatus (reply, "sign in first", 401);
    const auto base = marketplaceBase();
    if (! isAcceptableServerUrl (base))
        return replyWithStatus (reply, "not allowed", 0);

    juce::var body;
    if (token.isNotEmpty())
    {
        if (! isConnectorToken (token))
            return replyWithStatus (reply, "not allowed", 0);
        body = jsonObject ({ { "token", token } });
        juce::StringArray taken;
        // Malformed ids are passed over without failing the withdrawal, and neither they nor
        // repeats use up the 16 places.
        for (const auto& id : finished)
            if (taken.size() < 16 && isFinishedId (id))
                taken.addIfNotAlreadyThere (id);
        if (! taken.isEmpty())
        {
            juce::Array<juce::var> ids;
            for (const auto& id : taken)
                ids.add (id);
            body.getDynamicObject()->setProperty ("finished", ids);
        }
    }
    else
    {
        // The match is exact, including case.
        if (tool != "Claude Code" && tool != "Codex")
            return replyWithStatus (reply, "not allowed", 0);
        body = jsonObject ({ { "tool", tool } });
    }

    const auto text = juce::JSON::toString (body, true);
    // The account's token authorises the call, while a connector token to withdraw travels in the
    // body. The reply is moved into the callback, so no refusal can follow this point.
    host.serverRequest (token.isNotEmpty() ? "DELETE" : "POST", base + "/api/connector/local", auth.token,
                        juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), "application/json", {}, 20000, 16384,
                        [reply = std::move (reply)] (const Net::Result& result) {
                            if (reply)
                                reply (connectorAnswer (result));
                        });
}
}
