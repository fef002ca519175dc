// What a running process is called, and whose it is, on real child processes: two desktop
// entries that run one program, as two players of one tool do.
#include "ProcessTable.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace {

struct TwoEntries {
    QString program, data;
    QByteArray oldData = qgetenv("XDG_DATA_HOME");
    TwoEntries()
    {
        const QString dir = plat::test::scratchDir();
        // A name of this test's own: another copy of it may run its players meanwhile.
        program = dir + QStringLiteral("/quavix-label-player-%1").arg(getpid());
        QFile::remove(program);
        EXPECT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), program));
        data = dir + "/labels";
        QDir().mkpath(data + "/applications");
        write("org.example.ToneA", "Tone A", program + " 301 %U");
        write("org.example.ToneB", "Tone B", program + " 302");
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    }
    ~TwoEntries() { qputenv("XDG_DATA_HOME", oldData); }
    void write(const QString &id, const char *name, const QString &exec)
    {
        QFile f(data + "/applications/" + id + ".desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=" + exec.toUtf8() + "\n");
    }
};

struct Running {
    QProcess process;
    Running(const QString &program, const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.start(program, args);
        EXPECT_TRUE(process.waitForStarted());
        // Started is said as the child forks: the process is the program's once it runs it.
        const QString path = QFileInfo(program).canonicalFilePath();
        EXPECT_TRUE(plat::test::runUntil([&] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid()));
            return plat::applicationInfoForProcess(pid()).value(plat::kAppPath).toString() == path &&
                   cmdline.open(QIODevice::ReadOnly) && !cmdline.readAll().isEmpty();
        }));
    }
    ~Running()
    {
        process.kill();
        process.waitForFinished();
    }
    int pid() const { return int(process.processId()); }
};

} // namespace

// A process is the application of the entry that started it: the one whose Exec line gives its
// arguments, or the one its environment names. When neither tells, it is its program's, never
// the first entry that happens to run the same program.
TEST(ProcessLabels, TheEntryThatStartedTheProcessNamesIt)
{
    TwoEntries entries;
    QProcessEnvironment launched = QProcessEnvironment::systemEnvironment();
    launched.insert("GIO_LAUNCHED_DESKTOP_FILE", entries.data + "/applications/org.example.ToneB.desktop");
    const QString programName = QFileInfo(QFileInfo(entries.program).canonicalFilePath()).fileName();
    const struct {
        const char *what;
        QStringList args;
        QProcessEnvironment env;
        QString id, name;
    } cases[] = {
        {"started by Tone A, with a file", {"301", "5"}, QProcessEnvironment::systemEnvironment(),
         "org.example.ToneA", "Tone A"},
        {"started by Tone A, without", {"301"}, QProcessEnvironment::systemEnvironment(), "org.example.ToneA", "Tone A"},
        {"started by Tone B", {"302"}, QProcessEnvironment::systemEnvironment(), "org.example.ToneB", "Tone B"},
        {"launched as Tone B, whatever its arguments", {"301"}, launched, "org.example.ToneB", "Tone B"},
        {"started by hand", {"303"}, QProcessEnvironment::systemEnvironment(), QString(), programName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Running p(entries.program, c.args, c.env);
        const QVariantMap info = plat::applicationInfoForProcess(p.pid());
        EXPECT_EQ(info.value(plat::kAppBundleIdentifier).toString(), c.id);
        EXPECT_EQ(plat::applicationNameForProcess(p.pid()), c.name);
    }

    // A program source takes its own entry's processes, not the other entry's.
    Running a(entries.program, {"301"}), b(entries.program, {"302"});
    const auto pids = plat::pidsFromAppIDs({QStringLiteral("org.example.ToneB")});
    ASSERT_TRUE(pids.has_value());
    EXPECT_EQ(*pids, QVariantList{b.pid()});
    EXPECT_EQ(plat::applicationNameForProcess(4194303), QString()) << "no process has that number";
}

// Processes of other users are told from this user's.
TEST(ProcessLabels, AnotherUsersProcessIsNotOwn)
{
    Running own(QStringLiteral("/bin/sleep"), {"30"});
    EXPECT_TRUE(plat::isOwnProcess(plat::applicationInfoForProcess(own.pid())));
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start a process as another user";
    QProcess other;
    other.setChildProcessModifier([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(127);
    });
    other.start(QStringLiteral("/bin/sleep"), {"30"});
    ASSERT_TRUE(other.waitForStarted());
    const auto end = qScopeGuard([&] {
        other.kill();
        other.waitForFinished();
    });
    // Until the child has changed its user, it is still ours.
    ASSERT_TRUE(plat::test::runUntil([&] {
        return plat::applicationInfoForProcess(int(other.processId())).value(plat::kAppUserIdentifier).toUInt() == 65534;
    }));
    EXPECT_FALSE(plat::isOwnProcess(plat::applicationInfoForProcess(int(other.processId()))));
    bool listed = false;
    for (const QVariant &v : plat::launchedApplications())
        if (v.toMap().value(plat::kAppProcessIdentifier).toInt() == int(other.processId()))
            listed = !plat::isOwnProcess(v.toMap());
    EXPECT_TRUE(listed) << "the process table lists it, as another user's";
}
