/*
 * Puts recording control on D-Bus: an application object at the root path, the main recorder below
 * it, and format descriptors, presets and input sources under folders of their own. The model owns
 * the bus objects and tracks the registered paths, while the host is asked for the recorder,
 * presets and sources at the time of a call. Presets and sources are listed anew on reading, so
 * their paths are indexes that hold until the next listing. Format changes pass through an
 * encoder, whose settings are what gets stored. The host must outlive the model.
 */
#include "QVScripting.h"

#include "FourCC.h"
#include "LocalizedString.h"
#include "NotificationCenter.h"
#include "OVLArray.h"
#include "OVLAudioConverter.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVUtils.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <cmath>
#include <deque>
#include <map>
#include <vector>

namespace {

// D-Bus has no empty object path, so replies use the root path to say that there is no object.
const QString kAbsent = QStringLiteral("/");

QString newUniqueID()
{
    // Leaves out the braces but keeps the hyphens, which is why escapedID must run before an
    // identifier goes into a path.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A unique identifier as an object path element ([A-Za-z0-9_] only).
QString escapedID(const QString &id)
{
    // A hyphen becomes an underscore, so "1f-2a" gives "1f_2a". The limit of 128 is needed because
    // isLetterOrNumber also accepts letters outside ASCII, which an object path may not hold.
    QString out;
    for (const QChar c : id)
        out += (c.isLetterOrNumber() && c.unicode() < 128) ? c : QChar(u'_');
    return out;
}

// A four-character code given as a string of four Latin-1 characters, or as a number.
std::optional<uint32_t> codeValue(const QVariant &v)
{
    if (v.typeId() == QMetaType::QString) {
        const QByteArray s = v.toString().toLatin1();
        if (s.size() != 4 || v.toString().size() != 4)
            return std::nullopt;
        // The first character lands in the highest byte: "Mono" gives 0x4D6F6E6F. The casts to
        // uint8_t keep characters above 127 from being sign-extended into the other bytes.
        return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8)
            | uint32_t(uint8_t(s[3]));
    }
    bool ok = false;
    // Numbers outside 0 to 4294967295 are refused rather than wrapped, and so is an invalid
    // variant, which is what a missing key yields.
    const qlonglong n = v.toLongLong(&ok);
    if (!ok || n < 0 || n > qlonglong(UINT32_MAX))
        return std::nullopt;
    return uint32_t(n);
}

// A missing or unreadable property gives no value, which lets the caller leave that setting alone.
// NaN and infinity are refused too, since no offered number is closest to them.
std::optional<double> numberValue(const QVariant &v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

} // namespace

// ---- format descriptor

uint32_t QVScriptFormatDescriptor::channelCountForCode(uint32_t code)
{
    if (code == plat::fourcc("Jstr"))
        return 3;
    if (code == plat::fourcc("Mono"))
        return 1;
    // Any other code gives 2, including the 0 that callers pass for a value they couldn't read.
    return 2;
}

// Undoes channelCountForCode for 1, 2 and 3. A missing setting reads as 0 and so comes out as
// "Stro".
uint32_t QVScriptFormatDescriptor::channelCodeForCount(uint32_t count)
{
    if (count == 1)
        return plat::fourcc("Mono");
    if (count == 3)
        return plat::fourcc("Jstr");
    return plat::fourcc("Stro");
}

QVScriptFormatDescriptor::QVScriptFormatDescriptor()
    : mUniqueID(newUniqueID())
{
    AudioStreamBasicDescription description{};
    uint32_t fileType = 0;
    QVariantMap encoderSettings;
    // A result of 0 means success. AIFF is tried only when the first encoder has no default
    // description; if both fail, the type stays 0 and the encoder settings stay empty.
    if (OVLLameConverter::defaultOutputDescription(&description, kOVLLameFileType) == 0) {
        fileType = kOVLLameFileType;
        encoderSettings = OVLAudioConverter::dictionaryWithASBD(description);
        // The stream description has no field for a bit rate, so the encoder's default is added
        // separately.
        encoderSettings.insert(QStringLiteral("bitRate"), OVLLameConverter::defaultBitrate());
    } else if (OVLCoreAudioConverter::defaultOutputDescription(&description, plat::fourcc("AIFF")) == 0) {
        fileType = plat::fourcc("AIFF");
        encoderSettings = OVLAudioConverter::dictionaryWithASBD(description);
    }
    mFormatSettings = {{QStringLiteral("fileType"), fileType}, {QStringLiteral("encoderSettings"), encoderSettings}};
}

// Takes the settings as they are, without asking an encoder. Presets and the recorder's current
// settings come in this way.
QVScriptFormatDescriptor::QVScriptFormatDescriptor(const QVariantMap &formatSettings)
    : mUniqueID(newUniqueID()), mFormatSettings(formatSettings)
{
}

std::unique_ptr<QVScriptFormatDescriptor>
QVScriptFormatDescriptor::initAndValidateWithSettings(const std::optional<QVariantMap> &properties)
{
    // Starts out with the default settings, which are the answer when no properties are given at
    // all. A map without a readable file type fails instead, and CreateFormatDescriptor passes a
    // map every time, so an empty one from a client gives null.
    auto descriptor = std::make_unique<QVScriptFormatDescriptor>();
    if (!properties)
        return descriptor;
    const QVariantMap &p = *properties;
    const std::optional<uint32_t> fileType = p.contains(QStringLiteral("fileType"))
        ? codeValue(p.value(QStringLiteral("fileType"))) : std::nullopt;
    if (!fileType)
        return nullptr;
    // A type without an encoder makes no descriptor: there would be nothing to validate against.
    const std::shared_ptr<OVLAudioConverter> encoder = OVLAudioConverter::initWithFileType(*fileType);
    if (!encoder)
        return nullptr;
    // Numbers are matched to what the encoder offers instead of being refused: with 128 and 160 on
    // offer, a request for 140 sets 128, which is 12 away against 20.
    if (const std::optional<double> rate = numberValue(p.value(QStringLiteral("bitRate")))) {
        // The encoder may give no list of bit rates, or an empty one; its own bit rate then stays.
        if (const std::optional<QVariantList> offered = encoder->availableBitRates(); offered && !offered->isEmpty()) {
            if (const std::optional<QVariant> nearest = OVLArray::closestNumberToNumber(*offered, *rate))
                encoder->setBitRate(nearest->toUInt());
        }
    }
    // When no closest number is found, the encoder keeps the value it has.
    if (const std::optional<double> bits = numberValue(p.value(QStringLiteral("mBitsPerChannel")))) {
        const QVariantList offered = encoder->availableBitsPerChannel();
        if (const std::optional<QVariant> nearest = OVLArray::closestNumberToNumber(offered, *bits))
            encoder->setBitsPerChannel(nearest->toUInt());
    }
    if (const std::optional<double> rate = numberValue(p.value(QStringLiteral("mSampleRate")))) {
        const QVariantList offered = encoder->availableSampleRates();
        if (const std::optional<QVariant> nearest = OVLArray::closestNumberToNumber(offered, *rate))
            encoder->setSampleRate(nearest->toDouble());
    }
    // The key's presence decides, not whether its value can be read: an unreadable value becomes
    // code 0 and sets 2 channels.
    if (p.contains(QStringLiteral("mChannelsPerFrame"))) {
        const std::optional<uint32_t> code = codeValue(p.value(QStringLiteral("mChannelsPerFrame")));
        encoder->setNumberChannels(channelCountForCode(code.value_or(0)));
    }
    // Read back from the encoder rather than copied from the request, so the descriptor holds the
    // matched values. This replaces the defaults it was made with.
    descriptor->mFormatSettings = {{QStringLiteral("fileType"), encoder->fileType()},
                                   {QStringLiteral("encoderSettings"), encoder->settings()}};
    return descriptor;
}

QVariant QVScriptFormatDescriptor::valueForKey(const QString &key) const
{
    if (key == QLatin1String("fileType"))
        return mFormatSettings.value(QStringLiteral("fileType"));
    // The file type sits at the top level of the settings; all other keys are looked up in the
    // nested encoder settings.
    const QVariant v = mFormatSettings.value(QStringLiteral("encoderSettings")).toMap().value(key);
    // Settings hold a count while scripts see a code, so a stored 1 goes out as the number for
    // "Mono".
    if (key == QLatin1String("mChannelsPerFrame"))
        return channelCodeForCount(v.toUInt());
    return v;
}

void QVScriptFormatDescriptor::setValueForKey(const QVariant &value, const QString &key)
{
    // A new type replaces the encoder settings with those of a fresh encoder, so earlier changes
    // to rate or channels are lost; scripts should set the type first. An unreadable type, or one
    // without an encoder, changes nothing.
    if (key == QLatin1String("fileType")) {
        const std::optional<uint32_t> type = codeValue(value);
        const std::shared_ptr<OVLAudioConverter> encoder = type ? OVLAudioConverter::initWithFileType(*type) : nullptr;
        if (!encoder)
            return;
        mFormatSettings.insert(QStringLiteral("fileType"), *type);
        mFormatSettings.insert(QStringLiteral("encoderSettings"), encoder->settings());
        return;
    }
    // The encoder isn't kept between calls but made again from the stored type. Without one the
    // change is dropped silently.
    const std::optional<uint32_t> type = codeValue(mFormatSettings.value(QStringLiteral("fileType")));
    const std::shared_ptr<OVLAudioConverter> encoder = type ? OVLAudioConverter::initWithFileType(*type) : nullptr;
    if (!encoder)
        return;
    QVariantMap settings = mFormatSettings.value(QStringLiteral("encoderSettings")).toMap();
    QVariant v = value;
    // The reverse of valueForKey: "Jstr" is stored as 3, and an unreadable value as 2.
    if (key == QLatin1String("mChannelsPerFrame"))
        v = channelCountForCode(codeValue(value).value_or(0));
    if (v.isValid() && !key.isEmpty())
        settings.insert(key, v);
    // The whole map goes into the encoder and is read back, so what is stored is the encoder's
    // result and not simply the value given.
    encoder->setSettings(settings);
    mFormatSettings.insert(QStringLiteral("encoderSettings"), encoder->settings());
}

// ---- source descriptor

std::unique_ptr<QVScriptSourceDescriptor> QVScriptSourceDescriptor::initWithSourceInfo(const QVariant &info)
{
    // A plain string is taken as a bundle identifier and makes an application source; a device has
    // to come as a map with its UID.
    if (info.typeId() == QMetaType::QString)
        return std::make_unique<QVScriptSourceDescriptor>(
            QVariantMap{{QStringLiteral("InputType"), QStringLiteral("KEXT")}, {QStringLiteral("BundleID"), info.toString()}});
    const QVariantMap m = info.toMap();
    if (info.typeId() != QMetaType::QVariantMap || !m.contains(QStringLiteral("AudioDeviceUID")))
        return nullptr;
    QVariantMap source{{QStringLiteral("InputType"), QStringLiteral("Device")},
                       {QStringLiteral("AudioDeviceUID"), m.value(QStringLiteral("AudioDeviceUID"))}};
    // Copied only when present, because getName goes by the key's presence to decide whether to
    // look for a source's name.
    if (m.contains(QStringLiteral("AudioDeviceSourceID")))
        source.insert(QStringLiteral("AudioDeviceSourceID"), m.value(QStringLiteral("AudioDeviceSourceID")));
    return std::make_unique<QVScriptSourceDescriptor>(source);
}

QVScriptSourceDescriptor::QVScriptSourceDescriptor(const QVariantMap &sourceDictionary)
    : mUniqueID(newUniqueID()), mSourceDict(sourceDictionary)
{
    // Looked up once, in the body, because getName reads mSourceDict and that has to be set first.
    mName = getName();
}

uint32_t QVScriptSourceDescriptor::inputType() const
{
    // Anything other than "KEXT" counts as a device, even a dictionary without an input type.
    return mSourceDict.value(QStringLiteral("InputType")).toString() == QLatin1String("KEXT") ? plat::fourcc("Sapp")
                                                                                              : plat::fourcc("Sdev");
}

// Returns an empty string whenever the source can't be resolved now, such as an application that
// isn't found or a device that isn't in the current list.
QString QVScriptSourceDescriptor::getName() const
{
    const QString type = mSourceDict.value(QStringLiteral("InputType")).toString();
    if (type == QLatin1String("KEXT")) {
        const QString id = mSourceDict.value(QStringLiteral("BundleID")).toString();
        // This identifier stands for no single application, so it gets a fixed label before the
        // search for an application's path.
        if (id == QLatin1String("AllAudio"))
            return plat::localizedString(QStringLiteral("Mac Audio"), QStringLiteral("Localizable"));
        const QString app = QVUtils::appPathForBundleID(id);
        return app.isEmpty() ? QString() : QVUtils::displayNameForAppPath(app);
    }
    if (type != QLatin1String("Device") || !mSourceDict.contains(QStringLiteral("AudioDeviceUID")))
        return {};
    const QString uid = mSourceDict.value(QStringLiteral("AudioDeviceUID")).toString();
    // Answered before the devices are read, so this label doesn't depend on what is connected.
    if (uid == QLatin1String(QV_DEFAULT_DEVICE_UID))
        return plat::localizedString(QStringLiteral("Default Device"), QStringLiteral("Localizable"));
    const QVInputDeviceSnapshot devices = QVUtils::readInputDevices();
    for (const QVInputDeviceSnapshot::Device &d : devices.devices) {
        if (d.uid != uid)
            continue;
        QString name = d.name;
        // A device without a name ends the search here, even if the chosen source on it has one.
        if (name.isEmpty())
            return {};
        if (mSourceDict.contains(QStringLiteral("AudioDeviceSourceID"))) {
            const uint32_t wanted = mSourceDict.value(QStringLiteral("AudioDeviceSourceID")).toUInt();
            // Identifiers and names are parallel lists, and the bound on both keeps the index
            // valid if their lengths differ. An identifier that isn't found leaves the device's
            // own name; if it occurs twice, the last one wins.
            for (size_t i = 0; i < d.sourceIDs.size() && i < size_t(d.sourceNames.size()); ++i) {
                if (d.sourceIDs[i] == wanted)
                    name = d.sourceNames[qsizetype(i)];
            }
        }
        return name;
    }
    return {};
}

// ---- bus objects

class QVScriptingModel;

// One format descriptor as bus properties. Apart from the name and identifier, values pass through
// valueForKey and setValueForKey, so a written value can read back differently, and a refused one
// leaves the old value without an error to the client. Codes cross the bus as four-character text
// such as "Mono".
class FormatDescriptorObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "FormatDescriptor")
    Q_PROPERTY(QString uniqueID READ uniqueID)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString fileType READ fileType WRITE setFileType)
    Q_PROPERTY(int bitRate READ bitRate WRITE setBitRate)
    Q_PROPERTY(double mSampleRate READ sampleRate WRITE setSampleRate)
    Q_PROPERTY(QString mChannelsPerFrame READ channels WRITE setChannels)
    Q_PROPERTY(int mBitsPerChannel READ bitsPerChannel WRITE setBitsPerChannel)
public:
    explicit FormatDescriptorObject(std::unique_ptr<QVScriptFormatDescriptor> d) : mDescriptor(std::move(d)) {}
    QVScriptFormatDescriptor &descriptor() { return *mDescriptor; }
    QString uniqueID() const { return mDescriptor->uniqueID(); }
    QString name() const { return mDescriptor->name(); }
    void setName(const QString &n) { mDescriptor->setName(n); }
    QString fileType() const { return plat::fourccString(mDescriptor->valueForKey(QStringLiteral("fileType")).toUInt()); }
    void setFileType(const QString &t) { mDescriptor->setValueForKey(t, QStringLiteral("fileType")); }
    int bitRate() const { return mDescriptor->valueForKey(QStringLiteral("bitRate")).toInt(); }
    void setBitRate(int v) { mDescriptor->setValueForKey(v, QStringLiteral("bitRate")); }
    double sampleRate() const { return mDescriptor->valueForKey(QStringLiteral("mSampleRate")).toDouble(); }
    void setSampleRate(double v) { mDescriptor->setValueForKey(v, QStringLiteral("mSampleRate")); }
    QString channels() const { return plat::fourccString(mDescriptor->valueForKey(QStringLiteral("mChannelsPerFrame")).toUInt()); }
    void setChannels(const QString &code) { mDescriptor->setValueForKey(code, QStringLiteral("mChannelsPerFrame")); }
    int bitsPerChannel() const { return mDescriptor->valueForKey(QStringLiteral("mBitsPerChannel")).toInt(); }
    void setBitsPerChannel(int v) { mDescriptor->setValueForKey(v, QStringLiteral("mBitsPerChannel")); }

private:
    std::unique_ptr<QVScriptFormatDescriptor> mDescriptor;
};

// Read-only on the bus. The descriptor stays reachable from C++ because
// RecorderObject::setInputSources needs its dictionary when a client hands the object's path back.
class InputSourceObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "InputSource")
    Q_PROPERTY(QString name READ name)
    Q_PROPERTY(QString inputType READ inputType)
public:
    explicit InputSourceObject(std::unique_ptr<QVScriptSourceDescriptor> d) : mDescriptor(std::move(d)) {}
    QVScriptSourceDescriptor &descriptor() { return *mDescriptor; }
    QString name() const { return mDescriptor->name(); }
    QString inputType() const { return plat::fourccString(mDescriptor->inputType()); }

private:
    std::unique_ptr<QVScriptSourceDescriptor> mDescriptor;
};

// Holds no recorder of its own: calls ask the host for the main one, which may be null or another
// one the next time. Calls that don't fit the recorder's state are ignored without an error, so
// clients should read currentState to learn the outcome.
class RecorderObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "Recorder")
    Q_PROPERTY(QDBusObjectPath formatDescription READ formatDescription WRITE setFormatDescription)
    Q_PROPERTY(QList<QDBusObjectPath> inputSources READ inputSources WRITE setInputSources)
    Q_PROPERTY(QStringList recordedURLs READ recordedURLs)
    Q_PROPERTY(QString currentState READ currentState)
public:
    explicit RecorderObject(QVScriptingModel *model);
    QDBusObjectPath formatDescription();
    void setFormatDescription(const QDBusObjectPath &path);
    QList<QDBusObjectPath> inputSources();
    void setInputSources(const QList<QDBusObjectPath> &paths);
    QStringList recordedURLs();
    QString currentState();
public slots:
    // Two overloads, because D-Bus tells calls apart by their argument types: a client may call
    // Start with or without a map.
    void Start();
    void Start(const QVariantMap &arguments);
    void Pause();
    void Resume();
    void Stop();
    void Split();
    QDBusObjectPath InputSourceWithName(const QString &name);
signals:
    // A recording stopped by itself (a full disk, a failing writer), with the status why.
    void Failed(int status);

private:
    // Not owned; the model has this object as a member and so outlives it.
    QVScriptingModel *mModel;
    // Its callback captures this, so the observation must end together with the object.
    plat::ObserverGuard mFinishedObserver;
};

// Keeps no state beyond the model pointer. Made descriptors and listings live in the model, since
// the recorder's setters have to find the same objects by path.
class ApplicationObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "Application")
    Q_PROPERTY(QList<QDBusObjectPath> formatDescriptors READ formatDescriptors)
    Q_PROPERTY(QList<QDBusObjectPath> formatPresets READ formatPresets)
    Q_PROPERTY(QList<QDBusObjectPath> inputSources READ inputSources)
    Q_PROPERTY(QList<QDBusObjectPath> recorders READ recorders)
    Q_PROPERTY(QDBusObjectPath mainRecorder READ mainRecorder)
public:
    explicit ApplicationObject(QVScriptingModel *model) : mModel(model) {}
    QList<QDBusObjectPath> formatDescriptors();
    QList<QDBusObjectPath> formatPresets();
    QList<QDBusObjectPath> inputSources();
    QList<QDBusObjectPath> recorders();
    QDBusObjectPath mainRecorder();
public slots:
    void Quit();
    QDBusObjectPath CreateFormatDescriptor(const QVariantMap &properties);
    QDBusObjectPath FormatPresetWithName(const QString &name);
    QDBusObjectPath InputSourceWithName(const QString &name);
    QDBusObjectPath FormatDescriptorWithUniqueID(const QString &uniqueID);

private:
    QVScriptingModel *mModel;
};

class QVScriptingModel {
public:
    // The host is borrowed, not owned, and is used until the model is destroyed.
    QVScriptingModel(QDBusConnection bus, QVScriptingHost *host) : mBus(std::move(bus)), mHost(host) {}
    ~QVScriptingModel()
    {
        // The destructor's body runs before the members are destroyed, so the paths leave the bus
        // while their objects still exist.
        for (const QString &path : mRegistered)
            mBus.unregisterObject(path);
    }
    bool registerRoot()
    {
        if (!put(QVScripting::kRootPath, &mApplication))
            return false;
        // If this second registration fails, the root is already on the bus; destroying the model
        // takes it off again.
        return put(recorderPath(), &mRecorder);
    }
    static QString recorderPath() { return QVScripting::kRootPath + QStringLiteral("/Recorders/0"); }

    // Registration fails when the path is already in use. Only successful paths are remembered, so
    // that the destructor removes just what this model put there. The bus doesn't take ownership
    // of the object.
    bool put(const QString &path, QObject *object)
    {
        if (!mBus.registerObject(path, object, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                                   QDBusConnection::ExportAllSignals))
            return false;
        mRegistered << path;
        return true;
    }
    // Frees a path for reuse; put would be refused while the old object still holds it.
    void take(const QString &path)
    {
        mBus.unregisterObject(path);
        mRegistered.removeAll(path);
    }

    // A list of objects made afresh under a folder path: the previous listing goes.
    template <typename Object>
    QList<QDBusObjectPath> relist(std::vector<std::unique_ptr<Object>> &store, const QString &folder,
                                  std::vector<std::unique_ptr<Object>> fresh)
    {
        // Uses the old count, before the store is replaced: going from five objects to three would
        // otherwise leave paths 3 and 4 behind.
        for (size_t i = 0; i < store.size(); ++i)
            take(folder + u'/' + QString::number(i));
        // Destroys the previous objects, so a pointer got from descriptorAt or sourceAt must not
        // be kept across a listing.
        store = std::move(fresh);
        QList<QDBusObjectPath> paths;
        for (size_t i = 0; i < store.size(); ++i) {
            const QString path = folder + u'/' + QString::number(i);
            put(path, store[i].get());
            paths << QDBusObjectPath(path);
        }
        return paths;
    }

    QList<QDBusObjectPath> listPresets()
    {
        std::vector<std::unique_ptr<FormatDescriptorObject>> fresh;
        for (const QVariant &v : mHost->formatPresets()) {
            const QVariantMap preset = v.toMap();
            // The descriptor holds its own copy of the settings. Changes a client makes to a
            // listed preset stay in that object and are gone at the next listing.
            auto d = std::make_unique<QVScriptFormatDescriptor>(preset.value(QStringLiteral("QVPresetSettings")).toMap());
            d->setName(preset.value(QStringLiteral("QVPresetName")).toString());
            fresh.push_back(std::make_unique<FormatDescriptorObject>(std::move(d)));
        }
        return relist(mPresets, QVScripting::kRootPath + QStringLiteral("/FormatPresets"), std::move(fresh));
    }
    QList<QDBusObjectPath> listSources()
    {
        std::vector<std::unique_ptr<InputSourceObject>> fresh;
        for (const QVariant &v : mHost->sources()) {
            // Entries that make no descriptor are skipped, so an index in the path needn't match
            // the index in the host's list.
            if (auto d = QVScriptSourceDescriptor::initWithSourceInfo(v))
                fresh.push_back(std::make_unique<InputSourceObject>(std::move(d)));
        }
        return relist(mSources, QVScripting::kRootPath + QStringLiteral("/InputSources"), std::move(fresh));
    }
    QList<QDBusObjectPath> listRecorderSources()
    {
        std::vector<std::unique_ptr<InputSourceObject>> fresh;
        const std::shared_ptr<QVSessionRecorder> r = mHost->mainRecorder();
        // Without a recorder or session the list is empty, and relist still takes the earlier
        // paths down.
        if (r && r->session()) {
            // The session's sources are already full dictionaries, so they are wrapped directly.
            // initWithSourceInfo would refuse an application's dictionary, as it has no
            // AudioDeviceUID.
            for (const QVariant &v : r->session()->sources())
                fresh.push_back(std::make_unique<InputSourceObject>(std::make_unique<QVScriptSourceDescriptor>(v.toMap())));
        }
        return relist(mRecorderSources, recorderPath() + QStringLiteral("/InputSources"), std::move(fresh));
    }

    // The descriptor object at a path this model serves; null otherwise.
    FormatDescriptorObject *descriptorAt(const QString &path)
    {
        // The map is keyed by the plain identifier while the path holds the escaped one, so the
        // paths are compared one by one.
        for (auto &[id, d] : mDescriptors)
            if (descriptorPath(*d) == path)
                return d.get();
        const QString presets = QVScripting::kRootPath + QStringLiteral("/FormatPresets/");
        // Matches against the latest listing only; before the first one there are no presets to
        // find.
        for (size_t i = 0; i < mPresets.size(); ++i)
            if (path == presets + QString::number(i))
                return mPresets[i].get();
        // This object exists once formatDescription has been read; until then its path names
        // nothing.
        if (mFormatDescription && path == recorderPath() + QStringLiteral("/FormatDescription"))
            return mFormatDescription.get();
        return nullptr;
    }
    InputSourceObject *sourceAt(const QString &path)
    {
        // Both lists are searched, so a client can give the recorder sources from the
        // application's list as well as those it already has.
        for (auto *store : {&mSources, &mRecorderSources}) {
            const QString folder = (store == &mSources ? QVScripting::kRootPath + QStringLiteral("/InputSources/")
                                                       : recorderPath() + QStringLiteral("/InputSources/"));
            for (size_t i = 0; i < store->size(); ++i)
                if (path == folder + QString::number(i))
                    return (*store)[i].get();
        }
        return nullptr;
    }
    static QString descriptorPath(FormatDescriptorObject &d)
    {
        return QVScripting::kRootPath + QStringLiteral("/FormatDescriptors/") + escapedID(d.uniqueID());
    }

    QDBusConnection mBus;
    QVScriptingHost *mHost;
    // These two are built before the containers below, so their constructors may store the model
    // pointer but must not reach into those members.
    ApplicationObject mApplication{this};
    RecorderObject mRecorder{this};
    // The paths now on the bus, including the root and the recorder.
    QStringList mRegistered;
    std::map<QString, std::unique_ptr<FormatDescriptorObject>> mDescriptors; // by unique identifier
    std::deque<QString> mDescriptorOrder;                                    // oldest first
    std::vector<std::unique_ptr<FormatDescriptorObject>> mPresets;
    std::vector<std::unique_ptr<InputSourceObject>> mSources;
    std::vector<std::unique_ptr<InputSourceObject>> mRecorderSources;
    std::unique_ptr<FormatDescriptorObject> mFormatDescription;
};

// ---- application

QList<QDBusObjectPath> ApplicationObject::formatDescriptors()
{
    QList<QDBusObjectPath> paths;
    // The order is that of the identifiers, not of creation. Nothing is registered here, as
    // CreateFormatDescriptor has already done it.
    for (auto &[id, d] : mModel->mDescriptors)
        paths << QDBusObjectPath(QVScriptingModel::descriptorPath(*d));
    return paths;
}

QList<QDBusObjectPath> ApplicationObject::formatPresets() { return mModel->listPresets(); }
QList<QDBusObjectPath> ApplicationObject::inputSources() { return mModel->listSources(); }

QList<QDBusObjectPath> ApplicationObject::recorders()
{
    const QDBusObjectPath main = mainRecorder();
    // The path that stands for no object must not appear in a list, so it becomes an empty one.
    return main.path() == kAbsent ? QList<QDBusObjectPath>{} : QList<QDBusObjectPath>{main};
}

QDBusObjectPath ApplicationObject::mainRecorder()
{
    // The recorder object stays registered even while the host has no recorder; only this answer
    // tells the client whether one is there.
    return QDBusObjectPath(mModel->mHost->mainRecorder() ? QVScriptingModel::recorderPath() : kAbsent);
}

// Because this is the context object, the queued call is dropped if the object is destroyed before
// it runs. The host pointer is copied, so the call doesn't go through the model.
void ApplicationObject::Quit()
{
    // After the reply has gone out.
    QMetaObject::invokeMethod(this, [host = mModel->mHost] { host->quit(); }, Qt::QueuedConnection);
}

QDBusObjectPath ApplicationObject::CreateFormatDescriptor(const QVariantMap &properties)
{
    std::unique_ptr<QVScriptFormatDescriptor> d = QVScriptFormatDescriptor::initAndValidateWithSettings(properties);
    if (!d)
        return QDBusObjectPath(kAbsent);
    auto object = std::make_unique<FormatDescriptorObject>(std::move(d));
    const QString path = QVScriptingModel::descriptorPath(*object);
    // A failed registration ends here, before the map or the order list is touched, so both only
    // gain descriptors that are on the bus.
    if (!mModel->put(path, object.get()))
        return QDBusObjectPath(kAbsent);
    // Copied now because the move in the next statement leaves object empty.
    const QString id = object->uniqueID();
    mModel->mDescriptors.emplace(id, std::move(object));
    mModel->mDescriptorOrder.push_back(id);
    // Clients can't delete descriptors, so the oldest make room. With a limit of 2 and A and B
    // stored, adding C removes A; the new one is at the back and goes last.
    while (mModel->mDescriptorOrder.size() > QVScripting::kMaxMadeFormatDescriptors) {
        const auto oldest = mModel->mDescriptors.find(mModel->mDescriptorOrder.front());
        mModel->mDescriptorOrder.pop_front();
        if (oldest == mModel->mDescriptors.end())
            continue;
        // The path is worked out from the object, so this has to come before the erase.
        mModel->take(QVScriptingModel::descriptorPath(*oldest->second));
        mModel->mDescriptors.erase(oldest);
    }
    return QDBusObjectPath(path);
}

QDBusObjectPath ApplicationObject::FormatPresetWithName(const QString &name)
{
    // Lists the presets anew, which replaces the objects of any earlier listing. Paths and
    // mPresets come from the same store, so one index serves both, and the first match wins.
    const QList<QDBusObjectPath> paths = mModel->listPresets();
    for (qsizetype i = 0; i < paths.size(); ++i)
        if (mModel->mPresets[size_t(i)]->name() == name)
            return paths[i];
    return QDBusObjectPath(kAbsent);
}

QDBusObjectPath ApplicationObject::InputSourceWithName(const QString &name)
{
    const QList<QDBusObjectPath> paths = mModel->listSources();
    // Searches from the end, so the last of several equal names wins: with "A", "B", "A" a search
    // for "A" gives index 2.
    for (qsizetype i = paths.size() - 1; i >= 0; --i)
        if (mModel->mSources[size_t(i)]->name() == name)
            return paths[i];
    return QDBusObjectPath(kAbsent);
}

QDBusObjectPath ApplicationObject::FormatDescriptorWithUniqueID(const QString &uniqueID)
{
    // Expects the plain identifier with its hyphens, not the escaped form seen in the path.
    // Presets and the recorder's own description aren't in this map and so aren't found.
    const auto it = mModel->mDescriptors.find(uniqueID);
    return QDBusObjectPath(it == mModel->mDescriptors.end() ? kAbsent : QVScriptingModel::descriptorPath(*it->second));
}

// ---- recorder

QDBusObjectPath RecorderObject::formatDescription()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    if (!r)
        return QDBusObjectPath(kAbsent);
    const QString path = QVScriptingModel::recorderPath() + QStringLiteral("/FormatDescription");
    // The path is the same at each read, so the old object has to leave the bus before the new one
    // can be put there.
    if (mModel->mFormatDescription)
        mModel->take(path);
    // A snapshot of the recorder's settings. Changing its properties doesn't reach the recorder
    // until the path is written back to formatDescription, and another read before that discards
    // the changes.
    mModel->mFormatDescription = std::make_unique<FormatDescriptorObject>(std::make_unique<QVScriptFormatDescriptor>(r->settings()));
    mModel->put(path, mModel->mFormatDescription.get());
    return QDBusObjectPath(path);
}

void RecorderObject::setFormatDescription(const QDBusObjectPath &path)
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    FormatDescriptorObject *d = mModel->descriptorAt(path.path());
    // New settings are taken only in the idle state; an unknown path or a missing recorder also
    // leaves everything as it is.
    if (!r || !d || r->currentState() != kOVLRecorderStateIdle)
        return;
    r->setSettings(d->descriptor().formatSettings());
}

QList<QDBusObjectPath> RecorderObject::inputSources() { return mModel->listRecorderSources(); }

void RecorderObject::setInputSources(const QList<QDBusObjectPath> &paths)
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    if (!r || !r->session() || r->currentState() != kOVLRecorderStateIdle)
        return;
    QVariantList sources;
    for (const QDBusObjectPath &p : paths) {
        InputSourceObject *s = mModel->sourceAt(p.path());
        if (!s)
            return; // a path that names no source changes nothing
        sources << s->descriptor().sourceDictionary();
    }
    // Set in one go after all paths were found, so the session doesn't end up with part of a list.
    // An empty list of paths gets here too and sets no sources.
    r->session()->setSources(sources);
}

QStringList RecorderObject::recordedURLs()
{
    QStringList urls;
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    if (!r)
        return urls;
    for (const QVariant &v : r->recordedFiles()) {
        const QVariantMap entry = v.toMap();
        // The "cached" file is preferred and "original" is the fallback. Entries with neither, or
        // with an empty path, are left out, so there can be fewer URLs than recorded entries.
        OVLFileRef::Ptr file = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("cached"));
        if (!file)
            file = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("original"));
        if (file && !file->path().isEmpty())
            urls << QUrl::fromLocalFile(file->path()).toString();
    }
    return urls;
}

RecorderObject::RecorderObject(QVScriptingModel *model) : mModel(model)
{
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // No sender is named, because the host's main recorder can change after this object is made;
    // the callback compares the sender with the current one instead.
    mFinishedObserver = plat::ObserverGuard(
        center, center.addObserver(kOVLAudioRecorderFinishedNotification, nullptr, [this](const plat::Notification &n) {
            const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
            // The cast makes the comparison use the address of the OVLAudioRecorder part. A status
            // of 0 is no failure and sends no signal.
            if (r && n.object == static_cast<const OVLAudioRecorder *>(r.get()) && r->failureStatus() != 0)
                emit Failed(int(r->failureStatus()));
        }));
}

QString RecorderObject::currentState()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    // The state goes out as four-character text; an empty string means that there is no recorder.
    return r ? plat::fourccString(r->currentState()) : QString();
}

void RecorderObject::Start()
{
    // An empty map has no recordPath, so the recorder's recording path isn't changed.
    Start(QVariantMap());
}

void RecorderObject::Start(const QVariantMap &arguments)
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    // A second Start during a recording is ignored, and its arguments with it.
    if (!r || r->isRecording())
        return;
    if (arguments.contains(QStringLiteral("recordPath"))) {
        const QVariant given = arguments.value(QStringLiteral("recordPath"));
        // A value that isn't a string becomes an empty path, which the check below refuses. That
        // check comes before the first change to the recorder, so a refused call leaves it
        // untouched.
        const QString path = given.typeId() == QMetaType::QString ? QVUtils::expandTilde(given.toString()) : QString();
        // Only an existing folder named by an absolute path: anything else records nowhere.
        const QFileInfo folder(path);
        if (path.isEmpty() || !QDir::isAbsolutePath(path) || !folder.isDir())
            return;
        // The recorder takes a file path without extension: the session's next name in the folder.
        QString name = r->session() ? QVSessionAppExtensions::fileName(*r->session()) : QString();
        // Cuts only the last extension: "Take 1.5.mp3" becomes "Take 1.5". A name that is just
        // ".mp3" ends up empty and falls back to "Untitled".
        const qsizetype dot = name.lastIndexOf(u'.');
        if (dot >= 0)
            name.truncate(dot);
        // A slash would be read as a folder below the chosen one, so "A/B" becomes "A-B".
        name.replace(u'/', u'-');
        if (name.isEmpty())
            name = QStringLiteral("Untitled");
        r->setTempRecordingPath(folder.absoluteFilePath() + u'/' + name);
    }
    r->setScripted(true);
    // Null dates replace any start and end set earlier; this has to happen before startRecording.
    r->setStartDate(QDateTime());
    r->setEndDate(QDateTime());
    r->startRecording();
}

void RecorderObject::Pause()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    if (r && r->isRecording())
        r->pause();
}

void RecorderObject::Resume()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    // Both states are required, so Resume does nothing for a recording that isn't paused.
    if (r && r->isRecording() && r->isPaused())
        r->resume();
}

void RecorderObject::Stop()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    // Goes by isRunning, while Pause, Resume and Split go by isRecording; the recorder reports the
    // two separately, so they aren't interchangeable here.
    if (r && r->isRunning())
        r->stop();
}

void RecorderObject::Split()
{
    const std::shared_ptr<QVSessionRecorder> r = mModel->mHost->mainRecorder();
    if (r && r->isRecording())
        r->split();
}

QDBusObjectPath RecorderObject::InputSourceWithName(const QString &name)
{
    // Lists the recorder's sources anew, which also replaces the objects behind earlier paths. As
    // in the application's search, the last of several equal names wins.
    const QList<QDBusObjectPath> paths = mModel->listRecorderSources();
    for (qsizetype i = paths.size() - 1; i >= 0; --i)
        if (mModel->mRecorderSources[size_t(i)]->name() == name)
            return paths[i];
    return QDBusObjectPath(kAbsent);
}

// Defined here because the model's class is complete only in this source; code holding a
// QVScriptingModelPtr can then destroy it without seeing the class.
void QVScriptingModelDeleter::operator()(QVScriptingModel *model) const
{
    delete model;
}

QVScriptingModelPtr QVScripting::registerObjects(QDBusConnection bus, QVScriptingHost *host)
{
    QVScriptingModelPtr model(new QVScriptingModel(std::move(bus), host));
    // Returning null destroys the model, whose destructor removes whatever was already registered,
    // so a failure leaves no paths behind.
    if (!model->registerRoot())
        return nullptr;
    return model;
}

#include "QVScripting.moc"
