// The editor document's transport against the private sound server: what it plays is heard on a
// null sink's monitor; the play button, readout and meters follow the engine, also after the
// engine is replaced.
#include "QVAudioFileEditor.h"

#include "OVLAudioFileEditor.h"
#include "OVLFolderLibraryDouble.h"
#include "QVAudioFileEditorWindow.h"
#include "QVLCDReadoutView.h"
#include "QVMeters.h"

#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The rate of the files written here. The monitor's captures have the sink's own rate,
// ListenedSink::kRate, and must be analysed with that one.
constexpr int kRate = 44100;

// One second of each tone in turn.
QString toneSequence(const QString &path, const std::vector<double> &tones)
{
    std::vector<int16_t> samples;
    for (double hz : tones)
        for (int i = 0; i < kRate; ++i) {
            // Half of full scale has an RMS of about 0.354, or -9 dB. The tones are whole numbers
            // of hertz, so each second ends on a full cycle and the next one starts at zero
            // without a jump.
            const auto v = int16_t(std::lround(0.5 * 32767.0 * std::sin(2 * M_PI * hz * i / kRate)));
            samples.push_back(v);
            // The same value goes in twice, once for each channel of the interleaved stereo file.
            samples.push_back(v);
        }
    EXPECT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
    return path;
}

// The loudest level of a tone over the 100 ms windows of a capture.
double loudestDb(const std::vector<float> &x, double hz)
{
    // This floor is also the result for a capture shorter than one window, so an empty capture
    // reads as silence.
    double best = -200;
    const size_t w = size_t(0.1 * devtest::ListenedSink::kRate);
    // Windows overlap by half, so a tone that lasts a second fills several of them completely,
    // wherever it starts in the capture.
    for (size_t a = 0; a + w <= x.size(); a += w / 2)
        best = std::max(best, plat::test::toneLevelDb(x, a, a + w, hz, devtest::ListenedSink::kRate));
    return best;
}

// Must be called before the step that opens the alert, since a modal box blocks its caller and the
// timer fires in the box's own event loop. It polls until a box appears, and the string has to
// live until then.
void acceptNextAlert(QString *text)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            *text = box->text();
            timer->stop();
            timer->deleteLater();
            box->accept();
        }
    });
    timer->start();
}

class DocumentPlaybackServer : public devtest::ListenedSinkSuite<DocumentPlaybackServer> {
public:
    static constexpr const char *kSinkPrefix = "docplay";
    static void SetUpTestSuite()
    {
        // Sends settings that follow the XDG convention to the scratch folder, away from the
        // user's own. It comes before the suite's own setup, so that everything started there
        // already sees it.
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        ListenedSinkSuite::SetUpTestSuite();
    }

protected:
    void SetUp() override
    {
        ListenedSinkSuite::SetUp();
        // A skip in the base class leaves only that function, so this one has to return by itself.
        // TearDown then deletes a null document, which does nothing.
        if (IsSkipped())
            return;
        // The counter gives each test a folder of its own, so files stored beside the sounds of
        // one test do not reach the next.
        mRoot = plat::test::scratchDir() + "/doclib-" + QString::number(++sCounter);
        QDir().mkpath(mRoot);
        mLibrary = OVLFolderLibraryDouble::create(mRoot);
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override
    {
        // The document goes while its library is still the shared one. The QPointer is null if the
        // document has already been destroyed, so it is not deleted twice.
        delete mDoc.data();
        OVLLibrary::setSharedLibrary(nullptr);
    }

    // Meant to be called once in a test: mDoc holds a single document, which TearDown deletes.
    // Loading goes on after readFromFile has returned, so the device is set on the engine once
    // loading is over.
    QVAudioFileEditor *open(const QString &path)
    {
        mDoc = new QVAudioFileEditor;
        EXPECT_TRUE(mDoc->readFromFile(path));
        mDoc->makeWindowControllers();
        mDoc->showWindows();
        EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->isLoading(); }, 60s));
        mDoc->audioFileEditor()->setOutputDevice(QString::fromStdString(sSinkName));
        return mDoc;
    }
    // Plays (as the play button does) until the engine stops by itself; what the monitor heard.
    std::vector<float> playToEnd(bool optionDown = false)
    {
        // The monitor's position is taken before playing, so the start of the sound is inside the
        // capture.
        const int64_t from = sSink->frames();
        mDoc->play(optionDown);
        EXPECT_TRUE(mDoc->isPlaying());
        // Has to be read while the engine plays, as it describes the present playback. The capture
        // is fetched for this length after the end.
        const double seconds = playingSeconds();
        EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->isPlaying(); }, 60s));
        return heard(from, seconds);
    }
    // How long the engine's present playback lasts.
    double playingSeconds() const
    {
        const auto played = mDoc->audioFileEditor()->relativePlaybackRegion();
        // The length is in frames of the file: 132,300 of them are 3 seconds. Without a playback
        // region the result is 0.
        return played ? double(played->length()) / kRate : 0;
    }
    static std::vector<float> heard(int64_t from, double seconds)
    {
        std::vector<float> x = sSink->heardPlayback(from, seconds);
        // An empty capture is reported here because the checks that a tone is absent would pass on
        // it.
        EXPECT_FALSE(x.empty()) << "the monitor heard the playback end";
        return x;
    }
    QVLineMeter *meter(const char *name) const { return mDoc->window()->findChild<QVLineMeter *>(name); }
    bool playButtonShowsPause() const
    {
        // The button's state is read from its "playing" property, so no picture has to be
        // compared.
        return mDoc->window()->findChild<QAbstractButton *>("mPlayButton")->property("playing").toBool();
    }

    static inline int sCounter = 0;
    QString mRoot;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    QPointer<QVAudioFileEditor> mDoc;
};

TEST_F(DocumentPlaybackServer, PlaysEverythingOrTheSelectionAndAltTurnsLivePreviewOffForThatRun)
{
    open(toneSequence(mRoot + "/Tones.original.wav", {440, 880, 1320}));
    auto engine = mDoc->audioFileEditor();

    std::vector<float> heard = playToEnd();
    for (double hz : {440.0, 880.0, 1320.0})
        EXPECT_GT(loudestDb(heard, hz), -30) << hz << " Hz: no selection plays everything";
    EXPECT_TRUE(engine->livePreviewEnabled());

    // The middle second, selected on the view's timeline.
    mDoc->editorView()->setSelectedRegion(OVLAudioRegion::regionAtIndex(kRate + 2205, 2 * kRate - 2205));
    heard = playToEnd(true);
    // Checked after the run has ended: the setting stays off until the next play decides anew.
    EXPECT_FALSE(engine->livePreviewEnabled()) << "Alt: no live preview for this run";
    EXPECT_GT(loudestDb(heard, 880), -30);
    // Played, the others would be near -9 dB; what remains is the 880 Hz tone's leakage.
    EXPECT_LT(loudestDb(heard, 440), -40);
    EXPECT_LT(loudestDb(heard, 1320), -40);

    // A selection of no length plays everything, with live preview again.
    mDoc->editorView()->setSelectedRegion(OVLAudioRegion::regionAtIndex(kRate, kRate - 1));
    heard = playToEnd();
    EXPECT_TRUE(engine->livePreviewEnabled());
    EXPECT_GT(loudestDb(heard, 1320), -30);
}

TEST_F(DocumentPlaybackServer, PauseResumeStopAndTimersRunOnlyWhilePlayingUnpaused)
{
    // Twenty seconds leave room for pausing and resuming before the file ends by itself.
    open(toneSequence(mRoot + "/Long.original.wav", std::vector<double>(20, 440)));
    auto engine = mDoc->audioFileEditor();
    EXPECT_FALSE(mDoc->readoutUpdateTimer());
    EXPECT_FALSE(playButtonShowsPause());

    mDoc->play();
    // The timers follow the engine's state with a delay, so their start and end are waited for and
    // not read right after the call.
    ASSERT_TRUE(plat::test::runUntil([&] { return mDoc->readoutUpdateTimer() != nullptr; }, 10s));
    EXPECT_TRUE(mDoc->levelsUpdateTimer());
    EXPECT_TRUE(playButtonShowsPause());
    EXPECT_TRUE(plat::test::runUntil([&] { return meter("mLeftMeter")->floatValue() > 0.1f; }, 30s)) << "meters move";
    auto *readout = mDoc->window()->findChild<QVLCDReadoutView *>("mReadoutView");
    EXPECT_TRUE(plat::test::runUntil([&] { return readout->currentTime() > 0.5; }, 30s)) << "the readout moves";
    EXPECT_NEAR(readout->duration(), 20.0, 0.05);

    mDoc->play(); // pauses
    ASSERT_TRUE(plat::test::runUntil([&] { return engine->isPaused(); }, 10s));
    EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->readoutUpdateTimer() && !mDoc->levelsUpdateTimer(); }, 10s));
    EXPECT_FALSE(playButtonShowsPause());
    // Pausing must put the meter back to zero; with its timer gone, nothing would lower it later.
    EXPECT_EQ(meter("mLeftMeter")->floatValue(), 0.0f);
    const double pausedAt = readout->currentTime();

    mDoc->play(); // resumes
    EXPECT_TRUE(plat::test::runUntil([&] { return mDoc->readoutUpdateTimer() && mDoc->levelsUpdateTimer(); }, 10s));
    EXPECT_TRUE(playButtonShowsPause());
    // The readout must move on from where it was paused, which shows that its new timer really
    // updates it.
    EXPECT_TRUE(plat::test::runUntil([&] { return readout->currentTime() > pausedAt + 0.4; }, 30s));

    mDoc->stop();
    EXPECT_TRUE(plat::test::runUntil([&] { return !engine->isPlaying(); }, 10s));
    EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->readoutUpdateTimer() && !mDoc->levelsUpdateTimer(); }, 10s));
    EXPECT_FALSE(playButtonShowsPause());
}

TEST_F(DocumentPlaybackServer, ASecondFileTakesOverTheWindowAndTheFirstEngineGoes)
{
    open(toneSequence(mRoot + "/First.original.wav", {440, 440}));
    // A weak pointer watches the engine without keeping it alive; a shared one would make the
    // later check for its end fail.
    std::weak_ptr<QVFileEditor> first = mDoc->audioFileEditor();
    mDoc->play();
    ASSERT_TRUE(plat::test::runUntil([&] { return mDoc->readoutUpdateTimer() != nullptr; }, 10s));

    // Something that is not audio: the engine stays, an alert says so.
    const QString text = mRoot + "/Notes.original.txt";
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not audio");
    f.close();
    QString alert;
    acceptNextAlert(&alert);
    EXPECT_FALSE(mDoc->openMovie(text));
    EXPECT_EQ(alert, "Unable to open track");
    // A failed open must leave the present engine in place, not just the window.
    EXPECT_EQ(mDoc->audioFileEditor(), first.lock());

    // Length and tone both differ from the first file, 3 seconds instead of 2 and 1320 Hz instead
    // of 440, so neither the readout nor the sound can pass with leftovers.
    const QString second = toneSequence(mRoot + "/Second.original.wav", {1320, 1320, 1320});
    ASSERT_TRUE(mDoc->openMovie(second));
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->isLoading(); }, 60s));
    // This holds only if the document, the view and everything else have let go of the first
    // engine.
    EXPECT_TRUE(first.expired()) << "the first engine is gone";
    EXPECT_FALSE(mDoc->readoutUpdateTimer()) << "playback of the first file ended with it";
    EXPECT_FALSE(playButtonShowsPause());
    EXPECT_EQ(mDoc->displayName(), "Second");
    EXPECT_EQ(mDoc->editorView()->audioEditor(), mDoc->audioFileEditor());
    auto *readout = mDoc->window()->findChild<QVLCDReadoutView *>("mReadoutView");
    EXPECT_NEAR(readout->duration(), 3.0, 0.05);

    // The output device was set on the first engine, so the new one has to be pointed at the
    // private sink again.
    mDoc->audioFileEditor()->setOutputDevice(QString::fromStdString(sSinkName));
    const int64_t from = sSink->frames();
    // The steps of playToEnd are written out because the window has to be checked while the sound
    // is running.
    mDoc->play();
    const double seconds = playingSeconds();
    EXPECT_TRUE(plat::test::runUntil([&] { return mDoc->readoutUpdateTimer() && playButtonShowsPause(); }, 10s))
        << "the window follows the new engine";
    EXPECT_TRUE(plat::test::runUntil([&] { return meter("mRightMeter")->floatValue() > 0.1f; }, 30s));
    EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->isPlaying(); }, 60s));
    EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->readoutUpdateTimer(); }, 10s));
    EXPECT_GT(loudestDb(heard(from, seconds), 1320), -30);
    EXPECT_TRUE(QFileInfo::exists(mRoot + "/Second.meta.plist")) << "the second file's state is stored";
}

} // namespace
