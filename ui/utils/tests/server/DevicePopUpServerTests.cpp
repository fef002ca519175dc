// The input-device pop-up against the private sound server.
#include "QVIdentity.h"
#include "QVUtils.h"
#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <QComboBox>
#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

// Row whose represented object carries this UID, or -1. A row without that map cannot match a
// non-empty UID.
int rowOfUID(QComboBox &p, const QString &uid)
{
    for (int i = 0; i < p.count(); ++i)
        if (p.itemData(i, kQVPopUpRepresentedObjectRole).toMap().value("AudioDeviceUID") == uid)
            return i;
    return -1;
}

// Takes a fresh snapshot on each call, so it can serve as the condition that runUntil polls.
bool listed(const QString &uid)
{
    for (const auto &d : QVUtils::readInputDevices().devices)
        if (d.uid == uid)
            return true;
    return false;
}

} // namespace

TEST(DevicePopUpServer, ListsTheServersSources)
{
    // The output is kept because unloading at the end needs it as the module's handle.
    const std::string module = devtest::sh("pactl load-module module-null-source source_name=qv_popup_src "
                                           "description=PopUpSource");
    ASSERT_FALSE(module.empty());
    // The new source may show up in the listing only some time after pactl returns, hence the
    // wait.
    ASSERT_TRUE(plat::test::runUntil([] { return listed("qv_popup_src"); }));

    const QVInputDeviceSnapshot snap = QVUtils::readInputDevices();
    ASSERT_EQ(snap.listStatus, 0);
    ASSERT_FALSE(snap.defaultName.isEmpty());

    QComboBox p;
    // The last argument names "mic", which gets a row of its own; the checks below expect it
    // disabled and tagged -1.
    EXPECT_TRUE(QVUtils::updateAudioDevicePopUp(&p, "", "qv_popup_src", 0, {"mic"}));
    EXPECT_EQ(p.itemText(0), "Default Device (" + snap.defaultName + ")");
    const int mic = rowOfUID(p, "mic");
    const int added = rowOfUID(p, "qv_popup_src");
    // Row 0 is the default entry, so a real device must sit below it.
    ASSERT_GT(mic, 0);
    ASSERT_GT(added, 0);
    EXPECT_EQ(p.itemText(added), "PopUpSource");
    EXPECT_EQ(p.currentIndex(), added);
    auto *model = qobject_cast<QStandardItemModel *>(p.model());
    EXPECT_FALSE(model->item(mic)->isEnabled());
    EXPECT_EQ(model->item(mic)->data(kQVPopUpTagRole).toInt(), -1);
    EXPECT_TRUE(model->item(added)->isEnabled());

    QComboBox byDefault;
    // Asking for the default UID has to select row 0 and still count as found.
    EXPECT_TRUE(QVUtils::updateAudioDevicePopUp(&byDefault, "", QV_DEFAULT_DEVICE_UID, 0, {}));
    EXPECT_EQ(byDefault.currentIndex(), 0);

    devtest::sh("pactl unload-module " + module);
    EXPECT_TRUE(plat::test::runUntil([] { return !listed("qv_popup_src"); }));
    QComboBox gone;
    // With its source unloaded, the requested UID yields false and no leftover row.
    EXPECT_FALSE(QVUtils::updateAudioDevicePopUp(&gone, "", "qv_popup_src", 0, {}));
    EXPECT_EQ(rowOfUID(gone, "qv_popup_src"), -1);
}
