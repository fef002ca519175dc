#pragma once
// The generic waveform view: one array of peaks per track, reduced to about one value per point of
// width, drawn by one cell per track, and a snapshot of the waveform rectangle composited on later
// redraws until something changes. Geometry (frames, rectangles, outline points) is given with the
// origin at the bottom left and converted at the widget's edge. Main thread only.
#include <QByteArray>
#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

class QPainter;

// Draws one track's reduced values as a filled mirrored outline. Not a widget: the owning view's
// paint handler calls drawWithFrame with a frame in its bottom-left coordinates.
class OVLAudioWaveformCell {
public:
    OVLAudioWaveformCell() = default;
    virtual ~OVLAudioWaveformCell() = default;

    // Copies the values; the buffer is reused when large enough.
    void setSamples(const float *samples, uint32_t count);
    const float *samples() const { return mSamples.data(); }
    uint32_t samplesCount() const { return mNumSamples; }
    void setWaveformNeedsUpdate(bool needs) { mWaveformNeedsUpdate = needs; }
    bool waveformNeedsUpdate() const { return mWaveformNeedsUpdate; }
    virtual void setWaveformColor(const QColor &color) { mWaveformColor = color; }
    virtual QColor waveformColor() const { return mWaveformColor; }
    // An invalid colour means no fill.
    void setBackgroundColor(const QColor &color) { mBackgroundColor = color; }
    QColor backgroundColor() const { return mBackgroundColor; }
    // Applied between the unit box's scale to the frame and its move onto the frame's middle line.
    void setWaveformTransform(const QTransform &transform) { mWaveformTransform = transform; }
    QTransform waveformTransform() const { return mWaveformTransform; }

    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view);
    virtual void drawWaveformInRect(QPainter &painter, const QRectF &frame, const QWidget *view);
    // Rebuilds the outline for the frame (every draw does).
    virtual void updateCachedPathInRect(const QRectF &frame);
    // The outline of the last draw, in the view's bottom-left coordinates.
    const QPainterPath &cachedPath() const { return mCachedPath; }

protected:
    // Scale to the frame, the waveform transform, then onto the frame's middle line.
    QTransform frameTransform(const QRectF &frame) const;
    // Points from the bottom-left space to the widget's.
    static QTransform flip(const QWidget *view);

    bool mWaveformNeedsUpdate = true;
    std::vector<float> mSamples;
    uint32_t mNumSamples = 0;
    QPainterPath mCachedPath;
    QColor mWaveformColor = Qt::black;
    QColor mBackgroundColor;
    QTransform mWaveformTransform;
};

// The same outline filled with a vertical two-colour gradient: the waveform colour at the frame's
// minimum-y edge, the secondary colour at its maximum-y edge.
class OVLAudioWaveformShaderCell : public OVLAudioWaveformCell {
public:
    OVLAudioWaveformShaderCell();
    void setWaveformColor(const QColor &color) override { mStartColor = color; }
    QColor waveformColor() const override { return mStartColor; }
    void setSecondaryWaveformColor(const QColor &color) { mEndColor = color; }
    QColor secondaryWaveformColor() const { return mEndColor; }
    void drawWaveformInRect(QPainter &painter, const QRectF &frame, const QWidget *view) override;

private:
    QColor mStartColor = Qt::white;
    QColor mEndColor = Qt::black;
};

// A stroked line, optionally mirrored into a closed outline.
class OVLAudioWaveformGraphCell : public OVLAudioWaveformCell {
public:
    void setMirrored(bool mirrored) { mMirrored = mirrored; }
    bool isMirrored() const { return mMirrored; }
    void drawWaveformInRect(QPainter &painter, const QRectF &frame, const QWidget *view) override;
    void updateCachedPathInRect(const QRectF &frame) override;

private:
    bool mMirrored = false;
};

class OVLAudioWaveformView : public QWidget {
    Q_OBJECT
public:
    using CellFactory = std::function<std::unique_ptr<OVLAudioWaveformCell>()>;

    // Outline styles.
    enum : uint32_t { kStyleMirroredClosed = 0, kStyleTopEdge = 1, kStyleMirrored = 2, kStyleMirroredOpen = 3 };

    // The outline of n >= 1 values in the unit box (x 0..1 across the values, y the value), every
    // point passed through transform (none: identity). Non-finite values count as 0.
    static QPainterPath copyPathForSamples(const float *samples, uint32_t count, uint32_t style,
                                           const QTransform *transform, bool highToLow);

    explicit OVLAudioWaveformView(QWidget *parent = nullptr);
    ~OVLAudioWaveformView() override;

    // Cells of another class replace every cell (new ones start plain, without values); the
    // current class changes nothing.
    template <class Cell> void setCellClass()
    {
        setCellClass(typeid(Cell), [] { return std::unique_ptr<OVLAudioWaveformCell>(new Cell); });
    }
    void setCellClass(std::type_index type, CellFactory factory);
    std::type_index cellClass() const { return mCellClass; }
    // Adds cells up to count; never removes any.
    void setNumCells(uint32_t count);
    const std::vector<std::unique_ptr<OVLAudioWaveformCell>> &cells() const { return mCells; }

    // One entry per track, packed floats in host order. Marks the view for an update; does not
    // request a redraw.
    void setSamples(const QList<QByteArray> &tracks);
    const QList<QByteArray> &samples() const { return mTrackSamples; }

    void setUpdatesSamplesDuringLiveResize(bool updates) { mUpdatesSamplesDuringLiveResize = updates; }
    bool updatesSamplesDuringLiveResize() const { return mUpdatesSamplesDuringLiveResize; }
    // Reduced values per point of width; takes effect at once only while none is in effect yet,
    // else at the end of the next live resize.
    void setResolution(float resolution);
    float resolution() const { return mResolution; }
    void setLiveResizeResolution(float resolution) { mLiveResizeResolution = resolution; }
    float liveResizeResolution() const { return mLiveResizeResolution; }
    float currentResolution() const { return mCurrentResolution; }
    void setSamplingType(uint32_t type) { mSamplingType = type; }
    uint32_t samplingType() const { return mSamplingType; }
    void setWaveformBackgroundColor(const QColor &color) { mWaveformBGColor = color; }
    QColor waveformBackgroundColor() const { return mWaveformBGColor; }
    void setBackgroundColor(const QColor &color) { mBackgroundColor = color; }
    QColor backgroundColor() const { return mBackgroundColor; }
    void setCachesDrawing(bool caches) { mCachesDrawing = caches; }
    bool cachesDrawing() const { return mCachesDrawing; }
    void setNeedsUpdate(bool needs) { mNeedsUpdate = needs; }
    bool needsUpdate() const { return mNeedsUpdate; }

    // One vertical scale per cell; an array of another length is ignored.
    void setNormalizations(const QList<float> &normalizations);

    // Where the waveforms go, bottom-left coordinates; the bounds here.
    virtual QRectF waveformRect() const;
    QRectF boundsBL() const { return QRectF(0, 0, width(), height()); }

    const QPixmap &cachedImage() const { return mCachedImage; }
    // Reduced values of the last track handed over.
    const float *lowResSamples() const { return mLowResSamples.data(); }
    uint32_t lowResSamplesCount() const { return mLowResSamplesCount; }

    // Between the first resize of a shown view and a pause of about 150 ms in resizing.
    bool inLiveResize() const { return mInLiveResize; }

    // Fills a bottom-left rectangle.
    void fillRectBL(QPainter &painter, const QRectF &rect, const QColor &color) const;
    // Draws an image stretched into a bottom-left rectangle.
    void drawImageBL(QPainter &painter, const QRectF &rect, const QImage &image) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    // The drawing steps, each in bottom-left coordinates (rect: the dirty rectangle).
    virtual void drawRect(QPainter &painter, const QRectF &rect);
    virtual void drawBackgroundInRect(QPainter &painter, const QRectF &rect);
    virtual void drawWaveformBackgroundInRect(QPainter &painter, const QRectF &rect);
    virtual void drawWaveformAtIndex(QPainter &painter, int index, const QRectF &rect);
    virtual void drawWaveformsInRect(QPainter &painter, const QRectF &rect);
    virtual void drawBaseLine(QPainter &) {}
    virtual void viewWillStartLiveResize();
    virtual void viewDidEndLiveResize();

    void updateLowResSamples(const float *samples, uint32_t count);
    void updateCellsInRect(const QRectF &rect);

private:
    void drawUncached(QPainter &painter, const QRectF &rect);
    QRect snapshotRect() const;

    bool mCachesDrawing = true;
    QPixmap mCachedImage;
    QList<QByteArray> mTrackSamples;
    bool mNeedsUpdate = false;
    bool mUpdatesSamplesDuringLiveResize = true;
    std::vector<float> mLowResSamples;
    uint32_t mLowResSamplesCount = 0;
    float mCurrentResolution = 1.0f;
    float mResolution = 1.0f;
    float mLiveResizeResolution = 1.0f;
    uint32_t mSamplingType = 0;
    QColor mBackgroundColor = Qt::white;
    QColor mWaveformBGColor = Qt::gray;
    std::type_index mCellClass = typeid(OVLAudioWaveformCell);
    CellFactory mCellFactory;
    std::vector<std::unique_ptr<OVLAudioWaveformCell>> mCells;
    bool mInLiveResize = false;
    QTimer mLiveResizeEnd;
};
