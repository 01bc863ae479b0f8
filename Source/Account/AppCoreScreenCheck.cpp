// The account core's screen update checks: one at a time on its pool, started by the tick, when an
// account turns into a screen tester, and before a plug-in window opens.
#include "Account/AppCore.h"

#include "Foundation/Account.h"
#include "Foundation/SignIn.h"
#include "Platform/BuildSettings.h"
#include "Foundation/Settings.h"
#include "Screens/UiBundles.h"

void AppCore::screenCheckPass (juce::int64 tick)
{
    if (! pluginStarted.load() || screenCheckRunning.load() || ! UiBundles::hasTrustedKeys())
        return;
    if (tick % 600 == 7 && UiBundles::isCheckDue (false))
        startScreenCheck();
    else if (state.uiTester && ! lastUiTester && UiBundles::isCheckDue (true))
        startScreenCheck();
}

int AppCore::askForNewerScreen()
{
    if (! pluginStarted.load() || ! UiBundles::hasTrustedKeys())
        return 0;
    if (screenCheckRunning.load())
        return screenCheckNumber.load();
    if (UiBundles::readState().lastCheck != 0 && ! UiBundles::isCheckDue (false))
        return 0;
    const int before = screenCheckNumber.load();
    startScreenCheck();
    return screenCheckNumber.load() > before ? screenCheckNumber.load() : 0;
}

void AppCore::startScreenCheck()
{
    if (! UiBundles::hasTrustedKeys() || screenCheckRunning.load())
        return;
    const auto base = marketplaceBase();
    // A test build trusts the tests' own key: it asks only a loopback service (never the network).
    if (BuildSettings::screenTestKeys[0] != 0 && ! Net::isLoopback (base))
        return;
    const auto auth = Account::readAuth();
    const bool tester = state.uiTester && state.mode == "sync" && ! state.stale;
    const auto token = tester && isAcceptableServerUrl (base) ? auth.token : juce::String();
    screenCheckRunning.store (true);
    const int number = ++screenCheckNumber;
    if (pool == nullptr)
        pool = std::make_unique<juce::ThreadPool> (2);
    // The pool ends (and waits for this job) before the counters it writes.
    pool->addJob ([this, base, token, tester, number] {
        UiBundles::CheckOptions options;
        // Plain http only to a loopback service (the local service); what it installs still verifies.
        options.allowLoopbackHttp = Net::isLoopback (base);
        options.sendToken = tester;
        options.busy = &screenCheckBusy;
        const auto result = UiBundles::checkScreenUpdate (base, token, &cancelGroup, options);
        juce::Logger::writeToLog ("orvek: screen update check: " + result);
        screenCheckFinished.store (number);
        screenCheckRunning.store (false);
    });
}
