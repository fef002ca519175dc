#pragma once
// Types of the capture session's screen side: the bitmap contexts it composes frames into and
// the playback callbacks. The operations themselves are members of AVCapture (AVCapture.h),
// defined in AVCaptureScreen.cpp.
#include <cstdint>

// A bitmap context: rows of 32-bit pixels 0x??RRGGBB in little-endian words (the top byte is
// not significant), or of 16-bit 1-5-5-5 pixels for a 16-bit screenshot. Page-aligned pixel
// memory, rows a multiple of 32 bytes. Released with AVCapture::ReleaseImage.
struct AVCaptureBitmap {
    uint32_t width = 0, height = 0;
    uint32_t rowBytes = 0;
    uint32_t bitsPerPixel = 32;
    uint8_t *data = nullptr;
};

// Playback: a composed frame (released right after the call) and its duration in microseconds.
// A non-zero result ends the read with that status.
typedef int32_t (*AVCaptureFrameProc)(void *refcon, AVCaptureBitmap *image, uint64_t durationMicros);
// Playback: one custom-stream datum with its stream's header payload.
typedef int32_t (*AVCaptureStreamProc)(void *refcon, uint32_t streamNumber, uint32_t streamType,
                                       uint64_t time, const void *payload, uint32_t length,
                                       const void *header, uint32_t headerLength);
// A frame tick's callbacks (recording).
typedef void (*AVCaptureFrameTickProc)(void *arg);

struct AVCaptureDataProcRecord;
