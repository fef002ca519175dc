#pragma once
// Plain-C audio utilities: buffer lists and stereo (de)interleaving. The device utilities
// (AudioUtilDevice...) join them here.
#include "CoreAudioTypes.h"

// Page-aligned, zero-filled list; every buffer gets one channel and its own page-aligned block
// of bytes (also for 0 bytes). Null when the list cannot be allocated.
AudioBufferList *AudioUtilAllocBufferList(uint32_t count, uint32_t bytes);
AudioBufferList *AudioUtilAllocEmptyBufferList(uint32_t count);
void AudioUtilFreeBufferList(AudioBufferList *list);

// out[2i] = left[i], out[2i+1] = right[i] for bytesPerChannel/4 samples. Real-time safe.
OSStatus AudioUtilInterleave(const float *left, const float *right, uint32_t bytesPerChannel,
                             float *out);
// The opposite; 1 (nothing written) when bytes is not a whole number of stereo frames.
OSStatus AudioUtilDeinterleave(const float *in, uint32_t bytes, float *left, float *right);
