// The device layer on PipeWire's PulseAudio server (pipewire-pulse), which serves the sound
// server on current desktops: its virtual devices carry no device class and are still virtual.
// The device layer keeps the server it first met for the life of the process, so the devices
// are read in a child process pointed at a private PipeWire.
#include "AudioHardware.h"
#include "PrivatePipeWire.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

using namespace plat;
using namespace std::chrono_literals;

namespace {

const struct {
    const char *uid;
    uint32_t transport;
} kDevices[] = {
    {"qv_null", kAudioDeviceTransportTypeVirtual},
    {"qv_null.monitor", kAudioDeviceTransportTypeVirtual},
    {"qv_remap", kAudioDeviceTransportTypeVirtual},
    {"qv_combined", kAudioDeviceTransportTypeVirtual},
    {"qv_source", kAudioDeviceTransportTypeVirtual},
    // A device that names its bus is taken at its word.
    {"qv_usb", kAudioDeviceTransportTypeUSB},
};

} // namespace

TEST(PipeWireDevices, DISABLED_TransportsAsAClientSeesThem)
{
    for (const auto &d : kDevices) {
        SCOPED_TRACE(d.uid);
        AudioDeviceID device = 0;
        ASSERT_TRUE(test::runUntil([&] { return deviceForUID(QString::fromLatin1(d.uid), device) == 0; }, 60s));
        uint32_t transport = 0;
        ASSERT_EQ(deviceTransportType(device, transport), 0);
        EXPECT_EQ(transport, d.transport);
    }
}

TEST(PipeWireDevices, VirtualDevicesAreVirtual)
{
    devtest::PrivatePipeWire pw;
    ASSERT_TRUE(pw.ok()) << pw.why().toStdString();
    const QStringList modules[] = {
        {"module-null-sink", "sink_name=qv_null"},
        {"module-remap-sink", "sink_name=qv_remap", "master=qv_null"},
        {"module-combine-sink", "sink_name=qv_combined", "slaves=qv_null"},
        // pipewire-pulse has no module-null-source: a null sink of the virtual source class is one.
        {"module-null-sink", "sink_name=qv_source", "media.class=Audio/Source/Virtual"},
        {"module-null-sink", "sink_name=qv_usb", "sink_properties=device.bus=usb"},
    };
    for (const QStringList &m : modules)
        ASSERT_TRUE(pw.pactl(QStringList{"load-module"} + m)) << m.join(' ').toStdString();

    QProcess child;
    QProcessEnvironment env = pw.clientEnvironment();
    // The child must not take up the service set ctest gave this test: its server is another.
    for (const QString &key : env.keys())
        if (key.startsWith(QLatin1String("CTEST_RESOURCE_GROUP")))
            env.remove(key);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=PipeWireDevices.DISABLED_TransportsAsAClientSeesThem"});
    ASSERT_TRUE(child.waitForFinished(180000));
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}
