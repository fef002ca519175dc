#include "OVLAudioEditorView.h"
#include "QVAudioEditorView.h"
#include "QVEditorSettings.h"

#include <QApplication>
#include <QDir>
#include <QWheelEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

// Views are locals of the test bodies, so they are destroyed before TearDown and can still remove
// their observers from live settings. TearDown then withdraws the shared pointer before the
// settings member itself goes away.
class EditorViewTest : public ::testing::Test {
protected:
    void SetUp() override { QVEditorSettingsSource::setShared(&settings); }
    void TearDown() override
    {
        QVEditorSettingsSource::setShared(nullptr);
        // The factory outlasts a single test. Left installed, it would make create() return the
        // application's view where a later run expects the plain one.
        OVLAudioEditorView::setFactory(nullptr);
    }
    QVEditorSettingsStandIn settings;
};

TEST_F(EditorViewTest, FactoryYieldsTheApplicationsViewOnceInstalled)
{
    std::unique_ptr<OVLAudioEditorView> before(OVLAudioEditorView::create());
    EXPECT_EQ(dynamic_cast<QVAudioEditorView *>(before.get()), nullptr);
    QVAudioEditorView::installFactory();
    QWidget window;
    // The window owns this view through Qt parenting and deletes it. The first view has no parent,
    // hence its unique_ptr.
    OVLAudioEditorView *view = OVLAudioEditorView::create(&window);
    EXPECT_NE(dynamic_cast<QVAudioEditorView *>(view), nullptr);
    EXPECT_EQ(view->parentWidget(), &window);
    // The labels it draws come from its own dark cell, set up as the base sets up its cell.
    ASSERT_TRUE(view->overlayCell());
    EXPECT_EQ(view->overlayCell()->bgColor(), QColor(Qt::darkGray));
    EXPECT_EQ(view->overlayCell()->textColor(), QColor(Qt::white));
    EXPECT_FALSE(view->overlayCell()->leftCapImage().isNull());
    // Installing the factory affects later create() calls only, so the earlier view keeps the base
    // colours.
    EXPECT_EQ(before->overlayCell()->bgColor(), QColor(Qt::gray));
}

TEST_F(EditorViewTest, ChangingOneEditorColourRecoloursTheView)
{
    auto view = std::make_unique<QVAudioEditorView>();
    view->resize(200, 80);
    // One open view accounts for nine observers, the figure that must remain at the end when only
    // the second view is left.
    EXPECT_EQ(settings.observerCount(), 9);
    EXPECT_EQ(view->colorForKey("trackOneColor"),
              QVEditorSettingsSource::colorForKey(settings.editorSettings(), "trackOneColor"));

    // Two open views follow a colour at once.
    QVAudioEditorView other;
    other.resize(200, 80);
    settings.setColor("trackOneColor", QColor(200, 10, 10));
    settings.setColor("waveformBackgroundColor", QColor(10, 200, 10));
    EXPECT_EQ(view->colorForKey("trackOneColor"), QColor(200, 10, 10));
    EXPECT_EQ(other.colorForKey("trackOneColor"), QColor(200, 10, 10));
    QImage shot = view->grab().toImage();
    // Both views have the same size, so one point serves for both. Neither has an audio editor
    // set, and the centre shows plain background.
    const QPoint middle = view->waveformRect().center().toPoint();
    EXPECT_EQ(shot.pixelColor(middle), QColor(10, 200, 10)) << "the waveform's background";
    EXPECT_EQ(other.grab().toImage().pixelColor(middle), QColor(10, 200, 10));
    // QImage::save() does not create missing directories.
    QDir().mkpath(QV_SCREENSHOT_DIR);
    shot.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/audio_editor_view.png");

    // Track two colours take alpha 0.75; highlights take their own alphas and blend modes.
    settings.setColor("trackTwoColor", QColor(0, 0, 255));
    EXPECT_EQ(view->colorForKey("trackTwoColor"), QColor::fromRgbF(0, 0, 1, 0.75f));
    settings.setColor("selectionColor", QColor(0, 255, 0));
    EXPECT_EQ(view->highlightLayers("selectHighlight"),
              QList<OVLAudioEditorView::HighlightLayer>({{QColor::fromRgbF(0, 1, 0, 0.5f), 0}}));
    EXPECT_EQ(view->highlightLayers("deleteHighlight").size(), 2);
    EXPECT_EQ(view->highlightLayers("deleteHighlight").first().blendMode, 13);
    EXPECT_EQ(view->colorForKey("fadeHighlight"),
              QVEditorSettingsSource::colorForKey(settings.editorSettings(), "fadeColor"));

    // A missing colour leaves the previous entry.
    settings.setColor("trackTwoColor", QColor());
    EXPECT_EQ(view->colorForKey("trackTwoColor"), QColor::fromRgbF(0, 0, 1, 0.75f));
    // The background preference reloads the tables, but the view's background stays grey.
    settings.setColor("backgroundColor", QColor(255, 0, 255));
    EXPECT_EQ(view->colorForKey("backgroundColor"), QColor::fromRgbF(0.8f, 0.8f, 0.8f));
    // Grey 0.8 is exactly 204 of 255, so reading it back from an 8-bit pixel loses nothing and an
    // exact comparison holds.
    EXPECT_EQ(view->grab().toImage().pixelColor(1, 1), QColor::fromRgbF(0.8f, 0.8f, 0.8f).toRgb());

    view.reset();
    EXPECT_EQ(settings.observerCount(), 9) << "the view removes its observers; the other view's stay";
}

TEST_F(EditorViewTest, WheelZoomsOrScrollsAndMagnifyZooms)
{
    QVAudioEditorView view;
    view.setZoomLevel(0.5f);
    view.setScrollValue(0.5f);
    // Each case starts from the state the one before it left. Zoom gains dy / 100: 0.5 + 0.003 =
    // 0.503, then 0.503 - 0.02 = 0.483. The axis with the larger magnitude decides which of the
    // two values changes.
    struct Case {
        double dx, dy;
        float zoom, scroll;
    } cases[] = {
        {-0.3, 0.3, 0.503f, 0.5f}, // a tie zooms
        {5, 1, 0.503f, 0.45f},     // horizontal: scrolls back by dx / 100
        {0, -2, 0.483f, 0.45f},
        {0, 1e9, 1.0f, 0.45f},     // clamped
    };
    for (const auto &c : cases) {
        view.scrollWheel(c.dx, c.dy);
        EXPECT_FLOAT_EQ(view.zoomLevel(), c.zoom) << c.dx << " " << c.dy;
        EXPECT_FLOAT_EQ(view.scrollValue(), c.scroll) << c.dx << " " << c.dy;
    }
    view.setZoomLevel(0.2f);
    view.magnifyWithDelta(50);
    // The delta is divided by 500, so 50 adds 0.1. The sum is formed in double and narrowed
    // afterwards, as the expected value is here.
    EXPECT_FLOAT_EQ(view.zoomLevel(), float(double(0.2f) + 0.1));
    view.setZoomLevel(1.0f);
    view.magnifyWithDelta(3);
    EXPECT_EQ(view.zoomLevel(), 1.0f);
    // Deltas that are not finite must not leave a NaN or an infinity in the zoom, which starts
    // here at its upper limit.
    view.scrollWheel(std::numeric_limits<double>::quiet_NaN(), 1);
    view.magnifyWithDelta(std::numeric_limits<double>::infinity());
    EXPECT_EQ(view.zoomLevel(), 1.0f);

    // A real wheel notch is one line.
    view.setZoomLevel(0.5f);
    // An angle delta of 120 is one notch in Qt's eighths of a degree. The pixel delta is empty, so
    // the view has to work from the angle: one line adds 1 / 100, giving 0.51.
    QWheelEvent notch(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &notch);
    EXPECT_FLOAT_EQ(view.zoomLevel(), 0.51f);
}

} // namespace
