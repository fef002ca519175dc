#pragma once
// The effects inspector: one floating tool panel that follows the main window. When the main
// window is an audio file editor document's, the document is the inspector's data source and the
// panel shows the effects graph of the document's selected track, with a switch between the two
// tracks of a stereo recording. Made on first use and kept for the process's life.
//
// Main thread only. The data source is not owned: the inspector lets it go when its window
// closes or hides. Which window belongs to which document comes from the documents' owner
// (setDocuments).
#include "OVLAudioGraph.h"
#include "OVLParentWindow.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

class OVLAUEffectsPopUpButton;
class OVLAudioGraphView;
class OVLChildWindowView;
class QLabel;
class QScrollArea;
class QTabBar;
class QVAudioGraphInspector;
class QVGraphController;

// What the inspector asks of the document it shows.
class QVAudioGraphInspectorDataSource {
public:
    virtual ~QVAudioGraphInspectorDataSource() = default;
    virtual uint32_t numTracksForGraphInspector(QVAudioGraphInspector *inspector) = 0;
    virtual uint32_t selectedTrackForGraphInspector(QVAudioGraphInspector *inspector) = 0;
    virtual void graphInspectorSetSelectedTrack(QVAudioGraphInspector *inspector, uint32_t track) = 0;
    virtual std::shared_ptr<OVLAudioGraph> graphInspectorGraphForTrack(QVAudioGraphInspector *inspector,
                                                                       uint32_t track) = 0;
    // The chain table's remembered row of a track (no row: UINT32_MAX).
    virtual uint32_t graphInspectorSelectedRowForTrack(QVAudioGraphInspector *inspector, uint32_t track) = 0;
    virtual void graphInspectorSetSelectedRow(QVAudioGraphInspector *inspector, uint32_t row, uint32_t track) = 0;
};

// The application's open documents, as the inspector needs them; installed by their owner.
class QVAudioGraphInspectorDocuments {
public:
    virtual ~QVAudioGraphInspectorDocuments() = default;
    // The document whose window this is; null for any other window.
    virtual QVAudioGraphInspectorDataSource *documentForWindow(QWidget *window) = 0;
    virtual bool hasOpenDocuments() = 0;
};

// The panel: a tool window that never becomes the main window.
class QVInspectorWindow : public OVLParentWindow {
    Q_OBJECT
public:
    explicit QVInspectorWindow(QWidget *parent = nullptr);
    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }
};

class QVAudioGraphInspector : public QObject {
    Q_OBJECT
public:
    static QVAudioGraphInspector &sharedInspector();
    // Not owned; null when no documents exist (the default).
    static void setDocuments(QVAudioGraphInspectorDocuments *documents);

    QWidget *window() const { return mWindow; }
    void showWindow(const void *sender = nullptr);
    void reloadData();
    void setDataSource(QVAudioGraphInspectorDataSource *dataSource);
    QVAudioGraphInspectorDataSource *dataSource() const { return mDataSource; }
    std::shared_ptr<OVLAudioGraph> audioGraph() const;
    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph);
    QVGraphController *graphController() const { return mGraphController; }
    void setEmptySelection(bool empty);
    bool emptySelection() const;
    // The track switch's action.
    void changeTrack();
    bool autoCloseInspector() const { return mAutoCloseInspector; }

    // Following the main window: the focused window changed; a window (null: the main one) to
    // follow; the application came to the front; a window closes, and once it has closed.
    void mainWindowChanged(QWidget *window);
    void mainWindowUpdated(QWidget *window = nullptr);
    void applicationDidBecomeActive();
    void windowWillClose(QWidget *window);
    void windowDidClose(QWidget *window);

    QTabBar *trackSelectionControl() const { return mTrackSelectionControl; }
    OVLAudioGraphView *graphView() const { return mGraphView; }
    OVLChildWindowView *childView() const { return mChildView; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QVAudioGraphInspector();
    void awakeFromNib();
    // A plain window other than the panel and its own windows.
    bool canBeMainWindow(const QWidget *window) const;
    QWidget *currentMainWindow() const;
    // Hands the chain table's selected row to the data source for its selected track.
    void handSelectedRowToDataSource();
    void followDocumentWindow(QWidget *window);

    QVGraphController *mGraphController = nullptr;
    OVLAudioGraphView *mGraphView = nullptr;
    QTabBar *mTrackSelectionControl = nullptr;
    OVLChildWindowView *mChildView = nullptr;
    QLabel *mEmptySelectionView = nullptr;
    QScrollArea *mEmptySelectionScrollView = nullptr;
    QVAudioGraphInspectorDataSource *mDataSource = nullptr;
    bool mAutoCloseInspector = true;

    QVInspectorWindow *mWindow = nullptr;
    OVLAUEffectsPopUpButton *mEffectsPopUp = nullptr;
    QPointer<QWidget> mLastMainWindow;
    QPointer<QWidget> mDocumentWindow;
};
