#pragma once
// The one type through which the system encodes linear PCM into a file format and decodes it
// back: the entry of a class cluster whose factories hand out the MP3 converter or the
// platform-codec converter. It also carries the format settings model behind the format
// pop-ups: option lists, the pop-up filling rule, the reaction to a choice, and the one-line
// summary of a format.
//
// Threads: settings change on the main thread; fills run on the converter thread (or whoever
// renders a decoder) under the converter's recursive lock, which every setter holds through
// beginChange()/endChange(). The change notification "OVLAudioConverterHasChangedNotification"
// (object: the converter) is posted on the thread that ended the outermost change, after the
// converter's lock has been released. Settings-view operations: main thread only.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class QColor;
class QComboBox;
class QLabel;
class QWidget;
class OVLAudioConverter;
class OVLAudioConverterView;
class OVLAudioConverterViews;

// What the settings views do for a converter; the user interface installs one
// (OVLAudioConverter::setViewSupport). Main thread only.
class OVLAudioConverterViewSupport {
public:
    virtual ~OVLAudioConverterViewSupport() = default;
    virtual QWidget *settingsView(OVLAudioConverter &converter) = 0;
    virtual void setSettingsViewEnabled(OVLAudioConverter &converter, bool enabled) = 0;
    virtual void updateGUI(OVLAudioConverter &converter) = 0;
};

inline const QString kOVLAudioConverterHasChangedNotification =
    QStringLiteral("OVLAudioConverterHasChangedNotification");

// Four-character statuses of the converters.
enum : OSStatus {
    kOVLUnsupportedFileTypeError = plat::fourcc("typ?"),
    kOVLConverterCreationError = plat::fourcc("!cnv"),
    kOVLUnsupportedSettingError = plat::fourcc("!dat"),
};

// The pull contract through which a converter obtains its input.
class OVLAudioConverterDataSource {
public:
    virtual ~OVLAudioConverterDataSource() = default;
    // *ioPackets: in, packets wanted; out, packets delivered. Fill ioData or point its buffers at
    // the source's own memory (valid until the next call); a source of variable-size packets
    // sets *outPacketDescriptions. 0 with a count of 0: nothing more; 667: no data yet.
    // Runs on the thread that fills the converter, inside the converter's lock.
    virtual OSStatus converter(OVLAudioConverter *converter, uint32_t *ioPackets,
                               AudioBufferList *ioData,
                               AudioStreamPacketDescription **outPacketDescriptions) = 0;
};

class OVLAudioConverter : public OVLAudioConverterDataSource,
                          public std::enable_shared_from_this<OVLAudioConverter> {
public:
    // Cluster entries: the MP3 converter for 'MPG3' (or an output format '.mp3'), else the
    // platform-codec converter; null when it cannot be made.
    static std::shared_ptr<OVLAudioConverter> initWithFileType(uint32_t fileType);
    static std::shared_ptr<OVLAudioConverter>
    initWithInputDescription(const AudioStreamBasicDescription &input,
                             const AudioStreamBasicDescription &output, int32_t bitRate,
                             int32_t quality);
    ~OVLAudioConverter() override;

    // ---- conversion contract (statuses: 0 success, -1 not supported by this converter)
    virtual std::shared_ptr<OVLAudioConverter> inverseConverter() { return nullptr; }
    virtual OSStatus setInputDescription(const AudioStreamBasicDescription *) { return -1; }
    virtual OSStatus setOutputDescription(const AudioStreamBasicDescription *) { return -1; }
    virtual OSStatus getInputDescription(AudioStreamBasicDescription *) { return -1; }
    virtual OSStatus getOutputDescription(AudioStreamBasicDescription *) { return -1; }
    virtual const AudioStreamBasicDescription *outputDescription() { return nullptr; }
    virtual OSStatus getInputIsExternallyFramed(bool *out);
    virtual OSStatus getOutputIsExternallyFramed(bool *out);
    bool inputIsExternallyFramed() const { return mInputIsExternallyFramed_Cached; }
    bool outputIsExternallyFramed() const { return mOutputIsExternallyFramed_Cached; }
    virtual OSStatus getMaximumOutputPacketSize(uint32_t *outBytes);
    uint32_t maxmimumOutputPacketSize() const { return mMaximumOutputPacketSize_Cached; }
    // *outCookie is malloc'ed; the caller frees it with free().
    virtual OSStatus getCompressionMagicCookie(void **outCookie, uint32_t *outSize);
    virtual OSStatus setDecompressionCookie(const void *, uint32_t) { return -1; }
    virtual OSStatus setBitRate(uint32_t) { return -1; }
    virtual OSStatus getBitRate(uint32_t *) { return -1; }
    virtual OSStatus getSampleRate(double *) { return -1; }
    virtual OSStatus setSampleRate(double) { return -1; }
    virtual OSStatus setCodecQuality(uint32_t) { return -1; }
    virtual OSStatus getCodecQuality(uint32_t *) { return -1; }
    virtual OSStatus setSampleRateConversionQuality(uint32_t) { return -1; }
    virtual OSStatus getSampleRateConversionQuality(uint32_t *) { return -1; }
    virtual OSStatus getReadyToEncode();
    virtual OSStatus reset() { return 0; }
    virtual OSStatus getMaxEncodeSize(uint32_t *out);
    // Frames a decoder of this encoder's packets puts out before the first input frame (encoder
    // priming plus the decoder's own delay); 0 for a decoder or PCM.
    virtual uint32_t decodedLeadingFrames() { return 0; }
    // Frames of priming ahead of the first input frame in this encoder's own packets, for the
    // file's packet table; 0 for a decoder or PCM.
    virtual uint32_t encoderPrimingFrames() { return 0; }
    virtual QVariantList availableSampleRates() { return {}; }
    virtual std::optional<QVariantList> availableBitRates() { return std::nullopt; }
    virtual QVariantList availableNumberChannels() { return {}; }
    virtual QVariantList availableBitsPerChannel() { return {}; }

    // ---- filling (the filling thread; takes the converter's lock)
    virtual OSStatus fillComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                                       uint32_t *ioNumPackets);
    virtual OSStatus flushComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                                        uint32_t *ioNumPackets);
    // As its own data source the converter delivers nothing.
    OSStatus converter(OVLAudioConverter *converter, uint32_t *ioPackets, AudioBufferList *ioData,
                       AudioStreamPacketDescription **outPacketDescriptions) override;

    virtual uint32_t fileType() { return 0; }
    void setDataSource(OVLAudioConverterDataSource *source) { mDataSource = source; } // not owned
    OVLAudioConverterDataSource *dataSource() const { return mDataSource; }

    virtual OSStatus setFormatFlags(uint32_t) { return -1; }
    virtual OSStatus setAudioFormatID(uint32_t) { return -1; }
    virtual OSStatus setNumberChannels(uint32_t) { return -1; }
    virtual OSStatus setBitsPerChannel(uint32_t) { return -1; }
    virtual QVariantList availableAudioFormats() { return {}; }
    virtual QStringList availableAudioFormatNames() { return {}; }
    virtual QVariantList availableFormatFlags() { return {}; }
    virtual QVariantList applicableSampleRates() { return {}; }
    virtual std::optional<QVariantList> applicableBitRates() { return std::nullopt; }
    virtual QVariantList applicableBitsPerChannel() { return {}; }
    virtual QVariantList applicableChannels() { return {}; }
    virtual QString nibName() { return {}; }
    virtual QString version() { return {}; }
    virtual AudioStreamBasicDescription defaultInputDescription();

    // ---- format settings
    // The encoder settings dictionary; empty when the output description cannot be read.
    QVariantMap settings();
    void setSettings(const QVariantMap &encoderSettings);

    void beginChange();
    void endChange();
    void setChangeNotificationEnabled(bool enabled) { mChangeNotificationEnabled = enabled; }
    bool changeNotificationEnabled() const { return mChangeNotificationEnabled; }
    // Recursive; a change notification pending when the outermost unlock runs is posted then.
    void lock();
    void unlock();

    void resetStats();
    int64_t samplesConverted() const { return mSamplesConverted; }
    // Adds another converter's counts, less `framesAgain` frames that this one is fed again
    // (a replaced encoder whose file this one continues). The filling thread, under the lock.
    void continueStats(const OVLAudioConverter &previous, int64_t framesAgain);
    uint64_t amountConverted() const { return mAmountConverted; }
    uint64_t convertedAmount() const { return mConvertedAmount; }
    uint32_t bytesPerSecondEstimate();

    // ---- settings view (main thread)
    // Built on first use; owned by the converter (deleted with it unless already deleted). The
    // views belong to the user interface (qv_encoding_ui, which defines the operations below
    // that take widgets): a program that shows them calls OVLAudioConverterViews::install() at
    // start-up. Until then settingsView() answers null and updateGUI() does nothing.
    QWidget *settingsView();
    void setSettingsViewEnabled(bool enabled);
    bool isSettingsViewEnabled() const { return mSettingsViewEnabled; }
    void setEnabledTextFieldColor(const QColor &enabled, const QColor &disabled);
    void setTextField(QLabel *field, bool enabled);
    void updateGUI();
    void updatePopUps();
    void updatePopUp(QComboBox *popUp, const QVariantList &content);
    void popUpValueChanged(QComboBox *sender);
    void breakControllerCycle();
    void awakeFromNib() { updateGUI(); }
    // Main thread, before any view is asked for; null uninstalls.
    static void setViewSupport(OVLAudioConverterViewSupport *support);

    virtual QVariantList audioFormats();
    virtual QVariantList sampleRates();
    virtual QVariantList bitsPerChannel();
    virtual std::optional<QVariantList> bitRates();
    virtual QVariantList qualityLevels();
    virtual QVariantList channels();
    virtual QVariantList availableEncodingTypes();

    // ---- class operations
    static OSStatus defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t fileType);
    static AudioStreamBasicDescription asbdWithDictionary(const QVariantMap &dictionary);
    static QVariantMap dictionaryWithASBD(const AudioStreamBasicDescription &description);
    static QString descriptionWithEncoderSettings(const QVariantMap &encoderSettings);

protected:
    OVLAudioConverter();
    // The converter's strings: table "OVLAudioConverter" (channels, qualities, encoding types).
    static QString converterString(const QString &key);

    QPointer<QObject> mSettingsView; // the OVLAudioConverterView
    QComboBox *mAudioFormatPopUp = nullptr;
    QComboBox *mAudioFormatSubtypesPopUp = nullptr;
    QComboBox *mBitsPerChannelPopUp = nullptr;
    QComboBox *mSampleRatePopUp = nullptr;
    QComboBox *mBitRatePopUp = nullptr;
    QComboBox *mQualityPopUp = nullptr;
    QComboBox *mChannelsPopUp = nullptr;
    QLabel *mAudioFormatLabel = nullptr;
    QLabel *mAudioFormatSubtypesLabel = nullptr;
    QLabel *mBitsPerChannelLabel = nullptr;
    QLabel *mSampleRateLabel = nullptr;
    QLabel *mBitRateLabel = nullptr;
    QLabel *mQualityLabel = nullptr;
    QLabel *mChannelsLabel = nullptr;
    QLabel *mVersionLabel = nullptr;
    // QColor values once set; until then black and the palette's disabled text colour.
    QVariant mEnabledTextFieldColor;
    QVariant mDisabledTextFieldColor;
    OVLAudioConverterDataSource *mDataSource = nullptr;
    int64_t mSamplesConverted = 0;
    uint64_t mAmountConverted = 0;
    uint64_t mConvertedAmount = 0;
    bool mInputIsExternallyFramed_Cached = false;
    bool mOutputIsExternallyFramed_Cached = false;
    uint32_t mMaximumOutputPacketSize_Cached = 0;
    AudioStreamBasicDescription mOutputDesc_Cached{};
    bool mChangeNotificationEnabled = true;
    std::recursive_mutex mLock;
    uint32_t mChangeDepth = 0;
    bool mSettingsViewEnabled = true;

private:
    friend class OVLAudioConverterViews;
    // Guarded by mLock.
    uint32_t mLockDepth = 0;
    bool mChangePending = false;
};

// The conversion contract has no separate type here: every converter is an OVLAudioConverter.
using OVLAudioConverting = OVLAudioConverter;

// Bracket for code that holds the converter's lock.
class OVLAudioConverterLocker {
public:
    explicit OVLAudioConverterLocker(OVLAudioConverter *c) : mC(c) { mC->lock(); }
    ~OVLAudioConverterLocker() { mC->unlock(); }
    OVLAudioConverterLocker(const OVLAudioConverterLocker &) = delete;
    OVLAudioConverterLocker &operator=(const OVLAudioConverterLocker &) = delete;

private:
    OVLAudioConverter *mC;
};
