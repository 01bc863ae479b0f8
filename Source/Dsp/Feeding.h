#pragma once

#include "Dsp/AudioDecode.h"
#include "Dsp/WasmDsp.h"
#include "Packages/Package.h"

#include <memory>
#include <vector>

/** Feeding a freshly loaded module, before it processes any audio: the package's bundled sounds
    (decoded once and shared by every slot that loads the same package), the files picked for its file
    slots and its saved state, in that order, under one deadline.

    Deadlines are absolute times in milliseconds on juce::Time::getMillisecondCounterHiRes(); a deadline
    of 0 or less means now + 5000 ms. Texts are empty on success, else a plain sentence for the person.
*/
namespace AudioDecode
{
    /** The decoded bundled sounds of a package, in the order of its audio list (the asset index). */
    using BundledSounds = std::vector<std::shared_ptr<const DecodedAudio>>;

    /** The sound files picked for the file slots, indexed like them; null means no file in that slot. */
    using PickedFiles = std::vector<std::shared_ptr<const DecodedAudio>>;

    /** The whole time decoding and handing over may take, in milliseconds. */
    constexpr double feedBudgetMs = 5000.0;

    /** Decodes every bundled sound of the package in listed order, or answers the list already decoded
        for the same package sha while any slot still holds it (a package without a sha is never shared).
        An empty pointer with error set when an asset is missing, cannot be decoded, or the deadline
        passes. Runs on the loader's thread; the shared cache is locked only to look up and to store.
    */
    std::shared_ptr<const BundledSounds> decodeBundledSounds (const Package& package, juce::String& error,
                                                              double deadline);

    /** Decodes one bundled sound from its checked bytes, trusting the facts its asset check recorded.
        The text is "asset "<name>" " followed by the reason. Any thread. */
    [[nodiscard]] juce::String decodeAsset (const Package::Asset& asset, DecodedAudio& out, double remainingMs);

    /** Decodes a checked WAV held whole in memory into float samples (NaN and infinities as 0, floats
        clamped to -8..8); "has no data" or "is truncated" (fragments read after the asset's name). */
    [[nodiscard]] juce::String decodeWavAsset (const juce::MemoryBlock& bytes, const PackageAssets::Info& info,
                                               DecodedAudio& out);

    /** Hands the module its bundled sounds (then assets_done), the picked files by slot, then the saved
        state. Problems that leave the module alive become notes: fileNotes gets one entry per file slot,
        stateNote a note when the state was not taken (also when it is larger than the plug-in's declared
        storage). The first failure (no room for a sound, a place outside the module's memory, a crash,
        the deadline) ends the hand-over and is the answer. Runs on the loader's thread before the
        module is installed in its slot.
    */
    [[nodiscard]] juce::String feedBundledSounds (WasmDsp& dsp, const Package& package, const BundledSounds* sounds,
                                                  const PickedFiles* files, const juce::MemoryBlock* state,
                                                  std::vector<juce::String>* fileNotes, juce::String* stateNote,
                                                  double deadline);

    /** The text of a failed hand-over of what (code 3: a place outside the module's memory; code 4: the
        module's own error or a crash); empty for every other code. */
    juce::String feedFailureText (const WasmDsp& dsp, WasmDsp::HandCode code, const juce::String& what);
}
