// The effects chain UI over a real graph with swh-lv2 plug-ins: the menu lists them, choosing one
// adds it to the graph's stored form, and the generic editor drives the unit's parameters.
#include "FourCC.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraph.h"
#include "LV2Catalog.h"
#include "OVLAudioUnitWindowController.h"
#include "OVLChildWindowView.h"
#include "OVLGenericAUView.h"
#include "OVLParentWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVGraphController.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QSlider>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace {

const QString kAmpURI = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");

// A window wired like the real one, without showing it. Members are destroyed in reverse order, so
// the controller goes while the list it must detach from still exists, and the window deletes its
// child widgets last.
struct Chain {
    QWidget window;
    OVLAudioGraphView *list = new OVLAudioGraphView(&window);
    OVLChildWindowView *area = new OVLChildWindowView(&window);
    OVLAUEffectsPopUpButton *popUp = new OVLAUEffectsPopUpButton(&window);
    QVGraphController controller;
    std::shared_ptr<OVLAudioGraph> graph = OVLAudioGraph::create();

    Chain()
    {
        controller.setAUView(area);
        controller.setGraphView(list);
        controller.setEffectsPopUp(popUp);
        popUp->setAudioUnitTypes({plat::fourcc("aufx"), plat::fourcc("aumf")});
        controller.setAudioGraph(graph);
    }
    // Matches the end of the name, so whatever precedes the suffix does not matter. An unknown
    // suffix gives an empty map, which the first test checks before using it.
    QVariantMap effectNamed(const QString &suffix) const
    {
        for (const QVariantMap &e : popUp->effectDictionaries())
            if (e.value(QStringLiteral("componentName")).toString().endsWith(suffix))
                return e;
        return {};
    }
};

TEST(EffectsChain, MenuListsPluginsSortedAndAddsChosenOneToStoredChain)
{
    Chain c;
    ASSERT_TRUE(c.graph);
    const auto entries = c.popUp->effectDictionaries();
    ASSERT_GT(entries.size(), 50) << "swh-lv2 installs about a hundred plug-ins";
    for (int i = 1; i < entries.size(); ++i) {
        // The order is by name within one component type, so neighbours of different types are not
        // compared.
        if (entries[i - 1].value("componentType") == entries[i].value("componentType")) {
            EXPECT_LE(QString::localeAwareCompare(entries[i - 1].value("componentName").toString(),
                                                  entries[i].value("componentName").toString()), 0);
        }
    }

    const QVariantMap amp = c.effectNamed(QStringLiteral(": Simple amplifier"));
    ASSERT_FALSE(amp.isEmpty());
    // Triggering the menu action covers the whole route from the button's signal through the
    // controller to the graph.
    for (QAction *a : c.popUp->menu()->actions())
        if (a->data().toMap() == amp)
            a->trigger();

    // Nothing here starts the graph, so the controller reloads the list within the trigger and no
    // events have to be processed first.
    EXPECT_EQ(c.list->numberOfRows(), 1);
    EXPECT_EQ(c.list->selectedRow(), 0);
    const QVariantList stored = c.controller.graphSettings();
    ASSERT_EQ(stored.size(), 2) << "one unit, then the enabled flag";
    EXPECT_EQ(stored[0].toMap().value(QStringLiteral("subtype")).toUInt(),
              amp.value(QStringLiteral("componentSubType")).toUInt());

    // The stored chain rebuilds the same chain in a fresh graph.
    auto again = OVLAudioGraph::create();
    plat::Error error;
    again->setWithArray(stored, &error);
    // The stored array has two entries but only one node, because the enabled flag is not a unit.
    EXPECT_EQ(again->nodes().size(), 1u);
}

TEST(EffectsChain, GenericEditorHasAControlPerPortAndSetsTheUnit)
{
    Chain c;
    c.controller.addAUEffectWithDict(c.effectNamed(QStringLiteral(": Simple amplifier")));
    // Adding the effect selected its row, and that selection is what put the editor into the area.
    auto *editor = qobject_cast<OVLGenericAUView *>(c.area->effectView());
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->parameterCount(), 1) << "amp has one control input: its gain in dB";
    const auto node = c.list->selectedNode();
    ASSERT_TRUE(node);

    // setValue emits valueChanged just as a drag would, so this runs through sliderMoved. Position
    // 1000 of 1000 has to arrive at the unit as the exact maximum.
    editor->sliderAt(0)->setValue(OVLGenericAUView::kSliderSteps);
    AudioUnitParameterInfo info{};
    uint32_t size = sizeof(info);
    ASSERT_EQ(plat::AudioUnitGetProperty(node->audioUnit(), kAudioUnitProperty_ParameterInfo,
                                         kAudioUnitScope_Global, editor->parameterAt(0), &info, &size), 0);
    AudioUnitParameterValue v = 0;
    plat::AudioUnitGetParameter(node->audioUnit(), editor->parameterAt(0), kAudioUnitScope_Global, 0, &v);
    EXPECT_FLOAT_EQ(v, info.maxValue);

    // Removing the unit drops its editor before the unit goes.
    c.list->removeSelectedNode();
    EXPECT_EQ(c.list->numberOfRows(), 0);
    // The area lets go of the view at once, although its deletion is deferred, so this holds
    // without processing events.
    EXPECT_EQ(c.area->effectView(), nullptr);
    EXPECT_EQ(c.area->subviewCount(), 2);
}

TEST(EffectsChain, RowSelectionOutsideTheListIsIgnoredAndDisablingCoversAllControls)
{
    Chain c;
    c.controller.addAUEffectWithDict(c.effectNamed(QStringLiteral(": Simple amplifier")));
    // With one effect in the chain 0 is the only valid row; the values lie just below it, just
    // above it and far outside.
    for (int row : {-1, 1, 99}) {
        c.list->setSelectedRow(row);
        EXPECT_EQ(c.list->selectedRow(), 0) << row;
    }
    c.controller.setEnabled(false);
    EXPECT_FALSE(c.list->isEnabled());
    EXPECT_FALSE(c.popUp->isEnabled());
    EXPECT_FALSE(c.area->isEnabled());
    c.controller.setEnabled(true);
    // This also depends on the menu having entries, since the controller leaves the pop-up
    // disabled when it is empty.
    EXPECT_TRUE(c.popUp->isEnabled());
}

TEST(EffectsChain, HostedWindowFollowsTheEffectsTabAndIsDisposedByTheArea)
{
    Chain c;
    c.window.show();
    QTabWidget tabs;
    auto *effects = new QWidget;
    // The controller tells pages apart by object name and not by tab title or position.
    effects->setObjectName(QStringLiteral("EFFECTS"));
    auto *format = new QWidget;
    format->setObjectName(QStringLiteral("FORMAT"));
    tabs.addTab(effects, QStringLiteral("Effects"));
    tabs.addTab(format, QStringLiteral("Format"));
    QPointer<QWidget> hosted = new QWidget;
    int disposals = 0;
    QObject::connect(hosted, &QObject::destroyed, [&] { ++disposals; });
    c.area->setChildWindow(hosted);
    // The tab hooks are called by hand, as the tab widget is not connected to the controller. It
    // serves only as an argument, and the page decides what happens.
    c.controller.tabViewDidSelect(&tabs, effects);
    EXPECT_TRUE(hosted->isVisible());
    c.controller.tabViewWillSelect(&tabs, format);
    EXPECT_FALSE(hosted->isVisible());
    c.controller.tabViewDidSelect(&tabs, effects);
    EXPECT_TRUE(hosted->isVisible()) << "the same window comes back";
    // The area owns what it hosts: letting it go disposes it, once.
    c.area->setChildWindow(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(hosted.isNull());
    c.controller.tabViewDidSelect(&tabs, effects);
    EXPECT_EQ(disposals, 1);
}

TEST(EffectsChain, InspectorIsOneWindowOverTheGraphItIsGiven)
{
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    EXPECT_EQ(&inspector, &QVAudioGraphInspector::sharedInspector());
    // The inspector is shared by the whole process, so this holds only while no earlier test has
    // left a graph in it.
    EXPECT_EQ(inspector.audioGraph(), nullptr);
    auto graph = OVLAudioGraph::create();
    inspector.setAudioGraph(graph);
    EXPECT_EQ(inspector.audioGraph(), graph);
    EXPECT_EQ(inspector.graphController()->audioGraph(), graph);
    inspector.showWindow();
    EXPECT_TRUE(inspector.window()->isVisible());
    // Releases the graph, which the inspector would otherwise keep alive after the test.
    inspector.setAudioGraph(nullptr);
    inspector.window()->hide();
}

} // namespace

namespace {

// Every installed plug-in gets an editor: offscreen that is the generic view, one control per
// parameter, placed in an area and let go again.
TEST(UnitEditors, EveryCataloguedPluginGetsAnEditorWithAControlPerParameter)
{
    plat::LV2RegisterAudioUnits();
    QWidget window;
    auto *area = new OVLChildWindowView(&window);
    int editors = 0;
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_MusicEffect, kAudioUnitType_FormatConverter}) {
        // Only the type is given; the zero fields act as wildcards, so the search visits each
        // component of that type.
        const AudioComponentDescription any{type, 0, 0, 0, 0};
        // Passing the last component back in continues the search after it, and null ends the
        // loop.
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
             c = plat::AudioComponentFindNext(c, &any)) {
            // Components without a plug-in URI are not LV2 plug-ins and are left out of the count.
            if (plat::LV2PluginURI(c).isEmpty())
                continue;
            // Adds the plug-in's URI to any failure message, without which a failing pass of the
            // loop could not be told from the others.
            SCOPED_TRACE(plat::LV2PluginURI(c).toStdString());
            AudioUnit unit = nullptr;
            ASSERT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
            // Some units may yield no controller on the first attempt, so a second is made with
            // the flag set. One of the two has to succeed.
            auto controller = OVLAudioUnitWindowController::create(unit, false, nullptr, QSize(300, 200));
            if (!controller)
                controller = OVLAudioUnitWindowController::create(unit, true, nullptr, QSize(300, 200));
            ASSERT_TRUE(controller);
            ASSERT_TRUE(controller->isCocoaWindow()) << "offscreen: no X11 editors";
            auto *view = qobject_cast<OVLGenericAUView *>(controller->cocoaView());
            ASSERT_NE(view, nullptr);
            uint32_t size = 0;
            bool writable = false;
            plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global,
                                           0, &size, &writable);
            // The view drops parameters whose info cannot be read or whose range is empty or not
            // finite. Equality therefore also demands that each listed parameter is usable.
            EXPECT_EQ(view->parameterCount(), int(size / sizeof(AudioUnitParameterID)));
            // The view is detached before the area becomes its owner, which leaves a single party
            // to delete it.
            view->setParent(nullptr);
            area->setEffectView(view);
            area->removeEffectView();
            controller->close();
            controller.reset();
            // removeEffectView only queues the deletion and no event loop is running here. The
            // queue is flushed now because the view holds the unit, which is disposed of on the
            // next line.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            plat::AudioComponentInstanceDispose(unit);
            ++editors;
        }
    }
    EXPECT_GT(editors, 100) << "swh-lv2 alone installs about a hundred";
}

} // namespace

namespace {

TEST(UnitEditorArea, ScrollerStepsStopAtTheEnds)
{
    // The cases expect a line step of 0.1 and a page step as large as the knob, both held within 0
    // to 1. From 0.95 a line step forward would reach 1.05 and is expected to stop at 1.0; from
    // 0.2 a page of 0.3 back would reach -0.1 and is expected to stop at 0.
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

TEST(UnitEditorArea, ParentWindowKeepsItsFirstMinimumSize)
{
    OVLParentWindow window;
    window.setMinSize(QSize(400, 300));
    // The second, smaller size must separate the two values: the cached one stays at the first
    // call's size, while the widget's real minimum follows the latest call.
    window.setMinSize(QSize(200, 100));
    EXPECT_EQ(window.cachedMinSize(), QSize(400, 300));
    EXPECT_EQ(window.minimumSize(), QSize(200, 100));
    EXPECT_TRUE(window.isWindow());
}

} // namespace
