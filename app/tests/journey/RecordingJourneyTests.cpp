// Recording through the program's recorder window as a user records: an application that is
// already playing, chosen in the drawer's pop-up beside a device, is in the original from the
// press of Record, as the device is.
#include "QVApplication.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionRecorder.h"
#include "QVUtils.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Defaults.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;
constexpr auto kWait = 120000ms;
constexpr double kRate = 48000;

// One audio track of a file, mono float at 48 kHz.
std::vector<float> decodeTrack(const QString &path, int track)
{
    QByteArray out;
    std::vector<float> x;
    if (!plat::test::runTool("ffmpeg", {"-v", "error", "-i", path, "-map", QStringLiteral("0:a:%1").arg(track), "-ac", "1",
                                        "-ar", "48000", "-f", "f32le", "-"},
                             &out))
        return x;
    x.resize(size_t(out.size()) / sizeof(float));
    if (!x.empty())
        memcpy(x.data(), out.constData(), x.size() * sizeof(float));
    return x;
}

// Seconds from the start to the first frame above -40 dBFS; -1 when there is none.
double firstSound(const std::vector<float> &x)
{
    const auto first = std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) >= 0.01f; });
    return first == x.end() ? -1 : double(first - x.begin()) / kRate;
}

// The row of the pop-up whose item stands for `represented` (what choosing it records).
int rowFor(QComboBox *popUp, const std::function<bool(const QVariant &)> &represented)
{
    for (int row = 0; row < popUp->count(); ++row)
        if (represented(popUp->itemData(row, kQVPopUpRepresentedObjectRole)))
            return row;
    return -1;
}

// Chooses the row as a click on it in the opened list would.
void choose(QComboBox *popUp, int row)
{
    popUp->setCurrentIndex(row);
    emit popUp->activated(row);
}

} // namespace

TEST(RecordingJourney, AnApplicationAlreadyPlayingIsRecordedFromThePressOfRecord)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("showWelcomeSplash", false);

    // A tone player that the desktop knows by its entry, under a name of this test's own: another
    // copy of the test may play meanwhile.
    const QString dir = plat::test::scratchDir();
    const QString playerName = QStringLiteral("quavix-journey-player-%1").arg(getpid());
    const QString paplay = QStandardPaths::findExecutable("paplay");
    ASSERT_FALSE(paplay.isEmpty());
    ASSERT_TRUE(QFile::link(paplay, dir + "/" + playerName));
    const QString entryId = QStringLiteral("org.example.JourneyPlayer%1").arg(getpid());
    ASSERT_TRUE(plat::test::writeFile(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                          "/applications/" + entryId + ".desktop",
                                      "[Desktop Entry]\nType=Application\nName=Journey Player\nExec=" +
                                          playerName.toUtf8() + " %U\n"));
    // The device: a sink of its own with its own tone, listened to as a desktop's sound card is.
    devtest::ListenedSink sink("journeydev" + std::to_string(getpid()));
    devtest::Player devicePlayer(plat::test::toneFile(1000, 120, 12000), sink.name, "journeydevice");
    devtest::Player player(plat::test::toneFile(440, 120, 12000), "test", "journeyplayer", {},
                           (dir + "/" + playerName).toStdString());
    ASSERT_TRUE(runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    ASSERT_TRUE(sink.waitForTone(1000));

    QVProgram::Options options;
    options.libraryPath = dir + "/Recording Journey.qvpl";
    auto program = std::make_unique<QVProgram>(*app, options);
    program->finishLaunching({});
    QVRecorderWindow *recorder = program->mainController().recorderWindow();
    ASSERT_TRUE(recorder);
    QWidget *window = recorder->windowWidget();
    ASSERT_TRUE(window && runUntil([&] { return window->isVisible(); }, kWait));

    // The drawer's pop-ups: the device first, then the application.
    if (auto *handle = window->findChild<QWidget *>("mDrawerHandle"))
        QTest::mouseClick(handle, Qt::LeftButton, {}, handle->rect().center());
    auto *one = window->findChild<QComboBox *>("mSourcePopUp_One");
    auto *two = window->findChild<QComboBox *>("mSourcePopUp_Two");
    ASSERT_TRUE(one && two);
    const QString monitor = QString::fromStdString(sink.name) + ".monitor";
    int row = -1;
    ASSERT_TRUE(runUntil([&] {
        // Opening the pop-up reads the devices afresh.
        QTest::mousePress(one, Qt::LeftButton, {}, one->rect().center());
        one->hidePopup();
        row = rowFor(one, [&](const QVariant &v) { return v.toMap().value("AudioDeviceUID") == monitor; });
        return row >= 0;
    }, kWait)) << "the sink's monitor is not offered";
    choose(one, row);
    ASSERT_TRUE(runUntil([&] {
        QTest::mousePress(two, Qt::LeftButton, {}, two->rect().center());
        two->hidePopup();
        row = rowFor(two, [&](const QVariant &v) { return v.toString() == entryId; });
        return row >= 0;
    }, kWait)) << "the playing application is not offered";
    choose(two, row);
    const QVariantList sources = recorder->sessionRecorder()->session()->sources();
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0].toMap().value("AudioDeviceUID"), monitor);
    EXPECT_EQ(sources[1].toMap().value("BundleID"), entryId);

    auto *record = window->findChild<QAbstractButton *>("mRecordButton");
    ASSERT_TRUE(record);
    QTest::mouseClick(record, Qt::LeftButton, {}, record->rect().center());
    ASSERT_TRUE(runUntil([&] { return recorder->isRecording(); }, kWait));
    ASSERT_TRUE(runUntil([&] { return recorder->sessionRecorder()->duration() >= 3.0; }, kWait));
    QTest::mouseClick(record, Qt::LeftButton, {}, record->rect().center());
    ASSERT_TRUE(runUntil([&] { return !recorder->isRecordingOrPending() && recorder->incompleteRecordingCount() == 0; },
                         kWait));
    QString original;
    ASSERT_TRUE(runUntil([&] {
        QDirIterator it(options.libraryPath, {"*.original.*"}, QDir::Files, QDirIterator::Subdirectories);
        original = it.hasNext() ? it.next() : QString();
        return !original.isEmpty();
    }, kWait));

    // Each source's track has sound from its start. Measured: 0.000-0.011 s for both, alone and
    // beside other builds with stress-ng on every core (load 19-25).
    constexpr double kFirstSound = 0.1;
    const struct {
        const char *what;
        double hz, otherHz;
    } tracks[] = {{"the device's track", 1000, 440}, {"the application's track", 440, 1000}};
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(tracks[t].what);
        const std::vector<float> x = decodeTrack(original, t);
        ASSERT_GT(x.size(), size_t(2 * kRate)) << original.toStdString();
        const double first = firstSound(x);
        std::printf("%s: first sound at %.3f s\n", tracks[t].what, first);
        EXPECT_GE(first, 0) << "no sound at all";
        EXPECT_LE(first, kFirstSound) << "the track is silent at its start";
        EXPECT_GT(plat::test::toneLevelDb(x, size_t(kRate), x.size(), tracks[t].hz, kRate), -20);
        EXPECT_LT(plat::test::toneLevelDb(x, size_t(kRate), x.size(), tracks[t].otherHz, kRate), -50);
    }

    for (QWidget *w : QApplication::topLevelWidgets())
        w->hide();
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
}
