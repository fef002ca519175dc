// The FTP connection against a real vsftpd (LIST listings, no MLSD) with the SSH tests' account:
// login and home, a listing holding a dangling link, folders, byte-exact uploads, recursive
// deletes, a refused login and a stopped upload.
#include "OVLFTPConnection.h"

#include "SSHTestServer.h"
#include "VsftpdTestServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace exporter_test;

// Adds up the byte counts reported by an upload and asks for an abort once the total reaches
// stopAfter. The negative default turns the limit off, and the sign is tested first because a
// negative value cast to uint64_t would become a huge limit.
class Stopper : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return stopAfter >= 0 && sent >= uint64_t(stopAfter); }
    uint64_t sent = 0;
    qint64 stopAfter = -1;
};

QByteArray fileHash(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

class Vsftpd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = new SSHWorld(SSHWorld::Servers::SFTPOnly);
        server = new VsftpdServer;
        // The server needs the world's root and account, so it is started only when the world came
        // up. A failure is stored in skipReason, which SetUp reads before each test, so a machine
        // without a working server skips the tests instead of failing them.
        if (world->skipReason.isEmpty() && !server->start(world->root, world->user))
            world->skipReason = QStringLiteral("vsftpd did not start (see %1/vsftpd.log)").arg(world->root);
    }
    static void TearDownTestSuite()
    {
        // The server was started on the world's root, so it goes first.
        delete server;
        delete world;
    }
    void SetUp() override
    {
        if (!world->skipReason.isEmpty())
            GTEST_SKIP() << world->skipReason.toStdString();
    }
    // The file name is fixed, so a second call in the same test replaces the earlier file.
    // fillRange counts 32-bit words, hence size / 4.
    QString localFile(qint64 size)
    {
        const QString path = mLocal.filePath(QStringLiteral("take.bin"));
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        writeBytes(path, data);
        return path;
    }
    QStringList homeEntries() const
    {
        // Hidden catches leftover dot files, and System is what makes QDir list a dangling link.
        return QDir(world->home).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static SSHWorld *world;
    static VsftpdServer *server;
    QTemporaryDir mLocal;
};

SSHWorld *Vsftpd::world = nullptr;
VsftpdServer *Vsftpd::server = nullptr;

TEST_F(Vsftpd, LoginListingFoldersUploadsAndDeletes)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("nowhere"), world->home + QStringLiteral("/dangling")));
    OVLFTPConnection c(QStringLiteral("127.0.0.1"), server->port, world->user, world->password);
    ASSERT_TRUE(c.connect()) << c.lastError().localizedDescription().toStdString();
    EXPECT_FALSE(c.serverListsWithMLSD());
    const QString home = c.homeDirectory();
    // Canonical paths are compared because either side may reach the folder through a symbolic
    // link.
    EXPECT_EQ(QFileInfo(home).canonicalFilePath(), QFileInfo(world->home).canonicalFilePath());

    ASSERT_TRUE(c.makeDirectoryAtPath(home + QStringLiteral("/takes/")));
    ASSERT_TRUE(c.makeDirectoryAtPath(home + QStringLiteral("/takes/inner")));
    // 5 * 1048576 + 3 = 5242883 bytes, an odd length, so a transfer in even-sized blocks must end
    // with a partial one.
    const QString source = localFile(5 * (1 << 20) + 3);
    ASSERT_TRUE(c.uploadFile(source, home + QStringLiteral("/takes/inner/take 1.bin")));
    EXPECT_EQ(fileHash(world->home + QStringLiteral("/takes/inner/take 1.bin")), fileHash(source));
    EXPECT_EQ(QDir(world->home + QStringLiteral("/takes/inner")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("take 1.bin")});

    // Starts true so the first lookup has to clear it. For the missing file below, false tells
    // "not there" apart from "could not find out".
    bool failed = true;
    EXPECT_TRUE(c.fileExistsAtPath(home + QStringLiteral("/takes/inner/take 1.bin"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(c.fileExistsAtPath(home + QStringLiteral("/takes/none.bin"), &failed));
    EXPECT_FALSE(failed);

    c.setUseDirectoryCache(false);
    const auto listing = c.contentsOfDirectory(home);
    ASSERT_TRUE(listing);
    QMap<QString, bool> seen;
    for (const auto &entry : *listing)
        seen.insert(entry->name(), entry->isDirectory());
    // The map ignores the server's listing order. The link must appear, as a non-directory,
    // although its target does not exist.
    EXPECT_EQ(seen, (QMap<QString, bool>{{QStringLiteral("dangling"), false}, {QStringLiteral("takes"), true}}));

    ASSERT_TRUE(c.deleteItemAtPath(home + QStringLiteral("/takes")));
    EXPECT_FALSE(QFileInfo::exists(world->home + QStringLiteral("/takes")));
    ASSERT_TRUE(c.deleteItemAtPath(home + QStringLiteral("/dangling")));
    // QFileInfo::exists follows links and would report false for a dangling one even while it
    // remained, so the directory entries are checked instead.
    EXPECT_TRUE(homeEntries().isEmpty()) << homeEntries().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(c.disconnect());
    EXPECT_FALSE(c.connected());
}

TEST_F(Vsftpd, RefusedLoginAndStoppedUpload)
{
    OVLFTPConnection refused(QStringLiteral("127.0.0.1"), server->port, world->user, QStringLiteral("guess"));
    EXPECT_FALSE(refused.connect());
    EXPECT_EQ(refused.lastError().code(), kOVLExportErrorLoginRefused);
    EXPECT_FALSE(refused.connected());

    OVLFTPConnection c(QStringLiteral("127.0.0.1"), server->port, world->user, world->password);
    ASSERT_TRUE(c.connect());
    const QString source = localFile(16 << 20);
    Stopper stopper;
    // The limit is 1048576 of 16777216 bytes, so the abort falls well inside the transfer.
    stopper.stopAfter = 1 << 20;
    c.setDelegate(&stopper);
    EXPECT_FALSE(c.uploadFile(source, c.homeDirectory() + QStringLiteral("/take.bin")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUserAborted);
    // An aborted upload must leave nothing in the home folder, neither a partial take.bin nor a
    // hidden temporary file.
    EXPECT_TRUE(homeEntries().isEmpty()) << homeEntries().join(QLatin1Char(' ')).toStdString();
    c.disconnect();
}

} // namespace
