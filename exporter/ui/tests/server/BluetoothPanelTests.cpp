// The Bluetooth panel and exporter against BlueZ played by python-dbusmock's bluez5 template on
// the private system bus, and obexd by the exporter's file-transfer mock on the session bus (each
// device a folder of the test's own): discovery fills the device menu, the browser connects to the
// chosen or typed device, and the exporter the panel gives sends files there.
#include "OVLBluetoothAddressFormatter.h"
#include "OVLBluetoothConnection.h"
#include "OVLBluetoothExporter.h"
#include "OVLBluetoothPanelController.h"
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLIdleConnectionPool.h"
#include "OVLSummaryView.h"

#include "NotificationCenter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Set during static initialisation, ahead of the constants below and of every test body, so no
// test here runs before the call.
const QString gHome = plat::test::useHomeOfItsOwn();
const QString kPhone = QStringLiteral("AA:BB:CC:DD:EE:FF");
const QString kTablet = QStringLiteral("22:33:44:55:66:77");
// SetUp writes this as the phone's whole UUIDs list. The tablet gets no such update, and the menu
// is still expected to list it.
const QString kFTP = QStringLiteral("00001106-0000-1000-8000-00805f9b34fb");

// Runs one `gdbus call`, with the bus given as its command-line flag. The tool's own result is
// dropped, so a failed call fails no test by itself: callers see it only as text that lacks what
// they look for.
QByteArray gdbus(const QString &bus, const QStringList &args)
{
    QByteArray out;
    plat::test::runTool(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), bus} + args, &out);
    return out.trimmed();
}

// The args follow the method on the command line, where gdbus reads them in order as the method's
// parameters in GVariant text form.
QByteArray bluez(const QString &path, const QString &method, const QStringList &args)
{
    return gdbus(QStringLiteral("--system"), QStringList{QStringLiteral("--dest"), QStringLiteral("org.bluez"), QStringLiteral("--object-path"),
                                                         path, QStringLiteral("--method"), method} + args);
}

// AA:BB:CC:DD:EE:FF becomes /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. The address is copied first
// because replace() changes the string it is called on.
QString devicePath(const QString &address)
{
    return QStringLiteral("/org/bluez/hci0/dev_") + QString(address).replace(QLatin1Char(':'), QLatin1Char('_'));
}

bool discovering()
{
    // gdbus prints the reply as (<true>,) or (<false>,), so looking for the word is enough.
    return bluez(QStringLiteral("/org/bluez/hci0"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                 {QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Discovering")}).contains("true");
}

// Waits after the kill so that the process has left the bus before the next SetUp. A mock still
// holding its name would satisfy that SetUp's `gdbus wait` in place of the new one. A process that
// never started is left alone.
void stop(QProcess &p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
}

// Keeps the menu's order, so comparing against a list checks the order as well as the names.
QStringList items(const QComboBox &box)
{
    QStringList out;
    for (int i = 0; i < box.count(); ++i)
        out << box.itemText(i);
    return out;
}

// Steps through a modal panel on a timer: each step runs once its condition holds.
class Script {
public:
    struct Step {
        // Asked again on every tick while its step is the next one, so it must return at once; it
        // may also look up widgets for later steps.
        std::function<bool(QWidget &)> ready;
        std::function<void(QWidget &)> act;
    };
    // Must be constructed before the panel is run: runModal() blocks, and the timer then fires
    // from the panel's own event loop.
    explicit Script(QList<Step> steps) : mSteps(std::move(steps))
    {
        mTimer.setInterval(10);
        // One clock for the whole script: the 60 seconds cover all steps together, not each of
        // them.
        mElapsed.start();
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            QWidget *w = QApplication::activeModalWidget();
            // A step that never gets ready fails the test instead of leaving the panel up.
            if (mElapsed.elapsed() > 60000 && mNext < mSteps.size()) {
                ADD_FAILURE() << "stuck before step " << mNext << " under " << (w ? w->objectName().toStdString() : "nothing");
                // Moving the index to the end makes later ticks idle, so the failure is recorded
                // once. done() then gives the full count, and it is the recorded failure that
                // fails the test.
                mNext = mSteps.size();
                // Whatever is on top, perhaps a sheet or an alert, has to go first. The second
                // look at the active modal widget then finds the dialog beneath it, so that
                // runModal() can return.
                if (auto *dialog = qobject_cast<QDialog *>(w))
                    dialog->reject();
                if (auto *panel = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                    panel->reject();
                return;
            }
            // While a sheet or an alert covers the panel, the active modal widget has another
            // name, and the steps wait until the panel is on top again.
            if (!w || !w->isVisible() || w->objectName() != QLatin1String("mExportPanel") || mNext >= mSteps.size())
                return;
            if (!mSteps[mNext].ready(*w))
                return;
            // The index moves on before act runs, so a step cannot run twice even when its act
            // spins the event loop.
            mSteps[mNext++].act(*w);
        });
        mTimer.start();
    }
    // The number of steps begun. Tests compare it with the script's length to tell a panel that
    // closed early from one that was worked through.
    qsizetype done() const { return mNext; }

private:
    QList<Step> mSteps;
    qsizetype mNext = 0;
    QTimer mTimer;
    QElapsedTimer mElapsed;
};

// Searches the whole tree for an exact name and stops at the first hit. A view without a model
// counts as not showing it.
bool shows(const OVLBrowserController &browser, const QString &name)
{
    const QAbstractItemModel *model = browser.browserView()->model();
    return model && !model->match(model->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchRecursive | Qt::MatchExactly).isEmpty();
}

// Null when no descendant has that type and object name; most callers here use the result at once,
// so a renamed widget crashes the test.
template <class T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

// googletest builds a new fixture for each test, so both mocks and all folders start afresh. The
// buses, the defaults and the shared objects belong to the process and have to be reset by hand in
// SetUp and TearDown.
class BluetoothPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without this variable D-Bus clients would go to the machine's own system bus instead of
        // the private one.
        ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"));
        OVLRegisterBluetoothDestination();
        // Starts without saved exports, so no test depends on entries another one left.
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        mBlueZ.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                                          QStringLiteral("--template"), QStringLiteral("bluez5")});
        // start() returns long before Python has claimed the name; the calls below would fail if
        // made earlier. The wait ends as soon as the name has an owner, or after 60 seconds.
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--system"), QStringLiteral("--timeout"),
                                                                   QStringLiteral("60"), QStringLiteral("org.bluez")}));
        // The order matters: the device is added to the adapter, and the device's object path
        // exists for UpdateProperties only once AddDevice has made it.
        bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddAdapter"), {QStringLiteral("hci0"), QStringLiteral("desk")});
        bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddDevice"), {QStringLiteral("hci0"), kPhone, QStringLiteral("Phone")});
        // The alias differs from the name "Phone" on purpose, so the tests can tell which of the
        // two the menu shows. It stands in double quotes because it holds an apostrophe.
        bluez(devicePath(kPhone), QStringLiteral("org.freedesktop.DBus.Mock.UpdateProperties"),
              {QStringLiteral("org.bluez.Device1"), QStringLiteral("{'UUIDs': <['%1']>, 'Alias': <\"Ann's phone\">}").arg(kFTP)});
        // The mock serves each device from a folder named by its address with colons. The phone
        // gets one subfolder to browse; the tablet's stays empty.
        QDir(mDevices.path()).mkpath(kPhone + QStringLiteral("/Music"));
        QDir(mDevices.path()).mkpath(kTablet);
        const QString params = QStringLiteral("{\"root\": \"%1\", \"chunk\": 32768, \"stall\": false}").arg(mDevices.path());
        mObex.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                                                         QStringLiteral("--template"), QStringLiteral(QV_OBEXD_MOCK), QStringLiteral("-p"), params});
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("gdbus"), {QStringLiteral("wait"), QStringLiteral("--session"), QStringLiteral("--timeout"),
                                                                   QStringLiteral("60"), QStringLiteral("org.bluez.obex")}));
    }
    void TearDown() override
    {
        // Connections parked by the export go with the mock they talked to.
        OVLIdleConnectionPool::defaultPool().flush();
        // The proxy is shared by the whole process, so a delegate set during this test would
        // otherwise still be in place for the next one.
        OVLBluetoothProxy::shared()->setDelegate({});
        stop(mObex);
        stop(mBlueZ);
    }
    // Writes a file to be exported into this test's own folder. The data is on disk by the time
    // the caller has the path, as the QFile closes on return.
    QString local(const QString &name, const QByteArray &data)
    {
        const QString path = mLocal.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        return path;
    }
    // Where a file on the mock phone lies on the local disk, so results can be checked without the
    // exporter. The path must begin with a slash: /Music gives the device's folder followed by
    // /Music.
    QString onPhone(const QString &path) const { return mDevices.path() + QLatin1Char('/') + kPhone + path; }
    // Runs an export and returns the name of the notification that ended it, "not started" when
    // exportFiles() refuses, or an empty string when nothing ended it within 60 seconds.
    static QString exportToTheEnd(const std::shared_ptr<OVLPathExporter> &exporter)
    {
        QString end;
        plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
        // Registered before exportFiles() so that an ending posted during that call is not missed.
        // The callback writes to a local, which is declared ahead of the guard and so outlives the
        // registration.
        plat::ObserverGuard guard(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
            if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification || n.name == OVLExportAbortedNotification)
                end = n.name;
        }));
        if (!exporter->exportFiles())
            return QStringLiteral("not started");
        plat::test::runUntil([&] { return !end.isEmpty(); }, std::chrono::milliseconds(60000));
        return end;
    }

    QProcess mBlueZ, mObex;
    // Removed with the fixture, which is after TearDown has stopped the mock that serves from
    // them.
    QTemporaryDir mDevices, mLocal;
};

// Two files: the device BlueZ knows shows at once and becomes the exporter's; one found later
// joins the menu in order; connecting stops discovery; a folder is chosen and both files arrive.
TEST_F(BluetoothPanel, DiscoveryFillsTheMenuAndTwoFilesGoToAFolder)
{
    OVLExportPanel panel(OVLExportDestination::bluetoothDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({local(QStringLiteral("one.m4a"), "first"), local(QStringLiteral("two.m4a"), "second")}));
    // Filled in by the first step's condition and used by all later ones; both objects belong to
    // the panel.
    QComboBox *devices = nullptr;
    OVLBrowserController *browser = nullptr;
    bool sawPath = false;
    Script script({
        {[&](QWidget &w) {
             devices = child<QComboBox>(w, "mDevicesPopUp");
             browser = w.findChild<OVLBrowserController *>();
             // Also waits for discovery to be running, because the act below adds a second device
             // and wants it to turn up during the search.
             return devices && browser && devices->count() == 1 && discovering();
         },
         [&](QWidget &w) {
             EXPECT_EQ(items(*devices), QStringList{QStringLiteral("Ann's phone")});
             EXPECT_FALSE(child<QWidget>(w, "mFilenameGroup")->isVisibleTo(&w)) << "two files go to a folder";
             // Added while the panel is open, so the tablet can reach the menu only through a live
             // update.
             bluez(QStringLiteral("/"), QStringLiteral("org.bluez.Mock.AddDevice"), {QStringLiteral("hci0"), kTablet, QStringLiteral("Blue tablet")});
         }},
        {[&](QWidget &) { return devices->count() == 2; },
         [&](QWidget &w) {
             EXPECT_EQ(items(*devices), (QStringList{QStringLiteral("Ann's phone"), QStringLiteral("Blue tablet")}));
             EXPECT_EQ(devices->currentText(), QStringLiteral("Ann's phone")) << "the first device stays chosen";
             child<QPushButton>(w, "mConnectButton")->click();
         }},
        {[&](QWidget &) { return browser->isConnected() && !browser->isListing(); },
         [&](QWidget &) {
             EXPECT_FALSE(devices->isEnabled());
             // Polled rather than read once: the request to stop may reach the mock a little after
             // the connection is up.
             EXPECT_TRUE(plat::test::runUntil([] { return !discovering(); })) << "connecting stops discovery";
             // Choosing a folder may start another listing, which the next step waits out before
             // it saves.
             browser->selectPath(QStringLiteral("/Music"));
         }},
        {[&](QWidget &) { return !browser->isListing(); },
         [&](QWidget &w) {
             sawPath = true;
             // save() does not create folders. Its result is not looked at, so a picture that
             // cannot be written does not fail the test.
             QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
             w.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/bluetooth-panel.png"));
             // Ends the panel with a configured exporter, which is what runModal() below returns.
             child<QPushButton>(w, "mSaveButton")->click();
         }},
    });
    // Blocks while the script works the panel. The cast gives null for a cancelled panel as well
    // as for an exporter of another kind.
    const auto result = std::dynamic_pointer_cast<OVLBluetoothExporter>(panel.runModal());
    ASSERT_EQ(script.done(), 4);
    ASSERT_TRUE(sawPath);
    ASSERT_NE(result, nullptr);
    // The exporter may keep the address in another form, so it is brought to BlueZ's form, upper
    // case with colons, before comparing.
    EXPECT_EQ(OVLBluetoothExporter::bluezAddress(result->address()), kPhone);
    EXPECT_EQ(result->name(), QStringLiteral("Ann's phone"));
    EXPECT_EQ(result->path(), QStringLiteral("/Music"));
    EXPECT_TRUE(result->pathIsDir());
    EXPECT_EQ(result->description(), QStringLiteral("Ann's phone - Music"));
    EXPECT_FALSE(discovering()) << "closing the panel stops discovery";

    EXPECT_EQ(exportToTheEnd(result), OVLExportFinishedNotification);
    // entryList() sorts by name unless told otherwise, so the order in which the files arrived
    // does not matter.
    EXPECT_EQ(QDir(onPhone(QStringLiteral("/Music"))).entryList(QDir::Files), (QStringList{QStringLiteral("one.m4a"), QStringLiteral("two.m4a")}));
    QFile sent(onPhone(QStringLiteral("/Music/two.m4a")));
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    EXPECT_EQ(sent.readAll(), QByteArray("second"));
}

// One file, a typed address: the formatter dashes the digits, the address connects like a chosen
// device, an existing file on the device is chosen and the export replaces it under that name.
TEST_F(BluetoothPanel, ATypedAddressConnectsAndOneFileReplacesAFile)
{
    {
        // The file has to be there before the browser lists the folder. The inner scope closes it,
        // so its contents are written out by then.
        QFile old(onPhone(QStringLiteral("/Music/old song.m4a")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    // The phone is one BlueZ knows but that does not answer discovery: it is typed in.
    OVLBluetoothPanelController controller;
    OVLBrowserController *browser = controller.browserController();
    Script script({
        {[&](QWidget &) { return controller.inquiryRunning(); },
         [&](QWidget &w) {
             EXPECT_TRUE(child<QWidget>(w, "mFilenameGroup")->isVisibleTo(&w)) << "one file shows the file name";
             controller.enterAddressButton()->click();
             QLineEdit *field = controller.manualAddressField();
             // Thirteen digits are typed. Twelve of them with five dashes make 17 characters, so
             // the last "a" would be the 18th. The case stays as typed.
             QTest::keyClicks(field, QStringLiteral("aabbccddeeffa"));
             EXPECT_EQ(field->text(), QStringLiteral("aa-bb-cc-dd-ee-ff")) << "the 18th character is refused";
             // Accepting the sheet makes the panel the active modal widget again, without which
             // the next step would never run.
             controller.enterAddressSheet()->findChild<QPushButton *>(QStringLiteral("mEnterAddressOKButton"))->click();
         }},
        {[&](QWidget &) { return !controller.exporterProxy()->content()->valueForKey(QStringLiteral("address")).toString().isEmpty(); },
         [&](QWidget &w) {
             // The address typed in lower case was matched to the known device, so the menu shows
             // its alias and not the digits.
             EXPECT_EQ(controller.devicesPopUp()->currentText(), QStringLiteral("Ann's phone"));
             child<QPushButton>(w, "mConnectButton")->click();
         }},
        {[&](QWidget &) { return browser->isConnected() && !browser->isListing(); },
         [&](QWidget &) { browser->selectPath(QStringLiteral("/Music")); }},
        {[&](QWidget &) { return !browser->isListing() && shows(*browser, QStringLiteral("old song.m4a")); },
         [&](QWidget &) { browser->selectPath(QStringLiteral("/Music/old song.m4a")); }},
        {[&](QWidget &) { return controller.exporterProxy()->selectionPath() == QLatin1String("/Music/old song.m4a"); },
         [&](QWidget &w) { child<QPushButton>(w, "mSaveButton")->click(); }},
    });
    const QString take = local(QStringLiteral("take 1.m4a"), "new contents");
    const auto configured = controller.runModalWithFiles({take}, 12, false);
    ASSERT_EQ(script.done(), 5);
    const auto result = std::dynamic_pointer_cast<OVLBluetoothExporter>(configured);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->path(), QStringLiteral("/Music/old song.m4a"));
    // The chosen path is an existing file, so the export uses it as the full target name and not
    // as a folder to put "take 1.m4a" in.
    EXPECT_FALSE(result->pathIsDir());
    EXPECT_EQ(result->description(), QStringLiteral("Ann's phone - old song.m4a"));

    ASSERT_TRUE(result->setLocalFilePaths({take}));
    // Set before the export because the target name is already taken on the phone.
    result->setReplacementPolicy(kOVLReplace);
    EXPECT_EQ(exportToTheEnd(result), OVLExportFinishedNotification);
    // A single entry proves both halves: the old file was replaced, and nothing arrived under the
    // local name "take 1.m4a".
    EXPECT_EQ(QDir(onPhone(QStringLiteral("/Music"))).entryList(QDir::Files), QStringList{QStringLiteral("old song.m4a")});
    QFile sent(onPhone(QStringLiteral("/Music/old song.m4a")));
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    EXPECT_EQ(sent.readAll(), QByteArray("new contents"));
}

TEST(BluetoothAddressFormatter, TypingRules)
{
    // Each row is a whole field content, either accepted as it stands or refused, perhaps with a
    // corrected text on offer. A full address has 12 digits and 5 dashes, 17 characters; 13 digits
    // would need 6 dashes and make 19, so nothing is offered.
    const struct {
        const char *typed;
        bool accepted;
        const char *offered; // null: nothing
    } cases[] = {
        {"", true, nullptr},
        {"A", true, nullptr},
        {"A1", true, nullptr},
        {"A1-", true, nullptr},
        {"A1-b2-C3-d4-E5-f6", true, nullptr},
        {"A1B2", false, "A1-B2"},
        {"A1B", false, "A1-B"},
        {"A1-B2C", false, "A1-B2-C"},
        {"A1B2C3D4E5F6", false, "A1-B2-C3-D4-E5-F6"},
        {"A1B2C3D4E5F6A", false, nullptr},      // 19 once dashed
        {"A1-B2-C3-D4-E5-F6A", false, nullptr}, // an 18th character
        {"-", false, nullptr},
        {"G", false, nullptr},
        {"A1:B2", false, nullptr},
        {"A1-XB", false, nullptr},
    };
    for (const auto &c : cases) {
        // New for each row, so a correction offered for one cannot pass for the next one's.
        QString offered;
        EXPECT_EQ(OVLBluetoothAddressFormatter::isPartialStringValid(QString::fromLatin1(c.typed), &offered), c.accepted) << c.typed;
        EXPECT_EQ(offered, c.offered ? QString::fromLatin1(c.offered) : QString()) << c.typed;
    }
    EXPECT_EQ(OVLBluetoothAddressFormatter::_addDashes(QStringLiteral("A1B2C3")), QStringLiteral("A1-B2-C3"));

    OVLBluetoothAddressFormatter formatter;
    QString input = QStringLiteral("A1B2C3D4E5F6");
    int pos = 0;
    // Twelve bare digits count as complete because validate() puts the dashes into the caller's
    // string itself, as the next check shows.
    EXPECT_EQ(formatter.validate(input, pos), QValidator::Acceptable);
    EXPECT_EQ(input, QStringLiteral("A1-B2-C3-D4-E5-F6"));
    input = QStringLiteral("A1-B");
    // Unfinished but correct so far: Intermediate lets the user type on, while only Acceptable
    // stands for a full address.
    EXPECT_EQ(formatter.validate(input, pos), QValidator::Intermediate);
}

TEST(BluetoothExporter, FormsAndDescriptions)
{
    // This test does not use the fixture, so it cannot rely on SetUp having registered the
    // destination.
    OVLRegisterBluetoothDestination();
    auto exporter = OVLExporter::make<OVLBluetoothExporter>();
    // value() gives an invalid QVariant for a missing key, so an address never set must not be
    // written as an empty string.
    EXPECT_EQ(exporter->encodeAsDictionary().value(QStringLiteral("address")), QVariant()) << "only what is set";
    exporter->setAddress(QStringLiteral("a1-b2-c3-d4-e5-f6"));
    EXPECT_EQ(exporter->description(), QStringLiteral("a1-b2-c3-d4-e5-f6"));
    exporter->setName(QStringLiteral("Phone"));
    exporter->setPath(QStringLiteral("/Images/song.m4a"));
    // With no name the address stood in for it. Now the name leads, followed by the last part of
    // the path; the long form below keeps the whole path on a line of its own.
    EXPECT_EQ(exporter->description(), QStringLiteral("Phone - song.m4a"));
    EXPECT_EQ(exporter->longDescription(), QStringLiteral("Phone\n/Images/song.m4a"));
    EXPECT_EQ(OVLBluetoothExporter::bluezAddress(exporter->address()), QStringLiteral("A1:B2:C3:D4:E5:F6"));

    // Made from the class name alone and filled from the dictionary, the way a stored exporter
    // comes back, so whatever encoding left out would show as a difference here.
    const auto copy = OVLExporter::newInstanceOfClass(OVLBluetoothExporter::kClassName);
    ASSERT_TRUE(copy->initWithDictionary(exporter->encodeAsDictionary()));
    EXPECT_TRUE(copy->isEqualToExporter(*exporter));
    EXPECT_EQ(copy->description(), exporter->description());
    EXPECT_EQ(copy->destination(), OVLExportDestination::bluetoothDestination());

    // Installed before summaryView() is called, which is expected to return an OVLSummaryView.
    OVLInstallSummaryViewFactory();
    // The caller owns the view, hence the unique_ptr.
    std::unique_ptr<QObject> view(exporter->summaryView());
    auto *summary = qobject_cast<OVLSummaryView *>(view.get());
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->summaryText().startsWith(QStringLiteral("Phone\n"))) << summary->summaryText().toStdString();
}

} // namespace
