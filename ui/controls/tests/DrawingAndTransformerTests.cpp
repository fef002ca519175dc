/*
 * Checks the drawing helpers and value formatters through their visible results: callbacks
 * received, pixels painted and strings or colours returned. The animation test needs a running
 * event loop, which runUntil() supplies; the shading and tiling tests paint into small images and
 * read single pixels back.
 */
#include "OVLDrawing.h"
#include "OVLValueFormatters.h"
#include "TestSupport.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

namespace {

// Collects what the delegate is told. One recorder serves both animations in the test, so its end
// count carries over from the first to the second.
class Recorder : public OVLAnimationDelegate {
public:
    void animationTimerFired(OVLAnimation *, double value) override { values.push_back(value); }
    void animationDidEnd(OVLAnimation *) override { ++ends; }
    std::vector<double> values;
    int ends = 0;
};

} // namespace

TEST(Animation, TellsEveryFrameAndItsEndWithoutBlocking)
{
    OVLAnimation a(0.2, QEasingCurve::InOutQuad);
    Recorder r;
    a.setDelegate(&r);
    a.setUserInfo("fade");
    EXPECT_EQ(a.currentValue(), 0.0);
    a.startAnimation();
    EXPECT_EQ(r.ends, 0); // started, not run through
    // Has to succeed before the values are looked at, since the frames arrive while this waits.
    ASSERT_TRUE(plat::test::runUntil([&] { return r.ends == 1; }));
    ASSERT_FALSE(r.values.empty());
    EXPECT_TRUE(std::is_sorted(r.values.begin(), r.values.end()));
    EXPECT_DOUBLE_EQ(a.currentValue(), 1.0);
    EXPECT_EQ(a.userInfo().toString(), "fade");

    // Ten seconds is far longer than the test takes, so the stop comes well before half way.
    OVLAnimation b(10.0, QEasingCurve::Linear);
    b.setDelegate(&r);
    b.startAnimation();
    b.stopAnimation();
    EXPECT_EQ(r.ends, 1); // stopping is no end
    EXPECT_LT(b.currentValue(), 0.5);
}

TEST(Shading, FillsAlongItsAxisOnlyBetweenThePoints)
{
    OVLShading s(Qt::black, Qt::white);
    s.setEndColor(Qt::red);
    EXPECT_EQ(s.endColor(), QColor(Qt::red));
    QImage img(100, 10, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter p(&img);
        QPainterPath path;
        path.addRect(0, 0, 100, 10);
        s.fillShadingPath(p, path, QPointF(20, 0), QPointF(80, 0), false);
    }
    EXPECT_EQ(qAlpha(img.pixel(5, 5)), 0);   // before the start point: unpainted
    EXPECT_EQ(qAlpha(img.pixel(95, 5)), 0);  // after the end point
    // Pixel 21 has its centre 1.5 of 60 along the axis, so red is about 6; pixel 79 is at 59.5 of
    // 60, about 253.
    EXPECT_LT(qRed(img.pixel(21, 5)), 20);   // start colour
    EXPECT_GT(qRed(img.pixel(79, 5)), 230);  // end colour
    EXPECT_LT(qGreen(img.pixel(79, 5)), 20);
    {
        QPainter p(&img);
        QPainterPath path;
        path.addRect(0, 0, 100, 10);
        s.fillShadingPath(p, path, QPointF(20, 0), QPointF(80, 0), true);
    }
    EXPECT_EQ(qAlpha(img.pixel(5, 5)), 255); // extended with the start colour
}

TEST(DrawingAdditions, ColourImageAndEventHelpers)
{
    EXPECT_NEAR(colorWithMultipliedAlphaComponent(QColor(10, 20, 30, 200), 0.5).alpha(), 100, 1);
    // Alpha 255 times 3 must stop at 255, and a NaN factor must give 0 rather than an undefined
    // conversion.
    EXPECT_EQ(colorWithMultipliedAlphaComponent(QColor(10, 20, 30), 3.0).alpha(), 255);
    EXPECT_EQ(colorWithMultipliedAlphaComponent(QColor(10, 20, 30), NAN).alpha(), 0);

    QImage tile(4, 4, QImage::Format_ARGB32);
    tile.fill(Qt::blue);
    QImage target(10, 10, QImage::Format_ARGB32);
    target.fill(Qt::transparent);
    {
        QPainter p(&target);
        // The rectangle covers pixels 1 to 8, so 0 and 9 stay clear; half opacity leaves alpha
        // near 128.
        tileImageInRect(p, tile, QRectF(1, 1, 8, 8), Qt::AlignLeft | Qt::AlignTop,
                        QPainter::CompositionMode_SourceOver, 0.5);
    }
    EXPECT_EQ(qAlpha(target.pixel(0, 0)), 0);
    EXPECT_NEAR(qAlpha(target.pixel(8, 8)), 128, 2);
    EXPECT_EQ(qAlpha(target.pixel(9, 9)), 0);

    QKeyEvent alt(QEvent::KeyPress, Qt::Key_A, Qt::AltModifier);
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(isOptionKeyDown(&alt));
    EXPECT_FALSE(isOptionKeyDown(&plain));
    EXPECT_FALSE(isOptionKeyDown(nullptr));
}

TEST(ValueFormatters, LengthsColoursAndDisplayNames)
{
    OVLMaxLengthFormatter f;
    // Before a maximum is set, text passes through whole.
    EXPECT_EQ(f.stringForObjectValue("unlimited"), "unlimited");
    f.setMaxLength(5);
    const struct {
        QString in, out;
    } cases[] = {{"Intro", "Intro"}, {"Introduction", "Intro"}, {"", ""}, {QString("abcd") + QChar(0xD83C) + QChar(0xDFB5), "abcd"}};
    for (const auto &c : cases)
        EXPECT_EQ(f.stringForObjectValue(c.in), c.out) << c.in.toStdString();

    const OVLDisabledColorTransformer mine(Qt::gray, Qt::black);
    EXPECT_EQ(mine.transformedValue(true), QColor(Qt::black));
    EXPECT_EQ(mine.transformedValue(false), QColor(Qt::gray));
    const auto &shared = OVLDisabledColorTransformer::disabledColorTransformer();
    EXPECT_NE(shared.transformedValue(true), shared.transformedValue(false));

    const OVLDisplayNameTransformer names;
    EXPECT_EQ(names.transformedValue("/music/Take 7.m4a"), "Take 7.m4a");
    // A trailing slash must not lead to an empty name.
    EXPECT_EQ(names.transformedValue("/music/presets/"), "presets");
    EXPECT_EQ(names.transformedValue(QVariant()), "");
}
