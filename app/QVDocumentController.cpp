#include "QVDocumentController.h"

#include "FourCC.h"
#include "OVLFileRef.h"
#include "OVLLibrary.h"
#include "QVSession.h"

#include <QFileInfo>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Whether FFmpeg reads an audio stream from the file. Only the file itself is read: references
// to other files or protocols inside it are not followed.
bool hasAudioStream(const QString &path)
{
    AVFormatContext *context = nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "safe", "1", 0);
    const QByteArray url = "file:" + QFile::encodeName(path);
    const int opened = avformat_open_input(&context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return false;
    bool audio = false;
    if (avformat_find_stream_info(context, nullptr) >= 0)
        audio = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    avformat_close_input(&context);
    return audio;
}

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
        return isAudioExtension(ext) ? kQVAudioFileType : kQVMovieFileType;
    }
    if (error)
        *error = plat::Error::status(int32_t(plat::fourcc("typ!")));
    return {};
}

bool QVDocumentController::openDocument(const QString &path, QString *message)
{
    const QFileInfo info(path);
    const auto fail = [message](const QString &text) {
        if (message)
            *message = text;
        return false;
    };
    if (!info.exists())
        return fail(tr("The file \"%1\" does not exist.").arg(path));
    // A library package is a folder; everything else must be a readable file.
    if (!info.isReadable() || (!info.isFile() && info.suffix().toLower() != QLatin1String("qvpl")))
        return fail(tr("The file \"%1\" cannot be read.").arg(path));
    const QString type = typeForContentsOfFile(path);
    if (type.isEmpty())
        return fail(tr("Quavix Studio cannot open files of the kind of \"%1\".").arg(info.fileName()));
    bool opened = false;
    if (type == kQVSessionFileType || type == kQVPackagedSessionFileType)
        opened = QVSessionLauncher().readFromFile(path, type);
    else if (type == kQVLibraryFileType || type == kQVPackagedTrackFileType)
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

bool QVDocumentController::isDocumentWindow(const QWidget *window) const
{
    return window && std::any_of(mDocumentWindows.begin(), mDocumentWindows.end(),
                                 [window](const QPointer<QWidget> &w) { return w == window; });
}

void QVDocumentController::noteNewRecentDocument(const QString &path)
{
    mRecent.removeAll(path);
    mRecent.prepend(path);
    while (mRecent.size() > 10)
        mRecent.removeLast();
}

QVTerminateReply QVDocumentController::applicationShouldTerminate()
{
    if (mMainController) {
        const QVTerminateReply reply = mMainController->applicationShouldTerminate();
        if (reply != QVTerminateReply::Now)
            return reply;
    }
    if (mActivityPanel)
        return mActivityPanel->applicationShouldTerminate();
    return QVTerminateReply::Now;
}

bool QVDocumentProxy::readFromFile(const QString &path, const QString &typeName) const
{
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    if (!library)
        return true;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("qvpl"))
        library->showWindow();
    else
        library->openFile(OVLFileRef::fileRefWithPath(path), typeName);
    return true;
}
