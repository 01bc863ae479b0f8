/*
 * Writes a publish job to JSON, reads it back, and tells whether the job is finished with. toJson
 * leaves out the retry and polling fields, so a job read by fromJson starts with those at their
 * defaults. fromJson expects stored values to be missing or of the wrong type: it gives up without
 * a fitting id, then falls back field by field. A new lasting field has to be added to both
 * methods under the same key, or it is lost on the next load.
 */
#include "Account/PublishJob.h"
#include "Account/AccountSyncState.h"
#include "Foundation/Identifiers.h"

namespace
{
// The fallback stands in for a missing or non-string value; a stored empty string stays empty, so
// an empty visibility does not become "keep".
juce::String textOf (const juce::var& body, const char* key, int limit, const juce::String& fallback = {})
{
    const auto value = body.getProperty (key, {});
    return value.isString() ? value.toString().substring (0, limit) : fallback;
}

// Only a real boolean counts, so a stored 1 reads as false.
bool flagOf (const juce::var& body, const char* key)
{
    const auto value = body.getProperty (key, {});
    return value.isBool() && (bool) value;
}
}

bool PublishJob::isJobId (const juce::String& id)
{
    return id.length() >= 8 && id.length() <= 64 && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789");
}

juce::String PublishJob::newId()
{
    // The UUID text has 32 hexadecimal digits; with the "j" the id is 25 characters long and
    // passes isJobId, without which fromJson could not read the job back.
    return "j" + juce::Uuid().toString().toLowerCase().removeCharacters ("-").substring (0, 24);
}

juce::var PublishJob::toJson() const
{
    // The var takes hold of the object at once and frees it with the last reference, so o must not
    // be deleted.
    auto* o = new juce::DynamicObject();
    juce::var body (o);
    juce::Array<juce::var> tagList;
    for (const auto& tag : tags)
        tagList.add (tag);
    o->setProperty ("id", id);
    o->setProperty ("account", account);
    o->setProperty ("session", session);
    o->setProperty ("name", name);
    o->setProperty ("version", version);
    o->setProperty ("hash", hash);
    o->setProperty ("plugin", plugin);
    o->setProperty ("visibility", visibility);
    o->setProperty ("notes", notes);
    o->setProperty ("summary", summary);
    o->setProperty ("tags", tagList);
    o->setProperty ("fixes", fixes);
    o->setProperty ("restamped", restamped);
    o->setProperty ("rkind", rkind);
    o->setProperty ("submit", submit);
    o->setProperty ("wasLive", wasLive);
    o->setProperty ("dismissed", dismissed);
    o->setProperty ("ended", ended);
    o->setProperty ("state", state);
    o->setProperty ("serverId", serverId);
    o->setProperty ("code", code);
    o->setProperty ("error", error);
    o->setProperty ("reasons", reasons);
    o->setProperty ("compat", compat);
    o->setProperty ("submission", submission);
    o->setProperty ("steps", steps);
    o->setProperty ("legacyPluginNum", legacyPluginNum);
    o->setProperty ("created", created);
    return body;
}

std::unique_ptr<PublishJob> PublishJob::fromJson (const juce::var& body)
{
    if (body.getDynamicObject() == nullptr)
        return nullptr;
    const auto id = body.getProperty ("id", {});
    if (! id.isString() || ! isJobId (id.toString()))
        return nullptr;
    auto job = std::make_unique<PublishJob>();
    job->id = id.toString();
    job->account = textOf (body, "account", 400);
    job->session = textOf (body, "session", 200);
    job->name = textOf (body, "name", 80);
    job->version = textOf (body, "version", 32);
    job->hash = textOf (body, "hash", 64);
    job->plugin = idFromVar (body.getProperty ("plugin", {}));
    job->visibility = textOf (body, "visibility", 24, "keep");
    job->notes = textOf (body, "notes", 500);
    job->summary = textOf (body, "summary", 600);
    if (const auto* list = body.getProperty ("tags", {}).getArray())
        for (const auto& tag : *list)
            if (tag.isString())
                job->tags.add (tag.toString().substring (0, 24));
    job->fixes = flagOf (body, "fixes");
    job->restamped = flagOf (body, "restamped");
    job->rkind = textOf (body, "rkind", 12);
    job->submit = flagOf (body, "submit");
    job->wasLive = flagOf (body, "wasLive");
    job->dismissed = flagOf (body, "dismissed");
    job->ended = flagOf (body, "ended");
    job->state = textOf (body, "state", 16, "uploading");
    job->serverId = idFromVar (body.getProperty ("serverId", {}));
    job->code = textOf (body, "code", 40);
    job->error = textOf (body, "error", 400);
    job->reasons = sanitiseJson (body.getProperty ("reasons", {}), 0);
    job->compat = sanitiseJson (body.getProperty ("compat", {}), 0);
    job->submission = sanitiseJson (body.getProperty ("submission", {}), 0);
    // Clamping comes before the mask: a stored 20 becomes 15, all steps, where the mask alone
    // would give 4. A -1 becomes 0.
    job->steps = juce::jlimit (0, (int) allSteps, intFromVar (body.getProperty ("steps", {}), 0)) & allSteps;
    job->legacyPluginNum = juce::jmax (0, intFromVar (body.getProperty ("legacyPluginNum", {}), 0));
    const auto created = body.getProperty ("created", {});
    // The type is tested before the cast, so a text or boolean gives 0, as do NaN and infinity.
    job->created = (created.isInt() || created.isInt64() || created.isDouble()) && std::isfinite ((double) created) ? (double) created : 0.0;
    return job;
}

juce::String PublishJob::submissionState() const
{
    const auto value = submission.getProperty ("state", {});
    return value.isString() ? value.toString() : juce::String();
}

bool PublishJob::isOver() const
{
    // A done job ignores ended: with steps at 7 the market step (8) is missing, so it is not over
    // even when ended is set.
    if (state == "done")
        return steps == allSteps && submissionState() != "pending";
    return state == "refused" || ended;
}
