// Gestures on the editor view while its engine plays, previews and scrubs into a null sink
// heard from its monitor.
#include "InteractionFixture.h"

#include "ServerTestUtil.h"

#include <unistd.h>

using namespace interaction;
using namespace std::chrono_literals;

namespace {

class InteractionServer : public devtest::ListenedSinkSuite<InteractionServer, Interaction> {
public:
    static constexpr const char *kSinkPrefix = "viewplay";

protected:
    void SetUp() override
    {
        ListenedSinkSuite::SetUp();
        if (IsSkipped())
            return;
        model->setOutputDevice(QString::fromStdString(sSinkName));
    }
    void playFrom(int64_t frame)
    {
        model->setPlaybackLocation(frame);
        ASSERT_EQ(model->playRegion(nullptr), 0);
        ASSERT_TRUE(model->isPlaying());
    }
    // The tone heard since frame `from` of the reader.
    bool heardSince(int64_t from)
    {
        return plat::test::runUntil([&] {
            const auto x = sSink->samples(from);
            return x.size() > 4800 && plat::test::toneLevelDb(x, 0, x.size(), 440, devtest::ListenedSink::kRate) > -40;
        }, 30s);
    }
};


TEST_F(InteractionServer, PlayingUnpausedDeletesNothingAndPressesStayClicks)
{
    const auto quiet = model->silenceRegion(*OVLAudioRegion::regionAtIndex(1000000, 1100000));
    const auto before = extents();
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(200000, 300000));
    playFrom(0);
    key(Qt::Key_Backspace);
    EXPECT_EQ(extents(), before) << "nothing while playing";

    // A drag on the waveform selects nothing, and a handle does not move.
    view.setSelectedRegion(nullptr);
    dragFromTo(at(xOf(500000)), at(xOf(700000)));
    EXPECT_FALSE(view.isSelected());
    const double edge = view.edgeHandleRects(*quiet).leftLine.center().x();
    dragFromTo(at(edge), at(edge - 40));
    EXPECT_EQ(model->skippedRegions()[1]->index(), 1000000) << "handles rest during ordinary playback";

    // An unmoved press moves playback there, and playback goes on.
    const QPointF click = at(xOf(1300000));
    press(click);
    release(click);
    EXPECT_TRUE(model->isPlaying());
    const int64_t target = view.absoluteIndexWithRelativeIndex(view.relativeLocationFromX(click.x(), 0), true);
    // The player reports the new place once the switch has gone through.
    EXPECT_TRUE(plat::test::runUntil([&] { return model->playbackLocation() >= target; }, 30s)) << model->playbackLocation();
    EXPECT_LT(model->playbackLocation(), target + 10 * kRate);

    model->pausePlayback();
    ASSERT_TRUE(model->isPaused());
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(200000, 300000));
    key(Qt::Key_Backspace);
    EXPECT_EQ(extents().size(), before.size() + 1) << "paused, it deletes";
}

TEST_F(InteractionServer, FadeToggleClickPreviewsTheFadeUntilPlaybackEnds)
{
    const auto quiet = model->silenceRegion(*OVLAudioRegion::regionAtIndex(400000, 500000));
    quiet->setFadeLength(22050);
    const QRectF toggle = view.fadeToggleRectAtLocation(view.relativeIndexWithAbsoluteIndex(quiet->index()) - quiet->fadeLength() / 2);
    const int64_t from = sSink->frames();
    press(toggle.center());
    release(toggle.center());
    EXPECT_EQ(quiet->fadeType(), OVLAudioRegion::kFadeNone);
    EXPECT_TRUE(view.playingFadeRegion());
    EXPECT_TRUE(heardSince(from)) << "the preview is heard";
    ASSERT_TRUE(plat::test::runUntil([&] { return !model->isPlaying(); }, 60s));
    ASSERT_TRUE(plat::test::runUntil([&] { return !view.playingFadeRegion(); }, 30s)) << "the preview's end clears it";

    // Ordinary playback is no preview: a press in the waveform leaves it playing.
    playFrom(0);
    press(at(xOf(800000)));
    release(at(xOf(800000)));
    EXPECT_TRUE(model->isPlaying());
}

TEST_F(InteractionServer, DraggingTheNeedleScrubs)
{
    defaults().setValue("ScrubDuration", 0.2);
    defaults().setValue("MinimumScrubDuration", 0.05);
    model->setScrubs(true);
    // A first gesture takes the scrub settings.
    press(at(xOf(100000)));
    release(at(xOf(100000)));
    ASSERT_GT(model->scrubDurationFrames(), 0u);

    const auto quiet = model->silenceRegion(*OVLAudioRegion::regionAtIndex(600000, 700000));
    model->setPlaybackLocation(100000);
    const QRectF needle = view.playbackIndicatorRect();
    ASSERT_FALSE(needle.isNull());
    const int64_t from = sSink->frames();
    press(needle.center());
    const double x0 = needle.center().x();
    double x = x0, step = 2;
    // Moves to and fro over 300 points of tone until the snippets are heard.
    EXPECT_TRUE(plat::test::runUntil([&] {
        if (x + step > x0 + 300 || x + step < x0)
            step = -step;
        x += step;
        drag(QPointF(x, needle.center().y()));
        const auto s = sSink->samples(from);
        return s.size() > 4800 && plat::test::toneLevelDb(s, 0, s.size(), 440, devtest::ListenedSink::kRate) > -40;
    }, 30s));
    drag(QPointF(view.viewLocationFromRelativeLocation(650000) + 1, needle.center().y()));
    release(QPointF(view.viewLocationFromRelativeLocation(650000) + 1, needle.center().y()));
    EXPECT_FALSE(model->isScrubing());
    EXPECT_FALSE(quiet->containsLocation(model->playbackLocation())) << model->playbackLocation();
}

} // namespace
