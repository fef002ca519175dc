#pragma once
// Removes the temporary folders into which dragged promised files were written, once the export
// panel that took them is cancelled or their export ends. Only a folder registered here, and only
// when the export's files are one single path inside it, is removed. Main thread.
#include "NotificationCenter.h"

#include <QSet>
#include <QString>
#include <QStringList>

inline const QString OVLExportPanelFinishedNotification = QStringLiteral("OVLExportPanelFinishedNotification");

class OVLPromisedFilesController {
public:
    static OVLPromisedFilesController &sharedController();

    void addDirectory(const QString &folder);
    bool isRegistered(const QString &folder) const { return mDirectories.contains(folder); }
    // The panel's notification carries "userCanceled" and the panel's local paths under "localFiles".
    void exportPanelClosed(const plat::Notification &notification);
    void exportFinished(const plat::Notification &notification);
    void _deleteFilesIfPromised(const QStringList &paths);

    OVLPromisedFilesController();
    ~OVLPromisedFilesController();

private:
    QSet<QString> mDirectories;
    plat::ObserverGuard mPanelObserver, mFinishedObserver, mFailedObserver, mAbortedObserver;
};
