#pragma once
// Keeps one Quavix Studio per user: two would empty each other's scratch folder. The first
// owns the session-bus name QV_APP_BUS_NAME and a lock on a file in
// $XDG_RUNTIME_DIR; a later start hands its files to the first over the bus and ends. Without a
// session bus the lock alone keeps it single. Main thread only.
#include "QVIdentity.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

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

    // The connection on which this process owns the name; nothing when it runs without a bus.
    std::optional<QDBusConnection> connection() const;

    // The lock file's path: $XDG_RUNTIME_DIR, else beside the scratch folder.
    static QString lockPath();
    // The session bus, or nothing when none is configured (never starts one).
    static std::optional<QDBusConnection> sessionBus();

signals:
    // A later start's files (possibly none: bring the windows forward).
    void openFilesRequested(const QStringList &paths);

private:
    bool takeLock();

    int mLockFd = -1;
    bool mOwnsName = false;
    QString mMessage;
};
