#pragma once
// The application's document controller and quit decider: it types opened files, sends each to
// the object that handles it (session files to the sessions controller, everything else to the
// library; audio and movie files to the editor where no library takes them) and keeps none of them
// as an open document, and it asks the main controller, then the activity panel, whether the
// application may quit. Main thread only.
#include "Error.h"
#include "QVAudioGraphInspector.h"
#include "QVTerminationParticipant.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

inline const QString kQVMovieFileType = QStringLiteral("Movie File");
inline const QString kQVAudioFileType = QStringLiteral("Audio File");
inline const QString kQVSessionFileType = QStringLiteral("Quavix Studio Session");
inline const QString kQVPackagedSessionFileType = QStringLiteral("Quavix Studio Packaged Session");
inline const QString kQVLibraryFileType = QStringLiteral("Quavix Studio Library");
inline const QString kQVPackagedTrackFileType = QStringLiteral("Quavix Studio Packaged Track");

class OVLFileRef;
class QVAudioFileEditor;

class QVDocumentController : public QObject, public QVAudioGraphInspectorDocuments {
    Q_OBJECT
public:
    explicit QVDocumentController(QObject *parent = nullptr);

    // The type by extension, else "Movie File" when FFmpeg finds an audio stream in it; empty
    // (and *error set) for anything else.
    QString typeForContentsOfFile(const QString &path, plat::Error *error = nullptr) const;

    // Sends the file on by its type. False, with a reason in *message, when it is not readable,
    // of no known type, or refused by its handler; nothing changes then.
    bool openDocument(const QString &path, QString *message = nullptr);

    // Opens an audio or movie file in an editor; installed by the program. Answers whether an
    // editor was made.
    using EditorOpener = std::function<bool(const QString &path)>;
    void setEditorOpener(EditorOpener opener) { mEditorOpener = std::move(opener); }

    // The quit chain: the main controller's answer unless it is "now", then the activity
    // panel's, else now.
    QVTerminateReply applicationShouldTerminate();
    // The same chain when the application must end: nobody is asked, nothing cancels.
    QVTerminateReply applicationMustTerminate();

    // Neither is owned; each registers itself.
    QVTerminationParticipant *mainController() const { return mMainController; }
    void setMainController(QVTerminationParticipant *controller) { mMainController = controller; }
    QVTerminationParticipant *activityPanel() const { return mActivityPanel; }
    void setActivityPanel(QVTerminationParticipant *panel) { mActivityPanel = panel; }

    // Windows of open documents (editors); a window leaves the list when it is destroyed.
    void addDocumentWindow(QWidget *window);
    bool isDocumentWindow(const QWidget *window) const;
    // Closes every document window, each document asking about its unsaved changes as a close
    // of its window does; false when one stays open (the user cancelled).
    bool closeDocumentWindows();

    // The open editor documents; one leaves the list when it is destroyed. Adding one adds its
    // window.
    void addDocument(QVAudioFileEditor *document);
    QList<QVAudioFileEditor *> documents() const;
    // The document whose window was active last (the active one first), or null.
    QVAudioFileEditor *frontDocument() const;
    QVAudioFileEditor *editorForWindow(const QWidget *window) const;
    // The open document editing that file (the same file-system object), or null.
    QVAudioFileEditor *documentForFile(const std::shared_ptr<OVLFileRef> &file) const;
    // What the effects inspector asks.
    QVAudioGraphInspectorDataSource *documentForWindow(QWidget *window) override;
    bool hasOpenDocuments() override { return !documents().isEmpty(); }

    // Paths opened through the controller, most recent first (at most ten).
    QStringList recentDocuments() const { return mRecent; }
    void noteNewRecentDocument(const QString &path);

private:
    QVTerminationParticipant *mMainController = nullptr;
    QVTerminationParticipant *mActivityPanel = nullptr;
    EditorOpener mEditorOpener;
    QStringList mRecent;
    QList<QPointer<QWidget>> mDocumentWindows;
    // Most recently active first.
    QList<QPointer<QVAudioFileEditor>> mDocuments;
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// The transient document through which library packages and other files reach the library.
class QVDocumentProxy {
public:
    // Always true: the library reports its own failures.
    bool readFromFile(const QString &path, const QString &typeName) const;
};
