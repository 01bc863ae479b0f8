/*
 * Checks how sessions, jobs, the journal, program session ids and the cached model are stored.
 * Sessions, jobs and the model go in as JSON and come back through the Store functions, while
 * chosen fields are also kept in columns that are read here with plain SQL. Changes of state leave
 * journal entries, so many tests compare the newest entry as well as the data. Where no Store
 * function produces the wanted row, a test runs its own SQL inside Store::write.
 */
#include "StoreTestKit.h"
#include "Stores/StoreLibrary.h"
#include "Stores/StoreRecords.h"

using namespace StoreTestKit;

namespace
{
    juce::var json (const juce::String& text) { return juce::JSON::parse (text); }

    // Queries the database file directly, so a test sees the raw column and not a value the Store
    // functions have converted.
    juce::String column (const juce::String& sql)
    {
        return sqliteCommand (Store::file(), sql);
    }

    // Newest means the highest n. The text has the form "entity from>to cause".
    juce::String lastJournal()
    {
        return column ("SELECT entity || ' ' || from_state || '>' || to_state || ' ' || cause FROM journal ORDER BY n DESC LIMIT 1;");
    }
}

TEST (AccountStoreSessions, MetaIsMirroredIntoColumnsWithStampAndJournal)
{
    struct Case
    {
        const char* meta;
        const char* columns;  // kind|type|title|state|plugin|server_draft|wc|created|updated
    };
    // An empty meta gets the defaults "new", "open" and 0. Numbers are converted for the columns:
    // 7.9 becomes 7, true becomes 1, the text "1700000000000" is read as a number and "soon" gives
    // 0. A null title becomes empty text.
    const Case cases[] = {
        { R"({})", "new|||open||0||0|0" },
        { R"({"kind":"edit","type":"effect","title":"Fuzz","state":"building","plugin":"p-1","serverDraft":12,"wc":"w1","created":5,"updated":7.9})",
          "edit|effect|Fuzz|building|p-1|12|w1|5|7" },
        { R"({"serverDraft":true,"created":"1700000000000","updated":"soon","title":null})", "new|||open||1||1700000000000|0" },
    };

    for (const auto& c : cases)
    {
        // A new account for each case lets every first write expect stamp 1.
        useFreshAccount();
        ASSERT_TRUE (Store::writeSession ("s1", json (c.meta)));
        // In SQL, joining with a NULL gives NULL, so a match also shows that none of these columns
        // is NULL.
        EXPECT_EQ (column ("SELECT kind||'|'||type||'|'||title||'|'||state||'|'||plugin||'|'||server_draft||'|'||wc||'|'||created||'|'||updated FROM sessions;"),
                   c.columns) << c.meta;
        EXPECT_EQ (Store::sessionStamp ("s1"), 1);
        // The meta itself is kept as given: "updated" still reads "soon" although its column holds
        // 0.
        EXPECT_EQ (juce::JSON::toString (Store::readSessionMeta ("s1"), true), juce::JSON::toString (json (c.meta), true));
    }

    // The last case again: stamp 2 and no second journal entry; a new state is journalled.
    ASSERT_TRUE (Store::writeSession ("s1", json (cases[2].meta)));
    // The stamp counts writes, even ones with equal content, whereas the journal records only a
    // changed state.
    EXPECT_EQ (Store::sessionStamp ("s1"), 2);
    EXPECT_EQ (column ("SELECT count(*) FROM journal;"), "1");
    EXPECT_EQ (lastJournal(), "session:s1 ->open write");
    ASSERT_TRUE (Store::writeSession ("s1", json (R"({"state":"published"})")));
    EXPECT_EQ (lastJournal(), "session:s1 open>published write");

    // An empty id is refused, and so is a meta that is valid JSON but not an object.
    EXPECT_FALSE (Store::writeSession ("", json ("{}")));
    EXPECT_FALSE (Store::writeSession ("s2", json ("[1]")));
}

TEST (AccountStoreSessions, MetaTextsBeyondTheBasicPlaneReadBack)
{
    // JUCE writes U+1F600 as an escaped surrogate pair; reading it back must join the pair.
    useFreshAccount();
    const auto title = juce::String::fromUTF8 ("Smile \xF0\x9F\x98\x80");
    auto meta = json ("{}");
    // The var refers to a shared object, so setting the property through the pointer changes meta
    // itself.
    meta.getDynamicObject()->setProperty ("title", title);
    ASSERT_TRUE (Store::writeSession ("s1", meta));
    EXPECT_EQ (Store::readSessionMeta ("s1")["title"].toString(), title);
}

TEST (AccountStoreSessions, UpdateMetaChangesInOneWriteOrNotAtAll)
{
    useFreshAccount();
    bool called = false;
    // Without a stored session there is nothing to edit, so the callback must not run at all.
    EXPECT_FALSE (Store::updateSessionMeta ("missing", [&] (juce::DynamicObject&) { called = true; return true; }));
    EXPECT_FALSE (called);

    ASSERT_TRUE (Store::writeSession ("s", json (R"({"title":"A"})")));
    // Returning false from the callback discards its edits: the title stays "A" and the stamp
    // stays 1.
    EXPECT_FALSE (Store::updateSessionMeta ("s", [] (juce::DynamicObject& meta) { meta.setProperty ("title", "B"); return false; }));
    EXPECT_EQ (Store::sessionStamp ("s"), 1);
    EXPECT_EQ (Store::readSessionMeta ("s")["title"].toString(), "A");

    // Changes from several threads apply one after the other: none is lost.
    std::vector<std::thread> threads;
    // Each thread counts in its own key, but all keys live in the same meta. If reading and
    // writing back were separate steps, one thread could overwrite another's newer meta and counts
    // would fall short of 10.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([t]
        {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE (Store::updateSessionMeta ("s", [t] (juce::DynamicObject& meta)
                {
                    const auto key = "n" + juce::String (t);
                    // A missing property converts to 0, so the first round stores 1.
                    meta.setProperty (key, static_cast<int> (meta.getProperty (key)) + 1);
                    return true;
                }));
        });
    for (auto& thread : threads)
        thread.join();

    const auto meta = Store::readSessionMeta ("s");
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ (static_cast<int> (meta.getProperty ("n" + juce::String (t), {})), 10);
    // One write created the session and 4 * 10 updates followed; the refused update did not count.
    EXPECT_EQ (Store::sessionStamp ("s"), 41);

    // Stored text that is not an object reads as an empty object.
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return Store::run (db, "UPDATE sessions SET meta='not json' WHERE id='s'", {}); }));
    // Unreadable meta and a missing session are told apart: the first gives an empty object, the
    // second a void value.
    EXPECT_TRUE (Store::readSessionMeta ("s").isObject());
    EXPECT_EQ (Store::readSessionMeta ("s").getDynamicObject()->getProperties().size(), 0);
    EXPECT_TRUE (Store::readSessionMeta ("missing").isVoid());
}

TEST (AccountStoreSessions, DeleteLinksAndLookups)
{
    useFreshAccount();
    // Written before "a", so the sorted id list below cannot come from the order of insertion.
    ASSERT_TRUE (Store::writeSession ("b", json (R"({"state":"built"})")));
    ASSERT_TRUE (Store::writeSession ("a", json ("{}")));
    ASSERT_TRUE (Store::saveProgramSessionId ("b", "claude", "sid-1"));
    ASSERT_TRUE (Store::saveProgramSessionId ("a", "claude", "sid-2"));
    // The old name is put into its column by SQL, since writeSession is given none here.
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return Store::run (db, "UPDATE sessions SET old_name='Old Folder' WHERE id='a'", {}); }));

    EXPECT_EQ (Store::listSessionIds(), juce::StringArray ({ "a", "b" }));
    EXPECT_EQ (Store::listSessions().size(), 2u);
    EXPECT_EQ (Store::findSessionByOldName ("Old Folder"), "a");
    EXPECT_EQ (Store::findSessionByOldName (""), "");

    // A package belongs to one session at a time: the second call moves "pkg" from "a" to "b". The
    // empty package id must leave both sessions alone, so just one row has a package afterwards.
    Store::setSessionPackage ("pkg", "a");
    Store::setSessionPackage ("pkg", "b");
    Store::setSessionPackage ("", "a");
    EXPECT_EQ (Store::findSessionByPackage ("pkg"), "b");
    EXPECT_EQ (column ("SELECT count(*) FROM sessions WHERE package_id IS NOT NULL;"), "1");
    Store::clearSessionPackage ("b");
    EXPECT_EQ (Store::findSessionByPackage ("pkg"), "");

    EXPECT_TRUE (Store::deleteSession ("b"));
    // A second delete finds no row and returns false.
    EXPECT_FALSE (Store::deleteSession ("b"));
    EXPECT_FALSE (Store::hasSession ("b"));
    EXPECT_TRUE (Store::hasSession ("a"));
    // The program session ids of a deleted session go with it, while those of "a" stay.
    EXPECT_EQ (Store::programSessionId ("b", "claude"), "");
    EXPECT_EQ (Store::programSessionId ("a", "claude"), "sid-2");
    // The entry names the state the session had when it was deleted.
    EXPECT_EQ (lastJournal(), "session:b built>- deleted");
}

TEST (AccountStoreJobs, JobsAreKeptWholeAndJournalled)
{
    useFreshAccount();
    // The created value is given as a number here and as text for j1; both sort as 20, ahead of
    // the 30 of j0.
    ASSERT_TRUE (Store::writeJob ("j2", json (R"({"session":"s","state":"uploading","created":20})")));
    ASSERT_TRUE (Store::writeJob ("j1", json (R"({"state":"sent","created":"20"})")));
    ASSERT_TRUE (Store::writeJob ("j0", json (R"({"created":30})")));
    ASSERT_TRUE (Store::writeJob ("j2", json (R"({"session":"s","state":"sent","created":20,"extra":[1,2]})")));
    EXPECT_FALSE (Store::writeJob ("j3", json ("\"text\"")));

    // Fields without a meaning to the store, such as "extra", come back too.
    EXPECT_EQ (Store::readJob ("j2")["extra"].size(), 2);
    EXPECT_TRUE (Store::readJob ("none").isVoid());
    juce::StringArray order;
    for (const auto& job : Store::listJobs())
        order.add (job["state"].toString() + "@" + job["created"].toString());
    EXPECT_EQ (order, juce::StringArray ({ "sent@20", "sent@20", "@30" }));

    // The job without a state, j0, has no entry, and the second write of j2 shows its step from
    // "uploading" to "sent".
    EXPECT_EQ (column ("SELECT group_concat(entity || ' ' || from_state || '>' || to_state, ',') FROM journal;"),
               "job:j2 ->uploading,job:j1 ->sent,job:j2 uploading>sent");

    // Unlike deleteSession, deleting an unknown job returns true and is journalled, with "?" for
    // the state nobody knows.
    EXPECT_TRUE (Store::deleteJob ("none"));
    EXPECT_EQ (lastJournal(), "job:none ?>- forgotten");
}

TEST (AccountStoreJournal, OnlyTheLast500EntriesStayAndLongTextsAreCut)
{
    useFreshAccount();
    ASSERT_TRUE (Store::write ([] (Store::Db& db)
    {
        // 501 entries here and one below make 502. Keeping 500 drops n 1 and 2, so the lowest left
        // is 3.
        for (int i = 1; i <= 501; ++i)
            Store::journal (db, "e" + juce::String (i), "a", "b", "c");
        return Store::journal (db, juce::String::repeatedString ("é", 100), juce::String::repeatedString ("f", 50), "t", "c");
    }));

    EXPECT_EQ (column ("SELECT count(*) || ' ' || min(n) || ' ' || max(n) FROM journal;"), "500 3 502");
    // The entity is cut from 100 to 80 characters and the state from 50 to 40. Since "é" takes two
    // bytes in UTF-8 and length() counts characters, the limit is in characters, not bytes.
    EXPECT_EQ (column ("SELECT length(entity) || ' ' || length(from_state) FROM journal WHERE n=502;"), "80 40");

    // A rolled-back write leaves no entry.
    EXPECT_FALSE (Store::write ([] (Store::Db& db) { Store::journal (db, "gone", "-", "-", "x"); return false; }));
    EXPECT_EQ (column ("SELECT count(*) FROM journal WHERE entity='gone';"), "0");
}

TEST (AccountStoreProgramSessions, KeepsThe800NewestAndRenamesKeys)
{
    useFreshAccount();
    ASSERT_TRUE (Store::write ([] (Store::Db& db)
    {
        // Fills the table to its limit with rising times from 1000 to 1799, which makes k0 the
        // oldest row.
        for (int i = 0; i < 800; ++i)
            Store::run (db, "INSERT INTO program_sessions (key, tool, sid, at) VALUES (?1, 'codex', 'x', ?2)",
                        { "k" + juce::String (i), juce::String (1000 + i) });
        return true;
    }));

    // The 801st row pushes out the one with the smallest time, k0.
    ASSERT_TRUE (Store::saveProgramSessionId ("new", "codex", "sid"));
    EXPECT_EQ (column ("SELECT count(*) FROM program_sessions;"), "800");
    EXPECT_EQ (column ("SELECT count(*) FROM program_sessions WHERE key='k0';"), "0");
    EXPECT_EQ (Store::programSessionId ("new", "codex"), "sid");

    ASSERT_TRUE (Store::saveProgramSessionId ("draft", "claude", "c1"));
    // A row already stands under the target key for the same tool; the rename has to replace it
    // with "c1" instead of failing on the duplicate.
    ASSERT_TRUE (Store::saveProgramSessionId ("session-id", "claude", "stale"));
    EXPECT_TRUE (Store::renameProgramSessions ("draft", "session-id"));
    EXPECT_EQ (Store::programSessionId ("session-id", "claude"), "c1");
    EXPECT_EQ (Store::programSessionId ("draft", "claude"), "");

    // Equal keys keep the rows.
    EXPECT_TRUE (Store::renameProgramSessions ("session-id", "session-id"));
    EXPECT_EQ (Store::programSessionId ("session-id", "claude"), "c1");
}

TEST (AccountStoreModel, SavedWholeAndLoadedOrderedByPublicId)
{
    useFreshAccount();
    // Void means that no model was ever saved, which differs from a saved model without plug-ins.
    EXPECT_TRUE (Store::loadModel().isVoid());
    EXPECT_FALSE (Store::saveModel (json ("[1,2]")));

    // Unusable entries are skipped without refusing the model: the empty id, the 41-character id
    // and the plain text are dropped. Of five entries, "alpha" and "zeta" remain, returned by id
    // and not in the order given.
    ASSERT_TRUE (Store::saveModel (json (R"({"version":3,"plugins":[
        {"publicId":"zeta","origin":"market","stage":"live","type":"effect"},
        {"publicId":""},
        {"publicId":")" + juce::String::repeatedString ("x", 41) + R"("},
        "not an object",
        {"publicId":"alpha","origin":"mine"}]})")));

    const auto model = Store::loadModel();
    EXPECT_EQ (static_cast<int> (model["version"]), 3);
    ASSERT_EQ (model["plugins"].size(), 2);
    EXPECT_EQ (model["plugins"][0]["publicId"].toString(), "alpha");
    EXPECT_EQ (model["plugins"][1]["publicId"].toString(), "zeta");
    EXPECT_EQ (Store::pluginOrigin ("alpha"), "mine");
    EXPECT_EQ (Store::pluginOrigin (""), "");
    EXPECT_EQ (column ("SELECT stage || type FROM plugins WHERE public_id='zeta';"), "liveeffect");

    // A later model replaces it whole.
    ASSERT_TRUE (Store::saveModel (json (R"({"version":4})")));
    // A model without a "plugins" list empties the table, so the origin of "alpha" is gone as
    // well.
    EXPECT_EQ (Store::loadModel()["plugins"].size(), 0);
    EXPECT_EQ (Store::pluginOrigin ("alpha"), "");
}

TEST (AccountStoreModel, ClearAccountDataKeepsDraftsAndBuiltRecords)
{
    useFreshAccount();
    const auto s = juce::String::repeatedString ("9", 64);
    // These calls put a row into each table that the check below counts, so a 0 there proves a
    // removal.
    ASSERT_TRUE (Store::addToLibrary (s, "A.orvek"));
    ASSERT_TRUE (Store::markBuilt (s, "d"));
    ASSERT_TRUE (Store::setReleaseOrigin (s, "market"));
    ASSERT_TRUE (Store::writeSession ("d", json ("{}")));
    ASSERT_TRUE (Store::writeJob ("j", json ("{}")));
    ASSERT_TRUE (Store::saveProgramSessionId ("d", "claude", "x"));
    ASSERT_TRUE (Store::saveModel (json (R"({"plugins":[{"publicId":"p"}]})")));
    ASSERT_TRUE (Store::write ([] (Store::Db& db) { return Store::run (db, "INSERT INTO meta (k, v) VALUES ('imported', '1')", {}); }));
    // Counted first because the writes above have already left entries of their own.
    const auto journalBefore = column ("SELECT count(*) FROM journal;").getIntValue();

    ASSERT_TRUE (Store::clearAccountData());

    // The digits are row counts in the order of the query: plugins, releases, library, jobs and
    // program_sessions are 0, sessions and built are 1. The text after them is the only key left
    // in meta.
    EXPECT_EQ (column ("SELECT (SELECT count(*) FROM plugins) || (SELECT count(*) FROM releases) || (SELECT count(*) FROM library)"
                       " || (SELECT count(*) FROM jobs) || (SELECT count(*) FROM program_sessions) || (SELECT count(*) FROM sessions)"
                       " || (SELECT count(*) FROM built) || (SELECT group_concat(k) FROM meta);"),
               "0000011imported");
    // Clearing keeps the journal and adds a single entry for the whole account, not one for each
    // removed row.
    EXPECT_EQ (column ("SELECT count(*) FROM journal;").getIntValue(), journalBefore + 1);
    EXPECT_EQ (lastJournal(), "account here>removed remove_computer");
    EXPECT_TRUE (Store::loadModel().isVoid());
}
