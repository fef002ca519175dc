#pragma once
// Rounded labels drawn over other views: the application's overlay label (as the editor view's
// overlay cell draws it, with a dark grey box) and the duration label derived from it. Cells are
// not widgets: their owner's paintEvent calls drawWithFrame with a frame in the view's
// bottom-left coordinates. Main thread only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

class QVOverlayCell {
public:
    // Label font of size 10, centred, black text, dark grey box and border, alpha 1, no tail;
    // the title starts as "text" whatever is given.
    explicit QVOverlayCell(const QString &title = QString());
    virtual ~QVOverlayCell() = default;

    void setTitle(const QString &title) { mTitle = title; }
    QString title() const { return mTitle; }
    void setFont(const QFont &font) { mFont = font; }
    QFont font() const { return mFont; }
    void setTextColor(const QColor &color) { mTextColor = color; }
    QColor textColor() const { return mTextColor; }
    void setBGColor(const QColor &color) { mBGColor = color; }
    QColor bgColor() const { return mBGColor; }
    void setBorderColor(const QColor &color) { mBorderColor = color; }
    QColor borderColor() const { return mBorderColor; }
    void setAlpha(float alpha) { mAlpha = alpha; }
    float alpha() const { return mAlpha; }
    void setDrawTail(bool draw) { mDrawTail = draw; }
    bool drawTail() const { return mDrawTail; }
    void setDrawsCapImages(bool draws) { mDrawsCapImages = draws; }
    bool drawsCapImages() const { return mDrawsCapImages; }
    void setLeftCapImage(const QImage &image) { mLeftCapImage = image; }
    QImage leftCapImage() const { return mLeftCapImage; }
    void setRightCapImage(const QImage &image) { mRightCapImage = image; }
    QImage rightCapImage() const { return mRightCapImage; }

    // The title's size in the cell's font.
    QSizeF titleSize() const;
    // Text + 8 (+ both caps when drawn) by text + 5.
    QSizeF cellSize() const;
    // The text's rectangle for bounds b: (b.x, centred vertically, text + 6, text height).
    QRectF drawingRectForBounds(const QRectF &bounds) const;
    // Where the text goes for a frame; the label box (text + 6, widened for caps); the tail.
    QRectF labelRect(const QRectF &frame) const;
    virtual QRectF boxRect(const QRectF &frame) const;
    QPolygonF tailPolygon(const QRectF &box) const;

    virtual void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const;

protected:
    // A colour with its alpha multiplied by the cell's.
    QColor faded(const QColor &color) const;
    void drawTitle(QPainter &painter, const QRectF &rectBottomLeft, qreal viewHeight) const;
    // The drop shadow: an offset, blurred copy of the shape (top-left coordinates).
    static void drawShadow(QPainter &painter, const QPainterPath &shape, const QColor &color);

    QFont mFont;
    bool mDrawTail = false;
    float mAlpha = 1.0f;
    QColor mBGColor;
    QColor mBorderColor;
    QColor mTextColor;
    bool mDrawsCapImages = false;
    QImage mLeftCapImage;
    QImage mRightCapImage;
    QString mTitle;
};

// Duration label: the text plus 5 points each side, centred on the frame's x when it has a tail,
// outlined with a 2-point line.
class QVDurationOverlayCell : public QVOverlayCell {
public:
    using QVOverlayCell::QVOverlayCell;
    QRectF boxRect(const QRectF &frame) const override;
    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const override;
};
