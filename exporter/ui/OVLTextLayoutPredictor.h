#pragma once
// Measures text off-screen at a given width, so that summaries can decide how much of a path or
// of a list fits. Lines break at word boundaries, and inside a word that is wider than the line;
// "\n" breaks a line. Main thread (fonts).
#include <QFont>
#include <QSizeF>
#include <QString>

class OVLTextLayoutPredictor {
public:
    // A width of 0 or less, or infinity, means unlimited.
    explicit OVLTextLayoutPredictor(float width);

    float width() const { return mWidth; }
    void setWidth(float width) { mWidth = width; }

    // The used rectangle: the widest line and the height of all lines.
    QSizeF sizeForText(const QString &text, const QFont &font) const;
    // True when the text has characters and its first line does not hold them all.
    bool willWrapLine(const QString &text, const QFont &font) const;
    // The width, in 10-point steps up from the text's width divided by the line count, at which
    // the text fits into that many lines; 0 for an empty text.
    float optimalWidthToFitText(const QString &text, const QFont &font, int toNumberOfLines);

private:
    float mWidth;
};
