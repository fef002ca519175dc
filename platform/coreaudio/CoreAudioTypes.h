#pragma once
// The audio value types every stage exchanges: stream descriptions, buffer lists, time stamps and
// packet descriptions, with the format identifiers and flags the system uses. Plain C layout, so
// they can be kept in real-time records and copied by value.
#include "FourCC.h"

#include <cstddef>
#include <cstdint>

using OSStatus = int32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;

struct AudioStreamBasicDescription {
    double mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};

struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void *mData;
};

// Variable length: mBuffers holds mNumberBuffers entries; allocate with AudioBufferListSize().
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

constexpr size_t AudioBufferListSize(uint32_t numberBuffers)
{
    return offsetof(AudioBufferList, mBuffers) +
           sizeof(AudioBuffer) * (numberBuffers ? numberBuffers : 1);
}

struct SMPTETime {
    int16_t mSubframes;
    int16_t mSubframeDivisor;
    uint32_t mCounter;
    uint32_t mType;
    uint32_t mFlags;
    int16_t mHours;
    int16_t mMinutes;
    int16_t mSeconds;
    int16_t mFrames;
};

struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime; // nanoseconds of the monotonic clock (see HostTime.h)
    double mRateScalar;
    uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    uint32_t mFlags;
    uint32_t mReserved;
};

enum : uint32_t {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSMPTETimeValid = 1u << 4,
};

// Variable-size packets (AAC, MP3, Apple Lossless) are described one by one.
struct AudioStreamPacketDescription {
    int64_t mStartOffset;
    uint32_t mVariableFramesInPacket;
    uint32_t mDataByteSize;
};

enum : AudioFormatID {
    kAudioFormatLinearPCM = plat::fourcc("lpcm"),
    kAudioFormatMPEG4AAC = plat::fourcc("aac "),
    kAudioFormatAppleLossless = plat::fourcc("alac"),
    kAudioFormatMPEGLayer3 = plat::fourcc(".mp3"),
    kAudioFormatAppleIMA4 = plat::fourcc("ima4"),
    kAudioFormatULaw = plat::fourcc("ulaw"),
    kAudioFormatALaw = plat::fourcc("alaw"),
};

enum : AudioFormatFlags {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kAudioFormatFlagIsNonMixable = 1u << 6,
    kLinearPCMFormatFlagsSampleFractionShift = 7,
    kAudioFormatFlagsNativeEndian = 0, // this system runs little-endian only
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
    kAudioFormatFlagsCanonical = kAudioFormatFlagsNativeFloatPacked,
};

// Statuses shared by the audio layers.
enum : OSStatus {
    kAudioNoError = 0,
    kAudioParamError = -50,
    kAudioMemFullError = -108,
    kAudioUnimplementedError = -4,
};

inline bool operator==(const AudioStreamBasicDescription &a, const AudioStreamBasicDescription &b)
{
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID &&
           a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
           a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
           a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel &&
           a.mReserved == b.mReserved;
}
