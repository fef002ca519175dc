// The program as users meet it, built by the same wiring as quavix-studio: a session scheduled a
// few seconds ahead through the sessions window's sheet records at its time; scripts see the
// input sources from launch; a file named at the first launch is asked about, imported and opens
// beside the welcome window.
#include "FourCC.h"
#include "OVLLibrary.h"
#include "OVLActivityView.h"
#include "QVActivityPanel.h"
#include "QVApplication.h"
#include "QVCacheMaintainer.h"
#include "QVDocumentController.h"
#include "QVIdentity.h"
#include "QVLibraryActivity.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSchedulerAgent.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "OVLAudioUnits.h"
#include "OVLFileRef.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "RegularFile.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

QVApplication *gApp = nullptr;

class Journey : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(gApp->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
        // Every journey is a user's first launch.
        plat::Defaults::standard(kQVApplicationDefaultsDomain).remove("showWelcomeSplash");
        mLibrary = plat::test::scratchDir() + "/Journey Library.qvpl";
        QVProgram::Options options;
        options.libraryPath = mLibrary;
        mProgram = std::make_unique<QVProgram>(*gApp, options);
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
        // A session left ahead leaves the scheduler agent running: it is this test's. A test that
        // runs the program as a process of its own made no program here.
        if (mProgram)
            mProgram->sessionsController().quitQuavixScheduler();
        mProgram.reset();
    }
    // A menu item of the recorder window's menu, by name, triggered as a click on it would.
    void choose(const char *name)
    {
        QMenu *menu = mProgram->mainController().mainMenu();
        ASSERT_TRUE(menu);
        auto *item = menu->findChild<QAction *>(QString::fromLatin1(name));
        ASSERT_TRUE(item) << name;
        item->trigger();
    }
    // Every audio file in the library package and in the music folder, where sessions file theirs.
    QStringList recordings() const
    {
        static const QStringList audio{"*.m4a", "*.mp3", "*.aif", "*.aiff", "*.wav", "*.caf", "*.mov", "*.m4b"};
        QStringList found;
        for (const QString &folder : {mLibrary, QDir::homePath() + "/Music"})
            for (QDirIterator it(folder, audio, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
                found << it.next();
        return found;
    }
    static void type(QWidget *field, const QString &text)
    {
        QApplication::setActiveWindow(field->window());
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
    }
    // A clock time as a keyboard types it: each colon comes with Shift held.
    static void typeTime(QWidget *field, const QTime &time)
    {
        QApplication::setActiveWindow(field->window());
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        for (const QChar c : time.toString("HH:mm:ss"))
            QTest::keyClick(field, c.toLatin1(), c == u':' ? Qt::ShiftModifier : Qt::NoModifier);
    }

    // Opens the tab of the sheet by its name, as a click on it would.
    static void openTab(QDialog *sheet, const char *name)
    {
        auto *tabs = sheet->findChild<QTabWidget *>("mTabView");
        ASSERT_TRUE(tabs);
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->objectName() == name)
                QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
        ASSERT_EQ(tabs->currentWidget()->objectName(), name);
    }

    // A new session made in the sessions window's sheet as a user fills it in: its description,
    // from secondsAhead (a few by default) for four seconds, switched on; it may ask for a name
    // when it ends. Returns the sessions list once the sheet is closed.
    QTableWidget *scheduleThroughTheSheet(const QString &description, bool askForName, int secondsAhead = 20)
    {
        mProgram->finishLaunching({});
        choose("showSessions");
        QMainWindow *sessions = mProgram->sessionsController().window();
        EXPECT_TRUE(runUntil([&] { return sessions->isVisible(); }));
        auto *table = sessions->findChild<QTableWidget *>("mTableView");
        auto *add = sessions->findChild<QAction *>("addSession");
        if (!table || !add) {
            ADD_FAILURE() << "the sessions window's list and New Session";
            return nullptr;
        }
        add->trigger();
        QDialog *sheet = nullptr;
        if (!runUntil([&] {
                sheet = sessions->findChild<QDialog *>("QVSessionEditorController");
                return sheet && sheet->isVisible();
            })) {
            ADD_FAILURE() << "no session sheet";
            return nullptr;
        }
        type(sheet->findChild<QLineEdit *>("mDescriptionTextField"), description);
        QTest::keyClick(sheet->findChild<QLineEdit *>("mDescriptionTextField"), Qt::Key_Tab);

        if (askForName) {
            openTab(sheet, "SAVING");
            auto *ask = sheet->findChild<QCheckBox *>("specifyFileName");
            EXPECT_TRUE(ask);
            if (ask)
                QTest::mouseClick(ask, Qt::LeftButton, {}, QPoint(8, ask->height() / 2));
            EXPECT_TRUE(ask && ask->isChecked());
        }

        openTab(sheet, "SCHEDULE");
        // Far enough ahead that typing into the sheet on a loaded machine ends before it: a start
        // already past when the sheet closes is tomorrow's.
        const QDateTime start = QDateTime::currentDateTime().addSecs(secondsAhead);
        const QDateTime end = start.addSecs(4);
        EXPECT_EQ(start.date(), end.date()) << "too close to midnight";
        auto *startField = sheet->findChild<QTimeEdit *>("mStartTimeDatePicker");
        auto *endField = sheet->findChild<QTimeEdit *>("mEndTimeDatePicker");
        if (!startField || !endField) {
            ADD_FAILURE() << "the start and end fields";
            return nullptr;
        }
        // The sheet proposes the next full hour, tomorrow's after eleven at night: the date too.
        auto *dateField = sheet->findChild<QDateEdit *>("mStartDatePicker");
        if (!dateField) {
            ADD_FAILURE() << "the start date field";
            return nullptr;
        }
        dateField->setDate(start.date());
        typeTime(startField, start.time());
        QTest::keyClick(startField, Qt::Key_Tab);
        typeTime(endField, end.time());
        QTest::keyClick(endField, Qt::Key_Tab);
        EXPECT_EQ(startField->time().toString("HH:mm:ss"), start.time().toString("HH:mm:ss")) << "typed digits";
        auto *enabled = sheet->findChild<QCheckBox *>("enabled");
        if (!enabled) {
            ADD_FAILURE() << "the switch of the Schedule tab";
            return nullptr;
        }
        QTest::mouseClick(enabled, Qt::LeftButton, {}, QPoint(8, enabled->height() / 2));
        EXPECT_TRUE(enabled->isChecked());
        EXPECT_FALSE(sheet->findChild<QLabel *>("nextStartDateDescription")->text().isEmpty());
        QTest::mouseClick(sheet->findChild<QPushButton *>("mOKButton"), Qt::LeftButton);
        EXPECT_TRUE(runUntil([&] { return !sheet->isVisible(); }));
        const auto &listed = mProgram->sessionsController().sessions();
        EXPECT_FALSE(listed.empty());
        if (!listed.empty()) {
            EXPECT_EQ(listed.back()->scheduledDate().toString("yyyy-MM-dd HH:mm:ss"), start.toString("yyyy-MM-dd HH:mm:ss"))
                << "the typed start is stored";
        }
        return table;
    }

    static double duration(const QString &file)
    {
        QByteArray out;
        if (!plat::test::runTool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, &out))
            return -1;
        return out.trimmed().toDouble();
    }

    QString mLibrary;
    std::unique_ptr<QVProgram> mProgram;
};

TEST_F(Journey, ASessionScheduledAFewSecondsAheadThroughTheSheetRecords)
{
    QTableWidget *table = scheduleThroughTheSheet("Morning news", false);
    ASSERT_TRUE(table);
    // The list shows when it records, and at that time it records.
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "Morning news");
    EXPECT_FALSE(table->item(0, 1)->text().isEmpty()) << "the Start column";
    // The Status column says what the session does.
    const auto &list = mProgram->sessionsController().sessions();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(runUntil([&] { return list.front()->status() == QVSession::Recording; }, 90s)) << "it never recorded";
    EXPECT_EQ(table->item(0, 3)->text(), "Recording");
    ASSERT_TRUE(runUntil([&] { return !recordings().isEmpty(); }, 90s)) << "nothing was recorded";
    ASSERT_TRUE(runUntil([&] { return list.front()->status() == QVSession::Idle; }, 90s));
    EXPECT_EQ(table->item(0, 3)->text(), "");
    const QString file = recordings().first();
    // A timed stop: four seconds, give or take the capture's start on a loaded machine.
    EXPECT_NEAR(duration(file), 4.0, 1.5) << file.toStdString();
}

TEST_F(Journey, ASessionThatAsksForANameIsFiledUnderTheTypedName)
{
    ASSERT_TRUE(scheduleThroughTheSheet("Evening news", true));
    QWidget *sheet = nullptr;
    ASSERT_TRUE(runUntil([&] {
        for (QWidget *w : QApplication::allWidgets())
            if (w->objectName() == "QVLibrarySaveAsPanel" && w->isVisible())
                sheet = w;
        return sheet != nullptr;
    }, 90s)) << "the recording's end asks for a name";
    type(sheet->findChild<QLineEdit *>("name"), "Evening Headlines");
    QTest::mouseClick(sheet->findChild<QPushButton *>("save"), Qt::LeftButton);
    QString filed;
    ASSERT_TRUE(runUntil([&] {
        for (const QString &f : recordings())
            if (QFileInfo(f).fileName().startsWith("Evening Headlines."))
                filed = f;
        return !filed.isEmpty();
    }, 60s)) << recordings().join(", ").toStdString();
    EXPECT_TRUE(filed.startsWith(mLibrary)) << filed.toStdString();
    EXPECT_NEAR(duration(filed), 4.0, 1.5) << filed.toStdString();
}

// The program finds the scheduler agent where the build put it, as it finds the installed one:
// a session ahead registers the agent with the desktop session and starts it; once none lies
// ahead the registration goes and the agent quits.
TEST_F(Journey, ASessionAheadRegistersAndStartsTheSchedulerAgent)
{
    QTableWidget *table = scheduleThroughTheSheet("Late show", false, 7200);
    ASSERT_TRUE(table);
    const QString agent = QFileInfo(QStringLiteral(QV_PROGRAM_PATH)).absolutePath() + "/quavix-scheduler";
    const QString entryPath = QVSchedulerAgent::autostartEntryPath();
    QFile entry(entryPath);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << "no autostart entry";
    EXPECT_EQ(entry.readAll(), QVSchedulerAgent::autostartEntry(agent));
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(runUntil([&] { return bus->isServiceRegistered(QVSchedulerAgent::kBusName).value(); })) << "the agent runs";
    const uint pid = bus->servicePid(QVSchedulerAgent::kBusName).value();
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)), QFileInfo(agent).canonicalFilePath());

    QVSessionsController &sessions = mProgram->sessionsController();
    sessions.selectSessions(sessions.sessions());
    auto *remove = sessions.window()->findChild<QAction *>("removeSession");
    ASSERT_TRUE(remove);
    remove->trigger();
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(entryPath));
    EXPECT_TRUE(runUntil([&] { return !bus->isServiceRegistered(QVSchedulerAgent::kBusName).value(); })) << "the agent quit";
}

// gdbus against the program, as a script would; the main loop serves the call meanwhile.
QString busCall(const QStringList &arguments)
{
    QProcess p;
    p.start("gdbus", QStringList{"call", "--session", "--dest", QV_APP_BUS_NAME, "--object-path",
                                 QV_APP_OBJECT_PATH} + arguments);
    if (!p.waitForStarted() || !runUntil([&] { return p.state() == QProcess::NotRunning; }, 60s))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST_F(Journey, ScriptsSeeTheInputSourcesBeforeAnyoneOpensPreferences)
{
    mProgram->finishLaunching({});
    // As a script would: the application is reachable once its name is on the bus.
    ASSERT_TRUE(runUntil([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral(QV_APP_BUS_NAME)).value();
    }));
    const QString listed = busCall({"--method", "org.freedesktop.DBus.Properties.Get",
                                    QV_APP_INTERFACE_PREFIX "Application", "inputSources"});
    const QRegularExpression path("'(" QV_APP_OBJECT_PATH "/InputSources/[0-9]+)'");
    const QRegularExpressionMatch first = path.match(listed);
    ASSERT_TRUE(first.hasMatch()) << listed.toStdString();
    const QString name = QRegularExpression("'([^']*)'").match(
        busCall({"--object-path", first.captured(1), "--method", "org.freedesktop.DBus.Properties.Get",
                 QV_APP_INTERFACE_PREFIX "InputSource", "name"})).captured(1);
    ASSERT_FALSE(name.isEmpty());
    const QString found = busCall({"--method", QV_APP_INTERFACE_PREFIX "Application.InputSourceWithName", name});
    EXPECT_TRUE(found.contains("/InputSources/")) << found.toStdString();
}

TEST_F(Journey, AFileNamedAtTheFirstLaunchIsAskedAboutAndImportedBesideTheWelcomeWindow)
{
    const QString take = plat::test::scratchDir() + "/Take.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", take, "synth", "2", "sine", "440"}));
    mProgram->finishLaunching({take});
    QWidget *welcome = nullptr, *editor = nullptr;
    QMessageBox *question = nullptr;
    ASSERT_TRUE(runUntil([&] {
        question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        return question && question->objectName() == "QVImportAlert";
    })) << "a file outside the library is asked about";
    EXPECT_EQ(question->text(), "Opening an audio file that isn't in the library.");
    EXPECT_EQ(question->informativeText(), "Would you like to import this file before opening it?");
    question->findChild<QAbstractButton *>("yes")->click();
    ASSERT_TRUE(runUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "QVSplashScreen" && w->isVisible())
                welcome = w;
            if (w->inherits("QVAudioFileEditorWindow") && w->isVisible())
                editor = w;
        }
        return welcome && editor;
    })) << "welcome " << bool(welcome) << ", editor " << bool(editor);
    EXPECT_FALSE(welcome->isModal());
    // Yes imports it: a track of the library whose description a loading editor wrote.
    QString imported;
    for (const QString &path : recordings())
        if (QFileInfo(path).fileName().startsWith("Take"))
            imported = path;
    ASSERT_FALSE(imported.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(take)) << "the file given stays where it was";
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    ASSERT_TRUE(library);
    const OVLFileRef::Ptr track = OVLFileRef::fileRefWithPath(imported);
    ASSERT_TRUE(runUntil([&] { return library->getMetaForFile(track).value_or(QVariantMap()).contains("Description"); }));
    EXPECT_TRUE(library->getMetaForFile(track)->value("Description").toString().startsWith("WAVE"))
        << library->getMetaForFile(track)->value("Description").toString().toStdString();
}

TEST_F(Journey, QuittingDuringACacheJobAsksWhetherToAbortIt)
{
    mProgram->finishLaunching({});
    // A track whose cached file is out of date, long enough that its encode is still running.
    const QString original = mLibrary + "/Long Take.original.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", original, "synth", "300", "sine", "440"}));
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    ASSERT_TRUE(library);
    library->noteNewFile(OVLFileRef::fileRefWithPath(original));
    const OVLFileRef::Ptr track = OVLFileRef::fileRefWithPath(original);
    ASSERT_TRUE(library->setMetaForFile({{"CachedEditorSettings", QVariantMap()}}, track));
    QVCacheMaintainer *maintainer = mProgram->cacheMaintainer();
    ASSERT_TRUE(maintainer);
    maintainer->forceUpdateForFile(track, true);
    const std::shared_ptr<QVCacheUpdateJob> job = maintainer->jobForInputFile(track);
    ASSERT_TRUE(job && job->editor()) << "the job runs";
    mProgram->libraryActivity()->showCacheJob(job);
    QVActivityPanel *panel = mProgram->libraryActivity()->existingActivityPanel();
    ASSERT_TRUE(panel && panel->window()->isVisible()) << "shown for the work";
    EXPECT_EQ(gApp->documentController()->activityPanel(), panel) << "the quit chain asks it";

    // The quit chain as the Quit command asks it: the question, then the answer.
    QString asked;
    const auto answer = [&](const char *button) {
        auto *timer = new QTimer;
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, button, &asked] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->objectName() != "QVAbortTasksAlert")
                return;
            asked = box->text();
            timer->stop();
            timer->deleteLater();
            box->findChild<QAbstractButton *>(button)->click();
        });
        timer->start();
    };
    answer("dontQuit");
    EXPECT_EQ(gApp->documentController()->applicationShouldTerminate(), QVTerminateReply::Cancel);
    EXPECT_EQ(asked, "Abort active task?");
    EXPECT_EQ(job->currentState(), OVLJob::Running) << "kept";
    answer("quit");
    EXPECT_EQ(gApp->documentController()->applicationShouldTerminate(), QVTerminateReply::Later);
    // The job ends its cancellation and the panel lets the application go.
    ASSERT_TRUE(runUntil([&] { return !panel->isWaitingToQuit(); }));
    EXPECT_EQ(job->currentState(), OVLJob::Cancelled);
    EXPECT_TRUE(panel->view()->activityItems().isEmpty());
}

namespace {

// The program itself, started on a session bus of its own (the journeys own the application's
// name on theirs), driven over that bus as scripts drive it.
class ProgramOnItsOwnBus {
public:
    // With `environment` over this process's.
    explicit ProgramOnItsOwnBus(const QProcessEnvironment &environment = QProcessEnvironment())
    {
        mBus.start(QStringLiteral("dbus-daemon"),
                   {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!mBus.waitForStarted() || !runUntil([&] { return mBus.canReadLine(); }))
            return;
        mAddress = QString::fromUtf8(mBus.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), mAddress);
        // Its lock of one copy per user beside this process's: the journeys' application holds
        // the lock in the runtime folder they share.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), mRuntime.path());
        env.insert(environment);
        mProgram.setProcessEnvironment(env);
        mProgram.setProcessChannelMode(QProcess::ForwardedChannels);
        mProgram.start(QStringLiteral(QV_PROGRAM_PATH), {});
        mConnection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(mAddress, QStringLiteral("program")));
    }
    ~ProgramOnItsOwnBus()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("program"));
        mProgram.kill();
        mProgram.waitForFinished();
        mBus.kill();
        mBus.waitForFinished();
    }
    bool onBus() const
    {
        return mConnection && mConnection->isConnected() &&
               call(QStringLiteral(QV_APP_OBJECT_PATH), "org.freedesktop.DBus.Peer", "Ping").type() ==
                   QDBusMessage::ReplyMessage;
    }
    QDBusMessage call(const QString &object, const QString &interface, const QString &method,
                      const QVariantList &arguments = {}) const
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral(QV_APP_BUS_NAME), object, interface, method);
        m.setArguments(arguments);
        return mConnection->call(m, QDBus::Block, 60000);
    }
    void kill()
    {
        mProgram.kill(); // SIGKILL: nothing of the program runs after it
        mProgram.waitForFinished();
    }
    QProcess::ExitStatus exitStatus() const { return mProgram.exitStatus(); }
    int exitCode() const { return mProgram.exitCode(); }
    bool running() const { return mProgram.state() != QProcess::NotRunning; }
    qint64 pid() const { return mProgram.processId(); }

private:
    QTemporaryDir mRuntime;
    QProcess mBus, mProgram;
    QString mAddress;
    std::unique_ptr<QDBusConnection> mConnection;
};

QString firstFile(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Files).value(0);
}

} // namespace

// The real program is killed while it records: at the next start its lossless original holds
// what reached the disk, to within a second of its AIFF copy (whose header is current after every
// write), and the library lists it.
TEST_F(Journey, ARecordingKilledMidwayIsFinishedAtTheNextStart)
{
    // The killed run comes first; it opens the library package the set-up stored.
    mProgram.reset();
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("showWelcomeSplash", false);
    const QString package = mLibrary;
    const QString tone = plat::test::toneFile(1000, 120, 12000);
    const QString recorder = QStringLiteral(QV_APP_OBJECT_PATH "/Recorders/0");
    const QString prefix = QStringLiteral(QV_APP_INTERFACE_PREFIX);
    QString original, copy;
    double copySeconds = 0;
    {
        ProgramOnItsOwnBus program;
        ASSERT_TRUE(runUntil([&] { return program.onBus(); }, 120000ms));
        const QDBusMessage made = program.call(QStringLiteral(QV_APP_OBJECT_PATH), prefix + "Application",
                                               "CreateFormatDescriptor", {QVariantMap{{"fileType", "AIFF"}}});
        ASSERT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
        const QDBusObjectPath aiff = made.arguments().value(0).value<QDBusObjectPath>();
        ASSERT_NE(aiff.path(), "/");
        ASSERT_EQ(program.call(recorder, "org.freedesktop.DBus.Properties", "Set",
                               {prefix + "Recorder", "formatDescription", QVariant::fromValue(QDBusVariant(QVariant::fromValue(aiff)))})
                      .type(),
                  QDBusMessage::ReplyMessage);
        devtest::Player player(tone, "test", "qv-killed-tone");
        ASSERT_EQ(program.call(recorder, prefix + "Recorder", "Start").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(runUntil([&] {
            original = firstFile(package, "*.original.mov");
            copy = firstFile(package, "*.cached.aif*");
            return !copy.isEmpty() && plat::test::probeDuration(package + "/" + copy) > 4.0;
        }, 120000ms)) << QDir(package).entryList().join(", ").toStdString();
        program.kill();
        ASSERT_EQ(program.exitStatus(), QProcess::CrashExit);
    }
    ASSERT_FALSE(original.isEmpty()) << QDir(package).entryList().join(", ").toStdString();
    original = package + "/" + original;
    copySeconds = plat::test::probeDuration(package + "/" + copy);
    EXPECT_LT(plat::test::probeDuration(original), 0) << "the killed program finished its movie";

    QVProgram::Options options;
    options.libraryPath = package;
    mProgram = std::make_unique<QVProgram>(*gApp, options);
    EXPECT_NEAR(plat::test::probeDuration(original), copySeconds, 1.0);
    EXPECT_EQ(plat::test::shellOutput("ffmpeg -v error -xerror -i '" + original.toStdString() + "' -f null - 2>&1"), "");
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(original);
    ASSERT_TRUE(file);
    const std::optional<QVariantMap> track = OVLLibrary::sharedLibrary()->infoForFile(file);
    ASSERT_TRUE(track);
    const OVLFileRef::Ptr listed = track->value("Original").value<OVLFileRef::Ptr>();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->isEqualTo(file.get()));
    // It has the meta list of a finished take: its duration and format.
    const std::optional<QVariantMap> meta = OVLLibrary::sharedLibrary()->getMetaForFile(file);
    ASSERT_TRUE(meta);
    const QVariantMap settings = meta->value("AudioFileEditorSettings").toMap();
    EXPECT_NEAR(settings.value("duration").toDouble(), copySeconds, 1.0);
    EXPECT_EQ(settings.value("EncodeSettings").toMap().value("fileType").toUInt(), plat::fourcc("MooV"));
    const QString journals = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                             "/Quavix Studio/Unfinished Recordings";
    EXPECT_EQ(QDir(journals).entryList(QDir::Files | QDir::Hidden | QDir::System).join(", ").toStdString(), "")
        << "journals left";
}

// The first launch reads every installed plug-in for the effects catalogue, which on a loaded
// machine has taken many seconds: the program's window shows and a recording starts while a
// plug-in that takes long to load is still being read, and a quit then ends the program at once.
TEST_F(Journey, TheWindowARecordingAndAQuitWaitForNoPlugInScan)
{
    mProgram.reset();
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("showWelcomeSplash", false);
    // No catalogue yet: a first launch. Its one plug-in's data is a FIFO, read once this test writes it.
    QFile::remove(OVLAudioUnits::cachePath());
    QFile::remove(OVLAudioUnits::cacheSourcesPath());
    const QString plugins = plat::test::scratchDir() + "/lv2";
    const QString bundle = plugins + "/slow.lv2";
    ASSERT_TRUE(QDir().mkpath(bundle));
    ASSERT_TRUE(plat::writeRegularFile(bundle + "/manifest.ttl",
                                       "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                       "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                       "<urn:quavix-test:slow> a lv2:Plugin ; lv2:binary <slow.so> ; rdfs:seeAlso <slow.ttl> .\n"));
    ASSERT_TRUE(plat::test::makeFifo(bundle + "/slow.ttl"));
    const QString recordings = plat::test::scratchDir() + "/recordings";
    ASSERT_TRUE(QDir().mkpath(recordings));
    const QString tone = plat::test::toneFile(1000, 120, 12000);
    const QString prefix = QStringLiteral(QV_APP_INTERFACE_PREFIX);
    const QString recorder = QStringLiteral(QV_APP_OBJECT_PATH "/Recorders/0");

    QProcessEnvironment environment;
    environment.insert("LV2_PATH", plugins);
    // On the X display where there is one, so that its windows can be seen there.
    const bool display = !qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable("xdotool").isEmpty();
    if (display)
        environment.insert("QT_QPA_PLATFORM", "xcb");
    ProgramOnItsOwnBus program(environment);
    ASSERT_TRUE(runUntil([&] { return program.onBus(); }, 120000ms));
    // Opened for writing once the scan waits on it, the FIFO keeps the scan waiting until it is closed.
    int slow = -1;
    ASSERT_TRUE(runUntil([&] {
        slow = ::open(QFile::encodeName(bundle + "/slow.ttl").constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return slow >= 0;
    }, 120000ms)) << "the scan never reached the plug-in";
    if (display) {
        EXPECT_TRUE(runUntil([&] {
            return !plat::test::shellOutput("xdotool search --onlyvisible --pid " + std::to_string(program.pid()) + " 2>/dev/null").empty();
        }, 120000ms)) << "no window shows";
    }

    const auto state = [&] {
        const QDBusMessage m = program.call(recorder, "org.freedesktop.DBus.Properties", "Get", {prefix + "Recorder", "currentState"});
        return m.arguments().value(0).value<QDBusVariant>().variant().toString();
    };
    const QString idle = state();
    ASSERT_FALSE(idle.isEmpty());
    devtest::Player player(tone, "test", "qv-scan-tone");
    ASSERT_EQ(program.call(recorder, prefix + "Recorder", "Start", {QVariantMap{{"recordPath", recordings}}}).type(),
              QDBusMessage::ReplyMessage);
    const auto recorded = [&] {
        qint64 bytes = 0;
        for (const QFileInfo &f : QDir(recordings).entryInfoList(QDir::Files))
            bytes += f.size();
        return bytes;
    };
    ASSERT_TRUE(runUntil([&] { return recorded() > 0; }, 120000ms)) << "no recording started";
    const qint64 first = recorded();
    EXPECT_TRUE(runUntil([&] { return recorded() > first; }, 120000ms)) << "the recording does not grow";
    EXPECT_FALSE(plat::readRegularFile(OVLAudioUnits::cacheSourcesPath(), 1 << 20).value_or(QByteArray()).contains("\ncomplete"))
        << "the scan has not ended";

    ASSERT_EQ(program.call(recorder, prefix + "Recorder", "Stop").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(runUntil([&] { return state() == idle; }, 120000ms)) << "the recording is not filed";
    program.call(QStringLiteral(QV_APP_OBJECT_PATH), prefix + "Application", "Quit");
    EXPECT_TRUE(runUntil([&] { return !program.running(); }, 120000ms)) << "the quit waits for the plug-in";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    ::close(slow);
}

// The program's application object, in a home of its own: the program keeps its defaults,
// sessions and temporary files there.
const bool gInstalled = [] {
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        // Listing the tests must not take the application's bus name from a running copy.
        for (int i = 1; i < argc; ++i)
            if (QByteArray(argv[i]).startsWith("--gtest_list_tests"))
                return std::make_unique<QApplication>(argc, argv);
        plat::test::useHomeOfItsOwn();
        auto app = std::make_unique<QVApplication>(argc, argv);
        gApp = app.get();
        return app;
    });
    return true;
}();

} // namespace
