/*
 * Converts audio between two stream descriptions through a platform converter, and lists the
 * formats, rates, depths and channel counts that can be chosen for it. mInputDesc and mOutputDesc
 * hold the requested descriptions; the platform converter is made from them, so a setter that
 * changes them makes a new one and puts back settings that lived in the old one. Audio is pulled:
 * fillComplexBuffer runs the platform converter, which calls back through inputProc and
 * converter() into mDataSource for its input. The option lists come from platform queries or
 * OVLAudioFileWriterCatalogue, and several setters use them to fit a request to what is offered.
 */
#include "OVLCoreAudioConverter.h"

#include "AudioFormat.h"
#include "Defaults.h"
#include "FourCC.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "QVIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Dropped from the list that availableAudioFormats gives for movie files; kFormatQclp also starts
// with one channel in getDefaultASBD.
constexpr uint32_t kFormatQDMC = plat::fourcc("QDMC"), kFormatQDM2 = plat::fourcc("QDM2"),
                   kFormatQclp = plat::fourcc("Qclp");
constexpr uint32_t kFormatSAMR = plat::fourcc("samr");
const QString kDefaultsDomain = QStringLiteral(QV_APP_ID);

// Turns a source bit depth into the Apple Lossless format flag: 24 gives 3. A depth outside the
// four cases counts as 16 and gives 1.
uint32_t flagsForPreservedBits(qint64 bits)
{
    switch (bits) {
    case 16: return 1;
    case 20: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 1;
    }
}

// A missing value gives 1, the flag for 16 bits. A string is parsed under either value of
// stringsToo, which selects signed or unsigned parsing; "24" gives 3 both ways, and text that is
// no number parses to 0 and so gives 1.
uint32_t losslessFlagsFromDefaults(const QString &key, bool stringsToo)
{
    QVariant v = plat::Defaults::standard(kDefaultsDomain).value(key);
    if (!v.isValid())
        return 1;
    if (v.typeId() == QMetaType::QString)
        return stringsToo ? flagsForPreservedBits(v.toString().toLongLong()) : flagsForPreservedBits(v.toString().toULongLong());
    bool ok = false;
    qint64 n = v.toLongLong(&ok);
    // ok alone is not enough: QVariant can turn a byte array into a number, and a stored byte
    // array is to count as no setting, like a list or a map.
    return ok && v.typeId() != QMetaType::QVariantMap && v.typeId() != QMetaType::QVariantList &&
                   v.typeId() != QMetaType::QByteArray
               ? flagsForPreservedBits(n)
               : 1;
}

// The element nearest the target (earlier one on ties); nullopt for an empty list.
std::optional<double> closest(const QVariantList &list, double target)
{
    std::optional<double> best;
    // An element this far away or further is not picked, nor is one whose distance is NaN. For a
    // target of 46050, 44100 and 48000 are both 1950 away, and the strict comparison keeps
    // whichever comes first.
    double bestDistance = 4294967295.0;
    for (const QVariant &v : list) {
        double d = std::fabs(v.toDouble() - target);
        if (d < bestDistance) {
            bestDistance = d;
            best = v.toDouble();
        }
    }
    return best;
}

bool contains(const QVariantList &list, double v)
{
    return std::any_of(list.begin(), list.end(), [&](const QVariant &x) { return x.toDouble() == v; });
}

// Two descriptions are the same when their dictionary forms are equal, so dictionaryWithASBD
// decides which fields count.
bool sameDescription(const AudioStreamBasicDescription &a, const AudioStreamBasicDescription &b)
{
    return OVLAudioConverter::dictionaryWithASBD(a) == OVLAudioConverter::dictionaryWithASBD(b);
}

// Sizes are per buffer, and a non-interleaved buffer holds one channel. Stereo 16-bit PCM with one
// frame per packet gives 2 * 16 * 1 / 8 = 4 bytes when interleaved and 2 when not.
void recomputeBytes(AudioStreamBasicDescription *d)
{
    if (!d->mFramesPerPacket)
        return; // a packet size cannot be derived without frames per packet
    bool ni = d->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    uint32_t ch = ni ? 1 : d->mChannelsPerFrame;
    d->mBytesPerPacket = ch * d->mBitsPerChannel * d->mFramesPerPacket / 8;
    d->mBytesPerFrame = d->mBytesPerPacket / d->mFramesPerPacket;
}

// The platform calls back with a plain function pointer; user is the object that fillComplexBuffer
// passed along with it.
OSStatus inputProc(plat::AudioConverter *platformConverter, uint32_t *ioPackets, AudioBufferList *ioData,
                   AudioStreamPacketDescription **outDescs, void *user)
{
    return static_cast<OVLCoreAudioConverter *>(user)->converter(platformConverter, ioPackets,
                                                                   ioData, outDescs);
}

} // namespace

OVLCoreAudioConverter::~OVLCoreAudioConverter()
{
    // fillComplexBuffer holds this lock for as long as it is inside the platform converter, so a
    // fill running on another thread is over before the converter goes.
    OVLAudioConverterLocker l(this);
    mAudioConverter.reset();
}

// ---- class operations

OSStatus OVLCoreAudioConverter::getDefaultASBD(AudioStreamBasicDescription *d)
{
    AudioStreamBasicDescription n{};
    n.mSampleRate = d->mSampleRate;
    n.mFormatID = d->mFormatID;
    if (n.mFormatID == kAudioFormatLinearPCM) {
        n.mFormatFlags = 14;
        n.mBytesPerPacket = 8;
        n.mFramesPerPacket = 1;
        n.mBytesPerFrame = 8;
        n.mChannelsPerFrame = 2;
        n.mBitsPerChannel = 32;
    } else if (n.mFormatID == kFormatSAMR) {
        n.mSampleRate = 8000;
        n.mChannelsPerFrame = 1;
    } else if (n.mFormatID == kFormatQclp) {
        n.mChannelsPerFrame = 1;
    } else {
        n.mChannelsPerFrame = 2;
    }
    *d = n;
    // The caller's description has been replaced by the seed above before the query runs. If the
    // query fails, *d holds that seed and not what was passed in, unlike getDefaultDescription,
    // which leaves *d alone on failure.
    uint32_t size = sizeof *d;
    return plat::audioFormatGetProperty(plat::kAudioFormatProperty_FormatInfo, 0, nullptr, &size, d);
}

// Lets the platform fill in the fields that a partial description leaves at zero. *d is written
// only when one of the two queries succeeds.
OSStatus OVLCoreAudioConverter::getDefaultDescription(AudioStreamBasicDescription *d)
{
    AudioStreamBasicDescription t = *d;
    // The packet length belongs to the format. When setAudioFormatID has swapped just the format
    // ID, PCM's 1 frame per packet would still stand here and contradict a compressed format, so
    // it is cleared for the platform to fill in.
    t.mFramesPerPacket = 0;
    uint32_t size = sizeof t;
    OSStatus err = plat::audioFormatGetProperty(plat::kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &t);
    if (err == 0) {
        *d = t;
        return 0;
    }
    // Second try with nothing but the format ID. It can succeed where a carried-over field was
    // refused, but the caller's sample rate, channel count and flags are then lost.
    AudioStreamBasicDescription only{};
    only.mFormatID = d->mFormatID;
    size = sizeof only;
    err = plat::audioFormatGetProperty(plat::kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &only);
    if (err == 0)
        *d = only;
    return err;
}

// Picks the starting output format for a file type. out may be null, which leaves just the check
// that the type is supported; otherwise it is written on failure too.
OSStatus OVLCoreAudioConverter::defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t t)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = 44100;
    OSStatus status = 0;
    switch (t) {
    case plat::fourcc("AIFF"):
    case plat::fourcc("Sd2f"):
    case plat::fourcc("NeXT"):
        // Fields in order: rate, format, flags, bytes per packet, frames per packet, bytes per
        // frame, channels, bits, reserved. The byte counts have to agree with the rest: 2 channels
        // * 32 bits / 8 = 8.
        d = {44100, kAudioFormatLinearPCM, 14, 8, 1, 8, 2, 32, 0};
        break;
    case plat::fourcc("AIFC"):
        d = {44100, kAudioFormatAppleIMA4, 0, 68, 64, 0, 2, 0, 0};
        break;
    case plat::fourcc("WAVE"):
        d = {44100, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
        break;
    case plat::fourcc("mp4f"):
    case plat::fourcc("m4af"):
    case plat::fourcc("adts"):
    case kOVLFileTypeMovie:
        d.mFormatID = kAudioFormatMPEG4AAC;
        getDefaultASBD(&d);
        break;
    case plat::fourcc("caff"):
        d.mFormatID = kAudioFormatAppleLossless;
        getDefaultASBD(&d);
        break;
    default: {
        // Kept as the result when the catalogue has nothing for this type, in which case the
        // status reports the type as unsupported.
        d = {44100, kAudioFormatLinearPCM, 3, 8, 1, 8, 2, 32, 0};
        auto formats = OVLAudioFileWriterCatalogue::availableFormatsForFileType(t);
        std::vector<AudioStreamBasicDescription> descs;
        if (!formats || formats->isEmpty() ||
            OVLAudioFileWriterCatalogue::availableOutputDescriptions(&descs, t, formats->first().toUInt()) ||
            descs.empty()) {
            status = kOVLUnsupportedFileTypeError;
            break;
        }
        d = descs.front();
        // The catalogue's first description need not be at a usual rate or channel count, so both
        // are moved to the offered values nearest 44100 and 2. With rates of 32000 and 48000 the
        // choice is 48000, 3900 away against 12100.
        if (auto rates = OVLAudioFileWriterCatalogue::availableSampleRatesForFormatID(d.mFormatID);
            rates && !rates->isEmpty())
            d.mSampleRate = closest(*rates, 44100).value_or(d.mSampleRate);
        if (auto ch = OVLAudioFileWriterCatalogue::availableNumberChannelsForFormatID(d.mFormatID);
            ch && !ch->isEmpty())
            d.mChannelsPerFrame = uint32_t(closest(*ch, 2).value_or(d.mChannelsPerFrame));
        if (d.mSampleRate == 0)
            d.mSampleRate = 44100;
    }
    }
    // Applies to any type that ended up with Apple Lossless, also through the default case: the
    // flags carry the source depth, which comes from the user's defaults and not from the format
    // query.
    if (d.mFormatID == kAudioFormatAppleLossless)
        d.mFormatFlags = losslessFlagsFromDefaults("LosslessPreservedBits", false);
    d.mReserved = 0;
    if (out)
        *out = d;
    return status;
}

// Takes one end of each range, drops exact duplicates and sorts upwards. Ranges 8000-8000,
// 44100-48000 and 48000-48000 give 8000, 48000 for the maxima and 8000, 44100, 48000 for the
// minima. setBitRate relies on the order when it takes the last entry as the highest. A count of 0
// gives an empty list, and ranges may then be null.
QVariantList OVLCoreAudioConverter::arrayFromAudioValueRangeValues(const plat::AudioValueRange *ranges,
                                                                   uint32_t count, bool getMaximum)
{
    std::vector<double> v;
    for (uint32_t i = 0; i < count; ++i) {
        double x = getMaximum ? ranges[i].mMaximum : ranges[i].mMinimum;
        if (std::find(v.begin(), v.end(), x) == v.end())
            v.push_back(x);
    }
    std::sort(v.begin(), v.end());
    QVariantList l;
    for (double x : v)
        l.append(x);
    return l;
}

// ---- creation

std::shared_ptr<OVLCoreAudioConverter> OVLCoreAudioConverter::initWithFileType(uint32_t fileType)
{
    // The mapped type is what gets stored further down, so a converter made here does not show the
    // bookmarkable type in mFileTypeID.
    uint32_t mapped = fileType == kOVLFileTypeBookmarkable ? plat::fourcc("m4af") : fileType;
    AudioStreamBasicDescription out;
    if (defaultOutputDescription(&out, mapped) != 0)
        return nullptr;
    std::shared_ptr<OVLCoreAudioConverter> c;
    {
        // Exists just to be asked for the default input description; it has no platform converter
        // of its own and is gone at the end of this block. The bit rate of 0 leaves the encoder's
        // own rate in place.
        OVLCoreAudioConverter probe;
        c = initWithInputDescription(probe.defaultInputDescription(), out, 0, 127);
    }
    // Set after creation, so catalogue lookups made during creation, as by setSampleRate through
    // setOutputDescription, still see the file type the object was constructed with.
    if (c)
        c->mFileTypeID = mapped;
    return c;
}

// Builds a complete converter or returns null. The platform converter has to exist before the
// rate, bit rate, quality and channel map are set, as those calls act on it.
std::shared_ptr<OVLCoreAudioConverter>
OVLCoreAudioConverter::initWithInputDescription(const AudioStreamBasicDescription &input,
                                                const AudioStreamBasicDescription &output,
                                                int32_t bitRate, int32_t quality)
{
    std::shared_ptr<OVLCoreAudioConverter> c(new OVLCoreAudioConverter);
    c->mInputDesc = input;
    c->mOutputDesc = output;
    // Replaces whatever flags the caller passed, including those that defaultOutputDescription
    // worked out.
    if (output.mFormatID == kAudioFormatAppleLossless)
        c->mOutputDesc.mFormatFlags = losslessFlagsFromDefaults("AppleLosslessPreservedBits", true);
    // The setters used below open and close changes of their own; set-up is not to be announced as
    // a change.
    c->setChangeNotificationEnabled(false);
    if (c->createPlatformConverter() != 0)
        return nullptr;
    uint32_t prime = plat::kConverterPrimeMethod_None;
    c->mAudioConverter->setProperty(plat::kAudioConverterPrimeMethod, 4, &prime);
    // The requested rate may be one the format does not offer. With 8000 and 16000 offered, a
    // request for 44100 becomes 16000 and the platform converter is rebuilt for it. An empty list
    // leaves the rate as given.
    QVariantList rates = c->availableSampleRates();
    if (auto nearest = closest(rates, c->mOutputDesc.mSampleRate);
        nearest && *nearest != c->mOutputDesc.mSampleRate) {
        if (c->setSampleRate(*nearest) != 0)
            return nullptr;
    }
    // Zero means "leave the encoder's own setting", for the bit rate and the quality alike.
    if (bitRate)
        c->setBitRate(uint32_t(bitRate));
    if (quality)
        c->setCodecQuality(uint32_t(quality));
    // After the bit rate, because setBitRate may have replaced the platform converter, and the
    // channel map belongs to that object.
    c->setMonoChannelMap();
    c->setChangeNotificationEnabled(true);
    return c;
}

// Reads both members, so they must be set first. The new converter knows the descriptions and
// nothing else: bit rate, quality and channel map are for the caller to set again.
OSStatus OVLCoreAudioConverter::createPlatformConverter()
{
    return plat::AudioConverter::create(mInputDesc, mOutputDesc, &mAudioConverter);
}

OSStatus OVLCoreAudioConverter::disposePlatformConverter()
{
    mAudioConverter.reset();
    return 0;
}

// Sends a mono input to every output channel. An entry of the map names the input channel that
// feeds that output, so stereo output gets {0, 0}, 8 bytes. With another input channel count, or
// before the platform converter exists, nothing happens.
void OVLCoreAudioConverter::setMonoChannelMap()
{
    if (mInputDesc.mChannelsPerFrame != 1 || !mAudioConverter)
        return;
    std::vector<int32_t> map(mOutputDesc.mChannelsPerFrame, 0);
    if (!map.empty())
        setChannelMap(map.data(), uint32_t(map.size() * 4));
}

// ---- descriptions

OSStatus OVLCoreAudioConverter::getInputDescription(AudioStreamBasicDescription *out)
{
    // Asks the platform converter and not mInputDesc, which a setter may already have changed
    // while the old converter is still in place. setOutputDescription and setInputDescription take
    // the description they go back to from here.
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    uint32_t size = sizeof *out;
    return mAudioConverter->getProperty(plat::kAudioConverterCurrentInputStreamDescription, &size, out);
}

OSStatus OVLCoreAudioConverter::getOutputDescription(AudioStreamBasicDescription *out)
{
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    uint32_t size = sizeof *out;
    return mAudioConverter->getProperty(plat::kAudioConverterCurrentOutputStreamDescription, &size, out);
}

// Rebuilds the platform converter for a new output description; the setters for format, flags,
// depth and rate end here. A non-zero result does not mean there is no converter: the previous
// descriptions are normally back in use by then. Success does not mean the exact request was met
// either, since PCM flags and depth are fitted to the catalogue.
OSStatus OVLCoreAudioConverter::setOutputDescription(const AudioStreamBasicDescription *dp)
{
    if (!dp)
        return kAudioParamError;
    AudioStreamBasicDescription d = *dp;
    AudioStreamBasicDescription prevIn, prevOut;
    if (OSStatus err = getInputDescription(&prevIn))
        return err;
    if (OSStatus err = getOutputDescription(&prevOut))
        return err;
    mInputDesc = prevIn;
    mOutputDesc = d;
    if (d.mFormatID == kAudioFormatLinearPCM) {
        // A type without PCM entries in the catalogue (a converter made from descriptions
        // alone) keeps the layout it was given.
        QVariantList flags = availableFormatFlags(true);
        if (!flags.isEmpty() && !std::any_of(flags.begin(), flags.end(), [&](const QVariant &r) {
                return r.toMap().value("value").toUInt() == d.mFormatFlags;
            }))
            mOutputDesc.mFormatFlags = flags.first().toMap().value("value").toUInt();
        // Flags first, depth second: the depths listed are those that go with mOutputDesc's flags,
        // which may just have been replaced. If 16 and 24 are listed and 32 was asked for, 24 is
        // taken.
        QVariantList bits = applicableBitsPerChannel(true);
        if (!bits.isEmpty() && !contains(bits, mOutputDesc.mBitsPerChannel))
            mOutputDesc.mBitsPerChannel = uint32_t(closest(bits, mOutputDesc.mBitsPerChannel).value_or(0));
    }
    // Not returned at once: a failure here is weighed with the rebuild's results below and leads
    // to the same way back.
    OSStatus completion = getDefaultDescription(&mOutputDesc);
    // A new channel count is carried over to the input, so a switch to mono output makes the input
    // mono too instead of leaving the converter to mix. The byte sizes followed the old count and
    // are cleared for getDefaultDescription to work out. The data source has to deliver the new
    // count from then on.
    if (mOutputDesc.mChannelsPerFrame != mInputDesc.mChannelsPerFrame) {
        mInputDesc.mChannelsPerFrame = mOutputDesc.mChannelsPerFrame;
        mInputDesc.mBytesPerFrame = mInputDesc.mBytesPerPacket = 0;
        if (OSStatus err = getDefaultDescription(&mInputDesc))
            return err;
    }
    beginChange();
    // Bit rate and quality live in the platform converter and go with it, so they are read before
    // it is disposed of. A format without a bit rate fails the read, and nothing is put back for
    // it.
    uint32_t bitRate = 0, quality = 0;
    bool bitRateRead = getBitRate(&bitRate) == 0;
    getCodecQuality(&quality);
    OSStatus disposal = disposePlatformConverter();
    OSStatus creation = createPlatformConverter();
    // A failed creation counts first, then disposal, then the completion of the description. A
    // converter that was created from an incompletely filled description is therefore still given
    // up for the previous one.
    OSStatus status = creation ? creation : disposal ? disposal : completion;
    if (status != 0) {
        // The new description did not take: go back to the previous one, and say so.
        mInputDesc = prevIn;
        mOutputDesc = prevOut;
        // Success here does not clear the status, so the caller still learns that the request
        // failed. A second failure replaces the first, as it describes the state the object is
        // left in.
        if (OSStatus again = createPlatformConverter())
            status = again;
    }
    // The old rate may not exist in the new format; setBitRate then takes the highest one offered.
    if (bitRateRead && bitRate)
        setBitRate(bitRate);
    setCodecQuality(quality);
    setMonoChannelMap();
    getReadyToEncode();
    endChange();
    return status;
}

// The input side's counterpart of setOutputDescription: it takes the description as given, without
// fitting it to the catalogue or touching the output's channel count.
OSStatus OVLCoreAudioConverter::setInputDescription(const AudioStreamBasicDescription *dp)
{
    if (!dp)
        return kAudioParamError;
    AudioStreamBasicDescription prev;
    if (OSStatus err = getInputDescription(&prev))
        return err;
    mInputDesc = *dp;
    // Compared with what the platform converter runs on, so setting the same description again
    // costs no rebuild and opens no change. A rebuild would throw away audio the converter still
    // holds.
    if (sameDescription(prev, mInputDesc))
        return 0;
    beginChange();
    uint32_t bitRate = 0, quality = 0;
    bool bitRateRead = getBitRate(&bitRate) == 0;
    getCodecQuality(&quality);
    disposePlatformConverter();
    OSStatus status = createPlatformConverter();
    if (status != 0) {
        mInputDesc = prev;
        if (OSStatus again = createPlatformConverter())
            status = again;
    }
    if (bitRateRead && bitRate) {
        // A bit rate that cannot be put back ends the call here, whereas setOutputDescription
        // carries on. endChange() has to run on this way out as well.
        if (OSStatus err = setBitRate(bitRate)) {
            endChange();
            return err;
        }
    }
    setCodecQuality(quality);
    setMonoChannelMap();
    getReadyToEncode();
    endChange();
    return status;
}

OSStatus OVLCoreAudioConverter::setInputSampleRate(double rate)
{
    beginChange();
    AudioStreamBasicDescription d;
    OSStatus err = getInputDescription(&d);
    if (!err) {
        d.mSampleRate = rate;
        err = setInputDescription(&d);
    }
    endChange();
    return err;
}

// Tries up to three descriptions for the new format: the current one with its format ID swapped,
// the same with flags the catalogue lists, and at last the format's plain default. After each
// attempt mOutputDesc.mFormatID shows whether the format was reached, since a failed
// setOutputDescription puts the old one back.
OSStatus OVLCoreAudioConverter::setAudioFormatID(uint32_t f)
{
    if (mOutputDesc.mFormatID == f)
        return 0;
    beginChange();
    AudioStreamBasicDescription d;
    OSStatus r = getOutputDescription(&d);
    if (!r) {
        d.mFormatID = f;
        r = getDefaultDescription(&d);
    }
    if (r) {
        endChange();
        return r;
    }
    r = setOutputDescription(&d);
    // Without a file type there is no catalogue entry to take other flags from, so the first
    // attempt's result stands.
    if (mFileTypeID == 0 || mOutputDesc.mFormatID == f) {
        endChange();
        return r;
    }
    // The old format is back in mOutputDesc at this point, and availableFormatFlags() lists
    // nothing unless that is PCM. Coming from a compressed format, this second attempt is
    // therefore skipped.
    QVariantList flags = availableFormatFlags();
    if (!flags.isEmpty() && !std::any_of(flags.begin(), flags.end(), [&](const QVariant &row) {
            return row.toMap().value("value").toUInt() == d.mFormatFlags;
        })) {
        d.mFormatFlags = flags.first().toMap().value("value").toUInt();
        r = getDefaultDescription(&d);
        if (OSStatus s = setOutputDescription(&d))
            r = s;
    }
    if (mOutputDesc.mFormatID == f) {
        endChange();
        return r;
    }
    // Last attempt: getDefaultASBD keeps just the sample rate and the format ID, so no other field
    // carried over from the old format can stand in the way.
    d.mFormatID = f;
    getDefaultASBD(&d);
    OSStatus last = setOutputDescription(&d);
    endChange();
    // What counts is whether the format was reached in the end.
    return last;
}

OSStatus OVLCoreAudioConverter::setFormatFlags(uint32_t flags)
{
    if (mOutputDesc.mFormatFlags == flags)
        return 0;
    AudioStreamBasicDescription d;
    if (OSStatus err = getOutputDescription(&d))
        return err;
    d.mFormatFlags = flags;
    if (d.mFormatID == kAudioFormatLinearPCM) {
        // The depth follows the kind of sample: 32 for float, 16 for signed and 8 for unsigned
        // integers, with float tested first. Any change of flags resets it, so switching the byte
        // order of 24-bit integers gives 16 bits, or 4 bytes per stereo frame.
        d.mBitsPerChannel = (flags & kAudioFormatFlagIsFloat) ? 32 : (flags & kAudioFormatFlagIsSignedInteger) ? 16 : 8;
        recomputeBytes(&d);
    }
    if (OSStatus err = getDefaultDescription(&d))
        return err;
    return setOutputDescription(&d);
}

// For PCM the depth asked for is a wish: setOutputDescription moves it to the nearest one the
// catalogue lists for the current flags.
OSStatus OVLCoreAudioConverter::setBitsPerChannel(uint32_t bits)
{
    if (mOutputDesc.mBitsPerChannel == bits)
        return 0;
    AudioStreamBasicDescription d;
    if (OSStatus err = getOutputDescription(&d))
        return err;
    d.mBitsPerChannel = bits;
    recomputeBytes(&d);
    return setOutputDescription(&d);
}

OSStatus OVLCoreAudioConverter::setSampleRate(double rate)
{
    if (mOutputDesc.mSampleRate == rate)
        return 0;
    // The test above compares the rate as asked for, before this rounding. Asking for 50000 while
    // running at 48000 therefore still rebuilds the converter, even if 48000 is the nearest rate
    // again. With no rates listed the result is 0.
    rate = closest(availableSampleRates(), rate).value_or(0);
    beginChange();
    AudioStreamBasicDescription d;
    OSStatus err = getOutputDescription(&d);
    if (!err) {
        d.mSampleRate = rate;
        err = setOutputDescription(&d);
    }
    endChange();
    return err;
}

// Changes input and output together, so the converter does not mix channels. It rebuilds the
// platform converter itself instead of going through setOutputDescription.
OSStatus OVLCoreAudioConverter::setNumberChannels(uint32_t channels)
{
    AudioStreamBasicDescription in, out;
    if (OSStatus err = getInputDescription(&in))
        return err;
    if (OSStatus err = getOutputDescription(&out))
        return err;
    if (out.mChannelsPerFrame == channels)
        return 0;
    uint32_t bitRate = 0;
    bool bitRateRead = getBitRate(&bitRate) == 0;
    beginChange();
    // Both descriptions are completed as local copies before a member changes; if the platform
    // refuses either, the running converter is untouched. The byte sizes depend on the channel
    // count, so they are cleared to be worked out again.
    for (AudioStreamBasicDescription *d : {&in, &out}) {
        d->mChannelsPerFrame = channels;
        d->mBytesPerFrame = d->mBytesPerPacket = 0;
        if (OSStatus err = getDefaultDescription(d)) {
            endChange();
            return err;
        }
    }
    AudioStreamBasicDescription prevIn = mInputDesc, prevOut = mOutputDesc;
    mInputDesc = in;
    mOutputDesc = out;
    OSStatus disposal = disposePlatformConverter();
    // The new converter is made from the members, which is why they are set before this and put
    // back when it fails.
    if (OSStatus err = createPlatformConverter()) {
        // Keep a working converter on the previous channel count.
        mInputDesc = prevIn;
        mOutputDesc = prevOut;
        createPlatformConverter();
        endChange();
        return err;
    }
    if (bitRateRead && bitRate) {
        if (OSStatus err = setBitRate(bitRate)) {
            endChange();
            return err;
        }
    }
    endChange();
    return disposal;
}

// out may be null; the result then just tells whether the description can be read.
OSStatus OVLCoreAudioConverter::getSampleRate(double *out)
{
    AudioStreamBasicDescription d;
    OSStatus err = getOutputDescription(&d);
    if (!err && out)
        *out = d.mSampleRate;
    return err;
}

OSStatus OVLCoreAudioConverter::getBitsPerChannel(uint32_t *out)
{
    AudioStreamBasicDescription d;
    OSStatus err = getOutputDescription(&d);
    if (!err && out)
        *out = d.mBitsPerChannel;
    return err;
}

// Sets the nearest thing to b the encoder allows, and keeps mOutputDesc in step with the result.
// The previous rate and quality are read first because the recovery below may lose them.
OSStatus OVLCoreAudioConverter::setBitRate(uint32_t b)
{
    auto list = availableBitRates().value_or(QVariantList());
    uint32_t prevRate = 0, prevQuality = 0;
    bool prevRead = getBitRate(&prevRate) == 0;
    getCodecQuality(&prevQuality);
    beginChange();
    // A rate that is not listed becomes the highest, not the nearest: with 64000, 96000 and 128000
    // offered, 100000 becomes 128000. With nothing listed it becomes 0. b is changed before its
    // address is passed on.
    if (!contains(list, b))
        b = list.isEmpty() ? 0 : list.last().toUInt();
    OSStatus status = setConverterProperty(plat::kAudioConverterEncodeBitRate, 4, &b);
    if (status == kOVLUnsupportedSettingError) {
        // After this error the platform converter is made afresh from the same descriptions, and
        // the previous rate and quality are set again since they went with the old one. The status
        // keeps telling that the requested rate was refused.
        if (OSStatus d = disposePlatformConverter())
            status = d;
        if (OSStatus c = createPlatformConverter()) {
            endChange();
            return c;
        }
        if (prevRead) {
            setBitRate(prevRate);
            setCodecQuality(prevQuality);
        }
    }
    // The encoder may adjust its output description to the bit rate, so the description is read
    // back and the cached copy renewed, also when the rate was refused.
    if (OSStatus err = getOutputDescription(&mOutputDesc)) {
        endChange();
        return err;
    }
    mOutputDesc_Cached = mOutputDesc;
    endChange();
    return status;
}

OSStatus OVLCoreAudioConverter::getBitRate(uint32_t *out)
{
    return getUInt32Property(plat::kAudioConverterEncodeBitRate, out);
}

OSStatus OVLCoreAudioConverter::setCodecQuality(uint32_t quality)
{
    uint32_t current;
    // The unchanged quality is filtered out so that no change is opened for it. current is read
    // only after a successful query, which keeps its uninitialized value out of the comparison.
    if (getCodecQuality(&current) == 0 && current == quality)
        return 0;
    return setPropertyAsChange(plat::kAudioConverterCodecQuality, 4, &quality);
}

OSStatus OVLCoreAudioConverter::getCodecQuality(uint32_t *out)
{
    return getUInt32Property(plat::kAudioConverterCodecQuality, out);
}

OSStatus OVLCoreAudioConverter::setSampleRateConversionQuality(uint32_t quality)
{
    return setPropertyAsChange(plat::kAudioConverterSampleRateConverterQuality, 4, &quality);
}

OSStatus OVLCoreAudioConverter::getSampleRateConversionQuality(uint32_t *out)
{
    return getUInt32Property(plat::kAudioConverterSampleRateConverterQuality, out);
}

// Gives a decoder the setup data of the stream's encoder; inverseConverter takes it from the
// encoder and frees its own buffer as soon as this returns.
OSStatus OVLCoreAudioConverter::setDecompressionCookie(const void *cookie, uint32_t size)
{
    return setPropertyAsChange(plat::kAudioConverterDecompressionMagicCookie, size, cookie);
}

OSStatus OVLCoreAudioConverter::getUInt32Property(uint32_t property, uint32_t *out) const
{
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    uint32_t size = 4;
    return mAudioConverter->getProperty(property, &size, out);
}

OSStatus OVLCoreAudioConverter::setConverterProperty(uint32_t property, uint32_t size, const void *data)
{
    return mAudioConverter ? mAudioConverter->setProperty(property, size, data) : kOVLConverterCreationError;
}

// The change is closed whether or not the property was taken. Any early return between
// beginChange() and endChange() has to keep the two paired in the same way.
OSStatus OVLCoreAudioConverter::setPropertyAsChange(uint32_t property, uint32_t size, const void *data)
{
    beginChange();
    const OSStatus err = setConverterProperty(property, size, data);
    endChange();
    return err;
}

OSStatus OVLCoreAudioConverter::getCompressionMagicCookie(void **outCookie, uint32_t *outSize)
{
    return getConverterProperty(plat::kAudioConverterCompressionMagicCookie, outCookie, outSize);
}

// Reads a property of unknown length: the platform is asked for its size, then for its bytes. On
// success the caller owns *outData and releases it with free(); on failure it is null with size 0,
// so freeing it does no harm.
OSStatus OVLCoreAudioConverter::getConverterProperty(uint32_t property, void **outData, uint32_t *outSize)
{
    *outData = nullptr;
    *outSize = 0;
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    uint32_t size = 0;
    bool writable;
    if (OSStatus err = mAudioConverter->getPropertyInfo(property, &size, &writable))
        return err;
    // malloc(0) may return null, which would pass for a lack of memory. An empty property thus
    // yields a non-null block with size 0, which also has to be freed.
    void *buf = std::malloc(std::max<uint32_t>(size, 1));
    if (!buf)
        return kOVLAudioGenericErr;
    if (OSStatus err = mAudioConverter->getProperty(property, &size, buf)) {
        std::free(buf);
        return err;
    }
    *outData = buf;
    *outSize = size;
    return 0;
}

// Same ownership rules as getConverterProperty, but the question goes to the platform's format
// services, so it works without a platform converter. The specifier narrows the question, for
// instance to one format ID.
OSStatus OVLCoreAudioConverter::getAudioFormatProperty(uint32_t property, uint32_t specifierSize,
                                                       const void *specifier, void **outData,
                                                       uint32_t *outSize)
{
    *outData = nullptr;
    *outSize = 0;
    uint32_t size = 0;
    if (OSStatus err = plat::audioFormatGetPropertyInfo(property, specifierSize, specifier, &size))
        return err;
    void *buf = std::malloc(std::max<uint32_t>(size, 1));
    if (!buf)
        return kOVLAudioGenericErr;
    if (OSStatus err = plat::audioFormatGetProperty(property, specifierSize, specifier, &size, buf)) {
        std::free(buf);
        return err;
    }
    *outData = buf;
    *outSize = size;
    return 0;
}

OSStatus OVLCoreAudioConverter::getAudioFormatPropertyNoSpecifier(uint32_t property, void **outData,
                                                                  uint32_t *outSize)
{
    return getAudioFormatProperty(property, 0, nullptr, outData, outSize);
}

// map is read and written: after a successful set it is filled with the map the converter actually
// uses. mapSize is in bytes, 4 for each output channel.
OSStatus OVLCoreAudioConverter::setChannelMap(int32_t *map, uint32_t mapSize)
{
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    OSStatus err = mAudioConverter->setProperty(plat::kAudioConverterChannelMap, mapSize, map);
    if (err == 0)
        err = mAudioConverter->getProperty(plat::kAudioConverterChannelMap, &mapSize, map);
    return err;
}

namespace {
// True when packets vary in size or carry their lengths outside the data; such packets need
// descriptions to be told apart. The answer is for the description in the members, so no platform
// converter is needed.
OSStatus framedQuery(const AudioStreamBasicDescription &d, bool *out)
{
    uint32_t vbr = 0, ext = 0, size = 4;
    if (OSStatus err = plat::audioFormatGetProperty(plat::kAudioFormatProperty_FormatIsVBR, sizeof d, &d, &size, &vbr))
        return err;
    // The query takes size as the room available and may write it, so it is set again for the
    // second one.
    size = 4;
    if (OSStatus err = plat::audioFormatGetProperty(plat::kAudioFormatProperty_FormatIsExternallyFramed, sizeof d, &d, &size, &ext))
        return err;
    if (out)
        *out = vbr || ext;
    return 0;
}
} // namespace

OSStatus OVLCoreAudioConverter::getInputIsExternallyFramed(bool *out)
{
    return framedQuery(mInputDesc, out);
}

OSStatus OVLCoreAudioConverter::getOutputIsExternallyFramed(bool *out)
{
    return framedQuery(mOutputDesc, out);
}

OSStatus OVLCoreAudioConverter::getMaximumOutputPacketSize(uint32_t *out)
{
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    uint32_t size = 4;
    OSStatus err = mAudioConverter->getProperty(plat::kAudioConverterPropertyMaximumOutputPacketSize, &size, out);
    // With this error *out is still filled with the format's constant packet size, although the
    // error is returned.
    if (err == plat::kAudioConverterErr_PropertyNotSupported)
        *out = mOutputDesc.mBytesPerPacket;
    return err;
}

OSStatus OVLCoreAudioConverter::getMaximumInputPacketSize(uint32_t *out)
{
    AudioStreamBasicDescription in;
    if (OSStatus err = getInputDescription(&in))
        return err;
    uint32_t size = 4;
    // Any failure falls back to the constant packet size and counts as success.
    // getInputDescription has already made sure that mAudioConverter is not null.
    if (mAudioConverter->getProperty(plat::kAudioConverterPropertyMaximumInputPacketSize, &size, out))
        *out = in.mBytesPerPacket;
    return 0;
}

OSStatus OVLCoreAudioConverter::getMinimumInputBufferSize(uint32_t *out)
{
    return getUInt32Property(plat::kAudioConverterPropertyMinimumInputBufferSize, out);
}

OSStatus OVLCoreAudioConverter::getMinimumOutputBufferSize(uint32_t *out)
{
    return getUInt32Property(plat::kAudioConverterPropertyMinimumOutputBufferSize, out);
}

OSStatus OVLCoreAudioConverter::getReadyToEncode()
{
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    // A failed reset returns before the channel map and the base class's state are touched.
    if (OSStatus err = mAudioConverter->reset())
        return err;
    setMonoChannelMap();
    return OVLAudioConverter::getReadyToEncode();
}

// Clears the platform converter's internal state; descriptions, settings and this object's running
// totals stay.
OSStatus OVLCoreAudioConverter::reset()
{
    return mAudioConverter ? mAudioConverter->reset() : kOVLConverterCreationError;
}

// Makes the decoder for this encoder by swapping the two descriptions. Bit rate 0 leaves it alone,
// and an unreadable quality becomes 0, which also means "leave it". The result has no data source
// set here.
std::shared_ptr<OVLAudioConverter> OVLCoreAudioConverter::inverseConverter()
{
    AudioStreamBasicDescription in, out;
    if (getInputDescription(&in) || getOutputDescription(&out))
        return nullptr;
    uint32_t quality = 0;
    if (getCodecQuality(&quality))
        quality = 0;
    auto inv = initWithInputDescription(out, in, 0, int32_t(quality));
    if (!inv)
        return nullptr;
    void *cookie = nullptr;
    uint32_t size = 0;
    getCompressionMagicCookie(&cookie, &size);
    // Formats such as AAC need the encoder's cookie to be decoded, so a decoder that refuses it is
    // given up. A format without one ends in the other branch, where the block may be null or an
    // empty one.
    if (cookie && size) {
        OSStatus err = inv->setDecompressionCookie(cookie, size);
        std::free(cookie);
        if (err)
            return nullptr;
    } else {
        std::free(cookie);
    }
    // A mono stream is spread over all channels of the original input: for stereo the map is {0,
    // 0}.
    if (out.mChannelsPerFrame == 1) {
        std::vector<int32_t> map(in.mChannelsPerFrame, 0);
        inv->setChannelMap(map.data(), uint32_t(map.size() * 4));
    }
    return inv;
}

// How much start-up output a decoder of this encoder's packets makes: one packet for PCM to AAC, 0
// otherwise. OVLConverterThreadLivePreview drops that many frames from the preview, and after a
// swap divides them by the packet length to leave packets out of the file: 1024 / 1024 = 1.
uint32_t OVLCoreAudioConverter::decodedLeadingFrames()
{
    const bool encodes = mInputDesc.mFormatID == kAudioFormatLinearPCM && mOutputDesc.mFormatID == kAudioFormatMPEG4AAC;
    return encodes ? (mOutputDesc.mFramesPerPacket ? mOutputDesc.mFramesPerPacket : 1024) : 0;
}

// What the platform converter itself reports as leading frames, as opposed to the fixed rule in
// decodedLeadingFrames. A missing converter or a failed query gives 0.
uint32_t OVLCoreAudioConverter::encoderPrimingFrames()
{
    OVLAudioConverterLocker l(this);
    plat::AudioConverterPrimeInfo prime{0, 0};
    uint32_t size = sizeof prime;
    if (!mAudioConverter || mAudioConverter->getProperty(plat::kAudioConverterPrimeInfo, &size, &prime) != 0)
        return 0;
    return prime.leadingFrames;
}

// ---- filling

OSStatus OVLCoreAudioConverter::fillComplexBuffer(AudioBufferList *ioData,
                                                  AudioStreamPacketDescription *packets,
                                                  uint32_t *ioNumPackets)
{
    // Held until the fill is over, so inputProc, converter() and the data source all run under
    // this lock.
    OVLAudioConverterLocker l(this);
    if (!ioData || !ioData->mNumberBuffers || !ioData->mBuffers[0].mData)
        return kOVLAudioGenericErr;
    if (!mAudioConverter)
        return kOVLConverterCreationError;
    const OSStatus err = mAudioConverter->fillComplexBuffer(inputProc, this, ioNumPackets, ioData, packets);
    // Counted even when the fill returns an error, because output may have been made before the
    // source stopped. All buffers add up: 512 float frames in non-interleaved stereo are 2 * 2048
    // = 4096 bytes.
    for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
        mConvertedAmount += ioData->mBuffers[b].mDataByteSize;
    return err;
}

OSStatus OVLCoreAudioConverter::flushComplexBuffer(AudioBufferList *ioData,
                                                   AudioStreamPacketDescription *packets,
                                                   uint32_t *ioNumPackets)
{
    // Runs one fill with this object as its own data source, then restores the real one whatever
    // the status. The lock covers all of it, so no other fill sees the temporary source.
    // fillComplexBuffer takes the same lock again, which requires it to be re-entrant.
    OVLAudioConverterLocker l(this);
    OVLAudioConverterDataSource *source = mDataSource;
    mDataSource = this;
    OSStatus err = fillComplexBuffer(ioData, packets, ioNumPackets);
    mDataSource = source;
    return err;
}

OSStatus OVLCoreAudioConverter::converter(plat::AudioConverter *, uint32_t *ioPackets,
                                          AudioBufferList *ioData,
                                          AudioStreamPacketDescription **outPacketDescriptions)
{
    // No packets with status 0 tells the platform converter that the input has ended, so it gives
    // out what it still holds.
    if (!mDataSource) {
        *ioPackets = 0;
        return 0;
    }
    // The status goes back to the platform converter unchanged. No packets with an error, such as
    // kOVLAudioNoDataYet, stops this fill but is not taken for the end of the input, so a later
    // fill can go on.
    OSStatus err = mDataSource->converter(this, ioPackets, ioData, outPacketDescriptions);
    // These totals are for input: packets and bytes taken from the source. The similarly named
    // mConvertedAmount counts output bytes in fillComplexBuffer.
    mSamplesConverted += *ioPackets;
    if (*ioPackets)
        for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
            mAmountConverted += ioData->mBuffers[b].mDataByteSize;
    return err;
}

OSStatus OVLCoreAudioConverter::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *,
                                             const AudioTimeStamp *, const void *)
{
    // The fill's status is not passed on; the caller goes by the count left in *ioFrames.
    fillComplexBuffer(ioData, nullptr, ioFrames);
    return 0;
}

// ---- option lists

QVariantList OVLCoreAudioConverter::availableAudioFormats()
{
    // The platform's list is used for movie files alone, but it is queried for every type, so a
    // failed query gives an empty list for the others too.
    uint32_t *ids = nullptr, count = 0;
    if (getAvailableAudioFormats(&ids, &count) != 0)
        return {};
    std::vector<uint32_t> v(ids, ids + count);
    std::free(ids);
    if (mFileTypeID == kOVLFileTypeMovie) {
        // Sorted by the numeric value of the format code, which gives a stable order whatever
        // order the platform reports.
        std::sort(v.begin(), v.end());
        QVariantList l;
        for (uint32_t f : v)
            if (f != kFormatQDMC && f != kFormatQDM2 && f != kFormatQclp)
                l.append(f);
        return l;
    }
    return OVLAudioFileWriterCatalogue::availableFormatsForFileType(mFileTypeID).value_or(QVariantList());
}

// Built in the order of availableAudioFormats, so an index into one list fits the other.
QStringList OVLCoreAudioConverter::availableAudioFormatNames()
{
    QStringList names;
    for (const QVariant &f : availableAudioFormats())
        names.append(getFormatName(f.toUInt()));
    return names;
}

QString OVLCoreAudioConverter::getFormatName(uint32_t formatID)
{
    QString n = plat::audioFormatName(formatID);
    return n.isEmpty() ? QStringLiteral("Unknown Format") : n;
}

// Several ranges, or one with equal non-zero ends, are taken as fixed rates, one per range. A
// single range that is open, or 0-0 for "any rate", is answered from a table of usual rates
// instead.
QVariantList OVLCoreAudioConverter::sampleRatesFromRanges(const plat::AudioValueRange *r, uint32_t count)
{
    QVariantList list = arrayFromAudioValueRangeValues(r, count, true);
    if (count != 1 || !(r[0].mMinimum == 0 || r[0].mMinimum != r[0].mMaximum))
        return list;
    list.clear();
    for (double s : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000, 192000})
        list.append(s);
    if (r[0].mMinimum != r[0].mMaximum) {
        // The bounds are appended, so the list is not sorted in this case: 7000-50000 gives 8000
        // up to 48000, then 7000 and 50000. A bound of 0 is no rate and is left out.
        for (double bound : {r[0].mMinimum, r[0].mMaximum})
            if (bound != 0 && !contains(list, bound))
                list.append(bound);
        QVariantList kept;
        for (const QVariant &v : list)
            if (!(v.toDouble() < r[0].mMinimum || v.toDouble() > r[0].mMaximum))
                kept.append(v);
        list = kept;
    }
    return list;
}

QVariantList OVLCoreAudioConverter::availableSampleRates()
{
    plat::AudioValueRange *r = nullptr;
    uint32_t count = 0;
    // On failure the pointer is null, so the early return has nothing to free.
    if (getAvailableSampleRates(&r, &count) != 0)
        return {};
    QVariantList l = sampleRatesFromRanges(r, count);
    std::free(r);
    return l;
}

// Asks the converter, whose answer depends on its present settings, and falls back to the rates of
// the format as a whole when it cannot tell.
QVariantList OVLCoreAudioConverter::applicableSampleRates()
{
    plat::AudioValueRange *r = nullptr;
    uint32_t count = 0;
    if (getApplicableSampleRates(&r, &count) != 0)
        return availableSampleRates();
    QVariantList l = sampleRatesFromRanges(r, count);
    std::free(r);
    return l;
}

std::optional<QVariantList> OVLCoreAudioConverter::availableBitRates()
{
    plat::AudioValueRange *r = nullptr;
    uint32_t count = 0;
    // The status is not needed: a failure leaves null and 0, which makes an empty list, and
    // freeing null does nothing. The optional is therefore set on every path.
    getAvailableEncodeBitRates(&r, &count);
    QVariantList l = arrayFromAudioValueRangeValues(r, count, true);
    std::free(r);
    return l;
}

std::optional<QVariantList> OVLCoreAudioConverter::applicableBitRates()
{
    plat::AudioValueRange *r = nullptr;
    uint32_t count = 0;
    getApplicableEncodeBitRates(&r, &count);
    QVariantList l = arrayFromAudioValueRangeValues(r, count, true);
    std::free(r);
    return l;
}

// The catalogue is not asked about movies under their own type: PCM depths are looked up as for
// AIFC, and flags as for caff.
uint32_t OVLCoreAudioConverter::catalogueFileType(bool forBits) const
{
    if (mFileTypeID == kOVLFileTypeMovie)
        return forBits ? plat::fourcc("AIFC") : plat::fourcc("caff");
    return mFileTypeID;
}

// One row per distinct set of PCM flags, for a menu. all lists them even when the output is not
// PCM at the moment.
QVariantList OVLCoreAudioConverter::availableFormatFlags(bool all)
{
    if (mOutputDesc.mFormatID != kAudioFormatLinearPCM && !all)
        return {};
    std::vector<AudioStreamBasicDescription> descs;
    if (OVLAudioFileWriterCatalogue::availableOutputDescriptions(&descs, catalogueFileType(false),
                                                                 kAudioFormatLinearPCM))
        return {};
    uint32_t current = settings().value("mFormatFlags").toUInt();
    QVariantList rows;
    // Descriptions that differ in depth alone share their flags and make one row. Catalogue order
    // is kept, and it matters: setOutputDescription and setAudioFormatID fall back to the first
    // row.
    std::vector<uint32_t> seen;
    for (const auto &d : descs) {
        uint32_t f = d.mFormatFlags;
        if (std::find(seen.begin(), seen.end(), f) != seen.end())
            continue;
        seen.push_back(f);
        QString name = (f & kAudioFormatFlagIsFloat) ? QStringLiteral("Float ")
                       : (f & kAudioFormatFlagIsSignedInteger) ? QStringLiteral("Integer")
                                                                : QStringLiteral("Unsigned Integer");
        name += (f & kAudioFormatFlagIsBigEndian) ? QStringLiteral(" Big Endian") : QStringLiteral(" Little Endian");
        rows.append(QVariantMap{{"value", f}, {"localizedName", name}, {"selected", f == current}});
    }
    return rows;
}

// Every PCM depth of the file type, whatever flags it goes with; applicableBitsPerChannel narrows
// this to the current flags.
QVariantList OVLCoreAudioConverter::availableBitsPerChannel()
{
    if (mOutputDesc.mFormatID != kAudioFormatLinearPCM)
        return {};
    std::vector<AudioStreamBasicDescription> descs;
    if (OVLAudioFileWriterCatalogue::availableOutputDescriptions(&descs, catalogueFileType(true),
                                                                 kAudioFormatLinearPCM))
        return {};
    QVariantList l;
    for (const auto &d : descs)
        if (!contains(l, d.mBitsPerChannel))
            l.append(d.mBitsPerChannel);
    return l;
}

// If the catalogue has 16 and 24 bits as integers and 32 as float, float flags give 32 alone. The
// flags must match exactly, byte order included.
QVariantList OVLCoreAudioConverter::applicableBitsPerChannel(bool all)
{
    AudioStreamBasicDescription desc = mOutputDesc;
    // With all set the description stays that of mOutputDesc. setOutputDescription needs this: it
    // asks while the platform converter still runs on the old description.
    if (!all && getOutputDescription(&desc))
        return {};
    if (desc.mFormatID != kAudioFormatLinearPCM && !all)
        return {};
    std::vector<AudioStreamBasicDescription> descs;
    if (OVLAudioFileWriterCatalogue::availableOutputDescriptions(&descs, catalogueFileType(true),
                                                                 kAudioFormatLinearPCM))
        return {};
    QVariantList l;
    for (const auto &d : descs)
        if (d.mFormatFlags == desc.mFormatFlags && !contains(l, d.mBitsPerChannel))
            l.append(d.mBitsPerChannel);
    return l;
}

QVariantList OVLCoreAudioConverter::availableNumberChannels()
{
    return OVLAudioFileWriterCatalogue::availableNumberChannelsForFormatID(mOutputDesc.mFormatID)
        .value_or(QVariantList());
}

QVariantList OVLCoreAudioConverter::applicableChannels()
{
    AudioStreamBasicDescription d;
    void *data = nullptr;
    uint32_t size = 0;
    QVariantList fallback{1u, 2u};
    if (getOutputDescription(&d) ||
        getAudioFormatProperty(plat::kAudioFormatProperty_AvailableEncodeNumberChannels, sizeof d, &d, &data, &size))
        return fallback;
    QVariantList l;
    auto *c = static_cast<uint32_t *>(data);
    // An entry of 0 or 0xFFFFFFFF is no channel count but stands for "not limited to a list". One
    // such entry is enough to offer mono and stereo instead.
    bool any = false;
    for (uint32_t i = 0; i < size / 4; ++i) {
        any = any || c[i] == 0 || c[i] == 0xFFFFFFFFu;
        l.append(c[i]);
    }
    std::free(data);
    return any ? fallback : l;
}

// The caller frees *outFormats. The count is derived from the byte size, 4 bytes per format ID.
OSStatus OVLCoreAudioConverter::getAvailableAudioFormats(uint32_t **outFormats, uint32_t *outCount)
{
    void *data = nullptr;
    uint32_t size = 0;
    OSStatus err = getAudioFormatPropertyNoSpecifier(plat::kAudioFormatProperty_EncodeFormatIDs, &data, &size);
    *outFormats = static_cast<uint32_t *>(data);
    *outCount = err ? 0 : size / 4;
    return err;
}

namespace {
// Hands the block from the property query on without copying, so whoever called the range getter
// has to free it. On error the pointer is null and the count 0.
OSStatus rangesResult(OSStatus err, void *data, uint32_t size, plat::AudioValueRange **out, uint32_t *count)
{
    *out = static_cast<plat::AudioValueRange *>(data);
    *count = err ? 0 : size / sizeof(plat::AudioValueRange);
    return err;
}
} // namespace

// The question carries only the format ID, so the answer covers every rate the format can be
// encoded at, whatever the converter's other settings.
OSStatus OVLCoreAudioConverter::getAvailableSampleRates(plat::AudioValueRange **out, uint32_t *count)
{
    void *data = nullptr;
    uint32_t size = 0;
    uint32_t f = mOutputDesc.mFormatID;
    OSStatus err = getAudioFormatProperty(plat::kAudioFormatProperty_AvailableEncodeSampleRates, sizeof f, &f, &data, &size);
    return rangesResult(err, data, size, out, count);
}

OSStatus OVLCoreAudioConverter::getApplicableSampleRates(plat::AudioValueRange **out, uint32_t *count)
{
    void *data = nullptr;
    uint32_t size = 0;
    OSStatus err = getConverterProperty(plat::kAudioConverterApplicableEncodeSampleRates, &data, &size);
    return rangesResult(err, data, size, out, count);
}

OSStatus OVLCoreAudioConverter::getAvailableEncodeBitRates(plat::AudioValueRange **out, uint32_t *count)
{
    void *data = nullptr;
    uint32_t size = 0;
    OSStatus err = getConverterProperty(plat::kAudioConverterAvailableEncodeBitRates, &data, &size);
    return rangesResult(err, data, size, out, count);
}

OSStatus OVLCoreAudioConverter::getApplicableEncodeBitRates(plat::AudioValueRange **out, uint32_t *count)
{
    void *data = nullptr;
    uint32_t size = 0;
    OSStatus err = getConverterProperty(plat::kAudioConverterApplicableEncodeBitRates, &data, &size);
    return rangesResult(err, data, size, out, count);
}
