#pragma once
// Opening and editing tracks from the library window: a track opens in an editor document (or
// brings its open one forward), files handed to the application from outside pass through a
// question whether to import them first (one sheet for every file given while it is up), files
// added to the library get their first settings and description from a background-loading
// editor, and a track's cache is brought up to date when its editor closes.
//
// Main thread only. The documents are reached through QVLibraryDocuments.
#include "OVLAudioEditor.h"
#include "OVLFileRef.h"
#include "QVAudioFileEditor.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class OVLLibraryModel;
class QMessageBox;
class QVCacheMaintainer;
class QVFileEditor;
class QWidget;

class QVLibraryOpener : public QObject, public QVAudioFileEditorDelegate, public OVLAudioEditorDelegate {
    Q_OBJECT
public:
    // The question's answers.
    enum { kImportAnswerYes = 1, kImportAnswerCancel = 0, kImportAnswerNo = -1 };

    // window: where the question and the alerts come up (shown first). The maintainer may be
    // null (no cache updates then).
    QVLibraryOpener(std::shared_ptr<OVLLibraryModel> library, QWidget *window, QVCacheMaintainer *cacheMaintainer,
                    QObject *parent = nullptr);
    ~QVLibraryOpener() override;

    void setWindow(QWidget *window) { mWindow = window; }
    // Called before a track opens with its original and cached file: the window's playback lets
    // go of either.
    using PlaybackReleaser = std::function<void(const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached)>;
    void setPlaybackReleaser(PlaybackReleaser releaser) { mPlaybackReleaser = std::move(releaser); }
    // The group that added files go to: the window's first selected group; the head without one.
    using GroupProvider = std::function<std::optional<QVariantMap>()>;
    void setSelectedGroupProvider(GroupProvider provider) { mSelectedGroup = std::move(provider); }

    // Opens the track's original (else its cached file) in an editor, or brings its open editor
    // forward; null when neither could be opened (an alert says why).
    QVAudioFileEditor *openTrack(const QVariantMap &track);
    void editTracks(const QList<QVariantMap> &tracks);
    // A file handed over from outside: a track of the library opens; another file is asked about.
    void openFile(const OVLFileRef::Ptr &file, const QString &typeName);
    // The question's end: imports and opens, opens where they are (not savable), or drops the
    // asked files.
    void alertDidEnd(int returnCode, const QVariantMap &userInfo);
    // Adds the file to the selected group; whether the library made a track of it.
    bool addFile(const OVLFileRef::Ptr &file);
    void loadInitialDataForFile(const OVLFileRef::Ptr &file);
    void loadInitialMetaForEditor(const std::shared_ptr<QVFileEditor> &editor);
    bool saveEditor(const std::shared_ptr<QVFileEditor> &editor);

    // ---- document and editor messages
    void editorWillClose(QVAudioFileEditor *document) override;
    void editorDidClose(QVAudioFileEditor *document) override;
    void editorDidBecomePlayable(OVLAudioEditor *editor) override;
    void editorDidFinishLoading(OVLAudioEditor *editor) override;

    // ---- state (tests and the window look at it)
    QMessageBox *importAlert() const { return mImportAlert; }
    QVariantMap importUserInfo() const { return mImportUserInfo; }
    QList<QVAudioFileEditor *> openEditors() const;
    size_t pendingImportCount() const { return mPendingImportFiles.size(); }
    // The last "Unable to open track" alert while it shows.
    QMessageBox *failureAlert() const { return mFailureAlert; }
    // Whether cache updates follow closed editors ("AutoCacheUpdateEnabled", on by default).
    static bool autoUpdateCacheFiles();

private:
    QVAudioFileEditor *openDocument(const OVLFileRef::Ptr &file, plat::Error *error);
    OVLFileRef::Ptr addFileToGroup(const OVLFileRef::Ptr &file, const QVariantMap &group);
    void showWindow();
    bool windowHasSheet() const;
    void showUnableToOpen(const QString &name);
    void showError(const plat::Error &error);
    void adopt(QVAudioFileEditor *document);

    std::shared_ptr<OVLLibraryModel> mLibrary;
    QPointer<QWidget> mWindow;
    QVCacheMaintainer *mCacheMaintainer = nullptr;
    PlaybackReleaser mPlaybackReleaser;
    GroupProvider mSelectedGroup;
    QList<QPointer<QVAudioFileEditor>> mOpenEditors;
    QPointer<QMessageBox> mImportAlert;
    QVariantMap mImportUserInfo;
    std::vector<std::shared_ptr<QVFileEditor>> mPendingImportFiles;
    QPointer<QMessageBox> mFailureAlert;
};
