#include "OVLLameConverter.h"

#include "LocalizedString.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioUnitUtils.h"
#include "OVLCoreAudioConverter.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kInputSamples = 36864;       // per channel buffer (147456 bytes)
constexpr uint32_t kOutputBufferSize = 294912;  // encoded bytes kept between calls
constexpr uint32_t kFramesPerRequest = 1152;
constexpr uint32_t kMaximumOutputPacketSize = 1500;

// LAME's own tables (rows: MPEG-2, MPEG-1, MPEG-2.5); the shared library does not export them.
const int kBitrateTable[3][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, -1, -1, -1, -1, -1, -1, -1}};
const int kSamplerateTable[3][4] = {
    {22050, 24000, 16000, -1}, {44100, 48000, 32000, -1}, {11025, 12000, 8000, -1}};

bool contains(const QVariantList &l, double v)
{
    return std::any_of(l.begin(), l.end(), [&](const QVariant &x) { return x.toDouble() == v; });
}

} // namespace

void OVLLameHandleCloser::operator()(lame_global_struct *handle) const { lame_close(handle); }

OVLLameConverter::OVLLameConverter() = default;

OVLLameConverter::~OVLLameConverter()
{
    OVLAudioConverterLocker l(this);
    mLameGlobals.reset();
    if (mInputBufferList) {
        // The data pointers belong to the data source.
        for (uint32_t i = 0; i < mInputBufferList->mNumberBuffers; ++i)
            mInputBufferList->mBuffers[i].mData = nullptr;
        std::free(mInputBufferList);
    }
}

AudioStreamBasicDescription OVLLameConverter::defaultInputFormat()
{
    return OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
}

OSStatus OVLLameConverter::defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t fileType)
{
    if (fileType != kOVLLameFileType)
        return kOVLUnsupportedFileTypeError;
    *out = {44100, kAudioFormatMPEGLayer3, 2, 0, 1152, 0, 2, 0, 0};
    return 0;
}

bool OVLLameConverter::allocateBuffers()
{
    mLameLeftInputBuffer.assign(kInputSamples);
    mLameRightInputBuffer.assign(kInputSamples);
    mLameEncodeOutputBuffer.assign(kOutputBufferSize);
    mPendingSize = 0;
    mInputBufferList = static_cast<AudioBufferList *>(std::calloc(1, AudioBufferListSize(2)));
    if (!mInputBufferList)
        return false;
    mInputBufferList->mNumberBuffers = 2;
    return true;
}

std::shared_ptr<OVLLameConverter> OVLLameConverter::initWithFileType(uint32_t fileType)
{
    std::shared_ptr<OVLLameConverter> c(new OVLLameConverter);
    c->mInputDesc = defaultInputFormat();
    if (defaultOutputDescription(&c->mOutputDesc, fileType) != 0)
        return nullptr;
    if (c->setCodecQuality(defaultQuality()) || c->setBitRate(defaultBitrate()) ||
        c->setEncodingType(defaultEncodingType()))
        return nullptr;
    if (!c->allocateBuffers())
        return nullptr;
    c->enableUpdate();
    return c;
}

std::shared_ptr<OVLLameConverter>
OVLLameConverter::initWithInputDescription(const AudioStreamBasicDescription &input,
                                           const AudioStreamBasicDescription &output,
                                           int32_t bitRate, int32_t quality)
{
    if (output.mFormatID != kAudioFormatMPEGLayer3 || input.mChannelsPerFrame != 2)
        return nullptr;
    std::shared_ptr<OVLLameConverter> c(new OVLLameConverter);
    c->mInputDesc = input;
    c->mInputDesc.mChannelsPerFrame = 2;
    c->mOutputDesc = output;
    c->mOutputDesc.mFormatID = kAudioFormatMPEGLayer3;
    double rate = output.mSampleRate;
    c->mOutputDesc.mSampleRate = 0; // so that setSampleRate() stores the rate
    if (c->setCodecQuality(uint32_t(quality)) || c->setBitRate(uint32_t(bitRate)) ||
        c->setSampleRate(rate) || c->setEncodingType(defaultEncodingType()) ||
        c->setEncodingType(output.mFormatFlags))
        return nullptr;
    if (!c->allocateBuffers())
        return nullptr;
    c->enableUpdate();
    return c;
}

// ---- descriptions and settings

OSStatus OVLLameConverter::getInputDescription(AudioStreamBasicDescription *out)
{
    *out = mInputDesc;
    return 0;
}

OSStatus OVLLameConverter::getOutputDescription(AudioStreamBasicDescription *out)
{
    *out = mOutputDesc;
    return 0;
}

OSStatus OVLLameConverter::setInputDescription(const AudioStreamBasicDescription *d)
{
    mInputDesc = *d;
    updateEncoder();
    return 0;
}

OSStatus OVLLameConverter::setOutputDescription(const AudioStreamBasicDescription *d)
{
    mOutputDesc = *d;
    updateEncoder();
    return 0;
}

OSStatus OVLLameConverter::getSampleRate(double *out)
{
    *out = mOutputDesc.mSampleRate;
    return 0;
}

OSStatus OVLLameConverter::setSampleRate(double rate)
{
    disableUpdate();
    if (!contains(availableSampleRates(), rate))
        rate = 44100;
    if (rate == mOutputDesc.mSampleRate) {
        enableUpdate();
        return 0;
    }
    mOutputDesc.mSampleRate = rate;
    uint32_t current = mBitRate * 1000;
    QVariantList applicable = applicableBitRates().value_or(QVariantList());
    if (!contains(applicable, current) && !applicable.isEmpty())
        setBitRate(applicable.last().toUInt());
    enableUpdate();
    updateEncoder();
    return 0;
}

OSStatus OVLLameConverter::getBitRate(uint32_t *out)
{
    *out = mBitRate * 1000;
    return 0;
}

OSStatus OVLLameConverter::setBitRate(uint32_t b)
{
    if (b == 0)
        b = defaultBitrate();
    if (b / 1000 == mBitRate)
        return 0;
    mBitRate = b / 1000;
    uint32_t now = mBitRate * 1000;
    if (now == 32000 || now == 48000 || now == 56000 || now == 80000)
        mOutputDesc.mChannelsPerFrame = 1;
    else if (now == 224000 || now == 256000 || now == 320000 || now == 384000)
        mOutputDesc.mChannelsPerFrame = 2;
    updateEncoder();
    return 0;
}

OSStatus OVLLameConverter::getCodecQuality(uint32_t *out)
{
    switch (mQualityLevel) {
    case 5: *out = 96; break;
    case 6: *out = 64; break;
    case 7: *out = 32; break;
    case 8:
    case 9: *out = 0; break;
    default: *out = 127; break;
    }
    return 0;
}

OSStatus OVLLameConverter::setCodecQuality(uint32_t quality)
{
    uint32_t q;
    switch (quality) {
    case 0: q = 9; break;
    case 32: q = 7; break;
    case 64: q = 6; break;
    case 127: q = 4; break;
    default: q = 5; break;
    }
    if (q != mQualityLevel) {
        mQualityLevel = q;
        updateEncoder();
    }
    return 0;
}

OSStatus OVLLameConverter::setEncodingType(uint32_t type)
{
    if (type != mOutputDesc.mFormatFlags) {
        mOutputDesc.mFormatFlags = type;
        updateEncoder();
    }
    return 0;
}

OSStatus OVLLameConverter::setNumberChannels(uint32_t mode)
{
    OVLAudioConverterLocker l(this);
    if (mode != channelCount()) {
        setChannelCount(mode);
        updateEncoder();
    }
    return 0;
}

void OVLLameConverter::updateEncoder()
{
    if (!mUpdateWhenChanged)
        return;
    beginChange();
    if (mReady)
        getReadyToEncode();
    endChange();
}

OSStatus OVLLameConverter::getClosestBitRate(uint32_t *io)
{
    QVariantList l = applicableBitRates().value_or(QVariantList());
    if (contains(l, *io) || l.isEmpty())
        return 0;
    for (const QVariant &v : l)
        if (v.toUInt() >= *io) {
            *io = v.toUInt();
            return 0;
        }
    *io = l.last().toUInt();
    return 0;
}

OSStatus OVLLameConverter::getMaxEncodeSize(uint32_t *out)
{
    *out = maxInputBufferSize();
    return 0;
}

OSStatus OVLLameConverter::getReadyToEncode()
{
    OVLAudioConverterLocker l(this);
    if (mReady && mLameGlobals) {
        if (int r = lame_close(mLameGlobals.release()))
            return r;
    }
    mReady = true;
    mOutOfData = false;
    mPendingSize = 0;
    mLameGlobals.reset(lame_init());
    if (!mLameGlobals)
        return kOVLAudioGenericErr;
    lame_global_flags *g = mLameGlobals.get();
    auto check = [](int r) { return r; };
    if (int r = check(lame_set_in_samplerate(g, int(mInputDesc.mSampleRate))))
        return r;
    if (int r = lame_set_num_channels(g, int(mInputDesc.mChannelsPerFrame)))
        return r;
    if (int r = lame_set_out_samplerate(g, int(mOutputDesc.mSampleRate)))
        return r;
    MPEG_mode mode = channelCount() == 1 ? MONO : channelCount() == 3 ? JOINT_STEREO : STEREO;
    if (int r = lame_set_mode(g, mode))
        return r;
    uint32_t bitRate = 0;
    getBitRate(&bitRate);
    getClosestBitRate(&bitRate);
    mBitRate = bitRate / 1000;
    if (int r = lame_set_brate(g, int(mBitRate)))
        return r;
    uint32_t type = encodingType();
    if (int r = lame_set_VBR(g, vbr_mode(type)))
        return r;
    if (type != 0) {
        QVariantList l = applicableBitRates().value_or(QVariantList());
        uint32_t minimum = mBitRate;
        for (int i = 1; i < l.size(); ++i)
            if (l[i].toUInt() == bitRate)
                minimum = l[i - 1].toUInt() / 1000;
        if (int r = lame_set_VBR_min_bitrate_kbps(g, int(minimum)))
            return r;
        if (int r = lame_set_VBR_max_bitrate_kbps(g, int(mBitRate)))
            return r;
        if (type == 3)
            if (int r = lame_set_VBR_mean_bitrate_kbps(g, int(mBitRate)))
                return r;
    }
    if (int r = lame_set_bWriteVbrTag(g, 0))
        return r;
    if (int r = lame_set_quality(g, int(mQualityLevel)))
        return r;
    if (lame_init_params(g) == -1)
        return kOVLAudioGenericErr;
    mPendingSize = 0;
    OVLAudioConverter::getReadyToEncode();
    lame_get_brate(g);
    return 0;
}

// ---- filling

uint32_t OVLLameConverter::countMP3FramesInBytes(const uint8_t *bytes, uint32_t length,
                                                 uint32_t *firstFrameOffset, uint32_t *framesLength,
                                                 AudioStreamPacketDescription *descriptions,
                                                 uint32_t *packetCount, int64_t streamLocation,
                                                 uint32_t maxPackets, uint32_t maxBytes, bool atEnd)
{
    *firstFrameOffset = 0;
    *framesLength = 0;
    *packetCount = 0;
    if (length <= 4)
        return 0;
    uint32_t offset = 0;
    uint32_t count = 0;
    while (length - offset > 4 && count < maxPackets) {
        mCurHeader.parse(bytes + offset);
        uint32_t frame = mCurHeader.mError == MP3FrameHeader::kNoError ? mCurHeader.frameLength() : 0;
        if (frame == 0) {
            ++offset;
            continue;
        }
        uint64_t end = uint64_t(offset) + frame;
        if (end < length || (atEnd && end == length)) {
            uint32_t first = count ? *firstFrameOffset : offset;
            if (uint64_t(end - first) > maxBytes)
                break;
            if (count == 0)
                *firstFrameOffset = offset;
            if (descriptions) {
                descriptions[count].mStartOffset = streamLocation + *framesLength;
                descriptions[count].mVariableFramesInPacket = 0;
                descriptions[count].mDataByteSize = frame;
            }
            *framesLength = uint32_t(end - *firstFrameOffset);
            ++count;
        }
        offset += frame;
        if (end > length)
            break;
    }
    *packetCount = count;
    return count;
}

uint32_t OVLLameConverter::deliverPending(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                                          uint32_t maxPackets, bool atEnd)
{
    uint32_t first = 0, length = 0, count = 0;
    uint32_t room = ioData->mBuffers[0].mDataByteSize;
    countMP3FramesInBytes(mLameEncodeOutputBuffer.data(), mPendingSize, &first, &length, packets,
                          &count, 0, maxPackets, room, atEnd);
    if (count == 0)
        return 0;
    std::memcpy(ioData->mBuffers[0].mData, mLameEncodeOutputBuffer.data() + first, length);
    ioData->mBuffers[0].mDataByteSize = length;
    uint32_t consumed = first + length;
    std::memmove(mLameEncodeOutputBuffer.data(), mLameEncodeOutputBuffer.data() + consumed,
                 mPendingSize - consumed);
    mPendingSize -= consumed;
    return count;
}

OSStatus OVLLameConverter::fillComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                                             uint32_t *ioNumPackets)
{
    OVLAudioConverterLocker l(this);
    if (!ioData || !ioData->mNumberBuffers || !ioData->mBuffers[0].mData || !ioNumPackets)
        return kOVLAudioGenericErr;
    uint32_t room = ioData->mBuffers[0].mDataByteSize;
    uint32_t maxPackets = *ioNumPackets;
    ioData->mBuffers[0].mDataByteSize = 0;
    *ioNumPackets = 0;
    if (maxPackets == 0)
        return 0;
    if (!mReady || !mLameGlobals)
        return kOVLAudioGenericErr;
    OSStatus status = 0;
    for (;;) {
        ioData->mBuffers[0].mDataByteSize = room;
        uint32_t n = deliverPending(ioData, packets, maxPackets, mOutOfData);
        if (n) {
            *ioNumPackets = n;
            mConvertedAmount += ioData->mBuffers[0].mDataByteSize;
            return status;
        }
        ioData->mBuffers[0].mDataByteSize = 0;
        if (mOutOfData)
            return status;
        uint32_t frames = kFramesPerRequest;
        mInputBufferList->mNumberBuffers = 2;
        for (int i = 0; i < 2; ++i)
            mInputBufferList->mBuffers[i] = {1, 0, nullptr};
        status = mDataSource ? mDataSource->converter(this, &frames, mInputBufferList, nullptr) : 0;
        if (!mDataSource)
            frames = 0;
        mSamplesConverted += frames;
        uint32_t bytes = mInputBufferList->mBuffers[0].mDataByteSize;
        if (frames == 0 || bytes == 0 || !mInputBufferList->mBuffers[0].mData) {
            if (status != 0)
                return status; // no data yet, or the source's error
            // The true end of the input: LAME hands over what it still holds.
            int r = lame_encode_flush(mLameGlobals.get(), mLameEncodeOutputBuffer.data() + mPendingSize,
                                      int(kOutputBufferSize - mPendingSize));
            mOutOfData = true;
            if (r < 0)
                return kOVLLameEncodeError;
            mPendingSize += uint32_t(r);
            continue;
        }
        uint32_t samples = std::min(bytes / 4, kInputSamples);
        mAmountConverted += uint64_t(samples) * 4 * (mInputBufferList->mBuffers[1].mData ? 2 : 1);
        const float *left = static_cast<const float *>(mInputBufferList->mBuffers[0].mData);
        const float *right = mInputBufferList->mBuffers[1].mData
                                 ? static_cast<const float *>(mInputBufferList->mBuffers[1].mData)
                                 : left;
        // LAME's float input is on the 16-bit scale.
        float *l0 = mLameLeftInputBuffer.data(), *r0 = mLameRightInputBuffer.data();
        for (uint32_t i = 0; i < samples; ++i) {
            l0[i] = left[i] * 32768.0f;
            r0[i] = right[i] * 32768.0f;
        }
        int r = lame_encode_buffer_float(mLameGlobals.get(), l0, r0, int(samples),
                                         mLameEncodeOutputBuffer.data() + mPendingSize,
                                         int(kOutputBufferSize - mPendingSize));
        if (r >= -4 && r <= -1)
            return kOVLLameEncodeError;
        if (r > 0)
            mPendingSize += uint32_t(r);
    }
}

uint32_t OVLLameConverter::decodedLeadingFrames()
{
    // LAME's encoder delay, then the layer III decoder's own (528 + 1).
    OVLAudioConverterLocker l(this);
    return mLameGlobals ? uint32_t(std::max(0, lame_get_encoder_delay(mLameGlobals.get()))) + 529 : 0;
}

// ---- framing and formats

OSStatus OVLLameConverter::getInputIsExternallyFramed(bool *out)
{
    *out = false;
    return 0;
}

OSStatus OVLLameConverter::getOutputIsExternallyFramed(bool *out)
{
    *out = true;
    return 0;
}

OSStatus OVLLameConverter::getMaximumOutputPacketSize(uint32_t *out)
{
    *out = kMaximumOutputPacketSize;
    return 0;
}

OSStatus OVLLameConverter::getCompressionMagicCookie(void **outCookie, uint32_t *outSize)
{
    *outCookie = nullptr;
    *outSize = 0;
    return 0;
}

std::shared_ptr<OVLAudioConverter> OVLLameConverter::inverseConverter()
{
    AudioStreamBasicDescription out = mOutputDesc;
    if (out.mChannelsPerFrame == 3)
        out.mChannelsPerFrame = 2;
    return OVLCoreAudioConverter::initWithInputDescription(out, mInputDesc, 0, 0);
}

QString OVLLameConverter::version()
{
    const char *v = get_lame_version();
    return v ? QString::fromLatin1(v) : QString();
}

QVariantList OVLLameConverter::availableAudioFormats()
{
    return {uint32_t(kAudioFormatMPEGLayer3)};
}

QStringList OVLLameConverter::availableAudioFormatNames()
{
    return {QStringLiteral("MP3")};
}

QVariantList OVLLameConverter::availableSampleRates()
{
    std::vector<double> v;
    for (const auto &row : kSamplerateTable)
        for (int r : row)
            if (r > 0 && std::find(v.begin(), v.end(), double(r)) == v.end())
                v.push_back(r);
    std::sort(v.begin(), v.end());
    QVariantList l;
    for (double r : v)
        l.append(r);
    return l;
}

std::optional<QVariantList> OVLLameConverter::availableBitRates()
{
    std::vector<double> v;
    for (const auto &row : kBitrateTable)
        for (int b : row)
            if (b > 0 && std::find(v.begin(), v.end(), b * 1000.0) == v.end())
                v.push_back(b * 1000.0);
    std::sort(v.begin(), v.end());
    QVariantList l;
    for (double b : v)
        l.append(b);
    return l;
}

std::optional<QVariantList> OVLLameConverter::applicableBitRates()
{
    int rate = int(mOutputDesc.mSampleRate);
    for (int version = 0; version < 3; ++version)
        for (int r : kSamplerateTable[version])
            if (r >= 1 && r == rate) {
                QVariantList l;
                for (int b : kBitrateTable[version])
                    if (b > 0 && !contains(l, b * 1000.0))
                        l.append(b * 1000.0);
                return l;
            }
    return QVariantList();
}

QVariantList OVLLameConverter::availableFormatFlags()
{
    QVariantList rows;
    for (auto [value, name] : {std::pair<uint32_t, const char *>{0, "Constant Bit Rate"},
                               {3, "Average Bit Rate"},
                               {2, "Variable Bit Rate"}})
        rows.append(QVariantMap{{"value", value},
                                {"localizedName", plat::localizedString(name)},
                                {"selected", value == encodingType()}});
    return rows;
}

QVariantList OVLLameConverter::applicableChannels()
{
    uint32_t b = mBitRate * 1000;
    if (b == 32000 || b == 48000 || b == 56000 || b == 80000)
        return {1u};
    if (b == 224000 || b == 256000 || b == 320000 || b == 384000)
        return {2u, 3u};
    return {1u, 2u, 3u};
}

QVariantList OVLLameConverter::channels()
{
    QVariantList rows = OVLAudioConverter::channels();
    QVariantMap joint{{"value", 3u}, {"localizedName", converterString("Joint Stereo")}};
    joint.insert("applicable", contains(applicableChannels(), 3));
    joint.insert("selected", channelCount() == 3);
    rows.append(joint);
    return rows;
}

QVariantList OVLLameConverter::availableNumberChannels()
{
    return OVLAudioFileWriterCatalogue::availableNumberChannelsForFormatID(mOutputDesc.mFormatID)
        .value_or(QVariantList());
}
