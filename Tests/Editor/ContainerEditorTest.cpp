// The window's size kept in the container state: the editor opens at it, keeps its own size there, and
// follows a restored state's size while it is open.
#include "Container/ContainerTestKit.h"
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
