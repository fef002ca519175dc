/*
 * Builds the text that sums up a Bluetooth export, two lines or one when the path is empty, and
 * gives the identifier's laid-out width as the least width for truncation.
 */
#include "OVLBluetoothSummaryView.h"

#include "OVLTextLayoutPredictor.h"

OVLBluetoothSummaryView::OVLBluetoothSummaryView(const QString &identifier, const QString &path, QWidget *parent)
    : OVLSummaryView(parent), mIdentifier(identifier), mPath(path)
{
}

QString OVLBluetoothSummaryView::summaryText() const
{
    if (mPath.isEmpty())
        return mIdentifier;
    return mIdentifier + QLatin1Char('\n') + _truncatedPath(mPath);
}

float OVLBluetoothSummaryView::minTruncatableWidth() const
{
    return float(OVLTextLayoutPredictor(0).sizeForText(mIdentifier, font()).width());
}
