/*
 * Turns the session editor's dialog into the preferences window: it hides the rows that do not
 * belong there, puts two panes of its own in front and lets a toolbar choose the page. The window
 * is adapted once, when it is first needed, and each pane then sets the window's size as it is
 * selected. Choices go into the application's defaults, most of them as they are made; editor
 * colours live in mEditorSettings, and a single change is stored only at quit. Colour changes
 * reach the views through a signal and through observers registered by key path. The session shown
 * is the current one or, without one, the default session, which is written back when sources
 * change and at quit.
 */
#include "QVPreferencesController.h"

#include "AudioUtil.h"
#include "Defaults.h"
#include "NotificationCenter.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioRecorder.h"
#include "QVGraphController.h"
#include "QVIdentity.h"
#include "QVMeters.h"
#include "QVPreferencesToolbarController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionRecorder.h"
#include "QVSessionEffectsTab.h"
#include "QVSessionFormatTab.h"
#include "QVSessionSavingTab.h"
#include "QVSessionSourceTab.h"
#include "QVUtils.h"
#include "RingBufferFile.h"

#include "OVLFileRef.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// These identifiers are at once the pages' object names, the toolbar's items and the stored
// selection. If one is renamed, a selection stored under the old name is no longer found and the
// window opens on General.
const QString kGeneral = QStringLiteral("GENERAL");
const QString kEditor = QStringLiteral("EDITOR");
const QString kSource = QStringLiteral("SOURCE");
const QString kSaving = QStringLiteral("SAVING");
const QString kFormat = QStringLiteral("FORMAT");
const QString kEffects = QStringLiteral("EFFECTS");
const QString kEditorSettingsKey = QStringLiteral("editorSettings");
const QString kSourceIDKey = QStringLiteral("PlayThruDeviceSourceID");
const QString kSelectedTabKey = QStringLiteral("PreferencesSelectedTabIdentifier");
const QString kDeviceUID = QStringLiteral("AudioDeviceUID");
const QString kDeviceSourceID = QStringLiteral("AudioDeviceSourceID");
const QString kScratchPathKey = QStringLiteral("QVScratchPath");

plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

QVariantMap colorsFromStored(const QVariantMap &stored)
{
    QVariantMap colors;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // Anything but a colour string is dropped: a wrongly typed entry must not reach the views.
        const QString text = it.value().typeId() == QMetaType::QString ? it.value().toString() : QString();
        // An empty or unreadable string gives an invalid colour, so mistyped and malformed entries
        // are both dropped by the test below.
        const QColor c = QColor::fromString(text);
        if (c.isValid())
            colors.insert(it.key(), c);
    }
    return colors;
}

// Writes alpha first, so opaque yellow becomes #FFFFFF00. Only eight bits a channel are kept: a
// default of 0.530728 comes back as 135/255, about 0.5294, and a later reset sees it as a changed
// colour.
QVariantMap storedFromColors(const QVariantMap &colors)
{
    QVariantMap stored;
    for (auto it = colors.begin(); it != colors.end(); ++it)
        stored.insert(it.key(), it.value().value<QColor>().name(QColor::HexArgb).toUpper().replace('X', 'x'));
    return stored;
}
} // namespace

QVPreferencesController::QVPreferencesController()
{
    const QVariantMap stored = colorsFromStored(defaults().dictionaryValue(kEditorSettingsKey));
    // selectionColor marks a usable set. Without it all colours are replaced by the defaults, even
    // if others were stored; with it, any other missing key stays missing.
    if (!stored.contains(QStringLiteral("selectionColor")))
        resetColors();
    else
        mEditorSettings = stored;
    const struct {
        const char *key;
        double value;
    } durations[] = {{"ScrubDuration", 1.0}, {"MinimumScrubDuration", 0.25}, {"DefaultFadeDuration", 1.0}};
    // Only absent keys are written, so a duration the user chose survives the next start.
    for (const auto &d : durations)
        if (!defaults().contains(QString::fromLatin1(d.key)))
            defaults().setValue(QString::fromLatin1(d.key), d.value);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QVPreferencesController::onQuit);
    initAutomaticStartup();
    // The recordings' scratch files go where the user last chose. The folder is the user's: only
    // the ring-buffer files a killed run left there go (the application object empties its
    // private folder itself).
    const QString scratch = scratchPath();
    // Leftovers are cleared before the folder is handed over for new recordings.
    RingBufferFile::removeLeftoverFiles(scratch);
    RingBufferFile::setScratchFolder(scratch);
}

QVPreferencesController::~QVPreferencesController()
{
    // The observers set up by initAutomaticStartup point at this object. The shared source is
    // cleared only if it is this one, so that another controller's registration stays.
    finishAutomaticStartup();
    if (QVEditorSettingsSource::shared() == this)
        QVEditorSettingsSource::setShared(nullptr);
}

// ---- editor colours -------------------------------------------------------------------------

QVariantMap QVPreferencesController::defaultEditorColors()
{
    const auto rgb = [](double r, double g, double b) { return QVariant(QColor::fromRgbF(r, g, b, 1.0)); };
    return {
        {"backgroundColor", rgb(0.839216, 0.85098, 0.768627)},
        {"waveformBackgroundColor", rgb(0.839216, 0.85098, 0.768627)},
        {"trackOneColor", rgb(0.530728, 0.542986, 0.479391)},
        {"trackOneSecondaryColor", rgb(0.772549, 0.780392, 0.705882)},
        {"trackTwoColor", rgb(0.473426, 0.49807, 0.54078)},
        {"trackTwoSecondaryColor", rgb(0.699931, 0.728222, 0.780941)},
        {"endFadeColor", rgb(0.261543, 0.294118, 0.235907)},
        {"fadeColor", rgb(0.261543, 0.294118, 0.235907)},
        {"selectionColor", QVariant(QColor(Qt::yellow))},
    };
}

void QVPreferencesController::resetColors()
{
    // The defaults are stored at once, then sent through setColor, so only colours that really
    // change are announced.
    const QVariantMap colors = defaultEditorColors();
    defaults().setValue(kEditorSettingsKey, storedFromColors(colors));
    setEditorSettings(colors);
}

void QVPreferencesController::setEditorSettings(const QVariantMap &settings)
{
    // Only the keys given are touched; a map with one entry changes one colour and leaves the
    // rest.
    for (auto it = settings.begin(); it != settings.end(); ++it)
        setColor(it.key(), it.value().value<QColor>());
}

void QVPreferencesController::setColor(const QString &key, const QColor &color)
{
    // The single way into mEditorSettings after construction. Invalid colours are ignored and
    // unchanged ones are not announced, which spares the views needless redraws.
    if (!color.isValid())
        return;
    const QVariant old = mEditorSettings.value(key);
    if (old == QVariant(color))
        return;
    // Inserted before anyone is told, because the colour wells read the new value back from
    // mEditorSettings.
    mEditorSettings.insert(key, color);
    emit editorColorChanged(key);
    const QString keyPath = kEditorSettingsKey + '.' + key;
    // A copy: an observer may remove itself.
    const auto observers = mObservers;
    // A change of fadeColor reaches observers of "editorSettings.fadeColor" and of
    // "editorSettings"; both get the full key path. For a key set for the first time the old value
    // is an invalid variant. Since the loop runs over a copy, an observer removed by an earlier
    // one is still called this time.
    for (const Registration &r : observers)
        if (r.keyPath == keyPath || r.keyPath == kEditorSettingsKey)
            r.observer(keyPath, old, QVariant(color));
}

int QVPreferencesController::addObserver(const QString &keyPath, Observer observer)
{
    // Tokens count upwards and are not handed out again after a removal, so an old token cannot
    // remove a newer observer.
    const int token = mNextToken++;
    mObservers.insert(token, {keyPath, std::move(observer)});
    return token;
}

void QVPreferencesController::removeObserver(int token)
{
    mObservers.remove(token);
}

void QVPreferencesController::storeEditorSettings()
{
    // Writes the whole map, so colours changed one by one since the start are stored together
    // here.
    defaults().setValue(kEditorSettingsKey, storedFromColors(mEditorSettings));
}

// ---- scratch folder --------------------------------------------------------------------------

void QVPreferencesController::setScratchPath(const QString &path)
{
    // Only a null path is ignored. An empty one is stored like any other, and the field then shows
    // its placeholder.
    if (path.isNull())
        return;
    defaults().setValue(kScratchPathKey, path);
    RingBufferFile::setScratchFolder(path);
    showScratchPath();
}

QString QVPreferencesController::scratchPath() const
{
    // A value of another type is read as no path at all.
    const QVariant stored = defaults().value(kScratchPathKey);
    return stored.typeId() == QMetaType::QString ? stored.toString() : QString();
}

void QVPreferencesController::chooseScratchFolder()
{
    // One panel at a time: a second click on the button does nothing while the first panel is
    // still open.
    if (mScratchFolderPanel && mScratchFolderPanel->isVisible())
        return;
    QDialog *w = window();
    auto *panel = new QFileDialog(w);
    panel->setObjectName(QStringLiteral("scratchFolderPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setLabelText(QFileDialog::Accept, tr("Choose"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The stored folder where it is now, should it have moved.
    if (const QString stored = scratchPath(); !stored.isEmpty())
        if (const OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(stored))
            panel->setDirectory(ref->path());
    // The panel is not waited for; the choice arrives here once it closes. Cancelling leaves the
    // stored folder and the field as they were.
    connect(panel, &QFileDialog::finished, this, [this, panel](int returnCode) {
        if (returnCode != QDialog::Accepted)
            return;
        const QStringList chosen = panel->selectedFiles();
        if (!chosen.isEmpty())
            setScratchPath(chosen.first());
    });
    mScratchFolderPanel = panel;
    panel->open();
}

void QVPreferencesController::showScratchPath()
{
    // The field belongs to the General pane, and the path can be set before that pane is built.
    if (!mScratchPathField)
        return;
    const QString path = scratchPath();
    mScratchPathField->setText(path);
    mScratchPathField->setToolTip(path);
    // A long path shows its end: the folder's own name.
    mScratchPathField->setCursorPosition(int(path.size()));
}

// ---- window ---------------------------------------------------------------------------------

QVSession::Ptr QVPreferencesController::session()
{
    // Gives the callers a session to read before the window has one of its own, as at quit when
    // the preferences were never opened.
    if (!currentSession())
        return QVSessionAppExtensions::defaultSession();
    return QVSessionEditorController::session();
}

int QVPreferencesController::toolbarHeight() const
{
    return QVPreferencesToolbarController::toolbarHeight(mWindow);
}

void QVPreferencesController::adaptWindow()
{
    // The toolbar controller doubles as the mark that the window has been adapted, so later calls
    // return here.
    if (mToolbarController)
        return;
    QDialog *w = window();
    w->setObjectName(QStringLiteral("QVPreferences"));
    w->setWindowFlags(Qt::Window);
    w->setModal(false);
    w->setWindowTitle(tr("Preferences"));
    mDescriptionLabel->hide();
    mDescriptionTextField->hide();
    mOKButton->hide();
    mCancelButton->hide();
    mFormatTab->detailsBox()->hide();
    if (mSourceTab)
        mSourceTab->muteButton()->hide();
    // Here the meters run on the Source pane only: on the Saving pane they would stand still.
    if (mSavingTab) {
        mSavingTab->leftChannelLevel()->hide();
        mSavingTab->rightChannelLevel()->hide();
    }

    // Has to be set before a pane is selected below: selectPaneWithIdentifier calls adaptWindow
    // again while the window is hidden, which would not end otherwise, and it also uses the
    // toolbar controller.
    mToolbarController = new QVPreferencesToolbarController(
        [this](const QString &identifier) { selectPaneWithIdentifier(identifier); }, this);
    mToolbarController->toolbar()->setParent(w);
    // The layout's menu bar slot keeps the toolbar above the panes, outside the layout's own
    // margins.
    w->layout()->setMenuBar(mToolbarController->toolbar());

    // The toolbar takes over from the tab bar; pages are still switched through the tab widget.
    mTabView->tabBar()->hide();
    mTabView->setDocumentMode(true);
    // The editor's tab widget lists its own pages first; the two own panes go in front.
    insertPane(loadGeneralView(), kGeneral, tr("General"));
    // Each pane goes in at index 0, so Editor ends up before General. The order does not show
    // because the tab bar is hidden, and pages are looked up by identifier, not by index.
    insertPane(loadEditorView(), kEditor, tr("Editor"));

    const QString stored = defaults().stringValue(kSelectedTabKey);
    // An empty or unknown stored identifier has no page and falls back to General.
    if (tabPage(stored))
        selectPaneWithIdentifier(stored);
    else
        selectPaneWithIdentifier(kGeneral);
}

void QVPreferencesController::insertPane(QWidget *view, const QString &identifier, const QString &label)
{
    view->setObjectName(identifier);
    // Inserting in front moves the current index. Blocked signals keep that from being taken for a
    // choice of pane while the window is still being built.
    QSignalBlocker block(mTabView);
    mTabView->insertTab(0, view, label);
}

QWidget *QVPreferencesController::loadGeneralView()
{
    mGeneralView = new QWidget;
    auto *form = new QFormLayout(mGeneralView);
    mPlayThroughDevicePopUp = new QComboBox(mGeneralView);
    mPlayThroughDevicePopUp->setObjectName(QStringLiteral("mPlayThroughDevicePopUp"));
    // activated comes only from the user's choice, so refilling the menu in
    // updatePlayThroughDeviceMenu does not write a device.
    connect(mPlayThroughDevicePopUp, &QComboBox::activated, this, [this] { changePlayThroughDevice(); });
    form->addRow(tr("Play through to:"), mPlayThroughDevicePopUp);
    mShortCutControl = new QKeySequenceEdit(mGeneralView);
    mShortCutControl->setObjectName(QStringLiteral("mShortCutControl"));
    mShortCutControl->setKeySequence(QKeySequence(defaults().stringValue(QStringLiteral("StartStopHotKey"))));
    // The key sequence is stored as text, the form loadHotKey reads back, and handed on at once so
    // that the new key works without a restart.
    connect(mShortCutControl, &QKeySequenceEdit::editingFinished, this, [this] {
        const QKeySequence keys = mShortCutControl->keySequence();
        defaults().setValue(QStringLiteral("StartStopHotKey"), keys.toString());
        if (mHotKeyDelegate)
            mHotKeyDelegate->hotKeyUpdated(keys);
    });
    form->addRow(tr("Start/stop recording:"), mShortCutControl);
    auto *scratch = new QWidget(mGeneralView);
    auto *scratchRow = new QHBoxLayout(scratch);
    scratchRow->setContentsMargins(0, 0, 0, 0);
    mScratchPathField = new QLineEdit(scratch);
    mScratchPathField->setObjectName(QStringLiteral("mScratchPathField"));
    // The path is shown but not typed; it changes only through the folder panel.
    mScratchPathField->setReadOnly(true);
    mScratchPathField->setFocusPolicy(Qt::ClickFocus);
    mScratchPathField->setPlaceholderText(tr("Private cache folder"));
    auto *choose = new QPushButton(tr("Choose..."), scratch);
    choose->setObjectName(QStringLiteral("chooseScratchFolder"));
    connect(choose, &QPushButton::clicked, this, &QVPreferencesController::chooseScratchFolder);
    scratchRow->addWidget(mScratchPathField, 1);
    scratchRow->addWidget(choose);
    form->addRow(tr("Scratch folder:"), scratch);
    showScratchPath();
    mAutomaticStartupCheckbox = new QCheckBox(tr("Start automatically and wake from sleep\nfor scheduled recordings"), mGeneralView);
    mAutomaticStartupCheckbox->setObjectName(QStringLiteral("mAutomaticStartupCheckbox"));
    mAutomaticStartupCheckbox->setChecked(defaults().boolValue(QStringLiteral("QVSAutomaticStartup")));
    // clicked is not sent when code calls setChecked, so bringing the box up to date does not
    // write the setting again.
    connect(mAutomaticStartupCheckbox, &QCheckBox::clicked, this,
            [](bool on) { defaults().setValue(QStringLiteral("QVSAutomaticStartup"), on); });
    form->addRow(mAutomaticStartupCheckbox);
    // tabViewDidSelect takes this height for the window and adds the toolbar's. A new row in the
    // form needs a larger number here.
    mGeneralView->setFixedHeight(190);
    return mGeneralView;
}

void QVPreferencesController::loadHotKey()
{
    // Hands the stored key to the delegate. Without a delegate nothing happens, so it has to be
    // set before this call.
    if (mHotKeyDelegate)
        mHotKeyDelegate->hotKeyUpdated(QKeySequence(defaults().stringValue(QStringLiteral("StartStopHotKey"))));
}

QWidget *QVPreferencesController::loadEditorView()
{
    mEditorView = new QWidget;
    auto *form = new QFormLayout(mEditorView);
    // The key serves both as object name and as the name of the stored setting; each item carries
    // its value in seconds as data.
    const auto durationPopUp = [this](const QString &key, const QList<double> &values) {
        auto *popUp = new QComboBox(mEditorView);
        popUp->setObjectName(key);
        for (double v : values)
            popUp->addItem(tr("%1 s").arg(v), v);
        // A stored value that is not in the list gives -1 and the first item is shown. A stored
        // 0.75 s thus appears as 0.5 s in the scrub menu, while the setting itself stays as it is
        // until the user picks an item. The constructor's 1.0 and 0.25 are both listed.
        const int index = popUp->findData(defaults().doubleValue(key));
        popUp->setCurrentIndex(std::max(0, index));
        connect(popUp, &QComboBox::activated, this,
                [popUp, key] { defaults().setValue(key, popUp->currentData().toDouble()); });
        return popUp;
    };
    mScrubDurationPopUp = durationPopUp(QStringLiteral("ScrubDuration"), {0.5, 1.0, 2.0, 3.0});
    mMinimumScrubDurationPopUp = durationPopUp(QStringLiteral("MinimumScrubDuration"), {0.1, 0.25, 0.5});
    form->addRow(tr("Scrub duration:"), mScrubDurationPopUp);
    form->addRow(tr("Minimum scrub duration:"), mMinimumScrubDurationPopUp);
    for (const char *key : {"backgroundColor", "trackOneColor", "trackTwoColor"}) {
        auto *well = new QPushButton(mEditorView);
        const QString k = QString::fromLatin1(key);
        well->setObjectName(k);
        const auto paint = [well, this, k] {
            well->setStyleSheet(QStringLiteral("background: %1").arg(mEditorSettings.value(k).value<QColor>().name()));
        };
        paint();
        // Repaints on each change of this colour, also when it comes from Reset Colors. The well
        // is the connection's context, so the connection ends with the button.
        connect(this, &QVPreferencesController::editorColorChanged, well, [paint, k](const QString &changed) {
            if (changed == k)
                paint();
        });
        connect(well, &QPushButton::clicked, this, [this, k] {
            const QColor c = QColorDialog::getColor(mEditorSettings.value(k).value<QColor>(), mWindow);
            // A cancelled colour dialog returns an invalid colour.
            if (c.isValid())
                setEditorSettings({{k, c}});
        });
        form->addRow(k == "backgroundColor" ? tr("Background:") : k == "trackOneColor" ? tr("Track one:") : tr("Track two:"),
                     well);
    }
    auto *reset = new QPushButton(tr("Reset Colors"), mEditorView);
    reset->setObjectName(QStringLiteral("resetColors"));
    connect(reset, &QPushButton::clicked, this, &QVPreferencesController::resetColors);
    form->addRow(QString(), reset);
    mEditorView->setFixedHeight(200);
    return mEditorView;
}

void QVPreferencesController::readyPreferences()
{
    // The window is adapted first because the session and the update below fill its widgets.
    adaptWindow();
    setSession(currentSession() ? currentSession() : QVSessionAppExtensions::defaultSession());
    updateGUI();
}

void QVPreferencesController::showPreferences()
{
    QDialog *w = window();
    // When the window opens again on Effects no page changes, so the graph controller has to be
    // told of the selection here.
    if (selectedTabIdentifier() == kEffects && mGraphController)
        mGraphController->tabViewDidSelect(mTabView, mTabView->currentWidget());
    if (!w->isVisible()) {
        // While recording, the session in the window is left alone; only the window's shape is
        // made ready.
        if (!isRecording())
            readyPreferences();
        else
            adaptWindow();
        // The panes keep its top edge and centre; where it first opens is ours to say.
        if (!mPlaced) {
            QVUtils::centreOnScreen(w);
            // Centred the first time only, so that a window the user has moved opens where it was
            // left.
            mPlaced = true;
        }
        w->show();
        // Comes after show, when the window is visible. A window that was already open skips all
        // this and is only brought to the front.
        updateMeters();
        // A unit's own editor is placed only in a shown window; closing the window took it away.
        if (selectedTabIdentifier() == kEffects && mEffectsTab && mEffectsTab->graphView()->numberOfRows() > 0)
            mEffectsTab->graphView()->selectedRowChanged();
    }
    w->raise();
    w->activateWindow();
}

void QVPreferencesController::selectPaneWithIdentifier(const QString &identifier)
{
    // Lets a caller choose a pane before the window has ever been shown. An unknown identifier
    // then changes neither the page nor the toolbar.
    if (!mWindow || !mWindow->isVisible())
        adaptWindow();
    QWidget *page = tabPage(identifier);
    if (!page)
        return;
    // Setting the page that is already current sends no signal, so the pane's set-up is called
    // directly; otherwise the window would keep its old size.
    if (mTabView->currentWidget() == page)
        tabViewDidSelect(page);
    else
        mTabView->setCurrentWidget(page);
    // Keeps the toolbar in step when the choice came from code and not from a click on it.
    mToolbarController->setSelectedItemIdentifier(identifier);
}

void QVPreferencesController::tabViewDidSelect(QWidget *page)
{
    if (!page || !mWindow)
        return;
    const QString id = page->objectName();
    // Source is the one pane that keeps its meters and the play-through check box, so it leaves
    // before they are stopped and hidden.
    if (id == kSource) {
        QVSessionEditorController::tabViewDidSelect(page);
        // The editor's row under the panes holds only the play-through check box here (no OK or
        // Cancel): shown last, it takes its room from the pane unless the window grows for it.
        fitCurrentPage();
        return;
    }
    stopMeters();
    if (mPlayThroughCheckbox)
        mPlayThroughCheckbox->hide();
    // Starts from the present height, which stays for a page not named below. The panes are 405
    // wide except Effects, which takes its own width but at least 480.
    int h = mWindow->height(), w = 405;
    if (id == kGeneral && mGeneralView)
        h = mGeneralView->height();
    else if (id == kEditor && mEditorView)
        h = mEditorView->height();
    else if (id == kSaving && mSavingTab)
        h = mSavingTab->containerView()->height() + 17 + 35;
    else if (id == kEffects) {
        h = effectsTabSize().height();
        w = std::max(480, effectsTabSize().width());
    } else if (id == kFormat)
        h = mFormatTab && mFormatTab->detailsButton()->isChecked() ? 407 : 167;
    // The size for Effects is used as it is, while the other panes need room for the toolbar.
    // Format with its details closed comes to 167 + 39 = 206 plus the toolbar's height, and to 446
    // plus that height with them open.
    if (id != kEffects)
        h += toolbarHeight();
    if (id == kFormat)
        h += 39;
    setWindowSize(w, h);
    fitCurrentPage();
    // The effects graph cannot be edited during a recording.
    if (id == kEffects && mGraphController)
        mGraphController->setEnabled(!isRecording());
    if (id == kEffects || id == kFormat) {
        QVSessionEditorController::tabViewDidSelect(page);
        // Set once more, so that the pane's size stands whatever the editor's own handler did to
        // the window.
        setWindowSize(w, h);
    }
}

bool QVPreferencesController::selectedTabIsResizable() const
{
    return selectedTabIdentifier() == kEffects;
}

void QVPreferencesController::formatDisclosed()
{
    if (!mWindow)
        return;
    QToolButton *button = mFormatTab->detailsButton();
    QGroupBox *box = mFormatTab->detailsBox();
    // isHidden asks for the box's own state, which holds even while its page is not on screen. If
    // box and button already agree, a repeated call leaves the size alone.
    const bool on = button->isChecked();
    button->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    const int t = toolbarHeight();
    if (on && box->isHidden()) {
        // The window grows before the box appears and shrinks after it has gone, so the box never
        // has to fit into the small size. With a toolbar of 60 the heights are 510 and 265.
        setWindowSize(mWindow->width(), t + 450);
        box->show();
    } else if (!on && !box->isHidden()) {
        box->hide();
        setWindowSize(mWindow->width(), t + 205);
    }
}

void QVPreferencesController::updateGUI()
{
    QVSessionEditorController::updateGUI();
    // The list of output devices is read anew with each update, so devices plugged in since then
    // appear.
    updatePlayThroughDeviceMenu();
}

std::shared_ptr<QVSessionRecorder> QVPreferencesController::nextSessionRecorder()
{
    // With a delegate its recorder is used, whatever it returns; the editor's own is only for use
    // without one.
    if (mDelegate)
        return mDelegate->updateRecorder();
    return QVSessionEditorController::nextSessionRecorder();
}

void QVPreferencesController::settingsViewChanged(OVLAudioSettingsView *view)
{
    QVSessionEditorController::settingsViewChanged(view);
    if (mDelegate)
        mDelegate->prefsChanged(nullptr);
}

void QVPreferencesController::changeSource(QComboBox *popUp, int index)
{
    QVSessionEditorController::changeSource(popUp, index);
    // Stored after the editor has made the change, so the new sources are the ones written.
    storeUserSelectedSources();
}

void QVPreferencesController::storeUserSelectedSources()
{
    const std::shared_ptr<QVSessionRecorder> recorder = sessionRecorder();
    // The recorder's session comes first, the window's own is used when there is no recorder or it
    // has no session.
    const QVSession::Ptr s = recorder && recorder->session() ? recorder->session() : currentSession();
    if (s)
        defaults().setValue(QStringLiteral("UserSelectedSources"), s->sources());
    // The window's recorder starts from the default session: stored now, the choice outlives a
    // program that never quits cleanly.
    if (const QVSession::Ptr chosen = session())
        QVSessionAppExtensions::setDefaultSession(*chosen);
}

void QVPreferencesController::updateSourcePopUps()
{
    if (!mSourceTab)
        return;
    const QVSession::Ptr s = currentSession() ? currentSession() : session();
    const QVariantList list = s ? s->sources() : QVariantList();
    // Fewer than two sources give empty maps here, which are not devices, so the matching
    // configure button stays disabled.
    const QVariantMap first = list.value(0).toMap(), second = list.value(1).toMap();
    updateSourcePopUp(sourcePopUp(0), first, QString(), QString(), false, false);
    updateSourcePopUp(sourcePopUp(1), second, first.value(QStringLiteral("BundleID")).toString(),
                      first.value(kDeviceUID).toString(), false, true);
    const auto isDevice = [](const QVariantMap &source) {
        return source.value(QStringLiteral("InputType")).toString() == QLatin1String("Device");
    };
    // As in the editor: devices are configured in the volume control, when it is installed.
    const bool volumeControl = !QStandardPaths::findExecutable(QStringLiteral("pavucontrol")).isEmpty();
    mSourceTab->configureButton(0)->setEnabled(volumeControl && isDevice(first));
    mSourceTab->configureButton(1)->setEnabled(volumeControl && isDevice(second));
}

void QVPreferencesController::windowWillClose()
{
    QVSessionEditorController::windowWillClose();
    stopMeters();
}

// ---- play-through device --------------------------------------------------------------------

void QVPreferencesController::updatePlayThroughDeviceMenu()
{
    if (!mPlayThroughDevicePopUp)
        return;
    // Cleared first, so if the devices cannot be read, or the counts disagree, the menu stays
    // empty instead of showing an old list.
    mPlayThroughDevicePopUp->clear();
    QStringList names, uids;
    uint32_t count = 0;
    if (AudioUtilCopyOutputDevices(&names, &uids, &count) != 0 || names.size() != int(count)
        || uids.size() != int(count))
        return;
    // Only this item carries a data source. changePlayThroughDevice tells by that whether to store
    // a source or to remove the stored one.
    mPlayThroughDevicePopUp->addItem(tr("Default Output Device"),
                                     QVariantMap{{kDeviceUID, QStringLiteral(QV_DEFAULT_DEVICE_UID)},
                                                 {kDeviceSourceID, 0u}});
    mPlayThroughDevicePopUp->insertSeparator(1);
    // Item 0 is the default and item 1 the separator, so device i stands at i + 2; three devices
    // give five items.
    for (uint32_t i = 0; i < count; ++i)
        mPlayThroughDevicePopUp->addItem(names[int(i)], QVariantMap{{kDeviceUID, uids[int(i)]}});
    const QString stored = defaults().stringValue(kOVLPlayThruDeviceUIDKey);
    // If the stored device is not present the default is shown, but the stored UID is not
    // overwritten, so the device is selected again once it is back.
    int selected = 0;
    for (int i = 0; i < mPlayThroughDevicePopUp->count(); ++i) {
        const QVariantMap item = mPlayThroughDevicePopUp->itemData(i).toMap();
        // The separator carries no UID and must not match a missing default.
        if (item.contains(kDeviceUID) && item.value(kDeviceUID).toString() == stored)
            selected = i;
    }
    mPlayThroughDevicePopUp->setCurrentIndex(selected);
}

void QVPreferencesController::changePlayThroughDevice()
{
    if (!mPlayThroughDevicePopUp)
        return;
    const QVariantMap item = mPlayThroughDevicePopUp->currentData().toMap();
    const QString uid = item.value(kDeviceUID).toString();
    // An empty menu or an item without a UID changes nothing.
    if (uid.isEmpty())
        return;
    defaults().setValue(kOVLPlayThruDeviceUIDKey, uid);
    // An item without a data source clears the previous device's, which would name a port of
    // another device.
    if (item.contains(kDeviceSourceID))
        defaults().setValue(kSourceIDKey, item.value(kDeviceSourceID).toUInt());
    else
        defaults().remove(kSourceIDKey);
    // Posted after both settings are written, so that a listener reading them does not find the
    // new device with the old source.
    plat::NotificationCenter::defaultCenter().post(kQVPlayThroughDeviceChangedNotification);
}

// ---- quit -----------------------------------------------------------------------------------

void QVPreferencesController::onQuit()
{
    // Runs before the session is read, so that whatever it changes is part of the default session
    // stored next.
    finalizeSession();
    if (QVSession::Ptr s = session())
        QVSessionAppExtensions::setDefaultSession(*s);
    // Colours picked one by one reach the defaults here.
    storeEditorSettings();
    const QString selected = selectedTabIdentifier();
    // Without a selected page the last stored one is kept for the next start.
    if (!selected.isEmpty())
        defaults().setValue(kSelectedTabKey, selected);
}
