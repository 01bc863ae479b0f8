// Publish jobs of the local stand-in: uploads of packages under /api/publish-jobs, replayed by their
// Idempotency-Key, a job that moves queued, checking and then to its outcome at a chosen pace, the
// account's plug-in entry taking the published release, market submissions of a published plug-in, and
// the switches tests refuse uploads with.
#include "LocalService/LocalService.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/Replies.h"
#include "Foundation/Crypto.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"

#include <algorithm>
#include <chrono>

namespace LocalService
{
// Works out a job's state on demand from its start time, the current pace and the outcome stored
// in it, so no timer or thread moves jobs along. The upload route appends a job here;
// advancePublishJobs later turns a finished one into an entry among the account's plug-ins, and
// the submission route accepts a plug-in only after that step. Handlers and test switches share
// this state under the server's lock, which advancePublishJobs and publishJobsForSync leave to
// their caller. addPublishRoutes creates the state, so it has to run before the other methods
// here.
struct Server::PublishState
{
    std::vector<PublishJob> jobs;                 // oldest first
    std::map<std::string, std::string> byKey;     // account id + " " + Idempotency-Key: job id
    std::map<std::string, int> pluginIds;         // public id: the service's number
    int paceMs = 0, delayMs = 0;
    // Outcomes are copied into a job when it is made, so changing one leaves running jobs as they
    // are. A submission of "checks" or "accepted" is answered at once without a job.
    std::string outcome { "published" }, submission { "submitted" };
    juce::var reasons, checks;
    // Uploads still to be refused, and the status they get; at a count of zero uploads go through.
    int refuseStatus = 0, refuseCount = 0;
    std::string refuseBody, refuseRetryAfter, expectedVersion;
    // Not owned: it must stay alive while set. Null means releases join only the plug-in entry.
    Releases* releases = nullptr;
};

namespace
{
// 64 MiB, or 67,108,864 bytes; a body of exactly this size is still accepted.
constexpr size_t maxPackage = 64u << 20;

// A steady clock, so a change of the system time cannot make a job jump ahead or fall back. The
// values serve only for differences, not as dates.
juce::int64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The same alphabet and length of 1 to 40 that the routes' patterns accept, so an id taken from an
// upload can also be used in a path.
bool isPublicId (const std::string& id)
{
    return ! id.empty() && id.size() <= 40
           && id.find_first_not_of ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
}

bool allDigits (const std::string& text) { return ! text.empty() && text.find_first_not_of ("0123456789") == std::string::npos; }

std::string pageOf (const std::string& base, const Server::PublishJob& job) { return base + "/u/" + job.handle + "/" + job.plugin; }

/** The state a job has reached after so long: each step lasts the pace. */
std::string stateAfter (const Server::PublishJob& job, juce::int64 now, int paceMs)
{
    // With a pace of 1000, a job is queued up to 999 ms, checking from 1000 to 1999, and at its
    // outcome from 2000. A pace of 0 skips both waits. The pace is the current one, so raising it
    // can take a running job back a step.
    const auto passed = now - job.startedMs;
    if (paceMs > 0 && passed < paceMs)
        return "queued";
    // Widened before doubling, since twice a large int pace would overflow.
    if (paceMs > 0 && passed < 2 * (juce::int64) paceMs)
        return "checking";
    return job.outcome;
}
}

void Server::publishPace (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->paceMs = std::max (0, ms);
}

void Server::publishOutcome (const std::string& outcome, const juce::var& reasons)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->outcome = outcome;
    publishing->reasons = reasons;
}

void Server::submissionOutcome (const std::string& outcome, const juce::var& checks)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->submission = outcome;
    publishing->checks = checks;
}

// Each refused upload uses up one of the count: with 2, the next two get this status and body and
// the third is handled normally. An empty retryAfter leaves the header out.
void Server::refusePublishUploads (int status, int count, const std::string& body, const std::string& retryAfter)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->refuseStatus = status;
    publishing->refuseCount = count;
    publishing->refuseBody = body;
    publishing->refuseRetryAfter = retryAfter;
}

// An empty version turns the check off.
void Server::expectVersion (const std::string& version)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->expectedVersion = version;
}

void Server::delayPublishUploads (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->delayMs = std::max (0, ms);
}

void Server::releaseThrough (Releases* releases)
{
    std::lock_guard<std::mutex> guard (lock);
    publishing->releases = releases;
}

// Returns copies, package bytes included, so the caller can read them without the lock. The
// outcome in a copy is where the job will end, not where it is now; publishJobState tells that.
std::vector<Server::PublishJob> Server::publishJobs() const
{
    std::lock_guard<std::mutex> guard (lock);
    return publishing->jobs;
}

// Empty for an unknown id. This only computes the state, so it can say "published" before
// advancePublishJobs has added the release to the plug-in's entry.
std::string Server::publishJobState (const std::string& id) const
{
    std::lock_guard<std::mutex> guard (lock);
    for (const auto& job : publishing->jobs)
        if (job.id == id)
            return stateAfter (job, nowMs(), publishing->paceMs);
    return {};
}

// Call with the lock held: it changes the jobs and the plug-in list without taking it, and the
// mutex cannot be locked twice by one thread. Jobs are visited oldest first, so when two releases
// of one plug-in are due together, the newer one ends up as its current version.
void Server::advancePublishJobs()
{
    auto& state = *publishing;
    const auto now = nowMs();
    for (auto& job : state.jobs)
    {
        // The released flag keeps later calls from adding the same release again. Submissions
        // share the job list but release nothing.
        if (job.kind != "publish" || job.outcome != "published" || job.released || stateAfter (job, now, state.paceMs) != "published")
            continue;
        // Published once: the release joins the account's entry (and the signed releases).
        const auto sha = job.hash;
        // The copied array still refers to the same entry objects, so setting properties below
        // changes the existing entry itself. Storing the list back is what keeps a newly added
        // one.
        juce::Array<juce::var> list;
        if (const auto* items = plugins.getArray())
            list = *items;
        juce::DynamicObject* entry = nullptr;
        for (auto& item : list)
            if (item["publicId"].toString().toStdString() == job.plugin)
                entry = item.getDynamicObject();
        if (entry == nullptr)
        {
            list.add (OutsideJson::objectOf ({ { "publicId", juce::String (job.plugin) }, { "handle", juce::String (job.handle) },
                                               { "author", juce::String (job.handle) }, { "priceCents", 0 }, { "stars", 0 },
                                               { "allHashes", juce::Array<juce::var>() } }));
            // The pointer is taken from the list's own item, which keeps the object alive while it
            // is filled in.
            entry = list.getReference (list.size() - 1).getDynamicObject();
        }
        auto hashes = entry->getProperty ("allHashes");
        juce::Array<juce::var> all;
        if (const auto* old = hashes.getArray())
            all = *old;
        // Publishing identical bytes twice leaves one hash in the list, while "hash" names the
        // latest release.
        all.addIfNotAlreadyThere (juce::String (sha));
        entry->setProperty ("allHashes", all);
        entry->setProperty ("hash", juce::String (sha));
        entry->setProperty ("name", juce::String (job.name));
        entry->setProperty ("version", juce::String (job.version));
        entry->setProperty ("stage", "published");
        entry->setProperty ("link", juce::String (url ("/p/" + sha)));
        entry->setProperty ("page", juce::String (pageOf (baseUrl(), job)));
        if (job.visibility == "link")
            entry->setProperty ("sharing", OutsideJson::objectOf ({ { "shareLink", juce::String (url ("/l/" + job.plugin)) } }));
        plugins = juce::var (list);
        if (state.releases != nullptr)
            state.releases->add (job.plugin, job.package,
                                 OutsideJson::objectOf ({ { "name", juce::String (job.name) }, { "author", juce::String (job.handle) },
                                                          { "version", juce::String (job.version) }, { "id", juce::String (job.plugin) } }));
        job.released = true;
    }
}

namespace
{
// The state is passed in because the job stores only its final outcome. Queued and checking jobs
// carry just the common fields; an error or a result appears once the job has ended.
juce::var jobObject (const Server::PublishJob& job, const std::string& state, const std::string& base)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", juce::String (job.id));
    o->setProperty ("kind", juce::String (job.kind));
    o->setProperty ("state", juce::String (state));
    o->setProperty ("plugin", juce::String (job.plugin));
    o->setProperty ("hash", juce::String (job.hash));
    o->setProperty ("version", juce::String (job.version));
    if (state == "rejected")
    {
        o->setProperty ("code", "checks");
        o->setProperty ("error", "It did not pass the checks.");
        o->setProperty ("reasons", job.reasons);
    }
    else if (state == "failed")
    {
        o->setProperty ("code", "internal");
        o->setProperty ("error", "The service could not publish it: try again.");
        o->setProperty ("retryable", true);
    }
    if (state == "submitted")
        o->setProperty ("result", OutsideJson::objectOf ({ { "listing", juce::String (base + "/m/" + job.plugin) }, { "publicId", juce::String (job.plugin) } }));
    if (state == "published")
        o->setProperty ("result", OutsideJson::objectOf ({ { "publicId", juce::String (job.plugin) }, { "pluginId", job.pluginId },
                                                           { "page", juce::String (pageOf (base, job)) } }));
    return juce::var (o);
}
}

// Call with the lock held, and after advancePublishJobs if the plug-in entries must agree with the
// states shown. An empty account id lists the jobs of every account.
juce::var Server::publishJobsForSync (const std::string& accountId) const
{
    juce::Array<juce::var> out;
    const auto now = nowMs();
    for (const auto& job : publishing->jobs)
        if (accountId.empty() || job.account == accountId)
            out.add (jobObject (job, stateAfter (job, now, publishing->paceMs), baseUrl()));
    return out;
}

void Server::addPublishRoutes()
{
    publishing = std::make_shared<PublishState>();

    serve ("POST", "/api/publish-jobs", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto person = personFor (req);
        int delay = 0;
        {
            // The delay is copied out and the lock released before waiting, so other requests and
            // the test switches go on during a slow upload.
            std::lock_guard<std::mutex> guard (lock);
            delay = publishing->delayMs;
        }
        if (delay > 0 && waitReleased (delay))
            return sendError (res, 503, "stopping", "The service is stopping.");

        std::lock_guard<std::mutex> guard (lock);
        auto& state = *publishing;
        const auto key = req.get_header_value ("Idempotency-Key");
        // Looked up before the refusals, so repeating an accepted upload returns its job and uses
        // up no refusal. The account id is part of the key, so two accounts can send the same one.
        // The new body is not compared with the first.
        if (! key.empty())
            if (const auto made = state.byKey.find (person.id + " " + key); made != state.byKey.end())
            {
                advancePublishJobs();
                for (const auto& job : state.jobs)
                    if (job.id == made->second)
                        return sendJson (res, 202, OutsideJson::objectOf ({ { "job", jobObject (job, stateAfter (job, nowMs(), state.paceMs), baseUrl()) },
                                                                            { "replayed", true } }));
            }
        // A refused upload leaves its key unrecorded, so the client can send it again under the
        // same key and get a job.
        if (state.refuseCount > 0)
        {
            --state.refuseCount;
            if (! state.refuseRetryAfter.empty())
                res.set_header ("Retry-After", state.refuseRetryAfter);
            res.status = state.refuseStatus;
            return res.set_content (state.refuseBody, "application/json");
        }
        if (req.body.empty() || req.body.size() > maxPackage)
            return sendError (res, req.body.empty() ? 400 : 413, "package", "Send the plugin package as the body.");
        juce::MemoryBlock bytes (req.body.data(), req.body.size());
        juce::String readError;
        const auto package = PackageReader::readPackage (bytes, readError);
        if (package == nullptr)
            return sendError (res, 422, "package", "This is not a plugin package: " + readError.toStdString());
        if (! state.expectedVersion.empty() && package->version.toStdString() != state.expectedVersion)
            return sendJson (res, 409, OutsideJson::objectOf ({ { "error", "This release must be numbered " + juce::String (state.expectedVersion) },
                                                                { "code", "version" }, { "expected", juce::String (state.expectedVersion) } }));

        // "plugin=" may come twice: the public id first, then the older number.
        std::string plugin;
        // Values under one name keep their order, so "plugin=abc&plugin=1005" gives "abc". With
        // "1005" alone nothing is chosen and the upload gets a new id.
        for (auto [it, end] = req.params.equal_range ("plugin"); it != end; ++it)
            if (plugin.empty() && isPublicId (it->second) && ! allDigits (it->second))
                plugin = it->second;
        // Must be worked out before the lookup below, which inserts the id and would make every
        // upload look like a later one.
        const bool first = plugin.empty() || state.pluginIds.find (plugin) == state.pluginIds.end();
        // The leading letter keeps a generated id from being all digits, which the loop above
        // would pass over.
        if (plugin.empty())
            plugin = "p" + randomId (11);
        // A new id starts at 0, meaning no number yet. It already counts in the size, so the first
        // plug-in gets 1001 and the second 1002; later uploads keep their number.
        auto& number = state.pluginIds[plugin];
        if (number == 0)
            number = 1000 + (int) state.pluginIds.size();

        PublishJob job;
        job.id = "pj" + randomId (16);
        job.account = person.id;
        job.handle = person.handle;
        job.key = key;
        job.plugin = plugin;
        job.hash = Crypto::sha256Hex (bytes.getData(), bytes.getSize()).toStdString();
        job.name = package->name.toStdString();
        job.version = package->version.toStdString();
        job.visibility = req.get_param_value ("visibility");
        job.notes = req.get_param_value ("notes");
        job.tags = req.get_param_value ("tags");
        // Rebuilt from the parsed parameters, in the order of their names rather than as sent, and
        // without encoding them again.
        for (const auto& [name, value] : req.params)
            job.query += (job.query.empty() ? "" : "&") + name + "=" + value;
        job.outcome = state.outcome;
        job.reasons = state.reasons;
        job.startedMs = nowMs();
        job.pluginId = number;
        // Moved only now, after the package has been read and hashed from these bytes.
        job.package = std::move (bytes);
        // Recorded before the job is moved into the list, while its id can still be read.
        if (! key.empty())
            state.byKey[person.id + " " + key] = job.id;
        state.jobs.push_back (std::move (job));
        const auto& made = state.jobs.back();
        const auto shown = jobObject (made, stateAfter (made, nowMs(), state.paceMs), baseUrl());
        sendJson (res, 202, OutsideJson::objectOf ({ { "job", shown }, { "kind", first ? "first" : "sound" } }));
    });

    serve ("GET", R"(/api/publish-jobs/([A-Za-z0-9_-]{1,40}))", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto person = personFor (req);
        std::lock_guard<std::mutex> guard (lock);
        // Run first, so a job reported as published has its plug-in entry by the time the client
        // sees the answer.
        advancePublishJobs();
        const auto mine = publishJobsForSync (person.id);
        // Only the caller's jobs are searched, so another account's job gets the same 404 as an
        // unknown id.
        for (const auto& job : *mine.getArray())
            if (job["id"].toString() == juce::String (req.matches[1].str()))
                return sendJson (res, 200, OutsideJson::objectOf ({ { "job", job } }));
        sendError (res, 404, "not_found", "There is no such publish job.");
    });

    serve ("POST", R"(/api/publish-jobs/([A-Za-z0-9_-]{1,40})/retry)", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        const auto person = personFor (req);
        std::lock_guard<std::mutex> guard (lock);
        auto& state = *publishing;
        for (auto& job : state.jobs)
            if (job.id == req.matches[1].str() && job.account == person.id)
            {
                if (stateAfter (job, nowMs(), state.paceMs) != "failed")
                    return sendError (res, 409, "not_failed", "Only a failed job can be tried again.");
                // The job keeps its id, so the client goes on polling the same one. It takes the
                // outcome set now and starts its waits afresh; if that is again "failed", it can
                // be retried once more.
                job.outcome = state.outcome;
                job.reasons = state.reasons;
                job.startedMs = nowMs();
                return sendJson (res, 202, OutsideJson::objectOf ({ { "job", jobObject (job, stateAfter (job, nowMs(), state.paceMs),
                                                                                         baseUrl()) } }));
            }
        sendError (res, 404, "not_found", "There is no such publish job.");
    });

    serve ("POST", R"(/api/plugins/([A-Za-z0-9_-]{1,40})/submission)", [this] (const httplib::Request& req, httplib::Response& res) {
        if (! signedIn (req, res))
            return;
        // Only the asynchronous form is the market's; anything else is a relayed request, accepted.
        if (req.get_param_value ("async") != "1")
            return sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true } }));
        const auto person = personFor (req);
        const auto plugin = req.matches[1].str();
        juce::var body;
        if (! OutsideJson::parse (req.body.data(), req.body.size(), body) || body.getDynamicObject() == nullptr)
            return sendError (res, 400, "bad_request", "Send the submission as a JSON object.");
        std::lock_guard<std::mutex> guard (lock);
        // Ownership below depends on the released flag, which is set only here. Without this call
        // a plug-in whose time is up, but which nobody has polled, would be answered with 404.
        advancePublishJobs();
        auto& state = *publishing;
        const bool own = std::any_of (state.jobs.begin(), state.jobs.end(), [&] (const PublishJob& job) {
            return job.kind == "publish" && job.account == person.id && job.plugin == plugin && job.released;
        });
        if (! own)
            return sendError (res, 404, "not_found", "There is no such plug-in of yours.");
        if (state.submission == "checks")
            return sendJson (res, 422, OutsideJson::objectOf ({ { "error", "It does not pass the market's checks yet." }, { "code", "checks" },
                                                                { "checks", state.checks } }));
        if (state.submission == "accepted")
            return sendJson (res, 200, OutsideJson::objectOf ({ { "ok", true }, { "state", "submitted" },
                                                                { "listing", juce::String (url ("/m/" + plugin)) } }));
        // Other outcomes become a job with the same pace as uploads, polled through the same
        // route. The checks serve as its reasons, shown if it ends "rejected".
        PublishJob job;
        job.kind = "submission";
        job.id = "sj" + randomId (16);
        job.account = person.id;
        job.handle = person.handle;
        job.plugin = plugin;
        // For a submission this field holds the JSON body that was sent, not URL parameters.
        job.query = juce::JSON::toString (body, true).toStdString();
        job.outcome = state.submission;
        job.reasons = state.checks;
        job.startedMs = nowMs();
        state.jobs.push_back (std::move (job));
        sendJson (res, 202, OutsideJson::objectOf ({ { "job", jobObject (state.jobs.back(), stateAfter (state.jobs.back(), nowMs(), state.paceMs), baseUrl()) } }));
    });
}
}
