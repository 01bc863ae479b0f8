// The AI's credits in the local stand-in: GET /api/ai/balance answers {on, code, available, credits,
// estimateBy, picture} for the signed-in account, and POST /test/ai-balance sets it. Every job of the AI uses one credit of the starting
// amount, as its "done" event says; the estimates are fixed ranges per effort.
#include "LocalService/Replies.h"

#include <algorithm>

namespace LocalService
{
namespace
{
juce::var range (int low, int high)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("low", low);
    o->setProperty ("high", high);
    return juce::var (o);
}

juce::var estimate (int newLow, int newHigh, int changeLow, int changeHigh)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("new", range (newLow, newHigh));
    o->setProperty ("change", range (changeLow, changeHigh));
    return juce::var (o);
}
}

void Server::setAiBalance (const AiBalance& next)
{
    std::lock_guard<std::mutex> guard (lock);
    balance = next;
}

void Server::addAiBalanceRoutes()
{
    serve ("GET", "/api/ai/balance", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto used = (int) aiJobs().size();
        AiBalance b;
        {
            std::lock_guard<std::mutex> guard (lock);
            b = balance;
        }
        if (! b.rawBody.empty())
        {
            res.status = 200;
            res.set_content (b.rawBody, "application/json");
            return;
        }
        auto* o = new juce::DynamicObject();
        o->setProperty ("on", b.on);
        o->setProperty ("code", juce::String (b.on ? std::string() : b.code));
        const auto left = std::max (0, b.credits - used);
        o->setProperty ("available", left);
        o->setProperty ("credits", left);
        auto* by = new juce::DynamicObject();
        by->setProperty ("quick", estimate (1, 2, 1, 1));
        by->setProperty ("balanced", estimate (2, 4, 1, 2));
        by->setProperty ("thorough", estimate (4, 8, 2, 4));
        o->setProperty ("estimateBy", juce::var (by));
        o->setProperty ("picture", estimate (1, 1, 1, 1));
        sendJson (res, 200, juce::var (o));
    });

    // Test switch: the balance from now on (on=0 with code=, credits=); a body is answered as it is.
    serve ("POST", "/test/ai-balance", [this] (const httplib::Request& req, httplib::Response& res) {
        AiBalance b;
        b.on = req.get_param_value ("on") != "0";
        b.code = juce::String (req.get_param_value ("code")).retainCharacters ("abcdefghijklmnopqrstuvwxyz_").substring (0, 40).toStdString();
        if (req.has_param ("credits"))
            b.credits = juce::jlimit (0, 1000000000, std::atoi (req.get_param_value ("credits").c_str()));
        b.rawBody = req.body.substr (0, 65536);
        setAiBalance (b);
        res.status = 204;
    });
}
}
