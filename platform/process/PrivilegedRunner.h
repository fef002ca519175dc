#pragma once
// Runs a command, or a shell script given as bytes, with administrator rights.
//
// The real runner goes through pkexec, which asks the desktop's polkit agent for the password
// (as root it runs the program directly);
// programs are named by absolute path and started without a shell, and a script reaches /bin/sh
// on its standard input, never on a command line. Tests install a fake. run() blocks the calling
// thread until the command ends (the password dialog included): call it off the main thread
// where the windows must stay live.
#include "Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace plat {

// pkexec's own answers, distinct from the command's exit statuses.
inline constexpr int kPrivilegedNotAuthorized = 127;
inline constexpr int kPrivilegedDismissed = 126;

class PrivilegedRunner {
public:
    virtual ~PrivilegedRunner() = default;

    // Runs program (an absolute path) with arguments as administrator, feeding input to its
    // standard input. Answers the exit status (0 success), or -1 when it could not be started
    // or crashed; *error then says why (POSIX domain), and a non-zero exit status gives a
    // status-domain error with that code. Standard output goes to *output when given.
    virtual int run(const QString &program, const QStringList &arguments, const QByteArray &input,
                    QByteArray *output, Error *error) = 0;

    // Runs script bytes with /bin/sh as administrator.
    int runScript(const QByteArray &script, QByteArray *output, Error *error)
    {
        return run(QStringLiteral("/bin/sh"), {QStringLiteral("-s")}, script, output, error);
    }

    // The runner in use: pkexec unless a test installed another. Any thread.
    static std::shared_ptr<PrivilegedRunner> shared();
    // Installs a runner (null restores pkexec).
    static void setShared(std::shared_ptr<PrivilegedRunner> runner);
};

class PkexecRunner : public PrivilegedRunner {
public:
    int run(const QString &program, const QStringList &arguments, const QByteArray &input,
            QByteArray *output, Error *error) override;
};

// Records every request; answers mStatus and mOutput, or, with mRunForReal, runs the command
// as the current user (without a shell) and answers what it did.
class FakePrivilegedRunner : public PrivilegedRunner {
public:
    struct Request {
        QString program;
        QStringList arguments;
        QByteArray input;
    };

    int run(const QString &program, const QStringList &arguments, const QByteArray &input,
            QByteArray *output, Error *error) override;

    QList<Request> requests() const;

    int mStatus = 0;
    QByteArray mOutput;
    bool mRunForReal = false;

private:
    mutable std::mutex mMutex;
    QList<Request> mRequests;
};

// Runs a program without privileges and waits: the common part of both runners.
int runAndWait(const QString &program, const QStringList &arguments, const QByteArray &input,
               QByteArray *output, Error *error);

} // namespace plat
