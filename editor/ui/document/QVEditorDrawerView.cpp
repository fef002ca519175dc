/*
 * Paints the drawer's background through the base class first and then lays the two edge images
 * over it; in the reverse order the background could cover them.
 */
#include "QVEditorDrawerView.h"

#include "QVUtils.h"

#include <QPainter>

QVEditorDrawerView::QVEditorDrawerView(QWidget *parent)
    : OVLLightweightImageView(parent),
      mEdge_Top(QVUtils::imageNamed(QStringLiteral("editor_drawer_edge_top"))),
      mEdge_Bottom(QVUtils::imageNamed(QStringLiteral("editor_drawer_edge_bottom")))
{
}

void QVEditorDrawerView::paintEvent(QPaintEvent *event)
{
    OVLLightweightImageView::paintEvent(event);
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Each edge keeps its own height and is stretched (or squeezed) to the full width.
    if (!mEdge_Top.isNull())
        p.drawImage(QRect(0, 0, width(), mEdge_Top.height()), mEdge_Top);
    // Subtracting the image's height puts its last row on the view's last row: an edge 6 high in a
    // view 40 high starts at row 34.
    if (!mEdge_Bottom.isNull())
        p.drawImage(QRect(0, height() - mEdge_Bottom.height(), width(), mEdge_Bottom.height()), mEdge_Bottom);
}
