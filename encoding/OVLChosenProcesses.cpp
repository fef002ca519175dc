/*
 * Remembers, for each recorder source that names one application by process ID, that process's
 * start time and name, and later reports the first that is gone. note() replaces the list when
 * sources are given; ended() asks the system again and compares start times, so a number handed to
 * a newer process also counts as ended.
 */
#include "OVLChosenProcesses.h"

#include "LocalizedString.h"
#include "OVLAudioRecorder.h"
#include "OVLAudioRecorderRules.h"
#include "ProcessTable.h"

#include <climits>

void OVLChosenProcesses::note(const QVariantList &sources)
{
    QList<Process> noted;
    for (const QVariant &v : sources) {
        const QVariantMap source = v.toMap();
        if (source.value(QStringLiteral("InputType")).toString() != QLatin1String("KEXT"))
            continue;
        const QVariantList applications = OVLRecorderApplicationList(source);
        if (applications.size() != 1 || applications.first().typeId() == QMetaType::QString)
            continue;
        Process p;
        p.pid = applications.first().toLongLong();
        // What was known of the same process before it ended is kept.
        for (const Process &before : std::as_const(mProcesses))
            if (before.pid == p.pid && before.started)
                p = before;
        // A number outside the int range or without a running process keeps started at 0 and an
        // empty name.
        if (!p.started && p.pid > 0 && p.pid <= INT_MAX) {
            p.started = plat::processStartTime(int(p.pid));
            p.name = plat::applicationNameForProcess(int(p.pid));
        }
        noted.append(p);
    }
    mProcesses = noted;
}

std::optional<plat::Error> OVLChosenProcesses::ended() const
{
    for (const Process &p : mProcesses) {
        const uint64_t now = p.pid > 0 && p.pid <= INT_MAX ? plat::processStartTime(int(p.pid)) : 0;
        // Noted with start time 500 and now 900, the number was reused and counts as ended; an
        // entry without a noted start passes if its number is in use now.
        if (now != 0 && (p.started == 0 || now == p.started))
            continue;
        const QString text =
            p.name.isEmpty()
                ? plat::localizedString(QStringLiteral("The application with process ID %1 is no longer running. "
                                                       "Nothing was recorded."))
                      .arg(p.pid)
                : plat::localizedString(QStringLiteral("“%1” (process ID %2) is no longer running. "
                                                       "Nothing was recorded."))
                      .arg(p.name)
                      .arg(p.pid);
        return plat::Error{plat::kStatusErrorDomain, kOVLRecorderProcessEndedErr,
                           {{plat::kLocalizedDescriptionKey, text}}};
    }
    return std::nullopt;
}
