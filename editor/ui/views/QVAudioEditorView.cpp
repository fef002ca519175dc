/*
 * Keeps an editor view's colours in step with the user's settings and turns wheel and pinch input
 * into zooming and scrolling. The constructor registers one observer per key path and then loads
 * the colours. Any observed change runs observeValueForKeyPath(), which refills all colour and
 * highlight tables through loadColors() before the waveforms are updated. Wheel and gesture events
 * are converted to the units of scrollWheel() and magnifyWithDelta(), which do the actual level
 * changes.
 */
#include "QVAudioEditorView.h"

#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <cmath>

namespace {
QColor withAlpha(QColor c, float alpha)
{
    // An invalid colour, which colorForKey() returns for a missing key, passes through unchanged.
    if (c.isValid())
        c.setAlphaF(alpha);
    return c;
}

// A colour that loadColors() reads needs its path here, or a change to it goes unnoticed. The
// paths must keep the "editorSettings" prefix that observeValueForKeyPath() tests for.
const QStringList kObservedKeyPaths{
    "editorSettings.backgroundColor",       "editorSettings.waveformBackgroundColor",
    "editorSettings.trackOneColor",         "editorSettings.trackOneSecondaryColor",
    "editorSettings.trackTwoColor",         "editorSettings.trackTwoSecondaryColor",
    "editorSettings.endFadeColor",          "editorSettings.fadeColor",
    "editorSettings.selectionColor",
};
} // namespace

QVAudioEditorView::QVAudioEditorView(QWidget *parent) : OVLAudioEditorView(parent)
{
    // The base made its cells before this class existed: again, now with the application's.
    setupCells();
    // Registered first, so that loadColors() reads from the very source being observed.
    registerOurObservers();
    loadColors();
}

QVAudioEditorView::~QVAudioEditorView()
{
    // The observers capture this view, so they must be gone before it is.
    unregisterOurObservers();
}

void QVAudioEditorView::installFactory()
{
    OVLAudioEditorView::setFactory([](QWidget *parent) { return new QVAudioEditorView(parent); });
}

void QVAudioEditorView::registerOurObservers()
{
    // Remembered because tokens mean something only to the source that issued them, and shared()
    // may return another one by the time they are removed. The source has to outlive the view. A
    // second registration needs unregisterOurObservers() first.
    mObserved = QVEditorSettingsSource::shared();
    for (const QString &keyPath : kObservedKeyPaths)
        mTokens << mObserved->addObserver(keyPath, [this](const QString &path, const QVariant &, const QVariant &) {
            observeValueForKeyPath(path);
        });
}

void QVAudioEditorView::unregisterOurObservers()
{
    if (mObserved)
        for (int token : std::as_const(mTokens))
            mObserved->removeObserver(token);
    mTokens.clear();
    mObserved = nullptr;
}

void QVAudioEditorView::observeValueForKeyPath(const QString &keyPath)
{
    if (keyPath.startsWith("editorSettings")) {
        // The tables have to hold the new colours before the waveforms are updated from them.
        loadColors();
        updateWaveformColors();
    }
}

void QVAudioEditorView::loadColors()
{
    // Falls back to the shared source while no observers are registered.
    const QVariantMap s = (mObserved ? mObserved : QVEditorSettingsSource::shared())->editorSettings();
    auto from = [&](const char *key) { return QVEditorSettingsSource::colorForKey(s, key); };
    const QColor black75 = QColor::fromRgbF(0, 0, 0, 0.75f);
    setColor(black75, "waveformTrackOneSecondary");
    setColor(black75, "waveformTrackTwoSecondary");
    setColor(from("trackOneColor"), "trackOneColor");
    setColor(from("trackOneSecondaryColor"), "trackOneSecondaryColor");
    setColor(withAlpha(from("trackTwoColor"), 0.75f), "trackTwoColor");
    setColor(withAlpha(from("trackTwoSecondaryColor"), 0.75f), "trackTwoSecondaryColor");
    setColor(QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.5f), "playbackMarker");
    setColor(QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.25f), "playbackMarkerBG");
    setColor(QColor::fromRgbF(0, 0, 0, 1), "namedMarkerColor");
    // The view's background stays this grey whatever the preference says.
    setColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1), "backgroundColor");
    setColor(from("waveformBackgroundColor"), "waveformBackgroundColor");
    setColor(from("endFadeColor"), "endFadeHighlight");
    setColor(from("fadeColor"), "fadeHighlight");
    setColor(QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.9f), "normalizeTrackOne");
    setColor(QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.9f), "normalizeTrackTwo");

    // loadColors() runs again at every colour change, so the old highlight entries are cleared
    // before new ones are added.
    for (const char *key : {"fadeHighlight", "endFadeHighlight", "selectHighlight", "deleteHighlight"})
        resetHighlight(key);
    addHighlightColor(withAlpha(from("fadeColor"), 0.6f), 0, "fadeHighlight");
    addHighlightColor(withAlpha(from("endFadeColor"), 0.6f), 0, "endFadeHighlight");
    addHighlightColor(withAlpha(from("selectionColor"), 0.5f), 0, "selectHighlight");
    // deleteHighlight gets two entries, added in this order; the other highlights get one each.
    addHighlightColor(QColor::fromRgbF(0, 0, 0, 1), 13, "deleteHighlight");
    addHighlightColor(QColor::fromRgbF(0.85f, 0.85f, 0.85f, 0.6f), 0, "deleteHighlight");
    update();
}

std::unique_ptr<QVOverlayCell> QVAudioEditorView::makeOverlayCell() const
{
    return std::make_unique<QVOverlayCell>();
}

void QVAudioEditorView::scrollWheel(double dx, double dy)
{
    if (std::isnan(dx) || std::isnan(dy))
        return;
    // Formed in double precision from the single-precision levels, stored as single precision.
    if (std::abs(dy) >= std::abs(dx))
        setZoomLevel(float(double(zoomLevel()) + dy / 100));
    else
        setScrollValue(float(double(scrollValue()) - dx / 100));
}

void QVAudioEditorView::magnifyWithDelta(double deltaZ)
{
    if (!std::isnan(deltaZ))
        setZoomLevel(float(double(zoomLevel()) + deltaZ / 500));
}

void QVAudioEditorView::wheelEvent(QWheelEvent *event)
{
    // One notch of a wheel is one line.
    const QPoint angle = event->angleDelta();
    // Dividing as double keeps moves smaller than a notch: an angle of 30 is a quarter line and
    // zooms by 0.0025.
    scrollWheel(angle.x() / 120.0, angle.y() / 120.0);
    // Accepted, so the event does not travel on to the parent widget.
    event->accept();
}

bool QVAudioEditorView::event(QEvent *event)
{
    // Native gestures have no handler of their own in QWidget and are caught here; those other
    // than zoom go on to the base class.
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // Qt reports the magnification as a fraction; the design's delta is in hundredths.
            magnifyWithDelta(gesture->value() * 100);
            return true;
        }
    }
    return OVLAudioEditorView::event(event);
}
