/*
 * Decodes a frame header by slicing bit fields out of four bytes and turning them into rates and
 * sizes through lookup tables. parse stops at the first invalid field and records the reason in
 * mError. frameLength and vbrTagOffset then compute from the stored fields, so parse has to run
 * first.
 */
#include "MP3FrameHeader.h"

namespace {

// [lower sampling frequency][layer][bit-rate index], kbit/s.
const uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
// Indexed by mVersionID, so row 1 is the reserved version, which parse rejects before the lookup.
const uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
const uint32_t kSamplesPerFrame[2][3] = {{384, 1152, 1152}, {384, 1152, 576}};
// Samples per frame divided by 8 bits and by the slot size: 1152 / 8 = 144, and 384 / 8 / 4 = 12
// for Layer I.
const uint32_t kCoefficient[2][3] = {{12, 144, 144}, {12, 144, 72}};
const uint32_t kSlotSize[3] = {4, 1, 1};
// MPEG-1 Layer II: [bit-rate index][single channel?] allowed.
const bool kLayerIIAllowed[15][2] = {
    {true, true},  {false, true}, {false, true}, {false, true}, {true, true},
    {false, true}, {true, true},  {true, true},  {true, true},  {true, true},
    {true, true},  {true, false}, {true, false}, {true, false}, {true, false}};

} // namespace

// Fields after the failing check keep the values of an earlier parse, so read them only when
// mError is kNoError.
void MP3FrameHeader::parse(const uint8_t b[4])
{
    mAllocationTable = 0;
    mBound = 32;
    mError = kNoError;
    uint32_t bitRateIndex = b[2] >> 4;
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || bitRateIndex == 15) {
        mError = kNoSync;
        return;
    }
    mVersionID = (b[1] >> 3) & 3;
    if (mVersionID == 1) {
        mError = kReservedVersion;
        return;
    }
    mLowerSamplingFrequency = mVersionID == 3 ? 0 : 1;
    // The layer bits count downwards, so inverting them gives the index: 01 becomes 2 (Layer III),
    // 00 becomes 3 (reserved).
    mLayerIndex = (~(b[1] >> 1)) & 3;
    if (mLayerIndex == 3) {
        mError = kReservedLayer;
        return;
    }
    mProtected = (b[1] & 1) ^ 1;
    mBitRate = kBitRates[mLowerSamplingFrequency][mLayerIndex][bitRateIndex] * 1000u;
    if (mBitRate == 0) {
        mError = kFreeFormat;
        return;
    }
    uint32_t rateIndex = (b[2] >> 2) & 3;
    if (rateIndex == 3) {
        mError = kReservedSampleRate;
        return;
    }
    mSampleRate = kSampleRates[mVersionID][rateIndex];
    mPadding = (b[2] >> 1) & 1;
    mSamplesPerFrame = kSamplesPerFrame[mLowerSamplingFrequency][mLayerIndex];
    mPrivate = b[2] & 1;
    mChannelMode = b[3] >> 6;
    mModeExtension = (b[3] >> 4) & 3;
    if (mChannelMode == 1)
        mBound = 4u * mModeExtension + 4;
    mCopyright = (b[3] >> 3) & 1;
    mOriginal = (b[3] >> 2) & 1;
    mEmphasis = b[3] & 3;
    if (mEmphasis == 2) {
        mError = kReservedEmphasis;
        return;
    }
    if (mLayerIndex == 1) {
        if (mLowerSamplingFrequency) {
            mAllocationTable = 4;
        } else if (!kLayerIIAllowed[bitRateIndex][mChannelMode == 3]) {
            mError = kBadLayerIICombination;
        } else {
            // The table depends on the rate per channel: 192 kbit/s stereo gives 96, hence table 1
            // at 44100 Hz but 0 at 48000 Hz.
            uint32_t perChannel = mBitRate / 1000 / (mChannelMode == 3 ? 1 : 2);
            if (perChannel == 32 || perChannel == 48)
                mAllocationTable = mSampleRate == 32000 ? 3 : 2;
            else if (perChannel == 56 || perChannel == 64 || perChannel == 80)
                mAllocationTable = 0;
            else if (perChannel >= 96 && perChannel <= 192 && perChannel != 144 && perChannel != 176)
                mAllocationTable = mSampleRate == 48000 ? 0 : 1;
        }
    }
}

uint32_t MP3FrameHeader::frameLength() const
{
    if (mError != kNoError || mSampleRate == 0)
        return 0;
    // The division truncates to whole slots before the slot size is applied. Layer III at 128000
    // bit/s and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
    return (kCoefficient[mLowerSamplingFrequency][mLayerIndex] * mBitRate / mSampleRate + mPadding) *
           kSlotSize[mLayerIndex];
}

// Four header bytes plus the Layer III side information, for example 4 + 32 = 36 for MPEG-1
// stereo. mError is not consulted here.
uint32_t MP3FrameHeader::vbrTagOffset() const
{
    bool mono = mChannelMode == 3;
    if (mVersionID == 3)
        return mono ? 21 : 36;
    if (mVersionID == 1)
        return 21;
    return mono ? 13 : 21;
}
