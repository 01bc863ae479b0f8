/* A stereo low-pass biquad (direct form I), shared as source by the wasm module and the native
   comparison so both run the same code. Valid C and C++. */
#ifndef BIQUAD_KERNEL_H
#define BIQUAD_KERNEL_H

typedef struct BiquadState
{
    float b0, b1, b2, a1, a2;
    float x1[2], x2[2], y1[2], y2[2];
} BiquadState;

/* Low-pass at 1 kHz, Q 0.707, for 48 kHz (coefficients precomputed). */
static inline void biquadInit (BiquadState* s)
{
    s->b0 = 0.0039160f;
    s->b1 = 0.0078320f;
    s->b2 = 0.0039160f;
    s->a1 = -1.8153396f;
    s->a2 = 0.8310036f;
    for (int c = 0; c < 2; ++c)
        s->x1[c] = s->x2[c] = s->y1[c] = s->y2[c] = 0.0f;
}

static inline void biquadRun (BiquadState* s, float* samples, int frames, int channel)
{
    /* Locals, so the compiler need not reload them after each store to samples. */
    const float b0 = s->b0, b1 = s->b1, b2 = s->b2, a1 = s->a1, a2 = s->a2;
    float x1 = s->x1[channel], x2 = s->x2[channel], y1 = s->y1[channel], y2 = s->y2[channel];
    for (int i = 0; i < frames; ++i)
    {
        const float x = samples[i];
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[i] = y;
    }
    s->x1[channel] = x1;
    s->x2[channel] = x2;
    s->y1[channel] = y1;
    s->y2[channel] = y2;
}

#endif
