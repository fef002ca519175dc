// The bar on an X display of the executable's own with a window manager, as every desktop has:
// one real drag, files pulled from a widget of this program over the Local button open its
// shortcut pop-up, and let go over the shortcut they reach the bar's delegate only after the
// drag has ended; and the pop-up's rows as the X server shows them.
#include "OVLDraggedFiles.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "OVLExportShortcut.h"
#include "OVLExporterCell.h"
#include "OVLFileDropMatrix.h"
#include "OVLLocalExporter.h"
#include "OVLSSHExporters.h"
#include "OVLSummaryView.h"

#include "OwnDisplay.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QFontMetricsF>
#include <QImage>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

// Written while the application is being made and read by displayReady(). It stays false when the
// tests are merely listed, so listing starts no X server.
bool gDisplayReady = false;
// The constant exists to run its initialiser before main. QApplication connects to a display as it
// is constructed, so the maker has to be in place by then and must start the display first.
const bool kInstalled = [] {
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        gDisplayReady = !plat::test::listingTests(argc, argv) && plat::test::startDisplayOfItsOwn();
        return std::make_unique<QApplication>(argc, argv);
    });
    return true;
}();
const QString gHome = plat::test::useHomeOfItsOwn();

bool displayReady()
{
    // Both are needed: a display may have started while Qt was told to use another platform, and
    // then no real X drag would take place.
    return gDisplayReady && QGuiApplication::platformName() == QLatin1String("xcb");
}

// Starts a drag of the private list when pulled.
class DragSource : public QWidget {
public:
    QStringList paths;
    bool dragEnded = false;

protected:
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // Moves without the left button pull nothing, and after the one drag further moves must
        // not begin another.
        if (!(event->buttons() & Qt::LeftButton) || dragEnded)
            return;
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths(paths));
        drag->setMimeData(data);
        // Blocks in an event loop of its own until the drop. The flag below is set after that, so
        // a delegate called from inside the drag still finds it false.
        drag->exec(Qt::CopyAction);
        dragEnded = true;
    }
};

struct WatchingDelegate : OVLExportBarDelegate {
    // Read in each shortcut call without a check, so the test sets it before handing the delegate
    // to the bar.
    const DragSource *source = nullptr;
    bool calledDuringDrag = false;
    QList<QStringList> paths;
    QList<OVLExportShortcut::Ptr> shortcuts;
    // With nothing selected, paths that reach the delegate can have come from the drag alone.
    QStringList selectedFilesForExportBar(OVLExportBar *) override { return {}; }
    void exportBarPanelShouldRun(OVLExportBar *, OVLExportPanel *, const QStringList &) override { ADD_FAILURE(); }
    void exportBarFilesSentToShortcut(OVLExportBar *, const QStringList &files, const OVLExportShortcut::Ptr &shortcut) override
    {
        // Once true it stays true, so a single early call is not hidden by a later one that came
        // in time.
        calledDuringDrag = calledDuringDrag || !source->dragEnded;
        paths << files;
        shortcuts << shortcut;
    }
};

TEST(ExportBarDragX11, FilesLetGoOverAShortcutReachTheDelegateAfterTheDrag)
{
    ASSERT_TRUE(displayReady()) << "needs Xvfb and openbox (scripts/install-deps)";
    // A missing display fails the test, while a missing xdotool skips it.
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
    // Places the pop-up before it has ever shown. The pointer's whole route is written down in
    // advance, so the row's position on the screen has to be known now.
    local->_updateMenuFrame();
    OVLFileDropMatrix *matrix = local->menuView()->matrix();
    ASSERT_EQ(matrix->numberOfRows(), 1);
    const QPoint from = source.mapToGlobal(source.rect().center());
    const QPoint over = local->mapToGlobal(local->rect().center());
    // The row's centre within the matrix, plus the matrix's place in the pop-up, plus the pop-up's
    // place on the screen.
    const QPoint cell = local->menuWindow()->geometry().topLeft() + matrix->pos() + matrix->cellFrame(0).center();

    const auto n = [](int v) { return QString::number(v); };
    // The gesture runs in a separate process, since this one is held inside the drag's event loop
    // until the button is let go. The pauses, in seconds, leave time for the press and the moves
    // to be handled.
    QStringList steps{"mousemove", n(from.x()), n(from.y()), "sleep", "0.3", "mousedown", "1", "sleep", "0.2"};
    const auto glide = [&](QPoint a, QPoint b) {
        // Eight short moves instead of one jump, so that the drag starts and the windows on the
        // way see it pass. Over 80 pixels each move covers 10. Multiplying before dividing makes
        // the last one land exactly on the end point: 80 * 8 / 8 = 80.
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
    // A QProcess destroyed while still running kills its program, so the script is allowed to
    // finish first.
    EXPECT_TRUE(runUntil([&] { return pointer.state() == QProcess::NotRunning; }));
}

// A server shortcut's row: its title, and below it the summary's two grey lines (login and
// folder), as the X server shows the pop-up, not only as the widget would paint into a picture.
TEST(ExportBarPopUpX11, ServerRowsShowTheirSummaryBelowTheTitle)
{
    ASSERT_TRUE(displayReady()) << "needs Xvfb and openbox (scripts/install-deps)";
    ASSERT_FALSE(gHome.isEmpty());
    // Comes before the bar is made, so that the factory is in place when the row's summary is
    // built.
    OVLInstallSummaryViewFactory();
    OVLExporterDefaults().remove(kOVLExportShortcutsKey);
    auto exporter = OVLExporter::make<OVLSFTPExporter>();
    exporter->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
    exporter->setValueForKey(QStringLiteral("me"), QStringLiteral("username"));
    exporter->setValueForKey(QStringLiteral("/srv/music/takes"), QStringLiteral("path"));
    OVLExportShortcut::shortcutForExporter(exporter, QStringLiteral("Box"))->addToPrefs();

    OVLExportBar bar;
    bar.setDestinationTypes({OVLExportDestination::serverDestination(), OVLExportDestination::localDestination()});
    bar.setGeometry(100, 500, 400, 75);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    OVLExportButton *server = bar.buttonForDestination(OVLExportDestination::serverDestination());
    ASSERT_TRUE(server);
    // Called directly, so this test needs no real drag. As no exit follows, the pop-up stays open
    // for the pictures.
    ASSERT_EQ(server->dragEntered(true), Qt::CopyAction);
    QWidget *popup = server->menuWindow();
    ASSERT_TRUE(popup->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    OVLFileDropMatrix *matrix = server->menuView()->matrix();
    ASSERT_EQ(matrix->numberOfRows(), 1);
    OVLExporterCell *cell = matrix->cellAtRow(0);
    // In the pop-up's coordinates, the same origin as the pictures taken below.
    const QRect row = matrix->cellFrame(0).translated(matrix->mapTo(popup, QPoint(0, 0)));
    const int titleBottom = row.top() + int(QFontMetricsF(cell->titleFont()).lineSpacing());

    // Grey pixels of the rows below the title, as the server has them once it has drawn them.
    const auto greyLines = [&] {
        // Window 0 is the whole screen, cut here to the pop-up's rectangle, so the picture shows
        // what the server displays there.
        const QImage shot = popup->screen()->grabWindow(0, popup->x(), popup->y(), popup->width(), popup->height()).toImage();
        int lines = 0;
        for (int y = titleBottom; y <= row.bottom(); ++y) {
            bool grey = false;
            // Starts to the right of a square as wide as the row is high, plus the margins, so
            // grey found there is not counted as text. The search stops at the first grey pixel of
            // a line.
            for (int x = row.left() + cell->height() + 4 + int(cell->margin()); x <= row.right() && !grey; ++x) {
                const QColor c = shot.pixelColor(x, y);
                // Grey means red and blue less than 24 apart and a brightness from 61 to 199.
                // (128, 128, 128) passes, white fails at 255, and (40, 90, 200) fails with a
                // difference of 160.
                grey = std::abs(c.red() - c.blue()) < 24 && c.value() > 60 && c.value() < 200;
            }
            lines += grey ? 1 : 0;
        }
        return lines;
    };
    // Counts lines of pixels, not lines of text, so ten is reached once the small letters are
    // really drawn. It is polled because the server paints some time after the window is exposed.
    EXPECT_TRUE(runUntil([&] { return greyLines() >= 10; }, 20s)) << "rows of grey text below the title: " << greyLines();
    // The row lit under the pointer and dark again is drawn anew alone.
    const auto lit = [&] {
        // One pixel near the row's upper right corner is enough to tell the highlight colour from
        // the normal background.
        const QImage shot = popup->screen()->grabWindow(0, popup->x() + row.right() - 2, popup->y() + row.top() + 2, 1, 1).toImage();
        return shot.pixel(0, 0) == OVLExporterCell::selectedMenuItemColor().rgb();
    };
    matrix->highlightCell(true, 0);
    EXPECT_TRUE(runUntil(lit, 20s));
    matrix->highlightCell(false, 0);
    // Both conditions are needed in the same look: a repaint that cleared the highlight but left
    // out the summary would meet the first one and still lose the text.
    EXPECT_TRUE(runUntil([&] { return !lit() && greyLines() >= 10; }, 20s)) << "rows of grey text: " << greyLines();
    server->hideMenuNow();
}

} // namespace
