#pragma once
// The 4-byte header of an MPEG audio frame (MPEG-1, MPEG-2 and MPEG-2.5, Layers I to III):
// parse, frame length and the offset of a VBR tag. Plain value type; parsing never fails as an
// operation: mError says whether the header is valid (0) or why not.
#include <cstdint>

struct MP3FrameHeader {
    enum : uint32_t {
        kNoError = 0,
        kNoSync = 1,
        kReservedVersion = 2,
        kReservedLayer = 3,
        kFreeFormat = 5,
        kReservedSampleRate = 6,
        kReservedEmphasis = 7,
        kBadLayerIICombination = 8,
    };

    uint32_t mLowerSamplingFrequency = 0; // 0 MPEG-1, 1 MPEG-2 and MPEG-2.5
    uint32_t mVersionID = 0;   // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    uint32_t mLayerIndex = 0;  // 0 Layer I, 1 Layer II, 2 Layer III, 3 reserved
    uint32_t mEmphasis = 0;
    uint32_t mChannelMode = 0; // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    uint32_t mSampleRate = 0;  // Hz
    uint32_t mSamplesPerFrame = 0;
    uint32_t mBitRate = 0;     // bits per second
    uint32_t mPadding = 0;
    uint32_t mBound = 32;      // joint-stereo bound
    uint32_t mAllocationTable = 0; // Layer II allocation table 0...4
    uint8_t mCopyright = 0;
    uint8_t mPrivate = 0;
    uint8_t mOriginal = 0;
    uint8_t mProtected = 0;    // 1 when a CRC follows the header
    uint8_t mModeExtension = 0;
    uint32_t mError = kNoSync;

    // Fills the record from 4 header bytes in stream order.
    void parse(const uint8_t bytes[4]);
    // Bytes of the frame, header included; 0 unless the header is valid.
    uint32_t frameLength() const;
    // Offset of a VBR tag behind the frame start (header plus side information).
    uint32_t vbrTagOffset() const;
};
