#pragma once

#include "Container/SlotHealth.h"
#include "Packages/Package.h"

#include <juce_audio_basics/juce_audio_basics.h>


/** Classifies a preset id: "init" (kind "init"), "f:" + 1 to 120 characters (kind "factory"), or a
    user preset id, "u" + 16 lowercase hexadecimal digits (kind "user"). Answers the id with its kind,
    else empty text and an empty kind. Any thread. */
juce::String presetKind (const juce::String& presetId, juce::String& kind);

/** The host range of a package parameter: 0 to labels - 1 in steps of 1 for a choice, else the
    manifest's min to max with its skew. Any thread. */
juce::NormalisableRange<float> paramHostRange (const Package::Param& param);
