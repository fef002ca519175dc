// Phone records on the simulated phone: nested opens, failures at each step, the sync lock,
// whole-file operations, the phone's information and firmware numbers.
#include "PhoneFixture.h"

#include <QRandomGenerator>

namespace {

// The lock file that the fixture's SetUp creates. It also serves below as a file known to exist.
const char *kLock = "/com.apple.itunes.lock_sync";

} // namespace

TEST_F(PhoneFixture, PhoneHeldOpenStaysConnectedAcrossFileOperationsAndDisconnectsAtLastClose)
{
    makePhone();
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    EXPECT_TRUE(device->isConnected());
    // openCount counts nested opens and fileServiceCount the users of the file service. A
    // successful open leaves both at 1.
    EXPECT_EQ(phone->openCount, 1);
    EXPECT_EQ(phone->fileServiceCount, 1);

    ASSERT_EQ(KBDYPhoneWriteDataToFileAtPath(phone, "/iTunes_Control/Ringtones/AAAA.m4r", "abc", 3), 1);
    uint32_t size = 0;
    ASSERT_EQ(KBDYPhoneSizeOfFileAtPath(phone, "/iTunes_Control/Ringtones/AAAA.m4r", &size), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(device->isConnected());
    // Both counts are back at 1 after a write and a size query, so each operation gave back
    // whatever it took.
    EXPECT_EQ(phone->openCount, 1);
    EXPECT_EQ(phone->fileServiceCount, 1);
    // The operations share the connection of the open phone and leave no second one behind.
    EXPECT_EQ(device->openFileConnections(), 1);

    // The second open takes openCount to 2. The first close brings it back to 1, and only the
    // second one disconnects the device.
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    KBDYPhoneClose(phone);
    EXPECT_TRUE(device->isConnected());
    KBDYPhoneClose(phone);
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(phone->openCount, 0);
    EXPECT_EQ(phone->fileServiceCount, 0);
    EXPECT_EQ(device->openFileConnections(), 0);
    EXPECT_EQ(device->liveServices(), 0);
    // A file operation on a closed phone opens and closes it itself.
    ASSERT_EQ(KBDYPhoneSizeOfFileAtPath(phone, "/iTunes_Control/Ringtones/AAAA.m4r", &size), 1);
    EXPECT_FALSE(device->isConnected());
}

// Lets each step of opening fail in turn and checks that the steps done before it are undone. A
// failure in startSession, for example, comes after a successful connect, so the device has to be
// disconnected again.
TEST_F(PhoneFixture, FailureAtEachStepOfOpeningLeavesNothingOpen)
{
    struct Case {
        const char *call;
        int32_t status;
        // Differs from status only for isPaired. That call answers yes or no, so there is no
        // device code to report and the error carries 0, though file and line are still set.
        int32_t expectedCode;
    } cases[] = {
        {"connect", kAMDNotConnectedError, kAMDNotConnectedError},
        {"isPaired", 1, 0},
        {"validatePairing", kAMDInvalidPairRecordError, kAMDInvalidPairRecordError},
        {"startSession", kAMDSessionInactiveError, kAMDSessionInactiveError},
        {"startService", kAMDServiceUnavailableError, kAMDServiceUnavailableError},
        {"openFileConnection", kAMDServiceUnavailableError, kAMDServiceUnavailableError},
    };
    makePhone();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Hits one call only, so the open at the end of this round works without disarming
        // anything.
        device->failCall(QString::fromLatin1(c.call), c.status);
        EXPECT_EQ(KBDYPhoneOpen(phone), 0);
        EXPECT_EQ(KBDYErrorGetCode(), c.expectedCode);
        EXPECT_STREQ(KBDYErrorGetFile(), "KBDYPhoneInternal");
        EXPECT_GT(KBDYErrorGetLine(), 0);
        EXPECT_EQ(phone->openCount, 0);
        EXPECT_EQ(phone->fileServiceCount, 0);
        EXPECT_FALSE(device->isConnected());
        // The record's counts alone could look right while something leaked, so the simulator's
        // own tallies of sessions, services and connections are checked too.
        EXPECT_EQ(device->activeSessions(), 0);
        EXPECT_EQ(device->liveServices(), 0);
        EXPECT_EQ(device->openFileConnections(), 0);
        // The next open works: nothing was left half done.
        ASSERT_EQ(KBDYPhoneOpen(phone), 1);
        KBDYPhoneClose(phone);
    }
}

// Runs each file operation with its own device call failing, on a phone that stays open
// throughout. The failure must not change the counts, leave a file open or disconnect the device.
TEST_F(PhoneFixture, FailingFileOperationsKeepTheCountsOfAHeldPhone)
{
    struct Case {
        const char *call;
        // Answers 1 or 0 like the phone functions; the directory listing, which returns an
        // optional, is mapped to the same two values.
        std::function<int(KBDYPhoneRef)> operation;
    } cases[] = {
        {"fileOpen", [](KBDYPhoneRef p) { return KBDYPhoneWriteDataToFileAtPath(p, "/a", "x", 1); }},
        {"fileWrite", [](KBDYPhoneRef p) { return KBDYPhoneWriteDataToFileAtPath(p, "/a", "x", 1); }},
        {"fileRead",
         [](KBDYPhoneRef p) {
             // The lock file exists, so opening it works and the armed failure strikes the read
             // itself.
             char buffer[4];
             uint32_t length = 4;
             return KBDYPhoneReadFileAtPath(p, kLock, buffer, &length);
         }},
        {"fileInfo", [](KBDYPhoneRef p) { uint32_t s; return KBDYPhoneSizeOfFileAtPath(p, "/a", &s); }},
        {"readDirectory", [](KBDYPhoneRef p) { return KBDYPhoneListDirectoryAtPath(p, "/") ? 1 : 0; }},
        {"createDirectory", [](KBDYPhoneRef p) { return KBDYPhoneCreateDirectoryAtPath(p, "/d"); }},
        {"removePath", [](KBDYPhoneRef p) { return KBDYPhoneRemoveObjectAtPath(p, kLock); }},
        {"renamePath", [](KBDYPhoneRef p) { return KBDYPhoneRenameObjectAtPath(p, kLock, "/b"); }},
    };
    makePhone();
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared in every round, so the code checked below cannot come from the round before.
        KBDYErrorClear();
        device->failCall(QString::fromLatin1(c.call), kAFCIOError);
        EXPECT_EQ(c.operation(phone), 0);
        EXPECT_EQ(KBDYErrorGetCode(), kAFCIOError);
        EXPECT_EQ(phone->openCount, 1);
        EXPECT_EQ(phone->fileServiceCount, 1);
        // Matters most for fileWrite and fileRead, which fail when the file is already open: the
        // error path has to close it.
        EXPECT_EQ(device->openFiles(), 0);
        EXPECT_TRUE(device->isConnected());
    }
    KBDYPhoneClose(phone);
    EXPECT_FALSE(device->isConnected());
}

TEST_F(PhoneFixture, EachPublicOperationReportsItsOwnFailure)
{
    makePhone();
    device->failCall(QStringLiteral("connect"), kAMDNotConnectedError);
    ASSERT_EQ(KBDYPhoneOpen(phone), 0);
    ASSERT_EQ(KBDYErrorGetCode(), kAMDNotConnectedError);
    uint32_t size = 0;
    // The error of the failed open is deliberately not cleared here: the size query has to replace
    // it with its own.
    ASSERT_EQ(KBDYPhoneSizeOfFileAtPath(phone, "/missing", &size), 0);
    EXPECT_EQ(KBDYErrorGetCode(), kAFCObjectNotFoundError);

    // Within one operation the first failure stays.
    KBDYErrorClear();
    KBDYErrorSet(10, "KBDYPhoneInternal", 5);
    KBDYErrorSet(20, "KBDYPhoneManagerInternal", 6);
    EXPECT_EQ(KBDYErrorGetLine(), 10);
    EXPECT_STREQ(KBDYErrorGetFile(), "KBDYPhoneInternal");
    EXPECT_EQ(KBDYErrorGetCode(), 5);
    EXPECT_EQ(KBDYError(), 1);
    plat::Error e = KBDYErrorObject();
    EXPECT_EQ(e.domain, QStringLiteral("com.kobrant.dynel"));
    EXPECT_EQ(e.code, 5);
    EXPECT_EQ(e.userInfo.value(QStringLiteral("file")).toString(), QStringLiteral("KBDYPhoneInternal"));
    EXPECT_EQ(e.userInfo.value(QStringLiteral("line")).toInt(), 10);
    KBDYErrorClear();
    EXPECT_EQ(KBDYError(), 0);
    // Without an error the file is a null pointer, not an empty string, so callers have to check
    // before using it as text.
    EXPECT_EQ(KBDYErrorGetFile(), nullptr);
}

TEST_F(PhoneFixture, SyncLockIsTakenWhenFreeAndGivenBack)
{
    makePhone();
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    ASSERT_EQ(KBDYPhoneBeginSync(phone), 1);
    // The repeated call answers 1 but posts nothing and does not lock again, as the list of
    // notifications and the count of one fileLock call show.
    EXPECT_EQ(KBDYPhoneBeginSync(phone), 1) << "a held lock is kept";
    EXPECT_EQ(device->postedNotifications(),
              QStringList({"com.apple.itunes-mobdev.syncWillStart", "com.apple.itunes-mobdev.syncLockRequest"}));
    EXPECT_EQ(device->callCount(QStringLiteral("fileLock")), 1);
    EXPECT_EQ(phone->fileServiceCount, 1);
    // The lock file stays open for as long as the lock is held.
    EXPECT_EQ(device->openFiles(), 1);

    // Anyone else (the media player) now finds the lock taken.
    KBDYPhoneRef other = KBDYPhoneWithDevice(device);
    // Keeps the retries from really waiting a second each.
    KBDYSetSyncRetrySleep([](int) {});
    ASSERT_EQ(KBDYPhoneOpen(other), 1);
    EXPECT_EQ(KBDYPhoneBeginSync(other), 0);
    EXPECT_EQ(KBDYErrorGetCode(), kAFCOpWouldBlockError);

    KBDYErrorClear();
    ASSERT_EQ(KBDYPhoneEndSync(phone), 1);
    EXPECT_EQ(device->postedNotifications().last(), QStringLiteral("com.apple.itunes-mobdev.syncDidFinish"));
    KBDYPhoneClose(other);
    KBDYPhoneRelease(other);
    // Checked after the other record has closed, so a lock file left open by either of them would
    // show.
    EXPECT_EQ(device->openFiles(), 0);
    EXPECT_EQ(phone->notificationProxy, nullptr);
    // A refusal without a device error: the result is 0 and so is the code, and callers cannot
    // tell the reason from the code alone.
    EXPECT_EQ(KBDYPhoneEndSync(phone), 0) << "no lock to give back";
    EXPECT_EQ(KBDYErrorGetCode(), 0);
    KBDYPhoneClose(phone);
    EXPECT_FALSE(device->isConnected());
}

TEST_F(PhoneFixture, SyncLockHeldElsewhereFailsAfterSevenTries)
{
    int sleeps = 0;
    // Replaces the real wait and counts it. Sleeps come only between tries, so 7 tries make 6
    // sleeps; with the default sleep of 1 s a held lock is given up after about 6 seconds.
    KBDYSetSyncRetrySleep([&sleeps](int seconds) {
        EXPECT_EQ(seconds, 1);
        ++sleeps;
    });
    device->holdLockElsewhere(QString::fromLatin1(kLock));
    makePhone();
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    EXPECT_EQ(KBDYPhoneBeginSync(phone), 0);
    EXPECT_EQ(KBDYErrorGetCode(), kAFCOpWouldBlockError);
    EXPECT_EQ(device->callCount(QStringLiteral("fileLock")), 7);
    EXPECT_EQ(sleeps, 6);
    // The phone is told that no sync runs, and nothing is left held.
    EXPECT_EQ(device->postedNotifications(),
              QStringList({"com.apple.itunes-mobdev.syncWillStart", "com.apple.itunes-mobdev.syncLockRequest",
                           "com.apple.itunes-mobdev.syncDidFinish"}));
    EXPECT_EQ(phone->notificationProxy, nullptr);
    EXPECT_EQ(device->openFiles(), 0);
    // The one service left belongs to the open phone; the notification proxy's has been freed.
    EXPECT_EQ(device->liveServices(), 1) << "only the file service of the open phone";
    EXPECT_EQ(phone->fileServiceCount, 1);

    // Once the media player lets go, the lock is taken at the first try.
    device->holdLockElsewhere(QString::fromLatin1(kLock), false);
    // Resets the call counts. Otherwise the check below would see 8 fileLock calls, the 7 failed
    // tries and the new one.
    device->clearLog();
    EXPECT_EQ(KBDYPhoneBeginSync(phone), 1);
    EXPECT_EQ(device->callCount(QStringLiteral("fileLock")), 1);
    EXPECT_EQ(KBDYPhoneEndSync(phone), 1);
    KBDYPhoneClose(phone);
}

// Breaks the taking of the sync lock at one step after another. Whatever the step, the proxy, the
// session and the lock file must be gone afterwards, while the phone itself stays open with its
// file service.
TEST_F(PhoneFixture, SyncLockStepsThatFailGiveEverythingBack)
{
    KBDYSetSyncRetrySleep([](int) {});
    makePhone();
    ASSERT_EQ(KBDYPhoneOpen(phone), 1);
    for (const char *call : {"startSession", "startService", "post", "fileOpen"}) {
        SCOPED_TRACE(call);
        KBDYErrorClear();
        // The same code is used at every step, so the check below shows that it is passed on
        // unchanged.
        device->failCall(QString::fromLatin1(call), kAMDUndefinedError);
        EXPECT_EQ(KBDYPhoneBeginSync(phone), 0);
        EXPECT_EQ(KBDYErrorGetCode(), kAMDUndefinedError);
        EXPECT_EQ(phone->notificationProxy, nullptr);
        EXPECT_EQ(phone->fileServiceCount, 1);
        EXPECT_EQ(device->openFiles(), 0);
        EXPECT_EQ(device->activeSessions(), 0);
        EXPECT_EQ(device->liveServices(), 1);
    }
    // The second notification failing leaves the lock file closed too.
    device->failCall(QStringLiteral("post"), kAMDUndefinedError, 1);
    EXPECT_EQ(KBDYPhoneBeginSync(phone), 0);
    EXPECT_EQ(device->openFiles(), 0);
    KBDYPhoneClose(phone);
    EXPECT_FALSE(device->isConnected());
}

TEST_F(PhoneFixture, WritesCreateReplaceAndSplitLargeFiles)
{
    makePhone();
    // Gives the file some contents, so that the empty write has something to remove.
    writeLocal(QStringLiteral("/empty"), "old contents");
    ASSERT_EQ(KBDYPhoneWriteDataToFileAtPath(phone, "/empty", nullptr, 0), 1);
    EXPECT_TRUE(QFile::exists(local(QStringLiteral("/empty"))));
    EXPECT_EQ(QFileInfo(local(QStringLiteral("/empty"))).size(), 0);
    // Zero bytes cause no write call at all; opening the file for writing is what empties it.
    EXPECT_TRUE(device->writeLengths().empty());

    QByteArray data(5 * 1000 * 1000, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, and their variety makes a lost or
    // misplaced piece show up in the comparison.
    QRandomGenerator generator(7);
    for (char &c : data)
        c = char(generator.bounded(256));
    ASSERT_EQ(KBDYPhoneWriteDataToFileAtPath(phone, "/big", data.constData(), uint64_t(data.size())), 1);
    // One write call carries at most 4194304 bytes, so 5000000 bytes go out as 4194304 and 805696.
    EXPECT_EQ(device->writeLengths(), (std::vector<uint32_t>{4194304u, uint32_t(data.size() - 4194304)}));
    EXPECT_EQ(readLocal(QStringLiteral("/big")), data);

    // Reads go on while the file service hands back short pieces, and stop at the end.
    device->setMaxReadChunk(100000);
    // Ten bytes larger than the file, so it is the end of the file and not a full buffer that
    // stops the reading. length must then come back as the file's size.
    QByteArray back(data.size() + 10, 0);
    uint32_t length = uint32_t(back.size());
    ASSERT_EQ(KBDYPhoneReadFileAtPath(phone, "/big", back.data(), &length), 1);
    EXPECT_EQ(length, uint32_t(data.size()));
    EXPECT_EQ(back.left(data.size()), data);
    // The opposite case: the buffer is full long before the file ends, and reading stops at
    // exactly 10 bytes.
    length = 10;
    ASSERT_EQ(KBDYPhoneReadFileAtPath(phone, "/big", back.data(), &length), 1);
    EXPECT_EQ(length, 10u);
    // length is still 10 here, so a null buffer is refused.
    EXPECT_EQ(KBDYPhoneReadFileAtPath(phone, "/big", nullptr, &length), 0);
    EXPECT_FALSE(device->isConnected());
}

TEST_F(PhoneFixture, DirectoryOperationsStayInsideThePhone)
{
    makePhone();
    ASSERT_EQ(KBDYPhoneCreateDirectoryAtPath(phone, "/iTunes_Control/Ringtones/sub"), 1);
    ASSERT_EQ(KBDYPhoneWriteDataToFileAtPath(phone, "/iTunes_Control/Ringtones/sub/a.m4r", "1", 1), 1);
    ASSERT_EQ(KBDYPhoneRenameObjectAtPath(phone, "/iTunes_Control/Ringtones/sub/a.m4r", "/iTunes_Control/Ringtones/b.m4r"), 1);
    auto names = KBDYPhoneListDirectoryAtPath(phone, "/iTunes_Control/Ringtones");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, QStringList({"b.m4r", "sub"}));
    // The folder is empty by now, because its only file was moved out by the rename.
    ASSERT_EQ(KBDYPhoneRemoveObjectAtPath(phone, "/iTunes_Control/Ringtones/sub"), 1);
    // A folder that does not exist gives no list at all, which callers can tell from an empty one.
    EXPECT_FALSE(KBDYPhoneListDirectoryAtPath(phone, "/nowhere"));
    // The simulated file service refuses paths that leave its folder.
    EXPECT_EQ(KBDYPhoneWriteDataToFileAtPath(phone, "/../outside", "x", 1), 0);
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/../outside")));
}

// Follows the phone's information through three updates: a complete one, one whose session fails
// and one whose device query fails. Each update builds the information anew, so a part that could
// not be read is missing and does not keep its old value.
TEST_F(PhoneFixture, InformationUpdateReadsTheDeviceValues)
{
    device->setValue({}, QStringLiteral("DeviceName"), QStringLiteral("Kim's phone"));
    device->setValue({}, QStringLiteral("ProductVersion"), QStringLiteral("1.1.1"));
    device->setValue(QStringLiteral("com.apple.mobile.iTunes"), QStringLiteral("MinITunesVersion"), QStringLiteral("7.3"));
    // More than 32 bits can hold, so the text has to be read as a 64-bit number.
    device->setFreeBytesText(QStringLiteral("123456789012"));
    makePhone();
    EXPECT_FALSE(KBDYPhoneGetPhoneInformation(phone));
    // No version has been read yet, so the number is the one given for a missing version.
    EXPECT_EQ(KBDYPhoneFirmwareVersion(phone), 1014);
    ASSERT_EQ(KBDYPhoneUpdateInformation(phone), 1);
    auto info = KBDYPhoneGetPhoneInformation(phone);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->value(KBDYPhoneNameKey).toString(), QStringLiteral("Kim's phone"));
    EXPECT_EQ(info->value(KBDYPhoneClassKey).toString(), QStringLiteral("iPhone"));
    EXPECT_EQ(info->value(QStringLiteral("PhoneVersions")).toMap().value(QStringLiteral("ProductVersion")).toString(),
              QStringLiteral("1.1.1"));
    EXPECT_EQ(info->value(QStringLiteral("iTunesVersions")).toMap().value(QStringLiteral("MinITunesVersion")).toString(),
              QStringLiteral("7.3"));
    EXPECT_EQ(info->value(KBDYPhoneFreeSpaceKey).toULongLong(), 123456789012ull);
    EXPECT_EQ(KBDYPhoneFirmwareVersion(phone), 1011);
    EXPECT_TRUE(KBDYPhonePostUpdate(phone));
    // The update opened the phone itself, so it has to close it again.
    EXPECT_FALSE(device->isConnected());

    // A failing session still ends the file service and closes; what could be read is kept.
    device->failCall(QStringLiteral("startSession"), kAMDSessionInactiveError, 1);
    EXPECT_EQ(KBDYPhoneUpdateInformation(phone), 0);
    EXPECT_EQ(KBDYErrorGetCode(), kAMDSessionInactiveError);
    info = KBDYPhoneGetPhoneInformation(phone);
    EXPECT_TRUE(info->contains(KBDYPhoneNameKey));
    // The first update had stored this entry, so its absence shows that old values are not carried
    // over.
    EXPECT_FALSE(info->contains(QStringLiteral("PhoneVersions")));
    // With the version gone the number falls back from 1011 to 1014.
    EXPECT_EQ(KBDYPhoneFirmwareVersion(phone), 1014);
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(device->activeSessions(), 0);

    device->failCall(QStringLiteral("deviceInfo"), kAFCIOError);
    EXPECT_EQ(KBDYPhoneUpdateInformation(phone), 0);
    EXPECT_EQ(KBDYErrorGetCode(), kAFCIOError);
    // Only the free space depends on this query; the failure still makes the whole update answer
    // 0.
    EXPECT_FALSE(KBDYPhoneGetPhoneInformation(phone)->contains(KBDYPhoneFreeSpaceKey));
    EXPECT_FALSE(device->isConnected());
}

TEST(PhoneFirmware, NumbersFromProductVersions)
{
    struct Case {
        QVariant version;
        int32_t number;
        // Whether the number lies in the range from 1002 to 1011, both ends included. 1001 and
        // 1012 are the neighbours just outside it.
        bool postUpdate;
    } cases[] = {
        {QStringLiteral("2.0"), 2000, false},
        {QStringLiteral("1.1.3"), 1013, false},
        {QStringLiteral("1.1.1"), 1011, true},
        {QStringLiteral("1.0.2"), 1002, true},
        {QStringLiteral("1.0.1"), 1001, false},
        {QStringLiteral("1.0"), 1000, false},
        {QStringLiteral("1.1.2"), 1012, false},
        {QStringLiteral("3"), 3000, false},
        {QStringLiteral("1.2.3.4"), 1020, false},
        {QStringLiteral(""), 1000, false},
        {QStringLiteral("x.y"), 0, false},
        {QStringLiteral("99999999999999999999.1"), 10, false},
        {QVariant(), 1014, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version.toString().toStdString());
        const int32_t number = KBDYFirmwareVersionFromProductVersion(c.version);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(number >= 1002 && number <= 1011, c.postUpdate);
    }
}

// The free space arrives as text. Leading digits are used and the rest is ignored, so 12abc gives
// 12. Text without leading digits, a negative number included, gives 0, and a number too large for
// 64 bits stops at 18446744073709551615.
TEST_F(PhoneFixture, FreeSpaceOfAnyText)
{
    struct Case {
        const char *text;
        qulonglong bytes;
    } cases[] = {{"0", 0}, {"42", 42}, {"12abc", 12}, {"", 0}, {"-5", 0}, {"abc", 0},
                 {"18446744073709551615", 18446744073709551615ull}, {"99999999999999999999999", 18446744073709551615ull}};
    makePhone();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        device->setFreeBytesText(QString::fromLatin1(c.text));
        // Odd text is not an error: the update succeeds in every case and stores a number.
        ASSERT_EQ(KBDYPhoneUpdateInformation(phone), 1);
        EXPECT_EQ(KBDYPhoneGetPhoneInformation(phone)->value(KBDYPhoneFreeSpaceKey).toULongLong(), c.bytes);
    }
}
