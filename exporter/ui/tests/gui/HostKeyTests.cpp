// The server panel against the private sshd: a server whose host key is not known yet is
// trusted only when the user agrees, after seeing the key's type and fingerprint.
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLServerPanelController.h"

#include "../../../tests/server/SSHTestServer.h"

#include "OVLExportDestination.h"
#include "OVLSSHExporters.h"
#include "OVLSSHSession.h"
#include "TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace exporter_test;

// Each test runs with HOME in a scratch folder and with the default SFTP port set to the test
// server's, so the panel finds that server without being given a port, and known_hosts is written
// in the scratch folder. Both settings belong to the whole process, hence the saved values.
class HostKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!world().skipReason.isEmpty())
            GTEST_SKIP() << world().skipReason.toStdString();
        mOldHome = qgetenv("HOME");
        mHome = plat::test::scratchDir();
        ::setenv("HOME", native(mHome).constData(), 1);
        // The folder serves twice: known_hosts goes into it, and runPanel offers it as the local
        // item to export.
        QDir().mkpath(mHome + QStringLiteral("/.ssh"));
        mOldPort = OVLServerDefaultPort(kOVLServerProtocolSFTP);
        OVLSetServerDefaultPort(kOVLServerProtocolSFTP, world().sftp.port);
    }
    void TearDown() override
    {
        // A null value means that qgetenv found no HOME, so there is none to put back.
        if (!mOldHome.isNull())
            ::setenv("HOME", mOldHome.constData(), 1);
        OVLSetServerDefaultPort(kOVLServerProtocolSFTP, mOldPort);
    }
    QString knownHosts() const { return mHome + QStringLiteral("/.ssh/known_hosts"); }

    // Runs the server panel: SFTP to the test server with the account's login, Connect; act sees
    // every modal window until it says the run is over.
    void runPanel(const std::function<bool(QWidget *, OVLBrowserController *)> &act)
    {
        OVLExportPanel panel(OVLExportDestination::serverDestination());
        // The panel refuses paths that do not exist, so something real is needed even though
        // nothing is uploaded.
        ASSERT_TRUE(panel.setLocalFilePaths({mHome + QStringLiteral("/.ssh")}));
        bool started = false;
        // runModal blocks until the panel closes, so the user's part is played by a timer that
        // fires inside the panel's own event loop. The locals captured by reference stay valid
        // because runModal returns before this function does.
        auto *timer = new QTimer;
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            auto *server = dynamic_cast<OVLServerPanelController *>(
                panel.controllerForDestination(OVLExportDestination::serverDestination()));
            auto *controller = modal->findChild<OVLBrowserController *>();
            // Done once, on the first tick that finds the panel. It returns without calling act,
            // which therefore first sees a window after the connection attempt has begun.
            if (!started && controller) {
                // The protocol comes before content() is fetched, so that the values below go to
                // the SFTP exporter.
                server->protocolChanged(kOVLServerProtocolSFTP);
                const auto exporter = server->exporterProxy()->content();
                exporter->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
                exporter->setValueForKey(world().user, QStringLiteral("username"));
                exporter->setValueForKey(world().password, QStringLiteral("password"));
                server->hostnameField()->setEditText(QStringLiteral("127.0.0.1"));
                controller->connectToServer();
                started = true;
                return;
            }
            // A false answer keeps the polling going. The modal window may be a question on top of
            // the panel, and controller is then null, so act has to check it.
            if (started && act(modal, controller)) {
                timer->stop();
                // deleteLater, because deleting the timer here would destroy the lambda that is
                // still running.
                timer->deleteLater();
            }
        });
        timer->start();
        panel.runModal();
    }

    QByteArray mOldHome;
    QString mHome;
    uint16_t mOldPort = 0;
};

TEST_F(HostKey, UnknownKeyIsShownAndRecordedOnlyWhenTrusted)
{
    QString asked;
    int questions = 0;
    bool connected = false;
    runPanel([&](QWidget *modal, OVLBrowserController *controller) {
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->objectName() == QLatin1String("mHostKeyQuestion")) {
            ++questions;
            asked = box->text() + QLatin1Char('\n') + box->informativeText();
            // Not recorded before the answer.
            EXPECT_FALSE(QFile::exists(knownHosts()));
            box->findChild<QPushButton *>(QStringLiteral("mTrustHostKeyButton"))->click();
            // Trusting the key does not end the run; the connection still has to come up.
            return false;
        }
        // Waiting for the listing as well means that Cancel closes a panel at rest and does not
        // interrupt a request.
        if (controller && controller->isConnected() && !controller->isListing()) {
            connected = true;
            modal->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
            return true;
        }
        return false;
    });
    // Agreeing once has to be enough for the whole connection.
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(connected);
    // A public key file holds type, key and comment separated by spaces, so item 1 is the encoded
    // key, which known_hosts stores in the same form.
    const QList<QByteArray> pub = readBytes(world().hostKey + QStringLiteral(".pub")).trimmed().split(' ');
    EXPECT_TRUE(asked.contains(QStringLiteral("ssh-ed25519"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("SHA256:"))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(QStringLiteral("[127.0.0.1]:%1").arg(world().sftp.port))) << asked.toStdString();
    EXPECT_TRUE(readBytes(knownHosts()).contains(pub.value(1)));
}

} // namespace
