// Tone Filter: a resonant 12 dB per octave filter (low, high or band pass) with an output level.
// Cutoff and level glide over a few milliseconds so that moving them never clicks.
#include "example_dsp.h"

// Filters audio in place: samples go in at io_ptr(), with channels io_stride() floats apart, and
// process leaves its result there. set_param only stores values; process moves the running cutoff
// and gain towards their targets once per chunk, while reset jumps straight to them and clears the
// filter memory.
#define STRIDE 2048
#define CHUNK 16

enum { P_TYPE = 0, P_CUTOFF = 1, P_RESONANCE = 2, P_OUTPUT = 3 };

static float io[2 * STRIDE];
static ExSvf filters[2];
static float rate = 48000.0f;
static int type;
static float targetCutoff = 2000.0f, cutoff = 2000.0f;
// No resonance clamped to 0..1 equals -1, so a process call before any reset still tunes the
// filters first.
static float resonance = 0.2f, tunedResonance = -1.0f;
static float targetGain = 1.0f, gain = 1.0f;
static float glide = 1.0f;

int io_ptr(void) { return (int)io; }
int io_stride(void) { return STRIDE; }

void reset(float sampleRate)
{
    rate = sampleRate > 1000.0f ? sampleRate : 48000.0f;
    cutoff = targetCutoff;
    gain = targetGain;
    // The glide steps once per chunk, so the rate here is chunks per second: 48000 gives 3000, 8
    // ms spans 24 steps and glide is about 0.041.
    glide = ex_smoothing(8.0f, rate / (float)CHUNK);
    for (int c = 0; c < 2; ++c)
        filters[c].ic1 = filters[c].ic2 = 0.0f;
    tunedResonance = resonance;
    ex_svf_tune(&filters[0], cutoff, rate, resonance);
    EX_SVF_COPY_TUNING(&filters[1], &filters[0]);
}

void set_param(int id, float value)
{
    if (id == P_TYPE) type = (int)(value + 0.5f);
    else if (id == P_CUTOFF) targetCutoff = ex_clampf(value, 20.0f, 20000.0f);
    else if (id == P_RESONANCE) resonance = ex_clampf(value * 0.01f, 0.0f, 1.0f);
    else if (id == P_OUTPUT) targetGain = ex_clampf(value, 0.0f, 4.0f);
}

// Needs frames <= STRIDE and channels <= 2, the room in io and filters.
void process(int frames, int channels)
{
    for (int start = 0; start < frames; start += CHUNK)
    {
        int end = start + CHUNK < frames ? start + CHUNK : frames;
        if (cutoff != targetCutoff || resonance != tunedResonance)
        {
            cutoff += (targetCutoff - cutoff) * glide;
            // Snapping ends the approach, so retuning stops once the cutoff arrives.
            if (ex_absf(targetCutoff - cutoff) < 0.01f) cutoff = targetCutoff;
            tunedResonance = resonance;
            ex_svf_tune(&filters[0], cutoff, rate, resonance);
            EX_SVF_COPY_TUNING(&filters[1], &filters[0]);
        }
        float gainStep = (targetGain - gain) * glide / (float)(end - start);
        for (int c = 0; c < channels; ++c)
        {
            // A local copy: stores into the io buffer could alias the filter for the compiler.
            ExSvf f = filters[c];
            float* x = io + c * STRIDE;
            // Each channel ramps from the same gain, which advances only after the channel loop.
            float g = gain;
            for (int i = start; i < end; ++i)
            {
                float band, high;
                float low = ex_svf_run(&f, x[i], &band, &high);
                float y = type == 0 ? low : (type == 1 ? high : band);
                g += gainStep;
                x[i] = y * g;
            }
            ex_svf_settle(&f);
            filters[c] = f;
        }
        gain += gainStep * (float)(end - start);
    }
}
