/*
 * Keeps one panel showing the effects graph of whichever document window is in front. A focus
 * change leads through mainWindowChanged to mainWindowUpdated, which looks up the window's
 * document and passes it to setDataSource; reloadData then fills the track tabs and the graph
 * controller. Before the track or the data source changes along these paths, the selected row is
 * handed back to the document, so the hand-over has to come first. Closing takes two steps:
 * windowWillClose lets go while the window still exists, and windowDidClose runs from the event
 * loop afterwards.
 */
#include "QVAudioGraphInspector.h"

#include "FourCC.h"
#include "LocalizedString.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraphView.h"
#include "OVLChildWindowView.h"
#include "QVGraphController.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace {

// Null until setDocuments is called. Until then no window has a document and none counts as open.
QVAudioGraphInspectorDocuments *gDocuments = nullptr;

// More segments than a stereo recording needs are never shown.
constexpr uint32_t kMaxSegments = 8;

// Compares handles instead of creating any, so a widget that was never shown is simply not
// matched. Null for a null window or one that belongs to no top-level widget.
QWidget *widgetOf(QWindow *window)
{
    if (!window)
        return nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window)
            return w;
    return nullptr;
}

} // namespace

QVInspectorWindow::QVInspectorWindow(QWidget *parent) : OVLParentWindow(parent)
{
    setWindowFlags(Qt::Tool);
}

QVAudioGraphInspector &QVAudioGraphInspector::sharedInspector()
{
    // Held by pointer and never deleted, so that no static destructor takes down widgets after the
    // application object is gone.
    static QVAudioGraphInspector *inspector = new QVAudioGraphInspector;
    return *inspector;
}

void QVAudioGraphInspector::setDocuments(QVAudioGraphInspectorDocuments *documents)
{
    gDocuments = documents;
}

QVAudioGraphInspector::QVAudioGraphInspector()
{
    mWindow = new QVInspectorWindow;
    mWindow->setObjectName(QStringLiteral("QVAudioGraphInspector"));
    mWindow->setWindowTitle(plat::localizedString(QStringLiteral("Effects Inspector")));
    mWindow->resize(480, 520);
    auto *v = new QVBoxLayout(mWindow);
    mTrackSelectionControl = new QTabBar(mWindow);
    mTrackSelectionControl->setObjectName(QStringLiteral("mTrackSelectionControl"));
    mTrackSelectionControl->setExpanding(false);
    v->addWidget(mTrackSelectionControl, 0, Qt::AlignHCenter);

    auto *split = new QSplitter(Qt::Vertical, mWindow);
    split->setObjectName(QStringLiteral("mSplitView"));
    mGraphView = new OVLAudioGraphView;
    mGraphView->setObjectName(QStringLiteral("mGraphView"));
    mChildView = new OVLChildWindowView;
    mChildView->setObjectName(QStringLiteral("mChildView"));
    split->addWidget(mGraphView);
    split->addWidget(mChildView);
    v->addWidget(split, 1);

    auto *row = new QHBoxLayout;
    mEffectsPopUp = new OVLAUEffectsPopUpButton(mWindow);
    mEffectsPopUp->setObjectName(QStringLiteral("mEffectsPopUpButton"));
    auto *deleteEffect = new QPushButton(QStringLiteral("-"), mWindow);
    deleteEffect->setObjectName(QStringLiteral("mDeleteEffectButton"));
    auto *presets = new QComboBox(mWindow);
    presets->setObjectName(QStringLiteral("mPresetsPopUp"));
    auto *addPreset = new QPushButton(QStringLiteral("+"), mWindow);
    addPreset->setObjectName(QStringLiteral("mAddPresetButton"));
    auto *deletePreset = new QPushButton(tr("Delete"), mWindow);
    deletePreset->setObjectName(QStringLiteral("mDeletePresetButton"));
    row->addWidget(mEffectsPopUp);
    row->addWidget(deleteEffect);
    row->addStretch(1);
    row->addWidget(presets);
    row->addWidget(addPreset);
    row->addWidget(deletePreset);
    v->addLayout(row);

    // Made without a parent; the scroll area created in awakeFromNib takes ownership through
    // setWidget.
    mEmptySelectionView = new QLabel(plat::localizedString(QStringLiteral("No audio file is selected")));
    mEmptySelectionView->setObjectName(QStringLiteral("mEmptySelectionView"));
    mEmptySelectionView->setAlignment(Qt::AlignCenter);

    mGraphController = new QVGraphController(mWindow);
    mGraphController->setWindow(mWindow);
    mGraphController->setAUView(mChildView);
    mGraphController->setGraphView(mGraphView);
    mGraphController->setEffectsPopUp(mEffectsPopUp);
    mGraphController->setDeleteEffectButton(deleteEffect);
    mGraphController->setPresetControls(presets, addPreset, deletePreset);
    mGraphController->setSplitView(split);
    mEffectsPopUp->setAudioUnitTypes({plat::fourcc("aufx"), plat::fourcc("aumf")});
    // currentChanged also fires when code changes the tabs, which is why reloadData blocks the tab
    // bar's signals while it works on it.
    connect(mTrackSelectionControl, &QTabBar::currentChanged, this, [this] { changeTrack(); });
    mWindow->installEventFilter(this);
    mAutoCloseInspector = true;
    // Comes last, since it uses the window, the child view and the graph controller set up above.
    awakeFromNib();
}

void QVAudioGraphInspector::awakeFromNib()
{
    mChildView->setMinSize(mWindow->size());
    // Drops earlier connections from the application first, so that running this again would not
    // handle each focus change twice.
    disconnect(qApp, nullptr, this, nullptr);
    // The focus window is null when the application loses the focus; mainWindowUpdated then falls
    // back on the last main window, so the panel keeps its document.
    connect(qApp, &QGuiApplication::focusWindowChanged, this,
            [this](QWindow *window) { mainWindowChanged(widgetOf(window)); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationDidBecomeActive();
    });
    if (mEmptySelectionView && !mEmptySelectionScrollView) {
        mEmptySelectionScrollView = new QScrollArea;
        mEmptySelectionScrollView->setObjectName(QStringLiteral("mEmptySelectionScrollView"));
        mEmptySelectionScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        mEmptySelectionScrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        mEmptySelectionScrollView->setFrameShape(QFrame::NoFrame);
        mEmptySelectionScrollView->setWidgetResizable(true);
        mEmptySelectionScrollView->viewport()->setAutoFillBackground(false);
        mEmptySelectionScrollView->setWidget(mEmptySelectionView);
    }
    // The panel is not shown yet at construction, so this returns early without looking for a
    // document. The calls below then set up the state for no data source.
    mainWindowChanged(nullptr);
    reloadData();
    mGraphController->setDefaultFrameSize(mWindow->size());
    mGraphController->update();
    setEmptySelection(mDataSource == nullptr);
}

bool QVAudioGraphInspector::canBeMainWindow(const QWidget *window) const
{
    // A window manager gives the focus to every window clicked or shown: to the panel, its sheets
    // and pop-ups, and a document's dialogs. None of them takes the main window's place.
    if (!window || window->windowType() != Qt::Window)
        return false;
    // The type test above already turns away dialogs, tools and pop-ups. The walk up the parents
    // also catches a plain window opened on the panel or on one of its children.
    for (const QWidget *w = window; w; w = w->parentWidget())
        if (w == mWindow)
            return false;
    return true;
}

// While the panel or a dialog is active, the answer is the last main window, provided it still
// exists and is visible; otherwise null.
QWidget *QVAudioGraphInspector::currentMainWindow() const
{
    QWidget *active = QApplication::activeWindow();
    if (canBeMainWindow(active) && active->isVisible())
        return active;
    return mLastMainWindow && mLastMainWindow->isVisible() ? mLastMainWindow.data() : nullptr;
}

void QVAudioGraphInspector::mainWindowChanged(QWidget *window)
{
    if (!canBeMainWindow(window))
        window = nullptr;
    // A window that does not qualify leaves the remembered one alone, so clicking the panel does
    // not lose the document it shows.
    if (window)
        mLastMainWindow = window;
    mainWindowUpdated(window);
}

// The row goes to the track the data source names as selected, so this must run before that track
// or mDataSource changes. A controller row below zero, meaning no selection, is passed as
// UINT32_MAX.
void QVAudioGraphInspector::handSelectedRowToDataSource()
{
    if (!mDataSource)
        return;
    const int row = mGraphController->selectedRow();
    mDataSource->graphInspectorSetSelectedRow(this, row < 0 ? UINT32_MAX : uint32_t(row),
                                              mDataSource->selectedTrackForGraphInspector(this));
}

void QVAudioGraphInspector::mainWindowUpdated(QWidget *window)
{
    if (!window)
        window = currentMainWindow();
    // A hidden panel does not track windows; showWindow catches up by calling this once the panel
    // is visible.
    if (window == mWindow || !mWindow->isVisible())
        return;
    QVAudioGraphInspectorDataSource *document = window && gDocuments ? gDocuments->documentForWindow(window) : nullptr;
    // Must precede setDataSource, which would drop the document the row belongs to and load
    // another graph.
    handSelectedRowToDataSource();
    const QString inspector = plat::localizedString(QStringLiteral("Effects Inspector"));
    if (document) {
        const QString title = window->windowTitle();
        mWindow->setWindowTitle(title.isEmpty() ? inspector
                                                : plat::localizedString(QStringLiteral("Effects Inspector for: ")) + title);
        // The window is followed before its document becomes the data source, so that its hiding
        // or destruction will be noticed from then on.
        if (document != mDataSource)
            followDocumentWindow(window);
        setDataSource(document);
    } else {
        setDataSource(nullptr);
        mWindow->setWindowTitle(inspector);
    }
    // Closes the panel only if the previous update had a document, or it has never been opened
    // without one. Closing the last document therefore closes the panel, while one opened with no
    // documents stays. The flag is renewed after the test, because the test needs its earlier
    // value.
    if (!(gDocuments && gDocuments->hasOpenDocuments()) && mAutoCloseInspector)
        mWindow->close();
    mAutoCloseInspector = document != nullptr;
}

void QVAudioGraphInspector::followDocumentWindow(QWidget *window)
{
    // The old window's filter and destroyed connection are both removed; otherwise its later
    // destruction would clear the data source of the window now followed.
    if (mDocumentWindow && mDocumentWindow != window) {
        mDocumentWindow->removeEventFilter(this);
        disconnect(mDocumentWindow, &QObject::destroyed, this, nullptr);
    }
    // A document window that was hidden and comes back is still followed, and a second destroyed
    // connection would run the handler twice.
    if (mDocumentWindow == window)
        return;
    mDocumentWindow = window;
    // The row is not handed back in the handler below, since the document may already be gone by
    // the time destroyed is emitted.
    window->installEventFilter(this);
    // A window that goes without being hidden takes its document with it.
    connect(window, &QObject::destroyed, this, [this] {
        mDataSource = nullptr;
        reloadData();
        setEmptySelection(true);
    });
}

bool QVAudioGraphInspector::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mWindow && event->type() == QEvent::Close) {
        // A minimised window also gets a hide event but still reports itself visible, so the
        // visibility test keeps its document.
        windowWillClose(mWindow);
    } else if (watched == mDocumentWindow && event->type() == QEvent::Hide && !mDocumentWindow->isVisible()) {
        // A close can still be refused, so the document is let go once its window is hidden.
        windowWillClose(mDocumentWindow);
    }
    // The events are only observed; returning true would stop the windows from handling them.
    return false;
}

void QVAudioGraphInspector::showWindow(const void *)
{
    const bool wasVisible = mWindow->isVisible();
    mWindow->show();
    mWindow->raise();
    // Set before mainWindowUpdated, which would otherwise find no open documents and close the
    // panel just shown.
    if (!wasVisible && !(gDocuments && gDocuments->hasOpenDocuments()))
        mAutoCloseInspector = false; // opened without documents, it stays open
    mainWindowUpdated(nullptr);
    // setDataSource reloads only when the source changes, so a panel that was hidden is reloaded
    // here to pick up changes made to the same document meanwhile.
    if (!wasVisible)
        reloadData();
}

void QVAudioGraphInspector::setDataSource(QVAudioGraphInspectorDataSource *dataSource)
{
    if (dataSource != mDataSource) {
        mDataSource = dataSource;
        reloadData();
    }
    // Set even when the source is unchanged, so the placeholder agrees with mDataSource after each
    // call.
    setEmptySelection(mDataSource == nullptr);
}

void QVAudioGraphInspector::reloadData()
{
    const uint32_t n = mDataSource ? mDataSource->numTracksForGraphInspector(this) : 0;
    {
        // Removing and adding tabs moves the current index. Unblocked, that would run changeTrack
        // and store a track the user never chose.
        const QSignalBlocker block(mTrackSelectionControl);
        while (mTrackSelectionControl->count() > 0)
            mTrackSelectionControl->removeTab(0);
        // One track gives one tab and a hidden bar, two give both named tabs, and ten would give
        // eight, those from the third on without a title.
        for (uint32_t i = 0; i < std::min(n, kMaxSegments); ++i)
            mTrackSelectionControl->addTab(i == 0   ? plat::localizedString(QStringLiteral("Track One"))
                                           : i == 1 ? plat::localizedString(QStringLiteral("Track Two"))
                                                    : QString());
        mTrackSelectionControl->setVisible(n >= 2);
    }
    // An empty graph is set explicitly, so the controller does not keep showing the graph of a
    // document that was let go.
    if (!mDataSource) {
        mGraphController->setAudioGraph(nullptr);
        return;
    }
    const uint32_t track = mDataSource->selectedTrackForGraphInspector(this);
    const uint32_t row = mDataSource->graphInspectorSelectedRowForTrack(this, track);
    auto graph = mDataSource->graphInspectorGraphForTrack(this, track);
    // A selected track without a tab leaves the tab bar as it is, but its graph is still the one
    // shown.
    if (n > 0 && track < uint32_t(mTrackSelectionControl->count())) {
        const QSignalBlocker block(mTrackSelectionControl);
        mTrackSelectionControl->setCurrentIndex(int(track));
    }
    // UINT32_MAX, the document's mark for no row, does not fit an int and becomes -1, as does
    // anything above 2147483647.
    mGraphController->setAudioGraph(std::move(graph), row > uint32_t(INT32_MAX) ? -1 : int(row), true);
}

void QVAudioGraphInspector::changeTrack()
{
    if (!mDataSource)
        return;
    // The document still has the old track selected here, so the row is stored for the track being
    // left. After the switch it would overwrite the new track's row.
    handSelectedRowToDataSource();
    const int track = mTrackSelectionControl->currentIndex();
    if (track >= 0)
        mDataSource->graphInspectorSetSelectedTrack(this, uint32_t(track));
    reloadData();
}

std::shared_ptr<OVLAudioGraph> QVAudioGraphInspector::audioGraph() const
{
    return mGraphController->audioGraph();
}

// Goes straight to the controller without touching the data source, so the next reloadData
// replaces this graph.
void QVAudioGraphInspector::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph)
{
    mGraphController->setAudioGraph(std::move(graph));
}

bool QVAudioGraphInspector::emptySelection() const
{
    // isHidden tells whether the placeholder itself was hidden, so the answer stays right while
    // the whole panel is closed; isVisible would then be false. Before its first use the
    // placeholder has no parent and counts as not shown.
    return mEmptySelectionScrollView && mEmptySelectionScrollView->parentWidget()
        && !mEmptySelectionScrollView->isHidden();
}

void QVAudioGraphInspector::setEmptySelection(bool empty)
{
    if (!mEmptySelectionScrollView)
        return;
    const bool shown = emptySelection();
    if (empty && !shown) {
        // It lies over the child view outside any layout, so its geometry is set here. Changing
        // the parent hides a widget, hence the show, and raise puts it above the unit's editor.
        mEmptySelectionScrollView->setParent(mChildView);
        mEmptySelectionScrollView->setGeometry(mChildView->rect());
        mEmptySelectionScrollView->show();
        mEmptySelectionScrollView->raise();
    } else if (!empty && shown) {
        mEmptySelectionScrollView->hide();
    }
}

// Qt repaints a window that comes to the front by itself.
void QVAudioGraphInspector::applicationDidBecomeActive() {}

void QVAudioGraphInspector::windowWillClose(QWidget *window)
{
    if (window == mWindow) {
        // The row is read before the editor and graph view are torn down, while the controller
        // still holds the selection.
        handSelectedRowToDataSource();
        mChildView->setChildWindow(nullptr);
        mGraphView->killAUWindowController();
    } else if (window == mDocumentWindow) {
        handSelectedRowToDataSource();
        setDataSource(nullptr);
    }
    // The event that led here is still being delivered, so the second step waits for the next turn
    // of the event loop. A document window may be deleted by then; the guarded pointer turns null
    // and windowDidClose still updates the panel.
    QPointer<QWidget> closing = window;
    const bool panel = window == mWindow;
    QTimer::singleShot(0, this, [this, closing, panel] { windowDidClose(panel ? mWindow : closing.data()); });
}

void QVAudioGraphInspector::windowDidClose(QWidget *window)
{
    if (window == mWindow) {
        setDataSource(nullptr);
        return;
    }
    // Without a focus change to follow, the panel looks at the main window again here, so that
    // closing the last document closes it.
    mainWindowUpdated(nullptr);
}
