// Racks and presets kept in step with the account's copy on the local service: the passes after a
// sync answer and after a change here, another computer's changes arriving, both versions kept after
// a conflict, the ten-minute pauses under the test clock, the chain's limits and late answers.
#include "AccountTestKit.h"
#include "Account/AppClock.h"
#include "Foundation/AccountFolders.h"
#include "Foundation/OutsideJson.h"
#include "Stores/PresetStore.h"
#include "Stores/RackStore.h"

#include <cstdio>
#include <cstdlib>
#include <set>

using namespace AccountTestKit;

namespace
{
// ItemSync puts its clock at this fixed value before each test, so a pause passes only when a test
// advances the clock, and no test waits out real minutes.
constexpr juce::int64 t0 = 1'800'000'000'000;
const juce::String plugin = "tone-filter";

juce::var parse (const juce::String& json) { return OutsideJson::parse (json); }

// The name is pasted into the JSON as it is, so it must hold no quote or backslash. Both releases
// are 64 characters long, one letter repeated, and differ so that the two slots can be told apart.
juce::var rackRecord (const juce::String& name)
{
    return parse (R"({"kind":"effect","name":")" + name + R"(","slots":[{"plugin":"plug-one","release":")"
                  + juce::String::repeatedString ("a", 64) + R"("},{"plugin":"plug-two","release":")"
                  + juce::String::repeatedString ("b", 64) + R"("}]})");
}

/** The plug-ins the second computer's presets belong to. */
juce::String presetPlugin (int k) { return "preset-plug-" + juce::String (k); }

// The check is an EXPECT because an ASSERT returns without a value and does not compile in a
// function that returns one. After a failed save the test therefore goes on with whatever id came
// back.
juce::String saveRack (const juce::String& name)
{
    juce::String id;
    EXPECT_EQ (RackStore::save (rackRecord (name), id), "");
    return id;
}

/** Another computer of the account: its own token, straight to the service. */
struct OtherComputer
{
    // Held by reference and not owned, so the service must outlive this object.
    LocalService::Server& service;
    juce::String token;

    // Signs in by the device steps, whose order matters: start hands out two codes, the user code
    // is approved on the service, and only then can poll trade the device code for a token. Both
    // calls pass withToken as false, since the token is still empty until the last line has run.
    explicit OtherComputer (LocalService::Server& s) : service (s)
    {
        const auto started = call ("/api/device/start", R"({"label":"b"})", "POST", {}, false);
        EXPECT_TRUE (service.approve (started["user_code"].toString().toStdString()));
        token = call ("/api/device/poll", "{\"device_code\":\"" + started["device_code"].toString() + "\"}", "POST", {}, false)["token"].toString();
    }

    // Returns the parsed body only. The status is dropped, so a refused call shows up as missing
    // members or in a later check of the service's contents. The text in extra is appended
    // straight after the Authorization line, so each header in it must end with its own line
    // break.
    juce::var call (const std::string& path, const juce::String& body = {}, const char* method = "GET",
                    const juce::String& extra = {}, bool withToken = true)
    {
        const auto headers = (withToken ? "Authorization: Bearer " + token + "\r\n" : juce::String()) + extra;
        const auto result = Net::request (method, service.url (path), headers, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()),
                                          5000, 1 << 22, 0, nullptr);
        return OutsideJson::parse (result.body);
    }

    juce::var racks() { return call ("/api/racks")["racks"]; }

    // Sends the slots back unchanged next to the new name, with the rack's "updated" value as
    // If-Match: a rack read with updated 7 is changed only if the service still holds 7. The
    // caller must therefore pass a rack it has just read.
    juce::var rename (const juce::var& rack, const juce::String& name)
    {
        return call ("/api/racks/" + rack["id"].toString().toStdString(),
                     R"({"name":")" + name + R"(","slots":)" + juce::JSON::toString (rack["slots"], true) + "}", "PATCH",
                     "If-Match: " + rack["updated"].toString() + "\r\n")["rack"];
    }
};

// Fixture for this computer's side. Tests change the stores directly, start a pass with syncOnce
// or with syncRacksNow and syncPresetsNow, wait until nothing is in flight, and then compare the
// local files with what the service holds.
class ItemSync : public ServiceTest
{
protected:
    void SetUp() override
    {
        // The clock and the hand-driven tick come before the base fixture's set-up, so anything
        // started there already runs under them and no sync begins by itself.
        AppClock::setForTests (t0);
        AppCore::tickByHandForTests (true);
        AccountFolders::clearSealedAfterRename();
        ServiceTest::SetUp();
        signIn();
        // Read after signIn because it belongs to the signed-in account. The tests pass it to
        // isSynced to ask whether an item is linked to that account.
        key = AppCore::accountKey();
        // Every test signs in to the same account: its files start empty.
        RackStore::racksFile().deleteFile();
        Account::folder().getChildFile ("Presets").deleteRecursively();
    }

    void TearDown() override
    {
        // The base goes first, so that whatever it still has to stop does not see the clock jump
        // or the tick start up again.
        ServiceTest::TearDown();
        AppClock::setForTests (0);
        AppCore::tickByHandForTests (false);
    }

    /** A sync pass and every racks and presets request it starts. */
    void syncOnce()
    {
        // The request is made before the tick because the tick is what acts on it; with ticking by
        // hand, nothing else would call timerCallback.
        core->requestSync (0);
        core->timerCallback();
        // Both flags are needed. The sync answer starts the racks and presets passes, so waiting
        // for the first flag alone could return while items are still being sent.
        EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight() && ! core->isItemSyncInFlight(); }, 30000));
    }

    // For passes started directly, which do not go through a sync answer. The time is an upper
    // limit and not a delay.
    void settle (int ms = 30000) { EXPECT_TRUE (waitFor ([&] { return ! core->isItemSyncInFlight(); }, ms)); }

    // The count runs from the start of the test and is not reset between steps, so later
    // expectations are totals. The method tells creations from changes and list requests under the
    // same prefix.
    size_t count (const std::string& method, const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& seen : service.requestsUnder (prefix))
            n += seen.method == method ? 1u : 0u;
        return n;
    }

    // The service's own view. It includes racks marked as removed, so a size taken here also
    // counts those.
    juce::var serviceRacks() { return service.items ("racks", service.person().id); }

    juce::var localRacks() { return RackStore::listOfKind ("effect"); }

    /** The arguments of the otherComputer role for a second computer of the account (its own HOME
        and token) followed by the steps. */
    std::function<std::vector<std::string> (std::vector<std::string>)> secondComputer()
    {
        // The folder and token are made once, outside the returned function. Every process started
        // from one secondComputer() call is thus the same computer started again, with its files
        // kept, while a new call gives a new computer.
        const auto home = TestSupport::makeTempDir ("computer-b").getFullPathName().toStdString();
        const auto token = OtherComputer (service).token.toStdString();
        const auto person = service.person();
        const auto base = service.baseUrl();
        return [=] (std::vector<std::string> steps) {
            // These five values must keep the order in which the otherComputer role reads its
            // argv; the steps follow from index 5.
            std::vector<std::string> args { home, base, token, person.id, person.handle };
            args.insert (args.end(), steps.begin(), steps.end());
            return args;
        };
    }

    juce::String key;
};
}

// A second computer of the account: its own HOME (argv 0), signed in to the service (argv 1) with its
// own token (argv 2) as the account (argv 3, 4); then each further argument is one step: "sync" (a
// sync answer and the passes it starts), "rename:<name>" (the first rack, then its pass), "print"
// (one line: the racks' names and whether each is saved to the account, as JSON), "save:<n>" (n new
// racks, then the line "saved"), "presets:<n>" (n new presets over four plug-ins, then "saved"),
// "printPresets" (as "print", for those presets).
ORVEK_TEST_ROLE (otherComputer)
{
    ::setenv ("HOME", argv.at (0).c_str(), 1);
    const juce::String base (argv.at (1));
    // The sign-in is put together by hand from the account, its folder, the service address and
    // the token the parent process obtained, so the child makes no device requests of its own.
    Account::setResident (juce::String (argv.at (3)), Account::signedIn);
    Account::folder().createDirectory();
    writeSetting ("marketplace", base);
    Account::Auth auth;
    auth.token = juce::String (argv.at (2));
    auth.handle = juce::String (argv.at (4));
    auth.accountId = juce::String (argv.at (3));
    // Each failure has its own exit code: 2 for the sign-in file, 3 for a pass that did not end in
    // time, 4 for a rename and 5 for a preset save. The parent expects 0.
    if (Account::writeAuth (base, auth).isNotEmpty())
        return 2;
    // Set before the core is created, so that it sends nothing between the steps.
    AppCore::tickByHandForTests (true);
    auto core = AppCore::shared();
    const auto settle = [&core] {
        return TestSupport::pumpUntil ([&core] { return ! core->isSyncInFlight() && ! core->isItemSyncInFlight(); }, 60000);
    };
    // Steps run in the order given, each finished before the next starts. A word that matches no
    // step is passed over without an error.
    for (size_t i = 5; i < argv.size(); ++i)
    {
        const juce::String step (argv[i]);
        if (step == "sync")
        {
            core->requestSync (0);
            core->timerCallback();
            if (! settle())
                return 3;
        }
        else if (step.startsWith ("rename:"))
        {
            // Needs a rack to be there already, which is why the test puts a "sync" step before
            // it. Only the text after the first colon is the name, so a name may contain further
            // colons.
            const auto first = RackStore::listOfKind ("effect")[0]["id"].toString();
            if (RackStore::rename (first, step.fromFirstOccurrenceOf (":", false, false)).isNotEmpty())
                return 4;
            core->syncRacksNow();
            if (! settle())
                return 3;
        }
        else if (step.startsWith ("save:"))
        {
            for (int n = 0; n < step.fromFirstOccurrenceOf (":", false, false).getIntValue(); ++n)
                saveRack ("B" + juce::String (n));
            std::printf ("saved\n");
            // Output to a pipe is buffered, so without the flush the parent would wait for "saved"
            // until this process ended, and could not kill it in the middle of the sync that
            // follows.
            std::fflush (stdout);
        }
        else if (step.startsWith ("presets:"))
        {
            for (int n = 0; n < step.fromFirstOccurrenceOf (":", false, false).getIntValue(); ++n)
            {
                juce::String id;
                // Spreads the presets evenly and gives each its own name and value: n = 5 becomes
                // "P5" of preset-plug-1 with the value 0.025. With 200 presets the largest value
                // is 199 / 200.0 = 0.995.
                if (PresetStore::save (presetPlugin (n % 4), id, "P" + juce::String (n), parse ("{\"0\":" + juce::String (n / 200.0) + "}")).isNotEmpty())
                    return 5;
            }
            std::printf ("saved\n");
            std::fflush (stdout);
        }
        else if (step == "printPresets")
        {
            juce::Array<juce::var> seen;
            // Presets are read one plug-in at a time, so this loop must cover the same four
            // plug-ins that the "presets:" step fills.
            for (int k = 0; k < 4; ++k)
                for (const auto& r : PresetStore::records (presetPlugin (k)))
                    seen.add (juce::JSON::parse ("{\"name\":" + juce::JSON::toString (r["name"]) + ",\"synced\":"
                                                 + (RackStore::isSynced (r, AppCore::accountKey()) ? "true" : "false") + "}"));
            std::printf ("%s\n", juce::JSON::toString (juce::var (seen), true).toRawUTF8());
            std::fflush (stdout);
        }
        else if (step == "print")
        {
            juce::Array<juce::var> seen;
            // Kept in a variable because getArray points into it; looping over the array of a
            // temporary would leave that pointer without its owner.
            const auto racks = RackStore::listOfKind ("effect");
            for (const auto& r : *racks.getArray())
                seen.add (juce::JSON::parse ("{\"name\":" + juce::JSON::toString (r["name"]) + ",\"synced\":"
                                             + (RackStore::isSynced (r, AppCore::accountKey()) ? "true" : "false") + "}"));
            // The whole list goes on one line, since the parent parses the result of a single
            // readLine.
            std::printf ("%s\n", juce::JSON::toString (juce::var (seen), true).toRawUTF8());
            std::fflush (stdout);
        }
    }
    // The core is let go before the tick is set back, so it cannot start a sync by itself on the
    // way out.
    core.reset();
    AppCore::tickByHandForTests (false);
    return 0;
}

TEST_F (ItemSync, TwoComputersOfOneAccountSeeEachOthersRacks)
{
    const auto argsOf = secondComputer();
    const auto runB = [&] (std::vector<std::string> steps) {
        auto child = TestSupport::spawnRole ("otherComputer", argsOf (steps));
        std::string printed;
        // An empty line is taken as the end of the output. Lines are joined without breaks, and a
        // run that prints nothing gives an empty string.
        for (auto line = child.readLine(); ! line.empty(); line = child.readLine())
            printed += line;
        EXPECT_EQ (child.wait(), 0);
        return printed;
    };

    const auto mine = saveRack ("Made on A");
    syncOnce();
    // Compared as text, so the expected string has the spaces that JUCE writes after colons and
    // commas.
    EXPECT_EQ (runB ({ "sync", "print" }), R"([{"name": "Made on A", "synced": true}])");

    runB ({ "sync", "rename:Renamed on B" });
    syncOnce();
    EXPECT_EQ (RackStore::get (mine)["name"].toString(), "Renamed on B");

    ASSERT_EQ (RackStore::remove (mine), "");
    core->syncRacksNow();
    settle();
    EXPECT_EQ (runB ({ "sync", "print" }), "[]");
    // The service keeps the entry and marks it, which is why index 0 still finds the rack after
    // the other computer has dropped it.
    EXPECT_TRUE ((bool) serviceRacks()[0]["removed"]);
}

// 50 racks and 200 presets sent while each POST takes 100 ms; the sending process is killed
// mid-chain. Restarted, it reads its files, and its passes (a chain ends after 120 answers) leave
// each once on the service and every one linked.
TEST_F (ItemSync, AChainKilledHalfwayEndsWithEachRackAndPresetOnceOnTheService)
{
    struct Case { const char* feature; const char* save; size_t made, killedAfter; std::vector<std::string> restart; };
    // Racks need one sync after the restart: at most about 30 of 50 are left, fewer than the 120
    // of one chain. For presets up to about 160 of 200 are left, so the first sync sends 120 and
    // the second the rest.
    for (const auto& c : { Case { "racks", "save:50", 50, 20, { "sync", "print" } },
                           Case { "presets", "presets:200", 200, 40, { "sync", "sync", "printPresets" } } })
    {
        SCOPED_TRACE (c.feature);
        const auto argsOf = secondComputer();
        const auto path = std::string ("/api/") + c.feature;
        const auto before = count ("POST", path);

        // At 100 ms a request, 50 racks need about five seconds, which leaves ample time to kill
        // the process after the twentieth.
        service.delayItems (100);
        auto first = TestSupport::spawnRole ("otherComputer", argsOf ({ c.save, "sync" }));
        // "saved" means all items are in the files before the kill, so the restarted process has
        // the full number to account for.
        ASSERT_EQ (first.readLine(), "saved");
        EXPECT_TRUE (waitFor ([&] { return count ("POST", path) >= before + c.killedAfter; }, 30000));
        first.kill();
        first.wait();
        // Shows that the kill really came mid-chain. Had all of them been sent already, the
        // restart would have had nothing to prove.
        EXPECT_LT (count ("POST", path), before + c.made);

        service.delayItems (0);
        auto again = TestSupport::spawnRole ("otherComputer", argsOf (c.restart));
        const auto printed = juce::JSON::parse (juce::String (again.readLine()));
        EXPECT_EQ (again.wait(), 0);
        // Must be an ASSERT: output that did not parse has size 0, and getArray below would then
        // give a null pointer.
        ASSERT_EQ (printed.size(), (int) c.made);
        for (const auto& r : *printed.getArray())
            EXPECT_TRUE ((bool) r["synced"]) << r["name"].toString();
        std::set<juce::String> names;
        const auto kept = service.items (c.feature, service.person().id);
        // Every item was saved under its own number, so a name that turns up twice is one item
        // created twice, as could happen when the kill fell between a create and the writing of
        // its answer.
        for (const auto& r : *kept.getArray())
            EXPECT_TRUE (names.insert (r["name"].toString()).second) << "twice: " << r["name"].toString();
        EXPECT_EQ (names.size(), c.made);
    }
}

// The standalone program and a plug-in host on one computer: both passes run at once.
TEST_F (ItemSync, TwoProcessesOnOneComputerCreateEachRackOnce)
{
    const auto argsOf = secondComputer();
    // The racks are saved by a process that ends before the other two start. Both then find the
    // same 12 unsent racks, because argsOf gives them one HOME.
    auto saver = TestSupport::spawnRole ("otherComputer", argsOf ({ "save:12" }));
    ASSERT_EQ (saver.readLine(), "saved");
    EXPECT_EQ (saver.wait(), 0);

    // A small delay stretches both passes so that they overlap.
    service.delayItems (20);
    auto program = TestSupport::spawnRole ("otherComputer", argsOf ({ "sync" }));
    auto host = TestSupport::spawnRole ("otherComputer", argsOf ({ "sync" }));
    EXPECT_EQ (program.wait(), 0);
    EXPECT_EQ (host.wait(), 0);

    auto check = TestSupport::spawnRole ("otherComputer", argsOf ({ "sync", "print" }));
    const auto printed = juce::JSON::parse (juce::String (check.readLine()));
    EXPECT_EQ (check.wait(), 0);
    ASSERT_EQ (printed.size(), 12);
    for (const auto& r : *printed.getArray())
        EXPECT_TRUE ((bool) r["synced"]) << r["name"].toString();
    // The size counts duplicates too: two processes creating each rack for themselves would give
    // 24.
    EXPECT_EQ (serviceRacks().size(), 12);
}

TEST_F (ItemSync, RacksFollowTheAccountBothWays)
{
    const auto mine = saveRack ("From A");
    juce::String presetId;
    ASSERT_EQ (PresetStore::save (plugin, presetId, "Warm", parse (R"({"0":0.5})")), "");

    syncOnce();
    EXPECT_EQ (core->model()["racksSync"], juce::var (1));
    ASSERT_EQ (serviceRacks().size(), 1);
    EXPECT_EQ (serviceRacks()[0]["name"].toString(), "From A");
    EXPECT_TRUE (RackStore::isSynced (RackStore::get (mine), key));
    EXPECT_TRUE (RackStore::isSynced (PresetStore::get (plugin, presetId), key));
    EXPECT_EQ (service.items ("presets", service.person().id).size(), 1);
    // The create carries the rack's local id as its Idempotency-Key. A create sent again for the
    // same rack thus has the same key, which lets the service recognise the repeat.
    EXPECT_EQ (service.last ("/api/racks").header ("Idempotency-Key"), mine.toStdString());

    // Another computer adds one and renames ours: both arrive with the next sync answer.
    OtherComputer b (service);
    b.call ("/api/racks", R"({"name":"From B","kind":"effect","slots":)" + juce::JSON::toString (serviceRacks()[0]["slots"], true) + "}", "POST");
    // Index 0 is the rack made here, as it was created first; the one just added is at index 1,
    // where it is read again further down.
    b.rename (b.racks()[0], "Renamed on B");
    syncOnce();
    EXPECT_EQ (RackStore::get (mine)["name"].toString(), "Renamed on B");
    ASSERT_EQ (localRacks().size(), 2);

    // Renamed here: the service follows at once; removed here: gone there too.
    const auto base = RackStore::get (mine)["base"].toString().toStdString();
    ASSERT_EQ (RackStore::rename (mine, "Renamed on A"), "");
    core->syncRacksNow();
    settle();
    EXPECT_EQ (b.racks()[0]["name"].toString(), "Renamed on A");
    EXPECT_EQ (service.last ("/api/racks/" + RackStore::get (mine)["remote"].toString().toStdString()).header ("If-Match"), base);
    const auto remote = RackStore::get (mine)["remote"].toString();
    ASSERT_EQ (RackStore::remove (mine), "");
    core->syncRacksNow();
    settle();
    EXPECT_TRUE ((bool) b.racks()[0]["removed"]);
    // No removal is left waiting once the service has answered the deletion.
    EXPECT_EQ (RackStore::load().gone.size(), 0);

    // Removed on the other computer: gone here after the next sync answer.
    const auto fromB = b.racks()[1];
    b.call ("/api/racks/" + fromB["id"].toString().toStdString(), {}, "DELETE", "If-Match: " + fromB["updated"].toString() + "\r\n");
    syncOnce();
    EXPECT_EQ (localRacks().size(), 0);
    EXPECT_NE (remote, "");
}

TEST_F (ItemSync, BothVersionsAreKeptAfterRenamesWhileTheServiceWasAway)
{
    const auto mine = saveRack ("Shared");
    juce::String presetId;
    ASSERT_EQ (PresetStore::save (plugin, presetId, "Pad", parse (R"({"0":0.25})")), "");
    // Gives both computers a common starting version, without which the renames below would not be
    // a conflict.
    syncOnce();
    OtherComputer b (service);

    // Both rename while this computer cannot reach the service (it sends nothing until asked).
    ASSERT_EQ (RackStore::rename (mine, "Name A"), "");
    ASSERT_EQ (PresetStore::rename (plugin, presetId, "Pad A"), "");
    b.rename (b.racks()[0], "Name B");
    const auto preset = b.call ("/api/presets")["presets"][0];
    b.call ("/api/presets/" + preset["id"].toString().toStdString(), R"({"name":"Pad B","values":{"0":0.25}})", "PATCH",
            "If-Match: " + preset["updated"].toString() + "\r\n");

    // The requests are based on versions that the service has since replaced. The outcome checked
    // below is that this computer's name stays and the other version becomes a second item: "Name
    // A" next to "Name B (other computer)", on the service as well as here.
    core->syncRacksNow();
    core->syncPresetsNow();
    settle();

    juce::StringArray names;
    const auto onService = serviceRacks();
    for (const auto& r : *onService.getArray())
        if (! (bool) r["removed"])
            names.add (r["name"].toString());
    // Sorted so that the check does not depend on which version was stored first.
    names.sort (false);
    EXPECT_EQ (names.joinIntoString ("|"), "Name A|Name B (other computer)");
    EXPECT_EQ (localRacks().size(), 2);
    const auto here = localRacks();
    for (const auto& r : *here.getArray())
        EXPECT_TRUE (RackStore::isSynced (r, key)) << r["name"].toString();

    juce::StringArray presetNames;
    const auto presetsOnService = service.items ("presets", service.person().id);
    for (const auto& p : *presetsOnService.getArray())
        presetNames.add (p["name"].toString());
    presetNames.sort (false);
    EXPECT_EQ (presetNames.joinIntoString ("|"), "Pad A|Pad B (other computer)");
}

TEST_F (ItemSync, AServiceWithoutRacksIsAskedAgainAfterTenMinutes)
{
    service.refuseFeature ("racks", 404);
    saveRack ("Waiting");
    syncOnce();
    // The two features keep separate states: racks are paused at 0 while presets work on at 1.
    EXPECT_EQ (core->model()["racksSync"], juce::var (0));
    EXPECT_EQ (core->model()["presetsSync"], juce::var (1));
    core->syncRacksNow();
    settle();
    EXPECT_EQ (service.requestsUnder ("/api/racks").size(), 0u);

    service.refuseFeature ("racks", 0);
    // One millisecond short of the pause nothing may be sent; the single millisecond added below
    // reaches pauseMs exactly, and there the pause is over.
    AppClock::advanceForTests (::RackPresetSync::pauseMs - 1);
    core->syncRacksNow();
    settle();
    EXPECT_EQ (service.requestsUnder ("/api/racks").size(), 0u);
    AppClock::advanceForTests (1);
    core->syncRacksNow();
    settle();
    // One pass does both jobs, fetching the list and sending the rack that waited.
    EXPECT_EQ (count ("GET", "/api/racks"), 1u);
    EXPECT_EQ (count ("POST", "/api/racks"), 1u);
    EXPECT_EQ (core->model()["racksSync"], juce::var (1));

    // A create answered 404 pauses again.
    service.answer ("POST", "/api/racks", 404, "{}");
    saveRack ("Another");
    core->syncRacksNow();
    settle();
    EXPECT_EQ (core->racksSyncState(), 0);
}

TEST_F (ItemSync, ARefusedCreateWaitsWhileOthersGoAndAServerErrorEndsTheChain)
{
    syncOnce();
    saveRack ("First");
    const auto held = saveRack ("Held");
    saveRack ("Third");
    int made = 0;
    // Answers creates in place of the service: "Held" gets 409 and the others are accepted. The
    // first accepted rack gets the id "made0001" and updated 11, the second "made0002" and 12. The
    // handler writes to a local counter, so the test reads it only after settle.
    service.on ("POST", "/api/racks", [&made] (const httplib::Request& req, httplib::Response& res) {
        const auto body = OutsideJson::parse (juce::String (req.body));
        if (body["name"].toString() == "Held")
        {
            res.status = 409;
            res.set_content ("{}", "application/json");
            return;
        }
        auto rack = body.clone();
        rack.getDynamicObject()->setProperty ("id", "made" + juce::String (++made).paddedLeft ('0', 4));
        rack.getDynamicObject()->setProperty ("updated", 10 + made);
        res.status = 201;
        auto* o = new juce::DynamicObject();
        o->setProperty ("rack", rack);
        res.set_content (juce::JSON::toString (juce::var (o), true).toStdString(), "application/json");
    });
    core->syncRacksNow();
    settle();
    EXPECT_EQ (made, 2);
    // Three requests and two racks made: the 409 for "Held" did not keep "Third" from being sent.
    EXPECT_EQ (count ("POST", "/api/racks"), 3u);
    EXPECT_FALSE (RackStore::get (held).hasProperty ("remote"));

    // Held for ten minutes, then sent again.
    core->syncRacksNow();
    settle();
    EXPECT_EQ (count ("POST", "/api/racks"), 3u);
    // Two racks are now due, "Held" after its pause and the new "Fourth". The 500 to whichever
    // goes first must leave the other unsent, so the count rises from 3 to 4 only.
    AppClock::advanceForTests (::RackPresetSync::pauseMs);
    service.answer ("POST", "/api/racks", 500, "{}");
    saveRack ("Fourth");
    core->syncRacksNow();
    settle();
    EXPECT_EQ (count ("POST", "/api/racks"), 4u);  // the 500 ended the chain after one

    // Takes the scripted answer away so the service handles creates itself again. The two racks
    // still waiting bring the count from 4 to 6.
    service.on ("POST", "/api/racks", nullptr);
    syncOnce();
    EXPECT_EQ (count ("POST", "/api/racks"), 6u);
    EXPECT_TRUE (RackStore::isSynced (RackStore::get (held), key));
}

TEST_F (ItemSync, AChainStopsAfter120AnswersAndTheNextSyncGoesOn)
{
    syncOnce();
    juce::StringArray racks;
    const auto slots = juce::JSON::toString (rackRecord ("x")["slots"], true);
    for (int i = 0; i < 150; ++i)
        racks.add (R"({"id":"r)" + juce::String (i).paddedLeft ('0', 10) + R"(","kind":"effect","name":"R)" + juce::String (i)
                   + R"(","created":1,"updated":)" + juce::String (i + 1) + R"(,"slots":)" + slots + "}");
    // The file is written in one go instead of through 150 saves. None of the entries has a
    // "remote" member, so each counts as not yet sent.
    ASSERT_TRUE (RackStore::racksFile().replaceWithText (R"({"v":1,"racks":[)" + racks.joinIntoString (",") + "]}"));

    core->syncRacksNow();
    settle (180000);
    EXPECT_EQ (count ("POST", "/api/racks"), 120u);
    // The steps of syncOnce are written out because 30 more creates get the longer limit. They
    // bring the total from 120 to 150.
    core->requestSync (0);
    core->timerCallback();
    EXPECT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }));
    settle (180000);
    EXPECT_EQ (count ("POST", "/api/racks"), 150u);
    EXPECT_EQ (serviceRacks().size(), 150);
    EXPECT_EQ (RackStore::pendingRequests (key).size(), 0);
}

TEST_F (ItemSync, LateAnswersAndADeletionDuringItsUpload)
{
    syncOnce();
    service.delayItems (300);

    // A preset removed while its create is under way: its service copy is deleted next.
    juce::String presetId;
    ASSERT_EQ (PresetStore::save (plugin, presetId, "Brief", parse (R"({"0":0.5})")), "");
    core->syncPresetsNow();
    // Confirms that the create is still under way when the preset is removed; the 300 ms delay
    // makes room for that. Otherwise the test would check an ordinary removal.
    ASSERT_TRUE (core->isItemSyncInFlight());
    ASSERT_EQ (PresetStore::remove (plugin, presetId), "");
    settle();
    const auto kept = service.items ("presets", service.person().id);
    // One entry marked as removed shows that the create went through and the deletion followed it,
    // and that the preset was not sent a second time.
    ASSERT_EQ (kept.size(), 1);
    EXPECT_TRUE ((bool) kept[0]["removed"]);

    // An answer that arrives after the sign-out changes nothing here.
    const auto id = saveRack ("Late");
    core->syncRacksNow();
    ASSERT_TRUE (core->isItemSyncInFlight());
    // Taken after the save but before the answer, so any link written by the late answer would
    // show as a difference in the text.
    const auto before = RackStore::racksFile().loadFileAsString();
    Account::folder().getChildFile ("auth.json").deleteFile();
    core->recheckAccount();
    settle();
    EXPECT_EQ (RackStore::racksFile().loadFileAsString(), before);
    EXPECT_FALSE (RackStore::get (id).hasProperty ("remote"));
}

// One computer signs out of one account and into another on the same service, then back.
TEST_F (ItemSync, AnotherAccountNeverSeesOrSendsTheFirstOnesRacks)
{
    const auto first = service.person();
    const auto mine = saveRack ("Of X");
    syncOnce();
    ASSERT_EQ (service.items ("racks", first.id).size(), 1);

    signOutHere();
    core->recheckAccount();
    const LocalService::Person other { "0b7e3c1a-2d4f-4a6b-8c9d-0e1f2a3b4c5d", "other", "Other Person" };
    // The service must be switched to the other person before signIn, which signs in as whoever
    // the service has at that moment.
    service.joinAs (other);
    signIn();
    ASSERT_EQ (Account::currentId(), juce::String (other.id));
    saveRack ("Of Y");
    syncOnce();
    EXPECT_EQ (service.items ("racks", other.id).size(), 1);
    EXPECT_EQ (service.items ("racks", other.id)[0]["name"].toString(), "Of Y");
    ASSERT_EQ (service.items ("racks", first.id).size(), 1);
    // The first account's racks are missing from the second one's files, and that must not be read
    // as a removal.
    EXPECT_FALSE ((bool) service.items ("racks", first.id)[0]["removed"]);

    signOutHere();
    core->recheckAccount();
    service.joinAs (first);
    signIn();
    ASSERT_EQ (Account::currentId(), juce::String (first.id));
    // Finding the rack under its old id shows that the first account's files outlived the other
    // sign-in. The change made here then reaches the existing service copy.
    ASSERT_EQ (RackStore::rename (mine, "Of X again"), "");
    syncOnce();
    EXPECT_EQ (service.items ("racks", first.id)[0]["name"].toString(), "Of X again");
    EXPECT_TRUE (RackStore::isSynced (RackStore::get (mine), AppCore::accountKey()));
    EXPECT_EQ (service.items ("racks", other.id).size(), 1);
}
