/*
 * Runs the receiver classes and their manager against an in-memory bus and compares the bytes that
 * reach it. A test plugs receivers into the bus of a Radio, installs a manager over it and drives
 * the receiver it gets back; the bus keeps what was written, and the observers in Radio keep the
 * notifications. Receivers plugged before install() are found by the manager's first look, later
 * ones through the bus's callbacks. Versions 1 and 16 stand for the two hardware generations. The
 * last two tests do without the simulated bus.
 */
#include "SimulatedRadio.h"
#include "rs_deviceMgr.h"

#include "NotificationCenter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The spaces only make the literals readable: "C0 20" becomes the two bytes C0 and 20. The report
// identifier is left out, as the bus strips it before keeping a report.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The bus is shared with the transport, so a test can still plug receivers and read reports after
// the transport has moved into the manager. The observers capture this, so a Radio has to stay
// where it was built.
struct Radio {
    std::shared_ptr<SimulatedBus> bus = std::make_shared<SimulatedBus>();
    rs_deviceMgr *mgr = nullptr;
    QStringList heard;
    plat::ObserverGuard connectGuard, disconnectGuard;

    // The observers are registered here, ahead of install(), so that the "connect" for a receiver
    // already on the bus is heard as well.
    Radio()
    {
        auto &c = plat::NotificationCenter::defaultCenter();
        connectGuard = plat::ObserverGuard(c, c.addObserver(kRadioConnectNotification, nullptr,
                                                            [this](const plat::Notification &) { heard << "connect"; }));
        disconnectGuard = plat::ObserverGuard(c, c.addObserver(kRadioDisconnectNotification, nullptr,
                                                               [this](const plat::Notification &) { heard << "disconnect"; }));
    }
    rs_deviceMgr *install()
    {
        mgr = rs_deviceMgr::installSharedManager(std::make_unique<SimulatedTransport>(bus));
        return mgr;
    }
    // Takes the shared manager away for the next test. The body runs before the members are
    // destroyed, so the bus, the list and the observers still exist while the manager goes.
    ~Radio() { rs_deviceMgr::installSharedManager(nullptr); }
};

} // namespace

// The reports of both generations for the stations the receiver is known to take.
TEST(RadioReceiver, TuneReportsOfBothGenerations)
{
    const struct {
        uint16_t version;
        float value;
        uint32_t band;
        const char *report;
        int times; // the second, equal setting is dropped by the first generation only
    } cases[] = {
        {1, 94.1f, kRadioBandFM, "C0 00 20 C3 00 00", 1},
        {16, 94.1f, kRadioBandFM, "81 07 57 33 04 00 28", 2},
        {16, 1180.0f, kRadioBandAM, "81 52 1C F3 36 00 24", 2},
    };
    // A fresh bus and manager for each case, so that no case starts from the station or generation
    // of the one before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        Radio radio;
        radio.bus->plug("rx", c.version);
        radio.install();
        rs_device *d = rs_deviceMgr::defaultDevice();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->hardwareVersion(), c.version);
        // Drops whatever was written while the receiver was being set up; only the tuning is
        // compared.
        radio.bus->reports.clear();
        d->setFrequencyWithBand(c.value, c.band);
        // The whole sequence is compared, so a missing report fails as much as an extra one: a
        // single call gives one report on version 1 and two equal ones on version 16.
        EXPECT_EQ(radio.bus->bytesOf("rx"), QList<QByteArray>(c.times, hex(c.report)));
    }
    // First generation on AM 1180 from another band's frequency goes by way of 1180 itself.
    Radio radio;
    radio.bus->plug("rx", 1);
    radio.install();
    rs_deviceMgr::defaultDevice()->setFrequencyWithBand(1180.0f, kRadioBandAM);
    // Earlier reports were not cleared here, so only the last one, which leaves the receiver on
    // 1180 kHz, is looked at.
    EXPECT_EQ(radio.bus->bytesOf("rx").last(), hex("C0 20 06 5E 00 00"));
}

// The jump from 530 to 1710 kHz spans 1180 kHz and takes two reports; the step from 1710 to 1500
// spans 210 kHz and takes one. The test fixes these two distances, not the limit between them.
TEST(RadioReceiver, FirstGenerationJumpsOnAMByWayOf1180)
{
    Radio radio;
    radio.bus->plug("rx", 1);
    radio.install();
    rs_device *d = rs_deviceMgr::defaultDevice();
    d->setFrequencyWithBand(530.0f, kRadioBandAM);
    // Tuning to 530 kHz only sets the starting point, so its reports are dropped.
    radio.bus->reports.clear();
    d->setFrequencyWithBand(1710.0f, kRadioBandAM);
    // This refers to the bus's own list, so it is read before the clear() further down. The size
    // is asserted because r[1] would otherwise reach past the end.
    const auto &r = radio.bus->reports;
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].bytes, hex("C0 20 06 5E 00 00")) << "1180 kHz first";
    // The third and fourth bytes hold N, high byte first: 2160 is 0x0870. The report for 1180 kHz
    // carries 0x065E, which is 1630; both lie 450 above the station in kHz.
    EXPECT_EQ(r[1].bytes, hex("C0 20 08 70 00 00")) << "then 1710 kHz (N = 2160)";
    // The times are those at which the bus took the reports. Only a lower bound is checked, so a
    // slow machine cannot fail it.
    EXPECT_GE(r[1].at - r[0].at, std::chrono::milliseconds(100));
    EXPECT_EQ(d->frequency(), 1710u);
    EXPECT_EQ(d->amFrequency(), 1710u);
    // A short step goes straight there.
    radio.bus->reports.clear();
    d->setFrequencyWithBand(1500.0f, kRadioBandAM);
    EXPECT_EQ(radio.bus->reports.size(), 1);
}

// Stations are given in MHz on FM and in kHz on AM, and frequency() answers in kHz for both.
// Values between steps are moved onto one: 101.16 MHz gives 101100 and not the nearest tenth,
// 101200, while 999.2 kHz goes up to 1000. Both ends of the two bands are accepted.
TEST(RadioReceiver, FrequenciesFromStationsAndBands)
{
    Radio radio;
    radio.bus->plug("rx", 16);
    radio.install();
    rs_device *d = rs_deviceMgr::defaultDevice();
    const struct {
        float value;
        uint32_t band;
        uint32_t kHz;
    } cases[] = {
        {101.1f, kRadioBandFM, 101100}, {101.16f, kRadioBandFM, 101100}, {999.2f, kRadioBandAM, 1000},
        {87.5f, kRadioBandFM, 87500},   {108.1f, kRadioBandFM, 108100},  {530.0f, kRadioBandAM, 530},
        {1710.0f, kRadioBandAM, 1710},
    };
    // One receiver takes the cases in turn, so changes of band in both directions are covered too.
    for (const auto &c : cases) {
        EXPECT_TRUE(d->setFrequencyWithBand(c.value, c.band)) << c.value;
        EXPECT_EQ(d->frequency(), c.kHz) << c.value;
    }
}

// Frequencies that no band holds are refused before any report, on both generations; the
// receiver stays on its station.
TEST(RadioReceiver, InvalidFrequenciesSendNoReport)
{
    // Besides values just outside a band (87.3 and 108.2 MHz, 520 and 1711 kHz) there are an
    // unknown band number and stations that belong to the other band. NaN, infinity and 1e12 have
    // no defined conversion to a 32-bit integer, so they must be refused while still floating
    // point; checking the converted number would be too late.
    const struct {
        float value;
        uint32_t band;
    } refused[] = {
        {NAN, kRadioBandFM},   {NAN, kRadioBandAM},     {INFINITY, kRadioBandFM}, {-5.0f, kRadioBandAM},
        {-94.1f, kRadioBandFM}, {0.0f, kRadioBandFM},   {1e12f, kRadioBandFM},    {87.3f, kRadioBandFM},
        {108.2f, kRadioBandFM}, {520.0f, kRadioBandAM}, {1711.0f, kRadioBandAM},  {94.1f, 0x12345678},
        {1180.0f, kRadioBandFM}, {94.1f, kRadioBandAM},
    };
    for (uint16_t version : {uint16_t(1), uint16_t(16)}) {
        Radio radio;
        radio.bus->plug("rx", version);
        radio.install();
        rs_device *d = rs_deviceMgr::defaultDevice();
        // Gives the receiver a known station, which the refusals below have to leave alone.
        ASSERT_TRUE(d->setFrequencyWithBand(94.1f, kRadioBandFM));
        for (const auto &c : refused) {
            radio.bus->reports.clear();
            EXPECT_FALSE(d->setFrequencyWithBand(c.value, c.band)) << version << " " << c.value;
            EXPECT_EQ(radio.bus->bytesOf("rx"), QList<QByteArray>()) << version << " " << c.value;
            EXPECT_EQ(d->frequency(), 94100u) << version << " " << c.value;
            EXPECT_EQ(d->band(), uint32_t(kRadioBandFM)) << version << " " << c.value;
        }
        // Straight in kHz on the current band, too.
        radio.bus->reports.clear();
        d->setFrequency(0);
        // 200000 kHz is 200 MHz, far above the FM end of 108.1 MHz.
        d->setFrequency(200000);
        EXPECT_EQ(radio.bus->bytesOf("rx"), QList<QByteArray>()) << version;
        EXPECT_EQ(d->frequency(), 94100u);
    }
}

TEST(RadioReceiver, LedReports)
{
    Radio radio;
    radio.bus->plug("v1", 1);
    radio.bus->plug("v2", 16);
    radio.install();
    // The receivers are told apart by hardware version, so the test does not depend on the order
    // in which the manager lists them.
    rs_device *v1 = radio.mgr->deviceAtIndex(0)->hardwareVersion() == 1 ? radio.mgr->deviceAtIndex(0) : radio.mgr->deviceAtIndex(1);
    rs_device *v2 = v1 == radio.mgr->deviceAtIndex(0) ? radio.mgr->deviceAtIndex(1) : radio.mgr->deviceAtIndex(0);
    radio.bus->reports.clear();
    v1->setRedLED(true);
    v1->setRedLED(false);
    // The second argument picks the report on the first generation: 0 gives A0 with 0x40 for half
    // intensity, 2 gives A1 with 0x08. The second generation answers 0.25 and 2 with a single 83
    // report holding 0x20.
    v1->setBlueLEDIntensity(0.5f, 0);
    v1->setBlueLEDIntensity(0.5f, 2);
    v2->setRedLED(true);
    v2->setBlueLEDIntensity(0.25f, 2);
    EXPECT_EQ(radio.bus->bytesOf("v1"), (QList<QByteArray>{hex("A9 00 00 00 00 00"), hex("A8 00 00 00 00 00"),
                                                           hex("A0 40 00 00 00 00"), hex("A1 08 00 00 00 00")}));
    EXPECT_EQ(radio.bus->bytesOf("v2"), (QList<QByteArray>{hex("84 01 00 00 00 00 00"), hex("83 20 00 00 00 00 00")}));
}

// Receivers come and go: the first posts "rs_connect", the last leaving "rs_disconnect"; other
// releases and receivers that do not open are left out.
TEST(RadioReceiver, ManagerFollowsReceiversInAndOut)
{
    Radio radio;
    radio.bus->plug("a", 1);
    // Version 2 here and version 3 below belong to neither generation, so the manager hears of
    // them but does not list them.
    radio.bus->plug("odd", 2);
    radio.install();
    EXPECT_EQ(radio.mgr->devices().size(), 1u);
    EXPECT_EQ(radio.heard, QStringList{"connect"});
    radio.bus->plug("b", 16);
    radio.bus->plug("c", 3);
    // Set only while "d" arrives: the manager is told of it, gets no device from open() and must
    // leave it out without a notification.
    radio.bus->failOpen = true;
    radio.bus->plug("d", 16);
    radio.bus->failOpen = false;
    ASSERT_EQ(radio.mgr->devices().size(), 2u);
    EXPECT_EQ(radio.mgr->deviceAtIndex(1)->locationID(), "b");
    EXPECT_EQ(radio.mgr->deviceAtIndex(2), nullptr);
    EXPECT_EQ(radio.heard, QStringList{"connect"});

    radio.bus->unplug("a");
    EXPECT_EQ(radio.heard, QStringList{"connect"}) << "one is left";
    EXPECT_EQ(rs_deviceMgr::defaultDevice()->locationID(), "b");
    // A location the manager does not know is still reported as left; it must neither remove "b"
    // nor post anything.
    radio.bus->unplug("nobody");
    radio.bus->unplug("b");
    EXPECT_EQ(radio.heard, (QStringList{"connect", "disconnect"}));
    EXPECT_FALSE(radio.mgr->deviceIsConnected());
    EXPECT_EQ(rs_deviceMgr::defaultDevice(), nullptr);
    // The same location comes back with another version. The list was empty, so this counts as a
    // first arrival again.
    radio.bus->plug("a", 16);
    EXPECT_EQ(radio.heard, (QStringList{"connect", "disconnect", "connect"}));
}

// HID failures are reported as statuses; a receiver unplugged while it is being tuned fails its
// reports, leaves the list when the monitor says so, and nothing breaks.
TEST(RadioReceiver, HidFailuresAndUnplugMidTune)
{
    Radio radio;
    radio.bus->plug("rx", 16);
    radio.install();
    rs_device *d = rs_deviceMgr::defaultDevice();
    // No report identifier is included. The simulated device refuses a write that does not begin
    // with 0, so a status of 0 also shows that the receiver put one in front.
    const uint8_t report[7] = {0x81, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(d->sendUSBReport(report, sizeof report), 0);
    radio.bus->failWrite = true;
    EXPECT_EQ(d->sendUSBReport(report, sizeof report), -1);
    radio.bus->failWrite = false;
    uint8_t in[8] = {};
    EXPECT_EQ(d->requestUSBReport(in, sizeof in), 0);
    EXPECT_EQ(in[0], 0x01);
    // The bus sets no upper limit on length and would take these zeros, so the failure comes from
    // the receiver's own check.
    const uint8_t tooLong[80] = {};
    EXPECT_EQ(d->sendUSBReport(tooLong, sizeof tooLong), -1);

    // Gone from the bus before the monitor tells: the tuning fails quietly.
    radio.bus->plugged.erase("rx");
    radio.bus->reports.clear();
    d->setFrequencyWithBand(99.5f, kRadioBandFM);
    EXPECT_TRUE(radio.bus->reports.isEmpty());
    EXPECT_EQ(d->requestUSBReport(in, sizeof in), -1);
    // The manager owns the receiver and drops it during this call; d must not be used afterwards.
    radio.bus->unplug("rx");
    EXPECT_TRUE(radio.mgr->devices().empty());
}

TEST(RadioReceiver, RemembersStationsInTheDefaults)
{
    // Sends the settings to a scratch directory in place of the user's configuration. The variable
    // stays set for the rest of the process.
    qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
    Radio radio;
    radio.bus->plug("rx", 16);
    radio.install();
    rs_device *d = rs_deviceMgr::defaultDevice();
    // AM first and FM last, so both bands have a station of their own and FM is the current band
    // when the settings are written.
    d->setFrequencyWithBand(1000.0f, kRadioBandAM);
    d->setFrequencyWithBand(99.5f, kRadioBandFM);
    d->writePrefs();
    // Installing through the second Radio replaces the shared manager, which owned d, so only e is
    // used from here. At the end both destructors ask for no manager, the second time to no
    // effect.
    Radio other;
    // Another location on purpose: the stations come back although this is not the receiver that
    // wrote them.
    other.bus->plug("rx2", 16);
    other.install();
    rs_device *e = rs_deviceMgr::defaultDevice();
    e->readPrefs();
    EXPECT_EQ(e->fmFrequency(), 99500u);
    EXPECT_EQ(e->amFrequency(), 1000u);
    EXPECT_EQ(e->band(), uint32_t(kRadioBandFM));
}

// Either the UID or the name is enough, and case counts: both "RadioSHARK" and "radioSHARK" are
// accepted, "RADIOSHARK" is not. In the first two cases the name says nothing, in the fourth the
// UID says nothing.
TEST(RadioReceiver, RecognisesTheReceiversSoundDevice)
{
    const struct {
        const char *uid;
        const char *name;
        bool is;
    } cases[] = {
        {"AppleUSBAudioEngine:Griffin Technology, Inc.:RadioSHARK:1a2b", "x", true},
        {"AppleUSBAudioEngine:Griffin Technology, Inc.:radioSHARK", "", true},
        {"alsa_input.usb-Griffin_Technology__Inc._RadioSHARK-00.analog-stereo", "RadioSHARK", true},
        {"alsa_input.usb-x", "radioSHARK", true},
        {"alsa_input.usb-x", "RADIOSHARK", false},
        {"mic", "Microphone", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rs_deviceMgr::isRadioSharkDevice(c.uid, c.name), c.is) << c.uid << " " << c.name;
    EXPECT_FALSE(rs_deviceMgr::isDeviceUIDRadioShark(QString()));
}

TEST(RadioReceiver, TheHidapiTransportLooksForReceiversAndRefusesANodeThatIsNone)
{
    // The real transport over hidapi and libudev, both opened at its first call: what it finds has a
    // node to open, and a missing node opens nothing.
    std::unique_ptr<RadioTransport> transport = createHidapiRadioTransport();
    ASSERT_TRUE(transport);
    // With no receiver attached the loop has nothing to check, so the test does not need the
    // hardware.
    for (const RadioHIDInfo &info : transport->present())
        EXPECT_FALSE(info.path.isEmpty()) << info.locationID.toStdString();
    RadioHIDInfo none;
    none.path = QStringLiteral("/nonexistent/hidraw99");
    EXPECT_FALSE(transport->open(none));
}
