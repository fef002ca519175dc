/*
 * Holds one open recording together: the engine that plays and edits it, the window with its
 * editor view and overview strip, and the undo manager. Much of the work is passed to helper
 * objects made in commonInit, which share the document and its widgets in mUi. An engine enters
 * through adoptEngine; once it has loaded, editorDidFinishLoading applies waiting settings and
 * refreshes the view, whose callbacks feed the overview strip. Engine key changes arrive in
 * observeValueForKeyPath, which drives the play button, readout and meters. While mLoading is set,
 * play and stop do nothing. Closing goes through tryClose and close, which ends in deleteLater.
 */
#include "QVAudioFileEditor.h"

#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioSettingsView.h"
#include "OVLAudioUnitPresetsManager.h"
#include "OVLFormatters.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVEditorDocumentCommands.h"
#include "QVEditorDocumentDrawer.h"
#include "QVEditorDocumentReadout.h"
#include "QVEditorDocumentExport.h"
#include "QVEditorDocumentState.h"
#include "QVEditorDocumentTags.h"
#include "QVEditorDocumentWindowBuilder.h"
#include "QVMeters.h"
#include "QVSlider.h"
#include "QVSmallViews.h"
#include "QVValueTransformers.h"
#include "ZKShapedButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

QVAudioFileEditor::QVAudioFileEditor(QObject *parent) : QObject(parent)
{
    commonInit();
}

// A path that cannot be opened raises the alert, but the document and its window are still built,
// without an engine. That is why the methods below test mEditor; documentForPath is the way to get
// null instead.
QVAudioFileEditor::QVAudioFileEditor(const QString &path, const std::optional<QVariantMap> &settings, QObject *parent)
    : QObject(parent)
{
    commonInit();
    openMovie(path);
    if (settings)
        setSettings(*settings);
    makeWindowControllers();
}

// A null file becomes an empty path, which openMovie refuses with its alert.
QVAudioFileEditor::QVAudioFileEditor(const OVLFileRef::Ptr &file, const std::optional<QVariantMap> &settings,
                                     QObject *parent)
    : QVAudioFileEditor(file ? file->path() : QString(), settings, parent)
{
}

void QVAudioFileEditor::commonInit()
{
    // For the window's bindings, once for the class.
    static const bool transformers = [] {
        QVValueTransformers::registerStandardTransformers();
        QVValueTransformers::setTransformer(
            QStringLiteral("OVLTagsDisabledColorTransformer"),
            QVValueTransformers::disabledColorTransformer(
                Qt::white, QApplication::palette().color(QPalette::Disabled, QPalette::WindowText)));
        return true;
    }();
    (void)transformers;
    // The order matters: the helpers keep references to one another, so the drawer must exist
    // before the state, and the window builder, which takes the drawer, tags, commands and
    // readout, comes after them all.
    mDrawer = std::make_unique<QVEditorDocumentDrawer>(mUi);
    mTags = std::make_unique<QVEditorDocumentTags>(*this);
    mState = std::make_unique<QVEditorDocumentState>(*this, mUi, *mDrawer);
    mReadout = std::make_unique<QVEditorDocumentReadout>(*this, mUi);
    mCommands = std::make_unique<QVEditorDocumentCommands>(*this, mUi);
    mExport = std::make_unique<QVEditorDocumentExport>(*this, mUi);
    mWindowBuilder = std::make_unique<QVEditorDocumentWindowBuilder>(*this, mUi, *mDrawer, *mTags, *mCommands, *mReadout);
    mCanSave = true;
    mUndoManager = std::make_shared<plat::UndoManager>();
    mByteCountFormatter = std::make_unique<OVLByteCountFormatter>();
    // Needs mUndoManager to exist, because the observers are tied to its address.
    observeUndoManager();
    mWindowBuilder->loadContents();
}

QVAudioFileEditor::~QVAudioFileEditor()
{
    // The view is cut off first, so that nothing it still has under way calls back into a document
    // that is being taken apart.
    if (mUi.editorView) {
        mUi.editorView->cancelHighLevelSamplesUpdate();
        mUi.editorView->setDelegate(nullptr);
        mUi.editorView->setScrollerDelegate(nullptr);
    }
    // These callbacks capture this and reach mState and mCommands, so they go while those helpers
    // are still alive.
    mUndoObservers.clear();
    mReadout->stopReadoutUpdate();
    mReadout->stopLevelUpdates();
    // Has to run before mEditor is released, and before the window is deleted, since it drops both
    // the engine's key observer and the connection to the editor view.
    unregisterObservers();
    if (mEditor) {
        mEditor->setDelegate(nullptr);
        if (mEditor->isPlaying())
            mEditor->stopPlayback();
    }
    delete mUi.window.data();
    mWindowBuilder->deleteContents();
    mEditor.reset();
}

// ---- opening

bool QVAudioFileEditor::readFromFile(const QString &path, const QString &type)
{
    (void)type;
    plat::Error error;
    OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(path, &error);
    if (ref)
        openMovie(ref->path());
    return bool(mEditor);
}

bool QVAudioFileEditor::openMovie(const QString &path)
{
    // The new engine comes first: a file that cannot be opened leaves the current one in place.
    plat::Error error;
    std::shared_ptr<QVFileEditor> editor = path.isEmpty() ? nullptr : QVFileEditor::initWithPath(path, &error);
    if (!editor) {
        alert(tr("Unable to open track"), tr("Unable to open: ") + QFileInfo(path).fileName());
        return false;
    }
    adoptEngine(std::move(editor));
    return true;
}

QVAudioFileEditor *QVAudioFileEditor::documentForPath(const QString &path, QObject *parent)
{
    // The engine is opened before any document is made, so a failure returns null with no alert
    // and nothing to clean up.
    std::shared_ptr<QVFileEditor> editor = path.isEmpty() ? nullptr : QVFileEditor::initWithPath(path);
    if (!editor)
        return nullptr;
    auto *doc = new QVAudioFileEditor(parent);
    doc->adoptEngine(std::move(editor));
    doc->makeWindowControllers();
    return doc;
}

// Used for the first engine and for a replacement. A first engine is only wired to the document,
// and the window setup and showWindows do the rest. A replacement first quiets and detaches the
// old engine, then, if the window is already set up, repeats for the new one what opening the
// window would have done.
void QVAudioFileEditor::adoptEngine(std::shared_ptr<QVFileEditor> editor)
{
    const bool replacing = bool(mEditor);
    if (replacing) {
        if (mUi.editorView)
            mUi.editorView->cancelHighLevelSamplesUpdate();
        mReadout->stopReadoutUpdate();
        mReadout->stopLevelUpdates();
        if (mEditor->isPlaying())
            mEditor->stopPlayback();
        mEditor->setDelegate(nullptr);
        mEditor->setUndoManager(nullptr);
        // The recorded actions belong to the old engine and must not be undone against the new
        // one. With them gone, the change count is cleared too.
        mUndoManager->removeAllActions();
        updateChangeCount(ChangeCleared);
    }
    // Observation moves with the engine: the old one must not call into the document again.
    const bool wasObserving = mObserversRegistered;
    if (wasObserving)
        unregisterObservers();
    mEditor = std::move(editor);
    mEditor->setAudioRegionClass({});
    mEditor->setDelegate(this);
    mState->forgetEngine();
    if (wasObserving)
        registerObservers();
    if (replacing && mWindowBuilder->awoken()) {
        // The window was set up for the old engine: hand it the new one and its stored state.
        mEditor->setUndoManager(mUndoManager);
        if (mUi.editorView)
            mUi.editorView->setAudioEditor(mEditor);
        setPlayButtonPlaying(false);
        // Qt replaces [*] with its modified mark when setWindowModified is on, which
        // updateChangeCount controls.
        if (mUi.window)
            mUi.window->setWindowTitle(displayName() + QStringLiteral("[*]"));
        mLoading = true;
        showLoadingIndicator();
        loadMeta();
        // An engine that finished loading before the document became its delegate could not report
        // it, so the call is made by hand. One that is still loading reports later through the
        // delegate.
        if (!mEditor->isLoading())
            editorDidFinishLoading(mEditor.get());
        updateReadout();
    }
}

void QVAudioFileEditor::showWindows()
{
    if (!mUi.window)
        makeWindowControllers();
    // Play and stop are barred from here until editorViewDidFinishSampleUpdate clears the flag.
    mLoading = true;
    loadMeta();
    mUi.window->show();
    updateReadout();
    showLoadingIndicator();
    // For an engine that has already loaded, the view is brought up to date now. Otherwise
    // editorDidFinishLoading makes the same calls when the load ends.
    if (mEditor && !mEditor->isLoading() && mUi.editorView) {
        mUi.editorView->updateDelegateMarkers();
        mUi.editorView->updateHighLevelSamplesWithDelegate(this);
        mUi.editorView->updateDelegatePlaybackLocation();
        mUi.editorView->updateDelegateRegions();
        // The slider works in thousandths: a value of 250 gives a zoom of 0.25.
        if (mUi.zoomSlider)
            zoom(mUi.zoomSlider->value() / 1000.0);
    }
    mUndoManager->setLevelsOfUndo(100);
    // Attached after loadMeta, so that on a first showing the restored state is not recorded as
    // something the user can undo.
    if (mEditor)
        mEditor->setUndoManager(mUndoManager);
}

void QVAudioFileEditor::orderFront()
{
    // A hidden window goes through showWindows in full, which loads the stored state again; a
    // visible one is only brought forward.
    if (!mUi.window || !mUi.window->isVisible())
        showWindows();
    mUi.window->raise();
    mUi.window->activateWindow();
}

QString QVAudioFileEditor::displayName() const
{
    const OVLFileRef::Ptr ref = fileRef();
    return ref ? OVLLibrary::baseName(ref) : QString();
}

OVLFileRef::Ptr QVAudioFileEditor::fileRef() const
{
    return mEditor ? mEditor->fileRef() : nullptr;
}

QVAudioFileEditorWindow *QVAudioFileEditor::window() const
{
    return mUi.window;
}

QVAudioEditorOverView *QVAudioFileEditor::overView() const
{
    return mUi.overView;
}

OVLLibrary *QVAudioFileEditor::library() const
{
    // A library set on the document takes precedence over the shared one.
    return mLibrary ? mLibrary : OVLLibrary::sharedLibrary();
}

void QVAudioFileEditor::setFileInfo(const QVariantMap &info)
{
    mFileInfo = info;
    emit changed(QStringLiteral("fileInfo"));
}

void QVAudioFileEditor::alert(const QString &message, const QString &information) const
{
    QMessageBox box(QMessageBox::Warning, message, message, QMessageBox::Ok, mUi.window.data());
    box.setInformativeText(information);
    // Runs a nested event loop, so the caller waits here until the user dismisses the box. Without
    // a window the box simply has no parent.
    box.exec();
}

// ---- engine delegate

void QVAudioFileEditor::editorDidBeginLoading(OVLAudioEditor *) {}

void QVAudioFileEditor::editorDidFinishLoading(OVLAudioEditor *editor)
{
    // Drops reports from an engine that has since been replaced, and calls that come while the
    // current one is still loading.
    if (!mEditor || editor != mEditor.get() || mEditor->isLoading())
        return;
    // Nothing applied here is the user's to undo.
    std::shared_ptr<plat::UndoManager> undo = mEditor->undoManager();
    mEditor->setUndoManager(nullptr);
    updateReadout();
    if (mUi.editorView)
        mUi.editorView->setAudioEditor(mEditor);
    // Settings that had to wait for the load are applied before the markers, location and regions
    // are refreshed below, so that the refresh already shows them.
    if (const std::optional<QVariantMap> pending = mState->takePendingSettings())
        setSettings(*pending);
    updateFileInfo();
    if (mUi.loopButton && mEditor->loop())
        mUi.loopButton->setChecked(true);
    if (mUi.scrubButton && mEditor->scrubs())
        mUi.scrubButton->setChecked(true);
    if (mUi.editorView) {
        mUi.editorView->updateDelegateMarkers();
        mUi.editorView->updateDelegatePlaybackLocation();
        mUi.editorView->updateDelegateRegions();
        mUi.editorView->updateHighLevelSamplesWithDelegate(this);
        if (mUi.zoomSlider)
            zoom(mUi.zoomSlider->value() / 1000.0);
    }
    mState->updateReencodeWarning();
    // Puts back what was taken off above. This may be null if showWindows has not yet run; it
    // attaches the manager itself.
    mEditor->setUndoManager(undo);
}

// ---- stored state

void QVAudioFileEditor::loadMeta()
{
    mState->loadMeta();
}

void QVAudioFileEditor::setSettings(const QVariantMap &settings)
{
    mState->setSettings(settings);
}

QVariantMap QVAudioFileEditor::settings()
{
    return mState->settings();
}

bool QVAudioFileEditor::saveSettings()
{
    return mState->saveSettings();
}

void QVAudioFileEditor::saveDocumentSettings()
{
    mState->saveDocumentSettings();
}

bool QVAudioFileEditor::saveDocument()
{
    return mState->saveDocument();
}

bool QVAudioFileEditor::isDocumentEdited() const
{
    return mState->isDocumentEdited();
}

void QVAudioFileEditor::updateChangeCount(ChangeKind kind)
{
    const bool before = mState->hasCountedChanges();
    mState->countChange(kind);
    const bool edited = mState->hasCountedChanges();
    // The signal marks only the step between clean and edited. A second edit in a row leaves the
    // document edited and emits nothing.
    if (before != edited)
        emit editedChanged(edited);
    if (mUi.window)
        mUi.window->setWindowModified(edited);
    // Refreshed on each call, even when the edited state stays the same, because what can be
    // undone or redone shifts with every change.
    mCommands->updateUndoItems();
}

void QVAudioFileEditor::observeUndoManager()
{
    auto &center = plat::NotificationCenter::defaultCenter();
    const void *manager = mUndoManager.get();
    auto on = [&](const QString &name, ChangeKind kind) {
        // Passing the manager's address as the sender keeps the undo groups of other documents out
        // of this one's count. If mUndoManager were ever replaced, these observers would have to
        // be registered again.
        mUndoObservers.emplace_back(center, center.addObserver(name, manager, [this, kind](const plat::Notification &) {
                                        updateChangeCount(kind);
                                    }));
    };
    on(plat::kUndoManagerDidCloseUndoGroupNotification, ChangeDone);
    on(plat::kUndoManagerDidUndoChangeNotification, ChangeUndone);
    on(plat::kUndoManagerDidRedoChangeNotification, ChangeRedone);
}

bool QVAudioFileEditor::revertDocumentToSaved()
{
    return mState->revertDocumentToSaved();
}

void QVAudioFileEditor::revertToOriginal()
{
    mState->revertToOriginal();
}

void QVAudioFileEditor::updateFileInfo()
{
    const OVLFileRef::Ptr ref = fileRef();
    if (!ref)
        return;
    QVariantMap info = ref->attributes();
    // The modification date of the library's meta file, where there is one, replaces the
    // recording's own in the map. Without one the recording's date stays.
    if (OVLLibrary *lib = library())
        if (OVLFileRef::Ptr metaFile = lib->metaFileForFile(ref))
            info.insert(kOVLFileModificationDate, metaFile->attributes().value(kOVLFileModificationDate));
    setFileInfo(info);
}

bool QVAudioFileEditor::tryClose()
{
    if (mClosed)
        return true;
    // Taking the focus away makes a field that is being edited commit its text, so that the edited
    // check below already counts it.
    if (mUi.window)
        if (QWidget *focus = mUi.window->focusWidget())
            focus->clearFocus();
    if (isDocumentEdited()) {
        QMessageBox box(QMessageBox::Warning, displayName(),
                        tr("Do you want to save the changes made to the document \u201c%1\u201d?").arg(displayName()),
                        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, mUi.window.data());
        box.setInformativeText(tr("Your changes will be lost if you don\u2019t save them."));
        box.setObjectName(QStringLiteral("closeAlert"));
        box.setDefaultButton(QMessageBox::Save);
        const int answer = box.exec();
        if (answer == QMessageBox::Cancel)
            return false;
        // A save that fails keeps the document open, so the changes are not lost. Discard goes
        // straight on to close.
        if (answer == QMessageBox::Save && !saveDocument())
            return false;
    }
    close();
    return true;
}

void QVAudioFileEditor::close()
{
    if (mClosed)
        return;
    // Comes first so that playback has ended before the settings are saved and the delegate is
    // told.
    stop();
    // The export's end would come to a document that has gone: its files go with the run.
    if (mExport->exportInProgress() && mEditor)
        mEditor->cancelExport();
    saveDocumentSettings();
    if (mDelegate)
        mDelegate->editorDidClose(this);
    // Set before the window is closed: if closing it leads back to tryClose or close, both return
    // at once instead of running the steps twice.
    mClosed = true;
    if (mUi.window)
        mUi.window->closeForDocument();
    emit closed(this);
    // Deletion waits for the event loop, so receivers of closed and callers further up the stack
    // can still use the document until they return.
    deleteLater();
}

void QVAudioFileEditor::windowWillClose()
{
    if (mUi.window)
        if (QWidget *focus = mUi.window->focusWidget())
            focus->clearFocus();
    if (mUi.editorView)
        mUi.editorView->stopPlaybackUpdates();
    if (mDelegate)
        mDelegate->editorWillClose(this);
}

// ---- transport

void QVAudioFileEditor::play(bool optionDown)
{
    if (mLoading || !mEditor)
        return;
    // One command serves three states: an idle engine starts, a playing one pauses and a paused
    // one resumes. The region and the option key count only at the start; a resume carries on with
    // what was chosen then.
    if (!mEditor->isPlaying()) {
        OVLAudioRegion::Ptr region;
        const std::shared_ptr<OVLAudioRegion> selection = mUi.editorView ? mUi.editorView->selectedRegion() : nullptr;
        // The selection is relative to what the view shows, so it is converted to the engine's
        // absolute frames. An empty selection, such as a bare cursor of length 0, plays the whole
        // recording.
        if (selection && selection->length() > 0)
            region = mUi.editorView->absoluteRegionWithRelativeRegion(*selection);
        else
            region = mEditor->absoluteTotalRegion();
        if (!region)
            return;
        // Holding Option while starting turns the live preview off for this run.
        mEditor->setLivePreviewEnabled(!optionDown);
        mEditor->playRegion(region.get());
    } else if (!mEditor->isPaused()) {
        mEditor->pausePlayback();
    } else {
        mEditor->resumePlayback();
    }
}

void QVAudioFileEditor::play(OVLAudioEditorView *)
{
    play(QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier));
}

void QVAudioFileEditor::stop()
{
    if (mLoading || !mEditor)
        return;
    mEditor->stopPlayback();
    // Emitted here even if nothing was playing and whether or not the engine is being observed.
    // When it is, listeners may hear the key twice.
    emit changed(QStringLiteral("playing"));
}

bool QVAudioFileEditor::isPlaying() const
{
    return mEditor && mEditor->isPlaying();
}

bool QVAudioFileEditor::loop() const
{
    return mEditor && mEditor->loop();
}

void QVAudioFileEditor::setLoop(bool loop)
{
    // The setting goes to the engine and to the button alike, so that a change made from elsewhere
    // still shows in the window.
    if (mEditor)
        mEditor->setLoop(loop);
    if (mUi.loopButton)
        mUi.loopButton->setChecked(loop);
}

void QVAudioFileEditor::toggleLoop()
{
    setLoop(!loop());
}

bool QVAudioFileEditor::scrubs() const
{
    return mEditor && mEditor->scrubs();
}

void QVAudioFileEditor::setScrubs(bool scrubs)
{
    if (mEditor)
        mEditor->setScrubs(scrubs);
    if (mUi.scrubButton)
        mUi.scrubButton->setChecked(scrubs);
}

// ---- readout and meters

void QVAudioFileEditor::updateReadout()
{
    mReadout->readoutUpdate();
}

void QVAudioFileEditor::durationChanged(OVLAudioEditorView *)
{
    updateReadout();
}

// ---- derived keys

QString QVAudioFileEditor::readableFileSize() const
{
    if (!mEditor || mEditor->isLoading())
        return QString();
    const uint32_t size = mEditor->estimatedFileSize();
    const QString formatted = mByteCountFormatter->stringForObjectValue(qulonglong(size));
    // A tilde marks a size that is only estimated: a formatted "5 MB" reads " ~ 5 MB" when inexact
    // and " 5 MB" when exact. A size of 0 gets no tilde, and both forms begin with a space.
    return (!mEditor->sizeIsExact() && size != 0 ? QStringLiteral(" ~ %1") : QStringLiteral(" %1")).arg(formatted);
}

QString QVAudioFileEditor::audioSettingsDescription() const
{
    return mEditor ? mEditor->audioSettingsDescription() : QString();
}

bool QVAudioFileEditor::selected() const
{
    return mUi.editorView && mUi.editorView->isSelected();
}

// ---- observation

void QVAudioFileEditor::registerObservers()
{
    if (mObserversRegistered)
        return;
    mObserversRegistered = true;
    if (mEditor) {
        // The observed engine is remembered next to its token, so that unregisterObservers removes
        // the token from the engine that issued it, whatever mEditor holds by then.
        mObservedEditor = mEditor;
        mEngineObserverToken = mEditor->addKeyObserver([this](const QString &key) { observeValueForKeyPath(key); });
    }
    if (mUi.editorView)
        mSelectedConnection = connect(mUi.editorView, &OVLAudioEditorView::changed, this, [this](const QString &key) {
            // The view sends other keys through the same signal; only the selection matters here.
            if (key == QLatin1String("selected"))
                observeValueForKeyPath(key);
        });
}

void QVAudioFileEditor::unregisterObservers()
{
    if (mObservedEditor && mEngineObserverToken)
        mObservedEditor->removeKeyObserver(mEngineObserverToken);
    mObservedEditor.reset();
    // Zero stands for no token, so calling this twice, or without an engine, does nothing further.
    mEngineObserverToken = 0;
    disconnect(mSelectedConnection);
    mObserversRegistered = false;
}

void QVAudioFileEditor::setPlayButtonPlaying(bool playing)
{
    if (!mUi.playButton)
        return;
    // The pictures need a ZKShapedButton; any other kind of button still gets the property below.
    if (auto *button = qobject_cast<ZKShapedButton *>(mUi.playButton)) {
        button->setImageName(playing ? QStringLiteral("editor_button_pause") : QStringLiteral("editor_button_play"));
        button->setAlternateImage(ZKShapedButton::imageNamed(playing ? QStringLiteral("editor_button_pause_pressed")
                                                                     : QStringLiteral("editor_button_play_pressed")));
    }
    mUi.playButton->setProperty("playing", playing);
}

void QVAudioFileEditor::observeValueForKeyPath(const QString &keyPath)
{
    if (keyPath == QLatin1String("playing")) {
        // The key carries no value, so the state is read from the engine. The readout and meter
        // updates run just while it plays.
        const bool playing = mEditor && mEditor->isPlaying();
        setPlayButtonPlaying(playing);
        if (playing) {
            mReadout->startReadoutUpdate();
            mReadout->startLevelUpdates();
        } else {
            mReadout->stopReadoutUpdate();
            mReadout->stopLevelUpdates();
        }
        // Done after the updates have been stopped or started, so that when playback ends the view
        // still gets the final location.
        if (mUi.editorView)
            mUi.editorView->updateDelegatePlaybackLocation();
        emit changed(keyPath);
    } else if (keyPath == QLatin1String("paused")) {
        // A paused engine still counts as playing, so this tells a real pause or resume from a
        // change of the key while idle.
        if (mEditor && mEditor->isPlaying()) {
            const bool paused = mEditor->isPaused();
            setPlayButtonPlaying(!paused);
            if (paused) {
                mReadout->stopReadoutUpdate();
                mReadout->stopLevelUpdates();
            } else {
                mReadout->startReadoutUpdate();
                mReadout->startLevelUpdates();
            }
        }
        if (mUi.editorView)
            mUi.editorView->updateDelegatePlaybackLocation();
    } else if (keyPath == QLatin1String("encodeSettings")) {
        // The file size and the description are derived from the encode settings and have no
        // change signal of their own, so both are announced here.
        emit changed(QStringLiteral("readableFileSize"));
        emit changed(QStringLiteral("audioSettingsDescription"));
    } else if (keyPath == QLatin1String("selected")) {
        emit changed(keyPath);
    }
}

// ---- editor view callbacks

void QVAudioFileEditor::editorViewDidBeginSampleUpdate(OVLAudioEditorView *)
{
    mLoading = true;
}

void QVAudioFileEditor::editorViewDidUpdateSamples(OVLAudioEditorView *view)
{
    if (!mEditor || !mUi.overView)
        return;
    QList<QByteArray> samples;
    for (int track = 0; track < mEditor->trackCount(); ++track) {
        const QByteArray s = view->samplesForTrack(track);
        if (!s.isEmpty())
            samples << s;
    }
    // With no samples at all the strip keeps what it already shows instead of going blank.
    if (!samples.isEmpty())
        mUi.overView->setSamples(samples);
}

void QVAudioFileEditor::editorViewDidUpdateNormalization(OVLAudioEditorView *)
{
    if (!mEditor || !mUi.overView)
        return;
    QList<float> normalizations;
    // One factor per track in track order, including tracks without samples.
    for (int track = 0; track < mEditor->trackCount(); ++track)
        normalizations << mEditor->normalizeScaleFactorForTrack(uint32_t(track));
    mUi.overView->setNormalizations(normalizations);
}

void QVAudioFileEditor::editorViewDidFinishSampleUpdate(OVLAudioEditorView *view)
{
    saveSettings();
    // Lifts the bar on play and stop that was set when the samples began to load.
    mLoading = false;
    editorViewDidEditSamples(view);
    hideLoadingIndicator();
}

void QVAudioFileEditor::editorViewDidEditSamples(OVLAudioEditorView *view)
{
    if (!mEditor || !mUi.overView || !view)
        return;
    // The strip gets a fixed 4096 values per track however long the recording is, which makes 4096
    // * 4 = 16384 bytes for each buffer.
    constexpr uint32_t kCount = 4096;
    // Zero-filled, so any part the view leaves unwritten reads as silence.
    QByteArray one(int(kCount * sizeof(float)), '\0');
    QByteArray two;
    // The second buffer exists only for a recording with more than one track; otherwise the view
    // is handed a null pointer. Tracks after the second are not drawn on the strip.
    if (mEditor->trackCount() > 1)
        two = QByteArray(int(kCount * sizeof(float)), '\0');
    const OVLAudioRegion::Ptr region = mEditor->totalRegionVisible(true);
    if (!region)
        return;
    view->updateTrackOneSamples(reinterpret_cast<float *>(one.data()),
                                two.isEmpty() ? nullptr : reinterpret_cast<float *>(two.data()), kCount, *region);
    QList<QByteArray> samples{one};
    if (!two.isEmpty())
        samples << two;
    mUi.overView->setSamples(samples);
}

void QVAudioFileEditor::editorViewDidUpdateRegions(OVLAudioEditorView *,
                                                   const std::vector<std::shared_ptr<OVLAudioRegion>> &regions)
{
    if (!mEditor || mEditor->isLoading() || !mUi.overView)
        return;
    // The duration goes in before the regions: the strip places them as fractions of it, and only
    // setRegions asks for the repaint.
    mUi.overView->setDuration(mEditor->totalLengthVisible(true));
    mUi.overView->setRegions(regions);
    // Skipped regions change how much of the recording is left, so the readout and the file size
    // follow.
    updateReadout();
    emit changed(QStringLiteral("readableFileSize"));
}

void QVAudioFileEditor::editorViewDidUpdateMarkers(OVLAudioEditorView *,
                                                   const std::vector<std::shared_ptr<OVLAudioMarker>> &markers)
{
    if (!mEditor || mEditor->isLoading() || !mUi.overView)
        return;
    // Same order as for the regions: a marker at frame 1000 sits a quarter of the way along when
    // the duration is 4000, and would be misplaced with an outdated one.
    mUi.overView->setDuration(mEditor->totalLengthVisible(true));
    mUi.overView->setMarkers(markers);
}

void QVAudioFileEditor::editorViewDidUpdatePlaybackLocation(OVLAudioEditorView *, int64_t location)
{
    if (!mEditor || mEditor->isLoading() || !mUi.overView)
        return;
    // Must precede setPlaybackLocation, which computes the needle's rectangle from the duration to
    // decide whether a repaint is needed.
    mUi.overView->setDuration(mEditor->totalLengthVisible(true));
    updateReadout();
    mUi.overView->setPlaybackLocation(location);
}
