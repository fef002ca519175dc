// A stand-in for the scheduler agent: owns the agent's bus name, counts the session files at
// launch between the two update notices, and quits on Quit (unless told to ignore it).
// Environment: QV_FAKE_AGENT_LOG (a file that gets "<pid> <session files>" per launch),
// QV_FAKE_AGENT_IGNORE_QUIT=1.
#include "DistributedNotificationCenter.h"
#include "QVIdentity.h"
#include "QVSchedulerAgent.h"
#include "QVSession.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>

#include <unistd.h>

class FakeAgent : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_SCHEDULER_BUS_NAME)
public slots:
    void Quit()
    {
        if (qEnvironmentVariable("QV_FAKE_AGENT_IGNORE_QUIT") != QLatin1String("1"))
            QCoreApplication::quit();
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    FakeAgent agent;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QVSchedulerAgent::kObjectPath, &agent, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QVSchedulerAgent::kBusName))
        return 3;
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    center.post(QVSchedulerAgent::kUpdateDidBegin);
    const QStringList files = QDir(QVSession::sessionsDirectoryPath()).entryList({QStringLiteral("*.qvxs")}, QDir::Files);
    QFile log(qEnvironmentVariable("QV_FAKE_AGENT_LOG"));
    if (log.open(QIODevice::Append))
        log.write(QByteArray::number(getpid()) + ' ' + QByteArray::number(files.size()) + '\n');
    log.close();
    center.post(QVSchedulerAgent::kUpdateDidFinish);
    return app.exec();
}

#include "FakeSchedulerAgent.moc"
