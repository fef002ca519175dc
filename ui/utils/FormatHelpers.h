#pragma once
// Text for audio stream descriptions: diagnostics that never fail and never write past the
// buffer they are given (output is cut to fit, always terminated when the buffer has room for
// the terminator). Any thread; no state.
#include "CoreAudioTypes.h"

#include <cstddef>
#include <cstdint>

// The code as 'abcd' when its four bytes are printable and none is a backslash, else 0xXXXXXXXX.
// buffer: at least 11 bytes. Answers buffer.
char *FourCCToText(uint32_t code, char *buffer);

void FormatDescriptionFill(AudioStreamBasicDescription *description, double sampleRate,
                           uint32_t formatID, uint32_t bytesPerPacket, uint32_t framesPerPacket,
                           uint32_t bytesPerFrame, uint32_t channelsPerFrame, uint32_t bitsPerChannel,
                           uint32_t formatFlags);

// A human name ("Mixable 2 Ch Big Endian SInt16"); abbreviate picks the short words. A linear
// PCM description with 0 channels names a word size of 0 bits.
void FormatSimpleName(const AudioStreamBasicDescription &description, char *buffer, size_t bufferLength,
                      bool abbreviate);

bool FormatIsPlausible(const AudioStreamBasicDescription &description);

// One technical line (" 2 ch,  44100 Hz, 'lpcm' (0x0000000E) 16-bit big-endian signed integer").
char *FormatLongDescription(const AudioStreamBasicDescription &description, char *buffer,
                            size_t bufferLength);
