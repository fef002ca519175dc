#pragma once
// Format queries answered from what this system's codecs really do (see AudioConverter.h), and
// the file types it writes with their names, extensions and the formats each type takes.
// Stateless; any thread.
#include "AudioConverter.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace plat {

enum : OSStatus {
    kAudioFormatUnsupportedPropertyError = 0x70726F70,   // 'prop'
    kAudioFormatBadPropertySizeError = 0x2173697A,       // '!siz'
    kAudioFormatBadSpecifierSizeError = 0x7370633F,      // 'spc?'
    kAudioFormatUnsupportedDataFormatError = 0x666D743F, // 'fmt?'
    kAudioFormatUnknownFormatError = 0x21666D74,         // '!fmt'
    kAudioFileUnsupportedFileTypeError = 0x7479703F,     // 'typ?'
};

// Format properties. Specifiers and values as the comments say.
enum : uint32_t {
    kAudioFormatProperty_EncodeFormatIDs = 0x61636F66,        // 'acof' no specifier; uint32[]
    kAudioFormatProperty_DecodeFormatIDs = 0x61636966,        // 'acif' no specifier; uint32[]
    kAudioFormatProperty_AvailableEncodeSampleRates = 0x61657372, // 'aesr' format ID; AudioValueRange[]
    kAudioFormatProperty_AvailableEncodeBitRates = 0x61656272,    // 'aebr' format ID; AudioValueRange[]
    kAudioFormatProperty_AvailableEncodeNumberChannels = 0x61766E63, // 'avnc' ASBD; uint32[] (0xFFFFFFFF any)
    kAudioFormatProperty_FormatInfo = 0x666D7469,             // 'fmti' no specifier; ASBD in and out
    kAudioFormatProperty_FormatName = 0x666E616D,             // 'fnam' ASBD; see audioFormatName()
    kAudioFormatProperty_FormatIsVBR = 0x66766272,            // 'fvbr' ASBD; uint32 0/1
    kAudioFormatProperty_FormatIsExternallyFramed = 0x66657866, // 'fexf' ASBD; uint32 0/1
    kAudioFormatProperty_Encoders = 0x61766561,               // 'avea' format ID; AudioClassDescription[]
};

// File types.
enum : uint32_t {
    kAudioFileAIFFType = 0x41494646, // 'AIFF'
    kAudioFileAIFCType = 0x41494643, // 'AIFC'
    kAudioFileWAVEType = 0x57415645, // 'WAVE'
    kAudioFileCAFType = 0x63616666,  // 'caff'
    kAudioFileM4AType = 0x6D346166,  // 'm4af'
    kAudioFileMPEG4Type = 0x6D703466, // 'mp4f'
    kAudioFileAAC_ADTSType = 0x61647473, // 'adts'
    kAudioFileMP3Type = 0x4D504733,  // 'MPG3'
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
