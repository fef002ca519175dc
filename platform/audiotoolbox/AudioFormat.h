#pragma once
// Format queries answered from what this system's codecs really do (see AudioConverter.h), and
// the file types it writes with their names, extensions and the formats each type takes.
// Stateless; any thread.
#include "AudioConverter.h"
#include "FourCC.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace plat {

enum : OSStatus {
    kAudioFormatUnsupportedPropertyError = plat::fourcc("prop"),
    kAudioFormatBadPropertySizeError = plat::fourcc("!siz"),
    kAudioFormatBadSpecifierSizeError = plat::fourcc("spc?"),
    kAudioFormatUnsupportedDataFormatError = plat::fourcc("fmt?"),
    kAudioFormatUnknownFormatError = plat::fourcc("!fmt"),
    kAudioFileUnsupportedFileTypeError = plat::fourcc("typ?"),
};

// Format properties. Specifiers and values as the comments say.
enum : uint32_t {
    kAudioFormatProperty_EncodeFormatIDs = plat::fourcc("acof"), // no specifier; uint32[]
    kAudioFormatProperty_DecodeFormatIDs = plat::fourcc("acif"), // no specifier; uint32[]
    kAudioFormatProperty_AvailableEncodeSampleRates = plat::fourcc("aesr"), // format ID; AudioValueRange[]
    kAudioFormatProperty_AvailableEncodeBitRates = plat::fourcc("aebr"), // format ID; AudioValueRange[]
    kAudioFormatProperty_AvailableEncodeNumberChannels = plat::fourcc("avnc"), // ASBD; uint32[] (0xFFFFFFFF any)
    kAudioFormatProperty_FormatInfo = plat::fourcc("fmti"), // no specifier; ASBD in and out
    kAudioFormatProperty_FormatName = plat::fourcc("fnam"), // ASBD; see audioFormatName()
    kAudioFormatProperty_FormatIsVBR = plat::fourcc("fvbr"), // ASBD; uint32 0/1
    kAudioFormatProperty_FormatIsExternallyFramed = plat::fourcc("fexf"), // ASBD; uint32 0/1
    kAudioFormatProperty_Encoders = plat::fourcc("avea"), // format ID; AudioClassDescription[]
};

// File types.
enum : uint32_t {
    kAudioFileAIFFType = plat::fourcc("AIFF"),
    kAudioFileAIFCType = plat::fourcc("AIFC"),
    kAudioFileWAVEType = plat::fourcc("WAVE"),
    kAudioFileCAFType = plat::fourcc("caff"),
    kAudioFileM4AType = plat::fourcc("m4af"),
    kAudioFileMPEG4Type = plat::fourcc("mp4f"),
    kAudioFileAAC_ADTSType = plat::fourcc("adts"),
    kAudioFileMP3Type = plat::fourcc("MPG3"),
};

struct AudioClassDescription {
    uint32_t mType;
    uint32_t mSubType;
    uint32_t mManufacturer;
};

// Size of a property's value for the specifier; 0 or a status.
OSStatus audioFormatGetPropertyInfo(uint32_t property, uint32_t specifierSize,
                                    const void *specifier, uint32_t *outSize);
// *ioSize: in, room; out, bytes written. 'fmti' reads and writes the ASBD at outData.
OSStatus audioFormatGetProperty(uint32_t property, uint32_t specifierSize, const void *specifier,
                                uint32_t *ioSize, void *outData);
// The name of a format ('fnam' in a form that needs no object ownership); empty when unknown.
QString audioFormatName(uint32_t formatID);

// The file types this system writes, in a fixed order; the names, extensions and formats of
// each. A type that is not in the list answers 'typ?'.
std::vector<uint32_t> audioFileWritableTypes();
OSStatus audioFileTypeName(uint32_t fileType, QString *outName);
OSStatus audioFileTypeExtensions(uint32_t fileType, QStringList *outExtensions);
OSStatus audioFileTypeFormats(uint32_t fileType, std::vector<uint32_t> *outFormatIDs);
// The stream descriptions the type takes for the format (sample rate and channels 0: any).
OSStatus audioFileTypeDescriptions(uint32_t fileType, uint32_t formatID,
                                   std::vector<AudioStreamBasicDescription> *outDescriptions);

} // namespace plat
