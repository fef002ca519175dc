#pragma once
// The waveform editor view over an edit model: the peak envelope and the display samples, the
// view's timeline (removed regions take no room), selection, regions, markers and the playback
// needle, drawing and the mouse, colour and highlight tables, zoom and scroll levels, its overlay
// cells, and the factory through which every editor view is made, so that the program's subclass
// stands in for it. Main thread only.
#include "OVLAudioEditorScroller.h"
#include "OVLAudioWaveformView.h"
#include "OVLSharedEditorImages.h"
#include "OVLValueFormatters.h"
#include "QVOverlayCell.h"

#include <QColor>
#include <QEasingCurve>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMap>
#include <QVariantMap>
#include <QWidget>

#include <QLineEdit>
#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class OVLAudioEditor;
class OVLAudioFileEditor;
class OVLAudioMarker;
class OVLAudioRegion;
class OVLAudioEditorView;
class OVLAudioEditorViewRegion;
class OVLEditorViewGestures;
class OVLEditorViewPainter;
class OVLEditorViewEdits;
class OVLEditorViewRegionAnimation;
class OVLEditorViewMouseOverFades;
class OVLEditorViewSamples;
class OVLEditorViewPeakPass;
class OVLEditorViewNormalization;
class OVLEditorViewControlRects;
class OVLEditorViewPlayback;
class OVLEditorViewCursorAreas;
class OVLPeakEnvelope;
class OVLAnimation;
class OVLAnimationDelegate;
class OVLDurationFormatter;
class OVLFadeRegionCell;
class OVLMarkerFieldCell;
class OVLMirroredSlider;
class QMouseEvent;
namespace plat {
class UndoManager;
}
class QVariantAnimation;

// Hears the peak pass of the view it was handed to. Main thread.
class OVLAudioEditorViewSampleUpdateDelegate {
public:
    virtual ~OVLAudioEditorViewSampleUpdateDelegate() = default;
    virtual void editorViewDidBeginSampleUpdate(OVLAudioEditorView *view) = 0;
    // Every 0.2 s while the pass runs.
    virtual void editorViewDidUpdateSamples(OVLAudioEditorView *view) = 0;
    // Not after a cancel, which drops the delegate first.
    virtual void editorViewDidFinishSampleUpdate(OVLAudioEditorView *view) = 0;
};

// Hears every change of the view's scroll position or zoom. Main thread.
class OVLAudioEditorViewScrollerDelegate {
public:
    virtual ~OVLAudioEditorViewScrollerDelegate() = default;
    virtual void scrollerChanged(OVLAudioEditorScroller *scroller) = 0;
};

// The view's delegate; every message is optional. Main thread.
class OVLAudioEditorViewDelegate {
public:
    virtual ~OVLAudioEditorViewDelegate() = default;
    // A peak pass was asked for while the envelope was already complete.
    virtual void editorViewDidFinishSampleUpdate(OVLAudioEditorView *) {}
    // Playback updates stopped, or an edit changed the edited length.
    virtual void durationChanged(OVLAudioEditorView *) {}
    // Positions on the view's timeline.
    virtual void editorViewDidUpdatePlaybackLocation(OVLAudioEditorView *, int64_t) {}
    // Copies of the model's markers outside skipped regions, at relative locations.
    virtual void editorViewDidUpdateMarkers(OVLAudioEditorView *, const std::vector<std::shared_ptr<OVLAudioMarker>> &) {}
    // The first and the last skipped region (zero to two), relative.
    virtual void editorViewDidUpdateRegions(OVLAudioEditorView *, const std::vector<std::shared_ptr<OVLAudioRegion>> &) {}
    // Space in the view: start or stop playback.
    virtual void play(OVLAudioEditorView *) {}
    // An edit command of the view changed the edited audio.
    virtual void editorViewDidEditSamples(OVLAudioEditorView *) {}
    // The view took the model's normalisation into its cells and sliders.
    virtual void editorViewDidUpdateNormalization(OVLAudioEditorView *) {}
};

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

    // Binds the edit model (shared with its document). A model still loading gets no peak
    // envelope until it is bound again.
    void setAudioEditor(std::shared_ptr<OVLAudioEditor> model);
    const std::shared_ptr<OVLAudioEditor> &audioEditor() const { return mEditor; }
    uint32_t trackCount() const { return mTrackCount; }
    // Not owned; the owner clears it.
    void setDelegate(OVLAudioEditorViewDelegate *delegate) { mDelegate = delegate; }
    OVLAudioEditorViewDelegate *delegate() const { return mDelegate; }

    // The peak envelope: N buckets per track over the whole source, of which the first
    // `numHighLevelSamplesCompleted` are valid.
    uint32_t numHighLevelSamples() const;
    uint32_t numHighLevelSamplesCompleted() const;
    float highLevelSampleRatio() const;
    // Starts the background pass, or, when the envelope is complete, tells the view's delegate
    // at once. The delegate is not owned and is dropped at the end or on cancel.
    void updateHighLevelSamplesWithDelegate(OVLAudioEditorViewSampleUpdateDelegate *delegate);
    // Returns once a running pass has left its loop.
    void cancelHighLevelSamplesUpdate();
    bool isLoading() const;
    // The 0.2 s progress timer while a pass runs (null otherwise).
    const QTimer *highLevelUpdateTimer() const;
    // Copies of all buckets of track 0 or 1 (host order), or of the completed ones (big-endian
    // when networkOrder, the stored form); empty for a track the model does not have.
    QByteArray samplesForTrack(int track) const;
    QByteArray samplesCacheForTrack(int track, bool networkOrder) const;
    // Loads a stored envelope as far as it fits. Not while a pass runs.
    void setSamplesCache(const QByteArray &data, int track, bool networkOrder);
    // The larger bucket of the tracks, N values; kept alive by its holders.
    std::shared_ptr<const std::vector<float>> waveformApproximation() const;

    // An edit changed the waveform: the display samples are rebuilt at the next drawing.
    void waveformEdited();
    void updateWaveForm();
    void setSamplesNeedUpdate(bool needs) { mSamplesNeedUpdate = needs; }
    bool samplesNeedUpdate() const { return mSamplesNeedUpdate; }
    void setNormalizationNeedsUpdate(bool needs) { mNormalizationNeedsUpdate = needs; }
    bool normalizationNeedsUpdate() const { return mNormalizationNeedsUpdate; }

    // ---- the view's timeline: removed regions neither disclosed nor end regions take no room.
    // Absolute frames count the source's frames, relative ones the view's timeline.
    // The model's skipped regions, or none without a model.
    std::vector<std::shared_ptr<OVLAudioRegion>> effectiveRegions() const;
    // visibleOnly: the view's timeline; else the fully edited one, where every removed region
    // is skipped.
    int64_t absoluteIndexWithRelativeIndex(int64_t relative, bool visibleOnly) const;
    // A frame inside a removed region maps to just before it; never below 0.
    int64_t relativeIndexWithAbsoluteIndex(int64_t absolute) const;
    std::shared_ptr<OVLAudioRegion> absoluteRegionWithRelativeRegion(const OVLAudioRegion &relative) const;
    // A hidden region that starts inside the span and ends after it cuts the span at its index.
    std::shared_ptr<OVLAudioRegion> relativeRegionWithAbsoluteRegion(const OVLAudioRegion &absolute) const;

    // The selection on the relative timeline (a copy), or none. Setting it announces "selected"
    // only when a selection comes or goes; while the model undoes or redoes, the inverse is
    // registered.
    std::shared_ptr<OVLAudioRegion> selectedRegion() const;
    void setSelectedRegion(const std::shared_ptr<OVLAudioRegion> &region);
    bool isSelected() const { return bool(mSelectedRegion); }
    // The relative frame that zooming keeps in place, and where it stands in the visible span
    // as a fraction of its length (recorded when it is set).
    int64_t pointOfInterest() const { return mPointOfInterest; }
    double pointOfInterestOffset() const { return mPointOfInterestOffset; }
    void setPointOfInterest(int64_t frame);
    // Moves the model's playback location (absolute frame) undoably and keeps it in view.
    void setPlaybackLocation(int64_t absoluteFrame);

    // The shared control images this view draws from.
    const std::shared_ptr<OVLSharedEditorImages> &sharedImages() const { return mSharedImages; }

    // Stores a colour under a key of the colour table; an invalid colour is ignored.
    void setColor(const QColor &color, const QString &key);
    // Yellow at alpha 0.25 for a key without a colour.
    QColor colorForKey(const QString &key) const;

    struct HighlightLayer {
        QColor color;
        int blendMode; // Core Graphics blend mode numbers: 0 normal, 13 saturation
        bool operator==(const HighlightLayer &) const = default;
    };
    void resetHighlight(const QString &key) { mHighlights.remove(key); }
    void addHighlightColor(const QColor &color, int blendMode, const QString &region);
    QList<HighlightLayer> highlightLayers(const QString &key) const { return mHighlights.value(key); }

    // ---- display samples: one value per point of the waveform width for the visible span, from
    // the peak envelope with the fades of skipped regions, or read from the source at the
    // highest zoom. The drawing rebuilds them when samplesNeedUpdate().
    void updateSamples();
    void updateSamplesWithFrames(uint32_t frames);
    void updateLowLevelSamples();
    // Peaks (no fades) for a relative region into the caller's arrays of count values (either
    // may be null).
    void updateTrackOneSamples(float *trackOne, float *trackTwo, uint32_t count, const OVLAudioRegion &region);
    const float *displaySamples(int track) const;
    uint32_t numSamples() const;
    uint32_t numSamplesCompleted() const;
    // Relative frames per display sample.
    float sampleRatio() const;

    // ---- what the delegate is told
    void updateDelegatePlaybackLocation();
    void updateDelegateMarkers();
    void updateDelegateRegions();
    // After the model's undo manager undid or redid a step (a redo stops playback first).
    void didUndo();
    void didRedo();

    // ---- playback: the model's "playing" and "paused" start and stop a 1/16 s update timer.
    void startPlaybackUpdates();
    void stopPlaybackUpdates();
    const QTimer *playbackUpdateTimer() const;
    void setSyncsViewToPlaybackLocation(bool syncs);
    bool syncsViewToPlaybackLocation() const;
    // At the highest zoom during playback the view shows the signal being played.
    void startRealTimeDisplay();
    void stopRealTimeDisplay();
    bool isRealTimeDisplay() const;
    // Cached drawing on unless the real-time display is shown.
    void updateCaching();

    // ---- zoom and scroll. Zoom runs from 0 (the whole timeline) to 1 (one frame per point);
    // the scroll position is the scroller's value. Zooming keeps the point of interest where it
    // stood; nothing changes while the model loads.
    void setZoomLevel(float level);
    float zoomLevel() const { return mZoomLevel; }
    float scrollValue() const;
    void setScrollValue(float value);
    // The visible span of the relative timeline (none without a model).
    std::shared_ptr<OVLAudioRegion> visibleRegion() const;
    void scrollToLocation(int64_t relativeFrame);
    // The view's scroll model: never shown itself, the document mirrors it.
    OVLAudioEditorScroller *horizontalScroller() const { return mScrollBar.get(); }
    // Sent by the scroller.
    void updateScroll(OVLAudioEditorScroller *scroller);
    void scrollLineLeft(OVLAudioEditorScroller *scroller);
    void scrollLineRight(OVLAudioEditorScroller *scroller);
    void scrollPageLeft(OVLAudioEditorScroller *scroller);
    void scrollPageRight(OVLAudioEditorScroller *scroller);
    void trackingChanged(OVLAudioEditorScroller *scroller);
    // Told of every change of scroll position or zoom; not owned.
    void setScrollerDelegate(OVLAudioEditorViewScrollerDelegate *delegate) { mScrollerDelegate = delegate; }
    void scrollerChanged();
    bool showsTimeRange() const { return mShowsTimeRange; }
    // Rebuilt only while tracking is on: a view with tracking off has no mouse-over areas.
    bool needsTrackingRectsUpdate() const { return mNeedsTrackingRectUpdate && mTrackingRectsEnabled; }
    void setNeedsTrackingRectsUpdate(bool needs) { mNeedsTrackingRectUpdate = needs; }
    // Off (while a sheet covers the window): every lit control goes dark at once and nothing
    // lights until it is on again, when the areas are rebuilt at the next drawing.
    void setTrackingRectsEnabled(bool enabled);
    bool trackingRectsEnabled() const { return mTrackingRectsEnabled; }

    virtual void loadColors();
    // Recolours what is drawn from the tables.
    virtual std::unique_ptr<QVOverlayCell> makeOverlayCell() const;
    // The cell that draws the time and duration labels.
    const QVOverlayCell *overlayCell() const;
    virtual std::unique_ptr<OVLMarkerFieldCell> makeMarkerCell() const;
    // The application's view answers its own fade cell; the fade drawing uses the shared one.
    virtual OVLFadeRegionCell &fadeRegionCell() const;

    // ==== Set-up, controls and edit state ====================================================
    // The model's gate: no edit of any kind while it is shut (an export runs).
    bool editsRefused() const;
    void stop() {}
    bool isPlaying() const;
    bool isPaused() const;
    // The model's: the view's edits undo with the model's.
    std::shared_ptr<plat::UndoManager> undoManager() const;

    // The layers of a highlight key; one layer of black at alpha 0.25 for a key without any.
    QList<HighlightLayer> highlightForKey(const QString &key) const;

    // Per-track normalisation targets; the right slider shows only with two tracks. One drag
    // is one undo step.
    OVLMirroredSlider *leftNormalizationSlider() const;
    OVLMirroredSlider *rightNormalizationSlider() const;
    void mirroredSliderDidBeginTracking(OVLMirroredSlider *slider);
    void changeNormalization(OVLMirroredSlider *slider);
    // {"track", "normalizedMax"}; registers its own inverse.
    void setNormalizedMaxWithDict(const QVariantMap &values);
    void mirroredSliderDidEndTracking(OVLMirroredSlider *slider);
    bool drawsNormalizationLines() const;

    // The window is not the key window: controls draw their disabled look.
    bool isInBackground() const { return mIsInBackground; }
    // The window became or stopped being the key window.
    void windowUpdated();
    // Stops the playback and auto-scroll timers (the document calls it when its window closes).
    void stopTimers();

    // The LCD frame pieces, in the order of the names.
    static const QStringList &frameImageNames();
    const QList<QImage> &frameImages() const;

    // The real-time display's latest block of every track, copied out of the effects graph.
    void updateRealtimeDisplay();
    // One track's display samples from a block of two single-channel buffers.
    void updateRealtimeAudio(const float *left, const float *right, uint32_t frames, uint32_t track);

    // ==== Drawing ============================================================================
    // Bottom-left coordinates throughout. The waveform rectangle, between the two sliders.
    QRectF waveformRect() const override;
    // A visible span of at least one frame exists (otherwise only backgrounds and the frame draw).
    bool hasVisibleSpan() const;

    // Hands the colour table to the cells and the base view.
    void updateWaveformColors();
    // Shader cells below zoom 1 without the real-time display, graph cells at zoom 1.
    void updateCells();
    void setMaxFramesPerSecond(float fps);
    float maxFramesPerSecond() const;
    // A redraw request folded into at most maxFramesPerSecond redraws a second.
    void setNeedsDisplay(bool needs);
    // An immediate request.
    void setNeedsDisplay();
    void setShowsTimeRange(bool shows);
    void setUpdateDisabled(bool disabled) { mUpdateDisabled = disabled; }
    bool updateDisabled() const { return mUpdateDisabled; }

    // Control glyphs: one rectangle per glyph, shared by the drawing, the hit tests and the
    // cursor areas. x is a view x, f a relative frame.
    QRectF leftRegionControlRectAtLocation(float x) const;
    QRectF rightRegionControlRectAtLocation(float x) const;
    QRectF bigLeftRegionControlRectAtLocation(float x) const;
    QRectF bigRightRegionControlRectAtLocation(float x) const;
    QRectF leftFadeControlRectAtLocation(float x, bool end) const;
    QRectF rightFadeControlRectAtLocation(float x, bool end) const;
    // location: -1 first, 0 middle, +1 last.
    QRectF faderToggleControlRectAtLocation(float x, int32_t fadeType, int location) const;
    QRectF healerRectAtLocation(int64_t f) const;
    QRectF disclosureRectAtLocation(float x) const;
    // Empty for a family without a toggle image.
    static QString imageNameForFadeType(int32_t fadeType, int location);
    static QString disclosureImageName(float openness);
    // The image set in use (disabled in a background window and while playing unpaused).
    bool usesDisabledImages() const;

    // Normalisation to the cells, the sliders and the delegate.
    void updateNormalization();
    float normalizationSnapOffsetForTrack(uint32_t track) const;

    // Cursor and tooltip areas, rebuilt from the current state (none while loading or
    // playing unpaused).
    struct CursorArea {
        QRectF rect;
        Qt::CursorShape shape;
    };
    struct TooltipArea {
        QRectF rect;
        QString key;
    };
    void resetCursorRects();
    const QList<CursorArea> &cursorAreas() const;
    const QList<TooltipArea> &tooltipAreas() const;
    // The cursor and tooltip key for a bottom-left point (the last matching area wins).
    Qt::CursorShape cursorAtPoint(const QPointF &point) const;
    QString tooltipKeyAtPoint(const QPointF &point) const;
    // A tooltip key's text from the view's string table (the key itself when missing).
    static QString stringForToolTip(const QString &key);

    // Mouse-over tracking areas over skipped regions, rebuilt by the drawing when
    // needsTrackingRectsUpdate().
    struct TrackingArea {
        QRectF rect;
        std::shared_ptr<OVLAudioRegion> region;
    };
    const QMap<int, TrackingArea> &trackingRegions() const;
    // The user data a region's tracking areas hand to the mouse-over fades.
    static QVariant trackingUserData(const std::shared_ptr<OVLAudioRegion> &region);
    void removeTrackingRects();

    // ==== interaction: selection and edit commands, mouse gestures and auto-scroll, markers,
    // region animation with disclosure and healer, the playback needle, region and fade handles.
    // Geometry here is in the bottom-left coordinates of the drawing; the widget's mouse and
    // key events are turned into gestures at its edge. Main thread only.
public:
    // One mouse event of a gesture, as the handlers see it.
    struct MouseEvent {
        enum Type { LeftDown, LeftUp, RightDown, LeftDragged };
        Type type = LeftDown;
        QPointF point;                   // bottom-left view coordinates
        Qt::KeyboardModifiers modifiers; // Ctrl is Command, Alt is Option, Meta is Control
        int clickCount = 1;
        double deltaX = 0;               // points moved right since the gesture's last event
    };

    // x of a relative frame; the frame under an event's x plus offset (clamped to the waveform
    // and to the visible span, never below 0).
    float viewLocationFromRelativeLocation(int64_t frame) const;
    int64_t relativeLocationFromEvent(const MouseEvent &event, float offset) const;
    int64_t relativeLocationFromX(double x, float offset) const;

    // The object the current gesture changes (a region or a marker, one at a time) and a copy of
    // it as it was when set; both cleared at every press and release.
    void setEditObject(const std::shared_ptr<OVLAudioRegion> &region);
    void setEditObject(const std::shared_ptr<OVLAudioMarker> &marker);
    void setEditObject(std::nullptr_t);
    const std::shared_ptr<OVLAudioRegion> &editRegion() const { return mEditRegion; }
    const std::shared_ptr<OVLAudioMarker> &editMarker() const { return mEditMarker; }
    const std::shared_ptr<OVLAudioRegion> &editRegionPreEdit() const { return mEditRegionPreEdit; }
    const std::shared_ptr<OVLAudioMarker> &editMarkerPreEdit() const { return mEditMarkerPreEdit; }
    void setEditMode(const QString &mode) { mEditingMode = mode; }
    QString editMode() const { return mEditingMode; }

    // The file editor behind the view, or null (the commands need its region operations).
    OVLAudioFileEditor *fileEditor() const;

    // ---- commands (the document's menu items and the keyboard)
    void cropSelection();
    void deleteSelection();
    void silenceSelection();
    void deleteSelectedMarkers();
    bool editSelection(const MouseEvent &event);

    // ---- gestures: a press goes to the first control that takes it, else starts a selection
    // drag; the release commits the gesture as one undo group.
    void mouseDown(const MouseEvent &event);
    void rightMouseDown(const MouseEvent &event);
    void doubleClick(const MouseEvent &event);
    void mouseUp(const MouseEvent &event);
    // Scrolls a line while x lies beyond the waveform and repeats every 0.033 s.
    void handleScrolling(float x, bool canScroll);
    void startScrollingDrag();
    void stopScrollingDrag();
    const QTimer *dragTimer() const;
    bool hasMouseDownEvent() const;
    // A gesture follows the drags of a press.
    bool isTrackingGesture() const;
    // The gesture machine, which holds the state of the press under way.
    OVLEditorViewGestures &gestures() const { return *mGestures; }
    // Playing, and not paused.
    bool playingUnpaused() const;

    // ---- markers
    void insertMarkAtCursorLocation();
    bool markerMouseDown(const MouseEvent &event);
    void selectNextMarker();
    void selectPrevMarker();
    void showLocation(int64_t relativeFrame);
    QRectF markerTagRect(const OVLAudioMarker &marker) const;
    QRectF markerNameFieldFrame(float x) const;
    // The in-place name field while a name is edited, else null.
    QLineEdit *markerNameField() const;
    void openMarkerNameField(const std::shared_ptr<OVLAudioMarker> &marker);
    void closeMarkerNameField();
    void textDidChange();
    void textDidEndEditing();

    // ---- region animation, disclosure triangles and healers
    void animateRegion(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                       const OVLAudioRegion &to, int direction, const QEasingCurve &curve, float seconds,
                       bool lockVisibleRegion);
    void tickRegionAnimation(float progress);
    bool isAnimatingRegions() const;
    void setAnimatingRegions(bool animating);
    // The running region animation (blocking: only seen from inside it), else null.
    const QVariantAnimation *regionAnimation() const;
    // A copy of a region as the animation and the drawing take it.
    std::shared_ptr<OVLAudioEditorViewRegion> viewRegionCopy(const OVLAudioRegion &region) const;
    bool disclosureMouseDown(const MouseEvent &event);
    bool healerMouseDown(const MouseEvent &event);
    // Null rectangles for regions without the control.
    QRectF disclosureRect(const OVLAudioRegion &region) const;
    QRectF healerRect(const OVLAudioRegion &region) const;
    bool isDisclosing() const;
    bool isEnclosing() const;
    bool mouseIsInControl() const;
    int disclosureMouseDownIndex() const;
    int healerMouseDownIndex() const;
    // Mouse-over fades of controls, keyed by the hover area's user data.
    void mouseEnteredControl(const QVariant &userData);
    void mouseExitedControl(const QVariant &userData);
    // The fade's value for the user data (0 without one); fading out runs from 1 down to 0.
    double mouseOverValue(const QVariant &userData) const;
    int mouseOverCount() const;
    // Sent by a mouse-over fade that ran to its end.
    void mouseOverFadeEnded(OVLAnimation *fade);

    // ---- playback needle
    bool playbackNeedleMouseDown(const MouseEvent &event);
    bool editPlaybackLocation(const MouseEvent &event);
    QRectF playbackIndicatorRect() const;
    void drawPlaybackIndicator(QPainter &painter, const QRectF &rect, bool pressed);

    // ---- region and fade handles
    bool deletedControlsMouseDown(const MouseEvent &event);
    bool editRegion(const MouseEvent &event, const QString &mode);
    bool faderControlsMouseDown(const MouseEvent &event);
    bool editFade(const MouseEvent &event, const QString &mode);
    bool faderMouseDown(const MouseEvent &event);
    void popUpContextualMenu(QMenu *menu, const QPointF &location, double delaySeconds);
    void cancelPopUpContextualMenu();
    // The menu waiting for its delay, else null.
    QMenu *pendingPopUpMenu() const;
    // The menu shown last (it stays open until chosen from or dismissed).
    QMenu *shownPopUpMenu() const;
    // Moves the chosen values to the nearer multiple of interval x rate frames (a tie goes up).
    static void snapRegion(OVLAudioRegion &region, double intervalSeconds, double samplesPerSecond, bool snapIndex,
                           bool snapEnd, bool snapFadeLength);
    QRectF fadeToggleRectAtLocation(int64_t relativeFrame) const;
    // Hit areas of a region's edge and fade handles: left and right handle, left and right line.
    struct HandleRects {
        QRectF leftHandle, rightHandle, leftLine, rightLine;
    };
    HandleRects edgeHandleRects(const OVLAudioRegion &region) const;
    HandleRects fadeHandleRects(const OVLAudioRegion &region) const;
    // A fade preview started by the view is playing.
    bool playingFadeRegion() const;
    void setPlayingFadeRegion(bool playing);
    // Of the last mouse or key event.
    Qt::KeyboardModifiers currentModifiers() const;
    // Fade-type menus of the first, a middle and the last skipped region: None, Linear,
    // Exponential, Logarithmic (the action's data is the fade type).
    void setupContextualMenus();
    QMenu *firstFaderPopUpMenu() const;
    QMenu *middleFaderPopUpMenu() const;
    QMenu *lastFaderPopUpMenu() const;
    // Applies the item's fade type to the region whose toggle opened the menu, and previews it.
    void changeFadeType(QAction *item);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void animationEnded();

    std::unique_ptr<OVLEditorViewPeakPass> mPeakPass;
    std::unique_ptr<OVLEditorViewNormalization> mNormalization;
    std::unique_ptr<OVLEditorViewMouseOverFades> mMouseOverFades;
    std::unique_ptr<OVLEditorViewRegionAnimation> mRegionAnimation;
    std::unique_ptr<OVLEditorViewSamples> mDisplaySamples;
    std::unique_ptr<OVLEditorViewCursorAreas> mCursorAreas;
    std::unique_ptr<OVLEditorViewPainter> mPainter;
    std::unique_ptr<OVLEditorViewControlRects> mControlRects;
    std::unique_ptr<OVLEditorViewPlayback> mPlayback;
    std::unique_ptr<OVLEditorViewEdits> mEdits;
    std::unique_ptr<OVLEditorViewGestures> mGestures;
    std::shared_ptr<OVLAudioRegion> mEditRegion, mEditRegionPreEdit;
    std::shared_ptr<OVLAudioMarker> mEditMarker, mEditMarkerPreEdit;
    QString mEditingMode;
    bool mIsInBackground = false;
    // ==== end of interaction

signals:
    // A key-value change of the view ("selected").
    void changed(const QString &key);

protected:
    // ==== Drawing (bottom-left rectangles; the painter paints the view's backing image) ======
    void drawRect(QPainter &painter, const QRectF &dirty) override;
    void drawBaseLine(QPainter &painter) override;
    void viewWillStartLiveResize() override;
    void viewDidEndLiveResize() override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;




    // Makes the marker, overlay and formatter objects (again, once a subclass exists).
    void setupCells();

    void paintEvent(QPaintEvent *event) override;

protected:
    // Each tick of the playback timer.
    virtual void playbackUpdate();

private:
    void setupScroller();

    static int sLiveViews;
    std::shared_ptr<OVLAudioEditor> mEditor;
    uint32_t mTrackCount = 0;
    OVLAudioEditorViewDelegate *mDelegate = nullptr;
    bool mSamplesNeedUpdate = false;
    bool mNormalizationNeedsUpdate = true;
    std::shared_ptr<OVLAudioRegion> mSelectedRegion;
    int64_t mPointOfInterest = -1;
    std::shared_ptr<OVLSharedEditorImages> mSharedImages;
    QHash<QString, QColor> mColors;
    QHash<QString, QList<HighlightLayer>> mHighlights;
    float mZoomLevel = 0;
    std::unique_ptr<OVLAudioEditorScroller> mScrollBar;
    OVLAudioEditorViewScrollerDelegate *mScrollerDelegate = nullptr;
    double mPointOfInterestOffset = 0;
    bool mShowsTimeRange = false;
    bool mNeedsTrackingRectUpdate = true;
    bool mTrackingRectsEnabled = true;
    int mPlayingObserver = 0;
    // Tokens of the undo manager's did-undo and did-redo notifications.
    std::vector<uint64_t> mUndoObservers;
    void observeUndoManager(bool observe);
    // ==== Set-up, controls and edit state ====================================================

    // ==== Drawing ============================================================================
    bool mUpdateDisabled = false;

};
