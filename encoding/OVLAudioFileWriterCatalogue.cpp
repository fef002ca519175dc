/*
 * Answers questions about file types and encoders by asking the platform's audio services and
 * reshaping the replies into Qt lists and maps. Format properties are read in two steps, the size
 * first and then the data, through helpers local to this file. Three file types are handled by
 * hand on top of what the platform reports, and the lookup by extension builds on the finished
 * type list. Nothing is cached, so each query asks the platform again. Where a result is optional,
 * nullopt means a platform call failed, while an empty list is a real answer.
 */
#include "OVLAudioFileWriterCatalogue.h"

#include "AudioFormat.h"
#include "FourCC.h"
#include "LocalizedString.h"

#include <algorithm>

namespace {

constexpr uint32_t kQDesignMusic = plat::fourcc("QDMC");
constexpr uint32_t kQDesignMusic2 = plat::fourcc("QDM2");
constexpr uint32_t kQualcommPureVoice = plat::fourcc("Qclp");

// The main string table's value, or an empty string.
QString mainTableString(const QString &key)
{
    QString s = plat::localizedString(key);
    return s == key ? key : s;
}

// Returns true on success, the reverse of the platform calls, whose nonzero status means failure.
// On false *out may already have been resized, so callers must not use it.
bool encodableFormats(std::vector<uint32_t> *out)
{
    uint32_t size = 0;
    if (plat::audioFormatGetPropertyInfo(plat::kAudioFormatProperty_EncodeFormatIDs, 0, nullptr, &size))
        return false;
    // The size is in bytes and a format ID takes four, so 12 bytes give 3 IDs.
    out->resize(size / 4);
    return plat::audioFormatGetProperty(plat::kAudioFormatProperty_EncodeFormatIDs, 0, nullptr,
                                        &size, out->data()) == 0;
}

// Reads a property whose reply is an array of T, with `query` as the input the platform selects
// by. T must match the element type of that property, since the reply is copied in as raw memory.
template <typename T>
bool formatQuery(uint32_t property, const void *query, uint32_t specSize, std::vector<T> *out)
{
    uint32_t size = 0;
    if (plat::audioFormatGetPropertyInfo(property, specSize, query, &size))
        return false;
    out->resize(size / sizeof(T));
    // The byte count is recomputed from the whole elements allocated, so the platform is never
    // offered more room than the vector has, even if the reported size was not a multiple of
    // sizeof(T).
    size = uint32_t(out->size() * sizeof(T));
    return plat::audioFormatGetProperty(property, specSize, query, &size, out->data()) == 0;
}

// Keeps just the upper end of each range: 8000 to 48000 would come out as 48000 alone. A single
// discrete value, reported with equal ends, comes through unchanged.
std::optional<QVariantList> rangeMaxima(uint32_t property, uint32_t formatID)
{
    std::vector<plat::AudioValueRange> r;
    if (!formatQuery(property, &formatID, sizeof formatID, &r))
        return std::nullopt;
    QVariantList l;
    for (const auto &v : r)
        l.append(v.mMaximum);
    return l;
}

} // namespace

std::optional<QVariantList> OVLAudioFileWriterCatalogue::writableFileTypes()
{
    std::vector<uint32_t> encodable;
    if (!encodableFormats(&encodable))
        return std::nullopt;
    QVariantList result;
    for (uint32_t type : plat::audioFileWritableTypes()) {
        // Zero is what audioFileTypeForExtension returns for "no type", so it must not become an
        // entry.
        if (!type)
            continue;
        QString name;
        std::vector<uint32_t> formats;
        // One type that fails to answer gives up the whole list rather than returning it with a
        // gap.
        if (plat::audioFileTypeName(type, &name) || plat::audioFileTypeFormats(type, &formats))
            return std::nullopt;
        bool any = std::any_of(formats.begin(), formats.end(), [&](uint32_t f) {
            return std::find(encodable.begin(), encodable.end(), f) != encodable.end();
        });
        // A type is listed if at least one of its formats can be encoded here. Plain MPEG-4 is
        // left out even then.
        if (any && type != plat::kAudioFileMPEG4Type)
            result.append(QVariantMap{{"value", type}, {"localizedName", name}});
    }
    // These three are added without asking the platform, so they are present whatever encoders it
    // reports. The casts store the same unsigned type as the platform's entries.
    result.append(QVariantMap{{"value", uint32_t(kOVLFileTypeMovie)}, {"localizedName", "QuickTime Movie"}});
    result.append(QVariantMap{{"value", uint32_t(kOVLFileTypeMP3)}, {"localizedName", "MP3"}});
    result.append(QVariantMap{{"value", uint32_t(kOVLFileTypeBookmarkable)},
                              {"localizedName", "MPEG4 Bookmarkable"}});
    // Entries with equal names keep their order, platform types ahead of the three added above.
    std::stable_sort(result.begin(), result.end(), [](const QVariant &a, const QVariant &b) {
        return a.toMap().value("localizedName").toString() < b.toMap().value("localizedName").toString();
    });
    return result;
}

QString OVLAudioFileWriterCatalogue::formatNameForFileType(uint32_t fileType)
{
    if (fileType == kOVLFileTypeBookmarkable)
        return mainTableString("MPEG4 Bookmarkable");
    if (fileType == kOVLFileTypeMovie)
        return mainTableString("QuickTime Movie");
    // MP3 has no case above, so its name is the platform's, whereas writableFileTypes labels it
    // itself.
    QString name;
    if (plat::audioFileTypeName(fileType, &name))
        return {};
    return name;
}

QStringList OVLAudioFileWriterCatalogue::pathExtensionsForFileType(uint32_t fileType)
{
    switch (fileType) {
    case kOVLFileTypeBookmarkable: return {"m4b"};
    case kOVLFileTypeMP3: return {"mp3"};
    case kOVLFileTypeMovie: return {"mov"};
    default: {
        QStringList ext;
        // A failed query looks the same to the caller as a type without extensions.
        if (plat::audioFileTypeExtensions(fileType, &ext))
            return {};
        return ext;
    }
    }
}

QString OVLAudioFileWriterCatalogue::pathExtensionForFileType(uint32_t fileType)
{
    QStringList e = pathExtensionsForFileType(fileType);
    // The first extension is the preferred one; the check is needed because first() must not be
    // called on an empty list.
    return e.isEmpty() ? QString() : e.first();
}

uint32_t OVLAudioFileWriterCatalogue::audioFileTypeForExtension(const QString &extension)
{
    // These two are answered before the list is built, so they work even when the platform query
    // fails.
    if (extension == "m4b")
        return kOVLFileTypeBookmarkable;
    if (extension == "mov")
        return kOVLFileTypeMovie;
    auto types = writableFileTypes();
    if (!types)
        return 0;
    // If several types share an extension, the one whose name sorts first wins. The extension is
    // compared without a dot and by exact case, so "MP3" does not match "mp3".
    for (const QVariant &t : *types) {
        uint32_t type = t.toMap().value("value").toUInt();
        if (pathExtensionsForFileType(type).contains(extension, Qt::CaseSensitive))
            return type;
    }
    return 0;
}

std::optional<QVariantList> OVLAudioFileWriterCatalogue::availableFormatsForFileType(uint32_t fileType)
{
    std::vector<uint32_t> typeFormats, encodable;
    // The two calls signal failure in opposite ways: a nonzero status from the first, false from
    // the second.
    if (plat::audioFileTypeFormats(fileType, &typeFormats) || !encodableFormats(&encodable))
        return std::nullopt;
    QVariantList result;
    // The encodable list drives the outer loop, which sets the order of the result. With encodable
    // formats A, B, C and a type that takes C and A, the result is A, C.
    for (uint32_t e : encodable) {
        if (e == kQDesignMusic || e == kQDesignMusic2 || e == kQualcommPureVoice)
            continue;
        for (uint32_t f : typeFormats)
            if (f == e)
                result.append(f);
    }
    return result;
}

OSStatus OVLAudioFileWriterCatalogue::availableOutputDescriptions(
    std::vector<AudioStreamBasicDescription> *outDescriptions, uint32_t fileType, uint32_t formatID)
{
    if (!outDescriptions)
        return kAudioParamError;
    return plat::audioFileTypeDescriptions(fileType, formatID, outDescriptions);
}

std::optional<QVariantList> OVLAudioFileWriterCatalogue::availableEncodersForFormat(uint32_t formatID)
{
    std::vector<plat::AudioClassDescription> c;
    if (!formatQuery(plat::kAudioFormatProperty_Encoders, &formatID, sizeof formatID, &c))
        return std::nullopt;
    QVariantList l;
    for (const auto &e : c)
        l.append(QVariantMap{{"type", e.mType}, {"subtype", e.mSubType}, {"manufacturer", e.mManufacturer}});
    return l;
}

std::optional<QVariantList> OVLAudioFileWriterCatalogue::availableSampleRatesForFormatID(uint32_t formatID)
{
    return rangeMaxima(plat::kAudioFormatProperty_AvailableEncodeSampleRates, formatID);
}

std::optional<QVariantList> OVLAudioFileWriterCatalogue::availableBitRatesForFormatID(uint32_t formatID)
{
    return rangeMaxima(plat::kAudioFormatProperty_AvailableEncodeBitRates, formatID);
}

std::optional<QVariantList> OVLAudioFileWriterCatalogue::availableNumberChannelsForFormatID(uint32_t formatID)
{
    // This property is selected by a whole stream description, not a bare format ID as for the
    // rates; the fields left at zero put no further condition on the query.
    AudioStreamBasicDescription query{};
    query.mFormatID = formatID;
    std::vector<uint32_t> c;
    if (!formatQuery(plat::kAudioFormatProperty_AvailableEncodeNumberChannels, &query, sizeof query, &c))
        return std::nullopt;
    QVariantList l;
    for (uint32_t n : c) {
        // The all-ones value stands for any number of channels. Appended as it is, it would read
        // as 4294967295, so a reply of 1, 2, 0xFFFFFFFF becomes 1, 2, -1.
        if (n == 0xFFFFFFFFu)
            l.append(-1);
        else
            l.append(n);
    }
    return l;
}

QVariantMap OVLAudioFileWriterCatalogue::losslessSettingsWithSampleRate(double sampleRate)
{
    // The keys mirror the fields of AudioStreamBasicDescription, plus the encoder quality. Bytes
    // per packet and per frame are zero because lossless packets vary in size. The sample rate is
    // passed through unchecked.
    QVariantMap enc{{"mFormatID", uint32_t(kAudioFormatAppleLossless)},
                    {"mFormatFlags", 4u},
                    {"mFramesPerPacket", 4096u},
                    {"mChannelsPerFrame", 2u},
                    {"mSampleRate", sampleRate},
                    {"mBitsPerChannel", 0u},
                    {"mBytesPerFrame", 0u},
                    {"mBytesPerPacket", 0u},
                    {"mReserved", 0u},
                    {"quality", 64u}};
    return QVariantMap{{"fileType", uint32_t(kOVLFileTypeMovie)}, {"encoderSettings", enc}};
}
