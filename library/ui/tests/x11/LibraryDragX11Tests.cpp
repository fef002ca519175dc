// The library window on the X display of scripts/start-services: Alt held on the keyboard at
// start asks for the library, and a track pulled from the list with the pointer and let go over
// another group of the outline moves there.
#include "QVLibrary.h"

#include "QVGroupsOutlineView.h"
#include "QVTrackTableView.h"

#include "Defaults.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

// Initialised before main, so the platform is chosen before an application object exists; Qt reads
// the variable when that object is built. Without a display the environment is left alone and the
// tests skip.
const bool kOnX11 = [] {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

// A failed ASSERT returns from here only; the calling test continues with the failure recorded.
void put(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("audio");
}

TEST(LibraryDragX11, ATrackDraggedOntoAnotherGroupMovesThere)
{
    // The display alone is not enough: the application may still have come up on another platform,
    // where the pointer and keys sent by xdotool would not reach the window.
    if (!kOnX11 || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs the X display of scripts/start-services";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    const QString home = plat::test::scratchDir();
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    const QString pkg = home + "/Lib.qvpl";
    put(pkg + "/Interviews/Guest.original.aif");
    // A group is a folder of the library, so an empty folder gives an empty group to drop on.
    QDir().mkpath(pkg + "/Podcast");
    plat::Defaults defaults(QStringLiteral("com.vevozeder.libwin-x11-test"));
    QVLibrary controller(defaults);
    // Replaces the keyboard with no modifiers, so that a key held on the display cannot make the
    // start ask for a library.
    controller.setModifierSource([] { return Qt::KeyboardModifiers(); });
    ASSERT_TRUE(controller.setupLibrary(pkg));
    controller.showWindow();
    QWidget *window = controller.libraryWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->raise();

    QVGroupsOutlineView *outline = controller.tracks()->groupsOutline();
    QVTrackTableView *list = controller.tracksTable();
    int podcast = -1;
    for (int row = 0; row < outline->numberOfRows(); ++row)
        if (outline->indexForRow(row).data().toString() == "Podcast")
            podcast = row;
    // Also catches -1, the value left when the group was not found.
    ASSERT_GE(podcast, 1);
    ASSERT_EQ(list->model()->rowCount(), 1);
    // xdotool moves the real pointer, so both points are needed in screen coordinates.
    const QPoint from = list->viewport()->mapToGlobal(list->visualRect(list->model()->index(0, 0)).center());
    const QPoint to = outline->viewport()->mapToGlobal(outline->visualRect(outline->indexForRow(podcast)).center());
    const auto n = [](int v) { return QString::number(v); };
    QProcess pointer;
    QStringList steps{"mousemove", n(from.x()), n(from.y()), "sleep", "0.3", "mousedown", "1", "sleep", "0.2"};
    // Qt begins a drag once the pointer has moved some distance with the button down, so the way
    // is cut into eight moves with pauses. Multiplying before dividing makes the last one land
    // exactly on the target: from x 400 to 80 it goes 360, 320 and so on to 80.
    for (int i = 1; i <= 8; ++i)
        steps << "mousemove" << n(from.x() + (to.x() - from.x()) * i / 8) << n(from.y() + (to.y() - from.y()) * i / 8)
              << "sleep" << "0.1";
    steps << "sleep" << "0.3" << "mouseup" << "1";
    // Started without waiting: this process has to keep handling events while the pointer moves,
    // which runUntil does.
    pointer.start("xdotool", steps);
    EXPECT_TRUE(runUntil([&] { return QFileInfo::exists(pkg + "/Podcast/Guest.original.aif"); }, 30s));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Interviews/Guest.original.aif"));
    // A QProcess destroyed while running kills its program, which could leave the button pressed.
    EXPECT_TRUE(runUntil([&] { return pointer.state() == QProcess::NotRunning; }));
    EXPECT_FALSE(outline->isDropBoxVisible());
}

TEST(LibraryDragX11, AltHeldOnTheKeyboardAtStartAsksForTheLibrary)
{
    if (!kOnX11 || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs the X display of scripts/start-services";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    const QString pkg = plat::test::scratchDir() + "/Mine.qvpl";
    put(pkg + "/Take.original.aif");
    plat::Defaults defaults(QStringLiteral("com.vevozeder.libwin-x11-alt-test"));
    // The stored path leads to an existing library, so a start that ignored Alt would have one to
    // open.
    defaults.setValue("LibraryPath", pkg);
    // Waits for xdotool to finish, so the key is down before the controller is set up.
    ASSERT_EQ(QProcess::execute("xdotool", {"keydown", "alt"}), 0);
    QString message;
    QTimer answer;
    // setupLibrary blocks in the modal box, but the box's own event loop still fires this timer.
    // It polls until the box is up, notes its text and presses Quit, without which the call would
    // not return.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            message = box->text();
            if (auto *quit = box->findChild<QPushButton *>("quit"))
                quit->click();
        }
    });
    answer.start(20);
    QVLibrary controller(defaults);
    const bool started = controller.setupLibrary();
    // The display keeps the key held until told otherwise, so it is released before the checks and
    // before anything else uses the keyboard.
    QProcess::execute("xdotool", {"keyup", "alt"});
    EXPECT_FALSE(started) << "Quit ends the program";
    EXPECT_EQ(message, "Select Quavix Studio Library");
}

} // namespace
