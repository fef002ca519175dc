#pragma once
// The waveform editor view as far as the application needs it before the editor views exist:
// colour and highlight tables, zoom and scroll levels, its overlay cells, and the factory through
// which every editor view is made, so that the program's subclass stands in for it. Main thread
// only.
#include "OVLAudioWaveformView.h"
#include "OVLSharedEditorImages.h"
#include "QVOverlayCell.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QWidget>

#include <functional>
#include <memory>

class OVLAudioEditorView : public OVLAudioWaveformView {
    Q_OBJECT
public:
    using Factory = std::function<OVLAudioEditorView *(QWidget *parent)>;

    // Every editor view is made here: by the installed factory, else as this class.
    static OVLAudioEditorView *create(QWidget *parent = nullptr);
    // Set by the program before any window is made; an empty factory restores this class.
    static void setFactory(Factory factory);

    explicit OVLAudioEditorView(QWidget *parent = nullptr);
    // The last view to go releases the shared control images.
    ~OVLAudioEditorView() override;

    // The shared control images this view draws from.
    const std::shared_ptr<OVLSharedEditorImages> &sharedImages() const { return mSharedImages; }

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
    static int sLiveViews;
    std::shared_ptr<OVLSharedEditorImages> mSharedImages;
    QHash<QString, QColor> mColors;
    QHash<QString, QList<HighlightLayer>> mHighlights;
    float mZoomLevel = 0;
    float mScrollValue = 0;
};
