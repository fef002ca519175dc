// The recorder window end to end against the private sound server: a played tone recorded,
// split, stopped and filed in the folder library through the save-as sheet; the same name
// replaces the track; Cancel trashes the files. Files are checked with ffprobe and ffmpeg.
#include "RecorderWindowFixture.h"

#include "OVLFormatters.h"
#include "QVLabeledProgressView.h"
#include "QVTimeView.h"
#include "QVLibrarySaveAsPanel.h"
#include "QVSessionsController.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>

namespace {

using namespace std::chrono_literals;
// Handed to every runUntil call in this file. It bounds a wait and does not set the length of a
// take, which is measured on the recorder's own duration.
constexpr auto kWait = 120000ms;

using plat::test::toneFile;
using plat::test::probeDuration;

// Decodes the file with ffmpeg to mono 32-bit floats at 48000 Hz and measures the middle half, so
// the edges left by start, split and stop do not count. A failed decode gives -200, which fails a
// check such as "above -30" instead of passing unnoticed.
double toneLevel(const QString &path, double hz)
{
    QByteArray out;
    if (!plat::test::runTool("ffmpeg", {"-v", "error", "-i", path, "-ac", "1", "-ar", "48000", "-f", "f32le", "-"}, &out))
        return -200;
    // Whole samples only: 384000 bytes give 96000 floats, and a trailing partial sample is dropped
    // by the integer division.
    std::vector<float> x(size_t(out.size()) / sizeof(float));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!x.empty())
        memcpy(x.data(), out.constData(), x.size() * sizeof(float));
    // With 96000 samples the bounds are 24000 and 72000.
    return plat::test::toneLevelDb(x, x.size() / 4, x.size() * 3 / 4, hz, 48000);
}

// Gives bare file names, so a test can compare them without knowing which subfolder the library
// filed them in.
QStringList originals(const QString &folder)
{
    QStringList out;
    for (QDirIterator it(folder, {"*.original.*"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        out << QFileInfo(it.next()).fileName();
    // QDirIterator promises no order. Sorted, "Interview.original.mp3" comes before
    // "Interview_split 1.original.mp3", because '.' is lower than '_'.
    out.sort();
    return out;
}

// Adds the two steps that the tests repeat: a whole take, and the wait for the save-as sheet. The
// ASSERT macros in record() return from record() only, so a failure there is reported but the
// calling test runs on.
class RecorderRecording : public RecorderWindowTest {
protected:
    // Starts, records until the recorder has captured `seconds`, optionally splits half way, and
    // stops; answers once the recording has finished.
    void record(TestController &c, double seconds, bool split)
    {
        // start() acts on the modifiers: Shift splits a running take and Alt opens the timed
        // panel. One left over from an earlier step would change what this call does.
        c.modifiers = Qt::NoModifier;
        c.start();
        ASSERT_TRUE(c.alerts.isEmpty()) << c.alerts.join(", ").toStdString();
        ASSERT_TRUE(plat::test::runUntil([&] { return c.isRecording() && c.statusUpdatesRunning(); }, kWait));
        if (split) {
            // Counts captured seconds, not clock time: with 2.0 asked, the split comes once 1.0
            // has been captured, however slowly the capture got going.
            ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->duration() >= seconds / 2; }, kWait));
            c.modifiers = Qt::ShiftModifier;
            c.start();
            c.modifiers = Qt::NoModifier;
            EXPECT_TRUE(c.isRecording()) << "Shift + Start splits, it does not stop";
            // The split has happened once the second file is listed; going on earlier could stop
            // the take with one part.
            ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->recordedFiles().size() == 2; }, kWait));
        }
        ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->duration() >= seconds; }, kWait));
        c.stop();
        EXPECT_FALSE(c.progressView()->isHidden()) << "the Saving: bar replaces the ticker at Stop";
        // Recording being off does not mean the files are done. The finish must be over and the
        // incomplete count back at zero before a caller looks at the library or the sheet.
        ASSERT_TRUE(plat::test::runUntil([&] { return !c.isRecording() && !c.isFinishing() && c.incompleteRecordingCount() == 0; },
                                         kWait));
        EXPECT_TRUE(c.progressView()->isHidden());
        EXPECT_FLOAT_EQ(c.progressView()->floatValue(), 1.0f);
    }

    // Returns null when no sheet shows up in time, so callers must assert the result. The wait's
    // own answer is ignored because the state is read again below; a panel that exists but is
    // hidden counts as none.
    QVLibrarySaveAsPanel *sheet(TestController &c)
    {
        plat::test::runUntil([&] { return c.librarySaveAsPanel() && c.librarySaveAsPanel()->isVisible(); }, kWait);
        return c.librarySaveAsPanel() && c.librarySaveAsPanel()->isVisible() ? c.librarySaveAsPanel() : nullptr;
    }
};

// Three takes run through one controller: a split one filed under a new name, one that replaces
// it, and one that is cancelled. The library, the Trash and the quitAgain count carry over from
// take to take, so the order of the steps matters.
TEST_F(RecorderRecording, ARecordingIsMadeSplitStoppedAndFiledUnderTheNameAsked)
{
    // The 1000 here is the frequency toneLevel() later looks for in the filed recording. The
    // player lives to the end of the test because all three takes record it.
    devtest::Player player(toneFile(1000, 120, 12000), "test", "recwin1k");
    ASSERT_TRUE(plat::test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    auto s = session({application(player.pid)});
    s->setSpecifyFileName(true);
    TestController c(nullptr, s);
    c.showWindow();
    int quitAgain = 0;
    auto &center = plat::NotificationCenter::defaultCenter();
    // Declared after the counter it refers to, so the guard is destroyed first.
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationTryToQuitAgain, nullptr,
                                                         [&](const plat::Notification &) { ++quitAgain; }));

    // First recording, split once, saved as "Interview"; the record button starts it.
    auto *recordButton = c.window()->findChild<QAbstractButton *>("mRecordButton");
    ASSERT_TRUE(recordButton);
    // Goes through the widget and not c.start(), so the button's connection is tested too.
    QTest::mouseClick(recordButton, Qt::LeftButton, {}, recordButton->rect().center());
    ASSERT_TRUE(plat::test::runUntil([&] { return c.isRecording() && c.statusUpdatesRunning(); }, kWait));
    EXPECT_EQ(c.recordButtonImageName(), "button_recording");
    EXPECT_EQ(appDefaults().arrayValue("UserSelectedSources"), s->sources()) << "written as the recording begins";
    EXPECT_EQ(c.incompleteRecordingCount(), 1);
    EXPECT_TRUE(c.levelUpdatesRunning());
    // The on-air icon lights at the first tick and alternates.
    EXPECT_TRUE(plat::test::runUntil([&] { return c.applicationIconName() == "QVS-OnAir-On"; }, kWait));
    EXPECT_TRUE(plat::test::runUntil([&] { return c.applicationIconName() == "QVS-OnAir-Off"; }, kWait));
    auto *size = c.window()->findChild<QLabel *>("mSizeField");
    auto *time = c.window()->findChild<QLabel *>("mDurationField");
    // The split below follows this wait, so the first part holds about 1.5 seconds or more, which
    // the later check for more than 1.0 relies on.
    ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->duration() >= 1.5; }, kWait));
    // Refreshes the readouts now, so the texts read next do not depend on when the periodic update
    // last ran.
    c.updateStatus();
    const QString sizeEarly = size->text();
    EXPECT_NE(time->text(), "00:00:00");
    screenshot(c.window(), "recorder-recording");
    c.modifiers = Qt::ShiftModifier;
    // The modifiers are set by hand, so the controller has to be told before the button shows the
    // split image.
    c.modifiersChanged({});
    EXPECT_EQ(c.recordButtonImageName(), "button_split");
    c.start();
    c.modifiers = Qt::NoModifier;
    ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->recordedFiles().size() == 2; }, kWait));
    ASSERT_TRUE(plat::test::runUntil([&] { return c.sessionRecorder()->duration() >= 3.5; }, kWait));
    c.updateStatus();
    EXPECT_NE(size->text(), sizeEarly) << "the size readout moves";
    // Kept only to compare identity after filing: the recorder is to be reset, not replaced by a
    // new one.
    const OVLAudioRecorder *recorder = c.sessionRecorder().get();
    QTest::mouseClick(recordButton, Qt::LeftButton, {}, recordButton->rect().center());
    EXPECT_TRUE(c.isFinishing() || !c.isRecording()) << "a click while recording stops";
    EXPECT_FALSE(c.progressView()->isHidden());
    // With nothing to finish the bar is full at once; otherwise it starts from empty.
    EXPECT_EQ(c.progressView()->floatValue(), c.finishAmount() == 0 ? 1.0f : 0.0f);
    QVLibrarySaveAsPanel *panel = sheet(c);
    ASSERT_TRUE(panel) << "the session asks for a name";
    EXPECT_EQ(c.recordButtonImageName(), "button_record");
    EXPECT_EQ(time->text(), "00:00:00");
    EXPECT_EQ(c.incompleteRecordingCount(), 0);
    EXPECT_EQ(c.applicationIconName(), "QVP-icon");
    EXPECT_EQ(quitAgain, 1);
    screenshot(panel, "save-as-sheet");
    // The typed extension is not doubled: the track is filed as "Interview.original.mp3".
    panel->findChild<QLineEdit *>("name")->setText("Interview.mp3");
    panel->findChild<QPushButton *>("save")->click();
    EXPECT_EQ(c.sessionRecorder().get(), recorder);
    EXPECT_TRUE(c.sessionRecorder()->recordedFiles().isEmpty()) << "the recorder is reset after filing";
    QStringList files = originals(mLibraryPath);
    ASSERT_EQ(files, (QStringList{"Interview.original.mp3", "Interview_split 1.original.mp3"}));
    const QString first = QDir(mLibraryPath).filePath(files[0]);
    QDirIterator found(mLibraryPath, {files[0]}, QDir::Files, QDirIterator::Subdirectories);
    // The library files into subfolders, so the path comes from the search; the path in the root
    // is only a fallback.
    const QString firstPath = found.hasNext() ? found.next() : first;
    EXPECT_GT(probeDuration(firstPath), 1.0);
    EXPECT_GT(toneLevel(firstPath, 1000), -30);
    const QString metaPath = QFileInfo(firstPath).dir().filePath("Interview.meta.plist");
    EXPECT_TRUE(QFileInfo::exists(metaPath));

    // The same name again replaces the track; the old file goes to the Trash.
    const auto oldId = QFileInfo(firstPath).lastModified();
    record(c, 2.0, false);
    panel = sheet(c);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->name(), "") << "the sheet starts empty";
    panel->findChild<QLineEdit *>("name")->setText("Interview");
    // The panel asks before the name takes the old track's place.
    QString asked;
    // The click on Save does not return until the modal alert is answered, so the answer must come
    // from a timer that runs inside the alert's own event loop. It has to be started before the
    // click.
    QTimer replace;
    replace.setInterval(5);
    QObject::connect(&replace, &QTimer::timeout, [&] {
        // The cast gives null while no message box is up, and the object name keeps the timer from
        // answering a different one.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && box->objectName() == "QVTrackReplaceAlert") {
            asked = box->text();
            // Stopped before the click, so that no further tick presses the button again.
            replace.stop();
            box->findChild<QAbstractButton *>("replace")->click();
        }
    });
    replace.start();
    panel->findChild<QPushButton *>("save")->click();
    EXPECT_EQ(asked, "\"Interview\" already exists. Do you want to replace it?");
    files = originals(mLibraryPath);
    // Still two names: the new take has the first part's place, and the second part of the old
    // take stays.
    EXPECT_EQ(files, (QStringList{"Interview.original.mp3", "Interview_split 1.original.mp3"}));
    EXPECT_NE(QFileInfo(firstPath).lastModified(), oldId);
    EXPECT_LT(probeDuration(firstPath), 10.0);

    // Cancel trashes the new files.
    record(c, 1.5, false);
    panel = sheet(c);
    ASSERT_TRUE(panel);
    panel->findChild<QPushButton *>("cancel")->click();
    EXPECT_EQ(originals(mLibraryPath), files);
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files";
    EXPECT_GE(QDir(trash).entryList(QDir::Files).size(), 2) << "the replaced track and the cancelled recording";
    // One notification for each take, the cancelled one included.
    EXPECT_EQ(quitAgain, 3);
}

// Alt with start() brings up the timed panel, which the callback fills in place of a user. The
// take then starts and ends from the recorder's timers, with no further call to start() or stop().
TEST_F(RecorderRecording, ATimedRecordingFromTheWindowStartsAndStopsByItselfUnderItsCustomName)
{
    devtest::Player player(toneFile(1000, 120, 12000), "test", "recwintimed");
    ASSERT_TRUE(plat::test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    auto s = session({application(player.pid)});
    s->setSpecifyFileName(true);
    TestController c(nullptr, s);
    QStringList running;
    QObject::connect(&c, &QVController::stateChanged, [&](const QString &key) {
        if (key == "running")
            running << (c.isRunning() ? "yes" : "no");
    });
    c.timedPanel = [](QVTimedRecordingController &panel) {
        // Start at once; the panel counts whole minutes, so the test shortens the end below.
        panel.changeStartType(0);
        panel.startTimeView()->setDuration(0);
        panel.changeEndType(0);
        panel.endTimeView()->setDuration(60);
        panel.setUseCustomName(true);
        panel.setCustomName("Evening");
        panel.updateStartDate();
        return 1;
    };
    c.modifiers = Qt::AltModifier;
    c.start();
    c.modifiers = Qt::NoModifier;
    // Armed but not yet recording: the take begins from the timer, once events are processed in
    // the wait below.
    ASSERT_TRUE(c.sessionRecorder()->isStartTimerArmed());
    EXPECT_FALSE(c.isRecording());
    // Brings the end from a minute down to three seconds from now. The bounds of 1.5 and 8.0
    // seconds on the finished file are set around this.
    c.sessionRecorder()->setEndDate(QDateTime::currentDateTime().addSecs(3));
    // The start must be seen first: "not recording, none incomplete" is also true before the take
    // begins, so the next wait alone would pass at once.
    ASSERT_TRUE(plat::test::runUntil([&] { return c.isRecording() && c.incompleteRecordingCount() == 1; }, kWait));
    ASSERT_TRUE(plat::test::runUntil([&] { return !c.isRecording() && c.incompleteRecordingCount() == 0; }, kWait));
    EXPECT_EQ(c.librarySaveAsPanel(), nullptr) << "a custom name asks for none";
    EXPECT_TRUE(running.contains("yes"));
    const QStringList files = originals(mLibraryPath);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith("Evening")) << files[0].toStdString();
    QDirIterator found(mLibraryPath, {files[0]}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(found.hasNext());
    const double seconds = probeDuration(found.next());
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 8.0);
}

} // namespace
