// Window-system behaviour of the image windows on the Xvfb display of scripts/start-services:
// real pointer events through the XTest extension, real stacking and input shapes.
#include "QVImageWindow.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Before the test main makes the application: these tests need the X server.
const bool kOnX11 = [] {
    // A platform chosen from outside is kept. This runs during static initialisation, because Qt
    // reads the variable when the application object is made.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

// The few XTest calls the tests need, loaded at run time (no development headers needed).
class Pointer {
public:
    // Needs the application object, which exists by the time a fixture is built. On a platform
    // other than X11 the native interface is null; then, or when a library cannot be loaded, the
    // function pointers stay null and usable() returns false.
    Pointer()
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        mDisplay = x11 ? x11->display() : nullptr;
        // The libraries stay open, since the pointers fetched from them are used for as long as
        // this object lives.
        void *xtst = dlopen("libXtst.so.6", RTLD_NOW);
        void *xlib = dlopen("libX11.so.6", RTLD_NOW);
        if (!mDisplay || !xtst || !xlib)
            return;
        mMotion = reinterpret_cast<decltype(mMotion)>(dlsym(xtst, "XTestFakeMotionEvent"));
        mButton = reinterpret_cast<decltype(mButton)>(dlsym(xtst, "XTestFakeButtonEvent"));
        mFlush = reinterpret_cast<decltype(mFlush)>(dlsym(xlib, "XFlush"));
    }
    bool usable() const { return mDisplay && mMotion && mButton && mFlush; }
    void moveTo(QPoint p)
    {
        // Screen -1 means the one the pointer is on, and the last argument asks for no delay.
        mMotion(mDisplay, -1, p.x(), p.y(), 0);
        // Xlib buffers requests, so without the flush the event might not reach the server during
        // the wait. The wait runs the event loop, which lets the windows handle the event before
        // the next one is sent.
        mFlush(mDisplay);
        QTest::qWait(30);
    }
    void button(bool down)
    {
        // Button 1 is the left one.
        mButton(mDisplay, 1, down ? 1 : 0, 0);
        mFlush(mDisplay);
        QTest::qWait(30);
    }
    void click(QPoint p)
    {
        moveTo(p);
        button(true);
        button(false);
    }

private:
    Display *mDisplay = nullptr;
    // dlsym returns untyped addresses, so these signatures must match the libraries' own
    // declarations.
    int (*mMotion)(Display *, int, int, int, unsigned long) = nullptr;
    int (*mButton)(Display *, unsigned, int, unsigned long) = nullptr;
    int (*mFlush)(Display *) = nullptr;
};

class ImageWindowX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform is checked first, as the pointer cannot be usable without an X display.
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "needs the X display of scripts/start-services";
        if (!pointer.usable())
            GTEST_SKIP() << "no XTest extension";
    }
    // The activator is shared by all windows and may refer to a test's local variables, so it must
    // not outlive the test.
    void TearDown() override { QVImageWindow::setApplicationActivator(nullptr); }

    // A shown image window with a plain area to click on, at `where`.
    std::unique_ptr<QVImageWindow> makeWindow(QPoint where)
    {
        auto window = std::make_unique<QVImageWindow>();
        auto *area = new QWidget(window.get());
        // Lets presses go through the coloured area to the window itself, whose handling is under
        // test.
        area->setAttribute(Qt::WA_TransparentForMouseEvents);
        area->setAutoFillBackground(true);
        area->setPalette(QPalette(Qt::darkCyan));
        window->setGeometry(QRect(where, QSize(200, 100)));
        area->resize(200, 100);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The X server and window manager place windows asynchronously, and the tests click at
        // fixed screen positions. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->pos() == where; }, 30000));
        return window;
    }
    Pointer pointer;
};

TEST_F(ImageWindowX11, DraggingMovesTheWindowOnlyWhenAllowed)
{
    auto window = makeWindow(QPoint(200, 200));
    pointer.moveTo(QPoint(210, 210));
    pointer.button(true);
    // Two moves give the window motion in steps with the button held, as a hand would.
    pointer.moveTo(QPoint(240, 230));
    pointer.moveTo(QPoint(260, 240));
    pointer.button(false);
    EXPECT_FALSE(window->mouseWasDragged());
    EXPECT_EQ(window->pos(), QPoint(200, 200)) << "dragging is off";

    window->setMouseCanDrag(true);
    pointer.moveTo(QPoint(210, 210));
    pointer.button(true);
    pointer.moveTo(QPoint(240, 230));
    pointer.moveTo(QPoint(260, 240));
    pointer.button(false);
    // The pointer went from (210, 210) to (260, 240), so the window moves by (50, 30) from (200,
    // 200) to (250, 230).
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->pos() == QPoint(250, 230); }, 30000))
        << window->pos().x() << "," << window->pos().y();
    EXPECT_TRUE(window->mouseWasDragged());

    // Partly past the right edge of a screen whose available area is all of it: never moved.
    pointer.moveTo(QPoint(260, 240));
    pointer.button(true);
    pointer.moveTo(QPoint(800, 240));
    pointer.moveTo(QPoint(1220, 240));
    pointer.button(false);
    // The pointer moved from x 260 to 1220, that is 960 points, which takes the window from 250 to
    // 1210.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos().x() == 1210; }, 30000)) << window->pos().x();
    // Leaves time for a late move back to happen, since the check expects none.
    QTest::qWait(100);
    EXPECT_EQ(window->pos(), QPoint(1210, 230));
    window->grab().save(QStringLiteral(QV_SCREENSHOT_DIR) + "/image_window.png");
}

TEST_F(ImageWindowX11, FloatingPanelActivatesOnlyOnADoubleClick)
{
    QStringList activations;
    // Replaces the real activation with a record of what was asked for: all windows or just the
    // application.
    QVImageWindow::setApplicationActivator(
        [&](bool all) { activations << (all ? "all windows" : "application"); });
    auto window = makeWindow(QPoint(300, 300));
    pointer.click(QPoint(320, 320));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !activations.isEmpty(); }, 30000));
    EXPECT_EQ(activations, QStringList({"application"})) << "a normal panel activates on a click";

    // Longer than the double-click interval, so clicks this far apart count as separate ones.
    const int apart = QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100;
    window->setFloatingWindow(true);
    // Changing the window flags in Qt hides a window, so it has to be on screen again before it
    // can be clicked.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(apart); // the next click must not pair with the last one
    activations.clear();
    pointer.click(QPoint(320, 320));
    // Proves that nothing arrives late, and also keeps this click from pairing with the first of
    // the next two.
    QTest::qWait(apart);
    EXPECT_TRUE(activations.isEmpty()) << "a single click on a floating panel leaves things be";
    pointer.click(QPoint(320, 320));
    pointer.click(QPoint(320, 320));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !activations.isEmpty(); }, 30000));
    // Exactly one entry: the first click of the pair must add nothing.
    EXPECT_EQ(activations, QStringList({"all windows"}));
}

TEST_F(ImageWindowX11, GlareWindowPassesClicksToTheWindowBelow)
{
    QWidget below;
    auto *button = new QPushButton("under the glare", &below);
    auto *layout = new QVBoxLayout(&below);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button);
    below.setGeometry(500, 400, 200, 100);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    QSignalSpy clicked(button, &QPushButton::clicked);

    // A window that takes input, laid over the button, keeps the click to itself...
    OVLImageWindow cover;
    cover.setImage(QImage(200, 100, QImage::Format_ARGB32_Premultiplied));
    cover.move(below.geometry().topLeft());
    cover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
    // Until the cover lies exactly over the button's window, a click could still reach the button
    // and spoil the check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cover.pos() == below.geometry().topLeft(); }, 30000));
    pointer.click(below.geometry().center());
    // No event can be awaited when none is expected, so a fixed time is given for a stray click to
    // show up.
    QTest::qWait(200);
    EXPECT_EQ(clicked.count(), 0);
    // Must go before the second half, or it would go on taking the clicks meant for the button.
    cover.hide();

    // ...the glare window does not.
    std::unique_ptr<QVGlareWindow> glare(QVGlareWindow::imageWindowWithSize(QSize(200, 100), below.geometry().topLeft()));
    QImage shine(200, 100, QImage::Format_ARGB32_Premultiplied);
    shine.fill(QColor(255, 255, 255, 60));
    glare->setImage(shine);
    glare->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(glare.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return glare->pos() == below.geometry().topLeft(); }, 30000));
    pointer.click(below.geometry().center());
    // The spy was never cleared, so a count of 1 also shows that the click on the cover did not
    // come through later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicked.count() == 1; }, 30000));
}

} // namespace
