// The plug-in's editor inside the host's window: it shows the page, and opening and closing it, or
// making and dropping whole instances with it, many times over leaks nothing (the process's leak
// check at exit) and never holds up the audio running beside it. Run under an Xvfb of its own by
// editor-test.sh (the test Plugin.EditorInTheHost); skipped otherwise.
#include "TestHost.h"
#include "Foundation/AccountFolders.h"
#include "LocalService/ReleaseRoutes.h"
#include "LocalService/ScreenRoutes.h"
#include "Screens/UiBundles.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace TestHost;

namespace
{
    bool hasDisplay()
    {
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty()
            || juce::SystemStats::getEnvironmentVariable ("ORVEK_PLUGIN_SCREENSHOT", {}).isEmpty())
            return false;
        TestSupport::actAsProgram();  // as a host program
        return true;
    }

    int cycles() { return juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("ORVEK_PLUGIN_CYCLES", "3").getIntValue()); }

    /** A screenshot of the whole screen; an invalid image when it could not be taken. */
    juce::Image screenshot (const juce::File& file)
    {
        juce::ChildProcess shot;
        if (! shot.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }))
            return {};
        // The host's message loop keeps running while the picture is taken.
        waitFor ([&] { return ! shot.isRunning(); }, 20000);
        return juce::ImageFileFormat::loadFrom (file);
    }

    /** How many different colours the area shows (a blank or unpainted window shows one or two). */
    int coloursIn (const juce::Image& image, juce::Rectangle<int> area)
    {
        std::set<juce::uint32> seen;
        area = area.getIntersection (image.getBounds());
        for (int y = area.getY(); y < area.getBottom(); y += 3)
            for (int x = area.getX(); x < area.getRight(); x += 3)
                seen.insert (image.getPixelAt (x, y).getARGB());
        return (int) seen.size();
    }

    /** How many web view helpers this process runs (started and not yet reaped). */
    /** A host's audio thread: runs blocks through the instance at about the pace of real time. */
    struct AudioThread
    {
        explicit AudioThread (juce::AudioPluginInstance& p) : instance (p)
        {
            thread = std::thread ([this] {
                juce::AudioBuffer<float> audio (2, 256);
                juce::MidiBuffer midi;
                auto last = juce::Time::getMillisecondCounterHiRes();
                while (! stop)
                {
                    audio.clear();
                    instance.processBlock (audio, midi);
                    const auto now = juce::Time::getMillisecondCounterHiRes();
                    longestGapMs = juce::jmax (longestGapMs.load(), now - last);
                    last = now;
                    ++blocks;
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                }
            });
        }
        ~AudioThread()
        {
            stop = true;
            thread.join();
        }
        juce::AudioPluginInstance& instance;
        std::atomic<bool> stop { false };
        std::atomic<int> blocks { 0 };
        std::atomic<double> longestGapMs { 0 };
        std::thread thread;
    };

    struct HostWindow : juce::DocumentWindow
    {
        HostWindow() : juce::DocumentWindow ("host", juce::Colours::black, 0) { setUsingNativeTitleBar (false); }
    };

    /** Opens the instance's editor in a window and closes it again; answers the editor's size. */
    juce::Rectangle<int> openAndClose (juce::AudioPluginInstance& p, int settleMs)
    {
        HostWindow window;
        auto* editor = p.createEditorIfNeeded();
        if (editor == nullptr)
            return {};
        window.setContentOwned (editor, true);
        window.setTopLeftPosition (0, 0);
        window.setVisible (true);
        waitFor ([] { return false; }, settleMs);
        const auto bounds = editor->getScreenBounds();
        window.clearContentComponent();
        return bounds;
    }
}

TEST (PluginEditor, AnEditorStartsItsWebViewOnlyOnceShown)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    std::unique_ptr<juce::AudioProcessorEditor> hidden (p->createEditor());
    ASSERT_NE (hidden, nullptr);
    waitFor ([] { return false; }, 300);
    EXPECT_EQ (webViewHelpers(), 0) << "an editor never shown started its web view";
    hidden.reset();

    HostWindow window;
    auto* editor = p->createEditorIfNeeded();
    ASSERT_NE (editor, nullptr);
    window.setContentOwned (editor, true);
    window.setVisible (true);
    EXPECT_TRUE (waitFor ([] { return webViewHelpers() == 1; }, 10000));
    window.clearContentComponent();
}

TEST (PluginEditor, OpensInTheHostAndShowsThePage)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    ASSERT_TRUE (p->hasEditor());

    HostWindow window;
    auto* editor = p->createEditorIfNeeded();
    ASSERT_NE (editor, nullptr);
    window.setContentOwned (editor, true);
    window.setTopLeftPosition (0, 0);
    window.setVisible (true);
    EXPECT_GT (editor->getWidth(), 300);
    EXPECT_GT (editor->getHeight(), 200);

    // The page is drawn when the editor's area shows many colours (text, controls, meters).
    const auto file = TestSupport::suiteBinaryDir().getChildFile (
        juce::SystemStats::getEnvironmentVariable ("ORVEK_PLUGIN_SCREENSHOT", "editor.png"));
    int colours = 0;
    waitFor ([&]
    {
        colours = coloursIn (screenshot (file), editor->getScreenBounds());
        return colours > 40;
    }, 90000);
    std::cout << "screenshot: " << file.getFullPathName() << " (" << colours << " colours)" << std::endl;
    EXPECT_GT (colours, 40);
    EXPECT_EQ (webViewHelpers(), 1);
    window.clearContentComponent();
    EXPECT_EQ (webViewHelpers(), 0);
}

TEST (PluginEditor, OpenAndCloseManyTimes)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 256);
    AudioThread audio (*p);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < cycles(); ++i)
    {
        // Closed at once, or after the page had time to start.
        const auto bounds = openAndClose (*p, i % 2 == 0 ? 0 : 300);
        ASSERT_FALSE (bounds.isEmpty()) << "cycle " << i;
    }
    std::cout << cycles() << " open/close cycles in " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - start)
              << " ms; " << audio.blocks.load() << " audio blocks, longest gap " << juce::roundToInt (audio.longestGapMs.load()) << " ms" << std::endl;
    EXPECT_GT (audio.blocks.load(), cycles());
    // A stall of the audio behind the editor would show as a long gap (a deadlock as none at all).
    EXPECT_LT (audio.longestGapMs.load(), 5000.0);
    EXPECT_EQ (webViewHelpers(), 0);
}

TEST (PluginEditor, MakeAndDropInstancesWithTheirEditorManyTimes)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    // Another instance plays all along, as in a host's project.
    auto playing = make (Kind::instrument);
    ASSERT_TRUE (playing);
    prepare (*playing, 48000.0, 256);
    AudioThread audio (*playing);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < cycles(); ++i)
    {
        auto p = make (Kind::effect);
        ASSERT_TRUE (p);
        prepare (*p, 48000.0, 512);
        ASSERT_FALSE (openAndClose (*p, i % 2 == 0 ? 0 : 200).isEmpty()) << "cycle " << i;
    }
    std::cout << cycles() << " create/destroy cycles in " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - start)
              << " ms; " << audio.blocks.load() << " audio blocks, longest gap " << juce::roundToInt (audio.longestGapMs.load()) << " ms" << std::endl;
    EXPECT_GT (audio.blocks.load(), cycles());
    EXPECT_LT (audio.longestGapMs.load(), 5000.0);
    EXPECT_EQ (webViewHelpers(), 0);
}

namespace
{
    /** What this process writes to its standard error (where the plug-in's log lines go) while it lives. */
    struct ErrorCapture
    {
        explicit ErrorCapture (const juce::File& f) : file (f)
        {
            std::cerr.flush();
            std::fflush (stderr);
            saved = ::dup (2);
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2 (fd, 2);
            ::close (fd);
        }
        ~ErrorCapture()
        {
            std::cerr.flush();
            std::fflush (stderr);
            ::dup2 (saved, 2);
            ::close (saved);
        }
        juce::String text() const { std::cerr.flush(); return file.loadFileAsString(); }
        juce::File file;
        int saved = -1;
    };

    void xdotool (const juce::StringArray& args)
    {
        juce::ChildProcess tool;
        juce::StringArray command { "/usr/bin/xdotool" };
        command.addArray (args);
        ASSERT_TRUE (tool.start (command));
        tool.waitForProcessToFinish (10000);
    }

    /** Opens the instance's editor and answers the screen its window loads, as the log says. */
    juce::String screenLoaded (juce::AudioPluginInstance& p, const juce::File& log)
    {
        ErrorCapture capture (log);
        HostWindow window;
        auto* editor = p.createEditorIfNeeded();
        if (editor == nullptr)
            return {};
        window.setContentOwned (editor, true);
        window.setVisible (true);
        juce::String line;
        waitFor ([&] {
            const auto text = capture.text();
            const int at = text.indexOf ("orvek: this window loads ");
            line = at >= 0 ? text.substring (at).upToFirstOccurrenceOf ("\n", false, false) : juce::String();
            return line.isNotEmpty();
        }, 20000);
        window.clearContentComponent();
        return line.fromFirstOccurrenceOf ("this window loads ", false, false).upToFirstOccurrenceOf (" (", false, false);
    }
}

TEST (PluginEditor, AScreenUpdateOpensUnlessShiftIsHeldAsTheEditorOpens)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    if (! juce::File ("/usr/bin/xdotool").existsAsFile())
        GTEST_SKIP() << "no xdotool";
    // A first start on a computer clears what was sealed before the rename, UI too: done here first.
    AccountFolders::clearSealedAfterRename();
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    // A screen update in this HOME, signed with the key test builds trust, checked just now.
    LocalService::Releases signer;
    ASSERT_TRUE (signer.useKeyFile (TestSupport::sourceDir().getChildFile ("Support/fixtures/keys/screen-test-key.pem"), "uitest"));
    LocalService::ScreenBundles bundles (signer);
    const std::string css = "body{color:#123456}\n";
    const auto zip = bundles.bundle ("0.3.0", { { "app.css", juce::MemoryBlock (css.data(), css.size()) } });
    UiBundles::BundleInfo info;
    ASSERT_EQ (UiBundles::installZip (zip, info, nullptr, nullptr, "0.3.0"), "");
    ASSERT_EQ (UiBundles::finishCheck ("0.3.0", "accepted", info.manifestSha, false), "accepted");

    const auto log = TestSupport::makeTempDir ("editor-log").getChildFile ("stderr.txt");
    EXPECT_EQ (screenLoaded (*p, log), "the screen update 0.3.0");
    // Shift held while the window opens: the built-in screen, the update left as it is.
    xdotool ({ "keydown", "shift" });
    const auto held = screenLoaded (*p, log);
    xdotool ({ "keyup", "shift" });
    EXPECT_EQ (held, "the built-in screen " + UiBundles::builtInVersion());
    EXPECT_EQ (UiBundles::readState().active, "0.3.0");
    EXPECT_EQ (screenLoaded (*p, log), "the screen update 0.3.0");
    UiBundles::deleteWithoutFollowing (UiBundles::folder());
}

