#pragma once

#include "Foundation/Identifiers.h"

#include <juce_core/juce_core.h>

/** The two settings.json files (machine-wide keys in the app-data folder, the account's keys in the
    account folder), the service base address and the address and identifier checks that decide
    which servers the program talks to.

    All functions may be called from any thread. A settings write reads, changes and rewrites the
    whole file under a lock file, so keys this program does not know (and other processes' keys)
    survive; missing, damaged or hostile files read as defaults.
*/

/** The program's version, "0.4.1". */
juce::String appVersion();

/** The service base address without a trailing "/": the marketplace setting when it is an
    acceptable server address (isAcceptableServerUrl), else the built-in address. Never fails. */
juce::String marketplaceBase();

/** The service address built into the program (a build setting), without a trailing "/". */
juce::String builtInServiceBase();

/** Whether an address may serve as the service base: the built-in address, or (trust above 0) an
    http or https address of a loopback host. */
bool isKnownMarketplaceUrl (const juce::String& address, int trust);

/** Whether the account's token may be sent to an address: https with a host, or plain http to
    "127.0.0.1" or "localhost". */
bool isAcceptableServerUrl (const juce::String& address);

/** True for the machine-wide keys: marketplace, look, uiSafeMode, usage, errors. */
bool isAppWideSetting (const juce::String& key);

/** appDataFolder()/settings.json for a machine-wide key, else the account folder's settings.json. */
juce::File settingsFileFor (const juce::String& key);

/** One setting's text, or the default when the file, the key or a non-empty text value is missing. */
juce::String readSetting (const juce::String& key, const juce::String& defaultValue);

/** Checks, normalises and stores one of the known settings; unknown keys and refused values change
    nothing. An empty value removes the key. Other keys in the file are kept. */
void writeSetting (const juce::String& key, const juce::String& value);

/** Whether writeSetting would store the value for the key (a known key and a value its check
    accepts; an empty value, which removes the key, counts as accepted). */
bool settingValueAccepted (const juce::String& key, const juce::String& value);

/** Whether a caller of the given trust (the page passes -1) may change the key to the value. */
bool settingAllowed (const juce::String& key, const juce::String& value, int trust);



