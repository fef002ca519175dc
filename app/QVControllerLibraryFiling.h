#pragma once
// The recorder window's filing of finished recordings through the save-as sheet: OK puts each
// recorded file (and its cache) into the chosen group under the name given, replacing a track of
// that name, with the recording's meta; Cancel moves the files to the trash. Owned by the
// window, which forwards here. Main thread only.
#include "QVSessionRecorder.h"

#include <QRect>
#include <QVariantMap>

#include <functional>
#include <memory>

class OVLLibrary;
class QVLibraryWindow;
class QVLibrarySaveAsPanel;
class QWidget;

class QVControllerLibraryFiling {
public:
    // What the filing needs of the window: the window the sheet opens over, where a sheet
    // goes on it, and the library window (either window may be null).
    struct Owner {
        std::function<QWidget *()> window;
        std::function<QRect(const QRect &proposed)> positionSheet;
        std::function<QVLibraryWindow *()> library;
    };

    explicit QVControllerLibraryFiling(Owner owner) : mOwner(std::move(owner)) {}
    QVControllerLibraryFiling(const QVControllerLibraryFiling &) = delete;
    QVControllerLibraryFiling &operator=(const QVControllerLibraryFiling &) = delete;

    // The sheet over the window for a finished recorder.
    void beginSheet(const std::shared_ptr<QVSessionRecorder> &finished);
    void sheetDidEnd(int returnCode, const std::shared_ptr<QVSessionRecorder> &recorder);
    // Made with the first sheet; a child of the window.
    QVLibrarySaveAsPanel *panel() const { return mPanel; }

private:
    void fileRecordings(OVLLibrary &library, QVSessionRecorder &recorder, const QVariantList &files);
    // The original and its cache in the group as one track; the track's entry.
    QVariantMap addFiles(OVLLibrary &library, const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached,
                         QVariantMap &group);
    // Removes the group's other track that bears the name.
    void removeTrackNamed(OVLLibrary &library, const QVariantMap &group, const QString &name,
                          const OVLFileRef::Ptr &original);
    static QVariantMap metaForEntry(const QVSessionRecorder &recorder, const QVariantMap &entry);
    static void trashRecordings(const QVariantList &files);

    Owner mOwner;
    QVLibrarySaveAsPanel *mPanel = nullptr;
    std::shared_ptr<QVSessionRecorder> mSheetRecorder; // the finished recorder the sheet files
};
