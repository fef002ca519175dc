/*
 * Turns device numbers and UIDs into OVLAudioDevice objects and answers questions about a device
 * by asking the device layer at the time of the call. Device lists are built from UIDs that are
 * looked up again one by one, so a device that no longer resolves drops out. The one thing kept
 * between calls is the process-wide set of icon names behind icon(), guarded by a mutex and keyed
 * by modification times. Device-layer errors come back as empty, null, nullopt or zero results; no
 * status code is passed on.
 */
#include "OVLAudioDevice.h"

#include "AudioUtil.h"
#include "RegularFile.h"

#include <QDir>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QVariantMap>

#include <mutex>

namespace {
constexpr qint64 kMaxThemeIndexBytes = 4 * 1024 * 1024;
// The order is the order of preference, not of size: the scan stops at the first rate that fits.
const double kPreferredRates[] = {44100, 48000, 96000, 88200, 64000, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};

QList<std::shared_ptr<OVLAudioDevice>> devicesFrom(OSStatus (*copy)(QStringList *, QStringList *,
                                                                    uint32_t *))
{
    QList<std::shared_ptr<OVLAudioDevice>> result;
    QStringList names, uids;
    uint32_t count = 0;
    // The two lists and the count must agree; a mismatch is treated like a failed call and gives
    // an empty list.
    if (copy(&names, &uids, &count) != 0 || uint32_t(names.size()) != count ||
        uint32_t(uids.size()) != count)
        return result;
    // A UID that resolves to no device is skipped, so the result can be shorter than count.
    for (const QString &uid : uids)
        if (auto d = OVLAudioDevice::audioDeviceWithDeviceUID(uid))
            result.append(d);
    return result;
}
// Names in the order the icon theme rules try them: each name, then each with its last
// dash-separated part dropped ("audio-card-pci", "audio-card", "audio"); full-colour icons before
// symbolic ones.
QStringList iconCandidates(const plat::DeviceIconHints &h)
{
    static const QHash<QString, QString> byFormFactor = {
        {"microphone", "audio-input-microphone"}, {"webcam", "camera-web"},
        {"computer", "computer"},                 {"handset", "phone"},
        {"portable", "multimedia-player"},        {"tv", "video-display"},
        {"headset", "audio-headset"},             {"headphone", "audio-headphones"},
        {"speaker", "audio-speakers"},            {"hands-free", "audio-handsfree"},
    };
    const QString side = h.isInput ? "audio-input-microphone" : "audio-card";
    QString kind = byFormFactor.value(h.formFactor);
    // An unlisted or empty form factor lands here: modems get their own icon, the rest the general
    // one for their direction.
    if (kind.isEmpty())
        kind = h.deviceClass == "modem" ? QStringLiteral("modem") : side;
    // From most to least specific. For an output with icon name "audio-card-pci", form factor
    // "headset" and bus "usb" the names become audio-card-pci, audio-card, audio,
    // audio-headset-usb, audio-headset, followed by the same five with "-symbolic".
    QStringList roots;
    if (!h.iconName.isEmpty())
        roots << h.iconName;
    if (!h.bus.isEmpty())
        roots << kind + '-' + h.bus;
    roots << kind << side;

    QStringList names;
    for (QString n : roots)
        for (;;) {
            if (!names.contains(n))
                names << n;
            const qsizetype dash = n.lastIndexOf('-');
            // Stops at a name without a dash (-1) and at one whose only dash leads it (0), so an
            // empty name is never added.
            if (dash <= 0)
                break;
            n.truncate(dash);
        }
    // The count is taken first because the loop appends to the list it reads.
    const qsizetype plain = names.size();
    for (qsizetype i = 0; i < plain; ++i)
        names << names[i] + "-symbolic";
    return names;
}

const char *const kThemes[] = {"Adwaita", "hicolor"};

// The user's own folders come before the system's, which decides whose index file describes a
// theme. A variable that is set but empty counts as unset.
QStringList iconBases()
{
    QStringList bases;
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    bases << (dataHome.isEmpty() ? QDir::homePath() + "/.local/share" : dataHome) + "/icons";
    bases << QDir::homePath() + "/.icons";
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = "/usr/local/share:/usr/share";
    for (const QString &d : dataDirs.split(':', Qt::SkipEmptyParts))
        bases << d + "/icons";
    return bases;
}

// The icon names the theme folders hold, collected by listing the folders the themes' index
// files name. Names are looked up in this set, so a name from the server never becomes a path.
QSet<QString> listThemeIconNames(const QStringList &bases)
{
    QSet<QString> names;
    for (const char *theme : kThemes) {
        QStringList dirs;
        for (const QString &base : bases) {
            // Any user may put a theme in place: only a regular file of a sensible size is read.
            const std::optional<QByteArray> index =
                plat::readRegularFile(base + '/' + theme + "/index.theme", kMaxThemeIndexBytes);
            if (!index)
                continue;
            for (const QByteArray &raw : index->split('\n')) {
                const QByteArray line = raw.trimmed();
                if (line.startsWith("Directories=")) {
                    for (const QByteArray &dir : line.mid(12).split(','))
                        if (!dir.trimmed().isEmpty())
                            dirs << QString::fromUtf8(dir.trimmed());
                    // Only the first Directories line counts, so the rest of the index is not
                    // read.
                    break;
                }
            }
            break; // the first index file found describes the theme
        }
        // The index comes from one base folder, but the theme's icons may be spread over several,
        // so its folder list is tried under each base.
        for (const QString &base : bases)
            for (const QString &dir : dirs) {
                const QDir folder(base + '/' + theme + '/' + dir);
                if (!folder.exists())
                    continue;
                const QStringList files =
                    folder.entryList({"*.png", "*.svg", "*.xpm"}, QDir::Files | QDir::Readable);
                // "audio-card.svg" is stored as "audio-card"; the same icon in several sizes or
                // formats leaves one entry.
                for (const QString &f : files)
                    names.insert(f.left(f.lastIndexOf('.')));
            }
    }
    return names;
}

// Listing a theme takes tens of milliseconds, so the names are kept until the folders in use or
// a theme's folder or index file change (installing icons touches them).
QSet<QString> themeIconNames()
{
    static std::mutex mutex;
    static QStringList cachedKey;
    static QSet<QString> cached;
    const QStringList bases = iconBases();
    // The key holds the base folders plus "path@milliseconds" for each theme folder and index file
    // that exists, so one that appears or vanishes changes the key just as an edited one does.
    QStringList key = bases;
    for (const QString &base : bases)
        for (const char *theme : kThemes)
            for (const QString &f : {base + '/' + theme, base + '/' + theme + "/index.theme"}) {
                const QFileInfo info(f);
                if (info.exists())
                    key << f + '@' + QString::number(info.lastModified().toMSecsSinceEpoch());
            }
    // Held during the listing too: a second caller waits and then finds the finished set instead
    // of listing the folders again.
    std::lock_guard lock(mutex);
    if (key != cachedKey) {
        cached = listThemeIconNames(bases);
        cachedKey = key;
    }
    return cached;
}

} // namespace

// A range of 44100 to 96000 gives 44100, one of 50000 to 90000 gives 88200, and a fixed 192000
// matches no entry and gives its own maximum, 192000.
double PreferredDeviceSampleRate(const plat::SampleRateRange &range)
{
    for (double r : kPreferredRates)
        if (r >= range.mMinimum && r <= range.mMaximum)
            return r;
    return range.mMaximum;
}

QList<std::shared_ptr<OVLAudioDevice>> OVLAudioDevice::inputAudioDevices()
{
    return devicesFrom(AudioUtilCopyInputDevices);
}

QList<std::shared_ptr<OVLAudioDevice>> OVLAudioDevice::outputAudioDevices()
{
    return devicesFrom(AudioUtilCopyOutputDevices);
}

std::shared_ptr<OVLAudioDevice> OVLAudioDevice::defaultInputDevice()
{
    AudioDeviceID d = 0;
    if (AudioUtilDefaultInputDevice(&d) != 0)
        return nullptr;
    return audioDeviceWithDeviceID(d);
}

std::shared_ptr<OVLAudioDevice> OVLAudioDevice::defaultOutputDevice()
{
    AudioDeviceID d = 0;
    if (AudioUtilDefaultOutputDevice(&d) != 0)
        return nullptr;
    return audioDeviceWithDeviceID(d);
}

// The number is not looked up, so the result is non-null even for a device that does not exist.
std::shared_ptr<OVLAudioDevice> OVLAudioDevice::audioDeviceWithDeviceID(AudioDeviceID device)
{
    return std::make_shared<OVLAudioDevice>(device);
}

std::shared_ptr<OVLAudioDevice> OVLAudioDevice::audioDeviceWithDeviceUID(const QString &uid)
{
    return initWithDeviceUID(uid);
}

std::shared_ptr<OVLAudioDevice> OVLAudioDevice::initWithDeviceUID(const QString &uid)
{
    AudioDeviceID d = 0;
    // Number 0 means no device here, even when the lookup itself reports success.
    if (uid.isNull() || AudioUtilDeviceForUID(uid, &d) != 0 || d == 0)
        return nullptr;
    return std::make_shared<OVLAudioDevice>(d);
}

bool OVLAudioDevice::isInput() const { return AudioUtilDeviceHasInput(mDeviceID); }

QString OVLAudioDevice::uid() const
{
    QString uid;
    return plat::deviceUID(mDeviceID, uid) == 0 ? uid : QString();
}

QString OVLAudioDevice::name() const
{
    QString name;
    return AudioUtilDeviceName(mDeviceID, &name) == 0 ? name : QString();
}

QVariantList OVLAudioDevice::sources() const
{
    QVariantList result;
    // A device with input is asked for its input sources, and only one without input for its
    // output sources.
    const bool input = isInput();
    std::vector<uint32_t> ids;
    if (plat::deviceDataSources(mDeviceID, input, ids) != 0)
        return result;
    QStringList names;
    for (uint32_t id : ids) {
        QString name;
        // One unreadable name discards the whole list, so a caller never gets a partial one.
        if (plat::deviceDataSourceName(mDeviceID, input, id, name) != 0)
            return {};
        names << name;
    }
    for (size_t i = 0; i < ids.size(); ++i)
        result.append(QVariantMap{{"name", names[int(i)]}, {"source", qint64(ids[i])}});
    return result;
}

uint32_t OVLAudioDevice::transportType() const
{
    uint32_t t = 0;
    return plat::deviceTransportType(mDeviceID, t) == 0 ? t : 0;
}

QString OVLAudioDevice::icon() const
{
    plat::DeviceIconHints hints;
    if (plat::deviceIconHints(mDeviceID, hints) != 0)
        return QString();
    const QSet<QString> have = themeIconNames();
    // The order of the candidates decides, not the theme: the set mixes both themes, so an early
    // name held only by hicolor wins over a later one in Adwaita.
    for (const QString &name : iconCandidates(hints))
        if (have.contains(name))
            return name;
    return QString();
}

std::optional<QList<double>> OVLAudioDevice::availableSampleRates() const
{
    std::vector<plat::SampleRateRange> ranges;
    if (plat::deviceAvailableSampleRates(mDeviceID, ranges) != 0)
        return std::nullopt;
    // One rate per range, neither sorted nor made unique: 44100 to 48000 and 44100 to 96000
    // together give 44100 twice.
    QList<double> rates;
    for (const auto &r : ranges)
        rates.append(PreferredDeviceSampleRate(r));
    return rates;
}
