#pragma once
// Button of a button matrix: shows the "_disabled" variant of its image while its window is not
// the active one, and its title with its own attributes in its own rectangle. Main thread only.
#include "QVTextAttributes.h"

#include <QAbstractButton>
#include <QImage>

#include <optional>

class QVCustomButtonCell : public QAbstractButton {
    Q_OBJECT
public:
    explicit QVCustomButtonCell(QWidget *parent = nullptr);

    // The image by name (its "_disabled" variant is found by name too).
    void setImageName(const QString &name);
    QString imageName() const { return mImageName; }
    void setAlternateImage(const QImage &image) { mAlternateImage = image; update(); }

    void setTitleRect(const QRectF &rect) { mTitleRect = rect; }
    QRectF titleRect() const { return mTitleRect; }
    void setTitleAttributes(const std::optional<QVTextAttributes> &a) { mTitleAttributes = a; }
    std::optional<QVTextAttributes> titleAttributes() const { return mTitleAttributes; }

    // The image the cell draws in its current state (null: none).
    QImage currentImage() const;
    // Draws the title and answers the rectangle it was drawn in.
    QRectF drawTitle(QPainter &painter, const QString &title, const QRectF &frame) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString mImageName;
    QImage mImage;
    QImage mAlternateImage;
    QRectF mTitleRect;
    std::optional<QVTextAttributes> mTitleAttributes;
};
