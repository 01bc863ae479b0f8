#pragma once

#include <juce_core/juce_core.h>
#include <memory>

struct Package;

/** One publish job: a package on its way from this computer to the marketplace, stored as one JSON
    body in account.sqlite's jobs table (its package copy in the account folder's "Jobs"). fromJson
    is the one reader of stored bodies: it cuts texts to their limits, keeps only bounded copies of
    the service's JSON and drops a body whose id is not 8 to 64 of a-z and 0-9. Any thread; a job
    itself is not shared between threads. */
struct PublishJob
{
    // Finishing steps, set in this order.
    enum Step { libraryStep = 1, projectStep = 2, storedStep = 4, marketStep = 8, allSteps = 15 };

    juce::String id, account, session, name, version, hash, plugin;
    juce::String visibility { "keep" }, notes, summary;
    juce::StringArray tags;
    bool fixes = false, restamped = false;
    juce::String rkind;
    bool submit = false, wasLive = false, dismissed = false, ended = false;
    juce::String state { "uploading" }, serverId, code, error;
    juce::var reasons, compat, submission;
    int steps = 0, legacyPluginNum = 0;
    double created = 0;

    // Never stored: every job made or read starts with these cleared.
    int attempts = 0;
    double nextTry = 0, lastPoll = 0;
    bool inFlight = false, sessionSynced = false;
    int sourceRevision = 0;
    std::shared_ptr<const Package> package;   // what its copy was written from, until it is finished

    /** The body in its fixed key order. */
    juce::var toJson() const;
    /** The job of a stored body; nothing when the body is not an object or its id does not fit. */
    static std::unique_ptr<PublishJob> fromJson (const juce::var& body);

    /** Whether ids fit: 8 to 64 of a-z and 0-9. */
    static bool isJobId (const juce::String& id);
    /** "j" and the first 24 hexadecimal digits of a random UUID. */
    static juce::String newId();

    /** Over: done with every step and no pending submission, refused, or ended while not done. */
    bool isOver() const;
    /** The state of the market submission; empty when there is none. */
    juce::String submissionState() const;
};
