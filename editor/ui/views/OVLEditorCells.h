#pragma once
// Small cells the editor view draws over its waveform: the time and duration label, a marker's
// name label and the gain curve of a fade. Not widgets: the owning view's paint handler calls
// drawWithFrame with a frame in its bottom-left coordinates. Main thread only.
#include "QVOverlayCell.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <vector>

class QPainter;
class QWidget;

// The overlay label, drawn as the application's overlay cell draws it, with a grey box.
class OVLAudioEditorOverlayCell : public QVOverlayCell {
public:
    explicit OVLAudioEditorOverlayCell(const QString &title = QString());
    // Fills the frame with yellow; the label drawing does not use it.
    void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const;
};

// A marker's name on a tiled background between two caps, with a tail below its left end.
class OVLMarkerFieldCell {
public:
    explicit OVLMarkerFieldCell(const QString &title = QString());

    void setTitle(const QString &title) { mTitle = title; }
    QString title() const { return mTitle; }
    void setFont(const QFont &font) { mFont = font; }
    QFont font() const { return mFont; }
    void setTextColor(const QColor &color) { mTextColor = color; }

    QRectF drawingRectForBounds(const QRectF &bounds) const { return bounds; }
    void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const;
    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const;

private:
    QString mTitle;
    QFont mFont;
    QColor mTextColor = Qt::black;
    QImage mBGImage, mLeftCap, mRightCap, mTail;
};

// The gain curve of one fade, mirrored about the fade rectangle's middle line. One shared cell
// serves every fade: the view sets type and colour before each.
class OVLFadeRegionCell {
public:
    static OVLFadeRegionCell &sharedFadeRegionCell();

    OVLFadeRegionCell();

    void setBackgroundColor(const QColor &color) { mBackgroundColor = color; }
    QColor backgroundColor() const { return mBackgroundColor; }
    void setFadeColor(const QColor &color) { mFadeColor = color; }
    QColor fadeColor() const { return mFadeColor; }
    // A fade curve of the edit model; 0 draws nothing.
    void setFadeType(int32_t type) { mFadeType = type; }
    int32_t fadeType() const { return mFadeType; }

    // The frame cut left and right to the editor view's waveform rectangle (another view's
    // bounds); y and height unchanged.
    QRectF restrictedRectInFrame(const QRectF &frame, const QWidget *view) const;
    // Frame: the whole fade in the view's bottom-left points.
    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view);

    // Gains of the last curve drawn.
    const float *samples() const { return mSamples.data(); }
    size_t samplesCapacity() const { return mSamples.size(); }

private:
    int32_t mFadeType = 0;
    // One gain per visible point; grows to the widest fade drawn.
    std::vector<float> mSamples;
    QColor mBackgroundColor;
    QColor mFadeColor = Qt::red;
};
