#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace plat::test {

namespace {
std::unique_ptr<QTemporaryDir> gScratch;

ApplicationMaker &applicationMaker()
{
    static ApplicationMaker maker;
    return maker;
}
} // namespace

void setApplicationMaker(ApplicationMaker maker) { applicationMaker() = std::move(maker); }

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

void processPendingEvents()
{
    // A few rounds: a handler may post or signal more.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

int currentThreadId()
{
    return int(gettid());
}

std::vector<int> threadIds()
{
    std::vector<int> ids;
    for (const QString &name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.push_back(name.toInt());
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool waitUntilThreadBlocks(int tid, std::chrono::milliseconds timeout)
{
    const QString path = QStringLiteral("/proc/self/task/%1/stat").arg(tid);
    QElapsedTimer t;
    t.start();
    do {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray stat = f.readAll();
            const qsizetype close = stat.lastIndexOf(')');
            // State S: interruptible sleep (futex, poll, condition variable).
            if (close >= 0 && close + 2 < stat.size() && stat[close + 2] == 'S')
                return true;
        }
        QThread::usleep(200);
    } while (t.elapsed() < timeout.count());
    return false;
}

bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

bool returnsWithoutWaitingOnFifo(const QString &fifoPath, const std::function<void()> &fn,
                                 std::chrono::milliseconds timeout)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false, released = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, timeout, [&] { return returned; }))
            return;
        released = true;
        const int fd = ::open(QFile::encodeName(fifoPath).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    });
    fn();
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    changed.notify_all();
    watchdog.join();
    return !released;
}

int endedProcessId()
{
    for (;;) {
        QProcess p;
        p.start(QStringLiteral("true"), {});
        if (!p.waitForStarted())
            return -1;
        const int pid = int(p.processId());
        p.waitForFinished();
        // The id may already serve another process: then take the next one.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return pid;
    }
}

namespace {

// The process's own home, made once; removed at exit by the process that made it only (a child
// forked by a test that exits through exit() must not take its parent's home with it). A test
// executable started by one of its own tests (which runs a test in a fresh process) works in
// its parent's home and folders: QV_TEST_HOME names the home of the process that made it.
QString ownHome()
{
    static const QString path = [] {
        const QByteArray inherited = qgetenv("QV_TEST_HOME");
        if (!inherited.isEmpty() && inherited == qgetenv("HOME") && QFileInfo(QFile::decodeName(inherited)).isDir())
            return QFile::decodeName(inherited);
        static const pid_t maker = ::getpid();
        static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/qvhome-XXXXXX"));
        if (!home.isValid())
            return QString();
        home.setAutoRemove(false);
        const QByteArray base = QFile::encodeName(home.path());
        qputenv("QV_TEST_HOME", base);
        qputenv("HOME", base);
        qputenv("XDG_CACHE_HOME", base + "/cache");
        qputenv("XDG_CONFIG_HOME", base + "/config");
        qputenv("XDG_DATA_HOME", base + "/data");
        qputenv("XDG_MUSIC_DIR", base + "/Music");
        qputenv("XDG_RUNTIME_DIR", base + "/runtime");
        QDir().mkpath(home.path() + "/data");
        QDir().mkpath(home.path() + "/Music");
        ::mkdir(base + "/runtime", 0700);
        std::atexit([] {
            if (::getpid() == maker)
                home.remove();
        });
        return home.path();
    }();
    return path;
}

// ctest runs server and display tests side by side, each with a set of the private services of
// scripts/start-services of its own (ctest's resource "services"): the set's environment (bus,
// sound server, display) is taken up before anything connects to a service. A set that cannot
// be read ends the test at once rather than let it share another test's services.
void useServiceSetOfItsOwn()
{
    const QByteArray group = qgetenv("CTEST_RESOURCE_GROUP_0_SERVICES"); // "id:<id>,slots:1"
    const QByteArray dir = qgetenv("QV_SERVICES_DIR");
    if (group.isEmpty())
        return;
    QByteArray id;
    for (const QByteArray &part : group.split(','))
        if (part.startsWith("id:"))
            id = part.mid(3);
    QFile env(QFile::decodeName(dir + "/sets/" + id + "/env"));
    const bool number = !id.isEmpty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (dir.isEmpty() || !number || !env.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "test main: no service set \"%s\" in QV_SERVICES_DIR \"%s\" (scripts/start-services)\n",
                     group.constData(), dir.constData());
        std::_Exit(2);
    }
    for (const QByteArray &line : env.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            qputenv(line.left(eq).constData(), line.mid(eq + 1));
    }
}

// Every test process keeps its defaults, caches, runtime files, mimeapps.list and desktop entries
// in folders of its own, never in the user's or another test's: made before the tests' own static
// initialisers, which may point some of them elsewhere still.
// An abort says where it came from before the process ends: ctest reports only "Subprocess
// aborted". backtrace() is called once here, so that the handler does not load its library.
void sayWhereItAborted(int sig)
{
    static const char what[] = "\ntest main: aborted; the stack:\n";
    (void)!::write(STDERR_FILENO, what, sizeof what - 1);
    void *frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

struct DefaultHome {
    DefaultHome()
    {
        useServiceSetOfItsOwn();
        ownHome();
        void *frame[1];
        (void)::backtrace(frame, 1);
        ::signal(SIGABRT, sayWhereItAborted);
    }
};
DefaultHome gDefaultHome __attribute__((init_priority(101)));

} // namespace

QString useHomeOfItsOwn()
{
    const QString home = ownHome();
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home) + "/none");
    return home;
}

QString scratchDir()
{
    if (!gScratch) {
        gScratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/qvtest-XXXXXX");
        // Removed by the main function, never by a forked child that exits.
        gScratch->setAutoRemove(false);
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

bool writeWav16(const QString &path, int rate, int channels, const std::vector<int16_t> &samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const uint32_t bytes = uint32_t(samples.size() * 2);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    f.write("RIFF");
    u32(36 + bytes);
    f.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(uint16_t(channels));
    u32(uint32_t(rate));
    u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2));
    u16(16);
    f.write("data");
    u32(bytes);
    return f.write(reinterpret_cast<const char *>(samples.data()), qint64(bytes)) == qint64(bytes);
}

double toneLevelDb(const std::vector<float> &x, size_t from, size_t to, double hz, double rate)
{
    to = std::min(to, x.size());
    if (to <= from)
        return -200;
    const double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 20 * std::log10(2 * std::sqrt(std::max(power, 0.0)) / double(to - from) + 1e-12);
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
    std::unique_ptr<QApplication> app = plat::test::applicationMaker() ? plat::test::applicationMaker()(argc, argv)
                                                                       : std::make_unique<QApplication>(argc, argv);
    if (!app)
        return 1;
    ::testing::InitGoogleMock(&argc, argv);
    int rc = RUN_ALL_TESTS();
    app.reset();
    if (plat::test::gScratch)
        plat::test::gScratch->remove();
    plat::test::gScratch.reset();
    return rc;
}
