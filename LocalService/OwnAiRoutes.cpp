// Builds of the own AI in the local stand-in: every build the service keeps (its own AI's, or one a
// test hands in as the person's own AI app would make it through the connector) is reported in the
// activity feed as a "built" event, and its package is served by its hash at
// GET /api/ai/drafts/<draft>/package/<sha>, where the draft is the working copy's id or its plug-in.
#include "LocalService/LocalService.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"

namespace LocalService
{
bool buildAiRevision (const std::string& plugin, const std::string& name, int build, std::string& snapshot,
                      std::string& package, std::string& packageSha, std::string& error);

struct Server::OwnAiState
{
    struct Kept
    {
        std::string draft, plugin, bytes;
    };
    std::mutex lock;
    std::map<std::string, Kept> packages;  // by the sha asked for
    int builds = 0;
};

void Server::keepDraftPackage (const std::string& draft, const std::string& plugin, const std::string& sha, const std::string& bytes)
{
    const std::lock_guard<std::mutex> guard (ownAi->lock);
    ownAi->packages[sha] = { draft, plugin, bytes };
}

std::string Server::draftPackage (const std::string& sha) const
{
    const std::lock_guard<std::mutex> guard (ownAi->lock);
    const auto found = ownAi->packages.find (sha);
    return found != ownAi->packages.end() ? found->second.bytes : std::string();
}

std::string Server::reportBuilt (int number, const std::string& package)
{
    const auto copy = workingCopy (number);
    if (copy.number == 0)
        return {};
    const auto sha = Crypto::sha256Hex (package.data(), package.size()).toStdString();
    keepDraftPackage (copy.id, copy.plugin, sha, package);
    addActivity (OutsideJson::objectOf ({ { "kind", "built" }, { "draft", juce::String (copy.id) }, { "plugin", juce::String (copy.plugin) },
                                          { "sha", juce::String (sha) }, { "rev", copy.rev },
                                          { "at", (double) juce::Time::currentTimeMillis() / 1000.0 } }));
    nudge();
    return sha;
}

std::string Server::addOwnAiBuild (int number)
{
    const auto copy = workingCopy (number);
    if (copy.number == 0)
        return {};
    int build = 0;
    {
        const std::lock_guard<std::mutex> guard (ownAi->lock);
        build = 100 + ++ownAi->builds;
    }
    std::string snapshot, package, sha, error;
    if (! buildAiRevision (copy.plugin, copy.title.empty() ? "Own Drive" : copy.title, build, snapshot, package, sha, error))
        return {};
    reviseWorkingCopy (number, snapshot, {}, true);
    return reportBuilt (number, package);
}

void Server::addOwnAiRoutes()
{
    ownAi = std::make_shared<OwnAiState>();

    serve ("GET", "/api/ai/drafts/([A-Za-z0-9_-]{1,40})/package/([0-9a-f]{64})", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto draft = req.matches[1].str(), sha = req.matches[2].str();
        const std::lock_guard<std::mutex> guard (ownAi->lock);
        const auto found = ownAi->packages.find (sha);
        if (found == ownAi->packages.end() || (found->second.draft != draft && found->second.plugin != draft))
        {
            res.status = 404;
            res.set_content (errorObject ("not_found", "There is no such build of this draft."), "application/json");
            return;
        }
        res.set_content (found->second.bytes, "application/octet-stream");
    });

    // A build of the own AI for the plug-in's first working copy: {sha, draft, rev}.
    serve ("POST", "/test/own-ai-build", [this] (const httplib::Request& req, httplib::Response& res) {
        const auto numbers = workingCopiesOf (req.get_param_value ("plugin"));
        const auto sha = numbers.empty() ? std::string() : addOwnAiBuild (numbers.front());
        if (sha.empty())
        {
            res.status = 404;
            res.set_content (errorObject ("not_found", "There is no working copy of that plugin."), "application/json");
            return;
        }
        const auto copy = workingCopy (numbers.front());
        res.set_content (juce::JSON::toString (OutsideJson::objectOf ({ { "sha", juce::String (sha) }, { "draft", juce::String (copy.id) },
                                                                        { "rev", copy.rev } }), true).toStdString(),
                         "application/json");
    });
}
}
