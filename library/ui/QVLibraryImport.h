#pragma once
// The library window's incoming files: what is dropped on the track list (audio files, packaged
// tracks, library packages) and whole library packages imported on a worker thread behind the
// progress sheet. Owned by the window's controller; the import waits its turn among the window's
// sheets.
//
// Main thread only but for the import's walk, which reaches the window only through the main
// thread.
#include "OVLFileRef.h"

#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <thread>

class QVExportProgressController;
class QVLibrary;

class QVLibraryImport {
public:
    // alive: the window controller's life; what the walk reports after it ended is dropped.
    QVLibraryImport(QVLibrary &window, std::weak_ptr<int> alive) : d(window), mAlive(std::move(alive)) {}
    ~QVLibraryImport() { stop(); }
    QVLibraryImport(const QVLibraryImport &) = delete;
    QVLibraryImport &operator=(const QVLibraryImport &) = delete;

    // Files dropped on the track list: packages go to their imports, other files into the
    // selected group.
    void handleDroppedFiles(const QStringList &paths);
    // Imports a dropped library package on a worker thread behind the progress sheet: its groups
    // merge by name with the library's top-level groups, each track family keeps one base name.
    void beginLibraryImportWithLibrary(const QString &packagePath);
    bool isImportingLibrary() const { return mIsImporting; }
    QVExportProgressController *progress() const { return mImportProgress; }
    // Cancels the walk after the family being added and waits for its thread.
    void stop();

private:
    void libraryImportThread(const OVLFileRef::Ptr &package);
    void importChildren(const QList<OVLFileRef::Ptr> &children, const QVariantMap &group);
    void setLibraryImportMessage(const QString &message);
    void libraryImportDidEnd();

    QVLibrary &d;
    std::weak_ptr<int> mAlive;
    bool mIsImporting = false;
    QPointer<QVExportProgressController> mImportProgress;
    std::thread mImportThread;
    std::atomic<bool> mImportCancelled{false};
};
