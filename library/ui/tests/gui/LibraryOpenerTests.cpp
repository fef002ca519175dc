// Opening tracks and outside files from the library: documents are real editor documents made as
// the application makes them; the question about outside files is answered as a user would.
#include "QVLibraryOpener.h"

#include "OVLLibraryModel.h"
#include "QVAudioFileEditorWindow.h"
#include "QVCacheMaintainer.h"
#include "QVLibraryDocuments.h"

#include "TestFiles.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace {

// The application's documents: made over the path as the main controller makes them.
struct Documents : QVLibraryDocuments {
    // Guarded pointers, so an editor destroyed elsewhere turns null here instead of dangling. The
    // entry itself stays, which lets the tests read the size of the list as the number of
    // documents made so far.
    QList<QPointer<QVAudioFileEditor>> made;
    // Deletes only the editors still alive; for the others the guarded pointer gives null, and
    // deleting null does nothing.
    ~Documents() override
    {
        for (const auto &d : made)
            delete d.data();
    }
    // Compares with isEqual rather than by pointer, because the tests make a new file reference
    // for each call. Null means that no live editor has the file.
    QVAudioFileEditor *documentForFile(const OVLFileRef::Ptr &file) override
    {
        for (const auto &d : made)
            if (d && d->fileRef() && d->fileRef()->isEqual(file.get()))
                return d;
        return nullptr;
    }
    QVAudioFileEditor *openDocumentWithContentsOfFile(const QString &path, bool display, plat::Error *error) override
    {
        // Gives null for a file that cannot be read, as the damaged files below show. Such a file
        // never enters the list, and the error is filled in only when the caller passed one.
        QVAudioFileEditor *d = QVAudioFileEditor::documentForPath(path);
        if (d) {
            made << d;
            if (display)
                d->orderFront();
        }
        else if (error)
            *error = plat::Error::status(-43);
        return d;
    }
};

class LibraryOpener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from an empty folder. QFile::copy does not overwrite, so a file left
        // from an earlier run would stay in place of the new one.
        QDir(root).removeRecursively();
        QDir().mkpath(pkg);
        // The track has to be on disk before the reload below, or the library would not know it
        // when track() asks for it.
        QFile::copy(plat::test::toneFile(440, 1.0, 8000), pkg + "/Talk.original.wav");
        library = OVLLibraryModel::initWithPath(pkg);
        library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
        library->reload();
        OVLLibrary::setSharedLibrary(library);
        QVLibraryDocuments::setShared(&documents);
        // Made before the opener, which is handed the bare pointer.
        maintainer = std::make_unique<QVCacheMaintainer>(library);
        window.resize(500, 300);
        window.show();
        opener = std::make_unique<QVLibraryOpener>(library, &window, maintainer.get());
    }
    void TearDown() override
    {
        // The opener goes before the maintainer it points to. The two shared pointers are cleared
        // because the documents object dies with the fixture and must not be reachable afterwards.
        opener.reset();
        maintainer.reset();
        QVLibraryDocuments::setShared(nullptr);
        OVLLibrary::setSharedLibrary(nullptr);
    }
    OVLFileRef::Ptr ref(const QString &path) const { return OVLFileRef::fileRefWithPath(path); }
    // The result of the lookup is dereferenced unchecked, so the name must be that of a file the
    // library has already loaded.
    QVariantMap track(const QString &name) const { return *library->infoForFile(ref(pkg + "/" + name)); }
    // Hidden boxes are passed over, since a box that was closed can remain a child of the window
    // until it is deleted.
    QMessageBox *sheet(const char *name) const
    {
        for (QMessageBox *box : window.findChildren<QMessageBox *>())
            if (box->objectName() == name && box->isVisible())
                return box;
        return nullptr;
    }

    // Must stay above pkg: members are initialised in the order of declaration, and pkg is built
    // from this path.
    QString root = QDir(plat::test::scratchDir()).filePath("opener");
    QString pkg = root + "/Library.qvpl";
    std::shared_ptr<OVLLibraryModel> library;
    Documents documents;
    std::unique_ptr<QVCacheMaintainer> maintainer;
    QMainWindow window;
    std::unique_ptr<QVLibraryOpener> opener;
};

TEST_F(LibraryOpener, ATrackOpensOnceItsPlaybackLetGoAndItsEditorsCloseQueuesTheCache)
{
    QList<OVLFileRef::Ptr> released;
    // Only the original's reference is noted; the second argument is ignored. The list is captured
    // by reference, so nothing may be opened through this opener once the test body has returned.
    opener->setPlaybackReleaser([&](const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &) { released << original; });
    QVAudioFileEditor *doc = opener->openTrack(track("Talk.original.wav"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(released.size(), 1) << "playback of the track stops first";
    EXPECT_TRUE(doc->window()->isVisible());
    EXPECT_EQ(opener->openTrack(track("Talk.original.wav")), doc) << "an open track comes forward";
    // Still one document after two calls, so the second call found the first editor instead of
    // making another.
    EXPECT_EQ(documents.made.size(), 1);
    EXPECT_EQ(opener->openEditors(), (QList<QVAudioFileEditor *>{doc}));

    // A track with only its cached file (the library makes a lone cached file the original when
    // it loads, so this one came since).
    QFile::copy(plat::test::toneFile(440, 1.0, 8000), pkg + "/Cached Only.cached.wav");
    // The track information is made by hand with a "Cached" entry and no original, so the opener
    // has to fall back on the cached file.
    QVAudioFileEditor *cachedOnly = opener->openTrack({{"Cached", QVariant::fromValue(ref(pkg + "/Cached Only.cached.wav"))}});
    ASSERT_TRUE(cachedOnly);
    EXPECT_EQ(QFileInfo(cachedOnly->fileRef()->path()).fileName(), "Cached Only.cached.wav");
    cachedOnly->close();

    // An edited track's cache is brought up to date when its editor closes.
    ASSERT_TRUE(library->setMetaForFile({{"CachedEditorSettings", QVariantMap()},
                                         {"AudioFileEditorSettings", QVariantMap{{"Edits", 1}}}},
                                        ref(pkg + "/Talk.original.wav")));
    // Settings that differ from those of the cache queue nothing by themselves; the job appears
    // only after the close below.
    EXPECT_TRUE(maintainer->jobs().isEmpty());
    doc->close();
    EXPECT_TRUE(opener->openEditors().isEmpty());
    EXPECT_EQ(maintainer->jobs().size(), 1);
    EXPECT_TRUE(maintainer->jobForInputFile(ref(pkg + "/Talk.original.wav")));
    // Leaves no job at work on the package when the fixture is taken down.
    maintainer->cancelAllJobs();
}

TEST_F(LibraryOpener, OutsideFilesShareOneQuestionAndAreImportedOpenedOrLeft)
{
    const QString outside = root + "/outside";
    QDir().mkpath(outside);
    for (const char *name : {"One.wav", "Two.wav", "Three.wav"})
        QFile::copy(plat::test::toneFile(220, 0.5, 8000), outside + "/" + name);
    // The file has an audio file's name and first bytes but no readable content, so it gets as far
    // as the question and fails only on opening.
    plat::test::writeFile(outside + "/Broken.wav", "RIFF not really");

    // The order matters, as all cases share one package: "yes" leaves copies in it, and a later
    // case expecting 0 imported would then count 3.
    const struct {
        const char *button;
        int imported, opened;
    } cases[] = {{"cancel", 0, 0}, {"no", 0, 3}, {"yes", 3, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        // The list of documents grows through the cases, so each compares against its own start:
        // "no" goes from 0 to 3 and "yes" from 3 to 6.
        const int before = int(documents.made.size());
        // All three files are handed over before the question is answered, which is what lets them
        // gather in one sheet.
        for (const char *name : {"One.wav", "Two.wav", "Three.wav"})
            opener->openFile(ref(outside + "/" + name), "Audio File");
        QMessageBox *question = sheet("QVImportAlert");
        ASSERT_TRUE(question) << "one sheet for the three";
        // This count includes hidden boxes, so it also requires the sheet of the previous case to
        // be gone by now.
        EXPECT_EQ(window.findChildren<QMessageBox *>().size(), 1);
        EXPECT_EQ(question->windowModality(), Qt::WindowModal);
        EXPECT_EQ(opener->importUserInfo().value("fileRefs").toList().size(), 3);
        question->findChild<QAbstractButton *>(c.button)->click();
        // Lets work queued by the click run before the results are counted.
        plat::test::processPendingEvents();
        EXPECT_FALSE(opener->importAlert());
        EXPECT_EQ(int(documents.made.size()) - before, c.opened);
        int inLibrary = 0;
        // Looks for any file whose name begins with the word, because the library adds its own
        // suffix to the copy. Each name adds 0 or 1, however many files match.
        for (const char *name : {"One", "Two", "Three"})
            inLibrary += !QDir(pkg).entryList({QString(name) + "*"}).isEmpty();
        EXPECT_EQ(inLibrary, c.imported);
        for (int i = before; i < documents.made.size(); ++i)
            EXPECT_EQ(documents.made[i]->canSave(), c.imported > 0) << "opened where they are, they cannot be saved";
    }
    EXPECT_TRUE(QFileInfo::exists(outside + "/One.wav")) << "imports are copies";
    // The imported tracks get their settings and description from a loading editor.
    const OVLFileRef::Ptr one = ref(pkg + "/" + QDir(pkg).entryList({"One*"}).value(0));
    // The copies are in place at once, but their metadata arrives later, so the test waits until
    // no import is pending before it reads any.
    ASSERT_TRUE(plat::test::runUntil([&] { return opener->pendingImportCount() == 0; }));
    // Missing metadata becomes an empty map, so the checks below fail with a message rather than
    // on an empty value.
    const QVariantMap meta = library->getMetaForFile(one).value_or(QVariantMap());
    EXPECT_TRUE(meta.value("Description").toString().startsWith("WAVE, ")) << meta.value("Description").toString().toStdString();
    EXPECT_TRUE(meta.value("AudioFileEditorSettings").toMap().contains("EncodeSettings"));

    // A file the editor cannot read is named, not dropped.
    for (const char *button : {"yes", "no"}) {
        // Both answers must end in the same message, whether the file was to be imported first or
        // opened where it is.
        SCOPED_TRACE(button);
        opener->openFile(ref(outside + "/Broken.wav"), "Audio File");
        ASSERT_TRUE(sheet("QVImportAlert"));
        sheet("QVImportAlert")->findChild<QAbstractButton *>(button)->click();
        plat::test::processPendingEvents();
        QMessageBox *failure = opener->failureAlert();
        ASSERT_TRUE(failure && failure->isVisible());
        EXPECT_EQ(failure->text(), "Unable to open track");
        EXPECT_TRUE(failure->informativeText().startsWith("Unable to open: Broken")) << failure->informativeText().toStdString();
        // Closed so that the next round starts without a sheet on the window.
        failure->close();
        plat::test::processPendingEvents();
    }
}

TEST_F(LibraryOpener, ALibraryTrackHandedOverOpensAndAnUnreadableOneSaysSo)
{
    QVAudioFileEditor *open = nullptr;
    opener->openFile(ref(pkg + "/Talk.original.wav"), "Audio File");
    EXPECT_FALSE(sheet("QVImportAlert")) << "tracks of the library are not asked about";
    ASSERT_EQ(opener->openEditors().size(), 1);
    // Kept to compare with after the second handing over, which must bring back this same editor
    // and add none.
    open = opener->openEditors().first();
    opener->openFile(ref(pkg + "/Talk.original.wav"), "Audio File");
    EXPECT_EQ(opener->openEditors(), (QList<QVAudioFileEditor *>{open}));

    // Written straight into the package under an original's name, so after the reload it counts as
    // a library track and skips the import question.
    plat::test::writeFile(pkg + "/Damaged.original.wav", "RIFF no audio");
    library->reload();
    opener->openFile(ref(pkg + "/Damaged.original.wav"), "Audio File");
    QMessageBox *failure = sheet("QVUnableToOpenTrackAlert");
    ASSERT_TRUE(failure);
    // The message gives the track's name without ".original.wav".
    EXPECT_EQ(failure->informativeText(), "Unable to open: Damaged");
    // Another sheet already up: nothing more is shown.
    opener->openFile(ref(pkg + "/Damaged.original.wav"), "Audio File");
    EXPECT_EQ(window.findChildren<QMessageBox *>().size(), 1);
}

} // namespace
