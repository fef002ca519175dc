/*
 * Names new journals and turns the outcome of each journal found at start-up into a take for the
 * caller. newJournalPath and recover both pass the folder through usableFolder first, so its
 * owner, type and mode are checked at each use and not when it is set. The folder's path is the
 * one piece of shared state; it is copied out under gMutex, so no lock is held during file work.
 * recover leaves the repair itself to LavfMuxer::recover and decides from the result what to
 * report, with recoveredTake and unreadableTake building the entries.
 */
#include "OVLUnfinishedRecordings.h"

#include "AudioFileLavf.h"
#include "ExtAudioFile.h"
#include "LocalizedString.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriterCatalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gMutex;
QString gFolder;

// newJournalPath ends its names with this and recover lists by it. If the two differed, journals
// would be written and not found again.
const QString kSuffix = QStringLiteral(".journal");

QString text(const char *key) { return plat::localizedString(QString::fromLatin1(key)); }

// The folder as a real folder of this user's, mode 0700 (never through a symbolic link); *why
// says what is wrong when it is not.
bool usableFolder(const QString &folder, QString *why = nullptr)
{
    const QByteArray path = QFile::encodeName(folder);
    // Makes the parents only. The folder itself is left to mkdir below, so that it has mode 0700
    // from the moment it exists.
    QDir().mkpath(QFileInfo(folder).path());
    const auto refuse = [&](const QString &reason) {
        if (why)
            *why = text("The folder “%1” %2.").arg(folder, reason);
        return false;
    };
    // EEXIST is no failure yet: what stands at the path may be a folder, a file or a link, and the
    // checks below tell them apart.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return refuse(text("cannot be made (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st;
    // lstat describes a link itself, where stat would describe its target and hide the link from
    // the next check.
    if (::lstat(path.constData(), &st) != 0)
        return refuse(text("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (S_ISLNK(st.st_mode))
        return refuse(text("is a link, not a folder of its own"));
    if (!S_ISDIR(st.st_mode))
        return refuse(text("is not a folder"));
    if (st.st_uid != ::geteuid())
        return refuse(text("belongs to another user"));
    // Mode 0755 & 0077 leaves 0055, so the mode is changed; 0700 leaves 0 and nothing is done.
    // chmod follows links, so this has to come after the link check.
    if ((st.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return refuse(text("cannot be made private (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return true;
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

// Gives a name such as "4711-00000000000000ff.journal": the process id, then 64 random bits as 16
// hex digits. The folder may be made here, but not the journal.
QString OVLUnfinishedRecordings::newJournalPath(QString *why)
{
    const QString folder = journalFolder();
    if (folder.isEmpty()) {
        if (why)
            *why = text("No folder for unfinished recordings is set.");
        return {};
    }
    if (!usableFolder(folder, why))
        return {};
    // Unique by process and a random part; the writer creates it exclusively all the same.
    return QStringLiteral("%1/%2-%3%4")
        .arg(folder)
        .arg(::getpid())
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
        .arg(kSuffix);
}

namespace {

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
    // 0 means that the extension is not known. The settings then hold the duration alone, without
    // "EncodeSettings".
    const uint32_t fileType = OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(file).suffix());
    const QVariantMap encoder = OVLAudioConverter::dictionaryWithASBD(r.format);
    QVariantMap settings{{QStringLiteral("duration"), seconds}};
    if (fileType != 0)
        settings.insert(QStringLiteral("EncodeSettings"),
                        QVariantMap{{QStringLiteral("fileType"), fileType}, {QStringLiteral("encoderSettings"), encoder}});
    QString description = OVLAudioConverter::descriptionWithEncoderSettings(encoder);
    // The format's name goes in front of the encoder's summary when there is one; the take's
    // message follows in the meta description.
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
    // kind keeps its default, Unreadable.
    OVLUnfinishedRecordings::Take take;
    take.path = file;
    take.message = why;
    take.meta = {{QStringLiteral("Unreadable"), why}, {QStringLiteral("Description"), why}};
    return take;
}

// Whether the file reads as audio as it is: then it is no unfinished take, whatever a journal
// says of it.
bool readsAsAudio(const QString &file)
{
    OSStatus status = 0;
    return bool(plat::ExtAudioFile::open(file, plat::ExtAudioFile::Tracks::First, &status));
}

} // namespace

QList<OVLUnfinishedRecordings::Take> OVLUnfinishedRecordings::recover()
{
    QList<Take> takes;
    const QString folder = journalFolder();
    if (folder.isEmpty())
        return takes;
    // The journals of a link's target are not ours to finish or remove.
    QString why;
    if (!usableFolder(folder, &why)) {
        // The caller gets an empty list, just as when there is nothing to recover; the reason goes
        // to the log alone.
        qWarning("Unfinished recordings are not looked for: %s", qPrintable(why));
        return takes;
    }
    // Links are left out, so a journal reached through one is not handed to the recovery. Sorting
    // by name gives the takes a steady order.
    const QStringList names = QDir(folder).entryList({QLatin1Char('*') + kSuffix},
                                                     QDir::Files | QDir::System | QDir::Hidden | QDir::NoSymLinks,
                                                     QDir::Name);
    using Recovery = plat::LavfMuxer::Recovery;
    for (const QString &name : names) {
        const Recovery r = plat::LavfMuxer::recover(QFile::encodeName(folder + QLatin1Char('/') + name).toStdString());
        const QString file = QFile::decodeName(QByteArray::fromStdString(r.path));
        // Filled by lstat, so a link that now stands at the take's path is not a regular file and
        // does not count as the take.
        struct stat st;
        // A journal naming nothing, or a file that is no longer the take, tells of no take.
        const bool takeThere = !file.isEmpty() && ::lstat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // A journal that finished with nothing recovered adds no take. In the Damaged and
        // Unreadable cases the file is opened as audio only after takeThere holds, since that test
        // is the costly one.
        if (r.outcome == Recovery::Finished && r.recovered) {
            takes << recoveredTake(r, file);
        } else if (r.outcome == Recovery::Failed && takeThere) {
            takes << unreadableTake(file, text("The recording stopped unexpectedly and could not be finished now "
                                               "(error %1); the next start tries again.").arg(r.status));
        } else if (r.outcome == Recovery::Damaged && takeThere && !readsAsAudio(file)) {
            takes << unreadableTake(file, text("The recording stopped unexpectedly and its journal does not prove "
                                               "any of its audio: the file is left as it was, unreadable."));
        } else if (r.outcome == Recovery::Unreadable) {
            // The journal's path goes into the message or the log, so that the user can find the
            // file that was kept.
            const QString journal = folder + QLatin1Char('/') + name;
            if (takeThere && !readsAsAudio(file))
                takes << unreadableTake(file, text("The recording stopped unexpectedly and its journal is damaged: "
                                                   "the file is left as it was, unreadable, and the journal is kept "
                                                   "as “%1”.").arg(journal));
            else
                qWarning("Unfinished recording journal \"%s\" cannot be read; it is kept.", qPrintable(journal));
        }
        // The last take may come from an earlier journal. Comparing paths keeps it from being
        // logged again when this journal added none.
        if (!takes.isEmpty() && takes.back().path == file)
            qWarning("Unfinished recording \"%s\": %s", qPrintable(file), qPrintable(takes.back().message));
    }
    return takes;
}
