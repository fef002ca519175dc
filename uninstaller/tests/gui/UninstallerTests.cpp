// The uninstaller's window offscreen, over resources written by each test with the checksums
// handed in through the controller's constructor.
#include "MainController.h"
#include "PrivilegedRunner.h"
#include "PropertyList.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ToolsMemory.h"
#include "ZKBackgroundImageView.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using plat::test::runUntil;

// GoogleTest finds this overload by argument-dependent lookup, so it must stand in the global
// namespace beside QString, not in the unnamed one below. Failed comparisons then print readable
// text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Uses the same checksum function as the build tool, so the values handed to the controller are
// formed like the built-in ones.
uint32_t crc(const QByteArray &b)
{
    return MemoryChecksum(b.constData(), uint32_t(b.size()));
}

using plat::test::writeFile;

// A file that cannot be opened gives the same empty result as an empty file; callers that care
// have to check.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Takes the body as it stands: callers bring their own outer element, which lets a test put an
// array or a text where the dictionary belongs.
QByteArray plistOf(const QByteArray &dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + dictBody +
           "\n</plist>\n";
}

// Builds one component of the file list: the key names the box's tag, and the array holds the mode
// first, then the paths. entry("1", -3, {no, yes}) gives key 1 with the integer -3 and two
// strings. Nothing is escaped, so keys and paths must not hold XML special characters.
QByteArray entry(const QByteArray &key, int mode, const QStringList &paths)
{
    QByteArray e = "<key>" + key + "</key><array><integer>" + QByteArray::number(mode) + "</integer>";
    for (const QString &p : paths)
        e += "<string>" + p.toUtf8() + "</string>";
    return e + "</array>";
}

// Records what it is asked to run and answers a status per call; can act at the moment of the
// call (the script is then already checked and read).
class RecordingRunner : public plat::PrivilegedRunner {
public:
    // May be called from a worker thread while the test's thread turns the event loop, hence the
    // lock.
    int run(const QString &program, const QStringList &arguments, const QByteArray &input,
            QByteArray *, plat::Error *) override
    {
        std::lock_guard lock(mMutex);
        mPrograms.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
        mInputs.append(input);
        // The input is appended first, so the callback sees 1 for the first call. It runs with the
        // lock held: calling inputs() from it would deadlock.
        if (mOnRun)
            mOnRun(int(mInputs.size()));
        // Statuses are used up in call order; once the list is empty each further call succeeds
        // with 0.
        return mStatuses.isEmpty() ? 0 : mStatuses.takeFirst();
    }
    QList<QByteArray> inputs() const
    {
        std::lock_guard lock(mMutex);
        return mInputs;
    }

    // These three are reached without the lock by the tests, so set them before a run starts and
    // read them after it has ended.
    QList<int> mStatuses;
    QStringList mPrograms;
    std::function<void(int)> mOnRun;

private:
    mutable std::mutex mMutex;
    QList<QByteArray> mInputs;
};

// Counts the requests to quit the application instead of looking for it on this machine.
class TestController : public MainController {
public:
    using MainController::MainController;
    void quitApplication() override { ++mQuits; }
    std::atomic<int> mQuits{0};
};

// Gives each test a scratch folder with its own home, resources and recording runner. A test
// changes mScripts or mPlist first, then calls writeResources(), start() and confirm() in that
// order; resetting mController allows another round within the same test.
class Uninstaller : public ::testing::Test {
public:
    void SetUp() override
    {
        mDir = plat::test::scratchDir();
        mRes = mDir + "/res";
        mHome = mDir + "/home";
        QDir().mkpath(mHome);
        // The home folder is moved into the scratch folder so that tilde paths and the Desktop
        // lookup do not touch the real one. TearDown() puts the old value back.
        mOldHome = qgetenv("HOME");
        qputenv("HOME", mHome.toUtf8());
        mUi = readFile(QStringLiteral(QV_UNINSTALLER_RESOURCES_SOURCE "/MainWindow.ui"));
        // readFile() hides a failed open, and an empty window file would later look like a corrupt
        // uninstaller rather than a broken test setup.
        ASSERT_FALSE(mUi.isEmpty());
        mScripts = {"echo app\n", "echo kext\n", "echo both\n"};
        writeFile(mDir + "/app-file", "x");
        writeFile(mDir + "/kext-file", "x");
        // The default list makes both components present: one existing path each, under mode 0.
        mPlist = plistOf("<dict>" + entry("0", 0, {mDir + "/app-file"}) +
                         entry("1", 0, {mDir + "/kext-file"}) + "</dict>");
        mRunner = std::make_shared<RecordingRunner>();
        plat::PrivilegedRunner::setShared(mRunner);
    }
    void TearDown() override
    {
        // The controller goes first, while the runner and the home folder it was started with are
        // still in place.
        mController.reset();
        plat::PrivilegedRunner::setShared(nullptr);
        qputenv("HOME", mOldHome);
    }

    // Writes the resources; the expected values are those of what was written unless a test
    // changes the files afterwards.
    void writeResources(bool withUi = true)
    {
        // The position in this array is the index into both mScripts and the expected checksums:
        // application, driver, both.
        const char *names[] = {"uninstall_app", "uninstall_kext", "uninstall_both"};
        for (int i = 0; i < 3; ++i) {
            writeFile(mRes + "/" + names[i], mScripts[i]);
            mSums.scripts[i] = crc(mScripts[i]);
        }
        writeFile(mRes + "/files.plist", mPlist);
        mSums.fileList = crc(mPlist);
        if (withUi)
            writeFile(mRes + "/MainWindow.ui", mUi);
        writeFile(mRes + "/welcome.html", "<p>Welcome text</p>");
        writeFile(mRes + "/background.svg",
                  readFile(QStringLiteral(QV_UNINSTALLER_RESOURCES_SOURCE "/background.svg")));
    }

    // Follows the program's own start order, with the signals connected before anything can emit
    // them. finishedLoading() is called directly instead of through a timer, so the sheets can be
    // checked as soon as this returns. The result of awakeFromNib() is ignored because corrupt
    // resources must still lead to a window with sheets.
    TestController *start()
    {
        mController = std::make_unique<TestController>(mRes, mSums);
        QObject::connect(mController.get(), &MainController::terminateRequested,
                         [this] { ++mTerminations; });
        QObject::connect(mController.get(), &MainController::runEnded,
                         [this](int32_t s) { mEnded.append(s); });
        mController->awakeFromNib();
        if (mController->window())
            mController->window()->show();
        mController->finishedLoading();
        return mController.get();
    }

    // Only visible boxes count, since a sheet that was closed can still be a child of the window.
    QStringList sheetTitles() const
    {
        QStringList titles;
        if (!mController->window())
            return titles;
        for (auto *box : mController->window()->findChildren<QMessageBox *>())
            if (box->isVisible())
                titles << box->text();
        return titles;
    }

    // Gives null for an unknown name, and callers use the result unchecked, so the name must exist
    // in the window.
    QAbstractButton *button(const QString &name) const
    {
        return mController->window()->findChild<QAbstractButton *>(name);
    }

    QString page() const
    {
        return mController->currentPage() ? mController->currentPage()->objectName() : QString();
    }

    // Continue, then Uninstall and the confirmation's answer.
    void confirm(bool ok)
    {
        // On a second call the options page is already showing. click() works on a hidden button
        // as long as it is enabled, so the step does no harm and the page check below still holds.
        button("continueButton")->click();
        ASSERT_EQ(page(), "mInitialView");
        // For people to look at; never compared.
        mController->window()->grab().save(QStringLiteral(QV_BINARY_DIR "/uninstaller/options-page.png"));
        // click() on a disabled button does nothing, so this check names the cause before the
        // missing sheet would. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(button("mUninstallButton")->isEnabled());
        button("mUninstallButton")->click();
        auto *sheet = mController->window()->findChild<QMessageBox *>("confirmationSheet");
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->text(), "Are you sure you wish to Uninstall?");
        EXPECT_EQ(sheet->informativeText(), "The specified items will be permanently deleted.");
        for (QAbstractButton *b : sheet->buttons())
            if (b->text() == (ok ? "OK" : "Cancel"))
                b->click();
    }

    QString mDir, mRes, mHome;
    QByteArray mOldHome, mUi, mPlist;
    QList<QByteArray> mScripts;
    // Refilled by writeResources() from the bytes it writes and passed to the controller by
    // start(); files changed between the two calls therefore fail their check.
    UninstallerChecksums mSums;
    std::shared_ptr<RecordingRunner> mRunner;
    std::unique_ptr<TestController> mController;
    // Counts on across the controllers of one test, so a loop that expects an exact number has to
    // set it back.
    int mTerminations = 0;
    // The statuses of the ended runs in order; tests wait for it to become non-empty, as a failed
    // run is reported here too.
    QList<int32_t> mEnded;
};

TEST_F(Uninstaller, IntegrityChecksShowTheirSheetsAfterLaunch)
{
    struct Case {
        const char *name;
        std::function<void(Uninstaller *)> spoil; // after the expected values are taken
        QStringList sheets;
    };
    // The number tells which resource failed: -72 the window file, -73 the scripts, -74 the file
    // list.
    const QString nib = "This Uninstaller is corrupt. (-72)";
    const QString scripts = "This Uninstaller is corrupt. (-73)";
    const QString list = "This Uninstaller is corrupt. (-74)";
    const std::vector<Case> cases = {
        {"intact", [](Uninstaller *) {}, {}},
        {"script one byte off",
         [](Uninstaller *t) { writeFile(t->mRes + "/uninstall_kext", "echo kexu\n"); }, {scripts}},
        // The other two move up a position and meet the values of the positions they now hold.
        {"app script missing", [](Uninstaller *t) { QFile::remove(t->mRes + "/uninstall_app"); },
         {scripts}},
        {"list missing", [](Uninstaller *t) { QFile::remove(t->mRes + "/files.plist"); }, {list}},
        {"list changed",
         [](Uninstaller *t) { writeFile(t->mRes + "/files.plist", t->mPlist + " "); }, {list}},
        {"tags 0 and 2",
         [](Uninstaller *t) {
             // Turns the second box's tag from 1 into 2, leaving a gap. The pattern must match the
             // window file byte for byte; without a match nothing changes and the expected sheet
             // stays away.
             QByteArray ui = t->mUi;
             ui.replace("<property name=\"tag\" stdset=\"0\"><number>1</number>",
                        "<property name=\"tag\" stdset=\"0\"><number>2</number>");
             writeFile(t->mRes + "/MainWindow.ui", ui);
         },
         {nib}},
        {"everything",
         [](Uninstaller *t) {
             QByteArray ui = t->mUi;
             ui.replace("<number>0</number></property></widget>", "<number>5</number></property></widget>");
             writeFile(t->mRes + "/MainWindow.ui", ui);
             // This text is only written to the scratch folder: the case never starts a run, and
             // the fixture's runner executes nothing.
             writeFile(t->mRes + "/uninstall_both", "rm -rf /\n");
             QFile::remove(t->mRes + "/files.plist");
         },
         {nib, scripts, list}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the checksums are taken from the good files, then one is spoiled,
        // then the controller checks them.
        writeResources();
        c.spoil(this);
        start();
        EXPECT_EQ(sheetTitles(), c.sheets);
        EXPECT_EQ(page(), "mWelcomeView");
        for (auto *box : mController->window()->findChildren<QMessageBox *>()) {
            EXPECT_EQ(box->informativeText(), "Please contact " QV_SUPPORT_ADDRESS_FOR_TESTS ".");
            ASSERT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->buttons().first()->text(), "Quit");
        }
        if (!c.sheets.isEmpty()) {
            // Pressing Quit on the first sheet is enough to request the end, even when three are
            // showing.
            mController->window()->findChildren<QMessageBox *>().first()->buttons().first()->click();
            EXPECT_TRUE(runUntil([&] { return mTerminations == 1; }));
        }
        mTerminations = 0;
        mController.reset();
        QDir(mRes).removeRecursively();
    }
}

TEST_F(Uninstaller, ComponentsArePresentByTheirModeAndPaths)
{
    writeFile(mHome + "/in-home", "x");
    const QString yes = mDir + "/app-file", no = mDir + "/absent";
    struct Case {
        const char *name;
        QByteArray dict;
        bool box0, box1;
    };
    // Mode 1 wants every path to exist, mode 0 at least one: {yes, no} turns box 0 on under mode 0
    // and leaves it off under mode 1. An entry without paths counts as present under both. Key 7
    // matches no box, so both stay off.
    const std::vector<Case> cases = {
        {"all of mode 1 exist", entry("0", 1, {yes, yes}) + entry("1", 1, {yes}), true, true},
        {"one of two with mode 1", entry("0", 1, {yes, no}), false, false},
        {"one of two with mode 0", entry("0", 0, {yes, no}), true, false},
        {"negative mode is mode 0", entry("1", -3, {no, yes}), false, true},
        {"none with mode 0", entry("0", 0, {no}) + entry("1", 0, {no, no}), false, false},
        {"no paths counts as present", entry("0", 1, {}) + entry("1", 0, {}), true, true},
        {"tilde is this user's home", entry("0", 1, {"~/in-home"}) + entry("1", 1, {"~/absent"}), true, false},
        {"no entry leaves the box off", entry("7", 0, {yes}), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mPlist = plistOf("<dict>" + c.dict + "</dict>");
        writeResources();
        start();
        EXPECT_TRUE(sheetTitles().isEmpty());
        ASSERT_EQ(mController->checkBoxes().size(), 2);
        // A component that is not present has its box disabled, and one present component is
        // enough to enable the Uninstall button.
        EXPECT_EQ(mController->checkBoxes()[0]->isEnabled(), c.box0);
        EXPECT_EQ(mController->checkBoxes()[1]->isEnabled(), c.box1);
        EXPECT_EQ(button("mUninstallButton")->isEnabled(), c.box0 || c.box1);
        button("continueButton")->click();
        // With nothing to remove, Continue leads to the page that says so, which has a back button
        // of its own.
        EXPECT_EQ(page(), (c.box0 || c.box1) ? "mInitialView" : "mNotFoundView");
        button(page() == "mInitialView" ? "goBackButton" : "notFoundGoBackButton")->click();
        EXPECT_EQ(page(), "mWelcomeView");
        mController.reset();
    }
}

TEST_F(Uninstaller, OddFileListsAreRefusedOrLeaveBoxesOff)
{
    const QString yes = mDir + "/app-file";
    // A long list is read; one larger than any list of ours is not.
    auto longList = [&](int count) {
        // Each path adds 17 bytes of tags to its own length, so 20,000 paths take more than
        // 340,000 bytes and are still read, while 200,000 take more than 3,400,000 and are
        // refused. Mode 1 makes every path count.
        QByteArray list = "<key>1</key><array><integer>1</integer>";
        for (int i = 0; i < count; ++i)
            list += "<string>" + yes.toUtf8() + "</string>";
        return list + "</array>";
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        bool corrupt;
        bool box0, box1;
    };
    // A file whose top level is no dictionary is corrupt as a whole. Inside a dictionary an odd
    // entry only leaves its own box off: a text under key 0 does not disturb a good entry under
    // key 1. The binary form holds mode 1 without paths, which counts as present. The keys in the
    // odd-key case, one of them too large for 64 bits, match no box.
    const std::vector<Case> cases = {
        {"empty file", "", true, false, false},
        {"not a property list", "\x00\x01garbage\xff", true, false, false},
        {"an array", plistOf("<array><string>0</string></array>"), true, false, false},
        {"a text", plistOf("<string>0</string>"), true, false, false},
        {"binary form", plat::dataFromPropertyList(QVariantMap{{"0", QVariantList{1}}}, plat::PlistFormat::Binary),
         false, true, false},
        {"value not an array", plistOf("<dict><key>0</key><string>" + yes.toUtf8() + "</string>" +
                                       entry("1", 0, {yes}) + "</dict>"),
         false, false, true},
        {"mode a text", plistOf("<dict><key>0</key><array><string>1</string><string>" + yes.toUtf8() +
                                "</string></array></dict>"),
         false, false, false},
        {"empty array", plistOf("<dict><key>0</key><array/></dict>"), false, false, false},
        {"path a number", plistOf("<dict><key>0</key><array><integer>0</integer><integer>5</integer>"
                                  "</array></dict>"),
         false, false, false},
        {"path a dictionary", plistOf("<dict><key>0</key><array><integer>0</integer><dict/></array></dict>"),
         false, false, false},
        {"odd keys name no box", plistOf("<dict>" + entry("zero", 0, {yes}) + entry("-1", 0, {yes}) +
                                         entry("1.0", 0, {yes}) + entry("", 0, {yes}) +
                                         entry("99999999999999999999", 0, {yes}) + "</dict>"),
         false, false, false},
        {"long array", plistOf("<dict>" + longList(20000) + "</dict>"), false, false, true},
        {"huge file", plistOf("<dict>" + longList(200000) + "</dict>"), true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The checksum is taken from these very bytes and so matches; a corrupt result here comes
        // from reading the list, not from a changed file.
        mPlist = c.bytes;
        writeResources();
        start();
        EXPECT_EQ(mController->corruptFileList(), c.corrupt);
        EXPECT_EQ(sheetTitles(), c.corrupt ? QStringList{"This Uninstaller is corrupt. (-74)"} : QStringList{});
        // The boxes exist even when the list is refused; they are just disabled.
        ASSERT_EQ(mController->checkBoxes().size(), 2);
        EXPECT_EQ(mController->checkBoxes()[0]->isEnabled(), c.box0);
        EXPECT_EQ(mController->checkBoxes()[1]->isEnabled(), c.box1);
        mController.reset();
    }
}

TEST_F(Uninstaller, ConfirmedRunPipesEachCheckedScriptInTagOrder)
{
    writeResources();
    start();
    confirm(false);
    // The condition is never true, so this turns the event loop for 50 ms, giving a run wrongly
    // started by Cancel the time to show itself.
    runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(mRunner->inputs().isEmpty());
    EXPECT_EQ(page(), "mInitialView");

    QList<int> quitsAtRun;
    // Notes the quit count at the moment of each script, which shows the order and not just that
    // both happened.
    mRunner->mOnRun = [&](int) { quitsAtRun.append(mController->mQuits); };
    confirm(true);
    ASSERT_TRUE(runUntil([&] { return !mEnded.isEmpty(); }));
    EXPECT_EQ(mEnded, QList<int32_t>{0});
    // With both boxes on, the application's and the driver's scripts run one after the other; the
    // third script is not used for it.
    EXPECT_EQ(mRunner->inputs(), (QList<QByteArray>{mScripts[0], mScripts[1]}));
    // The application is asked to quit before its files go, and only then.
    EXPECT_EQ(quitsAtRun, (QList<int>{1, 1}));
    // With -s the shell reads its commands from standard input, so the checked bytes are piped in
    // and no script path is passed.
    EXPECT_EQ(mRunner->mPrograms, (QStringList{"/bin/sh -s", "/bin/sh -s"}));
    EXPECT_EQ(page(), "mFinishedView");
    EXPECT_TRUE(sheetTitles().isEmpty());
    auto *bar = mController->window()->findChild<QProgressBar *>("mProgressBar");
    // A maximum of 0 puts a QProgressBar into its busy state.
    EXPECT_NE(bar->maximum(), 0) << "the progress indicator still runs";
}

TEST_F(Uninstaller, DriverOnlyRunsTheDriverScript)
{
    writeResources();
    start();
    // The box of a present component starts out checked, so this click clears it and leaves only
    // the driver.
    mController->checkBoxes()[0]->click();
    confirm(true);
    ASSERT_TRUE(runUntil([&] { return !mEnded.isEmpty(); }));
    EXPECT_EQ(mRunner->inputs(), QList<QByteArray>{mScripts[1]});
    // Removing the driver alone gives no reason to quit the application.
    EXPECT_EQ(mController->mQuits, 0);
    EXPECT_EQ(page(), "mFinishedView");
}

TEST_F(Uninstaller, FailedOrCancelledScriptStopsTheRun)
{
    struct Case {
        const char *name;
        int status;
        QString page;
        QStringList sheets;
    };
    // Dismissing the administrator dialog counts as a change of mind and returns to the options
    // without a sheet. Any other non-zero status stays on the progress page and is shown with its
    // number.
    const std::vector<Case> cases = {
        {"administrator dialog dismissed", plat::kPrivilegedDismissed, "mInitialView", {}},
        {"script exits 3", 3, "mProgressView", {"An error occurred: 3"}},
        {"could not start", -1, "mProgressView", {"An error occurred: -1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mEnded.clear();
        // A new runner per case keeps the input count to this case. The 0 after the failing status
        // would let a second script succeed, so a run that wrongly went on would show as two
        // inputs.
        mRunner = std::make_shared<RecordingRunner>();
        mRunner->mStatuses = {c.status, 0};
        plat::PrivilegedRunner::setShared(mRunner);
        writeResources();
        start();
        confirm(true);
        ASSERT_TRUE(runUntil([&] { return !mEnded.isEmpty(); }));
        EXPECT_EQ(mRunner->inputs().size(), 1) << "the second script must not run";
        EXPECT_EQ(page(), c.page);
        EXPECT_EQ(sheetTitles(), c.sheets);
        // An error sheet alone does not request the end of the program.
        EXPECT_EQ(mTerminations, 0);
        mController.reset();
    }
}

TEST_F(Uninstaller, ProgressPageStaysUntilTheScriptEnds)
{
    const QString started = mDir + "/started", marker = mDir + "/marker";
    // The first script reports that it has begun by making one file, then waits for the other, so
    // the test decides when it ends.
    mScripts[0] = ("touch '" + started + "'\nwhile [ ! -e '" + marker + "' ]; do sleep 0.02; done\nexit 0\n").toUtf8();
    mScripts[1] = ("touch '" + mDir + "/second'\n").toUtf8();
    // The recording runner would answer at once; this test needs scripts that really execute,
    // because it follows them by the files they create.
    auto real = std::make_shared<plat::FakePrivilegedRunner>();
    real->mRunForReal = true;
    plat::PrivilegedRunner::setShared(real);
    writeResources();
    start();
    confirm(true);
    ASSERT_TRUE(runUntil([&] { return QFile::exists(started); }));
    // Handles what is already queued, so a page change that came too early would be seen by the
    // checks below.
    plat::test::processPendingEvents();
    EXPECT_EQ(page(), "mProgressView");
    EXPECT_EQ(mController->window()->findChild<QProgressBar *>("mProgressBar")->maximum(), 0);
    EXPECT_FALSE(QFile::exists(mDir + "/second")) << "scripts run one after the other";
    EXPECT_TRUE(mEnded.isEmpty());
    // Releases the first script; only then may the second one start and leave its file.
    writeFile(marker, "");
    ASSERT_TRUE(runUntil([&] { return !mEnded.isEmpty(); }));
    EXPECT_EQ(mEnded, QList<int32_t>{0});
    EXPECT_TRUE(QFile::exists(mDir + "/second"));
    EXPECT_EQ(page(), "mFinishedView");
}

TEST_F(Uninstaller, ScriptSwappedAfterItsCheckNeverRuns)
{
    writeResources();
    start();
    // At the moment the first script runs, both files on disk are replaced.
    mRunner->mOnRun = [this](int call) {
        // The first script's bytes have been read by now, so replacing its file has no effect. The
        // driver's script is read and checked only when its turn comes, and then fails.
        if (call == 1) {
            writeFile(mRes + "/uninstall_app", "rm -rf /\n");
            writeFile(mRes + "/uninstall_kext", "rm -rf /\n");
        }
    };
    confirm(true);
    // The end is also signalled when a later script fails its check in the middle of a run.
    ASSERT_TRUE(runUntil([&] { return !mEnded.isEmpty(); }));
    // The shell got exactly the bytes that were checked; the later script failed its own check.
    EXPECT_EQ(mRunner->inputs(), QList<QByteArray>{mScripts[0]});
    EXPECT_EQ(sheetTitles(), QStringList{"This Uninstaller is corrupt. (-73)"});
}

TEST_F(Uninstaller, ScriptChangedBeforeTheRunShowsTheScriptsSheet)
{
    writeResources();
    start();
    // This script is not one that a run with both boxes would pipe, yet its change stops
    // everything: all three are checked again before the first one starts.
    writeFile(mRes + "/uninstall_both", "echo changed\n");
    confirm(true);
    ASSERT_TRUE(runUntil([&] { return !sheetTitles().isEmpty(); }));
    EXPECT_EQ(sheetTitles(), QStringList{"This Uninstaller is corrupt. (-73)"});
    EXPECT_TRUE(mRunner->inputs().isEmpty());
}

TEST_F(Uninstaller, ErrorSheetReplacesAnAttachedSheet)
{
    writeResources();
    start();
    // Two sheets are requested in a row without the event loop turning in between; the later one
    // has to win.
    mController->displayCorruptScriptsSheet();
    mController->displayGeneralErrorSheet(5);
    // Waits because the exchange of the sheets may need turns of the event loop.
    EXPECT_TRUE(runUntil([&] { return sheetTitles() == QStringList{"An error occurred: 5"}; }));
    EXPECT_EQ(mTerminations, 0) << "the replaced sheet does not end the program";
}

TEST_F(Uninstaller, FileListOnTheDesktopIsCheckedAgainstTheListValue)
{
    writeResources();
    start();
    // There is no such file in the scratch home yet, and a missing file does not validate.
    EXPECT_FALSE(mController->validatePlist());
    writeFile(mHome + "/Desktop/files.plist", mPlist);
    EXPECT_TRUE(mController->validatePlist());
    // The added newline leaves the list's meaning as it was but changes its checksum, and the
    // bytes are what count.
    writeFile(mHome + "/Desktop/files.plist", mPlist + "\n");
    EXPECT_FALSE(mController->validatePlist());
}

TEST_F(Uninstaller, MissingWindowFileIsCorrupt)
{
    writeResources(false);
    // Built by hand instead of through start(), which drops the result of awakeFromNib() that is
    // tested here.
    mController = std::make_unique<TestController>(mRes, mSums);
    EXPECT_FALSE(mController->awakeFromNib());
    EXPECT_TRUE(mController->corruptNib());
}

TEST(BackgroundImageView, DrawsItsImageAtTheOrigin)
{
    // The image covers only the top left quarter of the 20 by 20 view: the pixel at (2, 2) lies
    // inside it, the one at (15, 15) outside.
    QImage red(10, 10, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ZKBackgroundImageView view(QRect(0, 0, 20, 20), red);
    // Makes the widget fill itself with the palette's window colour first, so the uncovered part
    // has a known white.
    view.setAutoFillBackground(true);
    QPalette p = view.palette();
    p.setColor(QPalette::Window, Qt::white);
    view.setPalette(p);
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(2, 2)), QColor(Qt::red));
    EXPECT_EQ(QColor(shot.pixel(15, 15)), QColor(Qt::white));
}

} // namespace
