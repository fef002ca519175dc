// The FTP connection against a private pyftpdlib server on 127.0.0.1, one per test, with and
// without MLSD, scripted to fail in the middle of uploads and to send listings without end.
#include "OVLFTPConnection.h"

#include "FTPTestServer.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace exporter_test;

class Recorder : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return stopAfter >= 0 && sent >= uint64_t(stopAfter); }
    uint64_t sent = 0;
    qint64 stopAfter = -1;
};

QString randomFile(const QTemporaryDir &dir, qint64 size)
{
    const QString path = dir.filePath(QStringLiteral("source.bin"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    f.write(data);
    return path;
}

QByteArray sha256(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

class FTPConnectionWork : public ::testing::TestWithParam<bool> {};

TEST_P(FTPConnectionWork, ListsMakesUploadsAndDeletes)
{
    QTemporaryDir logs;
    const QString logins = logs.filePath(QStringLiteral("logins"));
    FTPServer server(QStringList{QStringLiteral("--logins"), logins} + (GetParam() ? QStringList{} : QStringList{QStringLiteral("--no-mlsd")}));
    ASSERT_NE(server.port, 0);
    QDir root(server.root());
    root.mkpath(QStringLiteral("kept/inner"));
    QFile::link(QStringLiteral("kept"), server.root() + QStringLiteral("/to kept"));
    QFile::link(QStringLiteral("nowhere"), server.root() + QStringLiteral("/dangling"));

    OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
    ASSERT_TRUE(c.connect()) << c.lastError().localizedDescription().toStdString();
    EXPECT_EQ(c.serverListsWithMLSD(), GetParam());
    EXPECT_EQ(c.homeDirectory(), QStringLiteral("/"));

    ASSERT_TRUE(c.makeDirectoryAtPath(QStringLiteral("/new folder")));
    EXPECT_FALSE(c.makeDirectoryAtPath(QStringLiteral("/missing/sub")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorNotFound);

    QTemporaryDir local;
    const QString source = randomFile(local, 3 * 131072 + 17);
    Recorder recorder;
    c.setDelegate(&recorder);
    ASSERT_TRUE(c.uploadFile(source, QStringLiteral("/new folder/take 1.bin")));
    EXPECT_EQ(recorder.sent, uint64_t(3 * 131072 + 17));
    EXPECT_EQ(sha256(server.root() + QStringLiteral("/new folder/take 1.bin")), sha256(source));
    EXPECT_EQ(QDir(server.root() + QStringLiteral("/new folder")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("take 1.bin")});

    // Characters that mean something in a URL or to a shell reach the server as they stand.
    const QString odd = QStringLiteral("/new folder/café #1 %41?;$(x).bin");
    ASSERT_TRUE(c.uploadFile(source, odd));
    EXPECT_EQ(sha256(server.root() + odd), sha256(source));
    ASSERT_TRUE(c.deleteItemAtPath(odd));
    EXPECT_FALSE(QFileInfo::exists(server.root() + odd));

    c.setUseDirectoryCache(false);
    auto listing = c.contentsOfDirectory(QStringLiteral("/"));
    ASSERT_TRUE(listing);
    QMap<QString, bool> seen;
    for (const auto &entry : *listing)
        seen.insert(entry->name(), entry->isDirectory());
    QMap<QString, bool> expected{{QStringLiteral("kept"), true}, {QStringLiteral("to kept"), true},
                                 {QStringLiteral("new folder"), true}};
    // MLSD answers follow links and leave out those that lead nowhere.
    if (!GetParam())
        expected.insert(QStringLiteral("dangling"), false);
    EXPECT_EQ(seen, expected);

    bool failed = true;
    EXPECT_TRUE(c.fileExistsAtPath(QStringLiteral("/new folder/take 1.bin"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(c.fileExistsAtPath(QStringLiteral("/new folder/take 2.bin"), &failed));
    EXPECT_FALSE(failed);

    // A folder holding a link to another folder: the link goes, the linked folder stays.
    QFile::link(server.root() + QStringLiteral("/kept"), server.root() + QStringLiteral("/new folder/link"));
    EXPECT_TRUE(c.deleteItemAtPath(QStringLiteral("/new folder")));
    EXPECT_FALSE(QFileInfo::exists(server.root() + QStringLiteral("/new folder")));
    EXPECT_TRUE(QFileInfo::exists(server.root() + QStringLiteral("/kept/inner")));
    EXPECT_TRUE(c.deleteItemAtPath(QStringLiteral("/to kept")));
    EXPECT_TRUE(QFileInfo::exists(server.root() + QStringLiteral("/kept/inner")));
    EXPECT_FALSE(c.deleteItemAtPath(QStringLiteral("/new folder")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorNotFound);

    // A name that would end the command early is refused, not sent.
    EXPECT_FALSE(c.makeDirectoryAtPath(QStringLiteral("/x\r\nDELE kept")));
    EXPECT_TRUE(QFileInfo::exists(server.root() + QStringLiteral("/kept")));

    // Everything went over the one login.
    QFile loginLog(logins);
    ASSERT_TRUE(loginLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(loginLog.readAll(), kUser.toUtf8() + '\n');

    EXPECT_TRUE(c.disconnect());
    EXPECT_FALSE(c.connected());
}

INSTANTIATE_TEST_SUITE_P(Listings, FTPConnectionWork, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "MLSD" : "LIST"; });

TEST(FTPConnection, RefusedLoginAndUnreachableServer)
{
    FTPServer server;
    OVLFTPConnection wrong(QStringLiteral("127.0.0.1"), server.port, kUser, QStringLiteral("guess"));
    EXPECT_FALSE(wrong.connect());
    EXPECT_EQ(wrong.lastError().code(), kOVLExportErrorLoginRefused);
    EXPECT_FALSE(wrong.connected());

    // A port nobody listens on: one that was just free.
    uint16_t closedPort;
    {
        FTPServer gone;
        closedPort = gone.port;
    }
    OVLFTPConnection unreachable(QStringLiteral("127.0.0.1"), closedPort, kUser, kPassword);
    EXPECT_FALSE(unreachable.connect());
    EXPECT_EQ(unreachable.lastError().code(), kOVLExportErrorConnectionRefused);

    OVLFTPConnection badHost(QStringLiteral("host/with@odd:chars"), 21, kUser, kPassword);
    EXPECT_FALSE(badHost.connect());
    EXPECT_EQ(badHost.lastError().code(), kOVLExportErrorConnectionRefused);
}

TEST(FTPConnection, SilentServerTimesOut)
{
    // The kernel completes the connection from the backlog; nobody ever sends a greeting.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    OVLFTPConnection c(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), kUser, kPassword);
    c.setTimeouts(20, 1);
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorTimedOut);
    EXPECT_FALSE(c.connected());
    ::close(silent);
}

TEST(FTPConnection, StoppedUploadLeavesNoFile)
{
    FTPServer server;
    OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
    ASSERT_TRUE(c.connect());
    QTemporaryDir local;
    const QString source = randomFile(local, 8 << 20);
    Recorder recorder;
    recorder.stopAfter = 1 << 20;
    c.setDelegate(&recorder);
    EXPECT_FALSE(c.uploadFile(source, QStringLiteral("/take.bin")));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUserAborted);
    EXPECT_LT(recorder.sent, uint64_t(8 << 20));
    EXPECT_TRUE(server.files().isEmpty()) << server.files().join(QLatin1Char(' ')).toStdString();
    // The connection carries on.
    recorder.stopAfter = -1;
    EXPECT_TRUE(c.uploadFile(source, QStringLiteral("/take.bin")));
    EXPECT_EQ(server.files(), QStringList{QStringLiteral("take.bin")});
}

// The server took the upload's first bytes and reads no more: curl waits to send, and never asks
// for more data. The quit's abort still ends the upload at once (not at the stall time-out), and
// the partial file goes.
TEST(FTPConnection, AnAbortEndsAnUploadToAStalledServerAndItsPartialFileGoes)
{
    FTPServer server({QStringLiteral("--stall-stor-after"), QStringLiteral("1048576")});
    OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
    constexpr int kStalledSeconds = 40;
    c.setTimeouts(20, kStalledSeconds);
    ASSERT_TRUE(c.connect());
    QTemporaryDir local;
    // More than every socket buffer between the two ends holds.
    const QString source = randomFile(local, qint64(48) << 20);
    Recorder recorder;
    c.setDelegate(&recorder);
    bool uploaded = true;
    QElapsedTimer took;
    std::thread upload([&] {
        took.start();
        uploaded = c.uploadFile(source, QStringLiteral("/take.bin"));
    });
    // Stalled: the partial file holds what the server took.
    QDir root(server.root());
    const auto partialSize = [&] {
        const QFileInfoList parts = root.entryInfoList({QStringLiteral(".qv-part-*")}, QDir::Files | QDir::Hidden);
        return parts.isEmpty() ? qint64(0) : parts.first().size();
    };
    QDeadlineTimer limit(60000);
    while (partialSize() < (1 << 20) && !limit.hasExpired())
        QThread::msleep(10);
    ASSERT_GE(partialSize(), 1 << 20);
    c.abort();
    upload.join();
    EXPECT_FALSE(uploaded);
    EXPECT_LT(took.elapsed(), kStalledSeconds * 1000 / 2) << "ended by the abort, not by the stall's time-out";
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorUserAborted) << c.lastError().localizedDescription().toStdString();
    EXPECT_TRUE(server.files().isEmpty()) << server.files().join(QLatin1Char(' ')).toStdString();
}

TEST(FTPConnection, ServerFailingMidUploadLeavesNoFile)
{
    // A server that closes the data connection early is seen as gone before its reply arrives.
    const struct {
        QStringList options;
        int code;
    } cases[] = {
        {{QStringLiteral("--refuse-stor-at-end")}, kOVLExportErrorNoSpace},
        {{QStringLiteral("--refuse-stor-after"), QStringLiteral("65536")}, kOVLExportErrorDisconnected},
        {{QStringLiteral("--drop-stor-after"), QStringLiteral("65536")}, kOVLExportErrorDisconnected},
    };
    QTemporaryDir local;
    const QString source = randomFile(local, 4 << 20);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.options.join(QLatin1Char(' ')).toStdString());
        FTPServer server(tc.options);
        OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
        ASSERT_TRUE(c.connect());
        EXPECT_FALSE(c.uploadFile(source, QStringLiteral("/take.bin")));
        EXPECT_EQ(c.lastError().code(), tc.code) << c.lastError().localizedDescription().toStdString();
        EXPECT_TRUE(server.files().isEmpty()) << server.files().join(QLatin1Char(' ')).toStdString();
        bool failed = true;
        EXPECT_FALSE(c.fileExistsAtPath(QStringLiteral("/take.bin"), &failed));
        EXPECT_FALSE(failed);
    }
}

// The peak of this process's resident memory (VmHWM), in bytes.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// A listing is held in memory only up to a bound: one that never ends, or a line that never ends,
// fails with a message of its own rather than growing without end; a name longer than any file
// system's is no entry.
TEST(FTPConnection, HostileListingsStayBounded)
{
    for (bool mlsd : {true, false}) {
        const QStringList form = mlsd ? QStringList{} : QStringList{QStringLiteral("--no-mlsd")};
        for (const char *kind : {"endless", "long-line"}) {
            SCOPED_TRACE(std::string(kind) + (mlsd ? " MLSD" : " LIST"));
            FTPServer server(QStringList{QStringLiteral("--listing"), QString::fromLatin1(kind)} + form);
            OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
            ASSERT_TRUE(c.connect());
            const qint64 before = peakResidentBytes();
            EXPECT_FALSE(c.contentsOfDirectory(QStringLiteral("/")));
            EXPECT_LT(peakResidentBytes() - before, qint64(96) << 20);
            EXPECT_EQ(c.lastError().code(), kOVLExportErrorIO);
            EXPECT_TRUE(c.lastError().localizedDescription().contains(QStringLiteral("larger than 16 MB")))
                << c.lastError().localizedDescription().toStdString();
        }
        SCOPED_TRACE(mlsd ? "long name MLSD" : "long name LIST");
        FTPServer server(QStringList{QStringLiteral("--listing"), QStringLiteral("long-name")} + form);
        OVLFTPConnection c(QStringLiteral("127.0.0.1"), server.port, kUser, kPassword);
        ASSERT_TRUE(c.connect());
        const auto listing = c.contentsOfDirectory(QStringLiteral("/"));
        ASSERT_TRUE(listing) << c.lastError().localizedDescription().toStdString();
        ASSERT_EQ(listing->size(), 1);
        EXPECT_EQ(listing->first()->name(), QStringLiteral("kept.bin"));
    }
}

} // namespace
