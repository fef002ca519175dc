#pragma once
// Small views of the recorder and session windows. Main thread only.
#include "OVLImagePanel.h"

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>

#include <QSplitter>

// An image view that hands clicks on to the view it sits in.
class QVImageView : public QLabel {
    Q_OBJECT
public:
    explicit QVImageView(QWidget *parent = nullptr);
    void setAccessibilityIsIgnored(bool ignored) { mAccessibilityIsIgnored = ignored; }
    bool accessibilityIsIgnored() const { return mAccessibilityIsIgnored; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool mAccessibilityIsIgnored = true;
};

// Translucent grey rounded-rectangle backdrop (radius 10, clamped to half of each side). Its grey
// border colour is kept but not drawn.
class QVRoundedCornerView : public QWidget {
    Q_OBJECT
public:
    explicit QVRoundedCornerView(QWidget *parent = nullptr);
    void setRadius(float radius) { mRadius = radius; update(); }
    float radius() const { return mRadius; }
    QColor backgroundColor() const { return mBGColor; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor mBGColor;
    QColor mBorderColor;
    float mRadius = 10.0f;
};

// A grip that drags the divider of a two-pane split view, keeping the offset at which it was
// grabbed: the divider follows the grip's right edge.
class OVLSplitViewDragHandle : public OVLLightweightImageView {
    Q_OBJECT
public:
    explicit OVLSplitViewDragHandle(QWidget *parent = nullptr);
    // Not owned.
    void setSplitView(QSplitter *splitView);
    QSplitter *splitView() const { return mSplitView; }
    // The middle of the divider, in the split view's coordinates.
    QPointF splitViewDividerPoint() const;
    // The divider position for a proposed one during a drag (the first proposal stands).
    int constrainSplitPosition(int proposed);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPointer<QSplitter> mSplitView;
    QPointF mMouseDownOffset;
    bool mFirstCall = false;
    bool mDragging = false;
};

class QVAnimation;

class QVAnimationDelegate {
public:
    virtual ~QVAnimationDelegate() = default;
    virtual void animationDidTick(QVAnimation *animation) = 0;
};

// An animation that tells its delegate of every progress step.
class QVAnimation : public QVariantAnimation {
    Q_OBJECT
public:
    using QVariantAnimation::QVariantAnimation;
    // Not owned; the owner clears it before it goes.
    void setDelegate(QVAnimationDelegate *delegate) { mDelegate = delegate; }

protected:
    void updateCurrentTime(int msecs) override;

private:
    QVAnimationDelegate *mDelegate = nullptr;
};

// The field that shows a file's format, with a warning icon 5 points after its text and a tool
// tip while the file will be re-encoded.
class QVFormatDescriptionTextField : public QLabel {
    Q_OBJECT
public:
    explicit QVFormatDescriptionTextField(QWidget *parent = nullptr);
    void setShowWarning(bool show);
    bool showWarning() const { return mShowWarning; }
    // Kept, and shown only while the warning is on.
    void setToolTip(const QString &toolTip);
    // The tool tip shown: none while the warning is off.
    QString toolTip() const;
    // Where the icon goes, in the field's coordinates.
    QPointF warningIconPosition() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool mShowWarning = false;
    QString mToolTip;
    QImage mImage;
};
