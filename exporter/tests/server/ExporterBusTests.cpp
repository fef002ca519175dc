// The exporter against real peers on a private bus of its own: the desktop keyring
// (gnome-keyring-daemon) and Avahi played by dbusmock, asked as the system bus.
#include "ExporterTestSupport.h"

#include "OVLExporter.h"
#include "OVLFTPExporter.h"
#include "OVLNFSConnection.h"
#include "OVLNFSExporter.h"
#include "OVLSSHExporters.h"
#include "OVLServerConnection.h"
#include "TestKeyring.h"

#include "FourCC.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using namespace exporter_test;

namespace {

const bool gPrivateFolders = usePrivateXdgFolders();

// One private bus for the whole executable, serving as both session and system bus, so that
// nothing here meets another test's keyring or mock.
class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        // No service files: nothing is started on demand, so a keyring exists only when a test
        // starts one, and nothing reaches another test's through the runtime folder.
        const QString dir = plat::test::scratchDir() + QStringLiteral("/bus");
        pid = plat::test::startPrivateBus(dir, true);
        ASSERT_GT(pid, 0);
        QDir().mkpath(dir + QStringLiteral("/runtime"));
        QFile::setPermissions(dir + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir + QStringLiteral("/runtime")));
    }
    void TearDown() override
    {
        if (mock.state() != QProcess::NotRunning) {
            mock.kill();
            mock.waitForFinished();
        }
        // The keyring daemon leaves with its bus.
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    int pid = 0;
    QProcess mock;
};

PrivateBus *gBus = static_cast<PrivateBus *>(::testing::AddGlobalTestEnvironment(new PrivateBus));

// The process that owns the keyring's name on this executable's bus; 0 when none does.
int keyringPid()
{
    QByteArray out;
    if (!plat::test::runTool(QStringLiteral("gdbus"),
            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
             QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
             QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"), QStringLiteral("org.freedesktop.secrets")}, &out))
        return 0;
    return QString::fromUtf8(out).section(QLatin1Char(' '), 1).section(QLatin1Char(','), 0, 0).toInt();
}

QString secretTool(const QStringList &args)
{
    QByteArray out;
    plat::test::runTool(QStringLiteral("secret-tool"), args, &out);
    return QString::fromUtf8(out);
}

const uint32_t kSFTP = plat::fourcc("sftp");

TEST(ExporterKeychain, PasswordsLiveInTheKeyringOnly)
{
    ASSERT_TRUE(gPrivateFolders);
    ASSERT_TRUE(startKeyring());
    auto e = OVLExporter::make<TestPathExporter>();
    const QString host = QStringLiteral("files.example.org"), user = QStringLiteral("ann");

    // Without the flag, or without host or user, nothing is touched.
    EXPECT_FALSE(e->_savePassword(QStringLiteral("p"), kSFTP, host, 22, user));
    e->setUsesKeychain(true);
    EXPECT_FALSE(e->_savePassword(QStringLiteral("p"), kSFTP, QString(), 22, user));
    EXPECT_FALSE(e->_savePassword(QStringLiteral("p"), kSFTP, host, 22, QString()));
    EXPECT_TRUE(secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), user}).isEmpty());

    // A null password with no item: yes, and nothing made.
    EXPECT_TRUE(e->_savePassword(nullptr, kSFTP, host, 22, user));
    EXPECT_TRUE(e->_keychainPasswordForProtocol(kSFTP, host, 22, user).isNull());

    EXPECT_TRUE(e->_savePassword(QStringLiteral("first secret"), kSFTP, host, 22, user));
    EXPECT_EQ(e->_keychainPasswordForProtocol(kSFTP, host, 22, user), QStringLiteral("first secret"));
    EXPECT_TRUE(e->_savePassword(QStringLiteral("second sécret"), kSFTP, host, 22, user));
    EXPECT_EQ(e->_keychainPasswordForProtocol(kSFTP, host, 22, user), QStringLiteral("second sécret"));
    // Another port or protocol is another item.
    EXPECT_TRUE(e->_keychainPasswordForProtocol(kSFTP, host, 2222, user).isNull());
    EXPECT_TRUE(e->_keychainPasswordForProtocol(plat::fourcc("ftp "), host, 22, user).isNull());
    EXPECT_EQ(secretTool({QStringLiteral("lookup"), QStringLiteral("server"), host, QStringLiteral("user"), user,
                          QStringLiteral("protocol"), QStringLiteral("sftp"), QStringLiteral("port"), QStringLiteral("22")}),
              QStringLiteral("second sécret"));
    // Never in the shared domain or the exporter's stored forms.
    e->addToHistory();
    QFile domain(OVLExporterDefaults().filePath());
    ASSERT_TRUE(domain.open(QIODevice::ReadOnly));
    EXPECT_FALSE(domain.readAll().contains("secret"));

    EXPECT_TRUE(e->_savePassword(nullptr, kSFTP, host, 22, user));
    EXPECT_TRUE(e->_keychainPasswordForProtocol(kSFTP, host, 22, user).isNull());
    EXPECT_TRUE(secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), user}).isEmpty());
}

// The remote exporters save their secret under their protocol's code, and setting the host or the
// user name reads it back; another login has none.
TEST(ExporterKeychain, RemoteExportersReloadTheSecretForHostAndUser)
{
    ASSERT_TRUE(startKeyring());
    const QList<std::function<OVLExporter::Ptr()>> makers{
        [] { return OVLExporter::make<OVLFTPExporter>(); }, [] { return OVLExporter::make<OVLSFTPExporter>(); },
        [] { return OVLExporter::make<OVLSCPExporter>(); }, [] { return OVLExporter::make<OVLServerExporter>(); }};
    for (const auto &make : makers) {
        const OVLExporter::Ptr saver = make();
        SCOPED_TRACE(saver->className().toStdString());
        const QString secret = saver->className() + QStringLiteral(" secret");
        saver->setUsesKeychain(true);
        ASSERT_TRUE(saver->setValueForKey(QStringLiteral("reload.example.org"), QStringLiteral("host")));
        ASSERT_TRUE(saver->setValueForKey(QStringLiteral("cy"), QStringLiteral("username")));
        ASSERT_TRUE(saver->setValueForKey(secret, QStringLiteral("password")));
        ASSERT_TRUE(saver->savePasswordToKeychain());

        const OVLExporter::Ptr reader = make();
        reader->setUsesKeychain(true);
        reader->setValueForKey(QStringLiteral("cy"), QStringLiteral("username"));
        EXPECT_EQ(reader->valueForKey(QStringLiteral("password")).toString(), QString());
        reader->setValueForKey(QStringLiteral("reload.example.org"), QStringLiteral("host"));
        EXPECT_EQ(reader->valueForKey(QStringLiteral("password")).toString(), secret);
        reader->setValueForKey(QStringLiteral("dee"), QStringLiteral("username"));
        EXPECT_EQ(reader->valueForKey(QStringLiteral("password")).toString(), QString());
    }
    // FTP, SSH (SFTP and SCP alike) and the remote-server exporter: three items.
    const QString items = secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("user"), QStringLiteral("cy")});
    EXPECT_EQ(items.count(QStringLiteral("secret = ")), 3) << items.toStdString();
}

// The network-volume exporter keeps one secret per protocol, host and user; the share is not
// part of it.
TEST(ExporterKeychain, NetworkVolumeSecretFollowsProtocolHostAndUser)
{
    ASSERT_TRUE(startKeyring());
    auto saver = OVLExporter::make<OVLNFSExporter>();
    saver->setUsesKeychain(true);
    saver->setProtocolNumber(kOVLNetworkProtocolSMB);
    saver->setHost(QStringLiteral("volume.example.org"));
    saver->setShare(QStringLiteral("media"));
    saver->setUsername(QStringLiteral("eve"));
    saver->setPassword(QStringLiteral("volume secret"));
    ASSERT_TRUE(saver->savePasswordToKeychain());
    EXPECT_TRUE(secretTool({QStringLiteral("lookup"), QStringLiteral("protocol"), QStringLiteral("smb"),
                            QStringLiteral("user"), QStringLiteral("eve")})
                    .contains(QStringLiteral("volume secret")));

    auto reader = OVLExporter::make<OVLNFSExporter>();
    reader->setUsesKeychain(true);
    reader->setProtocolNumber(kOVLNetworkProtocolSMB);
    reader->setUsername(QStringLiteral("eve"));
    reader->setShare(QStringLiteral("other share"));
    EXPECT_EQ(reader->password(), QString());
    reader->setHost(QStringLiteral("volume.example.org"));
    EXPECT_EQ(reader->password(), QStringLiteral("volume secret"));
    reader->setProtocolNumber(kOVLNetworkProtocolNFS);
    EXPECT_EQ(reader->password(), QString());
    reader->setProtocolNumber(kOVLNetworkProtocolSMB);
    EXPECT_EQ(reader->password(), QStringLiteral("volume secret"));
    reader->setUsername(QStringLiteral("fay"));
    EXPECT_EQ(reader->password(), QString());

    saver->setPassword(QString());
    EXPECT_TRUE(saver->savePasswordToKeychain());
    reader->setUsername(QStringLiteral("eve"));
    EXPECT_EQ(reader->password(), QString());
}

TEST(ExporterKeychain, LockedKeyringAnswersNothingWithoutWaiting)
{
    ASSERT_TRUE(startKeyring());
    auto e = OVLExporter::make<TestPathExporter>();
    e->setUsesKeychain(true);
    ASSERT_TRUE(e->_savePassword(QStringLiteral("kept"), kSFTP, QStringLiteral("locked.example.org"), 22, QStringLiteral("bo")));
    ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.secrets"),
         QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/secrets"),
         QStringLiteral("--method"), QStringLiteral("org.freedesktop.Secret.Service.Lock"),
         QStringLiteral("['/org/freedesktop/secrets/collection/login']")}));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(e->_keychainPasswordForProtocol(kSFTP, QStringLiteral("locked.example.org"), 22, QStringLiteral("bo")).isNull());
    EXPECT_FALSE(e->_savePassword(QStringLiteral("new"), kSFTP, QStringLiteral("locked.example.org"), 22, QStringLiteral("bo")));
    EXPECT_LT(t.elapsed(), 20000);
}

TEST(ExporterKeychain, AbsentKeyringAnswersNothingWithoutWaiting)
{
    // Stop the keyring daemon this executable started, if any: the one that owns the name on
    // its private bus.
    if (const int pid = keyringPid(); pid > 1) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(plat::test::runUntil([&] { return ::kill(pid, 0) != 0; }));
    }
    auto e = OVLExporter::make<TestPathExporter>();
    e->setUsesKeychain(true);
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(e->_keychainPasswordForProtocol(kSFTP, QStringLiteral("h"), 22, QStringLiteral("u")).isNull());
    EXPECT_FALSE(e->_savePassword(QStringLiteral("p"), kSFTP, QStringLiteral("h"), 22, QStringLiteral("u")));
    EXPECT_LT(t.elapsed(), 20000);
}

// --- ".local" names through a mocked Avahi ---

class AvahiNames : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QProcess &mock = gBus->mock;
        mock.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                                QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                                QStringLiteral("org.freedesktop.Avahi.Server")});
        ASSERT_TRUE(mock.waitForStarted(30000));
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--system"),
                                                                   QStringLiteral("--timeout"), QStringLiteral("60"),
                                                                   QStringLiteral("org.freedesktop.Avahi")}));
        // The mock answers by service name: printer resolves to IPv4 only when asked for IPv4
        // (as the exporter asks), v6only has only an IPv6 address, silent never answers in time.
        const QString code = QStringLiteral(
            "import time\n"
            "if args[2] == 'silent':\n"
            "    time.sleep(4)\n"
            "ok = args[2] == 'printer' and args[3] == '_afpovertcp._tcp' and args[4] == 'local.' and args[5] == 0\n"
            "addr = '::1' if args[2] == 'v6only' else ('127.0.0.5' if ok else '')\n"
            "ret = (args[0], args[1], args[2], args[3], args[4], args[2] + '.local', 0, addr, 548, [], 0)\n");
        ASSERT_TRUE(plat::test::runUntil([&] {
            return plat::test::runTool(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--system"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.Avahi"),
                 QStringLiteral("--object-path"), QStringLiteral("/"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.DBus.Mock.AddMethod"), QStringLiteral("org.freedesktop.Avahi.Server"),
                 QStringLiteral("ResolveService"), QStringLiteral("iisssiu"), QStringLiteral("iissssisqaayu"), code});
        }));
    }
};

TEST_F(AvahiNames, LocalNamesResolveToIPv4OrStayAsTheyAre)
{
    struct Case {
        QString host, type, answer;
    } cases[] = {
        {QStringLiteral("printer.local."), OVLAFPBonjourService, QStringLiteral("127.0.0.5")},
        {QStringLiteral("printer.local"), OVLAFPBonjourService, QStringLiteral("127.0.0.5")},
        {QStringLiteral("printer.local"), OVLSFTPBonjourService, QStringLiteral("printer.local")},
        {QStringLiteral("v6only.local"), OVLAFPBonjourService, QStringLiteral("v6only.local")},
        {QStringLiteral("silent.local"), OVLAFPBonjourService, QStringLiteral("silent.local")},
        {QStringLiteral("printer.example.org"), OVLAFPBonjourService, QStringLiteral("printer.example.org")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLServerConnection::_resolveHostname(c.host, c.type), c.answer) << qPrintable(c.host + " " + c.type);
}

} // namespace
