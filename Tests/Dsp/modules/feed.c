// A plug-in that records what it is handed before it plays: bundled sounds, assets_done, picked
// files and its saved state. Its state is that record, one line of text per event, so a test
// reads back what arrived and in which order. Switches: NO_ASSETS and NO_FILES leave out a group;
// SPIN_IN_ASSET never returns from asset_ready. Parameter 1 makes asset_alloc answer 0; parameter
// 2 sets a busy loop run in every asset_ready.
static float sounds[262144];
static unsigned char stateIn[4096];
static char record[8192];
static int recordLength;
static float io[2 * 128];
static int noRoom;
static int spinCount;

static void add(const char* text)
{
    while (*text && recordLength < (int)sizeof record)
        record[recordLength++] = *text++;
}

static void addNumber(int value)
{
    char digits[12];
    int n = 0;
    if (value < 0)
    {
        add("-");
        value = -value;
    }
    do
        digits[n++] = (char)('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0)
    {
        char one[2] = { digits[--n], 0 };
        add(one);
    }
}

// The sum of the first samples times 1000, to tell sounds apart.
static int fingerprint(int count)
{
    float sum = 0.0f;
    for (int i = 0; i < count && i < 64; ++i)
        sum += sounds[i] * (float)(i + 1);
    return (int)(sum * 1000.0f);
}

static void audioLine(const char* what, int index, int frames, int channels, float rate)
{
    add(what);
    addNumber(index);
    add(" ");
    addNumber(frames);
    add("x");
    addNumber(channels);
    add("@");
    addNumber((int)rate);
    add(" #");
    addNumber(fingerprint(frames * channels));
    add("\n");
}

int io_ptr(void) { return (int)io; }
int io_stride(void) { return 128; }
void reset(float rate) { (void)rate; }
void set_param(int id, float value)
{
    if (id == 1)
        noRoom = (int)value;
    if (id == 2)
        spinCount = (int)value;
}
void process(int frames, int channels) { (void)frames; (void)channels; }

static int place(int frames, int channels)
{
    return noRoom || frames * channels > (int)(sizeof sounds / sizeof sounds[0]) ? 0 : (int)sounds;
}

#ifndef NO_ASSETS
int asset_alloc(int index, int frames, int channels) { (void)index; return place(frames, channels); }
void asset_ready(int index, int frames, int channels, float rate)
{
#ifdef SPIN_IN_ASSET
    for (volatile int forever = 1; forever;)
        continue;
#endif
    for (volatile int i = 0; i < spinCount; ++i)
        continue;
    audioLine("sound ", index, frames, channels, rate);
}
void assets_done(void) { add("assets_done\n"); }
#endif

#ifndef NO_FILES
int file_alloc(int slot, int frames, int channels) { (void)slot; return place(frames, channels); }
void file_ready(int slot, int frames, int channels, float rate) { audioLine("file ", slot, frames, channels, rate); }
#endif

int state_size(void) { return recordLength; }
int state_ptr(void) { return (int)record; }
int state_alloc(int length) { return length <= (int)sizeof stateIn ? (int)stateIn : 0; }
void state_loaded(int length)
{
    add("state ");
    addNumber(length);
    add(" ");
    for (int i = 0; i < length && i < 32; ++i)
    {
        char one[2] = { (char)stateIn[i], 0 };
        add(one);
    }
    add("\n");
}
