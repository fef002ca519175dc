/*
 * Carries an editor document's settings between the library's metadata for its file and the live
 * engine and widgets, and decides whether the document counts as edited. loadMeta reads the stored
 * maps and hands them to applyDocumentSettings for the view state and setSettings for the engine;
 * saveSettings and saveDocumentSettings write them back by changing a freshly read copy of the
 * metadata. While the engine is still loading, loadMeta parks the engine settings in
 * mPendingSettings instead. setSettings and saveSettings record graph settings and tags as
 * baselines, which isDocumentEdited compares with the engine after looking at the change count.
 */
#include "QVEditorDocumentState.h"
#include "QVEditorDocumentDrawer.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioSettingsView.h"
#include "OVLMovie.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVSmallViews.h"
#include "ZKShapedButton.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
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

// Bool is accepted beside the numeric types, so a flag stored as true or as 1 passes. A string
// holding a digit is refused, even though QVariant could convert it.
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
    // NaN would pass through std::clamp unchanged and then reach std::lround, so it is stopped
    // here together with the infinities.
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

} // namespace

// Without a library, an engine or stored metadata the result is an empty map and ok is false. The
// savers write the map back whole, so they must test ok to avoid building on an empty map that
// only stands for a failed read.
QVariantMap QVEditorDocumentState::currentMeta(bool *ok) const
{
    OVLLibrary *lib = d.library();
    std::optional<QVariantMap> meta = lib && engine() ? lib->getMetaForFile(d.fileRef()) : std::nullopt;
    if (ok)
        *ok = meta.has_value();
    return meta.value_or(QVariantMap());
}

// Missing metadata is treated like a file with nothing stored: the view falls back to its defaults
// and the encode format is taken from the audio. View state and engine settings are tested
// separately, so one can be restored without the other.
void QVEditorDocumentState::loadMeta()
{
    if (!engine())
        return;
    const QVariantMap meta = currentMeta();
    const QVariant editorSettings = meta.value(kEditorSettingsKey);
    const QVariant documentSettings = meta.value(kDocumentSettingsKey);

    if (isMap(documentSettings))
        applyDocumentSettings(documentSettings.toMap());
    else
        applyDefaultDocumentSettings();

    if (isMap(editorSettings)) {
        if (!engine()->isLoading())
            setSettings(editorSettings.toMap());
        else
            mPendingSettings = editorSettings.toMap();
        if (ui.editorView)
            ui.editorView->updateDelegateMarkers();
    } else {
        adoptFormatOfAudio();
    }
    if (ui.editorView)
        ui.editorView->setNormalizationNeedsUpdate(true);
    if (ui.audioSettingsView)
        ui.audioSettingsView->setSettings(engine()->encodeSettings());
}

// Each value is checked by type before use. A missing loop flag leaves looping alone, while a
// missing scrubs flag turns scrubbing on and a missing tab selects tab 0.
void QVEditorDocumentState::applyDocumentSettings(const QVariantMap &ds)
{
    if (isNumber(ds.value(QStringLiteral("loop"))))
        d.setLoop(ds.value(QStringLiteral("loop")).toBool());
    const std::optional<double> z = finiteNumber(ds.value(QStringLiteral("zoomLevel")));
    const std::optional<double> s = finiteNumber(ds.value(QStringLiteral("scrollValue")));
    // Zoom and scroll are restored only as a pair. A level of 0.5 puts the slider at 10^0.5 *
    // 1000, rounded to 3162, and gives the overview a knob proportion of 1 - 0.5.
    if (z && s) {
        const double level = std::clamp(*z, 0.0, 1.0);
        if (ui.zoomSlider)
            ui.zoomSlider->setValue(int(std::lround(std::pow(10.0, level) * 1000.0)));
        // Set from the exact level after the slider has moved, because the slider's whole steps
        // give back only about 0.49996 for a level of 0.5.
        if (ui.editorView)
            ui.editorView->setZoomLevel(float(level));
        if (ui.overView) {
            // The overview gets the position first, since overviewChanged reads it from there and
            // passes it on to the view's scroller.
            ui.overView->setFloatValue(float(*s), float(1.0 - level));
            d.overviewChanged();
        }
        if (ui.editorView)
            ui.editorView->updateWaveformColors();
    }
    if (ds.contains(QStringLiteral("windowFrame")))
        applyStoredWindowFrame(ds.value(QStringLiteral("windowFrame")));
    const QVariant tab = ds.value(QStringLiteral("selectedTab"));
    const int t = isNumber(tab) ? tab.toInt() : 0;
    drawer.selectStoredTab(t);
    if (isNumber(ds.value(QStringLiteral("scrubs"))))
        d.setScrubs(ds.value(QStringLiteral("scrubs")).toBool());
    else
        d.setScrubs(true);
}

// Slider value 0 ends up as level 0, because zoom() raises the negative infinity of its logarithm
// to 0. That agrees with the knob proportion of 1 given to the overview.
void QVEditorDocumentState::applyDefaultDocumentSettings()
{
    drawer.selectStoredTab(QVAudioFileEditor::TabWaveformOnly);
    if (ui.zoomSlider)
        ui.zoomSlider->setValue(0);
    if (ui.overView) {
        ui.overView->setFloatValue(0.0f, 1.0f);
        d.overviewChanged();
    }
    if (ui.editorView)
        ui.editorView->updateWaveformColors();
    d.setScrubs(true);
}

// No stored settings: the format comes from the track's audio, the cached encode first.
void QVEditorDocumentState::adoptFormatOfAudio()
{
    OVLLibrary *lib = d.library();
    OVLFileRef::Ptr source = lib ? lib->cachedFileForFile(d.fileRef()) : nullptr;
    if (!source)
        source = d.fileRef();
    if (source) {
        if (std::shared_ptr<OVLMovie> movie = OVLMovie::initWithPath(source->path())) {
            QVariantMap description = OVLAudioConverter::dictionaryWithASBD(movie->fileAudioDescription());
            // A bit rate of 0 is left out of the description instead of being stored as a value.
            if (const uint32_t bitRate = movie->fileBitrate())
                description.insert(QStringLiteral("bitRate"), bitRate);
            const uint32_t type =
                OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(source->path()).suffix());
            // A type of 0 is taken as no usable type for the extension, and the engine then keeps
            // the encode settings it has.
            if (type != 0) {
                const QVariantMap encode{{QStringLiteral("fileType"), type},
                                         {QStringLiteral("encoderSettings"), description}};
                // setEncodeSettings takes the bare encode map. The pending settings have the shape
                // of a full settings map, so there it is wrapped under EncodeSettings.
                if (!engine()->isLoading())
                    engine()->setEncodeSettings(encode);
                else
                    mPendingSettings = QVariantMap{{QStringLiteral("EncodeSettings"), encode}};
            }
        }
    }
}

// Samples, engine settings and repairs are applied only once the engine is done loading. The steps
// after that block run either way and bring the volume, the buttons and the baselines in line with
// what the engine holds.
void QVEditorDocumentState::setSettings(const QVariantMap &settings)
{
    if (!engine())
        return;
    if (!engine()->isLoading()) {
        QList<QByteArray> samples;
        const QVariant stored = settings.value(kTrackSamplesKey);
        if (ui.editorView && stored.typeId() == QMetaType::QVariantList) {
            const QVariantList list = stored.toList();
            // Entries are matched to tracks by list position, so one of another type is skipped
            // without shifting those after it. The loop stops at the shorter side: three entries
            // with one track apply only the first.
            for (int i = 0; i < list.size() && i < int(ui.editorView->trackCount()); ++i) {
                if (list[i].typeId() != QMetaType::QByteArray)
                    continue;
                ui.editorView->setSamplesCache(list[i].toByteArray(), i, true);
                // The overview is fed the samples the view returns after taking the cache, not the
                // cached bytes themselves.
                const QByteArray s = ui.editorView->samplesForTrack(i);
                if (!s.isEmpty())
                    samples << s;
            }
        }
        if (!samples.isEmpty() && ui.overView)
            ui.overView->setSamples(samples);
        // The engine carries the reverting flag just for the next call. revertToSaved raises the
        // document's flag before loadMeta, and this is where it takes effect.
        engine()->setReverting(d.isReverting());
        engine()->setSettings(settings);
        engine()->setReverting(false);
        // Works on the edits just set, so it has to come after setSettings.
        engine()->repairEdits();
        updateReencodeWarning();
    }
    engine()->setPlaybackVolume(1.0f);
    if (ui.audioSettingsView)
        ui.audioSettingsView->setSettings(engine()->encodeSettings());
    // The baselines are read back from the engine rather than taken from the argument.
    // isDocumentEdited compares against the engine's own output, so a value the engine adjusts
    // while taking it in does not show up as an edit.
    const QVariantMap now = engine()->settings();
    mOriginalGraphSettings = now.value(kGraphSettingsKey).toList();
    mOriginalTags = now.value(kTagsKey).toMap();
    if (ui.loopButton)
        ui.loopButton->setChecked(engine()->loop());
    if (ui.scrubButton)
        ui.scrubButton->setChecked(engine()->scrubs());
    // Reported after the settings are applied, so that changes reported on the way do not remain
    // in the count.
    d.updateChangeCount(QVAudioFileEditor::ChangeCleared);
    emit d.changed(QStringLiteral("tags"));
}

// Extends the engine's settings with the view's sample caches, asked for tracks 0 and 1. Without a
// view the TrackSamples list is still written, but empty.
QVariantMap QVEditorDocumentState::settings()
{
    if (!engine())
        return {};
    QVariantMap s = engine()->settings();
    QVariantList samples;
    for (int track = 0; track < 2 && ui.editorView; ++track) {
        const QByteArray cache = ui.editorView->samplesCacheForTrack(track, true);
        if (!cache.isEmpty())
            samples << cache;
    }
    s.insert(kTrackSamplesKey, samples);
    return s;
}

// The part of the document settings that both savers write. The frame has y counted up from the
// bottom of the primary screen, the form applyStoredWindowFrame expects.
QVariantMap QVEditorDocumentState::windowKeys() const
{
    QVariantMap keys;
    if (ui.window) {
        keys.insert(QStringLiteral("windowFrame"), QVAudioFileEditorWindow::stringFromRect(ui.window->frameBL()));
        keys.insert(QStringLiteral("selectedTab"), uint32_t(d.selectedTab()));
    }
    return keys;
}

// Returns false without storing when there is no engine, no library or no readable metadata, or
// when the library refuses the write. The baselines move only after a successful write, so a
// failed one leaves them at the earlier state. Clearing the change count is left to saveDocument.
bool QVEditorDocumentState::saveSettings()
{
    if (!engine())
        return false;
    // Must come before both the edited test and the collecting of settings, or a value still being
    // typed would be missed by them.
    if (ui.window)
        if (QWidget *focus = ui.window->focusWidget())
            focus->clearFocus(); // commits the field being typed into
    OVLLibrary *lib = d.library();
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
        QVariantList trackSettings = engine()->trackSettings();
        const QVariantList storedTrackSettings = refreshed.value(kTrackSettingsKey).toList();
        // With equal track counts, tracks are paired by index and the stored NormalizedMax wins: a
        // stored 0.8 stays 0.8 even if the engine now reports 0.95. With different counts an index
        // no longer identifies the same track, so the engine's list is stored as it is.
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
        // An entry that is already there is kept; metadata without one gets an empty map.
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
    if (!lib->setMetaForFile(meta, d.fileRef()))
        return false;
    const QVariantList graph = settings.value(kGraphSettingsKey).toList();
    if (!mOriginalGraphSettings || *mOriginalGraphSettings != graph)
        mOriginalGraphSettings = graph;
    const QVariantMap tags = settings.value(kTagsKey).toMap();
    if (!mOriginalTags || *mOriginalTags != tags)
        mOriginalTags = tags;
    return true;
}

// Stores view state alone: the editor settings stay as they were read, and neither the baselines
// nor the change count are touched. Without a view or an overview, the zoom or the scroll is
// stored as 0.
void QVEditorDocumentState::saveDocumentSettings()
{
    if (!engine())
        return;
    OVLLibrary *lib = d.library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (!ok || !lib)
        return;
    QVariantMap ds = windowKeys();
    ds.insert(QStringLiteral("scrubs"), engine()->scrubs());
    ds.insert(QStringLiteral("loop"), engine()->loop());
    ds.insert(QStringLiteral("zoomLevel"), ui.editorView ? double(ui.editorView->zoomLevel()) : 0.0);
    ds.insert(QStringLiteral("scrollValue"), ui.overView ? double(ui.overView->floatValue()) : 0.0);
    meta.insert(kDocumentSettingsKey, ds);
    lib->setMetaForFile(meta, d.fileRef());
}

// A failed save returns before ChangeCleared is reported, so the count survives and saving can be
// tried again.
bool QVEditorDocumentState::saveDocument()
{
    if (!d.canSave())
        return false;
    OVLLibrary *lib = d.library();
    // A file outside the library keeps nothing and is never edited: nothing to save.
    const bool inLibrary = lib && engine() && lib->infoForFile(d.fileRef());
    if (inLibrary && !saveSettings()) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                    QVAudioFileEditor::tr("The document \u201c%1\u201d could not be saved.").arg(d.displayName()),
                                    QMessageBox::Ok, ui.window.data());
        box->setInformativeText(QVAudioFileEditor::tr("The library could not store its edits. They are still open in this window."));
        d.showAlertSheet(box);
        return false;
    }
    d.updateChangeCount(QVAudioFileEditor::ChangeCleared);
    return true;
}

bool QVEditorDocumentState::isDocumentEdited() const
{
    OVLLibrary *lib = d.library();
    if (!lib || !engine() || !lib->infoForFile(d.fileRef()))
        return false; // a file outside the library never counts as edited
    // Negative counts are edits too. Undoing a change made before the last save takes the count
    // from 0 to -1, and redoing it brings it back to 0.
    if (mChangeCount != 0)
        return true;
    // While the engine loads, its settings may not be the stored ones yet, and comparing them with
    // the baselines could report an edit that was not made.
    if (engine()->isLoading())
        return false;
    const QVariantMap now = engine()->settings();
    if (mOriginalGraphSettings && now.value(kGraphSettingsKey).toList() != *mOriginalGraphSettings)
        return true;
    if (mOriginalTags && now.value(kTagsKey).toMap() != *mOriginalTags)
        return true;
    return false;
}

// The flag has to be up before loadMeta, because setSettings passes it to the engine, and down
// again afterwards so that later settings are applied as ordinary ones.
bool QVEditorDocumentState::revertToSaved()
{
    d.setReverting(true);
    d.stop();
    loadMeta();
    d.setReverting(false);
    return true;
}

bool QVEditorDocumentState::revertDocumentToSaved()
{
    QMessageBox box(QMessageBox::Warning, QVAudioFileEditor::tr("Revert"),
                    QVAudioFileEditor::tr("Do you want to revert to the most recently saved version of the document \u201c%1\u201d?")
                        .arg(d.displayName()),
                    QMessageBox::NoButton, ui.window.data());
    box.setInformativeText(QVAudioFileEditor::tr("Your current changes will be lost."));
    QPushButton *revert = box.addButton(QVAudioFileEditor::tr("Revert"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setObjectName(QStringLiteral("revertAlert"));
    box.exec();
    // Only a click on Revert goes on; Cancel and dismissing the dialog both leave the document as
    // it is.
    if (box.clickedButton() != static_cast<QAbstractButton *>(revert))
        return false;
    return revertToSaved();
}

void QVEditorDocumentState::revertToOriginal()
{
    OVLLibrary *lib = d.library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (ok && lib && isMap(meta.value(kOriginalSettingsKey))) {
        meta.insert(kEditorSettingsKey, meta.value(kOriginalSettingsKey));
        lib->setMetaForFile(meta, d.fileRef());
    }
    revertDocumentToSaved();
}

// Tracks the distance from the last cleared state, so a change followed by its undo gives 0 again.
void QVEditorDocumentState::countChange(QVAudioFileEditor::ChangeKind kind)
{
    switch (kind) {
    case QVAudioFileEditor::ChangeDone:
    case QVAudioFileEditor::ChangeRedone:
        ++mChangeCount;
        break;
    case QVAudioFileEditor::ChangeUndone:
        --mChangeCount;
        break;
    case QVAudioFileEditor::ChangeCleared:
        mChangeCount = 0;
        break;
    }
}

// Drops the state tied to the current engine. Without baselines, isDocumentEdited rests on the
// change count until setSettings or saveSettings records new ones.
void QVEditorDocumentState::forgetEngine()
{
    mPendingSettings.reset();
    mOriginalGraphSettings.reset();
    mOriginalTags.reset();
}

// A lossy original turns the warning on. setSettings calls this once the engine has taken its
// settings.
void QVEditorDocumentState::updateReencodeWarning()
{
    if (ui.fileFormatTextField && engine())
        ui.fileFormatTextField->setShowWarning(!engine()->originalIsLossless());
}

// A value that is not a string or does not parse as a frame leaves the window where it is.
void QVEditorDocumentState::applyStoredWindowFrame(const QVariant &value)
{
    if (!ui.window || value.typeId() != QMetaType::QString)
        return;
    std::optional<QRectF> frame = QVAudioFileEditorWindow::rectFromString(value.toString());
    if (!frame)
        return;
    // A frame on no screen is moved onto one by setFrameBL.
    const QSizeF min = ui.window->minimumFrameSize();
    QRectF r = *frame;
    r.setWidth(std::max<double>(r.width(), min.width()));
    // y counts upward here, so the rect's y is its bottom edge, and growing the height alone would
    // push the top up. With a minimum of 450, a frame at y 100 with height 400 becomes y 50 with
    // height 450, and its top stays at 500.
    if (r.height() < min.height()) {
        // The top edge stays where it was.
        r.moveTop(r.y() - (min.height() - r.height()));
        r.setHeight(min.height());
    }
    ui.window->setFrameBL(r);
    ui.window->update();
}
