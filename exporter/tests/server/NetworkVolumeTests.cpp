// The network-volume connection and exporters against a private smbd (its own smb.conf, port and
// tdbsam): listing, folders, byte-exact uploads, replacing, deleting, stopping; the refusals a
// user meets (login, share, port, host); a file of the share's gvfs mount never replaces itself;
// and the remote-server exporter reaching SMB by choice and by best available.
#include "ExportRun.h"
#include "OVLIdleConnectionPool.h"
#include "OVLNFSConnection.h"
#include "OVLNFSExporter.h"
#include "OVLServerExporter.h"

#include "ExporterTestSupport.h"
#include "SMBTestServer.h"
#include "SSHTestServer.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using exporter_test::runExport;

using namespace exporter_test;

// Set during static initialisation, before main, so the folders are in place before a test runs;
// SetUp() stops if it is false.
const bool gPrivateFolders = usePrivateXdgFolders();

// Adds up the increments the connection reports and asks for a stop once the sum reaches
// stopAfter; a negative stopAfter never stops. The sum is not reset between uploads, so a test
// that reuses a sender must reckon with the earlier bytes.
class Sender : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return stopAfter >= 0 && sent >= uint64_t(stopAfter); }
    uint64_t sent = 0;
    qint64 stopAfter = -1;
};

// Fills size / 4 whole words; the last size % 4 bytes keep what the buffer held. For 3145745 bytes
// that is 786436 words and one byte over. The tests compare with the file as written, so its
// content need not be known.
QString randomFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    writeFile(path, data);
    return path;
}

QByteArray sha256(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Sorting makes the result independent of the server's order; it is case-sensitive, so "Takes"
// comes before "kept". A null listing gives an empty list, just as an empty folder does.
QStringList names(const std::shared_ptr<OVLDirectoryListing> &listing)
{
    QStringList out;
    if (listing) {
        for (const auto &e : *listing)
            out << e->name() + (e->isDirectory() ? QStringLiteral("/") : QString());
    }
    out.sort();
    return out;
}

// Hidden and system entries are included so that a temporary file left under a dot name would show
// up.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// One server serves the whole suite, while googletest builds a new fixture, and so a new mLocal,
// for each test.
class SMBVolume : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SMBServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        if (!server->skipReason.isEmpty())
            GTEST_SKIP() << server->skipReason.toStdString();
        // The pool outlives a test, so it is emptied before and after each one; otherwise a test
        // could be handed a connection opened by an earlier one.
        OVLIdleConnectionPool::defaultPool().flush();
        // Each case starts with an empty share.
        QDir share(server->shareFolder);
        // This removes the share folder itself too, hence the mkpath() of the same path next.
        share.removeRecursively();
        share.mkpath(QStringLiteral("."));
    }
    void TearDown() override { OVLIdleConnectionPool::defaultPool().flush(); }

    std::unique_ptr<OVLNFSConnection> connection(const QString &password, const QString &share = QStringLiteral("media"))
    {
        return std::make_unique<OVLNFSConnection>(QStringLiteral("127.0.0.1"), share, kOVLNetworkProtocolSMB,
                                                  server->user, password, server->port);
    }

    static SMBServer *server;
    QTemporaryDir mLocal;
};

SMBServer *SMBVolume::server = nullptr;

// Prepares and checks files directly on the server's disk, so that the connection's answers are
// compared with something other than its own view.
TEST_F(SMBVolume, ListsMakesUploadsReplacesAndDeletes)
{
    QDir(server->shareFolder).mkpath(QStringLiteral("kept/inner"));
    writeFile(server->shareFolder + QStringLiteral("/kept/old.txt"), "old");

    auto c = connection(server->password);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    // Fetches the root listing before the new folder is made, so the later listing of "/" would
    // miss that folder if a cached copy were not updated.
    EXPECT_EQ(names(c->contentsOfDirectory(QStringLiteral("/"))), QStringList{QStringLiteral("kept/")});
    EXPECT_EQ(names(c->contentsOfDirectory(QStringLiteral("/kept"))),
              (QStringList{QStringLiteral("inner/"), QStringLiteral("old.txt")}));

    // The space, the accent and the '#' would be damaged if the path went into a URL unescaped;
    // '#' would start a fragment.
    ASSERT_TRUE(c->makeDirectoryAtPath(QStringLiteral("/Takes é #1")));
    EXPECT_TRUE(QFileInfo(server->shareFolder + QStringLiteral("/Takes é #1")).isDir());
    EXPECT_FALSE(c->makeDirectoryAtPath(QStringLiteral("/missing/sub")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);
    // The new folder is in the cached listing of its parent.
    EXPECT_EQ(names(c->contentsOfDirectory(QStringLiteral("/"))),
              (QStringList{QStringLiteral("Takes é #1/"), QStringLiteral("kept/")}));

    const QString source = randomFile(mLocal, QStringLiteral("take.bin"), 3 * (1 << 20) + 17);
    Sender sender;
    c->setDelegate(&sender);
    // "%41" is the URL escape for 'A': if the path were decoded once too often, the file would be
    // named "take A.bin" and the check on disk would fail.
    ASSERT_TRUE(c->uploadFile(source, QStringLiteral("/Takes é #1/take %41.bin")));
    EXPECT_EQ(sender.sent, uint64_t(3 * (1 << 20) + 17));
    EXPECT_EQ(sha256(server->shareFolder + QStringLiteral("/Takes é #1/take %41.bin")), sha256(source));
    // Replacing keeps no second copy and no temporary file.
    const QString other = randomFile(mLocal, QStringLiteral("other.bin"), 4096);
    // The new file is far shorter, 4096 bytes over 3145745, so a tail left from the old one would
    // change the hash.
    ASSERT_TRUE(c->uploadFile(other, QStringLiteral("/Takes é #1/take %41.bin")));
    EXPECT_EQ(sha256(server->shareFolder + QStringLiteral("/Takes é #1/take %41.bin")), sha256(other));
    EXPECT_EQ(filesIn(server->shareFolder + QStringLiteral("/Takes é #1")), QStringList{QStringLiteral("take %41.bin")});

    // Starts as true so that the checks prove the call clears it. A file that is not there is an
    // answer, not a failure, so the flag must stay false in the second call.
    bool failed = true;
    EXPECT_TRUE(c->fileExistsAtPath(QStringLiteral("/kept/old.txt"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(c->fileExistsAtPath(QStringLiteral("/kept/none.txt"), &failed));
    EXPECT_FALSE(failed);

    // 2010-01-01 00:00:00 UTC, 14610 days after the epoch. It is a whole second, so the exact
    // comparison does not depend on how finely the server stores fractions.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1262304000);
    EXPECT_TRUE(c->setAttributes({{kOVLFileModificationDate, when}}, QStringLiteral("/kept/old.txt")));
    EXPECT_EQ(QFileInfo(server->shareFolder + QStringLiteral("/kept/old.txt")).lastModified(), when);

    // The folder still holds inner/ and old.txt, so this covers deleting a folder with its
    // contents. The second delete must report the absence rather than succeed.
    ASSERT_TRUE(c->deleteItemAtPath(QStringLiteral("/kept")));
    EXPECT_FALSE(QFileInfo::exists(server->shareFolder + QStringLiteral("/kept")));
    EXPECT_FALSE(c->deleteItemAtPath(QStringLiteral("/kept")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);
    EXPECT_FALSE(c->canLinkPaths());
    EXPECT_TRUE(c->disconnect());
}

TEST_F(SMBVolume, StoppedOrFailedUploadLeavesNoFile)
{
    auto c = connection(server->password);
    ASSERT_TRUE(c->connect());
    const QString source = randomFile(mLocal, QStringLiteral("take.bin"), 8 << 20);
    Sender sender;
    sender.stopAfter = 2 << 20;
    c->setDelegate(&sender);
    EXPECT_FALSE(c->uploadFile(source, QStringLiteral("/take.bin")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorUserAborted);
    EXPECT_LT(sender.sent, uint64_t(8 << 20));
    EXPECT_EQ(filesIn(server->shareFolder), QStringList{});

    // The sender still asks for a stop here, since sent stays at or above stopAfter; the missing
    // folder must be reported all the same.
    EXPECT_FALSE(c->uploadFile(source, QStringLiteral("/no folder/take.bin")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);
    EXPECT_FALSE(c->uploadFile(mLocal.filePath(QStringLiteral("gone.bin")), QStringLiteral("/take.bin")));
    EXPECT_EQ(filesIn(server->shareFolder), QStringList{});
    // The connection carries on.
    sender.stopAfter = -1;
    // sent still holds the bytes of the stopped upload, so this can succeed only because stopAfter
    // is negative again.
    EXPECT_TRUE(c->uploadFile(source, QStringLiteral("/take.bin")));
    EXPECT_EQ(filesIn(server->shareFolder), QStringList{QStringLiteral("take.bin")});
}

TEST_F(SMBVolume, RefusalsCarryTheirOwnCodes)
{
    const uint16_t closed = [] {
        // A port that was just free and nobody listens on.
        return freePort();
    }();
    struct Case {
        const char *name;
        QString host, share, password;
        uint16_t port; // 0: the server's
        int code;
    } cases[] = {
        {"wrong password", QStringLiteral("127.0.0.1"), QStringLiteral("media"), QStringLiteral("guess"), 0,
         kOVLExportErrorLoginRefused},
        {"missing share", QStringLiteral("127.0.0.1"), QStringLiteral("nothing"), server->password, 0,
         kOVLExportErrorNoShare},
        {"share with a slash", QStringLiteral("127.0.0.1"), QStringLiteral("media/../IPC$"), server->password, 0,
         kOVLExportErrorNoShare},
        {"closed port", QStringLiteral("127.0.0.1"), QStringLiteral("media"), server->password, closed,
         kOVLExportErrorConnectionRefused},
        {"host with a login in it", QStringLiteral("x@127.0.0.1"), QStringLiteral("media"), server->password, 0,
         kOVLExportErrorHostLookup},
        {"unknown host", QStringLiteral("no-such-host.invalid"), QStringLiteral("media"), server->password, 0,
         kOVLExportErrorHostLookup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLNFSConnection volume(c.host, c.share, kOVLNetworkProtocolSMB, server->user, c.password,
                                c.port ? c.port : server->port);
        EXPECT_FALSE(volume.connect());
        EXPECT_EQ(volume.lastError().code(), c.code) << volume.lastError().localizedDescription().toStdString();
        EXPECT_FALSE(volume.contentsOfDirectory(QStringLiteral("/")));
    }
}

// The null share name leaves the choice to connect(), and share() then tells which one was taken.
TEST_F(SMBVolume, WithoutAShareTheServersFirstIsUsed)
{
    auto c = connection(server->password, QString());
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(c->share(), QStringLiteral("media"));
}

TEST_F(SMBVolume, ExporterSendsFilesAndRefusesToReplaceAFileByItself)
{
    const QByteArray take = QByteArray(200000, 'a') + "end";
    writeFile(mLocal.filePath(QStringLiteral("take.wav")), take);
    // The exporter is given no port, so the process-wide default is pointed at the private server;
    // the 0 at the end of the test undoes this.
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, server->port);
    auto e = OVLExporter::make<OVLNFSExporter>();
    e->setProtocolNumber(kOVLNetworkProtocolSMB);
    e->setHost(QStringLiteral("127.0.0.1"));
    e->setShare(QStringLiteral("media"));
    e->setUsername(server->user);
    e->setPassword(server->password);
    e->setPath(QStringLiteral("/"));
    ASSERT_TRUE(e->setLocalFilePaths({mLocal.filePath(QStringLiteral("take.wav"))}));
    auto [end, error] = runExport(e);
    ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    EXPECT_EQ(readBytes(server->shareFolder + QStringLiteral("/take.wav")), take);

    // The share mounted by gvfs: its take.wav is the very file on the server (a hard link, since
    // the export follows symbolic links to what they name).
    QTemporaryDir runtime;
    // gvfs puts its mounts under $XDG_RUNTIME_DIR/gvfs, in folders named after server, share and
    // user. This name agrees with the exporter's own settings, which is what ties the local path
    // to the target on the share.
    const QString mount = runtime.path() + QStringLiteral("/gvfs/smb-share:server=127.0.0.1,share=media,user=") + server->user;
    QDir().mkpath(mount);
    // A hard link needs both folders on one file system; otherwise link() fails and the test ends
    // here.
    ASSERT_EQ(::link(QFile::encodeName(server->shareFolder + QStringLiteral("/take.wav")).constData(),
                     QFile::encodeName(mount + QStringLiteral("/take.wav")).constData()), 0);
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // Host, share, login and path are expected to come along with copy(); only the files are set
    // again.
    auto again = std::static_pointer_cast<OVLNFSExporter>(e->copy());
    ASSERT_TRUE(again->setLocalFilePaths({mount + QStringLiteral("/take.wav")}));
    std::tie(end, error) = runExport(again);
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    EXPECT_EQ(end, OVLExportFailedNotification);
    EXPECT_EQ(error.code(), kOVLExportErrorReplaceWithItself);
    // Had the upload written straight over the target, it would have destroyed its own source, so
    // the bytes must be unchanged.
    EXPECT_EQ(readBytes(server->shareFolder + QStringLiteral("/take.wav")), take);
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, 0);
}

TEST_F(SMBVolume, RemoteServerExporterReachesSMB)
{
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, server->port);
    // SCP, SFTP and FTP knock on a port that was just free.
    const uint16_t closed = freePort();
    // Keeps the ports in the order FTP, SFTP, SCP. The loop at the end restores them by index, so
    // both lists must keep the same order.
    QList<uint16_t> old;
    for (int p : {kOVLServerProtocolFTP, kOVLServerProtocolSFTP, kOVLServerProtocolSCP}) {
        old << OVLServerDefaultPort(p);
        OVLSetServerDefaultPort(p, closed);
    }
    // notices lists the protocols in the order they are announced. Best available (0) goes through
    // SCP, SFTP, AFP, SMB and FTP and ends at the first that connects, so FTP is missing from the
    // first row. Success stores the protocol found; when none connects, the choice stays at best
    // and the error is kOVLExportErrorUnknown, not SMB's refused login.
    struct Case {
        const char *name;
        int chosen;
        QString password;
        QStringList notices;
        int error; // -1: connected
        int protocolAfter;
    } cases[] = {
        {"best available finds SMB", 0, server->password, {"SCP", "SFTP", "AFP", "SMB"}, -1, kOVLServerProtocolSMB},
        {"chosen SMB", 4, server->password, {"SMB"}, -1, kOVLServerProtocolSMB},
        {"chosen SMB refuses the login", 4, QStringLiteral("guess"), {"SMB"}, kOVLExportErrorLoginRefused,
         kOVLServerProtocolSMB},
        {"chosen AFP has no client here", 3, server->password, {"AFP"}, kOVLExportErrorConnectionRefused,
         kOVLServerProtocolAFP},
        {"best available: SMB's refused login among unreachable ones", 0, QStringLiteral("guess"),
         {"SCP", "SFTP", "AFP", "SMB", "FTP"}, kOVLExportErrorUnknown, kOVLServerProtocolBest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first two rows use the same login, so without this the second could be handed the
        // connection of the first.
        OVLIdleConnectionPool::defaultPool().flush();
        auto e = OVLExporter::make<OVLServerExporter>();
        e->setHost(QStringLiteral("127.0.0.1"));
        e->setShare(QStringLiteral("media"));
        e->setUsername(server->user);
        e->setPassword(c.password);
        e->setProtocolNumber(c.chosen);
        QStringList notices;
        auto &center = plat::NotificationCenter::defaultCenter();
        // Watches this exporter only. The lambda refers to notices, which is declared before the
        // guard and so outlives it.
        plat::ObserverGuard guard(center, center.addObserver(OVLConnectingNotification, e.get(), [&](const plat::Notification &n) {
            notices << n.userInfo.value(QStringLiteral("protocol")).toString();
        }));
        OVLExportError error;
        const auto connection = e->_connectionOrError(&error);
        EXPECT_EQ(notices, c.notices);
        if (c.error < 0) {
            ASSERT_TRUE(connection) << error.localizedDescription().toStdString();
            EXPECT_TRUE(std::dynamic_pointer_cast<OVLNFSConnection>(connection));
            EXPECT_TRUE(connection->contentsOfDirectory(QStringLiteral("/")));
        } else {
            EXPECT_FALSE(connection);
            EXPECT_EQ(error.code(), c.error) << error.localizedDescription().toStdString();
        }
        EXPECT_EQ(e->protocolNumber(), c.protocolAfter);
    }
    const int protocols[] = {kOVLServerProtocolFTP, kOVLServerProtocolSFTP, kOVLServerProtocolSCP};
    for (int i = 0; i < 3; ++i)
        OVLSetServerDefaultPort(protocols[i], old[i]);
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, 0);
}

} // namespace
