/*
 * Builds the editor document's window and widgets, stores and restores its frame, and keeps the
 * zoom slider, the waveform view and the overview strip in step. loadContents must run first;
 * loadWindow builds the window and ends in awakeFromNib, which joins the two and wires them to the
 * document through the shared ui pointers. Zoom runs from the slider through zoom() to the view
 * and returns through scrollerChanged with the slider's signals blocked. Dragging the strip goes
 * through overviewChanged to the view's scroller. Stored frames measure y upward from the bottom
 * of the primary screen.
 */
#include "QVAudioFileEditorWindow.h"
#include "QVEditorDocumentWindowBuilder.h"
#include "QVEditorDocumentCommands.h"
#include "QVEditorDocumentDrawer.h"
#include "QVEditorDocumentReadout.h"
#include "QVEditorDocumentTags.h"

#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioSettingsView.h"
#include "OVLFormatters.h"
#include "OVLImagePanel.h"
#include "OVLMirroredSlider.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditor.h"
#include "QVCustomButtonCell.h"
#include "QVEditorDrawerView.h"
#include "QVFormatPresetsController.h"
#include "QVLCDReadoutView.h"
#include "QVMeters.h"
#include "QVSlider.h"
#include "QVSmallViews.h"
#include "QVUtils.h"
#include "ZKShapedButton.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kZoomScale = 1000; // the zoom slider's integer steps per unit (it runs to 10)
constexpr QSize kMinimumSize(640, 420);
constexpr int kPaneWidth = 300;

// frameBL and setFrameBL both flip y with this height, so a stored frame comes back to the same
// place as long as the primary screen keeps its height. Without a screen it is 0.
double primaryScreenHeight()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0.0;
}

// The area the drawer panes slide over: it lays out the container and a showing pane when it is
// resized, keeping the container's width up to the pane.
class DrawerArea : public QWidget {
public:
    using QWidget::QWidget;
    QPointer<QWidget> container;
    // Returns the pane that currently takes up room, or null when the container may have the full
    // width.
    std::function<QWidget *()> showingPane;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        if (!container)
            return;
        QWidget *pane = showingPane ? showingPane() : nullptr;
        if (pane) {
            // The pane keeps its width and sits against the right edge. An area 900 wide with a
            // pane of 300 puts the pane at x 600 and leaves 600 for the container.
            pane->setGeometry(width() - pane->width(), 0, pane->width(), height());
            // Uses the pane's position as just set. In an area narrower than the pane that
            // position is negative, and the container shrinks to width 0.
            container->setGeometry(0, 0, std::max(0, pane->x()), height());
        } else {
            container->setGeometry(0, 0, width(), height());
        }
    }
};

} // namespace

// ---- the window

QVAudioFileEditorWindow::QVAudioFileEditorWindow(QVAudioFileEditor *document) : mDocument(document)
{
    setObjectName(QStringLiteral("mWindow"));
    // Closing only hides the window. The object stays alive, so the document's pointers to it and
    // its widgets remain usable until it is deleted explicitly.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(kMinimumSize);
}

// Writes origin and size as in {{100, 200}, {900, 560}}, the form rectFromString reads. Ten
// significant digits keep whole pixel values exact.
QString QVAudioFileEditorWindow::stringFromRect(const QRectF &r)
{
    auto n = [](double v) { return QString::number(v, 'g', 10); };
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(n(r.x()), n(r.y()), n(r.width()), n(r.height()));
}

// Accepts the four numbers with optional spaces around the braces and commas. The pattern only
// checks the shape and lets other characters through in place of digits; the conversion below
// decides whether each piece is a number.
std::optional<QRectF> QVAudioFileEditorWindow::rectFromString(const QString &text)
{
    static const QRegularExpression shape(QStringLiteral(
        R"(^\s*\{\s*\{\s*([^,{}\s]+)\s*,\s*([^,{}\s]+)\s*\}\s*,\s*\{\s*([^,{}\s]+)\s*,\s*([^,{}\s]+)\s*\}\s*\}\s*$)"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = m.captured(i + 1).toDouble(&ok);
        // Frames beyond any screen are damage, not a place to put a window.
        if (!ok || !std::isfinite(v[i]) || std::fabs(v[i]) > 1e6)
            return std::nullopt;
    }
    // Negative origins are fine, for instance on a screen left of the primary one, but a width or
    // height of 0 or less is refused.
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return QRectF(v[0], v[1], v[2], v[3]);
}

// On a screen 1080 high, a frame with its top at 100 and a height of 600 has its bottom edge at
// 700, which gives y = 1080 - 700 = 380.
QRectF QVAudioFileEditorWindow::frameBL() const
{
    const QRect f = frameGeometry();
    return QRectF(f.x(), primaryScreenHeight() - (f.y() + f.height()), f.width(), f.height());
}

namespace {
// The window manager's title bar and borders as last seen on a shown window: they are the same
// for every editor window, and a window not shown yet has none to measure.
QSize gKnownMargins(0, 0);
} // namespace

// Returns the margins measured on this window when it is visible and framed, and otherwise the
// last ones known. QSize::isEmpty holds as soon as one side is 0, so a measurement is used here
// only if both sides are positive.
QSize QVAudioFileEditorWindow::frameMargins()
{
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    const QSize margins(outer.width() - inner.width(), outer.height() - inner.height());
    if (isVisible() && !margins.isEmpty())
        gKnownMargins = margins;
    return isVisible() && !margins.isEmpty() ? margins : gKnownMargins;
}

// Finishes a placement that setFrameBL had to make with assumed margins. It does nothing without a
// pending frame or before the window is shown, so the event handlers can call it freely.
void QVAudioFileEditorWindow::applyPendingFrame()
{
    if (!mPendingFrame || !isVisible())
        return;
    const QRect outer = frameGeometry(), inner = geometry();
    if (outer.size() == inner.size()) {
        // Not framed yet: the window manager answers a little later.
        if (++mFrameWaits < 40)
            QTimer::singleShot(50, this, [this] { applyPendingFrame(); });
        return;
    }
    // The pending frame is cleared before the window is touched, because resize and move can
    // deliver events that call this method again. With the frame still set, it would be applied
    // over and over.
    const QRect frame = *std::exchange(mPendingFrame, std::nullopt);
    gKnownMargins = outer.size() - inner.size();
    // resize takes the client size while move takes the corner of the frame. With margins of 8 by
    // 30, a frame of 908 by 600 gives a client of 900 by 570.
    resize(frame.size() - gKnownMargins);
    move(frame.topLeft());
}

void QVAudioFileEditorWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Where the platform frames the window at once, no move or resize may follow.
    applyPendingFrame();
    // Gives the window manager one turn of the event loop. If the call above has already used the
    // frame, this one finds nothing pending.
    QTimer::singleShot(0, this, [this] { applyPendingFrame(); });
}

// Framing by the window manager often shows up as a move or a resize, so both handlers check for a
// pending frame.
void QVAudioFileEditorWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    applyPendingFrame();
}

void QVAudioFileEditorWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    applyPendingFrame();
}

// The minimum size is set for the client, so the margins are added: 640 by 420 with margins of 8
// by 30 gives 648 by 450.
QSizeF QVAudioFileEditorWindow::minimumFrameSize()
{
    return QSizeF(minimumSize() + frameMargins());
}

void QVAudioFileEditorWindow::setFrameBL(const QRectF &frame)
{
    // The frame includes the title bar and borders: the window is placed by its frame and sized
    // by its client. Until the window manager has framed this window, the margins of the last
    // framed one stand in, and the frame is applied again once this one's are known.
    const QRect topLeft(int(std::lround(frame.x())), int(std::lround(primaryScreenHeight() - (frame.y() + frame.height()))),
                        int(std::lround(frame.width())), int(std::lround(frame.height())));
    const QRect placed = QVUtils::frameOnScreen(topLeft);
    const QSize margins = frameMargins();
    // The frame is kept after any adjustment to the screen, so the later pass applies the same
    // place as this one.
    if (!isVisible() || margins.isEmpty())
        mPendingFrame = placed;
    // The frame is applied at once even if the margins are borrowed, so the window opens close to
    // its final place. The size is held at 0 or more in case the margins exceed the frame.
    resize(std::max(0, placed.width() - margins.width()), std::max(0, placed.height() - margins.height()));
    move(placed.topLeft());
}

// The flag must be set before close(), because closeEvent reads it to tell the document's own
// close from the user's.
void QVAudioFileEditorWindow::closeForDocument()
{
    mClosingForDocument = true;
    close();
}

// A close by the user is refused first and passed to the document. If the document closes during
// tryClose, the flag is set by the time it returns and the event is accepted after all. If it
// closes later, closeForDocument brings a new event that takes the first branch.
void QVAudioFileEditorWindow::closeEvent(QCloseEvent *event)
{
    if (mClosingForDocument || !mDocument) {
        if (mDocument)
            mDocument->windowWillClose();
        event->accept();
        return;
    }
    // The document decides. Its own close of this window comes while this close is under way,
    // where Qt drops it: a document that closed is answered here.
    event->ignore();
    // tryClose may delete the document, so the pointer is guarded and tested again before
    // windowWillClose.
    QPointer<QVAudioFileEditor> document = mDocument;
    document->tryClose();
    if (mClosingForDocument) {
        if (document)
            document->windowWillClose();
        event->accept();
    }
}

void QVAudioFileEditorWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Runs when the window gains or loses activation, and the signal says which. The tab row
    // redraws itself on it.
    if (event->type() == QEvent::ActivationChange)
        emit becameMain(isActiveWindow());
}

// ---- the document's window, drawer and zoom

void QVEditorDocumentWindowBuilder::loadContents()
{
    // The contents have no parent yet and belong to the unique_ptr. The ui pointers set at the end
    // refer into them, so they have to stay alive until awakeFromNib hands them to the window.
    mContents = std::make_unique<QWidget>();
    mContents->setObjectName(QStringLiteral("mFileEditorViewContainer"));
    auto *layout = new QVBoxLayout(mContents.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *overview = new QVAudioEditorOverView(mContents.get());
    overview->setObjectName(QStringLiteral("mOverView"));
    overview->setFixedHeight(44);
    layout->addWidget(overview);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *sliders = new QVBoxLayout;
    sliders->setContentsMargins(0, 0, 0, 0);
    auto *left = new OVLMirroredSlider(mContents.get());
    left->setObjectName(QStringLiteral("mLeftNormalizeSlider"));
    left->setFixedWidth(18);
    auto *right = new OVLMirroredSlider(mContents.get());
    right->setObjectName(QStringLiteral("mRightNormalizeSlider"));
    right->setFixedWidth(18);
    sliders->addWidget(left);
    sliders->addWidget(right);
    row->addLayout(sliders);
    OVLAudioEditorView *view = OVLAudioEditorView::create(mContents.get());
    view->setObjectName(QStringLiteral("mEditorView"));
    view->setMinimumSize(200, 120);
    // The stretch factor lets the waveform take all width beyond the two fixed slider columns'
    // share, and the row likewise takes the height below the overview.
    row->addWidget(view, 1);
    layout->addLayout(row, 1);
    overview->setAudioEditorView(view);

    ui.overView = overview;
    ui.editorView = view;
    ui.leftNormalizeSlider = left;
    ui.rightNormalizeSlider = right;
    ui.fileEditorViewContainer = mContents.get();
}

// Builds the window once; later calls find it in place.
void QVAudioFileEditor::makeWindowControllers()
{
    if (!mUi.window)
        mWindowBuilder->loadWindow();
}

void QVEditorDocumentWindowBuilder::loadWindow()
{
    auto *window = new QVAudioFileEditorWindow(&d);
    // Set before the parts are built, because buildTabRow connects to this window's becameMain
    // signal through ui.window.
    ui.window = window;
    auto *central = new QWidget(window);
    central->setObjectName(QStringLiteral("contentView"));
    window->setCentralWidget(central);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader(central));
    column->addWidget(buildTabRow(central));
    column->addWidget(buildDrawerArea(central), 1);

    auto *presetsController = new QVFormatPresetsController(window);
    presetsController->setObjectName(QStringLiteral("mFormatPresetsController"));
    ui.formatPresetsController = presetsController;

    QVAudioFileEditor *doc = &d;
    // The overview comes from loadContents, which therefore has to run before this method.
    doc->connect(ui.overView, &OVLAudioEditorOverview::action, doc, &QVAudioFileEditor::overviewChanged);
    doc->connect(ui.overView, &OVLAudioEditorOverview::trackingChanged, doc, &QVAudioFileEditor::trackingChanged);
    // With the window as context object, the connection ends when the window is destroyed, so no
    // control is updated after that.
    doc->connect(doc, &QVAudioFileEditor::changed, window, [this](const QString &key) { updateBoundControls(key); });
    // Comes last, since it touches controls from each of the build steps above and doneLoading
    // must already hold.
    awakeFromNib();
}

// The calls run in display order, because each adds its widgets at the end of the same row:
// transport, readout, meters, zoom and loading indicator.
QWidget *QVEditorDocumentWindowBuilder::buildHeader(QWidget *central)
{
    auto *header = new OVLLightweightImageView(central);
    header->setObjectName(QStringLiteral("mHeaderView"));
    header->setFixedHeight(64);
    ui.headerView = header;
    auto *top = new QHBoxLayout(header);
    top->setContentsMargins(8, 6, 8, 6);
    buildTransport(header, top);
    buildReadout(header, top);

    auto *meters = new QVBoxLayout;
    auto *leftMeter = new QVLineMeter(QRect(0, 0, 120, 8), header);
    leftMeter->setObjectName(QStringLiteral("mLeftMeter"));
    auto *rightMeter = new QVLineMeter(QRect(0, 0, 120, 8), header);
    rightMeter->setObjectName(QStringLiteral("mRightMeter"));
    leftMeter->setMinimumSize(120, 8);
    rightMeter->setMinimumSize(120, 8);
    meters->addWidget(leftMeter);
    meters->addWidget(rightMeter);
    top->addLayout(meters);
    ui.leftMeter = leftMeter;
    ui.rightMeter = rightMeter;

    buildZoom(header, top);

    auto *loading = new QWidget(header);
    loading->setObjectName(QStringLiteral("mLoadingContainerView"));
    auto *loadingRow = new QHBoxLayout(loading);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    auto *indicator = new QProgressBar(loading);
    indicator->setObjectName(QStringLiteral("mLoadingIndicator"));
    // A range of 0 to 1 shows an idle bar. showLoadingIndicator changes it to 0 to 0, which Qt
    // draws as a busy animation.
    indicator->setRange(0, 1);
    indicator->setTextVisible(false);
    indicator->setFixedWidth(60);
    loadingRow->addWidget(indicator);
    top->addWidget(loading);
    ui.loadingContainerView = loading;
    ui.loadingIndicator = indicator;
    return header;
}

void QVEditorDocumentWindowBuilder::buildTransport(QWidget *header, QHBoxLayout *top)
{
    auto *play = new ZKShapedButton(header);
    play->setObjectName(QStringLiteral("mPlayButton"));
    play->setFixedSize(40, 40);
    auto *stopButton = new QPushButton(QObject::tr("Stop"), header);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    auto makeToggle = [header](const QString &name, const QString &title) {
        auto *toggle = new ZKShapedButton(header);
        toggle->setObjectName(name);
        toggle->setText(title);
        toggle->setCheckable(true);
        toggle->setFixedSize(44, 20);
        toggle->setImageName(QStringLiteral("editor_toggle"));
        toggle->setAlternateImage(ZKShapedButton::imageNamed(QStringLiteral("editor_toggle_on")));
        return toggle;
    };
    auto *loopButton = makeToggle(QStringLiteral("mLoopButton"), QObject::tr("Loop"));
    auto *scrubButton = makeToggle(QStringLiteral("mScrubButton"), QObject::tr("Scrub"));
    auto *toggles = new QVBoxLayout;
    toggles->addWidget(loopButton);
    toggles->addWidget(scrubButton);
    top->addWidget(play);
    top->addWidget(stopButton);
    top->addLayout(toggles);
    ui.playButton = play;
    ui.loopButton = loopButton;
    ui.scrubButton = scrubButton;

    QVAudioFileEditor *doc = &d;
    // The modifier is read when the click arrives, so holding Alt passes true to play.
    doc->connect(play, &QAbstractButton::clicked, doc,
                 [doc] { doc->play(QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier)); });
    doc->connect(stopButton, &QAbstractButton::clicked, doc, &QVAudioFileEditor::stop);
    // clicked is sent for user clicks but not for setChecked. The buttons can therefore be brought
    // in line with the engine without calling setLoop or setScrubs again.
    doc->connect(loopButton, &QAbstractButton::clicked, doc, [doc](bool on) { doc->setLoop(on); });
    doc->connect(scrubButton, &QAbstractButton::clicked, doc, [doc](bool on) { doc->setScrubs(on); });
}

void QVEditorDocumentWindowBuilder::buildReadout(QWidget *header, QHBoxLayout *top)
{
    auto *lcd = new QWidget(header);
    lcd->setObjectName(QStringLiteral("mLCDBackgroundView"));
    auto *lcdLayout = new QVBoxLayout(lcd);
    lcdLayout->setContentsMargins(0, 0, 0, 0);
    lcdLayout->setSpacing(0);
    auto *readout = new QVLCDReadoutView(lcd);
    readout->setObjectName(QStringLiteral("mReadoutView"));
    readout->setMinimumSize(220, 30);
    auto *duration = new QLabel(lcd);
    duration->setObjectName(QStringLiteral("mDurationTextField"));
    lcdLayout->addWidget(readout);
    lcdLayout->addWidget(duration);
    auto *glare = new OVLLightweightImageView(lcd);
    glare->setObjectName(QStringLiteral("mLCDGlareView"));
    // The glare lies over the readout outside the layout, so mouse events have to pass through it
    // to reach the controls below.
    glare->setAttribute(Qt::WA_TransparentForMouseEvents);
    top->addWidget(lcd, 1);
    ui.readoutView = readout;
    ui.durationTextField = duration;
    ui.lcdBackgroundView = lcd;
    ui.lcdGlareView = glare;
    d.connect(readout, &QVLCDReadoutView::action, &d, [this] { timeReadout.readoutProgressChanged(); });
}

void QVEditorDocumentWindowBuilder::buildZoom(QWidget *header, QHBoxLayout *top)
{
    auto *zoomGroup = new QWidget(header);
    zoomGroup->setObjectName(QStringLiteral("mZoomGroup"));
    auto *zoomRow = new QHBoxLayout(zoomGroup);
    zoomRow->setContentsMargins(0, 0, 0, 0);
    auto *zoomOutButton = new QPushButton(QStringLiteral("\u2212"), zoomGroup);
    zoomOutButton->setObjectName(QStringLiteral("zoomOutButton"));
    zoomOutButton->setFixedWidth(24);
    auto *zoomSlider = new QVCustomSlider(zoomGroup);
    zoomSlider->setObjectName(QStringLiteral("mZoomSlider"));
    zoomSlider->setOrientation(Qt::Horizontal);
    // Positions run from 0 to 10 in thousandths. The view's level is the base-10 logarithm, so
    // position 1 is level 0, position 10 is level 1, and anything below 1 stays at level 0.
    zoomSlider->setRange(0, 10 * kZoomScale);
    zoomSlider->setFixedWidth(110);
    auto *zoomInButton = new QPushButton(QStringLiteral("+"), zoomGroup);
    zoomInButton->setObjectName(QStringLiteral("zoomInButton"));
    zoomInButton->setFixedWidth(24);
    zoomRow->addWidget(zoomOutButton);
    zoomRow->addWidget(zoomSlider);
    zoomRow->addWidget(zoomInButton);
    top->addWidget(zoomGroup);
    ui.zoomGroup = zoomGroup;
    ui.zoomSlider = zoomSlider;

    QVAudioFileEditor *doc = &d;
    doc->connect(zoomOutButton, &QAbstractButton::clicked, doc, &QVAudioFileEditor::zoomOut);
    doc->connect(zoomInButton, &QAbstractButton::clicked, doc, &QVAudioFileEditor::zoomIn);
    // valueChanged is also sent when code moves the slider. Methods that must not cause a second
    // zoom block its signals for that reason.
    doc->connect(zoomSlider, &QSlider::valueChanged, doc, [doc](int v) { doc->zoom(double(v) / kZoomScale); });
}

QWidget *QVEditorDocumentWindowBuilder::buildTabRow(QWidget *central)
{
    auto *tabRow = new QWidget(central);
    tabRow->setObjectName(QStringLiteral("mPopupContainerView"));
    auto *tabLayout = new QHBoxLayout(tabRow);
    tabLayout->setContentsMargins(8, 2, 8, 2);
    auto *tabs = new QWidget(tabRow);
    tabs->setObjectName(QStringLiteral("mTabRadioButtonsView"));
    auto *group = new QButtonGroup(tabs);
    group->setObjectName(QStringLiteral("mTabRadioButtons"));
    group->setExclusive(true);
    const QString titles[] = {QObject::tr("Waveform"), QObject::tr("Format"), QObject::tr("Tags")};
    // Three segments of 79 and a margin of 18 give a width of 255. insertCustomRadioButtonCells
    // widens this if the titles need more room.
    tabs->setFixedSize(18 + 79 * 3, 22);
    for (int i = 0; i < 3; ++i) {
        auto *b = new QPushButton(titles[i], tabs);
        b->setObjectName(QStringLiteral("tab%1").arg(i));
        b->setCheckable(true);
        b->setGeometry(79 * i, 0, 79, 22);
        // The id equals the position, and idClicked passes it straight to selectView as the tab
        // number.
        group->addButton(b, i);
    }
    group->button(0)->setChecked(true);
    tabLayout->addWidget(tabs);
    tabLayout->addStretch(1);
    auto *info = new QWidget(tabRow);
    info->setObjectName(QStringLiteral("mInfoView"));
    auto *infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(0, 0, 0, 0);
    auto *format = new QVFormatDescriptionTextField(info);
    format->setObjectName(QStringLiteral("mFileFormatTextField"));
    auto *size = new QLabel(info);
    size->setObjectName(QStringLiteral("readableFileSizeField"));
    infoRow->addWidget(format);
    infoRow->addWidget(size);
    tabLayout->addWidget(info);
    ui.popupContainerView = tabRow;
    ui.tabRadioButtons = group;
    ui.infoView = info;
    ui.fileFormatTextField = format;

    d.connect(group, &QButtonGroup::idClicked, &d, &QVAudioFileEditor::selectView);
    d.connect(ui.window, &QVAudioFileEditorWindow::becameMain, tabs, [tabs](bool) { tabs->update(); });
    return tabRow;
}

// The drawer area: the editor view's container, with the panes sliding in from the right.
QWidget *QVEditorDocumentWindowBuilder::buildDrawerArea(QWidget *central)
{
    // The panes are children of the area but in no layout, so DrawerArea has to place them itself.
    // Both start hidden, which leaves the container the full width.
    auto *area = new DrawerArea(central);
    area->setObjectName(QStringLiteral("drawerArea"));
    auto *container = new QWidget(area);
    container->setObjectName(QStringLiteral("mContainerView"));
    area->container = container;
    ui.containerView = container;
    ui.adjustableView = area;

    auto *formatPane = new QVEditorDrawerView(area);
    formatPane->setObjectName(QStringLiteral("mFormatSettingsView"));
    // Only the width counts in the long run, as the area gives a showing pane its own height
    // whenever it is resized.
    formatPane->resize(kPaneWidth, 300);
    auto *formatLayout = new QVBoxLayout(formatPane);
    auto *presets = new QComboBox(formatPane);
    presets->setObjectName(QStringLiteral("mFormatAccessoryPresetPopup"));
    auto *settingsView = new OVLAudioSettingsView(formatPane);
    settingsView->setObjectName(QStringLiteral("mAudioSettingsView"));
    formatLayout->addWidget(presets);
    formatLayout->addWidget(settingsView, 1);
    formatPane->hide();
    ui.formatSettingsView = formatPane;
    ui.audioSettingsView = settingsView;
    ui.formatAccessoryPresetPopup = presets;
    // The same combo box is reachable under two names, so a change made through one is seen
    // through the other.
    ui.presetsPopUp = presets;

    auto *tagsPane = new QVEditorDrawerView(area);
    tagsPane->setObjectName(QStringLiteral("mTagSettingsView"));
    tagsPane->resize(kPaneWidth, 300);
    auto *tagsLayout = new QVBoxLayout(tagsPane);
    auto *genreRow = new QWidget(tagsPane);
    auto *genreLayout = new QHBoxLayout(genreRow);
    genreLayout->setContentsMargins(0, 0, 0, 0);
    auto *genre = new QComboBox(genreRow);
    genre->setObjectName(QStringLiteral("mGenrePopUpButton"));
    auto *tricky = new QPushButton(genreRow);
    tricky->setObjectName(QStringLiteral("mTrickyButton"));
    tricky->setFlat(true);
    tricky->setFixedWidth(16);
    genreLayout->addWidget(genre, 1);
    genreLayout->addWidget(tricky);
    tagsLayout->addWidget(genreRow);
    tagsLayout->addStretch(1);
    tagsPane->hide();
    ui.tagSettingsView = tagsPane;
    ui.genrePopUpButton = genre;
    ui.trickyButton = tricky;

    // Captures the address of the drawer, which must outlive the area, because each resize calls
    // this function.
    area->showingPane = [drawer = &drawer] { return drawer->paneInPlace(); };
    return area;
}

// Pulls the current text from the document for the two keys it knows and ignores other keys.
// Nothing happens while there is no window.
void QVEditorDocumentWindowBuilder::updateBoundControls(const QString &key)
{
    if (!ui.window)
        return;
    if (key == QLatin1String("readableFileSize")) {
        // This label has no ui pointer and is looked up by object name, so renaming it would
        // silently stop the updates.
        if (auto *size = ui.window->findChild<QLabel *>(QStringLiteral("readableFileSizeField")))
            size->setText(d.readableFileSize());
    } else if (key == QLatin1String("audioSettingsDescription")) {
        if (ui.fileFormatTextField)
            ui.fileFormatTextField->setText(d.audioSettingsDescription());
    }
}

// True once both halves exist: the window from loadWindow and the contents from loadContents.
bool QVAudioFileEditor::doneLoading() const
{
    return mUi.window && mUi.fileEditorViewContainer;
}

// Joins contents and window and connects them to the document. The flag lets this happen once
// only, since a second run would release contents that are already gone and replace the tab
// buttons again.
void QVEditorDocumentWindowBuilder::awakeFromNib()
{
    if (!d.doneLoading() || mAwoken)
        return;
    mAwoken = true;

    styleToggles();

    // The view, window and meter colours.
    if (engine())
        ui.editorView->setAudioEditor(engine());
    // Focus given to the window goes to the waveform view.
    ui.window->setFocusProxy(ui.editorView);
    ui.editorView->setFocus();
    QPalette windowPalette = ui.window->palette();
    windowPalette.setColor(QPalette::Window, QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
    ui.window->setPalette(windowPalette);
    const QColor meterBackground = QColor::fromRgbF(0.922f, 0.933f, 0.831f, 1.0f);
    ui.leftMeter->setBackgroundColor(meterBackground);
    ui.rightMeter->setBackgroundColor(meterBackground);

    applyPaneAndSliderImages();

    // Readout.
    ui.readoutView->setDelegate(&timeReadout);
    emit d.changed(QStringLiteral("readableFileSize"));

    // Zoom slider and decoration.
    ui.zoomSlider->setBackgroundImage(QVUtils::imageNamed(QStringLiteral("editor_zoomslider_bg")));
    ui.zoomSlider->setKnobImage(QVUtils::imageNamed(QStringLiteral("editor_zoomslider_knob")));
    ui.zoomSlider->setDelegate(&d);
    // The casts hold because buildHeader and buildReadout create these two views as
    // OVLLightweightImageView.
    static_cast<OVLLightweightImageView *>(ui.headerView.data())->setScalesToFit(true);
    static_cast<OVLLightweightImageView *>(ui.lcdGlareView.data())->setScalesToFit(true);

    // The view's scroller delegate and delegate.
    ui.editorView->setScrollerDelegate(&d);
    ui.editorView->setDelegate(&d);

    // The contents go into the window's container.
    QWidget *contents = mContents.release();
    auto *holder = new QVBoxLayout(ui.containerView);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->addWidget(contents);

    // Playback volume and format presets.
    if (engine())
        engine()->setPlaybackVolume(1.0f);
    ui.formatPresetsController->setControls(ui.presetsPopUp, nullptr);

    // Replaces the plain tab buttons while keeping their ids and the checked tab.
    insertCustomRadioButtonCells();
    d.registerObservers();
    d.updateReadout();
    // The slider is already connected, so this also zooms the view: log10(3.163) is about 0.5, the
    // middle of the levels from 0 to 1.
    ui.zoomSlider->setValue(int(std::lround(3.163 * kZoomScale)));
    d.hideLoadingIndicator();

    d.setPlayButtonPlaying(false);
    // Qt replaces the [*] marker with its modified sign, or with nothing, depending on
    // windowModified.
    ui.window->setWindowTitle(d.displayName() + QStringLiteral("[*]"));
    // Fills both texts once by hand, so they do not have to wait for the document to report a
    // change.
    updateBoundControls(QStringLiteral("readableFileSize"));
    updateBoundControls(QStringLiteral("audioSettingsDescription"));
    // A starting size only; a stored frame applied later replaces it.
    ui.window->resize(900, 560);
    commands.installEditCommands();
    tags.bindGenrePopUp(ui.genrePopUpButton, ui.trickyButton);
}

// Loop and scrub toggles.
void QVEditorDocumentWindowBuilder::styleToggles()
{
    QFont small = QApplication::font();
    small.setPointSizeF(8.5);
    const QColor on = QColor::fromRgbF(0.839f, 0.859f, 0.753f, 1.0f);
    const QColor off = QColor::fromRgbF(0.251f, 0.247f, 0.224f, 1.0f);
    for (ZKShapedButton *b : {ui.loopButton.data(), ui.scrubButton.data()}) {
        if (!b)
            continue;
        b->setOnStateTitleAttributes(QVTextAttributes{small, on});
        b->setTitleAttributes(QVTextAttributes{small, off});
        b->setHoverTitleAttributes(QVTextAttributes{small, off});
        // Shifts the title up by one pixel within the button.
        b->setTitleRect(QRectF(0, -1, b->width(), b->height()));
    }
    if (engine()) {
        ui.loopButton->setChecked(engine()->loop());
        ui.scrubButton->setChecked(engine()->scrubs());
    }
}

// The drawer panes and the normalisation sliders.
void QVEditorDocumentWindowBuilder::applyPaneAndSliderImages()
{
    for (OVLLightweightImageView *pane : {ui.formatSettingsView.data(), ui.tagSettingsView.data()}) {
        pane->setImage(QVUtils::imageNamed(QStringLiteral("editor_accessory_bg")));
        pane->setImageAlignment(Qt::AlignTop | Qt::AlignLeft);
        pane->setScalesToFit(true);
    }

    // The normalisation sliders.
    ui.leftNormalizeSlider->setTopSliderImage(QVUtils::imageNamed(QStringLiteral("editor_normalize_top")));
    ui.leftNormalizeSlider->setBottomSliderImage(QVUtils::imageNamed(QStringLiteral("editor_normalize_bottom")));
    // The right slider uses the images of the second track, so the two can be told apart.
    ui.rightNormalizeSlider->setTopSliderImage(QVUtils::imageNamed(QStringLiteral("editor_normalize_top_track2")));
    ui.rightNormalizeSlider->setBottomSliderImage(QVUtils::imageNamed(QStringLiteral("editor_normalize_bottom_track2")));
}

void QVEditorDocumentWindowBuilder::insertCustomRadioButtonCells()
{
    if (!ui.tabRadioButtons)
        return;
    QWidget *matrix = ui.tabRadioButtons->buttons().value(0) ? ui.tabRadioButtons->buttons().value(0)->parentWidget() : nullptr;
    if (!matrix)
        return;
    QFont font(QStringLiteral("Al Bayan"), 10);
    // Falls back to the application font when the named one is not installed, because Qt would
    // otherwise substitute another face without notice.
    if (!QFontInfo(font).exactMatch()) {
        font = QApplication::font();
        font.setPointSize(11);
    }
    const QColor titleColor = QColor::fromRgbF(0.09f, 0.09f, 0.09f, 1.0f);
    // Buttons and checked id are copied before the loop, because removing buttons from the group
    // changes both.
    const QList<QAbstractButton *> old = ui.tabRadioButtons->buttons();
    const int checked = ui.tabRadioButtons->checkedId();
    // Equal segments, each with its 18-point lead-in and room for the longest title in this font.
    const QFontMetricsF metrics(font);
    int segment = 0;
    // All segments share the width of the widest need. A title 60 wide needs 18 + 60 + 8 = 86, so
    // three segments of 86 make the row 18 + 258 = 276 wide; short titles leave it at the old
    // button width.
    for (QAbstractButton *was : old)
        segment = std::max({segment, was->width(), int(std::ceil(18 + metrics.horizontalAdvance(was->text()) + 8))});
    matrix->setFixedWidth(18 + segment * int(old.size()));
    for (int i = 0; i < old.size(); ++i) {
        QAbstractButton *was = old[i];
        auto *cell = new QVCustomButtonCell(matrix);
        cell->setObjectName(was->objectName());
        cell->setText(was->text());
        cell->setCheckable(true);
        cell->setEnabled(true);
        cell->setGeometry(segment * i, 0, segment, was->height());
        cell->setTitleAttributes(QVTextAttributes{font, titleColor});
        // The text starts after the 18-point lead-in and ends one point before the segment's edge.
        cell->setTitleRect(QRectF(18, 0, segment - 19, matrix->height()));
        // The old button leaves the group before its replacement joins under the same id, so an id
        // stands for one button at a time.
        ui.tabRadioButtons->removeButton(was);
        ui.tabRadioButtons->addButton(cell, i);
        cell->setChecked(i == checked);
        cell->show();
        // Hidden at once because deleteLater waits for the event loop, and the old button would
        // otherwise show in the meantime.
        was->hide();
        was->deleteLater();
    }
    matrix->setEnabled(true);
}

int QVAudioFileEditor::selectedTab() const
{
    return mDrawer->selectedTab();
}

void QVAudioFileEditor::selectView(int t)
{
    mDrawer->showPane(t, true);
}

void QVAudioFileEditor::showLoadingIndicator()
{
    if (mUi.loadingContainerView)
        mUi.loadingContainerView->show();
    if (mUi.loadingIndicator)
        mUi.loadingIndicator->setRange(0, 0);
}

void QVAudioFileEditor::hideLoadingIndicator()
{
    // Leaving the 0 to 0 range stops the busy animation.
    if (mUi.loadingIndicator)
        mUi.loadingIndicator->setRange(0, 1);
    if (mUi.loadingContainerView)
        mUi.loadingContainerView->hide();
}

// ---- zoom and scroll

void QVAudioFileEditor::zoom(double sliderValue)
{
    if (!mUi.editorView)
        return;
    // A slider value of 0 gives negative infinity and values below 1 give negative levels, and
    // both become 0. A value of 5 gives about 0.7.
    const float level = std::max(0.0f, float(std::log10(sliderValue)));
    // The slider's whole steps are coarser than the view's levels: a value that only rounds
    // back to the view's level must not re-zoom (that would scroll back to the start).
    if (std::fabs(level - mUi.editorView->zoomLevel()) < 5e-4f)
        return;
    mUi.editorView->setZoomLevel(level);
}

// Moves a tenth of the remaining way to 10, so the steps shrink near the top: 5 goes to 5.5, while
// 9 goes to 9.1.
void QVAudioFileEditor::zoomIn()
{
    if (!mUi.zoomSlider)
        return;
    const double v = double(mUi.zoomSlider->value()) / kZoomScale;
    // The slider moves silently and zoom is then called once directly, using the rounded value it
    // really holds.
    const QSignalBlocker block(mUi.zoomSlider);
    mUi.zoomSlider->setValue(int(std::lround(std::max(0.0, v + (10.0 - v) / 10.0) * kZoomScale)));
    zoom(double(mUi.zoomSlider->value()) / kZoomScale);
}

// Takes away a tenth of the current value, so it is not the exact inverse of zoomIn: 5 goes in to
// 5.5 and back out to 4.95. Below 1 the slider moves but the level stays 0.
void QVAudioFileEditor::zoomOut()
{
    if (!mUi.zoomSlider)
        return;
    const double v = double(mUi.zoomSlider->value()) / kZoomScale;
    const QSignalBlocker block(mUi.zoomSlider);
    mUi.zoomSlider->setValue(int(std::lround(std::max(0.0, v - v / 10.0) * kZoomScale)));
    zoom(double(mUi.zoomSlider->value()) / kZoomScale);
}

float QVAudioFileEditor::zoomLevel() const
{
    return mUi.editorView ? mUi.editorView->zoomLevel() : 0.0f;
}

// Takes a slider value on the 0 to 10 scale, while zoomLevel returns the view's logarithmic level.
// Passing 10 here leads to a level of 1.
void QVAudioFileEditor::setZoomLevel(float sliderValue)
{
    zoom(sliderValue);
}

// Brings the controls in line after the view has scrolled or zoomed. The slider's signals are
// blocked, or its rounded value would be sent back to the view as a new zoom.
void QVAudioFileEditor::scrollerChanged(OVLAudioEditorScroller *scroller)
{
    if (mUi.overView && scroller)
        mUi.overView->setFloatValue(scroller->floatValue(), scroller->knobProportion());
    if (mUi.zoomSlider && mUi.editorView) {
        const QSignalBlocker block(mUi.zoomSlider);
        mUi.zoomSlider->setValue(int(std::lround(std::pow(10.0, double(mUi.editorView->zoomLevel())) * kZoomScale)));
    }
}

// The strip's position and knob size are copied to the view's scroller, and updateScroll then
// makes the view follow them.
void QVAudioFileEditor::overviewChanged()
{
    if (!mUi.editorView || !mUi.overView)
        return;
    if (OVLAudioEditorScroller *scroller = mUi.editorView->horizontalScroller()) {
        scroller->setFloatValue(mUi.overView->floatValue(), mUi.overView->knobProportion());
        mUi.editorView->updateScroll(scroller);
    }
    // Moving the strip ends following the playback position, which would otherwise pull the view
    // away from the chosen spot.
    mUi.editorView->setSyncsViewToPlaybackLocation(false);
}

void QVAudioFileEditor::trackingChanged()
{
    // The view shows its visible time range while the strip is dragged.
    if (!mUi.editorView || !mUi.overView)
        return;
    mUi.editorView->setShowsTimeRange(mUi.overView->isTracking());
    if (mUi.overView->isTracking())
        mUi.editorView->setSyncsViewToPlaybackLocation(false);
}

// Drawing is not cached during the drag, as each zoom step changes the picture. sliderDidEnd lets
// the view settle its caching again.
void QVAudioFileEditor::sliderDidBegin(QVSlider *)
{
    if (mUi.editorView)
        mUi.editorView->setCachesDrawing(false);
}

void QVAudioFileEditor::sliderDidEnd(QVSlider *)
{
    if (mUi.editorView)
        mUi.editorView->updateCaching();
}
