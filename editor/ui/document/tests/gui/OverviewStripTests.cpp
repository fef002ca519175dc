// The document's overview strip: regions, markers and the playback needle at their places on the
// waveform rectangle, redisplays only when the needle's rectangle moves, and track colours from
// the user's editor colours.
#include "QVAudioEditorOverView.h"

#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "QVEditorSettings.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each test starts from a strip 420 by 44 points with one zero-filled track and no duration.
// Pictures are compared within one test, so what differs between two of them comes from the calls
// made in between.
class OverviewStrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The colours go in before the strip exists, and TearDown destroys the strip before taking
        // them away, so the strip does not outlive the source it observes.
        QVEditorSettingsSource::setShared(&mColours);
        mStrip = std::make_unique<QVAudioEditorOverView>();
        mStrip->resize(420, 44);
        mStrip->setFloatValue(0.0f, 1.0f); // the knob over everything: nothing dimmed
        mStrip->setSamples({QByteArray(4096 * 4, '\0')});
    }
    void TearDown() override
    {
        mStrip.reset();
        QVEditorSettingsSource::setShared(nullptr);
    }
    // The pixel at a bottom-left point of the strip.
    QColor pixel(const QImage &image, double x, double yBL) const
    {
        // Image rows count from the top, so the row is flipped: at height 44, a bottom-left y of 0
        // reads row 43 and 22 reads row 21. Fractions are cut off, and one image pixel per point
        // is assumed.
        return image.pixelColor(int(x), mStrip->height() - 1 - int(yBL));
    }
    QImage draw() const { return mStrip->grab().toImage(); }

    QVEditorSettingsStandIn mColours;
    std::unique_ptr<QVAudioEditorOverView> mStrip;
};

TEST_F(OverviewStrip, RegionsMarkersAndNeedleSitWhereTheirFractionsOfTheDurationPutThem)
{
    const QRectF w = mStrip->waveformRect();
    const double midY = w.y() + w.height() / 2;
    mStrip->setRegionColor(QColor(255, 0, 0));
    mStrip->setMarkerColor(QColor(0, 0, 255));
    const QImage plain = draw();

    mStrip->setDuration(1000);
    // Both indices are inclusive. The width expected below is therefore 0.499 of W, since the last
    // index, 999, and not the end at 1000, gives the right edge.
    const auto second = OVLAudioRegion::regionAtIndex(500, 999);
    const auto marker = std::make_shared<OVLAudioMarker>();
    marker->setLocation(250);
    mStrip->setRegions({second});
    mStrip->setMarkers({marker});
    mStrip->setPlaybackLocation(0);
    const QImage marked = draw();

    // The second half fills from the middle of W, rounded up, to its right edge.
    const double regionX = std::ceil(0.5 * w.width() + w.x());
    const QRectF region = mStrip->regionRect(*second);
    EXPECT_EQ(region.x(), regionX);
    EXPECT_NEAR(region.width(), (999.0 / 1000 - 0.5) * w.width(), 1e-4);
    EXPECT_EQ(region.height(), w.height());
    EXPECT_EQ(pixel(marked, regionX + 2, midY), QColor(255, 0, 0));
    EXPECT_EQ(pixel(marked, w.x() + 0.75 * w.width(), midY), QColor(255, 0, 0));
    EXPECT_EQ(pixel(marked, regionX - 2, midY), pixel(plain, regionX - 2, midY));

    // A marker is one point wide.
    const double markerX = std::ceil(0.25 * w.width() + w.x() - 0.5);
    // Half the marker's width is taken off before rounding up. For a W that starts at 20 and is
    // 380 wide, 95 + 20 - 0.5 = 114.5 becomes column 115. The columns on either side must match
    // the plain picture.
    EXPECT_EQ(pixel(marked, markerX, midY), QColor(0, 0, 255));
    EXPECT_EQ(pixel(marked, markerX - 1, midY), pixel(plain, markerX - 1, midY));
    EXPECT_EQ(pixel(marked, markerX + 1, midY), pixel(plain, markerX + 1, midY));

    // At the start the needle sits 2.5 points left of W, rounded up, 5 points wide.
    const QRectF needle = mStrip->playbackIndicatorRectForLocation(0);
    EXPECT_EQ(needle, QRectF(std::ceil(w.x() - 2.5), w.y(), 5, w.height()));
    EXPECT_EQ(mStrip->playbackIndicatorRect(), needle);
    // Later on, where nothing covers it: a shaded band with a line down its middle.
    mStrip->setRegions({});
    // With the same W, 400 of 1000 gives 152 + 20 - 2.5 = 169.5, so the needle covers columns 170
    // to 174, with its middle line at 172.
    mStrip->setPlaybackLocation(400);
    const QRectF later = mStrip->playbackIndicatorRectForLocation(400);
    EXPECT_EQ(later.x(), std::ceil(0.4 * w.width() + w.x() - 2.5));
    const QImage moved = draw();
    EXPECT_EQ(mStrip->playbackIndicatorRect(), later);
    const QColor band = pixel(moved, later.x(), midY), line = pixel(moved, later.x() + 2, midY);
    EXPECT_NE(band, pixel(plain, later.x(), midY));
    EXPECT_LT(line.lightness(), band.lightness()) << "the middle line is darker than the band";
    EXPECT_EQ(pixel(moved, later.x() - 1, midY), pixel(plain, later.x() - 1, midY));
    EXPECT_EQ(pixel(moved, later.x() + 5, midY), pixel(plain, later.x() + 5, midY));
}

TEST_F(OverviewStrip, WithoutADurationNothingIsPlaced)
{
    // The picture taken before anything is set serves as the reference: regions, a marker and a
    // location without a duration must leave every pixel as it was.
    const QImage plain = draw();
    mStrip->setRegions({OVLAudioRegion::regionAtIndex(0, 999)});
    auto marker = std::make_shared<OVLAudioMarker>();
    marker->setLocation(10);
    mStrip->setMarkers({marker});
    mStrip->setPlaybackLocation(500);
    EXPECT_TRUE(mStrip->playbackIndicatorRectForLocation(500).isEmpty());
    EXPECT_TRUE(mStrip->regionRect(*mStrip->regions().front()).isEmpty());
    EXPECT_EQ(draw(), plain);
}

TEST_F(OverviewStrip, TheNeedleRedisplaysOnlyWhenItsRectangleMoves)
{
    // That is 26,460,000 frames. On a waveform 380 points wide, one point stands for almost 70,000
    // of them, so frames 1000 and 1001 round to the same needle rectangle.
    mStrip->setDuration(44100 * 600); // ten minutes: a column is thousands of frames
    mStrip->setPlaybackLocation(1000);
    draw();
    // The count is read after the first drawing and compared relatively, so redisplays caused by
    // the setup do not matter.
    const int before = mStrip->redisplayCount();
    mStrip->setPlaybackLocation(1000);
    EXPECT_EQ(mStrip->redisplayCount(), before) << "the same position";
    mStrip->setPlaybackLocation(1001);
    EXPECT_EQ(mStrip->redisplayCount(), before) << "less than a column";
    mStrip->setPlaybackLocation(44100 * 300);
    EXPECT_EQ(mStrip->redisplayCount(), before + 1);
    // Neither list was filled in this test, yet setting each to empty still counts: one for the
    // needle's move and two for these calls make before + 3.
    mStrip->setRegions({});
    mStrip->setMarkers({});
    EXPECT_EQ(mStrip->redisplayCount(), before + 3) << "regions and markers redisplay every time";
}

TEST_F(OverviewStrip, TrackColoursComeFromTheEditorColoursAndFollowThem)
{
    mColours.setColor("trackOneColor", QColor(10, 20, 30));
    mColours.setColor("trackOneSecondaryColor", QColor(11, 21, 31));
    mColours.setColor("trackTwoColor", QColor(40, 50, 60));
    mColours.setColor("trackTwoSecondaryColor", QColor(41, 51, 61));
    // Three tracks are needed to show the rule: the first takes the trackOne colours, and every
    // later one the trackTwo colours rather than alternating.
    mStrip->setSamples({QByteArray(400, '\0'), QByteArray(400, '\0'), QByteArray(400, '\0')});
    ASSERT_EQ(mStrip->cells().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The cast also checks which class of cell the strip builds.
        auto *cell = dynamic_cast<OVLAudioWaveformShaderCell *>(mStrip->cells()[i].get());
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->waveformColor(), i == 0 ? QColor(10, 20, 30) : QColor(40, 50, 60)) << i;
        EXPECT_EQ(cell->secondaryWaveformColor(), i == 0 ? QColor(11, 21, 31) : QColor(41, 51, 61)) << i;
    }
    mColours.setColor("trackTwoColor", QColor(70, 80, 90));
    EXPECT_EQ(mStrip->cells()[1]->waveformColor(), QColor(70, 80, 90)) << "a change of colour is followed";
    // The count is compared with its earlier value, not with zero, so other observers of the same
    // source do not disturb the test.
    const int observers = mColours.observerCount();
    mStrip.reset();
    EXPECT_EQ(mColours.observerCount(), observers - 6) << "the strip stops observing when it goes";
}

} // namespace
