// Writes one unscheduled session file into the user's sessions folder, as the sessions window
// would, and prints its path: a session recording the null source "mic" into the library under
// the given prefix. Usage: qv_app_write_session PREFIX
#include "QVSession.h"
#include "QVSessionFile.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_app_write_session PREFIX\n");
        return 2;
    }
    const QString dir = QVSession::sessionsDirectoryPath();
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return 1;
    QVSession::Ptr session = QVSession::create();
    session->setSessionID(7);
    session->setSessionDescription(QString::fromLocal8Bit(argv[1]));
    session->clearSources();
    session->addSource({{"InputType", "Device"}, {"AudioDeviceUID", "mic"}, {"AudioDeviceSourceID", 0}});
    session->setPrefix(QString::fromLocal8Bit(argv[1]));
    session->setIncludePrefix(true);
    session->setSpecifyFileName(false);
    session->setOpenFile(false);
    session->setRecordLosslessBacking(false);
    // Unscheduled: opening the file runs it at once, until it is stopped.
    session->setEnabled(false);
    const QString path = dir + u'/' + QVSessionFile::fileNameForSessionID(session->sessionID());
    plat::Error error;
    if (!QVSessionFile::writeSession(*session, path, QVSessionFile::kSessionFileType, &error)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
}
