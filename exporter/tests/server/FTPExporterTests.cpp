// The FTP exporter and the remote-server exporter's protocol choice against a private pyftpdlib
// server, the SSH ports pointed at a port nobody listens on: exports arrive whole, a chosen
// protocol is tried alone and its password goes nowhere else, best available fails as unknown
// (code 17) when none of its tries works, and the protocol it remembered goes first, the others
// after it.
#include "ExportRun.h"
#include "OVLFTPConnection.h"
#include "OVLFTPExporter.h"
#include "OVLIdleConnectionPool.h"
#include "OVLServerExporter.h"

#include "ExporterTestSupport.h"
#include "FTPTestServer.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using exporter_test::runExport;

using namespace exporter_test;

// Runs during static initialisation, so the XDG variables are in place before a test starts. An
// assertion has no test to fail at this point, so the result is kept and SetUp checks it.
const bool gPrivateFolders = usePrivateXdgFolders();

// A missing file and an empty one both give an empty array. logins() depends on this: before the
// first accepted login there may be no log at all, and that has to count as zero.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One server per test, but the default ports, the idle pool and the history belong to the whole
// process. SetUp clears or replaces them and TearDown puts the ports back, so a test must not
// change those ports without saving them first.
class FTPExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        // The history is kept in the settings, which the tests of this process share. An entry
        // from an earlier test would break the checks that it holds exactly one.
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        // An idle connection from an earlier test could be taken instead of a new login, and the
        // login counts would then be off.
        OVLIdleConnectionPool::defaultPool().flush();
        mServer = std::make_unique<FTPServer>(QStringList{QStringLiteral("--logins"), mLocal.filePath(QStringLiteral("logins"))});
        // The port stays 0 when the script ends or stays silent without printing a number, because
        // an empty line converts to 0.
        ASSERT_NE(mServer->port, 0);
        // SCP, SFTP and SMB knock on a port that was just free.
        const uint16_t closed = [] {
            // The port is read before the temporary server is destroyed, and its destructor waits
            // for the process to end, so the port is closed again once the lambda has returned.
            FTPServer gone;
            return gone.port;
        }();
        // TearDown restores by position, so this order has to match its protocols array. AFP is in
        // neither list, as its port is left alone.
        for (int p : {kOVLServerProtocolFTP, kOVLServerProtocolSFTP, kOVLServerProtocolSCP, kOVLServerProtocolSMB})
            mOldPorts.append(OVLServerDefaultPort(p));
        // The defaults have to be set before a test makes its exporter: a new FTP exporter is
        // expected to report this port without being given one.
        OVLSetServerDefaultPort(kOVLServerProtocolFTP, mServer->port);
        OVLSetServerDefaultPort(kOVLServerProtocolSFTP, closed);
        OVLSetServerDefaultPort(kOVLServerProtocolSCP, closed);
        OVLSetServerDefaultPort(kOVLServerProtocolSMB, closed);
    }
    void TearDown() override
    {
        // The server is a member and outlives TearDown, so pooled connections are dropped while it
        // still runs.
        OVLIdleConnectionPool::defaultPool().flush();
        const int protocols[] = {kOVLServerProtocolFTP, kOVLServerProtocolSFTP, kOVLServerProtocolSCP,
                                 kOVLServerProtocolSMB};
        // Counts by the saved ports, not by the array. If SetUp stopped at an assertion before
        // saving them, the list is empty and no port is overwritten.
        for (int i = 0; i < mOldPorts.size(); ++i)
            OVLSetServerDefaultPort(protocols[i], mOldPorts[i]);
    }
    // The server logs one line per accepted login, so "ann\nann\n" counts as 2 and a refused
    // password adds nothing.
    int logins() const { return int(readAll(mLocal.filePath(QStringLiteral("logins"))).count('\n')); }
    QString localFile(const QString &name, const QByteArray &data) const
    {
        const QString path = mLocal.filePath(name);
        writeFile(path, data);
        return path;
    }
    // Fills byte by byte, so a size that is no multiple of four is filled to its end. Random
    // content makes a lost, repeated or swapped block show up when the files are compared.
    static QByteArray randomBytes(int size)
    {
        QByteArray data(size, Qt::Uninitialized);
        for (char &c : data)
            c = char(QRandomGenerator::global()->generate());
        return data;
    }

    QTemporaryDir mLocal;
    std::unique_ptr<FTPServer> mServer;
    QList<uint16_t> mOldPorts;
};

TEST_F(FTPExport, FilesArriveWholeUnderTheirNamesOrTheTargetName)
{
    // 2097155 bytes: the three odd ones leave a short last block whatever even block size the
    // transfer uses, so a dropped tail would be noticed.
    const QByteArray take = randomBytes(2 * 1024 * 1024 + 3), note = "a short note";
    const QString a = localFile(QStringLiteral("take 1.wav"), take), b = localFile(QStringLiteral("note.txt"), note);
    QDir(mServer->root()).mkpath(QStringLiteral("up"));

    auto folder = OVLExporter::make<OVLFTPExporter>();
    EXPECT_EQ(folder->port(), mServer->port);
    folder->setHost(QStringLiteral("127.0.0.1"));
    folder->setUsername(kUser);
    folder->setPassword(kPassword);
    folder->setPath(QStringLiteral("/up"));
    ASSERT_TRUE(folder->setLocalFilePaths({a, b}));
    const auto [end, error] = runExport(folder);
    ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    EXPECT_EQ(readAll(mServer->root() + QStringLiteral("/up/take 1.wav")), take);
    EXPECT_EQ(readAll(mServer->root() + QStringLiteral("/up/note.txt")), note);

    // One file to a file target, over the connection the first export left in the pool.
    auto file = std::static_pointer_cast<OVLFTPExporter>(folder->copy());
    file->setPath(QStringLiteral("/up/renamed.wav"));
    // Makes the last part of the path the file's new name. Without it, "/up/renamed.wav" would
    // stand for a folder to put "take 1.wav" in.
    file->setPathIsDir(false);
    ASSERT_TRUE(file->setLocalFilePaths({a}));
    const auto [fileEnd, fileError] = runExport(file);
    ASSERT_EQ(fileEnd, OVLExportFinishedNotification) << fileError.localizedDescription().toStdString();
    EXPECT_EQ(readAll(mServer->root() + QStringLiteral("/up/renamed.wav")), take);
    // Two exports and one login: the second one reused the pooled connection.
    EXPECT_EQ(logins(), 1);
    // Hidden files are listed too, since partial uploads carry names starting with a dot. QDir
    // sorts by name, hence the order expected here.
    EXPECT_EQ(QDir(mServer->root() + QStringLiteral("/up")).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("note.txt"), QStringLiteral("renamed.wav"), QStringLiteral("take 1.wav")}));
}

TEST_F(FTPExport, ProtocolChoice)
{
    // The notices are the protocols in the order they were announced. In the first row SCP, SFTP
    // and SMB meet the closed port and AFP gives no connection, so FTP comes fifth, logs in once
    // and becomes the exporter's protocol. In the last row the same five are tried, but FTP
    // refuses the password, so the choice stays at best available.
    struct Case {
        const char *name;
        int chosen;
        QString password;
        QStringList notices;
        int error; // -1: connected
        int protocolAfter;
        int logins; // accepted by the FTP server
    } cases[] = {
        {"best available finds FTP", 0, kPassword, {"SCP", "SFTP", "AFP", "SMB", "FTP"}, -1, kOVLServerProtocolFTP, 1},
        {"chosen FTP", 1, kPassword, {"FTP"}, -1, kOVLServerProtocolFTP, 1},
        // The SFTP password never reaches the FTP server, and the error is SFTP's own.
        {"chosen SFTP is down", 2, kPassword, {"SFTP"}, kOVLExportErrorConnectionRefused, kOVLServerProtocolSFTP, 0},
        {"chosen AFP has no client here", 3, kPassword, {"AFP"}, kOVLExportErrorConnectionRefused, kOVLServerProtocolAFP, 0},
        {"chosen FTP refuses the login", 1, QStringLiteral("guess"), {"FTP"}, kOVLExportErrorLoginRefused, kOVLServerProtocolFTP, 0},
        {"best available: a refused login among unreachable ones", 0, QStringLiteral("guess"),
         {"SCP", "SFTP", "AFP", "SMB", "FTP"}, kOVLExportErrorUnknown, kOVLServerProtocolBest, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a row from being served by a connection of the row before, which would hide its
        // login.
        OVLIdleConnectionPool::defaultPool().flush();
        // The server runs on through all rows, so its log is removed to count this row's logins
        // alone.
        QFile::remove(mLocal.filePath(QStringLiteral("logins")));
        auto e = OVLExporter::make<OVLServerExporter>();
        e->setHost(QStringLiteral("127.0.0.1"));
        e->setUsername(kUser);
        e->setPassword(c.password);
        e->setProtocolNumber(c.chosen);
        QStringList notices;
        auto &center = plat::NotificationCenter::defaultCenter();
        // Observes this exporter alone. The guard is declared after the list its lambda writes to,
        // so it is destroyed before that list.
        plat::ObserverGuard guard(center, center.addObserver(OVLConnectingNotification, e.get(), [&](const plat::Notification &n) {
            notices << n.userInfo.value(QStringLiteral("protocol")).toString();
        }));
        OVLExportError error;
        // Asks for the connection directly, without running an export, so no files or path are
        // needed and the error can be checked by itself.
        const auto connection = e->_connectionOrError(&error);
        EXPECT_EQ(notices, c.notices);
        if (c.error < 0) {
            ASSERT_TRUE(connection);
            EXPECT_TRUE(error.isNull());
            EXPECT_TRUE(std::dynamic_pointer_cast<OVLFTPConnection>(connection));
            connection->disconnect();
        } else {
            EXPECT_FALSE(connection);
            EXPECT_EQ(error.code(), c.error) << error.localizedDescription().toStdString();
        }
        EXPECT_EQ(e->protocolNumber(), c.protocolAfter);
        EXPECT_EQ(logins(), c.logins);
    }
}

TEST_F(FTPExport, BestAvailableExportsOverTheProtocolItFound)
{
    const QByteArray take = randomBytes(512 * 1024);
    // No protocol is set: the test relies on a new exporter starting at best available.
    auto e = OVLExporter::make<OVLServerExporter>();
    e->setHost(QStringLiteral("127.0.0.1"));
    e->setUsername(kUser);
    e->setPassword(kPassword);
    e->setPath(QStringLiteral("/"));
    ASSERT_TRUE(e->setLocalFilePaths({localFile(QStringLiteral("take.wav"), take)}));
    const auto [end, error] = runExport(e);
    ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    EXPECT_EQ(readAll(mServer->root() + QStringLiteral("/take.wav")), take);
    // The history keeps the protocol that worked, and no password.
    const auto history = OVLExporter::history();
    ASSERT_FALSE(history.isEmpty());
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0]->valueForKey(QStringLiteral("protocol")).toInt(), kOVLServerProtocolFTP);
    // Searches the raw settings file rather than one key, so the plain password would be found
    // wherever it had been stored.
    EXPECT_FALSE(readAll(OVLExporterDefaults().filePath()).contains(kPassword.toUtf8()));
}

// A best-available entry of the history remembers SFTP from an earlier export; the server now
// offers FTP alone. The export tries SFTP first, then the others, and arrives over FTP.
TEST_F(FTPExport, AHistoryEntryFallsBackWhenTheServerDroppedItsProtocol)
{
    QDir(mServer->root()).mkpath(QStringLiteral("up"));
    auto once = OVLExporter::make<OVLServerExporter>();
    // Has the shape of a stored entry and therefore no password; the copy made from it is given
    // one before it runs.
    ASSERT_TRUE(once->initWithDictionary({{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                          {QStringLiteral("username"), kUser},
                                          {QStringLiteral("path"), QStringLiteral("/up")},
                                          {QStringLiteral("protocol"), kOVLServerProtocolSFTP}}));
    OVLExporter::_setHistory({once});

    const auto history = OVLExporter::history();
    ASSERT_EQ(history.size(), 1);
    // The export runs on a copy, so what the history holds at the end was written by the export
    // and not by this test changing the entry in place.
    auto e = std::dynamic_pointer_cast<OVLServerExporter>(history[0]->copy());
    ASSERT_TRUE(e);
    ASSERT_EQ(e->protocolNumber(), kOVLServerProtocolSFTP);
    e->setPassword(kPassword);
    const QByteArray take = randomBytes(300 * 1024);
    ASSERT_TRUE(e->setLocalFilePaths({localFile(QStringLiteral("take.wav"), take)}));
    QStringList notices;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(OVLConnectingNotification, e.get(), [&](const plat::Notification &n) {
        notices << n.userInfo.value(QStringLiteral("protocol")).toString();
    }));
    const auto [end, error] = runExport(e);
    ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    // The remembered protocol moves to the front and the rest keep their usual order: SCP, SFTP,
    // AFP, SMB, FTP becomes SFTP, SCP, AFP, SMB, FTP. SFTP is not tried a second time in its old
    // place.
    EXPECT_EQ(notices, (QStringList{QStringLiteral("SFTP"), QStringLiteral("SCP"), QStringLiteral("AFP"), QStringLiteral("SMB"),
                                    QStringLiteral("FTP")}));
    EXPECT_EQ(readAll(mServer->root() + QStringLiteral("/up/take.wav")), take);
    EXPECT_EQ(logins(), 1);
    // The entry now remembers FTP.
    ASSERT_EQ(OVLExporter::history().size(), 1);
    // Together with the size of one, this shows that the export took the place of the old entry
    // instead of adding a second.
    EXPECT_EQ(OVLExporter::history()[0]->valueForKey(QStringLiteral("protocol")).toInt(), kOVLServerProtocolFTP);
}

} // namespace
