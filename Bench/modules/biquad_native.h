/* The biquad kernel compiled natively, for comparison with the same kernel in a module. */
#ifndef BIQUAD_NATIVE_H
#define BIQUAD_NATIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the filter state and sets the coefficients. */
void nativeBiquadInit(void);

/* Filters channelCount channels of frames samples in place, carrying the state between calls. */
void nativeBiquadProcess(float* const* channels, int frames, int channelCount);

#ifdef __cplusplus
}
#endif

#endif
