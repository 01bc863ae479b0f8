/* The biquad kernel built for the host machine, with the same compiler and optimisation as the
   module, called once per channel as the module's process does. */
#include "biquad_native.h"
#include "biquad_kernel.h"

static BiquadState state;

void nativeBiquadInit(void) { biquadInit(&state); }

void nativeBiquadProcess(float* const* channels, int frames, int channelCount)
{
    for (int c = 0; c < channelCount; ++c)
        biquadRun(&state, channels[c], frames, c);
}
