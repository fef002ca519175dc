// One real drag on the X display of scripts/start-services: files pulled from a widget of this
// program over the Local button open its shortcut pop-up, and let go over the shortcut they
// reach the bar's delegate only after the drag has ended.
#include "OVLDraggedFiles.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "OVLExportShortcut.h"
#include "OVLLocalExporter.h"

#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

const bool kOnX11 = [] {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();
const QString gHome = plat::test::useHomeOfItsOwn();

// Starts a drag of the private list when pulled.
class DragSource : public QWidget {
public:
    QStringList paths;
    bool dragEnded = false;

protected:
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton) || dragEnded)
            return;
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths(paths));
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction);
        dragEnded = true;
    }
};

struct WatchingDelegate : OVLExportBarDelegate {
    const DragSource *source = nullptr;
    bool calledDuringDrag = false;
    QList<QStringList> paths;
    QList<OVLExportShortcut::Ptr> shortcuts;
    QStringList selectedFilesForExportBar(OVLExportBar *) override { return {}; }
    void exportBarPanelShouldRun(OVLExportBar *, OVLExportPanel *, const QStringList &) override { ADD_FAILURE(); }
    void exportBarFilesSentToShortcut(OVLExportBar *, const QStringList &files, const OVLExportShortcut::Ptr &shortcut) override
    {
        calledDuringDrag = calledDuringDrag || !source->dragEnded;
        paths << files;
        shortcuts << shortcut;
    }
};

TEST(ExportBarDragX11, FilesLetGoOverAShortcutReachTheDelegateAfterTheDrag)
{
    if (!kOnX11 || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs the X display of scripts/start-services";
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    ASSERT_FALSE(gHome.isEmpty());
    OVLExporterDefaults().remove(kOVLExportShortcutsKey);
    const QString dir = plat::test::scratchDir();
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(dir);
    exporter->setPathIsDir(true);
    OVLExportShortcut::shortcutForExporter(exporter, QStringLiteral("Desk"))->addToPrefs();

    DragSource source;
    source.paths = {dir + QStringLiteral("/take.aif")};
    source.setGeometry(100, 100, 120, 80);
    source.show();
    OVLExportBar bar;
    WatchingDelegate delegate;
    delegate.source = &source;
    bar.setDelegate(&delegate);
    bar.setGeometry(100, 500, 400, 75);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    OVLExportButton *local = bar.buttonForDestination(OVLExportDestination::localDestination());
    ASSERT_TRUE(local && local->isEnabled());
    local->_updateMenuFrame();
    OVLFileDropMatrix *matrix = local->menuView()->matrix();
    ASSERT_EQ(matrix->numberOfRows(), 1);
    const QPoint from = source.mapToGlobal(source.rect().center());
    const QPoint over = local->mapToGlobal(local->rect().center());
    const QPoint cell = local->menuWindow()->geometry().topLeft() + matrix->pos() + matrix->cellFrame(0).center();

    const auto n = [](int v) { return QString::number(v); };
    QStringList steps{"mousemove", n(from.x()), n(from.y()), "sleep", "0.3", "mousedown", "1", "sleep", "0.2"};
    const auto glide = [&](QPoint a, QPoint b) {
        for (int i = 1; i <= 8; ++i)
            steps << "mousemove" << n(a.x() + (b.x() - a.x()) * i / 8) << n(a.y() + (b.y() - a.y()) * i / 8) << "sleep" << "0.1";
    };
    glide(from, over);
    steps << "sleep" << "0.4";
    glide(over, cell);
    steps << "sleep" << "0.4" << "mouseup" << "1";
    QProcess pointer;
    pointer.start("xdotool", steps);
    EXPECT_TRUE(runUntil([&] { return local->isMenuVisible(); }, 30s)) << "the pop-up opens over the button";
    ASSERT_TRUE(runUntil([&] { return delegate.shortcuts.size() == 1; }, 30s));
    EXPECT_FALSE(delegate.calledDuringDrag) << "the delegate runs after the drag has ended";
    EXPECT_EQ(delegate.paths[0], source.paths);
    EXPECT_EQ(delegate.shortcuts[0]->name(), "Desk");
    EXPECT_TRUE(runUntil([&] { return !local->isMenuVisible(); }));
    EXPECT_TRUE(runUntil([&] { return pointer.state() == QProcess::NotRunning; }));
}

} // namespace
