// The ringtone journey as a user takes it, through the program's own wiring on a display of its
// own (Xvfb with openbox) driven by the real pointer: a phone plugged in (a recorded device added
// to umockdev's test bed, so the executable runs under umockdev-wrapper) turns the library
// window's phone button on; a track dragged from the track list onto that button opens the phone
// panel; Send puts the ringtone on the phone, and the button stays off until that export ends.
// The phone behind the device is the simulated one, served as the phone framework's device backend
// (the seam on top of the wiring).
// GLib's headers come first: Qt's keyword macros would otherwise rename their members.
#include <umockdev.h>

#include "QVApplication.h"
#include "QVLibrary.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVTrackTableView.h"
#include "TestFiles.h"
#include "OwnDisplay.h"
#include "TestHome.h"
#include "TestSupport.h"

#include "KBDYDynel.h"
#include "KBDYPhoneManager.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "Defaults.h"
#include "NotificationCenter.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "OVLExportDestination.h"
#include "OVLExporter.h"
#include "OVLLibrary.h"
#include "OVLiPhoneRingtoneExporter.h"
#include "PropertyList.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

// Last: Xlib's macros (Bool, None, Status ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Bool
#undef None
#undef Status

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

const QString kSyncLock = QStringLiteral("/com.apple.itunes.lock_sync");

// ---- the display

bool gDisplayReady = false;

// The real pointer of the display, moved and pressed through XTest.
class Pointer {
public:
    Pointer() : mDisplay(XOpenDisplay(nullptr)) {}
    ~Pointer()
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }
    bool isOpen() const
    {
        int event, error, major, minor;
        return mDisplay && XTestQueryExtension(mDisplay, &event, &error, &major, &minor);
    }
    void moveTo(QPoint at)
    {
        mAt = at;
        XTestFakeMotionEvent(mDisplay, -1, at.x(), at.y(), CurrentTime);
        XFlush(mDisplay);
    }
    // One step of at most `step` pixels towards the point; true once there.
    bool stepTowards(QPoint to, int step = 12)
    {
        const QPoint d = to - mAt;
        const int length = std::max(std::abs(d.x()), std::abs(d.y()));
        moveTo(length <= step ? to : mAt + d * step / length);
        return mAt == to;
    }
    void setButton(bool down)
    {
        mDown = down;
        XTestFakeButtonEvent(mDisplay, 1, down, CurrentTime);
        XFlush(mDisplay);
    }
    bool isDown() const { return mDown; }
    QPoint position() const { return mAt; }

private:
    Display *mDisplay;
    QPoint mAt;
    bool mDown = false;
};

// What a user does, as steps run in turn from a timer, so that they go on inside the drag's and
// the panel's own event loops. A step answers true when it has acted; one that waits longer
// than its limit ends the script with its name, closing a dialog it leaves open.
class Script : public QObject {
public:
    struct Step {
        QString what;
        std::function<bool()> act;
    };
    explicit Script(QList<Step> steps, std::function<void()> unwind) : mSteps(std::move(steps)), mUnwind(std::move(unwind))
    {
        mTimer.setInterval(15);
        connect(&mTimer, &QTimer::timeout, this, [this] { tick(); });
        mWaited.start();
        mTimer.start();
    }
    bool isOver() const { return !mTimer.isActive(); }
    // The step that did not come about, if any.
    QString failedStep() const { return mFailed; }

private:
    void tick()
    {
        if (mBusy)
            return;
        // A step's action may open an event loop of its own (a drop, a dialog): this tick waits.
        mBusy = true;
        const bool done = mSteps[mCurrent].act();
        mBusy = false;
        if (done) {
            mWaited.restart();
            if (++mCurrent == mSteps.size())
                mTimer.stop();
        } else if (mWaited.hasExpired(90000)) {
            mFailed = mSteps[mCurrent].what;
            mTimer.stop();
            mUnwind();
        }
    }
    QList<Step> mSteps;
    std::function<void()> mUnwind;
    QTimer mTimer;
    QElapsedTimer mWaited;
    qsizetype mCurrent = 0;
    bool mBusy = false;
    QString mFailed;
};

// Notes the drag events a widget receives; changes none.
class DragWatcher : public QObject {
public:
    bool sawMove = false;
    bool sawDrop = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        sawMove = sawMove || event->type() == QEvent::DragMove;
        sawDrop = sawDrop || event->type() == QEvent::Drop;
        return false;
    }
};

// A sync that finds the phone's sync lock held by another program waits here instead of a
// second, until the test lets it go.
struct HeldSync {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    void sleep()
    {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait_for(lock, 120s, [this] { return released; });
    }
    bool isWaiting()
    {
        std::lock_guard lock(mutex);
        return waiting;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

QPoint centreOf(const QWidget *w) { return w->mapToGlobal(w->rect().center()); }

// A window the window manager has framed (its frame is larger than its inside) and shows.
bool isFramed(const QWidget *w)
{
    return w && w->isVisible() && w->frameGeometry().size() != w->geometry().size();
}

void screenshot(const QString &name)
{
    const QByteArray dir = qgetenv("QV_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QProcess::execute("ffmpeg", {"-loglevel", "error", "-y", "-f", "x11grab", "-i", qEnvironmentVariable("DISPLAY"),
                                 "-frames:v", "1", QString::fromLocal8Bit(dir) + "/" + name});
}

TEST(PhoneDropJourney, APluggedInPhoneTakesATrackDroppedOnItsButton)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_TRUE(gDisplayReady) << "needs Xvfb and openbox (scripts/install-deps)";
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
    Pointer pointer;
    ASSERT_TRUE(pointer.isOpen()) << "no XTest on the display";
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("showWelcomeSplash", false);
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("AutoCacheUpdateEnabled", false);

    // The test bed comes before the program, whose device observers then watch it.
    UMockdevTestbed *bed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    QFile recording(QStringLiteral(QV_PHONE_RECORDING));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    const QByteArray recorded = recording.readAll();

    const QString root = plat::test::scratchDir() + "/phone-drop";
    KBDYSimulatedDevice *device = KBDYSimulatedDevice::create(root + "/phone");
    QDir().mkpath(device->root() + "/iTunes_Control/Ringtones");
    QDir().mkpath(device->root() + "/iTunes_Control/iTunes");
    QFile(device->root() + kSyncLock).open(QIODevice::WriteOnly);
    device->setValue({}, "DeviceName", "Alice");
    auto simulator = std::make_shared<KBDYSimulator>();
    KBDYSetBackendOverride(simulator);
    HeldSync held;
    KBDYSetSyncRetrySleep([&held](int) { held.sleep(); });
    // Other tests on this machine may run programs with the plug-in loaded: none is this
    // session's media player.
    OVLiPhoneRingtoneExporter::setFrameworkHooks({{}, {}, [] { return false; }});

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    program->finishLaunching({});
    QVLibrary *library = program->libraryController();
    ASSERT_TRUE(library);
    ASSERT_TRUE(runUntil([&] { return library->libraryWindow() && isFramed(library->libraryWindow()); }, 60s))
        << (library->libraryWindow() ? library->libraryWindow()->isVisible() : -1) << " "
        << library->libraryWindow()->geometry().width() << " " << library->libraryWindow()->frameGeometry().width();
    OVLExportBar *bar = library->exportBar();
    ASSERT_TRUE(bar);
    OVLExportButton *phoneButton = bar->buttonForDestination(OVLExportDestination::iPhoneDestination());
    ASSERT_TRUE(phoneButton) << "the window offers the phone";
    DragWatcher watcher;
    phoneButton->installEventFilter(&watcher);

    const QString track = program->libraryPath() + "/Ring.original.wav";
    ASSERT_TRUE(QFile::copy(plat::test::toneFile(880, 1, 8000), track));
    OVLLibrary::sharedLibrary()->noteNewFile(OVLFileRef::fileRefWithPath(track));
    QVTrackTableView *table = library->tracksTable();
    ASSERT_TRUE(runUntil([&] { return library->tracksModel()->rowCount() == 1; }));
    // A point on the track's row; the drag's press is away from the click's, so that the two are
    // no double click (which opens the track).
    const auto rowPoint = [table](int shift) {
        const QRect row = table->visualRect(table->model()->index(0, 0));
        return table->viewport()->mapToGlobal(QPoint(std::min(table->viewport()->width() / 4, 120) + shift, row.center().y()));
    };

    QString end;
    const void *endedExporter = nullptr;
    bool offWhileSending = false, spinningWhileSending = false, endedBeforeRelease = false;
    QString shownPhone;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    std::vector<plat::ObserverGuard> guards;
    for (const QString &name : {OVLExportFinishedNotification, OVLExportFailedNotification, OVLExportAbortedNotification})
        guards.emplace_back(center, center.addObserver(name, nullptr, [&, name](const plat::Notification &n) {
            const auto *exporter = static_cast<const OVLExporter *>(n.object);
            if (exporter && exporter->destination() == OVLExportDestination::iPhoneDestination() && end.isEmpty()) {
                end = name;
                endedExporter = n.object;
            }
        }));

    QList<Script::Step> steps{
        {"a click on the track selects it", [&] {
             if (!isFramed(library->libraryWindow()) || !table->isVisible())
                 return false;
             if (table->selectionModel()->hasSelection())
                 return true;
             if (!pointer.stepTowards(rowPoint(0)))
                 return false;
             pointer.setButton(true);
             pointer.setButton(false);
             return true;
         }},
        {"the bar is on, the phone button off while no phone is there", [&] {
             if (!bar->buttonForDestination(OVLExportDestination::localDestination())->isEnabled())
                 return false;
             EXPECT_FALSE(phoneButton->isEnabled());
             return true;
         }},
        {"a phone plugged in turns the phone button on", [&] {
             GError *error = nullptr;
             if (!umockdev_testbed_add_from_string(bed, recorded.constData(), &error)) {
                 ADD_FAILURE() << error->message;
                 g_error_free(error);
                 return true;
             }
             umockdev_testbed_uevent(bed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "add");
             simulator->attach(device);
             return true;
         }},
        {"the phone button turns on", [&] { return phoneButton->isEnabled(); }},
        {"the track is pulled from the list", [&] {
             if (!pointer.isDown()) {
                 pointer.moveTo(rowPoint(80));
                 pointer.setButton(true);
                 return false;
             }
             // Until the list starts its drag, which runs inside this move's delivery.
             pointer.moveTo(pointer.position() + QPoint(0, -4));
             return table->findChild<QDrag *>() != nullptr;
         }},
        {"the track is carried over the phone button", [&] {
             if (!pointer.stepTowards(centreOf(phoneButton)))
                 return false;
             // Small moves over the button until it has seen the drag move there.
             pointer.moveTo(centreOf(phoneButton) + QPoint(watcher.sawMove ? 1 : -1, 0));
             return watcher.sawMove;
         }},
        {"the track is let go over the phone button", [&] {
             pointer.setButton(false);
             return true;
         }},
        {"the phone panel opens and shows the phone", [&] {
             QWidget *modal = QApplication::activeModalWidget();
             auto *label = modal ? modal->findChild<QLabel *>("mPhoneLabel") : nullptr;
             auto *send = modal ? modal->findChild<QPushButton *>("mSendButton") : nullptr;
             if (!label || !send || !label->text().contains("Alice") || !isFramed(modal) || !send->isEnabled())
                 return false;
             shownPhone = label->text();
             screenshot("phone-panel.png");
             // The media player holds the phone's sync lock: the sync waits for it.
             device->holdLockElsewhere(kSyncLock);
             return true;
         }},
        {"Send is clicked", [&] {
             QWidget *modal = QApplication::activeModalWidget();
             auto *send = modal ? modal->findChild<QPushButton *>("mSendButton") : nullptr;
             if (!send)
                 return false;
             if (!pointer.stepTowards(centreOf(send)))
                 return false;
             pointer.setButton(true);
             pointer.setButton(false);
             return true;
         }},
        {"the export waits for the phone's sync lock", [&] {
             if (!held.isWaiting())
                 return false;
             EXPECT_FALSE(QApplication::activeModalWidget()) << "Send closed the panel";
             offWhileSending = !phoneButton->isEnabled();
             spinningWhileSending = bar->spinner()->isAnimating();
             endedBeforeRelease = !end.isEmpty();
             screenshot("phone-sending.png");
             device->holdLockElsewhere(kSyncLock, false);
             held.release();
             return true;
         }},
        {"the export ends", [&] { return !end.isEmpty(); }},
        {"the phone button is on again", [&] { return phoneButton->isEnabled(); }},
    };
    const auto unwind = [&] {
        if (pointer.isDown())
            pointer.setButton(false);
        held.release();
        if (QWidget *modal = QApplication::activeModalWidget())
            modal->close();
    };
    Script script(steps, unwind);
    // No limit here: the script ends itself when a step does not come about.
    ASSERT_TRUE(runUntil([&] { return script.isOver(); }, 24h));
    EXPECT_TRUE(script.failedStep().isEmpty()) << "did not come about: " << script.failedStep().toStdString();
    EXPECT_TRUE(watcher.sawDrop) << "the track was dropped on the phone button";
    EXPECT_EQ(shownPhone, "Ringtones on Alice");
    EXPECT_TRUE(offWhileSending) << "the phone button is off while the export runs";
    EXPECT_TRUE(spinningWhileSending);
    EXPECT_FALSE(endedBeforeRelease);
    EXPECT_EQ(end, OVLExportFinishedNotification);

    // The ringtone is on the phone, listed once.
    const QVariantMap list = plat::readPropertyListFile(device->root() + "/iTunes_Control/iTunes/Ringtones.plist")
                                 .toMap()
                                 .value(KBDYRingtoneKeyName)
                                 .toMap();
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list.first().toMap().value(KBDYRingtoneName).toString().startsWith("Ring"));
    const QStringList sent = QDir(device->root() + "/iTunes_Control/Ringtones").entryList(QDir::Files);
    ASSERT_EQ(sent.size(), 1);
    // The library sends its AAC copy of the track, an MPEG-4 file.
    QFile ringtone(device->root() + "/iTunes_Control/Ringtones/" + sent.first());
    ASSERT_TRUE(ringtone.open(QIODevice::ReadOnly));
    EXPECT_EQ(ringtone.read(8).mid(4), QByteArray("ftyp"));

    // Unplugged, the button goes off again.
    umockdev_testbed_uevent(bed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "remove");
    umockdev_testbed_remove_device(bed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    EXPECT_TRUE(runUntil([&] { return !phoneButton->isEnabled(); }));

    phoneButton->removeEventFilter(&watcher);
    runUntil([&] { return simulator->subscriptions() == 0; });
    if (auto manager = gKBDYPhoneManager())
        manager->shutdown();
    simulator->detach(device);
    AMDeviceRelease(device);
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
    KBDYSetBackendOverride(nullptr);
    KBDYSetSyncRetrySleep(nullptr);
    OVLiPhoneRingtoneExporter::setFrameworkHooks({});
    g_object_unref(bed);
}

// The program's application object in a home of its own, on this executable's own display.
const bool gInstalled = [] {
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        // Listing the tests needs neither a display nor the application's bus name.
        if (plat::test::listingTests(argc, argv))
            return std::make_unique<QApplication>(argc, argv);
        // The display's programs keep the shared data folders, which the home of its own hides.
        gDisplayReady = plat::test::startDisplayOfItsOwn();
        plat::test::useHomeOfItsOwn();
        return std::make_unique<QVApplication>(argc, argv);
    });
    return true;
}();

} // namespace
