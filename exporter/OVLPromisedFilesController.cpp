/*
 * Funnels four notifications into one deletion check. A cancelled panel supplies its own list of
 * local paths, while the three end-of-export notifications supply the exporter's. The set of
 * registered folders decides whether anything is deleted, so addDirectory must have run before the
 * notification arrives.
 */
#include "OVLPromisedFilesController.h"

#include "OVLExporter.h"

#include <QDir>
#include <QFileInfo>

OVLPromisedFilesController &OVLPromisedFilesController::sharedController()
{
    // The object is never deleted, so its destructor does not run at exit.
    static OVLPromisedFilesController *controller = new OVLPromisedFilesController;
    return *controller;
}

OVLPromisedFilesController::OVLPromisedFilesController()
{
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    mPanelObserver = plat::ObserverGuard(center, center.addObserver(OVLExportPanelFinishedNotification, nullptr,
        [this](const plat::Notification &n) { exportPanelClosed(n); }));
    auto finished = [this](const plat::Notification &n) { exportFinished(n); };
    mFinishedObserver = plat::ObserverGuard(center, center.addObserver(OVLExportFinishedNotification, nullptr, finished));
    mFailedObserver = plat::ObserverGuard(center, center.addObserver(OVLExportFailedNotification, nullptr, finished));
    mAbortedObserver = plat::ObserverGuard(center, center.addObserver(OVLExportAbortedNotification, nullptr, finished));
}

OVLPromisedFilesController::~OVLPromisedFilesController() = default;

void OVLPromisedFilesController::addDirectory(const QString &folder)
{
    // Cleaning turns "/tmp/x/" into "/tmp/x", the form in which _deleteFilesIfPromised looks up
    // the parent of "/tmp/x/a.txt".
    mDirectories.insert(QDir::cleanPath(folder));
}

void OVLPromisedFilesController::exportPanelClosed(const plat::Notification &notification)
{
    // Without a cancel the files stay, as the export still has to read them; its end notification
    // leads to the check instead.
    if (!notification.userInfo.value(QStringLiteral("userCanceled")).toBool())
        return;
    QStringList paths;
    for (const QVariant &p : notification.userInfo.value(QStringLiteral("localFiles")).toList())
        paths.append(p.toString());
    _deleteFilesIfPromised(paths);
}

void OVLPromisedFilesController::exportFinished(const plat::Notification &notification)
{
    // Every poster of the end notifications is an exporter, kept alive until delivery.
    if (!notification.object)
        return;
    const auto *exporter = static_cast<const OVLExporter *>(notification.object);
    _deleteFilesIfPromised(exporter->localFilePaths());
}

void OVLPromisedFilesController::_deleteFilesIfPromised(const QStringList &paths)
{
    // Spellings of one path collapse here: "/t/a" and "/t//a" count once. No path, or two
    // different ones, leaves the folder alone.
    QSet<QString> unique;
    for (const QString &p : paths)
        unique.insert(QDir::cleanPath(p));
    if (unique.size() != 1)
        return;
    const QString folder = QFileInfo(*unique.begin()).path();
    // remove both tests and forgets the registration, so a second notification for the same folder
    // does nothing.
    if (!mDirectories.remove(folder))
        return;
    QDir(folder).removeRecursively();
}
