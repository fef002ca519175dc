// The online-disk panel against `rclone serve webdav` and the desktop keyring, both of this
// executable's own (the keyring on its private session bus): a history entry chosen in the panel
// connects at the first try with the member's stored password.
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLiDiskPanelController.h"

#include "OVLExportDestination.h"
#include "OVLiDiskConnection.h"
#include "OVLiDiskExporter.h"
#include "PanelRun.h"
#include "WebDAVTestServer.h"
#include "TestHome.h"
#include "TestKeyring.h"
#include "TestSupport.h"

#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

const QString gHome = plat::test::useHomeOfItsOwn();
const QString kUser = QStringLiteral("ann");
const QString kPassword = QStringLiteral("pw d:ot");

TEST(iDiskPanelLogin, AHistoryChoiceConnectsWithTheStoredPasswordAtTheFirstTry)
{
    ASSERT_TRUE(exporter_test::startKeyring());
    OVLiDiskExporter::registerClass();
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
    exporter_test::WebDAVServer server(kUser, kPassword);
    ASSERT_FALSE(server.url.isEmpty());
    QDir(server.root()).mkpath(QStringLiteral("Music"));
    OVLExporterDefaults().setValue(kOVLiDiskServerURLKey, server.url);

    // The member's password is in the keyring, as an earlier connection left it; the history
    // entry holds no password.
    auto entry = OVLExporter::make<OVLiDiskExporter>();
    entry->setValueForKey(kUser, QStringLiteral("username"));
    entry->setValueForKey(kPassword, QStringLiteral("password"));
    ASSERT_TRUE(entry->savePasswordToKeychain());
    entry->setValueForKey(QStringLiteral("/Music"), QStringLiteral("path"));
    OVLExporter::_setHistory({entry});

    OVLExportPanel panel(OVLExportDestination::iDiskDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({gHome}));
    bool chosen = false, connected = false;
    // A failed first try would show its alert: that fails the test.
    EXPECT_FALSE(exporter_test::runPanel(panel, [&](QWidget *modal, OVLBrowserController *controller) {
        if (!controller)
            return false;
        if (!chosen) {
            // The pull-down: its hidden title, "History", then the entry.
            QMenu *menu = modal->findChild<QToolButton *>(QStringLiteral("mImageButton"))->menu();
            EXPECT_GE(menu->actions().size(), 3);
            if (menu->actions().size() >= 3)
                menu->actions()[2]->trigger();
            chosen = true;
            return false;
        }
        if (!controller->isConnected() || controller->isListing())
            return false;
        connected = true;
        modal->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
        return true;
    }));
    EXPECT_TRUE(connected);
    OVLExporterDefaults().remove(kOVLiDiskServerURLKey);
}

} // namespace
