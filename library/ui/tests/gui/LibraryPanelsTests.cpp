// The library's panels on their own: the save-as panel against a real library package, the
// export progress sheet, and the activity panel with its quit guard.
#include "OVLActivityView.h"
#include "OVLLibraryModel.h"
#include "QVActivityPanel.h"
#include "QVExportProgressController.h"
#include "QVLibraryDocuments.h"
#include "QVLibrarySaveAsPanel.h"

#include "ModalAnswer.h"
#include "TestSupport.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The content is no real audio, which is enough here because the panel works from names and
// places. A failed ASSERT leaves only this function, not the test that called it.
void put(const QString &path, const QByteArray &bytes = "audio")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The application's side as the panels see it: open files, the quit chain's deferred answer.
struct Documents : QVLibraryDocuments {
    // The files a test declares to be open in an editor; filling or emptying this list is all it
    // takes to change the answer of documentForFile.
    QList<OVLFileRef::Ptr> open;
    QVTerminationParticipant *panel = nullptr;
    // A list rather than a flag, so that a second reply to the same quit would show.
    QList<bool> replies;
    // A match returns this object's own address under another type. It stands for "open" and must
    // never be dereferenced.
    QVAudioFileEditor *documentForFile(const OVLFileRef::Ptr &file) override
    {
        for (const auto &f : open)
            if (f->isEqual(file.get()))
                return reinterpret_cast<QVAudioFileEditor *>(this); // only tested against null
        return nullptr;
    }
    QVAudioFileEditor *openDocumentWithContentsOfFile(const QString &, bool, plat::Error *) override { return nullptr; }
    void setActivityPanel(QVTerminationParticipant *p) override { panel = p; }
    void replyToApplicationShouldTerminate(bool quit) override { replies << quit; }
};

class LibraryPanels : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(root).removeRecursively();
        // One track at the top and one in each of two groups. The groups are made as News, then
        // Archive, so the order in the panel's menu cannot come from the order of creation.
        put(pkg + "/Talk.original.m4a");
        put(pkg + "/News/Talk Show.original.m4a");
        put(pkg + "/Archive/Old.original.m4a");
        library = OVLLibraryModel::initWithPath(pkg);
        library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
        library->reload();
        OVLLibrary::setSharedLibrary(library);
        QVLibraryDocuments::setShared(&documents);
        window.resize(500, 300);
        window.show();
    }
    void TearDown() override
    {
        QVLibraryDocuments::setShared(nullptr);
        OVLLibrary::setSharedLibrary(nullptr);
    }
    OVLFileRef::Ptr ref(const QString &name) const { return OVLFileRef::fileRefWithPath(pkg + "/" + name); }
    // The title must be one the menu holds: findText gives -1 for any other, and that index clears
    // the selection.
    static void choose(QVLibrarySaveAsPanel &panel, const QString &title)
    {
        auto *popUp = panel.findChild<QComboBox *>("location");
        popUp->setCurrentIndex(popUp->findText(title));
    }

    QString root = QDir(plat::test::scratchDir()).filePath("panels");
    // The folder's name is part of what is tested, as the question about replacing a track quotes
    // it without the extension.
    QString pkg = root + "/Quavix Studio Library.qvpl";
    std::shared_ptr<OVLLibraryModel> library;
    Documents documents;
    QMainWindow window;
};

TEST_F(LibraryPanels, SaveAsOffersTheLibraryAndItsTopGroupsAndBuildsThePath)
{
    QVLibrarySaveAsPanel panel;
    // The tests use -1 for "not ended yet", because the panel itself reports 0 for Cancel and 1
    // for OK.
    int ended = -1;
    panel.setRequiredFileType("m4a");
    panel.beginSheetForWindow(&window, [&](int code) { ended = code; });
    EXPECT_EQ(panel.windowModality(), Qt::WindowModal);
    auto *popUp = panel.findChild<QComboBox *>("location");
    ASSERT_TRUE(popUp);
    // The separator has an empty text, so it appears as "" between the library and its groups.
    QStringList titles;
    for (int i = 0; i < popUp->count(); ++i)
        titles << popUp->itemText(i);
    EXPECT_EQ(titles, (QStringList{"Library", "", "Archive", "News"})) << "a separator, then the groups by name";
    EXPECT_EQ(panel.location()->path(), library->fileRef()->path());

    // The required type is added unless the name already ends in it: "Talk.m4a" stays as it is,
    // while "Talk.mp3" keeps its foreign ending and becomes "Talk.mp3.m4a". Spaces around the name
    // are dropped.
    const struct {
        const char *typed, *group, *path;
    } cases[] = {{"Talk", "Library", "/Talk.m4a"},
                 {"Talk.m4a", "Library", "/Talk.m4a"},
                 {"Talk.mp3", "News", "/News/Talk.mp3.m4a"},
                 {"  Talk  ", "Archive", "/Archive/Talk.m4a"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        panel.findChild<QLineEdit *>("name")->setText(c.typed);
        choose(panel, c.group);
        EXPECT_EQ(panel.path(), pkg + c.path);
    }
    panel.cancel();
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(panel.isVisible());
}

// Resizable, the sheet would get the window manager's resize bar along its bottom edge, and
// nothing in it grows.
TEST_F(LibraryPanels, SaveAsSheetHasOneSize)
{
    QVLibrarySaveAsPanel panel;
    panel.beginSheetForWindow(&window, [](int) {});
    // Applies the layout's size limits now; otherwise they would wait for a later event and the
    // sizes below could be read too early.
    panel.layout()->activate();
    // Equal limits are what makes a window fixed in size.
    EXPECT_EQ(panel.minimumSize(), panel.maximumSize());
    EXPECT_EQ(panel.size(), panel.maximumSize());
    EXPECT_GE(panel.width(), panel.findChild<QLineEdit *>("name")->minimumWidth());
    panel.cancel();
}

TEST_F(LibraryPanels, SaveAsKeepsOkForUsableNamesAndEachShowingStartsEmpty)
{
    QVLibrarySaveAsPanel panel;
    // Notes each change reported by the signal, so both the values and their number can be
    // checked.
    QList<bool> heard;
    QObject::connect(&panel, &QVLibrarySaveAsPanel::hasNameChanged, [&](bool has) { heard << has; });
    int ended = -1;
    panel.beginSheetForWindow(&window, [&](int code) { ended = code; });
    auto *name = panel.findChild<QLineEdit *>("name");
    auto *ok = panel.findChild<QPushButton *>("save");
    // Unusable are empty and blank names, the two directory names, a name with a slash, which
    // would lead into another folder, and names with control characters. A dot inside a name is
    // allowed.
    const struct {
        const char *typed;
        bool usable;
    } cases[] = {{"", false},  {"   ", false},       {".", false},        {"..", false},
                 {"a/b", false}, {"Tab\there", false}, {"Bell\x07", false}, {"Talk 2.m4a", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Select all and Delete empty the field as a user would, so each case starts from no text.
        QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(name, Qt::Key_Delete);
        // Unlike setText, insert passes the text through a validator if the field has one, as
        // typing does.
        name->insert(QString::fromUtf8(c.typed));
        EXPECT_EQ(ok->isEnabled(), c.usable);
    }
    // Emptying the field disables OK at once, through hasName.
    name->clear();
    // Forgets what the cases above caused, so the list ends as exactly one true for "Talk" and one
    // false for clearing it.
    heard.clear();
    name->setText("Talk");
    EXPECT_TRUE(panel.hasName());
    name->clear();
    EXPECT_FALSE(panel.hasName());
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(heard, (QList<bool>{true, false}));
    // Called directly, past the disabled button: the panel has to refuse by itself and not rely on
    // the button's state.
    panel.okay();
    EXPECT_EQ(ended, -1) << "no end without a name";

    name->setText("Fresh");
    // No track is called "Fresh", so OK ends the sheet without a question.
    ok->click();
    EXPECT_EQ(ended, 1);
    // The same panel is shown again on purpose: the name accepted a moment ago must not come back.
    panel.beginSheetForWindow(&window, [&](int code) { ended = code; });
    EXPECT_EQ(panel.name(), "");
    EXPECT_EQ(name->text(), "");
    panel.cancel();
}

TEST_F(LibraryPanels, SaveAsAsksBeforeReplacingAndRefusesOpenTracks)
{
    QVLibrarySaveAsPanel panel;
    int ended = -1;
    panel.beginSheetForWindow(&window, [&](int code) { ended = code; });
    auto *name = panel.findChild<QLineEdit *>("name");

    // The same name in another group does not collide; any case does in its own location.
    name->setText("talk");
    choose(panel, "News");
    // Both start as true, so a false afterwards must have been written by the call.
    bool collision = true, open = true;
    panel.checkForCollision(&collision, &open);
    EXPECT_FALSE(collision);
    choose(panel, "Library");
    // The file is "Talk.original.m4a" and the name typed is "talk", so the comparison is between
    // track names, without the suffix and without regard to case.
    panel.checkForCollision(&collision, &open);
    EXPECT_TRUE(collision);
    EXPECT_FALSE(open);

    {
        // Set up before okay(), which does not return until its box has been answered. The counter
        // and the texts are read afterwards.
        ModalAnswer answer("QVTrackReplaceAlert", "cancel");
        panel.okay();
        EXPECT_EQ(answer.answered, 1);
        EXPECT_EQ(answer.text, "\"talk\" already exists. Do you want to replace it?");
        EXPECT_EQ(answer.informativeText, "A track with the same name already exists in Quavix Studio Library. "
                                          "Replacing it will overwrite its current contents");
        EXPECT_EQ(ended, -1) << "Cancel keeps the panel up";
        EXPECT_TRUE(panel.isVisible());
    }
    // The reference is a new one for the same path, so it is found by comparison and not by
    // identity.
    documents.open << ref("Talk.original.m4a");
    {
        // For an open track there is nothing to choose: this alert takes the place of the question
        // about replacing, and the panel stays up.
        ModalAnswer answer("QVTrackOpenAlert", "OK");
        panel.okay();
        EXPECT_EQ(answer.answered, 1);
        EXPECT_EQ(answer.text, "\"talk\" is currently open in an editor.");
        EXPECT_EQ(answer.informativeText, "Open tracks can not be replaced.");
        EXPECT_EQ(ended, -1);
    }
    // With the track no longer open, the same name leads back to the question, and this time
    // "replace" ends the sheet with 1.
    documents.open.clear();
    {
        ModalAnswer answer("QVTrackReplaceAlert", "replace");
        panel.okay();
        EXPECT_EQ(answer.answered, 1);
        EXPECT_EQ(ended, 1);
    }
}

TEST_F(LibraryPanels, SaveAsRunsApplicationModallyAndThroughTheLibrarysInterface)
{
    QVLibrarySaveAsPanel panel;
    // Queued beforehand because runModal blocks; the timer fires inside its event loop, where the
    // panel is already the active modal widget.
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(QApplication::activeModalWidget(), &panel);
        EXPECT_EQ(panel.windowModality(), Qt::ApplicationModal);
        panel.findChild<QLineEdit *>("name")->setText("Brand New");
        panel.findChild<QPushButton *>("save")->click();
    });
    EXPECT_EQ(panel.runModal(), 1);
    EXPECT_EQ(panel.name(), "Brand New");

    // The wrapper is driven from outside, while the typing goes to the panel inside it. Type,
    // name, path and end code must all pass between the two.
    QVLibrarySaveAsSheet sheet;
    sheet.setRequiredFileType("aiff");
    int ended = -1;
    sheet.beginSheetForWindow(&window, [&](int code) { ended = code; });
    ASSERT_TRUE(sheet.panel() && sheet.panel()->isVisible());
    sheet.panel()->findChild<QLineEdit *>("name")->setText("Take");
    sheet.panel()->okay();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(sheet.name(), "Take");
    // No group was chosen in this showing, so the path lies at the top of the package.
    EXPECT_EQ(sheet.path(), pkg + "/Take.aiff");
}

TEST(ExportProgressSheet, ShowsItsValuesAndEndsOnceEitherWay)
{
    QMainWindow window;
    window.show();
    QVExportProgressController sheet;
    sheet.setMessage("Exporting...");
    // Set before the sheet is shown, to prove that showing it discards an earlier value.
    sheet.setProgress(0.7f);
    // Collects every end code, so an end reported twice would make the list too long.
    QList<int> ends;
    sheet.beginSheetForWindow(&window, [&](int code) { ends << code; });
    ASSERT_TRUE(sheet.window());
    EXPECT_TRUE(sheet.window()->isVisible());
    EXPECT_EQ(sheet.window()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.progress(), 0.0f) << "each showing starts at 0";
    EXPECT_EQ(sheet.window()->findChild<QLabel *>("message")->text(), "Exporting...");

    // The bar runs to 1000, so 0.25 gives 250, while 1.5 stops at 1000 and -3 at 0. 75.2 seconds
    // are rounded up to 76 and shown as 1:16. A rate of zero, infinity or NaN shows no text, and
    // neither does a negative or NaN time; a time of exactly 0 still does.
    const struct {
        float progress, rate;
        double remaining;
        int bar;
        const char *rateText, *remainingText;
    } cases[] = {{0.25f, 12.34f, 75.2, 250, "12.3x", "1:16 remaining"},
                 {1.5f, 0.0f, 0.0, 1000, "", "0 remaining"},
                 {std::nanf(""), std::nanf(""), -1.0, 0, "", ""},
                 {-3.0f, std::numeric_limits<float>::infinity(), -20.0, 0, "", ""},
                 {0.5f, 2.0f, std::numeric_limits<double>::quiet_NaN(), 500, "2.0x", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.progress);
        sheet.setProgress(c.progress);
        sheet.setRate(c.rate);
        sheet.setTimeRemaining(c.remaining);
        EXPECT_EQ(sheet.window()->findChild<QProgressBar *>("progress")->value(), c.bar);
        EXPECT_EQ(sheet.window()->findChild<QLabel *>("rate")->text(), c.rateText);
        EXPECT_EQ(sheet.window()->findChild<QLabel *>("timeRemaining")->text(), c.remainingText);
    }
    sheet.dismiss();
    EXPECT_FALSE(sheet.window()->isVisible());
    // The sheet is already down, so this call must not reach the handler again.
    sheet.dismiss();
    EXPECT_EQ(ends, (QList<int>{1})) << "a second end is no end";
    // The same controller is used a second time: having ended once must not keep the next showing
    // from reporting its own end, here 0 for Cancel.
    sheet.beginSheetForWindow(&window, [&](int code) { ends << code; });
    sheet.window()->findChild<QPushButton *>("cancel")->click();
    EXPECT_EQ(ends, (QList<int>{1, 0}));
}

// An activity whose end the test decides: done when cancelled unless told to hang.
struct TestActivity : OVLActivity {
    QString title = "Exporting...Talk.m4a";
    // Reaches the item only through activityStatus, so after changing it a test refreshes the
    // item.
    bool needsInput = false;
    // Makes the activity count the request to cancel without ever ending.
    bool hangs = false;
    // Counts requests, while ended below tells whether the work stopped; the quit tests need to
    // see the two apart.
    int cancels = 0;
    bool ended = false;
    // The progress is fixed at one half, as no test here depends on it moving.
    QVariantMap activityStatus() override
    {
        return {{"title", title}, {"progress", 0.5}, {"needsUserInput", needsInput}};
    }
    // The work stops a little later, as real work does.
    void cancelActivity() override
    {
        ++cancels;
        // The timer's function uses this object, so a test has to hold the activity until it has
        // fired.
        if (!hangs)
            QTimer::singleShot(0, [this] { ended = true; });
    }
};

struct ActivityFixture : ::testing::Test {
    void SetUp() override { QVLibraryDocuments::setShared(&documents); }
    void TearDown() override { QVLibraryDocuments::setShared(nullptr); }
    // An item over the activity that ends when the activity is cancelled (unless it hangs).
    OVLActivityItem *item(const std::shared_ptr<TestActivity> &activity)
    {
        auto *i = new OVLActivityItem(activity);
        // The test of being done holds the activity weakly. Work therefore ends in two ways: by
        // its ended flag, or by the test letting go of the last pointer to it.
        std::weak_ptr<TestActivity> weak = activity;
        i->setDoneTest([weak] {
            auto a = weak.lock();
            return !a || a->ended;
        });
        return i;
    }
    // A new one for each test, so the replies of one quit are not seen by the next test.
    Documents documents;
};

using ActivityPanel = ActivityFixture;

TEST_F(ActivityPanel, ShownForWorkItClosesWithItsLastItemShownByTheUserItStays)
{
    QVActivityPanel panel;
    EXPECT_EQ(documents.panel, &panel) << "registered with the quit chain";
    EXPECT_EQ(panel.window()->windowTitle(), "Activity Viewer");
    auto work = std::make_shared<TestActivity>();
    panel.view()->addActivityItem(item(work));
    panel.setCloseWhenEmpty(true);
    panel.showWindow();
    ASSERT_TRUE(panel.window()->isVisible());
    EXPECT_EQ(panel.view()->activityItems().value(0)->findChild<QLabel *>("title")->text(), "Exporting...Talk.m4a");
    // Dropping the pointer is the end of the work: the done test finds nothing to lock and the
    // item leaves the view.
    work.reset();
    ASSERT_TRUE(plat::test::runUntil([&] { return !panel.window()->isVisible(); })) << "its work ended";
    // Closing uses the setting up, so a later showing by the user does not inherit it.
    EXPECT_FALSE(panel.closeWhenEmpty());

    panel.setCloseWhenEmpty(false);
    panel.showHideWindow();
    work = std::make_shared<TestActivity>();
    panel.view()->addActivityItem(item(work));
    work.reset();
    // Waits for the item to go and not for the window, because here the window is expected to
    // outlast it.
    ASSERT_TRUE(plat::test::runUntil([&] { return panel.view()->activityItems().isEmpty(); }));
    EXPECT_TRUE(panel.window()->isVisible());
    panel.showHideWindow();
    EXPECT_FALSE(panel.window()->isVisible());
}

TEST_F(ActivityPanel, GrowsWithinTheAvailableHeightKeepingItsTopEdge)
{
    QVActivityPanel panel;
    panel.showWindow();
    // A known place near the top of the screen leaves room for the window to grow downwards.
    panel.window()->move(40, 30);
    plat::test::processPendingEvents();
    const int top = panel.window()->geometry().top();
    const int available = panel.window()->screen()->availableGeometry().height();
    // These pointers keep the forty activities running; clearing the list later ends them all
    // together.
    std::vector<std::shared_ptr<TestActivity>> works;
    int previous = panel.window()->height();
    bool grew = false;
    for (int i = 0; i < 40; ++i) {
        works.push_back(std::make_shared<TestActivity>());
        panel.view()->addActivityItem(item(works.back()));
        plat::test::processPendingEvents();
        // Once true it stays true, since the height stops increasing when the window has reached
        // its limit.
        grew = grew || panel.window()->height() > previous;
        previous = panel.window()->height();
        // The frame is measured, title bar included, because the whole window has to fit and not
        // just its contents.
        EXPECT_LE(panel.window()->frameGeometry().height(), available);
        EXPECT_EQ(panel.window()->geometry().top(), top);
    }
    EXPECT_TRUE(grew);
    EXPECT_GE(panel.window()->height(), available / 2) << "forty items fill the screen";
    panel.window()->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/activity-panel.png"));
    // The user changes only the width.
    EXPECT_EQ(panel.window()->minimumHeight(), panel.window()->maximumHeight());
    works.clear();
    ASSERT_TRUE(plat::test::runUntil([&] { return panel.view()->activityItems().isEmpty(); }));
    EXPECT_LT(panel.window()->height(), 100) << "and shrinks again";
}

// The window opens high on the screen, and an item that grows in place (a question in place of
// its progress) grows the window with it, wide and tall enough for all of it, on the screen.
TEST_F(ActivityPanel, OpensOnTheScreenAndGrowsWithAnItemThatGrows)
{
    QVActivityPanel panel;
    auto work = std::make_shared<TestActivity>();
    panel.view()->addActivityItem(item(work));
    panel.showWindow();
    plat::test::processPendingEvents();
    const QRect available = panel.window()->screen()->availableGeometry();
    ASSERT_TRUE(available.contains(panel.window()->frameGeometry()));
    // Opening in the upper third leaves space below for items that come later.
    EXPECT_LT(panel.window()->frameGeometry().top(), available.top() + available.height() / 3);
    const int top = panel.window()->geometry().top();

    OVLActivityItem *grown = panel.view()->activityItems().value(0);
    ASSERT_TRUE(grown);
    auto *question = new QWidget(grown);
    // Much larger than the item was, so the window has to grow in both directions to show it.
    question->setMinimumSize(520, 160);
    grown->layout()->addWidget(question);
    // A new size hint reaches the window through posted layout events, so the size is polled and
    // not read at once.
    EXPECT_TRUE(plat::test::runUntil([&] {
        return panel.window()->height() >= grown->sizeHint().height() && panel.window()->width() >= 520;
    })) << panel.window()->width() << "x" << panel.window()->height();
    plat::test::processPendingEvents();
    EXPECT_TRUE(available.contains(panel.window()->frameGeometry()));
    EXPECT_EQ(panel.window()->geometry().top(), top);
    // The question's rectangle is converted to the window's coordinates first; its own are
    // relative to the item that holds it.
    EXPECT_TRUE(panel.window()->rect().contains(QRect(question->mapTo(panel.window(), QPoint(0, 0)), question->size())))
        << "all of the item shows";
    EXPECT_EQ(panel.window()->minimumHeight(), panel.window()->maximumHeight());
}

TEST_F(ActivityPanel, QuitIsRefusedWhileATaskNeedsTheUserAndAskedOtherwise)
{
    QVActivityPanel panel;
    EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Now) << "nothing runs";

    auto waiting = std::make_shared<TestActivity>();
    // Set before the item is made, so the item has it from the start.
    waiting->needsInput = true;
    panel.view()->addActivityItem(item(waiting));
    {
        ModalAnswer answer("QVTasksNeedAttentionAlert", "OK");
        // This check comes before any talk of aborting: the quit is refused outright and no task
        // has been told to cancel.
        EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Cancel);
        EXPECT_EQ(answer.text, "Tasks need attention");
        EXPECT_EQ(answer.informativeText,
                  "Quavix Studio cannot quit because there are active tasks which require your attention.");
        EXPECT_EQ(waiting->cancels, 0);
    }
    waiting->needsInput = false;
    // Makes the item read the status again now, so the next quit sees that no input is needed any
    // more.
    panel.view()->activityItems().value(0)->refresh();
    {
        ModalAnswer answer("QVAbortTasksAlert", "dontQuit");
        EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Cancel);
        EXPECT_EQ(answer.text, "Abort active task?");
        EXPECT_EQ(answer.informativeText, "There is currently one task still running. Do you wish to quit and abort this task?");
        EXPECT_EQ(waiting->cancels, 0);
    }
    // A second running task turns the question into its plural form, with the number in it.
    auto second = std::make_shared<TestActivity>();
    panel.view()->addActivityItem(item(second));
    {
        ModalAnswer answer("QVAbortTasksAlert", "quit");
        // Agreeing only starts the cancellations. They end through the event loop, so the answer
        // is Later and the real one follows by replyToApplicationShouldTerminate.
        EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Later);
        EXPECT_EQ(answer.text, "Abort active tasks?");
        EXPECT_EQ(answer.informativeText, "There are currently 2 tasks still running. Do you wish to quit and abort these tasks?");
    }
    EXPECT_EQ(waiting->cancels, 1);
    EXPECT_EQ(second->cancels, 1);
    // The answer comes once both have ended their cancellation.
    ASSERT_TRUE(plat::test::runUntil([&] { return !documents.replies.isEmpty(); }));
    // One reply for the whole quit, not one for each task that ended.
    EXPECT_EQ(documents.replies, (QList<bool>{true}));
    EXPECT_FALSE(panel.isWaitingToQuit());
}

TEST_F(ActivityPanel, ATaskThatNeverEndsItsCancellationStillLetsTheApplicationQuit)
{
    QVActivityPanel panel;
    auto stuck = std::make_shared<TestActivity>();
    // The done test of this item stays false, so waiting for the cancellation alone would never
    // finish.
    stuck->hangs = true;
    panel.view()->addActivityItem(item(stuck));
    ModalAnswer answer("QVAbortTasksAlert", "quit");
    EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Later);
    EXPECT_EQ(stuck->cancels, 1);
    EXPECT_TRUE(panel.isWaitingToQuit());
    EXPECT_TRUE(documents.replies.isEmpty());
    // The reply can only come from the panel giving up its wait, as the task does not end.
    // runUntil has to allow more time than the panel does.
    ASSERT_TRUE(plat::test::runUntil([&] { return !documents.replies.isEmpty(); }));
    EXPECT_EQ(documents.replies, (QList<bool>{true}));
    EXPECT_EQ(panel.view()->activityItems().size(), 1) << "the task still shows";
}

// An item whose work failed: it shows its message until the user has read it, but nothing runs.
struct FailedItem : OVLActivityItem {
    // The cast names the constructor that takes a widget, so the item has no activity behind it
    // and its state comes from the overrides below.
    FailedItem() : OVLActivityItem(static_cast<QWidget *>(nullptr)) {}
    bool isActive() const override { return false; }
    bool needsUserInput() const override { return false; }
    void cancel() override { ++cancels; }
    // Must remain 0: an item that is not active has nothing to abort.
    int cancels = 0;
};

// The question counts only what still runs, follows the tasks while it is open, and goes away
// by itself when none is left to abort: the quit the user asked for then goes on.
TEST_F(ActivityPanel, TheQuitQuestionFollowsItsTasks)
{
    QVActivityPanel panel;
    auto first = std::make_shared<TestActivity>();
    auto second = std::make_shared<TestActivity>();
    panel.view()->addActivityItem(item(first));
    panel.view()->addActivityItem(item(second));
    auto *failed = new FailedItem;
    panel.view()->addActivityItem(failed);
    // Keeps each wording of the question once, in the order in which they appeared.
    QStringList seen;
    // applicationShouldTerminate blocks while its question is open, so the tasks are ended from a
    // timer that fires inside the question's event loop.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Ticks that come before the question is up, or while another widget is the modal one,
        // change nothing.
        if (!box || box->objectName() != "QVAbortTasksAlert" || !box->isVisible())
            return;
        if (seen.isEmpty() || seen.last() != box->informativeText())
            seen << box->informativeText();
        // The first wording ends the first task, which brings the second wording, and that ends
        // the second task. Nobody presses a button, so the question has to close by itself.
        if (seen.size() == 1)
            first->ended = true;
        else if (seen.size() == 2)
            second->ended = true;
    });
    watch.start();
    // Now and not Later, because no task is left whose cancellation would have to be awaited.
    EXPECT_EQ(panel.applicationShouldTerminate(), QVTerminateReply::Now);
    EXPECT_EQ(seen, (QStringList{"There are currently 2 tasks still running. Do you wish to quit and abort these tasks?",
                                 "There is currently one task still running. Do you wish to quit and abort this task?"}));
    // Both tasks ended by themselves, so no cancellation may have been requested, and the failed
    // item was not asked either.
    EXPECT_EQ(first->cancels + second->cancels + failed->cancels, 0) << "nothing was aborted";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // A quit while only a failure shows ends at once, without waiting for the message to be read.
    EXPECT_EQ(panel.applicationMustTerminate(), QVTerminateReply::Now);
    EXPECT_FALSE(panel.isWaitingToQuit());
}

} // namespace
