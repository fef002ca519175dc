// Where windows open under a real window manager: sheets centred on their parent with the title
// bar on screen, Preferences on screen, a stored editor frame restored as the frame (the same
// frame after every reopening) and a frame stored off every screen brought back. A display of its
// own (Xvfb with openbox), so that no other test's windows or pointer meet these.
#include "OVLAudioConverterViews.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLLibrary.h"
#include "PropertyList.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVPreferencesController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVSessionsController.h"
#include "QVTimedRecordingController.h"
#include "OwnDisplay.h"
#include "TestSupport.h"

#include "Defaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

bool gDisplayReady = false;

class Placement : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gDisplayReady) << "needs Xvfb and openbox (scripts/install-deps)";
        OVLAudioConverterViews::install();
        QVSessionAppExtensions::install();
        mRoot = plat::test::scratchDir();
        mLibrary = OVLFolderLibraryDouble::create(mRoot + "/Library");
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override { OVLLibrary::setSharedLibrary(nullptr); }

    // Waits until the window manager has framed the shown window (its frame is larger).
    static bool framed(QWidget *w)
    {
        return runUntil([w] { return w->isVisible() && w->frameGeometry().size() != w->geometry().size(); }, 20s);
    }
    static QRect screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // The title bar is on screen: its top edge and most of its width are inside the screen.
    static void expectReachable(QWidget *w, const char *what)
    {
        const QRect f = w->frameGeometry();
        EXPECT_GE(f.top(), screen().top()) << what;
        EXPECT_GE(f.left(), screen().left()) << what;
        EXPECT_LE(f.right(), screen().right()) << what;
        EXPECT_LE(f.bottom(), screen().bottom()) << what;
    }

    QString mRoot;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
};

TEST_F(Placement, SheetsCentreOnTheirParentAndPreferencesOpenOnScreen)
{
    QVSessionsController sessions(plat::Defaults::standard(kQVApplicationDefaultsDomain));
    QMainWindow *parent = sessions.window();
    parent->setGeometry(300, 200, 700, 450);
    parent->show();
    ASSERT_TRUE(framed(parent));

    QVSessionEditorController editor;
    editor.editSession(QVSession::create(), parent, [](int) {});
    QDialog *sheet = editor.window();
    ASSERT_TRUE(framed(sheet));
    expectReachable(sheet, "session sheet");
    EXPECT_NEAR(sheet->frameGeometry().center().x(), parent->frameGeometry().center().x(), 2);
    EXPECT_GE(sheet->frameGeometry().top(), parent->frameGeometry().top());
    // Another tab keeps the sheet's top edge and centre.
    const QRect before = sheet->frameGeometry();
    editor.selectTab("PROCESSING");
    ASSERT_TRUE(runUntil([&] { return sheet->frameGeometry().height() != before.height(); }, 10s));
    EXPECT_NEAR(sheet->frameGeometry().top(), before.top(), 1);
    EXPECT_NEAR(sheet->frameGeometry().center().x(), before.center().x(), 2);
    editor.cancel();

    QVTimedRecordingController timed;
    timed.beginSheetForWindow(parent, [](int) {});
    ASSERT_TRUE(framed(&timed));
    expectReachable(&timed, "timed-recording sheet");
    EXPECT_NEAR(timed.frameGeometry().center().x(), parent->frameGeometry().center().x(), 2);
    timed.reject();

    QVPreferencesController prefs;
    prefs.showPreferences();
    ASSERT_TRUE(framed(prefs.window()));
    expectReachable(prefs.window(), "preferences");
    EXPECT_GT(prefs.window()->frameGeometry().top(), screen().top()) << "not in the corner under the recorder";
    prefs.window()->hide();
}

TEST_F(Placement, AnEditorReopensWithTheFrameItClosedWith)
{
    const QString path = mRoot + "/Library/Take.original.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "3", "sine", "440"}));
    const auto open = [&] {
        auto *doc = new QVAudioFileEditor;
        EXPECT_TRUE(doc->readFromFile(path));
        doc->makeWindowControllers();
        doc->showWindows();
        EXPECT_TRUE(runUntil([&] { return !doc->isLoading(); }, 120s));
        EXPECT_TRUE(framed(doc->window()));
        return QPointer<QVAudioFileEditor>(doc);
    };
    const auto close = [](QPointer<QVAudioFileEditor> doc) {
        doc->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        runUntil([&] { return doc.isNull(); }, 10s);
        delete doc.data();
    };

    QPointer<QVAudioFileEditor> doc = open();
    doc->window()->setGeometry(200, 150, 900, 560);
    ASSERT_TRUE(runUntil([&] { return doc->window()->geometry() == QRect(200, 150, 900, 560); }, 10s));
    const QRect first = doc->window()->frameGeometry();
    close(doc);
    for (int reopening = 1; reopening <= 3; ++reopening) {
        doc = open();
        // The window manager may settle the frame in more than one step.
        runUntil([&] { return doc->window()->frameGeometry() == first; }, 5s);
        EXPECT_EQ(doc->window()->frameGeometry(), first) << "reopening " << reopening;
        EXPECT_EQ(doc->window()->geometry().size(), QSize(900, 560)) << "reopening " << reopening;
        close(doc);
    }

    // A frame stored on no screen comes back onto one.
    const QString meta = mRoot + "/Library/Take.meta.plist";
    QVariantMap all = plat::readPropertyListFile(meta).toMap();
    QVariantMap user = all.value("User").toMap();
    QVariantMap settings = user.value("documentSettings").toMap();
    settings.insert("windowFrame", "{{5000, 4000}, {900, 600}}");
    user.insert("documentSettings", settings);
    all.insert("User", user);
    ASSERT_TRUE(plat::writePropertyListFile(meta, all, plat::PlistFormat::Binary));
    doc = open();
    expectReachable(doc->window(), "an editor stored off screen");
    close(doc);
}

// The display is this executable's own, started before the application object connects to it.
const bool gInstalled = [] {
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        gDisplayReady = !plat::test::listingTests(argc, argv) && plat::test::startDisplayOfItsOwn();
        qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
        return std::make_unique<QApplication>(argc, argv);
    });
    return true;
}();

} // namespace
