// The SOURCE tab: two source rows with their pop-ups, gain controls and meters, the play-through
// box, and the trim options.
#include "QVIdentity.h"
#include "QVSessionEditorController.h"

#include "AudioUtil.h"
#include "OVLAudioInput.h"
#include "QVAudioHardwareForwarder.h"
#include "QVCarbonProcessNotifier.h"
#include "QVSessionRecorder.h"
#include "QVMeters.h"
#include "QVPIDSelector.h"
#include "QVRadioControl.h"
#include "rs_deviceMgr.h"
#include "QVSessionAppExtensions.h"
#include "QVSlider.h"
#include "QVSourcePopUp.h"
#include "QVUtils.h"

#include "FileHelpers.h"
#include "LocalizedString.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

const QString kInputType = QStringLiteral("InputType");
const QString kKEXT = QStringLiteral("KEXT");
const QString kDevice = QStringLiteral("Device");
const QString kBundleID = QStringLiteral("BundleID");
const QString kPID = QStringLiteral("PID");
const QString kAudioDeviceUID = QStringLiteral("AudioDeviceUID");
const QString kAudioDeviceSourceID = QStringLiteral("AudioDeviceSourceID");
const QString kOptions = QStringLiteral("Options");
const QString kAllAudio = QStringLiteral("AllAudio");
const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);
const QStringList kOwnProducts = {QStringLiteral("com.vevozeder.quavix_pro"),
                                  QStringLiteral("com.vevozeder.quavix_pro2"),
                                  QStringLiteral(QV_APP_ID)};

// Items that run an operation instead of naming a source ("Other...", "Process ID...").
constexpr int kActionRole = Qt::UserRole + 10;

constexpr int kDeviceRowHeight = 102;
constexpr int kOtherRowHeight = 45;
constexpr int kOptionsHeight = 53;
constexpr int kBottomHeight = 70;

QStandardItem *addItem(QComboBox *popUp, const QString &title, const QVariant &represented, int tag = 0)
{
    auto *model = static_cast<QStandardItemModel *>(popUp->model());
    auto *item = new QStandardItem(title);
    item->setData(represented, kQVPopUpRepresentedObjectRole);
    item->setData(tag, kQVPopUpTagRole);
    item->setData(0, kQVPopUpIndentationRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    model->appendRow(item);
    return item;
}

void disableItem(QStandardItem *item, bool mixed)
{
    item->setData(-1, kQVPopUpTagRole);
    item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    if (mixed)
        item->setData(Qt::PartiallyChecked, Qt::CheckStateRole);
}

bool isDevice(const QVariantMap &source)
{
    return source.value(kInputType).toString() == kDevice;
}

QString defaultInputUID()
{
    AudioDeviceID device = 0;
    QString uid;
    if (AudioUtilDefaultInputDevice(&device) == 0 && device)
        plat::deviceUID(device, uid);
    return uid;
}

} // namespace

// ---- building the tab -----------------------------------------------------------------------

void QVSessionEditorController::buildSourceTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 20, 0, 0);
    v->setSpacing(5);
    auto row = [&](int index, QComboBox *&popUp, QWidget *&container, QWidget *&options, QPushButton *&configure,
                   QVPrefsGraphMeter *&left, QVPrefsGraphMeter *&right) {
        const QString n = index == 0 ? QStringLiteral("One") : QStringLiteral("Two");
        container = new QWidget(page);
        container->setObjectName(QStringLiteral("mSource%1ContainerView").arg(n));
        container->setFixedHeight(kOtherRowHeight);
        auto *rv = new QVBoxLayout(container);
        rv->setContentsMargins(10, 0, 10, 0);
        rv->setSpacing(2);
        auto *line = new QHBoxLayout;
        line->addWidget(new QLabel(index == 0 ? tr("Source:") : tr("Second Source:"), container));
        popUp = new QVSourcePopUp(container);
        popUp->setObjectName(index == 0 ? QStringLiteral("mSourcePopUp_One") : QStringLiteral("mSourcePopUp_Two"));
        line->addWidget(popUp, 1);
        configure = new QPushButton(tr("Configure..."), container);
        configure->setObjectName(QStringLiteral("mSource%1ConfigureButton").arg(n));
        configure->setProperty("tag", index);
        line->addWidget(configure);
        rv->addLayout(line);
        auto *meters = new QVBoxLayout;
        meters->setSpacing(1);
        left = new QVPrefsGraphMeter(container);
        left->setObjectName(QStringLiteral("mSource%1LeftChannel").arg(n));
        right = new QVPrefsGraphMeter(container);
        right->setObjectName(QStringLiteral("mSource%1RightChannel").arg(n));
        for (QVPrefsGraphMeter *m : {left, right}) {
            m->setFixedHeight(6);
            meters->addWidget(m);
        }
        rv->addLayout(meters);
        options = new QWidget(container);
        options->setObjectName(QStringLiteral("mSource%1AccContainerView").arg(n));
        options->setFixedHeight(kOptionsHeight);
        new QVBoxLayout(options);
        options->layout()->setContentsMargins(0, 0, 0, 0);
        options->hide();
        rv->addWidget(options);
        rv->addStretch(1);
        v->addWidget(container);
        connect(popUp, &QComboBox::activated, this, [this, popUp] { changeSource(popUp); });
        connect(configure, &QPushButton::clicked, this, [this, index] { showDeviceConfigurationApplication(index); });
    };
    row(0, mSourcePopUp_One, mSourceOneContainerView, mSourceOneAccContainerView, mSourceOneConfigureButton,
        mSourceOneLeftChannel, mSourceOneRightChannel);
    row(1, mSourcePopUp_Two, mSourceTwoContainerView, mSourceTwoAccContainerView, mSourceTwoConfigureButton,
        mSourceTwoLeftChannel, mSourceTwoRightChannel);

    mSourceBottomContainerView = new QWidget(page);
    mSourceBottomContainerView->setObjectName(QStringLiteral("mSourceBottomContainerView"));
    mSourceBottomContainerView->setFixedHeight(kBottomHeight);
    auto *bottom = new QVBoxLayout(mSourceBottomContainerView);
    mTrimOptionsDivider = new QFrame(mSourceBottomContainerView);
    mTrimOptionsDivider->setObjectName(QStringLiteral("mTrimOptionsDivider"));
    static_cast<QFrame *>(mTrimOptionsDivider)->setFrameShape(QFrame::HLine);
    bottom->addWidget(mTrimOptionsDivider);
    auto *trim = new QHBoxLayout;
    auto *trimPopUp = new QComboBox(mSourceBottomContainerView);
    trimPopUp->setObjectName(QStringLiteral("trimMethod"));
    for (const OVLTrimModeTitle &t : kOVLTrimModeTitles)
        trimPopUp->addItem(QCoreApplication::translate("OVLTrimMode", t.title), uint32_t(t.mode));
    auto *trimConfigure = new QPushButton(tr("Silence..."), mSourceBottomContainerView);
    trimConfigure->setObjectName(QStringLiteral("trimConfigure"));
    trim->addWidget(trimPopUp, 1);
    trim->addWidget(trimConfigure);
    bottom->addLayout(trim);
    mMuteMacAudioSourcesButton = new QCheckBox(tr("Mute the recorded applications"), mSourceBottomContainerView);
    mMuteMacAudioSourcesButton->setObjectName(QStringLiteral("mMuteMacAudioSourcesButton"));
    bottom->addWidget(mMuteMacAudioSourcesButton);
    // The design's height, or what the rows need in the system font when that is more.
    mSourceBottomContainerView->setFixedHeight(std::max(kBottomHeight, mSourceBottomContainerView->sizeHint().height()));
    v->addWidget(mSourceBottomContainerView);
    v->addStretch(1);
    connect(trimPopUp, &QComboBox::activated, this,
            [this, trimPopUp](int index) { setTrimMethod(trimPopUp->itemData(index).toUInt()); });
    connect(trimConfigure, &QPushButton::clicked, this, &QVSessionEditorController::displaySilenceSheet);
    connect(mMuteMacAudioSourcesButton, &QCheckBox::toggled, this, [this](bool on) {
        if (mCurSession)
            mCurSession->setMuteMacAudioSources(on);
    });
    connect(this, &QVSessionEditorController::valueChanged, trimPopUp, [this, trimPopUp, trimConfigure](const QString &key) {
        if (key == QLatin1String("trimMethod") || key == QLatin1String("session")) {
            QSignalBlocker block(trimPopUp);
            trimPopUp->setCurrentIndex(trimPopUp->findData(trimMethod()));
            trimConfigure->setEnabled(trimConfigureEnabled());
        }
    });
}

// ---- pop-ups --------------------------------------------------------------------------------

QComboBox *QVSessionEditorController::sourcePopUp(int index) const
{
    return index == 0 ? mSourcePopUp_One : index == 1 ? mSourcePopUp_Two : nullptr;
}

QWidget *QVSessionEditorController::optionsControl(int index) const
{
    return index == 0 ? mSourceOneOptionsControl.data() : index == 1 ? mSourceTwoOptionsControl.data() : nullptr;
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
    if (!mSourcePopUp_One || !mCurSession)
        return;
    const QVariantMap first = sourceAt(0), second = sourceAt(1);
    updateSourcePopUp(mSourcePopUp_One, first, QString(), QString(), true, false);
    updateSourcePopUp(mSourcePopUp_Two, second, first.value(kBundleID).toString(),
                      first.value(kAudioDeviceUID).toString(), true, true);
    // PulseAudio devices have no configuration application of their own: the volume control
    // configures them, when it is installed.
    const bool volumeControl = !QStandardPaths::findExecutable(QStringLiteral("pavucontrol")).isEmpty();
    mSourceOneConfigureButton->setEnabled(volumeControl && isDevice(first));
    mSourceTwoConfigureButton->setEnabled(volumeControl && isDevice(second));
}

void QVSessionEditorController::updateSourcePopUp(QComboBox *popUp, const QVariantMap &selection,
                                                  const QString &disabledApp, const QString &disabledDevice,
                                                  bool allowOtherApps, bool showNone)
{
    QString selectedApp, selectedDeviceUID;
    QVariant selectedPID;
    uint32_t selectedSourceID = 0;
    QStringList included;
    const QString type = selection.value(kInputType).toString();
    if (type == kKEXT) {
        selectedApp = selection.value(kBundleID).toString();
        if (!selectedApp.isEmpty())
            included.append(selectedApp);
        selectedPID = selection.value(kPID);
    } else if (type == kDevice) {
        selectedDeviceUID = selection.value(kAudioDeviceUID).toString();
        selectedSourceID = selection.value(kAudioDeviceSourceID).toUInt();
    }
    QStringList disabledApps;
    if (!disabledApp.isEmpty())
        disabledApps.append(disabledApp);
    const bool option = optionKeyDown();
    const bool appRec = OVLAudioInput::appRecAvailable();
    if (appRec) {
        for (const QVariant &v : option ? QVUtils::allLaunchedApplications() : runningApplications()) {
            const QVariantMap app = v.toMap();
            const QString id = app.value(kQVAppBundleIdentifier).toString();
            const QString path = app.value(kQVAppPath).toString();
            QString entry = id;
            if (id.isEmpty() || QVUtils::appPathForBundleID(id).isEmpty())
                entry = path;
            if (!entry.isEmpty() && !included.contains(entry))
                included.append(entry);
        }
    }

    QSignalBlocker block(popUp);
    popUp->setEnabled(true);
    // The device part asks the sound server: the pop-up is rebuilt only when what it would show
    // has changed (another selection, another application list, a device notice since).
    const QVariantList contents{selection,    disabledApp,        disabledDevice, allowOtherApps,
                                showNone,     option,             appRec,         OVLAudioInput::kextAvailable(),
                                included,     QVariant::fromValue(QVAudioHardwareForwarder::generation())};
    static const char *const kContents = "qvSourcePopUpContents";
    if (popUp->count() > 0 && popUp->property(kContents).toList() == contents)
        return;
    popUp->setProperty(kContents, contents);
    popUp->clear();
    if (showNone) {
        addItem(popUp, tr("None"), QVariant());
        popUp->insertSeparator(popUp->count());
    }
    int macAudioRow = -1;
    if (!OVLAudioInput::kextAvailable()) {
        disableItem(addItem(popUp, tr("Mac Audio Unavailable"), QVariant(), -1), false);
    } else {
        QStandardItem *item = addItem(popUp, tr("Mac Audio"), kAllAudio, 1);
        macAudioRow = item->row();
        if (disabledApps.contains(kAllAudio))
            disableItem(item, true);
    }
    if (appRec) {
        const int firstApp = popUp->count();
        const int index = popUp == mSourcePopUp_Two ? 1 : 0;
        std::function<void()> other;
        if (allowOtherApps)
            other = [this, index] { chooseOtherSourceApp(index); };
        QVUtils::updateApplicationPopUp(popUp, included, kOwnProducts, disabledApps,
                                        selectedApp == kAllAudio ? QString() : selectedApp, other);
        if (allowOtherApps)
            popUp->setItemData(popUp->count() - 1, QStringLiteral("other"), kActionRole);
        if (selectedPID.isValid() && !selectedPID.isNull()) {
            addItem(popUp, tr("PID %1").arg(selectedPID.toUInt()), selectedPID.toUInt());
            popUp->setCurrentIndex(popUp->count() - 1);
        }
        if (option) {
            addItem(popUp, tr("Process ID..."), QVariant())->setData(QStringLiteral("pid"), kActionRole);
        }
        for (int r = firstApp; r < popUp->count(); ++r)
            popUp->setItemData(r, 1, kQVPopUpIndentationRole);
    }
    const int selectedBefore = popUp->currentIndex();
    popUp->insertSeparator(popUp->count());
    const int firstDevice = popUp->count();
    QStringList disabledUIDs;
    if (!disabledDevice.isEmpty()) {
        disabledUIDs.append(disabledDevice);
        if (disabledDevice == kDefaultDevice) {
            const QString uid = defaultInputUID();
            if (!uid.isEmpty())
                disabledUIDs.append(uid);
        }
    }
    const bool deviceSelected =
        QVUtils::updateAudioDevicePopUp(popUp, QString(), selectedDeviceUID, selectedSourceID, disabledUIDs);
    if (selectedDeviceUID == kDefaultDevice && firstDevice < popUp->count())
        popUp->setCurrentIndex(firstDevice);
    else if (!deviceSelected)
        popUp->setCurrentIndex(selectedBefore);
    if (selectedApp == kAllAudio && macAudioRow >= 0)
        popUp->setCurrentIndex(macAudioRow);
    if (popUp->currentIndex() < 0 && showNone)
        popUp->setCurrentIndex(0);
}

void QVSessionEditorController::changeSource(QComboBox *popUp)
{
    changeSource(popUp, popUp == mSourcePopUp_Two ? 1 : 0);
}

void QVSessionEditorController::changeSource(QComboBox *popUp, int index)
{
    if (!mCurSession || !popUp)
        return;
    const int row = popUp->currentIndex();
    const QString action = popUp->itemData(row, kActionRole).toString();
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
    if (kOwnProducts.contains(id)) {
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
                if (!kOwnProducts.contains(id)) {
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
    QWidget *rows[] = {mSourceOneContainerView, mSourceTwoContainerView};
    QWidget *areas[] = {mSourceOneAccContainerView, mSourceTwoAccContainerView};
    for (int i = 0; i < 2; ++i) {
        const bool device = isDevice(sourceAt(i));
        areas[i]->setVisible(device);
        setOptionsVisible(device, i);
        const int rowHeight = device ? kDeviceRowHeight : kOtherRowHeight;
        rows[i]->setFixedHeight(rowHeight);
        height += rowHeight + 5;
    }
    height += mSourceBottomContainerView->height();
    if (!mWindow->isVisible())
        height += titleBarHeight();
    setWindowSize(int(tabViewWidth()), height);
    fitCurrentPage();
}

void QVSessionEditorController::updateSourceHeight()
{
    if (!mWindow)
        return;
    QWidget *rows[] = {mSourceOneContainerView, mSourceTwoContainerView};
    QWidget *areas[] = {mSourceOneAccContainerView, mSourceTwoAccContainerView};
    for (int i = 0; i < 2; ++i) {
        int height = mWindow->height();
        const bool device = isDevice(sourceAt(i));
        if (device && areas[i]->isHidden()) {
            areas[i]->show();
            rows[i]->setFixedHeight(rows[i]->height() + kOptionsHeight);
            height += kOptionsHeight;
        } else if (!device && !areas[i]->isHidden()) {
            areas[i]->hide();
            rows[i]->setFixedHeight(rows[i]->height() - kOptionsHeight);
            height -= kOptionsHeight;
        }
        setOptionsVisible(device, i);
        if (height != mWindow->height())
            setWindowSize(mWindow->width(), height);
    }
    fitCurrentPage();
}

void QVSessionEditorController::setOptionsVisible(bool visible, int index)
{
    if (index != 0 && index != 1)
        return;
    const QVariantMap source = sourceAt(index);
    const QVariantMap options = source.value(kOptions).toMap();
    QWidget *area = index == 0 ? mSourceOneAccContainerView : mSourceTwoAccContainerView;
    QWidget *control = nullptr;
    if (visible && isDevice(source)) {
        QString uid = source.value(kAudioDeviceUID).toString();
        AudioDeviceID device = 0;
        bool found = false;
        if (uid == kDefaultDevice) {
            found = AudioUtilDefaultInputDevice(&device) == 0 && device;
            uid = defaultInputUID();
        } else {
            found = AudioUtilDeviceForUID(uid, &device) == 0 && device;
        }
        if (rs_deviceMgr::isDeviceUIDRadioShark(uid)) {
            // The tuner shows even when the receiver's sound device cannot be opened.
            auto *tuner = new QVRadioControl(area);
            tuner->setObjectName(QStringLiteral("radioControl"));
            if (!options.isEmpty())
                tuner->setSettings(options);
            connect(tuner, &QVRadioControl::activated, this, [this, index] { optionsControlChanged(index); });
            control = tuner;
        } else if (found && AudioUtilDeviceHasVolume(device)) {
            auto *gain = new QVGainControl(area);
            gain->setObjectName(QStringLiteral("gainControl"));
            float minimum = 0, maximum = 0;
            if (AudioUtilGetVolume(device, &minimum, &maximum) == 0) {
                gain->setMinValue(minimum);
                gain->setMaxValue(maximum);
            }
            if (!options.isEmpty())
                gain->setSettings(options);
            connect(gain, &QVGainControl::changed, this, [this, index](const QString &key) {
                if (key == QLatin1String("settings"))
                    optionsControlChanged(index);
            });
            control = gain;
        }
    }
    QPointer<QWidget> &slot = index == 0 ? mSourceOneOptionsControl : mSourceTwoOptionsControl;
    if (slot) {
        slot->disconnect(this);
        delete slot;
    }
    slot = control;
    if (control)
        area->layout()->addWidget(control);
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
    if (!mSourcePopUp_One)
        return out;
    auto *model = static_cast<QStandardItemModel *>(mSourcePopUp_One->model());
    for (int r = 0; r < model->rowCount(); ++r) {
        const QStandardItem *item = model->item(r);
        const QVariant v = item->data(kQVPopUpRepresentedObjectRole);
        if ((item->flags() & Qt::ItemIsEnabled) && v.isValid() && !v.isNull())
            out.append(v);
    }
    return out;
}
