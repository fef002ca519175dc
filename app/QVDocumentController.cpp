/*
 * Routes a path to whatever can open it, and keeps track of open editors and of who must agree to
 * quitting. openDocument checks the path, gets its type from typeForContentsOfFile, and passes it
 * to the session launcher, the library proxy or the installed editor opener. Editors and their
 * windows are held through guarded pointers, so destroyed ones read as null and are swept out when
 * the lists are next changed. An event filter on the editor windows keeps the document list in
 * order of activation, which frontDocument relies on. Quitting asks the two registered
 * participants in turn.
 */
#include "QVDocumentController.h"

#include "FourCC.h"
#include "OVLFileRef.h"
#include "OVLLibrary.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVSession.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>

#include <algorithm>

#include "Libav.h"

namespace {

// Whether FFmpeg reads an audio stream from the file. Only the file itself is read: references
// to other files or protocols inside it are not followed.
bool hasAudioStream(const QString &path)
{
    // Must start as null, so that avformat_open_input allocates the context itself.
    AVFormatContext *context = nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "safe", "1", 0);
    // The explicit prefix keeps a file name with a colon in it from being taken for a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    const int opened = avformat_open_input(&context, url.constData(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether or not
    // the open worked.
    av_dict_free(&options);
    // A failed open has already freed the context, so there is nothing to close here.
    if (opened < 0)
        return false;
    bool audio = false;
    // Some formats show their streams only after packets have been read, so this comes before the
    // search for an audio stream.
    if (avformat_find_stream_info(context, nullptr) >= 0)
        audio = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    avformat_close_input(&context);
    return audio;
}

// Expects the extension in lower case. It does not decide whether a file can be opened, only which
// type name it gets and which message a failure gives.
bool isAudioExtension(const QString &ext)
{
    static const QStringList known = {"aif", "aiff", "aifc", "wav", "m4a", "m4b", "mp3", "caf", "aac", "mov", "mp4"};
    return known.contains(ext);
}

} // namespace

QVDocumentController::QVDocumentController(QObject *parent) : QObject(parent) {}

QString QVDocumentController::typeForContentsOfFile(const QString &path, plat::Error *error) const
{
    const QFileInfo info(path);
    // Takes what follows the last dot, so "Mix.v2.WAV" gives "wav". The application's own kinds
    // are settled by this alone; their contents are not looked at.
    const QString ext = info.suffix().toLower();
    if (ext == QLatin1String("qvxs"))
        return kQVSessionFileType;
    if (ext == QLatin1String("qvxp"))
        return kQVPackagedSessionFileType;
    if (ext == QLatin1String("qvpl"))
        return kQVLibraryFileType;
    if (ext == QLatin1String("qvpt"))
        return kQVPackagedTrackFileType;
    if (info.isFile() && hasAudioStream(path)) {
        if (error)
            *error = {};
        // A readable "clip.mp4" becomes an audio file because its extension is in the list, while
        // "clip.mkv" or "song.flac" becomes a movie file.
        return isAudioExtension(ext) ? kQVAudioFileType : kQVMovieFileType;
    }
    if (error)
        *error = plat::Error::status(int32_t(plat::fourcc("typ!")));
    return {};
}

bool QVDocumentController::openDocument(const QString &path, QString *message)
{
    const QFileInfo info(path);
    // Fills in the reason if the caller wants one and returns false, so each refusal below is a
    // single return.
    const auto fail = [message](const QString &text) {
        if (message)
            *message = text;
        return false;
    };
    if (!info.exists())
        return fail(tr("The file \"%1\" does not exist.").arg(path));
    // A library package and a packaged track are folders; everything else must be a readable file.
    const QString suffix = info.suffix().toLower();
    // A folder named "Songs.qvpl" passes, while a plain folder, or one with a session extension,
    // is refused here before its type is looked up.
    if (!info.isReadable() ||
        (!info.isFile() && suffix != QLatin1String("qvpl") && suffix != QLatin1String("qvpt")))
        return fail(tr("The file \"%1\" cannot be read.").arg(path));
    const QString type = typeForContentsOfFile(path);
    if (type.isEmpty()) {
        // A file of a kind we open whose audio cannot be read is damaged, not of another kind.
        if (isAudioExtension(suffix))
            return fail(tr("The file \"%1\" is damaged: its audio cannot be read.").arg(info.fileName()));
        return fail(tr("Quavix Studio cannot open files of the kind of \"%1\".").arg(info.fileName()));
    }
    bool opened = false;
    // The order matters: sessions and library kinds go by type alone, and only audio and movie
    // files reach the later branches, where a library that opens files comes before the editor.
    if (type == kQVSessionFileType || type == kQVPackagedSessionFileType)
        opened = QVSessionLauncher().readFromFile(path, type);
    else if (type == kQVLibraryFileType || type == kQVPackagedTrackFileType)
        opened = QVDocumentProxy().readFromFile(path, type);
    // Audio passes the library, which opens its own tracks and asks about the others.
    else if (OVLLibrary *library = OVLLibrary::sharedLibrary(); library && library->opensFiles())
        opened = QVDocumentProxy().readFromFile(path, type);
    else if (mEditorOpener)
        opened = mEditorOpener(path);
    else
        return fail(tr("Quavix Studio cannot edit \"%1\" yet.").arg(info.fileName()));
    if (!opened)
        return fail(tr("The file \"%1\" could not be opened.").arg(info.fileName()));
    return true;
}

void QVDocumentController::addDocumentWindow(QWidget *window)
{
    mDocumentWindows.removeAll(nullptr);
    if (window && !isDocumentWindow(window))
        mDocumentWindows << window;
}

// The newcomer goes to the front as if just activated. Its window should exist by now, because the
// filter that tracks activation is installed only here.
void QVDocumentController::addDocument(QVAudioFileEditor *document)
{
    if (!document || mDocuments.contains(document))
        return;
    mDocuments.removeAll(nullptr);
    mDocuments.prepend(document);
    if (QWidget *window = document->window()) {
        addDocumentWindow(window);
        window->installEventFilter(this);
    }
}

// Builds a fresh list in activation order, leaving out documents that are destroyed or have no
// window, so callers can use window() on each entry without a test.
QList<QVAudioFileEditor *> QVDocumentController::documents() const
{
    QList<QVAudioFileEditor *> open;
    for (const QPointer<QVAudioFileEditor> &d : mDocuments)
        if (d && d->window())
            open << d.data();
    return open;
}

QVAudioFileEditor *QVDocumentController::editorForWindow(const QWidget *window) const
{
    if (!window)
        return nullptr;
    for (QVAudioFileEditor *d : documents())
        if (d->window() == window)
            return d;
    return nullptr;
}

QVAudioFileEditor *QVDocumentController::documentForFile(const std::shared_ptr<OVLFileRef> &file) const
{
    if (!file)
        return nullptr;
    for (QVAudioFileEditor *d : documents())
        if (const OVLFileRef::Ptr edited = d->fileRef(); edited && edited->isEqual(file.get()))
            return d;
    return nullptr;
}

QVAudioFileEditor *QVDocumentController::frontDocument() const
{
    // There is no active window while another application is in front, and the active one may not
    // be an editor. The most recently used visible document is taken then.
    if (QVAudioFileEditor *active = editorForWindow(QApplication::activeWindow()))
        return active;
    for (QVAudioFileEditor *d : documents())
        if (d->window()->isVisible())
            return d;
    return nullptr;
}

QVAudioGraphInspectorDataSource *QVDocumentController::documentForWindow(QWidget *window)
{
    return editorForWindow(window);
}

bool QVDocumentController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::WindowActivate) {
        for (qsizetype i = 0; i < mDocuments.size(); ++i) {
            if (mDocuments[i] && mDocuments[i]->window() == watched) {
                // Activating C in A, B, C gives C, A, B. The loop ends at once because the
                // positions have shifted.
                mDocuments.move(i, 0);
                break;
            }
        }
    }
    // The event is only observed; passing it on lets the window handle its activation as usual.
    return QObject::eventFilter(watched, event);
}

bool QVDocumentController::isDocumentWindow(const QWidget *window) const
{
    return window && std::any_of(mDocumentWindows.begin(), mDocumentWindows.end(),
                                 [window](const QPointer<QWidget> &w) { return w == window; });
}

bool QVDocumentController::closeDocumentWindows()
{
    mDocumentWindows.removeAll(nullptr);
    // Works on a copy, because closing a window can run code that changes the member list.
    const QList<QPointer<QWidget>> windows = mDocumentWindows;
    for (const QPointer<QWidget> &w : windows) {
        // A document window turns the close down and closes itself once its document agrees.
        if (w)
            w->close();
        // Tested again because close() may have destroyed the window. The first one that stays
        // open ends the loop: later windows are not asked, and those already closed stay closed.
        if (w && w->isVisible())
            return false;
    }
    return true;
}

void QVDocumentController::noteNewRecentDocument(const QString &path)
{
    // Removing the path first moves a reopened file to the front instead of listing it twice. An
    // eleventh path pushes out the oldest.
    mRecent.removeAll(path);
    mRecent.prepend(path);
    while (mRecent.size() > 10)
        mRecent.removeLast();
}

namespace {
// The question comes as a member function pointer, so both quit chains share one order. Any answer
// but Now from the first participant is final and the second is not asked; an unregistered
// participant counts as agreeing.
QVTerminateReply askInTurn(QVTerminationParticipant *main, QVTerminationParticipant *panel,
                           QVTerminateReply (QVTerminationParticipant::*ask)())
{
    if (main) {
        const QVTerminateReply reply = (main->*ask)();
        if (reply != QVTerminateReply::Now)
            return reply;
    }
    return panel ? (panel->*ask)() : QVTerminateReply::Now;
}
} // namespace

QVTerminateReply QVDocumentController::applicationShouldTerminate()
{
    return askInTurn(mMainController, mActivityPanel, &QVTerminationParticipant::applicationShouldTerminate);
}

QVTerminateReply QVDocumentController::applicationMustTerminate()
{
    return askInTurn(mMainController, mActivityPanel, &QVTerminationParticipant::applicationMustTerminate);
}

bool QVDocumentProxy::readFromFile(const QString &path, const QString &typeName) const
{
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    if (!library)
        return true;
    // Chosen by the path's extension, not by typeName, which only matters to openFile.
    if (QFileInfo(path).suffix().toLower() == QLatin1String("qvpl"))
        library->showWindow();
    else
        library->openFile(OVLFileRef::fileRefWithPath(path), typeName);
    return true;
}
