/*
 * Measures and paints a row that represents either a destination or a shortcut. The two
 * setRepresentedObject overloads switch between the kinds by clearing what the other one set, and
 * the title, fonts, description and summary view are then worked out on request from whichever is
 * held. The row height drives the layout: drawInteriorWithFrame takes it from the frame through
 * setHeight before asking for a font or the margin. minTruncatableWidth uses the same offsets but
 * measures at the height last set.
 */
#include "OVLExporterCell.h"

#include "OVLSummaryView.h"
#include "OVLTextLayoutPredictor.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

// Defined here, where OVLSummaryView is a complete type: the header only forward-declares it, and
// the unique_ptr member needs the full type to delete it.
OVLExporterCell::OVLExporterCell() = default;
OVLExporterCell::~OVLExporterCell() = default;

QColor OVLExporterCell::selectedMenuItemColor() { return QColor::fromRgbF(0.22f, 0.46f, 0.84f, 1.0f); }

void OVLExporterCell::setHeight(int height)
{
    mHeight = height;
    // The base sizes belong to a 48-pixel row. A height of 24 gives 7 and 5.5, and menuFontOfSize
    // rounds the second to 6.
    mPrimaryTextSize = 14.0f * float(height) / 48.0f;
    mSecondaryTextSize = 11.0f * float(height) / 48.0f;
}

QImage OVLExporterCell::imageFromPng(const QByteArray &png)
{
    QImage image;
    // Empty or undecodable data leaves a null image, which drawInteriorWithFrame skips.
    image.loadFromData(png);
    return image;
}

void OVLExporterCell::setRepresentedObject(OVLExportDestination *destination)
{
    mShortcut.reset();
    // The cached view was made by the previous shortcut's exporter, so it must go whenever the
    // represented object changes.
    mSummaryView.reset();
    // A plain pointer that the cell does not own: the destination must outlive its use here.
    mDestination = destination;
    if (destination)
        mIcon = imageFromPng(destination->icon());
}

void OVLExporterCell::setRepresentedObject(const OVLExportShortcut::Ptr &shortcut)
{
    mDestination = nullptr;
    mSummaryView.reset();
    mShortcut = shortcut;
    if (!shortcut)
        return;
    // A shortcut's icon is its own, else its destination's.
    QByteArray png = shortcut->icon();
    if (png.isEmpty() && shortcut->exporter() && shortcut->exporter()->destination())
        png = shortcut->exporter()->destination()->icon();
    mIcon = imageFromPng(png);
}

bool OVLExporterCell::deletesOriginalFiles() const
{
    if (mDestination)
        return mDestination->deletesOriginalFiles();
    if (mShortcut && mShortcut->exporter())
        return mShortcut->exporter()->deletesOriginalFiles();
    return false;
}

QString OVLExporterCell::titleForcingLongForm(bool longForm) const
{
    if (mDestination)
        return mDestination->description();
    // The condition groups as (showsPanel or longForm), so either one adds the ellipsis.
    if (mShortcut)
        return mShortcut->showsPanel() || longForm ? mShortcut->name() + QChar(0x2026) : mShortcut->name();
    return {};
}

namespace {

// The text sizes are in the row's units, pixels: as points they grow with the screen's
// resolution while the row does not, and the summary's last line fell below the row.
QFont menuFontOfSize(float size)
{
    QFont font = QApplication::font("QMenu");
    // Qt rejects pixel sizes of zero or less, so a very low row still asks for 1.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

} // namespace

QFont OVLExporterCell::titleFont() const { return menuFontOfSize(mPrimaryTextSize); }

QFont OVLExporterCell::secondaryFont() const { return menuFontOfSize(mSecondaryTextSize); }

QString OVLExporterCell::formattedDescription() const
{
    return mDestination ? mDestination->longDescription() : QString();
}

OVLSummaryView *OVLExporterCell::summaryView() const
{
    if (!mShortcut || !mShortcut->exporter())
        return nullptr;
    if (!mSummaryView) {
        QObject *made = mShortcut->exporter()->summaryView();
        // The exporter hands over a plain QObject. One of another type is deleted here and nothing
        // is cached, so the next call asks the exporter again.
        auto *view = qobject_cast<OVLSummaryView *>(made);
        if (!view) {
            delete made;
            return nullptr;
        }
        mSummaryView.reset(view);
    }
    // Refreshed on each call, not just at creation, because the highlight and the row height can
    // change while the view stays cached.
    mSummaryView->setTextColor(secondaryColor());
    mSummaryView->setFont(secondaryFont());
    return mSummaryView.get();
}

float OVLExporterCell::minTruncatableWidth() const
{
    OVLTextLayoutPredictor predictor(0);
    // Measured with the ellipsis, so the width also holds the shorter title.
    const float titleWidth = float(predictor.sizeForText(titleForcingLongForm(true), titleFont()).width());
    float secondWidth = 0;
    if (mShortcut) {
        if (OVLSummaryView *view = summaryView())
            secondWidth = view->minTruncatableWidth();
    } else if (mDestination) {
        secondWidth = predictor.optimalWidthToFitText(formattedDescription(), secondaryFont(), 2);
    }
    // The fixed part equals the text area's left offset when drawing: at height 48 it is 48 + 4 +
    // 6 = 58, to which the wider of the two lines is added.
    return float(mHeight) + 4.0f + margin() + std::max(titleWidth, secondWidth);
}

void OVLExporterCell::drawInteriorWithFrame(const QRectF &frame, QPainter &painter)
{
    // Must come first: the margin, both fonts and the icon's square below all depend on the
    // height.
    setHeight(int(frame.height()));
    painter.save();
    if (mHighlighted)
        painter.fillRect(frame, selectedMenuItemColor());
    const float m = margin();
    QRectF iconArea(frame.x() + 4, frame.y(), mHeight + 4, frame.height());
    QRectF textArea(frame.x() + mHeight + 4 + m, frame.y(), frame.width() - (mHeight + 4) - m, frame.height());

    // The icon: reduced to fit a height-square, never enlarged, centred.
    if (!mIcon.isNull()) {
        QSizeF size = mIcon.size();
        // The tighter side decides: in a 48-pixel row a 96x48 icon gets min(1, 0.5) = 0.5 and is
        // drawn at 48x24, while a 16x16 icon gets 3 and keeps its size.
        const double scale = std::min(double(mHeight) / size.height(), double(mHeight) / size.width());
        if (scale < 1)
            size *= scale;
        const QRectF target(iconArea.x() + (iconArea.width() - size.width()) / 2,
                            iconArea.y() + (iconArea.height() - size.height()) / 2, size.width(), size.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(target, mIcon);
    }

    const QFont font = titleFont();
    const qreal lineHeight = QFontMetricsF(font).lineSpacing();
    painter.setFont(font);
    painter.setPen(titleColor());
    const QRectF titleRect(textArea.x(), textArea.y(), textArea.width(), lineHeight);
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignTop,
                     QFontMetricsF(font).elidedText(title(), Qt::ElideRight, textArea.width()));

    // The second line starts one title line further down.
    const QRectF second(textArea.x(), textArea.y() + lineHeight, textArea.width(), textArea.height() - lineHeight);
    if (mDestination) {
        painter.setFont(secondaryFont());
        painter.setPen(secondaryColor());
        painter.drawText(second, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, formattedDescription());
    } else if (OVLSummaryView *view = summaryView()) {
        view->setGeometry(second.toRect());
        // The view renders at the painter's origin, so the origin is moved to the second line; the
        // restore below undoes it.
        painter.translate(second.topLeft());
        // Empty flags leave out the window background and child widgets, which render includes by
        // default, so that background does not cover the highlight.
        view->render(&painter, QPoint(), QRegion(), QWidget::RenderFlags());
    }
    painter.restore();
}
