#include "OVLAudioDevice.h"

#include "AudioUtil.h"

#include <QVariantMap>

namespace {
const double kPreferredRates[] = {44100, 48000, 96000, 88200, 64000, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};

QList<std::shared_ptr<OVLAudioDevice>> devicesFrom(OSStatus (*copy)(QStringList *, QStringList *,
                                                                    uint32_t *))
{
    QList<std::shared_ptr<OVLAudioDevice>> result;
    QStringList names, uids;
    uint32_t count = 0;
    if (copy(&names, &uids, &count) != 0 || uint32_t(names.size()) != count ||
        uint32_t(uids.size()) != count)
        return result;
    for (const QString &uid : uids)
        if (auto d = OVLAudioDevice::audioDeviceWithDeviceUID(uid))
            result.append(d);
    return result;
}
} // namespace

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
    const bool input = isInput();
    std::vector<uint32_t> ids;
    if (plat::deviceDataSources(mDeviceID, input, ids) != 0)
        return result;
    QStringList names;
    for (uint32_t id : ids) {
        QString name;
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
    QString path;
    if (plat::deviceIconPath(mDeviceID, path) == 0 && !path.isEmpty())
        return path;
    switch (transportType()) {
    case kAudioDeviceTransportTypeBuiltIn:
        return QStringLiteral("kIOAudioDeviceTransportTypeBuiltIn");
    case kAudioDeviceTransportTypePCI:
        return QStringLiteral("kIOAudioDeviceTransportTypePCI");
    case kAudioDeviceTransportTypeUSB:
        return QStringLiteral("kIOAudioDeviceTransportTypeUSB");
    case kAudioDeviceTransportTypeFireWire:
        return QStringLiteral("kIOAudioDeviceTransportTypeFireWire");
    case kAudioDeviceTransportTypeNetwork:
        return QStringLiteral("kIOAudioDeviceTransportTypeNetwork");
    case kAudioDeviceTransportTypeWireless:
        return QStringLiteral("kIOAudioDeviceTransportTypeWireless");
    case kAudioDeviceTransportTypeVirtual:
        return QStringLiteral("kIOAudioDeviceTransportTypeVirtual");
    case kAudioDeviceTransportTypeOther:
        return QStringLiteral("kIOAudioDeviceTransportTypeOther");
    default:
        return QString();
    }
}

std::optional<QList<double>> OVLAudioDevice::availableSampleRates() const
{
    std::vector<plat::SampleRateRange> ranges;
    if (plat::deviceAvailableSampleRates(mDeviceID, ranges) != 0)
        return std::nullopt;
    QList<double> rates;
    for (const auto &r : ranges)
        rates.append(PreferredDeviceSampleRate(r));
    return rates;
}
