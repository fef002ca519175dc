// Ringtone syncs on the simulated phone: the reports in order, the files and list they leave,
// cancelling, and failures that must leave the phone and the pending changes as they were.
#include "KBDYPhone.h"
#include "KBDYRingtoneManager.h"
#include "NotificationCenter.h"
#include "PhoneFixture.h"
#include "PropertyList.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Phone-side path, turned into a file of the simulated phone by readLocal, writeLocal and local.
// The tests compare this list byte for byte to show that a stopped sync did not rewrite it.
const QString kListPath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");
// Ends in a slash so that a list key, which is a bare file name, can be appended directly:
// "KEEP.m4r" gives "/iTunes_Control/Ringtones/KEEP.m4r".
const QString kFolder = QStringLiteral("/iTunes_Control/Ringtones/");

// One syncStatus call. The fields start with mode and then status, the reverse of the callback's
// parameters, so keep this order in the push_back that fills it.
struct Report {
    int32_t mode, status;
    uint64_t max, value;
    QString message;
};

// Stores what a sync tells its delegate and lets a test act in the middle of the sync through
// onReport. The mutex is there because an asynchronous sync may report from another thread; tests
// read reports and errors directly only after the sync has ended.
class RecordingDelegate : public KBDYRingtoneSyncDelegate {
public:
    void syncStatus(int32_t status, int32_t mode, uint64_t max, uint64_t value, const QString &message) override
    {
        {
            std::lock_guard lock(mutex);
            reports.push_back({mode, status, max, value, message});
        }
        // Runs after the inner scope has released the mutex. The hook calls back into the manager,
        // and a report arriving on the same thread during that call would deadlock on the
        // non-recursive mutex if it were still held.
        if (onReport)
            onReport(mode, status);
    }
    // A failing sync lands here, as syncCurrentListToPhone itself returns no error in these tests.
    // The expectation on canCancel applies to every error reported to this delegate, so any test
    // using it fails if a choice to cancel is offered.
    bool reportError(const plat::Error &error, bool canCancel) override
    {
        std::lock_guard lock(mutex);
        errors.push_back(error);
        EXPECT_FALSE(canCancel);
        return false;
    }
    // Pairs come out as (mode, status) in order of arrival, which lets a whole sync be compared
    // with one literal list.
    std::vector<std::pair<int32_t, int32_t>> modes() const
    {
        std::lock_guard lock(mutex);
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const Report &r : reports)
            out.emplace_back(r.mode, r.status);
        return out;
    }
    // Read without the lock, so set it before the sync starts and leave it alone until the sync
    // has ended.
    std::function<void(int32_t mode, int32_t status)> onReport;
    mutable std::mutex mutex;
    std::vector<Report> reports;
    std::vector<plat::Error> errors;
};

// Counts completion notices of one manager and waits for them.
class CompletionWatch {
public:
    // Observes the given manager, so create the watch before starting the sync whose notice it
    // must catch.
    explicit CompletionWatch(const KBDYRingtoneManager *manager)
        : mGuard(plat::NotificationCenter::defaultCenter(),
                 plat::NotificationCenter::defaultCenter().addObserver(kKBDYRingtoneSyncCompleteNotification, manager,
                                                                       [this](const plat::Notification &) {
                                                                           std::lock_guard lock(mMutex);
                                                                           ++mCount;
                                                                           mCondition.notify_all();
                                                                       }))
    {
    }
    int count() const
    {
        std::lock_guard lock(mMutex);
        return mCount;
    }
    // Here n is the total since construction, not a number of further notices. The predicate is
    // tested before sleeping, so a notice that came before this call still counts; after 60
    // seconds without enough notices the result is false.
    bool waitFor(int n)
    {
        std::unique_lock lock(mMutex);
        return mCondition.wait_for(lock, std::chrono::seconds(60), [&] { return mCount >= n; });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    int mCount = 0;
    // Declared last, so it is constructed after the mutex, condition and count, and destroyed
    // before them. The observer's callback uses those three through this, so moving the guard up
    // would change that order.
    plat::ObserverGuard mGuard;
};

// Holds the phone, its ringtone manager and a folder of client files for one test. Several tests
// loop over cases and call TearDown and SetUp themselves, so both must work repeatedly within one
// test object.
class RingtoneSyncTest : public PhoneFixture {
protected:
    void SetUp() override
    {
        PhoneFixture::SetUp();
        // Installs an empty function as the wait between retries, so cases in which the phone
        // keeps refusing do not slow the tests down.
        KBDYSetSyncRetrySleep([](int) {});
        // A sibling of root, not a folder in it, so the files clients offer cannot turn up among
        // the phone's files.
        sources = root + QStringLiteral("-sources");
        QDir().mkpath(sources);
    }
    void TearDown() override
    {
        // The manager goes before the phone it came from, and both go before the base fixture
        // takes down what they run on.
        manager.reset();
        kphone.reset();
        PhoneFixture::TearDown();
    }
    // The phone with the given ringtones on it (file name → display name), its list written by
    // the framework's own property-list writer.
    void startPhone(const QMap<QString, QString> &onPhone = {}, const QString &firmware = {})
    {
        // Files, list and firmware are set before the phone object is made, so the manager finds
        // them when it loads. An entry {"KEEP.m4r", "Kept"} becomes a file holding "tone of Kept"
        // and a list entry with name "Kept" and file key "G-Kept". Having three keys also keeps
        // the entry from looking like a companion to namesIn.
        QVariantMap stored;
        for (auto it = onPhone.begin(); it != onPhone.end(); ++it) {
            writeLocal(kFolder + it.key(), "tone of " + it.value().toUtf8());
            stored.insert(it.key(), QVariantMap{{KBDYRingtoneName, it.value()},
                                                {KBDYFileKey, "G-" + it.value()},
                                                {QStringLiteral("Total Time"), 30000}});
        }
        // With no ringtones given nothing is written, which leaves in place a list that a test
        // wrote before calling startPhone.
        if (!onPhone.isEmpty())
            writeLocal(kListPath, plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, stored}},
                                                             plat::PlistFormat::XML));
        if (!firmware.isEmpty())
            device->setValue({}, QStringLiteral("ProductVersion"), firmware);
        kphone = KBDYPhone::_phoneWithPhoneRef(makePhone());
        if (!firmware.isEmpty()) {
            // updateInformation hands back an error that tests as true. An ASSERT in a helper
            // leaves only the helper, so the calling test would go on after a failure here.
            ASSERT_FALSE(kphone->updateInformation());
        }
        manager = kphone->ringtoneManager();
        ASSERT_TRUE(manager);
    }
    // Writes a source file and returns the entry a client would offer for it, with the size taken
    // from the bytes. A second call with the same name truncates and rewrites the same source, so
    // earlier entries of that name then point at the new bytes.
    QVariantMap clientEntry(const QString &name, const QByteArray &bytes = "AAC ringtone bytes")
    {
        const QString path = sources + u'/' + name + QStringLiteral(".m4r");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        return {{KBDYRingtoneName, name}, {KBDYLocalPath, path},     {KBDYFileKey, "G-" + name},
                {KBDYFileSize, bytes.size()}, {kKBDYNeedsSyncKey, true}, {kKBDYFileTypeKey, "m4r"}};
    }
    QVariantMap storedRingtones() const
    {
        // Where the list holds no map under the ringtone key, toMap gives an empty map, so a
        // broken list looks the same here as one without ringtones. Tests that need the difference
        // compare the raw bytes.
        return plat::propertyListFromData(readLocal(kListPath)).toMap().value(KBDYRingtoneKeyName).toMap();
    }
    // The display names of a list's ringtones (companions left out), sorted.
    static QStringList namesIn(const QVariantMap &stored)
    {
        // A companion is recognised by its shape: an m4r entry with exactly two keys. Entries for
        // ringtones synced from an m4r have three and so are kept. Equal names are not merged, so
        // two ringtones called "Ring" appear twice.
        QStringList names;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (!(it.value().toMap().size() == 2 && it.key().endsWith("m4r")))
                names << it.value().toMap().value(KBDYRingtoneName).toString();
        names.sort();
        return names;
    }
    // Sorted by name, as are the keys of a QVariantMap. Comparing the result with stored.keys()
    // therefore checks both ways at once: no listed file is missing and no unlisted file is left.
    QStringList filesOnPhone() const
    {
        return QDir(local(kFolder)).entryList(QDir::Files, QDir::Name);
    }
    void expectPhoneLeftAlone()
    {
        // Holds after success, cancel and failure alike: connection closed, open count back to
        // zero, lock released. An early exit in the sync that skips one of these steps shows up
        // here.
        EXPECT_FALSE(device->isConnected());
        EXPECT_EQ(kphone->_phoneRef()->openCount, 0);
        EXPECT_EQ(kphone->_phoneRef()->lockFile, 0u) << "the sync lock is given back";
    }

    QString sources;
    // Owns the phone for the test; startPhone takes the manager from it.
    std::shared_ptr<KBDYPhone> kphone;
    std::shared_ptr<KBDYRingtoneManager> manager;
};

} // namespace

TEST_F(RingtoneSyncTest, TwoRingtonesReachThePhoneWithReportsInOrderAndOneCompletion)
{
    startPhone();
    CompletionWatch done(manager.get());
    manager->addRingtone(clientEntry(QStringLiteral("Bells")));
    manager->addRingtone(clientEntry(QStringLiteral("Chimes"), "other bytes"));
    ASSERT_TRUE(manager->ringtonesUpdated());
    RecordingDelegate delegate;
    // Asynchronous mode is not switched on here, so the sync has ended when the call returns and
    // the completion can be counted without waiting.
    ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(delegate.errors.empty());

    // Pairs of (mode, status). A transfer gives (5, 1) at its start and (5, 0) at its end, so two
    // ringtones give four such reports. There is no (3, 1), the report of a removal, because
    // nothing is taken off the phone.
    const std::vector<std::pair<int32_t, int32_t>> expected{
        {0, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {4, 0}, {5, 1}, {5, 0}, {5, 1},
        {5, 0}, {3, 0}, {3, 0}, {1, 1}, {0, 1}, {0, 0}};
    EXPECT_EQ(delegate.modes(), expected);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    QStringList sent;
    for (const Report &r : delegate.reports)
        if (r.mode == 5) {
            progress.emplace_back(r.max, r.value);
            if (r.status == 1)
                sent << r.message;
        }
    // Pairs of (max, value), where value counts finished transfers: the first starts at 0 and ends
    // at 1, the second starts at 1 and ends at 2. That is why {2, 1} appears twice.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 0}, {2, 1}, {2, 1}, {2, 2}}));
    // Sorted first, so the test does not depend on which ringtone is sent first.
    sent.sort();
    EXPECT_EQ(sent, (QStringList{"Bells", "Chimes"}));

    // Four-letter files holding the sources' bytes, listed by name and GUID only.
    const QVariantMap stored = storedRingtones();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(filesOnPhone(), stored.keys());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // The manager picks the file name: four letters from A to R, then the extension.
        // "ABCR.m4r" would match, "ABCS.m4r" would not.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-R]{4}\\.m4r$")).match(it.key()).hasMatch()) << it.key().toStdString();
        const QVariantMap entry = it.value().toMap();
        // Of the six keys clientEntry sets, three reach the phone; size, type and the needs-sync
        // flag must be dropped. keys() returns them sorted, so the expected constants have to
        // stand in sorted order too.
        EXPECT_EQ(entry.keys(), (QStringList{KBDYFileKey, KBDYLocalPath, KBDYRingtoneName}));
        const QByteArray expectedBytes = entry.value(KBDYRingtoneName) == "Bells" ? "AAC ringtone bytes" : "other bytes";
        EXPECT_EQ(readLocal(kFolder + it.key()), expectedBytes);
    }
    EXPECT_FALSE(manager->ringtonesUpdated());
    EXPECT_EQ(manager->currentRingtonesManagedByNameOnly(), (QStringList{"Bells", "Chimes"}));
    EXPECT_TRUE(manager->generateChangeLists().value("added").toMap().isEmpty());
    expectPhoneLeftAlone();

    // Nothing left to do: the completion comes at once and the phone is not touched.
    const int connects = device->callCount(QStringLiteral("connect"));
    ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
    // The watch counts from its construction, so 2 means one further notice: an empty sync still
    // completes.
    EXPECT_EQ(done.count(), 2);
    EXPECT_EQ(device->callCount(QStringLiteral("connect")), connects);
}

TEST_F(RingtoneSyncTest, RemovalsReplacementAndStrayFilesAfterASync)
{
    startPhone({{"OLDA.m4r", "Old"}, {"KEEP.m4r", "Kept"}, {"SAME.m4r", "Same"}});
    // This file is in the folder but not in the list. The sync has to delete it, which the
    // comparison of files with list keys below confirms.
    writeLocal(kFolder + "STRY.m4r", "left by an interrupted sync");
    manager->removeRingtone(*manager->ringtoneForName(QStringLiteral("Old")));
    // A new ringtone under the name of one on the phone replaces it in the same sync.
    manager->addRingtone(clientEntry(QStringLiteral("Same"), "new bytes"));
    // The test removed only "Old". SAME.m4r is here because adding another "Same" marks the
    // phone's copy for removal.
    EXPECT_EQ(manager->generateChangeLists().value("removed").toMap().keys(), (QStringList{"OLDA.m4r", "SAME.m4r"}));
    // Bytes added minus bytes removed, so the result can be negative: "new bytes" is 9, the two
    // removed files are 11 and 12, and 9 - 23 = -14. The stray file does not enter the sum.
    EXPECT_EQ(manager->sizeOfChanges(manager->generateChangeLists()),
              int64_t(9) - int64_t(QByteArray("tone of Old").size() + QByteArray("tone of Same").size()));
    RecordingDelegate delegate;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
    ASSERT_TRUE(delegate.errors.empty());

    const QVariantMap stored = storedRingtones();
    EXPECT_EQ(filesOnPhone(), stored.keys());
    EXPECT_EQ(namesIn(stored), (QStringList{"Kept", "Same"}));
    EXPECT_EQ(readLocal(kFolder + "KEEP.m4r"), "tone of Kept");
    // Looked up by display name, because the replacement gets a file name chosen during the sync.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.value().toMap().value(KBDYRingtoneName) == "Same") {
            EXPECT_EQ(readLocal(kFolder + it.key()), "new bytes");
        }
    // Here value counts removals already done, so it runs 0, 1 while max stays 2. The stray file's
    // deletion is not part of that count.
    int removedReports = 0;
    for (const Report &r : delegate.reports)
        if (r.mode == 3 && r.status == 1) {
            EXPECT_EQ(r.max, 2u);
            EXPECT_EQ(r.value, uint64_t(removedReports++));
        }
    EXPECT_EQ(removedReports, 2);
}

TEST_F(RingtoneSyncTest, CancelAtTheFirstTransferKeepsTheListAndALaterSyncCompletes)
{
    startPhone({{"KEEP.m4r", "Kept"}});
    const QByteArray listBefore = readLocal(kListPath);
    manager->addRingtone(clientEntry(QStringLiteral("Bells")));
    // In this mode the delegate answers reports with continueSync or cancelSync, and the end is
    // learned from the completion notice instead of from the call's return.
    manager->setAsyncMode(true);
    RecordingDelegate delegate;
    delegate.onReport = [this](int32_t mode, int32_t status) {
        if (mode == 5 && status == 1)
            manager->cancelSync();
        else
            manager->continueSync();
    };
    {
        // Created before the sync starts, so a completion that arrives quickly is not missed. The
        // block ends this watch before the second sync.
        CompletionWatch done(manager.get());
        ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
        ASSERT_TRUE(done.waitFor(1));
    }
    // Byte equality shows that the list was not rewritten at all, not merely that it still names
    // "Kept".
    EXPECT_EQ(readLocal(kListPath), listBefore);
    expectPhoneLeftAlone();
    // A cancel ends with a completion notice but is not reported as an error.
    EXPECT_TRUE(delegate.errors.empty());
    // What was asked for is still to do.
    EXPECT_TRUE(manager->ringtonesUpdated());
    EXPECT_TRUE(manager->generateChangeLists().value("added").toMap().contains("Bells"));

    // The cancel belonged to that sync only.
    RecordingDelegate second;
    second.onReport = [this](int32_t, int32_t) { manager->continueSync(); };
    CompletionWatch done(manager.get());
    ASSERT_FALSE(manager->syncCurrentListToPhone(&second));
    ASSERT_TRUE(done.waitFor(1));
    // "Kept" plus "Bells". A cancel still in force from the first sync would leave one entry here.
    EXPECT_EQ(storedRingtones().size(), 2);
    EXPECT_EQ(filesOnPhone().size(), 2);
    EXPECT_FALSE(manager->ringtonesUpdated());
    expectPhoneLeftAlone();
}

TEST_F(RingtoneSyncTest, FailuresStopTheSyncWithTheirErrorDeleteNothingAndKeepThePendingChanges)
{
    // One way to make a sync fail. arrange runs after the phone has started and before the entry
    // is added, so it can arm the device or alter the entry itself.
    struct Case {
        const char *what;
        std::function<void(QVariantMap &entry)> arrange;
        int64_t code; // 0: any
    };
    // The lambdas capture this and look up device when they run, so they act on the state set up
    // for their own round. In the first case the 1 lets one write pass, the transfer of "Bells",
    // and the next write, the list, fails.
    const Case cases[] = {
        {"the list write", [this](QVariantMap &) { device->failCall("fileWrite", kAMDUndefinedError, 1); }, 0},
        {"a lock held elsewhere", [this](QVariantMap &) { device->holdLockElsewhere(QString::fromLatin1("/com.apple.itunes.lock_sync")); }, 0},
        {"a phone that does not open", [this](QVariantMap &) { device->failCall("connect", kAMDNotConnectedError); }, 328},
        {"a source that cannot be read", [](QVariantMap &entry) { entry.insert(KBDYLocalPath, "/nonexistent/tone.m4r"); }, ENOENT},
        {"a source that is a FIFO", [this](QVariantMap &entry) {
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here. The source's kind therefore has to be checked without a blocking open, or
             // this round would hang.
             const QString fifo = sources + "/fifo.m4r";
             ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             entry.insert(KBDYLocalPath, fifo); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp for this test, so a round first takes that down and
        // builds a fresh phone. The framework's final TearDown then matches the last SetUp, so
        // don't swap the two calls.
        TearDown();
        SetUp();
        startPhone({{"OLDA.m4r", "Old"}, {"KEEP.m4r", "Kept"}});
        const QByteArray listBefore = readLocal(kListPath);
        const QStringList filesBefore = filesOnPhone();
        manager->removeRingtone(*manager->ringtoneForName(QStringLiteral("Old")));
        QVariantMap entry = clientEntry(QStringLiteral("Bells"));
        c.arrange(entry);
        manager->addRingtone(entry);
        RecordingDelegate delegate;
        CompletionWatch done(manager.get());
        // False even though the sync fails: the error goes to the delegate, and the completion
        // notice is still posted exactly once.
        ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
        EXPECT_EQ(done.count(), 1);
        ASSERT_EQ(delegate.errors.size(), 1u);
        EXPECT_EQ(delegate.errors[0].domain, KBDYErrorDomain());
        if (c.code) {
            EXPECT_EQ(delegate.errors[0].code, c.code);
        }
        EXPECT_NE(delegate.errors[0].code, 0);
        EXPECT_EQ(readLocal(kListPath), listBefore);
        // Checks that the old files are there, not that nothing was added, since a stopped sync
        // may leave a file it had already sent. OLDA.m4r must be there too, although its removal
        // was pending.
        for (const QString &file : filesBefore)
            EXPECT_TRUE(filesOnPhone().contains(file)) << file.toStdString();
        EXPECT_TRUE(manager->ringtonesUpdated());
        const QVariantMap changes = manager->generateChangeLists();
        EXPECT_TRUE(changes.value("added").toMap().contains("Bells"));
        EXPECT_TRUE(changes.value("removed").toMap().contains("OLDA.m4r"));
        device->clearFailures();
        // A lock held elsewhere is released by its own call with false, separately from the armed
        // failures.
        device->holdLockElsewhere(QString::fromLatin1("/com.apple.itunes.lock_sync"), false);
        expectPhoneLeftAlone();
        // With the cause gone the same changes go through.
        RecordingDelegate retry;
        ASSERT_FALSE(manager->syncCurrentListToPhone(&retry));
        // In these cases the pending entry still points at the bad source, so the retry cannot
        // succeed and the checks below do not apply.
        if (QString::fromLatin1(c.what).startsWith("a source"))
            continue;
        EXPECT_TRUE(retry.errors.empty());
        EXPECT_EQ(manager->currentRingtonesManagedByNameOnly(), (QStringList{"Bells", "Kept"}));
        EXPECT_FALSE(filesOnPhone().contains("OLDA.m4r"));
    }
}

TEST_F(RingtoneSyncTest, AFailedRenameOnOldFirmwareFailsTheSubmitBeforeAnythingIsRemoved)
{
    // Long file names are in a position firmware 1.0.2 rejects, so the submit renames them.
    QMap<QString, QString> onPhone;
    // "Long name 0.m4r" has 15 characters; the names the sync gives have 8. "Old 0" to "Old 3" let
    // the retry match contents to names after the renames.
    for (int i = 0; i < 4; ++i)
        onPhone.insert(QStringLiteral("Long name %1.m4r").arg(i), QStringLiteral("Old %1").arg(i));
    startPhone(onPhone, QStringLiteral("1.0.2"));
    const QByteArray listBefore = readLocal(kListPath);
    const QStringList filesBefore = filesOnPhone();
    ASSERT_EQ(manager->currentRingtonesManaged().size(), 4);
    manager->addRingtone(clientEntry(QStringLiteral("Bells")));
    // The first write of the sync is the copy of a file under its new name.
    device->failCall("fileWrite", kAMDUndefinedError);
    RecordingDelegate delegate;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
    ASSERT_EQ(delegate.errors.size(), 1u);
    // Equality, not just presence: the copy that failed must leave no partial file under its new
    // name.
    EXPECT_EQ(filesOnPhone(), filesBefore);
    EXPECT_EQ(readLocal(kListPath), listBefore);
    expectPhoneLeftAlone();

    // Without the failure every file takes its short name and keeps its bytes.
    RecordingDelegate retry;
    // The armed failure applied to a single call and was used up by the first sync, so nothing has
    // to be cleared before this one.
    ASSERT_FALSE(manager->syncCurrentListToPhone(&retry));
    ASSERT_TRUE(retry.errors.empty());
    const QVariantMap stored = storedRingtones();
    EXPECT_EQ(filesOnPhone(), stored.keys());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // Four letters and ".m4r" make 8 characters. The limit applies to "Bells" as well as to
        // the renamed files.
        EXPECT_LT(it.key().size(), 9) << it.key().toStdString();
        const QString name = it.value().toMap().value(KBDYRingtoneName).toString();
        if (name.startsWith("Old")) {
            EXPECT_EQ(readLocal(kFolder + it.key()), "tone of " + name.toUtf8());
        }
    }
}

TEST_F(RingtoneSyncTest, ListChangesFromClientsAndFromThePhone)
{
    // Firmware before 1.1.3 takes the mp3 as it is.
    startPhone({{"KEEP.m4r", "Kept"}, {"MINE.m4r", "Mine"}, {"GONE.mp3", "Gone"}}, QStringLiteral("1.1.1"));
    int notices = 0;
    // The callback captures notices by reference, so the guard is declared after it and goes out
    // of scope first.
    plat::ObserverGuard guard(plat::NotificationCenter::defaultCenter(),
                              plat::NotificationCenter::defaultCenter().addObserver(
                                  kKBDYRingtonesUpdatedNotification, manager.get(),
                                  [&](const plat::Notification &) { ++notices; }));
    EXPECT_FALSE(manager->ringtonesUpdated());
    // The key looked up is the file name without its extension, "MINE" for MINE.m4r, not the
    // "G-Mine" stored in the entry.
    EXPECT_EQ(manager->ringtoneForFileKey(QStringLiteral("MINE"))->value(KBDYRingtoneName), "Mine");
    EXPECT_FALSE(manager->ringtoneForFileKey(QStringLiteral("NONE")));

    // Removing then adding back the same entry leaves nothing to do.
    const QVariantMap mine = *manager->ringtoneForName(QStringLiteral("Mine"));
    manager->removeRingtone(mine);
    EXPECT_TRUE(manager->ringtonesUpdated());
    // Rebuilding drops the pending removal and goes back to what the phone has. Together with the
    // removal it accounts for the two notices checked below.
    manager->rebuildRingtoneListFromOriginal();
    EXPECT_FALSE(manager->ringtonesUpdated());
    EXPECT_EQ(notices, 2);

    // Wanted: a new one and "Mine"; a plain m4r ringtone this system did not send stays, an mp3 goes.
    manager->compareList({{"Mine", mine}, {"New", clientEntry("New")}});
    // "added" is keyed by display name, since a new ringtone has no file on the phone yet, while
    // "removed" and "unchanged" are keyed by file name.
    QVariantMap changes = manager->generateChangeLists();
    EXPECT_EQ(changes.value("added").toMap().keys(), QStringList{"New"});
    EXPECT_EQ(changes.value("removed").toMap().keys(), QStringList{"GONE.mp3"});
    EXPECT_EQ(changes.value("unchanged").toMap().keys(), (QStringList{"KEEP.m4r", "MINE.m4r"}));
    EXPECT_TRUE(manager->ringtonesUpdated());

    // The phone's list as another program left it: "New" arrived, "Kept" went.
    manager->updateRingtoneListFromList(
        {{KBDYRingtoneKeyName, QVariantMap{{"ABCD.m4r", QVariantMap{{KBDYRingtoneName, "New"}}},
                                           {"MINE.m4r", QVariantMap{{KBDYRingtoneName, "Mine"}}},
                                           {"../x.m4r", QVariantMap{{KBDYRingtoneName, "Escape"}}},
                                           {"GONE.mp3", QVariantMap{{KBDYRingtoneName, "Gone"}}}}}});
    // The pending changes are worked out again against the new list. "New" is on the phone as
    // ABCD.m4r and so moves from added to unchanged; the removal of GONE.mp3 stays pending;
    // KEEP.m4r drops out as no longer listed. "../x.m4r" appears nowhere, because its name would
    // lead out of the ringtone folder.
    changes = manager->generateChangeLists();
    EXPECT_TRUE(changes.value("added").toMap().isEmpty());
    EXPECT_EQ(changes.value("removed").toMap().keys(), QStringList{"GONE.mp3"});
    EXPECT_EQ(changes.value("unchanged").toMap().keys(), (QStringList{"ABCD.m4r", "MINE.m4r"}));
    // The incoming entry held just a name; the remote path is built from the folder and the
    // entry's key.
    EXPECT_EQ(changes.value("unchanged").toMap().value("ABCD.m4r").toMap().value(KBDYRemotePath).toString(),
              kFolder + "ABCD.m4r");
    EXPECT_TRUE(manager->ringtonesUpdated());

    manager->removeAllRingtones();
    changes = manager->generateChangeLists();
    EXPECT_TRUE(changes.value("unchanged").toMap().isEmpty());
    // The two unchanged files join the removal that was already pending.
    EXPECT_EQ(changes.value("removed").toMap().keys(), (QStringList{"ABCD.m4r", "GONE.mp3", "MINE.m4r"}));
}

TEST_F(RingtoneSyncTest, NewFirmwareWithOtherFormatsNeedsConversion)
{
    // One mp3 is enough, with no change by a client. On firmware 1.1.1 the test above starts with
    // an mp3 too and finds nothing to do.
    startPhone({{"KEEP.m4r", "Kept"}, {"SONG.mp3", "Song"}}, QStringLiteral("1.1.3"));
    EXPECT_TRUE(manager->needsConversionFor113());
    EXPECT_TRUE(manager->ringtonesUpdated());
}

TEST_F(RingtoneSyncTest, HostileListsFromThePhoneLoadWithoutCrashing)
{
    // The lists go wrong at different depths: bytes that do not parse, an array where the ringtone
    // map belongs, entries that are a number or have an array as their name, and an array at the
    // top level. One is binary, so both formats are read.
    const QByteArray lists[] = {
        "not a property list",
        plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, QVariantList{1, 2}}}, plat::PlistFormat::XML),
        plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, QVariantMap{{"AAAA.m4r", 7}, {"BBBB.m4r", QVariantMap{{KBDYRingtoneName, QVariantList{}}}}}}},
                                   plat::PlistFormat::Binary),
        plat::dataFromPropertyList(QVariantList{QStringLiteral("x")}, plat::PlistFormat::XML),
    };
    for (const QByteArray &list : lists) {
        TearDown();
        SetUp();
        // Written straight to the phone before the phone object is made, since startPhone can
        // produce only well-formed lists.
        writeLocal(kListPath, list);
        kphone = KBDYPhone::_phoneWithPhoneRef(makePhone());
        manager = kphone->ringtoneManager();
        EXPECT_TRUE(manager->currentRingtonesManaged().isEmpty());
        manager->addRingtone(clientEntry(QStringLiteral("Bells")));
        RecordingDelegate delegate;
        // Checks that the call comes back without an error of its own. What the delegate hears may
        // differ between the lists and is not checked.
        EXPECT_FALSE(manager->syncCurrentListToPhone(&delegate));
    }
}

TEST_F(RingtoneSyncTest, AListThatCannotBeReadFailsTheSyncAndDeletesNothing)
{
    // damage gets the bytes of the intact list and runs after the phone has started, so the
    // manager meets the damage at the rebuild that follows.
    struct Case {
        const char *what;
        std::function<void(const QByteArray &whole)> damage;
        bool readableAtSync; // the list could not be read as the manager loaded it, but can now
    };
    // A list of 900 bytes would be cut to 600. The read failure is used up by the rebuild, so the
    // sync's own read succeeds; that is what readableAtSync stands for.
    const Case cases[] = {
        {"a list cut short", [this](const QByteArray &whole) { writeLocal(kListPath, whole.left(whole.size() * 2 / 3)); }, false},
        {"an empty list file", [this](const QByteArray &) { writeLocal(kListPath, {}); }, false},
        {"a list that could not be read as it was loaded", [this](const QByteArray &) { device->failCall("fileRead", kAFCIOError); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startPhone({{"KEEP.m4r", "Kept"}, {"SONG.m4r", "Song"}});
        c.damage(readLocal(kListPath));
        manager->rebuildRingtoneListFromOriginal();
        // The manager now knows of no ringtones although two files are on the phone. A sync
        // relying on this empty list would treat both as strays and delete them.
        EXPECT_TRUE(manager->currentRingtonesManaged().isEmpty());
        // Taken after the damage, so the comparison below is with the damaged list: the sync must
        // not replace it with a fresh one.
        const QByteArray listBefore = readLocal(kListPath);
        const QStringList filesBefore = filesOnPhone();
        manager->addRingtone(clientEntry(QStringLiteral("Bells")));
        RecordingDelegate delegate;
        ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
        expectPhoneLeftAlone();
        if (c.readableAtSync) {
            // The ringtones the manager did not know of stay, listed, beside the new one.
            EXPECT_TRUE(delegate.errors.empty());
            const QVariantMap stored = storedRingtones();
            EXPECT_EQ(filesOnPhone(), stored.keys());
            EXPECT_EQ(namesIn(stored), (QStringList{"Bells", "Kept", "Song"}));
            EXPECT_EQ(readLocal(kFolder + "KEEP.m4r"), "tone of Kept");
            EXPECT_EQ(readLocal(kFolder + "SONG.m4r"), "tone of Song");
            continue;
        }
        ASSERT_EQ(delegate.errors.size(), 1u);
        EXPECT_EQ(delegate.errors[0].code, kKBDYRingtoneListDamaged);
        EXPECT_EQ(filesOnPhone(), filesBefore);
        EXPECT_EQ(readLocal(kListPath), listBefore);
        EXPECT_TRUE(manager->ringtonesUpdated());
        // The helper's path, straight to the submit, fails the same way.
        EXPECT_TRUE(manager->submitChanges(manager->generateChangeLists()));
        EXPECT_EQ(filesOnPhone(), filesBefore);
        EXPECT_EQ(readLocal(kListPath), listBefore);
    }
}

TEST_F(RingtoneSyncTest, TwoRingtonesWithOneNameBothStayUntilOneIsRemoved)
{
    // Files and list are written by hand because startPhone derives one file per name it is given.
    // They must come before startPhone(), which without arguments writes no list of its own.
    writeLocal(kFolder + "ABCD.m4r", "first ring");
    writeLocal(kFolder + "EFGH.m4r", "second ring");
    writeLocal(kFolder + "KEEP.m4r", "tone of Kept");
    writeLocal(kListPath, plat::dataFromPropertyList(
                              QVariantMap{{KBDYRingtoneKeyName,
                                           QVariantMap{{"ABCD.m4r", QVariantMap{{KBDYRingtoneName, "Ring"}, {KBDYFileKey, "G1"}, {"Total Time", 1}}},
                                                       {"EFGH.m4r", QVariantMap{{KBDYRingtoneName, "Ring"}, {KBDYFileKey, "G2"}, {"Total Time", 2}}},
                                                       {"KEEP.m4r", QVariantMap{{KBDYRingtoneName, "Kept"}, {KBDYFileKey, "G3"}, {"Total Time", 3}}}}}},
                              plat::PlistFormat::XML));
    startPhone();
    EXPECT_EQ(manager->currentRingtonesManagedByNameOnly(), (QStringList{"Kept", "Ring", "Ring"}));
    const auto namesStored = [this] { return namesIn(storedRingtones()); };

    manager->addRingtone(clientEntry(QStringLiteral("Bells")));
    RecordingDelegate first;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&first));
    ASSERT_TRUE(first.errors.empty());
    EXPECT_EQ(namesStored(), (QStringList{"Bells", "Kept", "Ring", "Ring"}));
    // Adding an unrelated ringtone must not merge the two "Ring" entries or treat one of their
    // files as a stray.
    EXPECT_EQ(filesOnPhone(), storedRingtones().keys());
    EXPECT_EQ(readLocal(kFolder + "ABCD.m4r"), "first ring");
    EXPECT_EQ(readLocal(kFolder + "EFGH.m4r"), "second ring");

    // Removing one takes off that one only.
    QVariantMap second;
    // Found by its path on the phone, since the name "Ring" fits both entries.
    for (const QVariant &e : manager->currentRingtonesManaged())
        if (e.toMap().value(KBDYRemotePath).toString().endsWith("EFGH.m4r"))
            second = e.toMap();
    ASSERT_FALSE(second.isEmpty());
    manager->removeRingtone(second);
    RecordingDelegate removal;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&removal));
    ASSERT_TRUE(removal.errors.empty());
    EXPECT_EQ(namesStored(), (QStringList{"Bells", "Kept", "Ring"}));
    EXPECT_FALSE(filesOnPhone().contains("EFGH.m4r"));
    EXPECT_EQ(readLocal(kFolder + "ABCD.m4r"), "first ring");

    // A ringtone sent under the name replaces what the phone has under it.
    manager->addRingtone(clientEntry(QStringLiteral("Ring"), "new ring"));
    RecordingDelegate replace;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&replace));
    ASSERT_TRUE(replace.errors.empty());
    EXPECT_EQ(namesStored(), (QStringList{"Bells", "Kept", "Ring"}));
    EXPECT_FALSE(filesOnPhone().contains("ABCD.m4r"));
    EXPECT_EQ(filesOnPhone(), storedRingtones().keys());
}

TEST_F(RingtoneSyncTest, AStopAtAnyPointOnOldFirmwareLosesNoRingtoneNowOrAtTheNextSync)
{
    enum class Action { Cancel, Fail };
    // A place at which to stop a sync. For "the list write" the first (4, 0) report arms fileWrite
    // with skip 2: the two transfers pass and the third write, the list, fails.
    struct Point {
        const char *what;
        std::pair<int32_t, int32_t> report; // (mode, status) of the report that acts
        int occurrence;                     // which of those reports, from 1
        Action action;
        const char *call; // Fail: the next call of this kind after `skip` more fails
        int skip;
    };
    // After the first (0, 0) report the writes are: the four copies under new names, then the
    // two transfers (the mp3's companion is empty and writes nothing), then the list.
    const Point points[] = {
        {"the first copy under a new name", {0, 0}, 1, Action::Fail, "fileWrite", 0},
        {"the third copy under a new name", {0, 0}, 1, Action::Fail, "fileWrite", 2},
        {"reading a file to copy", {0, 0}, 1, Action::Fail, "fileRead", 0},
        {"the first file made after the renames", {4, 0}, 1, Action::Fail, "fileOpen", 0},
        {"the second transfer", {4, 0}, 1, Action::Fail, "fileWrite", 1},
        {"the list write", {4, 0}, 1, Action::Fail, "fileWrite", 2},
        {"the new list taking the old one's place", {4, 0}, 1, Action::Fail, "renamePath", 0},
        {"a cancel during the renames", {0, 0}, 2, Action::Cancel, nullptr, 0},
        {"a cancel after the renames", {4, 0}, 1, Action::Cancel, nullptr, 0},
        {"a cancel at the first transfer", {5, 1}, 1, Action::Cancel, nullptr, 0},
        {"a cancel after the last transfer", {5, 0}, 2, Action::Cancel, nullptr, 0},
    };
    // Every ringtone the phone's list names is there with its own bytes.
    const auto expectListedFilesIntact = [this] {
        // Works from the phone's current list, so it fits both a stopped sync, where the old list
        // still names the old files, and a finished one with new names. Companions are checked for
        // existence alone because they are empty. The list is returned for further checks.
        const QVariantMap stored = storedRingtones();
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QVariantMap entry = it.value().toMap();
            if (entry.size() == 2 && it.key().endsWith("m4r")) {
                EXPECT_TRUE(QFileInfo::exists(local(kFolder + it.key()))) << "companion " << it.key().toStdString();
                continue;
            }
            const QString name = entry.value(KBDYRingtoneName).toString();
            // Expected bytes follow from the display name, which survives a rename: "Old 2" must
            // hold "tone of Old 2" under whatever file name it has.
            const QByteArray expected = name == "Song"                     ? QByteArray("mp3 bytes")
                                        : name == "Bells" || name == "Later" ? QByteArray("AAC ringtone bytes")
                                                                             : "tone of " + name.toUtf8();
            EXPECT_EQ(readLocal(kFolder + it.key()), expected) << it.key().toStdString();
        }
        return stored;
    };
    for (const Point &p : points) {
        SCOPED_TRACE(p.what);
        TearDown();
        SetUp();
        // Long file names are in a position firmware 1.0.2 rejects, so the sync renames them.
        QMap<QString, QString> onPhone{{"KEEP.m4r", "Kept"}};
        for (int i = 0; i < 4; ++i)
            onPhone.insert(QStringLiteral("Long name %1.m4r").arg(i), QStringLiteral("Old %1").arg(i));
        startPhone(onPhone, QStringLiteral("1.0.2"));
        const QByteArray listBefore = readLocal(kListPath);
        const QStringList filesBefore = filesOnPhone();
        const QStringList namesBefore = namesIn(storedRingtones());
        manager->addRingtone(clientEntry(QStringLiteral("Bells")));
        QVariantMap song = clientEntry(QStringLiteral("Song"), "mp3 bytes");
        // Only the type is changed; the source path still ends in ".m4r". With this type "Song" is
        // sent with a companion.
        song.insert(kKBDYFileTypeKey, "mp3");
        manager->addRingtone(song);

        RecordingDelegate delegate;
        int seen = 0;
        delegate.onReport = [&](int32_t mode, int32_t status) {
            // seen goes up only on a matching report, so the action happens once. With occurrence
            // 2, the first match makes seen 1 and returns, the second acts, and a third makes it 3
            // and returns.
            if (std::make_pair(mode, status) != p.report || ++seen != p.occurrence)
                return;
            if (p.action == Action::Cancel)
                manager->cancelSync();
            else
                device->failCall(QString::fromLatin1(p.call), kAFCIOError, p.skip);
        };
        ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
        // Without this, a point that the sync no longer passes would let the round succeed without
        // testing a stop.
        ASSERT_GE(seen, p.occurrence) << "the point is reached";
        EXPECT_EQ(delegate.errors.size(), p.action == Action::Fail ? 1u : 0u);
        EXPECT_TRUE(manager->ringtonesUpdated());
        expectPhoneLeftAlone();
        EXPECT_EQ(readLocal(kListPath), listBefore);
        expectListedFilesIntact();
        // New names are made by copying, so the originals must still be there after a stop. Copies
        // already made may lie beside them.
        for (const QString &file : filesBefore)
            EXPECT_TRUE(filesOnPhone().contains(file)) << file.toStdString();

        // The next sync, from the phone's list as a new start would load it, loses nothing.
        device->clearFailures();
        // Drops the pending "Bells" and "Song", which is why neither is among the names expected
        // below. Failures are cleared first because this call reads the phone.
        manager->rebuildRingtoneListFromOriginal();
        manager->addRingtone(clientEntry(QStringLiteral("Later")));
        RecordingDelegate next;
        ASSERT_FALSE(manager->syncCurrentListToPhone(&next));
        EXPECT_TRUE(next.errors.empty());
        const QVariantMap stored = expectListedFilesIntact();
        // Six names: "Kept", "Old 0" to "Old 3", and "Later".
        QStringList namesAfter = namesBefore + QStringList{"Later"};
        namesAfter.sort();
        EXPECT_EQ(namesIn(stored), namesAfter);
        EXPECT_EQ(filesOnPhone(), stored.keys()) << "no stray left";
        EXPECT_FALSE(KBDYRingtoneManagerIsValidFor111(stored));
    }
}

TEST_F(RingtoneSyncTest, ARingtoneTakingANewNameKeepsEveryByte)
{
    startPhone({{"Long name big.m4r", "Big"}}, QStringLiteral("1.0.2"));
    // 3145745 bytes: 48 reads of 65536 and a last one of 17, so the copy has to handle a short
    // final read. The buffer starts uninitialised, so the loop must fill every byte.
    QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // Varies from byte to byte, so lost or shifted bytes show in the comparison: i = 1 gives 7919
    // >> 5 = 247, i = 2 gives 494, which is 238 in the low eight bits.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 5);
    // Replaces the short file startPhone wrote. The list entry stays valid because it holds no
    // file size.
    writeLocal(kFolder + "Long name big.m4r", big);
    device->setMaxReadChunk(65536);
    manager->addRingtone(clientEntry(QStringLiteral("Bells")));
    RecordingDelegate delegate;
    ASSERT_FALSE(manager->syncCurrentListToPhone(&delegate));
    ASSERT_TRUE(delegate.errors.empty());
    const QVariantMap stored = storedRingtones();
    EXPECT_EQ(filesOnPhone(), stored.keys());
    QString bigFile;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.value().toMap().value(KBDYRingtoneName) == "Big")
            bigFile = it.key();
    // Stops here if "Big" was not found, as an empty name would make the next line read the folder
    // itself.
    ASSERT_EQ(bigFile.size(), 8);
    // A plain comparison, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(readLocal(kFolder + bigFile) == big);
}
