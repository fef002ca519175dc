// The effects chain UI over real graphs with swh-lv2 plug-ins and the test plug-ins' bundle: the
// graph controller and its chain table (adding, bypass, reordering by drag, keys), the unit
// preset pop-up with the presets manager, and the generic editors.
#include "FourCC.h"
#include "LV2Catalog.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraph.h"
#include "OVLAudioUnitUtils.h"
#include "OVLAudioUnitWindowController.h"
#include "OVLChildWindowView.h"
#include "OVLGenericAUView.h"
#include "OVLParentWindow.h"
#include "PropertyList.h"
#include "QVGraphController.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

using plat::test::runUntil;

namespace {

// Before anything scans for plug-ins: the test plug-ins' bundle too, and private preset folders.
const bool kSetUp = [] {
    // A set LV2_PATH replaces the default search folders, so these are spelled out when the
    // variable was unset or empty. The test bundle goes in front and the previous value is kept
    // behind it.
    const char *old = std::getenv("LV2_PATH");
    const std::string rest = old && *old ? old : "/usr/local/lib/lv2:/usr/lib/lv2";
    setenv("LV2_PATH", (std::string(QV_TEST_XUI_DIR) + ":" + rest).c_str(), 1);
    qputenv("XDG_DATA_HOME", (plat::test::scratchDir() + QStringLiteral("/data")).toUtf8());
    return true;
}();

const QString kAmpURI = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
const QString kDelayURI = QStringLiteral("http://plugin.org.uk/swh-plugins/delay_n");
const QString kGoodURI = QStringLiteral("http://quavix.test/xui/good");
// Parameter ids belong to their own unit, so both can be 0.
constexpr AudioUnitParameterID kAmpGainDb = 0, kGoodGain = 0;

// Turns a plug-in URI into the dictionary that the "Add Effect" menu would hand on. It walks the
// registered components of three types and compares their URIs. A missing plug-in records a
// failure without ending the test, and the caller gets an empty map.
QVariantMap componentFor(const QString &uri)
{
    plat::LV2RegisterAudioUnits();
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_MusicEffect, kAudioUnitType_FormatConverter}) {
        // Zero for sub type and manufacturer matches whatever a component has there, so the search
        // is narrowed by type alone.
        const AudioComponentDescription any{type, 0, 0, 0, 0};
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
            if (plat::LV2PluginURI(c) == uri) {
                AudioComponentDescription d{};
                plat::AudioComponentGetDescription(c, &d);
                // A qint64 holds an unsigned 32-bit code as a positive number, whatever its top
                // bit.
                return {{"componentType", qint64(d.componentType)},
                        {"componentSubType", qint64(d.componentSubType)},
                        {"componentManufacturer", qint64(d.componentManufacturer)}};
            }
    }
    ADD_FAILURE() << "not installed: " << uri.toStdString();
    return {};
}

// Goes from the node's unit back to its component and from there to the URI, so a test can tell
// which plug-in sits in a node.
QString uriOf(const std::shared_ptr<OVLAudioGraphNode> &node)
{
    return plat::LV2PluginURI(plat::AudioComponentInstanceGetComponent(node->audioUnit()));
}

// A window laid out as the effects panes are: chain table over the editor area in a split view,
// with the effect and preset controls.
struct Chain {
    // Declared first because widgets below take it as their parent while they are constructed. It
    // is also destroyed last, after the controller and the graph.
    OVLParentWindow window;
    // This widget and the next two start without a parent; the constructor puts them into the
    // splitter and the layout, and through these the window comes to own them.
    QSplitter *split = new QSplitter(Qt::Vertical);
    OVLAudioGraphView *list = new OVLAudioGraphView;
    OVLChildWindowView *area = new OVLChildWindowView;
    OVLAUEffectsPopUpButton *popUp = new OVLAUEffectsPopUpButton(&window);
    QPushButton *deleteEffect = new QPushButton("-", &window);
    QComboBox *presets = new QComboBox(&window);
    QPushButton *addPreset = new QPushButton("+", &window);
    QPushButton *deletePreset = new QPushButton("x", &window);
    QVGraphController controller;
    std::shared_ptr<OVLAudioGraph> graph = OVLAudioGraph::create();

    explicit Chain(bool show = true)
    {
        auto *v = new QVBoxLayout(&window);
        split->addWidget(list);
        split->addWidget(area);
        v->addWidget(split, 1);
        for (QWidget *w : std::initializer_list<QWidget *>{popUp, deleteEffect, presets, addPreset, deletePreset})
            v->addWidget(w);
        // The starting size, the minimum size and the controller's default size are the same 480
        // by 600, so a test can resize the window and see it return.
        window.resize(480, 600);
        window.setMinSize(QSize(480, 600));
        controller.setWindow(&window);
        controller.setAUView(area);
        controller.setGraphView(list);
        controller.setEffectsPopUp(popUp);
        controller.setDeleteEffectButton(deleteEffect);
        controller.setPresetControls(presets, addPreset, deletePreset);
        controller.setSplitView(split);
        controller.setDefaultFrameSize(QSize(480, 600));
        // Handed over last, when the views and controls are already attached to the controller.
        controller.setAudioGraph(graph);
        if (show) {
            window.show();
            runUntil([&] { return window.isVisible(); });
        }
    }
    // Takes the graph away from the controller while the widgets and the graph still exist. The
    // members are destroyed after this body, the graph first.
    ~Chain() { controller.setAudioGraph(nullptr, 0, false); }
    std::shared_ptr<OVLAudioGraphNode> add(const QString &uri)
    {
        // Expects the new row as soon as the controller returns, which holds while the graph is
        // not being rendered. A test that adds during rendering calls the controller directly and
        // waits. The new node is taken from the last row.
        const int before = list->numberOfRows();
        controller.addAUEffectWithDict(componentFor(uri));
        EXPECT_EQ(list->numberOfRows(), before + 1) << uri.toStdString();
        return list->nodeAtRow(list->numberOfRows() - 1);
    }
    // Waits for the selected row's editor to be placed.
    OVLGenericAUView *genericEditor()
    {
        // The result of the wait is dropped: on a timeout the cast below gives null, which callers
        // check. A generic editor that is already in place ends the wait at once, even if it
        // belongs to an earlier selection.
        runUntil([&] { return qobject_cast<OVLGenericAUView *>(area->effectView()) != nullptr; });
        return qobject_cast<OVLGenericAUView *>(area->effectView());
    }
    std::vector<AUNode> order() const
    {
        // Reads the node ids from the graph, not from the table, so a test sees the processing
        // order that a drag really left behind.
        std::vector<AUNode> out;
        for (const auto &n : graph->nodes())
            out.push_back(n->node());
        return out;
    }
};

// A 1 kHz tone of amplitude 0.5 on both channels.
class Tone : public OVLAudioSource {
public:
    // Both buffers get the same samples. The position moves on once per call, after the loop:
    // moving it per buffer would shift the right channel against the left, and restarting it would
    // break the wave between blocks.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *, const void *) override
    {
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k) {
            auto *out = static_cast<float *>(io->mBuffers[k].mData);
            for (uint32_t i = 0; i < *ioFrames; ++i)
                out[i] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(mPosition + i) / 44100.0));
            // Four bytes per float sample, so 512 frames report 2048 bytes.
            io->mBuffers[k].mDataByteSize = *ioFrames * 4;
        }
        mPosition += *ioFrames;
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override
    {
        AudioStreamBasicDescription f{};
        f.mSampleRate = 44100;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
        // The format is not interleaved, so a frame is 4 bytes in each channel's own buffer, not 8
        // for the pair.
        f.mBytesPerPacket = f.mBytesPerFrame = 4;
        f.mFramesPerPacket = 1;
        f.mChannelsPerFrame = 2;
        f.mBitsPerChannel = 32;
        return f;
    }
    // Above the 512 and 2048 frame blocks that these tests render.
    uint32_t maxRequestFrames() override { return 4096; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }

private:
    uint64_t mPosition = 0;
};

// The level of one rendered block of the graph relative to the tone, in dB.
double blockGainDb(OVLAudioGraph &graph)
{
    std::vector<float> left(2048), right(2048);
    // An AudioBufferList ends in an array of variable length, so room for two buffers is reserved
    // as raw bytes and viewed through the struct.
    std::vector<uint8_t> memory(AudioBufferListSize(2));
    auto *list = reinterpret_cast<AudioBufferList *>(memory.data());
    list->mNumberBuffers = 2;
    // One channel per buffer, 2048 * 4 = 8192 bytes, then the samples.
    list->mBuffers[0] = {1, 2048 * 4, left.data()};
    list->mBuffers[1] = {1, 2048 * 4, right.data()};
    uint32_t frames = 2048, flags = 0;
    AudioTimeStamp ts{};
    EXPECT_EQ(graph.renderFrames(&frames, list, &flags, &ts, nullptr), 0);
    // The left channel stands for both, since the tone is the same on each.
    double sum = 0;
    for (float v : left)
        sum += double(v) * v;
    const double rms = std::sqrt(sum / double(left.size()));
    // The tone's own RMS is 0.5 / sqrt(2), about 0.354. A measured 0.177 gives a ratio of 0.5 and
    // so about -6 dB. The small addend keeps silence at -240 dB instead of taking the logarithm of
    // zero. A block holds about 46.4 periods; the broken one shifts the result by far less than
    // the 0.1 dB the tests allow.
    return 20 * std::log10(rms / (0.5 / std::sqrt(2.0)) + 1e-12);
}

QPoint cellCentre(OVLAudioGraphView *list, int row, const QString &column)
{
    // visualRect() gives viewport coordinates, which is why the clicks are sent to the table's
    // viewport. The column is found by identifier, so its position may change.
    QTableView *t = list->tableView();
    return t->visualRect(t->model()->index(row, list->columnForIdentifier(column))).center();
}

// Presses a button of the next modal alert, whenever it shows.
void answerAlert(const QString &button)
{
    // Call this before the step that opens the alert, because that step may not return until the
    // alert is answered. The timer looks through the top-level windows every 10 ms and goes on
    // until a visible message box has a button with this text.
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, button] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible())
                continue;
            for (QAbstractButton *b : box->buttons())
                if (b->text() == button) {
                    // The timer is retired before the click, which may run further code, and the
                    // walk ends right after it, since the click may close the box whose buttons
                    // are being walked.
                    timer->deleteLater();
                    b->click();
                    return;
                }
        }
    });
    timer->start(10);
}

TEST(GraphController, AddingSelectsTheNewRowAtOnceWhenStoppedAndAfterTheUpdateWhenRendering)
{
    Chain c;
    c.add(kAmpURI);
    c.add(kDelayURI);
    EXPECT_EQ(c.list->selectedRow(), 1);
    EXPECT_NE(c.genericEditor(), nullptr) << "the selected unit's editor is placed after the event";

    Tone tone;
    c.graph->setInputSource(&tone);
    ASSERT_EQ(c.graph->start(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};
    {
        // Plays the part of the audio thread, pulling 512-frame blocks about a millisecond apart.
        // Leaving the enclosing scope joins it, so the graph is stopped below with no render in
        // progress.
        std::jthread renderer([&] {
            std::vector<float> l(512), r(512);
            std::vector<uint8_t> memory(AudioBufferListSize(2));
            auto *list = reinterpret_cast<AudioBufferList *>(memory.data());
            while (!stop) {
                // Set up afresh for each block, since rendering writes to the list; the tone, for
                // one, stores its byte count there.
                list->mNumberBuffers = 2;
                list->mBuffers[0] = {1, 512 * 4, l.data()};
                list->mBuffers[1] = {1, 512 * 4, r.data()};
                uint32_t frames = 512, flags = 0;
                AudioTimeStamp ts{};
                c.graph->renderFrames(&frames, list, &flags, &ts, nullptr);
                ++renders;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Makes sure that rendering is really under way, otherwise the unit could be added as on a
        // stopped graph.
        ASSERT_TRUE(runUntil([&] { return renders > 2; }));
        c.controller.addAUEffectWithDict(componentFor(kAmpURI));
        EXPECT_EQ(c.list->selectedRow(), 1) << "not before the rendering thread has applied it";
        EXPECT_TRUE(runUntil([&] { return c.list->numberOfRows() == 3 && c.list->selectedRow() == 2; }));
        stop = true;
    }
    // The tone was declared after the chain and is destroyed before it, so the graph has to let go
    // of it here.
    c.graph->stop();
    c.graph->setInputSource(nullptr);
}

TEST(GraphController, BypassBoxSwitchesTheUnitWithoutSelectingAndTheToneShowsIt)
{
    Chain c;
    const auto amp = c.add(kAmpURI);
    c.add(kDelayURI);
    ASSERT_EQ(plat::AudioUnitSetParameter(amp->audioUnit(), kAmpGainDb, kAudioUnitScope_Global, 0, -6.0f, 0), 0);
    // This removal goes to the graph directly and the controller does not take part, so the table
    // is brought back in line with reload().
    c.graph->removeNode(c.list->nodeAtRow(1)->node()); // only the amp in the tone's path
    c.controller.reload();
    // At 0 dB it leaves the level alone, but it holds the selection on row 1. A click in row 0 can
    // then show whether the selection moves.
    c.add(kAmpURI); // a second amp at 0 dB, selected
    ASSERT_EQ(c.list->selectedRow(), 1);
    ASSERT_TRUE(amp->bypassIsEditable());
    Tone tone;
    c.graph->setInputSource(&tone);
    ASSERT_EQ(c.graph->start(), 0);
    // The level of this block is thrown away, so that settling after the start does not enter the
    // measurement. The same is done after the bypass click.
    blockGainDb(*c.graph);
    EXPECT_NEAR(blockGainDb(*c.graph), -6.0, 0.1);

    QTest::mouseClick(c.list->tableView()->viewport(), Qt::LeftButton, {}, cellCentre(c.list, 0, "enabled"));
    EXPECT_TRUE(amp->bypass());
    EXPECT_EQ(c.list->selectedRow(), 1) << "the selection stays";
    EXPECT_EQ(c.list->tableView()->columnClicked(), "enabled");
    blockGainDb(*c.graph);
    // With the first amp bypassed and the second at 0 dB, the tone comes through at its own level,
    // where it was 6 dB lower before.
    EXPECT_NEAR(blockGainDb(*c.graph), 0.0, 0.1);

    QTest::mouseClick(c.list->tableView()->viewport(), Qt::LeftButton, {}, cellCentre(c.list, 0, "enabled"));
    EXPECT_FALSE(amp->bypass());
    // The box shows "enabled", the opposite of the unit's bypass state.
    EXPECT_EQ(c.list->objectValue("enabled", 0), true);
    // A click on the name selects as usual.
    QTest::mouseClick(c.list->tableView()->viewport(), Qt::LeftButton, {}, cellCentre(c.list, 0, "name"));
    EXPECT_EQ(c.list->selectedRow(), 0);
    c.graph->stop();
    c.graph->setInputSource(nullptr);
}

TEST(GraphController, DraggingARowMovesItsUnitAndForeignOrStaleDropsChangeNothing)
{
    Chain c;
    const auto a = c.add(kAmpURI), b = c.add(kDelayURI), d = c.add(kAmpURI);
    QTableView *table = c.list->tableView();

    // Row 0 dropped below the last row: it goes before the output node, at the end.
    std::unique_ptr<QMimeData> drag(c.list->writeRows({0}));
    EXPECT_EQ(c.list->validateDrop(table), Qt::MoveAction);
    // The drop row is a place between rows: with three rows, 3 means after the last. The order a,
    // b, d becomes b, d, a, and the selection follows the moved unit to row 2.
    EXPECT_TRUE(c.list->acceptDrop(drag.get(), 3, table));
    EXPECT_EQ(c.order(), std::vector<AUNode>({b->node(), d->node(), a->node()}));
    EXPECT_EQ(c.list->selectedRow(), 2);

    QTableView other;
    // The drag's source decides the action: the table itself means a move, another table a copy.
    EXPECT_EQ(c.list->validateDrop(&other), Qt::CopyAction);
    const std::vector<AUNode> before = c.order();
    // Builds drag data by hand under the table's own type, so that contents which writeRows()
    // would not produce can be dropped as well.
    const auto payload = [](const QVariant &plist) {
        auto *data = new QMimeData;
        data->setData(kOVLMovedRowsType, plat::dataFromPropertyList(plist, plat::PlistFormat::XML));
        return std::unique_ptr<QMimeData>(data);
    };
    const struct {
        const char *what;
        std::unique_ptr<QMimeData> data;
        // In the first case the source alone is wrong, since its data comes from the table itself.
        // The other cases have the right source and bad contents.
        const QObject *source;
    } refused[] = {
        {"another table's rows", std::unique_ptr<QMimeData>(c.list->writeRows({1})), &other},
        {"a negative row", payload(QVariantList{-1}), table},
        {"a row past the end", payload(QVariantList{99}), table},
        {"not a number", payload(QVariantList{QStringLiteral("0")}), table},
        {"not a list", payload(QVariantMap{{"row", 0}}), table},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        // Row 0 is a valid place to drop, so a refusal comes from the data or the source.
        EXPECT_FALSE(c.list->acceptDrop(r.data.get(), 0, r.source));
        EXPECT_EQ(c.order(), before);
    }
    // A drag whose row now holds another unit (the chain changed under it) is stale.
    std::unique_ptr<QMimeData> stale(c.list->writeRows({0}));
    // The order was b, d, a when the drag was written from row 0. Moving b before the output node
    // gives d, a, b, so row 0 now holds d, and the drag no longer matches it.
    c.graph->moveOVLNode(*c.list->nodeAtRow(0), *c.graph->outputOVLNode());
    c.controller.reload();
    const std::vector<AUNode> moved = c.order();
    EXPECT_FALSE(c.list->acceptDrop(stale.get(), 2, table));
    EXPECT_EQ(c.order(), moved);
    // No row data at all: accepted, nothing moves.
    QMimeData empty;
    EXPECT_TRUE(c.list->acceptDrop(&empty, 0, table));
    EXPECT_EQ(c.order(), moved);
    // Bytes that are no property list give no row at all, not row 0.
    EXPECT_EQ(OVLAudioGraphView::rowFromDragData(QByteArray("garbage")), std::nullopt);
}

TEST(GraphController, BackspaceRemovesTheSelectedUnitsEditorFirstAndEscapeClosesTheWindow)
{
    Chain c;
    c.add(kAmpURI);
    c.add(kDelayURI);
    // Waits until the editor is open, so the removal below has to deal with a unit whose editor is
    // showing.
    ASSERT_NE(c.genericEditor(), nullptr);
    QTableView *table = c.list->tableView();
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Backspace);
    EXPECT_EQ(c.list->numberOfRows(), 1);
    // The delay was added last and so was selected; the amp is what remains.
    ASSERT_EQ(uriOf(c.graph->nodes().front()), kAmpURI);
    // The row disappears within the key press, but the new selection may come later, so it is
    // waited for.
    EXPECT_TRUE(runUntil([&] { return c.list->selectedRow() == 0; })) << "the last row is selected";
    EXPECT_NE(c.genericEditor(), nullptr);

    // The last unit gone: no selection, no editor, the window at its default size.
    c.window.resize(700, 800);
    // The window was enlarged to 700 by 800 beforehand, so the size checked below shows a real
    // return to the default.
    c.deleteEffect->click();
    EXPECT_EQ(c.list->numberOfRows(), 0);
    EXPECT_EQ(c.list->selectedRow(), -1);
    EXPECT_EQ(c.area->effectView(), nullptr);
    EXPECT_EQ(c.window.size(), QSize(480, 600));
    EXPECT_FALSE(c.deleteEffect->isEnabled());
    QTest::keyClick(table, Qt::Key_Backspace); // nothing selected: nothing happens
    EXPECT_EQ(c.list->numberOfRows(), 0);

    QTest::keyClick(table, Qt::Key_Escape);
    EXPECT_FALSE(c.window.isVisible());
}

TEST(GraphController, SelectionOfAHiddenWindowBuildsNoEditorAndDisablingCoversAllControls)
{
    Chain c(false);
    c.add(kAmpURI);
    // Gives an editor placement that might have been queued the chance to run, so the null checks
    // below mean that none was.
    QCoreApplication::processEvents();
    EXPECT_EQ(c.list->auWindowController(), nullptr);
    EXPECT_EQ(c.area->effectView(), nullptr);
    // With one unit, row 0 is the sole valid row. Out-of-range rows are ignored; even -1 does not
    // clear the selection.
    for (int row : {-1, 1, 99}) {
        c.list->setSelectedRow(row);
        EXPECT_EQ(c.list->selectedRow(), 0) << row;
    }
    c.controller.setEnabled(false);
    EXPECT_FALSE(c.list->tableView()->isEnabled());
    EXPECT_FALSE(c.popUp->isEnabled());
    EXPECT_FALSE(c.area->isEnabled());
    EXPECT_FALSE(c.presets->isEnabled());
    EXPECT_FALSE(c.addPreset->isEnabled());
    c.controller.setEnabled(true);
    EXPECT_TRUE(c.popUp->isEnabled());
    EXPECT_TRUE(c.presets->isEnabled());
    EXPECT_TRUE(c.addPreset->isEnabled());

    // A stored chain and graph presets round-trip through the controller.
    const QVariantMap stored = c.controller.selectedPresetForPresetController(nullptr);
    ASSERT_EQ(stored.value("GraphSettings").toList().size(), 2) << "the amp, then the enabled flag";
    // A preset that holds nothing but the enabled flag empties the chain. The chain read back from
    // the stored preset therefore comes from that preset and is no remainder.
    c.controller.presetsController(nullptr, {{"GraphSettings", QVariantList{QVariantMap{{"OVLAudioGraphIsEnabled", true}}}}});
    EXPECT_EQ(c.list->numberOfRows(), 0);
    c.controller.presetsController(nullptr, stored);
    EXPECT_EQ(c.list->numberOfRows(), 1);
}

TEST(GraphController, GenericEditorDrivesTheUnitAndTheSplitViewKeepsItsLimits)
{
    Chain c;
    const auto node = c.add(kAmpURI);
    OVLGenericAUView *editor = c.genericEditor();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->parameterCount(), 1);
    // The slider's last step stands for the parameter's maximum, whatever its range, and the value
    // reaches the unit without the event loop running.
    editor->sliderAt(0)->setValue(OVLGenericAUView::kSliderSteps);
    AudioUnitParameterInfo info{};
    uint32_t size = sizeof(info);
    ASSERT_EQ(plat::AudioUnitGetProperty(node->audioUnit(), kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global,
                                         editor->parameterAt(0), &info, &size), 0);
    AudioUnitParameterValue v = 0;
    plat::AudioUnitGetParameter(node->audioUnit(), editor->parameterAt(0), kAudioUnitScope_Global, 0, &v);
    EXPECT_FLOAT_EQ(v, info.maxValue);
    EXPECT_TRUE(c.controller.isCocoaAUSelected());

    // The divider stays at 150 or more and leaves 200 for the editor below: in a split view 520
    // high it may go from 150 to 320. For index 1 the upper limit is a fixed 300.
    EXPECT_EQ(c.controller.splitViewConstrainMinCoordinate(c.split, 0), 150);
    EXPECT_EQ(c.controller.splitViewConstrainMaxCoordinate(c.split, 0), c.split->height() - 200);
    EXPECT_EQ(c.controller.splitViewConstrainMaxCoordinate(c.split, 1), 300);
    EXPECT_FALSE(c.controller.splitViewCanCollapseSubview(c.split, c.list));
    c.split->setSizes({10, c.split->height()});
    EXPECT_GE(c.split->sizes()[0], 150);
    c.split->setSizes({c.split->height(), 10});
    // In a split view lower than 350 the two limits cross and the lower one counts: a height of
    // 320 gives 120 for the upper limit, so 150 is allowed.
    EXPECT_LE(c.split->sizes()[0], std::max(150, c.split->height() - 200));
}

TEST(GraphController, HostedWindowFollowsTheEffectsTab)
{
    Chain c;
    QTabWidget tabs;
    auto *effects = new QWidget;
    effects->setObjectName(QStringLiteral("EFFECTS"));
    auto *format = new QWidget;
    format->setObjectName(QStringLiteral("FORMAT"));
    tabs.addTab(effects, QStringLiteral("Effects"));
    tabs.addTab(format, QStringLiteral("Format"));
    c.controller.setTabView(&tabs);
    // The QPointer turns null when the widget is destroyed, and the counter below records how
    // often that happens.
    QPointer<QWidget> hosted = new QWidget;
    int disposals = 0;
    QObject::connect(hosted, &QObject::destroyed, [&] { ++disposals; });
    c.area->setChildWindow(hosted);
    c.controller.tabViewDidSelect(&tabs, effects);
    EXPECT_TRUE(hosted->isVisible());
    // Leaving the page hides the hosted window but keeps it, so coming back shows the same widget
    // and its state.
    c.controller.tabViewWillSelect(&tabs, format);
    EXPECT_FALSE(hosted->isVisible());
    c.controller.tabViewDidSelect(&tabs, effects);
    EXPECT_TRUE(hosted->isVisible()) << "the same window comes back";
    // Off the effects page a selection places no editor.
    tabs.setCurrentWidget(format);
    // The new row is selected, but the format page is in front, so the hosted window keeps its
    // place and no editor replaces it.
    c.add(kAmpURI);
    QCoreApplication::processEvents();
    EXPECT_EQ(c.area->childWindow(), hosted.data());
    EXPECT_EQ(c.area->effectView(), nullptr);
    c.area->setChildWindow(nullptr);
    // The hosted widget's deletion is deferred, so these events are sent by hand before the
    // pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(hosted.isNull());
    EXPECT_EQ(disposals, 1);
}

// ---- unit presets ---------------------------------------------------------------------------

QStringList titles(QComboBox *popUp)
{
    QStringList out;
    // Qt marks a combo box separator by the text "separator" in the accessible description role,
    // and its item text would not tell it apart.
    for (int i = 0; i < popUp->count(); ++i)
        out << (popUp->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator" ? "-" : popUp->itemText(i));
    return out;
}

float gainOf(AudioUnit unit)
{
    // Starts at 0, so a failed read shows as a gain of 0, a value these tests do not expect.
    AudioUnitParameterValue v = 0;
    plat::AudioUnitGetParameter(unit, kGoodGain, kAudioUnitScope_Global, 0, &v);
    return v;
}

// Writes to the unit without telling the controller, so a test has to call updatePresetsMenu()
// before it looks at the menu again.
void setGain(AudioUnit unit, float gain)
{
    plat::AudioUnitSetParameter(unit, kGoodGain, kAudioUnitScope_Global, 0, gain, 0);
}

// Gives -1 when no item has this title.
int indexOf(QComboBox *popUp, const QString &title)
{
    return popUp->findText(title);
}

TEST(UnitPresets, FactoryThenSavedSortedThenCustomAndTheCustomStateSurvivesTrying)
{
    Chain c;
    const auto node = c.add(kGoodURI);
    AudioUnit unit = node->audioUnit();
    ASSERT_TRUE(runUntil([&] { return c.area->effectView() != nullptr; }));
    // "b mine" is saved before "a mine", so the sorted menu cannot come from the order of saving.
    // The last gain, 1.7, fits none of the presets and must show as "Custom".
    setGain(unit, 0.3f);
    ASSERT_EQ(c.controller.presetsManager().savePresetForUnit(unit, "b mine", false), 0);
    setGain(unit, 0.7f);
    ASSERT_EQ(c.controller.presetsManager().savePresetForUnit(unit, "a mine", false), 0);
    setGain(unit, 1.7f);
    // Saving went through the presets manager and the gain straight to the unit, so the menu is
    // rebuilt by hand.
    c.controller.updatePresetsMenu();
    QStringList factory;
    for (const QVariant &p : OVLAudioUnitUtils::getFactoryPresetsFromAudioUnit(unit))
        factory << p.toMap().value("name").toString();
    ASSERT_EQ(factory.size(), 2);
    EXPECT_EQ(titles(c.presets), factory + QStringList({"-", "a mine", "b mine", "-", "Custom"}));
    EXPECT_EQ(c.presets->currentText(), "Custom");
    EXPECT_TRUE(c.controller.presetMenuIsCustom());
    EXPECT_FALSE(c.deletePreset->isEnabled());

    // The state of a saved preset, whatever its name, selects it and allows deleting it.
    setGain(unit, 0.3f);
    // The current item is found by comparing the unit's state: 0.3 is what "b mine" holds,
    // although no preset was chosen here.
    c.controller.updatePresetsMenu();
    EXPECT_EQ(c.presets->currentText(), "b mine");
    EXPECT_FALSE(c.controller.presetMenuIsCustom());
    EXPECT_TRUE(c.deletePreset->isEnabled());
    setGain(unit, 1.7f);
    c.controller.updatePresetsMenu();
    EXPECT_EQ(c.presets->currentText(), "Custom");

    // Trying a saved or a factory preset keeps the custom state for the "Custom" item.
    emit c.presets->activated(indexOf(c.presets, "a mine"));
    EXPECT_FLOAT_EQ(gainOf(unit), 0.7f);
    EXPECT_EQ(c.presets->currentText(), "a mine");
    EXPECT_TRUE(c.deletePreset->isEnabled());
    // Changing the current item from code does not emit activated(), so the test emits it to act
    // as the user's choice.
    emit c.presets->activated(indexOf(c.presets, "Custom"));
    EXPECT_FLOAT_EQ(gainOf(unit), 1.7f);
    emit c.presets->activated(indexOf(c.presets, "Half"));
    EXPECT_FLOAT_EQ(gainOf(unit), 0.5f);
    EXPECT_EQ(c.presets->currentText(), "Half");
    // A factory preset has no file of its own in the saved list and cannot be deleted, unlike the
    // saved one above.
    EXPECT_FALSE(c.deletePreset->isEnabled());
    emit c.presets->activated(indexOf(c.presets, "Custom"));
    EXPECT_FLOAT_EQ(gainOf(unit), 1.7f);
    EXPECT_EQ(c.presets->currentText(), "Custom") << "a restored state names no factory preset";
    // After a factory preset, a saved one shows as itself.
    c.controller.loadPresetWithName("Double");
    // Loading by name reaches factory presets too. The unit now carries a factory preset, which
    // must not hide the saved one chosen next.
    EXPECT_FLOAT_EQ(gainOf(unit), 2.0f);
    emit c.presets->activated(indexOf(c.presets, "b mine"));
    EXPECT_FLOAT_EQ(gainOf(unit), 0.3f);
    EXPECT_EQ(c.presets->currentText(), "b mine");
}

TEST(UnitPresets, SavingUnderAnExistingNameAsksAndCancelLeavesTheFile)
{
    Chain c;
    const auto node = c.add(kGoodURI);
    AudioUnit unit = node->audioUnit();
    setGain(unit, 0.25f);
    c.addPreset->click();
    OVLSavePresetSheetController *sheet = c.controller.savePresetController();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(runUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    sheet->setSaveName("kept");
    sheet->ok();
    ASSERT_EQ(c.presets->currentText(), "kept");
    // The menu item carries the preset's dictionary, and the file's path sits in a nested one
    // under the application's id.
    const QString path = c.presets->currentData().toMap().value(QV_APP_ID).toMap().value("path").toString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray original = file.readAll();
    file.close();

    // A different gain makes the file's contents differ if it is really written again.
    setGain(unit, 1.5f);
    c.addPreset->click();
    sheet->setSaveName("kept");
    // Set up before ok(), which does not return to the test until the question about the existing
    // name has been answered.
    answerAlert("Cancel");
    sheet->ok();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), original);
    file.close();
    // The unit still has gain 1.5 while "kept" holds 0.25, so no saved preset fits.
    EXPECT_EQ(c.presets->currentText(), "Custom");

    c.addPreset->click();
    sheet->setSaveName("kept");
    answerAlert("Replace");
    sheet->ok();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_NE(file.readAll(), original);
    file.close();
    EXPECT_EQ(c.presets->currentText(), "kept");

    // Deleting asks on the window; OK removes the file.
    answerAlert("OK");
    c.deletePreset->click();
    // The file may go after the click has returned, so its removal is waited for. The unit keeps
    // its gain, which then fits no preset.
    EXPECT_TRUE(runUntil([&] { return !QFile::exists(path); }));
    EXPECT_EQ(c.presets->currentText(), "Custom");
}

// Offscreen every catalogued plug-in gets the generic view, one control per parameter.
TEST(UnitEditors, EveryCataloguedPluginGetsAnEditorWithAControlPerParameter)
{
    plat::LV2RegisterAudioUnits();
    QWidget window;
    auto *area = new OVLChildWindowView(&window);
    int editors = 0;
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_MusicEffect, kAudioUnitType_FormatConverter}) {
        const AudioComponentDescription any{type, 0, 0, 0, 0};
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any)) {
            // Components that do not come from an LV2 plug-in have no URI and are passed over.
            if (plat::LV2PluginURI(c).isEmpty())
                continue;
            SCOPED_TRACE(plat::LV2PluginURI(c).toStdString());
            AudioUnit unit = nullptr;
            ASSERT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
            // The first attempt may come back empty; the second, with the flag set, has to
            // succeed.
            auto controller = OVLAudioUnitWindowController::create(unit, false, nullptr, QSize(300, 200));
            if (!controller)
                controller = OVLAudioUnitWindowController::create(unit, true, nullptr, QSize(300, 200));
            ASSERT_TRUE(controller);
            ASSERT_TRUE(controller->isCocoaWindow()) << "offscreen: no X11 editors";
            auto *view = qobject_cast<OVLGenericAUView *>(controller->cocoaView());
            ASSERT_NE(view, nullptr);
            uint32_t size = 0;
            bool writable = false;
            plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, &writable);
            // The property's size is in bytes and an id takes 4, so a list of 12 bytes means three
            // controls.
            EXPECT_EQ(view->parameterCount(), int(size / sizeof(AudioUnitParameterID)));
            // The view is taken out of its parent, placed in the area and removed again, as when
            // the selection changes.
            view->setParent(nullptr);
            area->setEffectView(view);
            area->removeEffectView();
            controller->close();
            controller.reset();
            // Runs deferred deletions while the unit still exists. It is disposed of last, because
            // the controller and its view were made for it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            plat::AudioComponentInstanceDispose(unit);
            ++editors;
        }
    }
    // Without this count the loops would pass even if no plug-in had been found.
    EXPECT_GT(editors, 100) << "swh-lv2 alone installs about a hundred";
}

// A line step is 0.1 and a page step is the knob's length, both held within 0 and 1. A page
// forward from 0.5 with a knob of 0.3 gives 0.8; from 0.8 it would give 1.1 and stops at 1.
TEST(UnitEditorArea, ScrollerStepsStopAtTheEnds)
{
    const struct {
        double value, knob;
        bool page, forward;
        double expected;
    } cases[] = {
        {0.95, 0, false, true, 1.0}, {0.05, 0, false, false, 0.0}, {0.5, 0, false, true, 0.6},
        {0.5, 0, false, false, 0.4}, {0.5, 0.3, true, true, 0.8},  {0.8, 0.3, true, true, 1.0},
        {0.2, 0.3, true, false, 0.0}, {0.9, 0.05, true, false, 0.85},
    };
    for (const auto &c : cases) {
        const double got = c.page ? OVLChildWindowView::pageStep(c.value, c.knob, c.forward)
                                  : OVLChildWindowView::lineStep(c.value, c.forward);
        EXPECT_NEAR(got, c.expected, 1e-12) << c.value << (c.forward ? " forward" : " back");
    }
}

// The first size is remembered as the cached minimum, while later calls still change the minimum
// in force, even to a smaller one.
TEST(UnitEditorArea, ParentWindowKeepsItsFirstMinimumSize)
{
    OVLParentWindow window;
    window.setMinSize(QSize(400, 300));
    window.setMinSize(QSize(200, 100));
    EXPECT_EQ(window.cachedMinSize(), QSize(400, 300));
    EXPECT_EQ(window.minimumSize(), QSize(200, 100));
    EXPECT_TRUE(window.isWindow());
}

// An embedded editor view fits its parent: a larger view grows it, a smaller one shrinks it down
// to the minimum size; the top edge stays, and a sheet (a window-modal dialog, as the program
// opens its sheets) keeps its centre.
TEST(UnitEditorArea, AnEmbeddedViewFitsTheParentWindow)
{
    struct Case {
        const char *name;
        bool sheet;
        QSize view;
    };
    const Case cases[] = {
        {"window, larger view", false, {450, 320}},
        {"window, smaller view", false, {60, 40}},
        {"sheet, larger view", true, {450, 320}},
        {"sheet, smaller view", true, {60, 40}},
    };
    const QSize minimum(260, 180);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner;
        owner.setGeometry(40, 40, 700, 500);
        owner.show();
        QDialog parent;
        if (c.sheet) {
            // setParent() with flags replaces the window flags, so the dialog's own are passed
            // along with the sheet flag and it stays a window of its own.
            parent.setParent(&owner, parent.windowFlags() | Qt::Sheet);
            parent.setWindowModality(Qt::WindowModal);
        }
        auto *area = new OVLChildWindowView(&parent);
        auto *layout = new QVBoxLayout(&parent);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(area);
        // Set on the area, yet it also bounds the parent window's size in the check below.
        area->setMinSize(minimum);
        parent.setGeometry(100, 100, 300, 200);
        if (c.sheet)
            parent.open();
        else
            parent.show();
        ASSERT_TRUE(plat::test::runUntil([&] { return parent.isVisible() && area->width() > 0; }));
        // Measured after showing, when the layout has given the area its real size.
        const QRect before = parent.geometry();
        const QSize areaBefore = area->size();

        auto *view = new QWidget;
        // The size the view has when it is placed is the one the parent has to fit.
        view->resize(c.view);
        area->setEffectView(view);
        EXPECT_EQ(area->effectView(), view);
        // The window changes by the difference between view and area. With a 280 by 180 area in a
        // 300 by 200 window, a 450 by 320 view adds 170 and 140, giving 470 by 340. A 60 by 40
        // view would give 80 by 60, which the minimum raises to 260 by 180.
        const QSize want = (before.size() + (c.view - areaBefore)).expandedTo(minimum);
        EXPECT_EQ(parent.geometry().size(), want);
        EXPECT_EQ(parent.geometry().top(), before.top());
        if (c.sheet)
            EXPECT_EQ(parent.geometry().center().x(), before.center().x());
        else
            EXPECT_EQ(parent.geometry().left(), before.left());
    }
}

} // namespace

// A preset that cannot be saved is not saved silently: the sheet has closed, so an alert says
// what went wrong.
TEST(UnitPresets, AFailedSaveAlertsWithTheReason)
{
    Chain c;
    const auto node = c.add(kGoodURI);
    AudioUnit unit = node->audioUnit();
    ASSERT_TRUE(runUntil([&] { return c.area->effectView() != nullptr; }));
    // This preset is saved just to learn from its entry which folder the unit's presets go to.
    ASSERT_EQ(c.controller.presetsManager().savePresetForUnit(unit, "probe", false), 0);
    // Saved presets are looked up by name, then by their info dictionary, then by path. No result
    // or a missing key ends in an empty string, which the next check catches.
    const QString probe = c.controller.presetsManager()
                              .savedPresetsForAudioUnit(unit)
                              .value_or(QVariantMap())
                              .value("probe")
                              .toMap()
                              .value(OVLAudioUnitPresetsManager::kPresetInfoKey)
                              .toMap()
                              .value(OVLAudioUnitPresetsManager::kPathKey)
                              .toString();
    ASSERT_FALSE(probe.isEmpty());
    // A folder where the preset's file would go: the write fails.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(probe).path() + "/blocked.aupreset"));
    struct Case {
        QString name, reason;
    };
    // A slash and an empty name are refused with the same reason before any writing. "blocked" is
    // a valid name that fails at the file, because a folder already has that path.
    const Case cases[] = {
        {"a/b", "cannot be empty"},
        {"", "cannot be empty"},
        {"blocked", "could not be written"},
    };
    for (const Case &c2 : cases) {
        SCOPED_TRACE(c2.name.toStdString());
        c.controller.saveCurrentSettingsWithName(c2.name);
        QMessageBox *alert = c.window.findChild<QMessageBox *>("savePresetFailedAlert");
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->informativeText().contains(c2.reason)) << alert->informativeText().toStdString();
        // Removed at once, so the next case cannot find this alert again and the final check can
        // expect none.
        delete alert;
    }
    // The earlier failures must not stand in the way of an ordinary save, which shows no alert.
    c.controller.saveCurrentSettingsWithName("fine");
    EXPECT_FALSE(c.window.findChild<QMessageBox *>("savePresetFailedAlert"));
    EXPECT_TRUE(c.controller.presetsManager().savedPresetsForAudioUnit(unit).value_or(QVariantMap()).contains("fine"));
}
