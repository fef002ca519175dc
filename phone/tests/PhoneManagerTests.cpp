// The phone manager on the simulated phone: devices reported on the main thread, phones kept
// only for the phone class, removal told to every delegate, the search started and ended by
// the delegates.
#include "KBDYPhoneManager.h"
#include "PhoneFixture.h"

#include <atomic>
#include <thread>

namespace {

// Stores what it is told, null phones included. The stored pointers keep the phones alive, so
// tests that count device references clear these lists first.
struct RecordingDelegate : KBDYPhoneManagerDelegate {
    void phoneConnected(const std::shared_ptr<KBDYPhone> &phone) override { connected.push_back(phone); }
    void phoneRemoved(const std::shared_ptr<KBDYPhone> &phone) override { removed.push_back(phone); }
    std::vector<std::shared_ptr<KBDYPhone>> connected, removed;
};

class PhoneManagerTest : public PhoneFixture {
protected:
    // The manager is shut down and the queued events are run while the device and the backend
    // still exist; only then does the base class let go of them.
    void TearDown() override
    {
        if (auto manager = gKBDYPhoneManager())
            manager->shutdown();
        plat::test::processPendingEvents();
        PhoneFixture::TearDown();
    }
};

} // namespace

TEST_F(PhoneManagerTest, PhoneIsReportedWithItsInformationAndItsRemovalReachesEveryDelegate)
{
    // Set before the device is attached, so the name is there when the manager reads the phone's
    // information.
    device->setValue({}, QStringLiteral("DeviceName"), QStringLiteral("Kim's phone"));
    RecordingDelegate first, second;
    auto manager = KBDYPhoneManager::sharedManager();
    EXPECT_EQ(KBDYPhoneManager::sharedManager(), manager);
    manager->addDelegate(&first);
    manager->addDelegate(&second);
    EXPECT_EQ(simulator->subscriptions(), 1) << "one search for all delegates";

    simulator->attach(device);
    // Waits for the delegate added last; the next line then requires that the first one has been
    // told by the same time.
    ASSERT_TRUE(plat::test::runUntil([&] { return second.connected.size() == 1; }));
    ASSERT_EQ(first.connected.size(), 1u);
    ASSERT_TRUE(first.connected[0]);
    // Both delegates get the same phone object, not one each.
    EXPECT_EQ(first.connected[0], second.connected[0]);
    const QVariantMap info = first.connected[0]->phoneInformation();
    EXPECT_EQ(info.value(KBDYPhoneNameKey).toString(), QStringLiteral("Kim's phone"));
    EXPECT_EQ(info.value(KBDYPhoneClassKey).toString(), QStringLiteral("iPhone"));
    // 1013 is the number of version 1.1.3: 1 * 1000 + 1 * 10 + 3.
    EXPECT_EQ(first.connected[0]->phoneFirmwareVersion(), 1013);
    EXPECT_EQ(manager->phones().size(), 1);
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 1);
    EXPECT_EQ(manager->phoneForInfo({{KBDYPhoneNameKey, QStringLiteral("Kim's phone")}}), first.connected[0]);
    EXPECT_FALSE(manager->phoneForInfo({{KBDYPhoneNameKey, QStringLiteral("Other")}}));
    EXPECT_FALSE(device->isConnected()) << "closed again after reading its information";

    // A client's phone outlives the manager's list.
    std::shared_ptr<KBDYPhone> held = first.connected[0];
    simulator->detach(device);
    ASSERT_TRUE(plat::test::runUntil([&] { return second.removed.size() == 1; }));
    ASSERT_EQ(first.removed.size(), 1u);
    EXPECT_EQ(first.removed[0], held);
    EXPECT_TRUE(manager->phones().isEmpty());
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 0);
    // An empty result means no error: the held phone can still be opened and read after the
    // manager has dropped it.
    EXPECT_EQ(held->updateInformation(), std::nullopt);

    // One delegate is still registered, so the search has to go on.
    manager->removeDelegate(&first);
    EXPECT_EQ(simulator->subscriptions(), 1);
    manager->removeDelegate(&second);
    EXPECT_EQ(simulator->subscriptions(), 0) << "the last delegate ends the search";
}

TEST_F(PhoneManagerTest, DeviceOfAnotherClassIsReportedAsNoPhoneAndNotKept)
{
    device->setValue({}, QStringLiteral("DeviceClass"), QStringLiteral("iPod"));
    RecordingDelegate delegate;
    auto manager = KBDYPhoneManager::sharedManager();
    manager->addDelegate(&delegate);
    simulator->attach(device);
    ASSERT_TRUE(plat::test::runUntil([&] { return delegate.connected.size() == 1; }));
    // The delegate is called, but with a null pointer, so receivers have to check for it.
    EXPECT_FALSE(delegate.connected[0]);
    EXPECT_TRUE(manager->phones().isEmpty());
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 0);
    // One reference from create and one from attach; a third would mean that the manager had kept
    // the rejected device.
    EXPECT_EQ(device->mRefs.load(), 2) << "held by the test and the simulator only";
    // Since no phone was kept for this device, its departure must not be told either.
    simulator->detach(device);
    plat::test::processPendingEvents();
    EXPECT_TRUE(delegate.removed.empty());
}

TEST_F(PhoneManagerTest, DeviceThatCannotBeOpenedIsToldToNobody)
{
    device->setPaired(false);
    RecordingDelegate delegate;
    auto manager = KBDYPhoneManager::sharedManager();
    manager->addDelegate(&delegate);
    simulator->attach(device);
    // No delegate call will come to wait for, so the attempt to connect is the sign that the
    // manager has dealt with the device. Running the remaining events then gives a wrong report
    // the chance to arrive.
    ASSERT_TRUE(plat::test::runUntil([&] { return device->callCount(QStringLiteral("connect")) >= 1; }));
    plat::test::processPendingEvents();
    EXPECT_TRUE(delegate.connected.empty());
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 0);
    EXPECT_STREQ(KBDYErrorGetFile(), "KBDYPhoneInternal");
    EXPECT_FALSE(device->isConnected());
}

TEST_F(PhoneManagerTest, PhonesPresentBeforeTheSearchAreReportedAndShutdownLetsGo)
{
    // This device comes with a reference of its own, which TearDown knows nothing about; the test
    // releases it at the end.
    KBDYSimulatedDevice *second = KBDYSimulatedDevice::create(root + QStringLiteral("-2"));
    second->setValue({}, QStringLiteral("DeviceName"), QStringLiteral("Second"));
    // Both devices are attached before anyone subscribes, so they have to be reported by the start
    // of the search and not by an arrival.
    simulator->attach(device);
    simulator->attach(second);
    RecordingDelegate delegate;
    auto manager = KBDYPhoneManager::sharedManager();
    manager->addDelegate(&delegate);
    ASSERT_TRUE(plat::test::runUntil([&] { return delegate.connected.size() == 2; }));
    EXPECT_EQ(manager->phones().size(), 2);
    // The list carries references to its phones and has to go back through
    // KBDYPhoneManagerReleasePhoneList.
    std::vector<KBDYPhoneRef> phones = KBDYPhoneManagerGetPhones();
    EXPECT_EQ(phones.size(), 2u);
    KBDYPhoneManagerReleasePhoneList(phones);
    // The delegate's pointers would keep the phones, and through them the devices, alive and spoil
    // the reference count below.
    delegate.connected.clear();

    manager->shutdown();
    EXPECT_FALSE(gKBDYPhoneManager());
    EXPECT_EQ(simulator->subscriptions(), 0);
    // -1 says that there is no manager, while 0 would mean a manager without phones.
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), -1);
    manager.reset();
    EXPECT_EQ(second->mRefs.load(), 2) << "only the test and the simulator hold the device";
    simulator->detach(second);
    AMDeviceRelease(second);
}

TEST_F(PhoneManagerTest, ClassLayerAnswersErrorObjectsOfTheFailingOperation)
{
    makePhone();
    auto object = KBDYPhone::_phoneWithPhoneRef(phone);
    // The failure is used up by one call, which is why the second open below succeeds without a
    // reset.
    device->failCall(QStringLiteral("connect"), kAMDNotConnectedError);
    auto error = object->open();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("com.kobrant.dynel"));
    EXPECT_EQ(error->code, kAMDNotConnectedError);
    EXPECT_EQ(error->userInfo.value(QStringLiteral("file")).toString(), QStringLiteral("KBDYPhoneInternal"));
    EXPECT_GT(error->userInfo.value(QStringLiteral("line")).toInt(), 0);

    EXPECT_EQ(object->open(), std::nullopt);
    error = object->readFileAtPath(QStringLiteral("/missing"), nullptr);
    ASSERT_TRUE(error);
    // The failed open left kAMDNotConnectedError behind; the read must report its own code
    // instead.
    EXPECT_EQ(error->code, kAFCObjectNotFoundError) << "not the earlier failure";
    EXPECT_EQ(object->writeData("ring", QStringLiteral("/iTunes_Control/Ringtones/A.m4r")), std::nullopt);
    QByteArray back;
    EXPECT_EQ(object->readFileAtPath(QStringLiteral("/iTunes_Control/Ringtones/A.m4r"), &back), std::nullopt);
    EXPECT_EQ(back, "ring");
    EXPECT_EQ(object->listDirectoryAtPath(QStringLiteral("/iTunes_Control/Ringtones")), QStringList{"A.m4r"});
    EXPECT_TRUE(device->isConnected());
    object->close();
    EXPECT_FALSE(device->isConnected());
}

// The old manager is shut down but still referenced when its successor is made. Its destruction
// must not clear the global entry, which by then belongs to the new one.
TEST_F(PhoneManagerTest, ManagerLeftAfterShutdownDoesNotStopItsSuccessor)
{
    auto old = KBDYPhoneManager::sharedManager();
    old->shutdown();
    auto fresh = KBDYPhoneManager::sharedManager();
    EXPECT_NE(old, fresh);
    RecordingDelegate delegate;
    fresh->addDelegate(&delegate);
    old.reset();
    // 0 and not -1: the new manager is still the registered one.
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 0);
    simulator->attach(device);
    ASSERT_TRUE(plat::test::runUntil([&] { return delegate.connected.size() == 1; }));
    EXPECT_EQ(fresh->phones().size(), 1);
}

TEST_F(PhoneManagerTest, PhoneListReadOnAnotherThreadWhileDevicesComeAndGo)
{
    RecordingDelegate delegate;
    auto manager = KBDYPhoneManager::sharedManager();
    manager->addDelegate(&delegate);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, seen{0};
    // The sync thread's view: retained copies of the list, used after the main thread let go.
    std::thread reader([&] {
        while (!stop.load()) {
            std::vector<KBDYPhoneRef> phones = KBDYPhoneManagerGetPhones();
            // Each entry is retained, so reading its device stays valid even when the main thread
            // has just removed that phone.
            for (KBDYPhoneRef p : phones)
                if (KBDYPhoneRawDevice(p) == device)
                    ++seen;
            // Yielding between use and release gives the main thread a chance to drop the phone
            // while this list still holds it.
            std::this_thread::yield();
            KBDYPhoneManagerReleasePhoneList(phones);
            ++reads;
        }
    });
    // Every round waits for both reports, so the i-th attach and detach are finished before the
    // next begins.
    for (size_t i = 1; i <= 40; ++i) {
        simulator->attach(device);
        ASSERT_TRUE(plat::test::runUntil([&] { return delegate.connected.size() == i; }));
        simulator->detach(device);
        ASSERT_TRUE(plat::test::runUntil([&] { return delegate.removed.size() == i; }));
    }
    // The reader may not have had a turn during the 40 rounds; without one full read the test
    // would prove nothing.
    ASSERT_TRUE(plat::test::runUntil([&] { return reads.load() > 0; }));
    stop = true;
    // Joined before the counts are checked, because a list still in the reader's hands would hold
    // references.
    reader.join();
    delegate.connected.clear();
    delegate.removed.clear();
    EXPECT_EQ(KBDYGetConnectedPhoneCount(), 0);
    // The simulator gave up its reference at the last detach, so only the one from create is left.
    EXPECT_EQ(device->mRefs.load(), 1) << "every phone record let go of the device";
}
