// The account core's screen update check: only once the plug-in started, against the local service,
// one at a time, and not again while it is not due.
#include "Account/AccountTestKit.h"
#include "LocalService/ScreenRoutes.h"
#include "Screens/UiBundles.h"

namespace
{
using AppCoreScreenCheck = AccountTestKit::ServiceTest;
}

TEST_F (AppCoreScreenCheck, APluginWindowAsksOnceAndTheCheckInstallsTheOffer)
{
    UiBundles::deleteWithoutFollowing (UiBundles::folder());
    LocalService::Releases signer;
    ASSERT_TRUE (signer.useKeyFile (TestSupport::sourceDir().getChildFile ("Support/fixtures/keys/screen-test-key.pem"), "uitest"));
    LocalService::ScreenBundles bundles (signer);
    bundles.serveOn (service);
    bundles.offer ("0.3.0", bundles.bundle ("0.3.0", { { "app.css", juce::MemoryBlock ("body{}", 6) } }));

    EXPECT_EQ (core->askForNewerScreen(), 0) << "the standalone program starts no check";
    EXPECT_EQ (countUnder ("/api/ui"), 0u);
    core->PluginStart();
    const int number = core->askForNewerScreen();
    ASSERT_GT (number, 0);
    ASSERT_TRUE (TestSupport::pumpUntil ([&] { return core->finishedScreenCheck() >= number; }, 20000));
    EXPECT_EQ (UiBundles::readState().active, "0.3.0");
    EXPECT_EQ (countUnder ("/api/ui"), 1u);
    EXPECT_FALSE (service.last ("/api/ui").hasHeader ("Authorization"));
    EXPECT_EQ (core->askForNewerScreen(), 0) << "checked a moment ago: not due";
    EXPECT_EQ (countUnder ("/api/ui"), 1u);
    UiBundles::deleteWithoutFollowing (UiBundles::folder());
}
