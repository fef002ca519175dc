// The sessions window's toolbar: its items, the customisation dialog, the show/hide command and
// the configuration kept across a restart.
#include "Defaults.h"
#include "QVIdentity.h"
#include "QVSessionsController.h"
#include "QVToolbarController.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

namespace test = plat::test;

// Drives a real sessions controller and its toolbar, backed by a settings store that both tests
// share by name. SetUp clears the saved toolbar configuration and builds a fresh controller, so
// each test starts from the default items. The tests then compare identifier lists: what the
// toolbar controller reports, and what the QToolBar really holds. A restart is imitated by
// replacing the controller while the settings object stays alive.
class SessionsToolbar : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once, before the first SetUp creates a Defaults, so that settings and data paths
        // taken from these variables fall in the scratch directory rather than in the user's own.
        const QString root = test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    }
    void SetUp() override
    {
        mDefaults = std::make_unique<plat::Defaults>(QV_APP_ID ".toolbartests");
        // The store's name is the same for both tests, so a configuration left by an earlier test
        // would otherwise replace the default items expected here.
        mDefaults->remove(QVToolbarController::kConfigurationKey);
        c = std::make_unique<QVSessionsController>(*mDefaults);
        c->window();
    }
    // Looks the toolbar controller up through c on every call, so it follows the new controller
    // after a restart. A pointer kept from before c.reset() must not be used afterwards.
    QVToolbarController *tb() { return c->toolbarController(); }
    // Reads the identifiers back from the toolbar's actions, in display order. Separators are
    // mapped to their constant; any other action must carry its identifier as its object name.
    QStringList shownIdentifiers()
    {
        QStringList ids;
        for (QAction *a : tb()->toolbar()->actions())
            ids << (a->isSeparator() ? QVToolbarController::kSeparatorItem : a->objectName());
        return ids;
    }

    // Declared before c so that it is destroyed after it: the controller is constructed with a
    // reference to this object.
    std::unique_ptr<plat::Defaults> mDefaults;
    std::unique_ptr<QVSessionsController> c;
};

} // namespace

TEST_F(SessionsToolbar, ItemsAndTheirLists)
{
    const QString flexible = QVToolbarController::kFlexibleSpaceItem;
    EXPECT_EQ(tb()->toolbar()->objectName(), "session_toolbar");
    EXPECT_EQ(tb()->toolbarDefaultItemIdentifiers(),
              QStringList({"add_session", "remove_session", "run_session", "stop_session", "edit_session",
                           "share_session", flexible, "customize_toolbar"}));
    // The allowed list has its own order: remove_session is fourth here but second among the
    // defaults.
    EXPECT_EQ(tb()->toolbarAllowedItemIdentifiers(),
              QStringList({"add_session", "run_session", "stop_session", "remove_session", "edit_session",
                           "share_session", "customize_toolbar", "clone_session", "timed_recording",
                           QVToolbarController::kSeparatorItem, QVToolbarController::kSpaceItem, flexible}));
    EXPECT_EQ(shownIdentifiers(), tb()->toolbarDefaultItemIdentifiers());
    QAction *customize = tb()->itemForItemIdentifier("customize_toolbar");
    EXPECT_EQ(customize->toolTip(), "Customize the toolbar.  You can find some additional features here.");
    EXPECT_EQ(customize->iconText(), "Customize");
    EXPECT_EQ(tb()->itemForItemIdentifier("timed_recording")->iconText(), "Timed Recording");
    // Asking twice must give the same QAction, not a new one for each request.
    EXPECT_EQ(tb()->itemForItemIdentifier("add_session"), tb()->itemForItemIdentifier("add_session"));

    // An image that does not exist shows the application icon.
    QImage red(16, 16, QImage::Format_ARGB32);
    // A solid colour lets one centre pixel tell the fallback icon from an item's own image.
    red.fill(Qt::red);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(red)));
    QAction *odd = tb()->addItemWithLabel("Odd", "odd_item", {}, "no_such_image", false, [] {});
    EXPECT_EQ(odd->icon().pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());
    EXPECT_NE(tb()->itemForItemIdentifier("add_session")->icon().pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());
    EXPECT_TRUE(tb()->toolbarAllowedItemIdentifiers().endsWith("odd_item"));

    // The library variant: two calendar items after "edit_session".
    QMainWindow window;
    QVLibraryToolbarController library(&window, c.get(), *mDefaults);
    library.loadToolbarItems();
    EXPECT_EQ(library.toolbarAllowedItemIdentifiers(),
              QStringList({"add_session", "run_session", "stop_session", "remove_session", "edit_session",
                           "schedule_session", "unschedule_session", "share_session", "customize_toolbar",
                           "clone_session", "timed_recording", QVToolbarController::kSeparatorItem,
                           QVToolbarController::kSpaceItem, flexible}));
    EXPECT_EQ(library.toolbarDefaultItemIdentifiers(),
              QStringList({"add_session", "remove_session", "run_session", "stop_session", "edit_session",
                           "schedule_session", "unschedule_session", "share_session", flexible, "customize_toolbar"}));
    EXPECT_EQ(library.itemForItemIdentifier("schedule_session")->toolTip(), "Schedule this session in iCal.");
}

// Customising: nothing while the window is hidden; the dialog adds and orders items; the
// configuration and the toolbar's visibility survive a restart.
TEST_F(SessionsToolbar, CustomisingAndShowingSurviveARestart)
{
    tb()->runToolbarCustomizationPalette();
    EXPECT_EQ(tb()->customizationPalette(), nullptr);

    c->window()->show();
    tb()->runToolbarCustomizationPalette();
    QDialog *palette = tb()->customizationPalette();
    ASSERT_NE(palette, nullptr);
    auto *allowed = palette->findChild<QListWidget *>("allowedItems");
    auto *current = palette->findChild<QListWidget *>("currentItems");
    ASSERT_TRUE(allowed && current);
    // The row is taken from the allowed identifiers, so the dialog must list them in that same
    // order; timed_recording is row 8.
    allowed->setCurrentRow(int(tb()->toolbarAllowedItemIdentifiers().indexOf("timed_recording")));
    current->setCurrentRow(0);
    palette->findChild<QPushButton *>("addItem")->click(); // after add_session
    palette->findChild<QPushButton *>("addItem")->click(); // an item appears once
    // With timed_recording added there are nine rows. Two moves take customize_toolbar from row 8
    // to row 6, ahead of the flexible space and share_session; the second click works only if the
    // selection follows the moved item.
    current->setCurrentRow(current->count() - 1);          // customize_toolbar
    palette->findChild<QPushButton *>("moveUp")->click();
    palette->findChild<QPushButton *>("moveUp")->click();
    const QStringList wanted{"add_session", "timed_recording", "remove_session", "run_session", "stop_session",
                             "edit_session", "customize_toolbar", "share_session", QVToolbarController::kFlexibleSpaceItem};
    const auto buttons = palette->findChildren<QPushButton *>();
    // This button is found by its text, unlike the others, which are found by object name.
    for (QPushButton *b : buttons)
        if (b->text() == "Done")
            b->click();
    EXPECT_EQ(tb()->itemIdentifiers(), wanted);
    EXPECT_EQ(shownIdentifiers(), wanted);

    QAction toggle("Hide Toolbar");
    // The action's data is the tag that validateMenuItem goes by: 300 and 301 are accepted below,
    // 999 is refused.
    toggle.setData(300);
    tb()->toggleToolbarShown(&toggle);
    EXPECT_TRUE(tb()->toolbar()->isHidden());
    EXPECT_EQ(toggle.text(), "Show Toolbar");

    // Restarted: the same items, still hidden; the menu item is titled by the toolbar while the
    // window is key, and unknown tags stay off.
    c.reset();
    c = std::make_unique<QVSessionsController>(*mDefaults);
    c->window()->show();
    EXPECT_EQ(tb()->itemIdentifiers(), wanted);
    EXPECT_TRUE(tb()->toolbar()->isHidden());
    QApplication::setActiveWindow(c->window());
    // Activation arrives through the event loop, so wait for it; the title check below depends on
    // the window being active.
    ASSERT_TRUE(test::runUntil([&] { return c->window()->isActiveWindow(); }));
    // An arbitrary text shows that validation sets the title from the toolbar's state instead of
    // keeping the old one.
    toggle.setText("anything");
    EXPECT_TRUE(tb()->validateMenuItem(&toggle));
    EXPECT_EQ(toggle.text(), "Show Toolbar");
    tb()->toggleToolbarShown(&toggle);
    EXPECT_EQ(toggle.text(), "Hide Toolbar");
    QAction other("Other");
    other.setData(999);
    EXPECT_FALSE(tb()->validateMenuItem(&other));
    other.setData(301);
    EXPECT_TRUE(tb()->validateMenuItem(&other));

    // Identifiers that are not allowed, and repeated items, are dropped.
    tb()->setItemIdentifiers({"add_session", "bogus", "add_session", QVToolbarController::kSpaceItem,
                              QVToolbarController::kSpaceItem});
    EXPECT_EQ(tb()->itemIdentifiers(), QStringList({"add_session", QVToolbarController::kSpaceItem,
                                                    QVToolbarController::kSpaceItem}));
}
