// A plug-in whose parameter 0 picks what it does with its audio, to exercise the container's audio
// path: 0 passes the input, 1 puts out DC of 0.6, 2 a constant 5.0, 3 NaN, 4 delays by 100 samples,
// 5 puts out its sidechain, 6 a constant 0.25, 7 inverts. It counts the note-ons and note-offs it hears
// and keeps the counts as its state.
static float io[2 * 512];
static float sc[2 * 512];
static float history[2][4096];
static int position;
static int mode;
static int sidechainChannels;

struct Counts
{
    int noteOns;
    int noteOffs;
    int lastNoteOff;
};
static struct Counts counts;
static unsigned char incoming[16];

int io_ptr(void) { return (int)io; }
int io_stride(void) { return 512; }

void reset(float rate)
{
    (void)rate;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            history[c][i] = 0.0f;
    position = 0;
}

void set_param(int id, float value)
{
    if (id == 0)
        mode = (int)(value + 0.5f);
}

int uses_sidechain(void) { return 1; }
int sc_ptr(void) { return (int)sc; }
void set_sidechain(int channels) { sidechainChannels = channels; }

int uses_midi(void) { return 1; }
void midi_event(int status, int data1, int data2)
{
    const int kind = status & 0xf0;
    if (kind == 0x90 && data2 > 0)
        ++counts.noteOns;
    else if (kind == 0x80 || kind == 0x90)
    {
        ++counts.noteOffs;
        counts.lastNoteOff = data1;
    }
}

void process(int frames, int channels)
{
    for (int i = 0; i < frames; ++i)
    {
        for (int c = 0; c < channels; ++c)
        {
            float* x = &io[c * 512 + i];
            switch (mode)
            {
                case 1: *x = 0.6f; break;
                case 2: *x = 5.0f; break;
                case 3: *x = __builtin_nanf(""); break;
                case 4:
                {
                    const float in = *x;
                    *x = history[c][(position - 100) & 4095];
                    history[c][position] = in;
                    break;
                }
                case 5: *x = sidechainChannels > 0 ? sc[c * 512 + i] : 0.0f; break;
                case 6: *x = 0.25f; break;
                case 7: *x = -*x; break;
                default: break;
            }
        }
        position = (position + 1) & 4095;
    }
}

int state_size(void) { return (int)sizeof counts; }
int state_ptr(void) { return (int)&counts; }
int state_alloc(int length) { return length <= (int)sizeof incoming ? (int)incoming : 0; }
void state_loaded(int length) { (void)length; }
