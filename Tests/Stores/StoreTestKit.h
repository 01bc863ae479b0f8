#pragma once

#include "Foundation/Account.h"
#include "Stores/Store.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <mutex>

namespace StoreTestKit
{
    /** A fresh account made resident with its folder, so each test has its own account.sqlite. */
    inline juce::String useFreshAccount()
    {
        const auto id = juce::Uuid().toDashedString().toLowerCase();
        Account::setResident (id, Account::signedIn);
        Account::folder().createDirectory();
        return id;
    }

    /** Collects the diagnostic lines written while it lives (from any thread). */
    struct LineCatcher : juce::Logger
    {
        LineCatcher() { juce::Logger::setCurrentLogger (this); }
        ~LineCatcher() override { juce::Logger::setCurrentLogger (nullptr); }

        void logMessage (const juce::String& message) override
        {
            std::lock_guard<std::mutex> guard (lock);
            lines.add (message);
        }

        int count (const juce::String& fragment)
        {
            std::lock_guard<std::mutex> guard (lock);
            int n = 0;
            for (const auto& line : lines)
                n += line.contains (fragment) ? 1 : 0;
            return n;
        }

        std::mutex lock;
        juce::StringArray lines;
    };

    /** Runs the sqlite3 command on a database file and answers its standard output. */
    inline juce::String sqliteCommand (const juce::File& database, const juce::String& sql)
    {
        juce::ChildProcess child;
        if (! child.start (juce::StringArray { "sqlite3", database.getFullPathName(), sql }))
            return "(sqlite3 did not start)";
        auto out = child.readAllProcessOutput();
        child.waitForProcessToFinish (30000);
        return out.trim();
    }

    /** One value read from the account store through the read connection (-1 when the read did not run). */
    inline int64_t count (const juce::String& sql)
    {
        int64_t value = -1;
        Store::read ([&] (Store::Db& db)
        {
            auto statement = Store::prepare (db, sql);
            if (Store::stepRow (statement))
                value = Store::columnInt64 (statement, 0);
        });
        return value;
    }
}
