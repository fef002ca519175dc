#include "QVInstanceGuard.h"

#include "QVIdentity.h"
#include "QVUtils.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kInstancePath = QStringLiteral(QV_APP_OBJECT_PATH "/instance");
const QString kInstanceInterface = QStringLiteral(QV_APP_INTERFACE_PREFIX "Instance");
// How long a later start waits for the first to take the name, then to answer.
constexpr int kHandOffWaitMs = 25000;
// How often a later start looks whether an ending instance has let its lock go.
constexpr int kLockPollMs = 50;

class InstanceAdaptor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "Instance")
public:
    explicit InstanceAdaptor(QVInstanceGuard *guard) : QObject(guard), mGuard(guard) {}

public slots:
    // Answers at once; the files are opened from the event loop.
    void OpenFiles(const QStringList &paths)
    {
        QMetaObject::invokeMethod(mGuard, [g = mGuard, paths] { emit g->openFilesRequested(paths); },
                                  Qt::QueuedConnection);
    }

private:
    QVInstanceGuard *mGuard;
};
} // namespace

QVInstanceGuard::QVInstanceGuard(QObject *parent) : QObject(parent) {}

QVInstanceGuard::~QVInstanceGuard()
{
    releaseName();
    if (mLockFd >= 0)
        ::close(mLockFd);
}

std::optional<QDBusConnection> QVInstanceGuard::sessionBus()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const bool configured = !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()
                            || (!runtime.isEmpty() && QFileInfo::exists(QFile::decodeName(runtime) + "/bus"));
    if (!configured)
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    return bus;
}

QString QVInstanceGuard::lockPath()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && QFileInfo(QFile::decodeName(runtime)).isDir())
        return QFile::decodeName(runtime) + QStringLiteral("/" QV_APP_ID ".lock");
    const QString scratch = QVUtils::temporaryItemsPath();
    if (scratch.isEmpty())
        return {};
    return QFileInfo(scratch).absolutePath() + QStringLiteral("/" QV_APP_ID ".lock");
}

QVInstanceGuard::Lock QVInstanceGuard::takeLock()
{
    const QString path = lockPath();
    if (path.isEmpty())
        return Lock::Unavailable;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Lock::Unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Lock::Held;
    }
    mLockFd = fd;
    return Lock::Taken;
}

bool QVInstanceGuard::registerName(QDBusConnection &bus)
{
    // The object first, so that a later start that sees the name can call it at once.
    bus.registerObject(kInstancePath, new InstanceAdaptor(this), QDBusConnection::ExportAllSlots);
    const auto reply = bus.interface()->registerService(kQVApplicationBusName, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    mOwnsName = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    if (!mOwnsName)
        bus.unregisterObject(kInstancePath);
    return mOwnsName;
}

bool QVInstanceGuard::waitForNameOrLock(QDBusConnection &bus, QDeadlineTimer deadline)
{
    // Watching first, then looking, misses no registration in between.
    QDBusServiceWatcher watcher(kQVApplicationBusName, bus, QDBusServiceWatcher::WatchForRegistration);
    if (bus.interface()->isServiceRegistered(kQVApplicationBusName))
        return false;
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    // An earlier process that is ending has given up its name but holds its lock until its end.
    QTimer poll;
    poll.setInterval(kLockPollMs);
    bool taken = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (takeLock() == Lock::Taken) {
            taken = true;
            loop.quit();
        }
    });
    poll.start();
    QTimer::singleShot(std::max<qint64>(0, deadline.remainingTime()), &loop, &QEventLoop::quit);
    loop.exec();
    return taken;
}

QVInstanceGuard::Role QVInstanceGuard::handOff(const QStringList &absolute)
{
    std::optional<QDBusConnection> bus = sessionBus();
    if (!bus) {
        mMessage = tr("Quavix Studio is already running.");
        return Role::Refused;
    }
    // The first instance takes the name once its windows are up (a start right after it waits),
    // and gives it up as it ends (a start then waits for its end and is the application).
    const QDeadlineTimer deadline(kHandOffWaitMs);
    if (waitForNameOrLock(*bus, deadline))
        return Role::Primary;
    QDBusMessage call = QDBusMessage::createMethodCall(kQVApplicationBusName, kInstancePath, kInstanceInterface,
                                                       QStringLiteral("OpenFiles"));
    call << absolute;
    const QDBusMessage answer = bus->call(call, QDBus::Block, int(std::max<qint64>(1, deadline.remainingTime())));
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Role::HandedOff;
    // The name went with an instance that was ending as it was called.
    if (waitForNameOrLock(*bus, deadline))
        return Role::Primary;
    mMessage = tr("Quavix Studio is already running and did not answer: %1").arg(answer.errorMessage());
    return Role::Refused;
}

void QVInstanceGuard::releaseName()
{
    if (!mOwnsName)
        return;
    if (auto bus = sessionBus()) {
        bus->unregisterObject(kInstancePath);
        bus->unregisterService(kQVApplicationBusName);
    }
    mOwnsName = false;
}

QVInstanceGuard::Role QVInstanceGuard::acquire(const QStringList &files)
{
    QStringList absolute;
    for (const QString &f : files)
        absolute << QDir::current().absoluteFilePath(f);

    switch (takeLock()) {
    case Lock::Taken:
        return Role::Primary;
    case Lock::Held:
        return handOff(absolute);
    case Lock::Unavailable:
        break;
    }
    // Nowhere to keep a lock: the name decides, now.
    if (std::optional<QDBusConnection> bus = sessionBus())
        if (!registerName(*bus))
            return handOff(absolute);
    return Role::Primary;
}

bool QVInstanceGuard::claimName(const std::function<void(QDBusConnection &)> &registerObjects)
{
    std::optional<QDBusConnection> bus = sessionBus();
    if (!bus)
        return false;
    if (registerObjects)
        registerObjects(*bus);
    if (mOwnsName || mLockFd < 0)
        return mOwnsName;
    if (!registerName(*bus))
        qWarning("quavix-studio: another process owns %s on the session bus; scripts cannot reach this one",
                 QV_APP_BUS_NAME);
    return mOwnsName;
}

#include "QVInstanceGuard.moc"
