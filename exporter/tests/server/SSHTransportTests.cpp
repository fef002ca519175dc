// The SFTP and SCP connections against a real OpenSSH server of the test's own on 127.0.0.1: one
// with the SFTP subsystem, one without (SCP and shell commands only), one whose login shell
// refuses commands. The test account, its password and key pairs are made here as root; without
// root those cases skip. Every check reads the server's files from disk.
#include "ExportRun.h"
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "OVLSSHSession.h"

#include "ExporterTestSupport.h"
#include "SSHTestWorld.h"
#include "OVLFileRef.h"
#include "OVLIdleConnectionPool.h"

#include "NotificationCenter.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using exporter_test::runExport;

using plat::test::runTool;
using namespace exporter_test;

// Set during static initialisation, before a test body runs. The tests that drive the export
// engine assert it first, so they stop at once if the private XDG folders could not be set up.
const bool gPrivateFolders = exporter_test::usePrivateXdgFolders();

// An xorshift generator seeded from the size, so the content is repeatable: two calls with the
// same size give the same bytes, and a failed comparison can be reproduced. Callers that need two
// different files ask for two different sizes.
QByteArray randomBytes(qsizetype size)
{
    // The buffer starts uninitialised because the loop below writes each byte of it.
    QByteArray data(size, Qt::Uninitialized);
    uint32_t x = 0x9e3779b9u ^ uint32_t(size);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The cast keeps the low eight bits of the 32-bit state, while the full state carries on
        // to the next round.
        data[i] = char(x);
    }
    return data;
}

// Stops an upload after a number of chunks, or runs something at the first one.
struct Delegate : OVLServerConnectionDelegate {
    // Sum of the counts reported through sentBytes. After a complete upload it has to equal the
    // size of the local file.
    uint64_t sent = 0;
    int chunks = 0;
    // Negative means no limit. With 2, shouldAbort() turns true once the second chunk has been
    // reported; with 0 it would be true before a chunk was sent.
    int abortAfterChunks = -1;
    // Runs inside the connection's own uploadFile call, on the first report of progress, so a test
    // can disturb the server while the transfer is under way.
    std::function<void()> atFirstChunk;
    void sentBytes(uint64_t count) override
    {
        sent += count;
        // The counter is raised before the comparison, so the hook fires on the first report and
        // not on later ones, even if it is still set.
        if (++chunks == 1 && atFirstChunk)
            atFirstChunk();
    }
    bool shouldAbort() override { return abortAfterChunks >= 0 && chunks >= abortAfterChunks; }
};

// Fixture for the tests that need the server account. Each one gets a scratch HOME for the client,
// holding .ssh and known_hosts, and an emptied home folder on the server side. Both lie on the
// same machine, so a test acts through a connection and then checks the result directly on disk.
class SSHTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown,
        // which therefore has to cope with a set-up that went no further than this line.
        if (!world().skipReason.isEmpty())
            GTEST_SKIP() << world().skipReason.toStdString();
        // Kept before HOME is pointed at the scratch folder. The tests steer which keys and known
        // hosts the client finds by changing files under that folder's .ssh.
        mOldHome = qgetenv("HOME");
        mClientHome = plat::test::scratchDir();
        ::setenv("HOME", native(mClientHome).constData(), 1);
        QDir().mkpath(mClientHome + QStringLiteral("/.ssh"));
        trustServers();
        // Each test starts in an empty home of the account's.
        emptyHome();
    }
    void TearDown() override
    {
        // Null when SetUp skipped before saving HOME. The variable was not touched in that case,
        // so there is nothing to put back.
        if (!mOldHome.isNull())
            ::setenv("HOME", mOldHome.constData(), 1);
    }

    // Records the host key for the four standing servers. They share one key, but an entry is
    // bound to host and port together, so each port needs a line of its own. A server started
    // inside a test is not covered and must be added by that test.
    void trustServers()
    {
        World &w = world();
        writeBytes(knownHosts(), (w.knownHostsLine(w.sftp.port, w.hostKey) + w.knownHostsLine(w.scp.port, w.hostKey) +
                                  w.knownHostsLine(w.noShell.port, w.hostKey) + w.knownHostsLine(w.oldLs.port, w.hostKey))
                                     .toUtf8());
    }
    QString knownHosts() const { return mClientHome + QStringLiteral("/.ssh/known_hosts"); }
    // Copies a key pair from the world's folder into the client's .ssh. QFile::copy refuses to
    // overwrite, so installing the same name twice fails unless the old copy is removed first. The
    // assertions here leave this helper alone; the calling test carries on after a failure.
    void installKey(const QString &name, bool withPublicHalf = true)
    {
        const QString from = world().root + QLatin1Char('/') + name;
        const QString to = mClientHome + QStringLiteral("/.ssh/") + name;
        ASSERT_TRUE(QFile::copy(from, to));
        ::chmod(native(to).constData(), 0600);
        // Leaving out the .pub file lets a test present a private key by itself.
        if (withPublicHalf) {
            ASSERT_TRUE(QFile::copy(from + QStringLiteral(".pub"), to + QStringLiteral(".pub")));
        }
    }

    // A file or folder in the account's home, made as the account's own.
    QString serverPath(const QString &relative) const { return world().home + QLatin1Char('/') + relative; }
    // The tests run as root, so whatever they create belongs to root until it is handed over. With
    // folder set, missing parents are created too, but ownership passes for the last component
    // alone: make "tree" first and "tree/sub" second, or "tree" stays root's.
    void makeOwned(const QString &relative, const QByteArray &content = {}, bool folder = false)
    {
        const QString path = serverPath(relative);
        if (folder)
            ASSERT_TRUE(QDir().mkpath(path));
        else
            ASSERT_TRUE(writeBytes(path, content));
        ASSERT_EQ(::chown(native(path).constData(), world().uid(), world().gid()), 0);
    }
    // The target is stored as given, without a check that it exists. A relative one such as "d" is
    // resolved from the folder the link is in, and "nowhere" gives a dangling link.
    void makeLink(const QString &relative, const QString &target)
    {
        const QString path = serverPath(relative);
        ASSERT_EQ(::symlink(native(target).constData(), native(path).constData()), 0);
        // lchown changes the link itself. Plain chown would follow it, changing the owner of the
        // target, and would fail on a dangling link.
        ASSERT_EQ(::lchown(native(path).constData(), world().uid(), world().gid()), 0);
    }
    // Collects files named .qv-part-* anywhere below the account's home, the temporary names an
    // unfinished upload could leave. Tests compare the result with an empty list instead of
    // checking a flag, so a failure prints the paths found.
    QStringList leftoverParts() const
    {
        QStringList found;
        // The Hidden filter is needed because the names begin with a dot; without it the search
        // would find nothing and the checks would pass for the wrong reason.
        QDirIterator it(world().home, QStringList{QStringLiteral(".qv-part-*")}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }
    // Writes a source file into the client's scratch home and returns its full path, ready to pass
    // to uploadFile. Some tests reuse a name such as "payload" for new content in each round.
    QString localFile(const QString &name, const QByteArray &content) const
    {
        const QString path = mClientHome + QLatin1Char('/') + name;
        writeBytes(path, content);
        return path;
    }

    // Builds a connection without connecting it. A null password stands for the account's own; the
    // test is isNull() and not isEmpty(), so a caller can still hand over an empty string and have
    // it used as it is. With useKeys the same argument serves as the passphrase of the key.
    template <class Connection>
    std::shared_ptr<Connection> connection(uint16_t port, bool useKeys = false, const QString &password = QString())
    {
        return std::make_shared<Connection>(QStringLiteral("127.0.0.1"), port, world().user,
                                            password.isNull() ? world().password : password, useKeys);
    }
    // An unconnected SCP or SFTP connection to its server, for cases both transports share.
    std::shared_ptr<OVLServerConnection> transport(bool scp)
    {
        if (scp)
            return connection<OVLSCPConnection>(world().scp.port);
        return connection<OVLSFTPConnection>(world().sftp.port);
    }
    // Gives the account a fresh home. Running as root lets it clear what earlier tests made as
    // root or with closed permissions. The new folder starts as root's, so it is handed to the
    // account, and its mode is set explicitly because the umask may have narrowed it.
    void emptyHome()
    {
        QDir(world().home).removeRecursively();
        QDir().mkpath(world().home);
        ::chown(native(world().home).constData(), world().uid(), world().gid());
        ::chmod(native(world().home).constData(), 0755);
    }

    // Stays null until SetUp is past its skip check; TearDown relies on that.
    QByteArray mOldHome;
    QString mClientHome;
};

// --- Logging in ---

TEST_F(SSHTransport, PasswordAndKeyPairsLogIn)
{
    World &w = world();
    auto byPassword = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_TRUE(byPassword->connect()) << byPassword->lastError().localizedDescription().toStdString();
    EXPECT_TRUE(byPassword->connected());
    EXPECT_TRUE(byPassword->disconnect());
    EXPECT_FALSE(byPassword->connected());

    // The account exists and the server answers, so the refusal can come from the password alone,
    // and the error must be the login one and not a connection one.
    auto wrong = connection<OVLSFTPConnection>(w.sftp.port, false, QStringLiteral("not the password"));
    EXPECT_FALSE(wrong->connect());
    EXPECT_EQ(wrong->lastError().code(), kOVLExportErrorLoginRefused);

    // The DSA pair alone is used; then the RSA pair takes precedence, its passphrase the password.
    installKey(QStringLiteral("id_dsa"));
    auto byDsa = connection<OVLSCPConnection>(w.scp.port, true, QString(QLatin1String("")));
    EXPECT_TRUE(byDsa->connect()) << byDsa->lastError().localizedDescription().toStdString();
    // Both pairs are in place from here on. The DSA pair is not removed, so the next login shows
    // which of the two is preferred.
    installKey(QStringLiteral("id_rsa"));
    auto byRsa = connection<OVLSFTPConnection>(w.sftp.port, true, QStringLiteral("rsa passphrase"));
    EXPECT_TRUE(byRsa->connect()) << byRsa->lastError().localizedDescription().toStdString();
    // The DSA pair that logged in above is still installed, yet a wrong passphrase must end in a
    // refused login.
    auto badPassphrase = connection<OVLSFTPConnection>(w.sftp.port, true, QStringLiteral("wrong"));
    EXPECT_FALSE(badPassphrase->connect());
    EXPECT_EQ(badPassphrase->lastError().code(), kOVLExportErrorLoginRefused);
}

TEST_F(SSHTransport, PrivateKeyWithoutItsPublicHalfIsNoPair)
{
    World &w = world();
    installKey(QStringLiteral("id_rsa"), false);
    // Marks the current end of the server's log, so the check below looks at what this one attempt
    // caused and not at logins of earlier tests.
    w.sftp.markLog();
    auto c = connection<OVLSFTPConnection>(w.sftp.port, true);
    EXPECT_FALSE(c->connect());
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorLoginRefused);
    // The server's log is the witness here: with no complete pair the client has to give up before
    // it sends an authentication request, and not merely be turned down by the server.
    EXPECT_FALSE(w.sftp.logSinceMark().contains("userauth-request")) << w.sftp.logSinceMark().constData();
}

// A server as OpenSSH ships it takes ed25519 and ECDSA keys, and refuses the SHA-1 signature that
// is all libssh2 1.10 makes with an RSA key: the pairs are tried in turn, and an RSA key refused
// with nothing after it says so in words.
TEST_F(SSHTransport, NewerKeyTypesLogInToAStockServerAndARefusedRSAKeyIsWorded)
{
    World &w = world();
    // The keys are kept in the world's folder, which outlives a single test. If the file is
    // already there it was also authorised earlier, and running ssh-keygen again would stop to ask
    // about overwriting it.
    for (const char *type : {"ed25519", "ecdsa"}) {
        const QString key = w.root + QStringLiteral("/id_") + QLatin1String(type);
        if (QFileInfo::exists(key))
            continue;
        ASSERT_TRUE(runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-N"), QString(),
                                                            QStringLiteral("-t"), QLatin1String(type), QStringLiteral("-f"), key}));
        ASSERT_TRUE(w.authorizeKey(key + QStringLiteral(".pub")));
    }
    // A further server for this test alone, using the same host key and account but its own
    // configuration, so the key types are judged by different rules from those of the standing
    // servers.
    SSHServer stock;
    ASSERT_TRUE(stock.start(w.root, QStringLiteral("stock"), w.hostKey, w.user, QStringLiteral("Subsystem sftp internal-sftp"),
                            false));
    // The port is known only after start(), so SetUp could not record it. The existing content is
    // read and written back with the new line at its end, which keeps the entries for the other
    // servers.
    ASSERT_TRUE(writeBytes(knownHosts(), readBytes(knownHosts()) + w.knownHostsLine(stock.port, w.hostKey).toUtf8()));

    // Each row names the pairs installed and whether one of them should get in. The rows with
    // id_rsa first show that a refusal moves on to the next pair, and that the explanation about
    // RSA survives when a later DSA pair is refused as well.
    struct Case {
        const char *what;
        QStringList keys;
        bool logsIn;
    } cases[] = {
        {"ed25519", {QStringLiteral("id_ed25519")}, true},
        {"ECDSA", {QStringLiteral("id_ecdsa")}, true},
        {"RSA refused, then ed25519", {QStringLiteral("id_rsa"), QStringLiteral("id_ed25519")}, true},
        {"RSA alone", {QStringLiteral("id_rsa")}, false},
        {"RSA refused, then DSA refused", {QStringLiteral("id_rsa"), QStringLiteral("id_dsa")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the pairs of the previous row. A leftover key could log in where a refusal is
        // expected, and installKey would fail on a file that already exists.
        for (const char *name : {"id_rsa", "id_dsa", "id_ed25519", "id_ecdsa"}) {
            QFile::remove(mClientHome + QStringLiteral("/.ssh/") + QLatin1String(name));
            QFile::remove(mClientHome + QStringLiteral("/.ssh/") + QLatin1String(name) + QStringLiteral(".pub"));
        }
        for (const QString &key : c.keys)
            installKey(key);
        auto sftp = connection<OVLSFTPConnection>(stock.port, true, QStringLiteral("rsa passphrase"));
        // Asserted in both directions: a row that should fail but logs in is an error too, and the
        // checks on the message below would then have nothing to look at.
        ASSERT_EQ(sftp->connect(), c.logsIn) << sftp->lastError().localizedDescription().toStdString();
        if (c.logsIn)
            continue;
        const OVLExportError refused = sftp->lastError();
        EXPECT_EQ(refused.code(), kOVLExportErrorLoginRefused);
        const QString text = refused.localizedDescription();
        // The message must name the key file by its full path, give the reason and say which key
        // types would work. In the last row the DSA key is tried after the RSA key, and the text
        // must still be about the RSA one.
        for (const QString &part : {QStringLiteral("refused the RSA key %1/.ssh/id_rsa").arg(mClientHome),
                                    QStringLiteral("wants a newer signature"), QStringLiteral("Ed25519 and ECDSA keys work")})
            EXPECT_TRUE(text.contains(part)) << text.toStdString() << " (" << refused.code() << ")";
    }
}

// --- Host keys ---

TEST_F(SSHTransport, UnknownHostKeyIsRefusedWithItsFingerprintUntilAccepted)
{
    World &w = world();
    QFile::remove(knownHosts());
    // The whole folder goes, not just the file, so accepting the key later has to create .ssh as
    // well as known_hosts.
    QDir(mClientHome + QStringLiteral("/.ssh")).removeRecursively();
    w.sftp.markLog();
    auto c = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_FALSE(c->connect());
    const OVLExportError refused = c->lastError();
    EXPECT_EQ(refused.code(), kOVLExportErrorLoginRefused);
    // No authentication request may reach the server before its key is accepted; otherwise the
    // password could already have gone to an unknown host.
    EXPECT_FALSE(w.sftp.logSinceMark().contains("userauth-request"));

    QByteArray listed;
    ASSERT_TRUE(runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                                        QStringLiteral("-f"), w.hostKey + QStringLiteral(".pub")},
                        &listed));
    // ssh-keygen -l prints the key length, the fingerprint and then the comment, separated by
    // spaces, so the field at index 1 is the fingerprint. Taking it from OpenSSH's tool gives an
    // independent value to compare with.
    const QString fingerprint = QString::fromLatin1(listed.split(' ').value(1));
    ASSERT_TRUE(fingerprint.startsWith(QStringLiteral("SHA256:")));
    EXPECT_EQ(refused.userInfo().value(OVLSSHHostKeyFingerprintErrorKey).toString(), fingerprint);
    EXPECT_TRUE(refused.localizedDescription().contains(fingerprint));
    EXPECT_TRUE(refused.localizedDescription().contains(QStringLiteral("ssh-ed25519")));
    ASSERT_TRUE(OVLSSHKnownHosts::isUnknownHostKeyError(refused));

    // Accepting works from the error object alone: it has to carry enough about the key to write
    // the entry without contacting the server again.
    ASSERT_TRUE(OVLSSHKnownHosts::addHostKeyOfError(refused));
    struct stat st;
    ASSERT_EQ(::stat(native(knownHosts()).constData(), &st), 0);
    // The file must be readable and writable by its owner and by nobody else, whatever the umask
    // of the process is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same connection object is used again, so a refused attempt must leave it able to connect
    // once the key is known.
    EXPECT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();

    // The line written is one OpenSSH reads as well.
    EXPECT_TRUE(runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-F"), QStringLiteral("[127.0.0.1]:%1").arg(w.sftp.port),
                                                        QStringLiteral("-f"), knownHosts()}));
}

TEST_F(SSHTransport, HashedEntriesAreRecognised)
{
    World &w = world();
    // With -H, ssh-keygen rewrites the file in place and replaces the host names with salted
    // hashes. The client can then no longer compare text; it has to hash its own host and port
    // with each entry's salt.
    ASSERT_TRUE(runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-H"), QStringLiteral("-f"), knownHosts()}));
    // Confirms that the names are really gone. If hashing had done nothing, the login below would
    // succeed on a plain entry and prove nothing.
    ASSERT_FALSE(readBytes(knownHosts()).contains("127.0.0.1"));
    auto c = connection<OVLSCPConnection>(w.scp.port);
    EXPECT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
}

TEST_F(SSHTransport, ChangedHostKeyIsRefusedAndNeverOffered)
{
    World &w = world();
    // The recorded key is another one: as if the server had been replaced.
    writeBytes(knownHosts(), ("# earlier\n" + w.knownHostsLine(w.sftp.port, w.otherHostKey)).toUtf8());
    w.sftp.markLog();
    auto c = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_FALSE(c->connect());
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorLoginRefused);
    // A changed key and an unknown one share the same error code, so callers have to tell them
    // apart by userInfo. This flag marks the changed case.
    EXPECT_TRUE(c->lastError().userInfo().value(OVLSSHHostKeyChangedErrorKey).toBool());
    EXPECT_FALSE(OVLSSHKnownHosts::isUnknownHostKeyError(c->lastError()));
    // Adding must fail even when called directly with this error. Relying on the caller to check
    // isUnknownHostKeyError first would leave a way to accept a changed key.
    EXPECT_FALSE(OVLSSHKnownHosts::addHostKeyOfError(c->lastError()));
    EXPECT_FALSE(w.sftp.logSinceMark().contains("userauth-request")) << w.sftp.logSinceMark().constData();

    // The key of the same host on another port is another entry altogether.
    writeBytes(knownHosts(), w.knownHostsLine(w.scp.port, w.hostKey).toUtf8());
    // The file now holds the right key under the SCP server's port only. For the SFTP port that
    // means no entry, so the result must switch from changed to unknown.
    EXPECT_FALSE(c->connect());
    EXPECT_TRUE(OVLSSHKnownHosts::isUnknownHostKeyError(c->lastError()));
}

// A known_hosts that is no regular file (or is far too large to be one) is neither waited on nor
// read for ever: the key stays unchecked, nothing is sent, and the user is not asked to trust it.
TEST_F(SSHTransport, KnownHostsThatIsNoFileLeavesTheKeyUncheckedAtOnce)
{
    World &w = world();
    const QByteArray path = native(knownHosts());
    // Each make() puts a different obstacle at the path of known_hosts. The FIFO would block a
    // reader, /dev/zero would never end, a folder cannot be read as a file, and 17 << 20 is
    // 17,825,792 bytes of '#', a single huge comment line.
    const struct {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); }},
        {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.constData()), 0); }},
        {"folder", [&] { ASSERT_EQ(::mkdir(path.constData(), 0700), 0); }},
        {"17 MB", [&] { ASSERT_TRUE(writeBytes(knownHosts(), QByteArray(17 << 20, '#'))); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Two calls are needed because QFile::remove does not delete a folder and rmdir deletes
        // nothing else. One of them failing is normal. For the symbolic link the link itself is
        // removed, not /dev/zero.
        QFile::remove(knownHosts());
        ::rmdir(path.constData());
        c.make();
        w.sftp.markLog();
        // The this-> is required: the new variable has the same name as the fixture's method and
        // would hide it inside its own initialiser.
        auto connection = this->connection<OVLSFTPConnection>(w.sftp.port);
        // Starts as true so that the check below fails if connect() was never reached, instead of
        // taking the initial value for a refusal.
        bool connected = true;
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(knownHosts(), [&] { connected = connection->connect(); }));
        EXPECT_FALSE(connected);
        EXPECT_EQ(connection->lastError().code(), kOVLExportErrorLoginRefused);
        // The user has to learn which file is in the way, so its path must be part of the message.
        EXPECT_TRUE(connection->lastError().localizedDescription().contains(knownHosts()))
            << connection->lastError().localizedDescription().toStdString();
        EXPECT_FALSE(OVLSSHKnownHosts::isUnknownHostKeyError(connection->lastError()));
        EXPECT_FALSE(w.sftp.logSinceMark().contains("userauth-request"));
    }
    QFile::remove(knownHosts());
    ::rmdir(path.constData());
    // Puts a regular known_hosts back after the obstacles have been cleared away.
    trustServers();
}

// libssh2 reads a key pair's files itself: a FIFO in place of one is no pair, never waited on.
TEST_F(SSHTransport, KeyFileThatIsNoFileIsPassedOver)
{
    World &w = world();
    // The working DSA pair is what the login should fall back to once the unusable RSA entry has
    // been passed over.
    installKey(QStringLiteral("id_dsa"));
    const QString rsa = mClientHome + QStringLiteral("/.ssh/id_rsa");
    ASSERT_EQ(::mkfifo(native(rsa).constData(), 0600), 0);
    // The public half is a real file, so the pair looks complete by name and the type of the
    // private file is the one thing wrong with it.
    ASSERT_TRUE(writeBytes(rsa + QStringLiteral(".pub"), readBytes(world().root + QStringLiteral("/id_rsa.pub"))));
    auto c = connection<OVLSCPConnection>(w.scp.port, true, QString(QLatin1String("")));
    // Starts as false here, as success is expected: a call that never ran must not count as a
    // login.
    bool connected = false;
    ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(rsa, [&] { connected = c->connect(); }));
    EXPECT_TRUE(connected) << c->lastError().localizedDescription().toStdString();
}

// --- Reaching the server ---

TEST(SSHReach, RefusedUnknownAndSilentHosts)
{
    // A plain TEST without the fixture: no account is involved, so this runs without root too.
    // freePort() supplies a port with no listener, which makes the system refuse the connection at
    // once.
    auto refused = std::make_shared<OVLSFTPConnection>(QStringLiteral("127.0.0.1"), freePort(), QStringLiteral("u"),
                                                       QStringLiteral("p"), false);
    EXPECT_FALSE(refused->connect());
    EXPECT_EQ(refused->lastError().code(), kOVLExportErrorConnectionRefused);

    // The .invalid domain is reserved and does not resolve, so the attempt has to fail at the name
    // lookup, before port or login matter.
    auto unknown = std::make_shared<OVLSCPConnection>(QStringLiteral("no-such-host.invalid"), 22, QStringLiteral("u"),
                                                      QStringLiteral("p"), false);
    EXPECT_FALSE(unknown->connect());
    EXPECT_EQ(unknown->lastError().code(), kOVLExportErrorHostLookup);

    // A listener that takes the connection and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind() picks a free one. getsockname() then writes the chosen
    // port back into address, where the connection below reads it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    // accept() is not called. The kernel completes the TCP handshake for connections in the
    // backlog, so the client believes it is connected and waits for a greeting that does not come.
    // The test therefore lasts as long as the client's own time-out.
    ASSERT_EQ(::listen(listener, 4), 0);
    auto silent = std::make_shared<OVLSFTPConnection>(QStringLiteral("127.0.0.1"), ntohs(address.sin_port),
                                                      QStringLiteral("u"), QStringLiteral("p"), false);
    EXPECT_FALSE(silent->connect());
    EXPECT_EQ(silent->lastError().code(), kOVLExportErrorTimedOut);
    ::close(listener);
}

// The servers listen on ::1 too: both transports log in there, list and upload, with the host
// key recorded as OpenSSH records it for that address.
TEST_F(SSHTransport, BothTransportsReachTheServerOverIPv6)
{
    World &w = world();
    // Replaces the entries made by SetUp with ones for ::1. With the IPv4 lines alone the server's
    // key would count as unknown at this address.
    writeBytes(knownHosts(), (w.knownHostsLine(w.sftp.port, w.hostKey, QStringLiteral("::1")) +
                              w.knownHostsLine(w.scp.port, w.hostKey, QStringLiteral("::1")))
                                 .toUtf8());
    makeOwned(QStringLiteral("there.txt"), "there");
    for (const bool scp : {false, true}) {
        SCOPED_TRACE(scp ? "SCP" : "SFTP");
        std::shared_ptr<OVLServerConnection> c;
        if (scp)
            c = std::make_shared<OVLSCPConnection>(QStringLiteral("::1"), w.scp.port, w.user, w.password, false);
        else
            c = std::make_shared<OVLSFTPConnection>(QStringLiteral("::1"), w.sftp.port, w.user, w.password, false);
        ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
        const auto listing = c->currentContentsOfDirectory(w.home);
        ASSERT_TRUE(listing);
        QStringList names;
        for (const auto &entry : *listing)
            names << entry->name();
        EXPECT_TRUE(names.contains(QStringLiteral("there.txt"))) << names.join(',').toStdString();
        // A separate name for each transport, so the second upload cannot pass on the file left by
        // the first.
        const QString name = scp ? QStringLiteral("v6-scp.txt") : QStringLiteral("v6-sftp.txt");
        EXPECT_TRUE(c->uploadFile(localFile(name, "over IPv6"), serverPath(name)))
            << c->lastError().localizedDescription().toStdString();
        EXPECT_EQ(readBytes(serverPath(name)), "over IPv6");
        c->disconnect();
    }
}

// --- SFTP ---

TEST_F(SSHTransport, SftpListsCreatesDeletesAndSetsAttributes)
{
    World &w = world();
    // One of each kind the listing has to tell apart: a folder, a file, a link to a folder and a
    // link to nothing.
    makeOwned(QStringLiteral("d"), {}, true);
    makeOwned(QStringLiteral("f"), "file");
    makeLink(QStringLiteral("to-d"), QStringLiteral("d"));
    makeLink(QStringLiteral("dangling"), QStringLiteral("nowhere"));
    auto c = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    // The SFTP home is expected in canonical form, with links in its path resolved. The SCP test
    // below compares with the plain path instead.
    EXPECT_EQ(c->homeDirectory(), QFileInfo(w.home).canonicalFilePath());

    const auto listing = c->contentsOfDirectory(c->homeDirectory());
    ASSERT_TRUE(listing);
    QMap<QString, bool> entries;
    for (const auto &e : *listing)
        entries.insert(e->name(), e->isDirectory());
    // The SFTP listing includes "." and "..", unlike the SCP one. A link to a folder counts as a
    // folder, while a dangling link counts as a file.
    const QMap<QString, bool> expected{{QStringLiteral("."), true},      {QStringLiteral(".."), true},
                                       {QStringLiteral("d"), true},      {QStringLiteral("f"), false},
                                       {QStringLiteral("to-d"), true},   {QStringLiteral("dangling"), false}};
    EXPECT_EQ(entries, expected);

    const QString home = c->homeDirectory();
    ASSERT_TRUE(c->makeDirectoryAtPath(home + QStringLiteral("/made")));
    struct stat st;
    ASSERT_EQ(::stat(native(serverPath(QStringLiteral("made"))).constData(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the check also fails if one of
    // them was set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(c->makeDirectoryAtPath(home + QStringLiteral("/made")));

    // The failed makeDirectoryAtPath just above may have left an error behind. Clearing it lets
    // the check below show that a missing file is an ordinary answer and sets no error.
    c->setLastError(OVLExportError());
    // Begins as true, so fileExistsAtPath has to clear it actively. The return value alone could
    // not tell "not there" from "could not find out".
    bool failed = true;
    EXPECT_FALSE(c->fileExistsAtPath(home + QStringLiteral("/missing"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(c->lastError().isNull());
    // A dangling link counts as existing: the question is whether the name is taken, not whether
    // the target can be reached.
    EXPECT_TRUE(c->fileExistsAtPath(home + QStringLiteral("/dangling"), &failed));

    const QDateTime when = QDateTime::fromSecsSinceEpoch(1200000000);
    // Both attributes go in one call and both must arrive: 0640 as the mode and a modification
    // time exact to the second.
    ASSERT_TRUE(c->setAttributes({{kOVLFileModificationDate, when}, {kOVLFilePosixPermissions, 0640}},
                                 home + QStringLiteral("/f")));
    ASSERT_EQ(::stat(native(serverPath(QStringLiteral("f"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1200000000);

    ASSERT_TRUE(c->linkPath(home + QStringLiteral("/link"), QStringLiteral("d")));
    // QFile::symLinkTarget returns an absolute path, so the relative target "d" reads back as the
    // folder's full path in the account's home.
    EXPECT_EQ(QFile::symLinkTarget(serverPath(QStringLiteral("link"))), serverPath(QStringLiteral("d")));
    // An existing link is not replaced silently; it yields an error code of its own. The target
    // checked just above was read before this second attempt.
    EXPECT_FALSE(c->linkPath(home + QStringLiteral("/link"), QStringLiteral("f")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorCannotReplace);

    // A tree holding a link to a folder outside it: the link goes, the folder it names stays.
    makeOwned(QStringLiteral("keep"), {}, true);
    makeOwned(QStringLiteral("keep/precious"), "x");
    makeOwned(QStringLiteral("tree"), {}, true);
    makeOwned(QStringLiteral("tree/sub"), {}, true);
    makeOwned(QStringLiteral("tree/sub/file"), "y");
    makeLink(QStringLiteral("tree/out"), serverPath(QStringLiteral("keep")));
    ASSERT_TRUE(c->deleteItemAtPath(home + QStringLiteral("/tree"))) << c->lastError().localizedDescription().toStdString();
    EXPECT_FALSE(QFileInfo::exists(serverPath(QStringLiteral("tree"))));
    EXPECT_TRUE(QFileInfo::exists(serverPath(QStringLiteral("keep/precious"))));
    // Deleting a link to a folder must remove the link alone, also when the link is the item named
    // and not something found inside a tree.
    ASSERT_TRUE(c->deleteItemAtPath(home + QStringLiteral("/to-d")));
    EXPECT_TRUE(QFileInfo(serverPath(QStringLiteral("d"))).isDir());

    EXPECT_FALSE(c->deleteItemAtPath(home + QStringLiteral("/missing")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);

    // A folder the account may not read lists as the fallback, with the permission error.
    ASSERT_EQ(::mkdir(native(serverPath(QStringLiteral("closed"))).constData(), 0700), 0);
    // The returned listing is ignored on purpose; what counts is that the error changes from the
    // earlier "not found" to the permission one. The folder was made by root with mode 0700 and
    // not handed over, so the account cannot open it.
    c->contentsOfDirectory(home + QStringLiteral("/closed"));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);
}

TEST_F(SSHTransport, SftpUploadsAreExactReplaceAndLeaveNothingWhenStopped)
{
    World &w = world();
    auto c = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    const QString home = c->homeDirectory();
    // 5 * 131072 + 77 = 655,437 bytes. That makes five full chunks of 128 KiB and a last one of 77
    // bytes, hence the six reports expected below, and it covers a final chunk that is not full.
    const QByteArray data = randomBytes(5 * 128 * 1024 + 77);
    const QString local = localFile(QStringLiteral("take.wav"), data);
    Delegate d;
    // The connection is given the address of a local object. It was created before the delegate
    // and so outlives it, which is why the delegate is reset to null further down.
    c->setDelegate(&d);
    ASSERT_TRUE(c->uploadFile(local, home + QStringLiteral("/take.wav"))) << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("take.wav"))), data);
    EXPECT_EQ(d.sent, uint64_t(data.size()));
    EXPECT_EQ(d.chunks, 6);

    // Replacing keeps the old file until the new one is whole.
    const QByteArray second = randomBytes(1000);
    ASSERT_TRUE(c->uploadFile(localFile(QStringLiteral("second"), second), home + QStringLiteral("/take.wav")))
        << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("take.wav"))), second);

    Delegate stopper;
    // Two of the six chunks are sent before the stop, so there is a partial file on the server for
    // the clean-up to remove.
    stopper.abortAfterChunks = 2;
    c->setDelegate(&stopper);
    EXPECT_FALSE(c->uploadFile(local, home + QStringLiteral("/stopped.wav")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorUserAborted);
    // Exactly two: shouldAbort must be asked after each chunk, with no further one sent once it
    // has said yes.
    EXPECT_EQ(stopper.chunks, 2);
    EXPECT_FALSE(QFileInfo::exists(serverPath(QStringLiteral("stopped.wav"))));
    EXPECT_EQ(leftoverParts(), QStringList());

    c->setDelegate(nullptr);
    EXPECT_FALSE(c->uploadFile(mClientHome + QStringLiteral("/absent"), home + QStringLiteral("/x")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);

    // Made by root and left as root's: with 0755 the account can enter and list the folder but not
    // create a file in it.
    ASSERT_EQ(::mkdir(native(serverPath(QStringLiteral("readonly"))).constData(), 0755), 0);
    EXPECT_FALSE(c->uploadFile(local, home + QStringLiteral("/readonly/x")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);
}

TEST_F(SSHTransport, ServerGoneMidUploadLeavesNothingUnderTheName)
{
    World &w = world();
    for (bool scp : {false, true}) {
        std::shared_ptr<OVLServerConnection> c = transport(scp);
        ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
        Delegate d;
        // Cuts the sessions from within the upload. The file is 8 << 20 = 8,388,608 bytes, far
        // more than the first chunk, so the transfer cannot already be complete at that moment.
        d.atFirstChunk = [&] { (scp ? w.scp : w.sftp).killSessions(); };
        c->setDelegate(&d);
        const QString target = serverPath(QStringLiteral("cut.wav"));
        EXPECT_FALSE(c->uploadFile(localFile(QStringLiteral("big"), randomBytes(8 << 20)), target)) << scp;
        EXPECT_EQ(c->lastError().code(), kOVLExportErrorDisconnected) << scp << " "
                                                                       << c->lastError().localizedDescription().toStdString();
        // Just the final name is checked. A temporary part may stay behind, because the session
        // that would have deleted it is gone.
        EXPECT_FALSE(QFileInfo::exists(target)) << scp;
        // The delegate is declared after the connection and so is destroyed first at the end of
        // the round. Resetting the pointer keeps the connection from holding the address of a dead
        // object.
        c->setDelegate(nullptr);
    }
}

// --- SCP ---

TEST_F(SSHTransport, ScpListsCreatesDeletesWithShellCommands)
{
    World &w = world();
    makeOwned(QStringLiteral("d"), {}, true);
    makeOwned(QStringLiteral("empty"), {}, true);
    makeOwned(QStringLiteral("f"), "file");
    makeOwned(QStringLiteral("with space"), "s");
    makeLink(QStringLiteral("to-d"), QStringLiteral("d"));
    makeLink(QStringLiteral("dangling"), QStringLiteral("nowhere"));
    auto c = connection<OVLSCPConnection>(w.scp.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(c->homeDirectory(), w.home);
    // This server's ls knows the --time-style option. The test with the older ls expects the
    // opposite answer and a working listing all the same.
    EXPECT_TRUE(c->serverAcceptsTimeStyle());

    const auto listing = c->contentsOfDirectory(c->homeDirectory());
    ASSERT_TRUE(listing) << c->lastError().localizedDescription().toStdString();
    QMap<QString, bool> entries;
    for (const auto &e : *listing)
        entries.insert(e->name(), e->isDirectory());
    // The name with a space must arrive as one entry. Here "." and ".." are absent, although the
    // SFTP listing has them.
    const QMap<QString, bool> expected{{QStringLiteral("d"), true},        {QStringLiteral("empty"), true},
                                       {QStringLiteral("f"), false},       {QStringLiteral("with space"), false},
                                       {QStringLiteral("to-d"), true},     {QStringLiteral("dangling"), false}};
    EXPECT_EQ(entries, expected);

    const QString home = c->homeDirectory();
    bool failed = true;
    EXPECT_TRUE(c->fileExistsAtPath(home + QStringLiteral("/empty"), &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(c->fileExistsAtPath(home + QStringLiteral("/missing"), &failed));
    EXPECT_FALSE(failed);

    ASSERT_TRUE(c->makeDirectoryAtPath(home + QStringLiteral("/made")));
    EXPECT_TRUE(QFileInfo(serverPath(QStringLiteral("made"))).isDir());
    EXPECT_FALSE(c->makeDirectoryAtPath(home + QStringLiteral("/made")));
    // An existing folder gives the general error, not a permission or "not found" one.
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorUnknown);

    // A folder of root's: the account can neither make nor remove anything in it.
    ASSERT_EQ(::mkdir(native(serverPath(QStringLiteral("root-owned"))).constData(), 0755), 0);
    // The file lies in root's folder. Deleting a file needs write permission on the folder, not on
    // the file, so the attempt below must fail and leave it in place.
    ASSERT_TRUE(writeBytes(serverPath(QStringLiteral("root-owned/file")), "r"));
    EXPECT_FALSE(c->makeDirectoryAtPath(home + QStringLiteral("/root-owned/new")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);
    EXPECT_FALSE(c->deleteItemAtPath(home + QStringLiteral("/root-owned/file")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);
    EXPECT_TRUE(QFileInfo::exists(serverPath(QStringLiteral("root-owned/file"))));
    EXPECT_FALSE(c->linkPath(home + QStringLiteral("/root-owned/l"), QStringLiteral("f")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);

    ASSERT_TRUE(c->linkPath(home + QStringLiteral("/link"), QStringLiteral("d")));
    EXPECT_EQ(QFile::symLinkTarget(serverPath(QStringLiteral("link"))), serverPath(QStringLiteral("d")));

    makeOwned(QStringLiteral("keep"), {}, true);
    makeOwned(QStringLiteral("keep/precious"), "x");
    makeOwned(QStringLiteral("tree"), {}, true);
    makeOwned(QStringLiteral("tree/sub"), {}, true);
    makeOwned(QStringLiteral("tree/sub/file"), "y");
    makeLink(QStringLiteral("tree/out"), serverPath(QStringLiteral("keep")));
    ASSERT_TRUE(c->deleteItemAtPath(home + QStringLiteral("/tree"))) << c->lastError().localizedDescription().toStdString();
    EXPECT_FALSE(QFileInfo::exists(serverPath(QStringLiteral("tree"))));
    EXPECT_TRUE(QFileInfo::exists(serverPath(QStringLiteral("keep/precious"))));
    ASSERT_TRUE(c->deleteItemAtPath(home + QStringLiteral("/to-d")));
    EXPECT_TRUE(QFileInfo(serverPath(QStringLiteral("d"))).isDir());
    EXPECT_FALSE(c->deleteItemAtPath(home + QStringLiteral("/missing")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorNotFound);

    // Uploads: exact, replacing, and nothing left when stopped.
    const QByteArray data = randomBytes(3 * 128 * 1024 + 5);
    const QString local = localFile(QStringLiteral("take.wav"), data);
    ::chmod(native(local).constData(), 0640);
    ASSERT_TRUE(c->uploadFile(local, home + QStringLiteral("/take.wav"))) << c->lastError().localizedDescription().toStdString();
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("take.wav"))), data);
    struct stat st;
    ASSERT_EQ(::stat(native(serverPath(QStringLiteral("take.wav"))).constData(), &st), 0);
    // The mode 0640 set on the local file must travel with the upload. It differs from the usual
    // 0644, so a server default would not pass unnoticed.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The replacement is far shorter than the 393,221 bytes before it, so a file overwritten
    // without being cut to length would show old data after "small".
    ASSERT_TRUE(c->uploadFile(localFile(QStringLiteral("small"), "small"), home + QStringLiteral("/take.wav")));
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("take.wav"))), "small");
    Delegate stopper;
    stopper.abortAfterChunks = 1;
    c->setDelegate(&stopper);
    EXPECT_FALSE(c->uploadFile(local, home + QStringLiteral("/stopped.wav")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorUserAborted);
    EXPECT_FALSE(QFileInfo::exists(serverPath(QStringLiteral("stopped.wav"))));
    EXPECT_EQ(leftoverParts(), QStringList());
    c->setDelegate(nullptr);
    EXPECT_FALSE(c->uploadFile(local, home + QStringLiteral("/root-owned/take.wav")));
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorPermission);
}

// An upload onto the name of a folder fails, as rename(2) would, and leaves nothing inside it;
// a link of that name to a folder is replaced, and the folder it named stays as it was.
TEST_F(SSHTransport, UploadOntoAFolderFailsAndLeavesItAlone)
{
    for (bool scp : {false, true}) {
        SCOPED_TRACE(scp ? "SCP" : "SFTP");
        // Both rounds use the same names, so the second transport must not start with what the
        // first left behind.
        emptyHome();
        makeOwned(QStringLiteral("Dest.mp3"), {}, true);
        makeOwned(QStringLiteral("Dest.mp3/inner.txt"), "inner");
        makeOwned(QStringLiteral("keep"), {}, true);
        makeOwned(QStringLiteral("keep/precious"), "x");
        makeLink(QStringLiteral("Link.mp3"), serverPath(QStringLiteral("keep")));
        std::shared_ptr<OVLServerConnection> c = transport(scp);
        ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
        const QString local = localFile(QStringLiteral("take.mp3"), "the take");

        EXPECT_FALSE(c->uploadFile(local, serverPath(QStringLiteral("Dest.mp3"))));
        EXPECT_EQ(c->lastError().code(), kOVLExportErrorUnknown) << c->lastError().localizedDescription().toStdString();
        // A plain mv onto a folder's name succeeds by moving the file into that folder. Listing
        // the folder with hidden files included would reveal such a stray, even under its
        // temporary name.
        EXPECT_EQ(QDir(serverPath(QStringLiteral("Dest.mp3"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("inner.txt")});
        EXPECT_EQ(leftoverParts(), QStringList());

        ASSERT_TRUE(c->uploadFile(local, serverPath(QStringLiteral("Link.mp3"))))
            << c->lastError().localizedDescription().toStdString();
        // The name must now be a file of its own. Writing through the link would have left the
        // link in place and touched the folder behind it.
        EXPECT_FALSE(QFileInfo(serverPath(QStringLiteral("Link.mp3"))).isSymLink());
        EXPECT_EQ(readBytes(serverPath(QStringLiteral("Link.mp3"))), "the take");
        EXPECT_EQ(QDir(serverPath(QStringLiteral("keep"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("precious")});
        EXPECT_EQ(leftoverParts(), QStringList());
    }
}

TEST_F(SSHTransport, ScpCommandsDrainStandardErrorAndCapTheirOutput)
{
    World &w = world();
    auto c = connection<OVLSCPConnection>(w.scp.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    QByteArray output;
    OVLExportError error;
    int status = -1;
    // Far more on standard error than a channel window holds; a command that waited for it to be
    // read would run into the time-out instead.
    ASSERT_TRUE(c->_runRemoteCommand(QStringLiteral("head -c 4000000 /dev/zero >&2; echo done; exit 3"), &output,
                                     &status, &error))
        << error.localizedDescription().toStdString();
    // Exact equality shows two things: standard output is complete, and none of the 4,000,000
    // bytes sent to standard error were mixed into it.
    EXPECT_EQ(output, "done\n");
    // The non-zero exit status is handed back as a result, while the call itself still reports
    // success, since the command did run.
    EXPECT_EQ(status, 3);

    // One byte beyond the cap, the smallest output that has to be rejected, and with an I/O error
    // instead of a shortened result.
    EXPECT_FALSE(c->_runRemoteCommand(QStringLiteral("head -c %1 /dev/zero").arg(OVLSCPConnection::kMaxCommandOutput + 1),
                                      &output, &status, &error));
    EXPECT_EQ(error.code(), kOVLExportErrorIO);
    // The session is still usable afterwards.
    ASSERT_TRUE(c->_runRemoteCommand(QStringLiteral("echo again"), &output, &status, &error));
    EXPECT_EQ(output, "again\n");
}

TEST_F(SSHTransport, ScpNamesTravelAsOneArgumentEach)
{
    World &w = world();
    auto c = connection<OVLSCPConnection>(w.scp.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    const QString home = c->homeDirectory();
    // Each name would break a command line put together carelessly: quotes end a string early,
    // double spaces collapse, ";", "$()" and backticks start other commands, a newline ends the
    // line, and leading dashes look like options.
    const QStringList names{QStringLiteral("it's"), QStringLiteral("two  words"), QStringLiteral("a;touch marker1"),
                            QStringLiteral("$(touch marker2)"), QStringLiteral("`touch marker3`"),
                            QStringLiteral("line\nbreak"), QStringLiteral("-rf"), QStringLiteral("--help"),
                            QStringLiteral("\"quoted\" & >redirect")};
    for (const QString &name : names) {
        const std::string shown = name.toStdString();
        const QString folder = home + QLatin1Char('/') + name;
        ASSERT_TRUE(c->makeDirectoryAtPath(folder)) << shown;
        EXPECT_TRUE(QFileInfo(serverPath(name)).isDir()) << shown;
        bool failed = true;
        EXPECT_TRUE(c->fileExistsAtPath(folder, &failed)) << shown;
        // The name is used a second time, as a file inside the folder of that name, so the upload
        // path contains it twice.
        const QString file = folder + QLatin1Char('/') + name;
        ASSERT_TRUE(c->uploadFile(localFile(QStringLiteral("payload"), name.toUtf8()), file))
            << shown << " " << c->lastError().localizedDescription().toStdString();
        EXPECT_EQ(readBytes(serverPath(name + QLatin1Char('/') + name)), name.toUtf8()) << shown;
        // Here the bare name is the link's target, with no folder in front of it. A name such as
        // "-rf" therefore reaches the server starting with its dash.
        ASSERT_TRUE(c->linkPath(folder + QStringLiteral("/link"), name)) << shown;
        EXPECT_EQ(QFileInfo(serverPath(name + QStringLiteral("/link"))).symLinkTarget(), serverPath(name + QLatin1Char('/') + name)) << shown;
        ASSERT_TRUE(c->deleteItemAtPath(folder)) << shown;
        EXPECT_FALSE(QFileInfo::exists(serverPath(name))) << shown;
    }
    // These files would exist if the shell had run part of a name or obeyed the ">" in the last
    // one.
    for (const char *marker : {"marker1", "marker2", "marker3", "redirect"})
        EXPECT_FALSE(QFileInfo::exists(serverPath(QLatin1String(marker)))) << marker;
    // The account's home must be empty again. This also catches strays under names the marker list
    // does not foresee.
    EXPECT_EQ(QDir(w.home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

TEST_F(SSHTransport, LsWithoutTimeStyleIsNeverGivenIt)
{
    World &w = world();
    makeOwned(QStringLiteral("d"), {}, true);
    makeOwned(QStringLiteral("f"), "file");
    auto c = connection<OVLSCPConnection>(w.oldLs.port);
    ASSERT_TRUE(c->connect()) << c->lastError().localizedDescription().toStdString();
    // The older ls must be recognised while connecting, before the first listing is asked for.
    EXPECT_FALSE(c->serverAcceptsTimeStyle());
    const auto listing = c->contentsOfDirectory(c->homeDirectory());
    ASSERT_TRUE(listing) << c->lastError().localizedDescription().toStdString();
    QStringList names;
    // A slash marks the folders, so one list checks both names and kinds. It is sorted because the
    // order of a listing is not part of what is tested.
    for (const auto &e : *listing)
        names << e->name() + (e->isDirectory() ? QStringLiteral("/") : QString());
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("d/"), QStringLiteral("f")}));
    EXPECT_TRUE(c->deleteItemAtPath(c->homeDirectory() + QStringLiteral("/d")));
    EXPECT_FALSE(QFileInfo::exists(serverPath(QStringLiteral("d"))));
}

TEST_F(SSHTransport, LoginShellThatRunsNothingIsRefused)
{
    World &w = world();
    auto c = connection<OVLSCPConnection>(w.noShell.port);
    EXPECT_FALSE(c->connect());
    // The password is right, so this is not reported as a refused login: the connection as a whole
    // is unusable when the shell will not run commands.
    EXPECT_EQ(c->lastError().code(), kOVLExportErrorConnectionRefused);
    EXPECT_FALSE(c->connected());
}

// --- Through the path export engine ---

// Stops the export it belongs to when its upload number stopAt begins.
template <class Base>
class StoppingConnection : public Base {
public:
    using Base::Base;
    bool uploadFile(const QString &localPath, const QString &path) override
    {
        // Counting starts at one, so stopAt 0 matches no upload and the export runs through. After
        // abort() the call still goes on to Base::uploadFile, so the real upload code has to deal
        // with an export that is already being stopped.
        if (++uploads == stopAt && exporter)
            exporter->abort();
        return Base::uploadFile(localPath, path);
    }
    OVLExporter *exporter = nullptr;
    int uploads = 0;
    int stopAt = 0;
};

// A path exporter whose connections lead to the test's servers. The test sets scp, port and stopAt
// on it, and _newConnection passes them on when the engine asks for a connection.
class SSHPathExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("QVTestSSHPathExporter");
    QString className() const override { return kClassName; }
    OVLServerConnection::Ptr _newConnection() const override
    {
        const QString password = world().password;
        if (scp) {
            auto c = std::make_shared<StoppingConnection<OVLSCPConnection>>(QStringLiteral("127.0.0.1"), port, world().user,
                                                                            password, false);
            // _newConnection is const, but the connection must be able to call abort() on this
            // exporter, hence the cast. The pointer is plain and does not keep the exporter alive.
            c->exporter = const_cast<SSHPathExporter *>(this);
            c->stopAt = stopAt;
            return c;
        }
        auto c = std::make_shared<StoppingConnection<OVLSFTPConnection>>(QStringLiteral("127.0.0.1"), port, world().user,
                                                                         password, false);
        c->exporter = const_cast<SSHPathExporter *>(this);
        c->stopAt = stopAt;
        return c;
    }
    bool scp = false;
    uint16_t port = 0;
    int stopAt = 0;

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<SSHPathExporter>(); }
};

TEST_F(SSHTransport, ExportsThroughThePathEngineArriveWholeOrNotAtAll)
{
    ASSERT_TRUE(gPrivateFolders);
    // Registers a factory under the class name, so the engine can create this exporter by that
    // name.
    OVLExporter::registerClass(SSHPathExporter::kClassName, [] { return OVLExporter::make<SSHPathExporter>(); });
    World &w = world();
    const QString src = mClientHome + QStringLiteral("/src");
    const QString tree = src + QStringLiteral("/Takes");
    exporter_test::writeFile(tree + QStringLiteral("/a.txt"), "alpha");
    exporter_test::writeFile(tree + QStringLiteral("/nested/b.bin"), randomBytes(300 * 1024));
    // A relative link inside the exported folder. On the server it must lead to the copy of a.txt
    // there, not back to the local one.
    ASSERT_EQ(::symlink("a.txt", native(tree + QStringLiteral("/rel")).constData()), 0);
    ::chmod(native(tree + QStringLiteral("/a.txt")).constData(), 0640);
    const QByteArray song = randomBytes(1 << 20);
    exporter_test::writeFile(src + QStringLiteral("/song.wav"), song);

    for (bool scp : {false, true}) {
        QDir(w.home).removeRecursively();
        QDir().mkpath(w.home);
        ::chown(native(w.home).constData(), w.uid(), w.gid());
        // Puts a file in the way, so the first export also shows that the replace policy
        // overwrites it.
        makeOwned(QStringLiteral("song.wav"), "an older take");
        // Builds an exporter for the current transport that replaces existing files. With stopAt 0
        // it runs to the end; otherwise it is aborted when that upload begins.
        auto make = [&](const QStringList &items, int stopAt) {
            // A pooled connection of an earlier export would stand in for the stopping one.
            OVLIdleConnectionPool::defaultPool().flush();
            auto e = OVLExporter::make<SSHPathExporter>();
            e->scp = scp;
            e->port = scp ? w.scp.port : w.sftp.port;
            e->stopAt = stopAt;
            e->setPath(w.home);
            e->setPathIsDir(true);
            e->setReplacementPolicy(kOVLReplace);
            EXPECT_TRUE(e->setLocalFilePaths(items));
            return e;
        };
        const auto [end, error] = runExport(make({tree, src + QStringLiteral("/song.wav")}, 0));
        ASSERT_EQ(end, OVLExportFinishedNotification) << scp << " " << error.localizedDescription().toStdString();
        EXPECT_EQ(readBytes(serverPath(QStringLiteral("Takes/a.txt"))), "alpha") << scp;
        EXPECT_EQ(readBytes(serverPath(QStringLiteral("Takes/nested/b.bin"))), readBytes(tree + QStringLiteral("/nested/b.bin")))
            << scp;
        EXPECT_EQ(QFileInfo(serverPath(QStringLiteral("Takes/rel"))).symLinkTarget(), serverPath(QStringLiteral("Takes/a.txt")))
            << scp;
        EXPECT_EQ(readBytes(serverPath(QStringLiteral("song.wav"))), song) << scp;
        struct stat st;
        ASSERT_EQ(::stat(native(serverPath(QStringLiteral("Takes/a.txt"))).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << scp;

        // Stopped at the first upload of a new folder: the folder goes; at a file: nothing arrives.
        const auto [stoppedEnd, stoppedError] = runExport(make({src + QStringLiteral("/song.wav")}, 1));
        EXPECT_EQ(stoppedEnd, OVLExportAbortedNotification) << scp;
        EXPECT_EQ(readBytes(serverPath(QStringLiteral("song.wav"))), song) << scp;
        QDir(w.home).removeRecursively();
        QDir().mkpath(w.home);
        ::chown(native(w.home).constData(), w.uid(), w.gid());
        // stopAt 2 lets one upload go through, so something has been sent when the abort comes.
        // The empty home checked next shows that it was taken away again, together with the new
        // folders.
        const auto [folderEnd, folderError] = runExport(make({tree, src + QStringLiteral("/song.wav")}, 2));
        EXPECT_EQ(folderEnd, OVLExportAbortedNotification) << scp;
        EXPECT_EQ(QDir(w.home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList()) << scp;
        // Drops this transport's idle connections before the account's home is cleared for the
        // next round.
        OVLIdleConnectionPool::defaultPool().flush();
    }
}

// Every name a folder can hold is listed whole over SCP, as SFTP lists it: a newline, " -> ",
// leading dashes or spaces break nothing, and the duplicate check sees each of them.
TEST_F(SSHTransport, ScpListsEveryNameWhole)
{
    ASSERT_TRUE(gPrivateFolders);
    World &w = world();
    // Names that could be misread in the text output of ls: "x -> y.wav" looks like a link with
    // its target, "total 8" like the heading of a long listing and "ls: no" like an error message.
    const QStringList files{QStringLiteral("line\nbreak.wav"), QStringLiteral("x -> y.wav"), QStringLiteral("-rf"),
                            QStringLiteral(" leading"), QStringLiteral("trailing "), QStringLiteral(".hidden"),
                            QStringLiteral("tab\there"), QStringLiteral("total 8"), QStringLiteral("ls: no")};
    // The content starts with "old", so the export further down can be checked for having left
    // these files alone.
    for (const QString &name : files)
        makeOwned(name, "old " + name.toUtf8());
    makeOwned(QStringLiteral("folder\nwith break"), {}, true);
    makeOwned(QStringLiteral("d"), {}, true);
    makeLink(QStringLiteral("to d -> here"), serverPath(QStringLiteral("d")));
    makeLink(QStringLiteral("dangling"), QStringLiteral("nowhere"));

    // Lists the home as a map from name to "is a folder". The directory cache is switched off so
    // that the server is really asked. "." and ".." are dropped, because SFTP reports them and SCP
    // does not, and one expected map has to fit both.
    auto listed = [&](const std::shared_ptr<OVLServerConnection> &c) {
        QMap<QString, bool> entries;
        c->setUseDirectoryCache(false);
        const auto listing = c->contentsOfDirectory(w.home);
        EXPECT_TRUE(listing) << c->lastError().localizedDescription().toStdString();
        // The lambda returns a value, so it cannot use ASSERT to stop at a failed listing. An
        // empty listing stands in for it, and the comparison then fails without a null access.
        for (const auto &e : listing ? *listing : OVLDirectoryListing{}) {
            if (e->name() != QLatin1String(".") && e->name() != QLatin1String(".."))
                entries.insert(e->name(), e->isDirectory());
        }
        return entries;
    };
    auto scp = connection<OVLSCPConnection>(w.scp.port);
    ASSERT_TRUE(scp->connect()) << scp->lastError().localizedDescription().toStdString();
    auto sftp = connection<OVLSFTPConnection>(w.sftp.port);
    ASSERT_TRUE(sftp->connect()) << sftp->lastError().localizedDescription().toStdString();
    QMap<QString, bool> expected{{QStringLiteral("folder\nwith break"), true}, {QStringLiteral("d"), true},
                                 {QStringLiteral("to d -> here"), true}, {QStringLiteral("dangling"), false}};
    for (const QString &name : files)
        expected.insert(name, false);
    EXPECT_EQ(listed(scp), expected);
    EXPECT_EQ(listed(sftp), expected);

    // Exporting into that folder with "skip": the same names stay as they were, new ones arrive.
    OVLExporter::registerClass(SSHPathExporter::kClassName, [] { return OVLExporter::make<SSHPathExporter>(); });
    QStringList locals;
    // Two names that the server already has and one that it lacks. The skip policy has to
    // recognise the first two, awkward characters included, by comparing them with the SCP
    // listing.
    for (const QString &name : {QStringLiteral("x -> y.wav"), QStringLiteral("line\nbreak.wav"), QStringLiteral("fresh.wav")})
        locals << localFile(name, "new " + name.toUtf8());
    // Makes sure the export opens a connection of its own instead of taking over an idle one from
    // an earlier test.
    OVLIdleConnectionPool::defaultPool().flush();
    auto e = OVLExporter::make<SSHPathExporter>();
    e->scp = true;
    e->port = w.scp.port;
    e->setPath(w.home);
    e->setPathIsDir(true);
    e->setReplacementPolicy(kOVLSkip);
    ASSERT_TRUE(e->setLocalFilePaths(locals));
    const auto [end, error] = runExport(e);
    EXPECT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    // Still the old content: had the listing cut the name at the arrow, the file would have seemed
    // new and been overwritten.
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("x -> y.wav"))), "old x -> y.wav");
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("line\nbreak.wav"))), "old line\nbreak.wav");
    EXPECT_EQ(readBytes(serverPath(QStringLiteral("fresh.wav"))), "new fresh.wav");
    OVLIdleConnectionPool::defaultPool().flush();
}

} // namespace
