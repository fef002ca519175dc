// Device sources of the application's half against the private sound server.
#include "AudioUtil.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

QString nameOf(const QString &uid)
{
    AudioDeviceID device = 0;
    QString name;
    if (AudioUtilDeviceForUID(uid, &device) != 0 || AudioUtilDeviceName(device, &name) != 0)
        return {};
    return name;
}

} // namespace

TEST(SessionDevices, SourcesNamesAndGain)
{
    QVSessionAppExtensions::install();
    const QString micName = nameOf("mic");
    ASSERT_FALSE(micName.isEmpty());

    auto s = QVSession::create();
    s->clearSources();
    EXPECT_FALSE(s->supportsGain());
    QVSessionAppExtensions::addInputDevice(*s, QString(), 0);
    QVSessionAppExtensions::addInputDevice(*s, "mic", 7, QVariantMap{{"Band", 1}});
    ASSERT_EQ(s->sources().size(), 2);
    const QVariantMap byDefault = s->sources().at(0).toMap();
    EXPECT_EQ(byDefault.value("InputType"), "Device");
    EXPECT_EQ(byDefault.value("AudioDeviceUID"), QV_DEFAULT_DEVICE_UID);
    EXPECT_EQ(byDefault.value("AudioDeviceSourceID").toUInt(), 0u);
    EXPECT_FALSE(byDefault.contains("AudioDeviceName"));
    EXPECT_FALSE(byDefault.contains("Options"));
    const QVariantMap mic = s->sources().at(1).toMap();
    EXPECT_EQ(mic.value("AudioDeviceName").toString(), micName);
    EXPECT_EQ(mic.value("AudioDeviceSourceID").toUInt(), 7u);
    EXPECT_EQ(mic.value("Options").toMap().value("Band"), 1);

    // A PulseAudio source has a settable volume; the gain then reads back.
    EXPECT_TRUE(s->supportsGain());
    EXPECT_EQ(s->gain(), s->storedGain());

    // The first source names the file after the device: "Default Device" is the default input.
    AudioDeviceID defaultInput = 0;
    QString defaultName;
    ASSERT_EQ(AudioUtilDefaultInputDevice(&defaultInput), 0);
    ASSERT_EQ(AudioUtilDeviceName(defaultInput, &defaultName), 0);
    EXPECT_EQ(QVSessionAppExtensions::fileName(*s), defaultName + "_recording.mp3");
    auto named = QVSession::create();
    named->clearSources();
    QVSessionAppExtensions::addInputDevice(*named, "mic", 0);
    EXPECT_EQ(QVSessionAppExtensions::fileName(*named), micName + "_recording.mp3");

    // An unknown device: no name, and the gain check stops there with what it had.
    auto gone = QVSession::create();
    gone->clearSources();
    QVSessionAppExtensions::addInputDevice(*gone, "no.such.device", 0);
    EXPECT_FALSE(gone->sources().at(0).toMap().contains("AudioDeviceName"));
    EXPECT_EQ(QVSessionAppExtensions::fileName(*gone), "_recording.mp3");
    EXPECT_FALSE(gone->supportsGain());
    QVSessionAppExtensions::addInputDevice(*gone, "mic", 0);
    EXPECT_FALSE(gone->supportsGain()); // stopped at the unknown one

    // Sixteen sources: no more.
    auto full = QVSession::create();
    full->clearSources();
    for (int i = 0; i < 20; ++i)
        QVSessionAppExtensions::addInputDevice(*full, QStringLiteral("dev%1").arg(i), 0);
    EXPECT_EQ(full->sources().size(), QVSession::kMaxSources);
}
