// The plug-in's editor inside the host's window: it shows the page, and opening and closing it, or
// making and dropping whole instances with it, many times over leaks nothing (the process's leak
// check at exit). Run by hand under Xvfb with editor-test.sh; skipped otherwise.
// Not in the suite yet: inside a host the page's web view stays blank and closing the editor does
// not return (JUCE's Linux web view forks its child without starting a program in a plug-in).
#include "TestHost.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <random>
#include <set>

using namespace TestHost;

namespace
{
    bool hasDisplay()
    {
        return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()
            && juce::SystemStats::getEnvironmentVariable ("ORVEK_PLUGIN_SCREENSHOT", {}).isNotEmpty();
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
    window.clearContentComponent();
}

TEST (PluginEditor, OpenAndCloseManyTimes)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    auto p = make (Kind::effect);
    ASSERT_TRUE (p);
    prepare (*p, 48000.0, 512);
    std::mt19937 random (1);
    for (int i = 0; i < cycles(); ++i)
    {
        // Closed at once, or after the page had time to start.
        const auto bounds = openAndClose (*p, i % 2 == 0 ? 0 : 300);
        ASSERT_FALSE (bounds.isEmpty()) << "cycle " << i;
        juce::AudioBuffer<float> audio (2, 256);
        audio.clear();
        juce::MidiBuffer midi;
        p->processBlock (audio, midi);
    }
}

TEST (PluginEditor, MakeAndDropInstancesWithTheirEditorManyTimes)
{
    if (! hasDisplay())
        GTEST_SKIP() << "no display";
    for (int i = 0; i < cycles(); ++i)
    {
        auto p = make (Kind::effect);
        ASSERT_TRUE (p);
        prepare (*p, 48000.0, 512);
        ASSERT_FALSE (openAndClose (*p, i % 2 == 0 ? 0 : 200).isEmpty()) << "cycle " << i;
    }
}
