#pragma once
// The sheets and panels on the library window, one at a time: the question sheet, the progress
// sheet around writing and reading packaged tracks, the share command's save panel and the alert
// when a share fails. Later requests, the library import's among them, wait their turn. Owned by
// the window's controller, which passes its signals on.
//
// Main thread only. Bundles are written and read on threads of their own; results come back to
// the main thread.
#include "OVLFileRef.h"

#include "Error.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class OVLLibraryModel;
class QDialog;
class QFileDialog;
class QLabel;
class QMainWindow;
class QMessageBox;
class QWidget;

inline const QString kQVPackagedTrackTypeName = QStringLiteral("Quavix Studio Packaged Track");

class QVLibrarySheets : public QObject {
    Q_OBJECT
public:
    // What the sheets ask of the window's controller. Not owned.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The window the sheets come on; null: they come up as windows of their own.
        virtual QWidget *sheetWindow() const = 0;
        // The library window, which the question sheet comes on.
        virtual QMainWindow *libraryWindow() const = 0;
        virtual std::shared_ptr<OVLLibraryModel> library() const = 0;
        // Whether a library import holds the window.
        virtual bool isImportingLibrary() const = 0;
    };

    // alive: the controller's life; what the bundle threads answer after it ended is dropped.
    QVLibrarySheets(Owner &owner, std::weak_ptr<int> alive, QObject *parent);
    ~QVLibrarySheets() override;

    // The window the sheets come on (null: none).
    QWidget *window() const;

    // ---- the question sheet on the library window
    // The first button is the default, the last the escape; didEnd gets the pressed button's
    // index. Nothing while a sheet shows.
    void showSheetOnWindow(const QString &message, const QString &informative, const QStringList &buttons,
                           std::function<void(int button)> didEnd);
    QMessageBox *sheet() const { return mSheet; }
    // Another sheet shown in its place (the caller lets the one before go first).
    void setSheet(QMessageBox *sheet) { mSheet = sheet; }

    // ---- one at a time
    void runWhenFree(std::function<void()> work);
    // Runs the next waiting request unless a sheet, the panel or a library import holds the window.
    void runNextWaiting();

    // ---- packaged tracks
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

    // The widgets while they show.
    QDialog *importSheet() const { return mImportWindow; }
    QFileDialog *sharePanel() const { return mSharePanel; }
    QMessageBox *alert() const { return mAlert; }

    // The text shown for a failed share: "Unexpected error: " and the code.
    static QString unexpectedErrorText(int64_t code);
    // The alert with that text, in place of the one before.
    void showError(const plat::Error &error);

signals:
    void importingChanged(bool importing);
    void importingMessageChanged(const QString &message);
    // After an import, with the new track's entry.
    void trackImported(const QVariantMap &track);
    // A share ended; null error on success (also for a track that had nothing to share).
    void shareEnded(const OVLFileRef::Ptr &bundle, const plat::Error &error);

private:
    bool isBusy() const;
    void showSharePanel(const OVLFileRef::Ptr &file);
    void showSheet(const QString &prefix, const QString &path);
    void endSheet();
    void runPendingExport();

    Owner &mOwner;
    std::weak_ptr<int> mAlive;
    QPointer<QMessageBox> mSheet;
    QPointer<QDialog> mImportWindow;
    QLabel *mImportLabel = nullptr;
    bool mImporting = false;
    QString mImportingMessage;
    QString mExportRecordingPath;
    OVLFileRef::Ptr mExportBaseFile;
    QPointer<QFileDialog> mSharePanel;
    QPointer<QMessageBox> mAlert;
    QList<std::function<void()>> mWaiting;
};
