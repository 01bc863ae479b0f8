#include "Editor/CommandFamilies.h"

namespace CommandFamilies
{
const Bridge::CommandTable& all()
{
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
        addCoreCommands (t);
        return t;
    }();
    return table;
}
}
