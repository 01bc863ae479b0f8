/*
 * Gathers what the command families register into two tables, one of commands and one of page
 * parts. Each is filled in a local object on the first call and then kept as a constant for the
 * life of the process.
 */
#include "Editor/CommandFamilies.h"

namespace CommandFamilies
{
const Bridge::CommandTable& all()
{
    // An add function must not call all() itself: entering a static's initialisation again while
    // it runs is undefined.
    static const Bridge::CommandTable table = [] {
        Bridge::CommandTable t;
        addPageCommands (t);
        addPlayingCommands (t);
        addAccountCommands (t);
        addLibraryCommands (t);
        addRackCommands (t);
        addScreenCommands (t);
        addDropCommands (t);
        addAudioHostCommands (t);
        addAgentCommands (t);
        addCoreCommands (t);
        addSyncCommands (t);
        addAssetCommands (t);
        addRefCommands (t);
        addFineTuneCommands (t);
        addPublishCommands (t);
        addDraftCommands (t);
        addCodeCommands (t);
        addFollowCommands (t);
        addBuildCommands (t);
        addSessionCommands (t);
        addBuildLogCommands (t);
        return t;
    }();
    return table;
}

StatePart StatePart::of (const char* key, std::function<juce::var (Bridge&)> value, Access access)
{
    // The builder keeps the bare key pointer, so the key must outlive the part, as a literal does.
    // It ignores the sign-in flag; access travels beside it.
    return { { key }, [key, value = std::move (value)] (Bridge& bridge, bool, juce::DynamicObject& state) {
                 state.setProperty (key, value (bridge));
             },
             access };
}

const PageParts& parts()
{
    static const PageParts made = [] {
        PageParts p;
        addPageParts (p);
        addPlayingParts (p);
        addScreenParts (p);
        addRackParts (p);
        addLibraryParts (p);
        addAccountParts (p);
        addSyncParts (p);
        addAgentParts (p);
        return p;
    }();
    return made;
}
}
