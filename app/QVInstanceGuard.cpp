#include "QVInstanceGuard.h"

#include "QVIdentity.h"
#include "QVUtils.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kInstancePath = QStringLiteral(QV_APP_OBJECT_PATH "/instance");
const QString kInstanceInterface = QStringLiteral(QV_APP_INTERFACE_PREFIX "Instance");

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
    if (mOwnsName)
        if (auto bus = sessionBus()) {
            bus->unregisterObject(kInstancePath);
            bus->unregisterService(kQVApplicationBusName);
        }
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

std::optional<QDBusConnection> QVInstanceGuard::connection() const
{
    return mOwnsName ? sessionBus() : std::nullopt;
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

bool QVInstanceGuard::takeLock()
{
    const QString path = lockPath();
    if (path.isEmpty())
        return true; // nowhere to keep a lock: the bus name alone decides
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    mLockFd = fd;
    return true;
}

QVInstanceGuard::Role QVInstanceGuard::acquire(const QStringList &files)
{
    QStringList absolute;
    for (const QString &f : files)
        absolute << QDir::current().absoluteFilePath(f);

    if (auto bus = sessionBus()) {
        // The object first, so that a later start that sees the name can call it at once.
        bus->registerObject(kInstancePath, new InstanceAdaptor(this), QDBusConnection::ExportAllSlots);
        const auto reply = bus->interface()->registerService(kQVApplicationBusName, QDBusConnectionInterface::DontQueueService,
                                                           QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            mOwnsName = true;
        } else {
            bus->unregisterObject(kInstancePath);
            QDBusMessage call = QDBusMessage::createMethodCall(kQVApplicationBusName, kInstancePath, kInstanceInterface,
                                                               QStringLiteral("OpenFiles"));
            call << absolute;
            const QDBusMessage answer = bus->call(call, QDBus::Block, 25000);
            if (answer.type() == QDBusMessage::ReplyMessage)
                return Role::HandedOff;
            mMessage = tr("Quavix Studio is already running and did not answer: %1").arg(answer.errorMessage());
            return Role::Refused;
        }
    }
    if (!takeLock()) {
        if (mOwnsName) {
            // Another instance runs without our bus; it keeps the scratch folder.
            if (auto bus = sessionBus()) {
                bus->unregisterService(kQVApplicationBusName);
                bus->unregisterObject(kInstancePath);
            }
            mOwnsName = false;
        }
        mMessage = tr("Quavix Studio is already running.");
        return Role::Refused;
    }
    return Role::Primary;
}

#include "QVInstanceGuard.moc"
