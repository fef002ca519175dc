// The device observer on a umockdev test bed (run under umockdev-wrapper): players added and
// removed with their uevents, devices that two names match, and devices without the attributes
// the rules read.
// GLib's headers come first: Qt's keyword macros would otherwise rename their members.
#include <umockdev.h>

#include "OVLIODeviceObserver.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Gives tests a simulated device tree in which USB devices can be added, changed by uevents and
// removed, with a new bed for each test. The observer counts the devices present when it is
// created, then follows the uevents and posts a notification when its count changes; the test
// collects those counts from the main loop. The name rules are also checked alone, without a bed.
class DeviceObserver : public ::testing::Test {
protected:
    void SetUp() override
    {
        mBed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    }
    void TearDown() override
    {
        if (mBed)
            g_object_unref(mBed);
    }
    // A USB device with the given attributes (null: left out).
    QString addDevice(const char *name, const char *vendor, const char *product)
    {
        // The first null ends the attribute pairs and the second ends the property pairs. A null
        // vendor is entered as "0000" and a null product as an empty string, so neither can match
        // a rule.
        gchar *path = umockdev_testbed_add_device(mBed, "usb", name, nullptr, "idVendor", vendor ? vendor : "0000",
                                                  "product", product ? product : "", nullptr, "DEVTYPE",
                                                  "usb_device", nullptr);
        // The returned string belongs to the caller, so it is copied before it is freed.
        const QString syspath = QString::fromUtf8(path);
        g_free(path);
        return syspath;
    }
    UMockdevTestbed *mBed = nullptr;
};

} // namespace

TEST(DeviceObserverRules, NamesMatchTheirProductsOfThePlayerMaker)
{
    struct Case {
        const char *name, *vendor, *product;
        bool matches;
    } cases[] = {
        {"iPod", "05ac", "iPod", true},
        {"com_apple_driver_iPodNub", "05AC", "Pocket iPod", true},
        {"iPhone", "05ac", "iPhone", true},
        {"iPhone", "05ac", "iPod", false},
        {"iPod", "1234", "iPod", false},
        {"iPod", "", "", false},
        {"somethingElse", "05ac", "iPod", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLIODeviceObserver::serviceNameMatches(c.name, c.vendor, c.product), c.matches) << c.name << " " << c.product;
    // One name without a rule makes the whole request fail, even beside a valid one.
    EXPECT_FALSE(OVLIODeviceObserver::initWithIOServiceNames({"iPod", "somethingElse"})) << "a name without a rule";
}

TEST_F(DeviceObserver, AddingAndRemovingAPlayerPostsTheCountAndTwoNamesCountTwice)
{
    addDevice("mouse", "046d", "USB Mouse");
    addDevice("bare", nullptr, nullptr);
    const QString first = addDevice("ipod1", "05ac", "iPod");
    auto observer = OVLIODeviceObserver::initWithIOServiceNames(
        {"com_apple_driver_iPodSBCNub", "com_apple_driver_iPodNub", "iPhone", "iPod"});
    ASSERT_TRUE(observer);
    // The count is of matches, not devices: the three iPod names match the one player, iPhone does
    // not, and the mouse and the bare device add nothing.
    EXPECT_EQ(observer->numberOfConnectedDevices(), 3) << "three of the names match one player";

    QList<int> posted;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(OVLNumberOfDevicesDidChangeNotification, observer.get(),
                                                         [&](const plat::Notification &) {
                                                             // Reading the count inside the handler proves that
                                                             // it is already updated when the notification goes
                                                             // out.
                                                             posted.append(observer->numberOfConnectedDevices());
                                                         }));
    const QString phone = addDevice("iphone1", "05ac", "iPhone");
    umockdev_testbed_uevent(mBed, phone.toUtf8().constData(), "add");
    ASSERT_TRUE(plat::test::runUntil([&] { return !posted.isEmpty(); }));
    EXPECT_EQ(posted, QList<int>{4});

    umockdev_testbed_uevent(mBed, first.toUtf8().constData(), "remove");
    umockdev_testbed_remove_device(mBed, first.toUtf8().constData());
    ASSERT_TRUE(plat::test::runUntil([&] { return posted.size() == 2; }));
    // The phone had raised the count from 3 to 4, and the player takes its three matches with it:
    // 4 - 3 = 1.
    EXPECT_EQ(posted.last(), 1);

    // An event that changes nothing posts nothing.
    const QString other = addDevice("keyboard", "046d", "Keyboard");
    umockdev_testbed_uevent(mBed, other.toUtf8().constData(), "add");
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // before the number of posts is checked.
    plat::test::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(posted.size(), 2);
}
