/*
 * Works out the values a plug-in's parameters start with and what the DSP receives for them, and
 * hashes the data behind its sound and its controls. initialValues yields values in each
 * parameter's own range; engineValue then maps such a value to the DSP's scale, so both must bound
 * and round choices alike.
 */
#include "Packages/Package.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cmath>

using juce::String;
using juce::var;

juce::String Package::transformName (Transform transform)
{
    return transform == Transform::dbToGain ? "dbToGain" : "none";
}

// Labels are tested first, so a choice ignores its transform. Otherwise dbToGain computes
// 10^(x/20): 20 dB gives 10, -6 dB about 0.5.
float Package::Param::engineValue (float x) const noexcept
{
    if (! labels.empty())
    {
        const float top = (float) labels.size() - 1.0f;
        return std::round (x < 0.0f ? 0.0f : std::min (x, top));
    }
    if (transform == Transform::dbToGain)
        return x > -100.0f ? std::pow (10.0f, x * 0.05f) : 0.0f;
    return x;
}

std::vector<float> Package::initialValues (const Preset* preset) const
{
    std::vector<float> values;
    values.reserve (params.size());

    for (auto& p : params)
    {
        // The search below does not stop at a match, so if a preset holds an id twice, its last
        // finite value wins.
        double v = p.defaultValue;
        if (preset != nullptr)
            for (auto& [paramId, value] : preset->values)
                if (paramId == p.id && std::isfinite (value))
                    v = value;

        const bool choice = ! p.labels.empty();
        const double lo = choice ? 0.0 : (double) p.min;
        const double hi = choice ? (double) p.labels.size() - 1.0 : (double) p.max;
        // Both bounds of a choice are whole numbers, so rounding after the clamp cannot leave the
        // range: with 3 labels, 2.7 becomes 2.
        v = juce::jlimit (lo, hi, v);
        if (choice)
            v = std::round (v);
        values.push_back ((float) v);
    }
    return values;
}

var Package::fingerprints() const
{
    if (moduleBytes.getSize() == 0)
        return {};

    std::vector<const Asset*> sounds;
    for (auto& a : assets)
        if (a.name.endsWith (".wav") || a.name.endsWith (".flac"))
            sounds.push_back (&a);
    // Sorting by name keeps the print independent of the order in which the assets are listed.
    std::sort (sounds.begin(), sounds.end(), [] (const Asset* x, const Asset* y) { return x->name.compare (y->name) < 0; });

    juce::MemoryOutputStream sound;
    sound << moduleBytes;
    for (auto* a : sounds)
    {
        const String path = "assets/" + a->name;
        sound.write (path.toRawUTF8(), path.getNumBytesAsUTF8());
        sound << packageEntryBytes (*a);
    }

    juce::Array<var> controls;
    for (auto& p : params)
    {
        var labelList;
        if (! p.labels.empty())
        {
            juce::Array<var> l;
            for (auto& label : p.labels)
                l.add (label);
            labelList = l;
        }
        // Entries carry no keys, only positions, so reordering, adding or removing one changes the
        // print of every package that has parameters.
        controls.add (juce::Array<var> { p.id, p.name, (double) p.min, (double) p.max, (double) p.defaultValue,
                                         (double) p.skew, transformName (p.transform), labelList });
    }
    const String controlsText = juce::JSON::toString (controls, true, 15);

    auto* result = new juce::DynamicObject();
    result->setProperty ("sound", juce::SHA256 (sound.getData(), sound.getDataSize()).toHexString());
    result->setProperty ("controls", juce::SHA256 (controlsText.toUTF8()).toHexString());
    return var (result);
}

const juce::MemoryBlock& packageEntryBytes (const Package::Asset& asset)
{
    static const juce::MemoryBlock empty;
    return asset.bytes != nullptr ? *asset.bytes : empty;
}
