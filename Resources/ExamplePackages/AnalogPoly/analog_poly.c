// Analog Poly: an eight-voice synthesiser played by MIDI (notes, sustain pedal, all notes off). Each voice has two detuned saw
// oscillators (band-limited with polyBLEP), a resonant low-pass filter opened by its envelope,
// and an ADSR level envelope. The two oscillators lean left and right for a little width.
#include "example_dsp.h"

#define STRIDE 2048
#define CHUNK 16
#define VOICES 8

enum { P_CUTOFF = 0, P_RESONANCE, P_ENV_AMOUNT, P_ATTACK, P_DECAY, P_SUSTAIN, P_RELEASE, P_DETUNE, P_VOLUME };
enum { STAGE_OFF = 0, STAGE_ATTACK, STAGE_DECAY, STAGE_SUSTAIN, STAGE_RELEASE };

typedef struct
{
    int note, channel, stage;
    int held;          // released while the sustain pedal was down: waits for the pedal
    unsigned age;
    float velocity, level;
    float phase1, phase2, step1, step2, inverse1, inverse2;  // inverse: 1 / step
    float tunedTo;     // the cutoff its filter is tuned to; below zero when it must be tuned again
    ExSvf filter;
} Voice;

static float io[2 * STRIDE];
static Voice voices[VOICES];
static unsigned ageCounter;
static int pedalDown[16];
static float rate = 48000.0f;
static float cutoff = 2400.0f, resonance = 0.25f, envAmount = 0.4f;
static float attackMs = 5.0f, decayMs = 400.0f, sustain = 0.7f, releaseMs = 300.0f;
static float detune = 7.0f;
static float targetVolume = 0.5f, volume = 0.5f;
static float attackStep, decayFactor, releaseFactor;
static float decayChunk, releaseChunk;  // the decay and release factors over a whole chunk

static void retuneFilters(void)
{
    for (int i = 0; i < VOICES; ++i)
        voices[i].tunedTo = -1.0f;
}

static float powerOf(float x, int n)
{
    float r = 1.0f;
    for (int i = 0; i < n; ++i)
        r *= x;
    return r;
}

int io_ptr(void) { return (int)io; }
int io_stride(void) { return STRIDE; }
int uses_midi(void) { return 1; }

static void updateEnvelope(void)
{
    attackStep = 1.0f / ex_maxf(1.0f, attackMs * 0.001f * rate);
    // decay and release fall exponentially: down to about 1% over the given time
    decayFactor = 1.0f - ex_smoothing(decayMs / 4.6f, rate);
    releaseFactor = 1.0f - ex_smoothing(releaseMs / 4.6f, rate);
    decayChunk = powerOf(decayFactor, CHUNK);
    releaseChunk = powerOf(releaseFactor, CHUNK);
}

static void tuneVoice(Voice* v)
{
    float pitch = ((float)v->note - 69.0f) / 12.0f;
    float spread = detune / 1200.0f;
    v->step1 = 440.0f * ex_exp2(pitch - spread) / rate;
    v->step2 = 440.0f * ex_exp2(pitch + spread) / rate;
    v->inverse1 = 1.0f / v->step1;
    v->inverse2 = 1.0f / v->step2;
}

void reset(float sampleRate)
{
    rate = sampleRate > 1000.0f ? sampleRate : 48000.0f;
    for (int i = 0; i < VOICES; ++i)
    {
        voices[i].stage = STAGE_OFF;
        voices[i].held = 0;
        voices[i].level = 0.0f;
        voices[i].filter.ic1 = voices[i].filter.ic2 = 0.0f;
    }
    volume = targetVolume;
    updateEnvelope();
    retuneFilters();
}

void set_param(int id, float value)
{
    switch (id)
    {
        case P_CUTOFF: cutoff = ex_clampf(value, 20.0f, 20000.0f); break;
        case P_RESONANCE: resonance = ex_clampf(value * 0.01f, 0.0f, 1.0f); break;
        case P_ENV_AMOUNT: envAmount = ex_clampf(value * 0.01f, 0.0f, 1.0f); break;
        case P_ATTACK: attackMs = ex_clampf(value, 0.5f, 10000.0f); break;
        case P_DECAY: decayMs = ex_clampf(value, 1.0f, 20000.0f); break;
        case P_SUSTAIN: sustain = ex_clampf(value * 0.01f, 0.0f, 1.0f); break;
        case P_RELEASE: releaseMs = ex_clampf(value, 1.0f, 20000.0f); break;
        case P_DETUNE:
            detune = ex_clampf(value, 0.0f, 100.0f);
            for (int i = 0; i < VOICES; ++i)
                if (voices[i].stage != STAGE_OFF) tuneVoice(&voices[i]);
            return;
        case P_VOLUME: targetVolume = ex_clampf(value, 0.0f, 4.0f); return;
        default: return;
    }
    updateEnvelope();
    retuneFilters();
}

static void noteOn(int channel, int note, int velocity)
{
    Voice* chosen = 0;
    for (int i = 0; i < VOICES && ! chosen; ++i)
        if (voices[i].stage != STAGE_OFF && voices[i].note == note && voices[i].channel == channel)
            chosen = &voices[i];  // the same key again: retrigger its voice
    for (int i = 0; i < VOICES && ! chosen; ++i)
        if (voices[i].stage == STAGE_OFF) chosen = &voices[i];
    if (! chosen)
    {
        chosen = &voices[0];  // all busy: take the one that started first
        for (int i = 1; i < VOICES; ++i)
            if (voices[i].age < chosen->age) chosen = &voices[i];
    }
    if (chosen->stage == STAGE_OFF)
    {
        chosen->phase1 = 0.0f;
        chosen->phase2 = 0.37f;
        chosen->filter.ic1 = chosen->filter.ic2 = 0.0f;
        chosen->tunedTo = -1.0f;
    }
    chosen->note = note;
    chosen->channel = channel;
    chosen->velocity = 0.3f + 0.7f * (float)velocity / 127.0f;
    chosen->stage = STAGE_ATTACK;
    chosen->held = 0;
    chosen->age = ++ageCounter;
    tuneVoice(chosen);
}

static void noteOff(int channel, int note)
{
    for (int i = 0; i < VOICES; ++i)
        if (voices[i].note == note && voices[i].channel == channel && voices[i].stage != STAGE_OFF
            && voices[i].stage != STAGE_RELEASE)
        {
            if (pedalDown[channel]) voices[i].held = 1;
            else voices[i].stage = STAGE_RELEASE;
        }
}

static void sustainPedal(int channel, int down)
{
    pedalDown[channel] = down;
    if (down) return;
    for (int i = 0; i < VOICES; ++i)
        if (voices[i].channel == channel && voices[i].held)
        {
            voices[i].held = 0;
            if (voices[i].stage != STAGE_OFF) voices[i].stage = STAGE_RELEASE;
        }
}

void midi_event(int status, int data1, int data2)
{
    int kind = status & 0xF0, channel = status & 0x0F;
    if (kind == 0x90 && data2 > 0) noteOn(channel, data1 & 127, data2 & 127);
    else if (kind == 0x80 || kind == 0x90) noteOff(channel, data1 & 127);
    else if (kind == 0xB0 && data1 == 64) sustainPedal(channel, data2 >= 64);
    else if (kind == 0xB0 && (data1 == 123 || data1 == 120))
    {
        pedalDown[channel] = 0;
        for (int i = 0; i < VOICES; ++i)
            if (voices[i].channel == channel && voices[i].stage != STAGE_OFF)
            {
                voices[i].held = 0;
                voices[i].stage = data1 == 120 ? STAGE_OFF : STAGE_RELEASE;
            }
    }
}

// Voices run four at a time, one per lane.
#define LANES 4
typedef float f4 __attribute__((vector_size(16)));
typedef int i4 __attribute__((vector_size(16)));

static inline f4 splat(float x) { return (f4){ x, x, x, x }; }
static inline f4 pick(i4 mask, f4 x) { return (f4)((i4)x & mask); }

// Band-limited saws for phases t, steps dt and 1 / dt (zero for a silent lane); moves the phases on.
// The polyBLEP correction smooths the jump at phase 0.
static inline f4 saws(f4* phase, f4 dt, f4 inverse)
{
    f4 t = *phase, one = splat(1.0f);
    f4 u1 = t * inverse, u2 = (t - one) * inverse;
    f4 rising = u1 + u1 - u1 * u1 - one, falling = u2 * u2 + u2 + u2 + one;
    f4 out = t + t - one - pick(t < dt, rising) - pick(t > one - dt, falling);
    t += dt;
    *phase = t - pick(t >= one, one);
    return out;
}

// 2 to the power x for 0 <= x <= 4 (the filter's opening), good to about 2e-4: enough for a
// cutoff, and much cheaper than the exact one.
static inline float exp2Opening(float x)
{
    int whole = (int)x;
    float f = x - (float)whole;
    float r = 1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.0555041f + f * (0.0096181f + f * 0.0013334f))));
    union { float f; unsigned u; } scale;
    scale.u = (unsigned)(whole + 127) << 23;
    return r * scale.f;
}

// The ADSR level after n samples (n <= CHUNK) from level x at the given stage; moves the stage on.
// Within a chunk the voice ramps straight to this level.
static inline float envelopeAfter(int* stage, float x, int n)
{
    switch (*stage)
    {
        case STAGE_ATTACK:
            x += attackStep * (float)n;
            if (x >= 1.0f) { x = 1.0f; *stage = STAGE_DECAY; }
            break;
        case STAGE_DECAY:
            x = sustain + (x - sustain) * (n == CHUNK ? decayChunk : powerOf(decayFactor, n));
            if (x - sustain < 1e-4f) { x = sustain; *stage = STAGE_SUSTAIN; }
            break;
        case STAGE_RELEASE:
            x *= n == CHUNK ? releaseChunk : powerOf(releaseFactor, n);
            if (x < 1e-4f) { x = 0.0f; *stage = STAGE_OFF; }
            break;
        default: break;
    }
    return x;
}

void process(int frames, int channels)
{
    float* left = io;
    float* right = io + STRIDE;
    for (int i = 0; i < frames; ++i)
        left[i] = right[i] = 0.0f;

    for (int first = 0; first < VOICES; first += LANES)
        for (int start = 0; start < frames; start += CHUNK)
        {
            int end = start + CHUNK < frames ? start + CHUNK : frames, playing = 0;
            f4 phase1, phase2, step1, step2, inverse1, inverse2, ic1, ic2, a1, a2, a3, level, slope;
            for (int l = 0; l < LANES; ++l)
            {
                Voice* v = &voices[first + l];
                if (v->stage != STAGE_OFF)
                {
                    ++playing;
                    // the envelope opens the filter by up to four octaves
                    float open = cutoff * exp2Opening(4.0f * envAmount * v->level * v->velocity);
                    if (open != v->tunedTo)
                    {
                        ex_svf_tune(&v->filter, open, rate, resonance);
                        v->tunedTo = open;
                    }
                }
                int silent = v->stage == STAGE_OFF;
                float gain = silent ? 0.0f : v->velocity * 0.18f;
                float from = v->level, to = envelopeAfter(&v->stage, from, end - start);
                v->level = to;
                phase1[l] = v->phase1;
                phase2[l] = v->phase2;
                step1[l] = silent ? 0.0f : v->step1;
                step2[l] = silent ? 0.0f : v->step2;
                inverse1[l] = silent ? 0.0f : v->inverse1;
                inverse2[l] = silent ? 0.0f : v->inverse2;
                ic1[l] = v->filter.ic1;
                ic2[l] = v->filter.ic2;
                a1[l] = v->filter.a1;
                a2[l] = v->filter.a2;
                a3[l] = v->filter.a3;
                level[l] = from * gain;
                slope[l] = (to - from) * gain / (float)(end - start);
            }
            if (! playing) break;

            const f4 half = splat(0.5f), widthGain = splat(0.15f), two = splat(2.0f);
            for (int i = start; i < end; ++i)
            {
                level += slope;
                f4 a = saws(&phase1, step1, inverse1), b = saws(&phase2, step2, inverse2);
                // trapezoidal state-variable low-pass, as ex_svf_run
                f4 v3 = half * (a + b) - ic2;
                f4 v1 = a1 * ic1 + a2 * v3;
                f4 v2 = ic2 + a2 * ic1 + a3 * v3;
                ic1 = two * v1 - ic1;
                ic2 = two * v2 - ic2;
                f4 mixed = v2 * level, width = widthGain * (a - b) * level;
                f4 sides = __builtin_shufflevector(mixed + width, mixed - width, 0, 1, 4, 5)
                         + __builtin_shufflevector(mixed + width, mixed - width, 2, 3, 6, 7);
                sides += __builtin_shufflevector(sides, sides, 1, 0, 3, 2);
                left[i] += sides[0];
                right[i] += sides[2];
            }

            for (int l = 0; l < LANES; ++l)
            {
                Voice* v = &voices[first + l];
                v->phase1 = phase1[l];
                v->phase2 = phase2[l];
                v->filter.ic1 = ic1[l];
                v->filter.ic2 = ic2[l];
                ex_svf_settle(&v->filter);
            }
        }

    float step = (targetVolume - volume) / (float)(frames > 0 ? frames : 1);
    for (int i = 0; i < frames; ++i)
    {
        volume += step;
        left[i] *= volume;
        right[i] *= volume;
    }
    if (channels == 1)
        for (int i = 0; i < frames; ++i)
            left[i] = 0.5f * (left[i] + right[i]);
}
