// The server panel with the program's SFTP exporter against the private sshd: host keys trusted
// only with consent, a history choice that connects at once, a folder target that stays a folder
// until the browser picks a file, and the whole way from typed login to files that arrive. Over
// SCP on a server that holds listings back: the columns, the folder pop-up and the exporter show
// the same folder whatever order the listings come back in.
#include "ExportRun.h"
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLServerPanelController.h"

#include "PanelRun.h"
#include "SSHTestWorld.h"

#include "NotificationCenter.h"
#include "OVLExportDestination.h"
#include "OVLIdleConnectionPool.h"
#include "OVLSSHExporters.h"
#include "TestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using exporter_test::runExport;

using namespace exporter_test;

class ServerPanelSSH : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!world().skipReason.isEmpty())
            GTEST_SKIP() << world().skipReason.toStdString();
        mOldHome = qgetenv("HOME");
        mHome = plat::test::scratchDir();
        ::setenv("HOME", native(mHome).constData(), 1);
        QDir().mkpath(mHome + QStringLiteral("/.ssh"));
        mOldPort = OVLServerDefaultPort(kOVLServerProtocolSFTP);
        OVLSetServerDefaultPort(kOVLServerProtocolSFTP, world().sftp.port);
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        OVLIdleConnectionPool::defaultPool().flush();
        // Each test starts in a home of the account's with three folders.
        World &w = world();
        QDir(w.home).removeRecursively();
        for (const char *dir : {"", "/Apps", "/Movies", "/Music"}) {
            const QString path = w.home + QLatin1String(dir);
            QDir().mkpath(path);
            ::chown(native(path).constData(), w.uid(), w.gid());
            ::chmod(native(path).constData(), 0755);
        }
    }
    void TearDown() override
    {
        OVLIdleConnectionPool::defaultPool().flush();
        if (!mOldHome.isNull())
            ::setenv("HOME", mOldHome.constData(), 1);
        OVLSetServerDefaultPort(kOVLServerProtocolSFTP, mOldPort);
        if (mOldScpPort) {
            world().holdListings({});
            OVLSetServerDefaultPort(kOVLServerProtocolSCP, mOldScpPort);
        }
    }
    QString knownHosts() const { return mHome + QStringLiteral("/.ssh/known_hosts"); }
    void trustServer(const QString &keyFile)
    {
        ASSERT_TRUE(writeBytes(knownHosts(), world().knownHostsLine(world().sftp.port, keyFile).toUtf8()));
    }
    // The key pair without a passphrase logs in with no secret stored anywhere.
    void useKeyLogin()
    {
        for (const char *name : {"id_dsa", "id_dsa.pub"}) {
            const QString to = mHome + QStringLiteral("/.ssh/") + QLatin1String(name);
            ASSERT_TRUE(QFile::copy(world().root + QLatin1Char('/') + QLatin1String(name), to));
            ::chmod(native(to).constData(), 0600);
        }
    }
    // An SFTP exporter of the account's, logging in with the key, to a folder.
    static std::shared_ptr<OVLSFTPExporter> sftpToFolder(const QString &folder)
    {
        auto e = OVLExporter::make<OVLSFTPExporter>();
        e->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
        e->setValueForKey(world().user, QStringLiteral("username"));
        e->setValueForKey(true, QStringLiteral("useKeyAuthentication"));
        e->setValueForKey(folder, QStringLiteral("path"));
        return e;
    }
    static std::shared_ptr<OVLSCPExporter> scpToFolder(const QString &folder)
    {
        auto e = OVLExporter::make<OVLSCPExporter>();
        e->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
        e->setValueForKey(world().user, QStringLiteral("username"));
        e->setValueForKey(true, QStringLiteral("useKeyAuthentication"));
        e->setValueForKey(folder, QStringLiteral("path"));
        return e;
    }
    // SCP on the server that holds listings back, trusted, by key login.
    void useSlowScp()
    {
        mOldScpPort = OVLServerDefaultPort(kOVLServerProtocolSCP);
        OVLSetServerDefaultPort(kOVLServerProtocolSCP, world().slowScp.port);
        ASSERT_TRUE(writeBytes(knownHosts(), world().knownHostsLine(world().slowScp.port, world().hostKey).toUtf8()));
        ASSERT_TRUE(world().holdListings({}));
        useKeyLogin();
    }
    // A folder of the account's holding files of the account's.
    static void makeRemoteFolder(const QString &folder, const QStringList &names)
    {
        QDir().mkpath(folder);
        ::chown(native(folder).constData(), world().uid(), world().gid());
        for (const QString &name : names) {
            ASSERT_TRUE(writeBytes(folder + QLatin1Char('/') + name, name.toUtf8()));
            ::chown(native(folder + QLatin1Char('/') + name).constData(), world().uid(), world().gid());
        }
    }

    // The panel set to SFTP on the test server with the account's login, as a history choice or
    // the user would leave it, then connected.
    void setUpAndConnect(QWidget *modal, OVLBrowserController *controller, OVLExportPanel &panel)
    {
        auto *server = dynamic_cast<OVLServerPanelController *>(
            panel.controllerForDestination(OVLExportDestination::serverDestination()));
        server->protocolChanged(kOVLServerProtocolSFTP);
        const auto exporter = server->exporterProxy()->content();
        exporter->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
        exporter->setValueForKey(world().user, QStringLiteral("username"));
        exporter->setValueForKey(world().password, QStringLiteral("password"));
        server->hostnameField()->setEditText(QStringLiteral("127.0.0.1"));
        Q_UNUSED(modal);
        controller->connectToServer();
    }

    QByteArray mOldHome;
    QString mHome;
    uint16_t mOldPort = 0;
    uint16_t mOldScpPort = 0;
};

// The folders of the browser's columns left to right, "/" for the top.
QStringList columnFolders(OVLBrowserController *browser)
{
    QList<QAbstractItemView *> columns;
    for (QObject *child : browser->browserView()->viewport()->children())
        if (auto *column = qobject_cast<QListView *>(child); column && !column->isHidden())
            columns << column;
    std::sort(columns.begin(), columns.end(), [](auto *a, auto *b) { return a->x() < b->x(); });
    // The top folder alone is shown at once, in view; a deeper one once the view has scrolled.
    const int width = browser->browserView()->viewport()->width();
    if (columns.size() == 1 && (columns[0]->x() != 0 || columns[0]->width() > width))
        return {QStringLiteral("(the top column at %1, %2 wide, is out of view)").arg(columns[0]->x()).arg(columns[0]->width())};
    QStringList folders;
    for (QAbstractItemView *column : columns)
        folders << (column->rootIndex().isValid() ? column->rootIndex().data(Qt::UserRole + 1).toString() : QStringLiteral("/"));
    return folders;
}

// The columns down to folder, the pop-up and the exporter all show folder; an empty string, or
// what differs. The column of folder's own contents may not be up yet (it shows once the view has
// scrolled to it).
std::string showsEverywhere(OVLBrowserController *browser, OVLExporterProxy *proxy, const QString &folder,
                            const QString &name = QString())
{
    QStringList chain{QStringLiteral("/")};
    QString walk;
    for (const QString &part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        chain << (walk += QLatin1Char('/') + part);
    const QString target = name.isEmpty() ? folder : (folder == QLatin1String("/") ? folder : folder + QLatin1Char('/')) + name;
    const QStringList columns = columnFolders(browser);
    const bool columnsAgree = columns == chain || (chain.size() > 1 && columns == chain.mid(0, chain.size() - 1));
    if (columnsAgree && browser->directoryStack()->path() == folder && proxy->selectionPath() == target)
        return {};
    return ("columns " + columnFolders(browser).join(QStringLiteral(" | ")) + ", pop-up " + browser->directoryStack()->path() +
            ", exporter " + proxy->selectionPath() + ", expected " + folder)
        .toStdString();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->generate());
    return bytes;
}

TEST_F(ServerPanelSSH, UnknownKeyIsShownAndRecordedOnlyWhenTrusted)
{
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({mHome + QStringLiteral("/.ssh")}));
    QString asked;
    int questions = 0;
    bool started = false, connected = false;
    runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        if (!started && controller) {
            setUpAndConnect(modal, controller, panel);
            started = true;
            return false;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->objectName() == QLatin1String("mHostKeyQuestion")) {
            ++questions;
            asked = box->text() + QLatin1Char('\n') + box->informativeText();
            // Not recorded before the answer.
            EXPECT_FALSE(QFile::exists(knownHosts()));
            box->findChild<QPushButton *>(QStringLiteral("mTrustHostKeyButton"))->click();
            return false;
        }
        if (controller && controller->isConnected() && !controller->isListing()) {
            connected = true;
            modal->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
            return true;
        }
        return false;
    });
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(connected);
    const QList<QByteArray> pub = readBytes(world().hostKey + QStringLiteral(".pub")).trimmed().split(' ');
    EXPECT_TRUE(asked.contains(QStringLiteral("ssh-ed25519"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("SHA256:"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("[127.0.0.1]:%1").arg(world().sftp.port))) << asked.toStdString();
    EXPECT_TRUE(readBytes(knownHosts()).contains(pub.value(1)));
}

TEST_F(ServerPanelSSH, ChangedKeyOnlyFails)
{
    trustServer(world().otherHostKey);
    const QByteArray recorded = readBytes(knownHosts());
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({mHome + QStringLiteral("/.ssh")}));
    bool started = false;
    QStringList alerts;
    runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        if (!started && controller) {
            setUpAndConnect(modal, controller, panel);
            started = true;
            return false;
        }
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            alerts << box->objectName() + QLatin1Char(':') + box->text();
            box->accept();
            return false;
        }
        if (started && controller && controller->isIdle() && !alerts.isEmpty()) {
            EXPECT_FALSE(controller->isConnected());
            modal->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
            return true;
        }
        return false;
    });
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_FALSE(alerts[0].startsWith(QStringLiteral("mHostKeyQuestion"))) << alerts[0].toStdString();
    EXPECT_EQ(readBytes(knownHosts()), recorded);
}

TEST_F(ServerPanelSSH, AHistoryChoiceConnectsAtOnceAndBadHostsAreRefused)
{
    trustServer(world().hostKey);
    useKeyLogin();
    OVLExporter::_setHistory({sftpToFolder(world().home + QStringLiteral("/Music"))});

    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({mHome + QStringLiteral("/.ssh")}));
    int step = 0;
    QStringList alerts;
    const auto result = std::dynamic_pointer_cast<OVLPathExporter>(runPanel(panel, [&](QWidget *w, OVLBrowserController *controller) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            alerts << box->informativeText();
            box->accept();
            return false;
        }
        if (!controller)
            return false;
        auto *host = w->findChild<QComboBox *>(QStringLiteral("mHostnameField"));
        if (step == 0) {
            for (const char *bad : {"two words", "sftp://host/dir"}) {
                host->setEditText(QString::fromLatin1(bad));
                controller->connectToServer();
                EXPECT_TRUE(controller->isIdle()) << bad;
            }
            QMenu *menu = w->findChild<QToolButton *>(QStringLiteral("mImageButton"))->menu();
            menu->actions()[2]->trigger();
            EXPECT_FALSE(controller->isIdle());
            step = 1;
            return false;
        }
        if (step == 1 && controller->isConnected() && !controller->isListing()) {
            w->findChild<QLineEdit *>(QStringLiteral("mFilename"))->setText(QStringLiteral("take.m4a"));
            w->findChild<QLineEdit *>(QStringLiteral("mFilename"))->textEdited(QStringLiteral("take.m4a"));
            w->findChild<QPushButton *>(QStringLiteral("mSaveButton"))->click();
            return true;
        }
        return false;
    }));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(result->className(), OVLSFTPExporter::kClassName);
    EXPECT_EQ(result->path(), world().home + QStringLiteral("/Music/take.m4a"));
    EXPECT_FALSE(result->pathIsDir());
}

// One file, Export pressed before the browser has connected: the folder of a history entry or of
// an always-replace shortcut stays the folder the file goes into; it is never taken for the
// file's name and replaced by it.
TEST_F(ServerPanelSSH, AFolderTargetStaysAFolderUntilTheBrowserPicksAFile)
{
    trustServer(world().hostKey);
    useKeyLogin();
    struct Case {
        const char *name;
        bool shortcut; // else the history's newest entry
        const char *folder, *track;
    } cases[] = {
        {"history entry named like the track", false, "/remote/Dest.mp3", "Dest.mp3"},
        {"always-replace shortcut", true, "/remote", "take.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLIdleConnectionPool::defaultPool().flush();
        const QString folder = world().home + QLatin1String(c.folder);
        QDir(world().home + QStringLiteral("/remote")).removeRecursively();
        makeRemoteFolder(world().home + QStringLiteral("/remote"), {});
        makeRemoteFolder(folder, {QStringLiteral("one.mp3"), QStringLiteral("two.mp3")});
        const QString track = mHome + QLatin1Char('/') + QLatin1String(c.track);
        ASSERT_TRUE(writeBytes(track, "the track"));

        auto entry = sftpToFolder(folder);
        std::unique_ptr<OVLExportPanel> panel;
        if (c.shortcut) {
            entry->setReplacementPolicy(kOVLReplace);
            panel = OVLExportPanel::initWithTemplate(entry);
        } else {
            OVLExporter::_setHistory({entry});
            panel = std::make_unique<OVLExportPanel>(OVLExportDestination::serverDestination());
        }
        ASSERT_TRUE(panel->setLocalFilePaths({track}));
        bool connected = false;
        const auto result = std::dynamic_pointer_cast<OVLPathExporter>(runPanel(*panel, [&](QWidget *modal, OVLBrowserController *controller) {
            if (!controller)
                return false;
            connected = controller->isConnected();
            modal->findChild<QPushButton *>(QStringLiteral("mSaveButton"))->click();
            return true;
        }));
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(connected);
        EXPECT_EQ(result->path(), folder);
        EXPECT_TRUE(result->pathIsDir());

        // As the activity item does when the user answers "replace" for all.
        result->setReplacementPolicy(kOVLReplace);
        const auto [end, error] = runExport(result);
        ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
        QStringList expected{QLatin1String(c.track), QStringLiteral("one.mp3"), QStringLiteral("two.mp3")};
        expected.sort();
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name), expected);
        EXPECT_EQ(readBytes(folder + QLatin1Char('/') + QLatin1String(c.track)), "the track");
        EXPECT_EQ(readBytes(folder + QStringLiteral("/one.mp3")), "one.mp3");
    }
}

// Files made on the server while the panel is open show when the user goes to their folder
// again, and after Disconnect and Connect (which reuses the pooled connection).
TEST_F(ServerPanelSSH, TheBrowserListsAfreshOnConnectAndOnAFolderChange)
{
    trustServer(world().hostKey);
    useKeyLogin();
    const QString home = world().home;
    makeRemoteFolder(home + QStringLiteral("/Music"), {QStringLiteral("a.mp3")});
    exporter_test::BrowserWindow frame(sftpToFolder(home), false);
    OVLBrowserController &browser = frame.browser;
    OVLExporterProxy &proxy = frame.proxy;
    const auto shown = [&](const QString &folder) {
        QStringList names;
        auto *model = browser.browserView()->model();
        const QModelIndexList found = model->match(model->index(0, 0), Qt::UserRole + 1, folder, 1,
                                                   Qt::MatchExactly | Qt::MatchRecursive);
        const QModelIndex parent = folder == QLatin1String("/") || found.isEmpty() ? QModelIndex() : found[0];
        for (int row = 0; row < model->rowCount(parent); ++row)
            names << model->index(row, 0, parent).data().toString();
        return names;
    };
    const auto connectAndWait = [&] {
        browser.connectToServer();
        return plat::test::runUntil([&] { return browser.isConnected() && !browser.isListing(); });
    };
    const auto go = [&](const QString &folder) {
        browser.selectPath(folder);
        return plat::test::runUntil([&] { return !browser.isListing(); });
    };

    ASSERT_TRUE(connectAndWait());
    ASSERT_EQ(browser.path(), home);
    ASSERT_TRUE(go(home + QStringLiteral("/Music")));
    EXPECT_EQ(shown(home + QStringLiteral("/Music")), QStringList{QStringLiteral("a.mp3")});

    // Made on the server while another folder is chosen: going back lists it.
    ASSERT_TRUE(go(home + QStringLiteral("/Apps")));
    makeRemoteFolder(home + QStringLiteral("/Music"), {QStringLiteral("b.mp3")});
    ASSERT_TRUE(go(home + QStringLiteral("/Music")));
    EXPECT_EQ(shown(home + QStringLiteral("/Music")), (QStringList{QStringLiteral("a.mp3"), QStringLiteral("b.mp3")}));
    EXPECT_EQ(browser.path(), home + QStringLiteral("/Music")) << "the chosen folder stays chosen";
    ASSERT_TRUE(go(home + QStringLiteral("/Movies")));
    EXPECT_EQ(shown(home + QStringLiteral("/Movies")), QStringList());

    // Made while disconnected: the connection comes back from the pool, its listings do not.
    browser.disconnectFromServer();
    ASSERT_TRUE(plat::test::runUntil([&] { return OVLIdleConnectionPool::defaultPool().count() == 1; }));
    makeRemoteFolder(home + QStringLiteral("/Movies"), {QStringLiteral("c.mp3")});
    makeRemoteFolder(home + QStringLiteral("/Fresh"), {});
    proxy.content()->setValueForKey(home + QStringLiteral("/Movies"), QStringLiteral("path"));
    ASSERT_TRUE(connectAndWait());
    EXPECT_EQ(OVLIdleConnectionPool::defaultPool().count(), 0) << "the pooled connection was used";
    EXPECT_TRUE(shown(home).contains(QStringLiteral("Fresh"))) << shown(home).join(',').toStdString();
    EXPECT_EQ(shown(home + QStringLiteral("/Movies")), QStringList{QStringLiteral("c.mp3")});
    browser.disconnectFromServer();
}

// The whole way as a user goes it, by keys and clicks: protocol, server, user name and password
// typed, Connect, the host key trusted, a folder clicked, Export; then the export runs on the
// connection the panel left in the pool and the files arrive whole.
TEST_F(ServerPanelSSH, TypedLoginToArrivedFiles)
{
    World &w = world();
    const QByteArray first = randomBytes(700 * 1024), second = randomBytes(3 * 1024 * 1024 + 17);
    const QString a = mHome + QStringLiteral("/take 1.wav"), b = mHome + QStringLiteral("/take 2.wav");
    ASSERT_TRUE(writeBytes(a, first));
    ASSERT_TRUE(writeBytes(b, second));
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({a, b}));
    const int pooled = OVLIdleConnectionPool::defaultPool().count();
    w.sftp.markLog();
    int step = 0;
    bool connectedOnLoad = true, asked = false;
    const auto result = std::dynamic_pointer_cast<OVLPathExporter>(runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->objectName() == QLatin1String("mHostKeyQuestion")) {
            asked = true;
            QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("mTrustHostKeyButton")), Qt::LeftButton);
            return false;
        }
        if (!controller)
            return false;
        if (step == 0) {
            connectedOnLoad = !controller->isIdle();
            auto *protocol = modal->findChild<QComboBox *>(QStringLiteral("mProtocol"));
            protocol->setFocus();
            for (int i = 0; i < protocol->count() && protocol->currentData().toInt() != kOVLServerProtocolSFTP; ++i)
                QTest::keyClick(protocol, Qt::Key_Down);
            EXPECT_EQ(protocol->currentData().toInt(), kOVLServerProtocolSFTP);
            auto *host = modal->findChild<QComboBox *>(QStringLiteral("mHostnameField"));
            host->lineEdit()->selectAll();
            QTest::keyClicks(host->lineEdit(), QStringLiteral("127.0.0.1"));
            QTest::keyClicks(modal->findChild<QLineEdit *>(QStringLiteral("mUsernameField")), w.user);
            QTest::keyClicks(modal->findChild<QLineEdit *>(QStringLiteral("mPasswordField")), w.password);
            QTest::mouseClick(modal->findChild<QPushButton *>(QStringLiteral("mConnectButton")), Qt::LeftButton);
            step = 1;
            return false;
        }
        if (step == 1 && controller->isConnected() && !controller->isListing()) {
            // The home folder's column shows Movies: a click on its row.
            auto *model = controller->browserView()->model();
            const QModelIndexList found = model->match(model->index(0, 0), Qt::DisplayRole, QStringLiteral("Movies"), 1,
                                                       Qt::MatchExactly | Qt::MatchRecursive);
            if (found.isEmpty())
                return false;
            for (auto *column : controller->browserView()->findChildren<QAbstractItemView *>()) {
                if (column->rootIndex() != found[0].parent() || !column->isVisible())
                    continue;
                column->scrollTo(found[0]);
                QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, column->visualRect(found[0]).center());
                step = 2;
            }
            return false;
        }
        auto *server = dynamic_cast<OVLServerPanelController *>(
            panel.controllerForDestination(OVLExportDestination::serverDestination()));
        // Once the columns have scrolled to the chosen folder, for the picture.
        auto *columns = controller->browserView()->horizontalScrollBar();
        if (step == 2 && !controller->isListing() && server->exporterProxy()->selectionPath() == w.home + QStringLiteral("/Movies") &&
            columns->value() == columns->maximum()) {
            EXPECT_FALSE(modal->findChild<QLineEdit *>(QStringLiteral("mFilename"))->isVisible());
            QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
            modal->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/server-panel.png"));
            QTest::mouseClick(modal->findChild<QPushButton *>(QStringLiteral("mSaveButton")), Qt::LeftButton);
            return true;
        }
        return false;
    }));
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(connectedOnLoad);
    EXPECT_TRUE(asked);
    EXPECT_EQ(result->className(), OVLSFTPExporter::kClassName);
    EXPECT_EQ(result->path(), w.home + QStringLiteral("/Movies"));
    EXPECT_TRUE(result->pathIsDir());
    EXPECT_EQ(result->localFilePaths(), (QStringList{a, b}));
    EXPECT_TRUE(plat::test::runUntil([&] { return OVLIdleConnectionPool::defaultPool().count() == pooled + 1; }));

    const auto [end, error] = runExport(result);
    ASSERT_EQ(end, OVLExportFinishedNotification) << error.localizedDescription().toStdString();
    EXPECT_EQ(readBytes(w.home + QStringLiteral("/Movies/take 1.wav")), first);
    EXPECT_EQ(readBytes(w.home + QStringLiteral("/Movies/take 2.wav")), second);
    // The browser's login served the export.
    EXPECT_EQ(w.sftp.logSinceMark().count("Accepted password for"), 1) << w.sftp.logSinceMark().constData();
}

// Over SCP with listings held back: the first connect opens the history's folder; "/" chosen in
// the pop-up shows "/" in the columns at once and lists it; Export pressed while that listing runs
// waits for it and then exports into "/", the folder shown.
TEST_F(ServerPanelSSH, AFolderChosenInThePopUpIsShownListedAndWaitedFor)
{
    useSlowScp();
    World &w = world();
    makeRemoteFolder(w.home + QStringLiteral("/Music"), {QStringLiteral("a.mp3")});
    OVLExporter::_setHistory({scpToFolder(w.home + QStringLiteral("/Music"))});
    const QString track = mHome + QStringLiteral("/take.wav");
    ASSERT_TRUE(writeBytes(track, "the take"));
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({track}));
    auto *server = dynamic_cast<OVLServerPanelController *>(panel.controllerForDestination(OVLExportDestination::serverDestination()));
    int step = 0;
    std::string opened = "never connected", shownAtChoice, shownWhileWaiting;
    bool listingAtChoice = false, waited = false;
    const auto result = std::dynamic_pointer_cast<OVLPathExporter>(runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        if (!controller)
            return false;
        auto *save = modal->findChild<QPushButton *>(QStringLiteral("mSaveButton"));
        if (step == 0) {
            modal->findChild<QToolButton *>(QStringLiteral("mImageButton"))->menu()->actions()[2]->trigger();
            step = 1;
            return false;
        }
        if (step == 1 && controller->isConnected() && !controller->isListing()) {
            opened = showsEverywhere(controller, server->exporterProxy(), w.home + QStringLiteral("/Music"), QStringLiteral("take.wav"));
            w.holdListings({QStringLiteral("/")});
            OVLDirectoryStackMenu *stack = controller->directoryStack();
            emit stack->activated(stack->count() - 1);
            listingAtChoice = controller->isListingChosenFolder();
            shownAtChoice = showsEverywhere(controller, server->exporterProxy(), QStringLiteral("/"), QStringLiteral("take.wav"));
            QTest::mouseClick(save, Qt::LeftButton);
            step = 2;
            return false;
        }
        if (step == 2) {
            // Still up, Export waiting, while the listing is held.
            waited = modal->isVisible() && !save->isEnabled();
            shownWhileWaiting = showsEverywhere(controller, server->exporterProxy(), QStringLiteral("/"), QStringLiteral("take.wav"));
            QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
            modal->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/server-panel-top-folder.png"));
            w.holdListings({});
            step = 3;
            return true;
        }
        return false;
    }));
    EXPECT_EQ(opened, "");
    EXPECT_TRUE(listingAtChoice);
    EXPECT_EQ(shownAtChoice, "");
    EXPECT_TRUE(waited);
    EXPECT_EQ(shownWhileWaiting, "");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->className(), OVLSCPExporter::kClassName);
    EXPECT_EQ(result->path(), QStringLiteral("/take.wav"));
    EXPECT_FALSE(result->pathIsDir());
}

// Listings that come back after the user has moved on: one of a folder left behind is dropped,
// and one that no longer holds the chosen folder chooses its nearest folder still there. At every
// step the columns, the pop-up and the exporter agree.
TEST_F(ServerPanelSSH, ListingsThatComeBackLateNeverMoveTheChoiceBehindTheColumns)
{
    useSlowScp();
    World &w = world();
    const QString home = w.home;
    makeRemoteFolder(home + QStringLiteral("/Music"), {QStringLiteral("a.mp3")});
    exporter_test::BrowserWindow frame(scpToFolder(home), false);
    OVLBrowserController &browser = frame.browser;
    OVLExporterProxy &proxy = frame.proxy;
    browser.connectToServer();
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.isConnected() && !browser.isListing(); }));
    EXPECT_EQ(showsEverywhere(&browser, &proxy, home), "");

    // Music chosen, its listing held; "/" chosen in the pop-up, listed after Music (one listing
    // at a time); Music's listing, when it comes, is dropped.
    ASSERT_TRUE(w.holdListings({home + QStringLiteral("/Music")}));
    browser.selectPath(home + QStringLiteral("/Music"));
    EXPECT_TRUE(browser.isListingChosenFolder());
    emit browser.directoryStack()->activated(browser.directoryStack()->count() - 1);
    EXPECT_TRUE(browser.isListingChosenFolder());
    EXPECT_EQ(showsEverywhere(&browser, &proxy, QStringLiteral("/")), "");
    ASSERT_TRUE(w.holdListings({}));
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing(); }));
    EXPECT_EQ(showsEverywhere(&browser, &proxy, QStringLiteral("/")), "");
    auto *model = browser.browserView()->model();
    const QModelIndexList music = model->match(model->index(0, 0), Qt::UserRole + 1, home + QStringLiteral("/Music"), 1,
                                               Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(music.size(), 1);
    EXPECT_EQ(model->rowCount(music[0]), 0) << "the late listing filled a folder no longer chosen";

    // The home folder's listing held while Apps is chosen in it and removed on the server: the
    // listing without Apps chooses the home folder, in the columns and for the export alike.
    browser.selectPath(home + QStringLiteral("/Music"));
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing(); }));
    ASSERT_TRUE(w.holdListings({home}));
    browser.selectPath(home);
    browser.selectPath(home + QStringLiteral("/Apps"));
    ASSERT_TRUE(QDir(home + QStringLiteral("/Apps")).removeRecursively());
    EXPECT_EQ(showsEverywhere(&browser, &proxy, home + QStringLiteral("/Apps")), "");
    ASSERT_TRUE(w.holdListings({}));
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing(); }));
    EXPECT_EQ(showsEverywhere(&browser, &proxy, home), "");
    browser.disconnectFromServer();
}

} // namespace
