// The online disk's panel over the exporter the program registers: a fresh export starts with the
// stored login and its placeholder, and switching the login shows the typed member's settings.
#include "OVLExporterProxy.h"
#include "OVLiDiskPanelController.h"

#include "OVLiDiskConnection.h"
#include "OVLiDiskExporter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const QString gHome = plat::test::useHomeOfItsOwn();

TEST(iDiskPanel, AFreshExportShowsTheStoredLoginAndFollowsItsSwitch)
{
    OVLiDiskExporter::registerClass();
    OVLExporterDefaults().remove(kOVLExportHistoryKey);
    OVLExporterDefaults().setValue(kOVLiDiskMemberNameKey, QStringLiteral("stored member"));
    OVLiDiskPanelController panel;
    bool seen = false;
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        auto *member = modal->findChild<QLineEdit *>(QStringLiteral("mUsernameField"));
        auto *password = modal->findChild<QLineEdit *>(QStringLiteral("mPasswordField"));
        auto *stored = modal->findChild<QCheckBox *>(QStringLiteral("mUseSystemLoginCheckbox"));
        if (member && password && stored) {
            EXPECT_EQ(member->text(), QStringLiteral("stored member"));
            EXPECT_EQ(password->text(), QStringLiteral("xxxxxxxx"));
            EXPECT_TRUE(stored->isChecked());
            stored->click();
            EXPECT_EQ(password->text(), QString()) << "no keyring item for the member";
            EXPECT_FALSE(panel.exporterProxy()->content()->valueForKey(QStringLiteral("useStoredLogin")).toBool());
            // Without a stored member the box cannot be turned on again.
            OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
            stored->click();
            EXPECT_FALSE(stored->isChecked());
            seen = true;
        }
        if (auto *cancel = modal->findChild<QPushButton *>(QStringLiteral("mCancelButton")))
            cancel->click();
    });
    timer->start();
    EXPECT_FALSE(panel.runModalWithFiles({QStringLiteral("take.mp3")}, 1000, false));
    EXPECT_TRUE(seen);
    EXPECT_EQ(panel.exporterProxy()->content()->className(), OVLiDiskExporter::kClassName);
}

} // namespace
