#pragma once
// A thin waveform strip of the whole file that doubles as a horizontal scroller for the editor
// view: its knob marks the visible part (value and proportion as fractions of the whole), the
// waveform outside the knob is dimmed, and dragging the knob emits action() on every step.
// Main thread only.
#include "OVLAudioWaveformView.h"

#include <QImage>
#include <QPointer>

class OVLAudioEditorView;

class OVLAudioEditorOverview : public OVLAudioWaveformView {
    Q_OBJECT
public:
    explicit OVLAudioEditorOverview(QWidget *parent = nullptr);
    ~OVLAudioEditorOverview() override;

    bool isTracking() const { return mIsTracking; }
    // Every cell's waveform colour becomes blue.
    void setSamples(const QList<QByteArray> &tracks);

    // Not owned here: the editor view is a sibling widget with its own parent.
    void setAudioEditorView(OVLAudioEditorView *view);
    OVLAudioEditorView *editorView() const;

    void setEnabledStrokeColor(const QColor &color);
    QColor enabledStrokeColor() const { return mEnabledStrokeColor; }
    void setDisabledFillColor(const QColor &color);
    QColor disabledFillColor() const { return mDisabledFillColor; }

    // Both are ignored during a drag, so mirroring the editor view does not fight it; values are
    // clamped to 0..1.
    void setFloatValue(float value, float proportion);
    void setFloatValue(float value);
    float floatValue() const { return mValue; }
    float knobProportion() const { return mKnobProportion; }

    void setNeedsTrackingRectUpdate(bool needs);
    bool needsTrackingRectUpdate() const { return mNeedsTrackingRectUpdate; }

    // The knob's inner area: the knob inset by 10 points left and right (bottom-left).
    QPainterPath copyEnabledPath() const;
    QRectF waveformRect() const override;
    QRectF knobRect() const;

signals:
    // When a press starts and when it ends.
    void trackingChanged(OVLAudioEditorOverview *overview);
    // After every drag step, moved or not.
    void action(OVLAudioEditorOverview *overview);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    // A release over the strip; nothing to do here.
    virtual void mouseUp(const QPointF &) {}
    void drawRect(QPainter &painter, const QRectF &rect) override;
    void drawWaveformBackgroundInRect(QPainter &painter, const QRectF &rect) override;
    // What subclasses extend (regions, markers, playback position); they call this one.
    virtual void drawBGInRect(QPainter &painter, const QRectF &rect);
    virtual void drawKnobInRect(QPainter &painter, const QRectF &rect);
    void viewWillStartLiveResize() override;
    void viewDidEndLiveResize() override;

private:
    void dragStep(const QPointF &pointBL);
    QRectF innerKnobRect() const;

    QPointer<QWidget> mEditorView;
    float mValue = 0;
    float mKnobProportion = 0.25f;
    QColor mDisabledFillColor;
    QColor mEnabledStrokeColor;
    QPointF mMouseDownPoint;
    QPointF mControlHitOffset;
    bool mIsTracking = false;
    bool mDragged = false;
    bool mNeedsTrackingRectUpdate = false;
    QImage mLeftBumper, mRightBumper, mLeftKnobCap, mRightKnobCap, mWaveformBGImage, mKnobBGImage;
};
