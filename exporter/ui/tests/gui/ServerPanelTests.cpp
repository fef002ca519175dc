// The server panel's own rules over the remote folder browser, without a server: exporters that
// speak to the local file system stand in for the remote ones, made by the tests themselves or
// registered where the program has no exporter of that class. The panel against a real server
// is in ServerPanelSSHTests.cpp.
#include "OVLBonjourController.h"
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLServerPanelController.h"
#include "PanelRun.h"

#include "OVLExportDestination.h"
#include "OVLLocalConnection.h"
#include "OVLPathExporter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const QString gHome = plat::test::useHomeOfItsOwn();

// A remote exporter's settings over the local file system.
class StandInExporter : public OVLPathExporter {
public:
    // The name decides which keys the object answers, so it is fixed at construction and has no
    // setter.
    explicit StandInExporter(QString name = {}) : mName(std::move(name)) {}
    QString className() const override { return mName; }
    // A host that was not set comes back as an empty string that is not null, so a caller testing
    // isNull() sees a blank host rather than a missing one.
    QString host() const override { return mHost.isNull() ? QString(QLatin1String("")) : mHost; }
    OVLServerConnection::Ptr _newConnection() const override { return std::make_shared<OVLLocalConnection>(); }
    // Which keys exist depends on the class name: key authentication for SFTP and SCP, guest
    // account and volume protocol for OVLNFSExporter. For other names these keys fall through to
    // the base class. setValueForKey uses this answer to decide what it accepts, so a new setting
    // has to be added in both methods.
    QVariant valueForKey(const QString &key) const override
    {
        if (key == QLatin1String("host"))
            return host();
        if (key == QLatin1String("username"))
            return mUser;
        if (key == QLatin1String("password"))
            return mPassword;
        if (key == QLatin1String("port"))
            return mPort;
        if (key == QLatin1String("useKeyAuthentication") && (mName == QLatin1String("OVLSFTPExporter") || mName == QLatin1String("OVLSCPExporter")))
            return mKey;
        if ((key == QLatin1String("guestAccount") || key == QLatin1String("protocol")) && mName == QLatin1String("OVLNFSExporter"))
            return key == QLatin1String("guestAccount") ? QVariant(mGuest) : QVariant(mVolume);
        return OVLPathExporter::valueForKey(key);
    }
    bool setValueForKey(const QVariant &value, const QString &key) override
    {
        if (!valueForKey(key).isValid())
            return false;
        if (key == QLatin1String("host"))
            mHost = value.toString();
        else if (key == QLatin1String("username"))
            mUser = value.toString();
        else if (key == QLatin1String("password"))
            mPassword = value.toString();
        else if (key == QLatin1String("port"))
            mPort = value.toInt();
        else if (key == QLatin1String("useKeyAuthentication"))
            mKey = value.toBool();
        else if (key == QLatin1String("guestAccount"))
            mGuest = value.toBool();
        else if (key == QLatin1String("protocol"))
            mVolume = value.toInt();
        else
            return OVLPathExporter::setValueForKey(value, key);
        return true;
    }
    // Reads back the two keys that encodeAsDictionary adds. A missing key gives a null string,
    // which host() then turns into an empty one. Password, port and the flags are not read here
    // and keep the values they had.
    bool initWithDictionary(const QVariantMap &d, plat::Error *error) override
    {
        mHost = d.value(QStringLiteral("host")).toString();
        mUser = d.value(QStringLiteral("username")).toString();
        return OVLPathExporter::initWithDictionary(d, error);
    }
    // Starts from the base dictionary and adds host and user name. The password and port are not
    // added by this class, so a round trip through a dictionary does not restore them here.
    QVariantMap encodeAsDictionary() const override
    {
        QVariantMap d = OVLPathExporter::encodeAsDictionary();
        d.insert(QStringLiteral("host"), mHost);
        d.insert(QStringLiteral("username"), mUser);
        return d;
    }

protected:
    // The empty copy gets the same class name, otherwise it would refuse the keys that depend on
    // the name when copySettingsTo fills it.
    Ptr makeEmpty() const override { return make(mName); }
    void copySettingsTo(OVLExporter &copy) const override
    {
        OVLPathExporter::copySettingsTo(copy);
        // Offers all seven keys whatever the class is and ignores the result, because
        // setValueForKey turns down those the copy does not have. Going through keys rather than
        // members also lets the copy be another kind of exporter.
        for (const char *key : {"host", "username", "password", "port", "useKeyAuthentication", "guestAccount",
                                "protocol"})
            copy.setValueForKey(valueForKey(QLatin1String(key)), QLatin1String(key));
    }

public:
    static Ptr make(const QString &name)
    {
        auto p = std::make_shared<StandInExporter>(name);
        p->init();
        return p;
    }
    OVLExportDestination *destination() const override { return OVLExportDestination::serverDestination(); }

private:
    // mHost may be null inside the object; host() hides that from callers.
    QString mName, mHost, mUser, mPassword;
    // mVolume tells apart the network volumes that share OVLNFSExporter: 2 is AFP, 1 is SMB and 0
    // is NFS, as the table in the protocol test pairs them.
    int mPort = 0, mVolume = 0;
    bool mKey = false, mGuest = false;
};

// A server that never answers a listing until told to.
struct StallingConnection : OVLLocalConnection {
    // Static, so the test can steer a connection that is created inside the panel and that it has
    // no pointer to. Atomic, because the listing waits on one thread while the test sets the flag
    // on another. The values outlast a test, so both flags must be reset before use.
    static inline std::atomic<bool> release{false};
    static inline std::atomic<bool> stalled{false};
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override
    {
        // Set before the wait begins, so the test knows that a listing is really held and not
        // merely about to start.
        stalled = true;
        while (!release.load())
            std::this_thread::yield();
        return OVLLocalConnection::contentsOfDirectory(path);
    }
};

// Takes the class name as its base does, so the panel treats it as that protocol; what differs is
// the connection it hands out.
class StallingExporter : public StandInExporter {
public:
    using StandInExporter::StandInExporter;
    OVLServerConnection::Ptr _newConnection() const override { return std::make_shared<StallingConnection>(); }

protected:
    // StandInExporter::make would build the base type, and a copy made that way would list without
    // stalling.
    Ptr makeEmpty() const override
    {
        auto p = std::make_shared<StallingExporter>(className());
        p->init();
        return p;
    }
};

const bool gStandIns = [] {
    for (const char *name : {"OVLServerExporter", "OVLFTPExporter", "OVLSFTPExporter", "OVLNFSExporter", "OVLSCPExporter"}) {
        const QString className = QString::fromLatin1(name);
        if (!OVLExporter::newInstanceOfClass(className))
            OVLExporter::registerClass(className, [className] { return StandInExporter::make(className); });
    }
    return true;
}();

class ServerPanel : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The export history is dropped so that
    // entries left by an earlier test cannot turn up in the panel.
    void SetUp() override
    {
        ASSERT_TRUE(gStandIns);
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/")));
        // The folder carries the test's name, so tests do not see each other's files. mkpath also
        // succeeds when a folder is already there.
        mRoot = plat::test::scratchDir() + QLatin1Char('/') +
                QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (const char *dir : {"Apps", "Movies", "Music"})
            QDir().mkpath(mRoot + QLatin1Char('/') + QLatin1String(dir));
    }
    QString mRoot;
};

// Switching protocol makes a new exporter and copies over what both kinds share. The old object
// keeps its settings, which is why the new values can be compared with it afterwards.
TEST_F(ServerPanel, ProtocolChangeCarriesTheLoginOverAndClearsThePath)
{
    OVLServerPanelController panel;
    auto sftp = StandInExporter::make(QStringLiteral("OVLSFTPExporter"));
    for (const auto &[key, value] : {std::pair<const char *, QVariant>{"host", QStringLiteral("files.example")},
                                     {"username", QStringLiteral("me")}, {"password", QStringLiteral("secret")},
                                     {"deletesOriginalFiles", true}, {"useKeyAuthentication", true},
                                     {"path", QStringLiteral("/up")}})
        ASSERT_TRUE(sftp->setValueForKey(value, QLatin1String(key))) << key;
    panel.exporterProxy()->setContent(sftp);
    panel.didLoadExporter(sftp, true);
    EXPECT_EQ(panel.protocolTag(), 2);
    EXPECT_TRUE(panel.advancedOptionsAvailable());
    EXPECT_FALSE(panel.guestAccountAllowed());
    EXPECT_EQ(panel.hostnameField()->currentText(), QStringLiteral("files.example"));

    panel.protocolChanged(3);
    const auto afp = panel.exporterProxy()->content();
    EXPECT_EQ(afp->className(), QStringLiteral("OVLNFSExporter"));
    // AFP and SMB share one class, so the protocol value is what separates them: item 3 gives 2,
    // and item 4 gives 1. tagForExporter has to look at it as well as at the class name.
    EXPECT_EQ(afp->valueForKey(QStringLiteral("protocol")).toInt(), 2);
    for (const char *key : {"host", "username", "password", "deletesOriginalFiles"})
        EXPECT_EQ(afp->valueForKey(QLatin1String(key)), sftp->valueForKey(QLatin1String(key))) << key;
    EXPECT_FALSE(afp->respondsToKey(QStringLiteral("useKeyAuthentication")));
    EXPECT_TRUE(panel.guestAccountAllowed());
    EXPECT_EQ(panel.exporterProxy()->selectionPath(), QString());
    EXPECT_EQ(OVLServerPanelController::tagForExporter(*afp), 3);
    panel.protocolChanged(4);
    EXPECT_EQ(OVLServerPanelController::tagForExporter(*panel.exporterProxy()->content()), 4);

    // A new host clears the chosen path.
    panel.exporterProxy()->setSelectionPath(QStringLiteral("/chosen"), true);
    panel.hostnameField()->setEditText(QStringLiteral("other.example"));
    EXPECT_EQ(panel.exporterProxy()->selectionPath(), QString());
    EXPECT_EQ(panel.exporterProxy()->content()->valueForKey(QStringLiteral("host")).toString(), QStringLiteral("other.example"));
}

// The Server field takes a port after a colon as ssh does; SFTP and SCP share it, as they share
// the server; a protocol that takes no port says so in words instead of failing to find the host.
TEST_F(ServerPanel, APortTypedAfterTheServerIsTakenAndHeldBetweenTheSSHProtocols)
{
    // Host and port are compared only for valid rows. Port 0 means none was typed, so a typed 0 is
    // refused. An address with several colons and no brackets is all host: "2001:db8::1" does not
    // give port 1. A sign is refused too, even where the number is in range.
    const struct {
        const char *typed, *host;
        int port;
        bool valid;
    } fields[] = {{"files.example", "files.example", 0, true},
                  {" files.example:2222 ", "files.example", 2222, true},
                  {"files.example:", "files.example", 0, true},
                  {"[2001:db8::1]:2200", "2001:db8::1", 2200, true},
                  {"[2001:db8::1]", "2001:db8::1", 0, true},
                  {"2001:db8::1", "2001:db8::1", 0, true},
                  {"192.0.2.7:21", "192.0.2.7", 21, true},
                  {"files.example:ssh", "", 0, false},
                  {"files.example:0", "", 0, false},
                  {"files.example:65536", "", 0, false},
                  {"files.example:+22", "", 0, false},
                  {"[2001:db8::1]2200", "", 0, false},
                  {"[2001:db8::1", "", 0, false}};
    for (const auto &f : fields) {
        const auto split = OVLServerPanelController::splitHostAndPort(QString::fromUtf8(f.typed));
        EXPECT_EQ(split.valid, f.valid) << f.typed;
        if (f.valid) {
            EXPECT_EQ(split.host, QString::fromUtf8(f.host)) << f.typed;
            EXPECT_EQ(split.port, f.port) << f.typed;
            // Joining has to put brackets round an IPv6 host. Without them "2001:db8::1" and 2200
            // would give "2001:db8::1:2200", which reads back as one long address.
            EXPECT_EQ(OVLServerPanelController::splitHostAndPort(
                          OVLServerPanelController::joinHostAndPort(split.host, split.port)).host,
                      split.host)
                << f.typed << " reads back";
        }
    }

    OVLServerPanelController panel;
    // Asks the proxy afresh on each call, because protocolChanged replaces the exporter and a
    // stored pointer would still show the old one.
    const auto exporter = [&] { return panel.exporterProxy()->content(); };
    const auto port = [&] { return exporter()->valueForKey(QStringLiteral("port")).toInt(); };
    QLineEdit *field = panel.hostnameField()->lineEdit();
    panel.protocolChanged(2);
    // Typed key by key, so the panel also handles each unfinished text on the way, such as
    // "files.example:" and "files.example:2".
    QTest::keyClicks(field, QStringLiteral("files.example:2222"));
    EXPECT_EQ(exporter()->valueForKey(QStringLiteral("host")).toString(), QStringLiteral("files.example"));
    EXPECT_EQ(port(), 2222);

    panel.protocolChanged(5);
    EXPECT_EQ(exporter()->className(), QStringLiteral("OVLSCPExporter"));
    EXPECT_EQ(port(), 2222) << "the same SSH server";
    // The field shows the joined form again, so what the user sees still matches the port in the
    // exporter.
    EXPECT_EQ(field->text(), QStringLiteral("files.example:2222"));
    panel.protocolChanged(2);
    EXPECT_EQ(port(), 2222);
    panel.protocolChanged(1);
    EXPECT_NE(port(), 2222) << "FTP has a port of its own";
    EXPECT_EQ(field->text(), QStringLiteral("files.example"));

    panel.protocolChanged(2);
    // Cleared first, since key clicks insert at the cursor. The next text is invalid for a while:
    // "[2001:db8::1" is refused until the bracket closes, and the final state must still be right.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("[2001:db8::1]:2200"));
    EXPECT_EQ(exporter()->valueForKey(QStringLiteral("host")).toString(), QStringLiteral("2001:db8::1"));
    EXPECT_EQ(port(), 2200);
    // Same host as before, so the change of port has to be noticed without a change of host.
    field->setText(QStringLiteral("2001:db8::1"));
    EXPECT_NE(port(), 2200) << "no port typed: the usual one";

    // Automatic tries several protocols, each on its own port.
    panel.protocolChanged(0);
    // The alert below depends on an exporter that has no port to set, so the test stops here if it
    // has one.
    ASSERT_FALSE(exporter()->respondsToKey(QStringLiteral("port")));
    field->setText(QStringLiteral("files.example:2222"));
    // The alert Connect shows, answered once read.
    const auto connectAndRead = [&](QString *text) {
        panel.browserController()->connectToServer();
        // Guarded, because the alert may be deleted when it closes, and the last wait still looks
        // at it.
        QPointer<QMessageBox> alert;
        if (!plat::test::runUntil([&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                        alert = box;
                return alert != nullptr;
            }))
            return false;
        *text = alert->text() + QLatin1Char('|') + alert->windowTitle() + QLatin1Char('|') + alert->informativeText();
        alert->done(QMessageBox::Ok);
        // Waits until the alert has gone, otherwise the next call could find this one and read its
        // old text.
        return plat::test::runUntil([&] { return !alert || !alert->isVisible(); });
    };
    QString said;
    ASSERT_TRUE(connectAndRead(&said));
    // The title only in the text: a narrow alert's window title is clipped by the window manager.
    EXPECT_EQ(said, QStringLiteral("Couldn't connect||The protocol chosen connects only on its usual port. To reach the "
                                   "server on port 2222, choose its protocol (FTP, SFTP or SCP) in the Protocol menu."));
    EXPECT_TRUE(panel.browserController()->isIdle()) << "nothing is tried";

    // A port out of range is named as what is wrong.
    panel.protocolChanged(2);
    for (const char *typed : {"files.example:70000", "[2001:db8::1]:0", "files.example:22a"}) {
        field->setText(QString::fromUtf8(typed));
        ASSERT_TRUE(connectAndRead(&said)) << typed;
        // The quoted part is what follows the last colon: "0" for "[2001:db8::1]:0" and "22a" for
        // "files.example:22a". Colons inside the address are not taken for the separator.
        EXPECT_EQ(said, QStringLiteral("Couldn't connect||\"%1\" is not a port. A port is a number from 1 to 65535, typed "
                                       "after the server's name and a colon (\"files.example:2222\").")
                            .arg(QString::fromUtf8(typed).section(QLatin1Char(':'), -1)))
            << typed;
        EXPECT_TRUE(panel.browserController()->isIdle()) << typed;
    }
}

// Goes both ways for each item: from menu tag to exporter, and from that exporter back to the tag.
// Three items share OVLNFSExporter, so the way back works only if the volume protocol was set when
// the exporter was made.
TEST_F(ServerPanel, EveryProtocolIsOfferedAndMakesAnExporterThatLoadsBackToItsItem)
{
    const struct {
        int tag;
        const char *title, *className;
        int volume; // the network-volume protocol; -1: none
    } rows[] = {{0, "Automatic", "OVLServerExporter", -1}, {1, "FTP", "OVLFTPExporter", -1},
                {2, "SFTP", "OVLSFTPExporter", -1},    {3, "AFP", "OVLNFSExporter", 2},
                {4, "SMB", "OVLNFSExporter", 1},       {5, "SCP", "OVLSCPExporter", -1},
                {6, "NFS", "OVLNFSExporter", 0}};
    OVLServerPanelController panel;
    QComboBox *popUp = panel.protocolPopUp();
    EXPECT_EQ(popUp->count(), int(std::size(rows)));
    for (const auto &r : rows) {
        // findData gives -1 for a tag that is not in the menu, and the checks after it need a real
        // index.
        const int index = popUp->findData(r.tag);
        ASSERT_GE(index, 0) << r.title;
        EXPECT_EQ(popUp->itemText(index), QLatin1String(r.title));
        // Qt's standard item model keeps an item's flags under this role, so a stored 0 would mean
        // a disabled item. An item with no flags stored gives an invalid value and passes.
        EXPECT_NE(popUp->itemData(index, Qt::UserRole - 1), QVariant(0)) << r.title << " can be chosen";
        panel.protocolChanged(r.tag);
        EXPECT_EQ(panel.protocolTag(), r.tag);
        const auto made = panel.exporterProxy()->content();
        ASSERT_TRUE(made) << r.title;
        EXPECT_EQ(made->className(), QLatin1String(r.className));
        if (r.volume >= 0) {
            EXPECT_EQ(made->valueForKey(QStringLiteral("protocol")).toInt(), r.volume) << r.title;
        }
        EXPECT_EQ(OVLServerPanelController::tagForExporter(*made), r.tag) << r.title;

        // A history entry of this kind selects its item again.
        panel.protocolChanged(r.tag == 1 ? 2 : 1);
        panel.didLoadExporter(made, true);
        EXPECT_EQ(panel.protocolTag(), r.tag) << r.title;
    }
}

// Checks first the service types for each menu item, then how the host list fills as they are
// searched one after another. SMB, NFS and an unknown tag such as -1 give no types.
TEST_F(ServerPanel, HostListsFollowTheProtocol)
{
    const struct {
        int tag;
        QStringList types;
    } tags[] = {{0, {QStringLiteral("ftp"), QStringLiteral("sftp-ssh"), QStringLiteral("afpovertcp")}},
                {1, {QStringLiteral("ftp")}}, {2, {QStringLiteral("sftp-ssh")}}, {3, {QStringLiteral("afpovertcp")}},
                {4, {}}, {5, {QStringLiteral("ssh")}}, {6, {}}, {-1, {}}};
    for (const auto &t : tags)
        EXPECT_EQ(OVLServerPanelController::bonjourServicesForTag(t.tag), t.types) << t.tag;

    // Declared before the controller that points to it, so it is destroyed after the controller.
    QComboBox hosts;
    hosts.setEditable(true);
    OVLBonjourController bonjour(&hosts);
    bonjour.setServices(OVLServerPanelController::bonjourServicesForTag(0));
    EXPECT_EQ(bonjour.currentType(), QStringLiteral("ftp"));
    EXPECT_EQ(bonjour.remainingTypes(), (QStringList{QStringLiteral("sftp-ssh"), QStringLiteral("afpovertcp")}));
    hosts.setEditText(QStringLiteral("typed"));
    // Seven finds with "nas" twice leave six entries, one more than the five rows the list may
    // show at once.
    for (const char *name : {"nas", "nas", "box1", "box2", "box3", "box4", "box5"})
        bonjour.didFindService(QString::fromLatin1(name), QStringLiteral("local"));
    EXPECT_EQ(hosts.count(), 6);
    EXPECT_EQ(hosts.itemText(0), QStringLiteral("nas.local."));
    EXPECT_EQ(hosts.maxVisibleItems(), 5);
    // A combo box selects the first item added to an empty list and puts it in the edit field, so
    // the typed text has to be kept on purpose.
    EXPECT_EQ(hosts.currentText(), QStringLiteral("typed"));
    bool finished = false;
    QObject::connect(&bonjour, &OVLBonjourController::searchFinished, [&] { finished = true; });
    // Each type ends (found all, or its search could not start) before the next is searched.
    bonjour.didFinishType();
    // The next type may start from the event loop rather than inside the call, so the change is
    // waited for.
    ASSERT_TRUE(plat::test::runUntil([&] { return bonjour.currentType() != QStringLiteral("ftp"); }));
    EXPECT_EQ(bonjour.currentType(), QStringLiteral("sftp-ssh"));
    // An empty list of types ends the search: the signal has been sent and the old hosts are gone
    // when the call returns.
    bonjour.setServices({});
    EXPECT_TRUE(finished);
    EXPECT_EQ(hosts.count(), 0);
}

// The callback walks through connecting, saving under a bad name and saving under a good one. The
// counter keeps each action from being repeated when the callback is entered again, and true is
// returned after the last action.
TEST_F(ServerPanel, APathTypedAsTheFileNameIsRefusedInWordsAndThePanelStays)
{
    const QString track = mRoot + QStringLiteral("/take.mp3");
    // Opening for writing creates an empty file, which is closed as the temporary goes away. The
    // panel needs an existing file to export.
    QFile(track).open(QIODevice::WriteOnly);
    auto server = StandInExporter::make(QStringLiteral("OVLSFTPExporter"));
    server->setValueForKey(QStringLiteral("localhost"), QStringLiteral("host"));
    server->setValueForKey(mRoot + QStringLiteral("/Music"), QStringLiteral("path"));
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({track}));
    int step = 0;
    QString said;
    const auto run = exporter_test::runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        // Handled before the steps, because an open alert is the modal widget and has to be
        // answered before the panel can go on.
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            said = box->text() + QLatin1Char('|') + box->informativeText();
            box->done(QMessageBox::Ok);
            return false;
        }
        if (!controller)
            return false;
        auto *save = modal->findChild<QPushButton *>(QStringLiteral("mSaveButton"));
        if (step == 0) {
            auto *controllerOfServer = dynamic_cast<OVLServerPanelController *>(
                panel.controllerForDestination(OVLExportDestination::serverDestination()));
            controllerOfServer->exporterProxy()->setContent(server);
            controller->connectToServer();
            step = 1;
        } else if (step == 1 && controller->isConnected() && !controller->isListing()) {
            controller->filenameField()->setText(QStringLiteral("/tmp/take.mp3"));
            // setText does not send textEdited, which Qt keeps for changes made by the user, so it
            // is sent by hand.
            emit controller->filenameField()->textEdited(controller->filenameField()->text());
            save->click();
            step = 2;
        } else if (step == 2 && !said.isEmpty()) {
            EXPECT_TRUE(modal->isVisible()) << "the panel stays open";
            controller->filenameField()->setText(QStringLiteral("take.mp3"));
            emit controller->filenameField()->textEdited(controller->filenameField()->text());
            save->click();
            return true;
        }
        return false;
    });
    const auto result = std::dynamic_pointer_cast<OVLPathExporter>(run);
    EXPECT_EQ(said, QStringLiteral("The name can't be used.|\"/tmp/take.mp3\" is not a name: a name cannot contain \"/\". "
                                   "Choose the folder in the list and type only the name."));
    ASSERT_NE(result, nullptr);
    // The result joins the folder from the exporter with the corrected name; nothing of the
    // refused "/tmp" is left in it.
    EXPECT_EQ(result->path(), mRoot + QStringLiteral("/Music/take.mp3"));
    EXPECT_FALSE(result->pathIsDir());
}

// Holds a listing open on purpose, shows that the event loop still turns, then cancels and expects
// no exporter back.
TEST_F(ServerPanel, AStalledListingLeavesThePanelResponsiveAndCancelEndsIt)
{
    // Built directly, since StandInExporter::make would give an exporter whose listing returns at
    // once.
    auto stalling = std::make_shared<StallingExporter>(QStringLiteral("OVLSFTPExporter"));
    stalling->init();
    stalling->setValueForKey(QStringLiteral("localhost"), QStringLiteral("host"));
    OVLExportPanel panel(OVLExportDestination::serverDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({mRoot + QStringLiteral("/Apps")}));
    // Reset before the panel connects, since a release left at true would let the listing through
    // without a stall.
    StallingConnection::release = false;
    StallingConnection::stalled = false;
    int step = 0;
    bool responsive = false;
    const auto run = exporter_test::runPanel(panel, [&](QWidget *w, OVLBrowserController *controller) {
        if (!controller)
            return false;
        if (step == 0) {
            // The stalling exporter is loaded as a history choice would load it.
            auto *server = dynamic_cast<OVLServerPanelController *>(
                panel.controllerForDestination(OVLExportDestination::serverDestination()));
            server->exporterProxy()->setContent(stalling);
            controller->connectToServer();
            step = 1;
            return false;
        }
        if (step == 1 && StallingConnection::stalled.load()) {
            // Timers still run while the server says nothing.
            QTimer::singleShot(0, w, [&] { responsive = true; });
            step = 2;
            return false;
        }
        if (step == 2 && responsive) {
            // Still listing at this point, so the click on Cancel really interrupts a listing that
            // has not ended.
            EXPECT_TRUE(controller->isListing());
            w->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
            return true;
        }
        return false;
    });
    EXPECT_EQ(run, nullptr);
    EXPECT_TRUE(responsive);
    // Lets the waiting listing run to its end, or its loop would spin for as long as the process
    // lives. It comes before the panel is destroyed, and the checks above are EXPECTs, so a
    // failure there does not skip it.
    StallingConnection::release = true;
}

} // namespace
