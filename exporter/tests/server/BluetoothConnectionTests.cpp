// The Bluetooth connection against BlueZ played by python-dbusmock's bluez5 template on the
// private system bus, and obexd played by the file-transfer template of this folder on the
// session bus (each device a folder of the test's own).
#include "ExporterTestSupport.h"
#include "OVLBluetoothConnection.h"
#include "OVLIdleConnectionPool.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Both devices are known to the same adapter, but SetUp gives the service UUID below to the phone
// alone. That difference is what lets a connection to the phone succeed and one to the headset
// fail.
const QString kPhone = QStringLiteral("AA:BB:CC:DD:EE:FF");
const QString kHeadset = QStringLiteral("11:22:33:44:55:66");
const QString kFTP = QStringLiteral("00001106-0000-1000-8000-00805f9b34fb");

// Returns what the tool printed, without the surrounding white space. The exit status is not
// passed on, so a caller that cares has to look at the text, which is a tuple such as "(0,)".
QByteArray gdbus(const QString &bus, const QStringList &args)
{
    QByteArray out;
    plat::test::runTool(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), bus} + args, &out);
    return out.trimmed();
}

// Calls a method of the played BlueZ on the system bus. The arguments are in gdbus's text form for
// values.
QByteArray bluez(const QString &path, const QString &method, const QStringList &args)
{
    return gdbus(QStringLiteral("--system"), QStringList{QStringLiteral("--dest"), QStringLiteral("org.bluez"), QStringLiteral("--object-path"), path,
                                                         QStringLiteral("--method"), method} + args);
}

// Calls a method without arguments on the mock interface of the played obexd, on the session bus.
QByteArray obexMock(const QString &method)
{
    return gdbus(QStringLiteral("--session"), {QStringLiteral("--dest"), QStringLiteral("org.bluez.obex"), QStringLiteral("--object-path"),
                                               QStringLiteral("/org/bluez/obex"), QStringLiteral("--method"),
                                               QStringLiteral("org.freedesktop.DBus.Mock.") + method});
}

// Does nothing for a process that was never started or has already ended, so it can be called at
// any point. Waiting matters: the bus name is free again only once the old process is gone, and a
// new mock needs that name.
void stop(QProcess &p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
}

class Bluetooth : public ::testing::Test {
protected:
    // Starts the played BlueZ, fills it with one adapter and two devices, and only then starts the
    // played obexd, whose root folder needs a folder for each device.
    void SetUp() override
    {
        // Without this variable, clients would go to the machine's own system bus.
        ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"));
        mBlueZ.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                                                          QStringLiteral("bluez5")});
        // Blocks until the name is owned, for up to 60 seconds. The calls below would fail if they
        // were sent before that.
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--system"), QStringLiteral("--timeout"),
                                                                   QStringLiteral("60"), QStringLiteral("org.bluez")}));
        bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddAdapter"), {QStringLiteral("hci0"), QStringLiteral("desk")});
        for (const QString &address : {kPhone, kHeadset})
            bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddDevice"), {QStringLiteral("hci0"), address, QStringLiteral("Device")});
        // The alias stands in double quotes because it contains an apostrophe; the UUID can use
        // single ones. The first test expects this alias back as the connection's name.
        bluez(devicePath(kPhone), QStringLiteral("org.freedesktop.DBus.Mock.UpdateProperties"),
              {QStringLiteral("org.bluez.Device1"), QStringLiteral("{'UUIDs': <['%1']>, 'Alias': <\"Ann's phone\">}").arg(kFTP)});
        QDir(mDevices.path()).mkpath(kPhone);
        QDir(mDevices.path()).mkpath(kHeadset);
        startObex(false);
    }
    void TearDown() override
    {
        stop(mObex);
        stop(mBlueZ);
    }
    // Can be called again in the middle of a test to exchange the running mock for one whose
    // transfers stall. The new one starts without sessions.
    void startObex(bool stall)
    {
        stop(mObex);
        const QString params = QStringLiteral("{\"root\": \"%1\", \"chunk\": 32768, \"stall\": %2}").arg(mDevices.path(), stall ? QStringLiteral("true") : QStringLiteral("false"));
        mObex.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("--template"),
                                                         QStringLiteral(QV_OBEXD_MOCK), QStringLiteral("-p"), params});
        // Serves as the readiness check: while the service is not up the call prints no count, and
        // the first real answer of a new mock begins with "(0".
        ASSERT_TRUE(plat::test::runUntil([] { return obexMock(QStringLiteral("SessionCount")).startsWith("(0"); }, std::chrono::milliseconds(60000)));
    }
    // Builds the object path BlueZ uses for a device, so AA:BB:CC:DD:EE:FF becomes
    // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. The address is copied first, as replace() changes the
    // string in place.
    static QString devicePath(const QString &address)
    {
        return QStringLiteral("/org/bluez/hci0/dev_") + QString(address).replace(QLatin1Char(':'), QLatin1Char('_'));
    }
    // The path must begin with a slash of its own, as the remote paths in the tests do.
    QString onDevice(const QString &path) const { return mDevices.path() + QLatin1Char('/') + kPhone + path; }
    // Takes the number out of the printed tuple: "(2,)" loses its first character, and the part
    // before the comma gives 2. Text that holds no number gives 0.
    static int sessionsOfMock() { return QString::fromUtf8(obexMock(QStringLiteral("SessionCount"))).mid(1).section(QLatin1Char(','), 0, 0).toInt(); }
    // Fills the file with random data, four bytes at a time, so the size has to be a multiple of
    // four. A second call in the same test writes over the first file.
    QString localFile(qint64 size)
    {
        const QString path = mLocal.filePath(QStringLiteral("local name.bin"));
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        exporter_test::writeFile(path, data);
        return path;
    }
    // Comparing digests keeps a failed check from printing a whole file.
    static QByteArray hash(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }

    // The fixture deletes the folders after TearDown has stopped the processes that use them.
    QProcess mBlueZ, mObex;
    QTemporaryDir mDevices, mLocal;
};

// Adds up the counts it is given; the upload test expects the sum to be the file's size, so each
// call must report only the newly sent bytes.
class Recorder : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return false; }
    uint64_t sent = 0;
};

// Gives 0 when the error has no underlying entry.
int64_t underlying(const OVLExportError &e) { return e.userInfo().value(kOVLUnderlyingErrorKey).toLongLong(); }

TEST_F(Bluetooth, ListsCreatesDeletesAndPutsUnderTheRemoteName)
{
    OVLBluetoothConnection c(kPhone);
    EXPECT_EQ(c.name(), QStringLiteral("Ann's phone"));
    ASSERT_TRUE(c.connect()) << qPrintable(c.lastError().localizedDescription());
    ASSERT_TRUE(c.makeDirectoryAtPath(QStringLiteral("/Music")));
    EXPECT_TRUE(QFileInfo(onDevice(QStringLiteral("/Music"))).isDir());

    // This is 1048576 bytes, which the mock's chunk size of 32768 divides into 32 steps: enough
    // for the watcher to see progress more than once.
    const qint64 size = qint64(1) << 20;
    const QString source = localFile(size);
    Recorder recorder;
    c.setDelegate(&recorder);
    std::atomic<bool> done{false};
    std::vector<uint64_t> seen;
    // uploadFile() blocks this thread, so a second one reads the progress. Only the watcher
    // touches seen until it is joined, so the list needs no lock.
    std::thread watcher([&] {
        while (!done.load()) {
            const uint64_t n = c.bytesTransferred();
            // Zero means that nothing has been sent yet, and a repeated value is no progress, so
            // neither is recorded.
            if (n > 0 && (seen.empty() || seen.back() != n))
                seen.push_back(n);
            std::this_thread::yield();
        }
    });
    // The result is checked only after the join. A failed ASSERT returns from the test, and
    // destroying a thread that can still be joined ends the whole program.
    const bool ok = c.uploadFile(source, QStringLiteral("/Music/take 1.mp3"));
    done.store(true);
    watcher.join();
    ASSERT_TRUE(ok) << qPrintable(c.lastError().localizedDescription());
    EXPECT_GE(seen.size(), 3u) << "progress moves during the transfer";
    EXPECT_EQ(recorder.sent, uint64_t(size));
    // The count goes back to zero when the upload is over, which is why it had to be watched from
    // a thread while it ran.
    EXPECT_EQ(c.bytesTransferred(), 0u);
    EXPECT_EQ(hash(onDevice(QStringLiteral("/Music/take 1.mp3"))), hash(source));

    // With the cache off, the listings below have to come from the device.
    c.setUseDirectoryCache(false);
    auto listing = c.contentsOfDirectory(QStringLiteral("/Music"));
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1);
    EXPECT_EQ(listing->first()->name(), QStringLiteral("take 1.mp3"));
    EXPECT_FALSE(listing->first()->isDirectory());
    auto root = c.contentsOfDirectory(QStringLiteral("/"));
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1);
    EXPECT_TRUE(root->first()->isDirectory());

    // A folder that does not exist gives no listing at all, which is different from an empty one.
    EXPECT_FALSE(c.contentsOfDirectory(QStringLiteral("/Missing")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUnknown);
    ASSERT_TRUE(c.deleteItemAtPath(QStringLiteral("/Music/take 1.mp3")));
    EXPECT_FALSE(QFileInfo::exists(onDevice(QStringLiteral("/Music/take 1.mp3"))));
    EXPECT_TRUE(c.disconnect());
}

// Counts the sessions on both sides, in the mock and in the connection class, so that a session
// which is forgotten here but left open there would show.
TEST_F(Bluetooth, ConnectionsToOneDeviceShareOneSession)
{
    // The second address is in lower case: the same device must be recognised whatever the case,
    // or it would get a session of its own.
    OVLBluetoothConnection first(kPhone), second(kPhone.toLower());
    EXPECT_TRUE(first.isEqual(second));
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(sessionsOfMock(), 1);
    EXPECT_EQ(OVLBluetoothConnection::sessionCount(), 1);
    EXPECT_TRUE(first.disconnect());
    EXPECT_EQ(sessionsOfMock(), 1) << "the other connection still uses it";
    // Proves that the shared session still works after the first connection has left it, not just
    // that it is still counted.
    ASSERT_TRUE(second.makeDirectoryAtPath(QStringLiteral("/still open")));
    EXPECT_TRUE(second.disconnect());
    EXPECT_EQ(sessionsOfMock(), 0);
    EXPECT_EQ(OVLBluetoothConnection::sessionCount(), 0);
    // After the last one, a new connection opens a fresh session.
    OVLBluetoothConnection third(kPhone);
    ASSERT_TRUE(third.connect());
    EXPECT_EQ(sessionsOfMock(), 1);
}

TEST_F(Bluetooth, MissingDeviceOrServiceFails)
{
    // The error is there as soon as the connection is made, before connect() is called.
    OVLBluetoothConnection absent(QStringLiteral("00:00:00:00:00:01"));
    EXPECT_EQ(absent.lastError().code(), kOVLExportErrorNoDevice);
    EXPECT_FALSE(absent.connect());

    OVLBluetoothConnection headset(kHeadset);
    // The device exists but does not offer the service. The attempt has to end before a session is
    // opened, as the count of 0 below confirms, and no status from the Bluetooth side is reported.
    EXPECT_FALSE(headset.connect());
    EXPECT_EQ(headset.lastError().code(), kOVLExportErrorUnknown);
    EXPECT_EQ(underlying(headset.lastError()), 0);
    EXPECT_EQ(sessionsOfMock(), 0);
}

TEST_F(Bluetooth, AStalledTransferIsCancelledAndLeavesNothing)
{
    startObex(true);
    // The timeouts belong to the class, not to one connection, so they stay in force for later
    // tests. The test makes them short to avoid a long wait and sets long ones again at its end.
    OVLBluetoothProxy::setTimeouts(5000, 1000);
    OVLBluetoothConnection c(kPhone);
    ASSERT_TRUE(c.connect());
    EXPECT_FALSE(c.uploadFile(localFile(qint64(1) << 20), QStringLiteral("/stalled.mp3")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorTimedOut);
    // The file that was begun on the device must be removed along with the cancelled transfer.
    EXPECT_FALSE(QFileInfo::exists(onDevice(QStringLiteral("/stalled.mp3"))));
    OVLBluetoothProxy::setTimeouts(25000, 30000);
}

TEST_F(Bluetooth, AbortCancelsTheTransfer)
{
    OVLBluetoothConnection c(kPhone);
    ASSERT_TRUE(c.connect());
    // Lets the stopper leave its loop when the upload ends before 100000 bytes are through;
    // otherwise the join would wait forever.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load() && c.bytesTransferred() < 100000)
            std::this_thread::yield();
        c.abort();
    });
    // The file has 8388608 bytes, so at the 100000 where the stopper calls abort() most of it is
    // still to come.
    EXPECT_FALSE(c.uploadFile(localFile(qint64(8) << 20), QStringLiteral("/big.mp3")));
    done.store(true);
    stopper.join();
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUserAborted);
    EXPECT_FALSE(QFileInfo::exists(onDevice(QStringLiteral("/big.mp3"))));
}

TEST_F(Bluetooth, AvailabilityFollowsPowered)
{
    // The adapter is changed while the mock runs, so the second answer must follow its present
    // state and not a remembered one. Nothing has to be put back, as the next test starts a new
    // BlueZ.
    EXPECT_TRUE(OVLBluetoothConnection::bluetoothAvailable());
    bluez(QStringLiteral("/org/bluez/hci0"), QStringLiteral("org.freedesktop.DBus.Mock.UpdateProperties"),
          {QStringLiteral("org.bluez.Adapter1"), QStringLiteral("{'Powered': <false>}")});
    EXPECT_FALSE(OVLBluetoothConnection::bluetoothAvailable());
}

// An obexd that answers with values of the wrong types: errors, no crash and no hang.
TEST_F(Bluetooth, RepliesOfWrongTypesAreErrors)
{
    // Replaces the template's obexd with a bare object that has only the methods added below.
    stop(mObex);
    mObex.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                                                     QStringLiteral("org.bluez.obex"), QStringLiteral("/org/bluez/obex"), QStringLiteral("org.bluez.obex.Client1")});
    // This mock has no SessionCount to ask, so the wait is for its bus name.
    ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--session"), QStringLiteral("--timeout"),
                                                               QStringLiteral("60"), QStringLiteral("org.bluez.obex")}));
    // Declares CreateSession with a number as its result and lets it answer 7, where a client
    // expects an object path.
    gdbus(QStringLiteral("--session"), {QStringLiteral("--dest"), QStringLiteral("org.bluez.obex"), QStringLiteral("--object-path"), QStringLiteral("/org/bluez/obex"),
                                        QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Mock.AddMethod"), QStringLiteral("org.bluez.obex.Client1"),
                                        QStringLiteral("CreateSession"), QStringLiteral("sa{sv}"), QStringLiteral("i"), QStringLiteral("ret = 7")});
    OVLBluetoothConnection c(kPhone);
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUnknown);
    // A session object whose listing is a string.
    gdbus(QStringLiteral("--session"), {QStringLiteral("--dest"), QStringLiteral("org.bluez.obex"), QStringLiteral("--object-path"), QStringLiteral("/org/bluez/obex"),
                                        QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Mock.AddMethod"), QStringLiteral("org.bluez.obex.Client1"),
                                        QStringLiteral("CreateSession"), QStringLiteral("sa{sv}"), QStringLiteral("o"),
                                        QStringLiteral("self.AddObject('/s1', 'org.bluez.obex.FileTransfer1', {}, [('ChangeFolder', 's', '', ''), "
                                                       "('ListFolder', '', 's', 'ret = \"x\"')]); ret = '/s1'")});
    OVLBluetoothConnection d(kPhone);
    // This time the reply is a proper object path, so connecting works and the wrong type turns up
    // only in the listing.
    ASSERT_TRUE(d.connect()) << qPrintable(d.lastError().localizedDescription());
    EXPECT_FALSE(d.contentsOfDirectory(QStringLiteral("/")));
    EXPECT_EQ(d.lastError().code(), kOVLExportErrorUnknown);
}

TEST_F(Bluetooth, TheInquiryReportsDevicesAsTheyAppear)
{
    QStringList found;
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    // The proxy is shared and outlives the test, while the callback writes into a local list. It
    // has to be cleared before the test ends.
    proxy->setDelegate([&found](const QString &address, const QString &) { found << address; });
    proxy->startDeviceInquiry();
    // The discovery has started once the adapter says so.
    ASSERT_TRUE(plat::test::runUntil([] {
        return bluez(QStringLiteral("/org/bluez/hci0"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                     {QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discovering")}).contains("true");
    }));
    // The device is added only after discovery is on, so it can reach the callback only as a newly
    // found one.
    bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddDevice"), {QStringLiteral("hci0"), QStringLiteral("22:33:44:55:66:77"), QStringLiteral("New")});
    // Asks whether the address is among those found, since the inquiry may report the devices from
    // SetUp too.
    EXPECT_TRUE(plat::test::runUntil([&] { return found.contains(QStringLiteral("22:33:44:55:66:77")); }));
    proxy->stopDeviceInquiry();
    proxy->setDelegate({});
}

// What the program's quit does: kept connections close their sessions, then the thread ends;
// requests made after it fail at once.
TEST_F(Bluetooth, QuitClosesKeptSessionsAndEndsTheThread)
{
    EXPECT_TRUE(OVLBluetoothConnection::bluetoothAvailable());
    plat::test::processPendingEvents();
    auto kept = std::make_shared<OVLBluetoothConnection>(kPhone);
    ASSERT_TRUE(kept->connect());
    ASSERT_TRUE(OVLIdleConnectionPool::defaultPool().addConnection(kept));
    // Leaves the pool as the only owner, so that the session is kept open by the pool and by
    // nothing in this test.
    kept.reset();
    EXPECT_EQ(sessionsOfMock(), 1);
    // Sends the signal by hand and without ending the program. The direct call returns after the
    // directly connected slots have run, so the results can be checked at once.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    // The thread has ended for good here. A new test that needs the proxy has to stand above this
    // one.
    EXPECT_FALSE(OVLBluetoothProxy::threadRunning());
    EXPECT_EQ(sessionsOfMock(), 0);
    EXPECT_EQ(OVLIdleConnectionPool::defaultPool().count(), 0);
}

// Needs neither bus nor fixture, as both functions only translate values.
TEST(BluetoothStatus, StatusesMapToExportCodes)
{
    // Several statuses may share one export code, as the first three rows do. The last two rows, 0
    // and -1, show what happens to a status without a meaning of its own: it becomes the unknown
    // error.
    const std::pair<int32_t, int> table[] = {
        {4, kOVLExportErrorNoDevice}, {16, kOVLExportErrorNoDevice}, {kOVLBluetoothNoDevice, kOVLExportErrorNoDevice},
        {5, kOVLExportErrorLoginRefused}, {-21881, kOVLExportErrorTimedOut}, {-21855, kOVLExportErrorTimedOut},
        {-21880, kOVLExportErrorDisconnected}, {-21875, kOVLExportErrorDeviceBusy}, {-21857, kOVLExportErrorUserAborted},
        {0, kOVLExportErrorUnknown}, {-1, kOVLExportErrorUnknown}};
    for (const auto &[status, code] : table)
        EXPECT_EQ(OVLBluetoothConnection::exportCodeForStatus(status), code) << status;
    // The step before the table above: an error name becomes a status, which then becomes an
    // export code. "NotAuthorized" gives 5, which the first table turns into a refused login;
    // "InProgress" gives -21875, a busy device.
    const std::pair<const char *, int32_t> names[] = {
        {"org.bluez.Error.NotAuthorized", 5}, {"org.bluez.obex.Error.InProgress", -21875},
        {"org.bluez.Error.AuthenticationCanceled", -21857}, {"org.bluez.Error.NotConnected", -21880},
        {"org.bluez.Error.DoesNotExist", 4}, {"org.bluez.obex.Error.Failed", -21850}};
    for (const auto &[name, status] : names)
        EXPECT_EQ(OVLBluetoothProxy::statusForError(QDBusError(QDBusMessage::createError(QString::fromLatin1(name), QStringLiteral("x")))), status) << name;
}

} // namespace
