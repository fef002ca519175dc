// The effects inspector on a display with a window manager, which gives the focus to every window
// clicked or shown: the panel, its sheets and a document's dialogs take it, and the panel still
// shows the document whose window is the main one.
#include "OVLAudioGraph.h"
#include "OVLAudioGraphView.h"
#include "QVAudioGraphInspector.h"
#include "TestSupport.h"
#include "XuiTestPlugins.h"

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <map>

namespace {

using plat::test::runUntil;

struct Document : QVAudioGraphInspectorDataSource {
    QWidget window;
    std::shared_ptr<OVLAudioGraph> graph = OVLAudioGraph::create();
    explicit Document(const QString &title)
    {
        window.setWindowTitle(title);
        window.setGeometry(80, 80, 360, 240);
    }
    uint32_t numTracksForGraphInspector(QVAudioGraphInspector *) override { return 1; }
    uint32_t selectedTrackForGraphInspector(QVAudioGraphInspector *) override { return 0; }
    void graphInspectorSetSelectedTrack(QVAudioGraphInspector *, uint32_t) override {}
    std::shared_ptr<OVLAudioGraph> graphInspectorGraphForTrack(QVAudioGraphInspector *, uint32_t) override
    {
        return graph;
    }
    uint32_t graphInspectorSelectedRowForTrack(QVAudioGraphInspector *, uint32_t) override { return UINT32_MAX; }
    void graphInspectorSetSelectedRow(QVAudioGraphInspector *, uint32_t, uint32_t) override {}
};

struct Documents : QVAudioGraphInspectorDocuments {
    std::map<QWidget *, Document *> open;
    QVAudioGraphInspectorDataSource *documentForWindow(QWidget *window) override
    {
        const auto it = open.find(window);
        return it == open.end() ? nullptr : it->second;
    }
    bool hasOpenDocuments() override { return !open.empty(); }
};

// Clicks the middle of the widget once the window manager has taken its window, where the X
// server has the window (Qt learns of the frame's offset later).
bool click(QWidget *widget)
{
    QWidget *window = widget->window();
    if (!runUntil([&] { return xuitest::managedByWindowManager(window); }))
        return false;
    const QRect server = xuitest::serverGeometry(window);
    if (!server.isValid())
        return false;
    const QPoint at = server.topLeft() + widget->mapTo(window, widget->rect().center());
    return QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}) == 0;
}

// Shows the window and gives it the focus as a user does, with a click: openbox may pass over a
// program's own request for the focus (it did for a window just mapped on a loaded machine).
bool activate(QWidget *window)
{
    window->show();
    return click(window) && runUntil([&] { return QApplication::activeWindow() == window; });
}

TEST(InspectorX11, AClickInThePanelKeepsTheMainWindowsDocument)
{
    ASSERT_TRUE(xuitest::onX11()) << "needs Xvfb and openbox (scripts/install-deps)";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    Documents documents;
    QVAudioGraphInspector::setDocuments(&documents);
    Document take(QStringLiteral("Take 1"));
    documents.open[&take.window] = &take;
    ASSERT_TRUE(activate(&take.window));
    inspector.window()->move(500, 80);
    inspector.showWindow();
    ASSERT_TRUE(runUntil([&] { return inspector.window()->isVisible() && inspector.graphView()->isVisible(); }));
    EXPECT_EQ(inspector.dataSource(), &take);

    // The window manager gives the clicked panel the focus, as it does to any window.
    ASSERT_TRUE(click(inspector.graphView()));
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == inspector.window(); }));
    plat::test::processPendingEvents();
    EXPECT_EQ(inspector.dataSource(), &take);
    EXPECT_FALSE(inspector.emptySelection()) << "\"No audio file is selected\" over an open document";
    EXPECT_EQ(inspector.window()->windowTitle(), QStringLiteral("Effects Inspector for: Take 1"));

    // The panel's own sheet, and a document's dialog, take the focus while shown; neither is a
    // main window.
    for (QWidget *owner : {inspector.window(), &take.window}) {
        QDialog sheet(owner);
        sheet.setWindowModality(Qt::WindowModal);
        sheet.resize(200, 100);
        ASSERT_TRUE(activate(&sheet));
        plat::test::processPendingEvents();
        EXPECT_EQ(inspector.dataSource(), &take) << owner->windowTitle().toStdString();
        EXPECT_FALSE(inspector.emptySelection());
        sheet.hide();
        ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() != &sheet; }));
        plat::test::processPendingEvents();
        EXPECT_EQ(inspector.dataSource(), &take) << owner->windowTitle().toStdString();
    }

    // A click in a window of no document empties it; one in the document's shows it again.
    QWidget other;
    other.setGeometry(80, 420, 300, 200);
    other.show();
    ASSERT_TRUE(runUntil([&] { return other.isVisible(); }));
    ASSERT_TRUE(click(&other));
    EXPECT_TRUE(runUntil([&] { return inspector.dataSource() == nullptr; }));
    ASSERT_TRUE(click(&take.window));
    EXPECT_TRUE(runUntil([&] { return inspector.dataSource() == &take; }));
    ASSERT_TRUE(click(inspector.graphView()));
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == inspector.window(); }));
    plat::test::processPendingEvents();
    EXPECT_EQ(inspector.dataSource(), &take);

    inspector.window()->hide();
    inspector.setDataSource(nullptr);
    QVAudioGraphInspector::setDocuments(nullptr);
}

} // namespace
