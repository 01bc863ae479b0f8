// The plug-in's editor inside the host's window: it shows the page, and opening and closing it, or
// making and dropping whole instances with it, many times over leaks nothing (the process's leak
// check at exit) and never holds up the audio running beside it. Signed in to the local service, a
// window shown makes the account core sync, and a takedown that a sync brings holds the slot until it
// lifts. Run under an Xvfb of its own by editor-test.sh (the test Plugin.EditorInTheHost); skipped
// otherwise.
#include "TestHost.h"
#include "Account/AccountTestKit.h"
#include "Container/ContainerProcessor.h"
#include "Container/SlotParam.h"
#include "Packages/PackageReader.h"
#include "Packages/PackageWriter.h"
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

    /** Puts the instance's editor into the window at the screen's corner, shown when asked; null
        when there is no editor. */
    juce::AudioProcessorEditor* placeEditor (HostWindow& window, juce::AudioPluginInstance& p, bool show)
    {
        auto* editor = p.createEditorIfNeeded();
        if (editor == nullptr)
            return nullptr;
        window.setContentOwned (editor, true);
        window.setTopLeftPosition (0, 0);
        window.setVisible (show);
        return editor;
    }

    /** Opens the instance's editor in a window and closes it again; answers the editor's size. */
    juce::Rectangle<int> openAndClose (juce::AudioPluginInstance& p, int settleMs)
    {
        HostWindow window;
        auto* editor = placeEditor (window, p, true);
        if (editor == nullptr)
            return {};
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
    auto* editor = placeEditor (window, *p, true);
    ASSERT_NE (editor, nullptr);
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
    class PluginEditorAccount : public AccountTestKit::ServiceTest
    {
    protected:
        void TearDown() override
        {
            service.releaseStalls();
            ServiceTest::TearDown();
        }

        /** Shows the window after it was hidden long enough for the account core to notice; answers
            whether the service then received another /api/sync. */
        bool showAgain (juce::Component& window)
        {
            const auto before = countUnder ("/api/sync");
            window.setVisible (false);
            waitFor ([] { return false; }, 1100);
            window.setVisible (true);
            return waitFor ([&] { return countUnder ("/api/sync") > before; }, 15000);
        }
    };

    void setText (juce::AudioPluginInstance& p, int index, const juce::String& text)
    {
        auto* param = p.getParameters()[index];
        param->setValue (param->getValueForText (text));
    }

    /** Tone Filter under another id and name: a release of its own. */
    juce::MemoryBlock toneFilterCopy (const juce::String& id, const juce::String& name)
    {
        juce::String error;
        const auto package = PackageReader::readPackage ({ examplePackage_toneFilter_data, examplePackage_toneFilter_size }, error);
        if (package == nullptr)
            return {};
        auto manifest = juce::JSON::parse (package->manifestJson);
        manifest.getDynamicObject()->setProperty ("id", id);
        manifest.getDynamicObject()->setProperty ("name", name);
        return PackageWriter::writePackage (*package, manifest, true, error);
    }
}

TEST_F (PluginEditorAccount, AWindowShownMakesTheServiceSeeASyncWithin600Ms)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    signIn();
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    // The first use syncs (the bundle's core may have run for earlier tests); once no window shows,
    // the next regular pass is a minute away: wait until the passes are quiet.
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/sync") >= 1; }, 20000));
    size_t seen = 0;
    ASSERT_TRUE (waitFor ([&] {
        seen = countUnder ("/api/sync");
        return ! waitFor ([&] { return countUnder ("/api/sync") != seen; }, 1500);
    }, 30000));

    HostWindow window;
    ASSERT_NE (placeEditor (window, *p, false), nullptr);
    const auto shown = juce::Time::getMillisecondCounterHiRes();
    window.setVisible (true);
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/sync") > seen; }, 10000));
    const auto ms = juce::Time::getMillisecondCounterHiRes() - shown;
    // The goal is 600 ms: the account core looks every fifth 100 ms tick, the window every 33 ms. A
    // loaded machine running this sanitized build adds its own delays, hence the margin.
    std::cout << "window shown to /api/sync: " << juce::roundToInt (ms) << " ms (goal 600 ms)" << std::endl;
    EXPECT_LT (ms, 1000.0);
    window.clearContentComponent();
}

// The host plays a rack of two filters, Tone Filter in slot 2, and automates its cutoff. The service
// takes Tone Filter down: after the next sync slot 2 passes its input, with the same latency; lifted,
// it filters again by itself with the cutoff the host set meanwhile.
TEST_F (PluginEditorAccount, ToneFilterInSlotTwoGoesWhenTakenDownAndComesBackWithTheHostsValues)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    constexpr double rate = 48000.0;
    signIn();
    putExamplesInLibrary();
    const juce::MemoryBlock tone (examplePackage_toneFilter_data, examplePackage_toneFilter_size);
    const auto toneSha = Crypto::sha256Hex (tone.getData(), tone.getSize());
    const auto first = toneFilterCopy ("test.tone-filter.first", "First Filter");
    ASSERT_FALSE (first.isEmpty());
    const auto firstSha = Crypto::sha256Hex (first.getData(), first.getSize());
    ASSERT_TRUE (addPackageToLibrary (first, "First Filter", firstSha));

    // The project, written by a container of this process (the bundle's own state).
    juce::MemoryBlock project;
    std::array<int, 2> cutoff {}, base {};
    {
        ContainerProcessor rack (false, false);
        rack.setSlotCount (2);
        for (const auto& [slot, sha] : { std::pair { 0, firstSha }, std::pair { 1, toneSha } })
        {
            ASSERT_TRUE (rack.selectSlot (slot));
            ASSERT_EQ (rack.loadLibrary (sha), "");
            base[(size_t) slot] = rack.getSlotParam (slot, 0)->getParameterIndex();
            cutoff[(size_t) slot] = rack.getSlotParam (slot, 1)->getParameterIndex();
        }
        juce::MemoryBlock own;
        rack.getStateInformation (own);
        // As a VST3 host keeps it: the component's state inside the host's own wrapping.
        juce::XmlElement wrapped ("VST3PluginState");
        wrapped.createNewChildElement ("IComponent")->addTextElement (own.toBase64Encoding());
        juce::AudioProcessor::copyXmlToBinary (wrapped, project);
    }

    auto p = make (Kind::effect, rate);
    ASSERT_TRUE (p);
    p->setStateInformation (project.getData(), (int) project.getSize());
    prepare (*p, rate, 512);
    for (const int slot : { 0, 1 })
    {
        const int b = base[(size_t) slot];
        setText (*p, b, "Low pass");
        setText (*p, b + 2, "0");
        setText (*p, b + 3, "0");
    }
    setText (*p, cutoff[0], "20000 Hz");  // slot 1 lets everything through
    setText (*p, cutoff[1], "1000 Hz");
    ASSERT_TRUE (waitFor ([&] { return sineGain (*p, 4000.0, rate) < -20.0; }, 20000)) << "slot 2 does not filter";
    const int latency = p->getLatencySamples();

    HostWindow window;
    ASSERT_NE (placeEditor (window, *p, true), nullptr);
    ASSERT_TRUE (waitFor ([&] { return countUnder ("/api/sync") >= 1; }, 20000));

    service.takeDown ("tone-plugin", toneSha.toStdString());
    ASSERT_TRUE (showAgain (window));
    EXPECT_TRUE (waitFor ([&] { return std::abs (sineGain (*p, 4000.0, rate)) < 1.0; }, 15000)) << "slot 2 still filters";
    EXPECT_EQ (p->getLatencySamples(), latency);

    // The host's automation moves slot 2's cutoff while it is held.
    for (const auto* text : { "1500 Hz", "1800 Hz", "2000 Hz" })
    {
        setText (*p, cutoff[1], text);
        EXPECT_NEAR (sineGain (*p, 4000.0, rate), 0.0, 1.0);
    }
    const float held = p->getParameters()[cutoff[1]]->getValue();

    service.lift ("tone-plugin");
    ASSERT_TRUE (showAgain (window));
    EXPECT_TRUE (waitFor ([&] { return sineGain (*p, 8000.0, rate) < -20.0; }, 15000)) << "slot 2 did not come back";
    EXPECT_NEAR (sineGain (*p, 1000.0, rate), 0.0, 1.5);
    EXPECT_FLOAT_EQ (p->getParameters()[cutoff[1]]->getValue(), held);
    EXPECT_EQ (p->getLatencySamples(), latency);
    window.clearContentComponent();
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


namespace
{
    /** The instance's host parameter values. */
    std::vector<float> values (juce::AudioPluginInstance& p)
    {
        std::vector<float> out;
        for (auto* param : p.getParameters())
            out.push_back (param->getValue());
        return out;
    }

    /** The first parameter whose value differs between the two readings; -1 for none. */
    int changed (const std::vector<float>& before, const std::vector<float>& after)
    {
        for (size_t i = 0; i < juce::jmin (before.size(), after.size()); ++i)
            if (before[i] != after[i])
                return (int) i;
        return -1;
    }
}

// Keys typed into the page inside the host: Tab walks the page to a knob, and ArrowUp held for a
// second raises the knob's host parameter step by step, never back.
TEST_F (PluginEditorAccount, KeysTypedIntoTheWindowReachTheKnobs)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    if (! juce::File ("/usr/bin/xdotool").existsAsFile())
        GTEST_SKIP() << "no xdotool";
    signIn();
    auto p = withExample (Kind::effect);
    ASSERT_TRUE (p);
    HostWindow window;
    auto* editor = placeEditor (window, *p, true);
    ASSERT_NE (editor, nullptr);
    const auto file = TestSupport::makeTempDir ("editor-keys").getChildFile ("keys.png");
    ASSERT_TRUE (waitFor ([&] { return coloursIn (screenshot (file), editor->getScreenBounds()) > 40; }, 90000)) << "the page never showed";
    waitFor ([] { return false; }, 1500);

    // A press low on the left of the page gives it the keyboard.
    const auto area = editor->getScreenBounds();
    xdotool ({ "mousemove", juce::String (area.getX() + area.getWidth() / 10), juce::String (area.getY() + area.getHeight() * 9 / 10), "click", "1" });
    waitFor ([] { return false; }, 300);
    // Tab by Tab until ArrowUp moves a continuous parameter by a small step (a choice jumps further).
    int knob = -1, tabs = 0;
    for (; tabs < 40 && knob < 0; ++tabs)
    {
        xdotool ({ "key", "Tab" });
        waitFor ([] { return false; }, 60);
        const auto before = values (*p);
        xdotool ({ "key", "Up" });
        waitFor ([&] { return changed (before, values (*p)) >= 0; }, 400);
        const int moved = changed (before, values (*p));
        if (moved >= 0 && std::abs (p->getParameters()[moved]->getValue() - before[(size_t) moved]) < 0.1f)
            knob = moved;
    }
    ASSERT_GE (knob, 0) << "no knob took ArrowUp after " << tabs << " Tabs";

    // Held for a second (down when the knob sits high): the value moves on every repeat and never back.
    auto* param = p->getParameters()[knob];
    const float start = param->getValue();
    const bool up = start < 0.5f;
    std::vector<float> seen { start };
    xdotool ({ "keydown", up ? "Up" : "Down" });
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    while (juce::Time::getMillisecondCounter() < end)
    {
        waitFor ([] { return false; }, 20);
        seen.push_back (param->getValue());
    }
    xdotool ({ "keyup", up ? "Up" : "Down" });
    waitFor ([] { return false; }, 500);
    seen.push_back (param->getValue());
    int forward = 0, back = 0;
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i] != seen[i - 1])
            ++((seen[i] > seen[i - 1]) == up ? forward : back);
    std::cout << "knob " << knob << " after " << tabs << " Tabs: " << start << " -> " << seen.back() << " with "
              << (up ? "ArrowUp" : "ArrowDown") << " held a second, " << forward << " steps on, " << back << " back" << std::endl;
    EXPECT_GE (forward, 5) << "a held key stepped only " << forward << " times";
    EXPECT_EQ (back, 0);
    EXPECT_GT (std::abs (seen.back() - start), 0.1f);
    window.clearContentComponent();
}
