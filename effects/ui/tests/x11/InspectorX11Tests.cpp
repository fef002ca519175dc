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

#include <chrono>
#include <map>
#include <string>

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
// server has the window (Qt learns of the frame's offset later). Empty when clicked, else which
// step did not come.
std::string click(QWidget *widget)
{
    QWidget *window = widget->window();
    const std::string title = window->windowTitle().toStdString();
    if (!runUntil([&] { return xuitest::managedByWindowManager(window); }))
        return "openbox never framed the window \"" + title + "\"";
    const QRect server = xuitest::serverGeometry(window);
    if (!server.isValid())
        return "the X server gave no geometry for \"" + title + "\"";
    const QPoint at = server.topLeft() + widget->mapTo(window, widget->rect().center());
    if (QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}) != 0)
        return "xdotool could not click \"" + title + "\"";
    return {};
}

// Clicks the widget until its window is the active one, as a user clicks again when a click did
// not take: on a loaded machine openbox sometimes passes over a click that came as it framed the
// window (the click reached the desktop, and the window, framed later, had no focus). Empty when
// the window is active, else what did not happen.
std::string clickToActivate(QWidget *widget)
{
    QWidget *window = widget->window();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (std::string failed = click(widget); !failed.empty())
            return failed;
        if (runUntil([&] { return QApplication::activeWindow() == window; }, std::chrono::seconds(20)))
            return {};
    }
    return "\"" + window->windowTitle().toStdString() + "\" never became the active window after 5 clicks";
}

// Shows the window and gives it the focus as a user does, with a click: openbox may pass over a
// program's own request for the focus (it did for a window just mapped on a loaded machine).
std::string activate(QWidget *window)
{
    window->show();
    return clickToActivate(window);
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
    ASSERT_EQ(activate(&take.window), "");
    inspector.window()->move(500, 80);
    inspector.showWindow();
    ASSERT_TRUE(runUntil([&] { return inspector.window()->isVisible() && inspector.graphView()->isVisible(); }));
    EXPECT_EQ(inspector.dataSource(), &take);

    // The window manager gives the clicked panel the focus, as it does to any window.
    ASSERT_EQ(clickToActivate(inspector.graphView()), "");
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
        ASSERT_EQ(activate(&sheet), "");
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
    ASSERT_EQ(click(&other), "");
    EXPECT_TRUE(runUntil([&] { return inspector.dataSource() == nullptr; }));
    ASSERT_EQ(click(&take.window), "");
    EXPECT_TRUE(runUntil([&] { return inspector.dataSource() == &take; }));
    ASSERT_EQ(clickToActivate(inspector.graphView()), "");
    plat::test::processPendingEvents();
    EXPECT_EQ(inspector.dataSource(), &take);

    inspector.window()->hide();
    inspector.setDataSource(nullptr);
    QVAudioGraphInspector::setDocuments(nullptr);
}

} // namespace
