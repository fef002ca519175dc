/*
 * Starts one command, waits for it and reports its exit status. Callers get a runner from
 * shared(), which makes a PkexecRunner when none is set; setShared() swaps it under the same lock.
 * Both runners can end in runAndWait, which feeds the input, collects standard output and turns a
 * non-zero status into an error. pkexec's own exit codes come back by that path as plain statuses.
 */
#include "PrivilegedRunner.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>

#include <unistd.h>

namespace plat {
namespace {

std::mutex gSharedMutex;
std::shared_ptr<PrivilegedRunner> gShared;

} // namespace

std::shared_ptr<PrivilegedRunner> PrivilegedRunner::shared()
{
    std::lock_guard lock(gSharedMutex);
    if (!gShared)
        gShared = std::make_shared<PkexecRunner>();
    // The caller gets its own reference, so a runner in use stays alive when setShared() replaces
    // it.
    return gShared;
}

void PrivilegedRunner::setShared(std::shared_ptr<PrivilegedRunner> runner)
{
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(runner);
}

int runAndWait(const QString &program, const QStringList &arguments, const QByteArray &input,
               QByteArray *output, Error *error)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(-1)) {
        setError(error, Error::posix(ENOENT, program));
        return -1;
    }
    if (!input.isEmpty())
        process.write(input);
    // Closing takes effect after the queued input is written. Without it a command that reads to
    // the end of its input, such as /bin/sh -s, would never finish.
    process.closeWriteChannel();
    // No time-out: the administrator may take as long as they like over the password.
    process.waitForFinished(-1);
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit) {
        setError(error, Error::posix(EINTR, program));
        return -1;
    }
    const int status = process.exitCode();
    if (status != 0)
        setStatusError(error, status);
    return status;
}

int PkexecRunner::run(const QString &program, const QStringList &arguments, const QByteArray &input,
                      QByteArray *output, Error *error)
{
    // pkexec wants an absolute program; a relative one would be looked up in root's PATH.
    if (!program.startsWith(QLatin1Char('/'))) {
        setError(error, Error::posix(EINVAL, program));
        return -1;
    }
    // Already the administrator: nobody needs asking, and pkexec may not even be installed.
    if (geteuid() == 0)
        return runAndWait(program, arguments, input, output, error);
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        setError(error, Error::posix(ENOENT, QStringLiteral("pkexec")));
        return -1;
    }
    // pkexec takes the program as its first argument and that program's own arguments after it.
    return runAndWait(pkexec, QStringList{program} + arguments, input, output, error);
}

int FakePrivilegedRunner::run(const QString &program, const QStringList &arguments,
                              const QByteArray &input, QByteArray *output, Error *error)
{
    {
        // The lock covers the record alone, so requests() need not wait for a long command below.
        std::lock_guard lock(mMutex);
        mRequests.append({program, arguments, input});
    }
    if (mRunForReal)
        return runAndWait(program, arguments, input, output, error);
    if (output)
        *output = mOutput;
    if (mStatus != 0)
        setStatusError(error, mStatus);
    return mStatus;
}

QList<FakePrivilegedRunner::Request> FakePrivilegedRunner::requests() const
{
    std::lock_guard lock(mMutex);
    return mRequests;
}

} // namespace plat
