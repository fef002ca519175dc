// The EFFECTS, SAVING, FORMAT and PROCESSING tabs, and the split, trim and silence options.
#include "QVSessionEditorController.h"

#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioConverter.h"
#include "OVLAudioGraphView.h"
#include "QVSessionRecorder.h"
#include "OVLChildWindowView.h"
#include "OVLFormatters.h"
#include "OVLLibrary.h"
#include "QVGraphController.h"
#include "QVMeters.h"
#include "QVSessionSilencePanel.h"
#include "QVUtils.h"

#include "Defaults.h"
#include "FourCC.h"
#include "LocalizedString.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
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
const QString kFinder = QStringLiteral("com.apple.finder");

QString localized(const char *key)
{
    return plat::localizedString(QString::fromLatin1(key));
}

QIcon smallIcon(const QString &imageName)
{
    const QImage image = QVUtils::imageNamed(imageName);
    return QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// A spin box whose cleared field reports nil instead of a number.
class NumberField : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    std::function<void()> onNil;
    std::function<void(int)> onValue;

protected:
    void focusOutEvent(QFocusEvent *event) override
    {
        commit();
        QSpinBox::focusOutEvent(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            commit();
        QSpinBox::keyPressEvent(event);
    }

private:
    void commit()
    {
        if (cleanText().trimmed().isEmpty()) {
            if (onNil)
                onNil();
        } else if (onValue) {
            onValue(valueFromText(cleanText()));
        }
    }
};

} // namespace

// ---- EFFECTS --------------------------------------------------------------------------------

void QVSessionEditorController::buildEffectsTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    mGraphView = new OVLAudioGraphView(page);
    mGraphView->setObjectName(QStringLiteral("mGraphView"));
    mAUView = new OVLChildWindowView(page);
    mAUView->setObjectName(QStringLiteral("mAUView"));
    mEffectsPopUpButton = new OVLAUEffectsPopUpButton(page);
    mEffectsPopUpButton->setObjectName(QStringLiteral("mEffectsPopUpButton"));
    auto *remove = new QPushButton(tr("Remove"), page);
    remove->setObjectName(QStringLiteral("removeEffect"));
    mEffectsPresetPopUp = new QComboBox(page);
    mEffectsPresetPopUp->setObjectName(QStringLiteral("mEffectsPresetPopUp"));
    mEffectsAddPresetButton = new QPushButton(QStringLiteral("+"), page);
    mEffectsAddPresetButton->setObjectName(QStringLiteral("mEffectsAddPresetButton"));
    mEffectsRemovePresetButton = new QPushButton(QStringLiteral("-"), page);
    mEffectsRemovePresetButton->setObjectName(QStringLiteral("mEffectsRemovePresetButton"));
    auto *row = new QHBoxLayout;
    row->addWidget(mEffectsPopUpButton);
    row->addWidget(remove);
    row->addStretch(1);
    row->addWidget(new QLabel(tr("Preset:"), page));
    row->addWidget(mEffectsPresetPopUp);
    row->addWidget(mEffectsAddPresetButton);
    row->addWidget(mEffectsRemovePresetButton);
    // The area takes every point the window gains: the graph controller grows the window by
    // what the hosted editor lacks.
    mGraphView->setMaximumHeight(130);
    v->addWidget(mGraphView);
    v->addLayout(row);
    v->addWidget(mAUView, 1);
    mGraphController->setAUView(mAUView);
    mGraphController->setGraphView(mGraphView);
    mGraphController->setEffectsPopUp(mEffectsPopUpButton);
    mGraphController->setPresetControls(mEffectsPresetPopUp, mEffectsAddPresetButton, mEffectsRemovePresetButton);
    connect(remove, &QPushButton::clicked, mGraphView, &OVLAudioGraphView::removeSelectedNode);
}

// ---- SAVING ---------------------------------------------------------------------------------

void QVSessionEditorController::buildSavingTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    mSavingContainerView = new QWidget(page);
    mSavingContainerView->setObjectName(QStringLiteral("mSavingContainerView"));
    auto *sv = new QVBoxLayout(mSavingContainerView);
    sv->setContentsMargins(0, 0, 0, 0);
    sv->setSpacing(3);

    auto *ask = new QCheckBox(tr("Ask for a name when the recording ends"), mSavingContainerView);
    ask->setObjectName(QStringLiteral("specifyFileName"));
    sv->addWidget(ask);
    mAutomaticSaveBox = new QGroupBox(tr("Save automatically"), mSavingContainerView);
    mAutomaticSaveBox->setObjectName(QStringLiteral("mAutomaticSaveBox"));
    auto *form = new QFormLayout(mAutomaticSaveBox);
    form->setVerticalSpacing(2);
    mSaveLocationPopUp = new QComboBox(mAutomaticSaveBox);
    mSaveLocationPopUp->setObjectName(QStringLiteral("mSaveLocationPopUp"));
    auto *prefix = new QLineEdit(mAutomaticSaveBox);
    prefix->setObjectName(QStringLiteral("prefix"));
    auto *suffix = new QComboBox(mAutomaticSaveBox);
    suffix->setObjectName(QStringLiteral("selectedSuffixIndex"));
    suffix->addItems(mAvailableSuffixTitles);
    form->addRow(tr("Save in:"), mSaveLocationPopUp);
    form->addRow(tr("Name:"), prefix);
    form->addRow(tr("Followed by:"), suffix);
    sv->addWidget(mAutomaticSaveBox);

    mSplitOptionsDivider = new QFrame(mSavingContainerView);
    mSplitOptionsDivider->setObjectName(QStringLiteral("mSplitOptionsDivider"));
    // Hidden, it still marks where the silence sheet slides out.
    QSizePolicy keep = mSplitOptionsDivider->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    mSplitOptionsDivider->setSizePolicy(keep);
    static_cast<QFrame *>(mSplitOptionsDivider)->setFrameShape(QFrame::HLine);
    sv->addWidget(mSplitOptionsDivider);
    // Split options: method and silence button, then duration, then size.
    auto *sg = new QFormLayout;
    sg->setVerticalSpacing(2);
    auto *split = mSavingContainerView;
    auto *splitPopUp = new QComboBox(split);
    splitPopUp->setObjectName(QStringLiteral("splitMethod"));
    splitPopUp->addItems({tr("Don't split"), tr("Split every"), tr("Split at size"), tr("Split at silence")});
    auto *silence = new QPushButton(tr("Silence..."), split);
    silence->setObjectName(QStringLiteral("splitSilence"));
    auto *methodRow = new QHBoxLayout;
    methodRow->addWidget(splitPopUp, 1);
    methodRow->addWidget(silence);
    sg->addRow(tr("Split:"), methodRow);
    auto *durationRow = new QHBoxLayout;
    NumberField *fields[3];
    const char *names[3] = {"splitDurationHours", "splitDurationMinutes", "splitDurationSeconds"};
    const char *units[3] = {"h", "m", "s"};
    for (int i = 0; i < 3; ++i) {
        fields[i] = new NumberField(split);
        fields[i]->setObjectName(QString::fromLatin1(names[i]));
        fields[i]->setRange(0, 99999);
        fields[i]->setKeyboardTracking(false);
        fields[i]->setSuffix(QStringLiteral(" ") + tr(units[i]));
        durationRow->addWidget(fields[i]);
    }
    sg->addRow(tr("Duration:"), durationRow);
    auto *sizeRow = new QHBoxLayout;
    auto *count = new NumberField(split);
    count->setObjectName(QStringLiteral("splitSizeCount"));
    // "bytes" is a 32-bit count: 4095 MB is the largest size that fits.
    count->setRange(0, 4194303);
    count->setKeyboardTracking(false);
    auto *unit = new QComboBox(split);
    unit->setObjectName(QStringLiteral("splitSizeUnit"));
    unit->addItems({tr("MB"), tr("kB")});
    sizeRow->addWidget(count, 1);
    sizeRow->addWidget(unit);
    sg->addRow(tr("Size:"), sizeRow);
    sv->addLayout(sg);

    auto *meters = new QHBoxLayout;
    mLeftChannelLevel = new QVPrefsGraphMeter(mSavingContainerView);
    mLeftChannelLevel->setObjectName(QStringLiteral("mLeftChannelLevel"));
    mRightChannelLevel = new QVPrefsGraphMeter(mSavingContainerView);
    mRightChannelLevel->setObjectName(QStringLiteral("mRightChannelLevel"));
    for (QVPrefsGraphMeter *m : {mLeftChannelLevel, mRightChannelLevel}) {
        m->setFixedHeight(6);
        meters->addWidget(m);
    }
    sv->addLayout(meters);
    v->addWidget(mSavingContainerView);
    v->addStretch(1);

    connect(ask, &QCheckBox::toggled, this, [this](bool on) {
        if (mCurSession)
            mCurSession->setSpecifyFileName(on);
    });
    connect(mSaveLocationPopUp, &QComboBox::activated, this, &QVSessionEditorController::changeSaveLocation);
    connect(prefix, &QLineEdit::editingFinished, this, [this, prefix] {
        if (mCurSession)
            mCurSession->setPrefix(prefix->text());
    });
    connect(suffix, &QComboBox::activated, this, [this](int index) { setSelectedSuffixIndex(index); });
    connect(splitPopUp, &QComboBox::activated, this, [this](int index) { setSplitMethod(uint32_t(index)); });
    const QString keys[3] = {QStringLiteral("splitDurationHours"), QStringLiteral("splitDurationMinutes"),
                             QStringLiteral("splitDurationSeconds")};
    fields[0]->onValue = [this](int value) { setSplitDurationHours(uint32_t(value)); };
    fields[1]->onValue = [this](int value) { setSplitDurationMinutes(uint32_t(value)); };
    fields[2]->onValue = [this](int value) { setSplitDurationSeconds(uint32_t(value)); };
    for (int i = 0; i < 3; ++i)
        fields[i]->onNil = [this, key = keys[i]] { setNilValueForKey(key); };
    count->onValue = [this](int value) { setSplitSizeCount(uint32_t(value)); };
    count->onNil = [this] { setNilValueForKey(QStringLiteral("splitSizeCount")); };
    connect(unit, &QComboBox::activated, this, [this](int index) { setSplitSizeUnit(index == 1); });
    connect(silence, &QPushButton::clicked, this, &QVSessionEditorController::displaySilenceSheet);

    // Bindings: every control re-reads its key when it is announced.
    connect(this, &QVSessionEditorController::valueChanged, page,
            [this, ask, prefix, suffix, splitPopUp, fields, count, unit, silence](const QString &key) {
                if (!mCurSession)
                    return;
                const bool all = key == QLatin1String("session");
                if (all) {
                    QSignalBlocker b(ask);
                    ask->setChecked(mCurSession->specifyFileName());
                    prefix->setText(mCurSession->prefix());
                }
                if (all || key == QLatin1String("selectedSuffixIndex"))
                    suffix->setCurrentIndex(selectedSuffixIndex());
                if (all || key == QLatin1String("splitMethod")) {
                    splitPopUp->setCurrentIndex(int(splitMethod()));
                    silence->setEnabled(splitMethod() == QVSession::SplitAtSilence);
                }
                const uint32_t values[3] = {splitDurationHours(), splitDurationMinutes(), splitDurationSeconds()};
                for (int i = 0; i < 3; ++i) {
                    if (all || key == fields[i]->objectName() || key == QLatin1String("splitMethod")) {
                        QSignalBlocker b(fields[i]);
                        fields[i]->setValue(int(values[i]));
                    }
                }
                if (all || key == QLatin1String("splitSizeCount") || key == QLatin1String("splitMethod")) {
                    QSignalBlocker b(count);
                    count->setValue(int(std::min<uint32_t>(splitSizeCount(), uint32_t(count->maximum()))));
                }
                if (all || key == QLatin1String("splitSizeUnit") || key == QLatin1String("splitMethod"))
                    unit->setCurrentIndex(splitSizeUnit() ? 1 : 0);
            });
}

// ---- FORMAT ---------------------------------------------------------------------------------

void QVSessionEditorController::buildFormatTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    auto *presets = new QComboBox(page);
    presets->setObjectName(QStringLiteral("formatPresetsPopUp"));
    auto *description = new QLabel(page);
    description->setObjectName(QStringLiteral("formatPresetDescription"));
    description->setWordWrap(true);
    auto *savePreset = new QPushButton(QStringLiteral("+"), page);
    savePreset->setObjectName(QStringLiteral("mSavePresetButton"));
    auto *deletePreset = new QPushButton(QStringLiteral("-"), page);
    deletePreset->setObjectName(QStringLiteral("mDeletePresetButton"));
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Format:"), page));
    row->addWidget(presets, 1);
    row->addWidget(savePreset);
    row->addWidget(deletePreset);
    v->addLayout(row);
    v->addWidget(description);
    auto *size = new QLabel(page);
    size->setObjectName(QStringLiteral("readableFileSize"));
    v->addWidget(size);
    mFormatDetailsDisclosureButton = new QToolButton(page);
    mFormatDetailsDisclosureButton->setObjectName(QStringLiteral("mFormatDetailsDisclosureButton"));
    mFormatDetailsDisclosureButton->setCheckable(true);
    mFormatDetailsDisclosureButton->setArrowType(Qt::RightArrow);
    mFormatDetailsDisclosureButton->setText(tr("Details"));
    mFormatDetailsDisclosureButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    v->addWidget(mFormatDetailsDisclosureButton);
    mFormatDetailsBox = new QGroupBox(page);
    mFormatDetailsBox->setObjectName(QStringLiteral("mFormatDetailsBox"));
    auto *box = new QVBoxLayout(mFormatDetailsBox);
    mAudioSettingsView = new OVLAudioSettingsView(mFormatDetailsBox);
    mAudioSettingsView->setObjectName(QStringLiteral("mAudioSettingsView"));
    mAudioSettingsView->setDelegate(this);
    box->addWidget(mAudioSettingsView);
    v->addWidget(mFormatDetailsBox);
    v->addStretch(1);
    mFormatPresetsController->setSaveButton(savePreset);
    mFormatPresetsController->setDeleteButton(deletePreset);
    mFormatPresetsController->setControls(presets, description);
    connect(mFormatDetailsDisclosureButton, &QToolButton::clicked, this, &QVSessionEditorController::formatDisclosed);
    connect(this, &QVSessionEditorController::valueChanged, size, [this, size](const QString &key) {
        if (key == QLatin1String("readableFileSize") || key == QLatin1String("session"))
            size->setText(readableFileSize());
    });
}

void QVSessionEditorController::formatDisclosed()
{
    if (!mWindow)
        return;
    const bool on = mFormatDetailsDisclosureButton->isChecked();
    mFormatDetailsDisclosureButton->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    if (on && mFormatDetailsBox->isHidden()) {
        setWindowSize(mWindow->width(), 510);
        mFormatDetailsBox->show();
    } else if (!on && !mFormatDetailsBox->isHidden()) {
        mFormatDetailsBox->hide();
        setWindowSize(mWindow->width(), 260);
    }
}

void QVSessionEditorController::showFormatDetails()
{
    if (mFormatDetailsBox && mFormatDetailsBox->isHidden())
        mFormatDetailsDisclosureButton->click();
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
    return mAudioSettingsView ? estimatedFileSizeForSettings(mAudioSettingsView->settings()) : 0;
}

bool QVSessionEditorController::sizeIsExact() const
{
    return mAudioSettingsView && sizeIsExactForSettings(mAudioSettingsView->settings());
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
    auto processor = [&](bool pre) {
        auto *box = new QGroupBox(pre ? tr("Before recording") : tr("After recording"), page);
        auto *form = new QFormLayout(box);
        auto *file = new QLabel(box);
        file->setObjectName(pre ? QStringLiteral("preProcessor") : QStringLiteral("postProcessor"));
        auto *choose = new QPushButton(tr("Choose..."), box);
        choose->setObjectName(pre ? QStringLiteral("chooseOtherPreProcessor") : QStringLiteral("chooseOtherPostProcessor"));
        auto *line = new QHBoxLayout;
        line->addWidget(file, 1);
        line->addWidget(choose);
        form->addRow(tr("Open:"), line);
        QComboBox *&popUp = pre ? mPreprocessorAppPopUp : mPostprocessorAppPopUp;
        popUp = new QComboBox(box);
        popUp->setObjectName(pre ? QStringLiteral("mPreprocessorAppPopUp") : QStringLiteral("mPostprocessorAppPopUp"));
        form->addRow(tr("With:"), popUp);
        if (pre) {
            auto *lead = new QComboBox(box);
            lead->setObjectName(QStringLiteral("selectedPreProcessorTimeIndex"));
            lead->addItems(mAvailablePreProcessorTimeTitles);
            form->addRow(tr("Lead time:"), lead);
            connect(lead, &QComboBox::activated, this, [this](int index) { setSelectedPreProcessorTimeIndex(uint32_t(index)); });
            connect(this, &QVSessionEditorController::valueChanged, lead, [this, lead](const QString &key) {
                if (key == QLatin1String("session") || key == QLatin1String("selectedPreProcessorTimeIndex"))
                    lead->setCurrentIndex(selectedPreProcessorTimeIndex());
            });
            auto *quit = new QCheckBox(tr("Quit it when the recording stops"), box);
            quit->setObjectName(QStringLiteral("quitPreProcessorOnStop"));
            form->addRow(quit);
            connect(quit, &QCheckBox::toggled, this, [this](bool on) {
                if (mCurSession)
                    mCurSession->setQuitPreProcessorOnStop(on);
            });
        }
        connect(choose, &QPushButton::clicked, this,
                [this, pre] { chooseOtherProcessor(pre ? QStringLiteral("preProcessor") : QStringLiteral("postProcessor")); });
        connect(popUp, &QComboBox::activated, this, pre ? &QVSessionEditorController::choosePreProcessorApp
                                                        : &QVSessionEditorController::choosePostProcessorApp);
        connect(this, &QVSessionEditorController::valueChanged, file, [this, file, pre](const QString &key) {
            if (mCurSession && (key == QLatin1String("session") || key == QLatin1String("processors")))
                file->setText(pre ? mCurSession->preProcessor() : mCurSession->postProcessor());
        });
        v->addWidget(box);
    };
    processor(true);
    processor(false);
    auto *openWith = new QFormLayout;
    mCreatorMenu = new QComboBox(page);
    mCreatorMenu->setObjectName(QStringLiteral("mCreatorMenu"));
    openWith->addRow(tr("Open the recording with:"), mCreatorMenu);
    v->addLayout(openWith);
    v->addStretch(1);
    connect(mCreatorMenu, &QComboBox::activated, this, &QVSessionEditorController::chooseCreator);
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
    QComboBox *popUp = pre ? mPreprocessorAppPopUp : mPostprocessorAppPopUp;
    if (!popUp || !mCurSession)
        return;
    const QString app = pre ? mCurSession->preProcessorApp() : mCurSession->postProcessorApp();
    const QString file = pre ? mCurSession->preProcessor() : mCurSession->postProcessor();
    QStringList included{kFinder};
    if (!app.isEmpty())
        included.append(app);
    if (!file.isEmpty()) {
        const QString defaultApp = QVUtils::defaultAppIDForFile(file);
        const OVLFileRef::Ptr appRef = OVLFileRef::fileRefWithPath(QVUtils::defaultAppPathForFile(file));
        const OVLFileRef::Ptr fileRef = OVLFileRef::fileRefWithPath(file);
        // A file that is itself the application does not offer itself again.
        const bool same = appRef && fileRef && appRef->isEqualTo(fileRef.get());
        if (!defaultApp.isEmpty() && !same && !included.contains(defaultApp))
            included.append(defaultApp);
    }
    QSignalBlocker block(popUp);
    popUp->clear();
    const QString context = pre ? QStringLiteral("preProcessorApp") : QStringLiteral("postProcessorApp");
    QVUtils::updateApplicationPopUp(popUp, included, {}, {}, app, [this, context] { chooseOtherProcessorApp(context); });
    emit valueChanged(QStringLiteral("processors"));
}

void QVSessionEditorController::choosePreProcessorApp()
{
    const QVariant app = mPreprocessorAppPopUp->currentData(kQVPopUpRepresentedObjectRole);
    if (mCurSession && app.isValid() && !app.isNull())
        mCurSession->setPreProcessorApp(app.toString());
    updateGUI();
}

void QVSessionEditorController::choosePostProcessorApp()
{
    const QVariant app = mPostprocessorAppPopUp->currentData(kQVPopUpRepresentedObjectRole);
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
    if (!mCreatorMenu || !mCurSession)
        return;
    QStringList included{kFinder, QStringLiteral("com.apple.quicktimeplayer"), QStringLiteral("com.apple.iTunes")};
    if (!mCurSession->openWithApp().isEmpty())
        included.append(mCurSession->openWithApp());
    QSignalBlocker block(mCreatorMenu);
    mCreatorMenu->clear();
    QVUtils::updateApplicationPopUp(mCreatorMenu, included, {}, {}, mCurSession->openWithApp(),
                                    [this] { chooseOtherProcessorApp(QStringLiteral("creatorApp")); });
}

void QVSessionEditorController::chooseCreator()
{
    const QVariant app = mCreatorMenu->currentData(kQVPopUpRepresentedObjectRole);
    if (mCurSession && app.isValid() && !app.isNull())
        mCurSession->setOpenWithApp(app.toString());
    updateGUI();
}

// ---- save location, suffix and lead time ----------------------------------------------------

void QVSessionEditorController::updateSaveLocationPopUp()
{
    if (!mSaveLocationPopUp)
        return;
    QSignalBlocker block(mSaveLocationPopUp);
    mSaveLocationPopUp->clear();
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const QVariantMap groups = library ? library->subGroupsInGroup(std::nullopt) : QVariantMap();
    const QIcon libraryIcon = smallIcon(library ? library->libraryIconName() : QStringLiteral("library"));
    const QIcon groupIcon = smallIcon(library ? library->groupIconName() : QStringLiteral("group"));
    mSaveLocationPopUp->addItem(libraryIcon, localized("Library"));
    const OVLFileRef::Ptr current = mCurSession ? mCurSession->saveLocationFileRef() : nullptr;
    int selected = 0;
    if (!groups.isEmpty()) {
        mSaveLocationPopUp->insertSeparator(mSaveLocationPopUp->count());
        QStringList names = groups.keys();
        // Plain comparison: capitals first.
        std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });
        for (const QString &name : names) {
            const QVariant ref = groups.value(name).toMap().value(QStringLiteral("FileRef"));
            mSaveLocationPopUp->addItem(groupIcon, name, ref);
            const auto fileRef = ref.value<OVLFileRef::Ptr>();
            if (current && fileRef && fileRef->isEqualTo(current.get()))
                selected = mSaveLocationPopUp->count() - 1;
        }
    }
    mSaveLocationPopUp->setCurrentIndex(selected);
}

void QVSessionEditorController::changeSaveLocation()
{
    if (!mCurSession)
        return;
    const auto ref = mSaveLocationPopUp->currentData().value<OVLFileRef::Ptr>();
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
    const QWidget *divider = tab == QLatin1String("SAVING") ? mSplitOptionsDivider
                           : tab == QLatin1String("SOURCE") ? mTrimOptionsDivider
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
