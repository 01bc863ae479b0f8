/*
 * Works out the per-user data folder afresh on each call, caching nothing and creating nothing on
 * disk.
 */
#include "Platform/AppDataLocation.h"

#include <cstdlib>

namespace Platform
{
juce::File userDataHome()
{
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return juce::File (juce::String::fromUTF8 (xdg));

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
}
}
