/*
 * Builds the plain note that fills the main window when the container supplies no editor.
 */
#include "Standalone/MainWindowContent.h"

namespace
{
class Placeholder final : public juce::Component
{
public:
    // The window takes its first size from its content, so the size must be set here.
    Placeholder() { setSize (960, 620); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xFFFAFAFA));
        g.setColour (juce::Colour (0xFF202020));
        g.setFont (juce::Font (36.0f, juce::Font::bold));
        // A centred band 120 high: removeFromTop cuts off the upper 60 for the name and leaves the
        // lower 60 for the note.
        auto area = getLocalBounds().withSizeKeepingCentre (getWidth(), 120);
        g.drawText ("orvek", area.removeFromTop (60), juce::Justification::centred);
        g.setColour (juce::Colour (0xFF606060));
        g.setFont (juce::Font (16.0f));
        g.drawText ("The plug-in screen opens here.", area, juce::Justification::centredTop);
    }
};
}

std::unique_ptr<juce::Component> makePlaceholderContent()
{
    return std::make_unique<Placeholder>();
}
