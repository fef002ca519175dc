/*
 * Checks the small widgets, cells and windows of the controls library, each test building its own
 * objects. Geometry is mostly tested by calling the methods that compute it, with text sizes
 * measured at run time, so those checks hold whatever metrics the font has. Pixels are read only
 * where a drawing rule matters, and some tests also save a picture. Cells work in bottom-left
 * coordinates, where y grows upward, while grabbed images count rows from the top. Tests that send
 * mouse events first wait for their window to be exposed, so that layout and positions are
 * settled.
 */
#include "ControlTestSupport.h"
#include "QVImageWindow.h"
#include "QVOverlayCell.h"
#include "QVPIDSelector.h"
#include "QVRoundedRect.h"
#include "QVSmallViews.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

using namespace qvtest;

namespace {

// A view that draws one cell into a frame given in bottom-left coordinates.
class CellHost : public QWidget {
public:
    QVOverlayCell *cell = nullptr;
    QRectF frame;
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        // The cell draws with the host's own painter, so cell must be set before the first paint;
        // the white fill beneath it lets a test tell drawn pixels from untouched ones.
        cell->drawWithFrame(p, frame, this);
    }
};

TEST(OverlayCell, DefaultsAndLabelGeometry)
{
    QVOverlayCell cell("ignored");
    EXPECT_EQ(cell.title(), "text");
    EXPECT_EQ(cell.font().pointSizeF(), 10.0);
    EXPECT_EQ(cell.alpha(), 1.0f);
    EXPECT_FALSE(cell.drawTail());
    EXPECT_EQ(cell.textColor(), QColor(Qt::black));
    EXPECT_EQ(cell.bgColor(), QColor(Qt::darkGray));
    EXPECT_EQ(cell.borderColor(), QColor(Qt::darkGray));

    cell.setTitle("0:42.125");
    // Every expected size below is built from this measured text size, so title and font must not
    // change after this point.
    const QSizeF t = cell.titleSize();
    const QRectF frame(40.2, 10, 0, 30);
    // The frame's width of 0 plays no part: the label takes its width from the text plus 6,
    // rounded up, and is centred vertically within the 30 points of height.
    QRectF label = cell.labelRect(frame);
    EXPECT_EQ(label.x(), 41) << "starts at the frame's x rounded up";
    EXPECT_EQ(label.width(), std::ceil(t.width() + 6));
    EXPECT_DOUBLE_EQ(label.y(), 10 + (30 - t.height()) / 2);
    cell.setDrawTail(true);
    label = cell.labelRect(QRectF(40, 10, 0, 30));
    EXPECT_DOUBLE_EQ(label.center().x(), 40) << "a tail centres the label on the frame's x";

    EXPECT_EQ(cell.cellSize(), QSizeF(t.width() + 8, t.height() + 5));
    // The drawing rectangle keeps the frame's x and ignores its width of 100; only the height of
    // 40 is used, to centre the text.
    EXPECT_EQ(cell.drawingRectForBounds(QRectF(3, 4, 100, 40)),
              QRectF(3, 4 + (40 - t.height()) / 2, t.width() + 6, t.height()));
    cell.setLeftCapImage(solidImage(6, 10, Qt::red));
    cell.setRightCapImage(solidImage(7, 10, Qt::red));
    EXPECT_EQ(cell.cellSize(), QSizeF(t.width() + 8, t.height() + 5)) << "caps count only when drawn";
    cell.setDrawsCapImages(true);
    // The caps are 6 and 7 wide, so the width grows by 13, from 8 to 21 points over the text; the
    // height stays the same.
    EXPECT_EQ(cell.cellSize(), QSizeF(t.width() + 21, t.height() + 5));

    // Corner radii 5, clamped to half of each side.
    EXPECT_EQ(qvCornerRadii(QSizeF(30, 8), 5), QSizeF(5, 4));
    // Half of the width 6 is 3, which limits the horizontal radius; half of 30 leaves the vertical
    // radius at 5.
    EXPECT_EQ(qvCornerRadii(QSizeF(6, 30), 5), QSizeF(3, 5));

    CellHost host;
    host.resize(120, 50);
    host.cell = &cell;
    host.frame = QRectF(60, 10, 0, 30);
    saveShot(&host, "overlay_cell_tail");
}

TEST(DurationOverlayCell, BoxIsTheTextPlusFivePointsEachSide)
{
    QVDurationOverlayCell cell;
    cell.setTitle("1:23");
    const QSizeF t = cell.titleSize();
    const QRectF frame(100, 0, 60, 30);
    // Without a tail the box starts at the frame's x, and the frame's width of 60 does not stretch
    // it.
    QRectF box = cell.boxRect(frame);
    EXPECT_DOUBLE_EQ(box.width(), t.width() + 10);
    EXPECT_DOUBLE_EQ(box.height(), t.height());
    EXPECT_DOUBLE_EQ(box.x(), 100);
    EXPECT_DOUBLE_EQ(box.y(), (30 - t.height()) / 2);
    cell.setDrawTail(true);
    box = cell.boxRect(frame);
    EXPECT_DOUBLE_EQ(box.center().x(), 100);
    // Points 0 and 1 are the tail's base, at one and two thirds of the box's width. They lie a
    // tenth of the corner radius inside the box, so tail and box overlap. Point 2 is the tip, a
    // third of the box's height below it.
    const QPolygonF tail = cell.tailPolygon(box);
    const double ry = qvCornerRadii(box.size(), 5).height();
    EXPECT_DOUBLE_EQ(tail[0].x(), box.x() + box.width() / 3);
    EXPECT_DOUBLE_EQ(tail[1].x(), box.x() + 2 * box.width() / 3);
    EXPECT_DOUBLE_EQ(tail[0].y(), box.y() + 0.1 * ry);
    EXPECT_EQ(tail[2], QPointF(box.center().x(), box.y() - box.height() / 3));

    CellHost host;
    host.resize(200, 40);
    host.cell = &cell;
    host.frame = QRectF(100, 12, 0, 26);
    cell.setBGColor(QColor(40, 40, 40));
    cell.setBorderColor(Qt::black);
    cell.setTextColor(Qt::white);
    const QImage shot = grabImage(&host);
    saveShot(&host, "duration_overlay");
    // The tail points down (toward smaller y of the design's space), below the box.
    const QRectF drawnBox = cell.boxRect(host.frame);
    // Samples halfway down the tail, a sixth of the box's height below the box, and flips y for
    // the 40-row image. With text 15 high, the box starts at 12 + (26 - 15) / 2 = 17.5, the sample
    // lies at 15, and the row is 25.
    const int tipRow = int(40 - (drawnBox.y() - drawnBox.height() / 6));
    EXPECT_LT(shot.pixelColor(int(drawnBox.center().x()), tipRow).lightness(), 128);
    // At alpha 0 the same pixel must show the host's white fill, which proves that the dark value
    // above came from the tail.
    cell.setAlpha(0);
    EXPECT_EQ(grabImage(&host).pixelColor(int(drawnBox.center().x()), tipRow), QColor(Qt::white));
}

TEST(RoundedCornerView, CornersAreQuarterEllipsesClampedToHalfTheHeight)
{
    QWidget host;
    host.resize(60, 12);
    auto *view = new QVRoundedCornerView(&host);
    view->resize(60, 12);
    // Half of the height 12 limits the vertical radius to 6, while half of the width, 30, leaves
    // the horizontal one at 10.
    EXPECT_EQ(qvCornerRadii(QSizeF(60, 12), view->radius()), QSizeF(10, 6));
    const QPainterPath path = qvRoundedRectPath(QRectF(0, 0, 60, 12), view->radius());
    // On the horizontal middle line the corner ends exactly at the edge; near the corner the
    // ellipse (10 by 6) leaves the pixel out.
    EXPECT_TRUE(path.contains(QPointF(0.5, 6)));
    // The corner ellipse is centred on (10, 6). For (1, 1) the sum is 0.9² + (5/6)², about 1.5, so
    // the point is outside; for (10, 0.5) it is about 0.84, so that point is inside.
    EXPECT_FALSE(path.contains(QPointF(1, 1)));
    EXPECT_TRUE(path.contains(QPointF(10, 0.5)));
    EXPECT_FALSE(path.contains(QPointF(4, 0.5)));
    // A radius of 0 gives a plain rectangle, so even a point right in the corner is inside.
    EXPECT_TRUE(qvRoundedRectPath(QRectF(0, 0, 60, 12), 0).contains(QPointF(0.5, 0.5)));

    const QImage shot = grabImage(&host);
    const QColor inside = shot.pixelColor(30, 6), corner = shot.pixelColor(0, 0);
    EXPECT_NE(inside, corner);
    saveShot(&host, "rounded_corner_view");
}

TEST(FormatDescriptionTextField, WarningIconFollowsTheTextAndToolTipShowsOnlyWithIt)
{
    // Two widths show that the icon's place comes from the text's end and not from the field's
    // right edge.
    for (int width : {200, 400}) {
        QVFormatDescriptionTextField field;
        field.resize(width, 20);
        field.setText("AAC, 128 kbps, Stereo");
        field.setShowWarning(true);
        const double textEnd = field.fontMetrics().horizontalAdvance(field.text());
        EXPECT_DOUBLE_EQ(field.warningIconPosition().x(), textEnd + 5.0) << width;
        const QImage shot = grabImage(&field);
        // The icon's yellow shows just after the text.
        bool yellow = false;
        // Scans 14 columns and 14 rows from the icon's left edge; one pixel with much red and
        // little blue is enough.
        for (int x = int(textEnd) + 5; x < int(textEnd) + 19; ++x)
            for (int y = 0; y < 14; ++y)
                yellow |= shot.pixelColor(x, y).red() > 200 && shot.pixelColor(x, y).blue() < 80;
        EXPECT_TRUE(yellow) << width;
        if (width == 200)
            saveShot(&field, "format_field_warning");
    }

    QVFormatDescriptionTextField field;
    field.setToolTip("Will be re-encoded");
    EXPECT_TRUE(field.toolTip().isNull());
    // The base class's text is what Qt shows on hover, so it must be empty as well, not just the
    // field's own answer.
    EXPECT_TRUE(field.QWidget::toolTip().isEmpty());
    field.setShowWarning(true);
    EXPECT_EQ(field.toolTip(), "Will be re-encoded") << "set while off, shown when switched on";
    field.setShowWarning(false);
    EXPECT_TRUE(field.toolTip().isNull());
    EXPECT_TRUE(field.QWidget::toolTip().isEmpty());
}

TEST(PIDSelector, TakesOnlyUnsignedThirtyTwoBitNumbers)
{
    QVUnsigned32Validator validator;
    struct Case {
        QString text;
        QValidator::State state;
    } cases[] = {
        {"0", QValidator::Acceptable},          {"4242", QValidator::Acceptable},
        {"4294967295", QValidator::Acceptable}, {"4294967296", QValidator::Invalid},
        {"99999999999999999999", QValidator::Invalid}, {"-1", QValidator::Invalid},
        {"12a", QValidator::Invalid},           {" 12", QValidator::Invalid},
        {"+5", QValidator::Invalid},            {"", QValidator::Intermediate},
    };
    // Invalid makes a line edit refuse the keystroke, while Intermediate lets the text stand
    // unfinished; the empty text needs the latter, or the field could not be cleared for retyping.
    for (auto c : cases) {
        int pos = 0;
        EXPECT_EQ(validator.validate(c.text, pos), c.state) << c.text.toStdString();
    }

    QVPIDSelector selector;
    EXPECT_TRUE(selector.isPIDValid());
    // exec() blocks in its own event loop, so the typing and the ok have to be queued before it is
    // called.
    QTimer::singleShot(0, &selector, [&] {
        selector.field()->clear();
        // The x is refused, and so is the last 9, since 42949672959 would exceed 4294967295; the
        // field keeps the ten digits before them.
        QTest::keyClicks(selector.field(), "4294967295x9");
        selector.ok();
    });
    EXPECT_EQ(selector.exec(), 1) << "ok on a window that is not a sheet stops the modal run with 1";
    EXPECT_EQ(selector.pid(), 4294967295u);
    EXPECT_FALSE(selector.isVisible());

    QWidget window;
    window.resize(300, 200);
    window.show();
    auto *sheet = new QVPIDSelector;
    // Starts at -1, a value neither ending uses, so that the 0 from cancel can be told from a
    // callback that never ran.
    int code = -1;
    sheet->beginSheetForWindow(&window, [&](int c) { code = c; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 30000));
    sheet->setPid(77);
    // The callback must have run by the time cancel returns. The sheet is still read afterwards,
    // so closing it must not delete it at once.
    sheet->cancel();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->pid(), 77u);
}

struct TickCounter : QVAnimationDelegate {
    int ticks = 0;
    void animationDidTick(QVAnimation *) override { ++ticks; }
};

TEST(Animation, ReportsEveryStep)
{
    QVAnimation animation;
    animation.setDuration(1000);
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    TickCounter counter;
    animation.setDelegate(&counter);
    // Setting the time by hand drives the animation without start() or an event loop; each call
    // must give one tick, the one at the full duration included.
    for (int t : {100, 400, 1000})
        animation.setCurrentTime(t);
    EXPECT_EQ(counter.ticks, 3);
    // The counter is declared after the animation and so is destroyed first; detaching it leaves
    // the animation no pointer to it.
    animation.setDelegate(nullptr);
    animation.setCurrentTime(500);
    EXPECT_EQ(counter.ticks, 3);
}

TEST(SplitViewDragHandle, DividerFollowsTheGripWithItsOffset)
{
    QSplitter splitter(Qt::Horizontal);
    splitter.resize(400, 100);
    auto *left = new QWidget, *right = new QWidget;
    splitter.addWidget(left);
    splitter.addWidget(right);
    splitter.setSizes({200, 199});
    auto *grip = new OVLSplitViewDragHandle(left);
    grip->setSplitView(&splitter);
    splitter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splitter));
    // Placed only after the splitter is shown, because the left pane's width comes from the
    // splitter's layout. The grip ends flush with the pane's right edge.
    grip->setGeometry(left->width() - 10, 40, 10, 20);
    const QPointF divider = grip->splitViewDividerPoint();
    EXPECT_DOUBLE_EQ(divider.y(), 50);
    EXPECT_NEAR(divider.x(), left->width() + splitter.handleWidth() / 2.0, 0.5);

    QTest::mousePress(grip, Qt::LeftButton, {}, QPoint(4, 5)); // grabbed 4 points into the grip
    // 60 points right: the grip's right edge (6 points further) marks the new divider.
    QTest::mouseMove(grip, QPoint(64, 5));
    // With a left pane 200 wide the grip starts at 190. The pointer is then at 190 + 64 = 254, the
    // grip's right edge 6 further on, so the pane must become 260 wide.
    EXPECT_EQ(splitter.sizes().value(0), (left->x() + 190 + 64) + (10 - 4) - left->x());
    QTest::mouseRelease(grip, Qt::LeftButton, {}, QPoint(64, 5));
}

TEST(ImageView, HandsClicksToTheViewItSitsIn)
{
    // Counts the presses that reach the parent. The click is sent to the image itself, so the
    // count rises only if the image passes the press on.
    struct Recorder : QWidget {
        int presses = 0;
        void mousePressEvent(QMouseEvent *) override { ++presses; }
    } parent;
    parent.resize(50, 50);
    auto *image = new QVImageView(&parent);
    image->setGeometry(0, 0, 30, 30);
    EXPECT_TRUE(image->accessibilityIsIgnored());
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QTest::mouseClick(image, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(parent.presses, 1);
}

// An edge of the available area counts only where it differs from the screen's own edge, as beside
// a dock. A window across such an edge is moved until it lines up with it; the other axis keeps
// its value.
TEST(ImageWindow, SnapsBackBesideTheDockOnTheLeftRightAndBottomOnly)
{
    using S = QVImageWindow::Screen;
    const QRect screen(0, 0, 1280, 800);
    const S rightDock{screen, QRect(0, 0, 1200, 800)};
    const S leftDock{screen, QRect(64, 0, 1216, 800)};
    const S bottomDock{screen, QRect(0, 0, 1280, 740)};
    const S topBar{screen, QRect(0, 30, 1280, 770)};
    const S open{screen, screen};
    // No value in "to" means that the window stays. In the first case the right edge is at 1300
    // and the dock begins at 1200, so x becomes 1200 - 200 = 1000. The last case crosses two edges
    // and is corrected on both axes.
    struct Case {
        QRect window;
        S screen;
        std::optional<QPoint> to;
    } cases[] = {
        {QRect(1100, 100, 200, 100), rightDock, QPoint(1000, 100)},
        {QRect(30, 100, 200, 100), leftDock, QPoint(64, 100)},
        {QRect(300, 700, 200, 100), bottomDock, QPoint(300, 640)},
        {QRect(300, 0, 200, 100), topBar, std::nullopt}, // the top may stay outside
        {QRect(1100, 750, 200, 100), open, std::nullopt}, // edges of the screen: never moved
        {QRect(2000, 100, 200, 100), rightDock, std::nullopt}, // another screen's window
        {QRect(1150, 700, 200, 100), S{screen, QRect(0, 0, 1200, 740)}, QPoint(1000, 640)},
    };
    for (const auto &c : cases) {
        const auto to = QVImageWindow::snapBackOrigin(c.window, {c.screen});
        EXPECT_EQ(to.has_value(), c.to.has_value()) << c.window.x() << "," << c.window.y();
        // Both must hold a value before they are read; a mismatch has already been reported by the
        // line above.
        if (to && c.to) {
            EXPECT_EQ(*to, *c.to);
        }
    }
    // Screens in order: a second screen sees the window where the first put it.
    const S second{QRect(1280, 0, 1280, 800), QRect(1280, 0, 1280, 760)};
    auto to = QVImageWindow::snapBackOrigin(QRect(1250, 780, 100, 60), {open, second});
    ASSERT_TRUE(to.has_value());
    // The first screen has no dock and changes nothing. On the second the area ends at 760, so y
    // becomes 760 - 60 = 700.
    EXPECT_EQ(*to, QPoint(1250, 700));
    // Pulled off the second screen by the first, it is no longer the second's to move.
    to = QVImageWindow::snapBackOrigin(QRect(1250, 780, 100, 60), {rightDock, second});
    ASSERT_TRUE(to.has_value());
    // The first screen moves x to 1200 - 100 = 1100. The window then ends at 1200, short of the
    // second screen's start at 1280, so y stays 780.
    EXPECT_EQ(*to, QPoint(1100, 780));
}

struct AnimationLog : QVImageWindowDelegate {
    QStringList calls;
    void windowWillAnimate(QVImageWindow *) override { calls << "will"; }
    void windowDidAnimate(QVImageWindow *) override { calls << "did"; }
};

TEST(ImageWindow, AnimatedFrameChangesAreAnnounced)
{
    QVImageWindow window;
    AnimationLog log;
    window.setDelegate(&log);
    window.setFrame(QRect(10, 10, 100, 50), true, false);
    EXPECT_TRUE(log.calls.isEmpty());
    window.setFrame(QRect(20, 20, 100, 50), true, true);
    // Both calls and the final geometry are checked right after setFrame, without running the
    // event loop, so an animated change must be finished when it returns.
    EXPECT_EQ(log.calls, QStringList({"will", "did"}));
    EXPECT_EQ(window.geometry(), QRect(20, 20, 100, 50));
    EXPECT_FALSE(window.canBecomeMainWindow());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus)) << "the application's keys need it";
    window.setFloatingWindow(true);
    EXPECT_TRUE(window.isFloatingPanel());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    window.setFloatingWindow(false);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The log is declared after the window and is destroyed before it, so it is detached first.
    window.setDelegate(nullptr);

    QVGlareWindow glare;
    EXPECT_TRUE(glare.windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(glare.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
}

} // namespace
