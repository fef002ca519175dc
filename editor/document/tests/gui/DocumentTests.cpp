/*
 * Opens a generated recording as a document and follows it through loading to closing. The fixture
 * installs a library double as the process-wide library, the document reads its track from that
 * folder, and the peaks are then read back from the metadata file beside the track.
 */
#include "QVAudioFileEditor.h"

#include "OVLAudioFileEditor.h"
#include "OVLFolderLibraryDouble.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"

#include "PropertyList.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A library double in a scratch folder holding one stereo recording made by sox.
class DocumentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
        // The counter gives each test a folder of its own, so tracks of the same name never meet.
        mRoot = plat::test::scratchDir() + "/library-" + QString::number(++sCounter);
        QDir().mkpath(mRoot);
        mLibrary = OVLFolderLibraryDouble::create(mRoot);
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override { OVLLibrary::setSharedLibrary(nullptr); }

    QString makeTrack(const QString &name, double seconds)
    {
        const QString path = mRoot + "/" + name + ".original.wav";
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth",
                                                QString::number(seconds), "sine", "440", "vol", "0.5"}));
        return path;
    }
    QVariantMap storedMeta(const QString &name) const
    {
        return plat::readPropertyListFile(mRoot + "/" + name + ".meta.plist").toMap().value("User").toMap();
    }

    static inline int sCounter = 0;
    QString mRoot;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
};

TEST_F(DocumentFixture, OpensARecordingIntoAWindowWithItsViewAndStoresItsPeaks)
{
    const QString path = makeTrack("Take", 3);
    // QPointer turns null when the document is deleted, which the last check relies on.
    QPointer<QVAudioFileEditor> doc = new QVAudioFileEditor(path, std::nullopt);
    ASSERT_TRUE(doc->audioFileEditor());
    ASSERT_TRUE(doc->window());
    EXPECT_EQ(doc->window()->objectName(), "mWindow");
    EXPECT_EQ(doc->window()->findChild<OVLAudioEditorView *>("mEditorView"), doc->editorView());
    EXPECT_EQ(doc->editorView()->audioEditor(), doc->audioFileEditor());
    EXPECT_EQ(doc->displayName(), "Take");
    doc->showWindows();
    ASSERT_TRUE(plat::test::runUntil([&] { return !doc->isLoading(); }, 60s));
    const QVariantMap meta = storedMeta("Take");
    const QVariantMap settings = meta.value("AudioFileEditorSettings").toMap();
    ASSERT_EQ(settings.value("TrackSamples").toList().size(), 1);
    // One byte array per track, at 4 bytes a value and one value fewer than the view counts: a
    // count of 101 would store 400 bytes.
    EXPECT_EQ(settings.value("TrackSamples").toList()[0].toByteArray().size(),
              int(doc->editorView()->numHighLevelSamples() - 1) * 4);
    doc->close();
    // No event loop is running here, so a deferred deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(doc.isNull()) << "a closed document goes";
}

} // namespace
