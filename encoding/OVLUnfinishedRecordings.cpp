#include "OVLUnfinishedRecordings.h"

#include "AudioFileLavf.h"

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

QStringList OVLUnfinishedRecordings::recover()
{
    QStringList finished;
    const QString folder = journalFolder();
    if (folder.isEmpty())
        return finished;
    const QStringList names = QDir(folder).entryList({QLatin1Char('*') + kSuffix},
                                                     QDir::Files | QDir::System | QDir::Hidden | QDir::NoSymLinks,
                                                     QDir::Name);
    for (const QString &name : names) {
        const auto r = plat::LavfMuxer::recover(QFile::encodeName(folder + QLatin1Char('/') + name).toStdString());
        const QString file = QFile::decodeName(QByteArray::fromStdString(r.path));
        if (r.outcome == plat::LavfMuxer::Recovery::Finished && r.packets > 0)
            finished << file;
        else if (r.outcome == plat::LavfMuxer::Recovery::Failed)
            qWarning("The unfinished recording \"%s\" could not be finished now (%d).", qPrintable(file), int(r.status));
    }
    return finished;
}
