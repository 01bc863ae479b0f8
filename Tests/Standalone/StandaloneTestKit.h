#pragma once

// Helpers of the standalone tests: an engine over a container with its own settings file, and the
// page's commands as calls.
#include "Standalone/AppAudio.h"
#include "Container/ContainerProcessor.h"
#include "Container/ContainerProbe.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace StandaloneTestKit
{
    /** A settings file of its own in a fresh folder. */
    inline std::unique_ptr<juce::PropertiesFile> settingsFile (const juce::String& orvekAudio = {})
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "orvek";
        options.filenameSuffix = ".settings";
        auto file = TestSupport::makeTempDir ("settings").getChildFile ("orvek.settings");
        auto settings = std::make_unique<juce::PropertiesFile> (file, options);
        if (orvekAudio.isNotEmpty())
            settings->setValue ("orvekAudio", orvekAudio);
        return settings;
    }

    /** A container, a settings file and an engine without devices (or with the device types given). */
    struct Rig
    {
        explicit Rig (const juce::String& orvekAudio = {}, WindowHooks hooks = {}, bool open = false,
                      AppAudio::DeviceTypes types = {}, AppAudio::MidiLister midi = {})
            : container (std::make_unique<ContainerProcessor> (false, true)),
              settings (settingsFile (orvekAudio)),
              engine (std::make_unique<AppAudio> (*container, settings.get(), juce::File(), std::move (hooks), open,
                                                  std::move (types), std::move (midi)))
        {
        }

        ~Rig()
        {
            engine.reset();
            container.reset();
        }

        juce::var call (const juce::String& name, std::initializer_list<juce::var> args = {})
        {
            return engine->handleCommand (name, juce::Array<juce::var> (args));
        }

        juce::String error (const juce::String& name, std::initializer_list<juce::var> args = {})
        {
            return call (name, args).getProperty ("error", {}).toString();
        }

        std::unique_ptr<ContainerProcessor> container;
        std::unique_ptr<juce::PropertiesFile> settings;
        std::unique_ptr<AppAudio> engine;
    };

    using TestSupport::pumpUntil;
}
