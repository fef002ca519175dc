#pragma once
// The library window's controller. So far: packaged tracks (the share command's save panel,
// the progress sheet around writing and reading bundles, the alert when a share fails) and the
// files handed to the library from outside. The window is whatever widget the sheets attach to.
//
// Main thread only. Bundles are written and read on a worker thread while the sheet shows; the
// result comes back to the main thread.
#include "OVLFileRef.h"

#include "Error.h"

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>

class OVLLibraryModel;

inline const QString kQVPackagedTrackTypeName = QStringLiteral("Quavix Studio Packaged Track");

class QVLibrary : public QObject {
    Q_OBJECT
public:
    // window: the library window (may be null: the sheets then come up as windows of their own).
    // Installs itself as the library's opener of outside files.
    QVLibrary(std::shared_ptr<OVLLibraryModel> library, QWidget *window, QObject *parent = nullptr);
    ~QVLibrary() override;

    QWidget *window() const { return mWindow; }
    void setWindow(QWidget *window) { mWindow = window; }

    QString importingMessage() const { return mImportingMessage; }
    void setImportingMessage(const QString &message);
    bool isImporting() const { return mImporting; }
    void setImporting(bool importing);

    // The sheet with "Importing: " / "Exporting: " and the file's name without extension.
    void beginPackagedTrackImport(const QString &path);
    // Ends the sheet; with a file, the new track is announced (trackImported).
    void endPackagedTrackImport(const OVLFileRef::Ptr &file);
    void beginPackagedTrackExport(const QString &path);
    void endPackagedTrackExport();

    // Runs the pending share once a sheet on the window has ended.
    void windowDidEndSheet();
    // The save panel's end: with OK (1), the chosen path and the track's file become the
    // pending share.
    void shareTrackPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file);
    // The save panel for the track ({"Original", "Cached", ...}), proposing its name with the
    // extension "qvpt".
    void shareTrack(const QVariantMap &track);

    // A file handed to the library from outside: a packaged track is imported into the top
    // group (after the imports and shares before it); false for what the library does not take.
    bool openFile(const OVLFileRef::Ptr &file, const QString &typeName);

    // The widgets while they show (tests and the window's own layout find them).
    QDialog *importSheet() const { return mImportWindow; }
    QFileDialog *sharePanel() const { return mSharePanel; }
    QMessageBox *alert() const { return mAlert; }

    // The text shown for a failed share: "Unexpected error: " and the code.
    static QString unexpectedErrorText(int64_t code);

signals:
    void importingChanged(bool importing);
    void importingMessageChanged(const QString &message);
    // After an import, with the new track's entry (the window selects it).
    void trackImported(const QVariantMap &track);
    // A share ended; null error on success (also for a track that had nothing to share).
    void shareEnded(const OVLFileRef::Ptr &bundle, const plat::Error &error);

private:
    // The sheets and the panel come one at a time; later requests wait their turn.
    bool isBusy() const;
    void runWhenFree(std::function<void()> work);
    void runNextWaiting();
    void showSharePanel(const OVLFileRef::Ptr &file);
    void showSheet(const QString &prefix, const QString &path);
    void endSheet();
    void runPendingExport();
    void showError(const plat::Error &error);

    std::shared_ptr<OVLLibraryModel> mLibrary;
    QPointer<QWidget> mWindow;
    QPointer<QDialog> mImportWindow;
    QLabel *mImportLabel = nullptr;
    bool mImporting = false;
    QString mImportingMessage;
    QString mExportRecordingPath;
    OVLFileRef::Ptr mExportBaseFile;
    QPointer<QFileDialog> mSharePanel;
    QPointer<QMessageBox> mAlert;
    QList<std::function<void()>> mWaiting;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
};
