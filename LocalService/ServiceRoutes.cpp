// The service's side of the local stand-in: device sign-in with its connect page, the lists,
// notifications, connector tokens and the page's relayed account requests.
#include "LocalService/Replies.h"
#include "Account/ConnectorTokens.h"
#include "Foundation/FileUtil.h"
#include "Foundation/OutsideJson.h"
#include "Platform/SystemRandom.h"

namespace LocalService
{
namespace
{
constexpr juce::int64 signInLifetimeMs = 10 * 60 * 1000;
constexpr juce::int64 connectorLifetimeSeconds = 60 * 60;

const char* const tokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

juce::var parseBody (const httplib::Request& req) { return OutsideJson::parse (juce::String::fromUTF8 (req.body.c_str())); }

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : members)
        o->setProperty (key, value);
    return juce::var (o);
}

/** The library as the account's own plug-ins: each item with "access" ("mine" unless it names one). */
juce::var minePlugins (const juce::var& library)
{
    juce::Array<juce::var> out;
    if (const auto* items = library.getArray())
        for (const auto& item : *items)
            if (item.getDynamicObject() != nullptr)
            {
                auto copy = item.clone();
                if (! copy.hasProperty ("access"))
                    copy.getDynamicObject()->setProperty ("access", "mine");
                out.add (copy);
            }
    return out;
}

std::string escapeHtml (const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string encodeParam (const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char> (ch);
        if (std::isalnum (c) || c == '-' || c == '_' || c == '.')
            out += (char) c;
        else
            out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

std::string page (const std::string& title, const std::string& inner)
{
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml (title)
           + "</title></head><body><p><em>orvek local service (a stand-in for development and tests)</em></p>"
           + inner + "</body></html>";
}

juce::int64 intOr (const juce::var& value, juce::int64 fallback)
{
    return value.isInt() || value.isInt64() || value.isDouble() ? (juce::int64) value : fallback;
}

int countUnread (const juce::var& items)
{
    int unread = 0;
    if (const auto* array = items.getArray())
        for (const auto& item : *array)
            if (! (bool) item.getProperty ("read", false))
                ++unread;
    return unread;
}

/** Whether the item's id is in the request: {all: true} or {ids: [...]}. */
bool selected (const juce::var& request, const juce::var& item)
{
    if ((bool) request.getProperty ("all", false))
        return true;
    if (const auto* ids = request.getProperty ("ids", {}).getArray())
        for (const auto& id : *ids)
            if (intOr (id, -1) == intOr (item.getProperty ("id", {}), -2))
                return true;
    return false;
}
}

Person Server::person() const
{
    std::lock_guard<std::mutex> guard (lock);
    return account;
}

bool Server::approve (const std::string& userCode) { return decide (userCode, true); }

bool Server::deny (const std::string& userCode) { return decide (userCode, false); }

bool Server::decide (const std::string& userCode, bool approved)
{
    std::lock_guard<std::mutex> guard (lock);
    for (auto& [code, device] : devices)
        if (device.userCode == userCode && device.state == "pending")
        {
            device.state = approved ? "approved" : "denied";
            if (approved)
            {
                device.token = newAccountToken();
                tokens.push_back (device.token);
                tokenLabels[device.token] = device.label;
                tokenPeople[device.token] = account;
                saveData();
            }
            return true;
        }
    return false;
}

std::string Server::lastUserCode() const
{
    std::lock_guard<std::mutex> guard (lock);
    return newestUserCode;
}

void Server::revokeTokens()
{
    std::lock_guard<std::mutex> guard (lock);
    tokens.clear();
    saveData();
}

bool Server::honours (const std::string& token) const
{
    std::lock_guard<std::mutex> guard (lock);
    return std::find (tokens.begin(), tokens.end(), token) != tokens.end();
}

void Server::setPlugins (const juce::var& items)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        plugins = items;
    }
    nudge();
}

void Server::setLibrary (const juce::var& items)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        library = items;
    }
    nudge();
}

void Server::setNotifications (const juce::var& items)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        notifications = items;
    }
    nudge();
}

std::vector<std::string> Server::connectorTokens() const
{
    std::lock_guard<std::mutex> guard (lock);
    return connectors;
}

std::string Server::newAccountToken() { return "orvek_" + randomId (40, tokenAlphabet); }

bool Server::signedIn (const httplib::Request& req, httplib::Response& res) const
{
    const auto header = req.get_header_value ("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind (prefix, 0) == 0 && honours (header.substr (prefix.size())))
        return true;
    sendError (res, 401, "unauthorized", "Sign in again.");
    return false;
}

void Server::loadData()
{
    if (options.dataFolder == juce::File())
        return;
    const auto stored = OutsideJson::parse (options.dataFolder.getChildFile ("service.json").loadFileAsString());
    if (const auto person = stored.getProperty ("account", {}); person.isObject())
        account = { person.getProperty ("id", "").toString().toStdString(), person.getProperty ("handle", "").toString().toStdString(),
                    person.getProperty ("display_name", "").toString().toStdString() };
    if (const auto* list = stored.getProperty ("tokens", {}).getArray())
        for (const auto& token : *list)
            tokens.push_back (token.toString().toStdString());
    // A person may fill the lists by hand.
    for (auto [name, target] : { std::pair { "plugins.json", &plugins }, { "library.json", &library }, { "notifications.json", &notifications } })
        if (const auto items = OutsideJson::parse (options.dataFolder.getChildFile (name).loadFileAsString()); items.isArray())
            *target = items;
}

void Server::saveData()
{
    if (options.dataFolder == juce::File())
        return;
    juce::Array<juce::var> list;
    for (const auto& token : tokens)
        list.add (juce::String (token));
    const auto stored = object ({ { "account", object ({ { "id", juce::String (account.id) },
                                                          { "handle", juce::String (account.handle) },
                                                          { "display_name", juce::String (account.displayName) } }) },
                                  { "tokens", list } });
    const auto text = juce::JSON::toString (stored, true);
    if (FileUtil::createPrivateFolderPath (options.dataFolder))
        (void) FileUtil::writeFileReplacing (options.dataFolder.getChildFile ("service.json"), text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void Server::addServiceRoutes()
{
    serve ("POST", "/api/device/start", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto body = parseBody (req);
        if (! body.getProperty ("label", {}).isString())
        {
            sendError (res, 400, "bad_request", "A sign-in needs a label.");
            return;
        }
        const auto deviceCode = randomId (40, tokenAlphabet);
        const auto userCode = randomId (4, "BCDFGHJKLMNPQRSTVWXZ") + "-" + randomId (4, "BCDFGHJKLMNPQRSTVWXZ");
        {
            std::lock_guard<std::mutex> guard (lock);
            devices[deviceCode] = { userCode, "pending", {}, juce::Time::currentTimeMillis() + signInLifetimeMs,
                                    body.getProperty ("label", {}).toString().substring (0, 80).toStdString() };
            newestUserCode = userCode;
        }
        if (options.approveAtOnce)
            approve (userCode);
        sendJson (res, 200, object ({ { "device_code", juce::String (deviceCode) }, { "user_code", juce::String (userCode) },
                                      { "verification_uri", juce::String (baseUrl() + "/connect") },
                                      { "interval", 3 }, { "expires_in", (int) (signInLifetimeMs / 1000) } }));
    });

    serve ("POST", "/api/device/poll", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto code = parseBody (req).getProperty ("device_code", {}).toString().toStdString();
        std::lock_guard<std::mutex> guard (lock);
        const auto it = devices.find (code);
        if (it == devices.end() || it->second.expiresAt < juce::Time::currentTimeMillis())
        {
            if (it != devices.end())
                devices.erase (it);
            sendJson (res, 200, object ({ { "status", "expired" } }));
            return;
        }
        auto device = it->second;
        if (device.state == "pending")
        {
            sendJson (res, 200, object ({ { "status", "pending" } }));
            return;
        }
        devices.erase (it);  // an answer that ends the sign-in is given once
        if (device.state == "denied")
        {
            sendJson (res, 200, object ({ { "status", "denied" } }));
            return;
        }
        sendJson (res, 200, object ({ { "status", "approved" }, { "token", juce::String (device.token) },
                                      { "user", object ({ { "handle", juce::String (account.handle) },
                                                          { "display_name", juce::String (account.displayName) } }) },
                                      { "account", pollNamesNoAccount ? juce::var() : juce::var (juce::String (account.id)) } }));
    });

    // The browser page a person opens to let the computer in.
    serve ("GET", "/connect", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto code = req.get_param_value ("code");
        const auto escaped = escapeHtml (code);
        res.set_content (page ("Connect a computer",
                               "<h1>Connect this computer to your orvek account</h1><p>Check that the computer shows this code:</p>"
                               "<p id=\"code\" style=\"font-size:2em\">" + escaped + "</p>"
                               "<p id=\"joins\">It joins the account @" + escapeHtml (person().handle) + ".</p>"
                               "<form method=\"post\" action=\"/connect/approve?code=" + encodeParam (code) + "\">"
                               "<button id=\"approve\" type=\"submit\">Approve</button></form>"
                               "<form method=\"post\" action=\"/connect/deny?code=" + encodeParam (code) + "\">"
                               "<button id=\"deny\" type=\"submit\">Deny</button></form>"),
                         "text/html; charset=utf-8");
    });

    // The sign-in's "make one here": this stand-in has its one account already.
    serve ("GET", "/signup", [this] (const httplib::Request&, httplib::Response& res) {
        res.set_content (page ("Make an account",
                               "<h1>This is the local orvek service</h1><p id=\"account\">It has one account, @" + escapeHtml (account.handle)
                                   + ", made for you already. Press sign in in orvek, then approve the computer on the page that opens.</p>"),
                         "text/html; charset=utf-8");
    });

    for (const std::string verb : { "approve", "deny" })
        serve ("POST", "/connect/" + verb, [this, verb] (const httplib::Request& req, httplib::Response& res) {
            const auto code = req.get_param_value ("code");
            const bool done = verb == "approve" ? approve (code) : deny (code);
            res.status = done ? 200 : 404;
            res.set_content (page ("Connect a computer",
                                   done ? (verb == "approve" ? "<p id=\"result\">This computer is connected. You can close this page.</p>"
                                                             : "<p id=\"result\">The computer was not connected.</p>")
                                        : "<p id=\"result\">No computer waits for this code.</p>"),
                             "text/html; charset=utf-8");
        });

    serve ("GET", "/api/plugins", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto scope = req.get_param_value ("scope");
        if ((scope == "all" || scope == "mine") && ! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        juce::Array<juce::var> listed;  // drafts are the account's own, not the marketplace's
        if (const auto* items = plugins.getArray())
            for (const auto& item : *items)
                if (item.getProperty ("stage", {}).toString() != "draft")
                    listed.add (item);
        sendJson (res, 200, object ({ { "plugins", scope == "mine" ? minePlugins (library) : juce::var (listed) } }));
    });

    serve ("GET", "/api/library", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        std::lock_guard<std::mutex> guard (lock);
        sendJson (res, 200, object ({ { "library", library } }));
    });

    serve ("GET", "/api/notifications", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const juce::int64 after = req.has_param ("after") ? std::atoll (req.get_param_value ("after").c_str()) : 0;
        const juce::int64 limit = req.has_param ("limit") ? std::atoll (req.get_param_value ("limit").c_str()) : 30;
        std::lock_guard<std::mutex> guard (lock);
        juce::Array<juce::var> page;
        if (const auto* items = notifications.getArray())
            for (const auto& item : *items)
                if (intOr (item.getProperty ("id", {}), 0) > after && page.size() < limit)
                    page.add (item);
        sendJson (res, 200, object ({ { "items", page }, { "unread", countUnread (notifications) } }));
    });

    serve ("POST", "/api/notifications/read", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto request = parseBody (req);
        std::lock_guard<std::mutex> guard (lock);
        if (auto* items = notifications.getArray())
            for (auto& item : *items)
                if (selected (request, item))
                    if (auto* o = item.getDynamicObject())
                        o->setProperty ("read", true);
        sendJson (res, 200, object ({ { "unread", countUnread (notifications) } }));
    });

    serve ("POST", "/api/notifications/clear", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto request = parseBody (req);
        std::lock_guard<std::mutex> guard (lock);
        juce::Array<juce::var> kept;
        if (const auto* items = notifications.getArray())
            for (const auto& item : *items)
                if (! selected (request, item))
                    kept.add (item);
        notifications = kept;
        sendJson (res, 200, object ({ { "ok", true }, { "unread", countUnread (notifications) } }));
    });

    serve ("POST", "/api/connector/local", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto tool = parseBody (req).getProperty ("tool", {}).toString();
        if (tool != "Claude Code" && tool != "Codex")
        {
            sendError (res, 400, "bad_tool", "This coding agent is not known.");
            return;
        }
        const auto token = ConnectorTokens::prefix.toStdString() + randomId (43, tokenAlphabet);
        {
            std::lock_guard<std::mutex> guard (lock);
            connectors.push_back (token);
        }
        sendJson (res, 201, object ({ { "token", juce::String (token) },
                                      { "expires", juce::Time::currentTimeMillis() / 1000 + connectorLifetimeSeconds } }));
    });

    serve ("DELETE", "/api/connector/local", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto token = parseBody (req).getProperty ("token", {}).toString().toStdString();
        std::lock_guard<std::mutex> guard (lock);
        const auto it = std::find (connectors.begin(), connectors.end(), token);
        if (it == connectors.end())
        {
            sendError (res, 404, "not_found", "No such connector token.");
            return;
        }
        connectors.erase (it);
        sendJson (res, 200, object ({ { "ok", true } }));
    });

    // Stars: the catalogue entry's count follows; a plug-in not in the catalogue keeps its own.
    for (const std::string method : { "PUT", "DELETE" })
        serve (method, R"(/api/plugins/([A-Za-z0-9_-]{1,40})/star)", [this, method] (const httplib::Request& req, httplib::Response& res) {
            if (! signedIn (req, res))
                return;
            const juce::String id (req.matches[1].str());
            const bool on = method == "PUT";
            std::lock_guard<std::mutex> guard (lock);
            juce::DynamicObject* entry = nullptr;
            if (const auto* items = plugins.getArray())
                for (const auto& item : *items)
                    if (item.getProperty ("publicId", {}).toString() == id)
                        entry = item.getDynamicObject();
            if (entry == nullptr)
            {
                if (! starsOff.isObject())
                    starsOff = juce::var (new juce::DynamicObject());
                entry = starsOff.getProperty (id, {}).getDynamicObject();
                if (entry == nullptr)
                {
                    entry = new juce::DynamicObject();
                    starsOff.getDynamicObject()->setProperty (id, juce::var (entry));
                }
            }
            const bool was = (bool) entry->getProperty ("starred");
            const auto stars = std::max<juce::int64> (0, intOr (entry->getProperty ("stars"), 0) + (on == was ? 0 : on ? 1 : -1));
            entry->setProperty ("stars", stars);
            entry->setProperty ("starred", on);
            sendJson (res, 200, object ({ { "ok", true }, { "stars", stars }, { "starred", on } }));
        });

    // Every other account request the page relays: the stand-in accepts it for a signed-in account.
    for (const auto* method : { "GET", "POST", "PUT", "PATCH", "DELETE" })
        serve (method, "/api/.*", [this] (const httplib::Request& req, httplib::Response& res) {
            if (signedIn (req, res))
                sendJson (res, 200, object ({ { "ok", true } }));
        });
}
}
