#pragma once
// The file-type catalogue: which file types the system writes, under which names and extensions,
// with which encodable formats, encoders, sample rates, bit rates and channel counts, and the
// lossless format settings. Class operations of the audio file writer: OVLAudioFileWriter
// derives from this class, so they read OVLAudioFileWriter::writableFileTypes() and so on.
// Stateless; any thread.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

enum : uint32_t {
    kOVLFileTypeMovie = plat::fourcc("MooV"),
    kOVLFileTypeMP3 = plat::fourcc("MPG3"),
    kOVLFileTypeBookmarkable = plat::fourcc("m4bf"),
};

class OVLAudioFileWriterCatalogue {
public:
    // Entries {"value", "localizedName"} sorted by name (plain, case-sensitive comparison);
    // nullopt when the platform cannot be asked.
    static std::optional<QVariantList> writableFileTypes();
    // Null QString when the platform has no name.
    static QString formatNameForFileType(uint32_t fileType);
    static QStringList pathExtensionsForFileType(uint32_t fileType);
    static QString pathExtensionForFileType(uint32_t fileType);
    static uint32_t audioFileTypeForExtension(const QString &extension);
    // Format IDs both writable into the type and encodable, in the encodable list's order.
    static std::optional<QVariantList> availableFormatsForFileType(uint32_t fileType);
    // 0 and the descriptions, or the platform's status.
    static OSStatus availableOutputDescriptions(std::vector<AudioStreamBasicDescription> *outDescriptions,
                                                uint32_t fileType, uint32_t formatID);
    // {"type", "subtype", "manufacturer"} per installed encoder.
    static std::optional<QVariantList> availableEncodersForFormat(uint32_t formatID);
    // Per encodable range its maximum (doubles).
    static std::optional<QVariantList> availableSampleRatesForFormatID(uint32_t formatID);
    static std::optional<QVariantList> availableBitRatesForFormatID(uint32_t formatID);
    // Channel counts; "any number" comes as -1.
    static std::optional<QVariantList> availableNumberChannelsForFormatID(uint32_t formatID);
    static QVariantMap losslessSettingsWithSampleRate(double sampleRate);
    static QVariantMap losslessSettings() { return losslessSettingsWithSampleRate(44100); }
    static bool isFormatValid(const AudioStreamBasicDescription &) { return true; }
};
