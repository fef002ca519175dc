// The places of the EFFECTS, SAVING, FORMAT and PROCESSING tabs in the sheet: the save location,
// suffix, lead time, processors, file size estimate and the split, trim and silence options.
#include "QVSessionEditorController.h"

#include "OVLAudioConverter.h"
#include "OVLFormatters.h"
#include "QVSessionEditorMeters.h"
#include "QVSessionEffectsTab.h"
#include "QVSessionFormatTab.h"
#include "QVSessionProcessingTab.h"
#include "QVSessionRecorder.h"
#include "QVSessionSavingTab.h"
#include "QVSessionSilencePanel.h"
#include "QVSessionSourceTab.h"
#include "QVUtils.h"

#include "Defaults.h"
#include "FourCC.h"
#include "LocalizedString.h"

#include <QComboBox>
#include <QGroupBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

const QString kDuration = QStringLiteral("duration");
const QString kBytes = QStringLiteral("bytes");
const QString kUnit = QStringLiteral("unit");
const QString kSilenceLevel = QStringLiteral("silenceLevel");
const QString kSilenceDuration = QStringLiteral("silenceDuration");

QString localized(const char *key)
{
    return plat::localizedString(QString::fromLatin1(key));
}

} // namespace

// ---- EFFECTS --------------------------------------------------------------------------------

void QVSessionEditorController::buildEffectsTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mEffectsTab = new QVSessionEffectsTab(mGraphController, page);
    v->addWidget(mEffectsTab);
}

// ---- SAVING ---------------------------------------------------------------------------------

void QVSessionEditorController::buildSavingTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mSavingTab = new QVSessionSavingTab(this, page);
    v->addWidget(mSavingTab);
}

// ---- FORMAT ---------------------------------------------------------------------------------

void QVSessionEditorController::buildFormatTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mFormatTab = new QVSessionFormatTab(this, mFormatPresetsController, page);
    v->addWidget(mFormatTab);
}

void QVSessionEditorController::formatDisclosed()
{
    if (!mWindow)
        return;
    QToolButton *button = mFormatTab->detailsButton();
    QGroupBox *box = mFormatTab->detailsBox();
    const bool on = button->isChecked();
    button->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    if (on && box->isHidden()) {
        setWindowSize(mWindow->width(), 510);
        box->show();
    } else if (!on && !box->isHidden()) {
        box->hide();
        setWindowSize(mWindow->width(), 260);
    }
}

void QVSessionEditorController::showFormatDetails()
{
    if (mFormatTab && mFormatTab->detailsBox()->isHidden())
        mFormatTab->detailsButton()->click();
}

uint32_t QVSessionEditorController::estimatedFileSizeForSettings(const QVariantMap &settings)
{
    const QVariantMap encoder = settings.value(QStringLiteral("encoderSettings")).toMap();
    const AudioStreamBasicDescription d = OVLAudioConverter::asbdWithDictionary(encoder);
    double estimate = 0;
    if (d.mFormatID == plat::fourcc("alac")) {
        double q = 0.5;
        const QVariant bits = plat::Defaults::standard(kOVLRecorderDefaultsDomain).value(QStringLiteral("AppleLosslessPreservedBits"));
        if (bits.typeId() == QMetaType::QString)
            q = bits.toString().toInt() / 32.0;
        else if (bits.canConvert<uint32_t>() && bits.isValid() && bits.typeId() != QMetaType::Bool
                 && bits.typeId() != QMetaType::QVariantMap && bits.typeId() != QMetaType::QVariantList)
            q = bits.toUInt() / 32.0;
        estimate = double(float(d.mSampleRate / 44100.0)) * 16220160.0 * q * (d.mChannelsPerFrame * 0.5);
    } else if (encoder.contains(QStringLiteral("bitRate"))) {
        estimate = encoder.value(QStringLiteral("bitRate")).toDouble() * 60 * 0.125;
    } else if (d.mFramesPerPacket) {
        estimate = d.mSampleRate * 60 * d.mBytesPerPacket / d.mFramesPerPacket;
    }
    if (!(estimate > 0))
        return 0;
    return estimate >= 4294967295.0 ? 4294967295u : uint32_t(std::trunc(estimate));
}

bool QVSessionEditorController::sizeIsExactForSettings(const QVariantMap &settings)
{
    return OVLAudioConverter::asbdWithDictionary(settings.value(QStringLiteral("encoderSettings")).toMap())
               .mBytesPerPacket != 0;
}

uint32_t QVSessionEditorController::estimatedFileSize() const
{
    return settingsView() ? estimatedFileSizeForSettings(settingsView()->settings()) : 0;
}

bool QVSessionEditorController::sizeIsExact() const
{
    return settingsView() && sizeIsExactForSettings(settingsView()->settings());
}

QString QVSessionEditorController::readableFileSize() const
{
    const QString size = mByteCountFormatter->stringForObjectValue(QVariant::fromValue(estimatedFileSize()));
    return (sizeIsExact() ? QStringLiteral(" %1 / %2") : QStringLiteral(" ~ %1 / %2")).arg(size, localized("minute"));
}

// ---- PROCESSING -----------------------------------------------------------------------------

void QVSessionEditorController::buildProcessingTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mProcessingTab = new QVSessionProcessingTab(this, page);
    v->addWidget(mProcessingTab);
}

void QVSessionEditorController::updatePreprocessorApplicationPopUp()
{
    updateProcessorPopUp(true);
}

void QVSessionEditorController::updatePostprocessorApplicationPopUp()
{
    updateProcessorPopUp(false);
}

void QVSessionEditorController::updateProcessorPopUp(bool pre)
{
    if (!mProcessingTab || !mCurSession)
        return;
    mProcessingTab->updateProcessorPopUp(pre, *mCurSession);
    emit valueChanged(QStringLiteral("processors"));
}

void QVSessionEditorController::choosePreProcessorApp()
{
    const QVariant app = mProcessingTab->processorAppPopUp(true)->currentData(kQVPopUpRepresentedObjectRole);
    if (mCurSession && app.isValid() && !app.isNull())
        mCurSession->setPreProcessorApp(app.toString());
    updateGUI();
}

void QVSessionEditorController::choosePostProcessorApp()
{
    const QVariant app = mProcessingTab->processorAppPopUp(false)->currentData(kQVPopUpRepresentedObjectRole);
    if (mCurSession && app.isValid() && !app.isNull())
        mCurSession->setPostProcessorApp(app.toString());
    updateGUI();
}

void QVSessionEditorController::chooseOtherProcessorApp(const QString &context)
{
    runOpenPanel(QVUtils::systemPath(plat::fourcc("apps")), {},
                 [this, context](const QString &path, int code) { chooseOtherAppSheetDidEnd(path, code, context); });
}

void QVSessionEditorController::chooseOtherProcessor(const QString &context)
{
    runOpenPanel(QString(), {},
                 [this, context](const QString &path, int code) { chooseProcessorSheetDidEnd(path, code, context); });
}

void QVSessionEditorController::chooseProcessorSheetDidEnd(const QString &path, int returnCode, const QString &context)
{
    if (returnCode == 1 && mCurSession && !path.isEmpty()) {
        if (context == QLatin1String("preProcessor")) {
            mCurSession->setPreProcessor(path);
            mCurSession->setPreProcessorApp(QVUtils::defaultAppIDForFile(path));
        } else if (context == QLatin1String("postProcessor")) {
            mCurSession->setPostProcessor(path);
            mCurSession->setPostProcessorApp(QVUtils::defaultAppIDForFile(path));
        }
    }
    updateGUI();
}

void QVSessionEditorController::updateCreatorMenu()
{
    if (mProcessingTab && mCurSession)
        mProcessingTab->updateCreatorMenu(*mCurSession);
}

void QVSessionEditorController::chooseCreator()
{
    const QVariant app = mProcessingTab->creatorMenu()->currentData(kQVPopUpRepresentedObjectRole);
    if (mCurSession && app.isValid() && !app.isNull())
        mCurSession->setOpenWithApp(app.toString());
    updateGUI();
}

// ---- save location, suffix and lead time ----------------------------------------------------

void QVSessionEditorController::updateSaveLocationPopUp()
{
    if (mSavingTab)
        mSavingTab->updateSaveLocationPopUp();
}

void QVSessionEditorController::changeSaveLocation()
{
    if (!mCurSession)
        return;
    const auto ref = mSavingTab->saveLocationPopUp()->currentData().value<OVLFileRef::Ptr>();
    mCurSession->setSaveLocationFileRef(ref && !ref->path().isEmpty() ? ref : nullptr);
    updateSaveLocationPopUp();
}

void QVSessionEditorController::prepareSuffixBackings()
{
    mAvailableSuffixes = {QStringLiteral("INCREMENT"), QStringLiteral("DATE"), QStringLiteral("TIME"),
                          QStringLiteral("DATE AND TIME")};
    mAvailableSuffixTitles.clear();
    for (const QString &key : mAvailableSuffixes)
        mAvailableSuffixTitles.append(plat::localizedString(key));
}

int QVSessionEditorController::selectedSuffixIndex() const
{
    return mCurSession ? int(mAvailableSuffixes.indexOf(mCurSession->fileSuffixType())) : -1;
}

void QVSessionEditorController::setSelectedSuffixIndex(int index)
{
    if (mCurSession && index >= 0 && index < mAvailableSuffixes.size())
        mCurSession->setFileSuffixType(mAvailableSuffixes.at(index));
}

void QVSessionEditorController::preparePreProcessorTimeBackings()
{
    mAvailablePreProcessorTimes = {0u, 5u, 15u, 30u, 60u, 120u};
    mAvailablePreProcessorTimeTitles.clear();
    for (const QVariant &v : mAvailablePreProcessorTimes) {
        const uint32_t s = v.toUInt();
        QString title;
        if (s == 0)
            title = localized("Immediately");
        else if (s < 60)
            title = QStringLiteral("%1 %2").arg(s).arg(localized("seconds"));
        else if (s < 120)
            title = QStringLiteral("%1 %2").arg(s / 60).arg(localized("minute"));
        else
            title = QStringLiteral("%1 %2").arg(s / 60).arg(localized("minutes"));
        mAvailablePreProcessorTimeTitles.append(title);
    }
}

int QVSessionEditorController::selectedPreProcessorTimeIndex() const
{
    return mCurSession ? int(mAvailablePreProcessorTimes.indexOf(QVariant(mCurSession->preProcessTime()))) : -1;
}

void QVSessionEditorController::setSelectedPreProcessorTimeIndex(uint32_t index)
{
    if (mCurSession && index < uint32_t(mAvailablePreProcessorTimes.size()))
        mCurSession->setPreProcessTime(mAvailablePreProcessorTimes.at(int(index)).toUInt());
}

// ---- split, trim and silence ----------------------------------------------------------------

bool QVSessionEditorController::trimConfigureEnabled() const
{
    return mCurSession && mCurSession->trimMethod() != QVSession::TrimNone;
}

uint32_t QVSessionEditorController::trimMethod() const
{
    return mCurSession ? mCurSession->trimMethod() : QVSession::TrimNone;
}

void QVSessionEditorController::setTrimMethod(uint32_t method)
{
    if (!mCurSession)
        return;
    mCurSession->setTrimMethod(method);
    announce({QStringLiteral("trimMethod"), QStringLiteral("trimConfigureEnabled")});
    updateSplitAndTrimOnRecorder();
}

uint32_t QVSessionEditorController::splitMethod() const
{
    return mCurSession ? mCurSession->splitMethod() : QVSession::SplitNone;
}

void QVSessionEditorController::setSplitMethod(uint32_t method)
{
    if (!mCurSession)
        return;
    mCurSession->setSplitMethod(method);
    announce({QStringLiteral("splitMethod")});
    updateSplitAndTrimOnRecorder();
}

static uint32_t durationOf(const QVSession::Ptr &session)
{
    return session ? session->splitOptions().value(kDuration).toUInt() : 0;
}

uint32_t QVSessionEditorController::splitDurationHours() const
{
    return durationOf(mCurSession) / 3600;
}

uint32_t QVSessionEditorController::splitDurationMinutes() const
{
    return (durationOf(mCurSession) - splitDurationHours() * 3600) / 60;
}

uint32_t QVSessionEditorController::splitDurationSeconds() const
{
    return durationOf(mCurSession) - splitDurationHours() * 3600 - splitDurationMinutes() * 60;
}

void QVSessionEditorController::setSplitDurationHours(uint32_t hours)
{
    setSplitDurationHours(hours, splitDurationMinutes(), splitDurationSeconds());
}

void QVSessionEditorController::setSplitDurationMinutes(uint32_t minutes)
{
    setSplitDurationHours(splitDurationHours(), minutes, splitDurationSeconds());
}

void QVSessionEditorController::setSplitDurationSeconds(uint32_t seconds)
{
    setSplitDurationHours(splitDurationHours(), splitDurationMinutes(), seconds);
}

void QVSessionEditorController::setSplitDurationHours(uint32_t hours, uint32_t minutes, uint32_t seconds)
{
    if (!mCurSession)
        return;
    QVariantMap options = mCurSession->splitOptions();
    // Whole seconds in 32 bits, as the session file keeps them.
    const uint64_t total = uint64_t(hours) * 3600 + uint64_t(minutes) * 60 + seconds;
    options.insert(kDuration, uint32_t(std::min<uint64_t>(total, UINT32_MAX)));
    mCurSession->setSplitOptions(options);
    announce({QStringLiteral("splitDurationHours"), QStringLiteral("splitDurationMinutes"),
              QStringLiteral("splitDurationSeconds")});
    updateSplitAndTrimOnRecorder();
}

static bool unitIsKilobytes(const QVSession::Ptr &session)
{
    return session && session->splitOptions().value(kUnit).toString() == QLatin1String("k");
}

uint32_t QVSessionEditorController::splitSizeCount() const
{
    const uint32_t bytes = mCurSession ? mCurSession->splitOptions().value(kBytes).toUInt() : 0;
    return unitIsKilobytes(mCurSession) ? bytes / 1024 : bytes / 1048576;
}

bool QVSessionEditorController::splitSizeUnit() const
{
    return unitIsKilobytes(mCurSession);
}

void QVSessionEditorController::setSplitSizeCount(uint32_t count)
{
    if (!mCurSession)
        return;
    if (count == 0)
        count = 1;
    const uint64_t unit = unitIsKilobytes(mCurSession) ? 1024 : 1048576;
    // "bytes" is 32 bits: a count beyond it keeps the largest whole count that fits.
    const uint64_t bytes = std::min<uint64_t>(uint64_t(count) * unit, (UINT32_MAX / unit) * unit);
    QVariantMap options = mCurSession->splitOptions();
    options.insert(kBytes, uint32_t(bytes));
    mCurSession->setSplitOptions(options);
    updateSplitAndTrimOnRecorder();
}

void QVSessionEditorController::setSplitSizeUnit(bool kilobytes)
{
    if (!mCurSession)
        return;
    QVariantMap options = mCurSession->splitOptions();
    options.insert(kUnit, kilobytes ? QStringLiteral("k") : QStringLiteral("mb"));
    mCurSession->setSplitOptions(options);
    if (!kilobytes && splitSizeCount() == 0) {
        setSplitSizeCount(1);
        return;
    }
    updateSplitAndTrimOnRecorder();
}

QVSessionSilencePanel *QVSessionEditorController::silencePanel()
{
    if (!mSilencePanel) {
        mSilencePanel = new QVSessionSilencePanel(this);
        mSilencePanel->init();
        mMeters->setSilencePanel(mSilencePanel);
    }
    return mSilencePanel;
}

void QVSessionEditorController::displaySilenceSheet()
{
    QVSessionSilencePanel *panel = silencePanel();
    const QString tab = selectedTabIdentifier();
    QVariantMap options;
    if (tab == QLatin1String("SAVING")) {
        startMeters();
        options = mCurSession ? mCurSession->splitOptions() : QVariantMap();
    } else if (tab == QLatin1String("SOURCE")) {
        options = mCurSession ? mCurSession->trimOptions() : QVariantMap();
    }
    panel->setSilenceLimit(options.value(kSilenceLevel).toFloat());
    panel->setDurationLimit(options.value(kSilenceDuration).toDouble());
    panel->beginSheetForWindow(window(), [this](QVEditorSilencePanel *, int code) { silenceSheetDidEnd(code); });
    if (QDialog *sheet = panel->window()) {
        const QRect r = windowWillPositionSheet(sheet, QRect(QPoint(0, 0), sheet->size()));
        sheet->move(window()->mapToGlobal(r.topLeft()));
        sheet->resize(r.size());
    }
}

QRect QVSessionEditorController::windowWillPositionSheet(QWidget *sheet, const QRect &proposed) const
{
    if (!mSilencePanel || sheet != mSilencePanel->window() || !mWindow)
        return proposed;
    const QString tab = selectedTabIdentifier();
    const QWidget *divider = tab == QLatin1String("SAVING") ? mSavingTab->splitOptionsDivider()
                           : tab == QLatin1String("SOURCE") ? mSourceTab->trimOptionsDivider()
                                                            : nullptr;
    if (!divider)
        return proposed;
    const int y = divider->mapTo(mWindow.data(), QPoint(0, 0)).y() + 2;
    return QRect((mWindow->width() - sheet->width()) / 2, y, sheet->width() + 10, proposed.height());
}

void QVSessionEditorController::silenceSheetDidEnd(int returnCode)
{
    if (returnCode != 1)
        return;
    if (mSilencePanel && mCurSession) {
        const QString tab = selectedTabIdentifier();
        if (tab == QLatin1String("SAVING")) {
            QVariantMap options = mCurSession->splitOptions();
            options.insert(kSilenceLevel, mSilencePanel->silenceLimit());
            options.insert(kSilenceDuration, mSilencePanel->durationLimit());
            mCurSession->setSplitOptions(options);
            stopMeters();
        } else if (tab == QLatin1String("SOURCE")) {
            QVariantMap options = mCurSession->trimOptions();
            options.insert(kSilenceLevel, mSilencePanel->silenceLimit());
            options.insert(kSilenceDuration, mSilencePanel->durationLimit());
            mCurSession->setTrimOptions(options);
        }
    }
    updateSplitAndTrimOnRecorder();
}

void QVSessionEditorController::updateSplitAndTrimOnRecorder()
{
    if (mRecorder && mCurSession) {
        const QVariantMap split = mCurSession->splitOptions();
        if (mCurSession->splitMethod() == QVSession::SplitAtSilence) {
            mRecorder->setSplitMode(OVLSplitMode::BySilence);
            mRecorder->setSplitSilenceLevel(split.value(kSilenceLevel).toFloat());
            mRecorder->setSplitMinSilenceDuration(split.value(kSilenceDuration).toFloat());
        } else {
            const QVariantMap trim = mCurSession->trimOptions();
            mRecorder->setTrimMode(OVLTrimModeFromValue(mCurSession->trimMethod()));
            if (mRecorder->trimMode() != OVLTrimMode::None) {
                mRecorder->setTrimSilenceLevel(trim.value(kSilenceLevel).toFloat());
                mRecorder->setTrimMinSilenceDuration(trim.value(kSilenceDuration).toFloat());
            }
            mRecorder->setSplitMode(OVLSplitModeFromValue(mCurSession->splitMethod()));
            if (mRecorder->splitMode() == OVLSplitMode::BySize)
                mRecorder->setSplitSize(split.value(kBytes).toUInt());
            else if (mRecorder->splitMode() == OVLSplitMode::ByDuration)
                mRecorder->setSplitDuration(split.value(kDuration).toDouble());
        }
    }
    QTimer::singleShot(0, this, &QVSessionEditorController::delayedOptionsUpdate);
}

void QVSessionEditorController::delayedOptionsUpdate()
{
    announce({QStringLiteral("splitDurationHours"), QStringLiteral("splitDurationMinutes"),
              QStringLiteral("splitDurationSeconds"), QStringLiteral("splitSizeCount"),
              QStringLiteral("splitSizeUnit")});
}
