// Small maths and filter pieces shared by the example plug-ins. The modules are built without a C
// library, so the few functions they need are written here.
#pragma once

#define EX_PI 3.14159265358979323846

static inline float ex_absf(float x) { return x < 0.0f ? -x : x; }
static inline float ex_minf(float a, float b) { return a < b ? a : b; }
static inline float ex_maxf(float a, float b) { return a > b ? a : b; }
static inline float ex_clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// tan(x) for 0 <= x <= 1.45 by its [5/4] Pade approximant: within 3e-5 of the true value there,
// at the cost of a few multiplications and one division.
static inline float ex_tan(float x)
{
    float x2 = x * x;
    return x * (945.0f - 105.0f * x2 + x2 * x2) / (945.0f - 420.0f * x2 + 15.0f * x2 * x2);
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

// Copies the tuning of one filter to another (same cutoff and resonance).
#define EX_SVF_COPY_TUNING(to, from) \
    do { (to)->g = (from)->g; (to)->k = (from)->k; (to)->a1 = (from)->a1; (to)->a2 = (from)->a2; (to)->a3 = (from)->a3; } while (0)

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
    f->g = ex_tan((float)EX_PI * cutoff / rate);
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
