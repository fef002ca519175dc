// quavix-scheduler: the agent the application starts with the desktop session while a recording
// session lies ahead. One copy per session bus; the application quits it over the bus.
//
// For tests only, QV_SCHEDULER_WAKE_TOOL names a stand-in for the wake program, run without
// privileges, and QV_SCHEDULER_WAKE_REGISTRY the list it keeps; QV_SCHEDULER_SYSTEM_BUS the bus
// where logind is looked for.
#include "QVIdentity.h"
#include "QVSchedulerAgent.h"
#include "QVSchedulerDaemon.h"

#include <QCoreApplication>
#include <QDBusConnection>

namespace {

class AgentObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_SCHEDULER_BUS_NAME)
public slots:
    void Quit() { QCoreApplication::quit(); }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qWarning("quavix-scheduler: no session bus");
        return 1;
    }
    AgentObject object;
    if (!bus.registerService(QVSchedulerAgent::kBusName))
        return 0; // another copy serves this session
    bus.registerObject(QVSchedulerAgent::kObjectPath, &object, QDBusConnection::ExportAllSlots);

    QVSchedulerDaemon::Places places = QVSchedulerDaemon::standardPlaces();
    const QString tool = qEnvironmentVariable("QV_SCHEDULER_WAKE_TOOL");
    if (!tool.isEmpty()) {
        auto runner = std::make_shared<plat::FakePrivilegedRunner>();
        runner->mRunForReal = true;
        places.runner = runner;
        places.wakeTool = tool;
        places.wakeRegistry = qEnvironmentVariable("QV_SCHEDULER_WAKE_REGISTRY");
    }
    places.systemBusAddress = qEnvironmentVariable("QV_SCHEDULER_SYSTEM_BUS");
    QVSchedulerDaemon daemon(places);
    daemon.applicationDidFinishLaunching();
    return app.exec();
}

#include "main.moc"
