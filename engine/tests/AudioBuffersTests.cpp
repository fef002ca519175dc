/*
 * Checks the helpers that allocate buffer lists, describe float PCM and join or split stereo
 * samples. Lists are allocated and freed in pairs, including ones without room or without buffers.
 * Descriptions are filled in, stored in a dictionary and read back, while the interleaving test
 * pins down how the byte sizes are counted.
 */
#include "AudioUtil.h"
#include "OVLAudioBuffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(AudioBufferList, AllocationShapes)
{
    AudioBufferList *empty = OVLAllocateAudioBufferList(2, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->mNumberBuffers, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(empty->mBuffers[i].mNumberChannels, 0u);
        EXPECT_EQ(empty->mBuffers[i].mDataByteSize, 0u);
        EXPECT_EQ(empty->mBuffers[i].mData, nullptr);
    }
    OVLFreeAudioBufferList(empty);

    AudioBufferList *none = OVLAllocateAudioBufferList(0, 4096);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->mNumberBuffers, 0u);
    OVLFreeAudioBufferList(none);

    AudioBufferList *big = OVLAllocateAudioBufferList(1, 262144);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->mBuffers[0].mNumberChannels, 1u);
    EXPECT_EQ(big->mBuffers[0].mDataByteSize, 262144u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big->mBuffers[0].mData) % 4096, 0u);
    static_cast<char *>(big->mBuffers[0].mData)[262143] = 1; // the whole room is usable
    OVLFreeAudioBufferList(big);

    AudioBufferList *two = OVLAllocateAudioBufferList(2, 1024);
    EXPECT_NE(two->mBuffers[0].mData, two->mBuffers[1].mData);
    OVLFreeAudioBufferList(two);
    OVLFreeAudioBufferList(nullptr);
}

TEST(StreamDescription, FloatPCMAndDictionaryRoundTrip)
{
    AudioStreamBasicDescription d{};
    OVLFillFloatPCMDescription(&d, 2, true);
    EXPECT_EQ(d.mSampleRate, 44100.0);
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
    // 41 is float (1), packed (8) and non-interleaved (32). A planar frame covers a single
    // channel, hence 4 bytes a frame despite the two channels.
    EXPECT_EQ(d.mFormatFlags, 41u);
    EXPECT_EQ(d.mBytesPerPacket, 4u);
    EXPECT_EQ(d.mBytesPerFrame, 4u);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mBitsPerChannel, 32u);
    OVLFillFloatPCMDescription(&d, 2, false);
    // Without the non-interleaved bit the flags are 1 + 8, and a frame holds both channels: 2 x 4
    // bytes.
    EXPECT_EQ(d.mFormatFlags, 9u);
    EXPECT_EQ(d.mBytesPerFrame, 8u);

    // Every field gets a different value, so two fields swapped on the way would break the
    // comparison.
    AudioStreamBasicDescription odd{22050.5, 0xF1234567u, 3, 4, 5, 6, 7, 8, 9};
    QVariantMap dict = OVLAddASBDToDictionary(odd);
    EXPECT_EQ(dict.size(), 9);
    // The top bit is set, so the signed stored form is -249346713.
    EXPECT_EQ(dict.value("mFormatID").toLongLong(), int32_t(0xF1234567u)); // the stored form
    EXPECT_TRUE(OVLGetASBDFromDictionary(dict) == odd);

    dict.remove("mBitsPerChannel");
    dict.insert("bitRate", 128000); // extra keys are ignored
    AudioStreamBasicDescription back = OVLGetASBDFromDictionary(dict);
    // A missing key reads back as 0 and leaves the other fields intact.
    EXPECT_EQ(back.mBitsPerChannel, 0u);
    EXPECT_EQ(back.mChannelsPerFrame, 7u);
}

TEST(Interleave, RoundTripAndRefusal)
{
    std::vector<float> l(1024), r(1024), out(2048, -1.f);
    for (int i = 0; i < 1024; ++i) {
        l[i] = float(i);
        r[i] = float(-i);
    }
    EXPECT_EQ(AudioUtilInterleave(l.data(), r.data(), 2048, out.data()), 0);
    EXPECT_EQ(out[0], 0.f);
    EXPECT_EQ(out[1022], 511.f); // 2048 bytes a channel = 512 samples each, 1024 written
    EXPECT_EQ(out[1023], -511.f);
    EXPECT_EQ(out[1024], -1.f);

    float in[4] = {1, 2, 3, 4}, a[2] = {0, 0}, b[2] = {0, 0};
    // Here the size covers the whole interleaved input, not one channel: 16 bytes are four floats,
    // giving a = {1, 3} and b = {2, 4}.
    EXPECT_EQ(AudioUtilDeinterleave(in, 16, a, b), 0);
    EXPECT_EQ(a[1], 3.f);
    EXPECT_EQ(b[1], 4.f);
    float c[2] = {9, 9}, e[2] = {9, 9};
    // 12 bytes are three floats, which do not split into pairs, so the call returns 1 and c keeps
    // its 9.
    EXPECT_EQ(AudioUtilDeinterleave(in, 12, c, e), 1);
    EXPECT_EQ(c[0], 9.f);
}
