/*
 * Implements two kinds of frameless tool window and a plain image view. The panel wraps a view in
 * a layout without margins and follows the mouse by the offset remembered at the press. The image
 * window takes the size of its image and clears itself to transparent before drawing. The image
 * view keeps its own size and places or stretches the image at paint time, so its setters only
 * store and repaint.
 */
#include "OVLImagePanel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

OVLImagePanel::OVLImagePanel(QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus)
{
}

OVLImagePanel *OVLImagePanel::imageWindowWithView(QWidget *view, const QPoint &where)
{
    // Created without a parent, so the caller has to delete the panel; the view goes with it.
    auto *panel = new OVLImagePanel;
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    panel->resize(view->size());
    panel->move(where);
    return panel;
}

void OVLImagePanel::mousePressEvent(QMouseEvent *event)
{
    // Pressing at (130,90) on a panel at (100,50) stores (30,40); moving the mouse to (200,100)
    // then puts the panel at (170,60), with the same spot under the pointer.
    if (event->button() == Qt::LeftButton)
        mGrabOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void OVLImagePanel::mouseMoveEvent(QMouseEvent *event)
{
    // Move events name no single button, so the held ones are tested.
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - mGrabOffset);
}

OVLImageWindow::OVLImageWindow(QWidget *parent) : QWidget(parent)
{
    // Called from the constructor, this runs the version of this class even when a subclass
    // overrides it; a subclass must call its own.
    setWindowDefaults();
}

void OVLImageWindow::setWindowDefaults()
{
    // Changing the flags hides a window that is already visible, so a later call needs a show()
    // after it.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void OVLImageWindow::setImage(const QImage &image)
{
    mImage = image;
    // A null image keeps the current size and leaves the window fully transparent.
    if (!image.isNull())
        resize(image.size());
    update();
}

void OVLImageWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Source mode replaces the pixels; blending a transparent colour over them would change
    // nothing.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!mImage.isNull())
        p.drawImage(QPointF(0, 0), mImage);
}

void OVLLightweightImageView::setImage(const QImage &image)
{
    mImage = image;
    update();
}

void OVLLightweightImageView::setImageAlignment(Qt::Alignment alignment)
{
    mAlignment = alignment;
    update();
}

void OVLLightweightImageView::setScalesToFit(bool scales)
{
    mScalesToFit = scales;
    update();
}

void OVLLightweightImageView::paintEvent(QPaintEvent *)
{
    if (mImage.isNull())
        return;
    QPainter p(this);
    if (mScalesToFit) {
        // Stretches to the full bounds without keeping the proportions; the alignment has no
        // effect here.
        p.drawImage(QRectF(rect()), mImage);
        return;
    }
    const QSize s = mImage.size();
    QPointF at(0, 0);
    // Without a horizontal flag the image stays at the left. Centring an image 140 wide in a view
    // 100 wide gives x = -20, cropping both sides equally.
    if (mAlignment & Qt::AlignHCenter)
        at.setX((width() - s.width()) / 2.0);
    else if (mAlignment & Qt::AlignRight)
        at.setX(width() - s.width());
    if (mAlignment & Qt::AlignVCenter)
        at.setY((height() - s.height()) / 2.0);
    else if (mAlignment & Qt::AlignBottom)
        at.setY(height() - s.height());
    p.drawImage(at, mImage);
}
