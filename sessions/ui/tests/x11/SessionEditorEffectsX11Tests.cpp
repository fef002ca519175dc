// The session editor's EFFECTS tab hosting a plug-in's own X11 editor on a display of the
// executable's own under a window manager, and where its preset sheets attach.
#include "OVLAudioConverterViews.h"
#include "QVSaveRecordingPresetPanel.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "XuiTestPlugins.h"

#include <QTimer>

namespace {

const bool kSetUp = xuitest::useDisplayAndTestPlugins();

using plat::test::runUntil;

TEST(SessionEditorEffectsX11, TheSheetGrowsForAUnitsOwnEditorAndCarriesItsPresetSheets)
{
    ASSERT_TRUE(xuitest::onX11()) << "needs Xvfb and openbox (scripts/install-deps)";
    OVLAudioConverterViews::install();
    QVSessionAppExtensions::install();
    QWidget parent;
    parent.setGeometry(100, 40, 900, 700);
    parent.show();
    QVSessionEditorController editor;
    auto session = QVSession::create();
    session->clearSources();
    int ended = -1;
    editor.editSession(session, &parent, [&](int code) { ended = code; });
    QDialog *sheet = editor.window();
    ASSERT_TRUE(runUntil([&] { return sheet->isVisible(); }));
    editor.selectTab(QStringLiteral("EFFECTS"));
    xuitest::expectWindowHostsTheUnitsOwnEditor(sheet, editor.graphController());

    // The editor is itself a sheet, so the format preset panel runs modally, on the sheet.
    QVSaveRecordingPresetPanel *panel = editor.presetsController()->savePanelController();
    bool seen = false;
    QTimer::singleShot(0, panel, [&] {
        seen = panel->isVisible();
        panel->cancel();
    });
    editor.presetsController()->savePreset();
    ASSERT_TRUE(runUntil([&] { return seen; }));
    EXPECT_EQ(panel->parentWidget(), sheet);
    EXPECT_FALSE(panel->isVisible());
    editor.cancel();
    EXPECT_EQ(ended, 0);
}

} // namespace
