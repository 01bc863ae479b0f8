// The account core's sender of usage events: one batch of at most 20 at most once a minute; the
// answer is not read and a failed batch is lost.
#include "Account/AppClock.h"
#include "Account/AppCore.h"
#include "Account/UsageEvents.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace
{
constexpr int eventsGapMs = 60000, eventsTimeoutMs = 8000, batchSize = 20;
constexpr juce::int64 eventsReplyLimit = 16384;
}

void AppCore::sendEvents (bool force)
{
    const auto now = AppClock::now();
    if (eventsInFlight || UsageEvents::queuedCount() == 0)
        return;
    if (! force && now - lastEventsSend < eventsGapMs)
        return;
    const auto base = marketplaceBase();
    if (! isAcceptableServerUrl (base))
    {
        UsageEvents::clear();
        return;
    }
    const auto batch = UsageEvents::takeBatch (Account::readAuth().token.isNotEmpty(), batchSize);
    if (batch.isEmpty())
        return;
    eventsInFlight = true;
    lastEventsSend = now;
    ++eventsSent;
    const juce::MemoryBlock body (batch.toRawUTF8(), batch.getNumBytesAsUTF8());
    std::weak_ptr<AppCore> weak = weak_from_this();
    request ("POST", base + "/api/events", body, "application/json", "X-Orvek-App: " + appVersion() + "\r\n", eventsTimeoutMs,
             eventsReplyLimit, [weak] (const Net::Result&) {
                 if (const auto core = weak.lock())
                     core->eventsInFlight = false;
             });
}
