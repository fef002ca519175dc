#pragma once
// Keeps one Quavix Studio per user: two would empty each other's scratch folder. The first
// holds a lock on a file in $XDG_RUNTIME_DIR and, once its windows are up, owns the session-bus
// name QV_APP_BUS_NAME; a later start hands its files to the first over the bus (waiting for the
// name while the first is still starting) and ends. The first gives its name up as it begins to
// end: a start while it ends waits for its lock and is then the application. Without a session
// bus the lock alone keeps it single; without a place for the lock the name alone does. Main
// thread only.
#include "QVIdentity.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

inline const QString kQVApplicationBusName = QStringLiteral(QV_APP_BUS_NAME);

class QVInstanceGuard : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process is the application
        HandedOff, // another instance took the files; end with status 0
        Refused,   // another instance runs and could not be told; message() says why
    };

    explicit QVInstanceGuard(QObject *parent = nullptr);
    ~QVInstanceGuard() override;

    // Paths are made absolute against the current folder before they are handed on.
    Role acquire(const QStringList &files);
    QString message() const { return mMessage; }

    // The first instance, once its windows are up: runs registerObjects on the session bus, then
    // takes the name, so that whoever sees the name finds the objects; neither round trip is in
    // the way of the first window. False without a bus, or when the name is not ours (the
    // objects stay reachable by the connection's own name).
    bool claimName(const std::function<void(QDBusConnection &)> &registerObjects);
    bool ownsName() const { return mOwnsName; }
    // The application is ending: the name goes (later starts no longer hand their files to it),
    // the lock stays until the process ends.
    void releaseName();

    // The lock file's path: $XDG_RUNTIME_DIR, else beside the scratch folder.
    static QString lockPath();
    // The session bus, or nothing when none is configured (never starts one).
    static std::optional<QDBusConnection> sessionBus();

signals:
    // A later start's files (possibly none: bring the windows forward).
    void openFilesRequested(const QStringList &paths);

private:
    enum class Lock { Taken, Held, Unavailable };
    Lock takeLock();
    bool registerName(QDBusConnection &bus);
    Role handOff(const QStringList &absolute);
    // Until the name is on the bus (false) or the lock is ours (true), or the deadline (false).
    bool waitForNameOrLock(QDBusConnection &bus, QDeadlineTimer deadline);

    int mLockFd = -1;
    bool mOwnsName = false;
    QString mMessage;
};
