// Phone exports on the simulated phone through the shared phone manager: what reaches the phone
// and the ringtone cache, the one end of every export, cancelling, failures and extra phones.
#include "server/ExporterTestSupport.h"

#include "OVLRingtoneCache.h"
#include "OVLiPhoneRingtoneExporter.h"

#include "KBDYDynel.h"
#include "KBDYPhone.h"
#include "KBDYPhoneManager.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "NotificationCenter.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace exporter_test;

namespace {

// Evaluated before any test body runs. SetUp stops when it is false, because it goes on to remove
// the whole ringtone cache directory.
const bool gPrivateFolders = usePrivateXdgFolders();

// These paths are as the phone sees them; local() puts a simulated device's root in front to reach
// the same file on disk.
const QString kListPath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");
const QString kFolder = QStringLiteral("/iTunes_Control/Ringtones");
const QString kSyncLock = QStringLiteral("/com.apple.itunes.lock_sync");

// Names each file "<base name>.m4r", as the library window does for the phone.
class M4rNamer : public OVLExporterDelegate {
public:
    // Only the last suffix is replaced: "Song.m4a" becomes "Song.m4r", and "a.b.m4a" becomes
    // "a.b.m4r".
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &localPath) override
    {
        return QFileInfo(localPath).completeBaseName() + QStringLiteral(".m4r");
    }
};

// The exporter with its sync reports recorded and a hook at each.
class WatchedExporter : public OVLiPhoneRingtoneExporter {
public:
    // The base class handles the report first, so progress() already reflects it when it is
    // checked here. Reports arrive on the syncing thread while the test's thread runs the event
    // loop, hence the mutex around the recorded values.
    void syncStatus(int32_t status, int32_t mode, uint64_t max, uint64_t value, const QString &message) override
    {
        OVLiPhoneRingtoneExporter::syncStatus(status, mode, max, value, message);
        {
            std::lock_guard lock(mutex);
            modes.push_back(mode);
            // This has to be checked at the moment of the report: progress() is NaN again once the
            // export has ended, so a test could not look it up afterwards.
            if (mode == 5 && std::isnan(progress()))
                nanAtMode5 = true;
        }
        // The hook runs after the lock is released, so it may block, abort the export or call
        // recordedModes() without a deadlock.
        if (onReport)
            onReport(mode, status);
    }
    // Returns a copy made under the lock, so the caller can walk through it while further reports
    // come in.
    std::vector<int> recordedModes() const
    {
        std::lock_guard lock(mutex);
        return modes;
    }
    // Not guarded by the mutex, so it must be set before the export starts. An empty function
    // means no hook.
    std::function<void(int32_t mode, int32_t status)> onReport;
    mutable std::mutex mutex;
    std::vector<int> modes;
    bool nanAtMode5 = false;
};

// The end notifications in order of arrival, with the error carried by the last of them. An end
// without an error entry leaves a default error.
struct Ends {
    QStringList names;
    OVLExportError error;
};

class PhoneExportTest : public ::testing::Test {
protected:
    // Builds a fresh phone, simulator, pair of source files and empty cache. The phone is made but
    // not attached, so each test decides whether it arrives before or after the export starts.
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        // The unique folder name lets SetUp run more than once within a test and still start from
        // an empty phone.
        base = plat::test::scratchDir() + QStringLiteral("/phone-export-") + QUuid::createUuid().toString(QUuid::Id128);
        device = makeDevice(base + QStringLiteral("/phone"), QStringLiteral("Alice"));
        simulator = std::make_shared<KBDYSimulator>();
        KBDYDeviceSetBackend(simulator);
        // The wait between sync retries does nothing, so a test that keeps the lock busy runs
        // through its retries without real delay.
        KBDYSetSyncRetrySleep([](int) {});
        // The hooks are, in order, the start-up answer, the plug-in check and whether the player
        // runs. With 1 and no running player the framework check answers 1, and exports can go
        // ahead.
        OVLiPhoneRingtoneExporter::setFrameworkHooks({[] { return 1; }, [] { return 1; }, [] { return false; }});
        QDir().mkpath(base + QStringLiteral("/sources"));
        // The two sizes differ so that a file can be matched to its source by size even though it
        // gets a generated name on the phone.
        song = writeSource(QStringLiteral("Song.m4a"), QByteArray(3000, 's'));
        bell = writeSource(QStringLiteral("Bell.m4a"), QByteArray(5000, 'b'));
        QDir(OVLRingtoneCache::pathForCacheDirectory()).removeRecursively();
        QDir().mkpath(OVLRingtoneCache::pathForOriginalsDirectory());
    }
    // Undoes SetUp in an order that matters: the manager stops first, then the devices are
    // detached and released, and only after the queued events are handled is the simulator taken
    // away as backend. It can be called in the middle of a test, followed by SetUp.
    void TearDown() override
    {
        // The shared manager may not exist, for instance when no export was started, so the
        // pointer is tested first.
        if (auto manager = gKBDYPhoneManager())
            manager->shutdown();
        for (AMDevice *d : devices) {
            simulator->detach(d);
            // Gives back the reference the fixture holds. The list is cleared after the loop,
            // otherwise a second TearDown would release the same devices again.
            AMDeviceRelease(d);
        }
        devices.clear();
        plat::test::processPendingEvents();
        // The backend, the retry sleep and the framework hooks are shared by the whole process, so
        // they must not leak into the next test.
        KBDYDeviceSetBackend(nullptr);
        KBDYSetSyncRetrySleep(nullptr);
        OVLiPhoneRingtoneExporter::setFrameworkHooks({});
    }

    // Creates a phone with its ringtone folders, an empty lock file and a name, without attaching
    // it. The fixture keeps the reference and TearDown releases it, so callers must not release
    // the result themselves.
    KBDYSimulatedDevice *makeDevice(const QString &root, const QString &name)
    {
        KBDYSimulatedDevice *d = KBDYSimulatedDevice::create(root);
        QDir().mkpath(root + kFolder);
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/iTunes"));
        // The lock file sits at the same path that holdLockElsewhere() is given later to make the
        // sync fail to get its lock.
        QFile lock(root + kSyncLock);
        EXPECT_TRUE(lock.open(QIODevice::WriteOnly));
        // This name is what the exporter reports as phoneName() and the key under which the cache
        // lists the phone's ringtones.
        d->setValue({}, QStringLiteral("DeviceName"), name);
        devices.push_back(d);
        return d;
    }
    // The file object is destroyed on return, which flushes and closes it, so the caller finds the
    // complete data on disk.
    QString writeSource(const QString &name, const QByteArray &data)
    {
        const QString path = base + QStringLiteral("/sources/") + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    std::shared_ptr<WatchedExporter> makeExporter(const QStringList &paths)
    {
        auto e = OVLExporter::make<WatchedExporter>();
        EXPECT_TRUE(e->setLocalFilePaths(paths));
        // The exporter is given a plain pointer to a fixture member, which outlives the exporters
        // that the test body holds.
        e->setDelegate(&namer);
        return e;
    }
    // Starts the export and collects its ends until `done` holds (by default: one end).
    Ends run(const std::shared_ptr<WatchedExporter> &e, const std::function<void()> &afterStart = {})
    {
        Ends ends;
        plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
        // The observer is in place before the export starts, so even an end posted at once is
        // caught. The empty name lets every notification of this exporter through, and the guard
        // removes the observer when run() returns.
        plat::ObserverGuard guard(center, center.addObserver(QString(), static_cast<OVLExporter *>(e.get()),
                                                             [&](const plat::Notification &n) {
            // Each end is appended, not just the first, so an export that ended twice would give
            // two names and fail the callers' comparison with a one-item list.
            if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
                n.name == OVLExportAbortedNotification) {
                ends.names << n.name;
                ends.error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
            }
        }));
        // The export is already under way when afterStart runs, so a phone attached or an abort
        // made there reaches an exporter that is waiting for a device.
        EXPECT_TRUE(e->exportFiles());
        if (afterStart)
            afterStart();
        // Any kind of end stops the wait, so an unexpected failure is reported by the caller's
        // comparison and not by a time-out here.
        EXPECT_TRUE(plat::test::runUntil([&] { return !ends.names.isEmpty(); }));
        // The transfer has let go of the phone manager once no delegate is left: no further end.
        EXPECT_TRUE(plat::test::runUntil([&] { return simulator->subscriptions() == 0; }));
        // Delivers whatever is still queued while the observer is registered, so a late second end
        // would also land in the result.
        plat::test::processPendingEvents();
        return ends;
    }

    QString local(KBDYSimulatedDevice *d, const QString &path) const { return d->root() + path; }
    // Maps each file name on the phone to its entry, which holds the display name and the key.
    QVariantMap storedList(KBDYSimulatedDevice *d) const
    {
        return plat::readPropertyListFile(local(d, kListPath)).toMap().value(KBDYRingtoneKeyName).toMap();
    }
    QStringList filesOnPhone(KBDYSimulatedDevice *d) const
    {
        return QDir(local(d, kFolder)).entryList(QDir::Files, QDir::Name);
    }
    // A file that cannot be opened reads as empty, so a before and after comparison also holds
    // when the file existed at neither time.
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The first map goes from phone name to its list of ringtone names, the second from ringtone
    // name to its count. A failed assertion here leaves only this function; the calling test
    // carries on.
    static void writeCache(const QVariantMap &phones, const QVariantMap &counts)
    {
        ASSERT_TRUE(plat::writePropertyListFile(OVLRingtoneCache::pathForCacheDatabase(),
                                                QVariantMap{{"phones", phones}, {"ringtones", counts}},
                                                plat::PlistFormat::XML));
    }
    // Reads the database from disk at each call, so it shows what the last export wrote.
    static QVariantMap cache() { return plat::readPropertyListFile(OVLRingtoneCache::pathForCacheDatabase()).toMap(); }

    QString base, song, bell;
    KBDYSimulatedDevice *device = nullptr;
    // The fixture holds one reference for each device in this list; a test that releases a device
    // itself must take it out first.
    std::vector<AMDevice *> devices;
    std::shared_ptr<KBDYSimulator> simulator;
    M4rNamer namer;
};

TEST(PhoneRingtoneEntry, NamesTypeAndGuidComeFromTheRemoteName)
{
    // The local file does not exist, so the entry cannot depend on its contents; the path is only
    // carried along.
    const QVariantMap entry = OVLiPhoneRingtoneExporter::ringtoneEntry(QStringLiteral("/no/such/Song.m4a"),
                                                                       QStringLiteral("Song.m4r"));
    EXPECT_EQ(entry.value(KBDYRingtoneName).toString(), "Song");
    EXPECT_EQ(entry.value("FileType").toString(), "m4r");
    EXPECT_EQ(entry.value(KBDYLocalPath).toString(), "/no/such/Song.m4a");
    EXPECT_TRUE(entry.value("NeedsSync").toBool());
    // FNV-1a of "Song" then of "m4r", each without leading zeros.
    EXPECT_EQ(OVLiPhoneRingtoneExporter::nameHash(QString()), 0x811C9DC5u);
    // The two hashes are joined without padding, so the key can be shorter than sixteen digits.
    // Padding them would give other keys whenever a hash starts with a zero digit.
    EXPECT_EQ(entry.value(KBDYFileKey).toString(),
              QString::number(OVLiPhoneRingtoneExporter::nameHash("Song"), 16).toUpper() +
                  QString::number(OVLiPhoneRingtoneExporter::nameHash("m4r"), 16).toUpper());
    // The base name is the same and only the suffix differs, which is enough to change the second
    // half of the key.
    EXPECT_NE(entry.value(KBDYFileKey), OVLiPhoneRingtoneExporter::ringtoneEntry("x", "Song.m4a").value(KBDYFileKey));
}

TEST(PhoneSupportFramework, StartUpAndPluginCheckGiveTheAnswer)
{
    struct Case {
        int init;
        bool playerRunning;
        int pluginValid;
        int expected;
    };
    // Each row gives the start-up answer, whether the player runs, the result of the plug-in check
    // and the expected answer. For example, {1, true, 0, 2}: start-up is fine and the player runs,
    // but the check fails, so the answer is 2.
    const Case cases[] = {
        {0, false, 1, 0}, {0, true, 0, 0},  // the framework is missing
        {1, false, 0, 1}, {1, true, 1, 1},  // current plug-in, checked only while the player runs
        {1, true, 0, 2},                    // the player runs without answering: relaunch
        {2, false, 0, 1}, {2, true, 1, 2},  // installed now: a running player has the old one
        {3, false, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.init << c.playerRunning << c.pluginValid);
        int validations = 0;
        OVLiPhoneRingtoneExporter::setFrameworkHooks({[&] { return c.init; },
                                                      [&] { ++validations; return c.pluginValid; },
                                                      [&] { return c.playerRunning; }});
        EXPECT_EQ(OVLiPhoneRingtoneExporter::loadSupportFramework(), c.expected);
        // The check must run exactly once for start-up answer 1 with a running player and not at
        // all otherwise. The row {2, true, 1, 2} therefore gets its 2 without a check.
        EXPECT_EQ(validations, c.init == 1 && c.playerRunning ? 1 : 0);
    }
    // This test has no fixture to put the hooks back, so it does so itself.
    OVLiPhoneRingtoneExporter::setFrameworkHooks({});
}

TEST_F(PhoneExportTest, TwoRingtonesReachThePhoneWithTheirListAndCacheCounts)
{
    // The cache knows the phone but lists no ringtones for it, so both counts below come from this
    // export.
    writeCache({{"Alice", QVariantList{}}}, {});
    auto e = makeExporter({song, bell});
    const Ends ends = run(e, [&] { simulator->attach(device); });
    ASSERT_EQ(ends.names, QStringList{OVLExportFinishedNotification});
    EXPECT_EQ(e->phoneName(), "Alice");
    EXPECT_EQ(e->description(), "Alice");

    const QStringList files = filesOnPhone(device);
    ASSERT_EQ(files.size(), 2);
    QStringList names;
    const QVariantMap list = storedList(device);
    // The phone's file names are generated, so each file is looked up in the stored list and
    // checked through its display name: the key must match that name, and the size must match that
    // source.
    for (const QString &file : files) {
        EXPECT_TRUE(QRegularExpression("^[A-Z]{4}\\.m4r$").match(file).hasMatch()) << file.toStdString();
        const QVariantMap stored = list.value(file).toMap();
        names << stored.value(KBDYRingtoneName).toString();
        EXPECT_EQ(stored.value(KBDYFileKey),
                  OVLiPhoneRingtoneExporter::ringtoneEntry({}, names.last() + ".m4r").value(KBDYFileKey));
        EXPECT_EQ(QFileInfo(local(device, kFolder + "/" + file)).size(),
                  QFileInfo(names.last() == "Song" ? song : bell).size());
    }
    // The loop followed the generated file names, whose order says nothing about the songs. The
    // cache below keeps the order in which the paths were given, so it is compared unsorted.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Bell", "Song"}));

    const QVariantMap db = cache();
    EXPECT_EQ(db.value("phones").toMap().value("Alice").toList(), (QVariantList{"Song", "Bell"}));
    EXPECT_EQ(db.value("ringtones").toMap().value("Song").toInt(), 1);
    EXPECT_EQ(db.value("ringtones").toMap().value("Bell").toInt(), 1);

    // The sync's steps in order: lock, renames, transfers (each file started and done), the
    // removals, and the lock given back.
    const std::vector<int> modes = e->recordedModes();
    // Only neighbouring repeats are merged: 5, 5, 5, 5 becomes one 5, while modes 0 and 1 still
    // show up each time the sync returns to them.
    std::vector<int> collapsed;
    for (int m : modes)
        if (collapsed.empty() || collapsed.back() != m)
            collapsed.push_back(m);
    EXPECT_EQ(collapsed, (std::vector<int>{0, 1, 0, 4, 5, 3, 1, 0})) << ::testing::PrintToString(modes);
    // Two files with two reports each, counted in the unmerged list.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 5), 4);
    EXPECT_FALSE(e->nanAtMode5);
    EXPECT_EQ(e->bytesSent(), 8000u);
    EXPECT_TRUE(std::isnan(e->progress())) << "the last mode is forgotten as the transfer ends";
    EXPECT_FALSE(device->isConnected());

    // Sent again to the same phone, a ringtone is not counted twice.
    auto again = makeExporter({song});
    // The phone is still attached from the first run, so nothing has to be attached again.
    ASSERT_EQ(run(again).names, QStringList{OVLExportFinishedNotification});
    EXPECT_EQ(cache().value("ringtones").toMap().value("Song").toInt(), 1);
    EXPECT_EQ(filesOnPhone(device).size(), 2);
}

TEST_F(PhoneExportTest, CancelAtTheFirstTransferLeavesThePhoneAsItWasAndALaterExportCompletes)
{
    writeCache({{"Alice", QVariantList{}}}, {});
    simulator->attach(device);
    auto e = makeExporter({song, bell});
    // The abort comes from inside the sync, at the first report of a file transfer. The lambda
    // captures the shared pointer by reference, so the exporter does not keep itself alive through
    // its own hook.
    e->onReport = [&](int32_t mode, int32_t) {
        if (mode == 5)
            e->abort();
    };
    const Ends ends = run(e);
    EXPECT_EQ(ends.names, QStringList{OVLExportAbortedNotification});
    const std::vector<int> modes = e->recordedModes();
    // A full run of two files gives four such reports; a single one shows that the sync stopped
    // right there.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), 5), 1);
    // The phone had no list before the export, so a cancelled sync must not leave one behind.
    EXPECT_FALSE(QFileInfo::exists(local(device, kListPath)));
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(device->activeSessions(), 0);
    EXPECT_TRUE(cache().value("phones").toMap().value("Alice").toList().isEmpty());

    // The next export syncs in full, and only what it was given.
    auto later = makeExporter({bell});
    ASSERT_EQ(run(later).names, QStringList{OVLExportFinishedNotification});
    const QVariantMap list = storedList(device);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().toMap().value(KBDYRingtoneName).toString(), "Bell");
    // One file in all means that nothing of the cancelled transfer stayed in the folder beside the
    // new ringtone.
    EXPECT_EQ(filesOnPhone(device).size(), 1);
}

TEST_F(PhoneExportTest, AbortBeforeAnyPhoneEndsTheExportAndALaterPhoneGetsNothing)
{
    auto e = makeExporter({song});
    const Ends ends = run(e, [&] { e->abort(); });
    EXPECT_EQ(ends.names, QStringList{OVLExportAbortedNotification});
    // The phone arrives after the export has ended. Handling the events gives an exporter that was
    // still listening the chance to start a transfer, which the next check would show.
    simulator->attach(device);
    plat::test::processPendingEvents();
    EXPECT_TRUE(filesOnPhone(device).isEmpty());
}

TEST_F(PhoneExportTest, FailuresFailTheExportWithTheirErrorDeleteNothingAndPostNoFinished)
{
    struct Case {
        const char *what;
        // Runs after SetUp and before the exporter is made, so it can change the phone, the
        // simulated calls or the framework hooks.
        std::function<void()> arrange;
        int64_t code; // in OVLExportErrorDomain; -1: the phone framework's error, kept as its text
    };
    // Long file names are in a position firmware 1.0.2 rejects: the sync renames them first.
    const auto oldFirmwareWithLongNames = [this] {
        QVariantMap stored;
        // Each file is put both in the folder and in the stored list, so the sync sees four
        // ringtones that the phone already knows.
        for (int i = 0; i < 4; ++i) {
            const QString file = QStringLiteral("Long name %1.m4r").arg(i);
            QFile f(local(device, kFolder + "/" + file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("tone");
            stored.insert(file, QVariantMap{{KBDYRingtoneName, QStringLiteral("Old %1").arg(i)},
                                            {KBDYFileKey, QStringLiteral("G%1").arg(i)},
                                            {QStringLiteral("Total Time"), 30000}});
        }
        ASSERT_TRUE(plat::writePropertyListFile(local(device, kListPath), QVariantMap{{KBDYRingtoneKeyName, stored}},
                                                plat::PlistFormat::XML));
        device->setValue({}, QStringLiteral("ProductVersion"), QStringLiteral("1.0.2"));
        // The rename that the sync needs before anything else is made to fail, so the export ends
        // before the list is touched.
        device->failCall("renamePath", kAMDUndefinedError);
    };
    const Case cases[] = {
        {"a rename", oldFirmwareWithLongNames, kOVLExportErrorUnknown},
        {"the list write", [this] { device->failCall("fileWrite", kAMDUndefinedError, 2); }, kOVLExportErrorUnknown},
        {"a lock held elsewhere", [this] { device->holdLockElsewhere(kSyncLock); }, kOVLExportErrorUnknown},
        // The manager opens the phone once as it arrives; the export's open is the next.
        {"a phone that does not open", [this] { device->failCall("connect", kAMDNotConnectedError, 1, 100); },
         kOVLExportErrorNoDevice},
        {"the framework missing", [] { OVLiPhoneRingtoneExporter::setFrameworkHooks({[] { return 0; }, {}, {}}); },
         kOVLExportErrorUnknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own phone, simulator and cache. The test framework has already run
        // SetUp once and will run TearDown after the last case, so calling them in this order
        // keeps the pairs balanced.
        TearDown();
        SetUp();
        writeCache({{"Alice", QVariantList{"Old"}}}, {{"Old", 1}});
        // This file is in the ringtone folder but in no stored list, and a failed export must
        // still leave it there.
        const QString oldFile = local(device, kFolder + "/OLDA.m4r");
        QFile old(oldFile);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old tone");
        old.close();
        c.arrange();
        // The snapshots are taken after arrange, which may itself have added files and a list to
        // the phone.
        const QByteArray dbBefore = plat::dataFromPropertyList(cache(), plat::PlistFormat::XML);
        const QByteArray listBefore = readFile(local(device, kListPath));
        const QStringList filesBefore = filesOnPhone(device);
        auto e = makeExporter({song, bell});
        const Ends ends = run(e, [&] { simulator->attach(device); });
        ASSERT_EQ(ends.names, QStringList{OVLExportFailedNotification});
        EXPECT_EQ(ends.error.domain(), OVLExportErrorDomain);
        EXPECT_EQ(ends.error.code(), c.code);
        EXPECT_TRUE(QFileInfo::exists(oldFile));
        // Only the files from before must survive; a new file sent before the failure would not
        // fail this check.
        for (const QString &file : filesBefore)
            EXPECT_TRUE(filesOnPhone(device).contains(file)) << file.toStdString();
        EXPECT_EQ(readFile(local(device, kListPath)), listBefore);
        EXPECT_EQ(plat::dataFromPropertyList(cache(), plat::PlistFormat::XML), dbBefore);
        device->clearFailures();
        device->holdLockElsewhere(kSyncLock, false);
    }
}

TEST_F(PhoneExportTest, ThePhoneRemovedMidSyncFailsTheExportWithNoDevice)
{
    writeCache({{"Alice", QVariantList{}}}, {});
    simulator->attach(device);
    auto e = makeExporter({song, bell});
    std::atomic<bool> detached{false};
    e->onReport = [&](int32_t mode, int32_t) {
        // The exchange makes the removal happen once, although mode 5 is reported repeatedly.
        if (mode == 5 && !detached.exchange(true)) {
            simulator->detach(device);
            // The removal reaches the main thread while the sync is still under way.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Holds the sync inside its report until the main thread has ended the export because
            // of the removal. That fixes the order of events, so the error is the missing device
            // and not that of a later transfer call. The time limit keeps a broken run from
            // hanging.
            while (!e->hasEnded() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const Ends ends = run(e);
    ASSERT_EQ(ends.names, QStringList{OVLExportFailedNotification});
    EXPECT_EQ(ends.error.code(), kOVLExportErrorNoDevice);
    EXPECT_TRUE(cache().value("phones").toMap().value("Alice").toList().isEmpty());
    // Emptying the list keeps TearDown from detaching and releasing this phone a second time.
    devices.clear(); // detached already; the test still holds its reference
    AMDeviceRelease(device);
}

TEST_F(PhoneExportTest, ADeviceThatIsNoPhoneAndASecondPhoneAreIgnored)
{
    KBDYSimulatedDevice *second = makeDevice(base + QStringLiteral("/second"), QStringLiteral("Bob"));
    auto e = makeExporter({song});
    std::atomic<int> transfers{0};
    e->onReport = [&](int32_t mode, int32_t status) {
        // Each file gives two reports in mode 5; picking one status counts every file once.
        if (mode == 5 && status == 1)
            ++transfers;
    };
    const Ends ends = run(e, [&] {
        e->phoneConnected(nullptr);
        plat::test::processPendingEvents();
        EXPECT_FALSE(e->hasEnded()) << "a device that is not a phone neither ends nor starts the export";
        // Both phones arrive before the event loop runs again, so the export has a second one at
        // hand while it deals with the first.
        simulator->attach(device);
        simulator->attach(second);
    });
    EXPECT_EQ(ends.names, QStringList{OVLExportFinishedNotification});
    EXPECT_EQ(transfers.load(), 1);
    // The files on both phones are added up, so the check holds whichever phone received the
    // ringtone.
    EXPECT_EQ(filesOnPhone(device).size() + filesOnPhone(second).size(), 1);
}

} // namespace
