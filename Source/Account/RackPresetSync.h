#pragma once

#include <juce_core/juce_core.h>

class AppCore;

/** The racks and presets passes of the account core: each keeps its file(s) in step with the
    account's copy on the service, one request out at a time. The list is fetched while the
    service's support is unknown; then the owed requests of the store go one by one, every answer
    handed to the store. 404 or 405 pauses the kind for ten minutes; a refused record waits ten
    minutes; a chain ends after 120 (racks) or 240 (presets) answers. Message thread. */
namespace RackPresetSync
{
    /** One pass of the racks sync (nothing while a racks request is out or not in sync). */
    void syncRacks (AppCore& core);
    void syncPresets (AppCore& core);

    /** After a good sync answer: the racks and presets it carried applied, the chains restarted. */
    void afterSyncAnswer (AppCore& core);

    inline constexpr juce::int64 pauseMs = 600000;
    inline constexpr int racksMaxSteps = 119, presetsMaxSteps = 239;
}
