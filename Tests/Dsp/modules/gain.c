// The smallest plug-in: the required exports only, a gain set by parameter 0.
// Variants for the load checks are made with -D switches (see wasmdsp.cmake).
#ifndef IO_STRIDE
#define IO_STRIDE 2048
#endif

static float io[2 * IO_STRIDE];
static float gain = 1.0f;

int io_ptr(void)
{
#if defined(IO_PTR_ZERO)
    return 0;
#elif defined(IO_OUTSIDE)
    return (int)(__builtin_wasm_memory_size(0) * 65536) - 16;
#else
    return (int)io;
#endif
}

int io_stride(void) { return IO_STRIDE; }

void reset(float rate) { (void)rate; }

#ifdef BAD_SET_PARAM
void set_param(int id, int value) { (void)id; gain = (float)value; }
#else
void set_param(int id, float value)
{
    if (id == 0)
        gain = value;
}
#endif

#ifndef NO_PROCESS
void process(int frames, int channels)
{
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            io[c * IO_STRIDE + i] *= gain;
}
#endif
