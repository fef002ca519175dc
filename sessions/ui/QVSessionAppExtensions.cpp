/*
 * Gives the session what depends on sound devices, encoders and images. install() hands one shared
 * instance to QVSession; the static helpers take a session and need no instance. Device sources
 * are resolved through findDevice(), so the default-device name is treated alike for gain support
 * and for naming. File names, format words and the status icon are computed afresh from the
 * session's settings and its first source, and nothing is cached here.
 */
#include "QVSessionAppExtensions.h"

#include "AudioUtil.h"
#include "Clock.h"
#include "Defaults.h"
#include "LocalizedString.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLFileNameFormatter.h"
#include "OVLLameConverter.h"
#include "QVIdentity.h"
#include "QVImages.h"
#include "QVUtils.h"

#include <QIcon>
#include <QPainter>
#include <QSet>

namespace {

const QString kInputType = QStringLiteral("InputType");
const QString kKEXT = QStringLiteral("KEXT");
const QString kDevice = QStringLiteral("Device");
const QString kBundleID = QStringLiteral("BundleID");
const QString kAllAudio = QStringLiteral("AllAudio");
const QString kAudioDeviceUID = QStringLiteral("AudioDeviceUID");
const QString kAudioDeviceSourceID = QStringLiteral("AudioDeviceSourceID");
const QString kAudioDeviceName = QStringLiteral("AudioDeviceName");
const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);
const QString kOptions = QStringLiteral("Options");
const QString kPID = QStringLiteral("PID");
const QString kFileType = QStringLiteral("fileType");
const QString kEncoderSettings = QStringLiteral("encoderSettings");
constexpr int kIconSize = 48;

// The device a source names; "Default Device" is the current default input.
bool findDevice(const QString &uid, AudioDeviceID *device)
{
    *device = 0;
    // The device was preset to 0, so a lookup that reports success without naming a device still
    // counts as not found.
    if (uid == kDefaultDevice)
        return AudioUtilDefaultInputDevice(device) == 0 && *device != 0;
    return !uid.isEmpty() && AudioUtilDeviceForUID(uid, device) == 0 && *device != 0;
}

QString deviceName(const QString &uid)
{
    AudioDeviceID device = 0;
    QString name;
    // A device that cannot be found and one that cannot be named both give an empty string, which
    // callers take as having no name to show or store.
    if (!findDevice(uid, &device) || AudioUtilDeviceName(device, &name) != 0)
        return {};
    return name;
}

uint32_t fileTypeOf(const QVSession &session)
{
    // Record settings without a file type give 0 here, because an invalid QVariant converts to 0.
    return session.recordSettings().value(kFileType).toUInt();
}

QImage applicationIcon(const QString &identifier)
{
    const auto app = QVUtils::applicationForID(identifier);
    if (!app || app->icon.isEmpty())
        return {};
    // An absolute path is loaded as an image file; any other text is looked up as an icon name in
    // the current theme.
    const QIcon icon = app->icon.startsWith(QLatin1Char('/')) ? QIcon(app->icon) : QIcon::fromTheme(app->icon);
    // Qt may return a pixmap smaller than the size asked for, but statusIconImage() scales
    // whatever it gets to the full square.
    return icon.isNull() ? QImage() : icon.pixmap(kIconSize, kIconSize).toImage();
}

} // namespace

void QVSessionAppExtensions::install()
{
    QVSession::setExtensions(std::make_shared<QVSessionAppExtensions>());
}

bool QVSessionAppExtensions::supportsGain(const QVSession &session) const
{
    bool supports = false;
    for (const QVariant &v : session.sourceDevices()) {
        const QVariantMap source = v.toMap();
        if (!source.contains(kAudioDeviceUID))
            continue;
        AudioDeviceID device = 0;
        if (!findDevice(source.value(kAudioDeviceUID).toString(), &device))
            return supports;
        // Overwritten for each device, not accumulated: a device with volume followed by one
        // without gives false, while one with volume followed by a missing one returns true
        // through the exit above.
        supports = AudioUtilDeviceHasVolume(device);
    }
    return supports;
}

QVariantMap QVSessionAppExtensions::defaultRecordSettings()
{
    // Zeroed first, so that fields the encoder does not fill in reach the dictionary as 0 and not
    // as stack contents.
    AudioStreamBasicDescription description{};
    OVLLameConverter::defaultOutputDescription(&description, kOVLFileTypeMP3);
    QVariantMap encoder = OVLAudioConverter::dictionaryWithASBD(description);
    // Quality and bit rate join the stream description in one dictionary, stored under the encoder
    // settings key that encoderDescription() reads back.
    encoder.insert(QStringLiteral("quality"), uint(OVLLameConverter::defaultQuality()));
    encoder.insert(QStringLiteral("bitRate"), uint(OVLLameConverter::defaultBitrate()));
    return {{kFileType, uint(kOVLFileTypeMP3)}, {kEncoderSettings, encoder}};
}

void QVSessionAppExtensions::initRecordSettings(QVSession &session) const
{
    session.setRecordSettings(defaultRecordSettings());
}

QString QVSessionAppExtensions::fileFormatName(const QVSession &session) const
{
    return OVLAudioFileWriter::formatNameForFileType(fileTypeOf(session));
}

bool QVSessionAppExtensions::isProcessorValid(const QVSession &, const QString &path) const
{
    // Trimmed for the check only; a path of nothing but blanks counts as empty and is therefore
    // valid.
    const QString p = path.trimmed();
    if (p.isEmpty())
        return true;
    if (!QVUtils::defaultAppIDForFile(p).isEmpty())
        return true;
    return OVLFileRef::fileRefWithPath(p) != nullptr;
}

QString QVSessionAppExtensions::encoderDescription(const QVSession &session)
{
    const QString name = OVLAudioFileWriter::formatNameForFileType(fileTypeOf(session));
    if (name.isEmpty())
        return QLatin1String("");
    return name + QLatin1Char(' ') +
           OVLAudioConverter::descriptionWithEncoderSettings(session.recordSettings().value(kEncoderSettings).toMap());
}

QString QVSessionAppExtensions::fileName(const QVSession &session)
{
    QString name;
    if (session.includeAppName()) {
        // Only the first source names the file. A session without sources yields an empty map,
        // whose empty type matches neither branch, so no name is added.
        const QVariantMap first = session.sources().value(0).toMap();
        const QString type = first.value(kInputType).toString();
        if (type == kKEXT) {
            const QVariant id = first.value(kBundleID);
            // Tested before the string case, because the all-audio marker is itself a string and
            // would otherwise be looked up as an application. The process number is used only when
            // the ID is not a string.
            if (id.toString() == kAllAudio)
                name += plat::localizedString(QStringLiteral("Mac Audio"));
            else if (id.metaType().id() == QMetaType::QString)
                name += QVUtils::displayNameForAppPath(QVUtils::appPathForBundleID(id.toString()));
            else if (first.contains(kPID))
                name += QVUtils::applicationNameForPID(first.value(kPID).toInt());
        } else if (type == kDevice && first.contains(kAudioDeviceUID)) {
            name += deviceName(first.value(kAudioDeviceUID).toString());
        }
    }
    // Joined without a separator: "Player" and the prefix "_talk" give "Player_talk".
    if (session.includePrefix() && !session.prefix().isEmpty())
        name += session.prefix();
    const QString suffix = session.fileSuffixType();
    QString pattern;
    if (suffix == QLatin1String("DATE"))
        pattern = QStringLiteral("yyyy-MM-dd");
    else if (suffix == QLatin1String("TIME"))
        pattern = QStringLiteral("HH.mm.ss");
    else if (suffix == QLatin1String("DATE AND TIME"))
        pattern = QStringLiteral("yyyy-MM-dd_HH.mm.ss");
    // On 20 March 2009 the name "Talk" with the DATE suffix becomes "Talk_2009-03-20"; without a
    // name the underscore is left out too. Other suffix types, INCREMENT among them, leave the
    // pattern empty and add nothing.
    if (!pattern.isEmpty()) {
        if (!name.isEmpty())
            name += QLatin1Char('_');
        name += plat::Clock::now().toLocalTime().toString(pattern);
    }
    // The dot is added even when nothing came before it; fileNameSample() recognises an unnamed
    // recording by that leading dot.
    return name + QLatin1Char('.') + OVLAudioFileWriter::pathExtensionForFileType(fileTypeOf(session));
}

QString QVSessionAppExtensions::fileNameSample(const QVSession &session)
{
    QString sample = fileName(session);
    // With no name, ".mp3" becomes "2.mp3", whatever the suffix type.
    if (sample.startsWith(QLatin1Char('.'))) {
        sample.prepend(QLatin1Char('2'));
    } else if (session.fileSuffixType() == QLatin1String("INCREMENT")) {
        // Splitting at the last dot keeps earlier dots in the name: "Player_recording.mp3" becomes
        // "Player_recording 2.mp3". fileName() puts in at least one dot, so the position is never
        // -1.
        const int dot = sample.lastIndexOf(QLatin1Char('.'));
        const QString extension = sample.mid(dot + 1);
        sample = sample.left(dot) + QStringLiteral(" 2");
        if (!extension.isEmpty())
            sample += QLatin1Char('.') + extension;
    }
    return OVLFileNameFormatter().stringObjectForValue(sample);
}

QImage QVSessionAppExtensions::statusIconImage(const QVSession &session)
{
    QImage icon(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is blended onto it.
    icon.fill(Qt::transparent);
    const QVariantMap first = session.sources().value(0).toMap();
    const QString type = first.value(kInputType).toString();
    QImage base;
    // All audio and sources given by process number have no icon of their own and fall through to
    // the general picture below, as does an application whose icon cannot be loaded.
    if (type == kKEXT && first.value(kBundleID).toString() != kAllAudio &&
        first.value(kBundleID).metaType().id() == QMetaType::QString)
        base = applicationIcon(first.value(kBundleID).toString());
    else if (type == kDevice)
        base = QVImages::imageNamed(QStringLiteral("mic_indicator_large"));
    if (base.isNull())
        base = QVImages::imageNamed(QStringLiteral("playthrough_on"));

    QPainter p(&icon);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!base.isNull())
        p.drawImage(QRectF(0, 0, kIconSize, kIconSize), base);
    // Badge geometry is given with the origin at the bottom left: flip it into the image.
    if (session.status() == QVSession::Waiting) {
        // Drawn at its own size in the bottom left corner: a badge 16 high starts at y = 32.
        const QImage badge = QVImages::imageNamed(QStringLiteral("status_timed"));
        if (!badge.isNull())
            p.drawImage(QPointF(0, kIconSize - badge.height()), badge);
    } else if (session.status() == QVSession::Recording) {
        const QImage badge = QVImages::imageNamed(QStringLiteral("onair_iconbadge"));
        // Larger than the icon on purpose of the geometry: side is 55.2, x about -4.2 and y -13.8,
        // so the top lies at 48 - 41.4 = 6.6 and what passes the edges is cut off.
        const double side = kIconSize * 1.15;
        const double x = -side / 13, y = -side / 4;
        if (!badge.isNull())
            p.drawImage(QRectF(x, kIconSize - (y + side), side, side), badge);
    }
    // Painting ends before the image is handed out, so it is not returned with a painter still
    // active on it.
    p.end();
    return icon;
}

void QVSessionAppExtensions::updateStatusIcon(QVSession &session) const
{
    session.setStatusIcon(QVariant(statusIconImage(session)));
}

void QVSessionAppExtensions::addInputDevice(QVSession &session, const QString &uid, uint32_t sourceID,
                                            const std::optional<QVariantMap> &options)
{
    QVariantList sources = session.sources();
    // A full session is left as it is, and the caller is not told.
    if (sources.size() >= QVSession::kMaxSources)
        return;
    QVariantMap source{{kInputType, kDevice}};
    // The default device is stored without a name, since which device it means can change later.
    if (!uid.isNull() && uid != kDefaultDevice) {
        const QString name = deviceName(uid);
        if (!name.isEmpty())
            source.insert(kAudioDeviceName, name);
    }
    // Only a null UID turns into the default device; an empty but non-null one is stored
    // unchanged, and findDevice() will not resolve it.
    source.insert(kAudioDeviceUID, uid.isNull() ? kDefaultDevice : uid);
    source.insert(kAudioDeviceSourceID, uint(sourceID));
    if (options)
        source.insert(kOptions, *options);
    // The list is a local copy, so the session changes only through setSources().
    sources.append(source);
    session.setSources(sources);
}

bool QVSessionAppExtensions::allSourceAppsRunning(const QVSession &session)
{
    const QVariantList apps = session.sourceApps();
    if (apps.isEmpty())
        return true;
    QSet<QString> running;
    for (const QVariant &v : QVUtils::allLaunchedApplications()) {
        const QVariantMap app = v.toMap();
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        running.insert(id.isEmpty() ? app.value(kQVAppPath).toString() : id);
    }
    // The type is tested first because a process number such as 42 would convert to the text "42"
    // and be compared as if it were an ID.
    for (const QVariant &app : apps)
        if (app.metaType().id() != QMetaType::QString || app.toString() == kAllAudio ||
            !running.contains(app.toString()))
            return false;
    return true;
}

QVSession::Ptr QVSessionAppExtensions::defaultSession()
{
    const QByteArray data = plat::Defaults::standard(kQVApplicationDefaultsDomain).dataValue(kQVDefaultSessionKey);
    // Missing data and an archive that does not read both end in a new session, so callers need no
    // null check for either case.
    if (!data.isEmpty())
        if (auto session = QVSession::sessionWithData(data))
            return session;
    return QVSession::create();
}

void QVSessionAppExtensions::setDefaultSession(const QVSession &session)
{
    auto &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    defaults.setValue(kQVDefaultSessionKey, session.data());
    defaults.synchronize();
}
