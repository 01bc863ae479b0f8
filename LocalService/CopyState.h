#pragma once

#include "LocalService/LocalService.h"
#include "LocalService/Replies.h"

#include <deque>
#include <set>

namespace LocalService
{
/** The working copies and the tests' switches; guarded by the server's lock. */
struct Server::CopyState
{
    struct Canned
    {
        int status = 0;
        std::string body, retryAfter;
    };

    std::map<int, WorkingCopy> copies;
    std::set<int> closed;
    std::set<std::string> removedIds;  // ids of deleted copies, as the sync names them
    int nextNumber = 1;
    std::deque<Canned> uploadAnswers, assetAnswers;
    int loseAnswers = 0, holdAnswers = 0;
    bool draftsLimit = false;
    bool sameInstallKnown = true;
    int delayMs = 0;
    std::map<int, int> running;  // snapshot PUTs in progress, by number

    /** A new working copy of the account (rev 0, no snapshot); the server's lock held. */
    WorkingCopy& add (const std::string& plugin, const std::string& title)
    {
        WorkingCopy copy;
        copy.number = nextNumber++;
        copy.id = "w_" + randomId (22);
        copy.plugin = plugin;
        copy.title = title;
        copy.type = "effect";
        return copies[copy.number] = copy;
    }

    /** Sends the first canned answer of the queue and drops it; false when the queue is empty. */
    static bool answerCanned (std::deque<Canned>& queue, httplib::Response& res)
    {
        if (queue.empty())
            return false;
        const auto canned = queue.front();
        queue.pop_front();
        if (! canned.retryAfter.empty())
            res.set_header ("Retry-After", canned.retryAfter);
        res.status = canned.status;
        res.set_content (canned.body, "application/json");
        return true;
    }
};
}
