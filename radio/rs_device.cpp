/*
 * Turns a wanted band and frequency, or an LED state, into the output reports of the two receiver
 * generations. create() picks the subclass by release; the base class checks ranges, keeps the
 * current frequency and the one for each band, and posts the change, while the subclasses encode
 * the bytes. A tuning request runs from setFrequency() through tuneTo() to the virtual
 * tuneRadio(), which reads the frequency from the shared fields, and ends in sendUSBReport(). The
 * band must be set before the frequency, since the range check uses it.
 */
#include "rs_device.h"

#include "Defaults.h"
#include "NotificationCenter.h"
#include "QVIdentity.h"

#include <QtGlobal>

#include <cmath>
#include <thread>

namespace {

const QString kDomain = QStringLiteral(QV_APP_ID);
constexpr int kReportTimeoutMs = 1000;

} // namespace

std::unique_ptr<rs_device> rs_device::create(RadioTransport &transport, const RadioHIDInfo &info)
{
    // Checked before open(), so a receiver of an unknown release is never opened.
    if (info.version != 1 && info.version != 16)
        return nullptr;
    std::unique_ptr<RadioHIDDevice> hid = transport.open(info);
    if (!hid) {
        qWarning("Could not open HID device. Result: %08x", unsigned(-1));
        return nullptr;
    }
    std::unique_ptr<rs_device> d;
    if (info.version == 1)
        d = std::make_unique<rs_v1Device>(info, std::move(hid));
    else
        d = std::make_unique<rs_v2Device>(info, std::move(hid));
    d->setFrequency(d->mBand == kRadioBandFM ? d->mFMFreqkHz : d->mAMFreqkHz);
    return d;
}

rs_device::rs_device(const RadioHIDInfo &info, std::unique_ptr<RadioHIDDevice> hid)
    : mInfo(info), mHidDevice(std::move(hid))
{
}

rs_device::~rs_device()
{
    shutdownDevice();
}

void rs_device::shutdownDevice()
{
    // Closes the HID connection but keeps the object usable: sendUSBReport() then returns -1. A
    // second call does nothing.
    mHidDevice.reset();
}

// Fills the fields and sends nothing; the current frequency stays as it was.
void rs_device::readPrefs()
{
    plat::Defaults &d = plat::Defaults::standard(kDomain);
    mFMFreqkHz = uint32_t(d.value(QStringLiteral("LastFMFreq")).toUInt());
    mAMFreqkHz = uint32_t(d.value(QStringLiteral("LastAMFreq")).toUInt());
    mBand = uint32_t(d.value(QStringLiteral("LastBand")).toUInt());
}

void rs_device::writePrefs()
{
    plat::Defaults &d = plat::Defaults::standard(kDomain);
    d.setValue(QStringLiteral("LastFMFreq"), qint64(mFMFreqkHz));
    d.setValue(QStringLiteral("LastAMFreq"), qint64(mAMFreqkHz));
    d.setValue(QStringLiteral("LastBand"), qint64(mBand));
}

int rs_device::sendUSBReport(const uint8_t *bytes, size_t size)
{
    // 64 bytes is what the buffer holds after the identifier. A 6-byte report goes out as 7 bytes,
    // the first of them 0.
    if (!mHidDevice || size > 64)
        return -1;
    uint8_t report[65] = {0}; // report identifier 0, then the bytes
    memcpy(report + 1, bytes, size);
    return mHidDevice->write(report, size + 1) < 0 ? -1 : 0;
}

int rs_device::requestUSBReport(uint8_t *buffer, size_t size)
{
    if (!mHidDevice)
        return 0;
    return mHidDevice->read(buffer, size, kReportTimeoutMs) < 0 ? -1 : 0;
}

uint16_t rs_device::hardwareVersion() const
{
    qWarning("Base rs_device doesn't know: hardwareVersion");
    return 0xFFFF;
}

void rs_device::tuneRadio() { qWarning("Base rs_device doesn't know: tuneRadio"); }
void rs_device::setRedLED(bool) { qWarning("Base rs_device doesn't know: setRedLED:"); }
void rs_device::setBlueLEDIntensity(float, uint32_t) { qWarning("Base rs_device doesn't know: setBlueLEDIntensity:andMode:"); }

void rs_device::tuneTo(uint32_t kHz)
{
    // The fields are set before tuneRadio(), which takes no argument and encodes mCurFreqkHz. The
    // notification comes last, so observers read the new frequency.
    mCurFreqkHz = kHz;
    mSeekMode = 0;
    if (mBand == kRadioBandFM)
        mFMFreqkHz = kHz;
    else
        mAMFreqkHz = kHz;
    tuneRadio();
    plat::NotificationCenter::defaultCenter().post(kRadioFrequencyChangeNotification, this);
}

// Both ends of a range are included. A band that is neither FM nor AM, such as the initial 0, has
// no tunable frequency.
bool rs_device::isTunable(uint32_t kHz, uint32_t band)
{
    if (band == kRadioBandFM)
        return kHz >= kFMLowkHz && kHz <= kFMHighkHz;
    if (band == kRadioBandAM)
        return kHz >= kAMLowkHz && kHz <= kAMHighkHz;
    return false;
}

void rs_device::setFrequency(uint32_t kHz)
{
    if (isTunable(kHz, mBand))
        tuneTo(kHz);
}

bool rs_device::setFrequencyWithBand(float value, uint32_t band)
{
    // Checked as a double: NaN and values beyond a 32-bit kHz figure never reach a report.
    double k = 0;
    // Rounding up to a whole kHz first makes good the float's error: 101.1 is held as about
    // 101.0999985, which gives 101100 and stays 101100 after the cut to 100 kHz. Cutting alone
    // would give 101000.
    if (band == kRadioBandFM)
        k = std::floor(std::ceil(double(value) * 1000.0) / 100.0) * 100.0;
    else if (band == kRadioBandAM)
        k = std::ceil(double(value));
    // The bounds come before the casts because converting a double that does not fit in uint32_t
    // is undefined.
    if (!std::isfinite(k) || k < 0 || k > double(kFMHighkHz) || !isTunable(uint32_t(k), band))
        return false;
    const auto kHz = uint32_t(k);
    // The band is stored after the value has passed, so a refused call leaves it alone, and before
    // setFrequency(), which checks against it.
    setBand(band);
    setFrequency(kHz);
    setBand(band);
    setFrequency(kHz);
    return true;
}

// ---- first generation: 6-byte reports

void rs_v1Device::tuneRadio()
{
    const double f = mCurFreqkHz;
    // FM 101100 kHz gives 111800 / 12.5 + 3 = 8947, sent as 0x22 0xF3; AM 1180 kHz gives 1630,
    // sent as 0x06 0x5E. The high byte goes first.
    const auto n = uint32_t(isFM() ? (f + 10700.0) / 12.5 + 3 : (f + 450.0) / 1);
    const uint8_t report[6] = {0xC0, uint8_t(isFM() ? 0x00 : 0x20), uint8_t(n >> 8), uint8_t(n), 0x00, 0x00};
    sendUSBReport(report, sizeof report);
}

void rs_v1Device::setRedLED(bool on)
{
    const uint8_t report[6] = {uint8_t(on ? 0xA9 : 0xA8), 0, 0, 0, 0, 0};
    sendUSBReport(report, sizeof report);
}

void rs_v1Device::setBlueLEDIntensity(float intensity, uint32_t mode)
{
    // Mode 2 sends a fixed 8 and ignores the intensity. Otherwise 0.5 becomes 64 and 1.0 becomes
    // 128.
    const uint8_t report[6] = {uint8_t(mode == 2 ? 0xA1 : 0xA0), uint8_t(mode == 2 ? 8 : int(intensity * 128)), 0, 0, 0, 0};
    sendUSBReport(report, sizeof report);
}

void rs_v1Device::setFrequency(uint32_t kHz)
{
    if (kHz == mCurFreqkHz || !isTunable(kHz, mBand))
        return;
    // The distance is taken from the last frequency on either band, so going from FM to AM also
    // takes the detour. It calls tuneRadio() directly: observers are not told of 1180 and the AM
    // memory keeps its value. The calling thread sleeps for the 100 ms.
    if (mBand == kRadioBandAM && (kHz > mCurFreqkHz ? kHz - mCurFreqkHz : mCurFreqkHz - kHz) > 500) {
        // The first generation loses lock on long AM jumps: settle in the middle of the band.
        mCurFreqkHz = 1180;
        mBand = kRadioBandAM;
        mSeekMode = 0;
        tuneRadio();
        std::this_thread::sleep_for(std::chrono::microseconds(100000));
    }
    rs_device::setFrequency(kHz);
}

// ---- second generation: 7-byte reports

void rs_v2Device::tuneRadio()
{
    const uint32_t f = mCurFreqkHz;
    // setBand() can leave a frequency of the other band in place. This check also keeps the
    // unsigned subtractions below from wrapping, as they would at 0.
    if (!isTunable(f, mBand))
        return;
    if (mBand == kRadioBandFM) {
        // 101100 kHz gives 100950 / 50 = 2019, sent as 0x07 0xE3.
        const uint32_t n = (f - 150) / 50;
        const uint8_t report[7] = {0x81, uint8_t(n >> 8), uint8_t(n), 0x33, 0x04, 0x00, 0x28};
        sendUSBReport(report, sizeof report);
    } else if (mBand == kRadioBandAM) {
        // 1180 kHz gives 1159 * 4 = 4636, or 0x121C, sent as 0x52 0x1C. The top of the band gives
        // 0x1A64, so the 0x40 bit never overlaps the number.
        const uint32_t n = (f - 21) * 4;
        const uint8_t report[7] = {0x81, uint8_t((n >> 8) | 0x40), uint8_t(n), 0xF3, 0x36, 0x00, 0x24};
        sendUSBReport(report, sizeof report);
    }
}

void rs_v2Device::setRedLED(bool on)
{
    const uint8_t report[7] = {0x84, uint8_t(on ? 0x01 : 0x00), 0, 0, 0, 0, 0};
    sendUSBReport(report, sizeof report);
}

// The mode is ignored in this generation; the intensity is scaled as in the first, 1.0 giving 128.
void rs_v2Device::setBlueLEDIntensity(float intensity, uint32_t)
{
    const uint8_t report[7] = {0x83, uint8_t(int(intensity * 128)), 0, 0, 0, 0, 0};
    sendUSBReport(report, sizeof report);
}
