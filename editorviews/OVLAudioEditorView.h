#pragma once
// The waveform editor view as far as the application needs it before the editor views exist:
// colour and highlight tables, zoom and scroll levels, its overlay cells, and the factory through
// which every editor view is made, so that the program's subclass stands in for it. Main thread
// only.
#include "QVOverlayCell.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QWidget>

#include <functional>
#include <memory>

class OVLAudioEditorView : public QWidget {
    Q_OBJECT
public:
    using Factory = std::function<OVLAudioEditorView *(QWidget *parent)>;

    // Every editor view is made here: by the installed factory, else as this class.
    static OVLAudioEditorView *create(QWidget *parent = nullptr);
    // Set by the program before any window is made; an empty factory restores this class.
    static void setFactory(Factory factory);

    explicit OVLAudioEditorView(QWidget *parent = nullptr);

    // Stores a colour under a key of the colour table; an invalid colour is ignored.
    void setColor(const QColor &color, const QString &key);
    QColor colorForKey(const QString &key) const { return mColors.value(key); }

    struct HighlightLayer {
        QColor color;
        int blendMode; // Core Graphics blend mode numbers: 0 normal, 13 saturation
        bool operator==(const HighlightLayer &) const = default;
    };
    void resetHighlight(const QString &key) { mHighlights.remove(key); }
    void addHighlightColor(const QColor &color, int blendMode, const QString &region);
    QList<HighlightLayer> highlightLayers(const QString &key) const { return mHighlights.value(key); }

    // Both clamp to 0..1.
    void setZoomLevel(float level);
    float zoomLevel() const { return mZoomLevel; }
    void setScrollValue(float value);
    float scrollValue() const { return mScrollValue; }

    virtual void loadColors();
    // Recolours what is drawn from the tables.
    virtual void updateWaveformColors() { update(); }
    virtual std::unique_ptr<QVOverlayCell> makeOverlayCell() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QHash<QString, QColor> mColors;
    QHash<QString, QList<HighlightLayer>> mHighlights;
    float mZoomLevel = 0;
    float mScrollValue = 0;
};
