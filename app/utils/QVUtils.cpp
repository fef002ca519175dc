/*
 * Forwards process and application queries to the platform layer's process table and keeps no
 * state of its own.
 */
#include "QVUtils.h"

QString QVUtils::temporaryItemsPath() { return plat::temporaryItemsPath(); }

std::optional<QVariantList> QVUtils::pidsFromAppIDs(const QVariantList &identifiers)
{
    return plat::pidsFromAppIDs(identifiers);
}

QVariantList QVUtils::allLaunchedApplications() { return plat::launchedApplications(); }

QVariantList QVUtils::allProcesses()
{
    QVariantList list;
    // The dictionary form matches the process list that getChildrenPIDs takes.
    for (int pid : plat::processNumbers())
        list.append(QVariantMap{{kQVAppProcessIdentifier, pid}});
    return list;
}

int QVUtils::getParentPIDForPID(int pid) { return plat::parentProcessNumber(pid); }

QVariantList QVUtils::getChildrenPIDs(int pid, const QVariantList &processes)
{
    return plat::descendantProcesses(pid, processes);
}

// Lists all processes on every call; for several lookups, pass one list to the other overload.
QVariantList QVUtils::getChildrenPIDs(int pid) { return getChildrenPIDs(pid, allProcesses()); }

QString QVUtils::desktopIDForPID(int pid)
{
    // An empty dictionary gives an empty string here.
    return plat::applicationInfoForProcess(pid).value(kQVAppBundleIdentifier).toString();
}

QVariantMap QVUtils::applicationInfoForPID(int pid) { return plat::applicationInfoForProcess(pid); }
