#pragma once

#include <juce_events/juce_events.h>

/** The standalone program's application object, for the program's entry: JUCE's create-application
    hook returns it. */
juce::JUCEApplicationBase* createOrvekApp();
