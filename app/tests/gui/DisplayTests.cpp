// Every window and pane at its default size, as a person first sees it: no text cut by its
// control, no controls lying on each other, no string table key instead of its text, no picture
// that does not exist. A screenshot of each is kept for people to look at.
#include "DisplayCheck.h"
#include "RecorderWindowFixture.h"

#include "OVLAudioConverterViews.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVImageWindow.h"
#include "QVPreferencesController.h"
#include "QVSessionEditorController.h"
#include "QVSessionsController.h"
#include "QVTimedRecordingController.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QPointer>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Each test below brings a real window to one state (a pane, a tab, a size) and hands it to
// expectClean, which settles the layout, gathers the faults of the widget tree and then reads the
// list of unresolved image names. That list is kept in QVUtils, outside the fixture, so it is
// emptied in SetUp and after each check: a missing picture is then blamed on the state that asked
// for it. The checks are expectations, not assertions, so a bad pane does not keep the later ones
// from being checked.
class Display : public RecorderWindowTest {
protected:
    void SetUp() override
    {
        RecorderWindowTest::SetUp();
        OVLAudioConverterViews::install();
        QVUtils::forgetUnresolvedImageNames();
    }

    // Lays the window out as shown and lists what is wrong with it.
    void expectClean(QWidget *window, const QString &name)
    {
        if (!window->isVisible())
            window->show();
        // The first pass delivers the show and resize events, which may post layout requests.
        // Those are sent at once, and the last pass handles what they cause in turn, so that
        // faults() measures settled geometry.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QStringList found = displaycheck::faults(window);
        EXPECT_TRUE(found.isEmpty()) << name.toStdString() << ":\n  " << found.join("\n  ").toStdString();
        EXPECT_TRUE(QVUtils::unresolvedImageNames().isEmpty())
            << name.toStdString() << " asks for artwork that does not exist: "
            << QVUtils::unresolvedImageNames().join(", ").toStdString();
        QVUtils::forgetUnresolvedImageNames();
#ifdef QV_SCREENSHOT_DIR
        QDir().mkpath(QV_SCREENSHOT_DIR "/../display");
        window->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/../display/%1.png").arg(name));
#endif
    }
};

TEST_F(Display, RecorderWindowClosedAndWithItsDrawerOpen)
{
    TestController c(nullptr, session({device("Default Device")}));
    QVImageWindow *w = c.window();
    c.showWindow();
    expectClean(w, "recorder");
    // The drawer is opened by size alone: the window at its maximum size is the one with the
    // drawer out.
    w->resize(w->maximumSize());
    expectClean(w, "recorder-drawer");
}

TEST_F(Display, EveryPreferencesPane)
{
    QVPreferencesController prefs;
    prefs.readyPreferences();
    QWidget *w = prefs.window();
    for (const char *pane : {"GENERAL", "EDITOR", "SAVING", "SOURCE", "FORMAT", "EFFECTS"}) {
        prefs.selectPaneWithIdentifier(pane);
        expectClean(w, QStringLiteral("preferences-%1").arg(QString::fromLatin1(pane).toLower()));
    }
    w->hide();
}

TEST_F(Display, EveryTabOfTheSessionSheet)
{
    QWidget parent;
    parent.setGeometry(100, 100, 900, 700);
    parent.show();
    // Declared after the parent, so it is destroyed first, while the sheet's parent widget still
    // exists.
    QVSessionEditorController editor;
    auto s = QVSession::create();
    editor.editSession(s, &parent, [](int) {});
    QDialog *w = editor.window();
    for (const char *tab : {"SOURCE", "EFFECTS", "SCHEDULE", "SAVING", "FORMAT", "PROCESSING"}) {
        editor.selectTab(tab);
        expectClean(w, QStringLiteral("session-sheet-%1").arg(QString::fromLatin1(tab).toLower()));
    }
    editor.cancel();
}

TEST_F(Display, TimedRecordingSheetAndSessionsWindow)
{
    QVTimedRecordingController timed;
    expectClean(&timed, "timed-recording");
    timed.hide();

    QVSessionsController sessions(appDefaults());
    QMainWindow *w = sessions.window();
    expectClean(w, "sessions");
    w->hide();
}

TEST_F(Display, EditorWindow)
{
    const QString path = mRoot + "/Take.original.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "5", "sine",
                                            "440", "vol", "0.5"}));
    QPointer<QVAudioFileEditor> doc = new QVAudioFileEditor;
    ASSERT_TRUE(doc->readFromFile(path));
    doc->makeWindowControllers();
    doc->showWindows();
    // Loading goes on after readFromFile returns, so the check waits for its end; before that the
    // window would be judged half filled.
    ASSERT_TRUE(plat::test::runUntil([&] { return !doc->isLoading(); }, 120s));
    expectClean(doc->window(), "editor");
    doc->close();
    // Deferred deletions wait for an event loop, which the test does not return to, so they are
    // delivered by hand here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
