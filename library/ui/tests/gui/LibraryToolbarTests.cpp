// The library window's toolbar and layout (customising, enabling, the divider's bounds, the
// minimum width, the first and a second showing), files dropped on the track list (library
// packages imported behind the progress sheet, packaged tracks, hostile packages) and Save
// Original, over real packages in a private home.
#include "FileSyncJournal.h"
#include "QVLibrary.h"

#include "OVLLibraryModel.h"
#include "QVExportProgressController.h"
#include "QVLibrarySplitView.h"
#include "QVPackagedTrack.h"
#include "QVScrollingTextView.h"
#include "QVToolbarCustomizer.h"
#include "QVTrackTableView.h"

#include "Clock.h"
#include "Defaults.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolBar>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

using plat::test::runUntil;

// Missing parent folders are made first, so a caller can name a file deep inside a package that
// does not exist yet. WriteOnly truncates, so a file already there is replaced whole. A failed
// open ends this helper alone: the failure is recorded and the calling test runs on. The bytes
// reach the disk when f is closed at the end of the scope.
void put(const QString &path, const QByteArray &bytes = "audio")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Paths relative to the folder, sorted, so that two listings taken at different times can be
// compared as whole lists. Hidden and System entries are listed too, so that a leftover temporary
// file or a dangling link shows up as a difference. Linked folders are not entered, and an empty
// folder leaves no trace in the result.
QStringList filesBelow(const QString &folder)
{
    QStringList names;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();)
        names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}

// Each test gets a new home, its own defaults and a package with three tracks: Take and Song at
// the top and Guest in the group Interviews. The controller is not made here, so a test can still
// add files or store defaults before it calls open().
class LibraryToolbar : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = plat::test::scratchDir();
        // The environment is set before the controller exists, so that whatever it looks up
        // through HOME or the XDG folders lands in the scratch folder and not in the home of
        // whoever runs the tests.
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
        static int n = 0;
        // The counter gives every test of the run its own domain, so a toolbar configuration or
        // window frame stored by one test is not read by the next.
        defaults = std::make_unique<plat::Defaults>(QStringLiteral("com.vevozeder.libtoolbar-test-%1").arg(++n));
        pkg = home + "/Lib.qvpl";
        put(pkg + "/PkgInfo", "BNDLqVxa");
        put(pkg + "/version.plist", plat::dataFromPropertyList(QVariantMap{{"version", "1.0.1"}}, plat::PlistFormat::XML));
        put(pkg + "/Take.original.aif");
        put(pkg + "/Song.original.aif");
        put(pkg + "/Interviews/Guest.original.aif");
    }
    void TearDown() override
    {
        // The controller goes before the remaining top-level widgets are hidden, so nothing it
        // owns is touched from outside while it is still at work.
        controller.reset();
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
    }

    // The ASSERTs return from this helper and not from the test. The package is passed in
    // directly, so no stored path takes part in finding it.
    void open()
    {
        controller = std::make_unique<QVLibrary>(*defaults);
        ASSERT_TRUE(controller->setupLibrary(pkg));
        controller->showWindow();
        ASSERT_TRUE(runUntil([&] { return controller->libraryWindow()->isVisible(); }));
    }
    // onQuit() comes before the destructor so that what quitting stores is in the defaults when
    // the new controller reads them. The Defaults object itself lives on across both, and this is
    // what carries the state over.
    void restart()
    {
        controller->onQuit();
        controller.reset();
        open();
    }
    QMainWindow *window() const { return controller->libraryWindow(); }

    // Sorted by name, so the result does not depend on the order in which the list shows its rows.
    QStringList trackNames() const
    {
        QStringList names;
        QAbstractItemModel *m = controller->tracksModel();
        for (int row = 0; row < m->rowCount(); ++row)
            names << m->index(row, 0).data().toString();
        names.sort();
        return names;
    }
    // Rows are matched by the name shown in column 0. A name without a row is passed over, and an
    // empty list of names clears the selection.
    void selectTracks(const QStringList &names)
    {
        QList<int> rows;
        QAbstractItemModel *m = controller->tracksModel();
        for (int row = 0; row < m->rowCount(); ++row)
            if (names.contains(m->index(row, 0).data().toString()))
                rows << row;
        controller->tracksTable()->selectRows(rows);
    }
    // Left in toolbar order, unlike trackNames(), because the order of the items is part of what
    // the tests compare.
    QStringList shownItems() const
    {
        QStringList ids;
        for (QAction *a : controller->toolbar()->actions())
            ids << a->objectName();
        return ids;
    }

    // Drops the paths (as text/uri-list) on the track list as a drag from a file manager does.
    bool drop(const QMimeData &data)
    {
        // An item view receives its drags through its viewport, so the events go there and not to
        // the table itself. The enter event has to come first, since Qt hands a drop to the widget
        // that took the enter. The return value tells whether the list accepted the drop, not
        // whether anything was imported.
        QWidget *target = controller->tracksTable()->viewport();
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    }
    bool dropPaths(const QStringList &paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        data.setUrls(urls);
        return drop(data);
    }
    // Imports a dropped library and waits for its end, checking that the track list was
    // refreshed only after the import.
    void importLibrary(const QString &path)
    {
        // Refreshes are counted twice over: all of them, and those that came while the importer
        // still called itself busy. An import that reset the list after every copied file would
        // show up in the second count.
        int refreshesWhileImporting = 0, refreshes = 0;
        QMetaObject::Connection c = QObject::connect(controller->tracksModel(), &QAbstractItemModel::modelReset, [&] {
            ++refreshes;
            if (controller->importer()->isImportingLibrary())
                ++refreshesWhileImporting;
        });
        // Connected before the drop, so that the end of a very short import cannot be missed.
        bool finished = false;
        QMetaObject::Connection f =
            QObject::connect(controller.get(), &QVLibrary::libraryImportDidFinish, [&] { finished = true; });
        ASSERT_TRUE(dropPaths({path}));
        // The drop returns while the import is still under way; the rest of it runs inside
        // runUntil(). That is why the importer must be busy here and its progress must exist.
        EXPECT_TRUE(controller->importer()->isImportingLibrary());
        ASSERT_TRUE(controller->importer()->progress());
        EXPECT_TRUE(runUntil([&] { return finished; }));
        // Both lambdas hold references to locals of this function, while the model and the
        // controller live on, so the connections are cut before those locals go.
        QObject::disconnect(c);
        QObject::disconnect(f);
        EXPECT_EQ(refreshesWhileImporting, 0);
        EXPECT_GE(refreshes, 1);
        EXPECT_FALSE(controller->importer()->progress());
    }

    QString home;
    QString pkg;
    // Declared before the controller, which is built on a reference to it: members are destroyed
    // in reverse order, so the defaults outlast their user.
    std::unique_ptr<plat::Defaults> defaults;
    std::unique_ptr<QVLibrary> controller;
};

// ---- toolbar

TEST_F(LibraryToolbar, ItemsByIdentifierAndShareOnlyForOneTrack)
{
    open();
    ASSERT_TRUE(controller->toolbar());
    EXPECT_EQ(controller->toolbar()->objectName(), "library_toolbar");
    // Five items are shown by default although six are allowed below: toolbar_share has to be
    // added by the user.
    EXPECT_EQ(shownItems(), (QStringList{"playback_controls", "NSToolbarFlexibleSpaceItem", "toolbar_edit",
                                         "toolbar_remove", "search"}));
    EXPECT_EQ(controller->toolbarController()->allowedItemIdentifiers(),
              (QStringList{"playback_controls", "toolbar_edit", "toolbar_remove", "toolbar_share", "search",
                           "NSToolbarFlexibleSpaceItem"}));
    // The search field is the list's filter, now in the toolbar.
    auto *search = window()->findChild<QLineEdit *>("mSearchField");
    ASSERT_TRUE(search);
    // Finding the field below the window would not be enough, as it could lie anywhere in it;
    // being inside the toolbar is the point.
    EXPECT_TRUE(controller->toolbar()->isAncestorOf(search));
    EXPECT_EQ(controller->toolbarController()->item("toolbar_edit")->text(), "Edit");
    EXPECT_EQ(controller->toolbarController()->item("toolbar_remove")->toolTip(), "Remove selected recording(s).");

    // Edit and remove need at least one selected track, share exactly one. So nothing selected
    // gives false, false, false; Take alone gives true three times; Take with Song switches share
    // off again.
    struct Case {
        QStringList selected;
        bool edit, remove, share;
    };
    for (const Case &c : {Case{{}, false, false, false}, Case{{"Take"}, true, true, true},
                          Case{{"Take", "Song"}, true, true, false}}) {
        selectTracks(c.selected);
        EXPECT_EQ(controller->toolbarController()->item("toolbar_edit")->isEnabled(), c.edit) << c.selected.join(',').toStdString();
        EXPECT_EQ(controller->toolbarController()->item("toolbar_remove")->isEnabled(), c.remove) << c.selected.join(',').toStdString();
        // The share item is not in the toolbar at this point, yet the controller hands it out by
        // identifier and keeps its state current, so that it is right as soon as the user adds it.
        EXPECT_EQ(controller->toolbarController()->item("toolbar_share")->isEnabled(), c.share) << c.selected.join(',').toStdString();
    }
}

TEST_F(LibraryToolbar, TheCustomisedConfigurationSurvivesARestart)
{
    open();
    // The palette opens without blocking, so the test can go on to work its lists and buttons by
    // their object names.
    controller->toolbarController()->customizer()->runCustomizationPalette(window());
    QDialog *palette = controller->toolbarController()->customizer()->palette();
    ASSERT_TRUE(palette);
    auto *allowed = palette->findChild<QListWidget *>("allowedItems");
    auto *current = palette->findChild<QListWidget *>("currentItems");
    // Share after Remove; the playback controls out.
    current->setCurrentRow(3);
    // Two different lists use row 3. In the current items it is toolbar_remove (playback controls
    // 0, space 1, edit 2, remove 3), behind which the new item goes; in the allowed items it is
    // toolbar_share. The next line makes sure of the second.
    allowed->setCurrentRow(3);
    ASSERT_EQ(allowed->currentItem()->data(Qt::UserRole).toString(), "toolbar_share");
    palette->findChild<QPushButton *>("addItem")->click();
    // Row 0 is still playback_controls, since the item added above went in further down.
    current->setCurrentRow(0);
    palette->findChild<QPushButton *>("removeItem")->click();
    palette->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    const QStringList customised{"NSToolbarFlexibleSpaceItem", "toolbar_edit", "toolbar_remove", "toolbar_share", "search"};
    EXPECT_EQ(shownItems(), customised);
    // The key ends in the toolbar's object name, so renaming the toolbar would orphan the
    // configurations that users have stored.
    EXPECT_EQ(defaults->dictionaryValue("NSToolbar Configuration library_toolbar").value("TB Item Identifiers").toStringList(),
              customised);
    // Hiding is part of the stored configuration as well: after the restart the toolbar must come
    // back hidden.
    controller->toolbarController()->customizer()->setShown(false);

    restart();
    EXPECT_EQ(shownItems(), customised);
    EXPECT_TRUE(controller->toolbar()->isHidden());

    // A damaged configuration falls back to the default set.
    defaults->setValue("NSToolbar Configuration library_toolbar",
                       QVariantMap{{"TB Item Identifiers", "toolbar_share"}, {"TB Is Shown", "yes"}});
    // Both values have the wrong type, a string in place of a list and the word yes in place of a
    // boolean. restart() runs onQuit() first, so this step also relies on quitting not writing the
    // old configuration back over the damaged one. The toolbar, hidden until now, is visible again
    // because that is the default.
    restart();
    EXPECT_EQ(shownItems().value(0), "playback_controls");
    EXPECT_FALSE(controller->toolbar()->isHidden());
}

// ---- layout

TEST_F(LibraryToolbar, TheDividerStopsAt125And300AndNeverCutsTheExportBar)
{
    open();
    QVLibrarySplitView *split = controller->splitView();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->dividerThickness(), 2);
    // The bar's width depends on fonts and style, so every window width below is worked out from
    // it and not written as a fixed number.
    const int bar = controller->exportBar()->minPreferredWidth();
    // Wide enough that the bar does not limit the divider yet: with the pane at 300 and the
    // divider at 2, at least bar + 288 is left for the right side. The limits of 125 and 300 can
    // so be seen by themselves.
    window()->resize(bar + 600, 400);
    ASSERT_TRUE(runUntil([&] { return split->width() >= bar + 590; }));

    split->moveDivider(40);
    EXPECT_EQ(split->dividerPosition(), 125);
    split->moveDivider(1000);
    EXPECT_EQ(split->dividerPosition(), 300);
    // Moving the divider stores its position at once, without waiting for quit. The first number
    // of the list is the width of the groups pane.
    EXPECT_EQ(defaults->value("QVLibrarySplitView").toList().value(0).toInt(), 300);

    // The window cannot be narrowed below the groups pane, the divider and the bar.
    const int minimum = 300 + 2 + bar;
    // The width is raised to the minimum while the proposed height, 333, passes through unchanged.
    EXPECT_EQ(controller->windowWillResize(QSize(100, 333)), QSize(minimum, 333));
    // The same limit again through a real resize. The window system may apply it late, hence the
    // wait for the final width.
    window()->resize(100, 400);
    EXPECT_TRUE(runUntil([&] { return window()->width() == minimum; }));
    EXPECT_EQ(split->dividerPosition(), 300) << "the groups pane keeps its width";
    EXPECT_GE(controller->exportBar()->width(), bar);

    // Widening keeps the groups pane as it is.
    window()->resize(minimum + 200, 400);
    EXPECT_TRUE(runUntil([&] { return window()->width() == minimum + 200; }));
    EXPECT_EQ(split->dividerPosition(), 300);

    // With the pane narrower, the window may narrow further, and the divider then stops where
    // the bar keeps its width.
    split->moveDivider(125);
    // The divider was moved to 125 first because the window's minimum follows it: now 127 + bar,
    // where 302 + bar was the limit before. The 60 to spare let the divider go to about 185, so
    // the bar stops it well before 300.
    window()->resize(125 + 2 + bar + 60, 400);
    EXPECT_TRUE(runUntil([&] { return window()->width() == 125 + 2 + bar + 60; }));
    split->moveDivider(1000);
    EXPECT_LE(split->dividerPosition(), split->width() - bar);
    EXPECT_GE(controller->exportBar()->width(), bar);
}

TEST_F(LibraryToolbar, ANarrowSavedFrameOpensAtTheMinimumAndASecondShowingRebuildsNothing)
{
    {
        // This window exists just to produce geometry bytes for a frame 200 wide, below the
        // library window's minimum. The block ends it before the library window opens.
        QMainWindow narrow;
        narrow.resize(200, 300);
        defaults->setValue("NSWindow Frame Library", narrow.saveGeometry());
    }
    open();
    // Worked out from the divider's actual position, since this test has no need to know where the
    // divider starts.
    const int minimum = controller->splitView()->dividerPosition() + 2 + controller->exportBar()->minPreferredWidth();
    EXPECT_TRUE(runUntil([&] { return window()->width() >= minimum; })) << window()->width() << " < " << minimum;

    // The pointers are kept to be compared after the second showing: equal addresses mean that the
    // toolbar and its item are the same objects, not new ones that look alike.
    QToolBar *toolbar = controller->toolbar();
    QAction *edit = controller->toolbarController()->item("toolbar_edit");
    const QList<int> sizes = controller->splitView()->sizes();
    const QStringList shown = shownItems();
    window()->hide();
    controller->showWindow();
    EXPECT_TRUE(runUntil([&] { return window()->isVisible(); }));
    EXPECT_EQ(controller->toolbar(), toolbar);
    EXPECT_EQ(controller->toolbarController()->item("toolbar_edit"), edit);
    // A showing that built its toolbar again could leave the old one in the window, and the
    // pointer check above would not notice a second one beside it.
    EXPECT_EQ(window()->findChildren<QToolBar *>().size(), 1);
    EXPECT_EQ(controller->splitView()->sizes(), sizes);
    EXPECT_EQ(shownItems(), shown);
}

// The readout: the ticker's band lies above the scrubber and holds a whole line; while the name
// rises out and the format follows a band's height below, the two lines stand apart, so whatever
// frame the ticker is on (it rolls on while playback pauses) no line runs into the other or is cut
// by the scrubber.
TEST_F(LibraryToolbar, TheTickerShowsWholeLinesAboveTheScrubber)
{
    open();
    auto *ticker = window()->findChild<QVScrollingTextView *>("mScrollingView");
    QWidget *readout = window()->findChild<QWidget *>("mReadoutView");
    ASSERT_TRUE(ticker && readout);
    ASSERT_TRUE(runUntil([&] { return ticker->isVisible() && readout->isVisible(); }));
    // A widget's own geometry is relative to its parent, so both rectangles are mapped into the
    // window before they are compared.
    const QRect band(ticker->mapTo(window(), QPoint(0, 0)), ticker->size());
    const QRect scrubber(readout->mapTo(window(), QPoint(0, 0)), readout->size());
    EXPECT_FALSE(band.intersects(scrubber)) << "band " << band.y() << "+" << band.height() << ", scrubber "
                                            << scrubber.y() << "+" << scrubber.height();
    // QRect::bottom() is the last row inside: a band at y 10 with height 20 ends at 29, and a
    // scrubber that starts at 30 touches it without overlap.
    EXPECT_LE(band.bottom(), scrubber.top()) << "the band lies above the scrubber";
    EXPECT_GE(readout->height(), readout->minimumHeight());

    // Rows with ink (dark text on the light strip), as top-bottom runs, in one frame of the ticker.
    const auto inkRuns = [&] {
        // Each call paints the ticker as it stands and groups neighbouring inked rows. Ink on rows
        // 3, 4, 5, 9 and 10 gives the runs 3 to 5 and 9 to 10: a row opens a new run unless the
        // last one ended on the row just above. A row counts as inked at its first dark pixel.
        const QImage image = ticker->grab().toImage();
        std::vector<std::pair<int, int>> runs;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = 0; x < image.width() && !ink; ++x)
                ink = image.pixelColor(x, y).lightness() < 110;
            if (ink && (runs.empty() || runs.back().second != y - 1))
                runs.emplace_back(y, y);
            else if (ink)
                runs.back().second = y;
        }
        return runs;
    };
    // With the clock held still, time moves by exactly what step() adds, so the frames are the
    // same on a slow and a fast machine.
    plat::Clock::setFixedNow(QDateTime::fromSecsSinceEpoch(1800000000));
    const auto step = [&](double seconds) {
        plat::Clock::setFixedNow(QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + qint64(seconds * 1000)));
        ticker->animate();
    };
    // What playback gives it: the track's name, then its format.
    ticker->setMessages({"Morning Interview with the Harbour Master", "WAVE, Stereo, 44.1kHz, 16-bit"});
    const double line = ticker->currentMessageSize().height();
    step(0.1);
    step(5.0); // centred and held
    // The text rectangle counts y upwards from the bottom of the band. That is why y itself is the
    // foot of the line and y plus the line's height its top.
    EXPECT_GE(ticker->textRect().y(), 0) << "the line's foot is inside the band";
    EXPECT_LE(ticker->textRect().y() + line, ticker->height()) << "the line's top is inside the band";
    const auto atRest = inkRuns();
    ASSERT_EQ(atRest.size(), 1u) << "one line at rest";
    // Both ends of a run belong to it, hence the + 1: rows 3 to 12 are 10 rows of ink.
    const int lineInk = atRest[0].second - atRest[0].first + 1;
    ticker->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/library-ticker-at-rest.png"));
    int bothSeen = 0;
    // 160 steps of 0.05 seconds cover 8 seconds of ticker time, enough to leave the hold and pass
    // through the roll from one message to the next.
    for (int i = 0; i < 160; ++i) {
        step(0.05);
        const auto runs = inkRuns();
        ASSERT_LE(runs.size(), 2u) << "frame " << i;
        if (runs.size() == 2) {
            if (++bothSeen == 4)
                ticker->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/library-ticker-rolling.png"));
            // The empty rows between the two lines must come to at least three quarters of a
            // line's ink, multiplied out to stay in whole numbers. With 12 rows of ink, 9 empty
            // rows pass (36 against 36) and 8 do not (32 against 36).
            EXPECT_GE(4 * (runs[1].first - runs[0].second - 1), 3 * lineInk)
                << "frame " << i << ": the lines run together (" << runs[0].second << " / " << runs[1].first
                << ", a line " << lineInk << ", band " << ticker->height() << ")";
        }
    }
    // Without this the loop could pass without having met a single frame with two lines in it.
    EXPECT_GT(bothSeen, 0) << "the roll was seen";
    // The fixed time belongs to the whole process, so it is given back before the next test
    // starts.
    plat::Clock::clearFixedNow();
}

// ---- drops and the library import

class LibraryImport : public LibraryToolbar {
protected:
    // A second library: a group that the first has too, one it has not, and families at the top
    // whose base name is taken in the first. Meta lists are written by Python's plistlib, as
    // another program would write them.
    QString makeSecondLibrary()
    {
        const QString other = home + "/Other.qvpl";
        put(other + "/PkgInfo", "BNDLqVxa");
        put(other + "/version.plist", "<plist/>");
        put(other + "/Take.original.aif", "other take");
        put(other + "/Take.cached.m4a", "other cache");
        // Loose has a cached file but no original, so the import has to cope with a family that
        // lacks its main member.
        put(other + "/Loose.cached.m4a", "loose");
        put(other + "/Interviews/Host.original.aif", "host");
        put(other + "/Music/Tune.original.aif", "tune");
        put(other + "/Music/Tune.cached.m4a", "tune cache");
        put(other + "/Music/Notes.txt", "no family");
        const QString python = QStandardPaths::findExecutable("python3");
        // Without Python the library comes back with no meta lists in it; the checks of
        // descriptions ask for python3 again and are left out in that case.
        if (python.isEmpty())
            return other;
        QProcess p;
        // The two paths are passed as arguments and not pasted into the script, so they need no
        // quoting. With -c, sys.argv[0] is the option itself and the first path is sys.argv[1].
        p.start(python, {"-c", "import plistlib,sys\n"
                               "for path, text in ((sys.argv[1], 'other take'), (sys.argv[2], 'a tune')):\n"
                               "    open(path, 'wb').write(plistlib.dumps({'User': {'Description': text}}, fmt=plistlib.FMT_BINARY))\n",
                         other + "/Take.meta.plist", other + "/Music/Tune.meta.plist"});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0);
        return other;
    }
    QString description(const QString &metaPath)
    {
        // The lists are written with their values under User, while Description is read here
        // straight from the result: the library hands out the inner map. A list that cannot be
        // read gives an empty string.
        const std::optional<QVariantMap> meta = controller->library()->getMetaForFile(OVLFileRef::fileRefWithPath(metaPath));
        return meta ? meta->value("Description").toString() : QString();
    }
};

TEST_F(LibraryImport, ADroppedLibraryMergesGroupsByNameAndKeepsEachFamilyUnderOneName)
{
    open();
    const QString other = makeSecondLibrary();
    // Listed before the drop, to be compared at the end: the source must come out of the import
    // with the same files.
    const QStringList before = filesBelow(other);
    importLibrary(other);

    // Loose may arrive under either of two names, as its cached file or turned into the original,
    // and the loop below takes both.
    const QStringList now = filesBelow(pkg);
    // "Take" was taken: original, cached and meta all became "Take 1".
    for (const char *name : {"Take 1.original.aif", "Take 1.cached.m4a", "Take 1.meta.plist", "Loose.original.m4a",
                             "Interviews/Host.original.aif", "Interviews/Guest.original.aif", "Music/Tune.original.aif",
                             "Music/Tune.cached.m4a", "Music/Tune.meta.plist"})
        EXPECT_TRUE(now.contains(name) || (QString(name) == "Loose.original.m4a" && now.contains("Loose.cached.m4a")))
            << name << " in " << now.join(", ").toStdString();
    // A file that belongs to no track family stays behind, even inside a group that is imported.
    EXPECT_FALSE(now.contains("Music/Notes.txt"));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Interviews 1")) << "one group of that name";
    EXPECT_TRUE(QFileInfo(pkg + "/Take.original.aif").exists());
    if (!QStandardPaths::findExecutable("python3").isEmpty()) {
        EXPECT_EQ(description(pkg + "/Take 1.meta.plist"), "other take");
        EXPECT_EQ(description(pkg + "/Music/Tune.meta.plist"), "a tune");
    }
    // The contents tell the two takes apart: the dropped one holds its own words, while the
    // library's first Take was written with the default bytes.
    QFile take(pkg + "/Take 1.original.aif");
    ASSERT_TRUE(take.open(QIODevice::ReadOnly));
    EXPECT_EQ(take.readAll(), "other take");
    // The dropped library is copied, never taken apart.
    EXPECT_EQ(filesBelow(other), before);
    // One refresh at the end shows everything.
    EXPECT_TRUE(trackNames().contains("Take 1"));
    EXPECT_TRUE(trackNames().contains("Tune"));
    EXPECT_TRUE(trackNames().contains("Host"));
}

TEST_F(LibraryImport, ADroppedPackagedTrackImports)
{
    const QString source = home + "/Source.qvpl";
    put(source + "/Interview.original.aif", "interview");
    // The bundle is exported by a second library model, so the dropped package has the very form
    // that the program itself writes.
    auto second = OVLLibraryModel::initWithPath(source);
    second->reload();
    const QString bundle = home + "/Interview.qvpt";
    ASSERT_TRUE(QVPackagedTrack::exportFile(*second, OVLFileRef::fileRefWithPath(source + "/Interview.original.aif"),
                                            bundle, nullptr));
    open();
    QList<QVariantMap> imported;
    QObject::connect(controller.get(), &QVLibrary::trackImported, [&](const QVariantMap &t) { imported << t; });
    ASSERT_TRUE(dropPaths({bundle}));
    // The signal and the list are waited for one after the other, because the list may be
    // refreshed later than the signal comes.
    EXPECT_TRUE(runUntil([&] { return !imported.isEmpty(); }));
    EXPECT_TRUE(runUntil([&] { return trackNames().contains("Interview"); }));
}

TEST_F(LibraryImport, HostilePackagesLoseNothingAndFollowNoLinks)
{
    open();
    const QString evil = home + "/Evil.qvpl";
    put(home + "/secret.aif", "secret");
    // Meta lists that are no list, a list nested far too deep, and one of the wrong kind.
    put(evil + "/Bad.original.aif", "bad");
    // The right header followed by three stray bytes, eleven in all: it looks like a binary
    // property list at its start but cannot be read as one.
    put(evil + "/Bad.meta.plist", QByteArray("bplist00\xff\xff\xff", 11));
    put(evil + "/Deep.original.aif", "deep");
    put(evil + "/Deep.meta.plist", QByteArray(20000, '[').prepend("<plist>").append("</plist>"));
    put(evil + "/Array.original.aif", "array");
    // A well-formed list whose top is an array, where the library's own meta lists have a
    // dictionary.
    put(evil + "/Array.meta.plist", plat::dataFromPropertyList(QVariantList{1, 2, 3}, plat::PlistFormat::XML));
    // Linked members: a track that is a link out of the package, and a group that loops back.
    ASSERT_TRUE(QFile::link(home + "/secret.aif", evil + "/Secret.original.aif"));
    QDir().mkpath(evil + "/Group");
    put(evil + "/Group/Inside.original.aif", "inside");
    ASSERT_TRUE(QFile::link(evil, evil + "/Group/Loop"));
    // The home folder holds both packages. Following this link would pull the library into itself,
    // just as following Group/Loop would go round without end.
    ASSERT_TRUE(QFile::link(home, evil + "/Home"));
    importLibrary(evil);

    const QStringList now = filesBelow(pkg);
    // A track whose meta list is unusable is still imported: losing a recording over its
    // description would be worse.
    for (const char *name : {"Bad.original.aif", "Deep.original.aif", "Array.original.aif", "Group/Inside.original.aif"})
        EXPECT_TRUE(now.contains(name)) << name << " in " << now.join(", ").toStdString();
    EXPECT_FALSE(now.contains("Secret.original.aif"));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Home"));
    EXPECT_FALSE(QFileInfo::exists(pkg + "/Group/Loop"));
    for (const QString &name : now)
        EXPECT_FALSE(QFileInfo(pkg + "/" + name).isSymLink()) << name.toStdString();
    // The list still shows and opens them.
    EXPECT_TRUE(trackNames().contains("Deep"));
    EXPECT_TRUE(QFileInfo::exists(home + "/secret.aif"));
}

TEST_F(LibraryImport, FilesPosingAsPackagesAndTheLibraryItselfAreNotImported)
{
    open();
    put(home + "/Fake.qvpl", "a file, not a package");
    put(home + "/Fake.qvpt", "a file, not a bundle");
    // Taken after the library has opened, so whatever opening writes into the package is already
    // in the listing.
    const QStringList before = filesBelow(pkg);
    dropPaths({home + "/Fake.qvpl"});
    dropPaths({home + "/Fake.qvpt"});
    // Its own package dropped on it would move its files about.
    dropPaths({pkg});
    // Lets queued work run before the comparison, so that an import started late by one of the
    // three drops would be noticed.
    plat::test::processPendingEvents();
    EXPECT_FALSE(controller->importer()->isImportingLibrary());
    EXPECT_EQ(filesBelow(pkg), before);
}

TEST_F(LibraryImport, UriListsWithNewlinesInPathsAddTheRightFiles)
{
    open();
    const QString odd = home + "/line\none.aif";
    put(odd, "odd");
    put(home + "/plain.aif", "plain");
    // Encoded newlines are part of a name; raw line ends, comments and other schemes separate or
    // are skipped.
    QMimeData data;
    // Written as raw bytes because setUrls() would produce a tidy list. This one mixes both kinds
    // of line end, an empty line, a comment and a web address. The newline in the first name is
    // encoded as %0A and so does not end its line.
    data.setData("text/uri-list", "# a comment\r\n" + QUrl::fromLocalFile(odd).toEncoded() + "\r\n\r\nhttp://example.invalid/x.aif\r\n" +
                                      QUrl::fromLocalFile(home + "/plain.aif").toEncoded() + "\n");
    ASSERT_TRUE(drop(data));
    // The library names files without line ends.
    EXPECT_TRUE(runUntil([&] { return trackNames().contains("plain") && trackNames().contains("line-one"); }))
        << trackNames().join("|").toStdString();
    EXPECT_TRUE(QFileInfo::exists(odd)) << "copied, not moved";
}

// ---- Save Original

TEST_F(LibraryImport, SaveOriginalReplacesTheOldFileOnlyOnceTheCopyIsWhole)
{
    // Written before open() so that the library lists it. At 64 KiB it is far above the 4096 bytes
    // that the limit below allows, so the copy breaks off part way.
    put(pkg + "/Big.original.aif", QByteArray(64 * 1024, 'b'));
    open();
    const QString out = home + "/out";
    put(out + "/Big.aif", "old file");
    selectTracks({"Big"});
    controller->saveOriginal();
    ASSERT_TRUE(controller->saveOriginalPanel());
    // The suggested name drops the .original part: Big.original.aif is offered as Big.aif.
    EXPECT_EQ(QFileInfo(controller->saveOriginalPanel()->selectedFiles().value(0)).fileName(), "Big.aif");
    // The panel is dismissed, and the test calls the panel's end handler directly with the paths
    // it wants.
    controller->saveOriginalPanel()->reject();
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(pkg + "/Big.original.aif");

    // Under a file-size limit the copy fails: the old file stays, nothing else is left.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and this is the case under test.
    auto handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The soft limit alone is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool saved = controller->saveOriginalPanelDidEnd(1, out + "/Big.aif", file);
    // Limit and handler hold for the whole process, so they are put back before any check runs and
    // writes its output.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(filesBelow(out), QStringList{"Big.aif"});
    QFile kept(out + "/Big.aif");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old file");
    kept.close();

    {
        // The copy is on disk before it replaces the old file, and its name after.
        plat::test::FileSyncJournal journal;
        EXPECT_TRUE(controller->saveOriginalPanelDidEnd(1, out + "/Big.aif", file));
        QString why;
        EXPECT_TRUE(journal.replacedDurably(out + "/Big.aif", &why)) << qPrintable(why);
    }
    EXPECT_EQ(filesBelow(out), QStringList{"Big.aif"});
    EXPECT_EQ(QFileInfo(out + "/Big.aif").size(), 64 * 1024);
    // A result of 0 stands for a cancelled panel, where 1 was acceptance above: nothing is
    // written, although a path is given.
    EXPECT_FALSE(controller->saveOriginalPanelDidEnd(0, out + "/Other.aif", file));
    EXPECT_FALSE(QFileInfo::exists(out + "/Other.aif"));
}

} // namespace
