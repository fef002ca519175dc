/*
 * Paints the editor view into images and compares single pixels, label records, cursor shapes and
 * tooltip areas with the expected layout. The Drawn fixture installs a set of known colours,
 * builds the view at a fixed size and, through bind(), gives it a model without audio and a peak
 * cache filled by hand, so each expected colour and position can be worked out. Tests then change
 * regions or selection, tell the view and grab it, which paints at once without a window. The
 * later tests count paints, feed in degenerate models and check slider undo and the zoom gesture.
 */
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLEditorCells.h"
#include "OVLMirroredSlider.h"
#include "OVLSharedEditorImages.h"
#include "QVAudioEditorView.h"
#include "QVEditorSettings.h"
#include "QVImages.h"
#include "UndoManager.h"
#include "ViewGeometry.h"

#include "CoreAudioTypes.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Frames per second of the test model; times in the tests become frames by multiplying with it.
constexpr double kRate = 44100;

// A silent source of a chosen length whose peak envelope the test fills; one track.
class Source : public OVLAudioEditor {
public:
    // The length counts all frames, removed ones included.
    explicit Source(int64_t frames) : mFrames(frames) {}
    // The comma expression sets the frame count to 0 and then returns status 0: a successful read
    // at the end of the audio.
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *) override { return *ioFrames = 0, 0; }
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *, AudioStreamPacketDescription *, bool, bool) override
    {
        return *ioFrames = 0, 0;
    }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        *out = {};
        out->mSampleRate = kRate;
        out->mChannelsPerFrame = 2;
        return 0;
    }
    // The whole timeline with its cuts still in place, unlike totalRegionVisible().
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndexWithLength(0, mFrames); }
    // The argument is ignored: the answer is always the timeline without its collapsed cuts. For
    // 1000000 frames with the cut [100000, 199999] collapsed, 100000 frames are hidden and the
    // length is 900000.
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override
    {
        int64_t hidden = 0;
        // A removed region takes no room only when it is neither visible nor shown on both sides;
        // silenced regions count in full. The const_cast is there because this method is const and
        // skippedRegions() is not.
        for (const auto &r : const_cast<Source *>(this)->skippedRegions())
            if (r->type() == OVLAudioRegion::kTypeRemoved && !r->visible() && !r->showBoth())
                hidden += r->length();
        return OVLAudioRegion::regionAtIndexWithLength(0, mFrames - hidden);
    }
    int64_t totalLengthVisible(bool visible) const override { return totalRegionVisible(visible)->length(); }
    void setReadLocation(int64_t frame) override { mCurReadLocation = frame; }
    // Hands out each marker of the model, even one inside a collapsed cut.
    Markers visibleMarkers() const override { return const_cast<Source *>(this)->markers(); }
    // A switch the tests flip directly to put the model into its loading state.
    bool isLoading() const override { return loading; }
    bool loading = false;

private:
    int64_t mFrames;
};

// Made through the view region's factory, so the view gets regions of its own class. The end is
// inclusive: region(400000, 499999, ...) is 100000 frames long.
OVLAudioRegion::Ptr region(int64_t index, int64_t end, uint32_t type, bool visible, bool showBoth = false)
{
    auto r = OVLAudioEditorViewRegion::regionAtIndex(index, end, OVLAudioEditorViewRegion::factory());
    r->setType(type);
    r->setVisible(visible);
    r->setShowBoth(showBoth);
    return r;
}

// Lets neighbouring channels differ by one step, since blending and rounding can shift a channel
// by that much.
bool grey(const QColor &c)
{
    return std::abs(c.red() - c.green()) <= 1 && std::abs(c.green() - c.blue()) <= 1;
}

// 561 x 149 gives a waveform rectangle of 500 x 100 points at (31.5, 20.5).
class Drawn : public ::testing::Test {
protected:
    // The colours are installed before the view is built, so it starts with this source as the
    // shared one.
    void SetUp() override
    {
        QVEditorSettingsSource::setShared(&settings);
        // Both track colours are the same blue, so a waveform pixel has one expected value
        // wherever in the peak it lies.
        settings.setColor("trackOneColor", QColor(0, 0, 255));
        settings.setColor("trackOneSecondaryColor", QColor(0, 0, 255));
        settings.setColor("waveformBackgroundColor", Qt::white);
        settings.setColor("selectionColor", QColor(255, 0, 0));
        settings.setColor("fadeColor", QColor(0, 160, 0));
        view = std::make_unique<QVAudioEditorView>();
        view->resize(561, 149);
    }
    void TearDown() override
    {
        // The view goes first, while the source it reads from still exists; then the shared
        // pointer is cleared, before the settings member is destroyed.
        view.reset();
        QVEditorSettingsSource::setShared(nullptr);
    }
    // Binds a model whose every peak is full scale.
    void bind(int64_t frames)
    {
        // Replaces the model on every call, so a test can bind again with another length.
        model = std::make_shared<Source>(frames);
        model->setUndoManager(undo);
        view->setAudioEditor(model);
        // Asked after the model is set and the view has its size; the cache must hold exactly this
        // many floats of 4 bytes each.
        const uint32_t n = view->numHighLevelSamples();
        std::vector<float> full(n, 1.0f);
        view->setSamplesCache(QByteArray(reinterpret_cast<const char *>(full.data()), qsizetype(n) * 4), 0, false);
    }
    // grab() renders the widget synchronously, so a test needs neither show() nor the event loop
    // to see a change.
    QImage shot() { return view->grab().toImage(); }
    // A pixel at a bottom-left point.
    static QColor at(const QImage &image, double x, double y)
    {
        // Flips y, since image rows count from the top: in a view 149 high, y = 70.5 reads row 78.
        // Fractions are cut off, not rounded.
        return image.pixelColor(int(x), int(image.height() - y));
    }
    // In bottom-left coordinates, ready for at(): 20.5 + 50 = 70.5 at the fixture's size.
    double midY() const { return view->waveformRect().center().y(); }
    // Time to x as the drawing must place it.
    double xOf(int64_t relative) const
    {
        // The offset is rounded to a whole point before the rectangle's x is added. With 900000
        // frames visible from 0 over 500 points, frame 50000 lies at 27.8, so 28 + 31.5 gives
        // 59.5.
        const QRectF w = view->waveformRect();
        const auto v = view->visibleRegion();
        return w.x() + std::nearbyint(double(relative - v->index()) / double(v->length()) * w.width());
    }

    // Declared before the view, so it would outlive the view even without TearDown().
    QVEditorSettingsStandIn settings;
    std::shared_ptr<plat::UndoManager> undo = std::make_shared<plat::UndoManager>();
    std::shared_ptr<Source> model;
    std::unique_ptr<QVAudioEditorView> view;
};

TEST_F(Drawn, LayersStandInTheirOrderAtTheirX)
{
    bind(1000000);
    // Relative frames: the collapsed cut [100000, 199999] takes no room.
    auto collapsed = region(100000, 199999, OVLAudioRegion::kTypeRemoved, false);
    // Without its fades the waveform keeps full height right up to the cut, which the last check
    // of this test relies on.
    collapsed->setFadeEnabled(false);
    auto disclosed = region(400000, 499999, OVLAudioRegion::kTypeRemoved, true);
    auto silenced = region(700000, 799999, OVLAudioRegion::kTypeSilenced, true, true);
    silenced->setFadeEnabled(false);
    model->setSkippedRegions({collapsed, disclosed, silenced});
    model->setMarkers({OVLAudioMarker::markerWithName("a", 350000), OVLAudioMarker::markerWithName("b", 450000)});
    // Frames of the view's timeline, with the collapsed cut already taken out, while regions and
    // markers are given in frames of the whole source.
    view->setSelectedRegion(OVLAudioRegion::regionAtIndex(220000, 330000));
    // The regions went straight into the model, so the view is told that the waveform changed
    // before it is painted.
    view->waveformEdited();
    const QImage image = shot();
    QDir().mkpath(QV_SCREENSHOT_DIR);
    image.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/editor_view_layers.png");

    // On the view's timeline the disclosed cut spans 300000...399999, the silenced span
    // 600000...699999, the selection 220000...330000 and the first marker stands at 250000.
    const double y = midY();
    EXPECT_EQ(at(image, xOf(50000), y), QColor(0, 0, 255)) << "the waveform alone";
    // Inside the selection and clear of the marker line at 250000; both red and blue must show, so
    // the selection is translucent.
    const QColor selected = at(image, xOf(235000), y);
    EXPECT_GT(selected.red(), 100) << "selection over the waveform";
    EXPECT_GT(selected.blue(), 60);
    // Lies in the cut but past the selection's end at 330000, and about 6 points from the second
    // marker's place at 350000.
    const QColor cut = at(image, xOf(360000), y);
    EXPECT_TRUE(grey(cut)) << "a disclosed cut loses its colour: " << cut.name().toStdString();
    EXPECT_LT(cut.lightness(), 255);
    // Between 300000 and 330000 the cut and the selection overlap, so the order of these two
    // layers shows here.
    const QColor cutSelected = at(image, xOf(315000), y);
    EXPECT_GT(cutSelected.red(), cutSelected.blue() + 40) << "selection over the cut";
    EXPECT_TRUE(grey(at(image, xOf(650000), y))) << "a silenced span is shaded the same way";
    // The marker line stands over the selection.
    const double mx = xOf(250000);
    // The darkest of three columns is taken, as the line may fall one pixel to either side of the
    // computed x.
    int darkest = 255;
    for (int dx = -1; dx <= 1; ++dx)
        darkest = std::min(darkest, at(image, mx + dx, y - 20).lightness());
    EXPECT_LT(darkest, 30) << "marker line on top";
    // Nothing shows of the collapsed cut but its dashed line at the cut (no fades).
    EXPECT_EQ(at(image, xOf(90000), y), QColor(0, 0, 255));
}

TEST_F(Drawn, MissingColoursAndHighlightsHaveTheirDefaults)
{
    OVLAudioEditorView bare;
    EXPECT_EQ(bare.colorForKey("nothing"), QColor::fromRgbF(1, 1, 0, 0.25f));
    EXPECT_EQ(bare.highlightForKey("nothing"),
              QList<OVLAudioEditorView::HighlightLayer>({{QColor::fromRgbF(0, 0, 0, 0.25f), 0}}));
    // The application's view has its own layers; a key it never fills keeps the default.
    EXPECT_EQ(view->highlightForKey("selectHighlight").size(), 1);
    // Two layers here against one for the default, so the application's view must have filled this
    // key itself.
    EXPECT_EQ(view->highlightForKey("deleteHighlight").size(), 2);
    EXPECT_EQ(view->highlightForKey("other").size(), 1);

    // A selection drawn without a "selectHighlight" layer is black at 0.25 over the waveform.
    bare.resize(561, 149);
    // No peak cache is handed over, so near the lower edge there is only background under the
    // selection.
    auto source = std::make_shared<Source>(1000000);
    bare.setAudioEditor(source);
    bare.setColor(Qt::white, "waveformBackgroundColor");
    bare.setColor(QColor(0, 0, 255), "trackOneColor");
    bare.setColor(QColor(0, 0, 255), "trackOneSecondaryColor");
    bare.updateWaveformColors();
    bare.setSelectedRegion(OVLAudioRegion::regionAtIndex(0, 1000000));
    const QImage image = bare.grab().toImage();
    const QRectF w = bare.waveformRect();
    // Five points above the lower edge of the waveform area, far from its middle line.
    const QColor c = image.pixelColor(int(w.center().x()), int(bare.height() - (w.y() + 5)));
    // 255 * (1 - 0.25) is 191.25, and the same in all three channels, hence also grey.
    EXPECT_NEAR(c.red(), 191, 2) << "white under black at 0.25";
    EXPECT_TRUE(grey(c));
    // A key with no colour draws yellow at 0.25: the track colour of the second track is unset.
    EXPECT_EQ(bare.colorForKey("trackTwoColor"), QColor::fromRgbF(1, 1, 0, 0.25f));
}

TEST_F(Drawn, RulerStepsAndCellClasses)
{
    // Tick columns in the ruler strip, left to right.
    auto ticks = [&] {
        const QImage image = shot();
        const QRectF w = view->waveformRect();
        QList<int> xs;
        // Reads one row, 3 points below the top of the waveform rectangle, and takes only the
        // exact tick colour, so blended pixels are not counted.
        for (int x = int(w.x()) + 8; x < int(w.x() + w.width()) - 8; ++x)
            if (at(image, x, w.y() + w.height() - 3) == QColor(64, 64, 64))
                xs << x;
        return xs;
    };
    // 150 s per 100 points: ticks every 120 s, 80 points apart.
    bind(int64_t(750 * kRate) + 1);
    QList<int> xs = ticks();
    // Three ticks give at least two gaps, so the loop below cannot pass without comparing
    // anything.
    ASSERT_GE(xs.size(), 3);
    for (int i = 1; i < xs.size(); ++i)
        EXPECT_NEAR(xs[i] - xs[i - 1], 80, 1);
    EXPECT_TRUE(view->cellClass() == typeid(OVLAudioWaveformShaderCell));

    // At zoom exactly 1, 100 points' worth of time apart, drawn by graph cells.
    view->setZoomLevel(1);
    // Scrolls to the middle, so the ticks are checked away from the start of the timeline.
    view->setScrollValue(0.5f);
    xs = ticks();
    ASSERT_GE(xs.size(), 3);
    for (int i = 1; i < xs.size(); ++i)
        EXPECT_NEAR(xs[i] - xs[i - 1], 100, 1);
    EXPECT_TRUE(view->cellClass() == typeid(OVLAudioWaveformGraphCell));
}

TEST(DisclosureImages, TheSecondImageIsNeverUsed)
{
    // The pairs 0.95 and 0.94, 0.76 and 0.75, 0.06 and 0.05 stand on either side of a change of
    // image, so a shifted limit or a changed comparison fails here.
    struct Case {
        float d;
        const char *image;
    } cases[] = {{1, "disclosure_1"},   {0.95f, "disclosure_1"},  {0.94f, "disclosure_3"}, {0.76f, "disclosure_3"},
                 {0.75f, "disclosure_4"}, {0.5f, "disclosure_6"}, {0.06f, "disclosure_10"}, {0.05f, "disclosure_11"},
                 {0, "disclosure_11"}};
    for (const auto &c : cases)
        EXPECT_EQ(OVLAudioEditorView::disclosureImageName(c.d), c.image) << c.d;
    // Sweeps the whole range in steps of 0.01, as the table above only samples it.
    for (int i = 0; i <= 100; ++i)
        EXPECT_NE(OVLAudioEditorView::disclosureImageName(i / 100.0f), "disclosure_2");
    // The second argument picks the side: -1 gives the first image and 1 the last, while 0 with
    // type 5 gives an empty name.
    EXPECT_EQ(OVLAudioEditorView::imageNameForFadeType(7, -1), "editor_envelope_linear_first");
    EXPECT_EQ(OVLAudioEditorView::imageNameForFadeType(1, 1), "editor_envelope_log_last");
    EXPECT_EQ(OVLAudioEditorView::imageNameForFadeType(0, 1), "editor_envelope_none");
    EXPECT_EQ(OVLAudioEditorView::imageNameForFadeType(5, 0), "") << "no toggle for another family";
}

class MissingGlyphs : public Drawn {
protected:
    void SetUp() override
    {
        // Glyph artwork gone: the drawing falls back to filled rectangles.
        setEditorImageLookup([](const QString &name) {
            // A null image stands for missing artwork; names outside the two glyph groups are
            // still looked up as usual.
            return name.startsWith("editor_") || name.startsWith("disclosure_") ? QImage() : QVImages::imageNamed(name);
        });
        // Images already loaded are kept between tests, so they are dropped here; otherwise the
        // new lookup would not be asked for them.
        OVLSharedEditorImages::deallocateSharedImages();
        Drawn::SetUp();
    }
    void TearDown() override
    {
        // The view is taken down first, then the usual lookup is restored and the images dropped
        // again, so later tests do not inherit the missing glyphs.
        Drawn::TearDown();
        setEditorImageLookup({});
        OVLSharedEditorImages::deallocateSharedImages();
    }
};

TEST_F(MissingGlyphs, FallbackRectanglesAreTheSharedGlyphRectangles)
{
    bind(1000000);
    auto disclosed = region(400000, 499999, OVLAudioRegion::kTypeRemoved, true);
    // Not visible but shown on both sides, so it hides no frames: the timeline stays 1000000 long
    // and positions equal those in the source.
    auto end = region(900000, 999999, OVLAudioRegion::kTypeRemoved, false, true);
    end->setEndRegion(true);
    end->setFadeLength(20000);
    model->setSkippedRegions({disclosed, end});
    view->waveformEdited();
    const QImage image = shot();
    // Builds the cursor and tooltip areas, which the grab alone is not relied on to do.
    view->resetCursorRects();
    const auto tooltips = view->tooltipAreas();
    const auto tooltipRect = [&](const QString &key) {
        for (const auto &t : tooltips)
            if (t.key == key)
                return t.rect;
        // An unknown key gives an empty rectangle, which differs from any glyph's and so fails the
        // comparison.
        return QRectF();
    };
    // The edges as float, the form the view's rectangle methods are given. The right edge is the
    // first frame after the cut, 500000, as the region's end is inclusive.
    const float x0 = float(xOf(400000)), x1 = float(xOf(500000));
    // The fade reaches 20000 frames ahead of the end region, so its handle stands at frame 880000:
    // 440 points in, or x = 471.5.
    const float xa = float(xOf(900000 - 20000));
    struct Glyph {
        const char *what;
        QRectF rect;
        QColor fill;
        const char *tooltip;
    } glyphs[] = {
        {"left crop handle", view->leftRegionControlRectAtLocation(x0), Qt::green, "leftDeletedControlTooltip"},
        {"disclosure triangle", view->disclosureRectAtLocation(x0), Qt::blue, "disclosureOpenTooltip"},
        {"end region's fade handle", view->leftFadeControlRectAtLocation(xa, true), Qt::green,
         "mainLeftFadeControlTooltip"},
    };
    for (const Glyph &g : glyphs) {
        ASSERT_FALSE(g.rect.isEmpty()) << g.what;
        // The centre pixel proves that the fill was drawn where the view's own rectangle method
        // says the glyph is.
        EXPECT_EQ(at(image, g.rect.center().x(), g.rect.center().y()), g.fill) << g.what;
        EXPECT_EQ(tooltipRect(g.tooltip), g.rect) << g.what << ": the tooltip covers the drawn glyph";
    }
    EXPECT_EQ(view->leftRegionControlRectAtLocation(x0).size(), QSizeF(5, 5));
    EXPECT_EQ(view->leftFadeControlRectAtLocation(xa, true).size(), QSizeF(10, 10));
    EXPECT_TRUE(view->rightRegionControlRectAtLocation(x1).isEmpty()) << "the right crop handle has no stand-in";
    // The cursor over the left crop edge is the resize cursor, the end region's edge an open hand.
    EXPECT_EQ(view->cursorAtPoint(QPointF(x0, midY())), Qt::SizeHorCursor);
    EXPECT_EQ(view->cursorAtPoint(QPointF(float(xOf(900000)), midY())), Qt::OpenHandCursor);
}

// Records every label the view draws.
struct RecordingCell : QVOverlayCell {
    struct Label {
        QString text;
        QRectF frame;
        bool tail;
    };
    // Points into the view that made the cell, so records last from one drawing to the next and
    // the test can read them there.
    std::vector<Label> *labels;
    explicit RecordingCell(std::vector<Label> *out) : labels(out) {}
    void drawWithFrame(QPainter &, const QRectF &frame, const QWidget *) const override
    {
        // Title and tail are copied at the moment of drawing, so changing the cell afterwards does
        // not alter the record. Nothing is painted.
        labels->push_back({title(), frame, drawTail()});
    }
};

class RecordingView : public QVAudioEditorView {
public:
    std::vector<RecordingCell::Label> labels;
    // While the base class is being constructed a virtual call cannot reach the override below, so
    // the cells are set up again here, where it can.
    RecordingView() { setupCells(); }
    std::unique_ptr<QVOverlayCell> makeOverlayCell() const override
    {
        // The method is const but the cell has to append to the list, hence the cast.
        return std::make_unique<RecordingCell>(const_cast<std::vector<RecordingCell::Label> *>(&labels));
    }
};

TEST_F(Drawn, OverlayLabels)
{
    RecordingView v;
    v.resize(561, 149);
    model = std::make_shared<Source>(int64_t(100 * kRate));
    v.setAudioEditor(model);
    // Clears the records before painting and returns a copy, so a result holds the labels of one
    // drawing only.
    auto draw = [&] {
        v.labels.clear();
        v.grab();
        return v.labels;
    };
    // A short selection: only the start label (the end label would meet it), and the duration.
    v.setEditMode("EditSelection");
    // 100 frames out of 100 s are about 0.01 points wide, so labels at both ends would lie on top
    // of each other.
    v.setSelectedRegion(OVLAudioRegion::regionAtIndex(int64_t(10 * kRate), int64_t(10 * kRate) + 100));
    auto labels = draw();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_TRUE(labels[0].tail);
    EXPECT_FALSE(labels[1].tail) << "the duration has no tail";
    // A long one gets all three.
    v.setSelectedRegion(OVLAudioRegion::regionAtIndex(int64_t(10 * kRate), int64_t(60 * kRate)));
    EXPECT_EQ(draw().size(), 3u);

    // A span partly off screen: the duration label stays inside its band, centred on the part shown.
    v.setZoomLevel(0.8f);
    v.setScrollValue(0);
    v.setSelectedRegion(OVLAudioRegion::regionAtIndex(int64_t(15 * kRate), int64_t(90 * kRate)));
    labels = draw();
    ASSERT_FALSE(labels.empty());
    // The duration is drawn after the start and end labels, so it is the last record.
    const auto &duration = labels.back();
    const QRectF w = v.waveformRect();
    EXPECT_GE(duration.frame.x(), w.x());
    EXPECT_LE(duration.frame.x() + duration.frame.width(), w.x() + w.width() + 0.01);

    // Normalisation overlays while a slider is dragged: 100.0 % without normalisation.
    v.setEditMode(QString());
    v.mirroredSliderDidBeginTracking(v.leftNormalizationSlider());
    labels = draw();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].text, "100.0 %");
    v.mirroredSliderDidEndTracking(v.leftNormalizationSlider());
}

TEST_F(Drawn, CursorsAndTooltipsFollowTheAreas)
{
    bind(1000000);
    auto disclosed = region(400000, 499999, OVLAudioRegion::kTypeRemoved, true);
    model->setSkippedRegions({disclosed});
    view->show();
    ASSERT_TRUE(plat::test::runUntil([&] { return view->isVisible(); }));
    // Takes a bottom-left point, flips it for Qt and sends the move straight to the view; the
    // cursor shape it then has is the result.
    auto moveTo = [&](double x, double y) {
        const QPointF p = plat::fromBottomLeft(QPointF(x, y), view->height());
        QMouseEvent move(QEvent::MouseMove, p, view->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &move);
        return view->cursor().shape();
    };
    EXPECT_EQ(moveTo(xOf(100000), midY()), Qt::IBeamCursor) << "the waveform selects";
    EXPECT_EQ(moveTo(xOf(400000), midY()), Qt::SizeHorCursor) << "a cut's edge resizes";
    EXPECT_EQ(moveTo(xOf(450000), view->waveformRect().y() + view->waveformRect().height() - 25), Qt::ArrowCursor)
        << "the healer is pressed";
    const QRectF disclosure = view->disclosureRectAtLocation(float(xOf(400000)));
    EXPECT_EQ(view->tooltipKeyAtPoint(disclosure.center()), "disclosureOpenTooltip");
    EXPECT_EQ(OVLAudioEditorView::stringForToolTip("disclosureOpenTooltip"), "Click to hide the removed audio");
    // A key without a text comes back unchanged.
    EXPECT_EQ(OVLAudioEditorView::stringForToolTip("noSuchTooltip"), "noSuchTooltip");

    // None while the model loads or plays unpaused.
    model->loading = true;
    // Another move makes the view look at the model's state again, since setting the flag notifies
    // nobody.
    moveTo(xOf(100000), midY());
    EXPECT_TRUE(view->cursorAreas().isEmpty());
    EXPECT_TRUE(view->tooltipKeyAtPoint(disclosure.center()).isEmpty());
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor) << "the window's cursor applies";
    model->loading = false;
}

TEST_F(Drawn, ABurstOfRequestsIsOneDelayedPaint)
{
    bind(1000000);
    int paints = 0;
    struct Counter : QObject {
        int *count;
        explicit Counter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++*count;
            // Returning false lets the paint go on to the view; the filter only counts.
            return false;
        }
    } counter(&paints);
    view->installEventFilter(&counter);
    view->show();
    ASSERT_TRUE(plat::test::runUntil([&] { return paints > 0; }));
    // Settle, then ask many times right after a paint.
    ASSERT_TRUE(plat::test::runUntil([&] { QCoreApplication::processEvents(); return true; }));
    // One request and its paint bring the view to a known point: the count starts at zero right
    // after a paint.
    view->setNeedsDisplay(true);
    ASSERT_TRUE(plat::test::runUntil([&] { return paints > 1; }));
    paints = 0;
    for (int i = 0; i < 20; ++i)
        view->setNeedsDisplay(true);
    ASSERT_TRUE(plat::test::runUntil([&] { return paints >= 1; }));
    // Whatever was still pending has run by the time a later single-shot fires.
    bool later = false;
    // The flag is captured by reference, so the wait below also keeps it alive until the timer has
    // fired.
    QTimer::singleShot(100, [&] { later = true; });
    ASSERT_TRUE(plat::test::runUntil([&] { return later; }));
    EXPECT_EQ(paints, 1);
    view->removeEventFilter(&counter);
}

// A partial redraw that rebuilds the kept waveform (a normalisation slider's strip) keeps the
// whole waveform area: later redraws show the waveform's background, not the window's.
TEST_F(Drawn, APartialRedrawKeepsTheWholeWaveformArea)
{
    bind(1000000);
    const uint32_t n = view->numHighLevelSamples();
    std::vector<float> quiet(n, 0.0f);
    // Zero peaks replace the full-scale ones, so the waveform does not cover the background pixels
    // read below.
    view->setSamplesCache(QByteArray(reinterpret_cast<const char *>(quiet.data()), qsizetype(n) * 4), 0, false);
    view->setCachesDrawing(true);
    const QRectF w = view->waveformRect();
    // The first round starts with no kept waveform, the second with one from the round before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        view->setNeedsUpdate(true);
        (void)view->grab(QRect(0, 0, int(w.x()) + 2, view->height()));
        // The strip grabbed before was 33 points wide and touched only 1.5 points of the waveform
        // area; this full grab shows what was kept for the rest.
        const QImage image = shot();
        for (double x : {w.x() + 50, w.center().x(), w.right() - 20})
            EXPECT_EQ(at(image, x, w.y() + w.height() - 8), QColor(Qt::white)) << x;
    }
}

TEST_F(Drawn, BadInputDrawsWithoutACrash)
{
    // A model without frames: backgrounds and the LCD frame only.
    bind(0);
    view->setSelectedRegion(OVLAudioRegion::regionAtIndex(0, 10));
    QImage image = shot();
    EXPECT_EQ(at(image, view->waveformRect().center().x(), midY()), QColor(Qt::white));
    // With no frames there is no scale to divide by, so a location maps to the left edge. xOf() is
    // not used here, as it would divide by zero.
    EXPECT_EQ(view->viewLocationFromRelativeLocation(12345), float(view->waveformRect().x()));

    // A one-frame visible span: the selection covers it whole, with finite coordinates.
    bind(1);
    // Both ends are inclusive, so 0 to 0 is one frame, the entire span.
    view->setSelectedRegion(OVLAudioRegion::regionAtIndex(0, 0));
    image = shot();
    const QColor c = at(image, view->waveformRect().center().x(), midY());
    // The full-scale waveform is pure blue with no red in it, so the red can only come from the
    // selection.
    EXPECT_GT(c.red(), 100) << "the selection's layer over the whole span";

    // A zero-width view and colours of the wrong kind.
    view->resize(0, 149);
    view->grab();
    view->resize(561, 149);
    QVariantMap broken = settings.editorSettings();
    // An invalid colour removes the key and tells the observers; the view then keeps the blue it
    // had instead of falling back to its default.
    settings.setColor("trackOneColor", QColor());
    EXPECT_EQ(view->colorForKey("trackOneColor"), QColor(0, 0, 255)) << "the previous entry stays";
    view->grab();
}

TEST_F(Drawn, ANormalisationDragIsOneUndoStep)
{
    bind(1000000);
    EXPECT_FALSE(view->rightNormalizationSlider()->isVisibleTo(view.get())) << "one track: no right slider";
    OVLMirroredSlider *slider = view->leftNormalizationSlider();
    const float before = model->normalizedMaxForTrack(0);
    // Opens the bracket that ends with mirroredSliderDidEndTracking(); the changes made in between
    // become a single undo step.
    view->mirroredSliderDidBeginTracking(slider);
    EXPECT_TRUE(view->drawsNormalizationLines());
    for (double v : {0.9, 0.8, 0.7, 0.6}) {
        slider->setDoubleValue(v);
        view->changeNormalization(slider);
    }
    view->mirroredSliderDidEndTracking(slider);
    EXPECT_FLOAT_EQ(model->normalizedMaxForTrack(0), 0.6f);
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    // One undo goes back to the value before the drag, not to 0.7, the last value but one.
    EXPECT_FLOAT_EQ(model->normalizedMaxForTrack(0), before);
    EXPECT_FALSE(undo->canUndo()) << "the drag was one step";
    undo->redo();
    EXPECT_FLOAT_EQ(model->normalizedMaxForTrack(0), 0.6f);

    // A drag that never changes the value registers nothing.
    undo->removeAllActions();
    view->mirroredSliderDidBeginTracking(slider);
    // Gives the slider the value the model already has, 0.6 after the redo, so the drag ends where
    // it began.
    slider->setDoubleValue(model->normalizedMaxForTrack(0));
    view->changeNormalization(slider);
    view->mirroredSliderDidEndTracking(slider);
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(Drawn, MagnifyGestureZoomsClamped)
{
    bind(1000000);
    view->setZoomLevel(0.2f);
    QNativeGestureEvent magnify(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(5, 5),
                                QPointF(5, 5), QPointF(5, 5), 0.5, QPointF(), 0);
    QApplication::sendEvent(view.get(), &magnify);
    // 50 / 500 adds 0.1, so 0.2 becomes 0.3. The sum is formed in double and then narrowed, like
    // the expected value.
    EXPECT_FLOAT_EQ(view->zoomLevel(), float(double(0.2f) + 50.0 / 500)) << "0.5 is a z delta of 50";
    view->setZoomLevel(1.0f);
    QApplication::sendEvent(view.get(), &magnify);
    // The same gesture would lead to 1.1; the level stops at exactly 1.
    EXPECT_EQ(view->zoomLevel(), 1.0f);
}

} // namespace
