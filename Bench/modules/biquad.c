// A plug-in running the shared biquad on each channel of the io buffer.
#include "biquad_kernel.h"

#define IO_STRIDE 2048
static float io[2 * IO_STRIDE];
static BiquadState state;

int io_ptr(void) { return (int)io; }
int io_stride(void) { return IO_STRIDE; }
void reset(float rate) { (void)rate; biquadInit(&state); }
void set_param(int id, float value) { (void)id; (void)value; }
void process(int frames, int channels)
{
    for (int c = 0; c < channels; ++c)
        biquadRun(&state, io + c * IO_STRIDE, frames, c);
}
