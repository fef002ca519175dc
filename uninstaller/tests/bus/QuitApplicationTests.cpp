// Quitting a running Quavix Studio before its files are removed: a fake application owns the
// bus name on the private session bus, or only runs under the application's program name.
#include "MainController.h"
#include "PrivilegedRunner.h"
#include "QVIdentity.h"
#include "TestSupport.h"
#include "ToolsMemory.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using plat::test::runUntil;

namespace {

const QString kBusName = QStringLiteral(QV_APP_BUS_NAME);
const QString kObject = QStringLiteral(QV_APP_OBJECT_PATH);

class FakeApplication : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QV_APP_INTERFACE_PREFIX "Application")
public:
    std::atomic<int> mQuits{0};
    std::function<void()> mOnQuit;
public slots:
    void Quit()
    {
        ++mQuits;
        if (mOnQuit)
            QMetaObject::invokeMethod(this, mOnQuit, Qt::QueuedConnection);
    }
};

// The fake application on a connection of its own, served by the main loop.
class FakeApplicationOnBus {
public:
    FakeApplicationOnBus()
        : mBus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-app")))
    {
        mBus.registerObject(kObject, &mApp, QDBusConnection::ExportAllSlots);
        // Another test process on the same bus may hold the name a moment longer.
        mRegistered = runUntil([&] { return mBus.registerService(kBusName); });
        // As the program does once its recordings are filed.
        mApp.mOnQuit = [this] { mBus.unregisterService(kBusName); };
    }
    ~FakeApplicationOnBus()
    {
        mBus.unregisterService(kBusName);
        mBus.unregisterObject(kObject);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-app"));
    }
    QDBusConnection mBus;
    FakeApplication mApp;
    bool mRegistered = false;
};

bool nameHasOwner(bool wanted)
{
    return runUntil([&] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(kBusName).value() == wanted;
    });
}

// Sees only the processes the test started: a Quavix Studio the user runs on this machine is
// neither counted nor signalled.
class OwnProcessesController : public MainController {
public:
    using MainController::MainController;
    QList<int> started;

protected:
    QList<int> applicationProcesses() const override
    {
        QList<int> own;
        for (int pid : MainController::applicationProcesses())
            if (started.contains(pid))
                own << pid;
        return own;
    }
};

// A process under the application's program name, from a copy of sleep in the scratch folder.
struct SleepingApplication {
    QProcess process;
    explicit SleepingApplication(const QString &folder)
    {
        QDir().mkpath(folder);
        const QString program = folder + "/quavix-studio";
        if (!QFile::exists(program)) {
            EXPECT_TRUE(QFile::copy("/bin/sleep", program));
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        process.start(program, {"300"});
        EXPECT_TRUE(process.waitForStarted());
    }
    ~SleepingApplication()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
    int pid() const { return int(process.processId()); }
};

// quitApplication blocks on the bus call: run it off the main thread, which serves the fake.
void quitFromWorker(MainController &controller)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        controller.quitApplication();
        done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done.load(); }));
    worker.join();
}

TEST(QuitApplication, AsksTheApplicationOnTheBus)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
    // A Quavix Studio of someone else's, running off the bus: it is none of this controller's.
    SleepingApplication bystander(plat::test::scratchDir() + "/bystander");
    OwnProcessesController controller(plat::test::scratchDir(), {});
    {
        FakeApplicationOnBus fake;
        ASSERT_TRUE(fake.mRegistered);
        ASSERT_TRUE(nameHasOwner(true));
        EXPECT_TRUE(controller.isApplicationRunning(QStringLiteral("Quavix Studio")));
        quitFromWorker(controller);
        EXPECT_EQ(fake.mApp.mQuits, 1);
    }
    ASSERT_TRUE(nameHasOwner(false));
    EXPECT_FALSE(controller.isApplicationRunning(QStringLiteral("Quavix Studio")));
    EXPECT_EQ(bystander.process.state(), QProcess::Running);
}

TEST(QuitApplication, WaitsUntilTheApplicationHasLeftTheBus)
{
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
    OwnProcessesController controller(plat::test::scratchDir(), {});
    FakeApplicationOnBus fake;
    ASSERT_TRUE(fake.mRegistered);
    fake.mApp.mOnQuit = nullptr; // still filing a recording
    std::atomic<bool> done{false};
    std::thread worker([&] {
        controller.quitApplication();
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return fake.mApp.mQuits == 1; }));
    // The name is still held, so the removal cannot have gone on.
    EXPECT_FALSE(done.load());
    fake.mBus.unregisterService(kBusName);
    EXPECT_TRUE(runUntil([&] { return done.load(); }));
    worker.join();
}

TEST(QuitApplication, EndsAProcessOffTheBusWithSIGTERM)
{
    SleepingApplication bystander(plat::test::scratchDir() + "/bystander");
    SleepingApplication app(plat::test::scratchDir() + "/own");
    OwnProcessesController controller(plat::test::scratchDir(), {});
    controller.started << app.pid();
    ASSERT_TRUE(runUntil([&] { return controller.isApplicationRunning(QStringLiteral("Quavix Studio")); }));
    // The quit returns once the process has gone from the process table; QProcess learns of its
    // end on a later turn of this loop.
    quitFromWorker(controller);
    ASSERT_TRUE(runUntil([&] { return app.process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(bystander.process.state(), QProcess::Running) << "only the process the test started is signalled";
}

// Answers 0 and notes, at each call, how often the fake application had been asked to quit.
class NotingRunner : public plat::PrivilegedRunner {
public:
    explicit NotingRunner(FakeApplication *app) : mApp(app) {}
    int run(const QString &, const QStringList &, const QByteArray &, QByteArray *, plat::Error *) override
    {
        std::lock_guard lock(mMutex);
        mQuitsAtRun.append(mApp->mQuits);
        return 0;
    }
    QList<int> quitsAtRun()
    {
        std::lock_guard lock(mMutex);
        return mQuitsAtRun;
    }

private:
    FakeApplication *mApp;
    std::mutex mMutex;
    QList<int> mQuitsAtRun;
};

uint32_t checksumOfFile(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray b = f.readAll();
    return MemoryChecksum(b.constData(), uint32_t(b.size()));
}

TEST(QuitApplication, IsAskedBeforeTheApplicationScriptOnly)
{
    // The resources the build writes, with their values taken here.
    const QString res = QStringLiteral(QV_UNINSTALLER_BUILD_RESOURCES);
    UninstallerChecksums sums;
    sums.scripts = {checksumOfFile(res + "/uninstall_app"), checksumOfFile(res + "/uninstall_kext"),
                    checksumOfFile(res + "/uninstall_both")};
    sums.fileList = checksumOfFile(res + "/files.plist");
    for (const bool withApp : {true, false}) {
        SCOPED_TRACE(withApp ? "application and driver" : "driver only");
        FakeApplicationOnBus fake;
        ASSERT_TRUE(fake.mRegistered);
        auto runner = std::make_shared<NotingRunner>(&fake.mApp);
        plat::PrivilegedRunner::setShared(runner);
        OwnProcessesController controller(res, sums);
        ASSERT_TRUE(controller.awakeFromNib());
        ASSERT_FALSE(controller.corruptScripts() || controller.corruptFileList() || controller.corruptNib());
        ASSERT_EQ(controller.checkBoxes().size(), 2);
        controller.checkBoxes()[0]->setChecked(withApp);
        controller.checkBoxes()[1]->setChecked(true);
        int32_t ended = 1;
        QObject::connect(&controller, &MainController::runEnded, [&](int32_t s) { ended = s; });
        controller.runUninstaller();
        ASSERT_TRUE(runUntil([&] { return ended != 1; }));
        EXPECT_EQ(ended, 0);
        EXPECT_EQ(runner->quitsAtRun(), withApp ? (QList<int>{1, 1}) : (QList<int>{0}));
        plat::PrivilegedRunner::setShared(nullptr);
    }
}

} // namespace

#include "QuitApplicationTests.moc"
