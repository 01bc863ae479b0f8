// The window's size kept in the container state: the editor opens at it, keeps its own size there, and
// follows a restored state's size while it is open.
#include "Container/ContainerTestKit.h"
#include "Container/MeterSnapshot.h"
#include "Editor/ContainerEditor.h"

namespace
{
struct NoWebView
{
    NoWebView() { ContainerEditor::setWebViewsOffForTests (true); }
    ~NoWebView() { ContainerEditor::setWebViewsOffForTests (false); }
};

juce::Point<int> sizeOf (const juce::Component& c) { return { c.getWidth(), c.getHeight() }; }
}

TEST (ContainerEditorSize, TheContainerStateKeepsTheWindowSize)
{
    NoWebView noWebView;
    ContainerProcessor first (false, false);
    first.setStoredWindowSize (1000, 700);
    {
        ContainerEditor editor (first);
        EXPECT_EQ (sizeOf (editor), juce::Point<int> (1000, 700));
        editor.setSize (1200, 800);
        EXPECT_EQ (first.storedWindowSize(), juce::Point<int> (1200, 800));
        editor.setSize (400, 300);  // below the smallest window: not kept
        EXPECT_EQ (first.storedWindowSize(), juce::Point<int> (1200, 800));
    }

    // Saved and restored into another container, whose open window takes the size.
    juce::MemoryBlock state;
    first.getStateInformation (state);
    ContainerProcessor second (false, false);
    ContainerEditor editor (second);
    second.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (second.storedWindowSize(), juce::Point<int> (1200, 800));
    EXPECT_TRUE (TestSupport::pumpUntil ([&] { return sizeOf (editor) == juce::Point<int> (1200, 800); }, 5000))
        << editor.getWidth() << "x" << editor.getHeight();
}

TEST (ContainerEditorMeters, AnOpenWindowIsSentTheOutputPeaks)
{
    NoWebView noWebView;
    ContainerProcessor container (false, false);   // the effect: with no plug-in its input passes
    container.prepareToPlay (48000.0, 256);
    const auto peakAfterABlock = [&container] {
        juce::AudioBuffer<float> block (juce::jmax (2, container.getTotalNumInputChannels(), container.getTotalNumOutputChannels()), 256);
        block.clear();
        for (int c = 0; c < 2; ++c)
            block.setSample (c, 100, 0.5f);
        juce::MidiBuffer midi;
        container.processBlock (block, midi);
        MeterSnapshot snapshot;
        container.takeMeterSnapshot (snapshot);
        return juce::jmax (snapshot.outPeak[0], snapshot.outPeak[1]);
    };
    {
        ContainerEditor editor (container);
        EXPECT_GT (peakAfterABlock(), 0.0f);
    }
    EXPECT_FLOAT_EQ (peakAfterABlock(), 0.0f) << "no window, no scopes";
}
