#include "QVEditorDocumentState.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioSettingsView.h"
#include "OVLMovie.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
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

QVariantMap QVEditorDocumentState::currentMeta(bool *ok) const
{
    OVLLibrary *lib = d.library();
    std::optional<QVariantMap> meta = lib && d.mEditor ? lib->getMetaForFile(d.fileRef()) : std::nullopt;
    if (ok)
        *ok = meta.has_value();
    return meta.value_or(QVariantMap());
}

void QVEditorDocumentState::loadMeta()
{
    if (!d.mEditor)
        return;
    const QVariantMap meta = currentMeta();
    const QVariant editorSettings = meta.value(kEditorSettingsKey);
    const QVariant documentSettings = meta.value(kDocumentSettingsKey);

    if (isMap(documentSettings))
        applyDocumentSettings(documentSettings.toMap());
    else
        applyDefaultDocumentSettings();

    if (isMap(editorSettings)) {
        if (!d.mEditor->isLoading())
            setSettings(editorSettings.toMap());
        else
            d.mPendingSettings = editorSettings.toMap();
        if (d.mEditorView)
            d.mEditorView->updateDelegateMarkers();
    } else {
        adoptFormatOfAudio();
    }
    if (d.mEditorView)
        d.mEditorView->setNormalizationNeedsUpdate(true);
    if (d.mAudioSettingsView)
        d.mAudioSettingsView->setSettings(d.mEditor->encodeSettings());
}

void QVEditorDocumentState::applyDocumentSettings(const QVariantMap &ds)
{
    if (isNumber(ds.value(QStringLiteral("loop"))))
        d.setLoop(ds.value(QStringLiteral("loop")).toBool());
    const std::optional<double> z = finiteNumber(ds.value(QStringLiteral("zoomLevel")));
    const std::optional<double> s = finiteNumber(ds.value(QStringLiteral("scrollValue")));
    if (z && s) {
        const double level = std::clamp(*z, 0.0, 1.0);
        if (d.mZoomSlider)
            d.mZoomSlider->setValue(int(std::lround(std::pow(10.0, level) * 1000.0)));
        if (d.mEditorView)
            d.mEditorView->setZoomLevel(float(level));
        if (d.mOverView) {
            d.mOverView->setFloatValue(float(*s), float(1.0 - level));
            d.overviewChanged();
        }
        if (d.mEditorView)
            d.mEditorView->updateWaveformColors();
    }
    if (ds.contains(QStringLiteral("windowFrame")))
        d.applyStoredWindowFrame(ds.value(QStringLiteral("windowFrame")));
    const QVariant tab = ds.value(QStringLiteral("selectedTab"));
    const int t = isNumber(tab) ? tab.toInt() : 0;
    d.selectStoredTab(t);
    if (isNumber(ds.value(QStringLiteral("scrubs"))))
        d.setScrubs(ds.value(QStringLiteral("scrubs")).toBool());
    else
        d.setScrubs(true);
}

void QVEditorDocumentState::applyDefaultDocumentSettings()
{
    d.selectStoredTab(QVAudioFileEditor::TabWaveformOnly);
    if (d.mZoomSlider)
        d.mZoomSlider->setValue(0);
    if (d.mOverView) {
        d.mOverView->setFloatValue(0.0f, 1.0f);
        d.overviewChanged();
    }
    if (d.mEditorView)
        d.mEditorView->updateWaveformColors();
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
            if (const uint32_t bitRate = movie->fileBitrate())
                description.insert(QStringLiteral("bitRate"), bitRate);
            const uint32_t type =
                OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(source->path()).suffix());
            if (type != 0) {
                const QVariantMap encode{{QStringLiteral("fileType"), type},
                                         {QStringLiteral("encoderSettings"), description}};
                if (!d.mEditor->isLoading())
                    d.mEditor->setEncodeSettings(encode);
                else
                    d.mPendingSettings = QVariantMap{{QStringLiteral("EncodeSettings"), encode}};
            }
        }
    }
}

void QVEditorDocumentState::setSettings(const QVariantMap &settings)
{
    if (!d.mEditor)
        return;
    if (!d.mEditor->isLoading()) {
        QList<QByteArray> samples;
        const QVariant stored = settings.value(kTrackSamplesKey);
        if (d.mEditorView && stored.typeId() == QMetaType::QVariantList) {
            const QVariantList list = stored.toList();
            for (int i = 0; i < list.size() && i < int(d.mEditorView->trackCount()); ++i) {
                if (list[i].typeId() != QMetaType::QByteArray)
                    continue;
                d.mEditorView->setSamplesCache(list[i].toByteArray(), i, true);
                const QByteArray s = d.mEditorView->samplesForTrack(i);
                if (!s.isEmpty())
                    samples << s;
            }
        }
        if (!samples.isEmpty() && d.mOverView)
            d.mOverView->setSamples(samples);
        d.mEditor->setReverting(d.mReverting);
        d.mEditor->setSettings(settings);
        d.mEditor->setReverting(false);
        d.mEditor->repairEdits();
        d.updateReencodeWarning();
    }
    d.mEditor->setPlaybackVolume(1.0f);
    if (d.mAudioSettingsView)
        d.mAudioSettingsView->setSettings(d.mEditor->encodeSettings());
    const QVariantMap now = d.mEditor->settings();
    d.mOriginalGraphSettings = now.value(kGraphSettingsKey).toList();
    d.mOriginalTags = now.value(kTagsKey).toMap();
    if (d.mLoopButton)
        d.mLoopButton->setChecked(d.mEditor->loop());
    if (d.mScrubButton)
        d.mScrubButton->setChecked(d.mEditor->scrubs());
    d.updateChangeCount(QVAudioFileEditor::ChangeCleared);
    emit d.changed(QStringLiteral("tags"));
}

QVariantMap QVEditorDocumentState::settings()
{
    if (!d.mEditor)
        return {};
    QVariantMap s = d.mEditor->settings();
    QVariantList samples;
    for (int track = 0; track < 2 && d.mEditorView; ++track) {
        const QByteArray cache = d.mEditorView->samplesCacheForTrack(track, true);
        if (!cache.isEmpty())
            samples << cache;
    }
    s.insert(kTrackSamplesKey, samples);
    return s;
}

QVariantMap QVEditorDocumentState::windowKeys() const
{
    QVariantMap keys;
    if (d.mWindow) {
        keys.insert(QStringLiteral("windowFrame"), QVAudioFileEditorWindow::stringFromRect(d.mWindow->frameBL()));
        keys.insert(QStringLiteral("selectedTab"), uint32_t(d.selectedTab()));
    }
    return keys;
}

bool QVEditorDocumentState::saveSettings()
{
    if (!d.mEditor)
        return false;
    if (d.mWindow)
        if (QWidget *focus = d.mWindow->focusWidget())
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
        QVariantList trackSettings = d.mEditor->trackSettings();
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
    if (!lib->setMetaForFile(meta, d.fileRef()))
        return false;
    const QVariantList graph = settings.value(kGraphSettingsKey).toList();
    if (!d.mOriginalGraphSettings || *d.mOriginalGraphSettings != graph)
        d.mOriginalGraphSettings = graph;
    const QVariantMap tags = settings.value(kTagsKey).toMap();
    if (!d.mOriginalTags || *d.mOriginalTags != tags)
        d.mOriginalTags = tags;
    return true;
}

void QVEditorDocumentState::saveDocumentSettings()
{
    if (!d.mEditor)
        return;
    OVLLibrary *lib = d.library();
    bool ok = false;
    QVariantMap meta = currentMeta(&ok);
    if (!ok || !lib)
        return;
    QVariantMap ds = windowKeys();
    ds.insert(QStringLiteral("scrubs"), d.mEditor->scrubs());
    ds.insert(QStringLiteral("loop"), d.mEditor->loop());
    ds.insert(QStringLiteral("zoomLevel"), d.mEditorView ? double(d.mEditorView->zoomLevel()) : 0.0);
    ds.insert(QStringLiteral("scrollValue"), d.mOverView ? double(d.mOverView->floatValue()) : 0.0);
    meta.insert(kDocumentSettingsKey, ds);
    lib->setMetaForFile(meta, d.fileRef());
}

bool QVEditorDocumentState::saveDocument()
{
    if (!d.mCanSave)
        return false;
    OVLLibrary *lib = d.library();
    // A file outside the library keeps nothing and is never edited: nothing to save.
    const bool inLibrary = lib && d.mEditor && lib->infoForFile(d.fileRef());
    if (inLibrary && !saveSettings()) {
        auto *box = new QMessageBox(QMessageBox::Warning, QString(),
                                    QVAudioFileEditor::tr("The document \u201c%1\u201d could not be saved.").arg(d.displayName()),
                                    QMessageBox::Ok, d.mWindow.data());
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
    if (!lib || !d.mEditor || !lib->infoForFile(d.fileRef()))
        return false; // a file outside the library never counts as edited
    if (d.mChangeCount != 0)
        return true;
    if (d.mEditor->isLoading())
        return false;
    const QVariantMap now = d.mEditor->settings();
    if (d.mOriginalGraphSettings && now.value(kGraphSettingsKey).toList() != *d.mOriginalGraphSettings)
        return true;
    if (d.mOriginalTags && now.value(kTagsKey).toMap() != *d.mOriginalTags)
        return true;
    return false;
}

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
                    QMessageBox::NoButton, d.mWindow.data());
    box.setInformativeText(QVAudioFileEditor::tr("Your current changes will be lost."));
    QPushButton *revert = box.addButton(QVAudioFileEditor::tr("Revert"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setObjectName(QStringLiteral("revertAlert"));
    box.exec();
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
