// The application object on a real X display (the Xvfb of the test's services), driven through
// XTest: one modifier notice per change before the window sees the key, the background tickle
// only while inactive, and the start/stop hot key grabbed from the whole display.
#include "Defaults.h"
#include "NotificationCenter.h"
#include "QVApplication.h"
#include "QVApplicationServices.h"
#include "QVController.h"
#include "QVDocumentController.h"
#include "QVGlobalHotKey.h"
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVSessionAppExtensions.h"
#include "TestSupport.h"

#include <QAction>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>


namespace {

// Sends synthetic keys and focus changes to the X server and checks what comes back through the
// application's event loop. Results arrive later, so the helpers flush their requests and the
// tests then poll with runUntil, which processes events until a condition holds and tests it once
// more when time is up. A test that expects its window to see keys first waits until the
// application is active; others move the focus away to make it inactive. The maker installed at
// the end supplies the application object before any test needs the display.
bool runUntil(const std::function<bool()> &cond, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() >= timeoutMs)
            return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Null when Qt does not run on X11, for example on the offscreen platform. The other helpers use
// the result unchecked and rely on SetUp having skipped the test in that case.
Display *display()
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// The event enters at the server like one from a keyboard, so it follows the input focus and sets
// off key grabs, which an event posted inside Qt would not.
void fakeKey(KeySym sym, bool press)
{
    Display *dpy = display();
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, CurrentTime);
    // Xlib buffers requests; without the flush the key could stay in this process while the test
    // waits for it.
    XFlush(dpy);
}

// Releases in reverse order so that the modifiers enclose the letter: Control down, Shift down, R
// down, R up, Shift up, Control up.
void pressCombination(const std::vector<KeySym> &keys)
{
    for (KeySym k : keys)
        fakeKey(k, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        fakeKey(*it, false);
}

// Sets the focus at the server directly, without depending on a window manager. The server reports
// an error for a window that is not viewable, so the tests show the window and wait before calling
// this.
void focus(QWidget *w)
{
    XSetInputFocus(display(), Window(w->winId()), RevertToParent, CurrentTime);
    XFlush(display());
}

// PointerRoot takes the focus from the test's window, which Qt then reports as the application
// becoming inactive.
void focusNothing()
{
    XSetInputFocus(display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XFlush(display());
}

// Writes to a list owned by the test, which may be shared with a notification observer, so that
// one list shows who was first. The list must outlive the window and is therefore declared before
// it.
class KeyWindow : public QWidget {
public:
    explicit KeyWindow(QStringList &log) : mLog(log) { setFocusPolicy(Qt::StrongFocus); }

protected:
    void keyPressEvent(QKeyEvent *e) override { mLog << QStringLiteral("window press %1").arg(e->key()); }
    void keyReleaseEvent(QKeyEvent *e) override { mLog << QStringLiteral("window release %1").arg(e->key()); }

private:
    QStringList &mLog;
};

class ApplicationOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so no helper meets a null
        // display.
        if (!display())
            GTEST_SKIP() << "no X display";
    }
};

TEST_F(ApplicationOnX11, OneModifierNoticePerChangeBeforeTheWindowSeesTheKey)
{
    QStringList log;
    auto &center = plat::NotificationCenter::defaultCenter();
    // The guard ties the observer to this scope; the callback refers to the local list and must
    // not be called after the test has returned.
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationModifiersChangedNotification, nullptr,
                                                         [&](const plat::Notification &n) {
                                                             const int flags = n.userInfo.value("modifierFlags").toInt();
                                                             log << QStringLiteral("notice shift=%1").arg(bool(flags & Qt::ShiftModifier));
                                                         }));
    KeyWindow window(log);
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    focus(&window);
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() == Qt::ApplicationActive; }));

    fakeKey(XK_Shift_L, true);
    // Waiting for the press before sending the release makes each change pass through the
    // application by itself.
    ASSERT_TRUE(runUntil([&] { return log.contains(QStringLiteral("window press %1").arg(Qt::Key_Shift)); }));
    fakeKey(XK_Shift_L, false);
    ASSERT_TRUE(runUntil([&] { return log.contains(QStringLiteral("window release %1").arg(Qt::Key_Shift)); }));
    // A letter is no modifier change.
    fakeKey(XK_a, true);
    fakeKey(XK_a, false);
    ASSERT_TRUE(runUntil([&] { return log.contains(QStringLiteral("window release %1").arg(Qt::Key_A)); }));
    // The whole list is compared, so a second notice for one change, a notice for the letter or a
    // notice after its key press would each fail the test.
    EXPECT_EQ(log, (QStringList{"notice shift=1", QStringLiteral("window press %1").arg(Qt::Key_Shift),
                                "notice shift=0", QStringLiteral("window release %1").arg(Qt::Key_Shift),
                                QStringLiteral("window press %1").arg(Qt::Key_A),
                                QStringLiteral("window release %1").arg(Qt::Key_A)}));
}

TEST_F(ApplicationOnX11, TheTickleRunsOnlyWhileTheApplicationIsInactive)
{
    int ticks = 0;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationBackgroundTickleNotification, nullptr,
                                                         [&](const plat::Notification &) { ++ticks; }));
    QWidget window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    focus(&window);
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() == Qt::ApplicationActive; }));
    QCoreApplication::processEvents();
    // Ticks may have come before the window became active, so later counts are measured from here
    // and not from zero.
    const int whileActive = ticks;

    focusNothing();
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() != Qt::ApplicationActive; }));
    // Three more ticks show a repeating timer rather than a single notice at the moment of
    // becoming inactive.
    ASSERT_TRUE(runUntil([&] { return ticks >= whileActive + 3; }));

    focus(&window);
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() == Qt::ApplicationActive; }));
    // Taken only after the active state is confirmed, since ticks up to that point are allowed.
    const int atActivation = ticks;
    // Several tickle periods pass without a tick.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(ticks, atActivation);
}

// What the tickle reads while the application is in the background: modifiers pressed in another
// application's window, as the server reports them, without asking it.
TEST_F(ApplicationOnX11, ModifiersPressedWhileInactiveAreFollowed)
{
    QVServerModifiers &modifiers = QVServerModifiers::shared();
    // A negative number would mean that keyboard events cannot be told apart here, and the waits
    // below would only run into their time limit.
    ASSERT_GE(modifiers.firstEvent(), 0) << "the server has the keyboard extension";
    QWidget window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    focusNothing();
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() != Qt::ApplicationActive; }));
    // Equality is asked for, not just a set bit: a Shift left over from the first round would make
    // the Alt round fail.
    for (const auto &[sym, modifier] : {std::pair{XK_Shift_L, Qt::ShiftModifier}, std::pair{XK_Alt_L, Qt::AltModifier}}) {
        SCOPED_TRACE(modifier);
        fakeKey(sym, true);
        EXPECT_TRUE(runUntil([&] { return modifiers.modifiers() == modifier; }));
        fakeKey(sym, false);
        EXPECT_TRUE(runUntil([&] { return modifiers.modifiers() == Qt::NoModifier; }));
    }
}

TEST_F(ApplicationOnX11, AKeyEquivalentIsTakenBeforeTheWindow)
{
    QStringList log;
    KeyWindow window(log);
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    focus(&window);
    ASSERT_TRUE(runUntil([&] { return QApplication::applicationState() == Qt::ApplicationActive; }));
    QAction quit("Quit");
    quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    int triggered = 0;
    QObject::connect(&quit, &QAction::triggered, [&] { ++triggered; });
    // The action belongs to the test and sits on no window or menu, so only the application object
    // can trigger it.
    QVApplication::shared()->addKeyEquivalent(&quit);
    pressCombination({XK_Control_L, XK_q});
    ASSERT_TRUE(runUntil([&] { return triggered == 1; }));
    // Control is released last, so once the window has seen that, a Q press meant for it would
    // already be in the log. Without this wait the check below could pass too early.
    ASSERT_TRUE(runUntil([&] { return log.contains(QStringLiteral("window release %1").arg(Qt::Key_Control)); }));
    EXPECT_FALSE(log.contains(QStringLiteral("window press %1").arg(Qt::Key_Q)));
}

// Keeps just the flag that the hot key turns on and off; the remaining members do nothing or
// report nothing, so no real recording can begin.
struct Recorder : QVRecorderWindow {
    bool recording = false;
    bool isRecordingOrPending() const override { return recording; }
    int incompleteRecordingCount() const override { return 0; }
    bool isRecording() const override { return recording; }
    bool isFinishing() const override { return false; }
    void start() override { recording = true; }
    void stop() override { recording = false; }
    void pause() override {}
    void mark() override {}
    void mute(QAction *) override {}
    void timedRecording() override {}
    void show() override {}
    void hide() override {}
    bool isWindowVisible() const override { return false; }
    QVPreferencesControllerDelegate *preferencesDelegate() override { return nullptr; }
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const override { return nullptr; }
};

TEST_F(ApplicationOnX11, ControlShiftRStartsAndStopsFromAnyWindowAndControlRRegistersNothing)
{
    QVDocumentController documents;
    QVPreferencesController prefs;
    QVMainController main(documents, prefs, nullptr, plat::Defaults::standard(kQVApplicationDefaultsDomain));
    // An empty launcher, so that starting the controller launches nothing from the test.
    main.setCatalogueLauncher([] {});
    Recorder *recorder = nullptr;
    // The controller becomes the owner of the window; the raw pointer is only for looking at the
    // flag and is valid as long as the controller keeps the window.
    main.setRecorderWindowFactory([&] {
        auto r = std::make_unique<Recorder>();
        recorder = r.get();
        return r;
    });
    // Clears a stored combination before the controller wakes up, so that only the ones set below
    // count.
    plat::Defaults::standard(kQVApplicationDefaultsDomain).remove("StartStopHotKey");
    main.awakeFromNib();
    // The factory must have run during awakeFromNib, or the pointer would still be null.
    ASSERT_TRUE(recorder);
    // The focus is on no window of ours: the key is taken from the whole display.
    focusNothing();

    main.hotKeyUpdated(QKeySequence("Ctrl+Shift+R"));
    ASSERT_TRUE(main.currentHotKey());
    EXPECT_EQ(main.currentHotKey()->identifier(), "StartStopRecording");
    pressCombination({XK_Control_L, XK_Shift_L, XK_r});
    // The same keys start and stop, so the start has to be seen before they are pressed again.
    ASSERT_TRUE(runUntil([&] { return recorder->recording; }));
    pressCombination({XK_Control_L, XK_Shift_L, XK_r});
    ASSERT_TRUE(runUntil([&] { return !recorder->recording; }));

    // Without Shift it is refused, and the earlier key is let go.
    main.hotKeyUpdated(QKeySequence("Ctrl+R"));
    EXPECT_FALSE(main.currentHotKey());
    QVGlobalHotKey probe("probe", QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_R), [] {});
    // The combination is free again: another grab of it succeeds.
    EXPECT_TRUE(probe.registerKey());
    // The probe has to let go before the keys are pressed; otherwise its empty handler could take
    // them, and the last check would prove nothing about the controller.
    probe.unregisterKey();
    // Both the refused combination and the earlier one are tried, and 300 ms of event handling
    // gives a wrong start time to show itself.
    pressCombination({XK_Control_L, XK_Shift_L, XK_r});
    pressCombination({XK_Control_L, XK_r});
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(recorder->recording);
}

// The program's application object on the display of the test's services, without a session bus:
// it never takes the application's bus name from a running one. The test main gives the process
// a home of its own (the application object empties its temporary folders and keeps a lock file).
const bool gInstalled = [] {
    // The constant exists only for this side effect: its initializer registers the maker as the
    // program loads. The lambda itself runs later, when the application object is wanted.
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Qt reads the platform when the application object is constructed, so this must come
        // first. Without a DISPLAY the offscreen platform lets the program start, display() is
        // null and the tests skip instead of aborting.
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
        return std::make_unique<QVApplication>(argc, argv);
    });
    return true;
}();

} // namespace
