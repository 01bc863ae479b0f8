#pragma once

#include "Editor/Bridge.h"

/** The page command families, each adding its commands from its own source file. */
namespace CommandFamilies
{
    /** Every family's commands, built once. */
    const Bridge::CommandTable& all();

    void addPlayingCommands (Bridge::CommandTable& table);
    void addPageCommands (Bridge::CommandTable& table);
    void addAccountCommands (Bridge::CommandTable& table);
    void addLibraryCommands (Bridge::CommandTable& table);
    void addRackCommands (Bridge::CommandTable& table);
    void addScreenCommands (Bridge::CommandTable& table);
    void addDropCommands (Bridge::CommandTable& table);
}
