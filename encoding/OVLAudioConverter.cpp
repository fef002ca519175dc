/*
 * Chooses between the Core Audio and LAME converters and supplies what they have in common.
 * Settings travel as a map that combines the stream description with an optional bit rate and
 * quality; setSettings applies such a map as one change, and the option lists mark their rows
 * against the map that settings returns. Changes hold the converter's lock from beginChange to
 * endChange, and the change notification waits until the outermost unlock. The settings view is
 * reached through a registered support object, without which the view calls do nothing.
 */
#include "OVLAudioConverter.h"

#include "LocalizedString.h"
#include "NotificationCenter.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"

#include <atomic>
#include <cmath>

namespace {

// dictionaryWithASBD pairs these keys with values by position, so the order must match its array.
// asbdWithDictionary reads the same names.
const char *const kASBDKeys[] = {"mSampleRate",     "mFormatID",        "mFormatFlags",
                                 "mBytesPerPacket", "mFramesPerPacket", "mBytesPerFrame",
                                 "mChannelsPerFrame", "mBitsPerChannel", "mReserved"};

// Compares as double, so integer and floating-point lists both work. The match is exact, without
// tolerance.
bool listContains(const QVariantList &list, double v)
{
    for (const QVariant &x : list)
        if (x.toDouble() == v)
            return true;
    return false;
}

QVariantMap row(const QVariant &value, const QString &name)
{
    return QVariantMap{{"value", value}, {"localizedName", name}};
}

} // namespace

OVLAudioConverter::OVLAudioConverter() = default;

// The converter owns its settings view. Deleting null does nothing, so a view that was never made
// needs no check.
OVLAudioConverter::~OVLAudioConverter()
{
    delete mSettingsView.data();
}

std::shared_ptr<OVLAudioConverter> OVLAudioConverter::initWithFileType(uint32_t fileType)
{
    if (fileType == kOVLLameFileType)
        return OVLLameConverter::initWithFileType(fileType);
    return OVLCoreAudioConverter::initWithFileType(fileType);
}

// The output format alone decides: MPEG Layer III goes to LAME, whatever the input is.
std::shared_ptr<OVLAudioConverter>
OVLAudioConverter::initWithInputDescription(const AudioStreamBasicDescription &input,
                                            const AudioStreamBasicDescription &output,
                                            int32_t bitRate, int32_t quality)
{
    if (output.mFormatID == kAudioFormatMPEGLayer3)
        return OVLLameConverter::initWithInputDescription(input, output, bitRate, quality);
    return OVLCoreAudioConverter::initWithInputDescription(input, output, bitRate, quality);
}

// This fallback and the four after it clear their result and return -1, so a caller that ignores
// the status still reads a defined value.
OSStatus OVLAudioConverter::getInputIsExternallyFramed(bool *out)
{
    if (out)
        *out = false;
    return -1;
}

OSStatus OVLAudioConverter::getOutputIsExternallyFramed(bool *out)
{
    if (out)
        *out = false;
    return -1;
}

OSStatus OVLAudioConverter::getMaximumOutputPacketSize(uint32_t *outBytes)
{
    if (outBytes)
        *outBytes = 0;
    return -1;
}

OSStatus OVLAudioConverter::getCompressionMagicCookie(void **outCookie, uint32_t *outSize)
{
    if (outCookie)
        *outCookie = nullptr;
    if (outSize)
        *outSize = 0;
    return -1;
}

OSStatus OVLAudioConverter::getMaxEncodeSize(uint32_t *out)
{
    if (out)
        *out = 0;
    return -1;
}

// Stops at the first failure and returns its status; the cached values after that point keep what
// they held before.
OSStatus OVLAudioConverter::getReadyToEncode()
{
    if (OSStatus err = getInputIsExternallyFramed(&mInputIsExternallyFramed_Cached))
        return err;
    if (OSStatus err = getOutputIsExternallyFramed(&mOutputIsExternallyFramed_Cached))
        return err;
    if (OSStatus err = getMaximumOutputPacketSize(&mMaximumOutputPacketSize_Cached))
        return err;
    return getOutputDescription(&mOutputDesc_Cached);
}

OSStatus OVLAudioConverter::fillComplexBuffer(AudioBufferList *, AudioStreamPacketDescription *,
                                              uint32_t *ioNumPackets)
{
    if (ioNumPackets)
        *ioNumPackets = 0;
    return -1;
}

// Nothing is held back here, so a flush succeeds with zero packets, unlike fillComplexBuffer,
// which fails.
OSStatus OVLAudioConverter::flushComplexBuffer(AudioBufferList *ioData,
                                               AudioStreamPacketDescription *, uint32_t *ioNumPackets)
{
    if (ioNumPackets)
        *ioNumPackets = 0;
    if (ioData && ioData->mNumberBuffers)
        ioData->mBuffers[0].mDataByteSize = 0;
    return 0;
}

// Supplies no input: zero packets together with a success status, which reads as the end of the
// data and not as an error.
OSStatus OVLAudioConverter::converter(OVLAudioConverter *, uint32_t *ioPackets,
                                      AudioBufferList *ioData, AudioStreamPacketDescription **)
{
    if (ioPackets)
        *ioPackets = 0;
    if (ioData && ioData->mNumberBuffers)
        ioData->mBuffers[0].mDataByteSize = 0;
    return 0;
}

// The samples are non-interleaved, so the byte counts cover one channel: 4 bytes per frame
// although there are 2 channels. Interleaved data would need 8.
AudioStreamBasicDescription OVLAudioConverter::defaultInputDescription()
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = 44100;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    return d;
}

// ---- settings

QVariantMap OVLAudioConverter::settings()
{
    // A failing bit rate or quality getter leaves its key out, so readers can tell "not supported"
    // from 0. Without an output description the whole map is empty.
    AudioStreamBasicDescription d;
    if (getOutputDescription(&d))
        return {};
    QVariantMap s = dictionaryWithASBD(d);
    uint32_t v = 0;
    if (getBitRate(&v) == 0)
        s.insert("bitRate", v);
    if (getCodecQuality(&v) == 0)
        s.insert("quality", v);
    return s;
}

void OVLAudioConverter::setSettings(const QVariantMap &encoderSettings)
{
    // A missing quality key must leave the codec's quality alone, and 0 is a valid quality, hence
    // the optional. A missing bit rate is passed on as 0.
    std::optional<uint32_t> quality;
    if (encoderSettings.contains("quality"))
        quality = encoderSettings.value("quality").toUInt();
    beginChange();
    uint32_t bitRate = encoderSettings.value("bitRate").toUInt();
    AudioStreamBasicDescription d = asbdWithDictionary(encoderSettings);
    // The format goes first; when it is refused, bit rate and quality stay untouched. This path
    // must still call endChange, or the lock would stay held.
    if (setOutputDescription(&d) != 0) {
        endChange();
        return;
    }
    setBitRate(bitRate);
    if (quality)
        setCodecQuality(*quality);
    // Runs before endChange, so the view support is called with the converter's lock held.
    updateGUI();
    endChange();
}

// The same thread may lock again while it holds the lock. The depth counts those holds and is
// changed only under mLock.
void OVLAudioConverter::lock()
{
    mLock.lock();
    ++mLockDepth;
}

void OVLAudioConverter::unlock()
{
    bool post = false;
    // Only the outermost unlock takes the pending flag, and it does so while still locked. With a
    // change nested inside another the depth goes 2, 1, 0, and one notification is posted, at 0.
    if (--mLockDepth == 0) {
        post = mChangePending;
        mChangePending = false;
    }
    mLock.unlock();
    // Observers run without the converter's lock, so they may wait on other threads freely.
    if (post)
        plat::NotificationCenter::defaultCenter().post(kOVLAudioConverterHasChangedNotification, this);
}

// Takes the lock and keeps it until endChange, so the two must be paired on one thread.
void OVLAudioConverter::beginChange()
{
    lock();
    ++mChangeDepth;
}

void OVLAudioConverter::endChange()
{
    if (mChangeDepth)
        --mChangeDepth;
    // A change to the settings restarts the statistics, since the old totals belong to the
    // previous settings.
    resetStats();
    // Only marks the notification; unlock posts it. If the caller holds a further lock of its own,
    // the post waits for that one too.
    if (mChangeNotificationEnabled && mChangeDepth == 0)
        mChangePending = true;
    unlock();
}

void OVLAudioConverter::resetStats()
{
    mSamplesConverted = 0;
    mAmountConverted = 0;
    mConvertedAmount = 0;
}

// Carries totals over from a previous converter, less the frames that will be converted again.
// Input bytes shrink in proportion: 1000 samples and 4000 bytes with 250 frames again add 750
// samples and 3000 bytes. Output already produced is added in full. Going back further than was
// converted counts as zero frames.
void OVLAudioConverter::continueStats(const OVLAudioConverter &previous, int64_t framesAgain)
{
    const int64_t frames = std::max<int64_t>(0, previous.mSamplesConverted - framesAgain);
    const uint64_t inputBytes = previous.mSamplesConverted > 0
        ? uint64_t(double(previous.mAmountConverted) * double(frames) / double(previous.mSamplesConverted))
        : 0;
    mSamplesConverted += frames;
    mAmountConverted += inputBytes;
    mConvertedAmount += previous.mConvertedAmount;
}

// Uncompressed formats have a frame size: 44100 Hz at 4 bytes gives 176400. Where it is 0 the bit
// rate serves instead: 128000 / 8 = 16000. With neither, the estimate is 0.
uint32_t OVLAudioConverter::bytesPerSecondEstimate()
{
    QVariantMap s = settings();
    uint32_t bpf = s.value("mBytesPerFrame").toUInt();
    if (bpf)
        return uint32_t(s.value("mSampleRate").toDouble()) * bpf;
    return s.value("bitRate").toUInt() / 8;
}

// ---- settings view

namespace {
// Shared by all converters and not owned, so the support object must stay alive while it is set.
// Users load the pointer once into a local, so the null test and the call see the same object.
std::atomic<OVLAudioConverterViewSupport *> sViewSupport{nullptr};
}

void OVLAudioConverter::setViewSupport(OVLAudioConverterViewSupport *support) { sViewSupport = support; }

QWidget *OVLAudioConverter::settingsView()
{
    OVLAudioConverterViewSupport *s = sViewSupport;
    return s ? s->settingsView(*this) : nullptr;
}

void OVLAudioConverter::setSettingsViewEnabled(bool enabled)
{
    if (OVLAudioConverterViewSupport *s = sViewSupport)
        s->setSettingsViewEnabled(*this, enabled);
}

void OVLAudioConverter::updateGUI()
{
    if (OVLAudioConverterViewSupport *s = sViewSupport)
        s->updateGUI(*this);
}

// ---- option lists

QVariantList OVLAudioConverter::audioFormats()
{
    QVariantMap s = settings();
    QVariantList formats = availableAudioFormats();
    QStringList names = availableAudioFormatNames();
    QVariantList rows;
    // Formats and names are matched by index; entries without a partner in the other list are
    // dropped.
    for (int i = 0; i < formats.size() && i < names.size(); ++i) {
        QVariantMap r = row(formats[i], names[i]);
        r.insert("selected", formats[i].toUInt() == s.value("mFormatID").toUInt());
        rows.append(r);
    }
    return rows;
}

QVariantList OVLAudioConverter::sampleRates()
{
    QVariantMap s = settings();
    QVariantList applicable = applicableSampleRates();
    QVariantList rows;
    for (const QVariant &v : availableSampleRates()) {
        double rate = v.toDouble();
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // rates.
        if (!(rate > 0))
            continue;
        QVariantMap r = row(rate, QString::number(rate / 1000.0, 'f', 3) + " " + "kHz");
        // A rate that cannot be used with the current settings stays in the list, marked as not
        // applicable.
        r.insert("applicable", listContains(applicable, rate));
        r.insert("selected", rate == s.value("mSampleRate").toDouble());
        rows.append(r);
    }
    return rows;
}

QVariantList OVLAudioConverter::bitsPerChannel()
{
    QVariantMap s = settings();
    QVariantList applicable = applicableBitsPerChannel();
    QVariantList rows;
    for (const QVariant &v : availableBitsPerChannel()) {
        uint32_t bits = v.toUInt();
        if (!bits)
            continue;
        QVariantMap r = row(bits, QString::number(bits) + "-bit");
        r.insert("applicable", listContains(applicable, bits));
        r.insert("selected", bits == s.value("mBitsPerChannel").toUInt());
        rows.append(r);
    }
    return rows;
}

std::optional<QVariantList> OVLAudioConverter::bitRates()
{
    auto available = availableBitRates();
    auto applicable = applicableBitRates();
    // No value means that the converter has no list of bit rates, which differs from a list whose
    // rows were all filtered out.
    if (!available || !applicable)
        return std::nullopt;
    QVariantMap s = settings();
    QVariantList rows;
    for (const QVariant &v : *available) {
        double rate = v.toDouble();
        // Both limits are exclusive. The range also keeps the conversion to uint32_t below well
        // defined; 128000 becomes "128 kbps".
        if (!(rate > 10 && rate < 1000000))
            continue;
        QVariantMap r = row(rate, QString::number(uint32_t(rate) / 1000) + " " + "kbps");
        r.insert("applicable", listContains(*applicable, rate));
        r.insert("selected", rate == s.value("bitRate").toDouble());
        rows.append(r);
    }
    return rows;
}

QVariantList OVLAudioConverter::qualityLevels()
{
    uint32_t q;
    if (getCodecQuality(&q) != 0)
        return {};
    QVariantMap s = settings();
    static const std::pair<uint32_t, const char *> levels[] = {
        {0, "kAudioConverterQuality_Min"},   {32, "kAudioConverterQuality_Low"},
        {64, "kAudioConverterQuality_Medium"}, {96, "kAudioConverterQuality_High"},
        {127, "kAudioConverterQuality_Max"}};
    QVariantList rows;
    for (const auto &[value, key] : levels) {
        QVariantMap r = row(value, converterString(key));
        // Without the contains test a missing quality would read as 0 and select the minimum
        // level. A value between the levels, such as 100, selects no row.
        r.insert("selected", s.contains("quality") && s.value("quality").toUInt() == value);
        rows.append(r);
    }
    return rows;
}

QVariantList OVLAudioConverter::channels()
{
    QVariantMap s = settings();
    QVariantList applicable = applicableChannels();
    QVariantList rows;
    // Both rows are listed whatever the converter supports; more than two channels in the settings
    // selects neither.
    for (auto [value, key] : {std::pair<uint32_t, const char *>{1, "Mono"}, {2, "Stereo"}}) {
        QVariantMap r = row(value, converterString(key));
        r.insert("applicable", listContains(applicable, value));
        r.insert("selected", s.value("mChannelsPerFrame").toUInt() == value);
        rows.append(r);
    }
    return rows;
}

QVariantList OVLAudioConverter::availableEncodingTypes()
{
    // The encodingType values do not follow the row order (the second row is 3), so a choice must
    // be stored by value, not by position.
    return {QVariantMap{{"encodingType", 0}, {"localizedName", converterString("Constant Bitrate")}},
            QVariantMap{{"encodingType", 3}, {"localizedName", converterString("Average Bitrate")}},
            QVariantMap{{"encodingType", 2}, {"localizedName", converterString("Variable Bitrate")}}};
}

QString OVLAudioConverter::converterString(const QString &key)
{
    return plat::localizedString(key, QStringLiteral("OVLAudioConverter"));
}

// ---- class operations

OSStatus OVLAudioConverter::defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t fileType)
{
    // Tries Core Audio first and asks LAME when that fails, instead of testing the file type as
    // initWithFileType does.
    if (OVLCoreAudioConverter::defaultOutputDescription(out, fileType) == 0)
        return 0;
    return OVLLameConverter::defaultOutputDescription(out, fileType);
}

// Inverse of dictionaryWithASBD. Missing keys become 0, and other keys such as bitRate are
// ignored.
AudioStreamBasicDescription OVLAudioConverter::asbdWithDictionary(const QVariantMap &d)
{
    AudioStreamBasicDescription a{};
    a.mSampleRate = d.value("mSampleRate").toDouble();
    a.mFormatID = d.value("mFormatID").toUInt();
    a.mFormatFlags = d.value("mFormatFlags").toUInt();
    a.mBytesPerPacket = d.value("mBytesPerPacket").toUInt();
    a.mFramesPerPacket = d.value("mFramesPerPacket").toUInt();
    a.mBytesPerFrame = d.value("mBytesPerFrame").toUInt();
    a.mChannelsPerFrame = d.value("mChannelsPerFrame").toUInt();
    a.mBitsPerChannel = d.value("mBitsPerChannel").toUInt();
    a.mReserved = d.value("mReserved").toUInt();
    return a;
}

QVariantMap OVLAudioConverter::dictionaryWithASBD(const AudioStreamBasicDescription &a)
{
    // Follows kASBDKeys from its second entry on; the sample rate is stored separately because it
    // is a double.
    const uint32_t v[] = {a.mFormatID,     a.mFormatFlags,      a.mBytesPerPacket,
                          a.mFramesPerPacket, a.mBytesPerFrame, a.mChannelsPerFrame,
                          a.mBitsPerChannel, a.mReserved};
    QVariantMap d{{kASBDKeys[0], a.mSampleRate}};
    for (int i = 0; i < 8; ++i)
        d.insert(kASBDKeys[i + 1], v[i]);
    return d;
}

QString OVLAudioConverter::descriptionWithEncoderSettings(const QVariantMap &s)
{
    QString channelWord = plat::localizedString(
        s.value("mChannelsPerFrame").toUInt() > 1 ? QStringLiteral("Stereo") : QStringLiteral("Mono"));
    QString rate = QString::asprintf("%.1fkHz", s.value("mSampleRate").toDouble() / 1000.0);
    QString detail;
    uint32_t bitRate = s.value("bitRate").toUInt();
    uint32_t bits = s.value("mBitsPerChannel").toUInt();
    // A bit rate takes precedence over the sample size, and with neither the last part is omitted.
    // Two channels at 44100 Hz and 128000 bit/s give "Stereo, 44.1kHz, 128kbps" before
    // translation.
    if (bitRate)
        detail = QString::asprintf("%dkbps", int(bitRate / 1000));
    else if (bits)
        detail = QString::asprintf("%d-bit", int(bits));
    QString result = QStringLiteral("%1, %2").arg(channelWord, rate);
    if (!detail.isEmpty())
        result += QStringLiteral(", %1").arg(detail);
    return result;
}
