// The editor view over a file editor playing into a null sink: the real-time display, undo
// during playback and zooming about the needle.
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"
#include "UndoManager.h"

#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 44100;

class ViewPlaybackServer : public devtest::ListenedSinkSuite<ViewPlaybackServer> {
public:
    static constexpr const char *kSinkPrefix = "viewplay";
    static void SetUpTestSuite()
    {
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        ListenedSinkSuite::SetUpTestSuite();
    }

protected:
    void SetUp() override
    {
        ListenedSinkSuite::SetUp();
        if (IsSkipped())
            return;
        // 30 s with the left channel at 0.25 and the right at -0.5 throughout.
        std::vector<int16_t> samples;
        for (int i = 0; i < 30 * kRate; ++i) {
            samples.push_back(8192);
            samples.push_back(-16384);
        }
        const QString path = plat::test::scratchDir() + "/levels.wav";
        ASSERT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
        model = OVLAudioFileEditor::initWithPath(path);
        ASSERT_TRUE(model);
        ASSERT_TRUE(plat::test::runUntil([&] { return !model->isLoading(); }, 60s));
        model->setOutputDevice(QString::fromStdString(sSinkName));
        model->setUndoManager(undo);
        view.resize(561, 149);
        view.setAudioEditor(model);
    }
    void TearDown() override
    {
        if (model && model->isPlaying())
            model->stopPlayback();
    }

    std::shared_ptr<plat::UndoManager> undo = std::make_shared<plat::UndoManager>();
    std::shared_ptr<OVLAudioFileEditor> model;
    OVLAudioEditorView view;
};


TEST_F(ViewPlaybackServer, AtTheHighestZoomPlaybackShowsTheLastRenderedBlock)
{
    view.setZoomLevel(1);
    ASSERT_EQ(model->playRegion(nullptr), 0);
    // Playback settles to full level over its first blocks (a block still settling was seen at
    // -0.501 in places); then whole blocks show, per frame, the channel of larger magnitude,
    // signed: the right one at -0.5, never the left's 0.25.
    const auto settled = [&] {
        const float *shown = view.displaySamples(0);
        if (!view.isRealTimeDisplay() || view.numSamples() == 0 || !shown)
            return false;
        for (uint32_t i = 0; i < view.numSamples(); ++i)
            if (shown[i] != -0.5f)
                return false;
        return true;
    };
    EXPECT_TRUE(plat::test::runUntil(settled, 60s)) << "no whole block at the right channel's level";
    model->stopPlayback();
    ASSERT_TRUE(plat::test::runUntil([&] { return !view.isRealTimeDisplay(); }, 30s));
}

TEST_F(ViewPlaybackServer, UndoLeavesPlaybackRunningAndRedoStopsIt)
{
    ASSERT_EQ(model->playRegion(nullptr), 0);
    ASSERT_TRUE(model->isPlaying());
    undo->beginUndoGrouping();
    view.setNormalizedMaxWithDict({{"track", 0}, {"normalizedMax", 0.5}});
    undo->endUndoGrouping();
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_TRUE(model->isPlaying()) << "undo leaves playback running";
    undo->redo();
    EXPECT_FALSE(model->isPlaying()) << "redo stops it first";
    EXPECT_FLOAT_EQ(model->normalizedMaxForTrack(0), 0.5f);
}

TEST_F(ViewPlaybackServer, ZoomingDuringPlaybackKeepsTheNeedlesX)
{
    view.setZoomLevel(0.5f);
    ASSERT_EQ(model->playRegion(nullptr), 0);
    ASSERT_TRUE(plat::test::runUntil([&] { return model->playbackLocation() > kRate / 2; }, 60s));
    view.setZoomLevel(0.8f);
    // The playback location when zooming became the point of interest and kept its place.
    const int64_t p = view.pointOfInterest();
    EXPECT_GT(p, kRate / 2);
    const QRectF w = view.waveformRect();
    const double expected = w.x() + view.pointOfInterestOffset() * w.width();
    EXPECT_NEAR(view.viewLocationFromRelativeLocation(p), expected, 1.0);
    EXPECT_GT(view.pointOfInterestOffset(), 0.0);
}

} // namespace
