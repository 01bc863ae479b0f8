/*
 * Runs the engine on simulated audio devices, so that opening, choosing a format, unplugging and
 * plugging back in can be tested without a sound card. Each test builds a DeviceRig, whose
 * callback adds a FakeDevices::Type to the engine's device manager. The test then changes the
 * device lists through the kept type pointer, or runs samples through the current fake device.
 * Results are read from the engine, from the device manager's setup and from the audioState reply.
 * A changed list is waited for with pumpUntil rather than expected at once.
 */
#include "StandaloneTestKit.h"
#include "FakeDevices.h"

using namespace StandaloneTestKit;

namespace
{
// A base class rather than a member of DeviceRig: bases are built in order, so the pointer exists
// before Rig gets the callback that fills it. As a member, it would be set back to null after
// Rig's constructor.
struct TypeHolder
{
    FakeDevices::Type* type = nullptr;
};

struct DeviceRig : TypeHolder, Rig
{
    explicit DeviceRig (const juce::String& setup = {})
        : TypeHolder(), Rig (setup, {}, true, [this] (juce::AudioDeviceManager& m) {
              // The device manager takes ownership one line below; the pointer kept here is only
              // for access and must not be deleted.
              type = new FakeDevices::Type();
              m.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
          })
    {
    }

    juce::String outputInUse() { return engine->devices().getAudioDeviceSetup().outputDeviceName; }
};
}

TEST (AppAudioDevices, TheSavedOutputOpensAndTheDeviceStartsTheEngine)
{
    DeviceRig rig ("{\"output\":\"Headphones\"}");
    EXPECT_EQ (rig.outputInUse(), "Headphones");
    EXPECT_EQ (rig.engine->sampleRate.load(), 48000.0) << "the first start prepares the engine";
    EXPECT_EQ (rig.engine->maximumBlock.load(), 256);
    const auto state = rig.call ("audioState");
    EXPECT_EQ (juce::JSON::toString (state["outputs"], true), "[\"Speakers\", \"Headphones\"]");
    EXPECT_EQ (juce::JSON::toString (state["rates"], true), "[48000.0]");
    EXPECT_EQ (juce::JSON::toString (state["buffers"], true), "[64, 128, 256, 512]");
    EXPECT_EQ (state["output"].toString(), "Headphones");
    EXPECT_EQ (state["input"].toString(), "Mic") << "the default input while none is chosen";
    EXPECT_EQ ((int) state["inputChannels"], 1);

    const auto blocks = ContainerProbe::blocksRun (*rig.container);
    ASSERT_NE (rig.type->current, nullptr);
    // 1000 samples at 256 a block are three full blocks (768) and a rest of 232, which counts as
    // the fourth.
    rig.type->current->run (1000);
    EXPECT_EQ (ContainerProbe::blocksRun (*rig.container) - blocks, 4);
}

TEST (AppAudioDevices, ADeviceThatOffersOnlyOneRateRefusesAnother)
{
    DeviceRig rig;
    EXPECT_EQ (rig.error ("audioSet", { "rate", 44100 }), "not offered by this device");
    EXPECT_EQ (rig.error ("audioSet", { "rate", 48000 }), "");
    EXPECT_EQ (rig.error ("audioSet", { "buffer", 512 }), "");
    EXPECT_EQ ((int) rig.call ("audioState")["buffer"], 512);
    // The new size has to reach the engine as well as the reported state.
    EXPECT_EQ (rig.engine->maximumBlock.load(), 512);
}

TEST (AppAudioDevices, AnUnpluggedOutputFallsBackAndComesBack)
{
    DeviceRig rig ("{\"output\":\"Headphones\"}");
    rig.call ("audioPlay", { true });
    rig.type->setDevices ({ "Speakers" }, { "Mic" });
    ASSERT_TRUE (pumpUntil ([&] { return rig.call ("audioState")["outUnplugged"].toString() == "Headphones"; }));
    EXPECT_FALSE (rig.engine->playing.load()) << "unplugging stops playing";
    EXPECT_EQ (rig.outputInUse(), "Speakers");
    EXPECT_EQ (rig.call ("audioState")["output"].toString(), "Speakers");

    rig.type->setDevices ({ "Speakers", "Headphones" }, { "Mic" });
    ASSERT_TRUE (pumpUntil ([&] { return rig.call ("audioState")["outUnplugged"].toString().isEmpty(); }));
    EXPECT_EQ (rig.outputInUse(), "Headphones");
    EXPECT_EQ (juce::JSON::parse (rig.settings->getValue ("orvekAudio", "{}"))["output"].toString(), "Headphones")
        << "the saved name stays while the device is away";
}

TEST (AppAudioDevices, LiveInputOpensTheChannelsTheDeviceHas)
{
    DeviceRig rig;
    EXPECT_EQ (rig.error ("audioSource", { "live", "" }), "");
    auto setup = rig.engine->devices().getAudioDeviceSetup();
    EXPECT_EQ (setup.inputDeviceName, "Mic");
    // The channels are a bit mask: 1 is the first channel alone, and the 3 expected for Line below
    // is the first two.
    EXPECT_EQ (setup.inputChannels.toInteger(), 1) << "one input channel: channel 1 only";
    EXPECT_TRUE ((bool) rig.call ("audioState")["live"]);

    EXPECT_EQ (rig.error ("audioSet", { "input", "Line" }), "");
    setup = rig.engine->devices().getAudioDeviceSetup();
    EXPECT_EQ (setup.inputDeviceName, "Line");
    EXPECT_EQ (setup.inputChannels.toInteger(), 3);

    // The live input vanishes, then returns.
    rig.type->setDevices ({ "Speakers", "Headphones" }, { "Mic" });
    ASSERT_TRUE (pumpUntil ([&] { return rig.call ("audioState")["problem"].toString() == "unplugged"; }));
    EXPECT_EQ (rig.call ("audioState")["inUnplugged"].toString(), "Line");
    EXPECT_EQ (rig.error ("audioPlay", { true }), "The input is not open");
    rig.type->setDevices ({ "Speakers", "Headphones" }, { "Mic", "Line" });
    // No command is sent after Line returns, so the engine has to open it again by itself.
    ASSERT_TRUE (pumpUntil ([&] { return (bool) rig.call ("audioState")["live"]; }));
    EXPECT_EQ (rig.call ("audioState")["problem"].toString(), "");

    // Back to a test sound source closes the input (there are no sounds here, so only notes are refused).
    EXPECT_EQ (rig.error ("audioSource", { "notes", "chords" }), "no such pattern");
}
