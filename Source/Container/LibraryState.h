#pragma once

#include <juce_core/juce_core.h>

/** The kept marketplace plug-ins for the page: one item per plug-in (its newest release) from the
    package store, without reading any package bytes; an empty array without a readable store.
    Message thread. */
juce::var libraryState();

/** "This plugin was taken down" when the release is on the takedown list (or neither sha nor plug-in
    id is given: a release that cannot be identified counts as taken down); else empty. An empty id
    is looked up from the sha in the account store. */
juce::String takedownState (const juce::String& sha, const juce::String& pluginId);

/** Whether version a is older than b (the first three dot-separated parts as whole numbers). */
bool isOlderVersion (const juce::String& a, const juce::String& b);

/** An object with one member per release whose origin is recorded: sha → "link" or "market". */
juce::var releaseOriginsVar();
