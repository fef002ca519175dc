#pragma once
// A sound device named by its number: answers what the user interface and the engine ask of it,
// read from the device layer at each call (nothing is cached). Any thread but an I/O thread.
#include "AudioHardware.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

// The first rate of the preferred list (44100, 48000, 96000, ...) inside the range, ends included;
// the range's maximum when none is.
double PreferredDeviceSampleRate(const plat::SampleRateRange &range);

class OVLAudioDevice {
public:
    // Devices with input (output), in the device layer's order; empty when the list cannot be read.
    static QList<std::shared_ptr<OVLAudioDevice>> inputAudioDevices();
    static QList<std::shared_ptr<OVLAudioDevice>> outputAudioDevices();
    // Null when the default cannot be read.
    static std::shared_ptr<OVLAudioDevice> defaultInputDevice();
    static std::shared_ptr<OVLAudioDevice> defaultOutputDevice();
    static std::shared_ptr<OVLAudioDevice> audioDeviceWithDeviceID(AudioDeviceID device);
    // Null when the UID names no device.
    static std::shared_ptr<OVLAudioDevice> audioDeviceWithDeviceUID(const QString &uid);

    explicit OVLAudioDevice(AudioDeviceID device) : mDeviceID(device) {} // no check
    static std::shared_ptr<OVLAudioDevice> initWithDeviceUID(const QString &uid);

    AudioDeviceID audioDeviceID() const { return mDeviceID; }
    bool isInput() const;
    QString uid() const;   // null on failure
    QString name() const;  // null on failure
    // Entries {"name": string, "source": number}; empty on failure.
    QVariantList sources() const;
    uint32_t transportType() const; // 0 on failure
    // A freedesktop icon name that the installed icon theme (Adwaita, then hicolor) has: the
    // server's "device.icon_name", else one for the device's form factor and bus
    // ("audio-headset", "audio-card", ...), each with the theme's fallbacks; null when the theme
    // has none of them. For QIcon::fromTheme().
    QString icon() const;
    // The preferred rate of each available range, in order; nullopt when unreadable.
    std::optional<QList<double>> availableSampleRates() const;

private:
    AudioDeviceID mDeviceID;
};
