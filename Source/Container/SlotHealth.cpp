/*
 * A switch turns health codes into words; fine and unlisted numbers both fall through to the empty
 * string.
 */
#include "Container/SlotHealth.h"

juce::String healthWord (SlotHealth::Code code)
{
    switch (code)
    {
        case SlotHealth::slow: return "slow";
        case SlotHealth::crashed: return "crashed";
        case SlotHealth::invalid: return "invalid";
        case SlotHealth::loud: return "loud";
        case SlotHealth::dc: return "dc";
        case SlotHealth::fine: break;
    }
    return {};
}
