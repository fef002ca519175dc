// The SOURCE tab: a row's options area shows only for a device, and the row grows by it.
#include "QVSessionSourceTab.h"

#include "QVSessionEditorController.h"
#include "QVSessionEditorSourceMenu.h"

#include "AudioUtil.h"
#include "OVLAudioRecorderRules.h"
#include "QVCarbonProcessNotifier.h"
#include "QVMeters.h"
#include "QVRadioControl.h"
#include "QVSlider.h"
#include "QVSourcePopUp.h"
#include "rs_deviceMgr.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kInputType = QStringLiteral("InputType");
const QString kDevice = QStringLiteral("Device");
const QString kAudioDeviceUID = QStringLiteral("AudioDeviceUID");
const QString kOptions = QStringLiteral("Options");
// A marker for "whatever input is the default", not the id of a real device; optionsControlFor
// resolves it each time it builds a control.
const QString kDefaultDevice = QStringLiteral(QV_DEFAULT_DEVICE_UID);

// Fixed heights in pixels. The first two are for a whole row with and without options, the third
// is the options area alone and also the step by which growRowForOptions changes a row, and the
// last is a minimum for the bottom part.
constexpr int kDeviceRowHeight = 102;
constexpr int kOtherRowHeight = 45;
constexpr int kOptionsHeight = 53;
constexpr int kBottomHeight = 70;

} // namespace

QVSessionSourceTab::QVSessionSourceTab(QVSessionEditorController *editor, QWidget *parent)
    : QWidget(parent), mEditor(editor)
{
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 20, 0, 0);
    v->setSpacing(5);
    buildRow(v, 0);
    buildRow(v, 1);
    buildBottom(v);
    v->addStretch(1);
}

// Builds row 0 or 1 and stores its widgets in mRows. The index also picks the "One" or "Two" in
// the object names and travels with the button's tag and signals, so the editor knows which row is
// meant.
void QVSessionSourceTab::buildRow(QBoxLayout *layout, int index)
{
    Row &row = mRows[size_t(index)];
    const QString n = index == 0 ? QStringLiteral("One") : QStringLiteral("Two");
    row.container = new QWidget(this);
    row.container->setObjectName(QStringLiteral("mSource%1ContainerView").arg(n));
    // The row starts at its small height because its options area is hidden below.
    row.container->setFixedHeight(kOtherRowHeight);
    auto *rv = new QVBoxLayout(row.container);
    rv->setContentsMargins(10, 0, 10, 0);
    rv->setSpacing(2);
    auto *line = new QHBoxLayout;
    line->addWidget(new QLabel(index == 0 ? tr("Source:") : tr("Second Source:"), row.container));
    auto *popUp = new QVSourcePopUp(row.container);
    row.popUp = popUp;
    popUp->setObjectName(index == 0 ? QStringLiteral("mSourcePopUp_One") : QStringLiteral("mSourcePopUp_Two"));
    line->addWidget(popUp, 1);
    row.configure = new QPushButton(tr("Configure..."), row.container);
    row.configure->setObjectName(QStringLiteral("mSource%1ConfigureButton").arg(n));
    row.configure->setProperty("tag", index);
    line->addWidget(row.configure);
    rv->addLayout(line);
    auto *meters = new QVBoxLayout;
    meters->setSpacing(1);
    row.left = new QVPrefsGraphMeter(row.container);
    row.left->setObjectName(QStringLiteral("mSource%1LeftChannel").arg(n));
    row.right = new QVPrefsGraphMeter(row.container);
    row.right->setObjectName(QStringLiteral("mSource%1RightChannel").arg(n));
    for (QVPrefsGraphMeter *m : {row.left, row.right}) {
        m->setFixedHeight(6);
        meters->addWidget(m);
    }
    rv->addLayout(meters);
    row.options = new QWidget(row.container);
    row.options->setObjectName(QStringLiteral("mSource%1AccContainerView").arg(n));
    row.options->setFixedHeight(kOptionsHeight);
    // Giving the area as parent installs the layout on it; setOptionsVisible later adds the gain
    // or tuner control there.
    new QVBoxLayout(row.options);
    row.options->layout()->setContentsMargins(0, 0, 0, 0);
    row.options->hide();
    rv->addWidget(row.options);
    rv->addStretch(1);
    layout->addWidget(row.container);

    QVSessionEditorController *editor = mEditor;
    // The editor is the context object of these connections, so they end with it and the lambdas
    // do not run on a destroyed editor.
    connect(popUp, &QComboBox::activated, editor, [editor, popUp] { editor->changeSource(popUp); });
    connect(row.configure, &QPushButton::clicked, editor,
            [editor, index] { editor->showDeviceConfigurationApplication(index); });
    connect(popUp, &QVSourcePopUp::willPopUp, editor, [editor] {
        // Nothing looks for applications while no list shows them: look now.
        if (auto *notifier = QVCarbonProcessNotifier::sharedNotifier())
            notifier->poll();
        // Comes after the poll, so that the list about to open is built with the applications just
        // found.
        editor->updateSourcePopUps();
    });
}

void QVSessionSourceTab::buildBottom(QBoxLayout *layout)
{
    mSourceBottomContainerView = new QWidget(this);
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
    // Each entry carries its mode as item data. Choosing and showing a mode both go by that data,
    // so the order of the titles does not matter.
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
    layout->addWidget(mSourceBottomContainerView);

    QVSessionEditorController *editor = mEditor;
    connect(trimPopUp, &QComboBox::activated, editor,
            [editor, trimPopUp](int index) { editor->setTrimMethod(trimPopUp->itemData(index).toUInt()); });
    connect(trimConfigure, &QPushButton::clicked, editor, &QVSessionEditorController::displaySilenceSheet);
    // toggled also fires when the box is set from code, so loading a session's value writes the
    // same setting back. The session is fetched at that moment, and nothing is written when there
    // is none.
    connect(mMuteMacAudioSourcesButton, &QCheckBox::toggled, editor, [editor](bool on) {
        if (const QVSession::Ptr session = editor->currentSession())
            session->setMuteMacAudioSources(on);
    });
    // The pop-up follows the editor: it re-reads the mode when that changes and also when the
    // sheet takes another session. The silence button is enabled or disabled in the same step.
    connect(editor, &QVSessionEditorController::valueChanged, trimPopUp,
            [editor, trimPopUp, trimConfigure](const QString &key) {
                if (key == QLatin1String("trimMethod") || key == QLatin1String("session")) {
                    QSignalBlocker block(trimPopUp);
                    // A mode without an entry gives -1, which leaves the pop-up with nothing
                    // selected.
                    trimPopUp->setCurrentIndex(trimPopUp->findData(editor->trimMethod()));
                    trimConfigure->setEnabled(editor->trimConfigureEnabled());
                }
            });
}

// This and the accessors below return null for an index other than 0 or 1, so a caller may pass an
// unchecked index but must test the result.
QComboBox *QVSessionSourceTab::sourcePopUp(int index) const
{
    return index == 0 || index == 1 ? mRows[size_t(index)].popUp : nullptr;
}

QWidget *QVSessionSourceTab::containerView(int index) const
{
    return index == 0 || index == 1 ? mRows[size_t(index)].container : nullptr;
}

QPushButton *QVSessionSourceTab::configureButton(int index) const
{
    return index == 0 || index == 1 ? mRows[size_t(index)].configure : nullptr;
}

QWidget *QVSessionSourceTab::optionsControl(int index) const
{
    // Null as well for a valid row that has no options control at the moment.
    return index == 0 || index == 1 ? mRows[size_t(index)].control.data() : nullptr;
}

QVPrefsGraphMeter *QVSessionSourceTab::leftChannel(int index) const
{
    return index == 0 || index == 1 ? mRows[size_t(index)].left : nullptr;
}

QVPrefsGraphMeter *QVSessionSourceTab::rightChannel(int index) const
{
    return index == 0 || index == 1 ? mRows[size_t(index)].right : nullptr;
}

// Sets the row to one of its two standard heights, whatever it was before, and returns that height
// for the caller's layout. The index must be 0 or 1, as it is not checked here or in
// growRowForOptions.
int QVSessionSourceTab::setRowShowsOptions(int index, bool device)
{
    Row &row = mRows[size_t(index)];
    row.options->setVisible(device);
    const int height = device ? kDeviceRowHeight : kOtherRowHeight;
    row.container->setFixedHeight(height);
    return height;
}

// Changes the row relative to its present height and returns the difference: 53 when the options
// appear, -53 when they go, and 0 when the row is already as asked, so repeated calls do not add
// up.
int QVSessionSourceTab::growRowForOptions(int index, bool device)
{
    Row &row = mRows[size_t(index)];
    // isHidden tells whether this area itself was hidden. isVisible would also be false while the
    // tab or its window is not on screen, and the row would then grow again on each call.
    if (device && row.options->isHidden()) {
        row.options->show();
        row.container->setFixedHeight(row.container->height() + kOptionsHeight);
        return kOptionsHeight;
    }
    if (!device && !row.options->isHidden()) {
        row.options->hide();
        row.container->setFixedHeight(row.container->height() - kOptionsHeight);
        return -kOptionsHeight;
    }
    return 0;
}

// Replaces the row's gain or tuner control; a control is not reused, even for the same source.
// Only the content of the area changes here, while its visibility and the row's height are up to
// the two methods above.
void QVSessionSourceTab::setOptionsVisible(bool visible, int index, const QVariantMap &source)
{
    if (index != 0 && index != 1)
        return;
    Row &row = mRows[size_t(index)];
    const bool device = source.value(kInputType).toString() == kDevice;
    QWidget *control = visible && device ? optionsControlFor(row.options, index, source) : nullptr;
    if (row.control) {
        // Cut off first, so that nothing the old control emits while being destroyed is passed on
        // as optionsChanged.
        row.control->disconnect(this);
        delete row.control;
    }
    row.control = control;
    if (control)
        row.options->layout()->addWidget(control);
}

// Picks the control for a device: a tuner for a radio receiver, a gain slider for a device with a
// volume, otherwise null, which leaves the area empty.
QWidget *QVSessionSourceTab::optionsControlFor(QWidget *area, int index, const QVariantMap &source)
{
    const QVariantMap options = source.value(kOptions).toMap();
    QString uid = source.value(kAudioDeviceUID).toString();
    AudioDeviceID device = 0;
    bool found = false;
    // The marker is replaced by the real default input, both its device and its uid, so the
    // receiver test below also works when the receiver is the default input.
    if (uid == kDefaultDevice) {
        found = AudioUtilDefaultInputDevice(&device) == 0 && device;
        uid = QVSessionEditorSourceMenu::defaultInputUID();
    } else {
        found = AudioUtilDeviceForUID(uid, &device) == 0 && device;
    }
    if (rs_deviceMgr::isDeviceUIDRadioShark(uid)) {
        // The tuner shows even when the receiver's sound device cannot be opened.
        auto *tuner = new QVRadioControl(area);
        tuner->setObjectName(QStringLiteral("radioControl"));
        // Stored settings go in before the signal is connected, so restoring them does not count
        // as a change by the user. The gain control below keeps the same order.
        if (!options.isEmpty())
            tuner->setSettings(options);
        connect(tuner, &QVRadioControl::activated, this, [this, index] { emit optionsChanged(index); });
        return tuner;
    }
    if (!found || !AudioUtilDeviceHasVolume(device))
        return nullptr;
    auto *gain = new QVGainControl(area);
    gain->setObjectName(QStringLiteral("gainControl"));
    float minimum = 0, maximum = 0;
    // The range is set before the stored settings, so that the gain is applied on the device's own
    // scale. If the range cannot be read, the control keeps the one it was created with.
    if (AudioUtilGetVolume(device, &minimum, &maximum) == 0) {
        gain->setMinValue(minimum);
        gain->setMaxValue(maximum);
    }
    if (!options.isEmpty())
        gain->setSettings(options);
    // The control announces several keys; only "settings" is passed on as a change of the row's
    // options.
    connect(gain, &QVGainControl::changed, this, [this, index](const QString &key) {
        if (key == QLatin1String("settings"))
            emit optionsChanged(index);
    });
    return gain;
}
