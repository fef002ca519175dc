// The applications a source pop-up offers, on real processes: two desktop entries that run one
// program ("Tone A" and "Tone B", two players of one tool), processes of another user, the list
// while it is open, and the name of a take recorded from a process.
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVUtils.h"
#include "TestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

using plat::test::runUntil;

namespace {

struct Players {
    QString program, data;
    QByteArray oldData = qgetenv("XDG_DATA_HOME");
    std::vector<std::unique_ptr<QProcess>> running;

    Players()
    {
        const QString dir = plat::test::scratchDir();
        // A program every user may run; the entries' arguments tell their players apart.
        program = QStringLiteral("/bin/sleep");
        data = dir + "/popup-players";
        QDir().mkpath(data + "/applications");
        write("org.example.ToneA", "Tone A", program + " 3001");
        write("org.example.ToneB", "Tone B", program + " 3002");
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    }
    ~Players()
    {
        for (auto &p : running) {
            p->kill();
            p->waitForFinished();
        }
        qputenv("XDG_DATA_HOME", oldData);
    }
    void write(const QString &id, const char *name, const QString &exec)
    {
        QFile f(data + "/applications/" + id + ".desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=" + exec.toUtf8() + "\n");
    }
    // As the entry would start it (uid 0: as this user).
    qint64 start(const char *seconds, uid_t uid = 0)
    {
        auto p = std::make_unique<QProcess>();
        if (uid)
            p->setChildProcessModifier([uid] {
                if (setgid(uid) != 0 || setuid(uid) != 0)
                    _exit(127);
            });
        p->start(program, {QString::fromLatin1(seconds)});
        EXPECT_TRUE(p->waitForStarted());
        const qint64 pid = p->processId();
        running.push_back(std::move(p));
        // Started is said as the child forks: it is the entry's player once it runs the program.
        EXPECT_TRUE(runUntil([&] {
            const QVariantMap info = QVUtils::applicationInfoForPID(int(pid));
            return !info.value(kQVAppBundleIdentifier).toString().isEmpty() &&
                   (!uid || info.value(kQVAppUserIdentifier).toUInt() == uid);
        }));
        return pid;
    }
};

QStringList titles(QComboBox *popUp)
{
    QStringList out;
    for (int i = 0; i < popUp->count(); ++i)
        if (popUp->itemText(i).startsWith("Tone"))
            out << popUp->itemText(i);
    return out;
}

} // namespace

// Each process is offered under the entry that started it, another user's processes not at
// all, and the list stays as it was while it is open, so that a click takes the row aimed at.
TEST(SourcePopUpProcesses, OfferedByTheEntryThatStartedThemAndStillWhileOpen)
{
    Players players;
    const qint64 a = players.start("3001");
    const qint64 b1 = players.start("3002");
    const bool asRoot = geteuid() == 0;
    if (asRoot)
        players.start("3001", 65534); // another user's Tone A

    QWidget parent;
    parent.setGeometry(100, 100, 900, 700);
    parent.show();
    QVSessionAppExtensions::install();
    QVSessionEditorController editor;
    QVSession::Ptr session = QVSession::create();
    session->clearSources();
    editor.editSession(session, &parent, [](int) {});
    const auto closeSheet = qScopeGuard([&] { editor.cancel(); });
    QComboBox *popUp = editor.sourcePopUp(0);
    ASSERT_TRUE(popUp);
    editor.updateSourcePopUps();
    EXPECT_EQ(titles(popUp), (QStringList{"Tone A", "Tone B"}))
        << "one process each; Tone B's player is Tone B's" << (asRoot ? ", another user's is not offered" : "");

    popUp->showPopup();
    ASSERT_TRUE(runUntil([&] { return popUp->view()->isVisible(); }));
    const QStringList open = titles(popUp);
    const qint64 b2 = players.start("3002");
    editor.applicationListChanged();
    EXPECT_EQ(titles(popUp), open) << "the open list changed under the pointer";

    popUp->hidePopup();
    const QStringList after{"Tone A", QString("Tone B (PID %1)").arg(b1), QString("Tone B (PID %1)").arg(b2)};
    EXPECT_TRUE(runUntil([&] { return titles(popUp) == after; }))
        << titles(popUp).join(", ").toStdString();
    (void)a;
}

// A take of a process chosen by its number is named after the process's application, as a take
// of the application is.
TEST(SourcePopUpProcesses, ATakeOfAProcessIsNamedAfterItsApplication)
{
    Players players;
    const qint64 b = players.start("3002");
    QVSessionAppExtensions::install();
    QVSession::Ptr session = QVSession::create();
    session->setSources({QVariantMap{{"InputType", "KEXT"}, {"PID", b}}});
    session->setFileSuffixType(QStringLiteral("NONE"));
    EXPECT_TRUE(QVSessionAppExtensions::fileName(*session).startsWith("Tone B"))
        << QVSessionAppExtensions::fileName(*session).toStdString();
    session->setSources({QVariantMap{{"InputType", "KEXT"}, {"BundleID", "org.example.ToneB"}}});
    const QString byApplication = QVSessionAppExtensions::fileName(*session);
    session->setSources({QVariantMap{{"InputType", "KEXT"}, {"PID", b}}});
    EXPECT_EQ(QVSessionAppExtensions::fileName(*session), byApplication);
}
