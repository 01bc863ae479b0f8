#pragma once

#include "Account/PublishJob.h"
#include "Foundation/Net.h"

/** What a publish job makes of the service's answers, and the request parts it sends: pure functions
    over one job, so the account core only sends, stores and schedules. Message thread (any thread
    for a job nobody else holds). */
namespace PublishJobAnswers
{
    /** The query of the upload after "/api/publish-jobs?": plugin, source_rev (else the older number
        as "plugin=", only when there is no public id, so the parameter never comes twice), visibility,
        tags, notes, fixes. */
    juce::String uploadQuery (const PublishJob& job);

    /** "Idempotency-Key: <id>[v]\r\n" */
    juce::String uploadHeader (const PublishJob& job);

    /** What the upload answer asks the core to do next. */
    enum class Next { sent, offline, restamp, refused };
    struct UploadOutcome
    {
        Next next = Next::offline;
        juce::String expected;   // restamp: the version the service numbers this release
        juce::var serverJob;     // sent: a bounded copy of the service's job
    };

    /** Applies the upload answer to the job (state, server id, plugin, kind, code, error, next try;
        attempts already counted for this upload). A restamp is only asked for; the caller renumbers
        and uploads again, or refuses the job with refuseAfterRestamp. */
    UploadOutcome takeUploadAnswer (PublishJob& job, const Net::Result& answer, double nowMs);
    void refuseAfterRestamp (PublishJob& job, const Net::Result& answer);

    /** Whether the service's version can number a release: three groups of 1 to 3 digits, at most
        11 characters. */
    bool isReleaseVersion (const juce::String& version);

    /** Renumbers the job's package copy to the version: the new package goes to a temporary file
        moved over the copy, so a failure keeps the old one. On success the job takes the version and
        the new sha, and the bytes are answered; else an empty block and the job unchanged. */
    juce::MemoryBlock restampPackage (PublishJob& job, const juce::File& packageCopy, const juce::String& version);

    /** The poll answer (GET of the service's job): a bounded copy of the job to keep on 200; a 404
        refuses the job as gone (the caller ends it); anything else changes nothing (void). */
    juce::var takePollAnswer (PublishJob& job, const Net::Result& answer);

    /** Whether the job still needs the service; serverJob is the account's copy of its service job
        (void when unknown). Jobs of another account key never are. */
    bool isOpen (const PublishJob& job, const juce::var& serverJob, const juce::String& accountKey);

    /** The job as the page's "myJobs" lists it; pluginEntry is the account's entry of its plug-in. */
    juce::var forPage (const PublishJob& job, const juce::var& serverJob, const juce::var& pluginEntry);

    /** Whether loading forgets the job (with its row and files): over and made more than 7 days ago. */
    bool forgottenAtLoad (const PublishJob& job, double nowMs);

    /** The released sha: the service job's "hash" when it is 64 hexadecimal characters, else the job's. */
    juce::String releasedHash (const PublishJob& job, const juce::var& serverJob);

    /** The submission a job keeps from the answer of its market submission: pending with the
        service's job (its id and bounded copy go to serverJobId and serverJob), ok with the listing,
        else bounced or failed with the error, code and at most 12 failed checks. */
    juce::var submissionFromAnswer (const Net::Result& answer, juce::String& serverJobId, juce::var& serverJob);

    /** A pending submission settled by the service's job ("submitted", "rejected", "failed"); void
        while that job is still working. */
    juce::var settledSubmission (const juce::String& serverJobId, const juce::var& serverJob);

    /** The page's answer to its own submission: {ok, status, data, error when not 2xx, job when the
        service took it as a job (id and bounded copy to serverJobId and serverJob)}. */
    juce::var submitReply (const Net::Result& answer, juce::String& serverJobId, juce::var& serverJob);
}
