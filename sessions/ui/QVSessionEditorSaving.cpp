/*
 * Carries choices between the session sheet's tabs, the current session and the recorder. Getters
 * look the current session up on each call and fall back to a neutral value without one. A split
 * or trim setter changes the session first, then calls updateSplitAndTrimOnRecorder(), which hands
 * the settings to the recorder and queues an announcement so that the sheet's fields read the
 * stored values back. Pop-up lists are paired with title lists by index, and the file size shown
 * is worked out per minute from the encoder settings.
 */
#include "QVSessionEditorSaving.h"

#include "QVSessionEditorController.h"

#include "OVLAudioConverter.h"
#include "OVLFormatters.h"
#include "QVSessionEditorMeters.h"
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

#include <cmath>

namespace {

// Keys of the session's option maps. The first three are used with the split options alone; the
// two silence keys appear in both the split and the trim options.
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

QVSessionEditorSaving::QVSessionEditorSaving(QVSessionEditorController &editor, QVSessionEditorMeters &meters)
    : d(editor), mMeters(meters), mByteCountFormatter(std::make_unique<OVLByteCountFormatter>())
{
    prepareSuffixBackings();
    preparePreProcessorTimeBackings();
}

// Defaulted here, where OVLByteCountFormatter is a complete type, which the unique_ptr needs to
// delete it.
QVSessionEditorSaving::~QVSessionEditorSaving() = default;

// ---- FORMAT ---------------------------------------------------------------------------------

void QVSessionEditorSaving::formatDisclosed()
{
    if (!d.isWindowLoaded())
        return;
    QToolButton *button = d.formatTab()->detailsButton();
    QGroupBox *box = d.formatTab()->detailsBox();
    const bool on = button->isChecked();
    button->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    // isHidden() tells whether the box itself was hidden, so a box on a tab that is not in front
    // still counts as open. The window grows to 510 before the box shows and shrinks to 260 after
    // it hides, so the box is not shown in the short window. If button and box already agree, the
    // size stays as it is.
    if (on && box->isHidden()) {
        d.setWindowSize(d.window()->width(), 510);
        box->show();
    } else if (!on && !box->isHidden()) {
        box->hide();
        d.setWindowSize(d.window()->width(), 260);
    }
}

void QVSessionEditorSaving::showFormatDetails()
{
    // Clicks the button rather than showing the box, so that the checked state formatDisclosed()
    // goes by changes with it.
    if (QVSessionFormatTab *tab = d.formatTab(); tab && tab->detailsBox()->isHidden())
        tab->detailsButton()->click();
}

// Bytes for one minute of audio, or 0 when the settings give nothing to reckon with. Apple
// Lossless is scaled from a fixed figure, other formats use their bit rate if they have one, and
// the rest use the packet size: 44100 Hz with 4 bytes per packet of one frame gives 44100 * 60 * 4
// = 10584000.
uint32_t QVSessionEditorSaving::estimatedFileSizeForSettings(const QVariantMap &settings)
{
    const QVariantMap encoder = settings.value(QStringLiteral("encoderSettings")).toMap();
    const AudioStreamBasicDescription asbd = OVLAudioConverter::asbdWithDictionary(encoder);
    double estimate = 0;
    if (asbd.mFormatID == plat::fourcc("alac")) {
        // Share of 32 bits taken to survive compression, 0.5 unless the default is set. The
        // default may be text or a number: "24" and 24 both give 0.75. Booleans, maps and lists
        // are ruled out by hand and leave 0.5.
        double q = 0.5;
        const QVariant bits = plat::Defaults::standard(kOVLRecorderDefaultsDomain).value(QStringLiteral("AppleLosslessPreservedBits"));
        if (bits.typeId() == QMetaType::QString)
            q = bits.toString().toInt() / 32.0;
        else if (bits.canConvert<uint32_t>() && bits.isValid() && bits.typeId() != QMetaType::Bool
                 && bits.typeId() != QMetaType::QVariantMap && bits.typeId() != QMetaType::QVariantList)
            q = bits.toUInt() / 32.0;
        // At 44100 Hz in stereo both scale factors are 1, so q = 0.5 gives 8110080 bytes.
        estimate = double(float(asbd.mSampleRate / 44100.0)) * 16220160.0 * q * (asbd.mChannelsPerFrame * 0.5);
    } else if (encoder.contains(QStringLiteral("bitRate"))) {
        // Bits per second to bytes per minute: 128000 * 60 * 0.125 = 960000.
        estimate = encoder.value(QStringLiteral("bitRate")).toDouble() * 60 * 0.125;
    } else if (asbd.mFramesPerPacket) {
        estimate = asbd.mSampleRate * 60 * asbd.mBytesPerPacket / asbd.mFramesPerPacket;
    }
    // Written as a negation so that NaN, for which every comparison is false, also ends as 0.
    if (!(estimate > 0))
        return 0;
    // Converting a double beyond the range of uint32_t is undefined in C++, so large estimates are
    // capped before the cast.
    return estimate >= 4294967295.0 ? 4294967295u : uint32_t(std::trunc(estimate));
}

// A packet size of 0 in the description means that packets vary in size, so the size can only be
// estimated.
bool QVSessionEditorSaving::sizeIsExactForSettings(const QVariantMap &settings)
{
    return OVLAudioConverter::asbdWithDictionary(settings.value(QStringLiteral("encoderSettings")).toMap())
               .mBytesPerPacket != 0;
}

uint32_t QVSessionEditorSaving::estimatedFileSize() const
{
    return d.settingsView() ? estimatedFileSizeForSettings(d.settingsView()->settings()) : 0;
}

bool QVSessionEditorSaving::sizeIsExact() const
{
    return d.settingsView() && sizeIsExactForSettings(d.settingsView()->settings());
}

QString QVSessionEditorSaving::readableFileSize() const
{
    const QString size = mByteCountFormatter->stringForObjectValue(QVariant::fromValue(estimatedFileSize()));
    // The tilde marks an estimate. Both texts go into one arg() call, so a percent sign in the
    // size is not taken for a placeholder.
    return (sizeIsExact() ? QStringLiteral(" %1 / %2") : QStringLiteral(" ~ %1 / %2")).arg(size, localized("minute"));
}

// ---- PROCESSING -----------------------------------------------------------------------------

void QVSessionEditorSaving::updateProcessorPopUp(bool pre)
{
    const QVSession::Ptr session = d.currentSession();
    if (!d.processingTab() || !session)
        return;
    d.processingTab()->updateProcessorPopUp(pre, *session);
    d.announce({QStringLiteral("processors")});
}

// Expects the processing tab to exist. An entry that carries no app leaves the session unchanged,
// and updateGUI() runs in either case so that the sheet shows what the session holds.
void QVSessionEditorSaving::chooseProcessorApp(bool pre)
{
    const QVariant app = d.processingTab()->processorAppPopUp(pre)->currentData(kQVPopUpRepresentedObjectRole);
    if (const QVSession::Ptr session = d.currentSession(); session && app.isValid() && !app.isNull()) {
        if (pre)
            session->setPreProcessorApp(app.toString());
        else
            session->setPostProcessorApp(app.toString());
    }
    d.updateGUI();
}

void QVSessionEditorSaving::chooseOtherProcessorApp(const QString &context)
{
    // The context is captured by value because the panel's answer may come after this call has
    // returned. It travels unchanged to the handler, which uses it to tell the pre-processor from
    // the post-processor.
    d.runOpenPanel(QVUtils::systemPath(plat::fourcc("apps")), {},
                   [this, context](const QString &path, int code) { d.chooseOtherAppSheetDidEnd(path, code, context); });
}

void QVSessionEditorSaving::chooseOtherProcessor(const QString &context)
{
    d.runOpenPanel(QString(), {},
                   [this, context](const QString &path, int code) { chooseProcessorSheetDidEnd(path, code, context); });
}

void QVSessionEditorSaving::chooseProcessorSheetDidEnd(const QString &path, int returnCode, const QString &context)
{
    const QVSession::Ptr session = d.currentSession();
    // Code 1 stands for a confirmed panel. Choosing a processor also replaces its app with the
    // default one for that file, so an app picked earlier does not stay paired with a new script.
    // Any other context string changes nothing.
    if (returnCode == 1 && session && !path.isEmpty()) {
        if (context == QLatin1String("preProcessor")) {
            session->setPreProcessor(path);
            session->setPreProcessorApp(QVUtils::defaultAppIDForFile(path));
        } else if (context == QLatin1String("postProcessor")) {
            session->setPostProcessor(path);
            session->setPostProcessorApp(QVUtils::defaultAppIDForFile(path));
        }
    }
    d.updateGUI();
}

void QVSessionEditorSaving::updateCreatorMenu()
{
    if (const QVSession::Ptr session = d.currentSession(); d.processingTab() && session)
        d.processingTab()->updateCreatorMenu(*session);
}

void QVSessionEditorSaving::chooseCreator()
{
    const QVariant app = d.processingTab()->creatorMenu()->currentData(kQVPopUpRepresentedObjectRole);
    if (const QVSession::Ptr session = d.currentSession(); session && app.isValid() && !app.isNull())
        session->setOpenWithApp(app.toString());
    d.updateGUI();
}

// ---- save location, suffix and lead time ----------------------------------------------------

void QVSessionEditorSaving::updateSaveLocationPopUp()
{
    if (d.savingTab())
        d.savingTab()->updateSaveLocationPopUp();
}

void QVSessionEditorSaving::changeSaveLocation()
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    const auto ref = d.savingTab()->saveLocationPopUp()->currentData().value<OVLFileRef::Ptr>();
    // An entry without a file reference, or with one whose path is empty, clears the session's
    // location instead of storing an unusable one.
    session->setSaveLocationFileRef(ref && !ref->path().isEmpty() ? ref : nullptr);
    updateSaveLocationPopUp();
}

void QVSessionEditorSaving::updateAutomaticSaveBox()
{
    const QVSession::Ptr session = d.currentSession();
    const std::shared_ptr<QVSessionRecorder> recorder = d.sessionRecorder();
    // The box can be used only with a session that does not ask for a file name, and not while a
    // recording is under way.
    if (d.savingTab())
        d.savingTab()->automaticSaveBox()->setEnabled(session && !session->specifyFileName()
                                                      && !(recorder && recorder->isRecording()));
}

void QVSessionEditorSaving::prepareSuffixBackings()
{
    // These keys are what the session stores; only the titles are localized. Both lists must keep
    // the same order, since one index serves both.
    mAvailableSuffixes = {QStringLiteral("INCREMENT"), QStringLiteral("DATE"), QStringLiteral("TIME"),
                          QStringLiteral("DATE AND TIME")};
    mAvailableSuffixTitles.clear();
    for (const QString &key : mAvailableSuffixes)
        mAvailableSuffixTitles.append(plat::localizedString(key));
}

int QVSessionEditorSaving::selectedSuffixIndex() const
{
    const QVSession::Ptr session = d.currentSession();
    // indexOf() gives -1 for a type that is not in the list, the same answer as for no session.
    // setSelectedSuffixIndex() ignores -1, so handing it back does no harm.
    return session ? int(mAvailableSuffixes.indexOf(session->fileSuffixType())) : -1;
}

void QVSessionEditorSaving::setSelectedSuffixIndex(int index)
{
    if (const QVSession::Ptr session = d.currentSession(); session && index >= 0 && index < mAvailableSuffixes.size())
        session->setFileSuffixType(mAvailableSuffixes.at(index));
}

void QVSessionEditorSaving::preparePreProcessorTimeBackings()
{
    // Lead times in seconds. The titles built below follow the same order: 0 becomes
    // "Immediately", 30 stays in seconds, 60 reads as 1 minute and 120 as 2 minutes. The singular
    // branch covers everything from 60 to 119, so a new entry of 90 would also read as 1 minute.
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

int QVSessionEditorSaving::selectedPreProcessorTimeIndex() const
{
    const QVSession::Ptr session = d.currentSession();
    // A stored time that is not one of the offered ones, such as 45, gives -1.
    return session ? int(mAvailablePreProcessorTimes.indexOf(QVariant(session->preProcessTime()))) : -1;
}

void QVSessionEditorSaving::setSelectedPreProcessorTimeIndex(uint32_t index)
{
    // The index is unsigned, so a -1 passed in arrives as 4294967295 and fails the range check.
    if (const QVSession::Ptr session = d.currentSession(); session && index < uint32_t(mAvailablePreProcessorTimes.size()))
        session->setPreProcessTime(mAvailablePreProcessorTimes.at(int(index)).toUInt());
}

// ---- split, trim and silence ----------------------------------------------------------------

bool QVSessionEditorSaving::trimConfigureEnabled() const
{
    const QVSession::Ptr session = d.currentSession();
    return session && session->trimMethod() != QVSession::TrimNone;
}

uint32_t QVSessionEditorSaving::trimMethod() const
{
    const QVSession::Ptr session = d.currentSession();
    return session ? session->trimMethod() : QVSession::TrimNone;
}

void QVSessionEditorSaving::setTrimMethod(uint32_t method)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    session->setTrimMethod(method);
    // trimConfigureEnabled is derived from the trim method, so it has to be announced along with
    // it.
    d.announce({QStringLiteral("trimMethod"), QStringLiteral("trimConfigureEnabled")});
    updateSplitAndTrimOnRecorder();
}

uint32_t QVSessionEditorSaving::splitMethod() const
{
    const QVSession::Ptr session = d.currentSession();
    return session ? session->splitMethod() : QVSession::SplitNone;
}

void QVSessionEditorSaving::setSplitMethod(uint32_t method)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    session->setSplitMethod(method);
    d.announce({QStringLiteral("splitMethod")});
    updateSplitAndTrimOnRecorder();
}

static uint32_t durationOf(const QVSession::Ptr &session)
{
    return session ? session->splitOptions().value(kDuration).toUInt() : 0;
}

// The session keeps a single total in seconds, and the three getters split it up: 3725 gives 1
// hour, 2 minutes and 5 seconds. Without a session all three are 0.
uint32_t QVSessionEditorSaving::splitDurationHours() const
{
    return durationOf(d.currentSession()) / 3600;
}

uint32_t QVSessionEditorSaving::splitDurationMinutes() const
{
    return (durationOf(d.currentSession()) - splitDurationHours() * 3600) / 60;
}

uint32_t QVSessionEditorSaving::splitDurationSeconds() const
{
    return durationOf(d.currentSession()) - splitDurationHours() * 3600 - splitDurationMinutes() * 60;
}

// This and the next two setters replace one part, read the other two from the session and store a
// new total. Parts may exceed their usual range and carry over: 90 minutes set on a duration of
// 1:00:00 makes 3600 + 5400 = 9000 seconds, which reads back as 2 hours 30 minutes.
void QVSessionEditorSaving::setSplitDurationHours(uint32_t hours)
{
    setSplitDurationHours(hours, splitDurationMinutes(), splitDurationSeconds());
}

void QVSessionEditorSaving::setSplitDurationMinutes(uint32_t minutes)
{
    setSplitDurationHours(splitDurationHours(), minutes, splitDurationSeconds());
}

void QVSessionEditorSaving::setSplitDurationSeconds(uint32_t seconds)
{
    setSplitDurationHours(splitDurationHours(), splitDurationMinutes(), seconds);
}

void QVSessionEditorSaving::setSplitDurationHours(uint32_t hours, uint32_t minutes, uint32_t seconds)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    QVariantMap options = session->splitOptions();
    // Whole seconds in 32 bits, as the session file keeps them.
    const uint64_t total = uint64_t(hours) * 3600 + uint64_t(minutes) * 60 + seconds;
    // The sum is taken in 64 bits because it can pass 32: 2000000 hours are 7200000000 seconds,
    // which would wrap round but is stored as 4294967295.
    options.insert(kDuration, uint32_t(std::min<uint64_t>(total, UINT32_MAX)));
    session->setSplitOptions(options);
    d.announce({QStringLiteral("splitDurationHours"), QStringLiteral("splitDurationMinutes"),
              QStringLiteral("splitDurationSeconds")});
    updateSplitAndTrimOnRecorder();
}

// Only "k" selects kilobytes; a missing unit or any other text counts as megabytes.
static bool unitIsKilobytes(const QVSession::Ptr &session)
{
    return session && session->splitOptions().value(kUnit).toString() == QLatin1String("k");
}

uint32_t QVSessionEditorSaving::splitSizeCount() const
{
    const QVSession::Ptr session = d.currentSession();
    const uint32_t bytes = session ? session->splitOptions().value(kBytes).toUInt() : 0;
    // Whole units, rounded down: 1572864 bytes read as 1536 in kilobytes but as 1 in megabytes.
    return unitIsKilobytes(session) ? bytes / 1024 : bytes / 1048576;
}

bool QVSessionEditorSaving::splitSizeUnit() const
{
    return unitIsKilobytes(d.currentSession());
}

void QVSessionEditorSaving::setSplitSizeCount(uint32_t count)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    // A split size of 0 is raised to one unit, so this setter never stores 0 bytes.
    if (count == 0)
        count = 1;
    // In megabytes the largest count is 4095, or 4293918720 bytes, so a request for 5000 is stored
    // and read back as 4095. In kilobytes the limit is 4194303.
    const uint64_t unit = unitIsKilobytes(session) ? 1024 : 1048576;
    // "bytes" is 32 bits: a count beyond it keeps the largest whole count that fits.
    const uint64_t bytes = std::min<uint64_t>(uint64_t(count) * unit, (UINT32_MAX / unit) * unit);
    QVariantMap options = session->splitOptions();
    options.insert(kBytes, uint32_t(bytes));
    session->setSplitOptions(options);
    updateSplitAndTrimOnRecorder();
}

void QVSessionEditorSaving::setSplitSizeUnit(bool kilobytes)
{
    const QVSession::Ptr session = d.currentSession();
    if (!session)
        return;
    QVariantMap options = session->splitOptions();
    options.insert(kUnit, kilobytes ? QStringLiteral("k") : QStringLiteral("mb"));
    session->setSplitOptions(options);
    // Changing the unit leaves the bytes alone, so 2 megabytes turn into 2048 kilobytes. Going to
    // megabytes can round down to nothing: 500 kilobytes are 512000 bytes, which read as 0, so the
    // size is raised to 1 megabyte. That setter updates the recorder itself, hence the early
    // return.
    if (!kilobytes && splitSizeCount() == 0) {
        setSplitSizeCount(1);
        return;
    }
    updateSplitAndTrimOnRecorder();
}

// For a field left without a value: the current value is written back through its setter, which
// also queues the announcement that lets the field show it again. An unknown key does nothing.
void QVSessionEditorSaving::setNilValueForKey(const QString &key)
{
    if (key == QLatin1String("splitDurationHours"))
        setSplitDurationHours(splitDurationHours());
    else if (key == QLatin1String("splitDurationMinutes"))
        setSplitDurationMinutes(splitDurationMinutes());
    else if (key == QLatin1String("splitDurationSeconds"))
        setSplitDurationSeconds(splitDurationSeconds());
    else if (key == QLatin1String("splitSizeCount"))
        setSplitSizeCount(splitSizeCount());
}

// Makes the panel on first use and keeps it. The meters get the pointer too, so from then on each
// reading also reaches the panel.
QVSessionSilencePanel *QVSessionEditorSaving::silencePanel()
{
    if (!mSilencePanel) {
        mSilencePanel = new QVSessionSilencePanel(&d);
        mSilencePanel->init();
        mMeters.setSilencePanel(mSilencePanel);
    }
    return mSilencePanel;
}

void QVSessionEditorSaving::displaySilenceSheet()
{
    QVSessionSilencePanel *panel = silencePanel();
    const QString tab = d.selectedTabIdentifier();
    const QVSession::Ptr session = d.currentSession();
    QVariantMap options;
    // The tab in front decides what the sheet edits: split options on SAVING, trim options on
    // SOURCE. The meters run only for SAVING. Missing values, or another tab, open the sheet with
    // both limits at 0.
    if (tab == QLatin1String("SAVING")) {
        d.startMeters();
        options = session ? session->splitOptions() : QVariantMap();
    } else if (tab == QLatin1String("SOURCE")) {
        options = session ? session->trimOptions() : QVariantMap();
    }
    panel->setSilenceLimit(options.value(kSilenceLevel).toFloat());
    panel->setDurationLimit(options.value(kSilenceDuration).toDouble());
    panel->beginSheetForWindow(d.window(), [this](QVEditorSilencePanel *, int code) { silenceSheetDidEnd(code); });
    if (QDialog *sheet = panel->window()) {
        // The rectangle is in the window's coordinates, while move() on a top-level sheet needs
        // screen coordinates, hence mapToGlobal().
        const QRect r = windowWillPositionSheet(sheet, QRect(QPoint(0, 0), sheet->size()));
        sheet->move(d.window()->mapToGlobal(r.topLeft()));
        sheet->resize(r.size());
    }
}

// Puts the silence sheet just under the divider of the options it belongs to. Any other sheet, or
// a tab without such a divider, keeps the proposed rectangle.
QRect QVSessionEditorSaving::windowWillPositionSheet(QWidget *sheet, const QRect &proposed) const
{
    if (!mSilencePanel || sheet != mSilencePanel->window() || !d.isWindowLoaded())
        return proposed;
    const QString tab = d.selectedTabIdentifier();
    const QWidget *divider = tab == QLatin1String("SAVING") ? d.savingTab()->splitOptionsDivider()
                           : tab == QLatin1String("SOURCE") ? d.sourceTab()->trimOptionsDivider()
                                                            : nullptr;
    if (!divider)
        return proposed;
    QDialog *window = d.window();
    // mapTo() requires the window to be an ancestor of the divider.
    const int y = divider->mapTo(window, QPoint(0, 0)).y() + 2;
    return QRect((window->width() - sheet->width()) / 2, y, sheet->width() + 10, proposed.height());
}

void QVSessionEditorSaving::silenceSheetDidEnd(int returnCode)
{
    if (returnCode != 1)
        return;
    // The limits go into a copy of the option map that is then stored whole, so duration, bytes
    // and unit in the split options survive.
    if (const QVSession::Ptr session = d.currentSession(); mSilencePanel && session) {
        const QString tab = d.selectedTabIdentifier();
        if (tab == QLatin1String("SAVING")) {
            QVariantMap options = session->splitOptions();
            options.insert(kSilenceLevel, mSilencePanel->silenceLimit());
            options.insert(kSilenceDuration, mSilencePanel->durationLimit());
            session->setSplitOptions(options);
            d.stopMeters();
        } else if (tab == QLatin1String("SOURCE")) {
            QVariantMap options = session->trimOptions();
            options.insert(kSilenceLevel, mSilencePanel->silenceLimit());
            options.insert(kSilenceDuration, mSilencePanel->durationLimit());
            session->setTrimOptions(options);
        }
    }
    updateSplitAndTrimOnRecorder();
}

// Hands the session's split and trim settings to the recorder, if both exist. Splitting at silence
// takes its level and duration from the split options; in the other modes the trim settings are
// sent first, then the split mode.
void QVSessionEditorSaving::updateSplitAndTrimOnRecorder()
{
    const std::shared_ptr<QVSessionRecorder> recorder = d.sessionRecorder();
    const QVSession::Ptr session = d.currentSession();
    if (recorder && session) {
        const QVariantMap split = session->splitOptions();
        if (session->splitMethod() == QVSession::SplitAtSilence) {
            recorder->setSplitMode(OVLSplitMode::BySilence);
            recorder->setSplitSilenceLevel(split.value(kSilenceLevel).toFloat());
            recorder->setSplitMinSilenceDuration(split.value(kSilenceDuration).toFloat());
        } else {
            const QVariantMap trim = session->trimOptions();
            recorder->setTrimMode(OVLTrimModeFromValue(session->trimMethod()));
            if (recorder->trimMode() != OVLTrimMode::None) {
                recorder->setTrimSilenceLevel(trim.value(kSilenceLevel).toFloat());
                recorder->setTrimMinSilenceDuration(trim.value(kSilenceDuration).toFloat());
            }
            // The mode is read back from the recorder to pick the one limit that goes with it, the
            // size in bytes or the duration in seconds.
            recorder->setSplitMode(OVLSplitModeFromValue(session->splitMethod()));
            if (recorder->splitMode() == OVLSplitMode::BySize)
                recorder->setSplitSize(split.value(kBytes).toUInt());
            else if (recorder->splitMode() == OVLSplitMode::ByDuration)
                recorder->setSplitDuration(split.value(kDuration).toDouble());
        }
    }
    // The sheet is the timer's receiver: the call goes with the sheet, which owns this object.
    QTimer::singleShot(0, &d, [this] { delayedOptionsUpdate(); });
}

// Runs from the event loop, after the setter that queued it has returned. The size setters
// announce nothing themselves, so this is how a corrected count gets back to its field, such as 0
// raised to 1.
void QVSessionEditorSaving::delayedOptionsUpdate()
{
    d.announce({QStringLiteral("splitDurationHours"), QStringLiteral("splitDurationMinutes"),
                QStringLiteral("splitDurationSeconds"), QStringLiteral("splitSizeCount"),
                QStringLiteral("splitSizeUnit")});
}
