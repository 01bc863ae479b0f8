// The account core's sender of kept sign-outs: one record at a time, the oldest due first; each
// record waits a minute after a failure on its own, so a record for a service that never answers does
// not hold up the others, and one kept for 30 days is dropped.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Account/SignOuts.h"

namespace
{
constexpr int signOutTimeoutMs = 10000;
constexpr juce::int64 signOutReplyLimit = 65536;
constexpr juce::int64 idleLookMs = 30000, retryMs = 60000;

bool withdrawn (int status) { return (status >= 200 && status <= 299) || status == 401 || status == 403 || status == 404; }
}

void AppCore::signOutQueued()
{
    nextSignOutAt = 0;
    sendQueuedSignOuts();
}

void AppCore::sendQueuedSignOuts()
{
    const auto now = AppClock::now();
    if (signOutInFlight || now < nextSignOutAt)
        return;

    const SignOuts::Record* next = nullptr;
    juce::int64 earliestRetry = now + idleLookMs;
    const auto records = SignOuts::list();
    for (const auto& r : records)
    {
        const auto name = r.file.getFileName();
        if (! r.usable)
        {
            DBG ("orvek: a kept sign-out that cannot be sent was dropped: " << name);
            r.file.deleteFile();
            continue;
        }
        if (now - r.at > SignOuts::maxAgeMs)
        {
            juce::Logger::writeToLog ("orvek: a kept sign-out older than 30 days was dropped unsent: " + name);
            r.file.deleteFile();
            signOutRetry.erase (name);
            continue;
        }
        if (const auto found = signOutRetry.find (name); found != signOutRetry.end() && now < found->second)
        {
            earliestRetry = juce::jmin (earliestRetry, found->second);
            continue;
        }
        if (next == nullptr || r.at < next->at || (r.at == next->at && name < next->file.getFileName()))
            next = &r;
    }
    if (next == nullptr)
    {
        nextSignOutAt = earliestRetry;
        // Retry times of records another process sent are forgotten.
        for (auto it = signOutRetry.begin(); it != signOutRetry.end();)
            it = it->second <= now ? signOutRetry.erase (it) : std::next (it);
        return;
    }
    signOutInFlight = true;
    sendSignOutRecord (*next);
}

void AppCore::sendSignOutRecord (const SignOuts::Record& record)
{
    std::weak_ptr<AppCore> weak = weak_from_this();
    auto* group = &cancelGroup;
    const auto address = record.base + "/api/tokens/current";
    const auto headers = "Authorization: Bearer " + record.token + "\r\nAccept: application/json\r\n";
    const auto file = record.file;
    workPool().addJob ([weak, group, address, headers, file] {
        const auto status = Net::request ("DELETE", address, headers, {}, signOutTimeoutMs, signOutReplyLimit, 0, group).status;
        juce::MessageManager::callAsync ([weak, file, status] {
            if (const auto core = weak.lock())
                core->signOutAnswered (file, status);
        });
    });
}

void AppCore::signOutAnswered (const juce::File& file, int status)
{
    signOutInFlight = false;
    if (withdrawn (status))
    {
        file.deleteFile();
        signOutRetry.erase (file.getFileName());
    }
    else
    {
        signOutRetry[file.getFileName()] = AppClock::now() + retryMs;
    }
    // The next due record goes at the next look.
    nextSignOutAt = 0;
}
