#pragma once
// Push button drawn entirely from artwork chosen by state (normal, disabled, hover, pressed, on),
// whose clickable area is the opaque part of a mask image: a click on a transparent pixel goes to
// the widget behind the button. Main thread only.
#include "QVTextAttributes.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include <optional>

class ZKShapedButton : public QAbstractButton {
    Q_OBJECT
public:
    // Starts with the application's icon as its image.
    explicit ZKShapedButton(QWidget *parent = nullptr);

    // The shared image cache's image of that name (null when none).
    static QImage imageNamed(const QString &name);

    // Sets the image by name; awakeFromNib() then finds its variants.
    void setImageName(const QString &name);
    QString imageName() const { return mImageName; }
    // Loads the "_disabled", "_hover" and "_hitmask" variants of the image's name (each may be
    // missing), applies the tint, and connects the target's action when both are set.
    void awakeFromNib();

    void setImage(const QImage &image);
    QImage image() const { return mImage; }
    void setAlternateImage(const QImage &image);
    QImage alternateImage() const { return mAlternateImage; }
    void setHoverImage(const QImage &image);
    QImage hoverImage() const { return mHoverImage; }
    void setDisabledImage(const QImage &image);
    QImage disabledImage() const { return mDisabledImage; }
    void setHitMaskImage(const QImage &image);
    QImage hitMaskImage() const { return mHitDetectionMask; }
    void setImageBaseName(const QString &name) { mImageBaseName = name; }
    QString imageBaseName() const { return mImageBaseName; }

    // The action connected by name on awakeFromNib(): a slot or invokable of `target` taking no
    // arguments. The target is not owned.
    void setTarget(QObject *target) { mTarget = target; }
    QString targetActionName() const { return mTargetActionName; }
    void setTargetActionName(const QString &name) { mTargetActionName = name; }

    void setMouseDown(bool down);
    bool isMouseDown() const { return mMouseIsDown; }
    bool isMouseIn() const { return mMouseIsIn; }
    // 0 until hover tracking is installed (only ever with a hover image).
    int trackingRectID() const { return mTrackingRectID; }

    // Empty height means the bounds.
    void setTitleRect(const QRectF &rect) { mTitleRect = rect; }
    QRectF titleRect() const { return mTitleRect; }
    void setTitleAttributes(const std::optional<QVTextAttributes> &a) { mTitleAttributes = a; }
    std::optional<QVTextAttributes> titleAttributes() const { return mTitleAttributes; }
    void setOnStateTitleAttributes(const std::optional<QVTextAttributes> &a) { mOnStateTitleAttributes = a; }
    std::optional<QVTextAttributes> onStateTitleAttributes() const { return mOnStateTitleAttributes; }
    void setHoverTitleAttributes(const std::optional<QVTextAttributes> &a) { mHoverTitleAttributes = a; }
    std::optional<QVTextAttributes> hoverTitleAttributes() const { return mHoverTitleAttributes; }

    // Picks the pressed image from the base name ("<base>Aqua"), else darkens the normal image
    // with the default tint colour. There is no graphite tint here.
    void controlTintChanged();
    bool graphiteTint() const { return false; }

    // Colours of the platform's look that the pressed images are darkened with.
    static QColor controlHighlightColor();
    static QColor defaultControlTintColor();

    // What the button would draw now (for people and tests to look at).
    QImage currentImage() const;

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    // Hands a click outside the shape to the widget behind; true when one took it.
    bool forwardBehind(QMouseEvent *event);

private:
    void resetCursorRects();
    std::optional<QVTextAttributes> currentTitleAttributes() const;

    QString mImageBaseName;
    bool mMouseIsDown = false;
    bool mMouseIsIn = false;
    QImage mImage;
    QImage mAlternateImage;
    QImage mDisabledImage;
    QImage mHoverImage;
    int mTrackingRectID = 0;
    QImage mHitDetectionMask;
    QRectF mTitleRect;
    std::optional<QVTextAttributes> mTitleAttributes;
    std::optional<QVTextAttributes> mOnStateTitleAttributes;
    std::optional<QVTextAttributes> mHoverTitleAttributes;
    QPointer<QObject> mTarget;
    QString mTargetActionName;
    QString mImageName;
    QPointer<QWidget> mForwardTarget;
};
