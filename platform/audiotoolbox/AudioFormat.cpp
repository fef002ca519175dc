#include "AudioFormat.h"

#include "AudioFormatCodecs.h"
#include "FourCC.h"

#include <algorithm>
#include <cstring>

namespace plat {

namespace {

constexpr uint32_t kAnyChannelCount = 0xFFFFFFFFu;
constexpr uint32_t kEncoderType = plat::fourcc("aenc");
constexpr uint32_t kManufacturer = plat::fourcc("lavc");

OSStatus copyOut(const void *src, uint32_t size, uint32_t *ioSize, void *out)
{
    if (!ioSize || !out)
        return kAudioFormatBadPropertySizeError;
    if (*ioSize < size)
        return kAudioFormatBadPropertySizeError;
    if (size)
        std::memcpy(out, src, size);
    *ioSize = size;
    return 0;
}

template <typename T>
OSStatus copyVector(const std::vector<T> &v, uint32_t *ioSize, void *out)
{
    return copyOut(v.data(), uint32_t(v.size() * sizeof(T)), ioSize, out);
}

bool readFormatID(uint32_t specifierSize, const void *specifier, uint32_t *out)
{
    if (!specifier || specifierSize < sizeof(uint32_t))
        return false;
    std::memcpy(out, specifier, sizeof(uint32_t));
    return true;
}

bool readASBD(uint32_t specifierSize, const void *specifier, AudioStreamBasicDescription *out)
{
    if (!specifier || specifierSize < sizeof(AudioStreamBasicDescription))
        return false;
    std::memcpy(out, specifier, sizeof(AudioStreamBasicDescription));
    return true;
}

std::vector<AudioValueRange> pointRanges(const std::vector<double> &values)
{
    std::vector<AudioValueRange> r;
    for (double v : values)
        r.push_back({v, v});
    return r;
}

// The format ID a specifier holds, when an encoder takes it.
OSStatus encodableFormat(uint32_t specifierSize, const void *specifier, uint32_t *f)
{
    if (!readFormatID(specifierSize, specifier, f))
        return kAudioFormatBadSpecifierSizeError;
    if (!codecs::canEncode(*f))
        return kAudioFormatUnsupportedDataFormatError;
    return 0;
}

// The channel counts an encoder of the format takes.
OSStatus encodeChannelCounts(uint32_t formatID, std::vector<uint32_t> *c)
{
    switch (formatID) {
    case kAudioFormatLinearPCM: *c = {kAnyChannelCount}; break;
    case kAudioFormatMPEG4AAC: *c = {1, 2, 3, 4, 5, 6, 8}; break;
    case kAudioFormatAppleLossless: *c = {1, 2, 3, 4, 5, 6, 7, 8}; break;
    case kAudioFormatAppleIMA4: *c = {1, 2}; break;
    default: return kAudioFormatUnsupportedDataFormatError;
    }
    return 0;
}

// Whether the format is of variable bit rate, or framed outside its data (the property says which).
OSStatus formatFlag(uint32_t property, uint32_t formatID, uint32_t *v)
{
    switch (formatID) {
    case kAudioFormatLinearPCM:
    case kAudioFormatAppleIMA4: *v = 0; break;
    case kAudioFormatMPEG4AAC:
    case kAudioFormatAppleLossless: *v = 1; break;
    case kAudioFormatMPEGLayer3: *v = property == kAudioFormatProperty_FormatIsVBR; break;
    default: return kAudioFormatUnsupportedDataFormatError;
    }
    return 0;
}

// Computes the answer of a property into bytes; shared by the info and the value queries.
OSStatus answer(uint32_t property, uint32_t specifierSize, const void *specifier,
                std::vector<uint8_t> *outBytes)
{
    auto put = [&](const void *p, size_t n) {
        outBytes->assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return OSStatus(0);
    };
    switch (property) {
    case kAudioFormatProperty_EncodeFormatIDs: {
        auto ids = codecs::encodableFormats();
        return put(ids.data(), ids.size() * 4);
    }
    case kAudioFormatProperty_DecodeFormatIDs: {
        auto ids = codecs::decodableFormats();
        return put(ids.data(), ids.size() * 4);
    }
    case kAudioFormatProperty_AvailableEncodeSampleRates: {
        uint32_t f;
        if (OSStatus st = encodableFormat(specifierSize, specifier, &f))
            return st;
        std::vector<AudioValueRange> r;
        if (f == kAudioFormatMPEG4AAC)
            r = pointRanges(codecs::aacSampleRates());
        else
            r.push_back({codecs::kMinSampleRate, codecs::kMaxSampleRate});
        return put(r.data(), r.size() * sizeof(AudioValueRange));
    }
    case kAudioFormatProperty_AvailableEncodeBitRates: {
        uint32_t f;
        if (OSStatus st = encodableFormat(specifierSize, specifier, &f))
            return st;
        std::vector<AudioValueRange> r;
        if (f == kAudioFormatMPEG4AAC)
            r = pointRanges(codecs::aacBitRates(0, 0));
        return put(r.data(), r.size() * sizeof(AudioValueRange));
    }
    case kAudioFormatProperty_AvailableEncodeNumberChannels: {
        AudioStreamBasicDescription d;
        if (!readASBD(specifierSize, specifier, &d))
            return kAudioFormatBadSpecifierSizeError;
        std::vector<uint32_t> c;
        if (OSStatus st = encodeChannelCounts(d.mFormatID, &c))
            return st;
        return put(c.data(), c.size() * 4);
    }
    case kAudioFormatProperty_FormatIsVBR:
    case kAudioFormatProperty_FormatIsExternallyFramed: {
        AudioStreamBasicDescription d;
        if (!readASBD(specifierSize, specifier, &d))
            return kAudioFormatBadSpecifierSizeError;
        uint32_t v;
        if (OSStatus st = formatFlag(property, d.mFormatID, &v))
            return st;
        return put(&v, 4);
    }
    case kAudioFormatProperty_Encoders: {
        uint32_t f;
        if (OSStatus st = encodableFormat(specifierSize, specifier, &f))
            return st;
        AudioClassDescription c{kEncoderType, f, kManufacturer};
        return put(&c, sizeof c);
    }
    default:
        return kAudioFormatUnsupportedPropertyError;
    }
}

} // namespace

OSStatus audioFormatGetPropertyInfo(uint32_t property, uint32_t specifierSize,
                                    const void *specifier, uint32_t *outSize)
{
    if (!outSize)
        return kAudioFormatBadPropertySizeError;
    if (property == kAudioFormatProperty_FormatInfo) {
        *outSize = sizeof(AudioStreamBasicDescription);
        return 0;
    }
    if (property == kAudioFormatProperty_FormatName) {
        *outSize = sizeof(void *);
        return 0;
    }
    std::vector<uint8_t> bytes;
    OSStatus err = answer(property, specifierSize, specifier, &bytes);
    *outSize = err ? 0 : uint32_t(bytes.size());
    return err;
}

OSStatus audioFormatGetProperty(uint32_t property, uint32_t specifierSize, const void *specifier,
                                uint32_t *ioSize, void *outData)
{
    if (property == kAudioFormatProperty_FormatInfo) {
        if (!ioSize || *ioSize < sizeof(AudioStreamBasicDescription) || !outData)
            return kAudioFormatBadPropertySizeError;
        auto *d = static_cast<AudioStreamBasicDescription *>(outData);
        return codecs::completeDescription(d);
    }
    if (property == kAudioFormatProperty_FormatName)
        return kAudioFormatUnsupportedPropertyError; // names come from audioFormatName()
    std::vector<uint8_t> bytes;
    OSStatus err = answer(property, specifierSize, specifier, &bytes);
    if (err)
        return err;
    return copyVector(bytes, ioSize, outData);
}

QString audioFormatName(uint32_t formatID)
{
    switch (formatID) {
    case kAudioFormatLinearPCM: return QStringLiteral("Linear PCM");
    case kAudioFormatMPEG4AAC: return QStringLiteral("AAC");
    case kAudioFormatAppleLossless: return QStringLiteral("Apple Lossless");
    case kAudioFormatAppleIMA4: return QStringLiteral("IMA 4:1");
    case kAudioFormatMPEGLayer3: return QStringLiteral("MPEG Layer 3");
    default: return {};
    }
}

// ---- file types

namespace {

struct FileTypeInfo {
    uint32_t type;
    const char *name;
    std::vector<const char *> extensions;
    std::vector<uint32_t> formats;
};

const std::vector<FileTypeInfo> &fileTypes()
{
    static const std::vector<FileTypeInfo> types = {
        {kAudioFileAIFFType, "AIFF", {"aiff", "aif"}, {kAudioFormatLinearPCM}},
        {kAudioFileAIFCType, "AIFC", {"aifc"}, {kAudioFormatLinearPCM, kAudioFormatAppleIMA4}},
        {kAudioFileWAVEType, "WAVE", {"wav"}, {kAudioFormatLinearPCM}},
        {kAudioFileCAFType, "CAF", {"caf"},
         {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC, kAudioFormatAppleLossless,
          kAudioFormatAppleIMA4}},
        {kAudioFileM4AType, "Apple MPEG-4 Audio", {"m4a"},
         {kAudioFormatMPEG4AAC, kAudioFormatAppleLossless}},
        {kAudioFileMPEG4Type, "MPEG-4 Audio", {"mp4"}, {kAudioFormatMPEG4AAC}},
        {kAudioFileAAC_ADTSType, "AAC ADTS", {"aac", "adts"}, {kAudioFormatMPEG4AAC}},
        {kAudioFileMP3Type, "MP3", {"mp3"}, {kAudioFormatMPEGLayer3}},
    };
    return types;
}

const FileTypeInfo *findType(uint32_t t)
{
    for (const auto &i : fileTypes())
        if (i.type == t)
            return &i;
    return nullptr;
}

AudioStreamBasicDescription pcm(uint32_t flags, uint32_t bits)
{
    AudioStreamBasicDescription d{};
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mFramesPerPacket = 1;
    d.mBitsPerChannel = bits;
    return d;
}

} // namespace

std::vector<uint32_t> audioFileWritableTypes()
{
    std::vector<uint32_t> r;
    for (const auto &i : fileTypes())
        r.push_back(i.type);
    return r;
}

OSStatus audioFileTypeName(uint32_t fileType, QString *outName)
{
    const FileTypeInfo *i = findType(fileType);
    if (!i)
        return kAudioFileUnsupportedFileTypeError;
    *outName = QString::fromLatin1(i->name);
    return 0;
}

OSStatus audioFileTypeExtensions(uint32_t fileType, QStringList *outExtensions)
{
    const FileTypeInfo *i = findType(fileType);
    if (!i)
        return kAudioFileUnsupportedFileTypeError;
    outExtensions->clear();
    for (const char *e : i->extensions)
        outExtensions->append(QString::fromLatin1(e));
    return 0;
}

OSStatus audioFileTypeFormats(uint32_t fileType, std::vector<uint32_t> *outFormatIDs)
{
    const FileTypeInfo *i = findType(fileType);
    if (!i)
        return kAudioFileUnsupportedFileTypeError;
    *outFormatIDs = i->formats;
    return 0;
}

OSStatus audioFileTypeDescriptions(uint32_t fileType, uint32_t formatID,
                                   std::vector<AudioStreamBasicDescription> *out)
{
    const FileTypeInfo *i = findType(fileType);
    if (!i)
        return kAudioFileUnsupportedFileTypeError;
    if (std::find(i->formats.begin(), i->formats.end(), formatID) == i->formats.end())
        return kAudioFormatUnsupportedDataFormatError;
    out->clear();
    constexpr uint32_t BE = kAudioFormatFlagIsBigEndian, SI = kAudioFormatFlagIsSignedInteger,
                       PK = kAudioFormatFlagIsPacked, FL = kAudioFormatFlagIsFloat;
    const uint32_t intBits[] = {8, 16, 24, 32};
    switch (formatID) {
    case kAudioFormatLinearPCM:
        if (fileType == kAudioFileWAVEType) {
            out->push_back(pcm(PK, 8));
            for (uint32_t b : {16u, 24u, 32u})
                out->push_back(pcm(SI | PK, b));
            for (uint32_t b : {32u, 64u})
                out->push_back(pcm(FL | PK, b));
            break;
        }
        for (uint32_t b : intBits)
            out->push_back(pcm(BE | SI | PK, b));
        if (fileType == kAudioFileCAFType)
            for (uint32_t b : intBits)
                out->push_back(pcm(SI | PK, b));
        if (fileType != kAudioFileAIFFType)
            for (uint32_t b : {32u, 64u})
                out->push_back(pcm(FL | BE | PK, b));
        if (fileType == kAudioFileCAFType)
            for (uint32_t b : {32u, 64u})
                out->push_back(pcm(FL | PK, b));
        break;
    case kAudioFormatAppleLossless:
        for (uint32_t flags = 1; flags <= 4; ++flags) {
            AudioStreamBasicDescription d{};
            d.mFormatID = formatID;
            d.mFormatFlags = flags;
            d.mFramesPerPacket = 4096;
            out->push_back(d);
        }
        break;
    default: {
        AudioStreamBasicDescription d{};
        d.mFormatID = formatID;
        codecs::completeDescription(&d);
        out->push_back(d);
    }
    }
    return 0;
}

} // namespace plat
