/*
 * Translates between a publish job and the service: it builds the parts of an upload request,
 * applies upload and poll answers to the job, renumbers the package copy and shapes results for
 * the page. An upload answer moves the job to sent, offline or refused, or asks for a restamp,
 * after which the caller runs restampPackage and uploads again or calls refuseAfterRestamp. Once
 * sent, takePollAnswer supplies the service's job, which isOpen and forPage combine with the local
 * state. Market submissions take their own path, from submissionFromAnswer to settledSubmission.
 */
#include "Account/PublishJobAnswers.h"
#include "Account/AccountSyncState.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"

namespace PublishJobAnswers
{
namespace
{
// Percent-encodes each UTF-8 byte outside the kept set, so é becomes %C3%A9.
juce::String escaped (const juce::String& text)
{
    juce::String out;
    const auto* bytes = text.toRawUTF8();
    for (size_t i = 0; bytes[i] != 0; ++i)
    {
        // Must be unsigned: a negative char would widen to an int that prints as FFFFFFC3 in place
        // of C3.
        const auto c = static_cast<unsigned char> (bytes[i]);
        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 0x80)
            out << (char) c;
        else if (std::strchr ("_-.~()", (char) c) != nullptr)
            out << (char) c;
        else
            out << "%" << juce::String::toHexString ((int) c).toUpperCase().paddedLeft ('0', 2);
    }
    return out;
}

juce::String textOf (const juce::var& body, const char* key, int limit)
{
    const auto value = body.getProperty (key, {});
    return value.isString() ? value.toString().substring (0, limit) : juce::String();
}

// Lower-case digits only; with an upper-case digest releasedHash uses the job's own hash.
bool isShaText (const juce::String& text) { return text.length() == 64 && text.containsOnly ("0123456789abcdef"); }
}

juce::String uploadQuery (const PublishJob& job)
{
    juce::StringArray parts;
    if (job.plugin.isNotEmpty())
        parts.add ("plugin=" + escaped (job.plugin));
    // A job with a revision and a public id sends both; the legacy number goes out only when
    // neither is there.
    if (job.sourceRevision > 0)
        parts.add ("source_rev=" + juce::String (job.sourceRevision));
    else if (job.legacyPluginNum > 0 && job.plugin.isEmpty())
        parts.add ("plugin=" + juce::String (job.legacyPluginNum));
    // Any other value, such as the default "keep", is left out of the query.
    if (job.visibility == "private" || job.visibility == "link" || job.visibility == "invite")
        parts.add ("visibility=" + job.visibility);
    // The commas are escaped too, so the tags a and b go out as a%2Cb.
    if (! job.tags.isEmpty())
        parts.add ("tags=" + escaped (job.tags.joinIntoString (",")));
    if (job.notes.trim().isNotEmpty())
        parts.add ("notes=" + escaped (job.notes.trim()));
    if (job.fixes)
        parts.add ("fixes=1");
    return parts.joinIntoString ("&");
}

// A renumbered upload carries other bytes, so the "v" gives it a key of its own, while plain
// retries repeat the same key.
juce::String uploadHeader (const PublishJob& job) { return "Idempotency-Key: " + job.id + (job.restamped ? "v" : "") + "\r\n"; }

UploadOutcome takeUploadAnswer (PublishJob& job, const Net::Result& answer, double nowMs)
{
    job.inFlight = false;
    const auto body = answer.body.isEmpty() ? juce::var() : OutsideJson::parse (answer.body);
    const auto serverJob = body.getProperty ("job", {});
    UploadOutcome outcome;
    if ((answer.status == 200 || answer.status == 202) && serverJob.getDynamicObject() != nullptr)
    {
        const auto id = idFromVar (serverJob.getProperty ("id", {}));
        // Without an id the service's job cannot be followed, so this counts as a passing failure
        // with another try after 15 seconds.
        if (id.isEmpty())
        {
            job.state = "offline";
            job.nextTry = nowMs + 15000;
            return outcome;
        }
        job.state = "sent";
        job.serverId = id;
        job.code = job.error = {};
        const auto kind = body.getProperty ("kind", {}).toString();
        if (kind == "first" || kind == "look" || kind == "sound" || kind == "controls")
            job.rkind = kind;
        if (job.plugin.isEmpty())
            job.plugin = idFromVar (serverJob.getProperty ("plugin", {}));
        outcome.next = Next::sent;
        outcome.serverJob = sanitiseJson (serverJob, 0);
        return outcome;
    }
    // No answer, a server error and a 429 are treated as temporary; outcome.next keeps its
    // default, offline.
    if (answer.status <= 0 || answer.status >= 500 || answer.status == 429)
    {
        job.state = "offline";
        if (answer.status <= 0)
            job.error = "You're offline. This is sent when you are back.";
        else
        {
            job.error = textOf (body, "error", 300);
            if (job.error.isEmpty())
                job.error = "The server is busy: it is sent again in a moment";
        }
        // The wait doubles with the attempts: 1 gives 20 seconds, 3 gives 80, and from 5 on the
        // 320 seconds are cut to 300. Limiting the exponent also keeps the shift from overflowing.
        job.nextTry = nowMs + juce::jmin (10000.0 * (double) (1 << juce::jmin (job.attempts, 5)), 300000.0);
        return outcome;
    }
    // A version conflict is answered by renumbering once. restampPackage does not set restamped,
    // so the caller has to before the next upload; otherwise another 409 would ask again and the
    // key would not change.
    if (answer.status == 409 && body.getProperty ("code", {}).toString() == "version" && ! job.restamped)
    {
        outcome.next = Next::restamp;
        outcome.expected = textOf (body, "expected", 32);
        return outcome;
    }
    // Despite its name this also handles other refusals, such as a 400.
    refuseAfterRestamp (job, answer);
    outcome.next = Next::refused;
    return outcome;
}

void refuseAfterRestamp (PublishJob& job, const Net::Result& answer)
{
    const auto body = answer.body.isEmpty() ? juce::var() : OutsideJson::parse (answer.body);
    job.state = "refused";
    job.code = textOf (body, "code", 40);
    job.error = textOf (body, "error", 300);
    if (job.error.isEmpty())
        job.error = "It was not accepted (" + juce::String (answer.status) + ")";
    // Comes last because it replaces whatever text the service sent.
    if (answer.status == 401)
        job.error = "sign in again (the key was revoked)";
}

bool isReleaseVersion (const juce::String& version)
{
    if (version.length() > 11 || ! version.containsOnly ("0123456789."))
        return false;
    const auto parts = juce::StringArray::fromTokens (version, ".", "");
    if (parts.size() != 3)
        return false;
    // The split keeps empty groups, so 1..2 has three parts and is refused here, as is 1234.0.1.
    for (const auto& part : parts)
        if (part.length() < 1 || part.length() > 3)
            return false;
    return true;
}

juce::MemoryBlock restampPackage (PublishJob& job, const juce::File& packageCopy, const juce::String& version)
{
    // The version comes from the service's answer, so it is checked before it goes into the
    // manifest.
    if (! isReleaseVersion (version))
        return {};
    juce::MemoryBlock old;
    if (! packageCopy.loadFileAsData (old))
        return {};
    juce::String error;
    const auto package = PackageReader::readPackage (old, error);
    if (package == nullptr)
        return {};
    auto manifest = juce::JSON::parse (package->manifestJson);
    if (manifest.getDynamicObject() == nullptr)
        return {};
    manifest.getDynamicObject()->setProperty ("version", version);
    auto bytes = PackageWriter::writePackage (*package, manifest, package->uiHtml.isEmpty(), error);
    if (bytes.isEmpty() || error.isNotEmpty() || ! FileUtil::writeFileReplacing (packageCopy, bytes.getData(), bytes.getSize()))
        return {};
    // Set only once the file is replaced, so version and hash describe the package on disk; the
    // earlier returns leave both as they were.
    job.version = version;
    job.hash = Crypto::sha256Hex (bytes.getData(), bytes.getSize());
    return bytes;
}

juce::String releasedHash (const PublishJob& job, const juce::var& serverJob)
{
    const auto hash = serverJob.getProperty ("hash", {});
    return hash.isString() && isShaText (hash.toString()) ? hash.toString() : job.hash;
}

juce::var takePollAnswer (PublishJob& job, const Net::Result& answer)
{
    job.inFlight = false;
    if (answer.status == 200)
    {
        // A 200 without a job object falls through to the void return and leaves the job's state
        // alone.
        const auto serverJob = OutsideJson::parse (answer.body).getProperty ("job", {});
        if (serverJob.getDynamicObject() != nullptr)
            return sanitiseJson (serverJob, 0);
    }
    else if (answer.status == 404)
    {
        job.state = "refused";
        job.code = "gone";
        job.error = "This share is gone from your account (it may have been deleted)";
    }
    return {};
}

bool isOpen (const PublishJob& job, const juce::var& serverJob, const juce::String& accountKey)
{
    if (job.account != accountKey)
        return false;
    if (job.state == "uploading" || job.state == "offline")
        return true;
    // A done job stays open while its market submission waits, as that outcome still has to come
    // from the service.
    if (job.state == "done")
        return job.submissionState() == "pending";
    if (job.state == "sent")
    {
        // An unknown service job is taken as queued, so a freshly sent job stays open. Published
        // counts as open too, because the local state has not reached done.
        const auto state = serverJob.getDynamicObject() != nullptr ? serverJob.getProperty ("state", {}).toString() : juce::String ("queued");
        return state == "queued" || state == "checking" || state == "published";
    }
    return false;
}

juce::var forPage (const PublishJob& job, const juce::var& serverJob, const juce::var& pluginEntry)
{
    auto* o = new juce::DynamicObject();
    juce::var shown (o);
    juce::Array<juce::var> tags;
    for (const auto& tag : job.tags)
        tags.add (tag);
    o->setProperty ("id", job.id);
    o->setProperty ("session", job.session);
    o->setProperty ("name", job.name);
    o->setProperty ("version", job.version);
    o->setProperty ("hash", job.hash);
    o->setProperty ("plugin", job.plugin);
    o->setProperty ("kind", job.rkind);
    o->setProperty ("created", job.created);
    o->setProperty ("submit", job.submit);
    o->setProperty ("wasLive", job.wasLive);
    o->setProperty ("serverJob", job.serverId);
    o->setProperty ("opts", OutsideJson::objectOf ({ { "visibility", job.visibility }, { "notes", job.notes }, { "fixes", job.fixes }, { "tags", tags } }));
    const bool known = serverJob.getDynamicObject() != nullptr;
    juce::String state = job.state == "done" ? "published" : job.state;
    if (job.state == "sent" && known)
    {
        const auto phase = serverJob.getProperty ("state", {}).toString();
        // The page sees queued as checking in state, while phase keeps the service's own word;
        // other states pass through unchanged.
        state = phase == "queued" ? juce::String ("checking") : phase;
        o->setProperty ("phase", phase);
        // Once the service's job is known these come from it, not from the job's own code and
        // error; a missing key is set to void.
        for (const auto* key : { "code", "error", "reasons", "compat", "retryable" })
            o->setProperty (key, serverJob.getProperty (key, {}));
        o->setProperty ("finishing", phase == "published");
    }
    else if (job.state == "sent")
        state = "checking";
    else
    {
        o->setProperty ("code", job.code);
        o->setProperty ("error", job.error);
        o->setProperty ("retryable", job.state == "offline");
    }
    o->setProperty ("state", state);
    // A sent job gets its links as soon as the service's job is published, while finishing is
    // still true.
    if (job.state == "done" || state == "published")
    {
        const auto resultPage = serverJob.getProperty ("result", {}).getProperty ("page", {});
        const auto shareLink = pluginEntry.getProperty ("sharing", {}).getProperty ("shareLink", {});
        const auto entryPage = pluginEntry.getProperty ("page", {});
        // The link prefers the share link, then the entry's page, then the result's; the page
        // looks at the result first.
        o->setProperty ("link", shareLink.isString() ? shareLink : entryPage.isString() ? entryPage : resultPage);
        o->setProperty ("page", resultPage.isString() ? resultPage : entryPage);
    }
    o->setProperty ("submission", job.submission);
    return shown;
}

// The limit is 7 days of 86400000 milliseconds, so both times must be in milliseconds. A job read
// without a valid date has created 0 and is forgotten at the next load once it is over.
bool forgottenAtLoad (const PublishJob& job, double nowMs) { return job.isOver() && nowMs - job.created > 604800000.0; }

namespace
{
/** The service's job of a 202 answer: its id and bounded copy; false when there is none. */
bool acceptedJob (const Net::Result& answer, const juce::var& body, juce::String& serverJobId, juce::var& serverJob)
{
    const auto job = body.getProperty ("job", {});
    // On false both outputs stay as the caller passed them.
    if (answer.status != 202 || job.getDynamicObject() == nullptr)
        return false;
    serverJobId = idFromVar (job.getProperty ("id", {}));
    serverJob = sanitiseJson (job, 0);
    return true;
}

juce::var failedChecks (const juce::var& checks)
{
    juce::Array<juce::var> reasons;
    if (const auto* list = checks.getArray())
        for (const auto& check : *list)
        {
            // The limit counts failed checks kept, not checks looked at.
            if (reasons.size() >= 12)
                break;
            if (check.getProperty ("status", {}).toString() == "fail")
                reasons.add (OutsideJson::objectOf ({ { "id", textOf (check, "id", 40) }, { "message", textOf (check, "message", 240) } }));
        }
    return reasons;
}
}

juce::var submissionFromAnswer (const Net::Result& answer, juce::String& serverJobId, juce::var& serverJob)
{
    const auto body = answer.body.isEmpty() ? juce::var() : OutsideJson::parse (answer.body);
    if (acceptedJob (answer, body, serverJobId, serverJob))
        return OutsideJson::objectOf ({ { "state", "pending" }, { "job", serverJobId } });
    if (answer.status == 200 || answer.status == 201)
        return OutsideJson::objectOf ({ { "state", "ok" }, { "listing", sanitiseJson (body.getProperty ("status", {}), 0) } });
    const auto checks = body.getProperty ("checks", {});
    auto error = textOf (body, "error", 300);
    if (error.isEmpty())
        error = answer.status <= 0 ? "could not connect" : "could not submit it";
    // A 422 or a list of checks means bounced, so a 400 with checks is bounced and a 500 without
    // them is failed.
    return OutsideJson::objectOf ({ { "state", answer.status == 422 || checks.isArray() ? "bounced" : "failed" },
                                    { "error", error },
                                    { "code", textOf (body, "code", 40) },
                                    { "reasons", failedChecks (checks) } });
}

juce::var settledSubmission (const juce::String& serverJobId, const juce::var& serverJob)
{
    const auto state = serverJob.getProperty ("state", {}).toString();
    if (state == "submitted")
        return OutsideJson::objectOf ({ { "job", serverJobId }, { "state", "ok" },
                                        { "listing", serverJob.getProperty ("result", {}).getProperty ("listing", {}) } });
    if (state == "rejected")
        return OutsideJson::objectOf ({ { "job", serverJobId }, { "state", "bounced" }, { "error", serverJob.getProperty ("error", {}) },
                                        { "code", serverJob.getProperty ("code", {}) }, { "reasons", serverJob.getProperty ("reasons", {}) } });
    if (state == "failed")
        return OutsideJson::objectOf ({ { "job", serverJobId }, { "state", "failed" }, { "error", serverJob.getProperty ("error", {}) } });
    // This is also the answer for a void serverJob; the caller should then keep the pending
    // submission.
    return {};
}

juce::var submitReply (const Net::Result& answer, juce::String& serverJobId, juce::var& serverJob)
{
    const auto body = answer.body.isEmpty() ? juce::var() : OutsideJson::parse (answer.body);
    const bool ok = answer.status >= 200 && answer.status <= 299;
    auto reply = OutsideJson::objectOf ({ { "ok", ok }, { "status", juce::jmax (0, answer.status) }, { "data", body } });
    // acceptedJob has to run first, as it fills serverJobId; an empty id merely leaves "job" out
    // of the reply.
    if (acceptedJob (answer, body, serverJobId, serverJob) && serverJobId.isNotEmpty())
        reply.getDynamicObject()->setProperty ("job", serverJobId);
    if (! ok)
    {
        auto error = textOf (body, "error", 300);
        if (error.isEmpty())
            error = answer.status <= 0 ? juce::String ("could not connect") : "It was not accepted (" + juce::String (answer.status) + ")";
        reply.getDynamicObject()->setProperty ("error", error);
    }
    return reply;
}
}
