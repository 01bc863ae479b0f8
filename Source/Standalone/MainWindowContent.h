#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

/** What the main window shows while the container has no editor of its own: a plain note with the
    program's name. Message thread. */
std::unique_ptr<juce::Component> makePlaceholderContent();
