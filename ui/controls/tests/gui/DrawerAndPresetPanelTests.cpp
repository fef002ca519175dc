// The recorder window's drawer handle (drag, snap, double click) and the preset name panel.
#include "QVDrawerHandle.h"
#include "QVImageWindow.h"
#include "QVSaveRecordingPresetPanel.h"

#include "TestSupport.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// A window 100 wide between 120 (drawer closed) and 160 (open) high, the handle at its bottom.
struct DrawerWindow {
    // The window has to be declared before the handle, whose initialiser takes it as parent. The
    // window then deletes the handle with its other children.
    QVImageWindow window;
    QVDrawerHandle *handle = new QVDrawerHandle(&window);
    static constexpr int kTop = 200;
    DrawerWindow(int height = 120)
    {
        // These limits are the closed and open heights that the handle works between. They are set
        // before the geometry, which Qt holds to them.
        window.setMinimumSize(100, 120);
        window.setMaximumSize(100, 160);
        window.setGeometry(300, kTop, 100, height);
        // The handle is a strip 13 points high along the bottom edge of the window.
        handle->setGeometry(0, height - 13, 100, 13);
    }
    int height() const { return window.height(); }
    int top() const { return window.geometry().top(); }
};

TEST(DrawerHandle, DragsStayWithinTheSizesAndKeepTheTopEdge)
{
    // Pointer heights grow downwards, so a positive drag makes the window taller: 120 + 25 = 145,
    // while 120 + 400 stops at 160 and 160 - 400 stops at 120. The last column is the height while
    // the button is still held.
    const struct {
        int start, dragBy, during;
    } cases[] = {
        {120, 25, 145}, {120, 400, 160}, {160, -15, 145}, {160, -400, 120}, {140, 0, 140},
    };
    for (const auto &c : cases) {
        // Start and drag are packed into one number that names the failing case, such as 120025
        // for the first.
        SCOPED_TRACE(c.start * 1000 + c.dragBy);
        DrawerWindow w(c.start);
        w.handle->mouseDown({350, 400}, 1);
        w.handle->mouseDragged({350, 400.0 + c.dragBy});
        EXPECT_EQ(w.height(), c.during);
        EXPECT_EQ(w.top(), DrawerWindow::kTop);
    }
}

TEST(DrawerHandle, ReleaseSnapsOrFollowsTheDirection)
{
    // A release more than a point from the press follows the direction: 405 is lower than 400 and
    // opens, though 125 is nearer to closed. Within a point, the nearer end wins: 400.5 leaves a
    // window that started at 120 almost closed, so it closes.
    const struct {
        const char *what;
        int start;
        std::vector<double> drags; // pointer heights after the press at 400
        double releaseAt;
        int expected;
    } cases[] = {
        {"back within a point, nearer the top: closes", 120, {415, 400.5}, 400.5, 120},
        {"back within a point, nearer the bottom: opens", 160, {370, 399.2}, 399.2, 160},
        {"dragged then back: at equal distance it closes", 140, {420, 400}, 400, 120},
        {"ended lower than it started: opens", 120, {405}, 405, 160},
        {"ended higher: closes", 160, {390}, 390, 120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DrawerWindow w(c.start);
        w.handle->mouseDown({350, 400}, 1);
        for (double y : c.drags)
            w.handle->mouseDragged({350, y});
        // Equal distance: 140 is as far from 120 as from 160.
        if (std::string(c.what).find("equal") != std::string::npos) {
            // This case is picked out by the word "equal" in its text, so rewording the text
            // changes what is tested.
            w.window.setGeometry(300, DrawerWindow::kTop, 100, 140);
        }
        w.handle->mouseUp({350, c.releaseAt});
        EXPECT_EQ(w.height(), c.expected);
        EXPECT_EQ(w.top(), DrawerWindow::kTop);
    }
}

TEST(DrawerHandle, DoubleClickTogglesOnceAndIgnoresItsDrags)
{
    DrawerWindow w(120);
    // First press and release: a click without movement changes nothing.
    w.handle->mouseDown({350, 400}, 1);
    w.handle->mouseUp({350, 400});
    // A single click does toggle, but later and from the event loop, which this test never runs.
    // Only the double click's toggle can show here.
    EXPECT_EQ(w.height(), 120);
    w.handle->mouseDown({350, 400}, 2);
    w.handle->mouseDragged({350, 380});
    EXPECT_EQ(w.height(), 120) << "drags of the second press are ignored";
    w.handle->mouseUp({350, 380});
    // The second release toggles even though the pointer had moved 20 points.
    EXPECT_EQ(w.height(), 160);
    w.handle->mouseDown({350, 400}, 1);
    w.handle->mouseUp({350, 400});
    EXPECT_EQ(w.height(), 160);
    w.handle->mouseDown({350, 400}, 2);
    w.handle->mouseUp({350, 400});
    EXPECT_EQ(w.height(), 120);
    EXPECT_EQ(w.top(), DrawerWindow::kTop);
}

TEST(DrawerHandle, RealMouseDoubleClickToggles)
{
    DrawerWindow w(120);
    w.window.show();
    // What a window system delivers: press, release, double click (the second press), release.
    QTest::mouseClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    EXPECT_EQ(w.height(), 120);
    QTest::mouseDClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    // The toggle happens on release, and mouseDClick on a widget does not send one.
    QTest::mouseRelease(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    EXPECT_EQ(w.height(), 160);
    EXPECT_EQ(w.handle->acceptsFirstMouse(), true);
}

TEST(DrawerHandle, AClickTogglesOnceNoSecondPressFollows)
{
    DrawerWindow w(120);
    w.window.show();
    // A click as the window system delivers it: press and release, no movement.
    QTest::mouseClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    EXPECT_TRUE(w.handle->clickPending()) << "a second press could still make it a double click";
    // The toggle comes only after the time for a second press has run out, so the event loop has
    // to run until then.
    ASSERT_TRUE(plat::test::runUntil([&] { return w.height() == 160; }, std::chrono::seconds(30)));
    EXPECT_EQ(w.top(), DrawerWindow::kTop);
    QTest::mouseClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    ASSERT_TRUE(plat::test::runUntil([&] { return w.height() == 120; }, std::chrono::seconds(30)));
    EXPECT_FALSE(w.handle->clickPending());

    // A double click's first click waits and its second press takes over: one toggle only. (A
    // long interval: a loaded machine may pause between the two.)
    QStyleHints *hints = QGuiApplication::styleHints();
    // The interval belongs to the whole application, so the old value is kept and put back before
    // the checks.
    const int interval = hints->mouseDoubleClickInterval();
    hints->setMouseDoubleClickInterval(60000);
    QTest::mouseClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    QTest::mouseDClick(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    QTest::mouseRelease(w.handle, Qt::LeftButton, {}, QPoint(50, 6));
    hints->setMouseDoubleClickInterval(interval);
    // One toggle takes 120 to 160; a second one, from the waiting first click, would have brought
    // it back to 120.
    EXPECT_EQ(w.height(), 160);
    EXPECT_FALSE(w.handle->clickPending());

    // A drag is no click, whatever it ends in.
    w.handle->mouseDown({350, 400}, 1);
    // Half a point is enough to make it a drag. The window is at its maximum and stays there,
    // since the release snaps to the nearer end.
    w.handle->mouseDragged({350, 400.5});
    w.handle->mouseUp({350, 400.5});
    EXPECT_FALSE(w.handle->clickPending());
    EXPECT_EQ(w.height(), 160);
}

// Counts the calls made before and after an animation, so the two can be compared.
class OpenAndClose : public QVImageWindowDelegate {
public:
    int willAnimate = 0, didAnimate = 0;
    void windowWillAnimate(QVImageWindow *) override { ++willAnimate; }
    void windowDidAnimate(QVImageWindow *) override { ++didAnimate; }
};

TEST(DrawerHandle, OpeningAnimatesTheImageWindow)
{
    DrawerWindow w(120);
    OpenAndClose delegate;
    w.window.setDelegate(&delegate);
    w.handle->openDrawer();
    // The height is final as soon as the call returns; no event loop runs in between.
    EXPECT_EQ(w.height(), 160);
    w.handle->closeDrawer();
    EXPECT_EQ(w.height(), 120);
    EXPECT_EQ(delegate.willAnimate, 2);
    EXPECT_EQ(delegate.didAnimate, 2);
    // The delegate is declared after the window and so is destroyed first; the window must let go
    // of it before that.
    w.window.setDelegate(nullptr);
}

TEST(SaveRecordingPresetPanel, NameAndDescriptionDefaults)
{
    QVSaveRecordingPresetPanel panel;
    EXPECT_TRUE(panel.name().isNull());
    // Null is checked separately, because a null QString also compares equal to "". Before
    // anything is set the name is null, but the description is an empty string.
    EXPECT_FALSE(panel.description().isNull());
    EXPECT_EQ(panel.description(), "");
    panel.setName("Voice");
    panel.setDescription("Mono speech");
    EXPECT_EQ(panel.findChild<QLineEdit *>("name")->text(), "Voice");
    // setText leaves the cursor at the end, so the typed letters follow "Voice".
    QTest::keyClicks(panel.findChild<QLineEdit *>("name"), " memo");
    EXPECT_EQ(panel.name(), "Voice memo");
    panel.findChild<QPlainTextEdit *>("description")->setPlainText("Typed");
    EXPECT_EQ(panel.description(), "Typed");
}

TEST(SaveRecordingPresetPanel, SheetAndModalEndWithTheirCodes)
{
    QWidget owner;
    owner.resize(300, 200);
    owner.show();
    for (const char *button : {"okay", "cancel"}) {
        SCOPED_TRACE(button);
        QVSaveRecordingPresetPanel panel;
        // -1 is neither result code, so a handler that was never called cannot pass for a cancel,
        // which gives 0.
        int heard = -1, calls = 0;
        panel.beginSheetModalForWindow(&owner, [&](QVSaveRecordingPresetPanel *p, int code) {
            EXPECT_EQ(p, &panel);
            heard = code;
            ++calls;
        });
        EXPECT_TRUE(panel.isSheet());
        // The panel is clicked only once the sheet is up, which may take a turn of the event loop.
        ASSERT_TRUE(plat::test::runUntil([&] { return panel.isVisible(); }));
        panel.findChild<QPushButton *>(button)->click();
        EXPECT_EQ(heard, std::string(button) == "okay" ? 1 : 0);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(panel.isVisible());
    }
    for (const char *button : {"okay", "cancel"}) {
        SCOPED_TRACE(button);
        QVSaveRecordingPresetPanel panel;
        // runModal blocks until the panel ends, so the click is queued beforehand and runs inside
        // its event loop.
        QTimer::singleShot(0, &panel, [&] { panel.findChild<QPushButton *>(button)->click(); });
        EXPECT_EQ(panel.runModal(), std::string(button) == "okay" ? 1 : 0);
        EXPECT_FALSE(panel.isVisible());
    }
}

} // namespace
