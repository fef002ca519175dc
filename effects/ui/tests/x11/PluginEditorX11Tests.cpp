// Plug-ins' own editors on a display of the executable's own under a window manager: a bundle of
// small test plug-ins with Xlib editors (built in the test tree), driven through their "command"
// parameter, and one packaged plug-in with an X11 editor.
#include "LV2Catalog.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioUnitEditorWindow.h"
#include "OVLAudioUnitWindowController.h"
#include "OVLChildWindowView.h"
#include "OVLGenericAUView.h"
#include "OVLParentWindow.h"
#include "QVGraphController.h"
#include "TestSupport.h"
#include "XuiTestPlugins.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const bool kSetUp = xuitest::useDisplayAndTestPlugins();

using xuitest::componentFor;
using xuitest::kCommand;
using xuitest::kFailing;
using xuitest::kGain;
using xuitest::kGood;
using xuitest::kUnknown;
using xuitest::onX11;
const QString kPackaged = QStringLiteral("http://lsp-plug.in/plugins/lv2/comp_delay_x2_stereo");

AudioStreamBasicDescription monoFloat()
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 48000;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerFrame = f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 32;
    return f;
}

// A unit of a plug-in fed with ones, so that a block's output is its gain.
struct Unit {
    AudioUnit unit = nullptr;
    explicit Unit(const QString &uri)
    {
        AudioComponent c = componentFor(uri);
        EXPECT_NE(c, nullptr) << uri.toStdString();
        if (!c || plat::AudioComponentInstanceNew(c, &unit) != 0)
            return;
        const AudioStreamBasicDescription f = monoFloat();
        plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f);
        plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f);
        const AURenderCallbackStruct ones{[](void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                             uint32_t, uint32_t frames, AudioBufferList *io) -> OSStatus {
                                              auto *d = static_cast<float *>(io->mBuffers[0].mData);
                                              for (uint32_t i = 0; i < frames; ++i)
                                                  d[i] = 1.0f;
                                              return 0;
                                          },
                                          nullptr};
        plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                   &ones, sizeof ones);
        EXPECT_EQ(plat::AudioUnitInitialize(unit), 0);
    }
    ~Unit() { plat::AudioComponentInstanceDispose(unit); }
    operator AudioUnit() const { return unit; }
    float renderedLevel()
    {
        float out[64] = {};
        AudioBufferList list{1, {{1, sizeof out, out}}};
        AudioTimeStamp ts{};
        ts.mSampleTime = mTime;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        mTime += 64;
        AudioUnitRenderActionFlags flags = 0;
        EXPECT_EQ(plat::AudioUnitRender(unit, &flags, &ts, 0, 64, &list), 0);
        return out[63];
    }
    // Sets a parameter as the generic view does: set, then announced to listeners.
    void announce(AudioUnitParameterID id, float value)
    {
        plat::AudioUnitSetParameter(unit, id, kAudioUnitScope_Global, 0, value, 0);
        const AudioUnitParameter p{unit, id, kAudioUnitScope_Global, 0};
        plat::AUParameterListenerNotify(nullptr, nullptr, &p);
    }
    double mTime = 0;
};

std::string tool(const QString &program, const QStringList &args)
{
    QByteArray out;
    plat::test::runTool(program, args, &out, 30000);
    return out.toStdString();
}

QString windowName(unsigned long window)
{
    const QString info = QString::fromStdString(tool("xwininfo", {"-id", QString::number(window)}));
    const auto m = QRegularExpression(QStringLiteral("\"([^\"]*)\"")).match(info);
    return m.hasMatch() ? m.captured(1) : QString();
}

struct ResizeRecorder : OVLAudioUnitWindowControllerDelegate {
    std::vector<QSize> sizes;
    int closed = 0;
    void audioUnitWindowWillResizeToSize(QWidget *, const QSize &size) override { sizes.push_back(size); }
    void audioUnitEditorClosed(OVLAudioUnitWindowController *) override { ++closed; }
};

// A parent window with an editor area, shown.
struct Editor {
    OVLParentWindow window;
    OVLChildWindowView *area = new OVLChildWindowView(&window);
    Editor()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(area);
        window.setGeometry(100, 100, 300, 200);
        window.setMinSize(QSize(300, 200));
        area->setMinSize(QSize(300, 200));
        window.show();
        plat::test::runUntil([&] { return window.isVisible() && area->width() > 0; });
    }
};

#define REQUIRE_X11() ASSERT_TRUE(onX11()) << "needs Xvfb and openbox (scripts/install-deps)"

TEST(PluginEditorX11, UIIsANativeChildOfTheAreaAndTalksToTheUnitBothWays)
{
    REQUIRE_X11();
    Unit unit(kGood);
    ASSERT_TRUE(unit.unit);
    ResizeRecorder recorder;
    auto controller = OVLAudioUnitWindowController::create(unit, false, &recorder, QSize(300, 200));
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->isCarbonWindow());
    EXPECT_FALSE(controller->isCocoaWindow());
    OVLAudioUnitEditorWindow *editor = controller->carbonWindow();
    // The first request (1 × 1) is no size; the second reaches the delegate one larger each way.
    ASSERT_EQ(recorder.sizes, std::vector<QSize>({QSize(201, 101)}));
    EXPECT_EQ(editor->paneSize(), QSize(200, 100));

    Editor e;
    e.area->setChildWindow(editor);
    e.area->setWindowVisible(true);
    EXPECT_TRUE(e.area->windowIsAttached());
    const unsigned long ui = editor->host()->uiWindow();
    ASSERT_NE(ui, 0u);
    // The UI's window lies under the area's window in the server's tree.
    const std::string tree = tool("xwininfo", {"-tree", "-id", QString::number(e.area->winId())});
    const QString hex = QStringLiteral("0x%1").arg(ui, 0, 16);
    EXPECT_NE(tree.find(hex.toStdString()), std::string::npos) << tree;

    // A parameter set by us reaches the UI; a UI write changes what the unit renders.
    unit.announce(kGain, 0.75f);
    EXPECT_TRUE(plat::test::runUntil([&] { return windowName(ui) == QLatin1String("gain=0.75"); }))
        << windowName(ui).toStdString();
    EXPECT_FLOAT_EQ(unit.renderedLevel(), 0.75f);
    unit.announce(kCommand, 1); // the UI writes gain 0.5
    ASSERT_TRUE(plat::test::runUntil([&] { return std::abs(unit.renderedLevel() - 0.5f) < 1e-6f; }));
    // An atom from the UI reaches the plug-in's event input through the render.
    unit.announce(kCommand, 0);
    unit.announce(kCommand, 5);
    EXPECT_TRUE(plat::test::runUntil([&] { return std::abs(unit.renderedLevel() - 0.125f) < 1e-6f; }));
}

TEST(PluginEditorX11, ResizeRequestsRefitTheParentKeepingItsTopEdgeWithinTheScreen)
{
    REQUIRE_X11();
    Unit unit(kGood);
    ResizeRecorder recorder;
    auto controller = OVLAudioUnitWindowController::create(unit, false, &recorder, QSize(300, 200));
    ASSERT_TRUE(controller && controller->isCarbonWindow());
    OVLAudioUnitEditorWindow *editor = controller->carbonWindow();
    Editor e;
    e.area->setChildWindow(editor);
    e.area->setWindowVisible(true);
    const QRect before = e.window.geometry();
    const int e2 = e.area->style()->pixelMetric(QStyle::PM_ScrollBarExtent);

    // 1 × 1 changes nothing.
    recorder.sizes.clear();
    unit.announce(kCommand, 6);
    plat::test::runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(recorder.sizes.empty());

    // 400 × 300: the parent grows to show the editor whole, its top edge kept.
    unit.announce(kCommand, 2);
    ASSERT_TRUE(plat::test::runUntil([&] { return !recorder.sizes.empty(); }));
    EXPECT_EQ(recorder.sizes.back(), QSize(401, 301));
    EXPECT_TRUE(plat::test::runUntil([&] {
        return editor->size() == QSize(400, 300) && e.window.geometry().top() == before.top();
    })) << editor->width() << "x" << editor->height();
    EXPECT_GE(e.window.width(), 400 + e2);
    EXPECT_GE(e.window.height(), 300 + e2);
    EXPECT_EQ(editor->pos(), e.area->innerRect().topLeft());
    EXPECT_FALSE(e.area->horizontalScroller()->isEnabled());

    // Larger than the screen: the parent stops at the screen's room; scrollers reach the rest.
    unit.announce(kCommand, 0);
    unit.announce(kCommand, 3);
    const QRect room = e.window.screen()->availableGeometry();
    ASSERT_TRUE(plat::test::runUntil([&] { return e.area->childAUViewSize() == QSize(5000, 4000); }));
    ASSERT_TRUE(plat::test::runUntil([&] { return e.area->horizontalScroller()->isEnabled(); }));
    EXPECT_LE(e.window.width(), std::max(room.width(), 300));
    EXPECT_TRUE(e.area->verticalScroller()->isEnabled());
    EXPECT_GE(e.window.width(), 300) << "never below the minimum";
    OVLChildWindowView::setScrollerValue(e.area->horizontalScroller(), 1.0);
    // At the far end the pane shows 10 points past its right edge.
    EXPECT_EQ(editor->pane()->x(), -(5000 + OVLChildWindowView::kScrollOvershoot - editor->width()));
    OVLChildWindowView::setScrollerValue(e.area->horizontalScroller(), 0.0);
    EXPECT_EQ(editor->pane()->x(), 0);
}

// In a sheet (a window-modal dialog on its window, as the program opens them) an editor that
// grows keeps the sheet's centre and top edge. The editor is hosted as the sheet opens and at
// once asks for more room, as editors do, while the window manager takes each frame a while after
// it was asked for; a few places, since how the two meet varies.
TEST(PluginEditorX11, AGrowingEditorKeepsASheetsCentre)
{
    REQUIRE_X11();
    QWidget owner;
    owner.setGeometry(50, 50, 900, 600);
    owner.show();
    for (const QRect placed : {QRect(300, 150, 300, 200), QRect(420, 220, 300, 200), QRect(160, 90, 300, 200)}) {
        SCOPED_TRACE(placed.x());
        Unit unit(kGood);
        ResizeRecorder recorder;
        auto controller = OVLAudioUnitWindowController::create(unit, false, &recorder, QSize(300, 200));
        ASSERT_TRUE(controller && controller->isCarbonWindow());
        OVLAudioUnitEditorWindow *editor = controller->carbonWindow();
        QDialog sheet;
        sheet.setParent(&owner, sheet.windowFlags() | Qt::Sheet);
        sheet.setWindowModality(Qt::WindowModal);
        auto *area = new OVLChildWindowView(&sheet);
        auto *layout = new QVBoxLayout(&sheet);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(area);
        sheet.setGeometry(placed);
        sheet.open();
        ASSERT_TRUE(plat::test::runUntil([&] { return sheet.isVisible() && area->width() > 0; }));
        area->setChildWindow(editor);
        area->setWindowVisible(true);
        unit.announce(kCommand, 2); // asks for 400 × 300
        ASSERT_TRUE(plat::test::runUntil([&] { return editor->size() == QSize(400, 300); }))
            << editor->width() << "x" << editor->height();
        ASSERT_TRUE(plat::test::runUntil([&] { return sheet.width() > placed.width(); }));
        const QRect grown = xuitest::settledGeometry(&sheet);
        EXPECT_GT(grown.width(), placed.width());
        EXPECT_NEAR(grown.center().x(), placed.center().x(), 1);
        EXPECT_EQ(grown.top(), placed.top());
        area->setChildWindow(nullptr);
        controller.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(PluginEditorX11, UIClosingItsOwnWindowLeavesOneDisposal)
{
    REQUIRE_X11();
    Unit unit(kGood);
    // Stands in for the graph view: told of the close, it lets its area drop the window.
    struct Closer : OVLAudioUnitWindowControllerDelegate {
        OVLChildWindowView *area = nullptr;
        int closed = 0;
        void audioUnitEditorClosed(OVLAudioUnitWindowController *) override
        {
            ++closed;
            area->setChildWindow(nullptr);
        }
    } closer;
    auto controller = OVLAudioUnitWindowController::create(unit, false, &closer, QSize(300, 200));
    ASSERT_TRUE(controller && controller->isCarbonWindow());
    QPointer<OVLAudioUnitEditorWindow> editor = controller->carbonWindow();
    int disposals = 0;
    QObject::connect(editor, &QObject::destroyed, [&] { ++disposals; });
    Editor e;
    closer.area = e.area;
    e.area->setChildWindow(editor);
    e.area->setWindowVisible(true);

    unit.announce(kCommand, 4); // the UI destroys its own window
    ASSERT_TRUE(plat::test::runUntil([&] { return closer.closed == 1; }));
    EXPECT_FALSE(controller->isCarbonWindow());
    EXPECT_EQ(e.area->childWindow(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editor.isNull());
    controller.reset();
    e.area->removeEffectView();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(disposals, 1);
    EXPECT_EQ(closer.closed, 1);
}

// A UI that closes itself before any area hosts it takes its window with it, once.
TEST(PluginEditorX11, UIClosingBeforeItIsHostedLeavesNoWindow)
{
    REQUIRE_X11();
    Unit unit(kGood);
    ResizeRecorder recorder;
    auto controller = OVLAudioUnitWindowController::create(unit, false, &recorder, QSize(300, 200));
    ASSERT_TRUE(controller && controller->isCarbonWindow());
    QPointer<OVLAudioUnitEditorWindow> editor = controller->carbonWindow();
    int disposals = 0;
    QObject::connect(editor, &QObject::destroyed, [&] { ++disposals; });

    unit.announce(kCommand, 4); // the UI destroys its own window
    ASSERT_TRUE(plat::test::runUntil([&] { return recorder.closed == 1; }));
    EXPECT_FALSE(controller->isCarbonWindow());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editor.isNull()) << "the unhosted window is left behind";
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(disposals, 1);
}

TEST(PluginEditorX11, FailingOrUnusableUIsGetTheGenericView)
{
    REQUIRE_X11();
    for (const QString &uri : {kFailing, kUnknown}) {
        SCOPED_TRACE(uri.toStdString());
        Unit unit(uri);
        ASSERT_TRUE(unit.unit);
        Editor e;
        OVLAudioGraphView list(&e.window);
        list.setAUView(e.area);
        EXPECT_EQ(OVLAudioUnitWindowController::create(unit, false, nullptr, QSize(300, 200)), nullptr);
        auto generic = OVLAudioUnitWindowController::create(unit, true, nullptr, QSize(300, 200));
        ASSERT_TRUE(generic);
        EXPECT_TRUE(generic->isCocoaWindow());
        auto *view = qobject_cast<OVLGenericAUView *>(generic->cocoaView());
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->objectName(), QStringLiteral("AUGenericView"));
        EXPECT_EQ(view->parameterCount(), 2);
        EXPECT_EQ(generic->cocoaWindow()->pos(), OVLAudioUnitWindowController::kGenericWindowOrigin);
        EXPECT_FALSE(generic->cocoaWindow()->isVisible());
        // Whole-number parameters step by one; the view follows changes others announce.
        QSlider *command = view->sliderAt(1);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->minimum(), 0);
        EXPECT_EQ(command->maximum(), 100);
        command->setValue(7);
        AudioUnitParameterValue v = 0;
        plat::AudioUnitGetParameter(unit, kCommand, kAudioUnitScope_Global, 0, &v);
        EXPECT_EQ(v, 7.0f);
        EXPECT_EQ(view->sliderAt(0)->maximum(), OVLGenericAUView::kSliderSteps);
        unit.announce(kGain, 2.0f);
        EXPECT_TRUE(plat::test::runUntil([&] { return view->sliderAt(0)->value() == OVLGenericAUView::kSliderSteps; }));
    }
}

// The graph controller over a graph holding the test plug-in: its own editor is placed in the
// editor area, and the window grows for a larger editor, keeping its top edge, never shrinking.
TEST(PluginEditorX11, GraphControllerPlacesTheUnitsOwnEditorAndGrowsItsWindowForIt)
{
    REQUIRE_X11();
    AudioComponent component = componentFor(kGood);
    ASSERT_NE(component, nullptr);
    AudioComponentDescription d{};
    plat::AudioComponentGetDescription(component, &d);
    auto graph = OVLAudioGraph::create();
    const auto node = graph->addNodeWithDictionary({{"componentType", qint64(d.componentType)},
                                                    {"componentSubType", qint64(d.componentSubType)},
                                                    {"componentManufacturer", qint64(d.componentManufacturer)}});
    ASSERT_TRUE(node);

    OVLParentWindow window;
    auto *layout = new QVBoxLayout(&window);
    auto *split = new QSplitter(Qt::Vertical);
    auto *list = new OVLAudioGraphView;
    auto *area = new OVLChildWindowView;
    split->addWidget(list);
    split->addWidget(area);
    layout->addWidget(split);
    window.setGeometry(100, 100, 480, 500);
    window.setMinSize(QSize(480, 500));
    QVGraphController controller;
    controller.setWindow(&window);
    controller.setAUView(area);
    controller.setGraphView(list);
    controller.setSplitView(split);
    controller.setDefaultFrameSize(QSize(480, 500));
    window.show();
    ASSERT_TRUE(plat::test::runUntil([&] { return window.isVisible() && area->width() > 0; }));
    controller.setAudioGraph(graph);
    ASSERT_TRUE(plat::test::runUntil([&] { return controller.isCarbonAUSelected() && area->childWindow(); }));
    EXPECT_EQ(area->childWindow(), list->auWindowController()->carbonWindow());
    EXPECT_TRUE(area->windowIsAttached());
    EXPECT_EQ(controller.splitViewConstrainMaxCoordinate(split, 0), split->height() - (area->childWindow()->height() + 80));

    // Requests past the area by a point change nothing; more grow the window, top edge kept.
    ASSERT_TRUE(plat::test::runUntil([&] { return window.minimumSize().isValid(); }));
    const QRect before = xuitest::settledGeometry(&window);
    ASSERT_TRUE(before.isValid()) << "the window manager never took the window's size";
    controller.audioUnitEditorWillResize(list, area->size() + QSize(1, 1));
    EXPECT_EQ(window.size(), before.size());
    controller.audioUnitEditorWillResize(list, area->size() + QSize(60, 40));
    EXPECT_EQ(window.size(), before.size() + QSize(60, 40));
    EXPECT_EQ(xuitest::settledGeometry(&window).top(), before.top());
    const QSize grown = window.size();
    controller.audioUnitEditorWillResize(list, area->size() - QSize(100, 100));
    EXPECT_EQ(window.size(), grown) << "never shrinks";

    // The plug-in's own request comes through the chain table.
    plat::AudioUnitSetParameter(node->audioUnit(), kCommand, kAudioUnitScope_Global, 0, 2, 0);
    const AudioUnitParameter p{node->audioUnit(), kCommand, kAudioUnitScope_Global, 0};
    plat::AUParameterListenerNotify(nullptr, nullptr, &p);
    EXPECT_TRUE(plat::test::runUntil([&] { return area->childAUViewSize() == QSize(400, 300); }));
    EXPECT_TRUE(plat::test::runUntil([&] { return window.width() >= 400 && window.height() > grown.height(); }));
    EXPECT_EQ(xuitest::settledGeometry(&window).top(), before.top());

    // No selection: the editor goes and the window takes its default size.
    list->clearSelection();
    list->selectedRowChanged();
    EXPECT_EQ(area->childWindow(), nullptr);
    EXPECT_EQ(window.size(), QSize(480, 500));
    controller.setAudioGraph(nullptr, 0, false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(PluginEditorX11, PackagedPluginWithAnX11EditorOpensEmbedded)
{
    REQUIRE_X11();
    if (!componentFor(kPackaged))
        GTEST_SKIP() << "lsp-plugins-lv2 is installed by scripts/install-deps";
    Unit unit(kPackaged);
    auto controller = OVLAudioUnitWindowController::create(unit, false, nullptr, QSize(300, 200));
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->isCarbonWindow());
    Editor e;
    e.area->setChildWindow(controller->carbonWindow());
    e.area->setWindowVisible(true);
    const unsigned long ui = controller->carbonWindow()->host()->uiWindow();
    const std::string tree = tool("xwininfo", {"-tree", "-id", QString::number(e.area->winId())});
    EXPECT_NE(tree.find(QStringLiteral("0x%1").arg(ui, 0, 16).toStdString()), std::string::npos) << tree;
    plat::test::runFor(std::chrono::milliseconds(300)); // a few idle calls
    e.area->setChildWindow(nullptr);
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
