// The local service's AI builder always makes this plug-in: a warm drive. The input is pushed into a
// soft clipper, the result is darkened by a low-pass filter and brought back to a level. Built for
// wasm32 without a standard library, on the examples' maths header.
extern "C" {
#include "example_dsp.h"
}

namespace
{
constexpr int stride = 2048;
constexpr int chunk = 16;

enum { pDrive = 0, pTone = 1, pOutput = 2 };

float io[2 * stride];
ExSvf filters[2];
float rate = 48000.0f;
float targetDrive = 2.0f, drive = 2.0f;
float tone = 6000.0f, tunedTone = -1.0f;
float targetGain = 1.0f, gain = 1.0f;
float glide = 1.0f;

// x / (1 + |x|): a gentle curve that never exceeds 1.
inline float clip (float x) { return x / (1.0f + ex_absf (x)); }

void tune()
{
    tunedTone = tone;
    ex_svf_tune (&filters[0], tone, rate, 0.1f);
    EX_SVF_COPY_TUNING (&filters[1], &filters[0]);
}
}

extern "C" {
int io_ptr (void) { return (int) (unsigned long) io; }
int io_stride (void) { return stride; }

void reset (float sampleRate)
{
    rate = sampleRate > 1000.0f ? sampleRate : 48000.0f;
    drive = targetDrive;
    gain = targetGain;
    glide = ex_smoothing (8.0f, rate / (float) chunk);
    for (auto& f : filters)
        f.ic1 = f.ic2 = 0.0f;
    tune();
}

void set_param (int id, float value)
{
    if (id == pDrive) targetDrive = ex_clampf (value, 1.0f, 20.0f);
    else if (id == pTone) tone = ex_clampf (value, 200.0f, 18000.0f);
    else if (id == pOutput) targetGain = ex_clampf (value, 0.0f, 4.0f);
}

void process (int frames, int channels)
{
    for (int start = 0; start < frames; start += chunk)
    {
        const int end = start + chunk < frames ? start + chunk : frames;
        if (tone != tunedTone)
            tune();
        drive += (targetDrive - drive) * glide;
        const float step = (targetGain - gain) * glide / (float) (end - start);
        for (int c = 0; c < channels; ++c)
        {
            ExSvf f = filters[c];
            float* x = io + c * stride;
            float g = gain;
            for (int i = start; i < end; ++i)
            {
                float band, high;
                const float low = ex_svf_run (&f, clip (x[i] * drive), &band, &high);
                g += step;
                x[i] = low * g;
            }
            ex_svf_settle (&f);
            filters[c] = f;
        }
        gain += step * (float) (end - start);
    }
}
}
