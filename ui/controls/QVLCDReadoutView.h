#pragma once
// Position bar of the editor and the library player: a duration and a current time shown as a
// filled LCD bar with a knob that the user drags. Draws no time text. Main thread only.
#include "OVLColorView.h"
#include "QVLCDProgressCell.h"

class QVLCDReadoutView;

// Told when a click or drag on the readout begins and ends (both always come, in pairs).
class QVLCDReadViewDelegate {
public:
    virtual ~QVLCDReadViewDelegate() = default;
    virtual void readoutViewDidBeginTracking(QVLCDReadoutView *view) = 0;
    virtual void readoutViewDidEndTracking(QVLCDReadoutView *view) = 0;
};

class QVLCDReadoutView : public OVLColorView, public QVLCDProgressCellView {
    Q_OBJECT
public:
    explicit QVLCDReadoutView(QWidget *parent = nullptr);
    ~QVLCDReadoutView() override;

    // Not owned; the owner clears it before it goes.
    void setDelegate(QVLCDReadViewDelegate *delegate) { mDelegate = delegate; }
    QVLCDReadViewDelegate *delegate() const { return mDelegate; }

    void setKnobImage(const QImage &image) { mProgressCell.setKnobImage(image); }
    QImage knobImage() const { return mProgressCell.knobImage(); }
    void setBackgroundColor(const QColor &color) override { mProgressCell.setBackgroundColor(color); }
    QColor backgroundColor() const override { return mProgressCell.backgroundColor(); }
    void setBorderColor(const QColor &color) { mProgressCell.setBorderColor(color); }
    QColor borderColor() const { return mProgressCell.borderColor(); }
    void setProgressCell(const QVLCDProgressCell &cell);
    QVLCDProgressCell &progressCell() { return mProgressCell; }

    void setDuration(double seconds);
    double duration() const { return mDuration; }
    // Redraws only when the knob moves.
    void setCurrentTime(double seconds);
    double currentTime() const { return mCurrentTime; }
    // Current time / duration; 0 without a duration or past its end.
    float progress() const;
    void setProgress(float progress) override;

    bool isTracking() const { return mProgressCell.isTracking(); }
    QRectF progressFrame() const override;
    // Draws at once; always false (the design's answer).
    bool drawImmediate();
    QRectF lastDrawnDiamondRect() const { return mLastDrawnDiamondRect; }

signals:
    // The action: the user moved the position (click or drag).
    void action(QVLCDReadoutView *sender);
    // Key-value change of "currentTime" or "progress".
    void changed(const QString &key);

protected:
    void cellAction() override { emit action(this); }
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointF bottomLeft(const QPointF &topLeft) const;
    void endTracking();

    double mDuration = 0;
    double mCurrentTime = 0;
    QVLCDProgressCell mProgressCell;
    QVLCDReadViewDelegate *mDelegate = nullptr;
    QRectF mLastDrawnDiamondRect;
    QPointF mLastTrackingPoint;
    bool mInClick = false;
};
