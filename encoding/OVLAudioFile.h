#pragma once
// Reads a source audio file back as 32-bit float, packed, non-interleaved stereo at the file's own
// rate, frame by frame from any position. The entry of a class cluster: movie and MP3 files, and
// whatever the plain reader cannot open, come back as an OVLMovie with the same interface.
// Not synchronised: one thread at a time.
#include "CoreAudioTypes.h"
#include "Error.h"
#include "FourCC.h"
#include "OVLFileRef.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

namespace plat {
class ExtAudioFile;
}
class OVLMovieDelegate;

class OVLAudioFile : public std::enable_shared_from_this<OVLAudioFile> {
public:
    // Property identifiers of getProperty().
    enum : uint32_t {
        kPropertyFileFormat = plat::fourcc("ffmt"),
        kPropertyDataFormat = plat::fourcc("dfmt"),
        kPropertyMagicCookie = plat::fourcc("mgic"),
        kPropertyAudioDataByteCount = plat::fourcc("bcnt"),
        kPropertyMaximumPacketSize = plat::fourcc("psze"),
        kPropertyUnknown = plat::fourcc("what"), // status of an unknown property
    };
    static constexpr uint64_t kUnknownPosition = ~uint64_t(0);

    // The opened reader, a movie reader, or null with *error saying why (status domain: the
    // reader's status as code; no such file, not a file, not audio, damaged, unsupported format,
    // protected). typeHint is not used.
    static std::shared_ptr<OVLAudioFile> initWithPath(const QString &path, uint32_t typeHint = 0,
                                                      plat::Error *error = nullptr);
    virtual ~OVLAudioFile();

    virtual QString path() const;
    // Reads up to *ioNumPackets frames at the current position; 0 when frames were read,
    // 666 (with a count of 0) at the end, else the platform status.
    virtual OSStatus readPackets(uint32_t *ioNumPackets, AudioBufferList *ioData,
                                 AudioStreamPacketDescription *packetDescriptions = nullptr);
    virtual void setLocationPackets(uint64_t frame);
    virtual uint64_t locationPackets();
    virtual uint64_t packetCount();
    virtual double duration();
    virtual uint32_t fileType();
    virtual AudioStreamBasicDescription fileAudioDescription();
    virtual uint32_t fileBitrate();
    virtual QByteArray cookie();
    virtual uint64_t byteCount();
    virtual uint32_t maxPacketSize();
    // The caller's buffer must hold the whole property; *ioSize is set to its size.
    OSStatus getProperty(uint32_t propertyID, uint32_t *ioSize, void *propertyDataNoAlloc);
    // Allocates the property (malloc); the caller frees it.
    OSStatus getProperty(uint32_t propertyID, uint32_t *outSize, void **outPropertyData);
    virtual OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *outDescription);
    virtual OSStatus setExtractionAudioDescription(const AudioStreamBasicDescription &description);
    virtual QString description();
    virtual uint32_t trackCount();
    virtual bool isLoading();
    virtual bool canPlay();
    virtual OVLMovieDelegate *delegate();
    virtual void setDelegate(OVLMovieDelegate *delegate);
    // Nothing in the system reads it; the file's descriptive tags, empty when it has none.
    virtual QVariantMap infoDictionary();

    OVLFileRef::Ptr fileRef() const { return mFileRef; }

protected:
    OVLAudioFile();
    OSStatus rawProperty(uint32_t propertyID, QByteArray *out);

    OVLFileRef::Ptr mFileRef;
    std::unique_ptr<plat::ExtAudioFile> mExtFileRef;
};
