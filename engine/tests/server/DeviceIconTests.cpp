// Device icons against the private sound server: null sinks and sources carrying the properties
// real cards have, looked up in an icon theme made for the test.
#include "OVLAudioDevice.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using devtest::sh;
namespace test = plat::test;

namespace {

// A theme "hicolor" holding a few device icons, one of them only in its symbolic form, plus an
// image in a folder the index does not name (never found).
QString makeTheme(const QString &root)
{
    const QString theme = root + "/icons/hicolor";
    QDir().mkpath(theme + "/48x48/devices");
    QDir().mkpath(theme + "/scalable/devices");
    QDir().mkpath(theme + "/unlisted");
    QFile index(theme + "/index.theme");
    EXPECT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/devices,scalable/devices\n\n"
                "[48x48/devices]\nSize=48\nContext=Devices\nType=Threshold\n\n"
                "[scalable/devices]\nSize=16\nContext=Devices\nType=Scalable\n");
    index.close();
    for (const char *f : {"48x48/devices/audio-card.png", "48x48/devices/audio-headset.png",
                          "scalable/devices/audio-speakers.svg",
                          "scalable/devices/audio-input-microphone-symbolic.svg",
                          "unlisted/camera-web.png"}) {
        QFile icon(theme + '/' + f);
        EXPECT_TRUE(icon.open(QIODevice::WriteOnly));
    }
    return root;
}

// Points the icon lookup at one data folder for the life of the object.
struct DataDirs {
    QByteArray oldDirs = qgetenv("XDG_DATA_DIRS"), oldHome = qgetenv("XDG_DATA_HOME");
    explicit DataDirs(const QString &dir)
    {
        qputenv("XDG_DATA_DIRS", dir.toUtf8());
        qputenv("XDG_DATA_HOME", dir.toUtf8());
    }
    ~DataDirs()
    {
        qputenv("XDG_DATA_DIRS", oldDirs);
        qputenv("XDG_DATA_HOME", oldHome);
    }
};

// A sink (null) or source (remapped "mic") with the given properties, unloaded at the end.
struct NullDevice {
    std::string module;
    NullDevice(bool input, const std::string &name, const std::string &properties)
    {
        module = sh(input ? "pactl load-module module-remap-source master=mic source_name=" + name +
                                " 'source_properties=\"" + properties + "\"'"
                          : "pactl load-module module-null-sink sink_name=" + name +
                                " 'sink_properties=\"" + properties + "\"'");
    }
    ~NullDevice()
    {
        if (!module.empty())
            sh("pactl unload-module " + module);
    }
};

std::shared_ptr<OVLAudioDevice> waitForDevice(const QString &uid)
{
    std::shared_ptr<OVLAudioDevice> d;
    EXPECT_TRUE(test::runUntil([&] { return bool(d = OVLAudioDevice::initWithDeviceUID(uid)); }, 10s))
        << uid.toStdString();
    return d;
}

} // namespace

TEST(OVLAudioDevice, IconIsANameTheThemeHas)
{
    const DataDirs dirs(makeTheme(test::scratchDir()));
    struct Case {
        bool input;
        const char *properties;
        const char *icon;
    } cases[] = {
        {false, "device.icon_name=audio-speakers", "audio-speakers"},
        {false, "device.icon_name=audio-card-pci", "audio-card"}, // the theme's dash fallback
        // The server's name is missing from the theme: form factor and bus decide.
        {false, "device.icon_name=no-such-icon device.form_factor=headset device.bus=usb",
         "audio-headset"},
        // A kind the theme lacks falls back to the icon of the device's side.
        {false, "device.icon_name=no-such-icon device.form_factor=webcam device.bus=usb",
         "audio-card"},
        // Only the symbolic form exists.
        {true, "device.icon_name=no-such-icon", "audio-input-microphone-symbolic"},
        {true, "device.form_factor=microphone device.bus=usb", "audio-input-microphone-symbolic"},
        // A server-supplied name is only ever looked up, never followed as a path.
        {false, "device.icon_name=../hicolor/48x48/devices/audio-headset", "audio-card"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.properties);
        const std::string name = "icontest" + std::to_string(n++);
        NullDevice dev(c.input, name, c.properties);
        ASSERT_FALSE(dev.module.empty());
        auto d = waitForDevice(QString::fromStdString(name));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->icon(), QString::fromUtf8(c.icon));
    }

    // The session's own sink: the server names it "audio-card".
    auto out = OVLAudioDevice::audioDeviceWithDeviceUID("test");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->icon(), "audio-card");
}

TEST(OVLAudioDevice, NoIconWhereTheThemeHasNone)
{
    const DataDirs dirs(test::scratchDir()); // no icon theme at all
    for (const char *uid : {"test", "mic"}) {
        auto d = OVLAudioDevice::audioDeviceWithDeviceUID(uid);
        ASSERT_TRUE(d) << uid;
        EXPECT_TRUE(d->icon().isNull()) << uid;
    }
    EXPECT_TRUE(OVLAudioDevice(0x7ffffff0).icon().isNull()); // a device that is not there
}

// A theme index in the user's own data folder that is a FIFO, or a link to /dev/zero, is passed
// over at once: the next folder's index describes the theme.
TEST(OVLAudioDevice, AThemeIndexThatIsNoFileIsPassedOver)
{
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        const QString themes = makeTheme(test::scratchDir());
        const QString home = test::scratchDir();
        ASSERT_TRUE(QDir().mkpath(home + "/icons/hicolor"));
        const QString index = home + "/icons/hicolor/index.theme";
        ASSERT_TRUE(fifo ? test::makeFifo(index) : QFile::link("/dev/zero", index));
        const QByteArray oldDirs = qgetenv("XDG_DATA_DIRS"), oldHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_DIRS", themes.toUtf8());
        qputenv("XDG_DATA_HOME", home.toUtf8());
        QString icon;
        EXPECT_TRUE(test::returnsWithoutWaitingOnFifo(index, [&] {
            if (auto out = OVLAudioDevice::audioDeviceWithDeviceUID("test"))
                icon = out->icon();
        }));
        EXPECT_EQ(icon, "audio-card");
        qputenv("XDG_DATA_DIRS", oldDirs);
        qputenv("XDG_DATA_HOME", oldHome);
    }
}
