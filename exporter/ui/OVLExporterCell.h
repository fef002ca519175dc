#pragma once
// One row of an export button's pop-up: a destination or a shortcut shown with its icon, its
// title and a grey second line (the destination's long description, or the shortcut's summary
// view). Sizes scale with the row height (48 by default). Main thread.
#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <memory>

class OVLSummaryView;
class QPainter;

class OVLExporterCell {
public:
    OVLExporterCell();
    ~OVLExporterCell();
    OVLExporterCell(const OVLExporterCell &) = delete;
    OVLExporterCell &operator=(const OVLExporterCell &) = delete;

    // The highlight of a row (the non-graphite tint).
    static QColor selectedMenuItemColor();

    int height() const { return mHeight; }
    // Rescales the text sizes and the margin.
    void setHeight(int height);
    float primaryTextSize() const { return mPrimaryTextSize; }
    float secondaryTextSize() const { return mSecondaryTextSize; }
    float margin() const { return 6.0f * float(mHeight) / 48.0f; }
    QImage icon() const { return mIcon; }
    void setIcon(const QImage &icon) { mIcon = icon; }

    // Also sets the icon: the shortcut's own, else its exporter's destination's; the destination's.
    void setRepresentedObject(OVLExportDestination *destination);
    void setRepresentedObject(const OVLExportShortcut::Ptr &shortcut);
    OVLExportDestination *destination() const { return mDestination; }
    OVLExportShortcut::Ptr shortcut() const { return mShortcut; }

    bool isHighlighted() const { return mHighlighted; }
    void setHighlighted(bool highlighted) { mHighlighted = highlighted; }

    bool deletesOriginalFiles() const;
    // The destination's short title, or the shortcut's name with "…" when it opens the panel or
    // the long form is asked for; empty for nothing represented.
    QString title() const { return titleForcingLongForm(false); }
    QString titleForcingLongForm(bool longForm) const;
    QFont titleFont() const;
    QColor titleColor() const { return mHighlighted ? Qt::white : Qt::black; }
    QFont secondaryFont() const;
    QColor secondaryColor() const { return mHighlighted ? Qt::white : Qt::gray; }
    // The destination's long description; empty otherwise.
    QString formattedDescription() const;
    // The shortcut's summary view (made on first use, owned by the cell); null otherwise.
    OVLSummaryView *summaryView() const;

    float minTruncatableWidth() const;
    // Draws into frame of a top-left view (the cell's height follows the frame's).
    void drawInteriorWithFrame(const QRectF &frame, QPainter &painter);

private:
    static QImage imageFromPng(const QByteArray &png);

    QImage mIcon;
    int mHeight = 48;
    float mPrimaryTextSize = 14;
    float mSecondaryTextSize = 11;
    bool mHighlighted = false;
    OVLExportDestination *mDestination = nullptr;
    OVLExportShortcut::Ptr mShortcut;
    mutable std::unique_ptr<OVLSummaryView> mSummaryView;
};
