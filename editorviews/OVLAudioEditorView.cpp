#include "OVLAudioEditorView.h"

#include "OVLEditorCells.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
OVLAudioEditorView::Factory &factory()
{
    static OVLAudioEditorView::Factory f;
    return f;
}

float unit(float v)
{
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}
} // namespace

OVLAudioEditorView *OVLAudioEditorView::create(QWidget *parent)
{
    if (factory())
        if (OVLAudioEditorView *view = factory()(parent))
            return view;
    return new OVLAudioEditorView(parent);
}

void OVLAudioEditorView::setFactory(Factory f)
{
    factory() = std::move(f);
}

int OVLAudioEditorView::sLiveViews = 0;

OVLAudioEditorView::OVLAudioEditorView(QWidget *parent)
    : OVLAudioWaveformView(parent), mSharedImages(OVLSharedEditorImages::sharedImages())
{
    ++sLiveViews;
    loadColors();
}

OVLAudioEditorView::~OVLAudioEditorView()
{
    if (--sLiveViews == 0)
        OVLSharedEditorImages::deallocateSharedImages();
}

void OVLAudioEditorView::setColor(const QColor &color, const QString &key)
{
    if (color.isValid())
        mColors.insert(key, color);
}

void OVLAudioEditorView::addHighlightColor(const QColor &color, int blendMode, const QString &region)
{
    if (color.isValid())
        mHighlights[region].append({color, blendMode});
}

void OVLAudioEditorView::setZoomLevel(float level)
{
    mZoomLevel = unit(level);
    update();
}

void OVLAudioEditorView::setScrollValue(float value)
{
    mScrollValue = unit(value);
    update();
}

void OVLAudioEditorView::loadColors()
{
    setColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f), "backgroundColor");
    setColor(Qt::white, "waveformBackgroundColor");
    setColor(QColor(40, 90, 160), "trackOneColor");
    setColor(QColor(40, 130, 70), "trackTwoColor");
}

std::unique_ptr<QVOverlayCell> OVLAudioEditorView::makeOverlayCell() const
{
    return std::make_unique<OVLAudioEditorOverlayCell>();
}

void OVLAudioEditorView::paintEvent(QPaintEvent *)
{
    // Until the waveform drawing exists: the background, the waveform area and each track's
    // centre line in its colour.
    QPainter p(this);
    p.fillRect(rect(), colorForKey("backgroundColor"));
    const QRect wave = rect().adjusted(4, 4, -4, -4);
    if (wave.isEmpty())
        return;
    p.fillRect(wave, colorForKey("waveformBackgroundColor"));
    const int half = wave.height() / 2;
    p.fillRect(QRect(wave.x(), wave.y() + half / 2, wave.width(), 2), colorForKey("trackOneColor"));
    p.fillRect(QRect(wave.x(), wave.y() + half + half / 2, wave.width(), 2), colorForKey("trackTwoColor"));
}
