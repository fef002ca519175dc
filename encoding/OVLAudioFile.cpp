/*
 * Opens a source file with the platform's plain reader and hands out its frames as float stereo,
 * giving the path to OVLMovie where that reader is not suited or refuses. initWithPath sets the
 * client format, and readPackets then delivers in it. The read position lives in mExtFileRef
 * alone, shared by readPackets, setLocationPackets and locationPackets. Both getProperty forms
 * take their bytes from rawProperty and differ in who supplies the memory. Without a reader the
 * accessors give 0, empty values, kUnknownPosition or kAudioParamError.
 */
#include "OVLAudioFile.h"
#include "ExtAudioFile.h"
#include "OVLAudioBuffers.h"
#include "OVLMovie.h"

#include <QFileInfo>

#include <cstdlib>
#include <cstring>

OVLAudioFile::OVLAudioFile() = default;
OVLAudioFile::~OVLAudioFile() = default;

std::shared_ptr<OVLAudioFile> OVLAudioFile::initWithPath(const QString &path, uint32_t typeHint,
                                                        plat::Error *error)
{
    (void)typeHint;
    OSStatus refusal = 0; // the plain reader's reason, when it refused the file
    // Captures refusal by reference, so it sees the plain reader's status at the moment of the
    // call: 0 when the movie reader goes first, the reason when it is the fallback.
    auto movie = [&]() -> std::shared_ptr<OVLAudioFile> {
        OSStatus movieStatus = 0;
        if (auto m = OVLMovie::initWithPath(path, &movieStatus))
            return m;
        if (path.isEmpty()) {
            plat::Error e = plat::Error::status(movieStatus);
            e.userInfo.insert(plat::kLocalizedDescriptionKey, QStringLiteral("No file was given to open."));
            plat::setError(error, e);
            return nullptr;
        }
        // The movie reader answers one status for every refusal; the platform's says why.
        if (!refusal && error)
            plat::ExtAudioFile::open(path, plat::ExtAudioFile::Tracks::All, &refusal);
        // A plain reader's status wins over the movie reader's; movieStatus is used only while
        // refusal is still 0.
        plat::setError(error, plat::extAudioFileOpenError(refusal ? refusal : movieStatus, path));
        return nullptr;
    };
    // Exact, case-sensitive: "x.MP3" is tried by the plain reader first.
    const QString ext = QFileInfo(path).suffix();
    if (path.isEmpty() || ext == QLatin1String("mov") || ext == QLatin1String("mp3"))
        return movie();

    // The constructor is protected, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<OVLAudioFile> f(new OVLAudioFile);
    f->mFileRef = OVLFileRef::fileRefWithPath(path);
    const QString openPath = f->mFileRef ? f->mFileRef->path() : path;
    f->mExtFileRef = plat::ExtAudioFile::open(openPath, plat::ExtAudioFile::Tracks::First, &refusal);
    if (!f->mExtFileRef)
        return movie();
    // The client rate is the file's own, so frame counts and positions need no rate conversion. If
    // the reader refuses this format, its status becomes the refusal and the movie reader gets its
    // turn.
    AudioStreamBasicDescription extraction{};
    OVLFillFloatPCMDescription(&extraction, 2, true);
    extraction.mSampleRate = f->mExtFileRef->fileDataFormat().mSampleRate;
    if ((refusal = f->setExtractionAudioDescription(extraction)) != 0)
        return movie();
    return f;
}

QString OVLAudioFile::path() const { return mFileRef ? mFileRef->path() : QString(); }

OSStatus OVLAudioFile::readPackets(uint32_t *ioNumPackets, AudioBufferList *ioData,
                                   AudioStreamPacketDescription *)
{
    if (!mExtFileRef)
        return kAudioParamError;
    const OSStatus s = mExtFileRef->read(ioNumPackets, ioData);
    if (s != 0)
        return s;
    // A successful read of no frames is turned into the end status, so a caller looping until
    // non-zero stops there; a short read with some frames still returns 0.
    return *ioNumPackets == 0 ? kOVLAudioEndOfStream : 0;
}

void OVLAudioFile::setLocationPackets(uint64_t frame)
{
    // Asking for the current position does nothing, so consecutive reads go on without a seek.
    if (!mExtFileRef || locationPackets() == frame)
        return;
    mExtFileRef->seek(int64_t(frame)); // as the platform's seek, its status is not reported
}

uint64_t OVLAudioFile::locationPackets()
{
    return mExtFileRef ? uint64_t(mExtFileRef->tell()) : kUnknownPosition;
}

uint64_t OVLAudioFile::packetCount()
{
    if (!mExtFileRef)
        return kUnknownPosition;
    // Any negative length becomes the sentinel; a bare cast would do that for -1 alone and turn
    // other negatives into huge counts.
    const int64_t n = mExtFileRef->lengthFrames();
    return n < 0 ? kUnknownPosition : uint64_t(n);
}

double OVLAudioFile::duration()
{
    AudioStreamBasicDescription d{};
    if (getExtractionAudioDescription(&d) != 0 || d.mFramesPerPacket == 0 || d.mSampleRate <= 0)
        return 0.0;
    const uint64_t frames = packetCount();
    if (frames == kUnknownPosition)
        return 0.0;
    return double(frames) * double(d.mFramesPerPacket) / d.mSampleRate;
}

uint32_t OVLAudioFile::fileType() { return mExtFileRef ? mExtFileRef->fileType() : 0; }

AudioStreamBasicDescription OVLAudioFile::fileAudioDescription()
{
    return mExtFileRef ? mExtFileRef->fileDataFormat() : AudioStreamBasicDescription{};
}

uint32_t OVLAudioFile::fileBitrate() { return 0; }

QByteArray OVLAudioFile::cookie() { return mExtFileRef ? mExtFileRef->magicCookie() : QByteArray(); }

uint64_t OVLAudioFile::byteCount() { return mExtFileRef ? mExtFileRef->audioDataByteCount() : 0; }

uint32_t OVLAudioFile::maxPacketSize() { return mExtFileRef ? mExtFileRef->maxPacketSize() : 0; }

// Answers with the raw bytes of the value in host layout, sized by the value's own type. An
// unknown id leaves *out untouched.
OSStatus OVLAudioFile::rawProperty(uint32_t id, QByteArray *out)
{
    if (!mExtFileRef)
        return kAudioParamError;
    auto put = [out](const auto &v) { *out = QByteArray(reinterpret_cast<const char *>(&v), sizeof v); };
    switch (id) {
    case kPropertyFileFormat: put(mExtFileRef->fileType()); return 0;
    case kPropertyDataFormat: put(mExtFileRef->fileDataFormat()); return 0;
    case kPropertyMagicCookie: *out = mExtFileRef->magicCookie(); return 0;
    case kPropertyAudioDataByteCount: put(mExtFileRef->audioDataByteCount()); return 0;
    case kPropertyMaximumPacketSize: put(mExtFileRef->maxPacketSize()); return 0;
    default: return OSStatus(kPropertyUnknown);
    }
}

OSStatus OVLAudioFile::getProperty(uint32_t id, uint32_t *ioSize, void *data)
{
    QByteArray v;
    if (OSStatus s = rawProperty(id, &v))
        return s;
    // The caller's buffer must hold the whole property, as its size says.
    if (!ioSize || (!data && !v.isEmpty()))
        return kAudioParamError;
    // The needed size is stored before the room check, so a refused call still tells it: 4 bytes
    // offered for the 40-byte data format return kAudioParamError with *ioSize at 40 and nothing
    // copied.
    const uint32_t room = *ioSize;
    *ioSize = uint32_t(v.size());
    if (room < uint32_t(v.size()))
        return kAudioParamError; // never write past the caller's buffer
    std::memcpy(data, v.constData(), size_t(v.size()));
    return 0;
}

// An empty property still allocates one byte, since malloc(0) may return null and would then read
// as a lack of memory. The caller gets a pointer to free and a size of 0.
OSStatus OVLAudioFile::getProperty(uint32_t id, uint32_t *outSize, void **outData)
{
    QByteArray v;
    if (OSStatus s = rawProperty(id, &v))
        return s;
    if (!outSize || !outData)
        return kAudioParamError;
    *outData = std::malloc(size_t(std::max<qsizetype>(v.size(), 1)));
    if (!*outData)
        return kAudioMemFullError;
    std::memcpy(*outData, v.constData(), size_t(v.size()));
    *outSize = uint32_t(v.size());
    return 0;
}

OSStatus OVLAudioFile::getExtractionAudioDescription(AudioStreamBasicDescription *out)
{
    if (!mExtFileRef || !out)
        return kAudioParamError;
    *out = mExtFileRef->clientFormat();
    return 0;
}

OSStatus OVLAudioFile::setExtractionAudioDescription(const AudioStreamBasicDescription &d)
{
    // A mono file feeds every extraction channel (the reader duplicates it).
    return mExtFileRef ? mExtFileRef->setClientFormat(d) : kAudioParamError;
}

QString OVLAudioFile::description()
{
    return QStringLiteral("\n fileType: %1\n duration: %2")
        .arg(int32_t(fileType()))
        .arg(duration(), 0, 'f', 6);
}

// Fixed answers from here on: the file is already open when initWithPath returns it, so there is
// no loading state to report, and a delegate handed in is not kept.
uint32_t OVLAudioFile::trackCount() { return 1; }
bool OVLAudioFile::isLoading() { return false; }
bool OVLAudioFile::canPlay() { return true; }
OVLMovieDelegate *OVLAudioFile::delegate() { return nullptr; }
void OVLAudioFile::setDelegate(OVLMovieDelegate *) {}
QVariantMap OVLAudioFile::infoDictionary() { return {}; }
