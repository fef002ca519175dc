// The library window's packaged-track commands on a plain window: the share panel, the progress
// sheet around the writer and the reader, the alert of a failed share, and packaged tracks handed
// to the library from outside.
#include "QVLibrary.h"

#include "OVLLibraryModel.h"
#include "QVPackagedTrack.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// Fixture with a one-track library on disk, a plain window and the controller under test. Tests
// drive the controller through sheets() and observe it through its signals, and the bundles they
// share are written to the out folder.
class PackagedTrackSheet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scratch path is the same for all tests of this fixture, so what an earlier one left
        // behind must go first; otherwise the exact file lists and the numbered names would not
        // hold.
        QDir(root).removeRecursively();
        QDir().mkpath(pkg);
        QDir().mkpath(out);
        put(pkg + "/Interview.original.m4a", "the original audio");
        library = OVLLibraryModel::initWithPath(pkg);
        library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
        // The accepted types are set before the reload and the metadata after it, so the track is
        // already listed when its Description is written.
        library->reload();
        // If this fails, the test body is not run and controller stays null; TearDown still runs
        // and copes with that, since resetting an empty pointer does nothing.
        ASSERT_TRUE(library->setMetaForFile({{"Description", "AAC"}}, ref("Interview.original.m4a")));
        window.resize(640, 400);
        window.show();
        controller = std::make_unique<QVLibrary>(library, &window);
    }
    void TearDown() override
    {
        // The controller goes before the library and the window it was built on; the window, a
        // member, outlives both.
        controller.reset();
        library.reset();
    }

    // Creates the parent folders too, so a bundle can be built from a single call. A failed ASSERT
    // leaves this function only: the caller goes on, with the failure recorded.
    static void put(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    OVLFileRef::Ptr ref(const QString &name) const { return OVLFileRef::fileRefWithPath(pkg + "/" + name); }
    // Dereferences the lookup at once, so the track must be in the library. The result is a copy,
    // taken at the time of the call.
    QVariantMap interview() const { return *library->infoForFile(ref("Interview.original.m4a")); }
    // Lists files at any depth as sorted relative paths. Hidden files are included so that a
    // leftover temporary file with a dot name would break the comparison as well; empty folders do
    // not show.
    static QStringList files(const QString &dir)
    {
        QStringList list;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            list << QDir(dir).relativeFilePath(it.next());
        list.sort();
        return list;
    }

    // Points the panel at the path and accepts it. The panel lists a folder in the background and
    // then selects what it proposed: the choice is made once the listing is in.
    void choose(QFileDialog *panel, const QString &path)
    {
        auto *model = panel->findChild<QFileSystemModel *>();
        ASSERT_TRUE(model);
        const QString dir = QFileInfo(path).path();
        bool loaded = false;
        // Connected before setDirectory, so a quick listing cannot be missed. Listings of other
        // folders are ignored, and once loaded is true it stays true.
        auto c = QObject::connect(model, &QFileSystemModel::directoryLoaded,
                                  [&](const QString &d) { loaded = loaded || d == dir; });
        panel->setDirectory(dir);
        EXPECT_TRUE(plat::test::runUntil([&] { return loaded; }));
        // The lambda refers to locals of this function, so the connection must not outlive it.
        QObject::disconnect(c);
        plat::test::processPendingEvents();
        // Typed, as a user does: the panel's own selection of its proposal may still come in.
        auto *edit = panel->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_TRUE(edit);
        edit->setText(QFileInfo(path).fileName());
        // Goes through the meta-object because accept is protected in QFileDialog.
        QMetaObject::invokeMethod(panel, "accept");
    }

    // Shares the track through the panel, choosing name in the out folder; waits for the end.
    plat::Error share(const QString &name)
    {
        // Empty until the end is signalled, which tells a share that never ended from one that
        // ended with a null error. On a timeout the caller gets a default error, and the failed
        // expectation below is what marks the test.
        std::optional<plat::Error> ended;
        auto connection = QObject::connect(controller.get(), &QVLibrary::shareEnded,
                                           [&](const OVLFileRef::Ptr &, const plat::Error &e) { ended = e; });
        controller->sheets()->shareTrack(interview());
        QFileDialog *panel = controller->sheets()->sharePanel();
        // This function returns a value, so the fatal ASSERT macros cannot be used here; the null
        // panel is handled by hand.
        EXPECT_TRUE(panel);
        if (!panel)
            return {};
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_EQ(panel->defaultSuffix(), "qvpt");
        choose(panel, out + "/" + name);
        // An existing bundle is a folder: the panel asks before taking it as the file.
        if (QFileInfo(out + "/" + name).isDir()) {
            auto *question = panel->findChild<QMessageBox *>("replaceQuestion");
            EXPECT_TRUE(question);
            if (question) {
                EXPECT_TRUE(question->isVisible());
                question->button(QMessageBox::Yes)->click();
            }
        }
        EXPECT_TRUE(plat::test::runUntil([&] { return ended.has_value(); }));
        QObject::disconnect(connection);
        return ended.value_or(plat::Error{});
    }

    // The paths are initialised in the order of declaration: root has to stay above pkg and out,
    // which are built from it.
    QString root = QDir(plat::test::scratchDir()).filePath("sheet");
    QString pkg = root + "/Library.qvpl";
    QString out = root + "/out";
    std::shared_ptr<OVLLibraryModel> library;
    QMainWindow window;
    // Declared last and so destroyed first, before the window and the library it uses.
    std::unique_ptr<QVLibrary> controller;
};

} // namespace

TEST_F(PackagedTrackSheet, ShareWritesTheBundleUnderTheSheet)
{
    // The panel proposes the track's name with the bundle's extension.
    controller->sheets()->shareTrack(interview());
    ASSERT_TRUE(controller->sheets()->sharePanel());
    // The proposal drops both parts of the ending: Interview.original.m4a becomes Interview.qvpt.
    EXPECT_EQ(QFileInfo(controller->sheets()->sharePanel()->selectedFiles().value(0)).fileName(), "Interview.qvpt");
    controller->sheets()->sharePanel()->reject();
    plat::test::processPendingEvents();
    EXPECT_FALSE(controller->sheets()->isImporting());

    QStringList messages;
    QObject::connect(controller.get(), &QVLibrary::importingMessageChanged,
                     [&](const QString &m) { messages << m; });
    bool sheetShown = false;
    // The sheet has to be looked at from inside the signal: by the time share() returns it is
    // hidden again. The signal also comes with false at the end, which must not overwrite the
    // result.
    QObject::connect(controller.get(), &QVLibrary::importingChanged, [&](bool importing) {
        if (importing && controller->sheets()->importSheet()) {
            sheetShown = controller->sheets()->importSheet()->isVisible() &&
                         controller->sheets()->importSheet()->windowModality() == Qt::WindowModal;
            controller->sheets()->importSheet()->grab().save(QCoreApplication::applicationDirPath() + "/packaged-track-sheet.png");
        }
    });
    // A name typed without the extension gets it.
    const plat::Error error = share("Interview");
    EXPECT_TRUE(error.isNull());
    // Exactly one message, with the bare track name. The panel rejected above cannot add one, as
    // the connection was made after it.
    EXPECT_EQ(messages, QStringList{"Exporting: Interview"});
    EXPECT_TRUE(sheetShown);
    EXPECT_FALSE(controller->sheets()->isImporting());
    EXPECT_FALSE(controller->sheets()->importSheet()->isVisible());
    // The audio is stored under a number but keeps its extension, and no temporary file is left
    // next to the bundle.
    EXPECT_EQ(files(out), (QStringList{"Interview.qvpt/Contents/Info.plist", "Interview.qvpt/Contents/PkgInfo",
                                       "Interview.qvpt/Contents/Resources/Audio/0.m4a"}));
    EXPECT_FALSE(controller->sheets()->alert());
}

TEST_F(PackagedTrackSheet, AFailedShareAlertsAndKeepsWhatWasThere)
{
    // With a bundle already there, share() also passes through the replace question, and the old
    // content shows whether the failure destroyed anything.
    put(out + "/Interview.qvpt/Contents/old", "old");
    // A meta list larger than the file-size limit cannot be copied: '!met'.
    put(pkg + "/Interview.meta.plist", QByteArray(8192, 'm'));
    library->reload();
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that the export can report.
    auto handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers just the soft limit: the process may raise it again as long as the hard limit is
    // untouched. The limit is process-wide, so it also reaches a write made on another thread. The
    // 8192-byte list exceeds its 4096 bytes, while the 18-byte audio does not.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const plat::Error error = share("Interview.qvpt");
    // The limit is lifted before the signal handler comes back, so there is no moment with both
    // the small limit and the fatal default. It also has to precede the picture saved below.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);

    EXPECT_EQ(error.code, QVPackagedTrack::kMetaCopyError);
    ASSERT_TRUE(controller->sheets()->alert());
    EXPECT_TRUE(controller->sheets()->alert()->isVisible());
    // The code is shown as a decimal number: the characters '!met' are 0x21 0x6D 0x65 0x74, and
    // 0x216D6574 is 560817524.
    EXPECT_EQ(controller->sheets()->alert()->text(), "Unexpected error:  560817524");
    // The old file is the sole content: neither a half-written bundle nor a hidden leftover
    // remains.
    EXPECT_EQ(files(out), QStringList{"Interview.qvpt/Contents/old"});
    controller->sheets()->alert()->grab().save(QCoreApplication::applicationDirPath() + "/packaged-track-alert.png");
    controller->sheets()->alert()->accept();
}

TEST_F(PackagedTrackSheet, APackagedTrackHandedToTheLibraryBecomesATrack)
{
    ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref("Interview.original.m4a"), out + "/Interview.qvpt", nullptr));
    std::optional<QVariantMap> imported;
    QStringList messages;
    QObject::connect(controller.get(), &QVLibrary::trackImported, [&](const QVariantMap &t) { imported = t; });
    QObject::connect(controller.get(), &QVLibrary::importingMessageChanged,
                     [&](const QString &m) { messages << m; });
    // The way the program hands files over: through the library's openFile.
    OVLLibrary &asLibrary = *library;
    asLibrary.openFile(OVLFileRef::fileRefWithPath(out + "/Interview.qvpt"), kQVPackagedTrackTypeName);
    // The import is under way as soon as openFile returns, but its end is delivered through the
    // event loop, hence the wait.
    EXPECT_TRUE(controller->sheets()->isImporting());
    ASSERT_TRUE(plat::test::runUntil([&] { return imported.has_value(); }));
    EXPECT_FALSE(controller->sheets()->isImporting());
    EXPECT_EQ(messages, QStringList{"Importing: Interview"});
    // Interview is taken by the track the bundle was made from, so the new one gets a number.
    EXPECT_EQ(imported->value("name").toString(), "Interview 1");
    // The description was set on the original track, so finding it here shows that the metadata
    // travelled inside the bundle.
    EXPECT_EQ(library->getMetaForFile(ref("Interview 1.original.m4a"))->value("Description").toString(), "AAC");

    // Not a bundle: nothing is added.
    put(out + "/Broken.qvpt/Contents/PkgInfo", "qVprqVpt");
    // Cleared so that the track imported above is not taken for a result of the broken bundle.
    imported.reset();
    bool ended = false;
    QObject::connect(controller.get(), &QVLibrary::importingChanged, [&](bool on) { ended = !on; });
    asLibrary.openFile(OVLFileRef::fileRefWithPath(out + "/Broken.qvpt"), kQVPackagedTrackTypeName);
    // No trackImported is expected this time, so the end of the importing state is what to wait
    // for.
    ASSERT_TRUE(plat::test::runUntil([&] { return ended; }));
    EXPECT_FALSE(imported);
    // The original and Interview 1.
    EXPECT_EQ(library->fileCountInGroup({}), 2);
}

TEST_F(PackagedTrackSheet, RequestsMadeWhileASheetShowsWaitTheirTurn)
{
    QDir().mkpath(root + "/in");
    ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref("Interview.original.m4a"), root + "/in/Interview.qvpt", nullptr));
    // Both bundles hold the same track; the names expected below show that an import is named
    // after the bundle's file, not after what it was exported from.
    ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref("Interview.original.m4a"), root + "/in/Talk.qvpt", nullptr));
    QStringList imported, messages;
    QObject::connect(controller.get(), &QVLibrary::trackImported,
                     [&](const QVariantMap &t) { imported << t.value("name").toString(); });
    QObject::connect(controller.get(), &QVLibrary::importingMessageChanged,
                     [&](const QString &m) { messages << m; });

    // Two bundles handed over at once, and a share asked for while they import.
    OVLLibrary &asLibrary = *library;
    asLibrary.openFile(OVLFileRef::fileRefWithPath(root + "/in/Interview.qvpt"), kQVPackagedTrackTypeName);
    asLibrary.openFile(OVLFileRef::fileRefWithPath(root + "/in/Talk.qvpt"), kQVPackagedTrackTypeName);
    controller->sheets()->shareTrack(interview());
    // No panel yet: the share is held back while the imports run, and the wait below sees it open
    // without a second request.
    EXPECT_FALSE(controller->sheets()->sharePanel());
    ASSERT_TRUE(plat::test::runUntil([&] { return controller->sheets()->sharePanel() != nullptr; }));
    // By the time the panel opens both imports are done, in the order they were handed over.
    EXPECT_EQ(imported, (QStringList{"Interview 1", "Talk"}));
    EXPECT_EQ(messages, (QStringList{"Importing: Interview", "Importing: Talk"}));

    // A second share waits for the first to be written.
    controller->sheets()->shareTrack(*library->infoForFile(ref("Talk.original.m4a")));
    QFileDialog *first = controller->sheets()->sharePanel();
    choose(first, out + "/First.qvpt");
    // (The next panel may take the first one's address: tell them apart by what they propose.)
    ASSERT_TRUE(plat::test::runUntil([&] {
        return controller->sheets()->sharePanel() &&
               QFileInfo(controller->sheets()->sharePanel()->selectedFiles().value(0)).fileName() == "Talk.qvpt";
    }));
    // The second panel is up, so the first bundle must already be written.
    EXPECT_TRUE(QFileInfo::exists(out + "/First.qvpt/Contents/PkgInfo"));
    QMetaObject::invokeMethod(controller->sheets()->sharePanel(), "reject");
    // The rejected panel is let go through the event loop, and with nothing left in the queue no
    // other takes its place.
    ASSERT_TRUE(plat::test::runUntil([&] { return !controller->sheets()->sharePanel(); }));
    EXPECT_FALSE(controller->sheets()->isImporting());
}
