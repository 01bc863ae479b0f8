// The account core's use of the live line: its target from the sign-in, once a second, and the
// nudges it brings, which ask for a sync within a second.
#include "Account/AppCore.h"
#include "Account/LiveLine.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"

namespace
{
// Sign-in, mode and listeners decide whether the line has a target, and its nudges bring the sync
// and the activity poll forward. The line may not exist, so each method that uses it tests for
// null first.
std::atomic<int> testHealthyWindowMs { 0 }, testConnectionTimeoutMs { 0 };
}

void AppCore::liveTimingForTests (int healthyWindowMs, int connectionTimeoutMs)
{
    testHealthyWindowMs = healthyWindowMs;
    testConnectionTimeoutMs = connectionTimeoutMs;
}

std::unique_ptr<LiveLine> AppCore::makeLiveLine()
{
    LiveLine::Timing timing;
    // Zero, the starting value, leaves the line's own default in place.
    if (testHealthyWindowMs.load() > 0)
        timing.healthyWindowMs = testHealthyWindowMs.load();
    if (testConnectionTimeoutMs.load() > 0)
        timing.connectionTimeoutMs = testConnectionTimeoutMs.load();
    return std::make_unique<LiveLine> (timing);
}

void AppCore::updateLiveTarget()
{
    if (live == nullptr)
        return;
    const auto auth = Account::readAuth();
    const auto base = marketplaceBase();
    // The line is wanted only while a plugin has started or something listens; otherwise it gets
    // an empty target.
    const bool wanted = auth.token.isNotEmpty() && isAcceptableServerUrl (base) && state.mode != "update"
                        && (pluginStarted.load() || ! listeners.empty());
    if (wanted)
        live->setTarget (base + "/api/live", auth.token);
    else
        live->setTarget ({}, {});
}

bool AppCore::liveLineFresh() const { return live != nullptr && live->isHealthy(); }

void AppCore::takeNudges (juce::int64 now)
{
    if (live != nullptr && live->takeNudges() > 0)
    {
        requestSync (1000);
        // The poll becomes due now, unless it was due already.
        nextActivityPollAt = juce::jmin (nextActivityPollAt, now);
    }
}

void AppCore::kickLiveLine()
{
    if (live == nullptr || live->isHealthy())
        return;
    const auto s = live->lastStatus();
    // After these refusals no reconnect is forced, as repeating the same request would hardly
    // help.
    if (s != 401 && s != 403 && s != 404 && s != 426)
        live->reconnectNow();
}
