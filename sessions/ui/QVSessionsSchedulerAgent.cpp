#include "QVSessionsSchedulerAgent.h"

#include "Clock.h"
#include "DesktopEntry.h"
#include "QVSchedulerAgent.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

// How long a quit or a kill is given to take effect.
constexpr int kQuitWaitMs = 1000;

QString canonicalOrEmpty(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

// The program an autostart entry runs; empty when the file is no readable entry.
QString programOfEntry(const QString &entryPath)
{
    if (QFileInfo(entryPath).isSymLink())
        return {};
    const std::optional<QByteArray> bytes = plat::readRegularFile(entryPath, 64 * 1024);
    plat::DesktopEntry entry;
    QStringList arguments;
    if (!bytes || !plat::parseDesktopEntry(*bytes, &entry) || !plat::splitExec(entry.exec, &arguments))
        return {};
    return arguments.value(0).replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// The session bus a process was started on (its DBUS_SESSION_BUS_ADDRESS); empty when it names
// none or its environment cannot be read.
QByteArray sessionBusOf(int pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QByteArray key = QByteArrayLiteral("DBUS_SESSION_BUS_ADDRESS=");
    for (const QByteArray &entry : file.read(1024 * 1024).split('\0')) {
        if (entry.startsWith(key))
            return entry.mid(key.size());
    }
    return {};
}

} // namespace

QString QVSessionsSchedulerAgent::agentPath() const
{
    if (!mAgentPath.isNull())
        return mAgentPath;
    const QString dir = QCoreApplication::applicationDirPath();
    return dir.isEmpty() ? QString() : dir + u'/' + QVSchedulerAgent::kProgramName;
}

// A path that names an executable regular file, made absolute; empty otherwise.
static QString resolvedAgentPath(const QString &path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !info.isExecutable())
        return {};
    return info.absoluteFilePath();
}

void QVSessionsSchedulerAgent::handleBackgroundScheduling()
{
    // A copy without its agent program leaves the login items and any running agent alone: it
    // could neither register nor relaunch one, and the agent it would quit is another copy's.
    if (resolvedAgentPath(agentPath()).isEmpty())
        return;
    const QDateTime now = plat::Clock::now();
    const bool future = std::any_of(mSessions.begin(), mSessions.end(), [&](const QVSession::Ptr &s) {
        return s->startDate().isValid() && s->startDate() > now;
    });
    if (future) {
        addToLoginItems();
        quit();
        launch();
    } else {
        removeFromLoginItems();
        quit();
    }
}

void QVSessionsSchedulerAgent::addToLoginItems()
{
    const QString agent = resolvedAgentPath(agentPath());
    if (agent.isEmpty())
        return;
    const QString dir = QVSchedulerAgent::autostartDirectory();
    const QFileInfo dirInfo(dir);
    // Login items that cannot be read (or a place that is no folder) are left alone.
    if (dirInfo.exists() && (!dirInfo.isDir() || !dirInfo.isReadable()))
        return;
    const QString entryPath = QVSchedulerAgent::autostartEntryPath();
    const QString registered = programOfEntry(entryPath);
    if (!registered.isEmpty() && (registered == agent || canonicalOrEmpty(registered) == canonicalOrEmpty(agent)))
        return;
    removeFromLoginItems();
    if (!QDir().mkpath(dir))
        return;
    // The entry's name is ours: a link there is replaced, never written through onto its target.
    plat::writeRegularFile(entryPath, QVSchedulerAgent::autostartEntry(agent), nullptr, true);
}

void QVSessionsSchedulerAgent::removeFromLoginItems()
{
    const QString entryPath = QVSchedulerAgent::autostartEntryPath();
    const QFileInfo info(entryPath);
    if (info.isSymLink() || !info.isFile())
        return;
    // An agent entry of any copy of the application goes; anything else under that name stays.
    const QString program = programOfEntry(entryPath);
    if (!program.isEmpty() && QFileInfo(program).fileName() == QVSchedulerAgent::kProgramName)
        QFile::remove(entryPath);
}

bool QVSessionsSchedulerAgent::launch()
{
    const QString agent = resolvedAgentPath(agentPath());
    if (agent.isEmpty())
        return false;
    return QProcess::startDetached(agent, {}, QFileInfo(agent).absolutePath());
}

QList<int> QVSessionsSchedulerAgent::processes() const
{
    QList<int> pids;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        const QDBusReply<uint> owner = bus.interface()->servicePid(QVSchedulerAgent::kBusName);
        if (owner.isValid() && owner.value() > 0)
            pids << int(owner.value());
    }
    // An agent that has not (or no longer) taken its name is found by its executable. Each
    // desktop session has its own agent on its own bus: another session's is not ours to quit.
    const QString agent = canonicalOrEmpty(agentPath());
    const QByteArray ourBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!agent.isEmpty()) {
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool ok = false;
            const int pid = entry.toInt(&ok);
            if (!ok || pids.contains(pid))
                continue;
            const QFileInfo proc(QStringLiteral("/proc/") + entry);
            if (proc.ownerId() != getuid())
                continue;
            if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) != agent)
                continue;
            const QByteArray bus = sessionBusOf(pid);
            if (bus.isEmpty() || ourBus.isEmpty() || bus == ourBus)
                pids << pid;
        }
    }
    return pids;
}

int QVSessionsSchedulerAgent::isRunning(int *pid) const
{
    const QList<int> pids = processes();
    if (pid && !pids.isEmpty())
        *pid = pids.last();
    return int(pids.size());
}

void QVSessionsSchedulerAgent::quit()
{
    int pid = 0;
    int count = isRunning(&pid);
    auto waitForFewer = [&](int than) {
        const QDeadlineTimer deadline(kQuitWaitMs);
        int now = isRunning(&pid);
        while (now >= than && !deadline.hasExpired()) {
            QThread::msleep(20);
            now = isRunning(&pid);
        }
        return now;
    };
    while (count != 0) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            bus.send(QDBusMessage::createMethodCall(QVSchedulerAgent::kBusName, QVSchedulerAgent::kObjectPath,
                                                   QVSchedulerAgent::kInterface, QVSchedulerAgent::kQuitMethod));
        }
        const int killPid = pid;
        int now = waitForFewer(count);
        if (now == count) {
            if (killPid > 0)
                ::kill(killPid, SIGKILL);
            now = waitForFewer(count);
            if (now == count)
                return; // it survives both: left running
        }
        count = now;
    }
}
