#pragma once
// Flat LCD strip with a short styled message at its left and a progress bar filling the rest.
// Display only: it takes no clicks. Main thread only.
#include "QVLCDProgressCell.h"

#include <QWidget>

class QVLabeledProgressView : public QWidget {
    Q_OBJECT
public:
    explicit QVLabeledProgressView(QWidget *parent = nullptr);

    // Rich or plain text; empty draws nothing.
    void setMessage(const QString &message);
    QString message() const { return mMessage; }
    // The cell keeps at most 1.0.
    void setFloatValue(float value);
    float floatValue() const { return mProgressCell.floatValue(); }
    void setProgressCell(const QVLCDProgressCell &cell);
    QVLCDProgressCell &progressCell() { return mProgressCell; }
    void setBackgroundColor(const QColor &color) { mProgressCell.setBackgroundColor(color); }
    QColor backgroundColor() const { return mProgressCell.backgroundColor(); }
    void setBorderColor(const QColor &color) { mProgressCell.setBorderColor(color); }
    QColor borderColor() const { return mProgressCell.borderColor(); }

    // Bottom-left coordinates: right of the message, one point in from the other edges.
    QRectF progressFrame() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString mMessage;
    QVLCDProgressCell mProgressCell;
};
