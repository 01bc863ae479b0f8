// A plug-in with every optional group. It keeps a log of the calls it sees and hands that log out
// as its saved state, so tests read back exactly what reached the module. Parameters 100 and up
// switch its behaviour (see the MODE_ names); parameter 0 is a gain.
#ifndef IO_STRIDE
#define IO_STRIDE 256
#endif
#ifndef USES_HOST
#define USES_HOST 1
#endif
#ifndef USES_MIDI
#define USES_MIDI 1
#endif
#ifndef USES_SC
#define USES_SC 1
#endif
#ifndef SC_OFFSET
#define SC_OFFSET 0  // floats between the end of the io buffer and the sidechain buffer
#endif

// Writes a record for calls that reach the module and hands the record array out as the saved
// state through state_size and state_ptr. set_param stores switches that make later calls trap,
// spin, grow memory or answer bad addresses, and those switches are not logged themselves. Assets
// and files share one buffer: an _alloc call hands out its address, the caller fills it, and the
// _ready call logs a checksum of it. The export group describes a ramp whose size and rate also
// come from parameters.
enum { MODE_CLEAR_LOG = 100, MODE_STATE = 101, MODE_ALLOC = 102, MODE_PROCESS = 103,
       EXPORT_FRAMES = 110, EXPORT_CHANNELS = 111, EXPORT_RATE = 112, EXPORT_PLACE = 113 };

enum { LOG_RESET = 1, LOG_PARAM, LOG_PROCESS, LOG_MIDI, LOG_HOST, LOG_SIDECHAIN, LOG_ASSET, LOG_FILE,
       LOG_FILE_CLEARED, LOG_ASSETS_DONE, LOG_STATE_LOADED };

// Two io channels, then two sidechain channels, then 64 spare floats, so SC_OFFSET can be 0 to 64
// before the sidechain runs off the end. With a stride of 256, SC starts at float 512 of 1088.
static float buffers[4 * IO_STRIDE + 64];
#define IO (buffers)
#define SC (buffers + 2 * IO_STRIDE + SC_OFFSET)

static int logBook[6 * 8192];
static int logCount;
static int framesSeen;

static float gain = 1.0f;
static int stateMode, allocMode, processMode;
static int exportFrames, exportChannels = 1, exportPlace;
static float exportRate = 48000.0f;
static float audioBuffer[65536];
static unsigned char incoming[4096];
static float exported[4096];

static int memoryEnd(void) { return (int)(__builtin_wasm_memory_size(0) * 65536); }

// Fixed records of six ints keep the log readable without lengths: the third one starts at
// logBook[12]. Past 8192 records new ones are dropped, so the oldest calls survive.
static void note(int code, int a, int b, int c, int d, int e)
{
    if (logCount >= 8192)
        return;
    int* r = logBook + 6 * logCount++;
    r[0] = code; r[1] = a; r[2] = b; r[3] = c; r[4] = d; r[5] = e;
}

int io_ptr(void) { return (int)IO; }
int io_stride(void) { return IO_STRIDE; }

void reset(float rate) { note(LOG_RESET, (int)rate, 0, 0, 0, 0); }

void set_param(int id, float value)
{
    switch (id)
    {
        case 0: gain = value; break;
        case MODE_CLEAR_LOG: logCount = 0; framesSeen = 0; return;
        case MODE_STATE: stateMode = (int)value; return;
        case MODE_ALLOC: allocMode = (int)value; return;
        case MODE_PROCESS: processMode = (int)value; return;
        case EXPORT_FRAMES: exportFrames = (int)value; return;
        case EXPORT_CHANNELS: exportChannels = (int)value; return;
        case EXPORT_RATE: exportRate = value; return;
        case EXPORT_PLACE: exportPlace = (int)value; return;
        default: break;
    }
    // Reached by the gain and by unknown ids; a value of 0.5 is logged as 500.
    note(LOG_PARAM, id, (int)(value * 1000.0f), 0, 0, 0);
}

static void spin(void)
{
    volatile int counter = 0;
    for (;;)
        counter = counter + 1;
}

void process(int frames, int channels)
{
    // Logged before the modes act, so a block that traps or spins still leaves a record. Two
    // blocks of 128 log 0 and then 128 as their start.
    note(LOG_PROCESS, frames, channels, framesSeen, 0, 0);
    framesSeen += frames;
    if (processMode == 1)
        __builtin_trap();
    if (processMode == 2)
        spin();
    if (processMode == 3)
        __builtin_wasm_memory_grow(0, 16);  // 1 MiB more each block: the memory may move
    if (processMode == 4)
    {
        while (__builtin_wasm_memory_grow(0, 256) != (__SIZE_TYPE__)-1)
            continue;  // up to the store's limit
        float* io = IO;
        io[0] = (float)__builtin_wasm_memory_size(0);
        return;
    }
    float* io = IO;
    const float* sc = SC;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            io[c * IO_STRIDE + i] = processMode == 5 ? sc[c * IO_STRIDE + i] : io[c * IO_STRIDE + i] * gain;
}

int uses_host(void) { return USES_HOST; }
void set_host(float bpm, double ppq, int transport, int num, int den)
{
    note(LOG_HOST, (int)bpm, (int)(ppq * 100.0), transport, num, den);
}

int uses_midi(void)
{
#ifdef TRAP_IN_USES_MIDI
    __builtin_trap();
#endif
    return USES_MIDI;
}
// An event logged between two blocks carries the frame count at which the next block starts,
// because process raises framesSeen only after its own record.
void midi_event(int status, int data1, int data2) { note(LOG_MIDI, status, data1, data2, framesSeen, 0); }

static int alloc(int frames, int channels)
{
    if (allocMode == 1)
        return 0;
    // Leaves two bytes before the end of memory, less than one float, so a block of one sample
    // already runs past it.
    if (allocMode == 2)
        return memoryEnd() - 2;
    if (allocMode == 3)
        return -16;  // wraps past 4 GiB when added to in 32 bits
    if (frames * channels > 65536)
        return 0;
    return (int)audioBuffer;
}

// The weights make the order count: 0.5, 0.25 gives 1000 and 0.25, 0.5 gives 1250.
static int checksum(int count)
{
    float sum = 0.0f;
    for (int i = 0; i < count; ++i)
        sum += audioBuffer[i] * (float)(i + 1);
    return (int)(sum * 1000.0f);
}

int asset_alloc(int index, int frames, int channels) { (void)index; return alloc(frames, channels); }
void asset_ready(int index, int frames, int channels, float rate)
{
    note(LOG_ASSET, index, frames, channels, (int)rate, checksum(frames * channels));
}
void assets_done(void) { note(LOG_ASSETS_DONE, 0, 0, 0, 0, 0); }

int file_alloc(int slot, int frames, int channels) { (void)slot; return alloc(frames, channels); }
void file_ready(int slot, int frames, int channels, float rate)
{
    note(LOG_FILE, slot, frames, channels, (int)rate, checksum(frames * channels));
}
void file_cleared(int slot) { note(LOG_FILE_CLEARED, slot, 0, 0, 0, 0); }

int state_size(void)
{
    if (stateMode == 2)
        __builtin_trap();
    return logCount * 24;
}
int state_ptr(void)
{
    if (stateMode == 1)
        return memoryEnd() - 2;
    if (stateMode == 3)
        return -16;
    return (int)logBook;
}
int state_alloc(int length)
{
    if (allocMode == 1)
        return 0;
    if (allocMode == 2)
        return memoryEnd() - 2;
    if (allocMode == 3)
        return -16;
    return length <= (int)sizeof incoming ? (int)incoming : 0;
}
// Only records the length and the byte sum; the log is not replaced by the loaded bytes, and this
// call itself adds to the next saved state.
void state_loaded(int length)
{
    int sum = 0;
    for (int i = 0; i < length; ++i)
        sum += incoming[i];
    note(LOG_STATE_LOADED, length, sum, 0, 0, 0);
}

// The top bit is set, so the result is negative as an int. 100 frames, 2 channels and slot 1 give
// 0x8000012F; rate and place do not enter.
int export_gen(int slot) { return (int)(0x80000000u | (unsigned)(exportFrames * 3 + exportChannels + slot)); }
int export_frames(int slot) { (void)slot; return exportFrames; }
int export_channels(int slot) { (void)slot; return exportChannels; }
float export_rate(int slot) { (void)slot; return exportRate; }
int export_ptr(int slot)
{
    (void)slot;
    for (int i = 0; i < 4096; ++i)
        exported[i] = (float)i;
    return exportPlace == 1 ? memoryEnd() - 8 : (int)exported;
}

int uses_sidechain(void) { return USES_SC; }
int sc_ptr(void)
{
#ifdef SC_OUTSIDE
    return memoryEnd();
#else
    return (int)SC;
#endif
}
void set_sidechain(int count) { note(LOG_SIDECHAIN, count, 0, 0, 0, 0); }
