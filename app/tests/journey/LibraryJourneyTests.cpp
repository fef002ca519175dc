// The library window as users meet it through the program's own wiring, in a home of the test's
// own: the first start makes the package in the documents folder and shows the window, Window >
// Library shows it again after it was closed, closed at quit it stays hidden at the next start,
// and an older package is upgraded once; a track plays from the window, heard on a listened sink.
#include "MovieFile.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLLibraryPackage.h"
#include "OVLUnfinishedRecordings.h"
#include "QVApplication.h"
#include "QVLibrary.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVLibraryDocuments.h"
#include "QVLibraryItemModels.h"
#include "QVTrackTableView.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "OVLLibrary.h"
#include "PropertyList.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <QMainWindow>
#include <QMessageBox>
#include <QMenu>
#include <QMimeData>
#include <QIcon>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

inline void PrintTo(const QStringList &list, std::ostream *os) { *os << '"' << qPrintable(list.join("\", \"")) << '"'; }

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

class LibraryJourney : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = qobject_cast<QVApplication *>(qApp);
        ASSERT_TRUE(app);
        ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
        QDir(package).removeRecursively();
        for (const char *key : {"LibraryPath", "LibraryAlias", "LibraryVisible", "QVTrackTableView SortDescriptorsData"})
            defaults.remove(key);
        defaults.setValue("showWelcomeSplash", false);
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
        program.reset();
    }

    // A launch as main makes it; the library window controller is made before any window.
    void start()
    {
        program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
        ASSERT_FALSE(program->libraryRefused());
        ASSERT_TRUE(program->libraryController());
        program->finishLaunching({});
        // The launch notice has come once the recorder window is up.
        ASSERT_TRUE(runUntil([&] { return program->mainController().mainMenu() != nullptr; }));
        plat::test::runFor(200ms);
    }
    // What quitting does after the main loop: the will-terminate notice, then the objects go.
    void quit()
    {
        QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        program->shutdown();
        program.reset();
    }
    QMainWindow *window() const { return program->libraryController()->libraryWindow(); }
    bool windowShows() const { return window() && window()->isVisible(); }
    void choose(const char *name)
    {
        QMenu *menu = program->mainController().mainMenu();
        ASSERT_TRUE(menu);
        auto *item = menu->findChild<QAction *>(QString::fromLatin1(name));
        ASSERT_TRUE(item) << name;
        item->trigger();
    }

    QVApplication *app = nullptr;
    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    QString package = QDir::homePath() + "/Documents/Quavix Studio Library.qvpl";
    std::unique_ptr<QVProgram> program;
};

TEST_F(LibraryJourney, FirstStartMakesThePackageShowsTheWindowAndTheMenuShowsItAgain)
{
    start();
    EXPECT_EQ(program->libraryPath(), package);
    EXPECT_TRUE(QFileInfo::exists(package + "/PkgInfo"));
    EXPECT_EQ(OVLLibraryPackage::readVersion(package), QString("1.0.1"));
    EXPECT_EQ(defaults.stringValue("LibraryPath"), package);
    ASSERT_TRUE(runUntil([&] { return windowShows(); }));
    EXPECT_EQ(window()->windowTitle(), "Quavix Studio Library");

    window()->close();
    EXPECT_FALSE(windowShows());
    choose("showLibrary");
    EXPECT_TRUE(runUntil([&] { return windowShows(); }));

    // A package handed to the program shows the window too.
    window()->close();
    QString message;
    EXPECT_TRUE(app->documentController()->openDocument(package, &message)) << message.toStdString();
    EXPECT_TRUE(runUntil([&] { return windowShows(); }));
    quit();
    EXPECT_TRUE(defaults.boolValue("LibraryVisible"));
}

TEST_F(LibraryJourney, ClosedAtQuitItStaysHiddenAtTheNextStart)
{
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows(); }));
    window()->close();
    quit();
    EXPECT_FALSE(defaults.boolValue("LibraryVisible"));

    start();
    EXPECT_FALSE(windowShows());
    choose("showLibrary");
    EXPECT_TRUE(runUntil([&] { return windowShows(); }));
    quit();
}

TEST_F(LibraryJourney, AnOlderPackageIsUpgradedOnce)
{
    QDir().mkpath(package + "/Interviews");
    QFile pkgInfo(package + "/PkgInfo");
    ASSERT_TRUE(pkgInfo.open(QIODevice::WriteOnly));
    pkgInfo.write("BNDLqVxa");
    pkgInfo.close();
    ASSERT_TRUE(plat::writePropertyListFile(package + "/version.plist", QVariantMap{{"version", "1.0"}}, plat::PlistFormat::XML));
    for (const QString name : {"/Take", "/Interviews/Guest"}) {
        QFile audio(package + name + ".original.aif");
        ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
        audio.write("audio");
        ASSERT_TRUE(plat::writePropertyListFile(package + name + ".meta.plist",
                                                QVariantMap{{"User", QVariantMap{{"Description", name}}}},
                                                plat::PlistFormat::XML));
    }
    defaults.setValue("LibraryPath", package);
    defaults.setValue("AutoCacheUpdateEnabled", false);

    start();
    QVLibrary *library = program->libraryController();
    EXPECT_TRUE(runUntil([&] { return OVLLibraryPackage::readVersion(package) == QString("1.0.1"); }));
    EXPECT_FALSE(library->updating());
    for (const QString name : {"/Take", "/Interviews/Guest"}) {
        QFile meta(package + name + ".meta.plist");
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
        EXPECT_TRUE(meta.readAll().startsWith("bplist00")) << name.toStdString();
    }
    EXPECT_TRUE(windowShows()) << "the window shows while the library is upgraded";
    quit();

    // The next start finds the current version.
    start();
    QSignalSpy upgraded(program->libraryController(), &QVLibrary::libraryUpdateDidFinish);
    plat::test::runFor(300ms);
    EXPECT_EQ(upgraded.size(), 0);
    quit();
    defaults.remove("AutoCacheUpdateEnabled");
}

// A package as a real disk holds it: audio kept in another folder and linked in beside its meta
// list (the edits), a meta list that something replaced by a FIFO, and the hidden half copy of
// an import that was killed. The program reaches its window without waiting on the FIFO, lists
// the plain tracks, keeps the linked track's edits and the FIFO as they are, and the half copy
// is gone.
TEST_F(LibraryJourney, APackageWithLinksFifosAndHalfCopiesOpensAndLosesNothing)
{
    QDir().mkpath(package);
    QFile pkgInfo(package + "/PkgInfo");
    ASSERT_TRUE(pkgInfo.open(QIODevice::WriteOnly));
    pkgInfo.write("BNDLqVxa");
    pkgInfo.close();
    ASSERT_TRUE(plat::writePropertyListFile(package + "/version.plist", QVariantMap{{"version", "1.0.1"}},
                                            plat::PlistFormat::XML));
    const QString elsewhere = QDir::homePath() + "/Elsewhere/Take.m4a";
    ASSERT_TRUE(plat::test::writeFile(elsewhere, "linked audio"));
    ASSERT_TRUE(QFile::link(elsewhere, package + "/Take.original.m4a"));
    const QByteArray edits = plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"Description", "edited"}}}},
                                                        plat::PlistFormat::Binary);
    ASSERT_TRUE(plat::test::writeFile(package + "/Take.meta.plist", edits));
    ASSERT_TRUE(plat::test::writeFile(package + "/Plain.original.aif", "audio"));
    ASSERT_TRUE(plat::test::writeFile(package + "/Odd.original.aif", "audio"));
    const QString fifo = package + "/Odd.meta.plist";
    ASSERT_TRUE(plat::test::makeFifo(fifo));
    const QString halfCopy =
        package + "/.qv-copy-" + QString::number(plat::test::endedProcessId()) + "-0-Import.original.m4a";
    ASSERT_TRUE(plat::test::writeFile(halfCopy, QByteArray(1 << 20, 'a')));
    defaults.setValue("LibraryPath", package);
    defaults.setValue("AutoCacheUpdateEnabled", false);

    ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(fifo, [&] {
        start();
        EXPECT_TRUE(runUntil([&] { return windowShows(); }));
        EXPECT_TRUE(runUntil([&] { return program->libraryController()->tracksModel()->rowCount() == 2; }))
            << "Plain and Odd are listed";
        quit();
    }));
    QFile list(package + "/Take.meta.plist");
    ASSERT_TRUE(list.open(QIODevice::ReadOnly)) << "the linked track's edits are kept";
    EXPECT_EQ(list.readAll(), edits);
    EXPECT_TRUE(QFileInfo(package + "/Take.original.m4a").isSymLink());
    struct stat st {};
    EXPECT_TRUE(::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode))
        << "the FIFO is left as it was";
    EXPECT_FALSE(QFileInfo::exists(halfCopy));
    defaults.remove("AutoCacheUpdateEnabled");
}

// A package holding one recording with its edits: a tone as the original and a meta list whose
// editor settings give the row its duration and format.
class LibraryTrackJourney : public LibraryJourney {
protected:
    void SetUp() override
    {
        LibraryJourney::SetUp();
        QDir().mkpath(package);
        ASSERT_TRUE(plat::test::writeFile(package + "/PkgInfo", "BNDLqVxa"));
        ASSERT_TRUE(plat::writePropertyListFile(package + "/version.plist", QVariantMap{{"version", "1.0.1"}},
                                                plat::PlistFormat::XML));
        ASSERT_TRUE(QFile::copy(plat::test::toneFile(440, 2, 8000), package + "/Interview.original.wav"));
        ASSERT_TRUE(plat::writePropertyListFile(package + "/Interview.meta.plist", QVariantMap{{"User", edits}},
                                                plat::PlistFormat::Binary));
        defaults.setValue("LibraryPath", package);
        defaults.setValue("AutoCacheUpdateEnabled", false);
    }
    void TearDown() override
    {
        LibraryJourney::TearDown();
        defaults.remove("AutoCacheUpdateEnabled");
    }
    QAbstractItemModel *tracks() const { return program->libraryController()->tracksModel(); }
    int rowOf(const QString &name) const
    {
        for (int row = 0; row < tracks()->rowCount(); ++row)
            if (tracks()->index(row, QVTracksItemModel::Name).data().toString() == name)
                return row;
        return -1;
    }
    // What the row shows beside its name: duration, format and whether it has an icon.
    QStringList fieldsOf(const QString &name) const
    {
        const int row = rowOf(name);
        if (row < 0)
            return {};
        return {tracks()->index(row, QVTracksItemModel::Duration).data().toString(),
                tracks()->index(row, QVTracksItemModel::Format).data().toString(),
                tracks()->index(row, QVTracksItemModel::Name).data(Qt::DecorationRole).value<QIcon>().isNull()
                    ? "no icon"
                    : "icon"};
    }
    // Started with the track listed and its fields read from the edits.
    void startListed()
    {
        start();
        ASSERT_TRUE(runUntil([&] { return windowShows(); }));
        ASSERT_TRUE(runUntil([&] { return fieldsOf("Interview").value(1) == "Apple MPEG-4 Audio"; }))
            << fieldsOf("Interview").join(", ").toStdString();
        ASSERT_EQ(fieldsOf("Interview").value(2), "icon");
    }

    const QVariantMap edits{
        {"Description", "AAC, 128 kbps"},
        {"AudioFileEditorSettings",
         QVariantMap{{"EncodeSettings", QVariantMap{{"fileType", qint64(0x6d346166)}}}, {"duration", 29.5}}}};
};

namespace {

// A movie of stereo PCM blocks written with a journal by a child process killed before it
// finishes, as a recording is when its program dies; whether it died as planned.
bool recordAndDie(const QString &path, const QString &journal, int blocks)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const AudioStreamBasicDescription pcm{44100, kAudioFormatLinearPCM,
                                              kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
                                              4, 1, 4, 2, 16, 0};
        std::unique_ptr<plat::MovieFile> m;
        const std::vector<uint8_t> block(4096 * 4, 0x21);
        if (plat::MovieFile::create(QFile::encodeName(path).toStdString(), &m) != 0 ||
            m->keepJournal(QFile::encodeName(journal).toStdString()) != 0 || m->addSoundTrack(pcm) != 0 ||
            m->beginEditing() != 0)
            _exit(1);
        for (int i = 0; i < blocks; ++i)
            if (m->addSamples(0, block.data(), uint32_t(block.size()), 4096) != 0)
                _exit(2);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

} // namespace

// Takes that a killed recording left in the package: at the next start the one its journal
// proves is listed with its duration and format, the one nothing can be made of, and the one
// whose journal is damaged (kept), are shown as unreadable, with the reason.
TEST_F(LibraryTrackJourney, KilledTakesAreListedRecoveredOrUnreadable)
{
    OVLUnfinishedRecordings::setJournalFolder(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                              "/Quavix Studio/Unfinished Recordings");
    const QString kept = OVLUnfinishedRecordings::newJournalPath(), lost = OVLUnfinishedRecordings::newJournalPath();
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_TRUE(recordAndDie(package + "/Kept.original.mov", kept, 80));
    ASSERT_TRUE(recordAndDie(package + "/Lost.original.mov", lost, 5));
    ASSERT_TRUE(QFile::resize(lost, QFile(lost).size() - 5 * 36 + 20)); // no record left whole
    const QString damaged = OVLUnfinishedRecordings::newJournalPath();
    ASSERT_TRUE(recordAndDie(package + "/Damaged.original.mov", damaged, 5));
    {
        QFile journal(damaged);
        ASSERT_TRUE(journal.open(QIODevice::ReadWrite));
        // Within its streams' part, after the file it names.
        journal.seek(8);
        const QByteArray length = journal.read(4);
        journal.seek(12 + qFromLittleEndian<quint32>(length.constData()) - 4);
        journal.write("\xff\xff");
    }
    startListed();

    const QString movie = OVLAudioFileWriterCatalogue::formatNameForFileType(kOVLFileTypeMovie);
    ASSERT_TRUE(runUntil([&] { return fieldsOf("Kept").value(1) == movie; })) << fieldsOf("Kept").join(", ").toStdString();
    const int keptRow = rowOf("Kept");
    EXPECT_NEAR(tracks()->index(keptRow, QVTracksItemModel::Duration).data(kQVSortRole).toDouble(), 80 * 4096 / 44100.0, 1e-3);
    EXPECT_FALSE(tracks()->index(keptRow, QVTracksItemModel::Name).data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(tracks()->index(keptRow, QVTracksItemModel::Name).data(Qt::ForegroundRole).isValid());

    ASSERT_TRUE(runUntil([&] { return fieldsOf("Lost").value(1) == "Unreadable"; })) << fieldsOf("Lost").join(", ").toStdString();
    const int lostRow = rowOf("Lost");
    EXPECT_FALSE(tracks()->index(lostRow, QVTracksItemModel::Name).data(Qt::ToolTipRole).toString().isEmpty());
    EXPECT_TRUE(tracks()->index(lostRow, QVTracksItemModel::Name).data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(fieldsOf("Lost").value(2), "icon");

    ASSERT_TRUE(runUntil([&] { return fieldsOf("Damaged").value(1) == "Unreadable"; }))
        << fieldsOf("Damaged").join(", ").toStdString();
    EXPECT_TRUE(tracks()->index(rowOf("Damaged"), QVTracksItemModel::Name).data(Qt::ToolTipRole).toString().contains(damaged));
    EXPECT_TRUE(QFile::exists(damaged));
    quit();
}

TEST_F(LibraryTrackJourney, ReturnCommitsARenameAndTheRowKeepsItsFields)
{
    startListed();
    const QStringList fields = fieldsOf("Interview");
    QVTrackTableView *list = program->libraryController()->tracksTable();
    list->window()->activateWindow();
    const QPoint name = list->visualRect(tracks()->index(rowOf("Interview"), 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, name);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, name, 600);
    ASSERT_TRUE(runUntil([&] { return list->isEditing(); }));
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    ASSERT_TRUE(field);
    field->selectAll();
    QTest::keyClicks(field, "Morning Show");
    QTest::keyClick(field, Qt::Key_Return);

    EXPECT_TRUE(runUntil([&] { return QFileInfo::exists(package + "/Morning Show.original.wav"); }));
    EXPECT_TRUE(QFileInfo::exists(package + "/Morning Show.meta.plist"));
    EXPECT_TRUE(runUntil([&] { return rowOf("Morning Show") >= 0; }));
    EXPECT_EQ(fieldsOf("Morning Show"), fields);
    EXPECT_FALSE(list->isEditing());
    EXPECT_EQ(list->selectedRowNumbers(), QList<int>{rowOf("Morning Show")}) << "the renamed row stays selected";
    plat::test::runFor(300ms);
    EXPECT_FALSE(QVLibraryDocuments::shared()->documentForFile(
        OVLFileRef::fileRefWithPath(package + "/Morning Show.original.wav")))
        << "Return ends the edit, it opens nothing";
    quit();
}

// A file dropped on the list from a file manager is listed as a recorded track is: with its
// duration, its format and the icon of its kind, once the library has read it.
TEST_F(LibraryTrackJourney, ADroppedFileShowsItsDurationFormatAndIcon)
{
    startListed();
    const QString dropped = QDir::homePath() + "/Dropped Take.wav";
    QFile::remove(dropped);
    ASSERT_TRUE(QFile::copy(plat::test::toneFile(440, 3, 8000), dropped));
    QVTrackTableView *list = program->libraryController()->tracksTable();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped)});
    const QPoint at = list->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    ASSERT_TRUE(runUntil([&] { return rowOf("Dropped Take") >= 0; }));
    EXPECT_TRUE(runUntil([&] { return !fieldsOf("Dropped Take").value(1).isEmpty(); }))
        << fieldsOf("Dropped Take").join(", ").toStdString();
    const QStringList fields = fieldsOf("Dropped Take");
    EXPECT_EQ(fields.value(0), "0:03");
    EXPECT_EQ(fields.value(1), "WAVE");
    EXPECT_EQ(fields.value(2), "icon");
    EXPECT_TRUE(QFileInfo::exists(package + "/Dropped Take.meta.plist")) << "kept for the next start";
    quit();
    QFile::remove(dropped);
}

TEST_F(LibraryTrackJourney, ADeletedTrackPutBackFromTheTrashKeepsItsEdits)
{
    startListed();
    const QStringList fields = fieldsOf("Interview");
    QVLibrary *controller = program->libraryController();
    controller->tracksTable()->selectRows({rowOf("Interview")});
    controller->tracksTable()->setFocus();
    QTest::keyClick(controller->tracksTable(), Qt::Key_Delete);
    ASSERT_TRUE(controller->sheet());
    controller->sheet()->buttons().value(0)->click(); // Remove
    ASSERT_TRUE(runUntil([&] { return rowOf("Interview") < 0; }));
    EXPECT_FALSE(QFileInfo::exists(package + "/Interview.meta.plist"));

    // Put back as a file manager does: each file to the place its .trashinfo names.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share") + "/Trash";
    QStringList restored;
    for (const QString &info : QDir(trash + "/info").entryList({"Interview*.trashinfo"}, QDir::Files)) {
        QFile file(trash + "/info/" + info);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QString original;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith("Path="))
                original = QUrl::fromPercentEncoding(line.mid(5));
        const QString trashed = trash + "/files/" + info.chopped(int(strlen(".trashinfo")));
        ASSERT_TRUE(QFile::rename(trashed, original)) << original.toStdString();
        file.remove();
        restored << QFileInfo(original).fileName();
    }
    restored.sort();
    EXPECT_EQ(restored, (QStringList{"Interview.meta.plist", "Interview.original.wav"}));
    quit();

    startListed();
    EXPECT_EQ(fieldsOf("Interview"), fields);
    const auto meta = OVLLibrary::sharedLibrary()->getMetaForFile(
        OVLFileRef::fileRefWithPath(package + "/Interview.original.wav"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, edits);
    quit();
}

} // namespace

namespace {

class LibraryPlaybackJourney : public devtest::ListenedSinkSuite<LibraryPlaybackJourney, LibraryJourney> {
public:
    static constexpr const char *kSinkPrefix = "libjourney";
};

TEST_F(LibraryPlaybackJourney, ATrackPlaysFromTheWindowsMenuAndStops)
{
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows(); }));
    QVLibrary *controller = program->libraryController();
    // The controls sit above the list, in the window's toolbar.
    ASSERT_TRUE(controller->playback());
    ASSERT_TRUE(controller->toolbar());
    EXPECT_TRUE(controller->toolbar()->findChild<QWidget *>("mPlaybackControlsView"));

    const QString file = program->libraryPath() + "/Thousand.original.wav";
    ASSERT_TRUE(QFile::copy(plat::test::toneFile(1000, 20, 12000), file));
    OVLLibrary::sharedLibrary()->noteNewFile(OVLFileRef::fileRefWithPath(file));
    QAbstractItemModel *tracks = controller->tracksModel();
    ASSERT_TRUE(runUntil([&] { return tracks->rowCount() == 1; })) << "the track is listed";
    controller->tracksTable()->selectRows({0});
    controller->playback()->setOutputDevice(QString::fromStdString(sSinkName));

    const auto item = [&](const char *name) {
        QAction *action = controller->libraryMenu()->findChild<QAction *>(QString::fromLatin1(name));
        if (!action)
            for (QAction *a : controller->libraryMenu()->actions())
                if (a->objectName() == QLatin1String(name))
                    action = a;
        return action;
    };
    QAction *playPause = item("playPause");
    QAction *stop = item("stop");
    ASSERT_TRUE(playPause && stop) << "Play/Pause and Stop in the window's menu";
    playPause->trigger();
    EXPECT_TRUE(sSink->waitForTone(1000)) << "heard on the sink";
    EXPECT_EQ(controller->playback()->iconForTrack(tracks->index(0, 0).data(kQVEntryRole).toMap()),
              "playback_on_indicator");
    stop->trigger();
    EXPECT_TRUE(sSink->waitForTone(1000, false)) << "stopped, silent";
    quit();
}

} // namespace
