#pragma once

#include "BenchHome.h"
#include "Account/AppCore.h"
#include "Foundation/Account.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"

/** A new temporary HOME with a resident account whose marketplace is a local service, signed in there. */
struct BenchSignedIn
{
    explicit BenchSignedIn (const char* homeName) : home (homeName)
    {
        // A new id each time (a later home can take a removed one's path, where the same id would pass
        // as resident from the cache unwritten), and the service's person that account: a sync answer
        // naming another account than the resident one signs out.
        const auto id = juce::Uuid().toDashedString().toLowerCase();
        service.joinAs ({ id.toStdString(), "dev", "Local Developer" });
        Account::setResident (id, Account::signedIn);
        Account::folder().createDirectory();
        // What the account core does once at its start on a new computer; done here first, so the core
        // made later does not clear the sign-in below as data from before the rename.
        AccountFolders::clearSealedAfterRename();
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        Account::Auth auth;
        auth.token = juce::String (service.signInComputer ("orvek on bench"));
        auth.handle = "dev";
        auth.accountId = Account::currentId();
        (void) Account::writeAuth (juce::String (service.baseUrl()), auth);
    }

    TempBenchHome home;
    LocalService::Server service;
};

/** The account core ticked by hand while it lives, its own timer again for the benchmarks that follow. */
struct TickedByHand
{
    TickedByHand() { AppCore::tickByHandForTests (true); }
    ~TickedByHand() { AppCore::tickByHandForTests (false); }
};
