// The remote-server exporters without a server: defaults, login methods and their secrets, the
// stored forms (history and shortcuts read back with plistlib), summaries, and which protocols a
// connect tries and which error it reports, over stand-in transports.
#include "server/ExporterTestSupport.h"

#include "OVLExportShortcut.h"
#include "OVLFTPConnection.h"
#include "OVLFTPExporter.h"
#include "OVLNFSConnection.h"
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "OVLSSHExporters.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace exporter_test;

namespace {

// Evaluated before any test body runs. SetUp stops when it is false, because it removes the stored
// history and shortcuts.
const bool gPrivateFolders = usePrivateXdgFolders();
// Neither text is part of any other value used here, so finding one in the stored file means that
// a secret was written.
const QString kSecret = QStringLiteral("s3cret-Zq9");
const QString kPassphrase = QStringLiteral("phrase-Xk4");

class RemoteExporters : public ::testing::Test {
protected:
    // History and shortcuts are kept in a file between tests; without the removal the expected
    // numbers of entries would depend on which tests ran before.
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        OVLExporterDefaults().remove(kOVLExportShortcutsKey);
    }
    // The library's own transports again: FTP, SFTP and SCP by password, AFP and SMB.
    void TearDown() override
    {
        // The makers are shared by the whole process and connectOver() replaces all five, so every
        // protocol is cleared and set anew after each test.
        for (int p = 1; p <= 5; ++p)
            OVLSetServerConnectionMaker(p, nullptr);
        OVLSetServerConnectionMaker(kOVLServerProtocolFTP, [](const OVLServerLogin &l) {
            return std::make_shared<OVLFTPConnection>(l.host, l.port, l.username, l.password);
        });
        OVLSetServerConnectionMaker(kOVLServerProtocolSFTP, [](const OVLServerLogin &l) {
            return std::make_shared<OVLSFTPConnection>(l.host, l.port, l.username, l.password, false);
        });
        OVLSetServerConnectionMaker(kOVLServerProtocolSCP, [](const OVLServerLogin &l) {
            return std::make_shared<OVLSCPConnection>(l.host, l.port, l.username, l.password, false);
        });
        OVLSetServerConnectionMaker(kOVLServerProtocolAFP, [](const OVLServerLogin &l) {
            return std::make_shared<OVLNFSConnection>(l.host, l.share, kOVLNetworkProtocolAFP, l.username, l.password);
        });
        OVLSetServerConnectionMaker(kOVLServerProtocolSMB, [](const OVLServerLogin &l) {
            return std::make_shared<OVLNFSConnection>(l.host, l.share, kOVLNetworkProtocolSMB, l.username, l.password,
                                                      l.port);
        });
    }
};

// Gives every exporter class the same host, user and path, so two of them differ only in class and
// in what a test changes afterwards.
template <class T>
std::shared_ptr<T> configured()
{
    auto e = OVLExporter::make<T>();
    e->setHost(QStringLiteral("files.example.org"));
    e->setUsername(QStringLiteral("ann"));
    e->setPath(QStringLiteral("/srv/music"));
    return e;
}

TEST_F(RemoteExporters, NewExportersHaveTheirDefaults)
{
    // Both classes are cast to their common SSH base so that one set of checks covers them.
    for (const auto &e : {std::static_pointer_cast<OVLSSHExporter>(OVLExporter::make<OVLSFTPExporter>()),
                          std::static_pointer_cast<OVLSSHExporter>(OVLExporter::make<OVLSCPExporter>())}) {
        SCOPED_TRACE(e->className().toStdString());
        EXPECT_EQ(e->port(), 22);
        EXPECT_TRUE(e->pathIsDir());
        EXPECT_FALSE(e->useKeyAuthentication());
        EXPECT_EQ(e->encodeAsDictionary().value(QStringLiteral("authenticationMethod")).toString(), QStringLiteral("Password"));
        EXPECT_EQ(e->destination(), OVLExportDestination::serverDestination());
        // An exporter must be creatable from its class name, since the name is what a stored entry
        // keeps to say which class to build.
        EXPECT_TRUE(OVLExporter::newInstanceOfClass(e->className()));
    }
    auto ftp = OVLExporter::make<OVLFTPExporter>();
    EXPECT_EQ(ftp->port(), 21);
    EXPECT_TRUE(ftp->pathIsDir());
    // FTP has no choice of login method, so neither the stored form nor the key lookup may offer
    // one.
    EXPECT_FALSE(ftp->encodeAsDictionary().contains(QStringLiteral("authenticationMethod")));
    EXPECT_FALSE(ftp->respondsToKey(QStringLiteral("useKeyAuthentication")));
    EXPECT_EQ(ftp->destination(), OVLExportDestination::serverDestination());
    EXPECT_TRUE(OVLExporter::newInstanceOfClass(ftp->className()));
    auto server = OVLExporter::make<OVLServerExporter>();
    const QVariantMap d = server->encodeAsDictionary();
    // Protocol 0 is stored as a number even though nothing was chosen; it is the value shown as
    // "Best available" below.
    EXPECT_EQ(d.value(QStringLiteral("protocol")), QVariant(0));
    // Fields that were not set are left out of the stored form and not written as empty text.
    for (const char *key : {"host", "share", "username"})
        EXPECT_FALSE(d.contains(QLatin1String(key))) << key;
    EXPECT_EQ(server->protocol(), QStringLiteral("Best available"));
    // The path is kept exactly as given, including the slash at its end.
    server->setPath(QStringLiteral("/a/b/"));
    EXPECT_EQ(server->path(), QStringLiteral("/a/b/"));
}

TEST_F(RemoteExporters, LoginMethodKeepsOnlyItsOwnSecretAndCopiesKeepIt)
{
    auto e = configured<OVLSFTPExporter>();
    e->setPassword(kSecret);
    // Goes through the lookup by key name, which must have the same effect as the direct setter
    // used further down: the password is dropped as soon as key login is on.
    ASSERT_TRUE(e->setValueForKey(true, QStringLiteral("useKeyAuthentication")));
    EXPECT_EQ(e->password(), QString());
    e->setKeyPassphrase(kPassphrase);

    // The copy is taken while key login is on and keeps its method and passphrase when the
    // original changes below.
    auto copy = std::static_pointer_cast<OVLSFTPExporter>(e->copy());
    EXPECT_TRUE(copy->useKeyAuthentication());
    EXPECT_EQ(copy->keyPassphrase(), kPassphrase);
    EXPECT_TRUE(copy->isEqualToExporter(*e));

    // Switching back clears the passphrase in the same way, so the exporter holds the secret of
    // one method at a time.
    e->setUseKeyAuthentication(false);
    EXPECT_EQ(e->keyPassphrase(), QString());
    e->setPassword(kSecret);
    EXPECT_EQ(std::static_pointer_cast<OVLSFTPExporter>(e->copy())->password(), kSecret);
    // The method and the secrets take no part in equality; the class and the port do.
    EXPECT_TRUE(copy->isEqualToExporter(*e));
    auto scp = configured<OVLSCPExporter>();
    // Host, user and path are the same on both sides, so the class alone makes them unequal.
    EXPECT_FALSE(scp->isEqualToExporter(*e));
    scp = configured<OVLSCPExporter>();
    auto other = configured<OVLSCPExporter>();
    other->setPort(2222);
    EXPECT_FALSE(scp->isEqualToExporter(*other));

    auto a = configured<OVLServerExporter>(), b = configured<OVLServerExporter>();
    // Two different protocols still compare as equal: for this exporter the protocol is a way to
    // reach the server and not part of its identity.
    a->setProtocolNumber(2);
    b->setProtocolNumber(5);
    EXPECT_TRUE(a->isEqualToExporter(*b));
    a->setPassword(kSecret);
    EXPECT_EQ(std::static_pointer_cast<OVLServerExporter>(a->copy())->password(), kSecret);

    auto ftp = configured<OVLFTPExporter>();
    ftp->setPassword(kSecret);
    auto ftpCopy = std::static_pointer_cast<OVLFTPExporter>(ftp->copy());
    EXPECT_EQ(ftpCopy->password(), kSecret);
    EXPECT_TRUE(ftpCopy->isEqualToExporter(*ftp));
    // The copy was equal until its port moved away from the default 21, so the port alone makes
    // the difference.
    ftpCopy->setPort(2121);
    EXPECT_FALSE(ftpCopy->isEqualToExporter(*ftp));
}

TEST_F(RemoteExporters, StoredFormsHoldTheLoginButNoSecret)
{
    auto sftp = configured<OVLSFTPExporter>();
    sftp->setPort(2222);
    sftp->setUseKeyAuthentication(true);
    sftp->setKeyPassphrase(kPassphrase);
    auto scp = configured<OVLSCPExporter>();
    scp->setPassword(kSecret);
    auto server = configured<OVLServerExporter>();
    server->setShare(QStringLiteral("Media"));
    server->setPassword(kSecret);
    auto ftp = configured<OVLFTPExporter>();
    ftp->setPassword(kSecret);

    // Each exporter is stored twice, as a history entry and as a shortcut, so the search for
    // secrets below covers both forms. The order of the list is also the order of the history
    // entries read back later.
    for (const OVLExporter::Ptr &e : QList<OVLExporter::Ptr>{sftp, scp, server, ftp}) {
        e->addToHistory();
        OVLExportShortcut::shortcutForExporter(e, e->className())->addToPrefs();
    }
    // The file is read as raw bytes, so a secret is found whichever key it was stored under.
    const QByteArray file = [] {
        QFile f(OVLExporterDefaults().filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // An empty read would pass both searches below without proving anything, so the test stops
    // here in that case.
    ASSERT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains(kSecret.toUtf8()));
    EXPECT_FALSE(file.contains(kPassphrase.toUtf8()));

    QByteArray out;
    // Python's plistlib reads the file independently of the library's own reader. The last column
    // lists the keys with "pass" in their name and has to be empty, so not even an empty password
    // field may be stored.
    ASSERT_TRUE(plat::test::runTool(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\n"
                        "for e in d['OVLExportHistory']:\n"
                        " print(e['class'], e.get('host'), e.get('port'), e.get('username'), e.get('authenticationMethod'),"
                        " e.get('protocol'), e.get('share'), sorted(k for k in e if 'pass' in k.lower()))"),
         OVLExporterDefaults().filePath()},
        &out));
    // None marks a key that is absent: the server exporter stores a protocol and a share but no
    // port, and FTP stores a port but no login method.
    EXPECT_EQ(QString::fromUtf8(out).trimmed(),
              QStringLiteral("OVLSFTPExporter files.example.org 2222 ann Key Pair None None []\n"
                             "OVLSCPExporter files.example.org 22 ann Password None None []\n"
                             "OVLServerExporter files.example.org None ann None 0 Media []\n"
                             "OVLFTPExporter files.example.org 21 ann None None None []"));

    // Read back: the method and the address, secrets empty until the keyring is asked.
    const auto history = OVLExporter::history();
    // The entries are taken by index below, so the test must not go on with fewer than four.
    ASSERT_EQ(history.size(), 4);
    // The cast succeeds only if the entry was rebuilt as its own class and not as a general
    // exporter.
    auto back = std::dynamic_pointer_cast<OVLSFTPExporter>(history[0]);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->useKeyAuthentication());
    EXPECT_EQ(back->port(), 2222);
    EXPECT_EQ(back->keyPassphrase(), QString());
    // The secret is gone, yet the two are equal, because equality looks at the address and the
    // class and leaves secrets out.
    EXPECT_TRUE(back->isEqualToExporter(*sftp));
    auto backServer = std::dynamic_pointer_cast<OVLServerExporter>(history[2]);
    ASSERT_TRUE(backServer);
    EXPECT_EQ(backServer->share(), QStringLiteral("Media"));
    EXPECT_EQ(backServer->password(), QString());
    auto backFtp = std::dynamic_pointer_cast<OVLFTPExporter>(history[3]);
    ASSERT_TRUE(backFtp);
    EXPECT_EQ(backFtp->password(), QString());
    EXPECT_TRUE(backFtp->isEqualToExporter(*ftp));
    EXPECT_EQ(OVLExportShortcut::shortcutsFromPrefs().size(), 4);
}

TEST_F(RemoteExporters, DescriptionsAndSummariesShowOnlyANonDefaultPort)
{
    auto scp = configured<OVLSCPExporter>();
    // The short form ends with the last part of the path, "music" from "/srv/music"; the long form
    // shows the whole path on a second line.
    EXPECT_EQ(scp->description(), QStringLiteral("SCP - ann@files.example.org - music"));
    EXPECT_EQ(scp->longDescription(), QStringLiteral("ann@files.example.org via SCP\n/srv/music"));
    // A port of 0 in the summary means that there is nothing to show: 22 is the default for SCP
    // and becomes 0, while 2222 is passed on. FTP does the same with 21.
    EXPECT_EQ(scp->serverSummary()->port, 0);
    scp->setPort(2222);
    EXPECT_EQ(scp->serverSummary()->port, 2222);
    EXPECT_EQ(scp->serverSummary()->protocol, QStringLiteral("SCP"));

    auto ftp = configured<OVLFTPExporter>();
    EXPECT_EQ(ftp->description(), QStringLiteral("FTP - ann@files.example.org - music"));
    EXPECT_EQ(ftp->longDescription(), QStringLiteral("ann@files.example.org via FTP\n/srv/music"));
    EXPECT_EQ(ftp->serverSummary()->port, 0);
    ftp->setPort(2121);
    EXPECT_EQ(ftp->serverSummary()->port, 2121);
    EXPECT_EQ(ftp->serverSummary()->protocol, QStringLiteral("FTP"));

    auto server = configured<OVLServerExporter>();
    // Without a path the short form drops that part, while the long form keeps its line break with
    // nothing after it. No protocol is named either, since none is chosen.
    server->setPath(QString());
    EXPECT_EQ(server->description(), QStringLiteral("ann@files.example.org"));
    EXPECT_EQ(server->longDescription(), QStringLiteral("ann@files.example.org\n"));
    server->setProtocolNumber(2);
    EXPECT_EQ(server->serverSummary()->protocol, QStringLiteral("SFTP"));
    // A number outside the known protocols is shown like 0.
    server->setProtocolNumber(9);
    EXPECT_EQ(server->protocol(), QStringLiteral("Best available"));
}

// A transport that answers with a fixed error code, or connects when the code is -1.
class ScriptedConnection : public OVLServerConnection {
public:
    explicit ScriptedConnection(int code) : mCode(code) {}
    bool connect() override
    {
        if (mCode < 0)
            return true;
        // The error is set before the failure is returned, since it is what a chosen protocol's
        // failure hands on to the caller.
        setLastError(OVLExportError::errorWithCode(mCode, 0, QString()));
        return false;
    }
    int mCode;
};

// What one connect of a remote-server exporter did: the protocols announced in turn, and the
// connection or the error.
struct Attempt {
    QStringList notices;
    // Null when the connect failed; the error is then set.
    OVLServerConnection::Ptr connection;
    OVLExportError error;
};

// Each protocol's transport answers with codes[protocol] (-1 connects); a protocol missing from
// codes has no transport.
Attempt connectOver(OVLServerExporter &e, const QMap<int, int> &codes)
{
    // Every protocol is set on each call, so no transport from an earlier case can answer in this
    // one.
    for (int p = 1; p <= 5; ++p) {
        if (codes.contains(p)) {
            // The code is copied into the lambda, because the maker is called only later, during
            // the connect, when this variable is gone.
            const int code = codes.value(p);
            OVLSetServerConnectionMaker(p, [code](const OVLServerLogin &) { return std::make_shared<ScriptedConnection>(code); });
        } else {
            // A protocol without a transport is still announced when its turn comes, and then
            // counts as failed.
            OVLSetServerConnectionMaker(p, nullptr);
        }
    }
    Attempt a;
    auto &center = plat::NotificationCenter::defaultCenter();
    // Listens to this exporter alone and must stay registered until the connect has returned,
    // since the protocols are announced while it runs.
    plat::ObserverGuard guard(center, center.addObserver(OVLConnectingNotification, &e, [&](const plat::Notification &n) {
        a.notices << n.userInfo.value(QStringLiteral("protocol")).toString();
    }));
    a.connection = e._connectionOrError(&a.error);
    return a;
}

// A chosen protocol's own failure is the user's to see; when best available has tried them all,
// no one transport's error stands for the rest: code 17, without a path or an underlying code.
TEST_F(RemoteExporters, ChosenProtocolIsTriedAloneAndBestAvailableFailsAsUnknown)
{
    // In the first row nothing is chosen: SCP and SFTP fail with 5, AFP and SMB have no transport,
    // and FTP connects. All five are announced in that order, no error remains, and the protocol
    // becomes 1.
    struct Case {
        const char *name;
        int chosen;
        QMap<int, int> codes; // protocol -> connect result (-1 works); missing: no transport
        QStringList notices;
        int error;       // -1: connected
        int protocolAfter;
    } cases[] = {
        {"only FTP answers", 0, {{5, 5}, {2, 5}, {1, -1}}, {"SCP", "SFTP", "AFP", "SMB", "FTP"}, -1, 1},
        {"chosen SFTP is down", 2, {{2, 5}, {1, -1}, {5, -1}}, {"SFTP"}, 5, 2},
        {"chosen SFTP refuses the login", 2, {{2, 1}, {1, -1}}, {"SFTP"}, 1, 2},
        {"chosen AFP has no transport", 3, {{1, -1}}, {"AFP"}, 5, 3},
        {"best available: a refused login among unreachable ones", 0, {{5, 5}, {2, 1}, {1, 6}},
         {"SCP", "SFTP", "AFP", "SMB", "FTP"}, 17, 0},
        {"best available: nothing reachable", 0, {{5, 6}, {2, 5}, {1, 5}}, {"SCP", "SFTP", "AFP", "SMB", "FTP"}, 17, 0},
        {"best available: no transport at all", 0, {}, {"SCP", "SFTP", "AFP", "SMB", "FTP"}, 17, 0},
        {"chosen SCP works", 5, {{5, -1}}, {"SCP"}, -1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto e = configured<OVLServerExporter>();
        e->setProtocolNumber(c.chosen);
        const Attempt a = connectOver(*e, c.codes);
        // The comparison covers the order as well as the names: a chosen protocol must be the only
        // one announced, even if another would have answered.
        EXPECT_EQ(a.notices, c.notices);
        if (c.error < 0) {
            EXPECT_TRUE(a.connection);
            // The errors of the protocols that failed earlier must not be left over once a later
            // one has connected.
            EXPECT_TRUE(a.error.isNull());
        } else {
            EXPECT_FALSE(a.connection);
            // A chosen protocol passes on its own code. Chosen AFP has no transport to set one,
            // and the expected code is then 5.
            EXPECT_EQ(a.error.code(), c.error);
            if (c.error == kOVLExportErrorUnknown) {
                EXPECT_FALSE(a.error.userInfo().contains(plat::kFilePathErrorKey));
                EXPECT_FALSE(a.error.userInfo().contains(kOVLUnderlyingErrorKey));
            }
        }
        // After a complete failure the number is still 0, so the next connect tries them all
        // again; a chosen protocol stays chosen even when it failed.
        EXPECT_EQ(e->protocolNumber(), c.protocolAfter);
    }
}

// Best available remembers the protocol that worked, in the history too; the entry tries it
// first next time and the others after it when the server no longer offers it.
TEST_F(RemoteExporters, ARememberedProtocolGoesFirstAndTheOthersFollowWhenItFails)
{
    struct Case {
        const char *name;
        int worked; // the protocol of the first export
        QMap<int, int> codes; // of the second
        QStringList notices;
        int error; // -1: connected
        int protocolAfter;
    } cases[] = {
        {"SFTP dropped, FTP offered", 2, {{2, 5}, {1, -1}}, {"SFTP", "SCP", "AFP", "SMB", "FTP"}, -1, 1},
        {"AFP still there", 3, {{3, -1}, {5, -1}}, {"AFP"}, -1, 3},
        {"FTP gone, SCP offered", 1, {{5, -1}}, {"FTP", "SCP"}, -1, 5},
        {"SFTP now refuses the login, the rest unreachable", 2, {{2, 1}, {5, 5}, {1, 6}},
         {"SFTP", "SCP", "AFP", "SMB", "FTP"}, 17, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty history, so the single entry checked below is the one
        // made by its own first connect.
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        auto first = configured<OVLServerExporter>();
        // Only one protocol has a transport, so best available has to settle on it. The connect
        // itself adds the history entry; the test does not call addToHistory().
        ASSERT_TRUE(connectOver(*first, {{c.worked, -1}}).connection);
        const auto history = OVLExporter::history();
        ASSERT_EQ(history.size(), 1);
        // Works on a copy of the entry, as the protocol it remembers must survive copying too.
        auto e = std::dynamic_pointer_cast<OVLServerExporter>(history.last()->copy());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->protocolNumber(), c.worked);
        // A remembered protocol has a number like a chosen one but does not count as chosen. That
        // difference lets the connect go on to the others when it fails.
        EXPECT_FALSE(e->protocolIsChosen());
        const Attempt a = connectOver(*e, c.codes);
        // With FTP remembered and only SCP on offer, FTP is announced first and fails, then SCP
        // comes first in the usual order and connects, so the list ends there. The remembered
        // protocol is not tried a second time.
        EXPECT_EQ(a.notices, c.notices);
        if (c.error < 0) {
            EXPECT_TRUE(a.connection);
            EXPECT_TRUE(a.error.isNull());
            // The history has to follow the change, so that the next export begins with the
            // protocol that worked now.
            EXPECT_EQ(OVLExporter::history().last()->valueForKey(QStringLiteral("protocol")).toInt(), c.protocolAfter);
        } else {
            EXPECT_FALSE(a.connection);
            EXPECT_EQ(a.error.code(), c.error);
        }
        // When everything fails, the remembered number stays: in the last case the error is 17 and
        // the protocol is still 2.
        EXPECT_EQ(e->protocolNumber(), c.protocolAfter);
    }
}

} // namespace
