#pragma once
// One connected USB radio receiver: its HID connection, band and frequencies, and the output
// reports that tune it and light its LEDs. The two hardware generations (release 1 and 16)
// speak different reports. Main thread only; reports are sent synchronously.
#include "FourCC.h"
#include "RadioTransport.h"

#include <QString>

#include <cstdint>
#include <memory>

enum : uint32_t {
    kRadioBandFM = plat::fourcc("_fm_"),
    kRadioBandAM = plat::fourcc("_am_"),
};

inline const QString kRadioFrequencyChangeNotification = QStringLiteral("rs_frequency_change");

class rs_device {
public:
    // The device for a receiver's release: 1 and 16 are known, any other gives null, as does a
    // receiver that cannot be opened. The new device is tuned to its band's last frequency.
    static std::unique_ptr<rs_device> create(RadioTransport &transport, const RadioHIDInfo &info);
    virtual ~rs_device();
    rs_device(const rs_device &) = delete;
    rs_device &operator=(const rs_device &) = delete;

    QString locationID() const { return mInfo.locationID; }
    const RadioHIDInfo &info() const { return mInfo; }
    void shutdownDevice();

    // "LastFMFreq", "LastAMFreq", "LastBand" of the application's defaults.
    void readPrefs();
    void writePrefs();

    // Sends bytes as output report 0; status 0 or -1.
    int sendUSBReport(const uint8_t *bytes, size_t size);
    // Reads one input report into buffer (1000 ms time-out); status 0 or -1.
    int requestUSBReport(uint8_t *buffer, size_t size);

    virtual uint16_t hardwareVersion() const;
    virtual void tuneRadio();
    virtual void setRedLED(bool on);
    virtual void setBlueLEDIntensity(float intensity, uint32_t mode);

    bool isFM() const { return mBand == kRadioBandFM; }
    uint32_t band() const { return mBand; }
    // Stores the band; tunes nothing.
    void setBand(uint32_t band) { mBand = band; }
    uint32_t frequency() const { return mCurFreqkHz; }
    uint32_t fmFrequency() const { return mFMFreqkHz; }
    uint32_t amFrequency() const { return mAMFreqkHz; }
    // The tuning ranges the receiver is tuned in: FM 87.5 to 108.1 MHz, AM 530 to 1710 kHz.
    static constexpr uint32_t kFMLowkHz = 87500, kFMHighkHz = 108100, kAMLowkHz = 530, kAMHighkHz = 1710;
    static bool isTunable(uint32_t kHz, uint32_t band);
    // kHz on the current band. A frequency outside the band's range is refused: nothing changes
    // and no report is sent.
    virtual void setFrequency(uint32_t kHz);
    // MHz on FM (to 100 kHz steps), kHz on AM. Sent twice. False, with nothing changed or sent,
    // for any other band and for a value outside the band's range (NaN included).
    bool setFrequencyWithBand(float value, uint32_t band);

protected:
    rs_device(const RadioHIDInfo &info, std::unique_ptr<RadioHIDDevice> hid);
    // Sets the current frequency and the band's memory, sends it and tells observers.
    void tuneTo(uint32_t kHz);

    RadioHIDInfo mInfo;
    std::unique_ptr<RadioHIDDevice> mHidDevice;
    uint32_t mCurFreqkHz = 0;
    uint32_t mFMFreqkHz = 0;
    uint32_t mAMFreqkHz = 0;
    uint32_t mBand = 0;
    uint32_t mSeekMode = 0;
};

class rs_v1Device : public rs_device {
public:
    rs_v1Device(const RadioHIDInfo &info, std::unique_ptr<RadioHIDDevice> hid) : rs_device(info, std::move(hid)) {}
    uint16_t hardwareVersion() const override { return 1; }
    void tuneRadio() override;
    void setRedLED(bool on) override;
    void setBlueLEDIntensity(float intensity, uint32_t mode) override;
    // The same frequency again sends nothing; a jump of more than 500 kHz on AM goes by way of
    // 1180 kHz, 100 ms before the target.
    void setFrequency(uint32_t kHz) override;

private:
    uint32_t mLastSeekMode = 0;
};

class rs_v2Device : public rs_device {
public:
    rs_v2Device(const RadioHIDInfo &info, std::unique_ptr<RadioHIDDevice> hid) : rs_device(info, std::move(hid)) {}
    uint16_t hardwareVersion() const override { return 16; }
    void tuneRadio() override;
    void setRedLED(bool on) override;
    void setBlueLEDIntensity(float intensity, uint32_t mode) override;
};
