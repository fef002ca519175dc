#pragma once
// The recorder window's filing of finished recordings through the save-as sheet: OK puts each
// recorded file (and its cache) into the chosen group under the name given, replacing a track of
// that name, with the recording's meta; Cancel moves the files to the trash. Owned by the
// window, which forwards here; the sheet's end is handled by the window. Main thread only.
#include "QVSessionRecorder.h"

#include <QVariantMap>

#include <memory>

class OVLLibrary;
class QVController;

class QVControllerLibraryFiling {
public:
    explicit QVControllerLibraryFiling(QVController &window) : d(window) {}
    QVControllerLibraryFiling(const QVControllerLibraryFiling &) = delete;
    QVControllerLibraryFiling &operator=(const QVControllerLibraryFiling &) = delete;

    // The sheet over the window for a finished recorder.
    void beginSheet(const std::shared_ptr<QVSessionRecorder> &finished);
    void sheetDidEnd(int returnCode, const std::shared_ptr<QVSessionRecorder> &recorder);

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

    QVController &d;
};
