// The session editor's SOURCE tab and live preview against the private sound server: real
// sources and processes in the pop-ups, gain reaching the source, meters moving with a player's
// tone, and a device that goes away while the sheet is open.
#include "OVLAudioConverterViews.h"
#include "OVLAudioInput.h"
#include "QVIdentity.h"
#include "QVMeters.h"
#include "QVRadioControl.h"
#include "RadioTransport.h"
#include "rs_deviceMgr.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVSessionRecorder.h"
#include "QVSlider.h"
#include "QVUtils.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QComboBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <cmath>

namespace test = plat::test;
using namespace devtest;

namespace {

// The longest a condition may take to come true on the sound server before the test fails.
constexpr std::chrono::milliseconds kWait(30000);

// Puts the Alt key under the test's control, so the pop-ups can be built in both forms without
// real key presses.
class Editor : public QVSessionEditorController {
public:
    bool option = false;
    bool optionKeyDown() const override { return option; }
};

using plat::test::toneFile;

// Rows of a pop-up whose represented object is a device dictionary of that UID.
int rowOfDevice(QComboBox *popUp, const QString &uid)
{
    // The first matching row wins. A row that holds no dictionary converts to an empty map, whose
    // missing UID matches no device name.
    for (int r = 0; r < popUp->count(); ++r)
        if (popUp->itemData(r, kQVPopUpRepresentedObjectRole).toMap().value("AudioDeviceUID") == uid)
            return r;
    // The same answer for "not found" as QComboBox::findText() gives, so both row helpers can be
    // checked with >= 0.
    return -1;
}

int rowOfText(QComboBox *popUp, const QString &text)
{
    return popUp->findText(text);
}

// A row can be chosen when its item is enabled and its tag is not -1. A row of -1 has no item and
// reads as not selectable, so an expected "false" says something only when the row is known to
// exist.
bool selectable(QComboBox *popUp, int row)
{
    // The cast is unchecked: the pop-ups have to keep a QStandardItemModel.
    auto *item = static_cast<QStandardItemModel *>(popUp->model())->item(row);
    return item && (item->flags() & Qt::ItemIsEnabled) && popUp->itemData(row, kQVPopUpTagRole) != QVariant(-1);
}

QString defaultSourceName()
{
    return QString::fromStdString(sh("pactl get-default-source"));
}

// Opens the editor as a sheet on a session with chosen sources. Tests then act through choose()
// and read the result from the session or from the other pop-up.
class SessionEditorServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OVLAudioConverterViews::install();
        QVSessionAppExtensions::install();
    }
    // The session is emptied first, so it holds just the given sources in their order. The ASSERT
    // at the end leaves only this helper, not the calling test.
    void open(const QVariantList &sources)
    {
        mSession = QVSession::create();
        mSession->clearSources();
        for (const QVariant &v : sources)
            mSession->addSource(v.toMap());
        mParent.show();
        mEditor.editSession(mSession, &mParent, [](int) {});
        ASSERT_TRUE(test::runUntil([&] { return mEditor.window()->isVisible(); }, kWait));
    }
    void TearDown() override
    {
        // A test may have cancelled the sheet itself, as the receiver test does before it removes
        // its device manager.
        if (mEditor.currentSession())
            mEditor.cancel();
    }
    QComboBox *popUp(int i) { return mEditor.sourcePopUp(i); }
    // Setting the index from code does not emit QComboBox's activated signal, so the controller is
    // told of the choice directly.
    void choose(int index, int row)
    {
        popUp(index)->setCurrentIndex(row);
        mEditor.changeSource(popUp(index));
    }
    static QVariantMap device(const QString &uid)
    {
        return {{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0u}};
    }

    // Members are destroyed in reverse order, so the parent window declared here outlives the
    // editor whose sheet hangs on it.
    QWidget mParent;
    Editor mEditor;
    QVSession::Ptr mSession;
};

// Follows one open sheet through a series of choices. Each step starts from the sources the step
// before it left, so the order of the blocks matters.
TEST_F(SessionEditorServer, PopUpsListTheServersSourcesAndDisableTheOtherChoice)
{
    open({device(QV_DEFAULT_DEVICE_UID)});
    auto *first = popUp(0);
    auto *second = popUp(1);
    ASSERT_GE(rowOfDevice(first, "mic"), 0) << "the daemon's null source";
    EXPECT_EQ(first->currentIndex(), rowOfDevice(first, QV_DEFAULT_DEVICE_UID));
    // "Default Device" as the first source disables it and the current default source below.
    EXPECT_FALSE(selectable(second, rowOfDevice(second, QV_DEFAULT_DEVICE_UID)));
    const int defaultRow = rowOfDevice(second, defaultSourceName());
    // Needed before the next check, since a missing row would also count as not selectable.
    ASSERT_GE(defaultRow, 0);
    EXPECT_FALSE(selectable(second, defaultRow));
    EXPECT_EQ(second->currentText(), "None");

    // A device as the first source: that device only.
    choose(0, rowOfDevice(first, "mic"));
    EXPECT_EQ(mEditor.currentSession()->sources().value(0).toMap().value("AudioDeviceUID"), "mic");
    EXPECT_FALSE(selectable(second, rowOfDevice(second, "mic")));
    // "Default Device" stays choosable unless it is that same device.
    EXPECT_EQ(selectable(second, rowOfDevice(second, QV_DEFAULT_DEVICE_UID)), defaultSourceName() != "mic");
    // PulseAudio devices are configured in the volume control, when there is one.
    const bool volumeControl = !QStandardPaths::findExecutable("pavucontrol").isEmpty();
    EXPECT_EQ(mEditor.window()->findChild<QPushButton *>("mSourceOneConfigureButton")->isEnabled(), volumeControl);
    // The second pop-up still says "None", so there is nothing to configure for it.
    EXPECT_FALSE(mEditor.window()->findChild<QPushButton *>("mSourceTwoConfigureButton")->isEnabled());

    // "Mac Audio" as the first source: mixed and refused in the second pop-up.
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    choose(0, rowOfText(first, "Mac Audio"));
    // All application audio is stored as a bundle identifier of its own, not under the title shown
    // in the pop-up.
    EXPECT_EQ(mEditor.currentSession()->sources().value(0).toMap().value("BundleID"), "AllAudio");
    const int mac = rowOfText(second, "Mac Audio");
    ASSERT_GE(mac, 0);
    EXPECT_FALSE(selectable(second, mac));
    EXPECT_EQ(second->itemData(mac, Qt::CheckStateRole), QVariant(Qt::PartiallyChecked));
    // The menu validation has to agree with the state already stored in the model.
    EXPECT_FALSE(mEditor.validateMenuItem(second, mac));

    // A second source, then "None" removes it and keeps the first.
    choose(1, rowOfDevice(second, "mic"));
    ASSERT_EQ(mEditor.currentSession()->sources().size(), 2);
    choose(1, rowOfText(second, "None"));
    ASSERT_EQ(mEditor.currentSession()->sources().size(), 1);
    EXPECT_EQ(mEditor.currentSession()->sources().value(0).toMap().value("BundleID"), "AllAudio");
    // A new first source keeps the second.
    choose(1, rowOfDevice(second, "mic"));
    choose(0, rowOfDevice(first, QV_DEFAULT_DEVICE_UID));
    ASSERT_EQ(mEditor.currentSession()->sources().size(), 2);
    // Only entry 0 was replaced: "mic" is still at index 1 after the first source went from
    // "AllAudio" to the default device.
    EXPECT_EQ(mEditor.currentSession()->sources().value(1).toMap().value("AudioDeviceUID"), "mic");
}

// A session may hold more sources than the sheet has pop-ups. Choosing in the first pop-up cuts
// the list down to the two shown.
TEST_F(SessionEditorServer, FiveSourcesKeepTheFirstTwoAndTheOptionKeyListsProcesses)
{
    Player app(toneFile(440, 120, 12000), "test", "editorpopup");
    ASSERT_GT(app.pid, 0);
    QVariantList five;
    for (const char *uid : {"mic", "test.monitor", "a", "b", "c"})
        five.append(device(uid));
    open(five);
    ASSERT_EQ(mEditor.currentSession()->sources().size(), 5);
    choose(0, rowOfDevice(popUp(0), QV_DEFAULT_DEVICE_UID));
    ASSERT_EQ(mEditor.currentSession()->sources().size(), 2);
    // Of the five, "mic" at index 0 is replaced, "test.monitor" at index 1 stays, and "a", "b" and
    // "c" are dropped.
    EXPECT_EQ(mEditor.currentSession()->sources().value(1).toMap().value("AudioDeviceUID"), "test.monitor");

    // Without Alt: no "Process ID..."; with it every process and "Process ID...".
    mEditor.updateSourcePopUps();
    EXPECT_LT(rowOfText(popUp(0), "Process ID..."), 0);
    // The row count without Alt, against which the longer list is measured.
    const int plain = popUp(0)->count();
    mEditor.option = true;
    // Changing the flag alone does not alter the rows; the pop-ups read the key when they are
    // rebuilt.
    mEditor.updateSourcePopUps();
    EXPECT_GE(rowOfText(popUp(0), "Process ID..."), 0);
    EXPECT_GT(popUp(0)->count(), plain);
    mEditor.option = false;

    // A process source shows "PID n" selected.
    QVariantList sources = mEditor.currentSession()->sources();
    // This edits a local copy of the list, which setSources() then puts back into the session.
    sources[0] = QVariantMap{{"InputType", "KEXT"}, {"PID", 1234}};
    mEditor.currentSession()->setSources(sources);
    mEditor.updateSourcePopUps();
    EXPECT_EQ(popUp(0)->currentText(), "PID 1234");
    // The row's represented object is the bare process number here, not a dictionary as for
    // devices.
    EXPECT_EQ(popUp(0)->currentData(kQVPopUpRepresentedObjectRole).toUInt(), 1234u);
}

// Follows one gain change to both places it must arrive: the options stored in the session and the
// volume of the server's source.
TEST_F(SessionEditorServer, GainChangeReachesTheSourceAtOnce)
{
    open({device("mic")});
    mEditor.selectTab("EFFECTS");
    mEditor.selectTab("SOURCE");
    auto *gain = qobject_cast<QVGainControl *>(mEditor.optionsControl(0));
    ASSERT_NE(gain, nullptr) << "a PulseAudio source has a settable volume";
    // The change can only reach the source once the preview recorder has an audio input, which may
    // take a moment after the tab is shown.
    ASSERT_TRUE(test::runUntil([&] { return mEditor.sessionRecorder()->audioInput() != nullptr; }, kWait));
    // -12 dB unless the control's range ends above that; with a minimum of -6 the target would be
    // -6.
    const float target = std::max(gain->minValue(), -12.0f);
    gain->updateGain(target);
    EXPECT_FLOAT_EQ(mEditor.currentSession()->sources().value(0).toMap().value("Options").toMap().value("Gain").toFloat(),
                    target);
    EXPECT_TRUE(test::runUntil(
        [&] {
            // Takes the number between the last space before " dB" and " dB" itself: from "/
            // -12.00 dB" it cuts "-12.00". Only the first channel reported is read.
            const std::string out = sh("pactl get-source-volume mic");
            const auto at = out.find(" dB");
            if (at == std::string::npos)
                return false;
            const auto start = out.rfind(' ', at - 1);
            // The server may round the volume, so for -12 dB a reading between -12.6 and -11.4 is
            // accepted.
            return std::fabs(std::atof(out.substr(start + 1, at - start - 1).c_str()) - target) < 0.6;
        },
        kWait))
        << sh("pactl get-source-volume mic");
    // The source belongs to the server and outlives this test, so its volume is put back for the
    // tests that follow.
    sh("pactl set-source-volume mic 100%");
}

TEST_F(SessionEditorServer, PreviewMetersMoveWithAPlayersToneAlsoWithAPopUpOpen)
{
    Player app(toneFile(1000, 120, 12000), "test", "editormeters");
    // The source is chosen by process number, so the player's stream should exist before the
    // preview starts looking for it.
    ASSERT_TRUE(test::runUntil([&] { return hasStreamOf(app.pid); }, kWait));
    open({QVariantMap{{"InputType", "KEXT"}, {"PID", app.pid}}});
    mEditor.selectTab("EFFECTS");
    mEditor.selectTab("SOURCE");
    auto *left = mEditor.window()->findChild<QVPrefsGraphMeter *>("mSourceOneLeftChannel");
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(test::runUntil([&] { return left->floatValue() > 0.05f; }, kWait));

    // The meter timer also runs while a pop-up's list is open.
    popUp(1)->showPopup();
    // The needle is set to zero by hand while the list is open; only a further meter update can
    // lift it above 0.05 again.
    left->setFloatValue(0);
    EXPECT_TRUE(test::runUntil([&] { return left->floatValue() > 0.05f; }, kWait));
    popUp(1)->hidePopup();

    // Play-through sets live preview and back to none.
    mEditor.setPlaythrough(true);
    EXPECT_EQ(mEditor.sessionRecorder()->previewMode(), OVLPreviewMode::LivePreview);
    EXPECT_TRUE(mEditor.isPlaythrough());
    mEditor.setPlaythrough(false);
    EXPECT_EQ(mEditor.sessionRecorder()->previewMode(), OVLPreviewMode::None);

    // A source change replaces the preview recorder.
    const auto before = mEditor.sessionRecorder();
    choose(1, rowOfDevice(popUp(1), "mic"));
    // Even a change in the second pop-up alone gives the preview a new recorder, so a pointer to
    // the old one must not be kept across a choice.
    EXPECT_NE(mEditor.sessionRecorder(), before);
}

TEST_F(SessionEditorServer, ASourceUnloadedWhileTheSheetIsOpenLeavesThePopUps)
{
    // pactl prints the index of the loaded module, which is needed to unload it again.
    const std::string module = sh("pactl load-module module-null-source source_name=editor_gone rate=48000 channels=1");
    ASSERT_FALSE(module.empty());
    open({device("editor_gone")});
    // The server announces a new source with some delay, so the pop-ups are rebuilt until the row
    // appears. Without this wait the later check for its absence could pass too early.
    ASSERT_TRUE(test::runUntil([&] {
        mEditor.updateSourcePopUps();
        return rowOfDevice(popUp(0), "editor_gone") >= 0;
    }, kWait));
    sh("pactl unload-module " + module);
    // The device notice rebuilds the pop-ups by itself.
    EXPECT_TRUE(test::runUntil([&] { return rowOfDevice(popUp(1), "editor_gone") < 0; }, kWait));
    mEditor.selectTab("EFFECTS");
    mEditor.selectTab("SOURCE");
    // Showing the tab and updating the meters have to cope with a source whose device no longer
    // exists.
    mEditor.updateMeters();
    // The session keeps the chosen device even though it is gone from the pop-ups; its
    // disappearance does not rewrite the user's choice.
    EXPECT_EQ(mEditor.currentSession()->sources().value(0).toMap().value("AudioDeviceUID"), "editor_gone");
}

// One receiver that takes every report; enough for tuning.
class OneReceiver : public RadioTransport {
    // Reports every write as complete and never has input to deliver.
    struct Device : RadioHIDDevice {
        int write(const uint8_t *, size_t length) override { return int(length); }
        int read(uint8_t *, size_t, int) override { return 0; }
    };

public:
    // The path is only a label, as open() ignores it and makes a Device of its own.
    std::vector<RadioHIDInfo> present() override { return {RadioHIDInfo{"usb-editor", "/dev/null", 0x0001}}; }
    std::unique_ptr<RadioHIDDevice> open(const RadioHIDInfo &) override { return std::make_unique<Device>(); }
    // Accepts the callbacks without calling them, so the receiver can be found through present()
    // only.
    bool watch(Arrived, Left) override { return true; }
};

TEST_F(SessionEditorServer, AReceiverSourceShowsTheTunerWhichTunesTheReceiver)
{
    // The description marks this null source as the receiver's audio; nothing in its name
    // "editor_radio" does.
    const std::string module = sh("pactl load-module module-null-source source_name=editor_radio "
                                  "description=RadioSHARK");
    ASSERT_FALSE(module.empty());
    rs_deviceMgr::installSharedManager(std::make_unique<OneReceiver>());
    // The manager takes up the receiver some time after it is installed, and the tuner needs a
    // default device to act on.
    ASSERT_TRUE(test::runUntil([] { return rs_deviceMgr::defaultDevice() != nullptr; }, kWait));
    open({device("editor_radio")});
    mEditor.selectTab("EFFECTS");
    mEditor.selectTab("SOURCE");
    auto *tuner = qobject_cast<QVRadioControl *>(mEditor.optionsControl(0));
    ASSERT_NE(tuner, nullptr);
    // Band 2 is AM and 1 is FM; the 7 shows that an unknown band falls back to FM.
    const struct {
        int band;
        float frequency;
        uint32_t expected;
    } table[] = {{2, 1000, kRadioBandAM}, {1, 101.1f, kRadioBandFM}, {7, 99.5f, kRadioBandFM}};
    for (const auto &row : table) {
        tuner->setSettings({{"Band", row.band}, {"Frequency", row.frequency}});
        // setSettings() only fills the control. The signal stands for the user's action that makes
        // the editor store and apply the settings.
        emit tuner->activated(tuner);
        EXPECT_EQ(rs_deviceMgr::defaultDevice()->band(), row.expected) << row.band;
        const QVariantMap stored = mEditor.currentSession()->sources().value(0).toMap().value("Options").toMap();
        EXPECT_TRUE(stored.contains("Frequency")) << row.band;
    }
    // The sheet is closed before the manager goes away, so no editor is left working with a
    // removed receiver. TearDown() then finds no session to cancel.
    mEditor.cancel();
    rs_deviceMgr::installSharedManager(nullptr);
    sh("pactl unload-module " + module);
}

} // namespace
