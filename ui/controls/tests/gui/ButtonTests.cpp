/*
 * Checks picture buttons that take clicks by the shape of their artwork, the drop-down and
 * matrix-cell kinds, and the darkening that makes a pressed look when no artwork exists for it.
 * Artwork is painted in memory; where a button finds it by name, the test stores it in QVImages
 * and later stores a null image under the same name, so that other tests do not find it. State is
 * changed through setters and simulated events, and the result is read from hit tests,
 * currentImage() or a grabbed picture. Tests that depend on exposure or activation wait for the
 * window system before they look.
 */
#include "ControlTestSupport.h"
#include "QVCustomButtonCell.h"
#include "QVDropDownShapedButton.h"
#include "QVImages.h"
#include "ZKDarkenedImage.h"
#include "ZKShapedButton.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace qvtest;

namespace {

// A 20 x 20 mask transparent everywhere but a few pixels of chosen alpha.
QImage maskWith(std::initializer_list<std::tuple<int, int, int>> pixels)
{
    // A new QImage holds undefined pixels. Without the fill, stray alpha values would make random
    // spots of the mask clickable.
    QImage mask(20, 20, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    // Only the alpha matters to a hit test; the red is arbitrary. ARGB32 is not premultiplied, so
    // an alpha of 128 or 129 is stored exactly as given.
    for (auto [x, y, alpha] : pixels)
        mask.setPixel(x, y, qRgba(255, 0, 0, alpha));
    return mask;
}

// Opens the protected hitButton() to the tests, so single points can be tried without sending
// mouse events.
class HitProbe : public ZKShapedButton {
public:
    using ZKShapedButton::ZKShapedButton;
    bool hits(QPoint p) const { return hitButton(p); }
};

TEST(ShapedButton, HitsWhereTheMaskIsMoreThanHalfOpaque)
{
    QWidget host;
    // The host owns the button as its child and deletes it, which is why nothing here does.
    HitProbe &button = *new HitProbe(&host);
    button.resize(30, 30);
    button.setImage(solidImage(20, 20, Qt::blue));
    // The image set above is opaque everywhere, so a miss at (0,0) shows that the mask takes
    // precedence over it. The mask is also smaller than the button, 20 against 30 points, which
    // leaves a border with no mask pixels.
    button.setHitMaskImage(maskWith({{5, 5, 128}, {6, 5, 129}, {0, 19, 255}}));
    struct Case {
        QPoint point;
        bool hit;
    } cases[] = {
        {{5, 5}, false}, // alpha 128 misses
        {{6, 5}, true},  // 129 hits
        {{0, 19}, true}, // rows count from the top
        {{0, 0}, false},
        {{25, 25}, false}, // inside the bounds, past the mask
        {{-1, 5}, false},  {{31, 5}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(button.hits(c.point), c.hit) << c.point.x() << "," << c.point.y();

    // Masks that cannot be read pixel by pixel make the whole rectangle clickable.
    QImage noAlpha(20, 20, QImage::Format_RGB32);
    noAlpha.fill(Qt::black);
    // This mask has an alpha channel, but with 16 bits per channel. It is fully transparent, so if
    // it were read as a mask every point would miss; the hits below show that it is passed over.
    QImage wide = maskWith({}).convertToFormat(QImage::Format_RGBA64);
    for (const QImage &mask : {noAlpha, wide}) {
        button.setHitMaskImage(mask);
        EXPECT_TRUE(button.hits({0, 0}));
        EXPECT_TRUE(button.hits({25, 25}));
    }
    // Both have to go: with the mask alone removed, the normal image would take its place as the
    // shape.
    button.setHitMaskImage(QImage());
    button.setImage(QImage());
    EXPECT_TRUE(button.hits({3, 3})) << "no image at all: the whole rectangle";

    // Without a mask the normal image serves, whatever image is drawn.
    button.setImage(maskWith({{2, 2, 255}}));
    // The alternate image is opaque everywhere and, once the button is checked, is the one drawn.
    // A miss at (3,3) therefore shows that the shape still comes from the normal image.
    button.setAlternateImage(solidImage(20, 20, Qt::red));
    button.setCheckable(true);
    button.setChecked(true);
    EXPECT_TRUE(button.hits({2, 2}));
    EXPECT_FALSE(button.hits({3, 3}));
    // A hidden button takes no hits, not even on a pixel that is opaque.
    button.hide();
    EXPECT_FALSE(button.hits({2, 2}));
}

TEST(ShapedButton, ClickOutsideTheShapeReachesTheWidgetBehind)
{
    QWidget window;
    window.resize(100, 100);
    // Created first, the plain button lies below its later sibling. Both start at the window's
    // corner, so every point of the shaped button is also over this one.
    auto *behind = new QPushButton("behind", &window);
    behind->setGeometry(0, 0, 40, 40);
    auto *button = new ZKShapedButton(&window);
    button->setGeometry(0, 0, 20, 20);
    QImage art(20, 20, QImage::Format_ARGB32);
    art.fill(Qt::transparent);
    // Only the upper left quarter is opaque: (5,5) is on the shape and (15,15) is off it.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            art.setPixel(x, y, qRgba(0, 0, 255, 255));
    button->setImage(art);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSignalSpy shaped(button, &QAbstractButton::clicked), under(behind, &QAbstractButton::clicked);

    // QTest hands the event straight to the shaped button, so the click counted by the button
    // behind must have been passed on by it.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_EQ(shaped.count(), 0);
    EXPECT_EQ(under.count(), 1) << "the transparent corner passes the click on";

    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(shaped.count(), 1);
    EXPECT_EQ(under.count(), 1);
    EXPECT_FALSE(button->isMouseDown());
}

TEST(ShapedButton, HoverOnlyWithAHoverImage)
{
    QWidget window;
    window.resize(60, 60);
    auto *button = new ZKShapedButton(&window);
    button->setGeometry(10, 10, 20, 20);
    button->setImage(solidImage(20, 20, Qt::blue));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The enter event is built and sent by hand, so the result does not hang on where the real
    // pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QApplication::sendEvent(button, &enter);
    EXPECT_FALSE(button->isMouseIn());
    EXPECT_EQ(button->trackingRectID(), 0);
    EXPECT_EQ(grabImage(button).pixelColor(5, 5), QColor(Qt::blue));

    // Setting a hover image starts the tracking: the id turns from 0 to a positive number, and the
    // same enter event that was ignored above now counts.
    button->setHoverImage(solidImage(20, 20, Qt::yellow));
    EXPECT_GT(button->trackingRectID(), 0);
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->isMouseIn());
    EXPECT_EQ(grabImage(button).pixelColor(5, 5), QColor(Qt::yellow));
    saveShot(button, "shaped_button_hover");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(button->isMouseIn());
}

TEST(DarkenedImage, LowersEachChannelByTheColoursComplement)
{
    QImage source(2, 1, QImage::Format_ARGB32);
    // The partial alpha of 77 must come out unchanged, whatever happens to the colour channels.
    source.setPixel(0, 0, qRgba(200, 100, 0, 77));
    source.setPixel(1, 0, qRgba(255, 255, 255, 255));
    // Each channel loses 256 minus the colour's channel and stops at 0. With red 128 the loss is
    // 128, so 200 becomes 72 and 255 becomes 127; even white takes 1 away, so 200 becomes 199.
    struct Case {
        QColor color;
        QRgb first, second;
    } cases[] = {
        {QColor(255, 255, 255), qRgba(199, 99, 0, 77), qRgba(254, 254, 254, 255)},
        {QColor(0, 0, 0, 10), qRgba(0, 0, 0, 77), qRgba(0, 0, 0, 255)}, // alpha plays no part
        {QColor(128, 255, 0), qRgba(72, 99, 0, 77), qRgba(127, 254, 0, 255)},
    };
    for (const auto &c : cases) {
        const QImage out = darkenedImageWithColor(source, c.color);
        EXPECT_EQ(out.pixel(0, 0), c.first) << c.color.name().toStdString();
        EXPECT_EQ(out.pixel(1, 0), c.second) << c.color.name().toStdString();
    }
    // A null image gives a null image back, so callers may darken artwork that was not found.
    EXPECT_TRUE(darkenedImageWithColor(QImage(), Qt::white).isNull());
}

TEST(ShapedButton, ImagesFollowTheState)
{
    QWidget host;
    ZKShapedButton &button = *new ZKShapedButton(&host);
    button.resize(20, 20);
    // Three different channel values, so that a swapped or skipped channel would show in the
    // comparisons.
    const QImage normal = solidImage(20, 20, QColor(200, 120, 60));
    button.setImage(normal);
    // Pressed without pressed artwork: darkened with the highlight colour.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QColor highlight = ZKShapedButton::controlHighlightColor();
    // The expected pixel comes from the same darkening function, whose arithmetic has its own test
    // above; here only the choice of image and colour is checked.
    EXPECT_EQ(button.currentImage().pixel(5, 5), darkenedImageWithColor(normal, highlight).pixel(5, 5));
    saveShot(&button, "shaped_button_pressed");
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(button.currentImage().pixel(5, 5), normal.pixel(5, 5));

    // Disabled without a disabled image falls back to the normal image.
    button.setEnabled(false);
    EXPECT_EQ(button.currentImage().pixel(5, 5), normal.pixel(5, 5));
    // The disabled image takes over at once from the fallback, while the button is still disabled.
    button.setDisabledImage(solidImage(20, 20, Qt::gray));
    EXPECT_EQ(button.currentImage().pixelColor(5, 5), QColor(Qt::gray));
    button.setEnabled(true);

    // A base name without "<base>Aqua" artwork: the pressed look is darkened with the tint.
    button.setImageBaseName("no_such_base");
    button.controlTintChanged();
    EXPECT_EQ(button.alternateImage().pixel(5, 5),
              darkenedImageWithColor(normal, ZKShapedButton::defaultControlTintColor()).pixel(5, 5));
    // Stored artwork named after the base plus "Aqua" is used as it is: the cyan stays cyan and is
    // not darkened.
    QVImages::setImage("tintedAqua", solidImage(20, 20, Qt::cyan));
    button.setImageBaseName("tinted");
    button.controlTintChanged();
    EXPECT_EQ(button.alternateImage().pixelColor(5, 5), QColor(Qt::cyan));
    button.setCheckable(true);
    button.setChecked(true);
    EXPECT_EQ(button.currentImage().pixelColor(5, 5), QColor(Qt::cyan));
    QVImages::setImage("tintedAqua", QImage());

    // Variants found by suffix; missing ones stay empty.
    QVImages::setImage("transport", solidImage(20, 20, Qt::blue));
    // Of the variants only the hit mask is stored, so the hover and disabled images must be null
    // and not borrow the plain picture.
    QVImages::setImage("transport_hitmask", maskWith({{1, 1, 255}}));
    button.setImageName("transport");
    button.awakeFromNib();
    EXPECT_TRUE(button.hoverImage().isNull());
    EXPECT_TRUE(button.disabledImage().isNull());
    EXPECT_FALSE(button.hitMaskImage().isNull());
    QVImages::setImage("transport", QImage());
    QVImages::setImage("transport_hitmask", QImage());
}

TEST(ShapedButton, TitleIsCentredInItsRectangle)
{
    ZKShapedButton button;
    button.resize(80, 30);
    // A white picture under black text means that any dark pixel found belongs to the title.
    button.setImage(solidImage(80, 30, Qt::white));
    QVTextAttributes attributes{QFont(), QColor(Qt::black)};
    button.setTitleAttributes(attributes);
    button.setText("Go");
    QImage shot = grabImage(&button);
    // Finds the first and last columns with a pixel darker than half lightness, or -1 for both if
    // there is none. Their midpoint is the centre of the drawn text.
    auto darkColumns = [](const QImage &image) {
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixelColor(x, y).lightness() < 128) {
                    if (first < 0)
                        first = x;
                    last = x;
                }
        return std::pair(first, last);
    };
    auto [first, last] = darkColumns(shot);
    ASSERT_GE(first, 0);
    // The button is 80 wide, so the centre is 40; the 40-wide rectangle set next moves it to 20.
    // The tolerance of 3 allows for glyphs that do not fill their advance evenly.
    EXPECT_NEAR((first + last) / 2.0, 40, 3) << "height 0 title rectangle: the bounds";
    button.setTitleRect(QRectF(0, 0, 40, 30));
    std::tie(first, last) = darkColumns(grabImage(&button));
    EXPECT_NEAR((first + last) / 2.0, 20, 3);
    saveShot(&button, "shaped_button_title");
    button.setText(QString());
    std::tie(first, last) = darkColumns(grabImage(&button));
    EXPECT_EQ(first, -1) << "an empty title draws no text";
}

TEST(DropDownShapedButton, MenuOpensFifteenPointsBelowTheTopLeftCorner)
{
    QWidget window;
    window.resize(200, 200);
    window.move(50, 50);
    auto *button = new QVDropDownShapedButton(&window);
    button->setGeometry(20, 20, 40, 20);
    button->setImage(solidImage(40, 20, Qt::blue));
    QMenu menu;
    menu.addAction("AAC");
    menu.addAction("MP3");
    button->setMenu(&menu);
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPoint shownAt;
    bool wasDown = false;
    // Queued before the press, because the press does not return until the menu has closed. The
    // timer fires while the menu is open, records where it is and closes it; without that the test
    // would hang.
    QTimer::singleShot(0, &menu, [&] {
        shownAt = menu.pos();
        wasDown = button->isDown() && button->isMouseDown();
        menu.close();
    });
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(30, 10));
    // The position is measured from the button's corner, not from the press at (30,10). The button
    // is 20 high, so the menu covers its last 5 points.
    EXPECT_EQ(shownAt, button->mapToGlobal(QPoint(0, 15)));
    EXPECT_TRUE(wasDown);
    // Closing the menu already lifts the button, before the mouse release arrives.
    EXPECT_FALSE(button->isDown());
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(30, 10));
    EXPECT_FALSE(button->isMouseDown());
    EXPECT_EQ(clicked.count(), 0) << "the drop-down sends no action";
}

TEST(CustomButtonCell, ShowsTheDisabledVariantWhileItsWindowIsInactive)
{
    QVImages::setImage("mode", solidImage(16, 16, Qt::blue));
    QVImages::setImage("mode_disabled", solidImage(16, 16, Qt::lightGray));
    QWidget matrix, other;
    matrix.resize(40, 40);
    other.resize(40, 40);
    auto *cell = new QVCustomButtonCell(&matrix);
    cell->setGeometry(0, 0, 40, 40);
    cell->setImageName("mode");
    cell->setAlternateImage(solidImage(16, 16, Qt::red));
    matrix.show();
    other.show();
    QApplication::setActiveWindow(&other);
    // Activation comes from the window system some time after the request, so it is waited for;
    // the long limit costs time only on failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !matrix.isActiveWindow(); }, 30000));
    // (20,20) is the middle of the cell and outside a 16 x 16 picture drawn at the corner, so this
    // pixel also shows that the picture is not left there.
    EXPECT_EQ(grabImage(cell).pixelColor(20, 20), QColor(Qt::lightGray));
    saveShot(cell, "matrix_cell_inactive");

    QApplication::setActiveWindow(&matrix);
    ASSERT_TRUE(QTest::qWaitFor([&] { return matrix.isActiveWindow(); }, 30000));
    EXPECT_EQ(grabImage(cell).pixelColor(20, 20), QColor(Qt::blue));
    cell->setCheckable(true);
    cell->setChecked(true);
    // In an active window the checked state picks the alternate image.
    EXPECT_EQ(grabImage(cell).pixelColor(20, 20), QColor(Qt::red));

    // No "_disabled" artwork: an inactive window shows no image at all.
    cell->setImageName("mode_without_variant");
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !matrix.isActiveWindow(); }, 30000));
    // Here the cell differs from ZKShapedButton, which falls back to its normal image when the
    // disabled one is missing.
    EXPECT_TRUE(cell->currentImage().isNull());
    QVImages::setImage("mode", QImage());
    QVImages::setImage("mode_disabled", QImage());

    // A title rectangle centres the title horizontally only.
    cell->setText("Mono");
    cell->setTitleRect(QRectF(10, 4, 30, 12));
    QImage canvas(40, 40, QImage::Format_ARGB32);
    QPainter p(&canvas);
    const QRectF drawn = cell->drawTitle(p, "Mono", cell->rect());
    const double w = QFontMetricsF(cell->font()).horizontalAdvance("Mono");
    // The free width is split evenly: a title 24 wide in the 30-wide rectangle at x 10 starts at
    // 10 + 3 = 13. The top and height are taken from the rectangle unchanged.
    EXPECT_DOUBLE_EQ(drawn.x(), 10 + (30 - w) / 2);
    EXPECT_DOUBLE_EQ(drawn.y(), 4);
    EXPECT_DOUBLE_EQ(drawn.height(), 12);
    cell->setTitleRect(QRectF());
    // Without a title rectangle the frame passed in comes back as it is, with no centring.
    EXPECT_EQ(cell->drawTitle(p, "Mono", QRectF(1, 2, 3, 4)), QRectF(1, 2, 3, 4));
}

} // namespace
