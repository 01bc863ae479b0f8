// Small maths and filter pieces shared by the example plug-ins. The modules are built without a C
// library, so the few functions they need are written here.
#pragma once

#define EX_PI 3.14159265358979323846

static inline float ex_absf(float x) { return x < 0.0f ? -x : x; }
static inline float ex_minf(float a, float b) { return a < b ? a : b; }
static inline float ex_maxf(float a, float b) { return a > b ? a : b; }
static inline float ex_clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// tan(x) for 0 <= x < pi/2 from the sine and cosine series (enough terms for x up to 1.5).
static double ex_tan(double x)
{
    double x2 = x * x, s = x, c = 1.0, term = x, cterm = 1.0;
    for (int n = 1; n <= 9; ++n)
    {
        term *= -x2 / (double)((2 * n) * (2 * n + 1));
        cterm *= -x2 / (double)((2 * n - 1) * (2 * n));
        s += term;
        c += cterm;
    }
    return s / c;
}

// 2 to the power x: whole part by exponent bits, fraction by a series good to about 1e-7.
static float ex_exp2(float x)
{
    if (x < -126.0f) return 0.0f;
    if (x > 127.0f) x = 127.0f;
    int whole = (int)x;
    if ((float)whole > x) --whole;
    double f = (double)(x - (float)whole) * 0.6931471805599453;
    double r = 1.0, term = 1.0;
    for (int n = 1; n <= 8; ++n)
    {
        term *= f / (double)n;
        r += term;
    }
    union { float f; unsigned u; } scale;
    scale.u = (unsigned)(whole + 127) << 23;
    return (float)r * scale.f;
}

// One-pole smoothing factor for a time constant of `ms` at `rate`: 1 - e^(-1 / (ms * rate / 1000)).
static float ex_smoothing(float ms, float rate)
{
    float samples = ms * rate * 0.001f;
    if (samples < 1.0f) return 1.0f;
    return 1.0f - ex_exp2(-1.4426950408889634f / samples);
}

// Trapezoidal state-variable filter (12 dB per octave) with low, band and high outputs.
typedef struct
{
    float g, k, a1, a2, a3;
    float ic1, ic2;
} ExSvf;

static void ex_svf_tune(ExSvf* f, float cutoff, float rate, float resonance)
{
    float limit = rate * 0.45f;
    if (cutoff > limit) cutoff = limit;
    if (cutoff < 10.0f) cutoff = 10.0f;
    f->g = (float)ex_tan(EX_PI * (double)cutoff / (double)rate);
    // resonance 0..1: from a flat (Butterworth) response to a strong peak
    f->k = 1.41421356f * (1.0f - 0.95f * ex_clampf(resonance, 0.0f, 1.0f));
    f->a1 = 1.0f / (1.0f + f->g * (f->g + f->k));
    f->a2 = f->g * f->a1;
    f->a3 = f->g * f->a2;
}

// Runs one sample; writes the band and high outputs and answers the low output.
static inline float ex_svf_run(ExSvf* f, float in, float* band, float* high)
{
    float v3 = in - f->ic2;
    float v1 = f->a1 * f->ic1 + f->a2 * v3;
    float v2 = f->ic2 + f->a2 * f->ic1 + f->a3 * v3;
    f->ic1 = 2.0f * v1 - f->ic1;
    f->ic2 = 2.0f * v2 - f->ic2;
    *band = v1;
    *high = in - f->k * v1 - v2;
    return v2;
}

// Clears tiny filter states so that silence never runs on subnormal numbers.
static inline void ex_svf_settle(ExSvf* f)
{
    if (ex_absf(f->ic1) < 1e-15f) f->ic1 = 0.0f;
    if (ex_absf(f->ic2) < 1e-15f) f->ic2 = 0.0f;
}
