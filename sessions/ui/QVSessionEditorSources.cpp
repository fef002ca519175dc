// The SOURCE tab's place in the sheet: the sources it writes into the session, the applications
// and processes chosen in panels, the rows sized for what they show, the options controls'
// settings, and play-through.
#include "QVSessionEditorController.h"

#include "OVLAudioInput.h"
#include "QVCarbonProcessNotifier.h"
#include "QVPIDSelector.h"
#include "QVRadioControl.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorSourceMenu.h"
#include "QVSessionRecorder.h"
#include "QVSessionSourceKeys.h"
#include "QVSessionSourceTab.h"
#include "QVSlider.h"
#include "QVUtils.h"
#include "rs_deviceMgr.h"

#include "FourCC.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

using namespace QVSessionSourceKeys;


bool isDevice(const QVariantMap &source)
{
    return source.value(kInputType).toString() == kDevice;
}

} // namespace

// ---- building the tab -----------------------------------------------------------------------

void QVSessionEditorController::buildSourceTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mSourceTab = new QVSessionSourceTab(this, page);
    v->addWidget(mSourceTab);
    connect(mSourceTab, &QVSessionSourceTab::optionsChanged, this, [this](int index) { optionsControlChanged(index); });
}

// ---- pop-ups --------------------------------------------------------------------------------

QComboBox *QVSessionEditorController::sourcePopUp(int index) const
{
    return mSourceTab ? mSourceTab->sourcePopUp(index) : nullptr;
}

QWidget *QVSessionEditorController::optionsControl(int index) const
{
    return mSourceTab ? mSourceTab->optionsControl(index) : nullptr;
}

QVariantMap QVSessionEditorController::sourceAt(int index) const
{
    const QVariantList list = mCurSession ? mCurSession->sources() : QVariantList();
    return index >= 0 && index < list.size() ? list.at(index).toMap() : QVariantMap();
}

bool QVSessionEditorController::optionKeyDown() const
{
    return QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
}

QVariantList QVSessionEditorController::runningApplications() const
{
    // Processes with a desktop entry are what the desktop reports as applications. The
    // notifier's snapshot is current and costs nothing to read; it names a program without a
    // desktop entry by its path.
    QVariantList apps;
    QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier();
    for (const QVariant &v : notifier ? notifier->runningApplications() : QVUtils::allLaunchedApplications()) {
        const QVariantMap app = v.toMap();
        const QString id = app.value(kQVAppBundleIdentifier).toString();
        if (!id.isEmpty() && id != app.value(kQVAppPath).toString() && !QVUtils::appPathForBundleID(id).isEmpty())
            apps.append(app);
    }
    return apps;
}

void QVSessionEditorController::updateSourcePopUps()
{
    if (!mSourceTab || !mCurSession)
        return;
    const QVariantMap first = sourceAt(0), second = sourceAt(1);
    updateSourcePopUp(sourcePopUp(0), first, QString(), QString(), true, false);
    updateSourcePopUp(sourcePopUp(1), second, first.value(kBundleID).toString(),
                      first.value(kAudioDeviceUID).toString(), true, true);
    // PulseAudio devices have no configuration application of their own: the volume control
    // configures them, when it is installed.
    const bool volumeControl = !QStandardPaths::findExecutable(QStringLiteral("pavucontrol")).isEmpty();
    mSourceTab->configureButton(0)->setEnabled(volumeControl && isDevice(first));
    mSourceTab->configureButton(1)->setEnabled(volumeControl && isDevice(second));
}

void QVSessionEditorController::updateSourcePopUp(QComboBox *popUp, const QVariantMap &selection,
                                                  const QString &disabledApp, const QString &disabledDevice,
                                                  bool allowOtherApps, bool showNone)
{
    mSourceMenu->update(popUp, selection, disabledApp, disabledDevice, allowOtherApps, showNone);
}

void QVSessionEditorController::changeSource(QComboBox *popUp)
{
    changeSource(popUp, popUp == sourcePopUp(1) ? 1 : 0);
}

void QVSessionEditorController::changeSource(QComboBox *popUp, int index)
{
    if (!mCurSession || !popUp)
        return;
    const int row = popUp->currentIndex();
    const QString action = popUp->itemData(row, QVSessionEditorSourceMenu::kActionRole).toString();
    if (action == QLatin1String("pid")) {
        choosePIDSourceApp(index);
        return;
    }
    // "Other..." runs its own panel (the pop-up builder wired it).
    if (action == QLatin1String("other") || !validateMenuItem(popUp, row))
        return;
    const QVariantList old = mCurSession->sources();
    const QVariant represented = popUp->itemData(row, kQVPopUpRepresentedObjectRole);
    mCurSession->clearSources();
    if (index == 1 && !old.isEmpty())
        mCurSession->addSource(old.at(0).toMap());
    if (represented.typeId() == QMetaType::QString) {
        mCurSession->addKEXTSource(represented.toString());
    } else if (represented.typeId() == QMetaType::UInt || represented.typeId() == QMetaType::Int
               || represented.typeId() == QMetaType::LongLong || represented.typeId() == QMetaType::ULongLong) {
        mCurSession->addKEXTSourcePID(represented);
    } else if (represented.typeId() == QMetaType::QVariantMap) {
        const QVariantMap device = represented.toMap();
        if (device.contains(kAudioDeviceUID))
            QVSessionAppExtensions::addInputDevice(*mCurSession, device.value(kAudioDeviceUID).toString(),
                                                   device.value(kAudioDeviceSourceID).toUInt());
    }
    if (index == 0 && old.size() > 1)
        mCurSession->addSource(old.at(1).toMap());
    if (mCurSession->sources() != old)
        updateRecorder();
    if (selectedTabIdentifier() == QLatin1String("SOURCE"))
        updateSourceHeight();
    updateSourcePopUps();
}

// ---- other application, process ---------------------------------------------------------------

namespace {

// An open panel that stays open on a file its check refuses.
class CheckedOpenPanel : public QFileDialog {
public:
    CheckedOpenPanel(QWidget *parent, const QString &directory, std::function<bool(const QString &)> check)
        : QFileDialog(parent, QString(), directory), mCheck(std::move(check))
    {
        setOption(QFileDialog::DontUseNativeDialog);
    }
    void accept() override
    {
        const QString path = selectedFiles().value(0);
        if (mCheck && !mCheck(path))
            return;
        QFileDialog::accept();
    }

private:
    std::function<bool(const QString &)> mCheck;
};

} // namespace

void QVSessionEditorController::runOpenPanel(const QString &directory, std::function<bool(const QString &)> check,
                                             std::function<void(const QString &, int)> done)
{
    auto *panel = new CheckedOpenPanel(window(), directory, std::move(check));
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setLabelText(QFileDialog::Accept, tr("Choose"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &QFileDialog::accepted, this, [panel, done] { done(panel->selectedFiles().value(0), 1); });
    connect(panel, &QFileDialog::rejected, this, [done] { done(QString(), 0); });
    panel->open();
}

static QString identifierForPath(const QString &path)
{
    // An application is its desktop entry's identifier, or the program's own path; any other
    // file is known by its creator code.
    const QFileInfo info(path);
    if (info.suffix() == QLatin1String("desktop"))
        return info.completeBaseName();
    if (info.isFile() && info.isExecutable())
        return info.absoluteFilePath();
    return QVUtils::creatorTypeStringForPath(path);
}

bool QVSessionEditorController::panelIsValidFilename(const QString &path)
{
    const QString id = identifierForPath(path);
    if (QVSessionEditorSourceMenu::ownProducts().contains(id)) {
        QMessageBox alert(QMessageBox::Warning, tr("Select a Different Application"),
                          tr("Select a Different Application"), QMessageBox::Ok, window());
        alert.setObjectName(QStringLiteral("ownProductAlert"));
        alert.setInformativeText(tr("The selected application can not be recorded."));
        alert.exec();
        return false;
    }
    return !id.isEmpty();
}

void QVSessionEditorController::chooseOtherSourceApp(int index)
{
    const QString context = QStringLiteral("sourceApp %1").arg(index);
    runOpenPanel(QVUtils::systemPath(plat::fourcc("apps")),
                 [this](const QString &path) { return panelIsValidFilename(path); },
                 [this, context](const QString &path, int code) { chooseOtherAppSheetDidEnd(path, code, context); });
}

void QVSessionEditorController::chooseOtherAppSheetDidEnd(const QString &path, int returnCode, const QString &context)
{
    if (returnCode == 1 && mCurSession) {
        const QString id = identifierForPath(path);
        if (!id.isEmpty()) {
            if (context.startsWith(QLatin1String("sourceApp"))) {
                if (!QVSessionEditorSourceMenu::ownProducts().contains(id)) {
                    QVariantList list = mCurSession->sources();
                    const int index = context.endsWith(QLatin1Char('1')) ? 1 : 0;
                    const QVariantMap source{{kInputType, kKEXT}, {kBundleID, id}};
                    const QVariantList old = list;
                    if (index < list.size())
                        list[index] = source;
                    else
                        list.append(source);
                    if (list != old) {
                        mCurSession->setSources(list);
                        updateRecorder();
                    }
                }
            } else if (context == QLatin1String("preProcessorApp")) {
                mCurSession->setPreProcessorApp(id);
            } else if (context == QLatin1String("postProcessorApp")) {
                mCurSession->setPostProcessorApp(id);
            } else if (context == QLatin1String("creatorApp")) {
                mCurSession->setOpenWithApp(id);
            }
        }
    }
    updateGUI();
}

void QVSessionEditorController::runPIDSelectionModalForWindow(QWidget *window, const QString &context)
{
    if (mPIDSelector)
        mPIDSelector->deleteLater();
    mPIDSelector = new QVPIDSelector(window);
    QVPIDSelector *sheet = mPIDSelector;
    sheet->beginSheetForWindow(window, [this, sheet, context](int code) { pidSheetDidEnd(sheet, code, context); });
}

void QVSessionEditorController::pidSheetDidEnd(QVPIDSelector *sheet, int returnCode, const QString &context)
{
    if (returnCode == 1 && !context.isEmpty() && sheet && mCurSession) {
        QVariantList list = mCurSession->sources();
        const QVariantList old = list;
        const QVariantMap source{{kInputType, kKEXT}, {kPID, sheet->pid()}};
        const int index = context == QLatin1String("0") ? 0 : context == QLatin1String("1") ? 1 : -1;
        if (index >= 0 && index < list.size())
            list[index] = source;
        else
            list.append(source);
        if (list != old) {
            mCurSession->setSources(list);
            updateRecorder();
        }
    }
    updateGUI();
}

// ---- layout ---------------------------------------------------------------------------------

void QVSessionEditorController::updateSourceTab(bool animate)
{
    (void)animate; // resizes are immediate here
    if (!mWindow)
        return;
    int height = int(sourceBaseHeight());
    for (int i = 0; i < 2; ++i) {
        const bool device = isDevice(sourceAt(i));
        height += mSourceTab->setRowShowsOptions(i, device) + 5;
        setOptionsVisible(device, i);
    }
    height += mSourceTab->bottomContainerView()->height();
    if (!mWindow->isVisible())
        height += titleBarHeight();
    setWindowSize(int(tabViewWidth()), height);
    fitCurrentPage();
}

void QVSessionEditorController::updateSourceHeight()
{
    if (!mWindow)
        return;
    for (int i = 0; i < 2; ++i) {
        const bool device = isDevice(sourceAt(i));
        const int grown = mSourceTab->growRowForOptions(i, device);
        setOptionsVisible(device, i);
        if (grown != 0)
            setWindowSize(mWindow->width(), mWindow->height() + grown);
    }
    fitCurrentPage();
}

void QVSessionEditorController::setOptionsVisible(bool visible, int index)
{
    if (mSourceTab)
        mSourceTab->setOptionsVisible(visible, index, sourceAt(index));
}

void QVSessionEditorController::optionsControlChanged(int index)
{
    if (!mCurSession)
        return;
    QVariantList list = mCurSession->sources();
    if (index >= list.size())
        return;
    QVariantMap settings;
    if (auto *gain = qobject_cast<QVGainControl *>(optionsControl(index)))
        settings = gain->settings();
    else if (auto *tuner = qobject_cast<QVRadioControl *>(optionsControl(index)))
        settings = tuner->settings();
    QVariantMap source = list.at(index).toMap();
    source.remove(kOptions);
    if (!settings.isEmpty())
        source.insert(kOptions, settings);
    list[index] = source;
    mCurSession->setSources(list);
    if (settings.contains(QStringLiteral("Gain"))) {
        if (mRecorder && mRecorder->audioInput())
            mRecorder->audioInput()->setGain(settings.value(QStringLiteral("Gain")).toFloat(), index);
    } else if (settings.contains(QStringLiteral("Frequency")) && settings.contains(QStringLiteral("Band"))) {
        if (rs_device *receiver = rs_deviceMgr::defaultDevice())
            receiver->setFrequencyWithBand(settings.value(QStringLiteral("Frequency")).toFloat(),
                                           settings.value(QStringLiteral("Band")).toInt() == 2 ? kRadioBandAM : kRadioBandFM);
    }
}

void QVSessionEditorController::showDeviceConfigurationApplication(int index)
{
    const QVariantMap source = sourceAt(index);
    if (!isDevice(source))
        return;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (!program.isEmpty())
        QProcess::startDetached(program, {QStringLiteral("--tab=4")});
}

// ---- play-through ---------------------------------------------------------------------------

bool QVSessionEditorController::isPlaythrough() const
{
    return mRecorder && mRecorder->previewMode() != OVLPreviewMode::None;
}

void QVSessionEditorController::setPlaythrough(bool on)
{
    if (mRecorder)
        mRecorder->setPreviewMode(on ? OVLPreviewMode::LivePreview : OVLPreviewMode::None);
    if (mPlayThroughCheckbox)
        mPlayThroughCheckbox->setChecked(isPlaythrough());
    if (selectedTabIdentifier() == QLatin1String("SOURCE"))
        startMeters();
}

void QVSessionEditorController::playThroughCheckboxChanged()
{
    setPlaythrough(mPlayThroughCheckbox->isChecked());
}

uint32_t QVSessionEditorController::sourceMode() const
{
    if (!mCurSession)
        return 0;
    const bool apps = mCurSession->recFromMacAudio(), devices = mCurSession->recFromMicAudio();
    return apps && devices ? 2 : devices ? 1 : 0;
}

QVariantList QVSessionEditorController::sources() const
{
    QVariantList out;
    if (!mSourceTab)
        return out;
    auto *model = static_cast<QStandardItemModel *>(sourcePopUp(0)->model());
    for (int r = 0; r < model->rowCount(); ++r) {
        const QStandardItem *item = model->item(r);
        const QVariant v = item->data(kQVPopUpRepresentedObjectRole);
        if ((item->flags() & Qt::ItemIsEnabled) && v.isValid() && !v.isNull())
            out.append(v);
    }
    return out;
}
