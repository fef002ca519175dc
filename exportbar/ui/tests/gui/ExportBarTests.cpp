// The export bar with its real buttons, pop-ups and panels (offscreen): layout, the stored
// destinations, requests handed to the delegate only in a later pass, the pop-up's life, the
// spinner counted by exporter, and the player, phone and Bluetooth buttons by their devices.
#include "ExportBarTestSupport.h"
#include "OVLDraggedFiles.h"
#include "OVLExportButton.h"
#include "OVLFileDropMatrix.h"

#include "Defaults.h"
#include "NotificationCenter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Initialised ahead of the tests, so that the preferences they remove and write are looked up
// under this home and not the user's.
const QString gHome = plat::test::useHomeOfItsOwn();
const QString kAutosave = QStringLiteral("ExportBarDestinations2");

class ExportBar : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(gHome.isEmpty());
        // Both keys stay in the preferences from one test to the next. Left alone, shortcuts added
        // by an earlier test would show up as extra rows, and a stored destination list would
        // replace the defaults.
        OVLExporterDefaults().remove(kOVLExportShortcutsKey);
        defaults().remove(kAutosave);
        // The shared pointer refers to a member of this fixture, which lives for one test. It is
        // set before a test makes its bar, and TearDown() has to take it back before the member is
        // destroyed.
        OVLExportBarDevices::setShared(&devices);
        // Named after the running test, so files written by one test are not found by another.
        dir = plat::test::scratchDir() + QLatin1Char('/') +
              QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(dir + QStringLiteral("/out"));
        for (const char *name : {"one.aif", "two.aif"}) {
            QFile f(dir + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("data");
        }
    }
    void TearDown() override { OVLExportBarDevices::setShared(nullptr); }
    static plat::Defaults &defaults() { return plat::Defaults::standard(OVLExporterApplicationIdentifier()); }
    QString file(const char *name) const { return dir + QLatin1Char('/') + QLatin1String(name); }
    // The caller owns the result; the tests hold it in a unique_ptr. The paths travel encoded
    // under the private type, which is what marks a drag as carrying files for the bar.
    QMimeData *privateDrag(const QStringList &paths)
    {
        auto *data = new QMimeData;
        data->setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths(paths));
        return data;
    }

    DevicesDouble devices;
    QString dir;
};

TEST_F(ExportBar, ButtonsSitInARowAndTheWidthFollowsTheirCount)
{
    OVLExportBar bar;
    bar.resize(600, 75);
    ASSERT_EQ(bar.buttons().size(), 4);
    // Buttons are 60 wide and start every 70, which leaves gaps of 10. Button 2 sits at x = 65 +
    // 140 = 205, and with a bar 75 high its top is 75 - 7 - 60 = 8. The vertical place is counted
    // from the bottom edge.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bar.buttons()[i]->geometry(), QRect(65 + 70 * i, 75 - 7 - 60, 60, 60)) << i;
    // 65 + 4 * 70 = 345. The same sum would give 65 for no buttons, yet 75 is expected below, so
    // an empty bar has a width of its own.
    EXPECT_EQ(bar.minPreferredWidth(), 345);
    EXPECT_EQ(bar.spinner()->geometry(), QRect(2, 75 - 2 - 18, 18, 18));
    EXPECT_EQ(OVLExportDestination::localDestination()->description(), QStringLiteral("Local"));
    EXPECT_FALSE(OVLExportDestination::localDestination()->icon().isEmpty());
    bar.setDestinationTypes({});
    EXPECT_TRUE(bar.buttons().isEmpty());
    EXPECT_EQ(bar.minPreferredWidth(), 75);
    EXPECT_EQ(OVLExportBar::labelColor(true), QColor(Qt::darkGray));
    EXPECT_EQ(OVLExportBar::labelColor(false), QColor(Qt::lightGray));
    // Saving a pixmap does not create missing folders, so the folder is made first.
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    OVLExportBar shown;
    shown.resize(400, 75);
    shown.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/export-bar.png"));
}

TEST_F(ExportBar, DestinationsAreStoredByIdentifierAndReadBack)
{
    {
        OVLExportBar bar;
        bar.setDestinationsAutosaveName(kAutosave);
        EXPECT_EQ(bar.destinationTypes().size(), 4) << "nothing stored: the defaults stay";
        EXPECT_FALSE(defaults().value(kAutosave).isValid()) << "loading writes nothing";
        // Turned on from the menu: appended after the others.
        bar.contextualMenu()->findChild<QAction *>(OVLiDiskDestination)->trigger();
        plat::test::processPendingEvents();
        // iDisk is third among the four defaults, so the first trigger takes it out, leaving
        // Local, Server, Email. This second one puts it back at the end instead of in its old
        // place, and the stored list has to show that new order. The menu is asked for again
        // because its check marks depend on the current destinations.
        bar.contextualMenu()->findChild<QAction *>(OVLiDiskDestination)->trigger();
        plat::test::processPendingEvents();
        EXPECT_EQ(bar.destinationTypes().last(), OVLExportDestination::iDiskDestination());
        EXPECT_EQ(defaults().value(kAutosave).toStringList(),
                  (QStringList{OVLLocalDestination, OVLServerDestination, OVLEmailDestination, OVLiDiskDestination}));
        EXPECT_TRUE(bar.contextualMenu()->findChild<QAction *>(OVLiDiskDestination)->isChecked());
        EXPECT_FALSE(bar.contextualMenu()->findChild<QAction *>(OVLiPodDestination)->isChecked());
    }
    // The cases separate three kinds of stored value. A list is obeyed even when empty, entries in
    // it that name no destination are dropped one by one (here an unknown string and the number
    // 7), and a value that is no list, such as a plain string, counts as nothing stored.
    struct Case {
        const char *what;
        QVariant stored;
        QList<OVLExportDestination *> expected;
    } cases[] = {
        {"read back in order", QStringList{OVLEmailDestination, OVLLocalDestination},
         {OVLExportDestination::emailDestination(), OVLExportDestination::localDestination()}},
        {"unknown identifiers skipped", QVariantList{QStringLiteral("OVLFaxDestination"), 7, OVLServerDestination},
         {OVLExportDestination::serverDestination()}},
        {"an empty list shows none", QVariantList{}, {}},
        {"a value of another kind leaves the defaults", QStringLiteral("OVLLocalDestination"),
         {OVLExportDestination::localDestination(), OVLExportDestination::serverDestination(),
          OVLExportDestination::iDiskDestination(), OVLExportDestination::emailDestination()}},
    };
    // Each case gets a new bar, and the value is written before the autosave name is set, because
    // setting the name is what reads it.
    for (const Case &c : cases) {
        defaults().setValue(kAutosave, c.stored);
        OVLExportBar bar;
        bar.setDestinationsAutosaveName(kAutosave);
        EXPECT_EQ(bar.destinationTypes(), c.expected) << c.what;
        EXPECT_EQ(bar.buttons().size(), c.expected.size()) << c.what;
    }
}

TEST_F(ExportBar, ClicksAndDropsReachTheDelegateOnlyInALaterPass)
{
    OVLExportBar bar;
    RecordingDelegate delegate;
    bar.setDelegate(&delegate);
    delegate.selection = {file("one.aif")};
    OVLExportButton *local = bar.buttonForDestination(OVLExportDestination::localDestination());
    ASSERT_TRUE(local && local->isEnabled());
    // The click asks the delegate for its selection, but the request itself waits for the event
    // loop. That is why the call list is checked twice: empty straight after the click, one entry
    // once the events have been processed.
    local->click();
    EXPECT_TRUE(delegate.calls.isEmpty()) << "not inside the click";
    plat::test::processPendingEvents();
    ASSERT_EQ(delegate.calls.size(), 1);
    EXPECT_EQ(delegate.calls[0].kind, "panel");
    EXPECT_EQ(delegate.calls[0].destination, OVLExportDestination::localDestination());
    EXPECT_EQ(delegate.calls[0].paths, delegate.selection);

    // A drop on the button: the paths of the drag, not the selection.
    std::unique_ptr<QMimeData> drag(privateDrag({file("two.aif")}));
    // The drop is accepted at once, although the delegate hears of it later. The count therefore
    // still stands at 1 on the next line and reaches 2 after the events.
    EXPECT_TRUE(local->performDrop(drag.get(), true));
    EXPECT_EQ(delegate.calls.size(), 1);
    plat::test::processPendingEvents();
    ASSERT_EQ(delegate.calls.size(), 2);
    EXPECT_EQ(delegate.calls[1].paths, QStringList{file("two.aif")});

    // A drop without paths asks nothing.
    QMimeData image;
    image.setImageData(QImage(2, 2, QImage::Format_RGB32));
    // The refusal is reported by the return value, and the events are still processed afterwards
    // to show that no request was queued behind it.
    EXPECT_FALSE(local->performDrop(&image, true));
    plat::test::processPendingEvents();
    EXPECT_EQ(delegate.calls.size(), 2);

    // A click while the selection is empty is refused without a request.
    delegate.selection.clear();
    local->click();
    plat::test::processPendingEvents();
    EXPECT_EQ(delegate.calls.size(), 2);

    // The spinner is clicked only while it shows.
    QTest::mouseClick(bar.spinner(), Qt::LeftButton);
    EXPECT_EQ(delegate.details, 0);
}

TEST_F(ExportBar, DropsOnShortcutsHandOverCopiesAndCtrlFlipsThePanelChoice)
{
    // The two shortcuts share a folder and differ in the panel choice alone: row 0 is sent off
    // directly, row 1 asks through a panel first. What the delegate records thus tells which row
    // was used.
    addLocalShortcut(QStringLiteral("Desk"), dir + "/out", false);
    addLocalShortcut(QStringLiteral("Ask"), dir + "/out", true);
    OVLExportBar bar;
    RecordingDelegate delegate;
    bar.setDelegate(&delegate);
    OVLExportButton *local = bar.buttonForDestination(OVLExportDestination::localDestination());
    OVLFileDropMatrix *matrix = local->menuView()->matrix();
    ASSERT_EQ(matrix->numberOfRows(), 2);

    std::unique_ptr<QMimeData> drag(privateDrag({file("one.aif")}));
    matrix->performDrop(drag.get(), matrix->cellFrame(0).center(), true);
    // Made in the same pass as the drop before it, so this request takes the place of the first
    // one, and a single call is expected for the two drops.
    matrix->performDrop(drag.get(), matrix->cellFrame(1).center(), true);
    plat::test::processPendingEvents();
    // Zero or one call is right at this point, depending on how far the queue has got: the matrix
    // defers its request, and the bar then defers its own. The test waits for the exact count
    // below instead of assuming a number of passes.
    EXPECT_TRUE(delegate.calls.size() < 2) << "the bar's request comes a pass after the matrix's";
    ASSERT_TRUE(plat::test::runUntil([&] { return delegate.calls.size() == 1; }));
    // Only the last drop's call is made; "Ask" opens the panel from a copy of its exporter.
    EXPECT_EQ(delegate.calls[0].kind, "panel");
    // value(1) gives a null pointer when fewer than two shortcuts are stored, hence the check
    // before it counts as found.
    const OVLExportShortcut::Ptr stored = OVLExportShortcut::visibleShortcutsFromPrefs().value(1);
    ASSERT_TRUE(stored && delegate.calls[0].templateExporter);
    // The panel must work on an exporter of its own. If it were given the row's exporter, settings
    // changed in the panel would also change the shortcut listed in the pop-up.
    EXPECT_NE(delegate.calls[0].templateExporter.get(), matrix->cellAtRow(1)->shortcut()->exporter().get());

    matrix->performDrop(drag.get(), matrix->cellFrame(0).center(), true);
    ASSERT_TRUE(plat::test::runUntil([&] { return delegate.calls.size() == 2; }));
    EXPECT_EQ(delegate.calls[1].kind, "shortcut");
    EXPECT_EQ(delegate.calls[1].paths, QStringList{file("one.aif")});
    EXPECT_NE(delegate.calls[1].shortcut.get(), matrix->cellAtRow(0)->shortcut().get()) << "a copy";
    EXPECT_TRUE(matrix->cellAtRow(0)->shortcut()->exporter()->usesKeychain()) << "its password comes from the keyring";

    // Ctrl pressed and released while the pop-up shows flips each listed shortcut twice.
    Qt::KeyboardModifiers held;
    // Replaces the real keyboard state. The lambda refers to the variable, so assigning to it is
    // enough to press or release the key for the next checkKeyModifiers().
    local->setModifierSource([&] { return held; });
    // Reads the listed shortcuts afresh at each call, so that a flip made in between is seen.
    const auto choices = [&] {
        QList<bool> list;
        for (const auto &s : local->menuView()->shortcuts())
            list << s->showsPanel();
        return list;
    };
    const QList<bool> before = choices();
    held = Qt::ControlModifier;
    // With Desk and Ask the choices go from {false, true} to {true, false}. Flipping follows a
    // change of the Ctrl state and not the number of checks: a second check with the key still
    // down leaves {true, false}, and the release brings {false, true} back.
    local->checkKeyModifiers();
    EXPECT_EQ(choices(), (QList<bool>{!before[0], !before[1]}));
    local->checkKeyModifiers();
    EXPECT_EQ(choices(), (QList<bool>{!before[0], !before[1]})) << "held, not pressed again";
    held = {};
    local->checkKeyModifiers();
    EXPECT_EQ(choices(), before);
    // Flips touch the pop-up's own list. Were they saved, a pop-up closed with Ctrl still held
    // would leave the user's stored choice reversed.
    EXPECT_EQ(OVLExportShortcut::visibleShortcutsFromPrefs().value(1)->showsPanel(), true) << "the stored list stays";
}

TEST_F(ExportBar, ThePopUpShowsOneAtATimeStaysWhileThePointerIsOverItAndBlinksBeforeFading)
{
    addLocalShortcut(QStringLiteral("Desk"), dir + "/out");
    OVLExportBar bar;
    bar.setDestinationTypes({OVLExportDestination::serverDestination(), OVLExportDestination::localDestination()});
    bar.resize(400, 75);
    bar.show();
    OVLExportButton *server = bar.buttons()[0];
    OVLExportButton *local = bar.buttons()[1];
    // The argument says whether the drag comes from this program. The one shortcut belongs to
    // Local, so Server still accepts the drag but has no rows to show.
    EXPECT_EQ(server->dragEntered(true), Qt::CopyAction);
    EXPECT_FALSE(server->isMenuVisible()) << "no shortcuts, no pop-up";
    EXPECT_EQ(local->dragEntered(false), Qt::IgnoreAction) << "another program's drag";
    EXPECT_FALSE(local->isMenuVisible());
    EXPECT_EQ(local->dragEntered(true), Qt::CopyAction);
    ASSERT_TRUE(local->isMenuVisible());
    QWidget *popup = local->menuWindow();
    // QRect's bottom is its top plus its height minus 1, the last row inside it. One pixel further
    // down is the button's top, so the pop-up stands directly on the button with the left edges in
    // line.
    EXPECT_EQ(popup->geometry().bottomLeft() + QPoint(0, 1), local->mapToGlobal(QPoint(0, 0)));
    EXPECT_EQ(popup->width(), local->menuView()->matrix()->width());
    // Shaped as its bubble: beside the pointer nothing of the window shows (black on a display
    // without a compositing manager).
    const QRect matrixFrame = local->menuView()->matrix()->geometry();
    const struct {
        QPoint at;
        bool shown;
    } shape[] = {{matrixFrame.center(), true},
                 {matrixFrame.bottomRight(), true},
                 {QPoint(popup->width() - 2, popup->height() - 2), false},
                 {QPoint(1, popup->height() - 2), false}};
    // The matrix's own corner lies inside the bubble, while points one or two pixels in from the
    // window's lower corners lie outside it. The mask has to cut those away even though they
    // belong to the window's rectangle.
    for (const auto &point : shape)
        EXPECT_EQ(popup->mask().contains(point.at), point.shown) << point.at.x() << "," << point.at.y();
    popup->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/shortcut-pop-up.png"));

    // The pointer leaves the button upwards into the pop-up: it stays; then leaves both.
    QPoint pointer = popup->geometry().center();
    // The button asks this function where the pointer is instead of the real cursor, which an
    // offscreen run cannot move.
    local->setPointerSource([&] { return pointer; });
    local->dragExited();
    // Leaving the button does not close the pop-up at once; where the pointer went is looked at
    // afterwards. The wait gives that look time to happen, so that a pop-up closing wrongly would
    // be noticed.
    plat::test::runFor(std::chrono::milliseconds(120));
    EXPECT_TRUE(local->isMenuVisible());
    QList<QString> steps;
    QObject::connect(local, &OVLExportButton::menuBlinked, [&](bool on) { steps << (on ? "on" : "off"); });
    QObject::connect(local, &OVLExportButton::menuFaded, [&] { steps << "fade"; });
    QObject::connect(local, &OVLExportButton::menuHidden, [&] { steps << "hidden"; });
    // No second dragExited() is sent. The button keeps asking for the position by itself, so
    // moving the variable away from both is enough to start the fade.
    pointer = QPoint(-500, -500);
    ASSERT_TRUE(plat::test::runUntil([&] { return !local->isMenuVisible(); }));
    EXPECT_EQ(steps, (QList<QString>{"fade", "hidden"})) << "left without a drop: no blink";

    // A drop on a row blinks it off and on before the pop-up fades.
    steps.clear();
    // The signal connections made above still hold, so clearing the list is enough to record a
    // second round.
    local->dragEntered(true);
    ASSERT_TRUE(local->isMenuVisible());
    OVLFileDropMatrix *matrix = local->menuView()->matrix();
    matrix->dragUpdatedAt(matrix->cellFrame(0).center());
    std::unique_ptr<QMimeData> drag(privateDrag({file("one.aif")}));
    matrix->performDrop(drag.get(), matrix->cellFrame(0).center(), true);
    ASSERT_TRUE(plat::test::runUntil([&] { return !local->isMenuVisible(); }));
    EXPECT_EQ(steps, (QList<QString>{"off", "on", "fade", "hidden"}));
    // The highlight is gone with the pop-up; otherwise the row would still be lit when it opens
    // next time.
    EXPECT_EQ(matrix->selectedRow(), -1);

    // Opening another button's pop-up closes this one.
    addLocalShortcut(QStringLiteral("Other"), dir + "/out");
    // Listing one destination twice gives two buttons with the same shortcuts, so both can open a
    // pop-up. The buttons are fetched again because changing the types replaces them.
    bar.setDestinationTypes({OVLExportDestination::localDestination(), OVLExportDestination::localDestination()});
    OVLExportButton *first = bar.buttons()[0];
    OVLExportButton *second = bar.buttons()[1];
    first->dragEntered(true);
    second->dragEntered(true);
    EXPECT_FALSE(first->isMenuVisible());
    EXPECT_TRUE(second->isMenuVisible());
    second->hideMenuNow();
}

TEST_F(ExportBar, TheSpinnerRunsWhileAnyExportRunsCountedByExporter)
{
    OVLExportBar bar;
    auto running = OVLExporter::make<TestExporter>();
    auto stray = OVLExporter::make<TestExporter>();
    ASSERT_TRUE(running->setLocalFilePaths({file("one.aif")}));
    ASSERT_TRUE(running->exportFiles(nullptr));
    EXPECT_TRUE(bar.spinner()->isAnimating());
    // An end without a start, and a second end: neither stops the spinner.
    plat::NotificationCenter::defaultCenter().post(OVLExportFinishedNotification, stray.get());
    plat::NotificationCenter::defaultCenter().post(OVLExportAbortedNotification, stray.get());
    EXPECT_TRUE(bar.spinner()->isAnimating());
    auto second = OVLExporter::make<TestExporter>();
    ASSERT_TRUE(second->setLocalFilePaths({file("two.aif")}));
    ASSERT_TRUE(second->exportFiles(nullptr));
    second->end();
    plat::test::processPendingEvents();
    // The second exporter has already ended, so this finds nothing to remove. The running set goes
    // from {running} to {running, second}, back to {running}, and stays there: one task, not zero.
    plat::NotificationCenter::defaultCenter().post(OVLExportFailedNotification, second.get());
    EXPECT_TRUE(bar.spinner()->isAnimating()) << "one export still runs";
    EXPECT_EQ(bar.tasksInProgress(), 1);
    running->end();
    plat::test::processPendingEvents();
    EXPECT_FALSE(bar.spinner()->isAnimating());
    EXPECT_FALSE(bar.spinner()->isVisible());
}

TEST_F(ExportBar, PlayerPhoneAndBluetoothButtonsFollowTheirDevicesAndPhoneExports)
{
    // The phone and player panels and Bluetooth come from other parts of the library: doubles.
    for (OVLExportDestination *d : {OVLExportDestination::iPodDestination(), OVLExportDestination::iPhoneDestination(),
                                    OVLExportDestination::bluetoothDestination()})
        OVLExportPanel::registerControllerFactory(d, [] { return std::unique_ptr<OVLExportPanelController>(); });
    OVLExportBar bar;
    bar.setDestinationTypes({OVLExportDestination::iPodDestination(), OVLExportDestination::iPhoneDestination(),
                             OVLExportDestination::bluetoothDestination(), OVLExportDestination::emailDestination()});
    const auto enabled = [&](OVLExportDestination *d) { return bar.buttonForDestination(d)->isEnabled(); };
    EXPECT_FALSE(enabled(OVLExportDestination::iPodDestination()));
    EXPECT_FALSE(enabled(OVLExportDestination::iPhoneDestination()));
    EXPECT_FALSE(enabled(OVLExportDestination::bluetoothDestination()));
    EXPECT_FALSE(enabled(OVLExportDestination::emailDestination())) << "no e-mail panel in this program yet";
    devices.players = 1;
    devices.phones = 1;
    // Changing the double's fields tells the bar nothing. This notification makes it count the
    // players and phones again.
    plat::NotificationCenter::defaultCenter().post(OVLNumberOfDevicesDidChangeNotification);
    EXPECT_TRUE(enabled(OVLExportDestination::iPodDestination()));
    EXPECT_TRUE(enabled(OVLExportDestination::iPhoneDestination()));
    devices.bluetooth = true;
    // The bar is already enabled, but the call still makes it look at its buttons again. The test
    // brings in Bluetooth this way, without posting a notification.
    bar.setEnabled(true);
    EXPECT_TRUE(enabled(OVLExportDestination::bluetoothDestination()));
    // The bar's own state comes first: a player is still attached, yet its button goes off.
    bar.setEnabled(false);
    EXPECT_FALSE(enabled(OVLExportDestination::iPodDestination()));
    bar.setEnabled(true);

    // Two phone exports: the phone button comes back only when the last one has ended.
    auto first = OVLExporter::make<TestExporter>();
    auto second = OVLExporter::make<TestExporter>();
    // The target is set before the start, because a running export to the phone holds back the
    // phone button. Two run after this loop; the first ending leaves one, so the button stays off,
    // and the second failing leaves none. A failure frees the button just as a normal end does.
    for (const auto &e : {first, second}) {
        e->target = OVLExportDestination::iPhoneDestination();
        ASSERT_TRUE(e->setLocalFilePaths({file("one.aif")}));
        ASSERT_TRUE(e->exportFiles(nullptr));
    }
    EXPECT_FALSE(enabled(OVLExportDestination::iPhoneDestination()));
    first->end();
    plat::test::processPendingEvents();
    EXPECT_FALSE(enabled(OVLExportDestination::iPhoneDestination())) << "the second still syncs";
    second->fail();
    plat::test::processPendingEvents();
    EXPECT_TRUE(enabled(OVLExportDestination::iPhoneDestination()));
    // With no phone export left the button depends on the device alone, so taking the phone away
    // turns it off again.
    devices.phones = 0;
    plat::NotificationCenter::defaultCenter().post(OVLNumberOfDevicesDidChangeNotification);
    EXPECT_FALSE(enabled(OVLExportDestination::iPhoneDestination()));
}

} // namespace
