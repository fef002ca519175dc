// The exporter cells and the file drop matrix of the export buttons' pop-ups, and what a drop
// on an export target carries: the private list, local files, promised files written into a new
// private folder, and nothing for images or damaged lists.
#include "OVLDraggedFiles.h"
#include "OVLExporterCell.h"
#include "OVLFileDropMatrix.h"
#include "OVLSummaryView.h"

#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"
#include "OVLLocalExporter.h"
#include "OVLPromisedFilesController.h"
#include "OVLSSHExporters.h"
#include "OVLTextLayoutPredictor.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDragLeaveEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// The call runs during static initialisation, ahead of the fixtures, so code that looks up the
// home folder in a test body meets the replacement. DroppedFiles asserts that the returned path is
// not empty before it goes on.
const QString gHome = plat::test::useHomeOfItsOwn();

// The moves flag is stored as the exporter's deletesOriginalFiles, which is what makes a matrix
// row answer Move by default. The showsPanel flag is what puts the ellipsis behind a cell's title.
// The path is a fixed name; none of these tests exports to it.
OVLExportShortcut::Ptr localShortcut(const QString &name, bool moves = false, bool showsPanel = false)
{
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(QStringLiteral("/tmp/out"));
    exporter->setDeletesOriginalFiles(moves);
    auto shortcut = OVLExportShortcut::shortcutForExporter(exporter, name);
    shortcut->setShowsPanel(showsPanel);
    return shortcut;
}

// A drag source that has to be asked for its files. It counts how often it was asked, so a test
// can tell a single request from a repeated one, and a refused drop from one that reached the
// source.
class PromiseOfTwo : public OVLFilesPromiseMimeData {
public:
    // Mutable because writePromisedFiles is const and still has to count.
    mutable int writes = 0;

protected:
    // Writes two files but returns three names, so that the list and the folder's content differ.
    // The receiver has to drop "../escape", which would lead out of the folder, and keep the other
    // two in the order given here.
    QStringList writePromisedFiles(const QString &folder) const override
    {
        ++writes;
        for (const char *name : {"a.m4a", "b.m4a"}) {
            QFile f(folder + QLatin1Char('/') + QLatin1String(name));
            // A failed open leaves the file out without a message; the test's existence check on
            // b.m4a would show it.
            if (f.open(QIODevice::WriteOnly))
                f.write("x");
        }
        // A name that is no plain file name is left out.
        return {QStringLiteral("a.m4a"), QStringLiteral("../escape"), QStringLiteral("b.m4a")};
    }
};

// Paths and cell of one call stand at the same index of the two lists. The cells are plain
// pointers into the matrix, so compare them while the matrix is alive.
struct Recorder : OVLFileDropMatrixDelegate {
    QList<QStringList> drops;
    QList<OVLExporterCell *> cells;
    void filesDroppedOnCell(const QStringList &paths, OVLExporterCell *cell, OVLFileDropMatrix *) override
    {
        drops << paths;
        cells << cell;
    }
};

TEST(ExporterCell, MetricsScaleWithTheHeightAndTitlesTellThePanel)
{
    OVLExporterCell cell;
    EXPECT_EQ(cell.height(), 48);
    cell.setHeight(24);
    // 24 is half the default height of 48, so these three values are also half of what a default
    // cell would use if the scaling is strictly linear.
    EXPECT_FLOAT_EQ(cell.primaryTextSize(), 7.0f);
    EXPECT_FLOAT_EQ(cell.secondaryTextSize(), 5.5f);
    EXPECT_FLOAT_EQ(cell.margin(), 3.0f);

    cell.setRepresentedObject(localShortcut(QStringLiteral("Desk"), false, true));
    EXPECT_EQ(cell.title(), QStringLiteral("Desk\u2026")) << "a shortcut that opens the panel";
    cell.setRepresentedObject(localShortcut(QStringLiteral("Desk")));
    EXPECT_EQ(cell.title(), QStringLiteral("Desk"));
    // The long form adds the ellipsis even though this shortcut does not open the panel.
    EXPECT_EQ(cell.titleForcingLongForm(true), QStringLiteral("Desk\u2026"));
    EXPECT_GT(cell.minTruncatableWidth(), 24 + 4 + 3);

    // A cell takes a bare destination as well as a shortcut, and then shows the destination's
    // description as its title.
    cell.setRepresentedObject(OVLExportDestination::localDestination());
    EXPECT_EQ(cell.title(), OVLExportDestination::localDestination()->description());
    EXPECT_EQ(cell.titleColor(), QColor(Qt::black));
    cell.setHighlighted(true);
    EXPECT_EQ(cell.titleColor(), QColor(Qt::white));
    EXPECT_EQ(OVLExporterCell::selectedMenuItemColor(), QColor::fromRgbF(0.22f, 0.46f, 0.84f));

    // A highlighted row is filled with the highlight.
    QImage image(200, 24, QImage::Format_ARGB32);
    // A new QImage has undefined content. Starting from transparent means that the colour found
    // below can only come from the cell's drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    cell.drawInteriorWithFrame(QRectF(0, 0, 200, 24), painter);
    painter.end();
    // (199, 23) is the last pixel of the 200 by 24 row, so the fill has to reach the far corner.
    // Both sides are compared as 8-bit rgb values because QColor keeps 16 bits a channel and the
    // image just 8; comparing the QColor objects could fail on rounding alone.
    EXPECT_EQ(QColor(image.pixel(199, 23)).rgb(), OVLExporterCell::selectedMenuItemColor().rgb());
}

// A row of the export buttons' pop-up shows its title and the whole summary below it: a server
// shortcut's summary has two lines, the row's third and last.
TEST(ExporterCell, TheSummaryFitsBelowTheTitle)
{
    // Done before the cell draws for the first time, since the loop below expects the cell to have
    // a summary view after drawing.
    OVLInstallSummaryViewFactory();
    auto exporter = OVLExporter::make<OVLSFTPExporter>();
    exporter->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
    exporter->setValueForKey(QStringLiteral("me"), QStringLiteral("username"));
    exporter->setValueForKey(QStringLiteral("/srv/music/takes"), QStringLiteral("path"));
    OVLExporterCell cell;
    cell.setRepresentedObject(OVLExportShortcut::shortcutForExporter(exporter, QStringLiteral("Box")));
    // One cell is drawn at all three heights, first smaller and then larger than before, so
    // geometry left over from the previous height would show up as a failure.
    for (const int height : {48, 36, 64}) {
        SCOPED_TRACE(height);
        QImage image(320, height, QImage::Format_ARGB32);
        QPainter painter(&image);
        cell.drawInteriorWithFrame(QRectF(0, 0, 320, height), painter);
        painter.end();
        // Fetched after the drawing, so that the position and size read below belong to the frame
        // just drawn.
        OVLSummaryView *summary = cell.summaryView();
        ASSERT_NE(summary, nullptr);
        // One line break means two lines. This is asserted first because a one-line summary would
        // pass the height check below without proving anything.
        ASSERT_EQ(summary->summaryText().count(QLatin1Char('\n')), 1) << summary->summaryText().toStdString();
        // The text is measured at the view's real width. A view so narrow that a line wraps needs
        // more height and fails too, even though the text holds just one line break.
        const QSizeF needed = OVLTextLayoutPredictor(float(summary->width())).sizeForText(summary->summaryText(), summary->font());
        EXPECT_LE(needed.height(), summary->height() + 0.5) << "summary lines cut off below the title";
        // QRect::bottom() is the last row of pixels inside, y + height - 1, so in a row 48 high
        // the lowest value allowed is 47.
        EXPECT_LE(summary->geometry().bottom(), height - 1);
        // The view's y is a whole number and the font's height need not be, hence the half pixel.
        // A title 16.4 high accepts a summary at y 16, because 16 is not below 15.9.
        EXPECT_GE(summary->y(), QFontMetricsF(cell.titleFont()).height() - 0.5) << "the summary covers the title";
    }
}

TEST(FileDropMatrix, AnswersCopyOrMoveByTheRowAndAlt)
{
    OVLFileDropMatrix matrix;
    matrix.setCellSize(QSize(200, 48));
    matrix.setIntercellSpacing(6);
    matrix.addRow()->setRepresentedObject(localShortcut(QStringLiteral("Copies")));
    matrix.addRow()->setRepresentedObject(localShortcut(QStringLiteral("Moves"), true));
    matrix.sizeToCells();
    // Two rows of 48 and one gap of 6 between them make 102; there is no gap after the last row.
    EXPECT_EQ(matrix.size(), QSize(200, 2 * 48 + 6));
    Qt::KeyboardModifiers held;
    // Replaces the real keyboard. The lambda captures held by reference, so each query sees the
    // keys of the current case.
    matrix.setModifierSource([&] { return held; });
    // The row's exporter gives the default action, and Alt reverses it only while toggling is
    // allowed. Row 1 moves: with Alt it answers Copy, but with toggling off Alt is ignored and it
    // stays at Move.
    struct Case {
        int row;
        Qt::KeyboardModifiers keys;
        bool canToggle;
        Qt::DropAction expected;
    } cases[] = {
        {0, {}, true, Qt::CopyAction},
        {0, Qt::AltModifier, true, Qt::MoveAction},
        {0, Qt::AltModifier, false, Qt::CopyAction},
        {1, {}, true, Qt::MoveAction},
        {1, Qt::AltModifier, true, Qt::CopyAction},
        {1, Qt::AltModifier, false, Qt::MoveAction},
    };
    for (const Case &c : cases) {
        // Keys and toggle permission have to be in place before dragUpdatedAt, which works out its
        // answer from them.
        held = c.keys;
        matrix.setCanToggleCopyMode(c.canToggle);
        EXPECT_EQ(matrix.dragUpdatedAt(matrix.cellFrame(c.row).center()), c.expected)
            << "row " << c.row << " alt " << bool(c.keys) << " toggle " << c.canToggle;
        // The matrix's own idea of the operation has to agree with the action it has just answered
        // to the drag.
        EXPECT_EQ(matrix.copyOperationRequested(), c.expected == Qt::CopyAction);
    }
}

// The selected row and the highlight of each cell are checked separately, since a cell could stay
// highlighted after the selection has moved on. The pointer jumps from row 0 to row 2 without
// touching row 1, as a fast drag does.
TEST(FileDropMatrix, HighlightFollowsThePointerAndLeavingClearsIt)
{
    OVLFileDropMatrix matrix;
    for (const char *name : {"One", "Two", "Three"})
        matrix.addRow()->setRepresentedObject(localShortcut(QString::fromLatin1(name)));
    matrix.sizeToCells();
    matrix.dragUpdatedAt(matrix.cellFrame(0).center());
    EXPECT_EQ(matrix.selectedRow(), 0);
    EXPECT_TRUE(matrix.cellAtRow(0)->isHighlighted());
    matrix.dragUpdatedAt(matrix.cellFrame(2).center());
    EXPECT_EQ(matrix.selectedRow(), 2);
    EXPECT_FALSE(matrix.cellAtRow(0)->isHighlighted());
    EXPECT_TRUE(matrix.cellAtRow(2)->isHighlighted());
    matrix.draggingExited();
    // -1 means that no row is selected.
    EXPECT_EQ(matrix.selectedRow(), -1);
    EXPECT_FALSE(matrix.cellAtRow(2)->isHighlighted());
}

TEST(FileDropMatrix, TheDelegateHearsOfADropOnlyAfterTheHandlerReturned)
{
    OVLFileDropMatrix matrix;
    matrix.addRow()->setRepresentedObject(localShortcut(QStringLiteral("One")));
    matrix.sizeToCells();
    Recorder delegate;
    matrix.setDelegate(&delegate);
    QMimeData data;
    // encodePaths produces the format that pathsFromMimeData reads back for this private type, so
    // the test need not spell it out.
    data.setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths({QStringLiteral("/music/a.m4a")}));
    matrix.performDrop(&data, matrix.cellFrame(0).center(), false);
    // performDrop has returned, yet the call to the delegate is still waiting for the event loop.
    // The matrix therefore has to hold the paths itself until processPendingEvents lets the call
    // happen.
    EXPECT_TRUE(delegate.drops.isEmpty()) << "not inside the drop";
    plat::test::processPendingEvents();
    ASSERT_EQ(delegate.drops.size(), 1);
    EXPECT_EQ(delegate.drops[0], QStringList{QStringLiteral("/music/a.m4a")});
    EXPECT_EQ(delegate.cells[0], matrix.cellAtRow(0));

    // A later drop replaces a call not yet made; outside every row the cell is none.
    matrix.performDrop(&data, matrix.cellFrame(0).center(), false);
    // With a single row, y 500 lies far below the last cell.
    matrix.performDrop(&data, QPoint(5, 500), false);
    plat::test::processPendingEvents();
    // Two and not three: one call from the first part and one for the pair of drops. The delegate
    // still hears of a drop outside the rows, with a null cell, so a delegate has to be ready for
    // that.
    ASSERT_EQ(delegate.drops.size(), 2);
    EXPECT_EQ(delegate.cells[1], nullptr);
}

// Gives each test a path named after itself, so that tests do not meet in one folder. The path is
// not created here: one test expects it to appear when a promise is taken up, the other puts a
// plain file in its place.
class DroppedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(gHome.isEmpty());
        parent = plat::test::scratchDir() + QStringLiteral("/") +
                 QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    QString parent;
};

TEST_F(DroppedFiles, EachKindOfDragGivesItsPaths)
{
    QMimeData privateList;
    privateList.setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths({"/a/one.aif", "/b/two.aif"}));
    // A second, readable source of paths, there to lose against the private list.
    privateList.setUrls({QUrl::fromLocalFile(QStringLiteral("/ignored"))});
    EXPECT_EQ(OVLDraggedFiles::pathsFromMimeData(&privateList), (QStringList{"/a/one.aif", "/b/two.aif"}))
        << "the private list comes first";

    QMimeData files;
    // The web address is dropped from the result and does not make the whole drop fail.
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/c/three.wav")), QUrl(QStringLiteral("https://example.org/x"))});
    EXPECT_EQ(OVLDraggedFiles::pathsFromMimeData(&files), QStringList{"/c/three.wav"});

    PromiseOfTwo promise;
    // The result is tested before it is dereferenced, since a drop without paths gives no list at
    // all. The second argument is the folder under which the new one for the promised files is
    // made.
    const auto promised = OVLDraggedFiles::pathsFromMimeData(&promise, parent);
    ASSERT_TRUE(promised);
    ASSERT_EQ(promised->size(), 2);
    // The new folder's full name is not known in advance, so it is taken from the first path and
    // the second file is then expected in the same place.
    const QString folder = QFileInfo(promised->first()).path();
    EXPECT_EQ(QFileInfo(folder).path(), parent);
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("export-")));
    // Masking with the read bits of group and others has to leave nothing, so neither can list the
    // promised files.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    EXPECT_EQ(*promised, (QStringList{folder + "/a.m4a", folder + "/b.m4a"}));
    EXPECT_TRUE(QFileInfo::exists(folder + "/b.m4a"));
    EXPECT_TRUE(OVLPromisedFilesController::sharedController().isRegistered(folder));
    // The promise is taken up once, although it could be asked for its names and its files
    // separately.
    EXPECT_EQ(promise.writes, 1);
}

TEST_F(DroppedFiles, DropsWithoutPathsGiveNone)
{
    QMimeData image;
    image.setImageData(QImage(4, 4, QImage::Format_RGB32));
    EXPECT_FALSE(OVLDraggedFiles::pathsFromMimeData(&image));
    EXPECT_FALSE(OVLDraggedFiles::pathsFromMimeData(nullptr));

    // Damage at different depths: text that is no property list, a dictionary where encodePaths
    // writes an array, and arrays whose element is a number or a string without text. One bad
    // element is enough to refuse the list.
    const QByteArray damaged[] = {"not a plist", OVLDraggedFiles::encodePaths({}).replace("array", "dict"),
                                  "<plist><array><integer>3</integer></array></plist>",
                                  "<plist><array><string></string></array></plist>"};
    for (const QByteArray &bytes : damaged) {
        QMimeData data;
        data.setData(OVLExportFilenamesPboardType, bytes);
        EXPECT_FALSE(OVLDraggedFiles::pathsFromMimeData(&data)) << bytes.constData();
    }

    // The promise's folder cannot be made: its parent is a file, or its template is too long.
    QDir().mkpath(QFileInfo(parent).path());
    // Opening for writing creates an empty file at the parent path, and no folder can be made
    // beneath a file.
    QFile blocker(parent);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PromiseOfTwo promise;
    EXPECT_FALSE(OVLDraggedFiles::pathsFromMimeData(&promise, parent));
    EXPECT_FALSE(OVLDraggedFiles::pathsFromMimeData(&promise, parent + "-dir/" + QString(240, QLatin1Char('x'))));
    // The failed attempt leaves no half-made parent folder behind.
    EXPECT_FALSE(QFileInfo::exists(parent + "-dir/" + QString(240, QLatin1Char('x'))));
    // Zero after both attempts shows the order of work: the private folder has to exist before the
    // source is asked to write.
    EXPECT_EQ(promise.writes, 0) << "nothing was asked of the drag source";
}

} // namespace
