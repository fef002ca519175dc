// Desktop entries, Exec lines and mimeapps.list in private XDG folders, with real programs.
#include "DesktopEntry.h"
#include "PrivilegedRunner.h"
#include "ProcessTable.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace {

using plat::test::writeFile;

// Private data and config folders for the test's lifetime; the earlier environment comes back.
class XdgFolders : public ::testing::Test {
protected:
    // Sets mRoot first, because set(), app(), sysApp() and entry() all build their paths from it.
    // The environment is saved before the first change, so TearDown() restores the values the test
    // process started with.
    void SetUp() override
    {
        mRoot = plat::test::scratchDir();
        // qgetenv() gives a null array for an unset variable and an empty but non-null one for a
        // variable set to nothing. TearDown() relies on that difference, and on the values being
        // appended in kVars order.
        for (const char *var : kVars)
            mSaved.append(qgetenv(var));
        set("XDG_DATA_HOME", "/home-data");
        // The MIME database stays reachable through a folder of its own.
        QDir().mkpath(mRoot + "/mime-data");
        // Only the mime folder is linked, not the whole of /usr/share. File types can still be
        // detected, while the desktop entries installed on the machine stay out of the lookups.
        QFile::link(QStringLiteral("/usr/share/mime"), mRoot + "/mime-data/mime");
        qputenv("XDG_DATA_DIRS", (mRoot + "/sys-data:" + mRoot + "/mime-data").toLocal8Bit());
        set("XDG_CONFIG_HOME", "/home-config");
        set("XDG_CONFIG_DIRS", "/sys-config");
        // With a current desktop set, a desktop-specific mimeapps.list could take part in the
        // lookups. The one test that wants this sets the variable itself.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override
    {
        // Walks kVars and mSaved by the same index. A variable that was unset is unset again
        // rather than left empty.
        for (int i = 0; i < int(std::size(kVars)); ++i) {
            if (mSaved.at(i).isNull())
                qunsetenv(kVars[i]);
            else
                qputenv(kVars[i], mSaved.at(i));
        }
    }
    void set(const char *var, const QString &sub) { qputenv(var, (mRoot + sub).toLocal8Bit()); }
    QString app(const QString &rel) const { return mRoot + "/home-data/applications/" + rel; }
    QString sysApp(const QString &rel) const { return mRoot + "/sys-data/applications/" + rel; }
    // extra is appended after the Exec line and so falls in the [Desktop Entry] group; it must
    // consist of whole lines, each with its newline. Writing to the same path again replaces the
    // entry, which the running-program test uses to change one.
    void entry(const QString &file, const QByteArray &name, const QByteArray &exec,
               const QByteArray &extra = {})
    {
        writeFile(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }

    static constexpr const char *kVars[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME",
                                            "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP"};
    QString mRoot;
    // Runs parallel to kVars, one value per variable; a null item means the variable was not set.
    QList<QByteArray> mSaved;
};

} // namespace

TEST(ExecLine, SplitsAndExpandsAsTheDesktopEntryRulesSay)
{
    plat::DesktopEntry e;
    e.name = "Player";
    e.icon = "player-icon";
    e.filePath = "/apps/player.desktop";
    const QStringList two{"/music/a b.mp3", "/music/-c.mp3"};
    const QStringList url{"https://example.org/x?y=1&z"};
    struct Case {
        QString exec;
        QStringList targets;
        bool ok;
        QStringList argv;
    };
    // %f takes the first target only and may sit inside a word, so "--file=%f" with two files
    // gives "--file=/music/a b.mp3". %F yields one argument per target and therefore fails inside
    // a word, as in "--a=%F". Without a target a lone %f or %u leaves no empty argument behind. %d
    // and %m vanish. Unknown codes, a lone %, an open quote and a line that yields no program name
    // all fail.
    const Case cases[] = {
        {"player %f", two, true, {"player", "/music/a b.mp3"}},
        {"player %F", two, true, {"player", "/music/a b.mp3", "/music/-c.mp3"}},
        {"player --file=%f", two, true, {"player", "--file=/music/a b.mp3"}},
        {"player %f", {}, true, {"player"}},
        {"player %u", url, true, {"player", url.first()}},
        {"player %f", url, true, {"player"}}, // a remote URL is no local file
        {"player %U", url, true, {"player", url.first()}},
        {"player %F", {"file:///tmp/x%20y"}, true, {"player", "/tmp/x y"}},
        {"player %i %c %k", {}, true, {"player", "--icon", "player-icon", "Player", "/apps/player.desktop"}},
        {"player 100%% %d %m", {}, true, {"player", "100%"}},
        // Shell metacharacters stay literal: no shell ever sees them.
        {"player ; rm -rf ~ | $HOME `id` &", {}, true, {"player", ";", "rm", "-rf", "~", "|", "$HOME", "`id`", "&"}},
        {R"("/opt/my player/run" "a \"q\" \$x \\ \`" 'single')", {}, true,
         {"/opt/my player/run", R"(a "q" $x \ `)", "'single'"}},
        {"  player   x  ", {}, true, {"player", "x"}},
        {"player \"%f\"", {"/$(id)"}, true, {"player", "/$(id)"}}, // expanded text is not re-read
        {"player %x", {}, false, {}},
        {"player %", {}, false, {}},
        {"player --a=%F", two, false, {}},
        {"player \"unterminated", {}, false, {}},
        {"", {}, false, {}},
        {"\"\" x", {}, false, {}},
        {"%f", {}, false, {}},
    };
    // Each case gets a fresh argv, and its contents are compared only on success, so nothing is
    // required of what a failed expansion leaves there.
    for (const Case &c : cases) {
        e.exec = c.exec;
        QStringList argv;
        EXPECT_EQ(plat::expandExec(e, c.targets, &argv), c.ok) << c.exec.toStdString();
        if (c.ok) {
            EXPECT_EQ(argv, c.argv) << c.exec.toStdString();
        }
    }
}

TEST(DesktopEntryFile, ReadsTheEntryGroupOnly)
{
    plat::DesktopEntry e;
    // After C++ escaping the file holds "\s", which becomes a space, and "rec\\x", which becomes
    // "rec\x". The first plain Name wins over the later one, the carriage return is dropped from
    // Exec, and the empty items of ";;" do not reach the MIME type list.
    EXPECT_TRUE(plat::parseDesktopEntry("# c\n[Desktop Entry]\nType=Application\nName=Réc\\sA\n"
                                        "Name[de]=Aufnahme\nName=Second\nIcon=rec\nExec=rec\\\\x %f\r\n"
                                        "MimeType=audio/mpeg;text/plain;;\nNoDisplay=true\n"
                                        "[Desktop Action New]\nName=Other\nExec=other\n",
                                        &e));
    EXPECT_EQ(e.type, "Application");
    EXPECT_EQ(e.name, "Réc A");
    EXPECT_EQ(e.icon, "rec");
    EXPECT_EQ(e.exec, "rec\\x %f");
    EXPECT_EQ(e.mimeTypes, QStringList({"audio/mpeg", "text/plain"}));
    EXPECT_TRUE(e.noDisplay);
    EXPECT_FALSE(e.hidden);
    EXPECT_FALSE(plat::parseDesktopEntry("[Other]\nName=x\n", &e));
    // The length is given explicitly because the data starts with a NUL byte, which would
    // otherwise end the string at once.
    EXPECT_FALSE(plat::parseDesktopEntry(QByteArray("\0\xff[", 3), &e));

    // Identifiers come out without ".desktop", and one written without it ("c") is accepted as it
    // stands. The line "junk" is skipped without spoiling the groups after it.
    const auto list = plat::parseMimeAppsList("[Default Applications]\naudio/mpeg=a.desktop;b.desktop;\n"
                                              "junk\n[Added Associations]\ntext/plain=c;\n"
                                              "[Removed Associations]\ntext/plain=d.desktop\n");
    // Must be an ASSERT: the next check calls first(), which is not allowed on an empty list.
    ASSERT_EQ(list.defaults.size(), 1);
    EXPECT_EQ(list.defaults.first().second, QStringList({"a", "b"}));
    EXPECT_EQ(list.added.first().second, QStringList({"c"}));
    EXPECT_EQ(list.removed.first().second, QStringList({"d"}));
}

TEST_F(XdgFolders, FindsApplicationsByIDAndPathWithPrecedence)
{
    entry(app("org.example.Player.desktop"), "Player", "/bin/true %U", "Icon=player\n");
    entry(sysApp("org.example.Player.desktop"), "System Player", "/bin/true");
    // A subfolder becomes part of the identifier, joined with a dash: vendor/tool.desktop is
    // "vendor-tool".
    entry(sysApp("vendor/tool.desktop"), "Vendor Tool", "\"/bin/sleep\" 1");
    // Hidden=true in the user's folder also masks the valid system entry of the same identifier,
    // so "gone" must not be found at all.
    entry(app("gone.desktop"), "Gone", "/bin/true", "Hidden=true\n");
    entry(sysApp("gone.desktop"), "Gone Below", "/bin/true");
    entry(app("missing.desktop"), "Missing", "/bin/true", "TryExec=/no/such/program\n");
    writeFile(app("link.desktop"), "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");

    const auto player = plat::desktopEntryForID("org.example.Player.desktop");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->id, "org.example.Player");
    EXPECT_EQ(player->name, "Player");
    EXPECT_EQ(player->icon, "player");
    EXPECT_EQ(player->filePath, app("org.example.Player.desktop"));

    const auto tool = plat::desktopEntryForID("vendor-tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name, "Vendor Tool");
    for (const char *absent : {"gone", "missing", "link", "nothing", "../applications/gone", ""})
        EXPECT_FALSE(plat::desktopEntryForID(absent)) << absent;

    // The same entry is reached in two ways: by its desktop file, which yields the identifier
    // relative to its applications folder, and by the program its quoted Exec line runs.
    const auto byFile = plat::desktopEntryForPath(sysApp("vendor/tool.desktop"));
    ASSERT_TRUE(byFile);
    EXPECT_EQ(byFile->id, "vendor-tool");
    const auto byProgram = plat::desktopEntryForPath("/bin/sleep");
    ASSERT_TRUE(byProgram);
    EXPECT_EQ(byProgram->id, "vendor-tool");
    EXPECT_FALSE(plat::desktopEntryForPath("/bin/sh"));
    EXPECT_FALSE(plat::desktopEntryForPath("relative.desktop"));

    QStringList ids;
    for (const auto &e : plat::installedApplications())
        ids.append(e.id);
    // The overridden Player appears once, and the hidden, Link and failed TryExec entries are left
    // out.
    EXPECT_EQ(ids, QStringList({"org.example.Player", "vendor-tool"}));
}

// A running program's desktop entry follows the files as they come, change and go, in folders
// that existed at the first look and in folders made later.
TEST_F(XdgFolders, RunningProgramsFollowTheirDesktopFilesAsTheyChange)
{
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    // Stops the 30-second program however the test ends, including the early return of a failed
    // ASSERT.
    const auto stop = qScopeGuard([&] {
        sleeper.kill();
        sleeper.waitForFinished();
    });
    const int pid = int(sleeper.processId());
    // Asks afresh on each call, so every check below sees the desktop files as they are at that
    // moment.
    const auto id = [pid] { return plat::applicationInfoForProcess(pid).value(plat::kAppBundleIdentifier).toString(); };
    EXPECT_EQ(id(), "") << "no entry yet";
    entry(sysApp("vendor/sleeper.desktop"), "Sleeper", "sleep 30");
    EXPECT_EQ(id(), "vendor-sleeper") << "in a folder made after the first look";
    // Same file, new Exec line: an index that noticed only added or removed files would still
    // answer "vendor-sleeper".
    entry(sysApp("vendor/sleeper.desktop"), "Sleeper", "true");
    EXPECT_EQ(id(), "") << "changed to run another program";
    // Matches although its Exec line lacks the argument 30, since it is now the only entry that
    // runs sleep.
    entry(app("late.desktop"), "Late", "sleep");
    EXPECT_EQ(id(), "late");
    ASSERT_TRUE(QFile::remove(app("late.desktop")));
    EXPECT_EQ(id(), "");
}

TEST_F(XdgFolders, DefaultApplicationsFollowMimeappsList)
{
    entry(app("audio-a.desktop"), "A", "/bin/true %f", "MimeType=audio/mpeg;\n");
    entry(app("audio-b.desktop"), "B", "/bin/true %f", "MimeType=audio/mpeg;\n");
    entry(app("editor.desktop"), "Editor", "/bin/true %f", "MimeType=text/plain;\n");
    entry(app("other.desktop"), "Other", "/bin/true %f");
    // The user's list outranks the one in sys-config. Its first choice is not installed, so the
    // lookup moves on to audio-b and never reaches the system's audio-a.
    writeFile(mRoot + "/home-config/mimeapps.list",
              "[Default Applications]\naudio/mpeg=not-installed.desktop;audio-b.desktop\n"
              "[Removed Associations]\ntext/plain=editor.desktop\n");
    writeFile(mRoot + "/sys-config/mimeapps.list", "[Default Applications]\naudio/mpeg=audio-a.desktop\n");
    writeFile(app("mimeapps.list"), "[Added Associations]\ntext/x-c++src=other.desktop\n");

    const QString mp3 = mRoot + "/song.mp3";
    const QString txt = mRoot + "/notes with space.txt";
    const QString cpp = mRoot + "/main.cpp";
    // An ID3 tag header; the length is passed because the bytes contain NULs.
    writeFile(mp3, QByteArray("ID3\x03\0\0\0\0\0\0", 10));
    writeFile(txt, "hello\n");
    writeFile(cpp, "int main() {}\n");
    EXPECT_EQ(plat::defaultApplicationForFile(mp3), "audio-b");
    // The type's own association first, then its ancestors (a C++ source is also text).
    EXPECT_EQ(plat::defaultApplicationForFile(cpp), "other");
    // Removed associations drop the MimeType= fallback.
    EXPECT_EQ(plat::defaultApplicationForFile(txt), "");
    // Replaces the whole list, so the removal of editor for text/plain goes with it and the new
    // default must take effect on the next lookup.
    writeFile(mRoot + "/home-config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop\n");
    EXPECT_EQ(plat::defaultApplicationForFile(txt), "editor");
    EXPECT_EQ(plat::defaultApplicationForFile(""), "");

    // The desktop name is lower-cased to find test-mimeapps.list, which outranks the plain
    // mimeapps.list beside it: text/plain changes from editor to other.
    qputenv("XDG_CURRENT_DESKTOP", "Test:Other");
    writeFile(mRoot + "/home-config/test-mimeapps.list", "[Default Applications]\ntext/plain=other.desktop\n");
    EXPECT_EQ(plat::defaultApplicationForMimeType("text/plain"), "other");
}

TEST_F(XdgFolders, LaunchesDetachedWithoutAShell)
{
    const QString marker = mRoot + "/out dir/marker";
    QDir().mkpath(mRoot + "/out dir");
    // The program writes its arguments, one per line, and its desktop file variable.
    const QString script = mRoot + "/writer.sh";
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$GIO_LAUNCHED_DESKTOP_FILE\" > \"$MARKER\"\n");
    // The script is started directly as a program, so it needs the execute bit.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    // The launched program inherits this variable. It is not among kVars, so the test unsets it
    // itself.
    qputenv("MARKER", marker.toLocal8Bit());
    // A shell would read "; touch" as a second command and create the pwned file; here these words
    // must arrive as plain arguments.
    entry(app("writer.desktop"), "Writer", "\"" + script.toUtf8() + "\" %f ; touch " +
                                               (mRoot + "/pwned").toUtf8());
    const auto e = plat::desktopEntryForID("writer");
    ASSERT_TRUE(e);
    const QString odd = mRoot + "/-a file\nwith newline $(id).txt";
    qint64 pid = 0;
    ASSERT_TRUE(plat::launchDesktopEntry(*e, {odd}, &pid));
    EXPECT_GT(pid, 0);
    // The program runs detached, so the test polls for its output. The shell creates the marker
    // before printf fills it, hence the wait for the final line, the desktop file's path, rather
    // than for the file to exist.
    ASSERT_TRUE(plat::test::runUntil([&] {
        QFile f(marker);
        return f.open(QIODevice::ReadOnly) && f.readAll().endsWith(".desktop\n");
    }));
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              odd + "\n;\ntouch\n" + mRoot + "/pwned\n" + app("writer.desktop") + "\n");
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/pwned"));
    qunsetenv("MARKER");

    // Two ways to fail: a program that does not exist, and a field code that cannot be expanded.
    plat::DesktopEntry bad = *e;
    bad.exec = "/no/such/program %f";
    EXPECT_FALSE(plat::launchDesktopEntry(bad, {}));
    bad.exec = "/bin/true %z";
    EXPECT_FALSE(plat::launchDesktopEntry(bad, {}));
}

TEST(PrivilegedRunner, FakeRecordsAndCanRunForReal)
{
    auto fake = std::make_shared<plat::FakePrivilegedRunner>();
    // The shared runner is state of the whole process; the test resets it with nullptr once it is
    // done with the fake.
    plat::PrivilegedRunner::setShared(fake);
    QByteArray out;
    plat::Error error;
    // While mRunForReal is off, the fake answers with mStatus, and a dismissal also shows up as
    // the error's code.
    fake->mStatus = plat::kPrivilegedDismissed;
    EXPECT_EQ(plat::PrivilegedRunner::shared()->run("/bin/echo", {"a b"}, {}, &out, &error),
              plat::kPrivilegedDismissed);
    EXPECT_EQ(error.code, plat::kPrivilegedDismissed);

    fake->mStatus = 0;
    fake->mRunForReal = true;
    // The script goes to "/bin/sh -s" on standard input, which is why $0 prints "/bin/sh". The
    // script's own exit status, 3, comes back as the result.
    EXPECT_EQ(plat::PrivilegedRunner::shared()->runScript("echo \"$0\" ; exit 3\n", &out, &error), 3);
    EXPECT_EQ(out, "/bin/sh\n");
    EXPECT_EQ(plat::PrivilegedRunner::shared()->run("/bin/echo", {"$(id)", "; x"}, {}, &out, nullptr), 0);
    EXPECT_EQ(out, "$(id) ; x\n");
    // The dismissed request counts too, so the script is the one at index 1.
    ASSERT_EQ(fake->requests().size(), 3);
    EXPECT_EQ(fake->requests().at(1).input, "echo \"$0\" ; exit 3\n");
    EXPECT_EQ(fake->requests().at(1).arguments, QStringList{"-s"});
    plat::PrivilegedRunner::setShared(nullptr);

    // The real runner refuses relative programs before asking anyone.
    plat::PkexecRunner real;
    EXPECT_EQ(real.run("echo", {}, {}, nullptr, &error), -1);
    // As root the script goes straight to the shell.
    if (geteuid() == 0) {
        EXPECT_EQ(real.runScript("id -u; exit 4\n", &out, &error), 4);
        EXPECT_EQ(out, "0\n");
    }
}
