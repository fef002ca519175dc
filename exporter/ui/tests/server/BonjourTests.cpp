// The server panel's host list against Avahi played by dbusmock on a private system bus.
#include "OVLBonjourController.h"
#include "OVLServerPanelController.h"

#include "PrivateBus.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QComboBox>
#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

const QString gHome = plat::test::useHomeOfItsOwn();

// One bus and one mock serve every test of the executable: googletest runs SetUp once before the
// first test and TearDown once after the last.
class AvahiMock : public ::testing::Environment {
public:
    void SetUp() override
    {
        const QString dir = plat::test::scratchDir() + QStringLiteral("/bus");
        // The bus must be up before the mock starts, as the mock connects to it with --system.
        pid = plat::test::startPrivateBus(dir, true);
        ASSERT_GT(pid, 0);
        mock.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                                        QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                                        QStringLiteral("org.freedesktop.Avahi.Server")});
        ASSERT_TRUE(mock.waitForStarted(30000));
        // waitForStarted() only says that Python was launched; this waits until the mock owns the
        // Avahi name and can be called.
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--system"),
                                                                   QStringLiteral("--timeout"), QStringLiteral("60"),
                                                                   QStringLiteral("org.freedesktop.Avahi")}));
        // Each browser reports its hosts and that it is done before its path is even answered:
        // the order a busy daemon may take.
        const QString code = QStringLiteral(
            "import dbus\n"
            "path = '/browser%d' % len(objects)\n"
            "iface = 'org.freedesktop.Avahi.ServiceBrowser'\n"
            "self.AddObject(path, iface, {}, [('Free', '', '', '')])\n"
            "hosts = {'_ftp._tcp': ['nas', 'ftpbox'], '_sftp-ssh._tcp': ['nas', 'shell'], '_afpovertcp._tcp': ['mac'],\n"
            "         '_ssh._tcp': ['a', 'b', 'c', 'd', 'e', 'f', 'g']}\n"
            "for h in hosts.get(args[2], []):\n"
            "    objects[path].EmitSignal(iface, 'ItemNew', 'iisssu', [dbus.Int32(2), dbus.Int32(0), h, args[2], 'local', dbus.UInt32(0)])\n"
            "objects[path].EmitSignal(iface, 'AllForNow', '', [])\n"
            "ret = dbus.ObjectPath(path)\n");
        // Makes the mock run the code above on each ServiceBrowserNew call. The signature iissu
        // puts the service type third, which is args[2] there, and the object path left in ret is
        // the answer.
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"),
            {QStringLiteral("call"), QStringLiteral("--system"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.Avahi"),
             QStringLiteral("--object-path"), QStringLiteral("/"), QStringLiteral("--method"),
             QStringLiteral("org.freedesktop.DBus.Mock.AddMethod"), QStringLiteral("org.freedesktop.Avahi.Server"),
             QStringLiteral("ServiceBrowserNew"), QStringLiteral("iissu"), QStringLiteral("o"), code}));
    }
    void TearDown() override
    {
        mock.kill();
        mock.waitForFinished();
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    // Stays 0 if the bus never started. TearDown checks for that because kill() with 0 would
    // signal this process's own group.
    int pid = 0;
    QProcess mock;
};

::testing::Environment *const gMock = ::testing::AddGlobalTestEnvironment(new AvahiMock);

// In menu order, so the comparisons below check the order of the hosts too.
QStringList items(const QComboBox &box)
{
    QStringList out;
    for (int i = 0; i < box.count(); ++i)
        out << box.itemText(i);
    return out;
}

TEST(Bonjour, EachTypeInTurnEachHostOnce)
{
    QComboBox hosts;
    hosts.setEditable(true);
    OVLBonjourController bonjour(&hosts);
    bool finished = false;
    // Connected before the first search, since its end can come very quickly.
    QObject::connect(&bonjour, &OVLBonjourController::searchFinished, [&] { finished = true; });
    bonjour.setServices(OVLServerPanelController::bonjourServicesForTag(0));
    ASSERT_TRUE(plat::test::runUntil([&] { return finished; }));
    // "nas" is announced for both _ftp._tcp and _sftp-ssh._tcp but is listed once, at its first
    // place. Host and domain are joined with a closing dot: nas and local give nas.local.
    EXPECT_EQ(items(hosts), (QStringList{QStringLiteral("nas.local."), QStringLiteral("ftpbox.local."),
                                         QStringLiteral("shell.local."), QStringLiteral("mac.local.")}));
    EXPECT_EQ(hosts.maxVisibleItems(), 4);

    // Must be reset before each search: left true, it would let runUntil() return before the new
    // hosts are in.
    finished = false;
    bonjour.setServices(OVLServerPanelController::bonjourServicesForTag(5));
    ASSERT_TRUE(plat::test::runUntil([&] { return finished; }));
    EXPECT_EQ(hosts.count(), 7);
    // The drop-down grows with the list only up to five rows: four hosts gave 4, seven give 5.
    EXPECT_EQ(hosts.maxVisibleItems(), 5);

    finished = false;
    bonjour.setServices(OVLServerPanelController::bonjourServicesForTag(4));
    ASSERT_TRUE(plat::test::runUntil([&] { return finished; }));
    // The mock has no hosts for this tag's services. The seven from the search before must be
    // gone, and the end is still signalled.
    EXPECT_EQ(hosts.count(), 0);
}

} // namespace
