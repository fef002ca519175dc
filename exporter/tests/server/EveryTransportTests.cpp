// The path export engine and the uploads over every transport against its real server (a local
// folder, SFTP and SCP on the private OpenSSH servers, FTP on pyftpdlib, the online disk on rclone's
// WebDAV, SMB on a private smbd): a file put on the server after a connection listed the folder is
// never replaced without the question, and an upload sends only a regular file.
#include "ExportRun.h"
#include "OVLFTPConnection.h"
#include "OVLIdleConnectionPool.h"
#include "OVLLocalConnection.h"
#include "OVLNFSConnection.h"
#include "OVLRemotePath.h"
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "OVLiDiskConnection.h"

#include "ExporterTestSupport.h"
#include "FTPTestServer.h"
#include "SMBTestServer.h"
#include "SSHTestWorld.h"
#include "WebDAVTestServers.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

using namespace exporter_test;

const bool gPrivateFolders = usePrivateXdgFolders();

struct Transport {
    const char *name;
    // Empty when its server is up.
    QString skipReason;
    std::function<OVLServerConnection::Ptr()> make;
    // A folder of the server's as the connection names it, and where it is on this machine.
    QString folder, serverFolder;
    // Hands what the test put on the server to the account the server serves.
    std::function<void(const QString &)> own = [](const QString &) {};
};

// Answers every duplicate question with "skip" after running a step of the test.
class SkippingFeedback : public OVLExporterFeedbackDelegate {
public:
    void exporterEncounteredDuplicateItem(OVLPathExporter &exporter, const QString &path) override
    {
        asked << path;
        if (whenAsked)
            whenAsked(path);
        exporter.handleDuplicateItem(kOVLSkip);
    }
    void exporterCannotCopyItem(OVLPathExporter &exporter, const QString &) override
    {
        exporter.handleUncopyableItem(kOVLAbortExport);
    }
    QStringList asked;
    std::function<void(const QString &)> whenAsked;
};

// An export over whatever connection the transport makes, remembering the connection it ran over.
class TransportExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("QVTestTransportExporter");
    QString className() const override { return kClassName; }
    OVLServerConnection::Ptr _newConnection() const override { return make(); }
    OVLServerConnection::Ptr _connectionOrError(OVLExportError *error) override
    {
        used = OVLPathExporter::_connectionOrError(error);
        return used;
    }
    std::function<OVLServerConnection::Ptr()> make;
    OVLServerConnection::Ptr used;

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<TransportExporter>(); }
};

// Counts what an upload reports, and stops one that sends without end.
class Counter : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return sent > (8u << 20); }
    uint64_t sent = 0;
};

class EveryTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sFTP = new FTPServer;
        sSMB = new SMBServer;
        sWebDAV = new webdav_test::RcloneServer;
    }
    static void TearDownTestSuite()
    {
        delete sFTP;
        delete sSMB;
        delete sWebDAV;
        sFTP = nullptr;
        sSMB = nullptr;
        sWebDAV = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        OVLExporter::registerClass(TransportExporter::kClassName, [] { return OVLExporter::make<TransportExporter>(); });
        OVLIdleConnectionPool::defaultPool().flush();
        // The SSH servers' host key is known to this client.
        mOldHome = qgetenv("HOME");
        const QString client = plat::test::scratchDir();
        ::setenv("HOME", native(client).constData(), 1);
        if (world().skipReason.isEmpty()) {
            QDir().mkpath(client + QStringLiteral("/.ssh"));
            writeBytes(client + QStringLiteral("/.ssh/known_hosts"),
                       (world().knownHostsLine(world().sftp.port, world().hostKey) +
                        world().knownHostsLine(world().scp.port, world().hostKey))
                           .toUtf8());
        }
    }
    void TearDown() override
    {
        OVLIdleConnectionPool::defaultPool().flush();
        if (!mOldHome.isNull())
            ::setenv("HOME", mOldHome.constData(), 1);
    }

    // Every transport with a server here; with local ones, the local folder too.
    std::vector<Transport> transports(bool withLocal)
    {
        std::vector<Transport> all;
        if (withLocal)
            all.push_back({"local", QString(), [] { return std::make_shared<OVLLocalConnection>(); }, mLocalDestination.path(),
                           mLocalDestination.path()});
        SSHWorld &w = world();
        auto ownedBySSH = [&w](const QString &path) { ::chown(native(path).constData(), w.uid(), w.gid()); };
        all.push_back({"SFTP", w.skipReason,
                       [&w] {
                           return std::make_shared<OVLSFTPConnection>(QStringLiteral("127.0.0.1"), w.sftp.port, w.user,
                                                                      w.password, false);
                       },
                       w.home, w.home, ownedBySSH});
        all.push_back({"SCP", w.skipReason,
                       [&w] {
                           return std::make_shared<OVLSCPConnection>(QStringLiteral("127.0.0.1"), w.scp.port, w.user,
                                                                     w.password, false);
                       },
                       w.home, w.home, ownedBySSH});
        const uint16_t ftpPort = sFTP->port;
        all.push_back({"FTP", ftpPort ? QString() : QStringLiteral("the FTP server did not start"),
                       [ftpPort] { return std::make_shared<OVLFTPConnection>(QStringLiteral("127.0.0.1"), ftpPort, kUser, kPassword); },
                       QStringLiteral("/"), sFTP->root()});
        const QString url = sWebDAV->url;
        all.push_back({"online disk (WebDAV)", url.isEmpty() ? QString::fromUtf8(sWebDAV->output) : QString(),
                       [url] {
                           auto c = std::make_shared<OVLiDiskConnection>(false, webdav_test::kUser, webdav_test::kPassword);
                           c->setServerURL(url);
                           return c;
                       },
                       QStringLiteral("/"), sWebDAV->root()});
        SMBServer *smb = sSMB;
        all.push_back({"SMB", smb->skipReason,
                       [smb] {
                           return std::make_shared<OVLNFSConnection>(QStringLiteral("127.0.0.1"), smb->share,
                                                                     kOVLNetworkProtocolSMB, smb->user, smb->password,
                                                                     smb->port);
                       },
                       QStringLiteral("/"), smb->shareFolder});
        return all;
    }

    // A new empty folder on the server, named for the case.
    static QString makeServerFolder(const Transport &t, const QString &name)
    {
        const QString path = t.serverFolder + QLatin1Char('/') + name;
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        t.own(path);
        return path;
    }
    static void putOnServer(const Transport &t, const QString &path, const QByteArray &content)
    {
        writeBytes(path, content);
        t.own(path);
    }
    QString localFile(const QString &name, const QByteArray &content) const
    {
        const QString path = mLocal.filePath(name);
        writeFile(path, content);
        return path;
    }

    static FTPServer *sFTP;
    static SMBServer *sSMB;
    static webdav_test::RcloneServer *sWebDAV;
    QTemporaryDir mLocal, mLocalDestination;
    QByteArray mOldHome;
};

FTPServer *EveryTransport::sFTP = nullptr;
SMBServer *EveryTransport::sSMB = nullptr;
webdav_test::RcloneServer *EveryTransport::sWebDAV = nullptr;

// A connection lists the folder (as the browser does) and goes back to the pool; then files
// appear on the server: one before the export starts, one while the export waits on the first
// question. The export runs over that pooled connection with the policy "ask": both files are
// asked about and stay as they are.
TEST_F(EveryTransport, FilesPutOnTheServerAfterAListingAreAskedAboutNotReplaced)
{
    const QStringList sources{localFile(QStringLiteral("first.wav"), "ours 1"), localFile(QStringLiteral("second.wav"), "ours 2")};
    for (const Transport &t : transports(true)) {
        SCOPED_TRACE(t.name);
        if (!t.skipReason.isEmpty()) {
            std::fprintf(stderr, "%s skipped: %s\n", t.name, qPrintable(t.skipReason));
            continue;
        }
        OVLIdleConnectionPool::defaultPool().flush();
        const QString serverFolder = makeServerFolder(t, QStringLiteral("latest"));
        const QString folder = OVLRemotePath::join(t.folder, QStringLiteral("latest"));

        const OVLServerConnection::Ptr listed = t.make();
        ASSERT_TRUE(listed->connect()) << listed->lastError().localizedDescription().toStdString();
        ASSERT_TRUE(listed->contentsOfDirectory(folder)) << listed->lastError().localizedDescription().toStdString();
        OVLIdleConnectionPool::defaultPool().addConnection(listed);
        putOnServer(t, serverFolder + QStringLiteral("/first.wav"), "theirs 1");

        auto e = OVLExporter::make<TransportExporter>();
        e->make = t.make;
        e->setPath(folder);
        e->setPathIsDir(true);
        e->setReplacementPolicy(kOVLAsk);
        ASSERT_TRUE(e->setLocalFilePaths(sources));
        SkippingFeedback feedback;
        feedback.whenAsked = [&](const QString &) {
            if (feedback.asked.size() == 1)
                putOnServer(t, serverFolder + QStringLiteral("/second.wav"), "theirs 2");
        };
        e->setUserFeedbackDelegate(&feedback);
        const auto [end, error] = runExport(e);
        EXPECT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
        EXPECT_EQ(feedback.asked, (QStringList{OVLRemotePath::join(folder, QStringLiteral("first.wav")),
                                               OVLRemotePath::join(folder, QStringLiteral("second.wav"))}));
        EXPECT_EQ(readBytes(serverFolder + QStringLiteral("/first.wav")), "theirs 1");
        EXPECT_EQ(readBytes(serverFolder + QStringLiteral("/second.wav")), "theirs 2");
        // The export ran over the connection that had listed the folder, where the pool can give it.
        if (listed->isEqual(*t.make()))
            EXPECT_EQ(e->used, listed);
        OVLIdleConnectionPool::defaultPool().flush();
    }
}

// An upload whose local file is a FIFO, or a link to a device that never ends, fails at once with
// words that say so; nothing is sent and nothing arrives.
TEST_F(EveryTransport, UploadsSendOnlyARegularFile)
{
    const QString fifo = mLocal.filePath(QStringLiteral("pipe.wav"));
    ASSERT_TRUE(plat::test::makeFifo(fifo));
    const QString zero = mLocal.filePath(QStringLiteral("zero.wav"));
    ASSERT_EQ(::symlink("/dev/zero", native(zero).constData()), 0);
    for (const Transport &t : transports(false)) {
        SCOPED_TRACE(t.name);
        if (!t.skipReason.isEmpty()) {
            std::fprintf(stderr, "%s skipped: %s\n", t.name, qPrintable(t.skipReason));
            continue;
        }
        const QString serverFolder = makeServerFolder(t, QStringLiteral("sources"));
        const QString folder = OVLRemotePath::join(t.folder, QStringLiteral("sources"));
        const OVLServerConnection::Ptr c = t.make();
        ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
        for (const QString &source : {fifo, zero}) {
            const QString name = QFileInfo(source).fileName();
            SCOPED_TRACE(name.toStdString());
            Counter counter;
            c->setDelegate(&counter);
            bool uploaded = true;
            EXPECT_TRUE(plat::test::returnsWithoutWaitingOnFifo(fifo, [&] {
                uploaded = c->uploadFile(source, OVLRemotePath::join(folder, QStringLiteral("sent.wav")));
            }));
            c->setDelegate(nullptr);
            EXPECT_FALSE(uploaded);
            EXPECT_EQ(counter.sent, 0u);
            EXPECT_TRUE(c->lastError().localizedDescription().contains(QStringLiteral("“%1” is not a regular file").arg(name)))
                << c->lastError().localizedDescription().toStdString();
            EXPECT_EQ(QDir(serverFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                      QStringList());
        }
        c->disconnect();
    }
}

} // namespace
