// The receiver's sound device among the private sound server's sources.
#include "QVIdentity.h"
#include "rs_deviceMgr.h"

#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Known by its USB identity, or by its name; "Default Device" follows the default input.
TEST(RadioDevice, RecognisedByUSBIdentityOrName)
{
    // The names and description do not mention the receiver, so only the vendor and product
    // identifiers can identify this source. pactl prints the new module's index, which is kept for
    // unloading.
    const std::string byIdentity = devtest::sh(
        "pactl load-module module-remap-source master=mic source_name=radio_usb "
        "source_properties=\"'device.vendor.id=077d device.product.id=627a device.description=Tuner'\"");
    // The same vendor with another product: the vendor alone must not be enough.
    const std::string otherIdentity = devtest::sh(
        "pactl load-module module-remap-source master=mic source_name=radio_other "
        "source_properties=\"'device.vendor.id=077d device.product.id=0001 device.description=Other'\"");
    const std::string byName = devtest::sh("pactl load-module module-null-source source_name=radio_named description=radioSHARK");
    ASSERT_FALSE(byIdentity.empty());
    ASSERT_FALSE(otherIdentity.empty());
    ASSERT_FALSE(byName.empty());
    // The new sources become known to this process some time after pactl returns, hence the
    // polling.
    ASSERT_TRUE(plat::test::runUntil([] { return rs_deviceMgr::isDeviceUIDRadioShark("radio_usb"); }, 60s));
    ASSERT_TRUE(plat::test::runUntil([] { return rs_deviceMgr::isDeviceUIDRadioShark("radio_named"); }, 60s));
    // Checked only once radio_named, loaded later, has been recognised; before that, false could
    // just mean that the source was not known yet.
    EXPECT_FALSE(rs_deviceMgr::isDeviceUIDRadioShark("radio_other"));
    EXPECT_FALSE(rs_deviceMgr::isDeviceUIDRadioShark("mic"));
    EXPECT_FALSE(rs_deviceMgr::isDeviceUIDRadioShark("qv-no-such-device"));

    // Kept so that the default source can be put back, which at the same time tests the change
    // away from the receiver.
    const std::string previous = devtest::sh("pactl get-default-source");
    devtest::sh("pactl set-default-source radio_named");
    EXPECT_TRUE(plat::test::runUntil([] { return rs_deviceMgr::isDeviceUIDRadioShark(QV_DEFAULT_DEVICE_UID); }, 60s));
    devtest::sh("pactl set-default-source '" + previous + "'");
    EXPECT_TRUE(plat::test::runUntil([] { return !rs_deviceMgr::isDeviceUIDRadioShark(QV_DEFAULT_DEVICE_UID); }, 60s));
    for (const std::string &m : {byIdentity, otherIdentity, byName})
        devtest::sh("pactl unload-module " + m);
}
