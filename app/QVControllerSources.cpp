/*
 * Matches stored audio sources against the devices and processes present now. A source is a
 * dictionary whose keys tell its kind: a bundle identifier, a process number, or a device's
 * identifier and name. validate strikes absent sources from a session it is given, while
 * withUserSources rebuilds a copy from the list kept in the defaults. named joins that list with
 * the sources of both live sessions; concerns and watchNamedProcesses search the result to decide
 * whether a process matters. The watch reflects the sources at the time of the call, so
 * watchNamedProcesses has to run again after they change.
 */
#include "QVControllerSources.h"

#include "Defaults.h"
#include "OVLAudioInput.h"
#include "QVCarbonProcessNotifier.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionSourceKeys.h"
#include "QVUtils.h"

#include <QSet>

#include <algorithm>
#include <optional>

using namespace QVSessionSourceKeys;

namespace {

const QString kAudioDeviceName = QStringLiteral("AudioDeviceName");
const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);
const QString kUserSelectedSources = QStringLiteral("UserSelectedSources");

plat::Defaults &defaults() { return plat::Defaults::standard(kQVApplicationDefaultsDomain); }

// Each source's bundle identifier, device identifier and name, read once per pass.
struct DeviceList {
    // False when the device list could not be read, which is different from a machine with no
    // devices.
    bool ok = false;
    QStringList names;
    QStringList uids;
};

DeviceList currentInputDevices()
{
    const QVInputDeviceSnapshot snap = QVUtils::readInputDevices();
    DeviceList list;
    list.ok = snap.listStatus == 0;
    for (const auto &d : snap.devices) {
        list.names << d.name;
        list.uids << d.uid;
    }
    return list;
}

// The process notifier's snapshot, as of the look that announced the launch or end being
// handled: reading the whole process table again for every one costs a busy machine a core.
QVariantList runningApplications()
{
    // Without a notifier the process table is read directly.
    QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier();
    return notifier ? notifier->runningApplications() : QVUtils::allLaunchedApplications();
}

QVariantList userSources() { return QVControllerSources::dictionariesOf(defaults().value(kUserSelectedSources)); }

} // namespace

// A null session comes straight back. Sources that stay are passed on as they are, with their old
// identifiers and options.
QVSession::Ptr QVControllerSources::validate(const QVSession::Ptr &session)
{
    if (!session)
        return session;
    const bool kext = OVLAudioInput::kextAvailable();
    // The running applications are read only for a session that names one.
    std::optional<QSet<QString>> applications;
    // The tests run from cheap to costly: no capture service refuses every bundle, "AllAudio"
    // needs no process, and only then is the process list read, once for the whole pass.
    const auto allowed = [&](const QString &bundle) {
        if (!kext)
            return false;
        if (bundle == kAllAudio)
            return true;
        if (!applications) {
            applications.emplace();
            // Where single applications cannot be recorded the set stays empty, so every bundle
            // other than "AllAudio" is refused.
            if (OVLAudioInput::appRecAvailable()) {
                for (const QVariant &v : runningApplications()) {
                    const QVariantMap app = v.toMap();
                    // Both forms go in, so a source may name its application by identifier or by
                    // path.
                    applications->insert(app.value(kQVAppBundleIdentifier).toString());
                    applications->insert(app.value(kQVAppPath).toString());
                }
            }
        }
        return applications->contains(bundle);
    };
    const DeviceList devices = currentInputDevices();
    // A failed read says nothing about which devices exist. Pruning against the empty list would
    // throw out named devices that may well be present.
    if (!devices.ok)
        return session;

    const QVariantList sources = session->sources();
    QVariantList kept;
    for (const QVariant &v : sources) {
        const QVariantMap source = v.toMap();
        if (source.contains(kBundleID)) {
            if (allowed(source.value(kBundleID).toString()))
                kept << v;
            continue;
        }
        if (!source.contains(kAudioDeviceName) && !source.contains(kAudioDeviceUID)) {
            kept << v; // a process source
            continue;
        }
        // One match is enough: the default device, a known identifier, or a known name. A source
        // with identifier "A1" and name "Mic" stays when "Mic" is now listed as "B7"; its stored
        // identifier is not updated here.
        const QString uid = source.value(kAudioDeviceUID).toString();
        if (uid == kDefaultDevice || (!uid.isEmpty() && devices.uids.contains(uid))
            || devices.names.contains(source.value(kAudioDeviceName).toString()))
            kept << v;
    }
    if (!kept.isEmpty()) {
        // The session is written to only if something was dropped.
        if (kept != sources)
            session->setSources(kept);
    } else {
        session->clearSources();
        // Without the capture service "AllAudio" cannot be recorded: every recording would fail.
        if (kext)
            session->addKEXTSource(kAllAudio);
        else
            QVSessionAppExtensions::addInputDevice(*session, kDefaultDevice, 0);
    }
    return session;
}

QVSession::Ptr QVControllerSources::withUserSources(const QVSession &session)
{
    const QVSession::Ptr copy = session.copy();
    copy->clearSources();
    std::optional<QSet<QString>> running;
    // Reads the running applications at most once, at the first source that needs them.
    const auto isRunning = [&running](const QString &id) {
        if (!running) {
            running.emplace();
            if (OVLAudioInput::appRecAvailable())
                for (const QVariant &v : runningApplications())
                    running->insert(v.toMap().value(kQVAppBundleIdentifier).toString());
        }
        return running->contains(id);
    };
    const QVInputDeviceSnapshot snap = QVUtils::readInputDevices();
    // Null tells the caller that nothing was decided, as opposed to a copy that has no sources
    // because none are present.
    if (snap.listStatus != 0)
        return nullptr;

    for (const QVariant &v : userSources()) {
        const QVariantMap source = v.toMap();
        // A missing number reads as 0.
        const uint32_t sourceID = source.value(kAudioDeviceSourceID).toUInt();
        // The process number is tested first, so a source that has both keys is added by its
        // number, without a check that the process still runs.
        if (source.contains(kPID)) {
            copy->addKEXTSourcePID(source.value(kPID));
        } else if (source.contains(kBundleID)) {
            const QString id = source.value(kBundleID).toString();
            if (id == kAllAudio || isRunning(id))
                copy->addKEXTSource(id);
        } else if (source.value(kAudioDeviceUID).toString() == kDefaultDevice) {
            QVSessionAppExtensions::addInputDevice(*copy, kDefaultDevice, sourceID);
        } else {
            const QString uid = source.value(kAudioDeviceUID).toString();
            const QString name = source.value(kAudioDeviceName).toString();
            // An empty identifier must not match, or a source stored without one could take a
            // device that reports none.
            auto byUID = std::find_if(snap.devices.begin(), snap.devices.end(),
                                      [&](const auto &d) { return !uid.isEmpty() && d.uid == uid; });
            if (byUID != snap.devices.end()) {
                // Stored options go along only if they are really a dictionary; otherwise the
                // device is added with none given.
                const QVariant options = source.value(kOptions);
                QVSessionAppExtensions::addInputDevice(
                    *copy, uid, sourceID,
                    options.metaType().id() == QMetaType::QVariantMap ? std::optional(options.toMap()) : std::nullopt);
                continue;
            }
            // For a source stored as "A1" / "Mic" while "Mic" is now "B7", the device is added as
            // "B7". A source that matches neither way is left out of the copy, but stays in the
            // stored list.
            auto byName = std::find_if(snap.devices.begin(), snap.devices.end(),
                                       [&](const auto &d) { return !name.isEmpty() && d.name == name; });
            // The device came back under a new identifier: its old options may not fit it.
            if (byName != snap.devices.end())
                QVSessionAppExtensions::addInputDevice(*copy, byName->uid, sourceID);
        }
    }
    return copy;
}

// Replaces the whole stored list; nothing is merged with earlier recordings.
void QVControllerSources::rememberUserSources(const QVariantList &sources)
{
    defaults().setValue(kUserSelectedSources, sources);
}

QVariantList QVControllerSources::dictionariesOf(const QVariant &value)
{
    QVariantList out;
    // The defaults can hold a value of another type, so the types are compared exactly instead of
    // letting QVariant convert.
    if (value.metaType().id() != QMetaType::QVariantList)
        return out;
    for (const QVariant &v : value.toList())
        if (v.metaType().id() == QMetaType::QVariantMap)
            out << v;
    return out;
}

// A source found in several places appears several times, which does no harm to callers that only
// search the list.
QVariantList QVControllerSources::named() const
{
    QVariantList named = userSources();
    if (const QVSession::Ptr session = mOwner.editedSession())
        named += session->sources();
    if (const QVSession::Ptr session = mOwner.recorderSession())
        named += session->sources();
    return named;
}

bool QVControllerSources::concerns(const QVariantMap &process) const
{
    // An application of a desktop entry is listed by the pop-ups; any other process only when a
    // source names it, by its path or its number.
    const QString id = process.value(kQVAppBundleIdentifier).toString();
    if (id.isEmpty())
        return false;
    // Identifier "org.example.App" with path "/usr/bin/app" differs, so it counts at once. When
    // both are "/usr/bin/app", the process has to be found among the named sources below.
    if (id != process.value(kQVAppPath).toString())
        return true;
    const QVariant pid = process.value(kQVAppProcessIdentifier);
    for (const QVariant &v : named()) {
        const QVariantMap source = v.toMap();
        // The key must be present before the numbers are compared, because a missing one would
        // read as 0.
        if (source.value(kBundleID).toString() == id || (source.contains(kPID) && source.value(kPID).toInt() == pid.toInt()))
            return true;
    }
    return false;
}

void QVControllerSources::watchNamedProcesses()
{
    // Devices and all applications' audio need no looks at the processes: a source that goes
    // with its application does.
    const QVariantList named = this->named();
    // True for a process number or a bundle other than "AllAudio". Device sources have neither, so
    // they do not start a watch.
    const bool names = std::any_of(named.begin(), named.end(), [](const QVariant &v) {
        const QVariantMap source = v.toMap();
        const QString bundle = source.value(kBundleID).toString();
        return source.contains(kPID) || (!bundle.isEmpty() && bundle != kAllAudio);
    });
    if (!names)
        mProcessWatch.reset();
    else if (!mProcessWatch)
        if (QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier())
            mProcessWatch = notifier->watch();
}
