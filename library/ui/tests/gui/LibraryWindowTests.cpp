// The library window controller over real packages in a private home: finding, making and
// choosing the package at start, the upgrade of an older one behind its panel, what quit stores,
// the groups outline and the track list, renaming, removing and the drops of both lists.
#include "QVLibrary.h"

#include "OVLLibraryPackage.h"
#include "QVGroupsOutlineView.h"
#include "QVLibraryDrops.h"
#include "QVTrackTableView.h"

#include "Defaults.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

using plat::test::runUntil;
using namespace std::chrono_literals;

// Makes the folders on the way and replaces a file already there. As the ASSERT leaves this helper
// and not its caller, a test goes on after a failed write with the failure recorded.
void put(const QString &path, const QByteArray &bytes = "audio")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The values go under User, where the library looks for what it hands out as a track's meta.
// Binary is the default; the upgrade tests ask for XML so that there is something to convert.
void putMeta(const QString &path, const QVariantMap &user, plat::PlistFormat format = plat::PlistFormat::Binary)
{
    put(path, plat::dataFromPropertyList(QVariantMap{{"User", user}}, format));
}

// Answers the modal windows that come up, one step per window, in order; each step gets the
// window and records what it saw.
class ModalAnswers : public QObject {
public:
    using Step = std::function<void(QWidget *)>;
    // Watching starts with construction, so the object has to exist before the call that opens a
    // modal window. That call blocks in its own event loop, and the timer here keeps firing inside
    // it.
    explicit ModalAnswers(QList<Step> steps) : mSteps(std::move(steps))
    {
        connect(&mTimer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            // mLast keeps a window that stays up for several ticks from using up a second step.
            // With no steps left the timer does nothing, so a window beyond those expected is not
            // answered.
            if (!modal || modal == mLast || !modal->isVisible() || mSteps.isEmpty())
                return;
            mLast = modal;
            // The step leaves the list before it runs. If it opens another modal window, the timer
            // that ticks in the inner loop finds the next step and not this one again.
            Step step = mSteps.takeFirst();
            // Out of the timer: the step may start another modal loop.
            QTimer::singleShot(0, modal, [modal, step] { step(modal); });
        });
        mTimer.start(20);
    }
    // True once every step has been handed out, which is how a test knows that the windows it
    // expected did come up.
    bool done() const { return mSteps.isEmpty(); }

private:
    QList<Step> mSteps;
    // A QPointer, so it turns null when the window is destroyed; a later window that happens to
    // get the same address still counts as new.
    QPointer<QWidget> mLast;
    QTimer mTimer;
};

// Clicks the alert's button by name, recording the message.
ModalAnswers::Step click(const char *button, QString *message = nullptr)
{
    // The step runs later, inside the modal loop, so the string behind message must live until
    // then. A window of another kind is reported by its class name.
    return [button, message](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_TRUE(box) << w->metaObject()->className();
        if (message)
            *message = box->text();
        // Looked up by object name and not by label, so the tests do not depend on the wording or
        // order of the buttons.
        auto *b = box->findChild<QAbstractButton *>(QString::fromLatin1(button));
        ASSERT_TRUE(b) << button;
        b->click();
    };
}

// Types the path into the file panel and accepts it, as a user does.
ModalAnswers::Step choosePath(const QString &path)
{
    return [path](QWidget *w) {
        auto *panel = qobject_cast<QFileDialog *>(w);
        ASSERT_TRUE(panel) << w->metaObject()->className();
        // The folder is set first and given a moment to take effect; after that the bare file name
        // is enough in the field. The field's name is that of Qt's own file dialog, so this works
        // with that dialog and not with a native one.
        panel->setDirectory(QFileInfo(path).path());
        plat::test::processPendingEvents();
        auto *edit = panel->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_TRUE(edit);
        edit->setText(QFileInfo(path).fileName());
        // accept() is protected in QFileDialog, so it is called through the meta-object by its
        // name.
        QMetaObject::invokeMethod(panel, "accept");
    };
}

// Each test starts with an empty home and no stored path. It makes its packages itself and then
// either calls start() to look at the launch or open() to work with the shown window.
class LibraryWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = plat::test::scratchDir();
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
        // Points the user's Documents folder at Papers. A default package that turns up there
        // proves that the folder was looked up and not assumed to be called Documents.
        put(home + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
        static int n = 0;
        defaults = std::make_unique<plat::Defaults>(QStringLiteral("com.vevozeder.libwin-test-%1").arg(++n));
    }
    void TearDown() override
    {
        controller.reset();
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
    }

    QString documents() const { return home + "/Papers"; }
    // Where the first start makes its package when nothing is stored.
    QString defaultPackage() const { return documents() + "/Quavix Studio Library.qvpl"; }

    // A package with tracks at the top, in "Interviews" (with a sub-group "Day 2") and in groups
    // whose names sort by their numbers.
    QString makePackage(const QString &path, const QString &version = "1.0.1")
    {
        // The folder is made first, then a version file with the given number: 1.0.1 is what a new
        // package gets, and an older number makes the next launch upgrade it.
        QDir().mkpath(path);
        put(path + "/PkgInfo", "BNDLqVxa");
        put(path + "/version.plist", plat::dataFromPropertyList(QVariantMap{{"version", version}}, plat::PlistFormat::XML));
        put(path + "/Take.original.aif");
        putMeta(path + "/Take.meta.plist", {{"Description", "top take"}}, plat::PlistFormat::XML);
        put(path + "/Interviews/Guest.original.aif");
        putMeta(path + "/Interviews/Guest.meta.plist", {{"Description", "guest"}}, plat::PlistFormat::XML);
        // Host has no meta list, unlike Take and Guest. The tests on removing count on that: its
        // recording goes to the trash alone.
        put(path + "/Interviews/Day 2/Host.original.aif");
        // Three empty groups with mixed case and numbers. The outline must show a2, A10, b: by
        // letters alone A10 would come before a2, and with case counted the capital would lead.
        for (const char *g : {"b", "A10", "a2"})
            QDir().mkpath(path + "/" + g);
        return path;
    }

    // The program's controller at start; false when it ended in Quit.
    bool start(const QString &path = {})
    {
        // The two callbacks are set before setupLibrary(), which already asks whether Alt is held.
        // They read the fixture's members when called, so a test can change modifiers or
        // openDocuments later without a new start.
        controller = std::make_unique<QVLibrary>(*defaults);
        controller->setModifierSource([this] { return modifiers; });
        controller->setOpenDocumentQuery([this](const QString &p) { return openDocuments.contains(p); });
        return controller->setupLibrary(path);
    }
    // Starts over the package and shows the window as launching does.
    void open(const QString &path)
    {
        // Goes through the stored path, as a real launch does, and not through the argument of
        // start().
        defaults->setValue("LibraryPath", path);
        ASSERT_TRUE(start());
        controller->showWindow();
        ASSERT_TRUE(runUntil([&] { return controller->libraryWindow()->isVisible(); }));
    }

    // Covers the rows now visible, in their order: the children of a collapsed group are missing
    // until it is expanded.
    QStringList outlineNames() const
    {
        QStringList names;
        QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
        for (int row = 0; row < outline->numberOfRows(); ++row)
            names << outline->indexForRow(row).data().toString();
        return names;
    }
    // Gives -1 for a name that is not shown. Rows shift as groups come and go, so tests ask again
    // after a change unless they mean a place.
    int outlineRow(const QString &name) const
    {
        return int(outlineNames().indexOf(name));
    }
    // Not sorted here, because the order of the list is what the sort test looks at.
    QStringList trackNames() const
    {
        QStringList names;
        QAbstractItemModel *m = controller->tracksModel();
        for (int row = 0; row < m->rowCount(); ++row)
            names << m->index(row, 0).data().toString();
        return names;
    }
    // Each name must be in the list at the time of the call, since its row is looked up by name.
    void selectTracks(const QStringList &names)
    {
        QList<int> rows;
        for (const QString &n : names)
            rows << int(trackNames().indexOf(n));
        controller->tracksTable()->selectRows(rows);
    }
    // Reads the trash of the private data folder, top level only: a removed group counts as one
    // name, whatever it holds. If nothing has been trashed yet, the folder does not exist and the
    // list is empty.
    QStringList trashed() const
    {
        QStringList names;
        for (QDirIterator it(home + "/data/Trash/files", QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); it.hasNext();)
            names << QFileInfo(it.next()).fileName();
        names.sort();
        return names;
    }

    QString home;
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<QVLibrary> controller;
    // Read by the callbacks given to the controller in start(). TearDown destroys the controller
    // first, so they are not called once these members are gone.
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QStringList openDocuments;
};

// ---- finding the package

TEST_F(LibraryWindow, FirstStartMakesThePackageInDocumentsAndAMovedOneIsFoundByItsAlias)
{
    // Nothing is stored yet, and no answers are prepared: the first start must make its package
    // without a question.
    ASSERT_TRUE(start());
    const QString pkg = defaultPackage();
    QFile pkgInfo(pkg + "/PkgInfo");
    ASSERT_TRUE(pkgInfo.open(QIODevice::ReadOnly));
    EXPECT_EQ(pkgInfo.readAll(), "BNDLqVxa");
    EXPECT_EQ(OVLLibraryPackage::readVersion(pkg), QString("1.0.1"));
    EXPECT_EQ(defaults->stringValue("LibraryPath"), pkg);
    // The alias is stored beside the path. The path finds a package in its place, the alias one
    // that was moved.
    EXPECT_FALSE(defaults->dataValue("LibraryAlias").isEmpty());
    controller.reset();

    // Moved and renamed while the program was not running: found without a question.
    const QString moved = home + "/Elsewhere/Renamed.qvpl";
    QDir().mkpath(home + "/Elsewhere");
    ASSERT_TRUE(QDir().rename(pkg, moved));
    // No step is given, so a question at this point would not be answered. The stored path still
    // names the old place when the program starts.
    ModalAnswers none({});
    ASSERT_TRUE(start());
    EXPECT_EQ(controller->library()->fileRef()->path(), moved);
    // The new place is written back, so the next start finds the package by its path again.
    EXPECT_EQ(defaults->stringValue("LibraryPath"), moved);
    EXPECT_FALSE(QFileInfo::exists(pkg)) << "a second package was made";
}

TEST_F(LibraryWindow, AStoredPathThatFindsNoPackageAsksForOne)
{
    // Gone, a file, a folder that cannot be entered, a value of the wrong kind.
    put(home + "/a file.qvpl");
    QDir().mkpath(home + "/Locked.qvpl");
    // Read permission without the right to enter: the folder is there and can be listed, but
    // nothing in it can be opened.
    QFile::setPermissions(home + "/Locked.qvpl", QFileDevice::ReadOwner);
    QList<QVariant> stored{home + "/Gone.qvpl", home + "/a file.qvpl"};
    // Root may enter any folder, so for root this case would not fail and is left out.
    if (::geteuid() != 0)
        stored << home + "/Locked.qvpl";
    int n = 0;
    for (const QVariant &value : stored) {
        SCOPED_TRACE(value.toString().toStdString());
        defaults->setValue("LibraryPath", value);
        // No alias leads to the package of the round before.
        defaults->remove("LibraryAlias");
        // A new name in each round, so that a package made in an earlier round cannot pass for
        // this one's.
        const QString made = home + QStringLiteral("/Made %1.qvpl").arg(++n);
        QString message;
        // Two windows come up in turn: the alert, where Create is clicked, and the file panel that
        // it opens.
        ModalAnswers answers({click("create", &message), choosePath(made)});
        ASSERT_TRUE(start());
        EXPECT_EQ(message, "Unable to Locate Quavix Studio Library");
        EXPECT_EQ(controller->library()->fileRef()->path(), made);
        EXPECT_TRUE(QFileInfo::exists(made + "/PkgInfo"));
        EXPECT_EQ(OVLLibraryPackage::readVersion(made), QString("1.0.1"));
        EXPECT_EQ(defaults->stringValue("LibraryPath"), made);
        controller.reset();
    }
    // The rights are given back so that the scratch folder can be cleaned away.
    QFile::setPermissions(home + "/Locked.qvpl", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // A wrongly typed path is no stored path: the first start's package.
    defaults->setValue("LibraryPath", 42);
    // No answers are prepared here, so the wrongly typed value must lead to the default package
    // without a question.
    ASSERT_TRUE(start());
    EXPECT_EQ(controller->library()->fileRef()->path(), defaultPackage());
}

TEST_F(LibraryWindow, AltAtStartAsksEvenForAStoredPackage)
{
    // Both packages are whole and the stored one would open. The question comes from Alt alone.
    const QString pkg = makePackage(home + "/Mine.qvpl");
    const QString other = makePackage(home + "/Other.qvpl");
    defaults->setValue("LibraryPath", pkg);
    modifiers = Qt::AltModifier;

    QString message;
    ModalAnswers choose({click("locate", &message), choosePath(other)});
    ASSERT_TRUE(start());
    // The wording differs from that of a missing library: nothing is lost, the user merely
    // chooses.
    EXPECT_EQ(message, "Select Quavix Studio Library");
    EXPECT_EQ(controller->library()->fileRef()->path(), other);
    controller.reset();

    ModalAnswers quit({click("quit", &message)});
    EXPECT_FALSE(start()) << "Quit ends the program";
    // start() could also return false for other reasons; this makes sure that the question was
    // asked and Quit was clicked.
    EXPECT_TRUE(quit.done());
}

TEST_F(LibraryWindow, APackageNoLibraryCanBeMadeOfEndsTheProgram)
{
    put(home + "/plain file");
    QString message;
    // Its own step and not click(), because it also looks at the informative text. That text goes
    // on with a varying part, so its start alone is compared.
    ModalAnswers seen({[&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_TRUE(box);
        message = box->text();
        EXPECT_TRUE(box->informativeText().startsWith("Please contact tech support: "));
        box->buttons().first()->click();
    }});
    // The path is given directly and names a plain file, so neither a stored path nor an alias
    // takes part.
    EXPECT_FALSE(start(home + "/plain file"));
    EXPECT_EQ(message, "Unable to Open Library");
}

// ---- launch, upgrade and quit

TEST_F(LibraryWindow, AnOlderLibraryIsUpgradedOnceBehindThePanel)
{
    plat::Defaults &app = plat::Defaults::standard(QStringLiteral("com.vevozeder.quavix_studio"));
    // This setting lies in the application's own domain, which the tests of this process share,
    // and not in the defaults made for each test. It is removed again further down.
    app.setValue("AutoCacheUpdateEnabled", false);
    const QString pkg = makePackage(home + "/Old.qvpl", "1.0");
    defaults->setValue("LibraryPath", pkg);
    ASSERT_TRUE(start());

    // The panel is seen when it shows: the upgrade of a small library may end at once.
    struct ShowWatch : QObject {
        bool shown = false;
        bool modal = false;
        // Installed on the application, the filter sees the events of every object. It returns
        // false so that each of them still reaches its target.
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Show && o->objectName() == "QVLibraryUpdatePanel") {
                shown = true;
                modal = static_cast<QWidget *>(o)->windowModality() == Qt::ApplicationModal;
            }
            return false;
        }
    } watch;
    qApp->installEventFilter(&watch);
    QSignalSpy finished(controller.get(), &QVLibrary::libraryUpdateDidFinish);
    // Returns after the upgrade has ended, since the panel runs its loop inside this call. That is
    // why the signal can be counted straight afterwards, without a wait.
    controller->didFinishLaunching();
    // Removed before the ASSERT below, which would leave the test and the setting behind it.
    app.remove("AutoCacheUpdateEnabled");
    ASSERT_EQ(finished.size(), 1);
    qApp->removeEventFilter(&watch);
    EXPECT_TRUE(watch.shown);
    EXPECT_TRUE(watch.modal);
    EXPECT_FALSE(controller->updating());
    EXPECT_TRUE(controller->libraryWindow()->isVisible());
    EXPECT_EQ(OVLLibraryPackage::readVersion(pkg), QString("1.0.1"));
    // Every meta list is rewritten in the binary form, its contents kept.
    for (const char *meta : {"/Take.meta.plist", "/Interviews/Guest.meta.plist"}) {
        // The raw bytes are read, because the library reads both forms and would not show which
        // one is on disk. A binary property list begins with bplist00.
        QFile f(pkg + meta);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_TRUE(bytes.startsWith("bplist00")) << meta;
    }
    // Asked for by the recording's path and not by that of its meta list: the library finds the
    // list that belongs to the track.
    EXPECT_EQ(controller->library()->getMetaForFile(OVLFileRef::fileRefWithPath(pkg + "/Take.original.aif"))
                  ->value("Description"),
              "top take");
    // With the automatic cache update off, no cache job is loaded.
    EXPECT_FALSE(controller->cacheMaintainer()->isLoading());
    EXPECT_TRUE(controller->cacheMaintainer()->jobs().isEmpty());
    // The window follows the library again.
    EXPECT_EQ(trackNames().size(), 3);

    // Once: the next launch finds the current version.
    controller->didFinishLaunching();
    // The spy has seen both launches, so a count of still one means that the second did not
    // upgrade again.
    EXPECT_EQ(finished.size(), 1);
}

// The upgrade's thread ends by handing its end to the main thread; the main thread, once the
// panel's loop has ended early (the panel closed, the application quitting), waits for that
// thread, and so does the window's destructor: neither may wait for ever. The upgrade is then
// done again at the next start.
TEST_F(LibraryWindow, AnUpgradeWhosePanelEndsEarlyNeverHangsAndIsDoneAgainLater)
{
    plat::Defaults &app = plat::Defaults::standard(QStringLiteral("com.vevozeder.quavix_studio"));
    app.setValue("AutoCacheUpdateEnabled", false);
    const QString pkg = makePackage(home + "/Big.qvpl", "1.0");
    // Enough tracks that the upgrade is still running when the panel goes.
    for (int i = 0; i < 600; ++i) {
        // Each pair gives the upgrade one more XML list to rewrite, 600 in all beside those of
        // makePackage().
        put(pkg + QString("/Many/Take %1.original.aif").arg(i));
        putMeta(pkg + QString("/Many/Take %1.meta.plist").arg(i), {{"Description", QString::number(i)}}, plat::PlistFormat::XML);
    }
    defaults->setValue("LibraryPath", pkg);
    ASSERT_TRUE(start());
    struct CloseOnShow : QObject {
        bool eventFilter(QObject *o, QEvent *e) override
        {
            // The panel is closed one turn of the event loop later. Within its show event its own
            // loop may not be running yet, and there would be nothing to end.
            if (e->type() == QEvent::Show && o->objectName() == "QVLibraryUpdatePanel")
                QTimer::singleShot(0, o, [o] { static_cast<QDialog *>(o)->reject(); });
            return false;
        }
    } closer;
    qApp->installEventFilter(&closer);
    controller->didFinishLaunching();
    qApp->removeEventFilter(&closer);
    // That this line is reached at all is half of the test: the call above had to wait for the
    // thread and come back.
    EXPECT_FALSE(controller->updating());
    plat::test::processPendingEvents();
    EXPECT_TRUE(controller->libraryWindow()->isVisible());
    EXPECT_GE(trackNames().size(), 3) << "the window follows the library again";
    // Runs the destructor, the second place that waits for the thread.
    controller.reset();

    // How far the upgrade got depends on the machine. If it was done before the panel closed there
    // is nothing left to repeat, so the rest is skipped and not counted as a failure.
    if (OVLLibraryPackage::readVersion(pkg) == QString("1.0.1"))
        GTEST_SKIP() << "the upgrade ended before its panel went";
    // The next start upgrades it after all.
    ASSERT_TRUE(start());
    // A new spy, because the first launch's controller is gone and the signal now comes from its
    // successor.
    QSignalSpy finished(controller.get(), &QVLibrary::libraryUpdateDidFinish);
    controller->didFinishLaunching();
    app.remove("AutoCacheUpdateEnabled");
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(OVLLibraryPackage::readVersion(pkg), QString("1.0.1"));
}

TEST_F(LibraryWindow, AVersionFileThatIsAFolderIsLeftAndTheLibraryStillOpens)
{
    plat::Defaults &app = plat::Defaults::standard(QStringLiteral("com.vevozeder.quavix_studio"));
    app.setValue("AutoCacheUpdateEnabled", false);
    const QString pkg = makePackage(home + "/Odd.qvpl");
    QFile::remove(pkg + "/version.plist");
    // A folder with something in it stands where the version file belongs. The version can then be
    // neither read nor written, and replacing the folder would cost the user its contents.
    QDir().mkpath(pkg + "/version.plist/kept");
    defaults->setValue("LibraryPath", pkg);
    ASSERT_TRUE(start());
    QSignalSpy finished(controller.get(), &QVLibrary::libraryUpdateDidFinish);
    controller->didFinishLaunching();
    // Quitting is part of the test as well: it must not clear the folder away either.
    controller->onQuit();
    app.remove("AutoCacheUpdateEnabled");
    EXPECT_EQ(finished.size(), 1) << "an unknown version is upgraded";
    EXPECT_TRUE(QFileInfo(pkg + "/version.plist/kept").isDir()) << "nothing of the user's is removed";
    EXPECT_EQ(trackNames().size(), 3);
}

TEST_F(LibraryWindow, QuitStoresVisibilityAndSortOrderForTheNextStart)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    controller->tracksTable()->sortByColumn(0, Qt::DescendingOrder);
    // Closed before onQuit(), because quitting stores whether the window is visible at that
    // moment.
    controller->libraryWindow()->close();
    controller->onQuit();
    EXPECT_FALSE(defaults->boolValue("LibraryVisible"));
    const auto stored = QVLibrary::unarchivedSortDescriptors(defaults->dataValue("QVTrackTableView SortDescriptorsData"));
    ASSERT_TRUE(stored);
    // The false means descending. The default order further down is creationDate with true, so the
    // stored value cannot be mistaken for it.
    EXPECT_EQ(*stored, (QList<QVSortDescriptor>{{"name", false}}));
    controller.reset();

    // Hidden at quit: not shown at launch; the list sorted as it was.
    ASSERT_TRUE(start());
    controller->didFinishLaunching();
    // The window may not have been made at all when it was hidden at quit, so the pointer is
    // tested first.
    EXPECT_FALSE(controller->libraryWindow() && controller->libraryWindow()->isVisible());
    controller->showWindow();
    EXPECT_EQ(controller->tracks()->sortDescriptors(), (QList<QVSortDescriptor>{{"name", false}}));
    // Descending by name: Take, Host, Guest. The names are compared unsorted, so this is the order
    // of the rows themselves.
    EXPECT_EQ(trackNames(), (QStringList{"Take", "Host", "Guest"}));
    controller.reset();

    // A damaged archive and a wrongly typed visibility: the defaults.
    defaults->setValue("QVTrackTableView SortDescriptorsData", QByteArray("bplist00 damaged"));
    // A string, even one that reads like a no, is not a boolean. It is passed over, and the window
    // shows as it does by default.
    defaults->setValue("LibraryVisible", "NO");
    ASSERT_TRUE(start());
    controller->didFinishLaunching();
    EXPECT_TRUE(controller->libraryWindow()->isVisible());
    EXPECT_EQ(controller->tracks()->sortDescriptors(), (QList<QVSortDescriptor>{{"creationDate", true}}));
}

// The first showing is centred on the screen; a stored frame that the screen no longer shows is
// brought back onto it.
TEST_F(LibraryWindow, TheWindowOpensOnTheScreen)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    QWidget *window = controller->libraryWindow();
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window->geometry())) << "first showing";
    // Centring halves whole pixels, so a side with an odd difference can be off by one. Two allows
    // for that in both directions.
    EXPECT_LE((window->geometry().center() - screen.center()).manhattanLength(), 2);

    // No narrower than the window's minimum, which keeps the export bar whole.
    const QSize stored(std::max(780, window->minimumWidth()), 400);
    // 500 beyond the right and the bottom edge, so that no part of the window is left on the
    // screen, as after a second monitor was unplugged.
    window->setGeometry(QRect(QPoint(screen.right() + 500, screen.bottom() + 500), stored));
    controller->onQuit();
    controller.reset();
    open(pkg);
    window = controller->libraryWindow();
    EXPECT_TRUE(screen.contains(window->geometry())) << "a stored frame off the screen";
    // Bringing the window back moves it and leaves its size alone.
    EXPECT_EQ(window->size(), stored);
}

// ---- outline and list

TEST_F(LibraryWindow, OutlineShowsTheLibraryBesideItsGroupsAndTheListEveryTrackBeneath)
{
    open(makePackage(home + "/Lib.qvpl"));
    QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
    // The library comes first, then the groups by name: a2 before A10 because 2 is less than 10,
    // and case does not count. Day 2 is missing, as its parent is collapsed.
    EXPECT_EQ(outlineNames(), (QStringList{"Lib", "a2", "A10", "b", "Interviews"}));
    const QModelIndex library = outline->indexForRow(0);
    // The groups stand beside the library's row and not below it, so that row has no children to
    // expand.
    EXPECT_EQ(outline->model()->rowCount(library), 0);
    EXPECT_FALSE(outline->model()->hasChildren(library));
    EXPECT_EQ(outline->selectedRow(), 0);
    // The library row shows every track.
    EXPECT_EQ(trackNames().size(), 3);

    outline->selectRow(outlineRow("Interviews"));
    QStringList names = trackNames();
    // Sorted before the comparison, since the default order is by creation date and these files
    // were made almost at the same moment.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Guest", "Host"})) << "a group shows the tracks of its sub-groups too";
    outline->expand(outline->indexForRow(outlineRow("Interviews")));
    // Interviews is the last row, so its child becomes the new last one.
    EXPECT_EQ(outlineNames().last(), "Day 2");

    EXPECT_EQ(controller->tracks()->selectionDescription(), "No Selection");
    selectTracks({"Guest"});
    // For a single track this is the Description from its meta list, written as guest in lower
    // case, and not the track's name.
    EXPECT_EQ(controller->tracks()->selectionDescription(), "guest");
    selectTracks({"Guest", "Host"});
    EXPECT_EQ(controller->tracks()->selectionDescription(), "Multiple Selection");
}

TEST_F(LibraryWindow, NewGroupsAreUntitledAndRenamesKeepNamesUnique)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
    controller->tracks()->addGroup();
    EXPECT_TRUE(QFileInfo(pkg + "/Untitled").isDir());
    EXPECT_EQ(outline->currentIndex().data().toString(), "Untitled");
    // The editor opens from the event loop and not inside addGroup(), so events are run before it
    // is asked for.
    plat::test::processPendingEvents();
    EXPECT_TRUE(outline->isEditing()) << "a new group's name is edited at once";
    controller->tracks()->addGroup();
    // Untitled is taken by now, so the next free number is added to the name.
    EXPECT_TRUE(QFileInfo(pkg + "/Untitled 1").isDir());
    // The name typed into the new group's field renames its folder.
    plat::test::processPendingEvents();
    ASSERT_TRUE(outline->isEditing());
    // The open editor has the focus, which is how the test reaches it without knowing the
    // delegate.
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_TRUE(field);
    field->setText("Shows");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return QFileInfo(pkg + "/Shows").isDir(); }));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Untitled 1"));
    // Renamed on disk behind the library's back, to bring back the starting name for the table
    // below. The library must then read the folder again and the outline take that over.
    ASSERT_TRUE(QDir(pkg).rename("Shows", "Untitled 1"));
    controller->library()->reload();
    controller->tracks()->updateGroups();

    // The cases build on each other. The first turns Untitled 1 into Guests; the three after it
    // try to rename Guests and must leave it as it is. The second field is the folder that has to
    // exist after each.
    struct Case {
        const char *name;
        const char *folder;
    } cases[] = {
        {"Guests", "Guests"},   // renamed
        {"b", "Guests"},        // taken: ignored
        {"x/y", "Guests"},      // no folder name
        {"tab\there", "Guests"} // control characters
    };
    for (const Case &c : cases) {
        // Asks the disk which of the two names the folder has at the moment, so the same line
        // serves the first case and those after the rename. Row 0 is the library, hence at least 1
        // below.
        const int row = outlineRow(QFileInfo(QDir(pkg).entryList({"Untitled 1", "Guests"}, QDir::Dirs).value(0)).fileName());
        ASSERT_GE(row, 1);
        outline->model()->setData(outline->indexForRow(row), QString::fromUtf8(c.name));
        EXPECT_TRUE(QFileInfo(pkg + "/" + c.folder).isDir()) << c.name;
    }
    // The group whose name was asked for in the second case is still there and was not merged or
    // replaced.
    EXPECT_TRUE(QFileInfo(pkg + "/b").isDir());
    EXPECT_TRUE(outlineNames().contains("Guests"));
}

TEST_F(LibraryWindow, ASecondClickRenamesAfterAPauseButNeverTheLibraryNorFromADrag)
{
    open(makePackage(home + "/Lib.qvpl"));
    QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
    QWidget *viewport = outline->viewport();
    // Worked out anew on each use, since a row's place can change between the steps.
    const auto centre = [&](int row) { return outline->visualRect(outline->indexForRow(row)).center(); };
    const int b = outlineRow("b");

    QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(b));
    EXPECT_FALSE(outline->hasPendingEdit()) << "the first click only selects";
    // The 600 is a pause in milliseconds before the press, to keep the two clicks from being taken
    // for a double click.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(b), 600);
    EXPECT_TRUE(outline->hasPendingEdit());
    EXPECT_TRUE(runUntil([&] { return outline->isEditing(); }, 5s));
    // The editor is closed and waited for, so that the next part starts from a selected row with
    // no edit under way.
    outline->endEditing();
    ASSERT_TRUE(runUntil([&] { return !outline->isEditing(); }));

    // A move of the mouse starts it at once.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(b), 600);
    ASSERT_TRUE(outline->hasPendingEdit());
    QTest::mouseMove(viewport, centre(b) + QPoint(3, 0));
    // Sent directly, with no button held: a pointer that merely moves off means the click is
    // finished, so the edit need not wait out its delay.
    QMouseEvent move(QEvent::MouseMove, centre(b) + QPoint(4, 0), viewport->mapToGlobal(centre(b)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(outline->isEditing());
    outline->endEditing();
    ASSERT_TRUE(runUntil([&] { return !outline->isEditing(); }));

    // The library row never, nor a press that moved as a drag.
    outline->selectRow(0);
    // Row 0 is selected beforehand, so this is a second click on it, the very thing that starts an
    // edit on a group.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centre(0), 600);
    EXPECT_FALSE(outline->hasPendingEdit());
    outline->selectRow(b);
    // The press alone would look like the start of a second click. The move of 30 pixels with the
    // button held makes it a drag, and the release back at the centre must not turn it into a
    // click again.
    QTest::mousePress(viewport, Qt::LeftButton, {}, centre(b), 600);
    QMouseEvent drag(QEvent::MouseMove, centre(b) + QPoint(0, 30), viewport->mapToGlobal(centre(b)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drag);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, centre(b));
    EXPECT_FALSE(outline->hasPendingEdit());
}

TEST_F(LibraryWindow, ATrackIsRenamedBySecondClickOnItsName)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    QVTrackTableView *list = controller->tracksTable();
    const int row = int(trackNames().indexOf("Take"));
    // The middle of column 0, since it is a click on the name that starts the rename.
    const QPoint name = list->visualRect(list->model()->index(row, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, name);
    EXPECT_FALSE(list->hasPendingEdit());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, name, 600);
    ASSERT_TRUE(runUntil([&] { return list->isEditing(); }, 5s));
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_TRUE(field);
    field->setText("Morning");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return QFileInfo::exists(pkg + "/Morning.original.aif"); }));
    // The whole family takes the new name. A meta list left under the old one would lose its
    // track.
    EXPECT_TRUE(QFileInfo::exists(pkg + "/Morning.meta.plist"));
    EXPECT_TRUE(runUntil([&] { return trackNames().contains("Morning"); }));
}

// ---- removing

TEST_F(LibraryWindow, TracksGoToTheTrashOnceAskedOrWithAltButNeverWhileOpen)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    selectTracks({"Guest"});
    // The controller asks by the full path of the recording, so the test lists exactly that path
    // as open.
    openDocuments << pkg + "/Interviews/Guest.original.aif";
    // The alert is a sheet and does not block: the call returns with the sheet up, and the test
    // answers it from outside.
    controller->tracks()->deleteTracks();
    ASSERT_TRUE(controller->sheet());
    EXPECT_EQ(controller->sheet()->text(), "Open Tracks Can Not Be Deleted");
    controller->sheet()->buttons().first()->click();
    EXPECT_TRUE(QFileInfo::exists(pkg + "/Interviews/Guest.original.aif"));
    openDocuments.clear();

    // The list's Delete key asks first; Cancel keeps the track.
    ASSERT_TRUE(runUntil([&] { return !controller->sheet(); }));
    // Guest is still selected from the refused attempt. Now that it is no longer open, the key
    // leads to the question.
    QTest::keyClick(controller->tracksTable(), Qt::Key_Backspace);
    ASSERT_TRUE(controller->sheet());
    EXPECT_EQ(controller->sheet()->text(), "Are you sure you want to remove the selected tracks?");
    EXPECT_EQ(controller->sheet()->informativeText(),
              "The selected tracks will be moved to the trash. Hold Alt to skip this confirmation.");
    controller->sheet()->buttons().value(1)->click();
    EXPECT_TRUE(QFileInfo::exists(pkg + "/Interviews/Guest.original.aif"));
    ASSERT_TRUE(runUntil([&] { return !controller->sheet(); }));

    // Alt held: no question; two tracks, one refresh of the list.
    modifiers = Qt::AltModifier;
    selectTracks({"Guest", "Host"});
    // Made after the selection and just before the removal, so the resets it counts are those of
    // the removal.
    QSignalSpy resets(controller->tracksModel(), &QAbstractItemModel::modelReset);
    controller->tracks()->deleteTracks();
    EXPECT_FALSE(controller->sheet());
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Interviews/Guest.original.aif"));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Interviews/Day 2/Host.original.aif"));
    // Three files for two tracks, because Host has no meta list.
    EXPECT_EQ(trashed(), (QStringList{"Guest.meta.plist", "Guest.original.aif", "Host.original.aif"}))
        << "a meta list goes with its recording";
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(trackNames(), QStringList{"Take"});
}

TEST_F(LibraryWindow, GroupRemovalAsksAndMovesTheSelectionUp)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    open(pkg);
    QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();

    // Delete on the library row does nothing.
    outline->selectRow(0);
    outline->setFocus();
    QTest::keyClick(outline, Qt::Key_Backspace);
    // The library row stands for the package itself, so the key must not even bring up the
    // question.
    EXPECT_FALSE(controller->sheet());

    outline->selectRow(outlineRow("A10"));
    QTest::keyClick(outline, Qt::Key_Backspace);
    ASSERT_TRUE(controller->sheet());
    EXPECT_EQ(controller->sheet()->text(), "Are you sure you want to remove the group \"A10\"?");
    controller->sheet()->buttons().value(1)->click(); // Cancel
    // Cancelling leaves the selection where it was, so the removal below is again about A10.
    EXPECT_EQ(outline->currentIndex().data().toString(), "A10");
    ASSERT_TRUE(runUntil([&] { return !controller->sheet(); }));

    controller->tracks()->deleteGroups();
    controller->sheet()->buttons().value(0)->click(); // Remove
    EXPECT_FALSE(QFileInfo::exists(pkg + "/A10"));
    EXPECT_TRUE(trashed().contains("A10"));
    // The order was a2, A10, b, so a2 is the one above the removed row.
    EXPECT_EQ(outline->currentIndex().data().toString(), "a2") << "the row above";
    ASSERT_TRUE(runUntil([&] { return !controller->sheet(); }));

    // The first group below the library: the row below moves up into its place.
    outline->selectRow(1);
    // Row 1 is now a2, and above it lies just the library. Moving up would select the whole
    // library, so the selection stays at row 1, where b has moved in after A10 and a2 are gone.
    controller->tracks()->deleteGroups();
    controller->sheet()->buttons().value(0)->click();
    EXPECT_EQ(outline->selectedRow(), 1);
    EXPECT_EQ(outline->currentIndex().data().toString(), "b");
}

TEST_F(LibraryWindow, RemoveOriginalLosslessKeepsTheCachedFileAsTheOriginal)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    // A track whose cached file is current, and one whose cache is stale.
    const QVariantMap aac{{"EncodeSettings", QVariantMap{{"fileType", qint64(0x6d346166)}}}};
    // The two settings differ in nothing but the file type, and that is enough to make a cached
    // file stale.
    const QVariantMap mp3{{"EncodeSettings", QVariantMap{{"fileType", qint64(0x4d504733)}}}};
    put(pkg + "/Song.original.aif", QByteArray(2048, 'L'));
    put(pkg + "/Song.cached.m4a", "encoded");
    // The settings asked for and those the cached file was made with are the same, so the cache
    // holds the track as it is meant to be. For Stale below they differ.
    putMeta(pkg + "/Song.meta.plist", {{"AudioFileEditorSettings", aac}, {"CachedEditorSettings", aac}});
    put(pkg + "/Stale.original.aif", QByteArray(2048, 'L'));
    put(pkg + "/Stale.cached.m4a", "old encode");
    putMeta(pkg + "/Stale.meta.plist", {{"AudioFileEditorSettings", aac}, {"CachedEditorSettings", mp3}});
    open(pkg);
    // The cached files here are a few bytes of text, which no player would open. The check is
    // replaced so that the test turns on the settings alone.
    controller->tracks()->setMovieCheck([](const QString &) { return true; });
    QAction *item = controller->deleteOriginalAction();

    selectTracks({"Song", "Take"});
    // The menu is not opened in this test, so the validation that would come with it is called by
    // hand after each selection.
    controller->validateMenuItem(item);
    EXPECT_FALSE(item->isEnabled()) << "two tracks";
    selectTracks({"Stale"});
    controller->validateMenuItem(item);
    EXPECT_FALSE(item->isEnabled()) << "a stale cache";
    selectTracks({"Song"});
    controller->validateMenuItem(item);
    EXPECT_TRUE(item->isEnabled());
    // The part in the brackets varies, so the text is compared up to them and after them.
    EXPECT_TRUE(item->text().startsWith("Remove Original Lossless (")) << item->text().toStdString();
    EXPECT_TRUE(item->text().endsWith(")...")) << item->text().toStdString();

    // The menu would not offer this for two tracks, but the action itself takes the whole
    // selection and must pass over the stale track in it.
    selectTracks({"Song", "Stale"});
    controller->tracks()->deleteOriginal();
    ASSERT_TRUE(controller->sheet());
    EXPECT_EQ(controller->sheet()->text(), "Are you sure you want to remove the lossless original for the selected tracks?");
    controller->sheet()->buttons().first()->click();
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Song.original.aif"));
    // Gone because it was renamed and not copied: its bytes are found below as the new original,
    // which keeps the cached file's extension.
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Song.cached.m4a"));
    QFile kept(pkg + "/Song.original.m4a");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "encoded");
    EXPECT_TRUE(trashed().contains("Song.original.aif"));
    // The old meta list goes along with the lossless file, so a restored recording would have its
    // description with it.
    EXPECT_TRUE(trashed().contains("Song.meta.plist"));
    // The stale one plays: it is all there is of its current edit.
    EXPECT_TRUE(QFileInfo::exists(pkg + "/Stale.original.aif"));
    const auto song = controller->library()->infoForFile(OVLFileRef::fileRefWithPath(pkg + "/Song.original.m4a"));
    ASSERT_TRUE(song);
    // The library sees one file in the role of the original and no cache any more, so the track
    // cannot be offered for the same removal again.
    EXPECT_TRUE(song->contains("Original"));
    EXPECT_FALSE(song->contains("Cached"));
}

// ---- drops

class OutlineDrops : public LibraryWindow {
protected:
    // Gives the action that the outline would take at this row, or IgnoreAction if it refuses.
    // Nothing is dropped, so the drag is left hanging over the row and its drop box can be looked
    // at afterwards.
    Qt::DropAction dragOver(const QMimeData &data, int row)
    {
        QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
        const QPoint at = outline->visualRect(outline->indexForRow(row)).center();
        // Moves and drops go to the widget that the drag entered.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline->viewport(), &move);
        return move.isAccepted() ? move.dropAction() : Qt::IgnoreAction;
    }
    // A whole drag of its own, with enter and drop, so it does not depend on a dragOver() before
    // it. The caller keeps the data alive until the call returns.
    void drop(const QMimeData &data, int row)
    {
        QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
        const QPoint at = outline->visualRect(outline->indexForRow(row)).center();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline->viewport(), &enter);
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(outline->viewport(), &event);
    }
};

TEST_F(OutlineDrops, CopyForOutsideAudioMoveOntoAnotherGroupNothingElse)
{
    const QString pkg = makePackage(home + "/Lib.qvpl");
    put(home + "/outside.m4a");
    put(home + "/notes.txt");
    open(pkg);
    const int interviews = outlineRow("Interviews");
    const int b = outlineRow("b");
    // Two kinds of drag are built here: plain file links, as a file manager gives them, and below
    // the library's own type with a list of track paths. The outline copies the first and moves
    // the second.
    auto outside = [](const QStringList &paths) {
        auto *d = new QMimeData;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        d->setUrls(urls);
        return std::unique_ptr<QMimeData>(d);
    };
    auto tracks = [](const QStringList &paths) {
        auto d = std::make_unique<QMimeData>();
        d->setData(kQVLocalLibraryFilePathsType, QVLibraryDrops::encodeLibraryFilePaths(paths));
        return d;
    };
    const QString guest = pkg + "/Interviews/Guest.original.aif";
    // The data is owned through a unique_ptr, so a case cannot be copied and the loop takes each
    // one by reference.
    struct Case {
        const char *what;
        std::unique_ptr<QMimeData> data;
        int row;
        Qt::DropAction operation;
    };
    Case cases[] = {
        {"outside audio", outside({home + "/outside.m4a"}), b, Qt::CopyAction},
        {"outside, not audio", outside({home + "/notes.txt"}), b, Qt::IgnoreAction},
        {"track onto another group", tracks({guest}), b, Qt::MoveAction},
        {"track onto the library", tracks({guest}), 0, Qt::MoveAction},
        {"track onto its own group", tracks({guest}), interviews, Qt::IgnoreAction},
        {"track with an outside file", tracks({guest, home + "/outside.m4a"}), b, Qt::IgnoreAction},
    };
    for (Case &c : cases) {
        EXPECT_EQ(dragOver(*c.data, c.row), c.operation) << c.what;
        // The box shows exactly when the drop would be taken. The last case refuses even though
        // one of its two paths is a track of the library: a mixed list is refused whole.
        EXPECT_EQ(controller->tracks()->groupsOutline()->isDropBoxVisible(), c.operation != Qt::IgnoreAction) << c.what;
    }

    // The drop box: filled and outlined around the target row, which shows unselected.
    controller->tracks()->groupsOutline()->selectRow(b);
    // The data is gone at the end of this line, but no leave event was sent, so the box is still
    // drawn when the picture is taken.
    ASSERT_EQ(dragOver(*tracks({guest}), b), Qt::MoveAction);
    QVGroupsOutlineView *outline = controller->tracks()->groupsOutline();
    const QRect row = outline->visualRect(outline->indexForRow(b));
    const QImage shot = outline->viewport()->grab().toImage();
    // The picture is in device pixels and the rectangles are in logical ones: at a ratio of 2, the
    // point 10, 5 is found at pixel 20, 10.
    const qreal ratio = shot.devicePixelRatio();
    const auto pixel = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };
    // Just inside the top of the row and half way across, clear of the name at the left. The
    // outline is blended at its edges, so the colour may be off by up to 39.
    const QColor edge = pixel(outline->viewport()->width() / 2, row.top() + 1);
    EXPECT_LT(std::abs(edge.blue() - QVGroupsOutlineView::dropBoxStrokeColor().blue()), 40) << edge.name().toStdString();
    // Near the right end at mid-height there is neither text nor outline, so the fill must match
    // exactly.
    const QColor inside = pixel(outline->viewport()->width() - 8, row.center().y());
    EXPECT_EQ(inside.name(), QVGroupsOutlineView::dropBoxFillColor().name());

    // Dropped: the track moves, the outside file is copied into the selected group.
    drop(*tracks({guest}), b);
    EXPECT_TRUE(QFileInfo::exists(pkg + "/b/Guest.original.aif"));
    EXPECT_FALSE(QFileInfo::exists(guest));
    EXPECT_FALSE(outline->isDropBoxVisible());
    drop(*outside({home + "/outside.m4a"}), b);
    EXPECT_TRUE(runUntil([&] { return !QDir(pkg + "/b").entryList({"outside*"}).isEmpty(); }));
    EXPECT_TRUE(QFileInfo::exists(home + "/outside.m4a")) << "copied, not moved";

    // A dropped link keeps the name the user dropped and brings its file's data.
    put(home + "/x93.m4a");
    ASSERT_TRUE(QFile::link(home + "/x93.m4a", home + "/My Interview.m4a"));
    drop(*outside({home + "/My Interview.m4a"}), b);
    // Named after the link and not after x93, the file it points to.
    const QString linked = pkg + "/b/My Interview.original.m4a";
    EXPECT_TRUE(runUntil([&] { return QFileInfo::exists(linked); }));
    // The library must hold the data itself: a copied link would break as soon as the user moved
    // the file.
    EXPECT_FALSE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(QDir(pkg + "/b").entryList({"x93*"}).isEmpty());
}

TEST_F(LibraryWindow, TrackListTakesOnePackageButNotTwo)
{
    open(makePackage(home + "/Lib.qvpl"));
    // Empty folders with the right extension are enough, as nothing is dropped here.
    QDir().mkpath(home + "/One.qvpl");
    QDir().mkpath(home + "/Two.qvpl");
    QVTrackTableView *list = controller->tracksTable();
    // Sends the enter event alone and reports what the list would do. An ignored event counts as
    // IgnoreAction, whatever action it still carries.
    const auto enter = [&](const QStringList &paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        data.setUrls(urls);
        QDragEnterEvent event(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &event);
        return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
    };
    EXPECT_EQ(enter({home + "/One.qvpl"}), Qt::CopyAction);
    EXPECT_EQ(enter({home + "/One.qvpl", home + "/Two.qvpl"}), Qt::IgnoreAction);
    // The answer remembered for the rest of the drag is that of the latest enter. If the copy
    // accepted for One alone had stayed, the two packages would be let in after all.
    EXPECT_EQ(list->cachedDragOperation(), Qt::IgnoreAction);
}

} // namespace
