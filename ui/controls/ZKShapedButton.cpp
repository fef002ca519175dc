/*
 * A button that shows one of several images by state and takes clicks only where its mask is
 * opaque. hitButton() decides each press: a hit runs Qt's normal button handling, a miss goes
 * through forwardBehind(), which remembers the widget behind so that the moves and the release of
 * that drag follow it. Painting reads the state afresh through currentImage() and
 * currentTitleAttributes(). Set the image name, base name and target before awakeFromNib(), and
 * call that once, since each run adds another connection to the target.
 */
#include "ZKShapedButton.h"

#include "QVImages.h"
#include "ZKDarkenedImage.h"

#include <QApplication>
#include <QDebug>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {
// Shared by the buttons of this class and starts at 1, because an ID of 0 means that no tracking
// is installed.
int gNextTrackingRect = 1;

QSizeF textSize(const QString &text, const QFont &font)
{
    return QFontMetricsF(font).size(Qt::TextSingleLine, text);
}
} // namespace

ZKShapedButton::ZKShapedButton(QWidget *parent) : QAbstractButton(parent)
{
    mImage = QApplication::windowIcon().pixmap(32, 32).toImage();
    // Makes Qt repaint the button when the pointer enters or leaves.
    setAttribute(Qt::WA_Hover);
}

QImage ZKShapedButton::imageNamed(const QString &name)
{
    return QVImages::imageNamed(name);
}

void ZKShapedButton::setImageName(const QString &name)
{
    // Only the main image changes here; variants loaded for an earlier name stay until
    // awakeFromNib() runs.
    mImageName = name;
    setImage(imageNamed(name));
}

void ZKShapedButton::awakeFromNib()
{
    if (!mImageName.isEmpty()) {
        // These three assignments replace whatever the setters stored before, so images set by
        // hand must come after this call.
        mDisabledImage = QVImages::optionalImageNamed(mImageName + "_disabled");
        mHoverImage = QVImages::optionalImageNamed(mImageName + "_hover");
        mHitDetectionMask = QVImages::optionalImageNamed(mImageName + "_hitmask");
        if (!mHoverImage.isNull())
            resetCursorRects();
    }
    // Needs mImage in place, since without tinted artwork the pressed image is made from it.
    controlTintChanged();
    if (mTarget && !mTargetActionName.isEmpty()) {
        const QMetaObject *meta = mTarget->metaObject();
        // An action named "play" is looked up as "play()". A name the target doesn't have makes no
        // connection, so the click simply does nothing there.
        const QByteArray signature = QMetaObject::normalizedSignature((mTargetActionName + "()").toUtf8());
        if (meta->indexOfMethod(signature) >= 0) {
            const QByteArray method = mTargetActionName.toUtf8();
            // The target is also the connection's context, so Qt drops the connection when it is
            // destroyed; the captured QPointer covers a target that is already going away.
            connect(this, &QAbstractButton::clicked, mTarget, [target = mTarget, method] {
                if (target)
                    QMetaObject::invokeMethod(target, method.constData());
            });
        }
    }
    update();
}

void ZKShapedButton::setImage(const QImage &image)
{
    mImage = image;
    update();
}

void ZKShapedButton::setAlternateImage(const QImage &image)
{
    mAlternateImage = image;
    update();
}

void ZKShapedButton::setHoverImage(const QImage &image)
{
    mHoverImage = image;
    resetCursorRects();
}

void ZKShapedButton::setDisabledImage(const QImage &image)
{
    mDisabledImage = image;
    update();
}

void ZKShapedButton::setHitMaskImage(const QImage &image)
{
    mHitDetectionMask = image;
    update();
}

void ZKShapedButton::resetCursorRects()
{
    // Without a hover image the tracking ID and the hover flag stay as they are.
    if (mHoverImage.isNull())
        return;
    mTrackingRectID = gNextTrackingRect++;
    // Asking the display where the pointer is waits for its answer: only when it may be here.
    mMouseIsIn = underMouse() && rect().contains(mapFromGlobal(QCursor::pos()));
}

void ZKShapedButton::setMouseDown(bool down)
{
    // Separate from Qt's own isDown(): on a button that is neither checked nor down, this flag
    // alone doesn't bring up the pressed image.
    mMouseIsDown = down;
    update();
}

QColor ZKShapedButton::controlHighlightColor()
{
    return QApplication::palette().color(QPalette::Midlight);
}

QColor ZKShapedButton::defaultControlTintColor()
{
    return QApplication::palette().color(QPalette::Highlight);
}

void ZKShapedButton::controlTintChanged()
{
    // Without a base name the alternate image is left as the caller set it.
    if (mImageBaseName.isEmpty())
        return;
    const QImage tinted = QVImages::optionalImageNamed(mImageBaseName + (graphiteTint() ? "Graphite" : "Aqua"));
    if (!tinted.isNull()) {
        setAlternateImage(tinted);
    } else {
        QColor tint = defaultControlTintColor();
        tint.setAlphaF(0.5f);
        setAlternateImage(darkenedImageWithColor(mImage, tint));
    }
}

// QAbstractButton asks this during its own press, move and release handling, so dragging onto a
// transparent pixel lifts the button just as leaving its bounds does.
bool ZKShapedButton::hitButton(const QPoint &pos) const
{
    if (isHidden() || !rect().contains(pos))
        return false;
    QImage mask = mHitDetectionMask.isNull() ? mImage : mHitDetectionMask;
    // Artwork without alpha has no shape to test, so the whole rectangle is clickable.
    if (mask.isNull() || !mask.hasAlphaChannel())
        return true;
    // These formats hold one byte per pixel; converting them gives four 8-bit channels, which pass
    // the depth test below.
    if (mask.format() == QImage::Format_Indexed8 || mask.format() == QImage::Format_Alpha8)
        mask = mask.convertToFormat(QImage::Format_ARGB32);
    const QPixelFormat format = mask.pixelFormat();
    const int samples = std::max(1, int(format.channelCount()));
    // ARGB32 passes with 32 / 4 = 8. A 64-bit format gives 16, and the button then falls back to
    // its whole rectangle.
    if (format.alphaSize() != 8 || mask.depth() / samples != 8) {
        qInfo("Bits per Pixel/Samples per Pixel != 8: %i/%i", mask.depth(), samples);
        return true;
    }
    // Rows count from the top, as the button's own coordinates do.
    const int column = int(std::trunc(pos.x())), row = int(std::trunc(pos.y()));
    // The mask is read unscaled from the top left corner, the way paintEvent() draws the image.
    if (column >= mask.width() || row >= mask.height())
        return false; // inside the bounds but past the artwork: nothing there to click
    // Alpha 129 is a hit, 128 still a miss.
    return qAlpha(mask.pixel(column, row)) > 128;
}

bool ZKShapedButton::forwardBehind(QMouseEvent *event)
{
    QWidget *top = window();
    const QPointF global = event->globalPosition();
    QWidget *behind = nullptr;
    if (top != this) {
        const bool wasTransparent = testAttribute(Qt::WA_TransparentForMouseEvents);
        // childAt() skips widgets that are transparent for the mouse, so the lookup finds what
        // lies under this button. The earlier setting is put back right after.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        behind = top->childAt(top->mapFromGlobal(global.toPoint()));
        setAttribute(Qt::WA_TransparentForMouseEvents, wasTransparent);
        if (!behind)
            behind = top;
    }
    // A child of this button is refused too: an event it ignored would travel up to the button and
    // be forwarded again. A button that is its own window has nothing behind it.
    if (!behind || behind == this || isAncestorOf(behind))
        return false;
    // Stored before sending, and as a QPointer, so that it clears itself if handling the press
    // destroys the widget.
    mForwardTarget = behind;
    QMouseEvent copy(event->type(), behind->mapFromGlobal(global), event->scenePosition(), global,
                     event->button(), event->buttons(), event->modifiers(), event->pointingDevice());
    QApplication::sendEvent(behind, &copy);
    return true;
}

void ZKShapedButton::mousePressEvent(QMouseEvent *event)
{
    if (!isEnabled() || isHidden()) {
        event->ignore();
        return;
    }
    const bool hit = hitButton(event->position().toPoint());
    if (!hit) {
        if (!forwardBehind(event))
            event->ignore();
        return;
    }
    // Drops a target left from an earlier miss; otherwise the moves and release of this press
    // would go there.
    mForwardTarget = nullptr;
    mMouseIsDown = true;
    QAbstractButton::mousePressEvent(event);
    update();
}

void ZKShapedButton::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!hitButton(event->position().toPoint())) {
        if (!forwardBehind(event))
            event->ignore();
        return;
    }
    // QWidget's default passes a double click on to mousePressEvent(), so a hit gets the same
    // checks and flags as a single press.
    QAbstractButton::mouseDoubleClickEvent(event);
}

void ZKShapedButton::mouseMoveEvent(QMouseEvent *event)
{
    if (mForwardTarget) {
        QMouseEvent copy(event->type(), mForwardTarget->mapFromGlobal(event->globalPosition()),
                         event->scenePosition(), event->globalPosition(), event->button(),
                         event->buttons(), event->modifiers(), event->pointingDevice());
        QApplication::sendEvent(mForwardTarget, &copy);
        return;
    }
    QAbstractButton::mouseMoveEvent(event);
}

void ZKShapedButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Cleared before delivery, so events that arrive while the target handles the release no
    // longer go to it. If the target is gone, the release is handled as the button's own.
    if (QPointer<QWidget> target = std::exchange(mForwardTarget, nullptr)) {
        QMouseEvent copy(event->type(), target->mapFromGlobal(event->globalPosition()),
                         event->scenePosition(), event->globalPosition(), event->button(),
                         event->buttons(), event->modifiers(), event->pointingDevice());
        QApplication::sendEvent(target, &copy);
        return;
    }
    // Comes before the base call, which emits clicked(): slots then already see isMouseDown() as
    // false.
    setMouseDown(false);
    QAbstractButton::mouseReleaseEvent(event);
}

void ZKShapedButton::enterEvent(QEnterEvent *event)
{
    // Without a hover image the flag isn't raised here, so the hover title attributes don't come
    // into play either.
    if (!mHoverImage.isNull()) {
        mMouseIsIn = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void ZKShapedButton::leaveEvent(QEvent *event)
{
    if (mMouseIsIn) {
        mMouseIsIn = false;
        update();
    }
    QAbstractButton::leaveEvent(event);
}

QImage ZKShapedButton::currentImage() const
{
    const bool on = isCheckable() && isChecked();
    const bool highlighted = isDown();
    if (!isEnabled())
        return mDisabledImage.isNull() ? mImage : mDisabledImage;
    // Comes down to: held down, or checked with mMouseIsDown set. The disabled state was settled
    // above and so wins over both.
    if ((on || highlighted) && (highlighted || mMouseIsDown)) {
        if (!mAlternateImage.isNull())
            return mAlternateImage;
        QColor c = controlHighlightColor();
        c.setAlphaF(0.5f);
        return darkenedImageWithColor(mImage, c);
    }
    if (on)
        return mAlternateImage.isNull() ? mImage : mAlternateImage;
    // A button without a hover picture keeps its own under the pointer.
    if (mMouseIsIn && !mHoverImage.isNull())
        return mHoverImage;
    return mImage;
}

std::optional<QVTextAttributes> ZKShapedButton::currentTitleAttributes() const
{
    const bool on = isCheckable() && isChecked();
    std::optional<QVTextAttributes> chosen = mTitleAttributes;
    if (isEnabled()) {
        if (on || isDown())
            chosen = mOnStateTitleAttributes;
        else if (mMouseIsIn)
            chosen = mHoverTitleAttributes;
    }
    // A state without attributes of its own uses the normal ones; if those are missing too,
    // paintEvent() takes the widget's font and palette.
    return chosen ? chosen : mTitleAttributes;
}

void ZKShapedButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QImage image = currentImage();
    if (!image.isNull())
        p.drawImage(QPointF(0, 0), image);
    const QString title = text();
    if (title.isEmpty())
        return;
    const std::optional<QVTextAttributes> attributes = currentTitleAttributes();
    const QFont font = attributes ? attributes->font : this->font();
    const QColor color = attributes && attributes->foregroundColor.isValid()
                             ? attributes->foregroundColor
                             : palette().color(QPalette::ButtonText);
    QRectF r = mTitleRect.height() == 0 ? QRectF(rect()) : mTitleRect;
    const QSizeF size = textSize(title, font);
    // Shrinks the rectangle to the text size about its centre: width 100 with text 60 wide moves
    // each side in by 20. Text wider than the rectangle makes the amounts negative, so it sticks
    // out equally on both sides.
    r.adjust((r.width() - size.width()) / 2, (r.height() - size.height()) / 2,
             -(r.width() - size.width()) / 2, -(r.height() - size.height()) / 2);
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title);
}
