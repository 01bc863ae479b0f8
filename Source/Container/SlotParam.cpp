/*
 * Ties each fixed host parameter to whatever package its slot holds. The identifier is settled at
 * construction from slot and position, while the name is worked out anew on each request and value
 * texts are passed on to the container.
 */
#include "Container/SlotParam.h"

namespace
{
    juce::String defaultName (int slot, int position)
    {
        return slot == 0 ? "Slot " + juce::String (position + 1)
                         : "slot " + juce::String (slot + 1) + " param " + juce::String (position + 1);
    }
}

// The texts capture index and position by value but the container by reference, so the container
// must outlive the parameter. The slot's index must be set beforehand.
SlotParam::SlotParam (ContainerProcessor& container, ContainerProcessor::Slot& s, int p)
    : juce::AudioParameterFloat (
          juce::ParameterID { identifierFor (s.index, p), s.index == 0 ? 1 : 2 },
          defaultName (s.index, p),
          juce::NormalisableRange<float> (0.0f, 1.0f),
          0.0f,
          juce::AudioParameterFloatAttributes()
              .withStringFromValueFunction ([&container, index = s.index, p] (float normalised, int) {
                  return container.paramText (index, p, normalised);
              })
              .withValueFromStringFunction ([&container, index = s.index, p] (const juce::String& text) {
                  return container.paramValueFromText (index, p, text);
              })),
      slot (s), position (p)
{
}

SlotParam::~SlotParam() = default;

// Hosts find saved automation by this text, so it must not change.
juce::String SlotParam::identifierFor (int slotIndex, int p)
{
    return slotIndex == 0 ? "p" + juce::String (p + 1) : "s" + juce::String (slotIndex + 1) + "p" + juce::String (p + 1);
}

juce::String SlotParam::getName (int maximumLength) const
{
    const auto package = slot.main.packageNow();
    // A slot without a rackSize counts as standing alone.
    const bool single = slot.index == 0 && (slot.rackSize == nullptr || slot.rackSize->load() == 1);
    juce::String text;
    if (package != nullptr && (int) package->params.size() > position)
    {
        const auto& paramName = package->params[(size_t) position].name;
        text = single ? paramName : juce::String (slot.index + 1) + " " + package->name + ": " + paramName;
    }
    else
        text = single ? "Slot " + juce::String (position + 1)
                      : "slot " + juce::String (slot.index + 1) + " param " + juce::String (position + 1);
    // A negative length is treated as 0 and gives an empty name.
    return text.substring (0, juce::jmax (0, maximumLength));
}
