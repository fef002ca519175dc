#include "OVLUnfinishedRecordings.h"

#include "AudioFileLavf.h"
#include "LocalizedString.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriterCatalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gMutex;
QString gFolder;

const QString kSuffix = QStringLiteral(".journal");

// The folder as a real folder of this user's, mode 0700 (never through a symbolic link).
bool usableFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).path());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 0077) == 0 || ::chmod(path.constData(), 0700) == 0;
}

} // namespace

void OVLUnfinishedRecordings::setJournalFolder(const QString &folder)
{
    std::lock_guard l(gMutex);
    gFolder = folder;
}

QString OVLUnfinishedRecordings::journalFolder()
{
    std::lock_guard l(gMutex);
    return gFolder;
}

QString OVLUnfinishedRecordings::newJournalPath()
{
    const QString folder = journalFolder();
    if (folder.isEmpty() || !usableFolder(folder))
        return {};
    // Unique by process and a random part; the writer creates it exclusively all the same.
    return QStringLiteral("%1/%2-%3%4")
        .arg(folder)
        .arg(::getpid())
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
        .arg(kSuffix);
}

namespace {

QString text(const char *key) { return plat::localizedString(QString::fromLatin1(key)); }

OVLUnfinishedRecordings::Take recoveredTake(const plat::LavfMuxer::Recovery &r, const QString &file)
{
    OVLUnfinishedRecordings::Take take;
    take.kind = OVLUnfinishedRecordings::Take::Recovered;
    take.path = file;
    const double seconds = r.seconds();
    take.message = text("Recovered %1 s of audio after the recording stopped unexpectedly.")
                       .arg(QString::number(seconds, 'f', 2));
    if (r.unindexedBytes > 0)
        take.message += QLatin1Char(' ') + text("%1 bytes that follow could not be placed and are kept in the file.")
                                               .arg(r.unindexedBytes);
    const uint32_t fileType = OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(file).suffix());
    const QVariantMap encoder = OVLAudioConverter::dictionaryWithASBD(r.format);
    QVariantMap settings{{QStringLiteral("duration"), seconds}};
    if (fileType != 0)
        settings.insert(QStringLiteral("EncodeSettings"),
                        QVariantMap{{QStringLiteral("fileType"), fileType}, {QStringLiteral("encoderSettings"), encoder}});
    QString description = OVLAudioConverter::descriptionWithEncoderSettings(encoder);
    if (const QString format = OVLAudioFileWriterCatalogue::formatNameForFileType(fileType); !format.isEmpty())
        description = QStringLiteral("%1, %2").arg(format, description);
    take.meta = {{QStringLiteral("OriginalFileEditorSettings"), settings},
                 {QStringLiteral("AudioFileEditorSettings"), settings},
                 {QStringLiteral("duration"), seconds},
                 {QStringLiteral("Description"), description + QStringLiteral(". ") + take.message}};
    return take;
}

OVLUnfinishedRecordings::Take unreadableTake(const QString &file, const QString &why)
{
    OVLUnfinishedRecordings::Take take;
    take.path = file;
    take.message = why;
    take.meta = {{QStringLiteral("Unreadable"), why}, {QStringLiteral("Description"), why}};
    return take;
}

} // namespace

QList<OVLUnfinishedRecordings::Take> OVLUnfinishedRecordings::recover()
{
    QList<Take> takes;
    const QString folder = journalFolder();
    if (folder.isEmpty())
        return takes;
    const QStringList names = QDir(folder).entryList({QLatin1Char('*') + kSuffix},
                                                     QDir::Files | QDir::System | QDir::Hidden | QDir::NoSymLinks,
                                                     QDir::Name);
    using Recovery = plat::LavfMuxer::Recovery;
    for (const QString &name : names) {
        const Recovery r = plat::LavfMuxer::recover(QFile::encodeName(folder + QLatin1Char('/') + name).toStdString());
        const QString file = QFile::decodeName(QByteArray::fromStdString(r.path));
        struct stat st;
        // A journal naming nothing, or a file that is no longer the take, tells of no take.
        const bool takeThere = !file.isEmpty() && ::lstat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (r.outcome == Recovery::Finished && r.recovered) {
            takes << recoveredTake(r, file);
        } else if (r.outcome == Recovery::Failed && takeThere) {
            takes << unreadableTake(file, text("The recording stopped unexpectedly and could not be finished now "
                                               "(error %1); the next start tries again.").arg(r.status));
        } else if (r.outcome == Recovery::Damaged && takeThere) {
            takes << unreadableTake(file, text("The recording stopped unexpectedly and its journal does not prove "
                                               "any of its audio: the file is left as it was, unreadable."));
        }
        if (!takes.isEmpty() && takes.back().path == file)
            qWarning("Unfinished recording \"%s\": %s", qPrintable(file), qPrintable(takes.back().message));
    }
    return takes;
}
