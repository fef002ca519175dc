// The editor document over real recordings made by sox, with its state in a folder-backed
// library double; the stored meta lists are read back with Python's plistlib.
#include "QVAudioFileEditor.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLMultiAudioGraph.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"

#include "AudioFile.h"
#include "FourCC.h"
#include "LV2Catalog.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QJsonObject>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// Readable failures.
inline void PrintTo(const QVariant &v, std::ostream *os)
{
    *os << QDebug::toString(v).toStdString();
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads stand in the global
// namespace with the Qt types. Inside the unnamed namespace below they would not be found, and
// failures would print raw bytes.
inline void PrintTo(const QRectF &r, std::ostream *os)
{
    *os << QDebug::toString(r).toStdString();
}
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << s.toStdString();
}

namespace {

using namespace std::chrono_literals;

// Counts the peak passes it begins.
class CountingDocument : public QVAudioFileEditor {
public:
    using QVAudioFileEditor::QVAudioFileEditor;
    int passes = 0;
    void editorViewDidBeginSampleUpdate(OVLAudioEditorView *view) override
    {
        // Counted where a pass begins, so a document that takes its peaks from the stored list
        // leaves the count at 0. The base handler still runs, which keeps the document's own
        // behaviour unchanged.
        ++passes;
        QVAudioFileEditor::editorViewDidBeginSampleUpdate(view);
    }
};

// Clicks the button of the next alert whose text is `button` once it shows.
void answerNextAlert(const QString &button, QString *text = nullptr)
{
    // On the heap because the function returns before the alert shows. The alert's modal loop
    // blocks the test, so the answer has to come from a timer firing inside that loop. Call this
    // before the line that raises the alert, and keep `text` alive until the alert is answered.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (text)
            *text = box->text();
        // Button texts may carry a mnemonic ampersand, as in "&Save", which is removed before
        // comparing. If no button matches, the timer goes on polling.
        for (QAbstractButton *b : box->buttons())
            if (b->text().remove('&') == button) {
                // Stopped before the click: the click may run further events, and another tick
                // would then answer a second alert that nobody asked for. deleteLater() keeps the
                // timer alive while its own slot is still running.
                timer->deleteLater();
                timer->stop();
                b->click();
                return;
            }
    });
    timer->start();
}

// A library double in a scratch folder; recordings made by sox.
class Document : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
        // The counter is static, so it grows across the tests of one process and each fixture gets
        // a folder of its own. No test sees the meta lists of an earlier one.
        mRoot = plat::test::scratchDir() + "/library-" + QString::number(++sCounter);
        QDir().mkpath(mRoot);
        mLibrary = OVLFolderLibraryDouble::create(mRoot);
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
        // library.
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override
    {
        // Documents that a test has closed or deleted are null by now, and deleting null does
        // nothing. The rest go before the shared library is reset, so that a document being
        // destroyed still finds the library it was opened with.
        for (auto &d : mDocs)
            delete d.data();
        OVLLibrary::setSharedLibrary(nullptr);
    }

    QString makeTrack(const QString &name, double seconds, int channels = 2, const QString &folder = QString())
    {
        const QString dir = folder.isEmpty() ? mRoot : folder;
        // The part before ".original.wav" pairs a recording with its meta list:
        // "Take.original.wav" goes with "Take.meta.plist" in the library folder, see metaPath().
        const QString path = dir + "/" + name + ".original.wav";
        // A sine at volume 0.5 has a known peak of 0.5, which the first test compares with the
        // stored peaks. This is EXPECT and not ASSERT because ASSERT needs a function that returns
        // void.
        EXPECT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", QString::number(channels), "-b", "16",
                                                path, "synth", QString::number(seconds), "sine", "440", "vol",
                                                "0.5"}));
        return path;
    }
    QString metaPath(const QString &name) const { return mRoot + "/" + name + ".meta.plist"; }
    QVariantMap storedMeta(const QString &name) const
    {
        // Reads the file itself and does not ask the library, so the tests see what really reached
        // the disk. A missing or unreadable list comes out as an empty map.
        return plat::readPropertyListFile(metaPath(name)).toMap().value("User").toMap();
    }
    void storeMeta(const QString &name, const QVariantMap &user)
    {
        // Replaces the whole list. To change one key, read the map with storedMeta(), alter it and
        // pass all of it back, or the other keys are lost.
        ASSERT_TRUE(plat::writePropertyListFile(metaPath(name), QVariantMap{{"User", user}}, plat::PlistFormat::Binary));
    }
    // The document made as the library does, shown, its peak pass over.
    CountingDocument *open(const QString &path)
    {
        auto *doc = new CountingDocument;
        // Held through a QPointer before anything can fail, so TearDown() frees the document even
        // when opening goes wrong.
        mDocs << doc;
        EXPECT_TRUE(doc->readFromFile(path));
        doc->makeWindowControllers();
        doc->showWindows();
        // Runs events until loading is over, for at most two minutes. Tests may then read the
        // peaks, the pass count and the stored list without waiting themselves.
        EXPECT_TRUE(plat::test::runUntil([&] { return !doc->isLoading(); }, 120s));
        return doc;
    }
    void closeAndFlush(QVAudioFileEditor *doc)
    {
        doc->close();
        // A deletion posted with deleteLater() would otherwise wait for an event loop to pick it
        // up. Once it has run here, the caller's raw pointer must not be used again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // What Python's plistlib reads of the meta list: the user keys and what the test asks for.
    QJsonObject plistlib(const QString &name, const QString &expression)
    {
        // `floats` reads four-byte big-endian floats. Its range stops at len - 3, so a cut-off
        // last value is skipped: ten bytes give the offsets 0 and 4 and leave two bytes unread.
        const QString script = QStringLiteral(
            "import plistlib, struct, json, sys\n"
            "u = plistlib.load(open(sys.argv[1], 'rb'))['User']\n"
            "def floats(b): return [struct.unpack('>f', b[i:i+4])[0] for i in range(0, len(b) - 3, 4)]\n"
            "print(json.dumps(%1))\n")
                                   .arg(expression);
        QByteArray out;
        EXPECT_TRUE(plat::test::runTool("python3", {"-c", script, metaPath(name)}, &out)) << out.constData();
        return QJsonDocument::fromJson(out).object();
    }

    static inline int sCounter = 0;
    QString mRoot;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    // QPointer turns null when a document is deleted elsewhere, which is what keeps TearDown()
    // from deleting it twice.
    QList<QPointer<QVAudioFileEditor>> mDocs;
};

QVariantMap aiffFormat()
{
    // The sizes must agree with each other: 2 channels of 16 bits are 4 bytes a frame, and with 1
    // frame a packet also 4 bytes a packet. The size label test relies on the engine giving an
    // exact size for this format.
    const QVariantMap enc{{"mSampleRate", 44100.0},  {"mFormatID", uint32_t(kAudioFormatLinearPCM)},
                          {"mChannelsPerFrame", 2},  {"mBytesPerPacket", 4},
                          {"mFramesPerPacket", 1},   {"mBytesPerFrame", 4},
                          {"mBitsPerChannel", 16},   {"mFormatFlags", 0xE}};
    return {{"fileType", uint32_t(plat::kAudioFileAIFFType)}, {"encoderSettings", enc}};
}

TEST_F(Document, FirstOpenMeasuresOnceAndStoresItsStateSavesTwoWindowKeysAndCloseSix)
{
    const QString path = makeTrack("Take", 60);
    CountingDocument *doc = open(path);
    EXPECT_EQ(doc->passes, 1);
    ASSERT_TRUE(doc->window());
    EXPECT_EQ(doc->window()->findChild<OVLAudioEditorView *>("mEditorView"), doc->editorView());
    EXPECT_EQ(doc->displayName(), "Take");
    const uint32_t buckets = doc->editorView()->numHighLevelSamples();
    // With a single bucket the expected blob below would be 0 bytes long, and the size check would
    // prove nothing.
    ASSERT_GT(buckets, 1u);
    ASSERT_EQ(doc->overView()->samples().size(), 1) << "one track: one strip buffer";
    EXPECT_EQ(doc->overView()->samples()[0].size(), 16384);

    // The stored dictionary should hold the engine's own settings keys plus the peaks. Both lists
    // are sorted, so the comparison does not depend on the order of the keys.
    QStringList engineKeys = doc->audioFileEditor()->settings().keys();
    engineKeys << "TrackSamples";
    engineKeys.sort();
    const QJsonObject first = plistlib(
        "Take", "{'keys': sorted(u['AudioFileEditorSettings'].keys()),"
                " 'sizes': [len(b) for b in u['AudioFileEditorSettings']['TrackSamples']],"
                " 'peak': max(floats(u['AudioFileEditorSettings']['TrackSamples'][0])),"
                " 'description': u['Description'], 'cached': u['CachedEditorSettings'],"
                " 'window': sorted(u['documentSettings'].keys())}");
    EXPECT_EQ(first.value("keys").toVariant().toStringList(), engineKeys);
    // One list entry per track, and a stereo recording counts as one track. The blob holds a
    // four-byte float for all buckets but one: 1000 buckets would give 999 * 4 = 3996 bytes.
    EXPECT_EQ(first.value("sizes").toVariant().toList(), QVariantList{int((buckets - 1) * 4)}) << "one stereo track";
    // The byte order shows in the value: 0.5 is 3F 00 00 00 in big-endian, and read the wrong way
    // round it would be a number close to zero, far outside the tolerance.
    EXPECT_NEAR(first.value("peak").toDouble(), 0.5, 0.01) << "peaks are stored big-endian";
    const QVariantMap encode = doc->audioFileEditor()->encodeSettings();
    EXPECT_EQ(first.value("description").toString(),
              OVLAudioFileWriterCatalogue::formatNameForFileType(encode.value("fileType").toUInt()) + ", " +
                  OVLAudioConverter::descriptionWithEncoderSettings(encode.value("encoderSettings").toMap()));
    EXPECT_TRUE(first.value("cached").toObject().isEmpty());
    // Just these two keys are written while the document is open. The zoom, scroll, loop and scrub
    // keys join them when it closes, as checked below.
    EXPECT_EQ(first.value("window").toVariant().toStringList(), (QStringList{"selectedTab", "windowFrame"}));

    closeAndFlush(doc);
    const QJsonObject closed = plistlib("Take", "sorted(u['documentSettings'].keys())");
    const QVariantMap ds = storedMeta("Take").value("documentSettings").toMap();
    // A QVariantMap keeps its keys sorted, so the expected list has to be in alphabetical order.
    EXPECT_EQ(QStringList(ds.keys()), (QStringList{"loop", "scrollValue", "scrubs", "selectedTab", "windowFrame", "zoomLevel"}));
    EXPECT_TRUE(ds.value("scrubs").toBool()) << "scrubbing is on by default";
    EXPECT_EQ(ds.value("zoomLevel").toDouble(), 0.0) << "without stored state the view is zoomed out fully";
}

TEST_F(Document, ReopeningRestoresEverythingWithoutASecondPass)
{
    const QString path = makeTrack("Take", 20);
    CountingDocument *doc = open(path);
    auto engine = doc->audioFileEditor();
    const int64_t frames = engine->totalSampleCount();
    engine->removeRegion(*OVLAudioRegion::regionAtIndex(frames / 4, frames / 4 + 44100));
    engine->markLocation(frames / 2)->setName("Chorus");
    engine->tags().insert("title", "Interview");
    ASSERT_EQ(engine->setEncodeSettings(aiffFormat()), 0);
    // setZoomLevel() takes the slider's scale from 0 to 10, while the view holds the logarithm.
    // Ten to the power 0.8 is about 6.31, and the view's level is therefore expected to be 0.8
    // after reopening.
    doc->setZoomLevel(std::pow(10.0f, 0.8f));
    // Sets the strip's position to 0.4 and the knob to 0.2 of its width. overviewChanged() is then
    // called by hand to make the document take up the new values.
    doc->overView()->setFloatValue(0.4f, 0.2f);
    doc->overviewChanged();
    doc->selectView(QVAudioFileEditor::TabTags);
    const QVariantMap before = engine->settings();
    // Saved before closing, because closing an edited document raises an alert. No answer is
    // queued here, so the test would hang in it.
    ASSERT_TRUE(doc->saveDocument());
    closeAndFlush(doc);

    CountingDocument *again = open(path);
    EXPECT_EQ(again->passes, 0) << "the stored peaks are used";
    const QVariantMap after = again->audioFileEditor()->settings();
    for (const char *key : {"Markers", "Tags", "EncodeSettings"})
        EXPECT_EQ(after.value(key), before.value(key)) << key;
    // The end regions are put back on the source's last frame when stored edits load.
    auto cuts = [](const QVariantMap &s) {
        // Keeps the cuts made by the user and drops the entries flagged as end regions, whose
        // position may differ between the two engines.
        QVariantList out;
        for (const QVariant &r : s.value("Edits").toList())
            if (!r.toMap().value("EndRegion").toBool())
                out << r;
        return out;
    };
    EXPECT_EQ(cuts(after), cuts(before));
    EXPECT_EQ(cuts(after).size(), 1);
    EXPECT_EQ(again->audioFileEditor()->tags().value("title"), "Interview");
    EXPECT_NEAR(again->editorView()->zoomLevel(), 0.8, 1e-3);
    EXPECT_NEAR(again->overView()->floatValue(), 0.4, 1e-3);
    EXPECT_NEAR(again->overView()->knobProportion(), 0.2, 1e-3);
    EXPECT_EQ(again->selectedTab(), int(QVAudioFileEditor::TabTags));
    EXPECT_TRUE(again->window()->findChild<QWidget *>("mTagSettingsView")->isVisible());
    EXPECT_FALSE(again->window()->findChild<QWidget *>("mFormatSettingsView")->isVisible());
    // Putting the stored state back must not count as an edit, or simply opening and closing a
    // recording would ask to save.
    EXPECT_FALSE(again->isDocumentEdited());
}

// Stored window state: each row is what "documentSettings" holds and what the window shows.
TEST_F(Document, StoredWindowStateIsReadAsFarAsItMakesSense)
{
    const QString path = makeTrack("Take", 3);
    // Stored frames are measured from the bottom left of the screen, with y growing upwards. The
    // rows that should land at a given place are therefore worked out from the screen's height.
    const double screenH = QGuiApplication::primaryScreen()->geometry().height();
    struct Case {
        const char *what;
        QVariant documentSettings;
        // 0 where there is no dictionary at all, 0.5 where there is one without a usable zoom. A
        // stored zoom counts only as a pair of numbers with the scroll value: 0.25 with 0.0 is
        // taken, while 0.9 alone, NaN or the text "0.9" falls back to 0.5.
        float zoom;       // the view's level after opening
        int tab;
        std::optional<QRectF> frame; // bottom-left frame after opening, when one is expected
        bool atMinimum = false;      // the frame grows to the minimum from its top edge
    } cases[] = {
        {"no window state", QVariant(), 0.0f, 0, std::nullopt},
        {"a string", QVariant("zoom"), 0.0f, 0, std::nullopt},
        {"zoom without scroll", QVariantMap{{"zoomLevel", 0.9}}, 0.5f, 0, std::nullopt},
        {"NaN zoom", QVariantMap{{"zoomLevel", std::nan("")}, {"scrollValue", 0.5}}, 0.5f, 0, std::nullopt},
        {"zoom as text", QVariantMap{{"zoomLevel", "0.9"}, {"scrollValue", 0.5}}, 0.5f, 0, std::nullopt},
        {"tab 7", QVariantMap{{"selectedTab", 7}}, 0.5f, 0, std::nullopt},
        {"format tab", QVariantMap{{"selectedTab", 1}, {"zoomLevel", 0.25}, {"scrollValue", 0.0}}, 0.25f, 1,
         std::nullopt},
        {"a garbage frame", QVariantMap{{"windowFrame", "{{a, b}, {c}}"}}, 0.5f, 0, std::nullopt},
        {"a frame of no size", QVariantMap{{"windowFrame", "{{10, 10}, {0, 0}}"}}, 0.5f, 0, std::nullopt},
        {"an off-screen frame", QVariantMap{{"windowFrame", "{{90000, 90000}, {700, 500}}"}}, 0.5f, 0, std::nullopt},
        {"a frame as a number", QVariantMap{{"windowFrame", 12}}, 0.5f, 0, std::nullopt},
        {"a frame below the minimum size keeps its top edge",
         QVariantMap{{"windowFrame", QString("{{100, %1}, {300, 100}}").arg(screenH - 400)}}, 0.5f, 0,
         QRectF(100, screenH - 300, 0, 0), true},
        {"a frame that fits", QVariantMap{{"windowFrame", QString("{{50, %1}, {800, 500}}").arg(screenH - 600)}},
         0.5f, 0, QRectF(50, screenH - 600, 800, 500)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap user;
        if (c.documentSettings.isValid())
            user.insert("documentSettings", c.documentSettings);
        // The list holds the window state and nothing else, so each row also opens without stored
        // peaks or engine settings.
        storeMeta("Take", user);
        CountingDocument *doc = open(path);
        EXPECT_NEAR(doc->editorView()->zoomLevel(), c.zoom, 1e-3);
        EXPECT_EQ(doc->selectedTab(), c.tab);
        EXPECT_EQ(doc->window()->findChild<QWidget *>("mFormatSettingsView")->isVisible(), c.tab == 1);
        if (c.frame) {
            // The minimum is the client's plus the window's own frame margins, known once shown.
            const auto expected = [&] {
                // Worked out anew on each poll, since the minimum frame size changes once the
                // window has its margins.
                if (!c.atMinimum)
                    return *c.frame;
                const QSizeF min = doc->window()->minimumFrameSize();
                // For this row c.frame's y is the top edge, not the bottom. The stored frame
                // starts at screenH - 400 and is 100 high, so its top is at screenH - 300; the
                // grown frame hangs down from there by the minimum height.
                return QRectF(c.frame->x(), c.frame->y() - min.height(), min.width(), min.height());
            };
            // The frame is applied once the window is framed.
            plat::test::runUntil([&] { return doc->window()->frameBL() == expected(); }, std::chrono::seconds(5));
            EXPECT_EQ(doc->window()->frameBL(), expected());
        }
        const QRect geometry = doc->window()->frameGeometry();
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().intersects(geometry)) << "never out of reach";
        EXPECT_GE(geometry.width(), 640);
        // Deleted without close(), which would store the window state of this row. The list is
        // removed after that, so the next row starts from its own state alone.
        delete doc;
        QFile::remove(metaPath("Take"));
    }
}

TEST_F(Document, TheSizeLabelMarksAnEstimateWithATilde)
{
    CountingDocument *doc = open(makeTrack("Take", 3));
    auto *label = doc->window()->findChild<QLabel *>("readableFileSizeField");
    ASSERT_TRUE(label);
    auto engine = doc->audioFileEditor();
    ASSERT_EQ(engine->setEncodeSettings(aiffFormat()), 0);
    ASSERT_TRUE(engine->sizeIsExact());
    // An exact size still begins with one space but has no tilde after it. The label is read
    // straight after the settings change, so it has to be updated within that call.
    EXPECT_TRUE(label->text().startsWith(" ") && !label->text().startsWith(" ~")) << label->text().toStdString();
    EXPECT_EQ(doc->window()->findChild<QLabel *>("mFileFormatTextField")->text(), engine->audioSettingsDescription());
    // A compressed format set by bit rate: its final size is known only after encoding, so the
    // engine can give no more than an estimate.
    const QVariantMap aac{{"fileType", plat::fourcc("m4af")},
                          {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0}, {"mFormatID", plat::fourcc("aac ")},
                                                          {"mChannelsPerFrame", 2}, {"mFramesPerPacket", 1024},
                                                          {"bitRate", 128000}}}};
    ASSERT_EQ(engine->setEncodeSettings(aac), 0);
    ASSERT_FALSE(engine->sizeIsExact());
    EXPECT_TRUE(label->text().startsWith(" ~ ")) << label->text().toStdString();
    EXPECT_EQ(label->text(), doc->readableFileSize());
}

TEST_F(Document, NoStoredStateOpensAtTheStartOnTheWaveformTabScrubbing)
{
    const QString path = makeTrack("Take", 3);
    // Engine settings without any "documentSettings". The tag must load although the window has
    // nothing to restore, so the two halves are read independently.
    storeMeta("Take", {{"AudioFileEditorSettings", QVariantMap{{"Tags", QVariantMap{{"title", "Kept"}}}}}});
    CountingDocument *doc = open(path);
    EXPECT_EQ(doc->selectedTab(), 0);
    EXPECT_FLOAT_EQ(doc->editorView()->zoomLevel(), 0.0f);
    EXPECT_FLOAT_EQ(doc->overView()->floatValue(), 0.0f);
    // A knob as wide as the strip means the whole recording is in view, which matches zoom level
    // 0.
    EXPECT_FLOAT_EQ(doc->overView()->knobProportion(), 1.0f);
    EXPECT_TRUE(doc->scrubs());
    EXPECT_EQ(doc->audioFileEditor()->tags().value("title"), "Kept");
}

TEST_F(Document, EditsGraphAndTagsMarkItEditedAndAnUneditedSaveRefreshesOnlyWhatWasMeasured)
{
    const QString path = makeTrack("Take", 5);
    CountingDocument *doc = open(path);
    auto engine = doc->audioFileEditor();
    EXPECT_FALSE(doc->isDocumentEdited());

    // An undoable edit.
    doc->undoManager()->beginUndoGrouping();
    engine->removeRegion(*OVLAudioRegion::regionAtIndex(1000, 5000));
    doc->undoManager()->endUndoGrouping();
    EXPECT_TRUE(doc->isDocumentEdited());
    doc->undoManager()->undo();
    EXPECT_FALSE(doc->isDocumentEdited()) << "undone back to the saved state";
    doc->undoManager()->redo();
    EXPECT_TRUE(doc->isDocumentEdited());
    // Back at the saved state, so the tag change that follows is the only thing that can mark the
    // document edited.
    doc->undoManager()->undo();

    // Tags only, without an undo step.
    engine->tags().insert("artist", "Someone");
    EXPECT_TRUE(doc->isDocumentEdited());
    ASSERT_TRUE(doc->saveDocument());
    EXPECT_FALSE(doc->isDocumentEdited());
    EXPECT_EQ(storedMeta("Take").value("AudioFileEditorSettings").toMap().value("Tags").toMap().value("artist"),
              "Someone");

    // The effects graph only.
    engine->setEffectsGraph(OVLMultiAudioGraph::create(1));
    // Hands the engine's present settings to the document as the state to compare with. Setting an
    // empty graph then counts as no edit, and the node added below is the single difference.
    doc->setSettings(engine->settings());
    EXPECT_FALSE(doc->isDocumentEdited());
    plat::LV2RegisterAudioUnits();
    // Zero fields act as wildcards in a component search, so this matches effects of any subtype
    // and maker.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    AudioComponent amp = nullptr;
    // Passing the previous component continues the search after it, and null starts it. The plugin
    // is picked by its URI.
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == "http://plugin.org.uk/swh-plugins/amp")
            amp = c;
    ASSERT_TRUE(amp) << "swh-lv2 is installed";
    AudioComponentDescription d{};
    plat::AudioComponentGetDescription(amp, &d);
    ASSERT_TRUE(engine->effectsGraph()->graphForTrack(0)->addNodeWithDictionary(
        {{"componentType", qint64(d.componentType)},
         {"componentSubType", qint64(d.componentSubType)},
         {"componentManufacturer", qint64(d.componentManufacturer)}}));
    EXPECT_TRUE(doc->isDocumentEdited());
    // Takes the graph away and renews the compared state, so the last part starts from an unedited
    // document.
    engine->setEffectsGraph(nullptr);
    doc->setSettings(engine->settings());

    // Unedited: the stored choices stay, each track keeps its stored normalisation target.
    QVariantMap meta = storedMeta("Take");
    QVariantMap stored = meta.value("AudioFileEditorSettings").toMap();
    // The stored list now differs from the engine in three ways: another tag, a normalisation
    // target of 0.25 and no peaks. That shows which of them an unedited save leaves alone and
    // which it writes.
    stored.insert("Tags", QVariantMap{{"title", "Stored"}});
    QVariantList trackSettings = stored.value("TrackSettings").toList();
    ASSERT_EQ(trackSettings.size(), 1);
    QVariantMap t0 = trackSettings[0].toMap();
    t0.insert("NormalizedMax", 0.25);
    trackSettings[0] = t0;
    stored.insert("TrackSettings", trackSettings);
    stored.remove("TrackSamples");
    meta.insert("AudioFileEditorSettings", stored);
    mLibrary->setMetaForFile(meta, engine->fileRef());
    ASSERT_FALSE(doc->isDocumentEdited());
    doc->saveSettings();
    const QVariantMap after = storedMeta("Take").value("AudioFileEditorSettings").toMap();
    EXPECT_EQ(after.value("Tags").toMap().value("title"), "Stored");
    EXPECT_EQ(after.value("TrackSettings").toList().value(0).toMap().value("NormalizedMax").toDouble(), 0.25);
    // The peaks were removed from the list above, so this entry can only come from the save just
    // made.
    EXPECT_EQ(after.value("TrackSamples").toList().size(), 1) << "the peaks are refreshed";
}

TEST_F(Document, AFileOutsideTheLibraryIsNeverEditedAndNothingIsWrittenForIt)
{
    // A folder beside the library's root and not below it, so the library does not hold this
    // recording.
    const QString outside = plat::test::scratchDir() + "/outside-" + QString::number(++sCounter);
    QDir().mkpath(outside);
    const QString path = makeTrack("Loose", 3, 2, outside);
    CountingDocument *doc = open(path);
    doc->audioFileEditor()->tags().insert("title", "Changed");
    doc->undoManager()->beginUndoGrouping();
    doc->audioFileEditor()->removeRegion(*OVLAudioRegion::regionAtIndex(1000, 5000));
    doc->undoManager()->endUndoGrouping();
    // Neither a tag nor an undoable cut counts as an edit here. The close that follows therefore
    // raises no alert, for which no answer is queued.
    EXPECT_FALSE(doc->isDocumentEdited());
    closeAndFlush(doc);
    // Lists the whole folder, so a meta list or any other new file beside the recording would fail
    // the test.
    EXPECT_EQ(QDir(outside).entryList(QDir::Files), QStringList{"Loose.original.wav"});
}

TEST_F(Document, ALibraryWithoutADictionaryGetsNothingWrittenAndTheDocumentStillWorks)
{
    const QString path = makeTrack("Take", 3);
    // A meta list that is not a dictionary: the library answers none, and it is never overwritten.
    QFile f(metaPath("Take"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a property list");
    f.close();
    CountingDocument *doc = open(path);
    EXPECT_EQ(doc->passes, 1);
    EXPECT_TRUE(doc->scrubs());
    doc->saveDocument();
    closeAndFlush(doc);
    // Compared byte by byte: storedMeta() would give an empty map both for the untouched text and
    // for many kinds of damage.
    QFile back(metaPath("Take"));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("not a property list"));
}

TEST_F(Document, OddStoredPeaksAreTakenAsFarAsTheyFit)
{
    const QString path = makeTrack("Take", 3);
    CountingDocument *doc = open(path);
    const QByteArray good = doc->editorView()->samplesCacheForTrack(0, true);
    closeAndFlush(doc);
    // In turn: a bare blob in place of a list, cut three bytes short so that its last float is
    // incomplete; a text; a list holding a number; and three blobs for a one-track recording, the
    // first too short for a single float.
    for (const QVariant &samples : {QVariant(good.left(good.size() - 3)), QVariant("text"), QVariant(QVariantList{7}),
                                    QVariant(QVariantList{QByteArray(3, 'x'), good, good})}) {
        // Read again in each round, because opening and closing in the round before has written
        // the list anew.
        QVariantMap meta = storedMeta("Take");
        QVariantMap s = meta.value("AudioFileEditorSettings").toMap();
        s.insert("TrackSamples", samples);
        meta.insert("AudioFileEditorSettings", s);
        storeMeta("Take", meta);
        CountingDocument *again = open(path);
        EXPECT_FALSE(again->isLoading());
        // Whether a stored blob was used or the peaks were measured afresh, the view must end up
        // with finished buckets.
        EXPECT_GT(again->editorView()->numHighLevelSamplesCompleted(), 0u);
        closeAndFlush(again);
    }
}

TEST_F(Document, RevertAndRevertToOriginal)
{
    const QString path = makeTrack("Take", 5);
    CountingDocument *doc = open(path);
    auto engine = doc->audioFileEditor();
    engine->tags().insert("title", "Saved");
    doc->saveDocument();
    engine->tags().insert("title", "Unsaved");
    engine->markLocation(1000);
    ASSERT_TRUE(doc->isDocumentEdited());

    // Queued first, since revertDocumentToSaved() does not return until its alert is answered.
    answerNextAlert("Cancel");
    EXPECT_FALSE(doc->revertDocumentToSaved());
    EXPECT_EQ(engine->tags().value("title"), "Unsaved");
    answerNextAlert("Revert");
    EXPECT_TRUE(doc->revertDocumentToSaved());
    // `engine` was fetched before the revert and is still used after it: reverting loads the
    // settings into the same engine and does not replace it.
    EXPECT_EQ(engine->tags().value("title"), "Saved");
    EXPECT_TRUE(engine->markers().empty());
    EXPECT_FALSE(doc->isDocumentEdited());

    // The settings first recorded come back.
    QVariantMap meta = storedMeta("Take");
    QVariantMap original = meta.value("AudioFileEditorSettings").toMap();
    original.insert("Tags", QVariantMap{{"title", "As recorded"}});
    original.insert("Markers", QVariantList{QVariantMap{{"location", 2000}, {"name", "Start"}}});
    // The original settings sit beside the current ones under a key of their own. They are a copy
    // of the current ones with other tags and markers, so a revert that reads the wrong key shows
    // up in the title.
    meta.insert("OriginalFileEditorSettings", original);
    storeMeta("Take", meta);
    answerNextAlert("Revert");
    doc->revertToOriginal();
    EXPECT_EQ(engine->tags().value("title"), "As recorded");
    // revertToOriginal() also writes the settings back. The title is on disk without a
    // saveDocument() call.
    EXPECT_EQ(storedMeta("Take").value("AudioFileEditorSettings").toMap().value("Tags").toMap().value("title"),
              "As recorded");
}

TEST_F(Document, ClosingAnEditedDocumentAsksAndCancelKeepsItOpen)
{
    const QString path = makeTrack("Take", 3);
    // A QPointer, because the test has to see whether closing deleted the document.
    QPointer<CountingDocument> doc = open(path);
    doc->audioFileEditor()->tags().insert("title", "Unsaved");
    QString asked;
    answerNextAlert("Cancel", &asked);
    doc->window()->close();
    // Runs any posted deletion now. Without this a document wrongly closed after Cancel would
    // still look alive in the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(asked.contains("Do you want to save the changes")) << asked.toStdString();
    EXPECT_TRUE(doc->window()->isVisible());
    answerNextAlert("Save");
    doc->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(doc);
    EXPECT_EQ(storedMeta("Take").value("AudioFileEditorSettings").toMap().value("Tags").toMap().value("title"),
              "Unsaved");
}

// A save the library cannot store is no save: the document stays edited, says so, and a close
// that asked to save stays open.
TEST_F(Document, ASaveTheLibraryCannotStoreKeepsTheEditsAndAlerts)
{
    const QString path = makeTrack("Take", 3);
    QPointer<CountingDocument> doc = open(path);
    doc->undoManager()->beginUndoGrouping();
    doc->audioFileEditor()->removeRegion(*OVLAudioRegion::regionAtIndex(10000, 20000));
    doc->undoManager()->endUndoGrouping();
    plat::test::processPendingEvents();
    ASSERT_TRUE(doc->isDocumentEdited());
    // The meta list's name is taken by a folder: nothing can be read or written there.
    ASSERT_TRUE(QFile::remove(metaPath("Take")));
    ASSERT_TRUE(QDir().mkpath(metaPath("Take")));

    EXPECT_FALSE(doc->saveDocument());
    EXPECT_TRUE(doc->isDocumentEdited());
    EXPECT_TRUE(doc->window()->isWindowModified());
    // This alert does not block saveDocument(), so it is looked up by its object name and waited
    // for, with no answer queued beforehand.
    auto *alert = doc->window()->findChild<QMessageBox *>("exportAlert");
    ASSERT_TRUE(alert);
    EXPECT_TRUE(plat::test::runUntil([&] { return alert->isVisible(); }));
    EXPECT_TRUE(alert->text().contains("could not be saved")) << alert->text().toStdString();
    // Closed before the next step, so that the queued answer meets the question asked on closing
    // and not this alert.
    alert->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    answerNextAlert("Save");
    doc->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(doc) << "closing after a failed save would lose the edits";
    EXPECT_TRUE(doc->window()->isVisible());

    // Once the library can store them again, the save goes through.
    ASSERT_TRUE(QDir(metaPath("Take")).removeRecursively());
    EXPECT_TRUE(doc->saveDocument());
    EXPECT_FALSE(doc->isDocumentEdited());
    const QVariantList edits = storedMeta("Take").value("AudioFileEditorSettings").toMap().value("Edits").toList();
    // Looks for the cut by its start frame, 10000. The list may hold other entries, such as an end
    // region, so neither its size nor its order is relied on.
    EXPECT_TRUE(std::any_of(edits.begin(), edits.end(), [](const QVariant &r) {
        return r.toMap().value("Index").toLongLong() == 10000;
    }));
}

TEST_F(Document, ZoomSliderRunsToTenAndTheViewTakesItsLogarithm)
{
    CountingDocument *doc = open(makeTrack("Take", 10));
    auto *slider = doc->window()->findChild<QVCustomSlider *>("mZoomSlider");
    ASSERT_TRUE(slider);
    // The slider follows the view (ten to its level); with the view zoomed out fully, a slider
    // at 0 stays there.
    slider->setValue(1000);
    {
        // The slider goes to 0 without telling the view. At 1000, a slider value of 1, the view is
        // already at level 0, so both agree and zoomOut() has nothing left to take away.
        const QSignalBlocker quiet(slider);
        slider->setValue(0);
    }
    doc->zoomOut();
    EXPECT_EQ(slider->value(), 0);
    // Zooming in covers a tenth of the way left to 10: from 9 it adds 0.1, from 1 it adds 0.9 and
    // from 2 it adds 0.8. Zooming out takes off a tenth of the value, so 5 becomes 4.5.
    struct Case {
        double from;
        bool in;
        double to;
    } cases[] = {{9, true, 9.1}, {1, true, 1.9}, {5, false, 4.5}, {2, true, 2.8}};
    for (const Case &c : cases) {
        // The slider counts in thousandths, so 9.1 is position 9100.
        slider->setValue(int(c.from * 1000));
        c.in ? doc->zoomIn() : doc->zoomOut();
        EXPECT_NEAR(slider->value() / 1000.0, c.to, 1e-9) << c.from;
        EXPECT_NEAR(doc->editorView()->zoomLevel(), std::max(0.0, std::log10(c.to)), 1e-3) << c.from;
    }
    // A slider value of 0.8, whose logarithm is about -0.1; the view's level stops at 0.
    slider->setValue(800);
    EXPECT_FLOAT_EQ(doc->editorView()->zoomLevel(), 0.0f) << "at or below 1 the view is zoomed out fully";
}

TEST_F(Document, DraggingTheStripScrollsTheViewShowsItsTimeRangeAndStopsItFollowingPlayback)
{
    CountingDocument *doc = open(makeTrack("Take", 10));
    // Zoomed in so that the knob is narrower than the strip. At full width there would be no room
    // to drag it.
    doc->setZoomLevel(std::pow(10.0f, 0.7f));
    doc->editorView()->setSyncsViewToPlaybackLocation(true);
    QVAudioEditorOverView *strip = doc->overView();
    const float before = doc->editorView()->scrollValue();
    const QRectF knob = strip->knobRect(); // bottom-left
    // knobRect() counts y from the bottom while mouse events count it from the top. Only x is
    // taken from the knob, and the strip's middle serves as y.
    const QPoint from(int(knob.center().x()), strip->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, from, strip->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip, &press);
    const QPoint to = from + QPoint(strip->width() / 4, 0);
    QMouseEvent move(QEvent::MouseMove, to, strip->mapToGlobal(to), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers the move before it returns, so the next line sees the state in the
    // middle of the drag.
    QApplication::sendEvent(strip, &move);
    EXPECT_TRUE(doc->editorView()->showsTimeRange()) << "the visible time range shows during the drag";
    // For a release, Qt names the button that went up but no longer lists it among the buttons
    // held, hence NoButton.
    QMouseEvent release(QEvent::MouseButtonRelease, to, strip->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(strip, &release);
    EXPECT_FALSE(doc->editorView()->showsTimeRange());
    EXPECT_GT(doc->editorView()->scrollValue(), before);
    EXPECT_NEAR(doc->editorView()->scrollValue(), strip->floatValue(), 1e-4);
    EXPECT_FALSE(doc->editorView()->syncsViewToPlaybackLocation());
}

TEST_F(Document, DrawerPanesSwapAtOnceAndSlideToTheirEndFrame)
{
    CountingDocument *doc = open(makeTrack("Take", 3));
    QWidget *format = doc->window()->findChild<QWidget *>("mFormatSettingsView");
    QWidget *tags = doc->window()->findChild<QWidget *>("mTagSettingsView");
    QWidget *container = doc->window()->findChild<QWidget *>("mContainerView");
    QWidget *area = container->parentWidget();
    ASSERT_FALSE(format->isVisible());

    // From the waveform-only tab the pane slides in and ends at the right edge.
    int ticks = 0;
    QTimer counter;
    // Counts the moments when the pane is visible but still to the right of its resting place,
    // which is the area's width less its own. The timer can fire only because selectView() runs
    // events while it slides.
    QObject::connect(&counter, &QTimer::timeout, [&] { ticks += format->isVisible() && format->x() > area->width() - format->width(); });
    counter.start(5);
    doc->selectView(QVAudioFileEditor::TabFormat);
    counter.stop();
    EXPECT_GT(ticks, 0) << "the pane was seen on its way in";
    EXPECT_EQ(format->geometry(), QRect(area->width() - format->width(), container->y(), format->width(), container->height()));
    EXPECT_EQ(container->width(), format->x() - container->x());

    // Format to tags: at once.
    ticks = 0;
    // Adds a second handler that counts every timeout wherever the pane is. A total of 0 then
    // means that selectView() returned without running events for the 5 ms timer.
    QObject::connect(&counter, &QTimer::timeout, [&] { ++ticks; });
    counter.start(5);
    doc->selectView(QVAudioFileEditor::TabTags);
    counter.stop();
    EXPECT_EQ(ticks, 0) << "no slide";
    EXPECT_FALSE(format->isVisible());
    EXPECT_EQ(tags->geometry(), QRect(area->width() - tags->width(), container->y(), tags->width(), container->height()));

    doc->selectView(QVAudioFileEditor::TabWaveformOnly);
    EXPECT_FALSE(tags->isVisible());
    // With no pane open the waveform gets back the full width that it gave up when the format pane
    // came in.
    EXPECT_EQ(container->width(), area->width());
}

} // namespace
