#pragma once
// The small test plug-ins whose editors are Xlib windows (built with the effects folder's tests, see
// tests/x11/plugin/ui.c), for every test that hosts a plug-in's own editor on an X display, and the
// graph controller's window checks those tests share.
#include "AUParameterListener.h"
#include "LV2Catalog.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioUnitWindowController.h"
#include "OVLChildWindowView.h"
#include "QVGraphController.h"
#include "OwnDisplay.h"
#include "TestSupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScrollBar>
#include <QStyle>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace xuitest {

inline const QString kGood = QStringLiteral("http://quavix.test/xui/good");
inline const QString kFailing = QStringLiteral("http://quavix.test/xui/failing");
inline const QString kUnknown = QStringLiteral("http://quavix.test/xui/unknown");
constexpr AudioUnitParameterID kGain = 0, kCommand = 1;
// What the editor does for a value of its "command" parameter.
enum Command { kWriteHalfGain = 1, kAsk400x300 = 2, kAsk5000x4000 = 3, kDestroyWindow = 4, kSendTrim = 5, kAsk1x1 = 6 };

// Call before the test main makes the application and before anything scans for plug-ins (from
// a namespace-scope initialiser): the test bundle first in the plug-in path, and an X display of
// the executable's own with a window manager, as every desktop has, for the windows that host
// the editors.
inline bool useDisplayAndTestPlugins()
{
    const char *old = std::getenv("LV2_PATH");
    const std::string rest = old && *old ? old : "/usr/local/lib/lv2:/usr/lib/lv2";
    setenv("LV2_PATH", (std::string(QV_TEST_XUI_DIR) + ":" + rest).c_str(), 1);
    plat::test::setApplicationMaker([](int &argc, char **argv) {
        if (!plat::test::listingTests(argc, argv))
            plat::test::startDisplayOfItsOwn();
        return std::make_unique<QApplication>(argc, argv);
    });
    return true;
}

inline bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

inline AudioComponent componentFor(const QString &uri)
{
    plat::LV2RegisterAudioUnits();
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_MusicEffect, kAudioUnitType_FormatConverter}) {
        const AudioComponentDescription any{type, 0, 0, 0, 0};
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
             c = plat::AudioComponentFindNext(c, &any))
            if (plat::LV2PluginURI(c) == uri)
                return c;
    }
    return nullptr;
}

// A window's geometry as the X server has it (xwininfo), or an empty rectangle. A window manager
// applies the frames a program asks for later, and may move the window as it does.
inline QRect serverGeometry(const QWidget *window)
{
    QByteArray out;
    if (!plat::test::runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window->winId())}, &out,
                             30000))
        return {};
    const auto field = [&](const char *name) {
        const qsizetype at = out.indexOf(name);
        return at < 0 ? -1 : out.mid(at + qsizetype(strlen(name))).split('\n').value(0).trimmed().toInt();
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// Whether the window manager has taken the window: it has framed it (set its frame extents and
// put it into a frame of its own) and the window is viewable. Until then a click where the window
// will be reaches whatever lies there, and the manager may not give the window the focus later.
inline bool managedByWindowManager(const QWidget *window)
{
    const QString id = QString::number(window->winId());
    QByteArray info, extents, tree;
    return plat::test::runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, &info, 30000) &&
           info.contains("Map State: IsViewable") &&
           plat::test::runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")},
                               &extents, 30000) &&
           extents.contains(" = ") &&
           plat::test::runTool(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), id}, &tree,
                               30000) &&
           tree.contains("Parent window id:") &&
           !tree.mid(tree.indexOf("Parent window id:")).split('\n').value(0).contains("(the root window)");
}

// Waits until the window manager has given the window the size the program gave it; the window's
// geometry then, as the X server has it (empty when it did not within the time-out).
inline QRect settledGeometry(const QWidget *window)
{
    QRect server;
    plat::test::runUntil([&] {
        server = serverGeometry(window);
        return server.size() == window->size();
    });
    return server.size() == window->size() ? server : QRect();
}

// The plug-in as an "Add Effect" choice; empty when it is not installed.
inline QVariantMap effectFor(const QString &uri)
{
    AudioComponent component = componentFor(uri);
    if (!component)
        return {};
    AudioComponentDescription d{};
    plat::AudioComponentGetDescription(component, &d);
    return {{"componentType", qint64(d.componentType)},
            {"componentSubType", qint64(d.componentSubType)},
            {"componentManufacturer", qint64(d.componentManufacturer)}};
}

// Sets a parameter as the generic view does: set, then announced to listeners (the editor).
inline void announce(AudioUnit unit, AudioUnitParameterID id, float value)
{
    plat::AudioUnitSetParameter(unit, id, kAudioUnitScope_Global, 0, value, 0);
    const AudioUnitParameter p{unit, id, kAudioUnitScope_Global, 0};
    plat::AUParameterListenerNotify(nullptr, nullptr, &p);
}

// A window that hosts a graph controller showing a chain, on the tab that shows editors: the
// good plug-in is added, its own editor is placed in the area and then asks for more room than
// the area has. The window grows to show it whole keeping its top edge, and may not be made
// smaller than that; the unit preset sheet is a sheet on the window; no selection returns the
// window to the controller's default size, top edge kept.
inline void expectWindowHostsTheUnitsOwnEditor(QWidget *window, QVGraphController *controller)
{
    using plat::test::runUntil;
    ASSERT_TRUE(controller && controller->audioGraph());
    OVLAudioGraphView *list = controller->graphView();
    OVLChildWindowView *area = controller->auView();
    ASSERT_TRUE(list && area);
    const QVariantMap effect = effectFor(kGood);
    ASSERT_FALSE(effect.isEmpty());
    ASSERT_TRUE(runUntil([&] { return window->isVisible() && area->isVisible(); }));
    controller->addAUEffectWithDict(effect);
    ASSERT_TRUE(runUntil([&] { return controller->isCarbonAUSelected() && area->windowIsAttached(); }));
    EXPECT_EQ(area->childWindow(), list->auWindowController()->carbonWindow());
    const auto nodes = list->selectedAUs();
    ASSERT_EQ(nodes.size(), 1u) << "rows " << list->numberOfRows() << " selected " << list->selectedRow()
                                << " running " << controller->audioGraph()->isRunning();
    const AudioUnit unit = nodes.front()->audioUnit();

    const QRect before = settledGeometry(window);
    ASSERT_TRUE(before.isValid()) << "the window manager never took the window's size";
    const int e = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    ASSERT_LT(area->innerRect().height() - e, 300) << "the editor must ask for more than the area shows";
    announce(unit, kCommand, kAsk400x300);
    ASSERT_TRUE(runUntil([&] { return area->childAUViewSize() == QSize(400, 300); }));
    // Shown whole once the window manager has taken the grown frame and the area has glued the
    // editor to it (its scrollers then have nothing to scroll).
    EXPECT_TRUE(runUntil([&] {
        const QRect inner = area->innerRect();
        return inner.width() - e >= 400 && inner.height() - e >= 300 && !area->verticalScroller()->isEnabled();
    })) << area->width() << "x" << area->height() << " window " << window->width() << "x" << window->height()
        << " before " << before.width() << "x" << before.height() << " min " << window->minimumWidth() << "x"
        << window->minimumHeight() << " screen " << area->screenRect().width() << "x" << area->screenRect().height();
    EXPECT_EQ(settledGeometry(window).top(), before.top());
    EXPECT_GT(window->height(), before.height());
    EXPECT_GT(window->minimumHeight(), before.height()) << "the window keeps the room the editor asked for";
    EXPECT_FALSE(area->verticalScroller()->isEnabled());
    const QRect grown = window->geometry();

    // The unit preset sheet opens on the window.
    controller->savePreset();
    OVLSavePresetSheetController *sheet = controller->savePresetController();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->parentWidget(), window);
    EXPECT_TRUE(sheet->isWindow());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    sheet->cancel();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(window->geometry(), grown);

    // No selection: the editor goes and the window takes the default size, its top edge kept.
    const QSize defaultSize = controller->defaultFrameSize();
    ASSERT_GT(defaultSize.width(), 0);
    list->clearSelection();
    list->selectedRowChanged();
    EXPECT_EQ(area->childWindow(), nullptr);
    EXPECT_EQ(window->width(), defaultSize.width());
    EXPECT_EQ(window->height(), defaultSize.height());
    EXPECT_EQ(settledGeometry(window).top(), before.top());
}

} // namespace xuitest
