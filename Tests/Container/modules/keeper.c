// A plug-in that keeps state: its state is the number of blocks it has processed in all its lives
// (carried over through saved state) and what it learnt of its bundled sounds. Parameter 0 is a gain.
static float io[2 * 512];
static float gain = 1.0f;

struct Saved
{
    int blocks;         // blocks processed, including those of earlier instances
    int sounds;         // bundled sounds received
    int firstFrames;    // frames of sound 0
    int restored;       // 1 when this instance started from saved state
};

static struct Saved saved;
static float soundBuffer[16384];
static unsigned char incoming[64];

int io_ptr(void) { return (int)io; }
int io_stride(void) { return 512; }
void reset(float rate) { (void)rate; }
void set_param(int id, float value) { if (id == 0) gain = value; }

void process(int frames, int channels)
{
    ++saved.blocks;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            io[c * 512 + i] *= gain;
}

int asset_alloc(int index, int frames, int channels)
{
    (void)index;
    return frames * channels <= 16384 ? (int)soundBuffer : 0;
}
void asset_ready(int index, int frames, int channels, float rate)
{
    (void)channels; (void)rate;
    if (index == 0) saved.firstFrames = frames;
    ++saved.sounds;
}
void assets_done(void) {}

int state_size(void) { return (int)sizeof saved; }
int state_ptr(void) { return (int)&saved; }
int state_alloc(int length) { return length <= (int)sizeof incoming ? (int)incoming : 0; }
void state_loaded(int length)
{
    if (length != (int)sizeof saved) return;
    const struct Saved* in = (const struct Saved*)incoming;
    saved.blocks = in->blocks;
    saved.restored = 1;
}
