#pragma once
// Sole owner of an audio buffer list made with OVLAllocateAudioBufferList.
#include "CoreAudioTypes.h"

#include <memory>

struct OVLAudioBufferListDeleter {
    void operator()(AudioBufferList *list) const;
};
using OVLAudioBufferListPtr = std::unique_ptr<AudioBufferList, OVLAudioBufferListDeleter>;

// count buffers of bytes each; null unless every buffer got its memory (with bytes 0 the
// buffers stay empty for the caller to point at memory of its own). Allocates: never on a
// real-time path.
OVLAudioBufferListPtr OVLMakeAudioBufferList(uint32_t count, uint32_t bytes);
