#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace plat::test {

namespace {
std::unique_ptr<QTemporaryDir> gScratch;
}

bool runUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() >= timeout.count())
            return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void runFor(std::chrono::milliseconds duration)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

QString scratchDir()
{
    if (!gScratch) {
        gScratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/qvtest-XXXXXX");
        QFile::setPermissions(gScratch->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    static int n = 0;
    QString dir = gScratch->path() + "/" + QString::number(++n);
    QDir().mkpath(dir);
    return dir;
}

bool runTool(const QString &program, const QStringList &arguments, QByteArray *output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::string shellOutput(const std::string &commandLine)
{
    std::string out;
    FILE *p = popen(commandLine.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace plat::test

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    int rc = RUN_ALL_TESTS();
    plat::test::gScratch.reset();
    return rc;
}
