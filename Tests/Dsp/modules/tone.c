// A plug-in that exports a tone in export slot 0 and a copy of it in slot 1. Parameters: 1 frames,
// 2 channels, 3 sample rate (each a new generation), 4 generation; 5 set to 1 makes the generation change on every read.
static float io[2 * 128];
static float tone[2 * 96000];
static int frames = 4800, channels = 2, generation = 1, restless;
static float rate = 48000.0f;

static float wave(int i)
{
    // A triangle at rate / 100 Hz, +-0.5: exact in float, easy to check.
    int phase = i % 100;
    return (phase < 50 ? (float)phase : (float)(100 - phase)) / 50.0f - 0.5f;
}

static void render(void)
{
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            tone[i * channels + c] = c == 0 ? wave(i) : -wave(i);
}

int io_ptr(void) { return (int)io; }
int io_stride(void) { return 128; }
void reset(float sampleRate) { (void)sampleRate; render(); }
void set_param(int id, float value)
{
    switch (id)
    {
        case 1: frames = (int)value; ++generation; break;
        case 2: channels = (int)value; ++generation; break;
        case 3: rate = value; ++generation; break;
        case 4: generation = (int)value; break;
        case 5: restless = (int)value; break;
        default: return;
    }
    if (frames * channels > (int)(sizeof tone / sizeof tone[0]))
        frames = (int)(sizeof tone / sizeof tone[0]) / channels;
    render();
}
void process(int n, int c) { (void)n; (void)c; }

int export_gen(int slot) { return restless ? generation++ : generation * 2 + slot; }
int export_frames(int slot) { (void)slot; return frames; }
int export_channels(int slot) { (void)slot; return channels; }
float export_rate(int slot) { (void)slot; return rate; }
int export_ptr(int slot) { (void)slot; return (int)tone; }
