// The online-disk connection against `rclone serve webdav` on 127.0.0.1 (HTTPS) for the real
// paths, and a scripted stub server for refusals, stalls, odd listings, logins and TLS.
#include "ExporterTestSupport.h"
#include "OVLiDiskConnection.h"
#include "WebDAVTestServers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Drives one connection class through connecting, listing, uploading, deleting and disconnecting,
// and checks both sides: the client's return value and last error, and the server's files or log.
// Tests on real content use the rclone server and hash what lies in its root, while tests on
// failures start a stub whose options script the failure. The helpers build a random source file,
// a connection that is not yet connected, and comparable forms of errors and listings. This
// constant is initialised before main, so the private folders are in place before a test starts.
const bool gPrivateFolders = exporter_test::usePrivateXdgFolders();
using namespace webdav_test;

class Recorder : public OVLServerConnectionDelegate {
public:
    void sentBytes(uint64_t count) override { sent += count; }
    bool shouldAbort() override { return stop.load(); }
    uint64_t sent = 0;
    std::atomic<bool> stop{false};
};

// Writes a file of exactly size bytes and returns its path. The generator fills whole 32-bit
// words: for 786449 bytes that is 196612 words or 786448 bytes, and the last byte keeps what the
// buffer held. Tests therefore compare hashes of the files on disk and assume no particular
// content.
QString randomFile(const QTemporaryDir &dir, qint64 size, const QString &name = QStringLiteral("source.bin"))
{
    const QString path = dir.filePath(name);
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

std::unique_ptr<OVLiDiskConnection> connection(const QString &url, const QString &password = kPassword, bool synchronous = false)
{
    auto c = std::make_unique<OVLiDiskConnection>(synchronous, kUser, password);
    c->setServerURL(url);
    return c;
}

// Gives the HTTP status kept beside the export code. A missing entry converts to 0, which is none
// of the expected statuses, so an error without its status fails the comparison.
int64_t underlying(const OVLExportError &e) { return e.userInfo().value(kOVLUnderlyingErrorKey).toLongLong(); }

// The map is ordered by name, so comparing it does not depend on the order in which the server
// lists its entries.
QMap<QString, bool> namesOf(const OVLDirectoryListing &listing)
{
    QMap<QString, bool> out;
    for (const auto &entry : listing)
        out.insert(entry->name(), entry->isDirectory());
    return out;
}

TEST(iDiskConnection, ListsMakesTestsUploadsAndDeletes)
{
    ASSERT_TRUE(gPrivateFolders);
    RcloneServer server;
    ASSERT_FALSE(server.url.isEmpty());
    QDir(server.root()).mkpath(QStringLiteral("kept/inner"));
    exporter_test::writeFile(server.root() + QStringLiteral("/kept/a file.txt"), "x");

    auto c = connection(server.url);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(c->homeDirectory(), QStringLiteral("/"));

    ASSERT_TRUE(c->makeDirectoryAtPath(QStringLiteral("/new folder")));
    EXPECT_TRUE(QFileInfo(server.root() + QStringLiteral("/new folder")).isDir());
    // The parent /missing does not exist: the call must fail rather than create the parents on the
    // way.
    EXPECT_FALSE(c->makeDirectoryAtPath(QStringLiteral("/missing/sub")));
    EXPECT_NE(c->lastError().code(), 0);

    QTemporaryDir local;
    const QString source = randomFile(local, 3 * 262144 + 17);
    Recorder recorder;
    c->setDelegate(&recorder);
    // Characters that mean something in a URL reach the server as they stand.
    for (const QString &name : {QStringLiteral("/new folder/take 1.bin"), QStringLiteral("/new folder/café #1 %41?;&.bin")}) {
        recorder.sent = 0;
        ASSERT_TRUE(c->uploadFile(source, name)) << c->lastError().localizedDescription().toStdString();
        // 786449 bytes are three times 262144 and 17 more, so a sum that left out a short last
        // piece would be caught. The live counter is back at 0 once the upload has returned.
        EXPECT_EQ(recorder.sent, uint64_t(3 * 262144 + 17));
        EXPECT_EQ(c->bytesTransferred(), 0u);
        // Reads the result from the server's own folder, without WebDAV in between. For the second
        // name this also proves the escaping: a bare # would start a fragment, a bare ? a query,
        // and %41 would decode to A.
        EXPECT_EQ(sha256(server.root() + name), sha256(source));
    }
    EXPECT_EQ(server.names(QStringLiteral("/new folder")),
              (QStringList{QStringLiteral("café #1 %41?;&.bin"), QStringLiteral("take 1.bin")}));
    // A second upload to the same name replaces the file.
    const QString smaller = randomFile(local, 1000, QStringLiteral("small.bin"));
    ASSERT_TRUE(c->uploadFile(smaller, QStringLiteral("/new folder/take 1.bin")));
    EXPECT_EQ(sha256(server.root() + QStringLiteral("/new folder/take 1.bin")), sha256(smaller));

    c->setUseDirectoryCache(false);
    auto root = c->contentsOfDirectory(QStringLiteral("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(namesOf(*root), (QMap<QString, bool>{{QStringLiteral("kept"), true}, {QStringLiteral("new folder"), true}}));
    auto folder = c->contentsOfDirectory(QStringLiteral("/new folder"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(namesOf(*folder), (QMap<QString, bool>{{QStringLiteral("café #1 %41?;&.bin"), false},
                                                      {QStringLiteral("take 1.bin"), false}}));

    bool failed = true;
    EXPECT_TRUE(c->fileExistsAtPath(QStringLiteral("/kept/a file.txt"), &failed));
    EXPECT_FALSE(failed);
    // Clears any code left by earlier calls, so that 0 afterwards speaks for this lookup alone.
    c->setLastError(OVLExportError());
    failed = true;
    EXPECT_FALSE(c->fileExistsAtPath(QStringLiteral("/kept/absent.txt"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(c->lastError().code(), 0) << "an absent item is no error";

    // The folder still holds a file and a subfolder, so the deletion has to take the whole tree.
    ASSERT_TRUE(c->deleteItemAtPath(QStringLiteral("/kept")));
    EXPECT_FALSE(QFileInfo::exists(server.root() + QStringLiteral("/kept")));
    ASSERT_TRUE(c->deleteItemAtPath(QStringLiteral("/new folder/take 1.bin")));
    EXPECT_FALSE(c->deleteItemAtPath(QStringLiteral("/new folder/take 1.bin")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);
    EXPECT_EQ(underlying(c->lastError()), 404);
    EXPECT_TRUE(c->disconnect());
    EXPECT_FALSE(c->disconnect());
}

TEST(iDiskConnection, WrongPasswordIsRefusedAtConnect)
{
    RcloneServer server;
    auto c = connection(server.url, QStringLiteral("wrong"));
    EXPECT_FALSE(c->connect());
    // A 401 while connecting means a refused login, whereas a 401 on a later PUT counts as a
    // permission error, as the table of refusals below shows.
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorLoginRefused);
    EXPECT_EQ(underlying(c->lastError()), 401);
    EXPECT_FALSE(c->connected());
}

// A large upload stopped half way: progress rose meanwhile, the stop gives 12, and nothing is left
// under the target name or the temporary one.
TEST(iDiskConnection, ProgressRisesAndAStopLeavesNothing)
{
    RcloneServer server;
    auto c = connection(server.url);
    ASSERT_TRUE(c->connect());
    QTemporaryDir local;
    const qint64 size = qint64(64) << 20;
    const QString source = randomFile(local, size);
    Recorder recorder;
    c->setDelegate(&recorder);
    std::atomic<bool> done{false};
    std::vector<uint64_t> seen;
    // uploadFile() blocks the calling thread, so a second thread has to poll and stop it. Until
    // join() the watcher alone touches seen; after that the main thread may read it.
    std::thread watcher([&] {
        // The main thread's view of a transfer in flight, as the exporter polls it.
        while (!done.load()) {
            const uint64_t n = c->bytesTransferred();
            // Skips 0, the value outside a transfer, and repeated samples, so three entries mean
            // that the counter moved at least twice after its first step.
            if (n > 0 && (seen.empty() || seen.back() != n))
                seen.push_back(n);
            // The half-way mark is 33554432 bytes. The loop goes on after the stop, so abort() may
            // be called several times for one upload.
            if (n > uint64_t(size / 2))
                c->abort();
            std::this_thread::yield();
        }
    });
    const bool ok = c->uploadFile(source, QStringLiteral("/big.bin"));
    // Must come before join(): the watcher leaves its loop on this flag alone, and joining first
    // would wait for ever.
    done.store(true);
    watcher.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorUserAborted);
    EXPECT_GE(seen.size(), 3u) << "progress moves during one PUT";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The delegate is told nothing about a stopped upload, even though the live counter had passed
    // the half.
    EXPECT_EQ(recorder.sent, 0u);
    EXPECT_EQ(server.names(), QStringList{});
    // The connection goes on working after the stop.
    const QString small = randomFile(local, 5000, QStringLiteral("small.bin"));
    ASSERT_TRUE(c->uploadFile(small, QStringLiteral("/small.bin")));
    EXPECT_EQ(server.names(), QStringList{QStringLiteral("small.bin")});
}

// One scripted refusal: the HTTP method that the stub answers with status, and the export code the
// client must make of it.
struct Refusal {
    const char *method;
    int status;
    int code;
};

TEST(iDiskConnection, RefusalsMapToExportCodes)
{
    QTemporaryDir local;
    const QString source = randomFile(local, 4096);
    // The MOVE row goes through uploadFile() as well, because an upload finishes by renaming its
    // temporary file into place; a full disk reported at that step must look the same as one
    // reported during the PUT. Statuses without a code of their own, here 409 and 500, become the
    // unknown error but keep their number.
    for (const Refusal &r : {Refusal{"PUT", 403, kOVLExportErrorPermission}, Refusal{"PUT", 401, kOVLExportErrorPermission},
                             Refusal{"PUT", 507, kOVLExportErrorNoSpace}, Refusal{"MOVE", 507, kOVLExportErrorNoSpace},
                             Refusal{"PUT", 409, kOVLExportErrorUnknown}, Refusal{"MKCOL", 403, kOVLExportErrorPermission},
                             Refusal{"DELETE", 404, kOVLExportErrorNotFound}, Refusal{"PROPFIND", 500, kOVLExportErrorUnknown}}) {
        SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.status));
        StubServer server({QStringLiteral("--status"), QStringLiteral("%1=%2").arg(QLatin1String(r.method)).arg(r.status)});
        auto c = connection(server.url());
        ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
        const QString method = QString::fromLatin1(r.method);
        bool ok = true;
        if (method == QLatin1String("PUT") || method == QLatin1String("MOVE"))
            ok = c->uploadFile(source, QStringLiteral("/f.bin"));
        else if (method == QLatin1String("MKCOL"))
            ok = c->makeDirectoryAtPath(QStringLiteral("/d"));
        else if (method == QLatin1String("DELETE"))
            ok = c->deleteItemAtPath(QStringLiteral("/f.bin"));
        else {
            // A false result can also mean that the item is absent. This flag tells a failed
            // lookup from that, and it starts at false so that the check proves the call set it.
            bool failed = false;
            ok = c->fileExistsAtPath(QStringLiteral("/f.bin"), &failed);
            EXPECT_TRUE(failed);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(c->lastError().code(), r.code);
        EXPECT_EQ(underlying(c->lastError()), r.status);
    }
}

TEST(iDiskConnection, StalledUploadTimesOut)
{
    StubServer server({QStringLiteral("--stall-put")});
    auto c = connection(server.url());
    // The stub stalls the PUT, so the call has to end through the time limits, which are set
    // before connecting.
    c->setTimeouts(5, 2);
    ASSERT_TRUE(c->connect());
    QTemporaryDir local;
    const QString source = randomFile(local, qint64(16) << 20);
    EXPECT_FALSE(c->uploadFile(source, QStringLiteral("/f.bin")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorTimedOut);
}

TEST(iDiskConnection, OneKeptSessionEndsAtDisconnect)
{
    StubServer server;
    auto c = connection(server.url());
    ASSERT_TRUE(c->connect());
    bool failed = true;
    EXPECT_FALSE(c->fileExistsAtPath(QStringLiteral("/x"), &failed));
    EXPECT_TRUE(c->makeDirectoryAtPath(QStringLiteral("/x")));
    // Connecting and the two requests after it must leave one connection open. The server may
    // notice a change later than the client returns, hence a wait instead of a single look.
    ASSERT_TRUE(server.waitForOpenConnections(1)) << "requests share one connection";
    EXPECT_TRUE(c->disconnect());
    EXPECT_TRUE(server.waitForOpenConnections(0)) << "disconnecting ends the session on the server";
}

TEST(iDiskConnection, OddListingsFallBackWithAnError)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QByteArray body;
    };
    // The repeated element has 44 bytes, so 900000 of them make 39600000 bytes of well-formed XML:
    // this body is odd for its size, not for its syntax.
    QByteArray enormous = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    enormous += QByteArray("<D:response><D:href>/x</D:href></D:response>").repeated(900000);
    enormous += "</D:multistatus>";
    // The malformed body breaks off inside an href. The one with entities would be a valid, empty
    // listing but for its DOCTYPE.
    for (const Case &k : {Case{"malformed", "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a"},
                          Case{"not a multistatus", "<html><body>hello</body></html>"},
                          Case{"entities", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]>"
                                           "<D:multistatus xmlns:D=\"DAV:\"/>"},
                          Case{"enormous", enormous}}) {
        SCOPED_TRACE(k.name);
        const QString file = dir.filePath(QString::fromLatin1(k.name));
        exporter_test::writeFile(file, k.body);
        StubServer server({QStringLiteral("--listing"), file});
        auto c = connection(server.url());
        ASSERT_TRUE(c->connect());
        // Without this, a code left from before could pass for the error that the listing has to
        // set.
        c->setLastError(OVLExportError());
        // Below the home folder the fallback has nothing to offer.
        EXPECT_FALSE(c->contentsOfDirectory(QStringLiteral("/a/b")));
        EXPECT_NE(c->lastError().code(), 0);
    }
}

TEST(iDiskConnection, UnknownCertificateIsRefused)
{
    QTemporaryDir dir;
    QString cert, key;
    ASSERT_TRUE(exporter_test::makeTestCertificate(dir.path(), &cert, &key));
    // The certificate is made for this run and nothing in this test makes it known to the client,
    // so connecting must fail as an I/O error and not as a refused login.
    StubServer server({QStringLiteral("--tls"), cert, key});
    auto c = connection(server.url(QStringLiteral("https")));
    EXPECT_FALSE(c->connect());
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorIO);
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(server.log().contains("AUTH")) << "nothing was sent to a server that could not prove itself";
}

// The password is sent as it is (Basic) only inside TLS. Over plain HTTP it goes only into
// Digest; a server that wants Basic there is refused with a message of its own and never gets it.
TEST(iDiskConnection, ThePasswordNeverTravelsInTheClear)
{
    // A row gives the stub's options and the password to try, then whether connecting succeeds and
    // which login scheme the server's log must show. An empty scheme means that no login may reach
    // the server at all.
    const struct {
        const char *name;
        QStringList options;
        bool tls;
        QString password;
        bool connects;
        QByteArray scheme; // what the server saw, if anything
    } cases[] = {
        {"basic over http", {QStringLiteral("--basic")}, false, kPassword, false, {}},
        {"digest over http", {}, false, kPassword, true, "AUTH Digest"},
        {"digest over http, wrong password", {}, false, QStringLiteral("wrong"), false, "AUTH Digest"},
        {"basic over https", {}, true, kPassword, true, "AUTH Basic"},
    };
    QTemporaryDir dir;
    QString cert, key;
    ASSERT_TRUE(exporter_test::makeTestCertificate(dir.path(), &cert, &key));
    // The TLS library reads its trusted certificates from the file named here, which lets the test
    // certificate pass in the https row. It is set before a connection is made and unset at the
    // end, so that later tests do not inherit it.
    qputenv("SSL_CERT_FILE", QFile::encodeName(cert));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        StubServer server(k.tls ? k.options + QStringList{QStringLiteral("--tls"), cert, key} : k.options);
        auto c = connection(server.url(k.tls ? QStringLiteral("https") : QStringLiteral("http")), k.password);
        EXPECT_EQ(c->connect(), k.connects) << c->lastError().localizedDescription().toStdString();
        const QByteArray log = server.log();
        EXPECT_EQ(log.contains("AUTH"), !k.scheme.isEmpty()) << log.constData();
        EXPECT_TRUE(k.scheme.isEmpty() || log.contains(k.scheme)) << log.constData();
        EXPECT_FALSE(!k.tls && log.contains("AUTH Basic")) << log.constData();
        if (k.connects)
            continue;
        EXPECT_EQ(c->lastError().code(), kOVLExportErrorLoginRefused);
        EXPECT_EQ(underlying(c->lastError()), 401);
        EXPECT_EQ(c->lastError().localizedDescription().contains(QStringLiteral("https://")), k.scheme.isEmpty())
            << c->lastError().localizedDescription().toStdString();
    }
    // Digest carries uploads and their temporary names as well.
    StubServer digest;
    auto c = connection(digest.url());
    ASSERT_TRUE(c->connect());
    QTemporaryDir local;
    EXPECT_TRUE(c->uploadFile(randomFile(local, 300000), QStringLiteral("/take one.bin")))
        << c->lastError().localizedDescription().toStdString();
    qunsetenv("SSL_CERT_FILE");
}

TEST(iDiskConnection, EqualityFollowsLoginAndServer)
{
    OVLiDiskConnection stored(false), storedToo(true);
    // Ann's two connections differ in mode and password and still count as equal. Another name, no
    // name or another server makes them unequal.
    OVLiDiskConnection ann(false, kUser, QStringLiteral("a")), annToo(true, kUser, QStringLiteral("b")),
        bob(false, QStringLiteral("bob"), QString());
    EXPECT_TRUE(stored.isEqual(storedToo));
    EXPECT_TRUE(ann.isEqual(annToo));
    EXPECT_FALSE(ann.isEqual(bob));
    EXPECT_FALSE(ann.isEqual(stored));
    annToo.setServerURL(QStringLiteral("https://elsewhere.example/"));
    EXPECT_FALSE(ann.isEqual(annToo));
    // Without a server setting there is nowhere to go.
    for (const char *url : {"", "ftp://127.0.0.1/", "http:///nohost"}) {
        OVLiDiskConnection c(false, kUser, kPassword);
        c.setServerURL(QString::fromLatin1(url));
        EXPECT_FALSE(c.connect()) << url;
        EXPECT_EQ(c.lastError().code(), kOVLExportErrorHostLookup) << url;
    }
}

} // namespace
