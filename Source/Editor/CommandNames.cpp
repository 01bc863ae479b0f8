#include "Editor/CommandNames.h"

namespace CommandNames
{
const juce::StringArray& commandNames()
{
    static const juce::StringArray names {
        "getState", "setParam", "gesture", "loadLibrary", "getPluginUi", "savePluginEdit", "resetLoudness",
        "noteOn", "noteOff", "openLink", "resolveLink", "notifications", "notificationsRead", "siteApi",
        "copyText", "pasteLink", "marketList", "marketInstall", "marketDownload", "openUrl", "sessionList",
        "sessionNew", "sessionOpenFor", "sessionOpen", "setUiState", "sessionLeave", "cleanupLibrary",
        "sessionActive", "sessionDelete", "setBypass", "buildSaveLog", "buildFresh", "publishPlugin",
        "buildStart", "draftsRemote", "draftPull", "draftResolve", "draftSyncNow", "libraryList",
        "buildCancel", "buildFolder", "authStart", "authPoll", "authCancel", "signOut", "setSetting",
        "model", "syncNow", "jobRetry", "jobDismiss", "submitPlugin", "pluginRestart", "heartbeat",
        "screenRetry", "rackSelect", "rackAdd", "rackRemove", "rackMove", "rackBypass", "racksList",
        "rackSave", "rackRename", "rackDelete", "rackOpen", "libraryRemove", "presetsList", "presetLoad",
        "presetSave", "presetRename", "presetDelete", "takeIncomingLink", "capScreen", "capPick",
        "capClear", "capWaveform", "capStoreSet", "editInput", "assetTarget", "assetList", "assetRemove",
        "assetRename", "agentTools", "agentModels", "agentSend", "agentStop", "agentInfo", "agentRebind",
        "aiFollow", "aiActivity", "aiOpen", "keyboard", "setPaper", "editPending", "dropAreas", "codeList",
        "codeRead", "codeCopy", "audioState", "audioSet", "audioSource", "audioPlay", "micSettings",
        "titleAreas", "slotUseRelease", "refAdd", "refRemove", "refList", "screenClick", "screenDragOut",
        "exportedSounds", "presetsOf", "presetDeleteOf", "editTiming"
    };
    return names;
}

const juce::StringArray& signedOutCommands()
{
    static const juce::StringArray names { "getState", "heartbeat", "takeIncomingLink", "setParam", "gesture",
        "resetLoudness", "noteOn", "noteOff", "authStart", "authPoll", "authCancel", "signOut", "copyText",
        "openUrl", "keyboard", "setPaper", "setUiState", "pluginRestart", "screenRetry", "editInput" };
    return names;
}

const juce::StringArray& standaloneAudioNames()
{
    static const juce::StringArray names { "audioState", "audioSet", "audioSource", "audioPlay", "micSettings",
        "titleAreas" };
    return names;
}

bool allowedSignedOut (const juce::String& name, const juce::Array<juce::var>& args)
{
    if (signedOutCommands().contains (name))
        return true;
    if (name != "setSetting")
        return false;
    static const juce::StringArray keys { "marketplace", "look", "uiSafeMode", "usage", "errors" };
    return keys.contains (args.isEmpty() ? juce::String() : args[0].toString());
}
}
