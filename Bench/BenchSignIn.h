/*
 * Signs a benchmark in at the local service through the device sign-in calls, then makes the
 * service's person the resident account with its token stored on disk. The constructor does all
 * the work and the destructor undoes the residency, so an object must live as long as the code
 * that needs the account.
 */
#pragma once

#include "BenchHome.h"
#include "Foundation/Account.h"
#include "Foundation/Net.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "LocalService/LocalService.h"

/** A signed-in account at the local service for the benchmark; the previous one again at its end. */
struct BenchSignIn
{
    BenchSignIn (LocalService::Server& service, const char* home)
    {
        const auto call = [&service] (const std::string& path, const juce::String& body) {
            return OutsideJson::parse (Net::request ("POST", service.url (path), {}, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()),
                                                     5000, 1 << 20, 0, nullptr).body);
        };
        const auto started = call ("/api/device/start", R"({"label":"bench"})");
        /* The code is approved between start and poll, so a single poll is enough to get the
           token. */
        service.approve (started["user_code"].toString().toStdString());
        const auto token = call ("/api/device/poll", "{\"device_code\":\"" + started["device_code"].toString() + "\"}")["token"].toString();
        /* Runs before anything is written, so with no resident account the files below land in a
           temporary HOME. */
        useBenchHome (home);
        previous = Account::currentId();
        const auto person = service.person();
        Account::setResident (juce::String (person.id), Account::signedIn);
        Account::folder().createDirectory();
        writeSetting ("marketplace", juce::String (service.baseUrl()));
        Account::Auth auth;
        auth.token = token;
        auth.handle = juce::String (person.handle);
        auth.accountId = juce::String (person.id);
        ok = Account::writeAuth (juce::String (service.baseUrl()), auth).isEmpty();
    }
    ~BenchSignIn()
    {
        writeSetting ("marketplace", "");
        /* The folder is deleted while the benchmark's account is still resident; after the next
           line the call would concern the previous account. */
        Account::folder().deleteRecursively();
        Account::setResident (previous, previous.isEmpty() ? Account::signedOut : Account::signedIn);
    }
    juce::String previous;
    /* True only if storing the sign-in gave no error; the constructor does not report a failure
       otherwise. */
    bool ok = false;
};
