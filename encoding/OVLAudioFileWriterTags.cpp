// Tags of finished files: the MPEG-4 item list (udta > meta > hdlr + ilst) for M4A and M4B, an
// ID3v2 tag for MP3. Both passes write a tagged copy next to the file and put it in the file's
// place only once it is complete, so a failing pass leaves the recording as it was.
#include "AudioFileMP4Boxes.h"
#include "BinaryPath.h"
#include "FileManagerAdditions.h"
#include "FourCC.h"
#include "OVLAudioFileWriter.h"
#include "OVLID3Tags.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

struct TagItem {
    const char *key;
    uint32_t type;
};

// Item order and types of the list.
const TagItem kItems[] = {
    {"title", plat::fourcc("\xA9" "nam")},
    {"artist", plat::fourcc("\xA9" "ART")},
    {"album", plat::fourcc("\xA9" "alb")},
    {"genre", plat::fourcc("\xA9" "gen")},
    {"copyright", plat::fourcc("cprt")},
    {"comments", plat::fourcc("\xA9" "cmt")},
    {"encoder", plat::fourcc("\xA9" "too")},
    {"year", plat::fourcc("\xA9" "day")},
};

QByteArray be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

QByteArray box(uint32_t type, const QByteArray &payload)
{
    return be32(uint32_t(8 + payload.size())) + be32(type) + payload;
}

QByteArray box(const char *type, const QByteArray &payload)
{
    return be32(uint32_t(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// The text of a tag value: strings as they are, the year number as its decimal form.
QString textOf(const QVariantMap &tags, const char *key)
{
    const QVariant v = tags.value(QString::fromLatin1(key));
    if (!v.isValid() || v.isNull())
        return {};
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return {};
    if (d == double(qint64(d)))
        return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

OSStatus statusFromErrno(int err) { return plat::statusFromErrno(err); }

std::mutex gID3Lock;
QString gID3ModuleOverride;

// TagLib's module: in "quavix-studio" below the library folder, found from a program in the binary
// folder or a library in the library folder as installed; programs and tests of the build tree use
// the build tree's.
QString id3ModulePath()
{
    // The program, or a shared library built over these sources.
    const QString binary = plat::binaryContaining(reinterpret_cast<const void *>(&id3ModulePath));
    const QString dir = QFileInfo(binary).absolutePath();
    const QString name = QStringLiteral("/quavix-studio/" QV_ID3_MODULE_NAME);
    for (const QString &candidate : {dir + name, dir + QStringLiteral("/" QV_BIN_TO_LIBDIR) + name}) {
        if (QFileInfo(candidate).isFile())
            return QDir::cleanPath(candidate);
    }
    const QString buildTree = QFileInfo(QStringLiteral(QV_BUILD_TREE)).canonicalFilePath();
    if (!buildTree.isEmpty() && binary.startsWith(buildTree + QLatin1Char('/')))
        return QStringLiteral(QV_BUILD_ID3_MODULE);
    return QDir::cleanPath(dir + QStringLiteral("/" QV_BIN_TO_LIBDIR) + name);
}

// The module's entry, opened once per path; null with the reason when it cannot be.
QVID3WriteFunction id3Writer(QString &error)
{
    std::lock_guard lock(gID3Lock);
    static QString openedPath;
    static QVID3WriteFunction opened = nullptr;
    static QString openError;
    const QString path = gID3ModuleOverride.isEmpty() ? id3ModulePath() : gID3ModuleOverride;
    if (path != openedPath) {
        openedPath = path;
        opened = nullptr;
        openError.clear();
        if (void *module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL)) {
            opened = reinterpret_cast<QVID3WriteFunction>(dlsym(module, QV_ID3_WRITE_ENTRY));
            if (!opened)
                openError = QStringLiteral("%1 lacks %2").arg(path, QStringLiteral(QV_ID3_WRITE_ENTRY));
        } else {
            openError = QString::fromLocal8Bit(dlerror());
        }
    }
    error = openError;
    return opened;
}

// A new, empty file next to `file`, named after it; never one that exists already. Its private
// name carries the process id: what a killed tag pass leaves, the clean-up of the recording's
// folder (the library's load) removes once the process has ended.
OVLFileRef::Ptr newSibling(const OVLFileRef::Ptr &file, const char *suffix)
{
    OVLFileRef::Ptr folder = file->parent();
    if (!folder)
        return nullptr;
    for (int n = 0; n < 100; ++n) {
        const QString name = plat::privateItemName(file->name() + QLatin1String(suffix), n);
        plat::Error e;
        if (auto ref = folder->createChildWithName(name, false, &e))
            return ref;
        if (e.code != -48)
            return nullptr;
    }
    return nullptr;
}

// Puts the finished copy in the original's place (atomically) or removes it.
OSStatus replaceWith(const QString &copyPath, const QString &originalPath, OSStatus status)
{
    const QByteArray copy = QFile::encodeName(copyPath);
    // The copy's data were synced as it was written.
    if (status == 0 && !plat::renameIntoPlace(-1, copyPath, originalPath))
        status = statusFromErrno(errno);
    if (status != 0)
        ::unlink(copy.constData());
    return status;
}

OSStatus copyFile(const QString &from, const QString &to)
{
    int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return statusFromErrno(errno);
    int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return statusFromErrno(err);
    }
    OSStatus status = 0;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = statusFromErrno(errno);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                status = statusFromErrno(w < 0 ? errno : ENOSPC);
                break;
            }
            done += w;
        }
        if (status)
            break;
    }
    if (!status && ::fsync(out) != 0)
        status = statusFromErrno(errno);
    ::close(in);
    if (::close(out) != 0 && !status)
        status = statusFromErrno(errno);
    return status;
}

} // namespace

QByteArray OVLAudioFileWriter::stringToHandle(const QString &string)
{
    return string.isEmpty() ? QByteArray() : string.toUtf8();
}

QByteArray OVLAudioFileWriter::stringToAtomDataHandle(const QString &string)
{
    const QByteArray text = stringToHandle(string);
    if (text.isEmpty())
        return {};
    return box("data", be32(1) + be32(0) + text);
}

QByteArray OVLAudioFileWriter::ilstAtomWithTags(const QVariantMap &tags)
{
    QByteArray items;
    for (const TagItem &item : kItems) {
        const QByteArray data = stringToAtomDataHandle(textOf(tags, item.key));
        if (!data.isEmpty())
            items += box(item.type, data);
    }
    return box("ilst", items);
}

QByteArray OVLAudioFileWriter::getHandlerAtom()
{
    return box("hdlr", QByteArray(8, '\0') + "mdir" + "appl" + QByteArray(10, '\0'));
}

QByteArray OVLAudioFileWriter::getMetaAtomWithTags(const QVariantMap &tags)
{
    return box("meta", be32(0) + getHandlerAtom() + ilstAtomWithTags(tags));
}

QByteArray OVLAudioFileWriter::getUserDataAtomWithTags(const QVariantMap &tags)
{
    return box("udta", getMetaAtomWithTags(tags));
}

OSStatus OVLAudioFileWriter::writeM4ATags(const QVariantMap &tags, const OVLFileRef::Ptr &inputFile,
                                          const OVLFileRef::Ptr &outputFile)
{
    const QString input = inputFile ? inputFile->path() : QString();
    const QString output = outputFile ? outputFile->path() : QString();
    if (input.isEmpty() || output.isEmpty())
        return 0;
    // Both files by path, opened by us: nothing of the path is ever read as a URL.
    int fd = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return statusFromErrno(errno);
    const QByteArray udta = getUserDataAtomWithTags(tags);
    OSStatus status = plat::replaceMovieUserData(QFile::encodeName(input).toStdString(), fd,
                                                 std::vector<uint8_t>(udta.begin(), udta.end()));
    // The output replaces the recording by a rename: it must be on disk first.
    if (!status && ::fsync(fd) != 0 && errno != EINVAL)
        status = statusFromErrno(errno);
    if (::close(fd) != 0 && !status)
        status = statusFromErrno(errno);
    return status;
}

OSStatus OVLAudioFileWriter::writeMP3Tags(const QVariantMap &tags, const OVLFileRef::Ptr &inputFile)
{
    const QString path = inputFile ? inputFile->path() : QString();
    if (path.isEmpty())
        return plat::kAudioFileNotFoundError;
    OVLFileRef::Ptr copy = newSibling(inputFile, ".tagging");
    if (!copy)
        return plat::kAudioFileIOError;
    const QString copyPath = copy->path();
    OSStatus status = copyFile(path, copyPath);
    if (!status) {
        QString error;
        if (QVID3WriteFunction write = id3Writer(error)) {
            // Empty texts leave their frames as they are; a year of 0 clears it.
            QByteArray texts[6];
            const char *keys[6] = {"title", "artist", "album", "genre", "comments", "encoder"};
            const char *values[6] = {};
            for (int i = 0; i < 6; ++i) {
                texts[i] = tags.value(QString::fromLatin1(keys[i])).toString().toUtf8();
                values[i] = texts[i].isEmpty() ? nullptr : texts[i].constData();
            }
            const QVariant year = tags.value(QStringLiteral("year"));
            const QVID3Fields fields = {values[0], values[1], values[2], values[3], values[4], values[5],
                                        year.isValid() && !year.isNull(), year.toUInt()};
            const int result = write(QFile::encodeName(copyPath).constData(), &fields);
            if (result == kQVID3NotMPEG)
                status = plat::kAudioFileInvalidFileError;
            else if (result != kQVID3Written)
                status = plat::kAudioFileIOError;
        } else {
            qWarning("Cannot write MP3 tags: TagLib's module cannot be opened: %s", qPrintable(error));
            status = plat::kAudioFileOperationNotSupportedError;
        }
    }
    return replaceWith(copyPath, path, status);
}

void OVLAudioFileWriter::setID3ModulePath(const QString &path)
{
    std::lock_guard lock(gID3Lock);
    gID3ModuleOverride = path;
}

OSStatus OVLAudioFileWriter::runM4ATagPass()
{
    OVLFileRef::Ptr output = newSibling(mFileRef, ".tagging");
    if (!output)
        return plat::kAudioFileIOError;
    const QString path = mFileRef->path();
    const QString outputPath = output->path();
    const OSStatus status = replaceWith(outputPath, path, writeM4ATags(*mTags, mFileRef, output));
    if (status == 0)
        if (auto tagged = OVLFileRef::fileRefWithPath(path, false))
            mFileRef = tagged;
    return status;
}

OSStatus OVLAudioFileWriter::runMP3TagPass()
{
    const QString path = mFileRef->path();
    const OSStatus status = writeMP3Tags(*mTags, mFileRef);
    if (auto ref = OVLFileRef::fileRefWithPath(path, false))
        mFileRef = ref;
    return status;
}
