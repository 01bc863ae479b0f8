// The source kept with an own release brought back into a session from the local service: once, only
// for the release asked, only for the account's own plug-ins, and never over newer work here.
#include "AccountTestKit.h"
#include "Drafts/Sessions.h"
#include "Foundation/OutsideJson.h"
#include "Packages/PackageTestKit.h"

using namespace AccountTestKit;
using PackageTestKit::entry;

namespace
{
const std::string release (64, 'c');

struct Window : AppCore::Listener
{
    std::vector<std::pair<juce::String, juce::var>> events;
    void coreEvent (const juce::String& name, const juce::var& payload) override { events.emplace_back (name, payload); }
};

class SourceArchive : public ClockedServiceTest
{
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        service.setPlugins (OutsideJson::parse (juce::String (R"([{"publicId":"p_src","handle":"dev","name":"Src","stage":"published"},
                                                                  {"publicId":"p_held","handle":"someone","name":"Held"}])")));
        service.setSourceArchive ("p_src", release, PackageTestKit::makeZip ({ entry ("manifest.json", R"({"id":"p"})", 8), entry ("dsp.cpp", "float kept;", 8) }));
        signIn();
        core->requestSync (0);
        core->timerCallback();
        ASSERT_TRUE (waitFor ([&] { return ! core->isSyncInFlight(); }, 20000));
        ASSERT_TRUE (core->isOwnPlugin ("p_src"));
        core->addListener (&window);
        folder = Sessions::createNew ("effect");
    }

    void TearDown() override
    {
        core->removeListener (&window);
        ClockedServiceTest::TearDown();
    }

    /** Asks for the archive and waits for the answer; answers whether a request went out. */
    bool fetch (const juce::String& plugin, const std::string& sha = release)
    {
        const auto before = countUnder ("/api/plugins/");
        core->fetchSourceArchive (Sessions::idOf (folder), plugin, juce::String (sha));
        if (! waitFor ([&] { return countUnder ("/api/plugins/") > before; }, 500))
            return false;
        (void) waitFor ([] { return false; }, 300);  // the answer is handled
        return true;
    }

    juce::String dsp() const { return folder.getChildFile ("dsp.cpp").loadFileAsString(); }

    Window window;
    juce::File folder;
};
}

TEST_F (SourceArchive, TheCodeOfAnOwnReleaseComesBackOnce)
{
    ASSERT_TRUE (fetch ("p_src"));
    EXPECT_EQ (dsp(), "float kept;");
    const auto meta = Sessions::readMeta (folder);
    EXPECT_EQ (meta["restoredFrom"].toString().toStdString(), release);
    ASSERT_EQ (meta["log"].size(), 1);
    EXPECT_EQ (meta["log"][0]["text"].toString(), "The code of this version is back.");
    ASSERT_EQ (window.events.size(), 1u);
    EXPECT_EQ (window.events[0].first, "build");
    EXPECT_EQ (window.events[0].second["events"][0]["type"].toString(), "tool");

    // Asked again: nothing more is written.
    folder.getChildFile ("dsp.cpp").replaceWithText ("float mine;");
    ASSERT_TRUE (fetch ("p_src"));
    EXPECT_EQ (dsp(), "float mine;");
    EXPECT_EQ (Sessions::readMeta (folder)["log"].size(), 1);
}

TEST_F (SourceArchive, NewerWorkAnotherReleaseOrAnotherAccountsPluginIsLeftAlone)
{
    // Not the account's own, or not a release: nothing is asked.
    EXPECT_FALSE (fetch ("p_held"));
    EXPECT_FALSE (fetch ("p_src", "current"));

    // The answer names another release.
    service.setSourceArchive ("p_src", release, PackageTestKit::makeZip ({ entry ("manifest.json", "{}", 8), entry ("dsp.cpp", "x", 8) }),
                              std::string (64, 'd'));
    ASSERT_TRUE (fetch ("p_src"));
    EXPECT_FALSE (folder.getChildFile ("dsp.cpp").exists());

    // Sources here that were never stored: newer work, kept as it is.
    service.setSourceArchive ("p_src", release, PackageTestKit::makeZip ({ entry ("manifest.json", "{}", 8), entry ("dsp.cpp", "x", 8) }));
    folder.getChildFile ("dsp.cpp").replaceWithText ("float newer;");
    ASSERT_TRUE (fetch ("p_src"));
    EXPECT_EQ (dsp(), "float newer;");
    EXPECT_FALSE (Sessions::readMeta (folder).hasProperty ("restoredFrom"));
    EXPECT_TRUE (window.events.empty());
}
