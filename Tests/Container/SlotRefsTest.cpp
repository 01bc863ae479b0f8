/*
 * Restores container states whose slot names a plug-in by sha instead of carrying it, or carries
 * an account's own draft, and checks where the plug-in is then taken from. The helpers make a real
 * state, swap in chosen attributes and hand it to a fresh container. A slot that can't be filled
 * at once is held: it reports a code and words, and its attributes are written back on saving.
 * Tests that expect a fetch pump the message loop until the plug-in arrives, then count requests
 * at a local service. Account, settings and trusted keys are shared by the process, so Person sets
 * them and puts them back.
 */
#include "ContainerTestKit.h"
#include "Container/ContainerState.h"
#include "Container/LocalLibrary.h"
#include "LocalService/ReleaseRoutes.h"
#include "Account/Takedowns.h"
#include "Foundation/Account.h"
#include "Foundation/Crypto.h"
#include "Account/AppCore.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/Settings.h"
#include "Foundation/SignIn.h"
#include "Drafts/Sessions.h"
#include "Stores/RackStore.h"
#include "Stores/StoreLibrary.h"

#include <atomic>
#include <thread>

using namespace ContainerTestKit;

namespace
{
    // Gives a fresh id on each call, in the dashed lower-case form used for accounts here. The
    // form matters: loadRequestFromRefs drops an account that isn't shaped like an id, such as
    // "not-an-account".
    juce::String newAccountId() { return juce::Uuid().toDashedString().toLowerCase(); }

    /** A resident account, signed in to the local service (whose release key is trusted) when asked. */
    struct Person
    {
        // The order counts: the sign-in takes Account::currentId() from the resident account set
        // first, and is stored for the marketplace address that was just pointed at the local
        // service. Without signIn the account is still resident, but no sign-in is written for it.
        explicit Person (bool signIn)
        {
            Account::setResident (newAccountId(), Account::signedIn);
            writeSetting ("marketplace", juce::String (service.baseUrl()));
            releases.trust();
            releases.serveOn (service, false);
            if (signIn)
            {
                Account::Auth auth;
                auth.token = "orvek_tokenOfTheTest-1";
                auth.accountId = Account::currentId();
                EXPECT_EQ (Account::writeAuth (marketplaceBase(), auth), "");
            }
        }
        // Runs while service and releases still exist, since members are destroyed after this
        // body. Stalled answers are let go first, then the process-wide keys, setting and account
        // are put back so that the next test starts from a signed-out state.
        ~Person()
        {
            service.releaseStalls();
            SignedStatements::useTrustedKeys ({});
            writeSetting ("marketplace", "");
            Account::setResident ({}, Account::signedOut);
        }

        // Counts requests whose path is exactly "/p/" plus the sha. Whatever else the container
        // asks of the service doesn't count, so a test can expect 1 or 0 here without knowing the
        // other traffic.
        size_t fetchesOf (const juce::String& sha) const
        {
            size_t n = 0;
            for (const auto& seen : service.requests())
                n += seen.path == "/p/" + sha.toStdString() ? 1u : 0u;
            return n;
        }

        // Declared before releases, so it is built first and destroyed last; releases puts its
        // answers on this server.
        LocalService::Server service;
        LocalService::Releases releases;
    };

    /** A container state whose slot 0 carries the given reference attributes, and p1 = 0.3. */
    juce::MemoryBlock stateWithRefs (const juce::StringPairArray& refs)
    {
        // Starts from a state the container wrote itself, so everything apart from the reference
        // attributes has the form that setStateInformation expects.
        ContainerProcessor source (false, false);
        hostParam (source, 0, 0).setValueNotifyingHost (0.3f);
        juce::MemoryBlock bytes;
        source.getStateInformation (bytes);
        auto xml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
        // The source container's own plug-in attributes must go first. Left in, they would mix
        // with the given ones: a test for a bare reference could then find an embedded package and
        // load that instead.
        for (const auto* name : stateRefAttributes)
            xml->removeAttribute (name);
        for (const auto& key : refs.getAllKeys())
            xml->setAttribute (key, refs[key]);
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary (*xml, out);
        return out;
    }

    juce::StringPairArray reference (const juce::String& sha, const juce::String& name, const juce::String& plugin,
                                     const juce::String& account)
    {
        // packageId and packageVersion are the same for all references made here, whatever package
        // the sha belongs to. The tests still expect the plug-in with that sha, so the sha is what
        // identifies it.
        juce::StringPairArray refs;
        refs.set ("packageRef", "1");
        refs.set ("packageSha", sha);
        refs.set ("packageName", name);
        refs.set ("packageVersion", "1.0.0");
        refs.set ("packageId", "test.far");
        refs.set ("packagePlugin", plugin);
        refs.set ("slotV", "2");
        // An empty account leaves the attribute out altogether, which gives a reference that says
        // nothing about its owner.
        if (account.isNotEmpty())
            refs.set ("acct", account);
        return refs;
    }

    void restore (ContainerProcessor& p, const juce::MemoryBlock& state) { p.setStateInformation (state.getData(), (int) state.getSize()); }

    std::unique_ptr<juce::XmlElement> savedXml (ContainerProcessor& p)
    {
        // Goes through getStateInformation, as a host does when it saves, so the tests see what a
        // project file would receive for a held slot.
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }
}

TEST (SlotRefs, AHiddenLibraryPackageLoadsAndIsMarkedUsed)
{
    // Not signed in, so the package has to come from the library on disk. Hiding an entry must not
    // stop projects that already use it.
    Person person (false);
    const auto bytes = effectVariant ("test.hidden");
    const auto sha = shaOf (bytes);
    ASSERT_TRUE (addPackageToLibrary (bytes, "Hidden", sha));
    ASSERT_TRUE (Store::setLibraryHidden (sha, true));

    ContainerProcessor p (false, false);
    const auto state = stateWithRefs (reference (sha, "Hidden", {}, Account::currentId()));
    restore (p, state);
    ASSERT_NE (p.slotPlugin (0), nullptr);
    EXPECT_EQ (p.slotPlugin (0)->sha, sha);
    EXPECT_EQ (p.errorText(), "");
    EXPECT_EQ (ContainerProbe::account (p, 0), Account::currentId());
    // A restore by reference also stamps the library entry: usedAt has to be above 0 for this sha.
    // Other entries are passed over.
    bool touched = false;
    for (const auto& entry : Store::listLibrary())
        touched = touched || (entry.sha == sha && entry.usedAt > 0);
    EXPECT_TRUE (touched);

    // The same reference again leaves the running plug-in alone.
    finishFades (p);
    // The fades were finished just before, so a pending runtime seen after this second restore
    // could only come from the restore itself. None may appear, because the slot already runs the
    // sha that is asked for.
    restore (p, state);
    EXPECT_EQ (p.pendingRuntime (0), nullptr);
    EXPECT_EQ (p.slotPlugin (0)->sha, sha);
}

TEST (SlotRefs, AReferenceFoundInASessionProjectLoadsFromThere)
{
    Person person (false);
    const auto bytes = effectVariant ("test.session-ref");
    const auto sha = shaOf (bytes);
    // The package is never added to the library. It lies in the version folder v2 of a session,
    // not at the session's top, so the search for the sha has to reach into version folders.
    const auto session = Sessions::createNew ("effect");
    ASSERT_TRUE (Sessions::isSessionFolder (session));
    ASSERT_TRUE (session.getChildFile ("v2").createDirectory());
    ASSERT_TRUE (session.getChildFile ("v2/build.orvek").replaceWithData (bytes.getData(), bytes.getSize()));

    ContainerProcessor p (false, false);
    restore (p, stateWithRefs (reference (sha, "Session Filter", {}, Account::currentId())));
    ASSERT_NE (p.slotPlugin (0), nullptr);
    EXPECT_EQ (p.slotPlugin (0)->sha, sha);
    EXPECT_FALSE (p.activeSlotMissing().has_value());
    EXPECT_EQ (p.errorText(), "");
}

TEST (SlotRefs, AMissingReleaseIsFetchedOnceAndKeepsTheProjectValues)
{
    Person person (true);
    const auto bytes = effectVariant ("test.far");
    const auto sha = person.releases.add ("far-plugin", bytes);

    ContainerProcessor p (false, false);
    // The restore returns before the release has come. The slot is therefore held first, with the
    // code "no_store" and words naming the plug-in, and filled later while the message loop is
    // pumped.
    restore (p, stateWithRefs (reference (sha, "Far Filter", "far-plugin", Account::currentId())));
    EXPECT_EQ (p.errorText(), "missing plugin: Far Filter. Get it from the marketplace.");
    ASSERT_TRUE (p.activeSlotMissing().has_value());
    EXPECT_EQ (p.activeSlotMissing()->code, "no_store");
    EXPECT_TRUE (p.slotUnavailable (0));

    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return p.slotPlugin (0) != nullptr && p.slotPlugin (0)->sha == sha; }, 60000));
    // One restore may cost one download. A second request would mean that the held slot asked
    // again while the first fetch was still running.
    EXPECT_EQ (person.fetchesOf (sha), 1u);
    EXPECT_FALSE (p.slotUnavailable (0));
    EXPECT_TRUE (Store::isInLibrary (sha));
    // The value is read after a timer pass, the end of the fades and one more timer pass, so the
    // new plug-in has fully taken over. The project's 0.3 from stateWithRefs must have survived
    // the time without a plug-in.
    p.timerCallback();
    finishFades (p);
    p.timerCallback();
    EXPECT_FLOAT_EQ (hostValue (p, 0, 0), 0.3f);
}

// The person signs out while a restored slot's release is on its way: the late answer loads nothing
// and writes nothing, with or without the account's data removed.
TEST (SlotRefs, ASignOutDuringARestoreDropsTheReleaseStillComing)
{
    for (const bool removeData : { false, true })
    {
        SCOPED_TRACE (removeData ? "sign-out with remove" : "sign-out");
        Person person (true);
        const auto bytes = effectVariant ("test.far");
        const auto sha = person.releases.add ("far-plugin", bytes);
        // Shared between the service's handler and the test, hence atomic: asked tells that the
        // request has arrived, open lets the answer go.
        std::atomic<bool> asked { false }, open { false };
        person.service.on ("GET", "/p/" + sha.toStdString(), [&] (const httplib::Request&, httplib::Response& response) {
            asked = true;
            // Holds the answer back until the test opens it. The loop is bounded at 2000 waits of
            // 5 ms, about 10 seconds, so a test that stops early doesn't leave the handler waiting
            // for good.
            for (int i = 0; i < 2000 && ! open; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            response.status = 200;
            // The answer is complete, with a release statement and the plug-in's id. If the slot
            // stays empty, that is due to the sign-out and not to a release that would have been
            // refused anyway.
            response.set_header ("X-Orvek-Release-Sig", person.releases.statement ("far-plugin", sha).toStdString());
            response.set_header ("X-Orvek-Plugin", "far-plugin");
            response.set_content (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()), "application/octet-stream");
        });
        // Taken before the sign-out, while the account is still the resident one, so that it names
        // the folder whose removal is checked below.
        const auto plugins = Account::folder().getChildFile ("Plugins");

        ContainerProcessor p (false, false);
        restore (p, stateWithRefs (reference (sha, "Far Filter", "far-plugin", Account::currentId())));
        // The sign-out must fall between request and answer. Signing out earlier would only show
        // that no fetch starts.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return asked.load(); }, 20000));
        forgetAccount (removeData ? SignOutReason::removedHere : SignOutReason::signedOut);
        open = true;
        // Waiting for the idle pool makes sure the late answer has been dealt with; the further
        // 300 ms give work it may have posted to the message loop time to run. Checking straight
        // after opening would pass even if the release were loaded a moment later.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ContainerProbe::poolIdle (p); }, 20000));
        EXPECT_FALSE (TestSupport::pumpUntil ([&] { return ! p.slotUnavailable (0); }, 300));

        EXPECT_TRUE (p.slotUnavailable (0));
        ASSERT_TRUE (p.activeSlotMissing().has_value());
        // The code depends on what is left. After a plain sign-out the reference still belongs to
        // the account here and is merely not available; once the data is removed it counts as
        // another account's.
        EXPECT_EQ (p.activeSlotMissing()->code, removeData ? "other_account" : "no_store");
        EXPECT_EQ (person.fetchesOf (sha), 1u);
        if (removeData)
        {
            EXPECT_FALSE (plugins.exists());  // the removed library is not made again
            // The project keeps its reference for when the account comes back.
            EXPECT_EQ (savedXml (p)->getStringAttribute ("packageSha"), sha);
        }
        else
        {
            EXPECT_FALSE (Store::isInLibrary (sha));
            // The signed release must not leave a record of its plug-in behind either, so both the
            // library and the verification record are checked.
            EXPECT_EQ (Store::verifiedPluginOfRelease (sha), "");
        }
    }
}

TEST (SlotRefs, ATakenDownReleaseIsHeldWithTheTakedownWordsAndNeverFetched)
{
    Person person (true);
    const auto sha = person.releases.add ("gone-plugin", effectVariant ("test.gone"));
    Takedowns::reload (marketplaceBase());
    auto entries = [] (const char* json) { return juce::JSON::parse (juce::String (json)); };
    // The takedown is in place before the restore, so the slot gets "taken_down" at once and
    // doesn't pass through "no_store". The release itself is still on the service, so a fetch
    // would succeed if one were made.
    ASSERT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"gone-plugin","removed":true,"blocked":true}])")));

    ContainerProcessor p (false, false);
    restore (p, stateWithRefs (reference (sha, "Gone Filter", "gone-plugin", Account::currentId())));
    ASSERT_TRUE (p.activeSlotMissing().has_value());
    EXPECT_EQ (p.activeSlotMissing()->code, "taken_down");
    EXPECT_EQ (p.errorText(), "This plugin was taken down");
    EXPECT_TRUE (p.slotUnavailable (0));
    // The reference is kept for the project, and nothing is asked of the service.
    EXPECT_EQ (savedXml (p)->getStringAttribute ("packageSha"), sha);
    // Expecting false means that the full half second is pumped, which gives a queued fetch time
    // to show up.
    EXPECT_FALSE (TestSupport::pumpUntil ([&] { return person.fetchesOf (sha) > 0; }, 500));

    // Takedown entries aren't held by the container p, so this one is lifted again before other
    // tests run.
    EXPECT_TRUE (Takedowns::applyPluginEntries (entries (R"([{"publicId":"gone-plugin","removed":false}])")));
}

TEST (SlotRefs, AReferenceOfAnotherAccountIsNeverFetched)
{
    Person person (true);
    const auto foreignSha = person.releases.add ("foreign-plugin", effectVariant ("test.foreign"));
    // The counterpart to the foreign release: same service, same sign-in, but the reference names
    // the current account. It shows that fetching works here, so a count of 0 for the other means
    // something.
    const auto ownSha = person.releases.add ("own-plugin", effectVariant ("test.ownref"));

    ContainerProcessor p (false, false);
    const auto other = newAccountId();
    const auto state = stateWithRefs (reference (foreignSha, "Theirs", "foreign-plugin", other));
    restore (p, state);
    EXPECT_EQ (p.errorText(), "This project uses a plugin you don't have. Ask its owner to share it.");
    ASSERT_TRUE (p.activeSlotMissing().has_value());
    EXPECT_EQ (p.activeSlotMissing()->code, "other_account");
    // The name "Theirs" is in the reference but isn't shown to this account. It is still saved, as
    // the checks on the written state show.
    EXPECT_EQ (p.activeSlotMissing()->name, "");
    EXPECT_TRUE (ContainerProbe::waitingForAccount (p, 0));

    // The reference is written back as it came.
    auto xml = savedXml (p);
    EXPECT_EQ (xml->getStringAttribute ("packageSha"), foreignSha);
    EXPECT_EQ (xml->getStringAttribute ("packageName"), "Theirs");
    EXPECT_EQ (xml->getStringAttribute ("acct"), other);

    // A fetch of the own reference goes through the same queue: once it arrived, none for the other came.
    ContainerProcessor q (false, false);
    restore (q, stateWithRefs (reference (ownSha, "Mine", "own-plugin", Account::currentId())));
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return person.fetchesOf (ownSha) == 1; }, 60000));
    EXPECT_EQ (person.fetchesOf (foreignSha), 0u);
}

TEST (SlotRefs, SignedOutAReferenceNotHereShowsTheOtherAccountWords)
{
    const auto sha = shaOf (effectVariant ("test.nowhere"));
    // There is no Person here, so the test makes no account, sign-in or service. The reference has
    // no acct attribute either, and a sha that isn't found then gets the same words as another
    // account's plug-in.
    ContainerProcessor p (false, false);
    restore (p, stateWithRefs (reference (sha, "Nowhere", "nowhere-plugin", {})));
    EXPECT_EQ (p.errorText(), "This project uses a plugin you don't have. Ask its owner to share it.");
    EXPECT_TRUE (p.slotUnavailable (0));
}

TEST (SlotRefs, ADamagedEmbeddedPackageIsHeldAndWrittenBackUnchanged)
{
    Person person (false);
    const auto bytes = effectVariant ("test.damaged");
    ContainerProcessor p (false, false);
    // A new container already has a plug-in in slot 0. The slot being unavailable after the
    // restore is thus the result of the damaged package, not of a slot that was empty from the
    // start.
    const auto before = p.slotPlugin (0);
    ASSERT_NE (before, nullptr);

    juce::StringPairArray refs;
    refs.set ("package", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
    // Has the length of a SHA-256 in hex but doesn't belong to the embedded bytes. The package
    // itself is intact, so the mismatch alone has to hold the slot.
    refs.set ("packageSha", juce::String::repeatedString ("0", 64));
    refs.set ("slotV", "2");
    refs.set ("acct", Account::currentId());
    restore (p, stateWithRefs (refs));

    EXPECT_EQ (p.errorText(), "This project's plugin is damaged and was not loaded");
    EXPECT_TRUE (p.slotUnavailable (0));
    auto xml = savedXml (p);
    // Both the package and the wrong sha must come back unchanged; correcting the sha on saving
    // would make the damaged package look intact at the next load.
    for (const auto& key : refs.getAllKeys())
        EXPECT_EQ (xml->getStringAttribute (key), refs[key]) << key;
    // An embedded package that can't be loaded must not turn into a mere reference on saving,
    // because the project would then lose its bytes.
    EXPECT_FALSE (xml->hasAttribute ("packageRef"));
}

TEST (SlotRefs, ReadingAReferenceKeepsItsLimits)
{
    // Values over a limit are cut or clamped: 100 characters of name become 80, 40 of version
    // become 32, and slotV 5000 becomes 1000. Ids of the wrong form become empty instead of being
    // shortened, since part of an id would name something else.
    juce::XmlElement element ("STATE");
    element.setAttribute ("packageRef", "1");
    element.setAttribute ("packageSha", "abc");
    element.setAttribute ("packageName", juce::String::repeatedString ("n", 100));
    element.setAttribute ("packageVersion", juce::String::repeatedString ("v", 40));
    element.setAttribute ("packagePlugin", "no/such id");
    element.setAttribute ("acct", "not-an-account");
    element.setAttribute ("slotV", "5000");
    element.setAttribute ("other", "stays");
    const auto request = loadRequestFromRefs (element);
    EXPECT_TRUE (request.byReference);
    EXPECT_EQ (request.name.length(), 80);
    EXPECT_EQ (request.version.length(), 32);
    EXPECT_EQ (request.plugin, "");
    EXPECT_EQ (request.account, "");
    EXPECT_EQ (request.slotVersion, 1000);
    ASSERT_NE (request.refs, nullptr);
    EXPECT_EQ (request.refs->getStringAttribute ("packageName").length(), 100);   // kept as it came
    EXPECT_EQ (request.refs->getStringAttribute ("acct"), "not-an-account");
    // The attributes are moved out of the element, not copied: of the eight set above, the seven
    // that belong to the reference are gone and "other" remains. The originals live on in
    // request.refs, uncut, ready to be written back.
    EXPECT_EQ (element.getNumAttributes(), 1);
    EXPECT_EQ (element.getStringAttribute ("other"), "stays");

    juce::XmlElement embedded ("SLOT");
    // Four base64 characters without padding stand for 4 * 6 = 24 bits, hence the three bytes
    // expected below. A negative draft number is read as 0.
    embedded.setAttribute ("package", "AAEC");
    embedded.setAttribute ("packageDraft", "-4");
    const auto bytes = loadRequestFromRefs (embedded);
    EXPECT_TRUE (bytes.embedded);
    EXPECT_EQ (bytes.bytes.getSize(), 3u);
    EXPECT_EQ (bytes.draft, 0);
    // No packageSha was given, so the sha to check falls back to that of the bytes themselves.
    EXPECT_EQ (bytes.checkSha(), Crypto::sha256Hex (bytes.bytes.getData(), 3));

    // With none of the attributes present the request is empty and refs is null, so a slot without
    // a plug-in has nothing to write back.
    juce::XmlElement none ("SLOT");
    EXPECT_TRUE (loadRequestFromRefs (none).isEmpty());
    EXPECT_EQ (loadRequestFromRefs (none).refs, nullptr);
}

TEST (SlotRefs, ARackSlotNotOnThisComputerIsAskedOfTheService)
{
    Person person (true);
    const auto farBytes = effectVariant ("test.far");
    const auto farSha = person.releases.add ("far-plugin", farBytes);

    const auto hereBytes = effectVariant ("test.here");
    juce::String error;
    const auto hereSha = PackageReader::readPackage (hereBytes, error)->sha;
    // The first slot's package is put on disk and then entered in the library under its file name,
    // so that slot needs no fetch. Its rack entry has an empty plugin id, so the release sha alone
    // has to find it.
    pluginsFolder().createDirectory();
    ASSERT_TRUE (pluginsFolder().getChildFile ("Here.orvek").replaceWithData (hereBytes.getData(), hereBytes.getSize()));
    ASSERT_TRUE (Store::addToLibrary (hereSha, "Here.orvek"));

    const auto rack = juce::JSON::parse (R"({"kind":"effect","name":"Far","slots":[)"
                                         R"({"plugin":"","release":")" + hereSha + R"(","name":"Here","bypass":false,"values":{}},)"
                                         R"({"plugin":"far-plugin","release":")" + farSha + R"(","name":"Far Filter","bypass":false,"values":{}}]})");
    juce::String id;
    ASSERT_EQ (RackStore::save (rack, id), "");

    ContainerProcessor p (false, false);
    ASSERT_EQ (p.rackOpen (id), "");
    ASSERT_EQ (p.getSlotCount(), 2);
    // rackOpen reports success although slot 1 is still without its plug-in; that one arrives
    // while the loop is pumped. Slot 0 is checked afterwards, to show that the late arrival went
    // into its own slot.
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return p.slotPlugin (1) != nullptr && p.slotPlugin (1)->sha == farSha; }, 60000));
    EXPECT_EQ (person.fetchesOf (farSha), 1u);
    EXPECT_FALSE (p.slotUnavailable (1));
    EXPECT_EQ (p.slotPlugin (0)->sha, hereSha);
}

// A project whose plug-in is the account's own draft, opened on another computer of the account.
namespace
{
    // Embeds the package with a sha that matches it, so it isn't held as damaged. What makes the
    // slot wait is the draft number together with the account: the container asks the account for
    // draft 7 first.
    juce::StringPairArray ownDraftRefs (const juce::MemoryBlock& bytes)
    {
        juce::StringPairArray refs;
        refs.set ("package", juce::Base64::toBase64 (bytes.getData(), bytes.getSize()));
        refs.set ("packageSha", Crypto::sha256Hex (bytes.getData(), bytes.getSize()));
        refs.set ("packagePlugin", "mine-draft");
        refs.set ("packageDraft", "7");
        refs.set ("slotV", "2");
        refs.set ("acct", Account::currentId());
        return refs;
    }

    /** Opens draft 7 as the draft syncer would, with the answer given; with a package, the session
        pulled holds it as its build. */
    struct Opener
    {
        explicit Opener (juce::var answerToGive, juce::MemoryBlock pulled = {})
        {
            // The hook is static and captures this, so it serves all containers and must not
            // outlive the Opener; the destructor clears it. The tests make the Opener before the
            // container, which is therefore destroyed first.
            ContainerProcessor::ownDraftOpener = [this, answerToGive, pulled] (int draft, std::function<void (const juce::var&)> done) {
                asked.push_back (draft);
                // The session has to exist before done is called, because the answer makes the
                // container look for the draft's package. An empty block leaves the session out,
                // as when nothing could be pulled.
                if (! pulled.isEmpty())
                {
                    const auto folder = Sessions::createNew ("effect");
                    EXPECT_TRUE (folder.getChildFile ("build.orvek").replaceWithData (pulled.getData(), pulled.getSize()));
                }
                done (answerToGive);
            };
        }
        ~Opener() { ContainerProcessor::ownDraftOpener = nullptr; }
        std::vector<int> asked;
    };
}

TEST (SlotRefs, AnOwnDraftOfAProjectComesFromTheAccount)
{
    Person person (true);
    const auto bytes = effectVariant ("test.mine");
    const auto sha = Crypto::sha256Hex (bytes.getData(), bytes.getSize());

    // Opened here: the draft's package plays.
    {
        Opener opener (OutsideJson::objectOf ({ { "ok", true } }), bytes);
        ContainerProcessor p (false, false);
        restore (p, stateWithRefs (ownDraftRefs (bytes)));
        // The slot waits with "own_draft" although its package is embedded and intact. Once the
        // answer is ok, the same sha is found in the pulled session and plays.
        ASSERT_TRUE (p.activeSlotMissing().has_value());
        EXPECT_EQ (p.activeSlotMissing()->code, "own_draft");
        EXPECT_EQ (p.errorText(), "getting this plugin from your account");
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return p.slotPlugin (0) != nullptr && p.slotPlugin (0)->sha == sha; }, 20000));
        // Comparing the whole list checks two things at once: the draft number was passed on, and
        // the account was asked a single time.
        EXPECT_EQ (opener.asked, std::vector<int> { 7 });
        EXPECT_FALSE (p.slotUnavailable (0));
        EXPECT_TRUE (Store::isMine (sha));
    }
}

TEST (SlotRefs, AnOwnDraftPublishedMeanwhileOrGoneFromTheAccount)
{
    Person person (true);
    const auto bytes = effectVariant ("test.mine");
    const auto releaseBytes = effectVariant ("test.released");
    // Published under "mine-draft", the plug-in id that ownDraftRefs writes, but with other bytes.
    // The release's sha therefore differs from the embedded draft's, and the test can tell which
    // of them plays.
    const auto release = person.releases.add ("mine-draft", releaseBytes);

    // Published meanwhile: the release is fetched and plays.
    {
        Opener opener (OutsideJson::objectOf ({ { "ok", false }, { "error", "gone" } }));
        ContainerProcessor p (false, false);
        // Filled before the restore, since the answer "gone" is judged by it: working copy 7 is
        // closed with a plug-in and a release, so the draft was published, not lost. The plug-in
        // is also listed as the account's own.
        auto& state = p.appCore().syncStateForTests();
        state.workingCopies["w_7"] = OutsideJson::objectOf ({ { "number", 7 }, { "state", "published" },
                                                             { "closed", OutsideJson::objectOf ({ { "plugin", "mine-draft" }, { "release", release } }) } });
        state.plugins["mine-draft"] = OutsideJson::objectOf ({ { "publicId", "mine-draft" }, { "origin", "mine" } });
        restore (p, stateWithRefs (ownDraftRefs (bytes)));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return p.slotPlugin (0) != nullptr && p.slotPlugin (0)->sha == release; }, 20000));
        EXPECT_EQ (person.fetchesOf (release), 1u);
        state.workingCopies.clear();
        state.plugins.clear();
    }

    // Not on the account (any more): the words say so, the project's package stays held.
    const struct { const char* answer; const char* words; } cases[] = {
        { R"({"ok":false,"error":"gone"})", "This plugin is not on your account." },
        { R"({"ok":false,"code":"conflict"})", "This draft is not the one on your account." },
    };
    // No sync state is set up here, so nothing says that the draft was published and no release
    // can take its place. Both answers end in the code "own_draft_gone"; the words alone tell them
    // apart.
    for (const auto& c : cases)
    {
        Opener opener (OutsideJson::parse (juce::String (c.answer)));
        ContainerProcessor p (false, false);
        restore (p, stateWithRefs (ownDraftRefs (bytes)));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return p.activeSlotMissing().has_value() && p.activeSlotMissing()->code == "own_draft_gone"; }, 10000));
        EXPECT_EQ (p.errorText(), c.words);
        EXPECT_TRUE (p.slotUnavailable (0));
        // The draft number is still saved, so a later opening of the project can ask the account
        // for draft 7 again.
        EXPECT_EQ (savedXml (p)->getStringAttribute ("packageDraft"), "7");
    }
}

// The release of a draft published elsewhere, folded into its open session, is kept in the library.
TEST (SlotRefs, AReleasePublishedFromAnOpenDraftIsKeptInTheLibrary)
{
    Person person (true);
    const auto bytes = effectVariant ("test.published");
    const auto sha = person.releases.add ("mine-draft", bytes);
    ContainerProcessor p (false, false);
    const auto folder = Sessions::createNew ("effect");
    // The session is marked before keepPublishedRelease is called: pubPending holds the sha of the
    // release to get, and pubKeep says that it is to be kept.
    ASSERT_TRUE (Sessions::editMeta (folder, [&] (juce::DynamicObject& m) {
        m.setProperty ("plugin", "mine-draft");
        m.setProperty ("kind", "edit");
        m.setProperty ("pubPending", sha);
        m.setProperty ("pubKeep", true);
        return true;
    }));
    p.appCore().keepPublishedRelease (Sessions::idOf (folder));
    // publishedRelease appears once the release has been taken into the session, so it serves as
    // the signal that the work is done. From then on baseSha is the release's sha.
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return Sessions::readMeta (folder).hasProperty ("publishedRelease"); }, 20000));
    EXPECT_EQ (Sessions::readMeta (folder)["baseSha"].toString(), sha);
    EXPECT_TRUE (Store::isInLibrary (sha));
    EXPECT_EQ (Store::verifiedPluginOfRelease (sha), "mine-draft");
    EXPECT_EQ (person.fetchesOf (sha), 1u);
}
