// The online-disk exporter: its login forms and keyring item, and exports and browsing against
// `rclone serve webdav` through the path export engine.
#include "ExporterTestSupport.h"
#include "OVLBrowser.h"
#include "OVLIdleConnectionPool.h"
#include "OVLKeychain.h"
#include "OVLiDiskConnection.h"
#include "OVLiDiskExporter.h"
#include "TestKeyring.h"
#include "WebDAVTestServers.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

using namespace webdav_test;
using exporter_test::startKeyring;

// Tests an exporter in two layers. The plain tests look at its login state: the typed or stored
// member, the password it shows, and the keyring item, which they read back with a separate tool.
// The fixture tests point the server setting at a local WebDAV server, run an export from the main
// loop until its end notification arrives, and compare the files in the server's root. The
// settings and the idle connection pool are shared within the process, so tests set or clear what
// they depend on and flush the pool around their exports.
const bool gPrivateFolders = exporter_test::usePrivateXdgFolders();
// The lambda registers the class while this constant is initialised, before main runs. Its result
// lets the first test assert that this took place.
const bool gRegistered = [] {
    OVLiDiskExporter::registerClass();
    return true;
}();

// Reads the keyring through a command-line tool, so a mistake in the exporter's own lookup cannot
// hide one in its saving. The item is found by service and account: for ann these are ".Mac: ann"
// and "ann". Without an item the output is empty, which compares equal to QString().
QString secretLookup(const QString &member)
{
    QByteArray out;
    plat::test::runTool(QStringLiteral("secret-tool"),
                        {QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral(".Mac: %1").arg(member),
                         QStringLiteral("account"), member},
                        &out);
    return QString::fromUtf8(out);
}

TEST(iDiskExporter, StoredLoginFollowsTheSettings)
{
    ASSERT_TRUE(gPrivateFolders && gRegistered);
    // A new exporter takes its kind of login from this setting, so the setting is changed before
    // make() is called.
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
    auto none = OVLExporter::make<OVLiDiskExporter>();
    EXPECT_FALSE(none->useStoredLogin());
    none->setUseStoredLogin(true);
    EXPECT_FALSE(none->useStoredLogin()) << "no stored member: the flag stays off";
    EXPECT_TRUE(none->pathIsDir());

    OVLExporterDefaults().setValue(kOVLiDiskMemberNameKey, QStringLiteral("stored member"));
    auto stored = OVLExporter::make<OVLiDiskExporter>();
    EXPECT_TRUE(stored->useStoredLogin());
    EXPECT_EQ(stored->username(), QStringLiteral("stored member"));
    // Under the stored login the getter gives a fixed placeholder instead of the password, and
    // access by key must give the same.
    EXPECT_EQ(stored->password(), QStringLiteral("xxxxxxxx"));
    EXPECT_EQ(stored->valueForKey(QStringLiteral("password")).toString(), QStringLiteral("xxxxxxxx"));
    stored->setPath(QStringLiteral("/Music/Takes"));
    // The short description ends in the last folder of the path, while the long one shows the path
    // in full.
    EXPECT_EQ(stored->description(), QStringLiteral(".Mac - stored member - Takes"));
    EXPECT_EQ(stored->longDescription(), QStringLiteral("stored member's iDisk\n/Music/Takes"));

    // The dictionary form carries the login's kind and name, and equality follows them.
    auto copy = OVLExporter::make<OVLiDiskExporter>();
    ASSERT_TRUE(copy->initWithDictionary(stored->encodeAsDictionary()));
    EXPECT_TRUE(copy->isEqualToExporter(*stored));
    copy->setUseStoredLogin(false);
    EXPECT_FALSE(copy->isEqualToExporter(*stored));
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
}

TEST(iDiskExporter, TypedPasswordLivesInTheKeyringOnly)
{
    ASSERT_TRUE(startKeyring());
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
    auto e = OVLExporter::make<OVLiDiskExporter>();
    // The value comes first and the key second.
    e->setValueForKey(QStringLiteral("ann"), QStringLiteral("username"));
    e->setValueForKey(QStringLiteral("sécret one"), QStringLiteral("password"));
    EXPECT_EQ(e->_keychainItemLabel(), QStringLiteral(".Mac: ann"));
    ASSERT_TRUE(e->savePasswordToKeychain());
    EXPECT_EQ(secretLookup(QStringLiteral("ann")), QStringLiteral("sécret one"));
    e->setPassword(QStringLiteral("sécret two"));
    ASSERT_TRUE(e->savePasswordToKeychain());
    EXPECT_EQ(secretLookup(QStringLiteral("ann")), QStringLiteral("sécret two"));

    // A new exporter for the member reads the item; another member has none.
    auto again = OVLExporter::make<OVLiDiskExporter>();
    // Setting the name loads that member's item. For bob there is none, and the password must then
    // become empty rather than stay the one of ann.
    again->setUsername(QStringLiteral("ann"));
    EXPECT_EQ(again->password(), QStringLiteral("sécret two"));
    again->setUsername(QStringLiteral("bob"));
    EXPECT_EQ(again->password(), QString());

    // Switching to the stored login and back reloads the item.
    OVLExporterDefaults().setValue(kOVLiDiskMemberNameKey, QStringLiteral("ann"));
    again->setUseStoredLogin(true);
    EXPECT_EQ(again->password(), QStringLiteral("xxxxxxxx"));
    // Typed while the placeholder is showing. Switching back below must bring the password from
    // the keyring, not this text.
    again->setPassword(QStringLiteral("typed over"));
    // Saving under the stored login (as the browser does once connected) keeps its item.
    auto stored = OVLExporter::make<OVLiDiskExporter>();
    ASSERT_TRUE(stored->useStoredLogin());
    // Must succeed and still leave the item as it is: writing the placeholder would destroy the
    // real password.
    EXPECT_TRUE(stored->savePasswordToKeychain());
    EXPECT_EQ(secretLookup(QStringLiteral("ann")), QStringLiteral("sécret two"));
    again->setUseStoredLogin(false);
    EXPECT_EQ(again->password(), QStringLiteral("sécret two"));
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);

    // History and shortcut forms hold no password.
    e->addToHistory();
    QFile domain(OVLExporterDefaults().filePath());
    ASSERT_TRUE(domain.open(QIODevice::ReadOnly));
    EXPECT_FALSE(domain.readAll().contains("sécret"));
    EXPECT_FALSE(e->encodeAsDictionary().contains(QStringLiteral("password")));

    // Saving without a password removes the item.
    e->setPassword(QString());
    ASSERT_TRUE(e->savePasswordToKeychain());
    EXPECT_EQ(secretLookup(QStringLiteral("ann")), QString());
    // The item is already gone, and having nothing to remove still counts as success.
    EXPECT_TRUE(e->savePasswordToKeychain());
}

// How an export ended. If no end notification arrives in time, the name stays empty and the error
// keeps its default.
struct Outcome {
    QString end;
    OVLExportError error;
};

class iDiskExport : public ::testing::Test {
protected:
    // The server is a member and so already runs at this point. The pool outlives a single test,
    // and a connection kept from an earlier one would lead to that test's server, so it is emptied
    // before the export.
    void SetUp() override
    {
        ASSERT_FALSE(mServer.url.isEmpty());
        OVLExporterDefaults().setValue(kOVLiDiskServerURLKey, mServer.url);
        OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
        OVLIdleConnectionPool::defaultPool().flush();
    }
    // Runs before the members are destroyed, so kept connections are closed while their server
    // still exists.
    void TearDown() override { OVLIdleConnectionPool::defaultPool().flush(); }

    // Builds an exporter with a typed login that sends to /Music and replaces files of the same
    // name. It does not create that folder; the tests that need it make it on the server's disk.
    std::shared_ptr<OVLiDiskExporter> exporter(const QStringList &files)
    {
        auto e = OVLExporter::make<OVLiDiskExporter>();
        e->setUsername(kUser);
        e->setPassword(kPassword);
        e->setPath(QStringLiteral("/Music"));
        e->setReplacementPolicy(kOVLReplace);
        EXPECT_TRUE(e->setLocalFilePaths(files));
        return e;
    }
    // Runs the export, calling during() from the main loop until it ends.
    Outcome run(const std::shared_ptr<OVLiDiskExporter> &e, const std::function<void()> &during = {})
    {
        Outcome o;
        plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
        // The observer is added before the export starts, so that even an immediate end is seen.
        // It listens to notifications of this exporter under all names and picks out the three
        // that end an export. The guard removes it on return, which matters because the handler
        // refers to local variables.
        plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
            if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
                n.name == OVLExportAbortedNotification) {
                o.end = n.name;
                o.error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
            }
        }));
        e->exportFiles();
        // Notifications are delivered while this loop runs. The limit of two minutes turns an
        // export that does not end into a failed check instead of a hang.
        EXPECT_TRUE(plat::test::runUntil([&] {
            if (during)
                during();
            return !o.end.isEmpty();
        }, std::chrono::milliseconds(120000)));
        return o;
    }
    QString localFile(const QString &name, qint64 size)
    {
        const QString path = mLocal.filePath(name);
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        exporter_test::writeFile(path, data);
        return path;
    }
    static QByteArray hash(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }

    RcloneServer mServer;
    QTemporaryDir mLocal;
};

TEST_F(iDiskExport, SendsFilesIntoAFolder)
{
    QDir(mServer.root()).mkpath(QStringLiteral("Music"));
    const QString a = localFile(QStringLiteral("take one.mp3"), 300000), b = localFile(QStringLiteral("b.aif"), 10);
    auto e = exporter({a, b});
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    EXPECT_EQ(hash(mServer.root() + QStringLiteral("/Music/take one.mp3")), hash(a));
    EXPECT_EQ(hash(mServer.root() + QStringLiteral("/Music/b.aif")), hash(b));
    EXPECT_EQ(mServer.names(QStringLiteral("/Music")), (QStringList{QStringLiteral("b.aif"), QStringLiteral("take one.mp3")}));
    EXPECT_EQ(e->bytesSent(), e->totalBytes());

    // Wrong password: the export fails with the login refused (once the member's kept
    // connection, which the pool would hand over, is gone).
    OVLIdleConnectionPool::defaultPool().flush();
    // The same file is sent again, so the password is the difference from the export that
    // succeeded.
    auto wrong = exporter({b});
    wrong->setPassword(QStringLiteral("nope"));
    const Outcome refused = run(wrong);
    EXPECT_EQ(refused.end, OVLExportFailedNotification);
    EXPECT_EQ(refused.error.code(), kOVLExportErrorLoginRefused);
}

TEST_F(iDiskExport, ProgressRisesDuringOneFileAndAbortLeavesNothing)
{
    QDir(mServer.root()).mkpath(QStringLiteral("Music"));
    const qint64 size = qint64(96) << 20;
    const QString big = localFile(QStringLiteral("big.wav"), size);
    auto e = exporter({big});
    // The callback runs on the main thread between events, so this vector needs no lock, unlike a
    // watcher on a thread of its own. The abort comes after 50331648 of 100663296 bytes, when a
    // partial file would have something to leave behind.
    std::vector<uint64_t> seen;
    const Outcome o = run(e, [&] {
        const uint64_t n = e->bytesSent();
        if (n > 0 && (seen.empty() || seen.back() != n))
            seen.push_back(n);
        if (n > uint64_t(size) / 2)
            e->abort();
    });
    EXPECT_EQ(o.end, OVLExportAbortedNotification);
    EXPECT_GE(seen.size(), 3u) << "progress moves while the one file is in flight";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(mServer.names(QStringLiteral("/Music")), QStringList{});
}

TEST_F(iDiskExport, BrowsesInSynchronousMode)
{
    QDir(mServer.root()).mkpath(QStringLiteral("Music/Live"));
    auto e = exporter({});
    std::shared_ptr<OVLBrowser> browser;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Browsing hands its result over in a notification, so the observer has to be in place before
    // browse() is called. The shared pointer keeps the browser alive after the notification is
    // gone.
    plat::ObserverGuard guard(center, center.addObserver(OVLBrowserConnectedNotification, e.get(), [&](const plat::Notification &n) {
        browser = n.userInfo.value(QStringLiteral("browser")).value<std::shared_ptr<OVLBrowser>>();
    }));
    e->browse();
    ASSERT_TRUE(plat::test::runUntil([&] { return browser != nullptr; }));
    EXPECT_EQ(browser->rootLabel(), kUser);
    auto listing = browser->contentsOfDirectory(QStringLiteral("/Music"));
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1);
    EXPECT_EQ(listing->first()->name(), QStringLiteral("Live"));
    EXPECT_TRUE(listing->first()->isDirectory());
}

} // namespace

namespace {

TEST_F(iDiskExport, TheStoredLoginUsesTheStoredMembersItem)
{
    ASSERT_TRUE(startKeyring());
    // No password is given to the exporter below, so its login can succeed only through this item.
    // It has to exist before the export asks for it.
    ASSERT_TRUE(OVLKeychain::storeGenericPassword(QStringLiteral(".Mac: ann"), kUser, kPassword));
    OVLExporterDefaults().setValue(kOVLiDiskMemberNameKey, kUser);
    const QString a = localFile(QStringLiteral("stored.mp3"), 1000);
    auto e = OVLExporter::make<OVLiDiskExporter>();
    ASSERT_TRUE(e->useStoredLogin());
    // Sending to the root avoids the need for a folder, which this test does not create.
    e->setPath(QStringLiteral("/"));
    ASSERT_TRUE(e->setLocalFilePaths({a}));
    const Outcome o = run(e);
    EXPECT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    EXPECT_EQ(hash(mServer.root() + QStringLiteral("/stored.mp3")), hash(a));
    // The setting and the item would outlive the test and change which login later exporters find.
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
    OVLKeychain::deleteGenericPassword(QStringLiteral(".Mac: ann"), kUser);
}

} // namespace
