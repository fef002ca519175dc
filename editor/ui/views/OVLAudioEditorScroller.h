#pragma once
// The editor's horizontal scroller: five parts (left arrow, left page, knob, right page, right
// arrow) and five optional messages to its owner besides the action: tracking start/end, a line
// step and a page step each way. A held page press repeats every 0.2 s, a held arrow every
// 0.07 s. Enabled only when there is something to scroll; input-disabled mode draws no arrows.
// Main thread only.
#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <functional>

class OVLAudioEditorScroller : public QWidget {
    Q_OBJECT
public:
    using Message = std::function<void(OVLAudioEditorScroller *)>;
    enum Part { NoPart, DecrementPage, Knob, IncrementPage, DecrementLine, IncrementLine };

    explicit OVLAudioEditorScroller(QWidget *parent = nullptr);
    ~OVLAudioEditorScroller() override;

    void setInputDisabled(bool disabled);
    bool isInputDisabled() const { return mInputDisabled; }

    // Enables the scroller exactly when the proportion is below 1.
    void setFloatValue(float value, float proportion);
    float floatValue() const { return mValue; }
    float knobProportion() const { return mProportion; }

    // Stores the flag, then sends the tracking-changed message when one is set.
    void setTracking(bool tracking);
    bool isTracking() const { return mIsTracking; }

    // Also the repeat timers' callbacks.
    void scrollLine();
    void scrollPage();

    void setTrackingChangedSelector(Message m) { mTrackingChanged = std::move(m); }
    void setScrollLineLeftSelector(Message m) { mScrollLineLeft = std::move(m); }
    void setScrollLineRightSelector(Message m) { mScrollLineRight = std::move(m); }
    void setScrollPageLeftSelector(Message m) { mScrollPageLeft = std::move(m); }
    void setScrollPageRightSelector(Message m) { mScrollPageRight = std::move(m); }

    // The part under a point in widget coordinates, and each part's rectangle.
    Part testPart(const QPointF &point) const;
    QRectF rectForPart(Part part) const;
    // The part being tracked (an arrow while one is held).
    Part hitPart() const { return mHitPart; }

    // The repeat timers while they run (null otherwise).
    const QTimer *pageScrollTrackingTimer() const { return mPageScrollTrackingTimer.isActive() ? &mPageScrollTrackingTimer : nullptr; }
    const QTimer *buttonTrackingTimer() const { return mButtonTrackingTimer.isActive() ? &mButtonTrackingTimer : nullptr; }

signals:
    // The scroller's own action: every page step and every knob move.
    void action(OVLAudioEditorScroller *scroller);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    enum class Tracking { None, Page, Knob, Arrow };
    void send(const Message &m) { if (m) m(this); }
    void drawArrow(QPainter &p, Part part, bool highlight);
    void drawKnob(QPainter &p);
    void drawPlatformKnob(QPainter &p);
    double arrowWidth() const;

    bool mInputDisabled = false;
    bool mIsTracking = false;
    Message mTrackingChanged, mScrollLineLeft, mScrollLineRight, mScrollPageLeft, mScrollPageRight;
    QTimer mButtonTrackingTimer;
    QTimer mPageScrollTrackingTimer;
    QPointF mLastMousePoint;
    QImage mKnobImage;
    float mValue = 0;
    float mProportion = 0;
    Tracking mTracking = Tracking::None;
    Part mHitPart = NoPart;
    double mKnobGrabOffset = 0;
};
