// Pop-ups, images and the alert panel, offscreen.
#include "FourCC.h"
#include "QVIdentity.h"
#include "QVUtils.h"
#include "TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

// A plain copy of what one item shows and carries, so a test can go on checking rows by index
// without touching the model.
struct Row {
    QString title;
    QVariant represented;
    bool enabled;
    int tag;
    int indentation;
    bool mixed;
};

QList<Row> rowsOf(QComboBox &popUp)
{
    QList<Row> rows;
    auto *model = qobject_cast<QStandardItemModel *>(popUp.model());
    for (int i = 0; i < model->rowCount(); ++i) {
        const QStandardItem *item = model->item(i);
        // Data an item lacks reads as 0 through toInt(), so an item without a tag has tag 0, one
        // without an indentation has 0, and one without a check state is not mixed.
        rows.append({item->text(), item->data(kQVPopUpRepresentedObjectRole), item->isEnabled(),
                     item->data(kQVPopUpTagRole).toInt(), item->data(kQVPopUpIndentationRole).toInt(),
                     item->data(Qt::CheckStateRole).toInt() == Qt::PartiallyChecked});
    }
    return rows;
}

// The two forms differ on purpose: a map without the source key is not equal to one whose source
// is 0. Headings carry the first form, the default item the second.
QVariantMap dev(const QString &uid) { return {{"AudioDeviceUID", uid}}; }
QVariantMap dev(const QString &uid, uint32_t source) { return {{"AudioDeviceUID", uid}, {"AudioDeviceSourceID", source}}; }

// Source names and source numbers pair up by position: Front is 11, Rear is 12. The third device
// has a failed status of -1 and still lists a source, to show that the source is ignored.
QVInputDeviceSnapshot twoDevices()
{
    QVInputDeviceSnapshot s;
    s.defaultName = "Built-in Mic";
    s.defaultUID = "builtin";
    QVInputDeviceSnapshot::Device builtin{"Built-in Mic", "builtin", 0, plat::fourcc("bltn"), {"Front", "Rear"}, {11, 12}};
    QVInputDeviceSnapshot::Device usb{"USB Box", "usb", 0, plat::fourcc("usb "), {}, {}};
    QVInputDeviceSnapshot::Device odd{"Odd", "odd", -1, 0, {"Never shown"}, {5}};
    s.devices = {builtin, usb, odd};
    return s;
}

} // namespace

TEST(DevicePopUp, HeadingsSourcesAndSelectionRules)
{
    QComboBox p;
    EXPECT_TRUE(QVUtils::updateAudioDevicePopUp(&p, twoDevices(), "", "builtin", 12, {"usb"}));
    const QList<Row> rows = rowsOf(p);
    // One default item, a heading with two sources, the USB device and the odd one make 1 + 3 + 1
    // + 1 = 6. The check stops the test on another count, as the lines below index the rows
    // directly.
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0].title, "Default Device (Built-in Mic)");
    EXPECT_EQ(rows[0].represented, dev(QV_DEFAULT_DEVICE_UID, 0));
    EXPECT_TRUE(rows[0].enabled);
    // A device with data sources is a heading over indented sources.
    EXPECT_EQ(rows[1].title, "Built-in Mic");
    EXPECT_EQ(rows[1].represented, dev("builtin"));
    EXPECT_FALSE(rows[1].enabled);
    // The tag -1 marks a row that cannot be chosen, be it a heading or a disabled device. The
    // mixed state tells them apart: set for the disabled device, not for the heading.
    EXPECT_EQ(rows[1].tag, -1);
    EXPECT_FALSE(rows[1].mixed);
    EXPECT_EQ(rows[2].title, "Front");
    EXPECT_EQ(rows[2].represented, dev("builtin", 11));
    EXPECT_EQ(rows[2].indentation, 1);
    EXPECT_TRUE(rows[2].enabled);
    EXPECT_EQ(rows[3].represented, dev("builtin", 12));
    // Disabled: shown, mixed, not choosable.
    EXPECT_EQ(rows[4].title, "USB Box");
    EXPECT_FALSE(rows[4].enabled);
    EXPECT_TRUE(rows[4].mixed);
    EXPECT_EQ(rows[4].tag, -1);
    // A device whose reads failed is one selectable item.
    EXPECT_EQ(rows[5].title, "Odd");
    EXPECT_TRUE(rows[5].enabled);
    // Source 12 is Rear, which follows the default item, the heading and Front, hence index 3.
    EXPECT_EQ(p.currentIndex(), 3); // the wanted source of the wanted device
    EXPECT_FALSE(p.itemIcon(1).isNull()); // built-in artwork
    EXPECT_TRUE(p.itemIcon(5).isNull());

    // The UID is tried first and the name serves when the UID leads nowhere. The source then
    // narrows the choice within the device found. When nothing fits, the answer is false and the
    // pop-up is left without a current item, index -1.
    const struct {
        QString name, uid;
        uint32_t source;
        QStringList disabled;
        bool answer;
        int current;
    } cases[] = {
        {"", QV_DEFAULT_DEVICE_UID, 0, {}, true, 0},
        {"", "builtin", 99, {}, true, 1},        // the device, not a source, when no source matches
        {"USB Box", "gone", 0, {}, true, 4},     // by name when the UID is not there
        {"Built-in Mic", "", 11, {}, true, 2},   // by name, then its source
        {"USB Box", "", 12, {}, true, 4},        // sources listed before the named device do not count
        {"", "gone", 0, {}, false, -1},
        {"", "", 0, {QV_DEFAULT_DEVICE_UID}, false, -1},
    };
    for (const auto &c : cases) {
        // A new pop-up for each case, so no selection carries over from the one before.
        QComboBox q;
        EXPECT_EQ(QVUtils::updateAudioDevicePopUp(&q, twoDevices(), c.name, c.uid, c.source, c.disabled), c.answer)
            << c.uid.toStdString() << c.name.toStdString();
        EXPECT_EQ(q.currentIndex(), c.current) << c.uid.toStdString() << c.name.toStdString();
    }
    QComboBox d;
    // Disabling a device reaches its sources too: they cannot be chosen, but the mixed mark is not
    // repeated on them.
    QVUtils::updateAudioDevicePopUp(&d, twoDevices(), "", "", 0, {"builtin"});
    EXPECT_TRUE(rowsOf(d)[0].mixed); // the default device's own UID disables the default item
    EXPECT_FALSE(rowsOf(d)[2].enabled);
    EXPECT_FALSE(rowsOf(d)[2].mixed);

    // An empty list: "None Available" and a disabled pop-up; a failed list: nothing.
    QComboBox empty;
    QVInputDeviceSnapshot none;
    // The default device is asked for, yet the answer is false: with no devices there is no
    // default item to select either.
    EXPECT_FALSE(QVUtils::updateAudioDevicePopUp(&empty, none, "", QV_DEFAULT_DEVICE_UID, 0, {}));
    EXPECT_EQ(empty.count(), 1);
    EXPECT_EQ(empty.itemText(0), "None Available");
    EXPECT_FALSE(empty.isEnabled());
    QComboBox failed;
    // A status other than 0 means the list could not be read. That is kept apart from an empty
    // list: no row is added and the pop-up stays enabled.
    none.listStatus = -1;
    EXPECT_FALSE(QVUtils::updateAudioDevicePopUp(&failed, none, "", QV_DEFAULT_DEVICE_UID, 0, {}));
    EXPECT_EQ(failed.count(), 0);
    EXPECT_TRUE(failed.isEnabled());
}

TEST(ApplicationPopUp, SortsFiltersDisablesAndSelects)
{
    const QString root = plat::test::scratchDir() + "/popup";
    const QByteArray oldData = qgetenv("XDG_DATA_HOME"), oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
    // Points at a folder that does not exist, so applications installed on the machine cannot slip
    // into the list.
    qputenv("XDG_DATA_DIRS", (root + "/none").toLocal8Bit());
    QDir().mkpath(root + "/data/applications");
    for (const char *n : {"beta", "Alpha", "gamma", "hidden"}) {
        QFile f(root + "/data/applications/org.example." + n + ".desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Desktop Entry]\nType=Application\nName=") + n + "\nExec=/bin/true\n");
    }
    const QString program = root + "/bare-program";
    QFile::copy("/bin/true", program);

    QComboBox p;
    int others = 0;
    // Eight entries go in and four come out. The desktop file of beta repeats an identifier
    // already given, hidden is filtered out, and the missing identifier and the missing path are
    // dropped. The order given is not the sorted one, so the result shows the sorting.
    QVUtils::updateApplicationPopUp(&p,
                                    {"org.example.gamma", "org.example.beta", "org.example.Alpha",
                                     root + "/data/applications/org.example.beta.desktop", "org.example.hidden",
                                     "org.example.missing", program, root + "/missing"},
                                    {"org.example.hidden"}, {"org.example.gamma"}, "org.example.beta",
                                    [&] { ++others; });
    const QList<Row> rows = rowsOf(p);
    QStringList titles;
    for (const Row &r : rows)
        titles << r.title;
    // The empty title is the separator between the applications and "Other...", which puts that
    // last item at index 5.
    EXPECT_EQ(titles, QStringList({"Alpha", "bare-program", "beta", "gamma", "", "Other..."}));
    // A program without a desktop file is represented by its path, an application by its
    // identifier, even where the request also named its desktop file.
    EXPECT_EQ(rows[1].represented, program);
    EXPECT_EQ(rows[2].represented, "org.example.beta");
    EXPECT_EQ(p.currentIndex(), 2);
    EXPECT_FALSE(rows[3].enabled);
    EXPECT_TRUE(rows[3].mixed);
    EXPECT_EQ(rows[3].tag, -1);
    // The signal is sent by hand in place of a user's choice. Choosing an application must not run
    // the callback; choosing "Other..." must run it once.
    emit p.activated(2);
    EXPECT_EQ(others, 0);
    emit p.activated(5);
    EXPECT_EQ(others, 1);

    // Running applications: name plus a path or a known identifier.
    QComboBox running;
    // The last two entries are left out: one has a name but neither path nor identifier, the other
    // a path but no name. Stray stays although its identifier is unknown, because its path can
    // represent it.
    QVUtils::addApplications({QVariantMap{{kQVAppName, "Beta"}, {kQVAppBundleIdentifier, "org.example.beta"},
                                          {kQVAppPath, "/usr/bin/beta"}},
                              QVariantMap{{kQVAppName, "Stray"}, {kQVAppBundleIdentifier, "org.example.unknown"},
                                          {kQVAppPath, "/usr/bin/stray"}},
                              QVariantMap{{kQVAppName, "Nameless"}},
                              QVariantMap{{kQVAppPath, "/usr/bin/nameless"}}},
                             &running, 2);
    ASSERT_EQ(running.count(), 2);
    EXPECT_EQ(rowsOf(running)[0].represented, "org.example.beta");
    EXPECT_EQ(rowsOf(running)[1].represented, "/usr/bin/stray");
    EXPECT_EQ(rowsOf(running)[1].indentation, 2);
    qputenv("XDG_DATA_HOME", oldData);
    qputenv("XDG_DATA_DIRS", oldDirs);
}

TEST(Interface, ImagesPanelsAndScreens)
{
    const QImage mic = QVUtils::imageNamed("mic_indicator_large");
    ASSERT_FALSE(mic.isNull());
    EXPECT_EQ(mic.size(), QSize(48, 48));
    // Unknown names fall back to the question picture.
    EXPECT_EQ(QVUtils::imageNamed("no such image"), QVUtils::imageNamed("question"));
    // Two null images would also compare equal, so the fallback picture has to be checked for
    // being there at all.
    EXPECT_FALSE(QVUtils::imageNamed("no such image").isNull());

    QImage shape(10, 10, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    // The left half, columns 0 to 4, is opaque white and the right half stays clear, giving one
    // sample point inside the shape and one outside.
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 10; ++y)
            shape.setPixel(x, y, qRgba(255, 255, 255, 255));
    const QImage tinted = QVUtils::colorizedImage(shape, Qt::red, QPainter::CompositionMode_SourceOver);
    // Painting red over the whole rectangle would make this pixel opaque. It stays clear because
    // the tint is kept to the shape's own alpha.
    EXPECT_EQ(qAlpha(tinted.pixel(8, 5)), 0); // outside the shape stays clear
    EXPECT_GT(qRed(tinted.pixel(2, 5)), 200);
    // White starts with full green, so a low value here shows that the colour really changed; high
    // red alone would be true of the untouched shape.
    EXPECT_LT(qGreen(tinted.pixel(2, 5)), 60);

    QLineEdit field;
    field.setEnabled(true);
    // Passing false changes the look and not the state: the field stays enabled while its active
    // text takes the colour of disabled text.
    QVUtils::setTextField(&field, false);
    EXPECT_TRUE(field.isEnabled());
    EXPECT_EQ(field.palette().color(QPalette::Active, QPalette::Text),
              field.palette().color(QPalette::Disabled, QPalette::Text));
    QVUtils::setTextField(&field, true);
    EXPECT_EQ(field.palette().color(QPalette::Active, QPalette::Text), QColor(Qt::black));

    const QRect screens = QVUtils::unifiedScreensRect();
    EXPECT_TRUE(screens.contains(QRect(0, 0, 1, 1)));
    EXPECT_TRUE(screens.contains(QGuiApplication::primaryScreen()->geometry()));

    QPushButton target;
    int clicks = 0;
    QObject::connect(&target, &QPushButton::clicked, [&] { ++clicks; });
    // A button serves as the target because it already has a click() slot, and its clicked signal
    // then feeds the counter. The panel is deleted by the unique_ptr.
    std::unique_ptr<QDialog> panel(QVUtils::alertPanel("Title", "A message", mic, &target, SLOT(click())));
    EXPECT_EQ(panel->size(), QSize(468, 145));
    // The panel comes back hidden, so showing it is up to the caller.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->findChild<QLabel *>("title")->text(), "Title");
    EXPECT_EQ(panel->findChild<QLabel *>("message")->text(), "A message");
    // The parts are looked up by object name, so renaming them in the panel breaks these lookups.
    auto *ok = panel->findChild<QPushButton *>("okButton");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "OK");
    // The button is 32 high and ends 12 above the lower edge of the 145 high panel, so its top
    // lies at 101.
    EXPECT_EQ(ok->geometry(), QRect(350, 145 - 12 - 32, 104, 32));
    ok->click();
    EXPECT_EQ(clicks, 1);
}
