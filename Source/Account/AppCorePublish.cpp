// Publish jobs (upload, following the service's job, finishing on this computer), market
// submissions, the renumbering of a job's package and the fetch of an own or shared release.
#include "Account/AppCore.h"
#include "Account/AppClock.h"
#include "Account/PublishJob.h"
#include "Account/PublishJobAnswers.h"
#include "Account/Takedowns.h"
#include "Account/UsageEvents.h"
#include "Drafts/DraftSyncer.h"
#include "Drafts/Sessions.h"
#include "Foundation/Crypto.h"
#include "Foundation/FileUtil.h"
#include "Foundation/Identifiers.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/ServiceHost.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Foundation/SignedStatements.h"
#include "Packages/JsonValues.h"
#include "Packages/PackageReader.h"
#include "Stores/PackageStore.h"
#include "Stores/Store.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

namespace
{
// runPublishJobs moves each job on by its state: an upload is sent or waits offline, a sent job is
// watched until the service publishes or refuses it, and a done job catches up on missing
// finishing steps. The service's own view of jobs sits in state.jobs, filled from answers here as
// well. Answers carry the job's id, not a pointer, and look it up again because the job may be
// gone by then. Finished steps are bits stored with the job, so work that stopped halfway resumes
// at the first missing one.
constexpr int uploadTimeoutMs = 120000, pollTimeoutMs = 10000, retryTimeoutMs = 15000, submitTimeoutMs = 200000;
constexpr juce::int64 uploadReplyLimit = 1048576, smallReplyLimit = 262144, releaseReplyLimit = 26214400;
constexpr int releaseTimeoutMs = 30000;
constexpr double pollGapMs = 15000;

AppCore::LibraryHooks& libraryHooks()
{
    // Created on first use and shared by every core in the program. A hook may be empty, so each
    // is tested before it is called.
    static AppCore::LibraryHooks hooks;
    return hooks;
}

juce::MemoryBlock textBody (const juce::String& text)
{
    juce::MemoryBlock body;
    // The count leaves out the closing zero byte, so the body is exactly the text.
    body.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    return body;
}

// startPublishJob writes this file; uploading, renumbering and finishing read it. It lets a job go
// on after a restart, when no package is in memory.
juce::File packageCopyOf (const juce::String& id) { return AppCore::jobsFolder().getChildFile (id + ".orvek"); }

std::shared_ptr<const Package> readCopy (const juce::String& id)
{
    juce::MemoryBlock bytes;
    // A missing or unreadable copy gives null, and the finishing steps then go on without a
    // package.
    if (! packageCopyOf (id).loadFileAsData (bytes))
        return nullptr;
    juce::String error;
    return PackageReader::readPackage (bytes, error);
}

void deleteJobFiles (const juce::String& id)
{
    packageCopyOf (id).deleteFile();
    AppCore::jobsFolder().getChildFile (id + ".png").deleteFile();
}

void forgetJob (const juce::String& id)
{
    if (! Store::deleteJob (id))
        DBG ("orvek: the publish job " << id << " could not be removed from account.sqlite");
    // The files go even when the record could not be removed.
    deleteJobFiles (id);
}
}

//==================================================================================================
// The jobs map

juce::File AppCore::jobsFolder() { return Account::folder().getChildFile ("Jobs"); }

void AppCore::setLibraryHooks (LibraryHooks hooks) { libraryHooks() = std::move (hooks); }

// The map owns the jobs through pointers, so the result stays valid while others are added, but
// not after this job is erased.
PublishJob* AppCore::publishJob (const juce::String& id)
{
    const auto found = jobs.find (id);
    return found != jobs.end() ? found->second.get() : nullptr;
}

void AppCore::saveJob (PublishJob& job)
{
    // A failed write is only logged; the job goes on in memory.
    if (! Store::writeJob (job.id, job.toJson()))
        DBG ("orvek: the publish job " << job.id << " could not be stored");
}

void AppCore::loadJobs()
{
    const auto now = (double) AppClock::now();
    for (const auto& body : Store::listJobs())
    {
        auto job = PublishJob::fromJson (body);
        // Unreadable records are skipped, and a job already in memory wins over its stored record,
        // which may be behind.
        if (job == nullptr || jobs.count (job->id) > 0)
            continue;
        if (PublishJobAnswers::forgottenAtLoad (*job, now))
        {
            forgetJob (job->id);
            continue;
        }
        // Copied out first, because the job itself is moved into the map next.
        const auto id = job->id;
        jobs.emplace (id, std::move (job));
    }
}

bool AppCore::jobIsOpen (const PublishJob& job) const
{
    // A job the service state does not know is judged with an empty value in its place.
    const auto found = state.jobs.find (job.serverId);
    return PublishJobAnswers::isOpen (job, found != state.jobs.end() ? found->second : juce::var(), accountKey());
}

juce::var AppCore::jobsForPage() const
{
    juce::Array<juce::var> list;
    const auto key = accountKey();
    for (const auto& [id, job] : jobs)
    {
        // Jobs of other accounts stay in the map but are not shown while this account is signed
        // in.
        if (job->account != key || job->dismissed)
            continue;
        const auto found = state.jobs.find (job->serverId);
        const auto serverJob = job->serverId.isNotEmpty() && found != state.jobs.end() ? found->second : juce::var();
        list.add (PublishJobAnswers::forPage (*job, serverJob, state.plugin (job->plugin)));
    }
    return list;
}

void AppCore::offlineJobsDueNow()
{
    for (auto& [id, job] : jobs)
        if (job->state == "offline")
            job->nextTry = 0;
}

//==================================================================================================
// Start, upload, retry

juce::var AppCore::startPublishJob (const PublishRequest& request)
{
    // The early refusals come before any file or record is written, so they leave nothing to tidy
    // up.
    if (Account::readAuth().token.isEmpty())
        return replyJson (false, "sign in first (account)");
    if (request.bytes.isEmpty() || request.sha.length() != 64)
        return replyJson (false, "No plugin is open");

    auto job = std::make_unique<PublishJob>();
    job->id = PublishJob::newId();
    job->account = accountKey();
    job->session = request.session;
    job->name = request.name.substring (0, 80);
    job->version = request.version.substring (0, 32);
    job->hash = request.sha;
    job->plugin = idFromVar (request.plugin);
    job->notes = request.notes.substring (0, 500);
    job->summary = request.summary.substring (0, 600);
    // Without a choice the job says "keep".
    job->visibility = request.visibility.isNotEmpty() ? request.visibility : juce::String ("keep");
    job->tags = request.tags;
    job->fixes = request.fixes;
    job->submit = request.submit;
    job->wasLive = request.wasLive;
    job->created = (double) AppClock::now();
    // The open package is held only when its hash is that of the bytes to send; otherwise the
    // finishing steps read the copy from disk.
    if (request.package != nullptr && request.package->sha == request.sha)
        job->package = request.package;
    if (const auto folder = Sessions::folderOf (request.session); request.session.isNotEmpty() && Sessions::isSessionFolder (folder))
        job->legacyPluginNum = juce::jmax (0, intFromVar (Sessions::readMeta (folder)["sitePluginId"], 0));

    // The copy is written before the record, so no job is stored whose bytes were never kept.
    const auto copy = packageCopyOf (job->id);
    if (! jobsFolder().createDirectory() || ! FileUtil::writeFileReplacing (copy, request.bytes.getData(), request.bytes.getSize()))
        return replyJson (false, "could not keep a copy of the plugin to share");

    const auto id = job->id;
    // Stored before the upload starts, so a restart in the middle finds the job and sends it.
    saveJob (*job);
    jobs.emplace (id, std::move (job));
    modelChanged();
    uploadJob (id);
    // The yes means the job was taken on, not that the upload worked; what follows shows in the
    // job itself.
    auto reply = replyJson (true, {});
    reply.getDynamicObject()->setProperty ("job", id);
    return reply;
}

void AppCore::uploadJob (const juce::String& id)
{
    auto* job = publishJob (id);
    // One request per job at a time. Both the sync and the upload below set inFlight, so a jobs
    // pass in between does nothing.
    if (job == nullptr || job->inFlight)
        return;
    juce::MemoryBlock bytes;
    if (! packageCopyOf (id).loadFileAsData (bytes))
    {
        // Trying again cannot bring the bytes back, so the job is refused and ended rather than
        // left waiting.
        job->state = "refused";
        job->code = "gone";
        job->error = "The copy of the plugin to publish is gone";
        saveJob (*job);
        modelChanged();
        endJob (*job);
        return;
    }
    // The first round syncs the session and then calls this method again, which goes on to the
    // upload.
    if (! job->sessionSynced && job->session.isNotEmpty() && Sessions::isSessionFolder (Sessions::folderOf (job->session)))
    {
        // sessionSynced is set before the sync has an answer, so it is tried once and a failed
        // sync does not stop the upload.
        job->inFlight = job->sessionSynced = true;
        job->state = "uploading";
        modelChanged();
        std::weak_ptr<AppCore> weak = weak_from_this();
        draftSyncer().queueSyncNow (job->session, [weak, id] (juce::var answer) {
            // Moves the answer to the message thread and out of the syncer's call; the job is then
            // looked up again, as it may have been dismissed.
            juce::MessageManager::callAsync ([weak, id, answer] {
                const auto core = weak.lock();
                auto* j = core != nullptr ? core->publishJob (id) : nullptr;
                if (j == nullptr)
                    return;
                // Cleared before the second uploadJob, which would otherwise return at its own
                // inFlight test.
                j->inFlight = false;
                // Only a successful sync sets the revision, held between 0 and 1073741824; after a
                // failure the earlier value stays.
                if ((bool) answer.getProperty ("ok", false))
                    j->sourceRevision = juce::jlimit (0, 1073741824, intFromVar (answer.getProperty ("rev", {}), 0));
                core->uploadJob (id);
            });
        });
        return;
    }

    const auto address = marketplaceBase() + "/api/publish-jobs?" + PublishJobAnswers::uploadQuery (*job);
    job->inFlight = true;
    job->state = "uploading";
    // Counts uploads only; the sync round before has already returned.
    ++job->attempts;
    modelChanged();
    request ("POST", address, bytes, "application/octet-stream", PublishJobAnswers::uploadHeader (*job), uploadTimeoutMs,
             uploadReplyLimit, [this, id] (const Net::Result& r) { onJobUpload (id, r); });
}

void AppCore::onJobUpload (const juce::String& id, const Net::Result& result)
{
    auto* job = publishJob (id);
    if (job == nullptr)
        return;
    // The answer is judged there and written into the job; what is left here is storing it and
    // taking the next step.
    const auto outcome = PublishJobAnswers::takeUploadAnswer (*job, result, (double) AppClock::now());
    switch (outcome.next)
    {
        case PublishJobAnswers::Next::sent:
            // Put in the state at once, so the jobs pass can follow it without waiting for the
            // sync asked for below.
            state.jobs[job->serverId] = outcome.serverJob;
            saveJob (*job);
            modelChanged();
            requestSync (0);
            return;
        case PublishJobAnswers::Next::offline:
            // The job stays open; runPublishJobs sends it again once nextTry has come.
            saveJob (*job);
            modelChanged();
            return;
        case PublishJobAnswers::Next::restamp:
            // The service expects another version number, so the copy is stamped with it and sent
            // again straight away.
            if (restampJob (*job, outcome.expected))
            {
                job->restamped = true;
                job->state = "uploading";
                saveJob (*job);
                modelChanged();
                uploadJob (id);
                return;
            }
            // The package could not be renumbered, so the answer becomes a refusal and the job
            // ends below like any other refused one.
            PublishJobAnswers::refuseAfterRestamp (*job, result);
            break;
        case PublishJobAnswers::Next::refused:
            break;
    }
    saveJob (*job);
    modelChanged();
    endJob (*job);
}

void AppCore::retryJob (const juce::String& id, Reply reply)
{
    if (! reply)
        reply = [] (const juce::var&) {};
    auto* job = publishJob (id);
    if (job == nullptr)
        return reply (replyJson (false, "That share is gone"));
    // The package has not reached the service yet, so trying again means uploading it, without
    // waiting for nextTry.
    if (job->state == "offline" || (job->state == "uploading" && ! job->inFlight))
    {
        job->nextTry = 0;
        uploadJob (id);
        return reply (replyJson (true, {}));
    }
    // Once the service has the job, only its state "failed" can be tried again; a rejected one
    // needs a new share.
    const auto found = state.jobs.find (job->serverId);
    if (job->serverId.isEmpty() || found == state.jobs.end() || found->second.getProperty ("state", {}).toString() != "failed")
        return reply (replyJson (false, "This one cannot be tried again: send it again"));
    request ("POST", marketplaceBase() + "/api/publish-jobs/" + job->serverId + "/retry", textBody ("{}"), "application/json", {},
             retryTimeoutMs, smallReplyLimit, [this, id, reply] (const Net::Result& r) { onJobRetry (id, r, reply); });
}

void AppCore::onJobRetry (const juce::String& id, const Net::Result& result, const Reply& reply)
{
    const auto body = result.body.isEmpty() ? juce::var() : OutsideJson::parse (result.body);
    const auto serverJob = body.getProperty ("job", {});
    // Only a 202 that carries a job object counts as accepted.
    if (result.status == 202 && serverJob.getDynamicObject() != nullptr)
    {
        if (auto* job = publishJob (id))
        {
            if (const auto serverId = idFromVar (serverJob.getProperty ("id", {})); serverId.isNotEmpty())
                state.jobs[serverId] = sanitiseJson (serverJob, 0);
            // Reopened so that a second failure goes through endJob again; the jobs pass skips
            // jobs already marked as ended.
            job->ended = false;
            saveJob (*job);
        }
        modelChanged();
        requestSync (0);
        return reply (replyJson (true, {}));
    }
    // The service's own words come first, cut to 300 characters. Without them, a status of 0 or
    // less is told as a missing connection.
    auto error = body.getProperty ("error", {}).isString() ? body.getProperty ("error", {}).toString().substring (0, 300) : juce::String();
    if (error.isEmpty())
        error = result.status <= 0 ? "could not connect" : "could not try it again";
    reply (replyJson (false, error));
}

//==================================================================================================
// The jobs pass

void AppCore::runPublishJobs()
{
    const auto now = (double) AppClock::now();
    const auto key = accountKey();
    // Walks a copy of the ids and looks each job up again, so the map may change while a job is
    // handled.
    std::vector<juce::String> ids;
    for (const auto& entry : jobs)
        ids.push_back (entry.first);

    for (const auto& id : ids)
    {
        auto* job = publishJob (id);
        if (job == nullptr || job->account != key || job->inFlight)
            continue;
        // No request is running and the service gave no id, as after a restart during an upload,
        // so it is sent again.
        if (job->state == "uploading" && job->serverId.isEmpty())
        {
            uploadJob (id);
            continue;
        }
        if (job->state == "offline")
        {
            if (now >= job->nextTry)
                uploadJob (id);
            continue;
        }
        const auto found = state.jobs.find (job->serverId);
        const bool known = job->serverId.isNotEmpty() && found != state.jobs.end();
        if (job->state == "sent")
        {
            if (! known)
            {
                // The service's job is not in the state yet, so it is asked for directly, but only
                // in sync mode and more than 15 seconds after the last time. After a poll at
                // 100000, the next can go at 115001.
                if (now - job->lastPoll > pollGapMs && state.mode == "sync")
                {
                    job->lastPoll = now;
                    job->inFlight = true;
                    request ("GET", marketplaceBase() + "/api/publish-jobs/" + job->serverId, {}, {}, {}, pollTimeoutMs,
                             smallReplyLimit, [this, id] (const Net::Result& r) { onJobPoll (id, r); });
                }
                continue;
            }
            const auto serverJob = found->second;
            const auto phase = serverJob.getProperty ("state", {}).toString();
            if (phase == "published")
                finishPublishedJob (*job, serverJob);
            else if ((phase == "rejected" || phase == "failed") && ! job->ended)
                endJob (*job);
            continue;
        }
        if (job->state == "done")
        {
            // A pending submission is followed first. Missing finishing steps are taken up again
            // only while the service's job is known, as they need its result.
            if (job->submissionState() == "pending")
                followSubmission (*job);
            else if (job->steps != PublishJob::allSteps && known)
                finishPublishedJob (*job, found->second);
        }
    }
}

void AppCore::onJobPoll (const juce::String& id, const Net::Result& result)
{
    auto* job = publishJob (id);
    if (job == nullptr)
        return;
    // The answer goes into the state and the pass runs at once, so a job published meanwhile is
    // finished now and not a round later.
    if (const auto serverJob = PublishJobAnswers::takePollAnswer (*job, result); serverJob.getDynamicObject() != nullptr)
    {
        state.jobs[job->serverId] = serverJob;
        modelChanged();
        runPublishJobs();
    }
    else if (result.status == 404)
    {
        // The service does not know the job, so it ends here. Other failed answers leave it open
        // for a later poll.
        saveJob (*job);
        modelChanged();
        endJob (*job);
    }
}

void AppCore::endJob (PublishJob& job)
{
    // A second call does nothing, so several paths may end the same job.
    if (job.ended)
        return;
    job.ended = true;
    // Frees the package in memory; the copy on disk stays until the job is forgotten.
    job.package.reset();
    saveJob (job);
    modelChanged();
    noteSessionsChanged();
}

void AppCore::dismissJob (const juce::String& id)
{
    auto* job = publishJob (id);
    if (job == nullptr)
        return;
    job->dismissed = true;
    // Only a job that is over loses its record and files. One still running is just hidden and
    // goes on to its end.
    if (job->isOver())
    {
        forgetJob (id);
        jobs.erase (id);
    }
    else
        saveJob (*job);
    modelChanged();
}

//==================================================================================================
// Finishing a published job

void AppCore::finishPublishedJob (PublishJob& job, const juce::var& serverJob)
{
    FileLock lock;
    // Keeps two programs of the account from finishing the same job together. Without the lock
    // nothing is changed, and a later pass tries again.
    if (! FileLock::acquire (lock, Account::locksFolder().getChildFile ("job-" + job.id + ".lock"), 0))
        return;
    // Another program of the account may have got further with it: its record is the job from here.
    if (auto stored = PublishJob::fromJson (Store::readJob (job.id)); stored != nullptr && stored->steps > job.steps)
    {
        // What this program knows of its own requests is carried over before the stored record
        // takes the job's place; a dismissal on either side counts.
        stored->dismissed = stored->dismissed || job.dismissed;
        stored->attempts = job.attempts;
        stored->nextTry = job.nextTry;
        stored->lastPoll = job.lastPoll;
        stored->inFlight = job.inFlight;
        stored->sessionSynced = job.sessionSynced;
        stored->sourceRevision = job.sourceRevision;
        stored->package = job.package;
        // Copied into the same object, so the map and the caller's reference stay valid.
        job = *stored;
    }

    const auto result = serverJob.getProperty ("result", {});
    auto publicId = idFromVar (result.getProperty ("publicId", {}));
    // The plugin id comes from the result, else from the service's job, else from what this job
    // already had.
    if (publicId.isEmpty())
        publicId = idFromVar (serverJob.getProperty ("plugin", {}));
    if (publicId.isEmpty())
        publicId = job.plugin;
    const int pluginNumber = intFromVar (result.getProperty ("pluginId", {}), 0);
    const auto released = PublishJobAnswers::releasedHash (job, serverJob);

    // Must come before ended is set below, as that flag is what keeps the event from being
    // recorded again when the steps resume.
    if (! job.ended)
        UsageEvents::record ("published", OutsideJson::objectOf ({ { "kind", job.wasLive ? "update" : "new" } }));
    job.state = "done";
    job.ended = true;
    if (publicId.isNotEmpty())
        job.plugin = publicId;

    // The package its copy was written from while this program holds it (not after a renumbering),
    // else the copy read once for the steps that need it.
    std::shared_ptr<const Package> opened;
    bool read = false;
    const auto copy = [&] {
        // The exchange marks the read as done on the first call, so a copy that could not be read
        // is not tried twice either.
        if (! std::exchange (read, true))
            opened = job.package != nullptr && job.package->sha == job.hash ? job.package : readCopy (job.id);
        return opened;
    };

    if ((job.steps & PublishJob::libraryStep) == 0)
    {
        const auto package = copy();
        juce::String fileName;
        // No file is added to the folder when the store already has a verified plugin for this
        // release; the name then stays empty and the library entry is skipped.
        if (package != nullptr && ! package->packageBytes.isEmpty() && Store::verifiedPluginOfRelease (package->sha).isEmpty()
            && libraryHooks().storeInFolder)
            fileName = libraryHooks().storeInFolder (package);
        // Set before the job is turned into JSON, so the stored record says the step is done in
        // the same write as the step's own rows.
        job.steps |= PublishJob::libraryStep;
        const auto body = job.toJson();
        const bool written = Store::write ([&] (Store::Db& db) {
            // Without a package there is nothing to enter, yet the job is stored with the step
            // done, so it does not hang on a lost copy.
            if (package != nullptr)
            {
                if (! Store::Db::markBuilt (db, package->sha, job.session))
                    return false;
                if (publicId.isNotEmpty() && ! Store::Db::setReleasePlugin (db, package->sha, publicId))
                    return false;
                if (fileName.isNotEmpty() && ! Store::Db::addToLibrary (db, package->sha, fileName))
                    return false;
            }
            return Store::Db::putJob (db, job.id, body);
        });
        if (! written)
        {
            // The record was not written, so the bit is taken back and the method stops before the
            // project and market steps; a later pass starts again here.
            job.steps &= ~PublishJob::libraryStep;
            modelChanged();
            return;
        }
        // Older copies are hidden only after the new release has been written.
        if (package != nullptr && publicId.isNotEmpty() && libraryHooks().hideOlderCopies)
            libraryHooks().hideOlderCopies (*package);
    }

    if ((job.steps & PublishJob::projectStep) == 0)
    {
        if (const auto folder = Sessions::folderOf (job.session); job.session.isNotEmpty() && Sessions::exists (folder))
        {
            const auto package = copy();
            (void) Sessions::editMeta (folder, [&] (juce::DynamicObject& meta) {
                if (publicId.isNotEmpty())
                    meta.setProperty ("plugin", publicId);
                if (pluginNumber > 0)
                    meta.setProperty ("sitePluginId", pluginNumber);
                meta.setProperty ("kind", "edit");
                // Without the package the base stays as it was, while the plugin id and the
                // release are still noted.
                if (package != nullptr)
                {
                    meta.setProperty ("baseManifest", OutsideJson::parse (package->manifestJson));
                    meta.setProperty ("baseSha", package->sha);
                }
                meta.setProperty ("publishedRelease", released);
                return true;
            });
            noteSessionsChanged();
        }
        // Marked even when the job has no session or its folder is gone; otherwise the job could
        // never complete its steps.
        job.steps |= PublishJob::projectStep;
    }

    job.package.reset();
    saveJob (job);
    modelChanged();
    if ((job.steps & PublishJob::storedStep) == 0)
    {
        // This step has no work of its own: it notes that the finished job has been saved.
        job.steps |= PublishJob::storedStep;
        saveJob (job);
    }
    submitJobToMarket (job);
}

//==================================================================================================
// Market submissions

void AppCore::submitJobToMarket (PublishJob& job)
{
    if ((job.steps & PublishJob::marketStep) != 0)
        return;
    // Set before the request and stored together with the pending state, so a restart does not
    // submit a second time. A failed submission is not repeated from here either.
    job.steps |= PublishJob::marketStep;
    if (! job.submit)
    {
        saveJob (job);
        modelChanged();
        // No submission was wanted, so a sync is all that is left to do.
        requestSync (0);
        return;
    }
    if (job.plugin.isEmpty())
    {
        job.submission = OutsideJson::objectOf ({ { "ok", false }, { "error", "The server did not say which plugin this is" } });
        saveJob (job);
        modelChanged();
        return;
    }
    auto* body = new juce::DynamicObject();
    // The var owns the object and frees it at the end of the method.
    const juce::var bodyVar (body);
    // Price 0 and the description go only with a plugin that was not live; an update leaves both
    // out of the request.
    if (! job.wasLive)
    {
        body->setProperty ("price_cents", 0);
        body->setProperty ("description", job.summary);
    }
    if (const auto notes = job.notes.trim(); notes.isNotEmpty())
        body->setProperty ("changelog", notes.substring (0, 500));
    job.submission = OutsideJson::objectOf ({ { "state", "pending" } });
    saveJob (job);
    modelChanged();
    const auto id = job.id;
    request ("POST", marketplaceBase() + "/api/plugins/" + job.plugin + "/submission?async=1",
             textBody (juce::JSON::toString (bodyVar, true)), "application/json", {}, submitTimeoutMs, smallReplyLimit,
             [this, id] (const Net::Result& r) { onJobSubmission (id, r); });
}

void AppCore::onJobSubmission (const juce::String& id, const Net::Result& result)
{
    auto* job = publishJob (id);
    if (job == nullptr)
        return;
    juce::String serverId;
    juce::var serverJob;
    // Replaces the pending mark with what the answer says and hands out the service's job, if
    // there is one, for the state.
    job->submission = PublishJobAnswers::submissionFromAnswer (result, serverId, serverJob);
    if (serverId.isNotEmpty())
        state.jobs[serverId] = serverJob;
    saveJob (*job);
    modelChanged();
    requestSync (0);
}

void AppCore::followSubmission (PublishJob& job)
{
    const auto serverId = idFromVar (job.submission.getProperty ("job", {}));
    const auto found = state.jobs.find (serverId);
    // Until the state has the service's job, the submission stays pending and nothing is stored.
    if (serverId.isEmpty() || found == state.jobs.end())
        return;
    // A void result means the service has not decided yet.
    if (auto settled = PublishJobAnswers::settledSubmission (serverId, found->second); ! settled.isVoid())
    {
        job.submission = settled;
        saveJob (job);
        modelChanged();
    }
}

void AppCore::submitToMarket (const juce::String& pluginIdText, const juce::String& action, const juce::String& bodyText, Reply reply)
{
    if (! reply)
        reply = [] (const juce::var&) {};
    const auto pluginId = idFromVar (pluginIdText);
    const auto refusal = [&reply] (const char* text) {
        reply (OutsideJson::objectOf ({ { "ok", false }, { "error", text }, { "status", 0 } }));
    };
    // Only these two actions are taken; both go to the same address, and the action is not sent
    // along.
    if (pluginId.isEmpty() || (action != "submit" && action != "update"))
        return refusal ("not allowed");
    if (Account::readAuth().token.isEmpty())
        return refusal ("sign in first");
    const auto given = OutsideJson::parse (bodyText);
    auto* body = new juce::DynamicObject();
    const juce::var bodyVar (body);
    // Copies just these three keys, each cleaned, and drops the rest of the given text. Text that
    // is no JSON object leads to an empty body.
    for (const auto* key : { "price_cents", "description", "changelog" })
        if (given.getDynamicObject() != nullptr && given.getDynamicObject()->hasProperty (key))
            body->setProperty (key, sanitiseJson (given[key], 0));
    request ("POST", marketplaceBase() + "/api/plugins/" + pluginId + "/submission?async=1", textBody (juce::JSON::toString (bodyVar, true)),
             "application/json", {}, submitTimeoutMs, smallReplyLimit, [this, reply] (const Net::Result& r) { onSubmitPlugin (r, reply); });
}

void AppCore::onSubmitPlugin (const Net::Result& result, const Reply& reply)
{
    juce::String serverId;
    juce::var serverJob;
    const auto answer = PublishJobAnswers::submitReply (result, serverId, serverJob);
    if (serverId.isNotEmpty())
    {
        state.jobs[serverId] = serverJob;
        modelChanged();
    }
    // A sync is asked for after a failed answer too, so the state catches up with whatever the
    // service did.
    requestSync (0);
    reply (answer);
}

//==================================================================================================
// Renumbering

bool AppCore::restampJob (PublishJob& job, const juce::String& expected)
{
    // Kept for the log line, as the renumbering works on the job itself.
    const auto oldVersion = job.version;
    const auto bytes = PublishJobAnswers::restampPackage (job, packageCopyOf (job.id), expected);
    // Nothing else has been touched at this point, so the caller can still turn the answer into a
    // refusal.
    if (bytes.isEmpty())
        return false;
    // The package in memory still has the old number; without it, the finishing steps read the
    // renumbered copy.
    job.package.reset();
    if (const auto folder = Sessions::folderOf (job.session); job.session.isNotEmpty() && Sessions::isSessionFolder (folder))
    {
        const auto temporary = folder.getChildFile (".edited.orvek.tmp");
        // Written beside the target and then swapped in, so a failed write leaves the session's
        // edited.orvek as it was. The hash is marked as built only after the swap.
        if (temporary.replaceWithData (bytes.getData(), bytes.getSize()) && FileUtil::replaceFile (temporary, folder.getChildFile ("edited.orvek")))
            (void) Store::markBuilt (job.hash, job.session);
        else
            temporary.deleteFile();
    }
    juce::Logger::writeToLog ("orvek: the server numbers this release v" + expected + " (the app had v" + oldVersion + "): stamped and sent again");
    // True even when the session's file could not be replaced, as the upload reads the copy in the
    // jobs folder.
    return true;
}

//==================================================================================================
// Own and shared releases

void AppCore::keepOwnRelease (const std::shared_ptr<const Package>& package, const juce::String& pluginId)
{
    (void) recordBuilt (package->sha, {});
    // Tells the store which plugin the release belongs to before the library hooks run; the
    // package must not be null.
    Store::setReleasePlugin (package->sha, pluginId);
    if (libraryHooks().keep)
        libraryHooks().keep (package);
    if (libraryHooks().hideOlderCopies)
        libraryHooks().hideOlderCopies (*package);
}

// Gives done a package with 200, or null with a reason: 0 when nothing was asked, 451 when taken
// down, -2 without a valid statement, -3 for bytes that do not fit, else the status of the answer.
void AppCore::fetchSharedRelease (const juce::String& pluginId, const juce::String& sha, ReleaseCompletion done)
{
    if (! done)
        done = [] (std::shared_ptr<const Package>, int) {};
    // The id must already be in the form idFromVar gives, as it is compared letter by letter with
    // the signed one later.
    if (! isSha256Hex (sha) || pluginId.isEmpty() || idFromVar (pluginId) != pluginId)
        return done (nullptr, 0);
    // Comes before the library, so a release that was taken down is not given out even when it is
    // on this computer.
    if (Takedowns::isTakenDown (sha, pluginId))
        return done (nullptr, 451);
    // A copy found here needs neither sign-in nor network.
    if (libraryHooks().find)
        if (auto package = libraryHooks().find (sha))
        {
            keepOwnRelease (package, pluginId);
            return done (package, 200);
        }
    const auto base = marketplaceBase();
    if (Account::readAuth().token.isEmpty() || ! isAcceptableServerUrl (base))
        return done (nullptr, 0);
    request ("GET", base + "/p/" + sha, {}, {}, "Accept: application/octet-stream\r\n", releaseTimeoutMs, releaseReplyLimit,
             [this, pluginId, sha, done] (const Net::Result& r) { onSharedRelease (pluginId, sha, r, done); });
}

void AppCore::onSharedRelease (const juce::String& pluginId, const juce::String& sha, const Net::Result& result, const ReleaseCompletion& done)
{
    // A 200 with too many bytes or another hash becomes -3, while a 404 is passed on as 404.
    if (result.status != 200 || (juce::int64) result.body.getSize() > releaseReplyLimit
        || Crypto::sha256Hex (result.body.getData(), result.body.getSize()) != sha)
        return done (nullptr, result.status == 200 ? -3 : result.status);
    const SignedStatements::Download download { result.header ("X-Orvek-Release-Sig").substring (0, 12000),
                                                result.header ("X-Orvek-Plugin").trim().substring (0, 64), pluginId,
                                                PackageStore::revokedKeyIds() };
    juce::String statedPlugin;
    // An empty verdict means the signature holds. The signed plugin must also be the one asked
    // for, or a valid release of another plugin would pass.
    if (const auto verdict = checkReleaseSignature (download, sha, statedPlugin); verdict.isNotEmpty() || statedPlugin != pluginId)
    {
        juce::Logger::writeToLog ("orvek: the shared release " + sha.substring (0, 12) + " came without a valid statement ("
                                  + (verdict.isNotEmpty() ? verdict : juce::String ("wrong_plugin")) + ")");
        return done (nullptr, -2);
    }
    juce::String error;
    // Parsed only after the hash and the signed statement have passed.
    const auto package = PackageReader::readPackage (result.body, error);
    if (package == nullptr || package->sha != sha)
        return done (nullptr, -3);
    keepOwnRelease (package, pluginId);
    // Only a download whose statement was checked gets this mark; a copy found in the library does
    // not pass here.
    Store::setVerifiedReleasePlugin (sha, pluginId);
    done (package, 200);
}
