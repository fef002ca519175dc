// The preferences' EFFECTS pane hosting a plug-in's own X11 editor on a display of the
// executable's own under a window manager, and where its preset sheets attach.
#include "OVLChildWindowView.h"
#include "QVGraphController.h"
#include "QVPreferencesController.h"
#include "QVSaveRecordingPresetPanel.h"
#include "XuiTestPlugins.h"

#include <QFile>
#include <QScreen>

namespace {

const bool kSetUp = xuitest::useDisplayAndTestPlugins();

using plat::test::runUntil;

TEST(PreferencesEffectsX11, TheWindowGrowsForAUnitsOwnEditorAndCarriesItsPresetSheets)
{
    ASSERT_TRUE(xuitest::onX11()) << "needs Xvfb and openbox (scripts/install-deps)";
    // The preferences store their defaults at once: into a folder of this test's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(plat::test::scratchDir()));
    QVPreferencesController prefs;
    prefs.showPreferences();
    QWidget *window = prefs.window();
    prefs.selectPaneWithIdentifier(QStringLiteral("EFFECTS"));
    // The window opens centred and grows down for the pane, which leaves the editor too little
    // room below it: taken to the top of the screen first, as a user would, it may grow for the
    // whole editor with its top edge kept.
    const QRect room = window->screen()->availableGeometry();
    ASSERT_TRUE(runUntil([&] { return window->frameGeometry() != window->geometry(); })) << "framed";
    window->move(window->x(), room.top());
    ASSERT_TRUE(runUntil([&] { return window->frameGeometry().top() == room.top(); }));
    xuitest::expectWindowHostsTheUnitsOwnEditor(window, prefs.graphController());

    // An ordinary window: the format preset panel is a window-modal sheet on it.
    prefs.presetsController()->savePreset();
    QVSaveRecordingPresetPanel *panel = prefs.presetsController()->savePanelController();
    ASSERT_TRUE(runUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(panel->parentWidget(), window);
    EXPECT_TRUE(panel->isSheet());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    panel->cancel();
    EXPECT_FALSE(panel->isVisible());

    // Closing the window takes the hosted editor away; showing it again on EFFECTS brings the
    // selected unit's editor back.
    QVGraphController *graph = prefs.graphController();
    graph->setSelectedRow(0);
    ASSERT_TRUE(runUntil([&] { return graph->auView()->windowIsAttached(); }));
    window->close();
    ASSERT_TRUE(runUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(graph->auView()->childWindow(), nullptr);
    prefs.showPreferences();
    EXPECT_EQ(prefs.selectedTabIdentifier(), QStringLiteral("EFFECTS"));
    EXPECT_TRUE(runUntil([&] { return graph->isCarbonAUSelected() && graph->auView()->windowIsAttached(); }));
}

} // namespace
