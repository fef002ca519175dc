// The sync helper on the simulated phone and the private session bus: the list it saves as a
// phone arrives, the merge after a player's sync, restores, and what it signals; and the shim
// loaded into a small sync program, passing calls through or answering them itself.
#include "BelvineHelperAppDelegate.h"
#include "BelvineSupportCore.h"
#include "KBDYDynel.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "PropertyList.h"
#include "RegularFile.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// A session bus of this executable's own: the shim answers every Ping on its bus, which must not
// reach another test's plug-in check, nor theirs this one's.
class PrivateBus : public ::testing::Environment {
public:
    // Googletest runs this once before the first test. If the bus does not start, the fatal
    // failure keeps the tests from running at all.
    void SetUp() override
    {
        pid = plat::test::startPrivateBus(plat::test::scratchDir() + QStringLiteral("/bus"));
        ASSERT_GT(pid, 0);
    }
    void TearDown() override
    {
        // The check matters because kill() treats 0 and negative numbers as process groups: with
        // pid still 0, the signal would go to this test program's own group.
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    int pid = 0;
};

// The registration has to happen before the tests are run, so it is done while globals are
// initialised; the variable exists just to make that call. Googletest owns the environment and
// deletes it.
[[maybe_unused]] auto *gBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

const QString kListPath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");
const QString kFolder = QStringLiteral("/iTunes_Control/Ringtones/");
const QString kObject = QString::fromLatin1(belvine::kObject);
const QString kPhoneId = QStringLiteral("00008030-001A2B3C4D5E6F70");

// Wraps a map of file name to entry in the shape that phoneRingtones() unwraps again. The tests
// mostly write XML and use Binary for a player's list, so the helper has to read both formats.
QByteArray listBytes(const QVariantMap &ringtones, plat::PlistFormat format = plat::PlistFormat::XML)
{
    return plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, ringtones}}, format);
}

// What the other side of the bus sees: the helper's notices as they arrive.
class BusWatch {
public:
    // Connects to the bus by itself and observes kObject with no name given, so notices of
    // different names land in seen in the order they arrive. Create it before starting the helper
    // or the program under test, or early notices are missed.
    BusWatch() : mCenter(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"))
    {
        mToken = mCenter.addObserver({}, kObject, [this](const plat::DistributedNotification &n) { seen.push_back(n); });
    }
    // The callback holds this object's address, so it is taken off before the members go.
    ~BusWatch() { mCenter.removeObserver(mToken); }
    int count(const char *name) const
    {
        int n = 0;
        for (const auto &s : seen)
            n += s.name == QLatin1String(name);
        return n;
    }
    void post(const char *name) { mCenter.post(QString::fromLatin1(name), kObject); }
    std::vector<plat::DistributedNotification> seen;

private:
    plat::DistributedNotificationCenter mCenter;
    plat::DistributedNotificationCenter::Token mToken = 0;
};

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under scripts/start-services";
        // A fresh random name for each phone keeps files of one test, or one round of a test, out
        // of the next. The saved lists and the flag file get the same name with a suffix, which
        // places them beside the phone's file tree and not in it.
        root = plat::test::scratchDir() + QStringLiteral("/phone-") + QUuid::createUuid().toString(QUuid::Id128);
        device = KBDYSimulatedDevice::create(root);
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/Ringtones"));
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/iTunes"));
        writeLocal(QStringLiteral("/com.apple.itunes.lock_sync"), {});
        simulator = std::make_shared<KBDYSimulator>();
        KBDYDeviceSetBackend(simulator);
        KBDYSetBackendOverride(simulator);
        // The identifier is set before the phone is attached, and it picks the file the phone's
        // list is saved to. A test that needs another identifier sets it again before attach().
        device->setValue({}, QStringLiteral("UniqueDeviceID"), kPhoneId);
        options.savedListsFolder = root + QStringLiteral("-config");
        ASSERT_TRUE(QDir().mkpath(options.savedListsFolder));
        options.flagPath = root + QStringLiteral("-blvn_notify");
        terminations = 0;
        // The helper ends by calling this hook. Here it only counts, so the test process lives on,
        // and the tests wait for the count to reach 1 before they look at the results.
        options.terminate = [this] { ++terminations; };
    }
    // The order matters: the helper goes first, then the phone manager is shut down, then events
    // still queued are run while the device and the simulator exist. Only after that are the
    // device released and the backend removed.
    void TearDown() override
    {
        helper.reset();
        if (auto manager = gKBDYPhoneManager())
            manager->shutdown();
        plat::test::processPendingEvents();
        KBDYSetBackendOverride(nullptr);
        AMDeviceRelease(device);
        KBDYDeviceSetBackend(nullptr);
    }
    QString local(const QString &phonePath) const { return root + phonePath; }
    void writeLocal(const QString &phonePath, const QByteArray &data) const
    {
        QFile f(local(phonePath));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    // A missing file reads as empty, just like an empty one, so only a comparison with non-empty
    // bytes also proves that the file is there.
    QByteArray readLocal(const QString &phonePath) const
    {
        QFile f(local(phonePath));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The options are handed over here, so a test that changes one, such as the folder for saved
    // lists, does it before this call.
    void startHelper()
    {
        helper = std::make_unique<BelvineHelperAppDelegate>(options);
        helper->awakeFromNib();
    }
    bool flagWritten() const
    {
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link there does not count as a written
        // flag, even when it points to a regular file.
        return ::lstat(QFile::encodeName(options.flagPath).constData(), &st) == 0 && S_ISREG(st.st_mode);
    }
    void removeFlag() const { QFile::remove(options.flagPath); }
    QVariantMap phoneRingtones() const
    {
        return plat::propertyListFromData(readLocal(kListPath)).toMap().value(KBDYRingtoneKeyName).toMap();
    }
    // Sorted by name, which is also the order of QVariantMap::keys(), so files and list entries
    // can be compared directly.
    QStringList phoneFiles() const { return QDir(local(kFolder)).entryList(QDir::Files, QDir::Name); }

    QString root;
    KBDYSimulatedDevice *device = nullptr;
    std::shared_ptr<KBDYSimulator> simulator;
    BelvineHelperAppDelegate::Options options;
    std::unique_ptr<BelvineHelperAppDelegate> helper;
    int terminations = 0;
};

// Of the three entries only this one has a KBDYLocalPath, and it is the one expected to return
// after a player's list has dropped it. kPlayers, without that key, is expected to stay away.
const QVariantMap kOurs{{KBDYRingtoneName, "Bells"}, {KBDYFileKey, "G1"}, {KBDYLocalPath, "/home/kim/Bells.m4r"}};
const QVariantMap kPlayers{{KBDYRingtoneName, "Player's"}, {KBDYFileKey, "G2"}, {"Total Time", 20000}};
const QVariantMap kNew{{KBDYRingtoneName, "New from player"}, {KBDYFileKey, "G3"}, {"Total Time", 1000}};

} // namespace

// Traced through: the saved list holds OURS and PLYR, the player's list holds only NEWP. The merge
// must give NEWP and OURS, and the file of PLYR must go although the player's own removal never
// took effect.
TEST_F(HelperTest, AfterAPlayersSyncOurRingtoneComesBackAndTheOneThePlayerDroppedIsDeleted)
{
    writeLocal(kFolder + "OURS.m4r", "our bytes");
    writeLocal(kFolder + "PLYR.m4r", "player bytes");
    const QByteArray before = listBytes({{"OURS.m4r", kOurs}, {"PLYR.m4r", kPlayers}});
    // The list has to be on the phone before attach(), because the helper copies it when the phone
    // arrives.
    writeLocal(kListPath, before);
    BusWatch bus;
    startHelper();
    EXPECT_EQ(terminations, 0);
    simulator->attach(device);
    ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
    EXPECT_TRUE(flagWritten());
    QFile saved(helper->savedListPath(kPhoneId));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), before) << "saved byte for byte";
    // The flag is written at both ends of the sync. Without this removal the check after the sync
    // would pass on the flag left from the start.
    removeFlag();

    // The player's sync: its list (binary) drops both and adds its own; removals in the
    // ringtone folder were answered by the shim without removing anything.
    writeLocal(kFolder + "NEWP.m4r", "new bytes");
    writeLocal(kListPath, listBytes({{"NEWP.m4r", kNew}}, plat::PlistFormat::Binary));
    bus.post(belvine::kSyncDidFinish);
    ASSERT_TRUE(plat::test::runUntil([&] { return terminations == 1; }));
    EXPECT_TRUE(flagWritten());
    // The notice travels over the bus and can arrive after the terminate hook has run, so it needs
    // a wait of its own.
    ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kHelperDidFinish) == 1; }));
    const auto &finish = bus.seen.back();
    EXPECT_EQ(finish.name, QLatin1String(belvine::kHelperDidFinish));
    EXPECT_EQ(finish.userInfo.value(KBDYRingtoneKeyName).toMap().keys(), (QStringList{"NEWP.m4r", "OURS.m4r"}));
    EXPECT_GE(bus.count(belvine::kLog), 3);

    // On the phone: ours and the new one, rewritten by the framework, the player's own gone.
    const QVariantMap ringtones = phoneRingtones();
    QStringList names;
    // The entries are compared by ringtone name, not by key, so the test does not depend on the
    // file names the ringtones have on the phone after the merge.
    for (const QVariant &e : ringtones)
        names << e.toMap().value(KBDYRingtoneName).toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Bells", "New from player"}));
    // The list and the folder must agree exactly: no entry without a file and no file without an
    // entry.
    EXPECT_EQ(phoneFiles(), ringtones.keys());
    EXPECT_FALSE(phoneFiles().contains("PLYR.m4r"));
    // Ties each file to its entry by content: the file listed as "Bells" must hold "our bytes" and
    // the other one "new bytes". This would catch two files that had changed places.
    for (auto it = ringtones.begin(); it != ringtones.end(); ++it)
        EXPECT_EQ(readLocal(kFolder + it.key()),
                  it.value().toMap().value(KBDYRingtoneName) == "Bells" ? "our bytes" : "new bytes");
    EXPECT_FALSE(device->isConnected());
}

TEST_F(HelperTest, ARestoreLockBringsBackTheSavedBytes)
{
    writeLocal(kFolder + "OURS.m4r", "our bytes");
    const QByteArray before = listBytes({{"OURS.m4r", kOurs}});
    writeLocal(kListPath, before);
    writeLocal(QStringLiteral("/com.apple.iTunes.restore-lock"), {});
    BusWatch bus;
    startHelper();
    simulator->attach(device);
    // The mode is set after the phone arrives with the lock on it, so the lock file is written
    // before attach(), and the list is left alone until the helper has seen the lock.
    ASSERT_TRUE(plat::test::runUntil([&] { return helper->osUpdateMode(); }));
    writeLocal(kListPath, listBytes({}));
    bus.post(belvine::kSyncDidFinish);
    ASSERT_TRUE(plat::test::runUntil([&] { return terminations == 1; }));
    // With the lock the saved list returns byte for byte. In a merge the list is only compared by
    // its entries.
    EXPECT_EQ(readLocal(kListPath), before);
    EXPECT_EQ(phoneFiles(), QStringList{"OURS.m4r"});
}

// The phone's list is replaced as a whole, never rewritten in place: a write that breaks off (a
// pulled cable, a full phone) leaves the list the phone had, whole, and no partial copy.
class BrokenWrite : public HelperTest {
protected:
    // Runs a whole sync whose write to the phone fails, through the merge when restore is false
    // and through the restore when it is true. The same outcome is expected of both.
    void syncWithAWriteThatBreaksOff(bool restore)
    {
        writeLocal(kFolder + "OURS.m4r", "our bytes");
        writeLocal(kFolder + "NEWP.m4r", "new bytes");
        writeLocal(kListPath, listBytes({{"OURS.m4r", kOurs}}));
        if (restore)
            writeLocal(QStringLiteral("/com.apple.iTunes.restore-lock"), {});
        BusWatch bus;
        startHelper();
        simulator->attach(device);
        ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
        EXPECT_EQ(helper->osUpdateMode(), restore);
        const QByteArray players = listBytes({{"NEWP.m4r", kNew}}, plat::PlistFormat::Binary);
        writeLocal(kListPath, players);
        // Armed only now, so that the start of the sync runs undisturbed. writeLocal() goes
        // straight to the local file and not through the device, so it cannot use up the failure;
        // the helper's write after the sync meets it.
        device->failCall(QStringLiteral("fileWrite"), kAFCIOError);
        bus.post(belvine::kSyncDidFinish);
        // The helper must finish even though its write failed.
        ASSERT_TRUE(plat::test::runUntil([&] { return terminations == 1; }));
        // The list that stays is the one the phone had when the write failed, which is the
        // player's list and not the one saved on arrival.
        EXPECT_EQ(readLocal(kListPath), players);
        // Hidden files are listed too, so a leftover temporary file with a leading dot would also
        // fail the test.
        EXPECT_EQ(QDir(local("/iTunes_Control/iTunes")).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"Ringtones.plist"});
    }
};

TEST_F(BrokenWrite, TheMergedListLeavesThePhonesListWhole) { syncWithAWriteThatBreaksOff(false); }

TEST_F(BrokenWrite, TheRestoredListLeavesThePhonesListWhole) { syncWithAWriteThatBreaksOff(true); }

TEST_F(HelperTest, EmptyOrGarbageSavedListsAndMissingPhonesOnlySignal)
{
    const QByteArray phoneList = listBytes({{"NEWP.m4r", kNew}});
    // The first three cases replace the saved list with something that holds no ringtones, and the
    // last has no phone at all. The garbage is given with its length, two control bytes and seven
    // letters making 9, because as a plain C string it would end at the leading zero byte.
    struct Case {
        const char *what;
        std::optional<QByteArray> saved; // none: no phone is reported
    } cases[] = {
        {"empty saved list", QByteArray()},
        {"garbage saved list", QByteArray("\x00\x01garbage", 9)},
        {"saved list of the wrong type", plat::dataFromPropertyList(QVariantList{1, 2}, plat::PlistFormat::XML)},
        {"no phone", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Googletest has already run SetUp() once for the test. Each round takes that down and
        // builds it anew, so every case has its own phone folder, helper and count of
        // terminations; the last round is cleaned up by the usual TearDown().
        TearDown();
        SetUp();
        writeLocal(kFolder + "NEWP.m4r", "new bytes");
        writeLocal(kListPath, phoneList);
        BusWatch bus;
        startHelper();
        if (c.saved) {
            simulator->attach(device);
            ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
            // The bad bytes go in after the startup notice, since the helper writes its own copy
            // when the phone arrives and would otherwise replace them.
            QFile f(helper->savedListPath(kPhoneId));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(*c.saved);
        } else {
            // With no phone attached, this call must still lead to the startup notice and the
            // flag, so that whoever waits for the helper can go on.
            helper->verifyConnected();
            ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
        }
        EXPECT_TRUE(flagWritten());
        removeFlag();
        bus.post(belvine::kSyncDidFinish);
        ASSERT_TRUE(plat::test::runUntil([&] { return terminations == 1; }));
        ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kHelperDidFinish) == 1; }));
        // Without a usable saved list the closing notice carries no ringtones, unlike the one
        // after a merge, which lists them.
        EXPECT_TRUE(bus.seen.back().userInfo.isEmpty());
        EXPECT_TRUE(flagWritten());
        // The comparison is by bytes: the list must be left alone, not read and written back with
        // the same entries.
        EXPECT_EQ(readLocal(kListPath), phoneList);
        EXPECT_EQ(phoneFiles(), QStringList{"NEWP.m4r"});
    }
}

// Phone A leaves a saved list behind, then phone B syncs with the same folder for saved lists. B
// must get neither A's ringtone nor its own outdated list, although all of them use the name
// OURS.m4r.
TEST_F(HelperTest, APhoneOnlyEverGetsItsOwnSavedList)
{
    // Copied because SetUp() below replaces options, and the second helper must work on the same
    // folder as the first.
    const QString config = options.savedListsFolder;
    const QString idA = QStringLiteral("00008030-000A"), idB = QStringLiteral("00008030-000B");
    // Phone A, with a ringtone this system sent, arrives as a player's sync starts.
    device->setValue({}, QStringLiteral("UniqueDeviceID"), idA);
    writeLocal(kFolder + "OURS.m4r", "our bytes");
    const QByteArray listA = listBytes({{"OURS.m4r", kOurs}});
    writeLocal(kListPath, listA);
    {
        BusWatch bus;
        startHelper();
        simulator->attach(device);
        ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
    }
    const QString savedA = helper->savedListPath(idA);
    ASSERT_FALSE(savedA.isEmpty());
    EXPECT_EQ(plat::readRegularFile(savedA, 1 << 20).value_or(QByteArray()), listA);

    // Phone B has no list as its own sync starts, a file under the same generated name, and a
    // list saved at an earlier sync of its own.
    TearDown();
    SetUp();
    options.savedListsFolder = config;
    device->setValue({}, QStringLiteral("UniqueDeviceID"), idB);
    writeLocal(kFolder + "OURS.m4r", "B's own bytes");
    // Spelled out by hand because the file must exist before the helper does. The check after
    // startHelper() confirms that the helper uses this very path.
    const QString savedB = config + QStringLiteral("/BelvineRingtones-") + idB + QStringLiteral(".plist");
    {
        QFile earlier(savedB);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(listBytes({{"OURS.m4r", kOurs}}));
    }
    BusWatch bus;
    startHelper();
    EXPECT_EQ(helper->savedListPath(idB), savedB);
    simulator->attach(device);
    ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kStartupComplete) == 1; }));
    // B arrived without a list, so its old saved one is deleted. If it stayed, the merge after
    // this sync would bring OURS.m4r back from the earlier sync.
    EXPECT_FALSE(QFile::exists(savedB));
    removeFlag();
    writeLocal(kFolder + "NEWP.m4r", "new bytes");
    const QByteArray playersList = listBytes({{"NEWP.m4r", kNew}});
    writeLocal(kListPath, playersList);
    bus.post(belvine::kSyncDidFinish);
    ASSERT_TRUE(plat::test::runUntil([&] { return terminations == 1; }));
    ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kHelperDidFinish) == 1; }));
    EXPECT_TRUE(bus.seen.back().userInfo.isEmpty());
    EXPECT_EQ(readLocal(kListPath), playersList);
    // The different bytes show that B's file was neither deleted nor replaced by A's ringtone of
    // the same name.
    EXPECT_EQ(readLocal(kFolder + "OURS.m4r"), "B's own bytes");
    EXPECT_EQ(plat::readRegularFile(savedA, 1 << 20).value_or(QByteArray()), listA) << "A's list is kept for A";

    // Identifiers come from the phone: only plain ones name a file.
    for (const QString &id : {QString(), QStringLiteral(".."), QStringLiteral("../x"), QStringLiteral("a/b"),
                              QStringLiteral("a b"), QStringLiteral("a\nb"), QString(65, u'A')})
        EXPECT_TRUE(helper->savedListPath(id).isEmpty()) << id.toStdString();
}

TEST_F(HelperTest, ALinkAtTheFlagPathIsReplacedNotFollowed)
{
    const QString victim = root + QStringLiteral("-victim");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    // A write that followed this link would overwrite "keep" in the victim. The test passes only
    // if the link is gone, a regular file stands in its place, and the victim still has its bytes.
    ASSERT_TRUE(QFile::link(victim, options.flagPath));
    startHelper();
    helper->verifyConnected();
    EXPECT_TRUE(flagWritten());
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
}

// The shim loaded into a sync program that links a stand-in for libimobiledevice.
class ShimHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under scripts/start-services";
        // Handed to the program as XDG_RUNTIME_DIR, where the shim looks for the flag file, so one
        // test's flag cannot end the wait of another.
        runtime = plat::test::scratchDir() + "/shim-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(runtime));
    }
    void start(const QStringList &calls, bool restoreLock = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", QStringLiteral(QV_SHIM));
        env.insert("XDG_RUNTIME_DIR", runtime);
        if (restoreLock)
            env.insert("QV_FAKE_RESTORE_LOCK", "1");
        host.setProcessEnvironment(env);
        host.start(QStringLiteral(QV_SHIM_HOST), calls);
        ASSERT_TRUE(host.waitForStarted());
    }
    QStringList finish()
    {
        // Runs the event loop instead of blocking in waitForFinished(), because a test may have to
        // answer the program's notices over the bus while it runs. After 60 seconds the output so
        // far is reported with the failure.
        const bool ended =
            plat::test::runUntil([&] { return host.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
        const QString out = QString::fromUtf8(host.readAllStandardOutput());
        EXPECT_TRUE(ended) << out.toStdString();
        EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardError().toStdString();
        return out.split(u'\n', Qt::SkipEmptyParts);
    }
    QString runtime;
    QProcess host;
};

// A call that reaches the library prints a "library" line before its "result" line. The ringtone
// and the list show only a result of 0, so the shim answered for them; the music file and the
// unrelated notice show both lines.
TEST_F(ShimHostTest, RingtoneRemovalsSucceedWithoutTheLibraryAndOtherCallsReachIt)
{
    start({"remove:/iTunes_Control/Ringtones/ABCD.m4r", "remove:/iTunes_Control/Music/F01/x.mp3",
           "remove:/iTunes_Control/iTunes/Ringtones.plist", "post:com.apple.mobile.backup"});
    EXPECT_EQ(finish(), (QStringList{"result remove:/iTunes_Control/Ringtones/ABCD.m4r 0",
                                     "library remove /iTunes_Control/Music/F01/x.mp3",
                                     "result remove:/iTunes_Control/Music/F01/x.mp3 0",
                                     "result remove:/iTunes_Control/iTunes/Ringtones.plist 0",
                                     "library post com.apple.mobile.backup", "result post:com.apple.mobile.backup 0"}));
}

// A rename is held back when either end is protected: the second call moves a ringtone out of its
// folder, the third moves a file onto the list. The renaming between two music folders passes
// through.
TEST_F(ShimHostTest, RecursiveRemovalsAndRenamesKeepTheRingtonesAndTheList)
{
    start({"removeall:/iTunes_Control/Ringtones", "rename:/iTunes_Control/Ringtones/ABCD.m4r>/Recordings/x.m4r",
           "rename:/Recordings/y.plist>/iTunes_Control/iTunes/Ringtones.plist", "removeall:/iTunes_Control/Music/F01",
           "rename:/iTunes_Control/Music/F01/a.mp3>/iTunes_Control/Music/F02/a.mp3"});
    EXPECT_EQ(finish(), (QStringList{"result removeall:/iTunes_Control/Ringtones 0",
                                     "result rename:/iTunes_Control/Ringtones/ABCD.m4r>/Recordings/x.m4r 0",
                                     "result rename:/Recordings/y.plist>/iTunes_Control/iTunes/Ringtones.plist 0",
                                     "library remove all /iTunes_Control/Music/F01",
                                     "result removeall:/iTunes_Control/Music/F01 0",
                                     "library rename /iTunes_Control/Music/F01/a.mp3 to /iTunes_Control/Music/F02/a.mp3",
                                     "result rename:/iTunes_Control/Music/F01/a.mp3>/iTunes_Control/Music/F02/a.mp3 0"}));
}

TEST_F(ShimHostTest, ARestoreLockLetsEveryRemovalThrough)
{
    start({"remove:/iTunes_Control/Ringtones/ABCD.m4r"}, true);
    EXPECT_EQ(finish(), (QStringList{"library remove /iTunes_Control/Ringtones/ABCD.m4r",
                                     "result remove:/iTunes_Control/Ringtones/ABCD.m4r 0"}));
}

TEST_F(ShimHostTest, TheSyncNoticesStartAndAwaitTheHelper)
{
    BusWatch bus;
    // The helper's part: answers the start by notice, the end by the flag file.
    plat::DistributedNotificationCenter helperSide(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    const QString flag = runtime + "/blvn_notify";
    int pongs = 0;
    // The observer posts to the same object it listens to, so it tells notices apart by name and
    // answers only those the shim sends. It uses local variables by reference and is removed
    // before they go.
    auto token = helperSide.addObserver({}, kObject, [&](const plat::DistributedNotification &n) {
        if (n.name == QLatin1String(belvine::kSyncWillStart))
            helperSide.post(QString::fromLatin1(belvine::kStartupComplete), kObject);
        else if (n.name == QLatin1String(belvine::kSyncDidFinish))
            belvine::writeFlagFile(flag.toStdString());
        else if (n.name == QLatin1String(belvine::kPong) && n.userInfo.value("version").toFloat() == belvine::kVersion)
            ++pongs;
    });
    // The shim answers its own Ping as it loads; the sync starts after that.
    start({"wait", "post:com.apple.itunes-mobdev.syncWillStart", "remove:/iTunes_Control/Ringtones/ABCD.m4r",
           "post:com.apple.itunes-mobdev.syncDidFinish", "post:com.apple.itunes-mobdev.syncDidFinish"});
    // The program is held at "wait" until the Pong has been seen, which shows that the shim is on
    // the bus. The line written next releases it; its content does not matter.
    ASSERT_TRUE(plat::test::runUntil([&] { return pongs == 1; }));
    host.write("go\n");
    const QStringList out = finish();
    helperSide.removeObserver(token);
    // Five arguments give six lines: "wait" prints none, the start and the first end print two
    // each, the removal and the second end one each. The repeated end of sync is answered without
    // the library, and the count below shows that it is not announced again either.
    EXPECT_EQ(out, (QStringList{"library post com.apple.itunes-mobdev.syncWillStart",
                                "result post:com.apple.itunes-mobdev.syncWillStart 0",
                                "result remove:/iTunes_Control/Ringtones/ABCD.m4r 0",
                                "library post com.apple.itunes-mobdev.syncDidFinish",
                                "result post:com.apple.itunes-mobdev.syncDidFinish 0",
                                "result post:com.apple.itunes-mobdev.syncDidFinish 0"}));
    EXPECT_EQ(bus.count(belvine::kSyncWillStart), 1);
    EXPECT_EQ(bus.count(belvine::kSyncDidFinish), 1);
    EXPECT_FALSE(QFile::exists(flag)) << "the shim takes the flag away as it ends its wait";
}

// The plug-in as it is installed: the phone library installed into a prefix of its own unpacks
// it into the data folder, and from there it is loaded into a sync program, starts the sync
// helper beside it and keeps the ringtones through the program's sync.
TEST_F(ShimHostTest, TheInstalledPluginLoadsIntoASyncProgramAndStartsItsHelper)
{
    const QString prefix = runtime + "/prefix";
    QByteArray out;
    // Runs the install script of the phone library's build with a prefix inside the test's folder,
    // so nothing is installed on the system itself.
    ASSERT_TRUE(plat::test::runTool(QStringLiteral("cmake"), {"-DCMAKE_INSTALL_PREFIX=" + prefix, "-P",
                                                              QStringLiteral(QV_PHONE_BUILD_DIR "/cmake_install.cmake")},
                                    &out))
        << out.constData();
    {
        QProcess unpack;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", runtime + "/data");
        unpack.setProcessEnvironment(env);
        unpack.start(QStringLiteral(QV_INSTALL_CHECK), {prefix + "/" QV_INSTALL_LIBDIR "/libKBRDynel.so.0"});
        // Blocking is fine here, as nothing on the bus has to be answered while the plug-in is
        // unpacked.
        ASSERT_TRUE(unpack.waitForFinished(120000));
        ASSERT_EQ(unpack.exitCode(), 0) << unpack.readAllStandardError().constData();
    }
    const QString shim = runtime + "/data/quavix-studio/plug-ins/BelvineSupport.bundle/Contents/Linux/libBelvineSupport.so";
    ASSERT_TRUE(QFileInfo(shim).isFile());
    EXPECT_FALSE(shim.contains(u' ') || shim.contains(u':')) << "the loader splits LD_PRELOAD there";

    BusWatch bus;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", shim);
    // The runtime and configuration folders also lie inside the test's own folder, which keeps the
    // flag file and saved lists away from those of the user running the tests.
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", runtime + "/config");
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(QV_SHIM_HOST),
               {"post:com.apple.itunes-mobdev.syncWillStart", "remove:/iTunes_Control/Ringtones/ABCD.m4r",
                "removeall:/iTunes_Control/Ringtones", "rename:/iTunes_Control/Ringtones/ABCD.m4r>/x.m4r",
                "post:com.apple.itunes-mobdev.syncDidFinish"});
    ASSERT_TRUE(host.waitForStarted());
    // Up to 100 seconds are allowed, against 60 in finish(), and the event loop runs meanwhile so
    // that the watch on the bus receives its notices.
    const bool ended =
        plat::test::runUntil([&] { return host.state() == QProcess::NotRunning; }, std::chrono::seconds(100));
    const QString output = QString::fromUtf8(host.readAllStandardOutput());
    ASSERT_TRUE(ended) << output.toStdString();
    // Five calls give seven lines. Only the two notices reach the library; the removal, the
    // recursive removal and the rename of ringtones are answered with 0 by the shim.
    EXPECT_EQ(output.split(u'\n', Qt::SkipEmptyParts),
              (QStringList{"library post com.apple.itunes-mobdev.syncWillStart",
                           "result post:com.apple.itunes-mobdev.syncWillStart 0",
                           "result remove:/iTunes_Control/Ringtones/ABCD.m4r 0",
                           "result removeall:/iTunes_Control/Ringtones 0",
                           "result rename:/iTunes_Control/Ringtones/ABCD.m4r>/x.m4r 0",
                           "library post com.apple.itunes-mobdev.syncDidFinish",
                           "result post:com.apple.itunes-mobdev.syncDidFinish 0"}));
    // The helper from the installed bundle answered both ends of the sync.
    ASSERT_TRUE(plat::test::runUntil([&] { return bus.count(belvine::kHelperDidFinish) == 1; }));
    EXPECT_EQ(bus.count(belvine::kStartupComplete), 1);
    EXPECT_GE(bus.count(belvine::kSyncWillStart), 1) << "also with each Pong during the sync";
    EXPECT_EQ(bus.count(belvine::kSyncDidFinish), 1);
}
