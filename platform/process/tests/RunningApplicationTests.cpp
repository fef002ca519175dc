// Running processes and their desktop entries, on real child processes.
#include "ProcessTable.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

// A program started through a link of another name (as pw-play is pw-cat) is the application
// whose desktop entry names it by the link, however the entry names it.
TEST(RunningApplications, AProgramStartedThroughALinkIsTheApplicationOfTheLinksName)
{
    const QString dir = plat::test::scratchDir();
    // A name of this test's own: another copy of it may run its player meanwhile.
    const QString name = QStringLiteral("quavix-tone-player-%1").arg(getpid());
    const QString link = dir + "/" + name;
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), link));
    const struct {
        const char *what;
        QString exec;
    } cases[] = {
        {"by its file name", name + QStringLiteral(" --volume 1 %U")},
        {"by its path", link + QStringLiteral(" %U")},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString data = dir + QStringLiteral("/data%1").arg(n++);
        QDir().mkpath(data + "/applications");
        QFile desktop(data + "/applications/org.example.TonePlayer.desktop");
        ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
        desktop.write("[Desktop Entry]\nType=Application\nName=Tone Player\nExec=" + c.exec.toUtf8() + "\n");
        desktop.close();
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());

        QProcess player;
        player.start(link, {QStringLiteral("30")});
        ASSERT_TRUE(player.waitForStarted());
        const int pid = int(player.processId());
        EXPECT_EQ(plat::applicationInfoForProcess(pid).value(plat::kAppBundleIdentifier).toString(),
                  QStringLiteral("org.example.TonePlayer"));
        const auto pids = plat::pidsFromAppIDs({QStringLiteral("org.example.TonePlayer")});
        ASSERT_TRUE(pids.has_value());
        EXPECT_EQ(*pids, QVariantList{pid});
        player.kill();
        player.waitForFinished();
        qputenv("XDG_DATA_HOME", oldData);
    }
}

// A desktop entry that runs its program through "sh -c" does not claim every shell, which is
// started as sh but runs as another program (dash).
TEST(RunningApplications, AnEntryRunThroughAShellClaimsNoShell)
{
    const QString data = plat::test::scratchDir() + "/data";
    QDir().mkpath(data + "/applications");
    QFile desktop(data + "/applications/org.example.ShellStarted.desktop");
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    desktop.write("[Desktop Entry]\nType=Application\nName=Shell Started\nExec=sh -c \"exec sleep 30\"\n");
    desktop.close();
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());

    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30; true")});
    ASSERT_TRUE(shell.waitForStarted());
    EXPECT_NE(plat::applicationInfoForProcess(int(shell.processId())).value(plat::kAppBundleIdentifier).toString(),
              QStringLiteral("org.example.ShellStarted"));
    shell.kill();
    shell.waitForFinished();
    qputenv("XDG_DATA_HOME", oldData);
}

// A process belongs to an application by what it runs, whichever form of the desktop entry's
// name the application is given by; a chain of processes (one and its ancestors) belongs to it
// when any of them does, which is how a player started by the application's process is known.
TEST(RunningApplications, AProcessIsOfTheApplicationThatRunsIt)
{
    const QString dir = plat::test::scratchDir();
    const QString name = QStringLiteral("quavix-member-%1").arg(getpid());
    const QString link = dir + "/" + name;
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), link));
    const QString data = dir + "/memberdata";
    QDir().mkpath(data + "/applications");
    QFile desktop(data + "/applications/org.example.Member.desktop");
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    desktop.write("[Desktop Entry]\nType=Application\nName=Member\nExec=" + name.toUtf8() + " %U\n");
    desktop.close();
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());

    QProcess member, other, ended;
    member.start(link, {QStringLiteral("30")});
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ended.start(link, {QStringLiteral("0")});
    ASSERT_TRUE(member.waitForStarted() && other.waitForStarted() && ended.waitForStarted());
    ASSERT_TRUE(ended.waitForFinished());
    const int memberPid = int(member.processId()), otherPid = int(other.processId());
    const int endedPid = int(ended.processId());
    const QStringList app{QStringLiteral("org.example.Member")};
    const struct {
        const char *what;
        QList<int> pids;
        QStringList applications;
        bool of;
    } cases[] = {
        {"its process", {memberPid}, app, true},
        {"by the desktop file's name", {memberPid}, {QStringLiteral("org.example.Member.desktop")}, true},
        {"among other applications", {memberPid}, {QStringLiteral("org.example.Other"), app[0]}, true},
        {"another program", {otherPid}, app, false},
        {"a process whose ancestor runs it", {otherPid, memberPid}, app, true},
        {"a process of it that has ended", {endedPid}, app, false},
        {"no application", {memberPid}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plat::anyProcessOfApplications(c.pids, c.applications), c.of);
    }
    member.kill();
    other.kill();
    member.waitForFinished();
    other.waitForFinished();
    qputenv("XDG_DATA_HOME", oldData);
}
