#pragma once

#include "Container/ContainerProcessor.h"

/**
    One of the container's 64 host parameters: position 0..15 of one slot, range 0..1, default 0.
    Its name and texts follow the package loaded in the slot: the name is the package parameter's
    (prefixed by the slot and the package's name once the rack holds more than one slot), and the
    texts use the package parameter's range, unit and choices ("-" without such a parameter).

    Threads: owned by the processor's parameter tree. Names and texts may be asked for on any thread
    the host uses; they read the slot's package under the slot's lock. Not for the audio thread.
*/
class SlotParam : public juce::AudioParameterFloat
{
public:
    SlotParam (ContainerProcessor& container, ContainerProcessor::Slot& slot, int position);
    ~SlotParam() override;

    /** The slot's live parameter name, cut to maximumLength characters. */
    juce::String getName (int maximumLength) const override;

    /** "p1".."p16" in slot 0, "s2p1".."s4p16" in the others. */
    static juce::String identifierFor (int slot, int position);

private:
    ContainerProcessor::Slot& slot;
    const int position;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SlotParam)
};
