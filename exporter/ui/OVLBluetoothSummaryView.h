#pragma once
// Where a Bluetooth export goes: the device's name (or address), then the folder on it.
#include "OVLSummaryView.h"

class OVLBluetoothSummaryView : public OVLSummaryView {
    Q_OBJECT
public:
    // path may be empty: the first line alone.
    OVLBluetoothSummaryView(const QString &identifier, const QString &path, QWidget *parent = nullptr);
    QString summaryText() const override;
    float minTruncatableWidth() const override;

private:
    QString mIdentifier;
    QString mPath;
};
