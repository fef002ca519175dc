#include "OVLAudioEditorView.h"
#include "OVLEditorCells.h"
#include "OVLAudioRegion.h"
#include "ViewGeometry.h"

#include <QDir>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

bool isRed(const QColor &c)
{
    // Antialiased edges count: a line along a pixel boundary covers two rows by half.
    return c.red() > 200 && c.red() - c.green() > 60 && c.red() - c.blue() > 60;
}

// Whether any pixel of the rectangle (top-left coordinates) is red.
bool anyRed(const QImage &image, const QRect &r)
{
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (image.valid(x, y) && isRed(image.pixelColor(x, y)))
                return true;
    return false;
}

QImage drawFade(OVLFadeRegionCell &cell, const QWidget &view, const QRectF &frame, int32_t type)
{
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    cell.setFadeType(type);
    cell.drawWithFrame(p, frame, &view);
    return image;
}

TEST(FadeCell, CurvesAreOpenOnTheirFullGainSide)
{
    // A fade of 200 x 100 at (10, 10) in a 220 x 120 view: middle line on row 60.
    QWidget view;
    view.resize(220, 120);
    OVLFadeRegionCell cell;
    struct Case {
        int32_t type;
        bool fullGainOnTheRight;
    } cases[] = {{OVLAudioRegion::kCurveLogarithmicIn, true}, {OVLAudioRegion::kCurveSquareIn, true},
                 {OVLAudioRegion::kCurveLinearIn, true},      {OVLAudioRegion::kCurveLogarithmicOut, false},
                 {OVLAudioRegion::kCurveSquareOut, false},    {OVLAudioRegion::kCurveLinearOut, false}};
    for (const auto &c : cases) {
        const QImage shot = drawFade(cell, view, QRectF(10, 10, 200, 100), c.type);
        QDir().mkpath(QV_SCREENSHOT_DIR);
        shot.save(QStringLiteral(QV_SCREENSHOT_DIR) + QStringLiteral("/fade_%1.png").arg(c.type));
        const QRect fullSide = c.fullGainOnTheRight ? QRect(208, 30, 4, 60) : QRect(8, 30, 4, 60);
        const QRect lowSide = c.fullGainOnTheRight ? QRect(8, 57, 5, 7) : QRect(207, 57, 5, 7);
        EXPECT_FALSE(anyRed(shot, fullSide)) << "type " << c.type << ": no closing line at full gain";
        EXPECT_TRUE(anyRed(shot, lowSide)) << "type " << c.type << ": the curve meets the middle at no gain";
        // Full gain reaches the frame's top and bottom edges.
        const int x = c.fullGainOnTheRight ? 205 : 15;
        EXPECT_TRUE(anyRed(shot, QRect(x, 8, 1, 5))) << c.type;
        EXPECT_TRUE(anyRed(shot, QRect(x, 107, 1, 5))) << c.type;
    }
    EXPECT_FALSE(anyRed(drawFade(cell, view, QRectF(10, 10, 200, 100), 0), view.rect())) << "type 0 draws nothing";
}

TEST(FadeCell, ClippedFadeKeepsItsGainsAtTheEdge)
{
    // The editor view clips to its waveform rectangle: the fade starts 100 points left of it.
    OVLAudioEditorView view;
    view.resize(300, 100);
    OVLFadeRegionCell cell;
    const double left = view.waveformRect().x();
    const QRectF frame(left - 100, 0, 200, 100);
    EXPECT_EQ(cell.restrictedRectInFrame(frame, &view), QRectF(left, 0, 100, 100));
    const QImage shot = drawFade(cell, view, frame, OVLAudioRegion::kCurveLinearIn);
    EXPECT_NEAR(cell.samples()[0], 0.5, 0.01) << "the gain the fade has there, not restarted";
    EXPECT_NEAR(cell.samples()[99], 1.0f, 0.01);
    // Ten points in, the gain is 0.55: 27.5 rows from the middle (row 50), on either side.
    const int x = int(left) + 10;
    EXPECT_TRUE(anyRed(shot, QRect(x, 19, 1, 7)));
    EXPECT_TRUE(anyRed(shot, QRect(x, 74, 1, 7)));
    EXPECT_FALSE(anyRed(shot, QRect(x, 30, 1, 40)));

    // Nothing visible: nothing drawn.
    EXPECT_FALSE(anyRed(drawFade(cell, view, QRectF(400, 0, 50, 100), OVLAudioRegion::kCurveLinearIn), view.rect()));
    EXPECT_FALSE(anyRed(drawFade(cell, view, QRectF(std::numeric_limits<double>::quiet_NaN(), 0, 50, 100),
                                 OVLAudioRegion::kCurveLinearIn),
                        view.rect()));
}

TEST(FadeCell, FadeWiderThanTheInitialBufferDrawsWhole)
{
    QWidget view;
    view.resize(6100, 100);
    OVLFadeRegionCell cell;
    const QImage shot = drawFade(cell, view, QRectF(0, 0, 6000, 100), OVLAudioRegion::kCurveLinearIn);
    EXPECT_GE(cell.samplesCapacity(), 6000u);
    EXPECT_NEAR(cell.samples()[5999], 1.0f, 1e-6);
    EXPECT_NEAR(cell.samples()[2999], 0.5f, 1e-3);
    // The far end of the curve, at full gain near the top edge.
    EXPECT_TRUE(anyRed(shot, QRect(5990, 0, 5, 4)));
}

TEST(OverlayCells, OverlayAndMarkerLabels)
{
    OVLAudioEditorOverlayCell overlay("ignored");
    EXPECT_EQ(overlay.title(), "text");
    EXPECT_EQ(overlay.bgColor(), QColor(Qt::gray));
    overlay.setTitle("0:01.250");
    const QSizeF t = overlay.titleSize();
    EXPECT_EQ(overlay.cellSize(), QSizeF(t.width() + 8, t.height() + 5));
    overlay.setLeftCapImage(QImage(6, 4, QImage::Format_ARGB32));
    overlay.setRightCapImage(QImage(7, 4, QImage::Format_ARGB32));
    overlay.setDrawsCapImages(true);
    EXPECT_EQ(overlay.cellSize(), QSizeF(t.width() + 21, t.height() + 5));

    // The box is the shared overlay drawing in grey.
    overlay.setDrawsCapImages(false);
    QWidget view;
    view.resize(200, 60);
    QImage shot(view.size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::white);
    {
        QPainter p(&shot);
        overlay.drawWithFrame(p, QRectF(20, 10, 100, 40), &view);
    }
    const QRectF box = plat::fromBottomLeft(overlay.boxRect(QRectF(20, 10, 100, 40)), 60);
    EXPECT_EQ(shot.pixelColor(QPointF(box.x() + 3, box.center().y()).toPoint()), QColor(Qt::gray));
    // The shadow lies 2 points down and right, blurred: it fades out below its hard edge.
    const int cx = int(box.center().x()), below = int(std::ceil(box.bottom()));
    const int near = shot.pixelColor(cx, below).lightness(), far = shot.pixelColor(cx, below + 2).lightness();
    EXPECT_LT(near, 235);
    EXPECT_GT(far, near);
    EXPECT_LT(far, 255) << "a hard copy would end one row above";
    EXPECT_EQ(shot.pixelColor(cx, below + 6), QColor(Qt::white));

    // A marker label with its caps and tail drawn around the frame.
    OVLMarkerFieldCell marker("Verse");
    QImage mshot(view.size(), QImage::Format_ARGB32_Premultiplied);
    mshot.fill(Qt::white);
    {
        QPainter p(&mshot);
        marker.drawWithFrame(p, QRectF(50, 20, 60, 14), &view);
    }
    QDir().mkpath(QV_SCREENSHOT_DIR);
    mshot.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/marker_label.png");
    // Tile and caps are pale yellow; the tail hangs below the left end.
    EXPECT_NE(mshot.pixelColor(48, 60 - 27), QColor(Qt::white)) << "left cap";
    EXPECT_NE(mshot.pixelColor(111, 60 - 27), QColor(Qt::white)) << "right cap";
    EXPECT_NE(mshot.pixelColor(54, 60 - 19), QColor(Qt::white)) << "tail";
    EXPECT_EQ(mshot.pixelColor(120, 60 - 27), QColor(Qt::white));
}

} // namespace
