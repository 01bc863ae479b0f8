// The Bridge's periodic page events.
#include "Container/ContainerProcessor.h"
#include "Container/MeterSnapshot.h"
#include "Container/SlotParam.h"
#include "Container/SlotRules.h"
#include "Editor/AppLinks.h"
#include "Editor/Bridge.h"

#include <cmath>

namespace
{
template <size_t N>
juce::var rounded (const std::array<float, N>& values, size_t count = N)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated ((int) count);
    for (size_t i = 0; i < count; ++i)
        out.add (std::round ((double) values[i] * 1000.0) / 1000.0);
    return out;
}

juce::var loudness (const std::array<float, 5>& l)
{
    return Bridge::makeObject ({ { "momentary", l[0] }, { "shortTerm", l[1] }, { "integrated", l[2] },
                                 { "momentaryMax", l[3] }, { "samplePeakDb", l[4] } });
}

juce::var stereo (const MeterSnapshot::Stereo& s)
{
    return Bridge::makeObject ({ { "rmsDb", rounded (s, 2) }, { "peakDb", s[MeterSnapshot::peak] },
                                 { "crestDb", s[MeterSnapshot::crest] }, { "correlation", s[MeterSnapshot::correlation] },
                                 { "width", s[MeterSnapshot::width] }, { "balance", s[MeterSnapshot::balance] },
                                 { "midDb", s[MeterSnapshot::midLevel] }, { "sideDb", s[MeterSnapshot::sideLevel] } });
}

}

bool Bridge::SendAllowance::take (double nowMs)
{
    if (refilled)
        tokens = juce::jmin (3.0, tokens + juce::jmax (0.0, nowMs - lastRefill) / 500.0);
    lastRefill = nowMs;
    refilled = true;
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

juce::var Bridge::metersObject (const MeterSnapshot& m)
{
    return makeObject ({ { "inPeak", rounded (m.inPeak) }, { "outPeak", rounded (m.outPeak) },
                         { "scopeIn", rounded (m.scopeIn) }, { "scopeOut", rounded (m.scopeOut) },
                         { "specIn", rounded (m.specIn) }, { "specOut", rounded (m.specOut) },
                         { "loudIn", loudness (m.loudIn) }, { "loudOut", loudness (m.loudOut) },
                         { "stereoIn", stereo (m.stereoIn) }, { "stereoOut", stereo (m.stereoOut) },
                         { "widthIn", rounded (m.widthIn) }, { "widthOut", rounded (m.widthOut) },
                         { "balIn", rounded (m.balIn) }, { "balOut", rounded (m.balOut) },
                         { "corrIn", rounded (m.corrIn) }, { "corrOut", rounded (m.corrOut) } });
}

void Bridge::tick()
{
    if (AppLinks::appHostPoll)
        if (auto audio = AppLinks::appHostPoll(); ! audio.isVoid())
            sink.emitEvent ("audio", audio);

    // Slot health: the first look only remembers; later changes push the state.
    int bits = 0;
    for (int i = 0; i < 4 && i < container.getSlotCount(); ++i)
        bits |= (container.slotHealth (i) & 7) << (3 * i);
    if (bits != slotHealthBits)
    {
        const int before = slotHealthBits;
        slotHealthBits = bits;
        if (before != -2)
        {
            for (int i = 0; i < 4; ++i)
            {
                const int now = (bits >> (3 * i)) & 7, was = before < 0 ? 0 : (before >> (3 * i)) & 7;
                if (now != 0 && was == 0 && AppLinks::reportError)
                    AppLinks::reportError ("plugin_stopped", {}, healthWord ((SlotHealth::Code) now));
            }
            pushState();
        }
    }

    const auto transport = container.transportSnapshot();
    if (transport.valid && (transport.playing || lastPlaying || transport.ppq != lastPpq))
    {
        sink.emitEvent ("transport", makeObject ({ { "playing", transport.playing }, { "recording", transport.recording },
                                                   { "bpm", transport.bpm }, { "ppq", transport.ppq },
                                                   { "num", transport.numerator }, { "den", transport.denominator } }));
        lastPlaying = transport.playing;
        lastPpq = transport.ppq;
    }

    if (Bridge::rackTakesNotes (container))
    {
        std::bitset<128> notes;
        for (int n = 0; n < 128; ++n)
            if (container.midiList.isHeld (n))
                notes.set ((size_t) n);
        if (notes != lastNotes)
        {
            lastNotes = notes;
            juce::Array<juce::var> list;
            for (int n = 0; n < 128; ++n)
                if (notes.test ((size_t) n))
                    list.add (n);
            sink.emitEvent ("notes", makeObject ({ { "notes", list } }));
        }
    }

    MeterSnapshot snapshot;
    container.takeMeterSnapshot (snapshot);
    sink.emitEvent ("meters", metersObject (snapshot));

    const int slotIndex = container.activeSlotIndex();
    if (const auto package = container.activePlugin(); package != nullptr && slotIndex >= 0 && slotIndex <= 3)
    {
        for (size_t j = 0; j < package->params.size() && j < 16; ++j)
        {
            juce::AudioProcessorParameter* param = container.getSlotParam (slotIndex, (int) j);
            if (param == nullptr)
                continue;
            const float value = param->getValue();
            if (value == paramMemory[j])
                continue;
            paramMemory[j] = value;
            sink.emitEvent ("param", makeObject ({ { "slot", (int) j }, { "norm", value }, { "text", param->getText (value, 0) } }));
        }
    }
}
