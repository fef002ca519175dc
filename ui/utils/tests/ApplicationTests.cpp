// Applications as desktop entries in private XDG folders: lookups, defaults, launching, opening
// and quitting real programs, creator codes and the privileged echo.
#include "FourCC.h"
#include "PrivilegedRunner.h"
#include "QVUtils.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

using plat::test::writeFile;

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool runningWithID(const QString &id)
{
    for (const QVariant &v : QVUtils::allLaunchedApplications())
        if (v.toMap().value(kQVAppBundleIdentifier).toString() == id)
            return true;
    return false;
}

class Applications : public ::testing::Test {
protected:
    void SetUp() override
    {
        mRoot = plat::test::scratchDir() + QStringLiteral("/apps-%1").arg(mCount++);
        for (const char *var : kVars)
            mSaved.append(qgetenv(var));
        qputenv("XDG_DATA_HOME", (mRoot + "/data").toLocal8Bit());
        QDir().mkpath(mRoot + "/mime-data");
        QFile::link(QStringLiteral("/usr/share/mime"), mRoot + "/mime-data/mime");
        qputenv("XDG_DATA_DIRS", (mRoot + "/mime-data").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (mRoot + "/config").toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", (mRoot + "/config-dirs").toLocal8Bit());
        qunsetenv("XDG_CURRENT_DESKTOP");

        // A program that records its arguments, each ended by a NUL, then stays for a while. It
        // keeps its shell rather than exec'ing sleep: a process in the middle of exec shows no
        // environment, and so for a moment no desktop identifier, which a test would race.
        mProgram = mRoot + "/bin/recorder-app";
        writeFile(mProgram, "#!/bin/sh\nprintf '%s\\0' started \"$@\" >> \"$0.log\"\nsleep \"${QV_SLEEP:-0}\"\n", true);
        entry("org.example.Player", "Player", "\"" + mProgram.toUtf8() + "\" %f", "MimeType=audio/mpeg;\n");
        entry("org.example.Editor", "Editor", "\"" + mProgram.toUtf8() + "\" --edit %F", "MimeType=text/plain;\n");
        entry("pavucontrol", "Volume Control", "\"" + mProgram.toUtf8() + "\"");
        writeFile(mRoot + "/config/mimeapps.list", "[Default Applications]\naudio/mpeg=org.example.Player.desktop\n"
                                                   "inode/directory=org.example.Editor.desktop\n");
    }
    void TearDown() override
    {
        for (qint64 pid : mStarted)
            kill(pid_t(pid), SIGKILL);
        for (int i = 0; i < int(std::size(kVars)); ++i) {
            if (mSaved.at(i).isNull())
                qunsetenv(kVars[i]);
            else
                qputenv(kVars[i], mSaved.at(i));
        }
        qunsetenv("QV_SLEEP");
    }
    void entry(const QString &id, const QByteArray &name, const QByteArray &exec, const QByteArray &extra = {})
    {
        writeFile(mRoot + "/data/applications/" + id + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }
    QStringList logLines() const
    {
        QStringList lines = QString::fromUtf8(readFile(mProgram + ".log")).split(QChar(0));
        lines.removeAll(QString());
        return lines;
    }

    static constexpr const char *kVars[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME",
                                            "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP"};
    static inline int mCount = 0;
    QString mRoot;
    QString mProgram;
    QList<QByteArray> mSaved;
    QList<qint64> mStarted;
};

} // namespace

TEST_F(Applications, LookupsAndDefaults)
{
    const QString mp3 = mRoot + "/song.mp3", txt = mRoot + "/notes.txt";
    writeFile(mp3, QByteArray("ID3\x03\0\0\0\0\0\0", 10));
    writeFile(txt, "text\n");
    const QString player = mRoot + "/data/applications/org.example.Player.desktop";

    EXPECT_EQ(QVUtils::appPathForBundleID("org.example.Player"), player);
    EXPECT_EQ(QVUtils::appPathForBundleID("org.example.Player.desktop"), player);
    EXPECT_EQ(QVUtils::appPathForBundleID(player), player);
    // A program path finds the first installed entry that runs it (three do here).
    EXPECT_EQ(QVUtils::appPathForBundleID(mProgram), mRoot + "/data/applications/org.example.Editor.desktop");
    EXPECT_EQ(QVUtils::displayNameForAppPath(player), "Player");
    EXPECT_EQ(QVUtils::defaultAppIDForFile(mp3), "org.example.Player");
    EXPECT_EQ(QVUtils::defaultAppIDForFile(txt), "org.example.Editor"); // by its MimeType= line
    EXPECT_EQ(QVUtils::defaultAppPathForFile(QString()), "");

    // Identifiers that stored sessions hold literally.
    const struct {
        const char *id;
        QString resolves;
    } table[] = {
        {"com.apple.iTunes", "org.example.Player"},
        {"com.apple.quicktimeplayer", "org.example.Player"},
        {"com.apple.finder", "org.example.Editor"},
        {"com.apple.audio.AudioMIDISetup", "pavucontrol"},
        {"com.apple.iCal", ""},
        {"com.apple.WebKit.PluginHost", ""},
        {"org.example.Missing", ""},
        {"/bin/sh", ""},
    };
    for (const auto &c : table) {
        const auto app = QVUtils::applicationForID(c.id);
        EXPECT_EQ(app ? app->id : QString(), c.resolves) << c.id;
    }
    EXPECT_EQ(QVUtils::applicationForID("com.apple.finder", mp3)->id, "org.example.Player");
    EXPECT_EQ(QVUtils::appPathForFile(txt, "org.example.Player"), player);
    EXPECT_EQ(QVUtils::appPathForFile(mp3, "org.example.Missing"), player);
    EXPECT_EQ(QVUtils::appPathForFile(QString(), QString()), QVUtils::appPathForBundleID("com.apple.finder"));
    EXPECT_TRUE(QVUtils::webKitPluginHosts().isEmpty());
}

TEST_F(Applications, LaunchesOnlyInstalledApplicationsNotYetRunning)
{
    // A path to a plain file or program, an unknown identifier and a foreign literal start
    // nothing and open nothing.
    const QString script = mRoot + "/evil.sh";
    writeFile(script, "#!/bin/sh\ntouch \"$0.ran\"\n", true);
    EXPECT_EQ(QVUtils::launchApps({script, "org.example.Missing", "com.apple.iCal", "", mRoot + "/notes.txt"}),
              QStringList());
    EXPECT_EQ(QVUtils::launchApps({}), QStringList());

    // Whether an application runs is read machine-wide, so this entry's name is one no other
    // test, here or in a test program running beside this one, ever starts.
    const QString id = QStringLiteral("org.example.Launched%1").arg(getpid());
    entry(id, "Launched", "\"" + mProgram.toUtf8() + "\"");
    qputenv("QV_SLEEP", "60");
    EXPECT_EQ(QVUtils::launchApps({id, id}), QStringList{id});
    ASSERT_TRUE(plat::test::runUntil([&] { return runningWithID(id) && !logLines().isEmpty(); }));
    EXPECT_EQ(logLines(), QStringList{"started"});
    // Running now: by ID, by desktop file name and by program path it is neither started nor listed.
    EXPECT_EQ(QVUtils::launchApps({id, id + ".desktop"}), QStringList());
    const auto pids = QVUtils::pidsFromAppIDs({id});
    ASSERT_TRUE(pids.has_value());
    for (const QVariant &p : *pids)
        mStarted.append(p.toLongLong());

    // Quitting ends every process of it.
    QVUtils::quitApplicationsWithBundleIdentifier(id);
    EXPECT_TRUE(plat::test::runUntil([&] { return !runningWithID(id); }));
    EXPECT_FALSE(QFileInfo::exists(script + ".ran"));
    EXPECT_EQ(logLines(), QStringList{"started"});
}

TEST_F(Applications, OpensFilesWithTheChosenApplication)
{
    const QString odd = mRoot + "/-odd name\nwith newline $(id).mp3";
    writeFile(odd, QByteArray("ID3\x03\0\0\0\0\0\0", 10));
    EXPECT_EQ(QVUtils::openFile(odd, "org.example.Editor"), "org.example.Editor");
    ASSERT_TRUE(plat::test::runUntil([&] { return logLines().size() == 3; }));
    EXPECT_EQ(logLines(), QStringList({"started", "--edit", odd}));

    // Without a choice the file's default application opens it; a URL of a file reaches %f as
    // its path.
    EXPECT_EQ(QVUtils::openFile(odd, QString()), "org.example.Player");
    EXPECT_EQ(QVUtils::openURL(odd, "org.example.Player"), "org.example.Player");
    ASSERT_TRUE(plat::test::runUntil([&] { return logLines().size() == 7; }));
    EXPECT_EQ(logLines().mid(3), QStringList({"started", odd, "started", odd}));

    EXPECT_EQ(QVUtils::openFile(mRoot + "/missing.mp3", "org.example.Player"), "");
    EXPECT_EQ(QVUtils::openFile(odd, "com.apple.iCal"), "org.example.Player"); // falls back to the default
    EXPECT_EQ(QVUtils::openURL("not a url", "org.example.Player"), "");
}

TEST_F(Applications, CreatorCodesAndPrivilegedEcho)
{
    const QString file = mRoot + "/coded";
    writeFile(file, "x");
    EXPECT_EQ(QVUtils::creatorTypeForPath(file), 0u);
    EXPECT_EQ(QVUtils::creatorTypeStringForPath(file), "");
    const char code[4] = {'q', 'V', 'x', 'a'};
    if (setxattr(QFile::encodeName(file).constData(), "user.com.vevozeder.creator", code, 4, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(QVUtils::creatorTypeForPath(file), plat::fourcc("qVxa"));
    EXPECT_EQ(QVUtils::creatorTypeStringForPath(file), "axVq"); // memory order, as stored strings have it
    EXPECT_EQ(QVUtils::creatorTypeForPath(mRoot), 0u);
    EXPECT_EQ(QVUtils::creatorTypeForPath(mRoot + "/missing"), 0u);
    EXPECT_EQ(QVUtils::appPathForAppCreatorString("axVq"), "");
    EXPECT_EQ(QVUtils::appPathForAppCreatorString("abc"), "");

    auto fake = std::make_shared<plat::FakePrivilegedRunner>();
    plat::PrivilegedRunner::setShared(fake);
    QVUtils::echo("hello; $(id)");
    fake->mStatus = plat::kPrivilegedDismissed;
    QVUtils::echo("dismissed");
    plat::PrivilegedRunner::setShared(nullptr);
    ASSERT_EQ(fake->requests().size(), 2);
    EXPECT_EQ(fake->requests().at(0).program, "/bin/echo");
    EXPECT_EQ(fake->requests().at(0).arguments, QStringList{"hello; $(id)"});
}

TEST_F(Applications, FoldersAreMadeWhenMissing)
{
    const QString deep = mRoot + "/a/b c/-d";
    EXPECT_TRUE(QVUtils::createDir(deep));
    EXPECT_TRUE(QFileInfo(deep).isDir());
    writeFile(mRoot + "/plain", "x");
    EXPECT_FALSE(QVUtils::createDir(mRoot + "/plain"));
    EXPECT_FALSE(QVUtils::createDir(mRoot + "/plain/sub"));
    EXPECT_EQ(QVUtils::userFileRef(plat::fourcc("asup"))->path(), mRoot + "/data");
    EXPECT_EQ(QVUtils::userFileRef(plat::fourcc("apps"))->path(), mRoot + "/data/applications");
    EXPECT_EQ(QVUtils::systemPath(plat::fourcc("apps")), mRoot + "/mime-data/applications");
    EXPECT_FALSE(QVUtils::userFileRef(plat::fourcc("none")));
}
