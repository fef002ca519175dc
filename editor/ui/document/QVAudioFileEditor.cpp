#include "QVAudioFileEditor.h"

#include "OVLAudioConverter.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioSettingsView.h"
#include "OVLAudioUnitPresetsManager.h"
#include "OVLFormatters.h"
#include "OVLMovie.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVEditorDocumentCommands.h"
#include "QVEditorDocumentExport.h"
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

#include <cmath>

namespace {

const QString kEditorSettingsKey = QStringLiteral("AudioFileEditorSettings");
const QString kDocumentSettingsKey = QStringLiteral("documentSettings");
const QString kCachedEditorSettingsKey = QStringLiteral("CachedEditorSettings");
const QString kOriginalSettingsKey = QStringLiteral("OriginalFileEditorSettings");
const QString kDescriptionKey = QStringLiteral("Description");
const QString kTrackSamplesKey = QStringLiteral("TrackSamples");
const QString kTrackSettingsKey = QStringLiteral("TrackSettings");
const QString kNormalizedMaxKey = QStringLiteral("NormalizedMax");
const QString kGraphSettingsKey = QStringLiteral("GraphSettings");
const QString kTagsKey = QStringLiteral("Tags");

bool isMap(const QVariant &v)
{
    return v.typeId() == QMetaType::QVariantMap;
}

bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// A stored number that is really one and finite.
std::optional<double> finiteNumber(const QVariant &v)
{
    if (!isNumber(v))
        return std::nullopt;
    const double d = v.toDouble();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

} // namespace

QVAudioFileEditor::QVAudioFileEditor(QObject *parent) : QObject(parent)
{
    commonInit();
}

QVAudioFileEditor::QVAudioFileEditor(const QString &path, const std::optional<QVariantMap> &settings, QObject *parent)
    : QObject(parent)
{
    commonInit();
    openMovie(path);
    if (settings)
        setSettings(*settings);
    makeWindowControllers();
}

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
    mExport = std::make_unique<QVEditorDocumentExport>(*this);
    mCommands = std::make_unique<QVEditorDocumentCommands>(*this);
    mWindowBuilder = std::make_unique<QVEditorDocumentWindowBuilder>(*this);
    mCanSave = true;
    mUndoManager = std::make_shared<plat::UndoManager>();
    mByteCountFormatter = std::make_unique<OVLByteCountFormatter>();
    mDurationFormatter = std::make_unique<OVLDurationFormatter>();
    observeUndoManager();
    loadGenres();
    loadContents();
}

QVAudioFileEditor::~QVAudioFileEditor()
{
    if (mEditorView) {
        mEditorView->cancelHighLevelSamplesUpdate();
        mEditorView->setDelegate(nullptr);
        mEditorView->setScrollerDelegate(nullptr);
    }
    dropUndoObservers();
    stopReadoutUpdate();
    stopLevelUpdates();
    delete mExportProgressUpdateTimer;
    unregisterObservers();
    if (mEditor) {
        mEditor->setDelegate(nullptr);
        if (mEditor->isPlaying())
            mEditor->stopPlayback();
    }
    delete mWindow.data();
    mContents.reset();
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
    std::shared_ptr<QVFileEditor> editor = path.isEmpty() ? nullptr : QVFileEditor::initWithPath(path);
    if (!editor)
        return nullptr;
    auto *doc = new QVAudioFileEditor(parent);
    doc->adoptEngine(std::move(editor));
    doc->makeWindowControllers();
    return doc;
}

void QVAudioFileEditor::adoptEngine(std::shared_ptr<QVFileEditor> editor)
{
    const bool replacing = bool(mEditor);
    if (replacing) {
        if (mEditorView)
            mEditorView->cancelHighLevelSamplesUpdate();
        stopReadoutUpdate();
        stopLevelUpdates();
        if (mEditor->isPlaying())
            mEditor->stopPlayback();
        mEditor->setDelegate(nullptr);
        mEditor->setUndoManager(nullptr);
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
    mPendingSettings.reset();
    mOriginalGraphSettings.reset();
    mOriginalTags.reset();
    if (wasObserving)
        registerObservers();
    if (replacing && mAwoken) {
        // The window was set up for the old engine: hand it the new one and its stored state.
        mEditor->setUndoManager(mUndoManager);
        if (mEditorView)
            mEditorView->setAudioEditor(mEditor);
        setPlayButtonPlaying(false);
        if (mWindow)
            mWindow->setWindowTitle(displayName() + QStringLiteral("[*]"));
        mLoading = true;
        showLoadingIndicator();
        loadMeta();
        if (!mEditor->isLoading())
            editorDidFinishLoading(mEditor.get());
        updateReadout();
    }
}

void QVAudioFileEditor::showWindows()
{
    if (!mWindow)
        makeWindowControllers();
    mLoading = true;
    loadMeta();
    mWindow->show();
    updateReadout();
    showLoadingIndicator();
    if (mEditor && !mEditor->isLoading() && mEditorView) {
        mEditorView->updateDelegateMarkers();
        mEditorView->updateHighLevelSamplesWithDelegate(this);
        mEditorView->updateDelegatePlaybackLocation();
        mEditorView->updateDelegateRegions();
        if (mZoomSlider)
            zoom(mZoomSlider->value() / 1000.0);
    }
    mUndoManager->setLevelsOfUndo(100);
    if (mEditor)
        mEditor->setUndoManager(mUndoManager);
}

void QVAudioFileEditor::orderFront()
{
    if (!mWindow || !mWindow->isVisible())
        showWindows();
    mWindow->raise();
    mWindow->activateWindow();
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
    return mWindow;
}

QVAudioEditorOverView *QVAudioFileEditor::overView() const
{
    return mOverView;
}

OVLLibrary *QVAudioFileEditor::library() const
{
    return mLibrary ? mLibrary : OVLLibrary::sharedLibrary();
}

void QVAudioFileEditor::setFileInfo(const QVariantMap &info)
{
    mFileInfo = info;
    emit changed(QStringLiteral("fileInfo"));
}

void QVAudioFileEditor::alert(const QString &message, const QString &information) const
{
    QMessageBox box(QMessageBox::Warning, message, message, QMessageBox::Ok, mWindow.data());
    box.setInformativeText(information);
    box.exec();
}

// ---- engine delegate

void QVAudioFileEditor::editorDidBeginLoading(OVLAudioEditor *) {}

void QVAudioFileEditor::editorDidFinishLoading(OVLAudioEditor *editor)
{
    if (!mEditor || editor != mEditor.get() || mEditor->isLoading())
        return;
    // Nothing applied here is the user's to undo.
    std::shared_ptr<plat::UndoManager> undo = mEditor->undoManager();
    mEditor->setUndoManager(nullptr);
    updateReadout();
    if (mEditorView)
        mEditorView->setAudioEditor(mEditor);
    if (mPendingSettings) {
        const QVariantMap pending = *mPendingSettings;
        mPendingSettings.reset();
        setSettings(pending);
    }
    updateFileInfo();
    if (mLoopButton && mEditor->loop())
        mLoopButton->setChecked(true);
    if (mScrubButton && mEditor->scrubs())
        mScrubButton->setChecked(true);
    if (mEditorView) {
        mEditorView->updateDelegateMarkers();
        mEditorView->updateDelegatePlaybackLocation();
        mEditorView->updateDelegateRegions();
        mEditorView->updateHighLevelSamplesWithDelegate(this);
        if (mZoomSlider)
            zoom(mZoomSlider->value() / 1000.0);
    }
    updateReencodeWarning();
    mEditor->setUndoManager(undo);
}

void QVAudioFileEditor::updateReencodeWarning()
{
    if (mFileFormatTextField && mEditor)
        mFileFormatTextField->setShowWarning(!mEditor->originalIsLossless());
}

// ---- stored state

QVariantMap QVAudioFileEditor::currentMeta(bool *ok) const
{
    OVLLibrary *lib = library();
    std::optional<QVariantMap> meta = lib && mEditor ? lib->getMetaForFile(fileRef()) : std::nullopt;
    if (ok)
        *ok = meta.has_value();
    return meta.value_or(QVariantMap());
}

void QVAudioFileEditor::loadMeta()
{
    if (!mEditor)
        return;
    const QVariantMap meta = currentMeta();
    const QVariant editorSettings = meta.value(kEditorSettingsKey);
    const QVariant documentSettings = meta.value(kDocumentSettingsKey);

    if (isMap(documentSettings)) {
        const QVariantMap ds = documentSettings.toMap();
        if (isNumber(ds.value(QStringLiteral("loop"))))
            setLoop(ds.value(QStringLiteral("loop")).toBool());
        const std::optional<double> z = finiteNumber(ds.value(QStringLiteral("zoomLevel")));
        const std::optional<double> s = finiteNumber(ds.value(QStringLiteral("scrollValue")));
        if (z && s) {
            const double level = std::clamp(*z, 0.0, 1.0);
            if (mZoomSlider)
                mZoomSlider->setValue(int(std::lround(std::pow(10.0, level) * 1000.0)));
            if (mEditorView)
                mEditorView->setZoomLevel(float(level));
            if (mOverView) {
                mOverView->setFloatValue(float(*s), float(1.0 - level));
                overviewChanged();
            }
            if (mEditorView)
                mEditorView->updateWaveformColors();
        }
        if (ds.contains(QStringLiteral("windowFrame")))
            applyStoredWindowFrame(ds.value(QStringLiteral("windowFrame")));
        const QVariant tab = ds.value(QStringLiteral("selectedTab"));
        const int t = isNumber(tab) ? tab.toInt() : 0;
        selectStoredTab(t);
        if (isNumber(ds.value(QStringLiteral("scrubs"))))
            setScrubs(ds.value(QStringLiteral("scrubs")).toBool());
        else
            setScrubs(true);
    } else {
        selectStoredTab(TabWaveformOnly);
        if (mZoomSlider)
            mZoomSlider->setValue(0);
        if (mOverView) {
            mOverView->setFloatValue(0.0f, 1.0f);
            overviewChanged();
        }
        if (mEditorView)
            mEditorView->updateWaveformColors();
        setScrubs(true);
    }

    if (isMap(editorSettings)) {
        if (!mEditor->isLoading())
            setSettings(editorSettings.toMap());
        else
            mPendingSettings = editorSettings.toMap();
        if (mEditorView)
            mEditorView->updateDelegateMarkers();
    } else {
        // No stored settings: the format comes from the track's audio, the cached encode first.
        OVLLibrary *lib = library();
        OVLFileRef::Ptr source = lib ? lib->cachedFileForFile(fileRef()) : nullptr;
        if (!source)
            source = fileRef();
        if (source) {
            if (std::shared_ptr<OVLMovie> movie = OVLMovie::initWithPath(source->path())) {
                QVariantMap description = OVLAudioConverter::dictionaryWithASBD(movie->fileAudioDescription());
                if (const uint32_t bitRate = movie->fileBitrate())
                    description.insert(QStringLiteral("bitRate"), bitRate);
                const uint32_t type =
                    OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(source->path()).suffix());
                if (type != 0) {
                    const QVariantMap encode{{QStringLiteral("fileType"), type},
                                             {QStringLiteral("encoderSettings"), description}};
                    if (!mEditor->isLoading())
                        mEditor->setEncodeSettings(encode);
                    else
                        mPendingSettings = QVariantMap{{QStringLiteral("EncodeSettings"), encode}};
                }
            }
        }
    }
    if (mEditorView)
        mEditorView->setNormalizationNeedsUpdate(true);
    if (mAudioSettingsView)
        mAudioSettingsView->setSettings(mEditor->encodeSettings());
}

void QVAudioFileEditor::setSettings(const QVariantMap &settings)
{
    if (!mEditor)
        return;
    if (!mEditor->isLoading()) {
        QList<QByteArray> samples;
        const QVariant stored = settings.value(kTrackSamplesKey);
        if (mEditorView && stored.typeId() == QMetaType::QVariantList) {
            const QVariantList list = stored.toList();
            for (int i = 0; i < list.size() && i < int(mEditorView->trackCount()); ++i) {
                if (list[i].typeId() != QMetaType::QByteArray)
                    continue;
                mEditorView->setSamplesCache(list[i].toByteArray(), i, true);
                const QByteArray s = mEditorView->samplesForTrack(i);
                if (!s.isEmpty())
                    samples << s;
            }
        }
        if (!samples.isEmpty() && mOverView)
            mOverView->setSamples(samples);
        mEditor->setReverting(mReverting);
        mEditor->setSettings(settings);
        mEditor->setReverting(false);
        mEditor->repairEdits();
        updateReencodeWarning();
    }
    mEditor->setPlaybackVolume(1.0f);
    if (mAudioSettingsView)
        mAudioSettingsView->setSettings(mEditor->encodeSettings());
    const QVariantMap now = mEditor->settings();
    mOriginalGraphSettings = now.value(kGraphSettingsKey).toList();
    mOriginalTags = now.value(kTagsKey).toMap();
    if (mLoopButton)
        mLoopButton->setChecked(mEditor->loop());
    if (mScrubButton)
        mScrubButton->setChecked(mEditor->scrubs());
    updateChangeCount(ChangeCleared);
    emit changed(QStringLiteral("tags"));
}

QVariantMap QVAudioFileEditor::settings()
{
    if (!mEditor)
        return {};
    QVariantMap s = mEditor->settings();
    QVariantList samples;
    for (int track = 0; track < 2 && mEditorView; ++track) {
        const QByteArray cache = mEditorView->samplesCacheForTrack(track, true);
        if (!cache.isEmpty())
            samples << cache;
    }
    s.insert(kTrackSamplesKey, samples);
    return s;
}

QVariantMap QVAudioFileEditor::windowKeys() const
{
    QVariantMap keys;
    if (mWindow) {
        keys.insert(QStringLiteral("windowFrame"), QVAudioFileEditorWindow::stringFromRect(mWindow->frameBL()));
        keys.insert(QStringLiteral("selectedTab"), uint32_t(selectedTab()));
    }
    return keys;
}

bool QVAudioFileEditor::saveSettings()
{
    if (!mEditor)
        return false;
    if (mWindow)
        if (QWidget *focus = mWindow->focusWidget())
            focus->clearFocus(); // commits the field being typed into
    OVLLibrary *lib = library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (!ok || !lib)
        return false;
    const QVariantMap settings = this->settings();
    const QVariant stored = meta.value(kEditorSettingsKey);
    if (!isDocumentEdited() && isMap(stored)) {
        // Only what was measured is refreshed; the user's stored choices stay as they are.
        QVariantMap refreshed = stored.toMap();
        refreshed.insert(kTrackSamplesKey, settings.value(kTrackSamplesKey));
        QVariantList trackSettings = mEditor->trackSettings();
        const QVariantList storedTrackSettings = refreshed.value(kTrackSettingsKey).toList();
        if (storedTrackSettings.size() == trackSettings.size()) {
            for (int i = 0; i < trackSettings.size(); ++i) {
                const QVariantMap old = storedTrackSettings[i].toMap();
                if (!old.contains(kNormalizedMaxKey))
                    continue;
                QVariantMap entry = trackSettings[i].toMap();
                entry.insert(kNormalizedMaxKey, old.value(kNormalizedMaxKey));
                trackSettings[i] = entry;
            }
        }
        refreshed.insert(kTrackSettingsKey, trackSettings);
        meta.insert(kEditorSettingsKey, refreshed);
    } else {
        meta.insert(kEditorSettingsKey, settings);
        if (!meta.contains(kCachedEditorSettingsKey))
            meta.insert(kCachedEditorSettingsKey, QVariantMap());
    }
    const QVariantMap encode = settings.value(QStringLiteral("EncodeSettings")).toMap();
    meta.insert(kDescriptionKey,
                QStringLiteral("%1, %2")
                    .arg(OVLAudioFileWriterCatalogue::formatNameForFileType(encode.value(QStringLiteral("fileType")).toUInt()),
                         OVLAudioConverter::descriptionWithEncoderSettings(
                             encode.value(QStringLiteral("encoderSettings")).toMap())));
    meta.insert(kDocumentSettingsKey, windowKeys());
    if (!lib->setMetaForFile(meta, fileRef()))
        return false;
    const QVariantList graph = settings.value(kGraphSettingsKey).toList();
    if (!mOriginalGraphSettings || *mOriginalGraphSettings != graph)
        mOriginalGraphSettings = graph;
    const QVariantMap tags = settings.value(kTagsKey).toMap();
    if (!mOriginalTags || *mOriginalTags != tags)
        mOriginalTags = tags;
    return true;
}

void QVAudioFileEditor::saveDocumentSettings()
{
    if (!mEditor)
        return;
    OVLLibrary *lib = library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (!ok || !lib)
        return;
    QVariantMap ds = windowKeys();
    ds.insert(QStringLiteral("scrubs"), mEditor->scrubs());
    ds.insert(QStringLiteral("loop"), mEditor->loop());
    ds.insert(QStringLiteral("zoomLevel"), mEditorView ? double(mEditorView->zoomLevel()) : 0.0);
    ds.insert(QStringLiteral("scrollValue"), mOverView ? double(mOverView->floatValue()) : 0.0);
    meta.insert(kDocumentSettingsKey, ds);
    lib->setMetaForFile(meta, fileRef());
}

bool QVAudioFileEditor::saveDocument()
{
    if (!mCanSave)
        return false;
    OVLLibrary *lib = library();
    // A file outside the library keeps nothing and is never edited: nothing to save.
    const bool inLibrary = lib && mEditor && lib->infoForFile(fileRef());
    if (inLibrary && !saveSettings()) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                    tr("The document \u201c%1\u201d could not be saved.").arg(displayName()),
                                    QMessageBox::Ok, mWindow.data());
        box->setInformativeText(tr("The library could not store its edits. They are still open in this window."));
        showAlertSheet(box);
        return false;
    }
    updateChangeCount(ChangeCleared);
    return true;
}

bool QVAudioFileEditor::isDocumentEdited() const
{
    OVLLibrary *lib = library();
    if (!lib || !mEditor || !lib->infoForFile(fileRef()))
        return false; // a file outside the library never counts as edited
    if (mChangeCount != 0)
        return true;
    if (mEditor->isLoading())
        return false;
    const QVariantMap now = mEditor->settings();
    if (mOriginalGraphSettings && now.value(kGraphSettingsKey).toList() != *mOriginalGraphSettings)
        return true;
    if (mOriginalTags && now.value(kTagsKey).toMap() != *mOriginalTags)
        return true;
    return false;
}

void QVAudioFileEditor::updateChangeCount(ChangeKind kind)
{
    const bool before = mChangeCount != 0;
    switch (kind) {
    case ChangeDone:
    case ChangeRedone:
        ++mChangeCount;
        break;
    case ChangeUndone:
        --mChangeCount;
        break;
    case ChangeCleared:
        mChangeCount = 0;
        break;
    }
    if (before != (mChangeCount != 0))
        emit editedChanged(mChangeCount != 0);
    if (mWindow)
        mWindow->setWindowModified(mChangeCount != 0);
    updateUndoItems();
}

void QVAudioFileEditor::observeUndoManager()
{
    auto &center = plat::NotificationCenter::defaultCenter();
    const void *manager = mUndoManager.get();
    auto on = [&](const QString &name, ChangeKind kind) {
        mUndoObservers.emplace_back(center, center.addObserver(name, manager, [this, kind](const plat::Notification &) {
                                        updateChangeCount(kind);
                                    }));
    };
    on(plat::kUndoManagerDidCloseUndoGroupNotification, ChangeDone);
    on(plat::kUndoManagerDidUndoChangeNotification, ChangeUndone);
    on(plat::kUndoManagerDidRedoChangeNotification, ChangeRedone);
}

void QVAudioFileEditor::dropUndoObservers()
{
    mUndoObservers.clear();
}

bool QVAudioFileEditor::revertToSaved()
{
    setReverting(true);
    stop();
    loadMeta();
    setReverting(false);
    return true;
}

bool QVAudioFileEditor::revertDocumentToSaved()
{
    QMessageBox box(QMessageBox::Warning, tr("Revert"),
                    tr("Do you want to revert to the most recently saved version of the document \u201c%1\u201d?")
                        .arg(displayName()),
                    QMessageBox::NoButton, mWindow.data());
    box.setInformativeText(tr("Your current changes will be lost."));
    QPushButton *revert = box.addButton(tr("Revert"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setObjectName(QStringLiteral("revertAlert"));
    box.exec();
    if (box.clickedButton() != static_cast<QAbstractButton *>(revert))
        return false;
    return revertToSaved();
}

void QVAudioFileEditor::revertToOriginal()
{
    OVLLibrary *lib = library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (ok && lib && isMap(meta.value(kOriginalSettingsKey))) {
        meta.insert(kEditorSettingsKey, meta.value(kOriginalSettingsKey));
        lib->setMetaForFile(meta, fileRef());
    }
    revertDocumentToSaved();
}

void QVAudioFileEditor::updateFileInfo()
{
    const OVLFileRef::Ptr ref = fileRef();
    if (!ref)
        return;
    QVariantMap info = ref->attributes();
    if (OVLLibrary *lib = library())
        if (OVLFileRef::Ptr metaFile = lib->metaFileForFile(ref))
            info.insert(kOVLFileModificationDate, metaFile->attributes().value(kOVLFileModificationDate));
    setFileInfo(info);
}

bool QVAudioFileEditor::tryClose()
{
    if (mClosed)
        return true;
    if (mWindow)
        if (QWidget *focus = mWindow->focusWidget())
            focus->clearFocus();
    if (isDocumentEdited()) {
        QMessageBox box(QMessageBox::Warning, displayName(),
                        tr("Do you want to save the changes made to the document \u201c%1\u201d?").arg(displayName()),
                        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, mWindow.data());
        box.setInformativeText(tr("Your changes will be lost if you don\u2019t save them."));
        box.setObjectName(QStringLiteral("closeAlert"));
        box.setDefaultButton(QMessageBox::Save);
        const int answer = box.exec();
        if (answer == QMessageBox::Cancel)
            return false;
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
    stop();
    // The export's end would come to a document that has gone: its files go with the run.
    if (mExportInProgress && mEditor)
        mEditor->cancelExport();
    saveDocumentSettings();
    if (mDelegate)
        mDelegate->editorDidClose(this);
    mClosed = true;
    if (mWindow)
        mWindow->closeForDocument();
    emit closed(this);
    deleteLater();
}

void QVAudioFileEditor::windowWillClose()
{
    if (mWindow)
        if (QWidget *focus = mWindow->focusWidget())
            focus->clearFocus();
    if (mEditorView)
        mEditorView->stopPlaybackUpdates();
    if (mDelegate)
        mDelegate->editorWillClose(this);
}

// ---- transport

void QVAudioFileEditor::play(bool optionDown)
{
    if (mLoading || !mEditor)
        return;
    if (!mEditor->isPlaying()) {
        OVLAudioRegion::Ptr region;
        const std::shared_ptr<OVLAudioRegion> selection = mEditorView ? mEditorView->selectedRegion() : nullptr;
        if (selection && selection->length() > 0)
            region = mEditorView->absoluteRegionWithRelativeRegion(*selection);
        else
            region = mEditor->absoluteTotalRegion();
        if (!region)
            return;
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
    if (mEditor)
        mEditor->setLoop(loop);
    if (mLoopButton)
        mLoopButton->setChecked(loop);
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
    if (mScrubButton)
        mScrubButton->setChecked(scrubs);
}

// ---- readout and meters

void QVAudioFileEditor::updateReadout()
{
    readoutUpdate();
}

void QVAudioFileEditor::updateBoundControls(const QString &key)
{
    if (!mWindow)
        return;
    if (key == QLatin1String("readableFileSize")) {
        if (auto *size = mWindow->findChild<QLabel *>(QStringLiteral("readableFileSizeField")))
            size->setText(readableFileSize());
    } else if (key == QLatin1String("audioSettingsDescription")) {
        if (mFileFormatTextField)
            mFileFormatTextField->setText(audioSettingsDescription());
    }
}

void QVAudioFileEditor::readoutUpdate()
{
    if (!mEditor || mEditor->isLoading() || !mReadoutView)
        return;
    const int64_t position = mEditor->relativePlaybackLocation();
    const float rate = mEditor->samplesPerSecond();
    mReadoutView->setCurrentTime(position > 0 && rate > 0 ? double(position) / double(rate) : 0.0);
    mReadoutView->setDuration(mEditor->duration());
    if (mDurationTextField)
        mDurationTextField->setText(mDurationFormatter->stringForObjectValue(double(mEditor->duration())));
}

void QVAudioFileEditor::startReadoutUpdate()
{
    stopReadoutUpdate();
    mReadoutUpdateTimer = new QTimer(this);
    mReadoutUpdateTimer->setInterval(500);
    connect(mReadoutUpdateTimer, &QTimer::timeout, this, &QVAudioFileEditor::readoutUpdate);
    mReadoutUpdateTimer->start();
}

void QVAudioFileEditor::stopReadoutUpdate()
{
    delete mReadoutUpdateTimer;
    mReadoutUpdateTimer = nullptr;
}

void QVAudioFileEditor::startLevelUpdates()
{
    stopLevelUpdates();
    mLevelsUpdateTimer = new QTimer(this);
    mLevelsUpdateTimer->setInterval(50);
    connect(mLevelsUpdateTimer, &QTimer::timeout, this, &QVAudioFileEditor::levelsUpdate);
    mLevelsUpdateTimer->start();
    levelsUpdate();
}

void QVAudioFileEditor::stopLevelUpdates()
{
    delete mLevelsUpdateTimer;
    mLevelsUpdateTimer = nullptr;
    if (mLeftMeter)
        mLeftMeter->setFloatValue(0);
    if (mRightMeter)
        mRightMeter->setFloatValue(0);
}

void QVAudioFileEditor::levelsUpdate()
{
    if (!mEditor)
        return;
    if (mLeftMeter)
        mLeftMeter->setFloatValue(mEditor->leftOutputLevel());
    if (mRightMeter)
        mRightMeter->setFloatValue(mEditor->rightOutputLevel());
}

void QVAudioFileEditor::readoutProgressChanged()
{
    if (!mEditor || !mReadoutView || !mReadoutView->isTracking())
        return;
    const float rate = mEditor->samplesPerSecond();
    mEditor->setRelativePlaybackLocation(int64_t(float(mReadoutView->currentTime()) * rate));
    if (mEditorView)
        mEditorView->update();
    if (!(mEditor->isPlaying() && !mEditor->isPaused()) && mEditor->scrubs())
        mEditor->scrubAtLocation(mEditor->playbackLocation());
}

void QVAudioFileEditor::readoutViewDidBeginTracking(QVLCDReadoutView *)
{
    if (mEditor && !(mEditor->isPlaying() && !mEditor->isPaused()) && mEditor->scrubs())
        mEditor->startScrub();
}

void QVAudioFileEditor::readoutViewDidEndTracking(QVLCDReadoutView *)
{
    if (mEditor && !(mEditor->isPlaying() && !mEditor->isPaused()) && mEditor->scrubs())
        mEditor->endScrub();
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
    return (!mEditor->sizeIsExact() && size != 0 ? QStringLiteral(" ~ %1") : QStringLiteral(" %1")).arg(formatted);
}

QString QVAudioFileEditor::audioSettingsDescription() const
{
    return mEditor ? mEditor->audioSettingsDescription() : QString();
}

bool QVAudioFileEditor::selected() const
{
    return mEditorView && mEditorView->isSelected();
}

// ---- observation

void QVAudioFileEditor::registerObservers()
{
    if (mObserversRegistered)
        return;
    mObserversRegistered = true;
    if (mEditor) {
        mObservedEditor = mEditor;
        mEngineObserverToken = mEditor->addKeyObserver([this](const QString &key) { observeValueForKeyPath(key); });
    }
    if (mEditorView)
        mSelectedConnection = connect(mEditorView, &OVLAudioEditorView::changed, this, [this](const QString &key) {
            if (key == QLatin1String("selected"))
                observeValueForKeyPath(key);
        });
}

void QVAudioFileEditor::unregisterObservers()
{
    if (mObservedEditor && mEngineObserverToken)
        mObservedEditor->removeKeyObserver(mEngineObserverToken);
    mObservedEditor.reset();
    mEngineObserverToken = 0;
    disconnect(mSelectedConnection);
    mObserversRegistered = false;
}

void QVAudioFileEditor::setPlayButtonPlaying(bool playing)
{
    if (!mPlayButton)
        return;
    if (auto *button = qobject_cast<ZKShapedButton *>(mPlayButton)) {
        button->setImageName(playing ? QStringLiteral("editor_button_pause") : QStringLiteral("editor_button_play"));
        button->setAlternateImage(ZKShapedButton::imageNamed(playing ? QStringLiteral("editor_button_pause_pressed")
                                                                     : QStringLiteral("editor_button_play_pressed")));
    }
    mPlayButton->setProperty("playing", playing);
}

void QVAudioFileEditor::observeValueForKeyPath(const QString &keyPath)
{
    if (keyPath == QLatin1String("playing")) {
        const bool playing = mEditor && mEditor->isPlaying();
        setPlayButtonPlaying(playing);
        if (playing) {
            startReadoutUpdate();
            startLevelUpdates();
        } else {
            stopReadoutUpdate();
            stopLevelUpdates();
        }
        if (mEditorView)
            mEditorView->updateDelegatePlaybackLocation();
        emit changed(keyPath);
    } else if (keyPath == QLatin1String("paused")) {
        if (mEditor && mEditor->isPlaying()) {
            const bool paused = mEditor->isPaused();
            setPlayButtonPlaying(!paused);
            if (paused) {
                stopReadoutUpdate();
                stopLevelUpdates();
            } else {
                startReadoutUpdate();
                startLevelUpdates();
            }
        }
        if (mEditorView)
            mEditorView->updateDelegatePlaybackLocation();
    } else if (keyPath == QLatin1String("encodeSettings")) {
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
    if (!mEditor || !mOverView)
        return;
    QList<QByteArray> samples;
    for (int track = 0; track < mEditor->trackCount(); ++track) {
        const QByteArray s = view->samplesForTrack(track);
        if (!s.isEmpty())
            samples << s;
    }
    if (!samples.isEmpty())
        mOverView->setSamples(samples);
}

void QVAudioFileEditor::editorViewDidUpdateNormalization(OVLAudioEditorView *)
{
    if (!mEditor || !mOverView)
        return;
    QList<float> normalizations;
    for (int track = 0; track < mEditor->trackCount(); ++track)
        normalizations << mEditor->normalizeScaleFactorForTrack(uint32_t(track));
    mOverView->setNormalizations(normalizations);
}

void QVAudioFileEditor::editorViewDidFinishSampleUpdate(OVLAudioEditorView *view)
{
    saveSettings();
    mLoading = false;
    editorViewDidEditSamples(view);
    hideLoadingIndicator();
}

void QVAudioFileEditor::editorViewDidEditSamples(OVLAudioEditorView *view)
{
    if (!mEditor || !mOverView || !view)
        return;
    constexpr uint32_t kCount = 4096;
    QByteArray one(int(kCount * sizeof(float)), '\0');
    QByteArray two;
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
    mOverView->setSamples(samples);
}

void QVAudioFileEditor::editorViewDidUpdateRegions(OVLAudioEditorView *,
                                                   const std::vector<std::shared_ptr<OVLAudioRegion>> &regions)
{
    if (!mEditor || mEditor->isLoading() || !mOverView)
        return;
    mOverView->setDuration(mEditor->totalLengthVisible(true));
    mOverView->setRegions(regions);
    updateReadout();
    emit changed(QStringLiteral("readableFileSize"));
}

void QVAudioFileEditor::editorViewDidUpdateMarkers(OVLAudioEditorView *,
                                                   const std::vector<std::shared_ptr<OVLAudioMarker>> &markers)
{
    if (!mEditor || mEditor->isLoading() || !mOverView)
        return;
    mOverView->setDuration(mEditor->totalLengthVisible(true));
    mOverView->setMarkers(markers);
}

void QVAudioFileEditor::editorViewDidUpdatePlaybackLocation(OVLAudioEditorView *, int64_t location)
{
    if (!mEditor || mEditor->isLoading() || !mOverView)
        return;
    mOverView->setDuration(mEditor->totalLengthVisible(true));
    readoutUpdate();
    mOverView->setPlaybackLocation(location);
}
