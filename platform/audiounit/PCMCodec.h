#pragma once
// Linear PCM in any layout (8 to 32-bit integers signed or unsigned, 32 or 64-bit floats, either
// byte order, packed or in wider containers aligned high or low, interleaved or not) to and from
// planar 32-bit float. Real-time safe.
#include "CoreAudioTypes.h"

namespace plat::pcm {

constexpr uint32_t kMaxChannels = 64;

bool isSupported(const AudioStreamBasicDescription &format);
// Reads frames starting at frameOffset of list into out[c] for every channel c of the format.
void decode(const AudioStreamBasicDescription &format, const AudioBufferList *list,
            uint32_t frameOffset, uint32_t frames, float *const *out);
// Writes frames of in[c] into list starting at frameOffset (samples clipped to the format).
void encode(const AudioStreamBasicDescription &format, const float *const *in, uint32_t frames,
            AudioBufferList *list, uint32_t frameOffset);

} // namespace plat::pcm
