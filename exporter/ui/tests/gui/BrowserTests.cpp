// The remote folder browser: its rules as tables, and a live browse through the local
// connection (a real transport on the worker thread, folders on disk).
#include "OVLBrowserController.h"
#include "OVLExporterProxy.h"
#include "PanelRun.h"

#include "OVLLocalExporter.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QListView>

#include <gtest/gtest.h>

namespace {

OVLDirectoryListing listing(std::initializer_list<std::pair<const char *, bool>> entries)
{
    OVLDirectoryListing out;
    for (const auto &[name, isDir] : entries)
        out << OVLDirectoryEntry::entryWithName(QString::fromUtf8(name), isDir);
    return out;
}

QStringList names(const OVLDirectoryListing &entries)
{
    QStringList out;
    for (const auto &e : entries)
        out << e->name();
    return out;
}

TEST(BrowserRules, VisibleEntriesPathsTypeAheadAndNewFolders)
{
    const QString longName(5000, QLatin1Char('x'));
    const auto visible = OVLBrowserController::visibleEntries(
        listing({{".", true}, {"..", true}, {".profile", false}, {".config", true}, {"", false}, {"a\x01" "b", false},
                 {"Music", true}, {"../../etc", true}, {"a/b", true}, {"/abs", true}, {"..\n", true}}) +
        OVLDirectoryListing{OVLDirectoryEntry::entryWithName(longName, false), nullptr,
                            OVLDirectoryEntry::entryWithName(QStringLiteral("nul") + QChar(0) + QStringLiteral("byte"), true)});
    EXPECT_EQ(names(visible), (QStringList{QStringLiteral(".config"), QStringLiteral("a\x01" "b"), QStringLiteral("Music"),
                                           QStringLiteral("..\n"), longName}));

    const struct {
        const char *path, *home, *name, *expected;
    } paths[] = {
        {"", "/home/me", "", "/home/me"},       {"", "/home/me", "song.m4a", "/home/me/song.m4a"},
        {"./up/here", "/h", "", "/up/here"},     {"up/here", "/h", "", "/up/here"},
        {"/abs", "/h", "x", "/abs"},             {"a", "/h", "", "a"},
        {"/", "/h", "", "/"},                    {"", "/", "f", "/f"},
    };
    for (const auto &p : paths)
        EXPECT_EQ(OVLBrowserController::absolutePath(QString::fromUtf8(p.path), QString::fromUtf8(p.home),
                                                     QString::fromUtf8(p.name)),
                  QString::fromUtf8(p.expected))
            << p.path;
    EXPECT_EQ(OVLBrowserController::connectionPath(QStringLiteral("/up/here"), true), QStringLiteral("./up/here"));
    EXPECT_EQ(OVLBrowserController::connectionPath(QStringLiteral("/"), true), QStringLiteral("."));
    EXPECT_EQ(OVLBrowserController::connectionPath(QStringLiteral("/up"), false), QStringLiteral("/up"));

    const auto column = listing({{"Apps", true}, {"Movies", true}, {"mu-file", false}, {"Music", true}});
    const struct {
        const char *typed;
        bool files;
        int row;
    } typing[] = {{"mu", false, 3}, {"m", false, 1}, {"MO", false, 1}, {"mu", true, 2}, {"zz", false, -1}, {"a", false, 0}};
    for (const auto &t : typing)
        EXPECT_EQ(OVLBrowserController::typeAheadRow(column, QString::fromUtf8(t.typed), t.files), t.row) << t.typed;
    EXPECT_EQ(OVLBrowserView::typeAheadClearDelayMs(0), 1166);
    EXPECT_EQ(OVLBrowserView::typeAheadClearDelayMs(15), 500);
    EXPECT_EQ(OVLBrowserView::typeAheadClearDelayMs(120), 2000);

    const struct {
        const char *name;
        bool allowed;
    } folders[] = {{"Music", false}, {"music", true}, {"", false}, {"New", true}, {"mu-file", false},
                   {"a/b", false},   {"..", false},   {".", false}, {"..x", true}};
    for (const auto &f : folders)
        EXPECT_EQ(OVLBrowserController::newFolderNameAllowed(QString::fromUtf8(f.name), column), f.allowed) << f.name;

    // A typed name is refused in words, never passed on to fail on the server.
    const struct {
        QString name;
        const char *says; // empty: accepted
    } typed[] = {{QStringLiteral("take.mp3"), ""},
                 {QString(), ""},
                 {QStringLiteral(".take.mp3"), ""},
                 {QStringLiteral("/tmp/take.mp3"), "\"/tmp/take.mp3\" is not a name: a name cannot contain \"/\". "
                                                   "Choose the folder in the list and type only the name."},
                 {QStringLiteral("Music/take.mp3"), "\"Music/take.mp3\" is not a name: a name cannot contain \"/\". "
                                                    "Choose the folder in the list and type only the name."},
                 {QStringLiteral(".."), "\"..\" is not a name. Choose the folder in the list and type only the name."},
                 {QStringLiteral("."), "\".\" is not a name. Choose the folder in the list and type only the name."},
                 {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), "A name cannot contain a null character."}};
    for (const auto &t : typed)
        EXPECT_EQ(OVLBrowserController::nameProblem(t.name), QString::fromUtf8(t.says)) << t.name.toStdString();

    EXPECT_EQ(OVLBrowserController::statusText(1, QStringLiteral("SFTP")), QStringLiteral("Trying SFTP") + QChar(0x2026));
    EXPECT_EQ(OVLBrowserController::statusText(3, QString()), QStringLiteral("Getting listing"));
}

TEST(BrowserRules, DirectoryStackListsTheFolderAndItsAncestors)
{
    OVLDirectoryStackMenu menu;
    menu.setHomeDir(QStringLiteral("/home/me"));
    EXPECT_FALSE(menu.setPath(QString(), true));
    ASSERT_TRUE(menu.setPath(QStringLiteral("/home/me/Music/song.m4a"), false));
    EXPECT_EQ(menu.path(), QStringLiteral("/home/me/Music"));
    QStringList titles;
    for (int i = 0; i < menu.count(); ++i)
        titles << menu.itemText(i);
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Music"), QStringLiteral("me"), QStringLiteral("home"), QStringLiteral("/")}));
    EXPECT_EQ(menu.currentIndex(), 0);
    EXPECT_EQ(menu.pathPrefix(3), QStringLiteral("/home/me"));
    QString chosen;
    QObject::connect(&menu, &OVLDirectoryStackMenu::directoryChosen, [&](const QString &p) { chosen = p; });
    emit menu.activated(2);
    EXPECT_EQ(chosen, QStringLiteral("/home"));
    EXPECT_EQ(menu.count(), 2);
}

TEST(Browser, BrowsesChoosesTypesAheadAndMakesFolders)
{
    // The local transport reads "./x" from the working folder: "/" makes it the absolute path.
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/")));
    const QString root = plat::test::scratchDir() + QStringLiteral("/browse");
    for (const char *dir : {"Apps", "Movies", "Music", ".hidden"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(dir));
    for (const char *file : {".profile", "notes.txt"}) {
        QFile f(root + QLatin1Char('/') + QLatin1String(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(root);
    exporter_test::BrowserWindow frame(exporter, false);
    OVLBrowserController &browser = frame.browser;
    OVLExporterProxy &proxy = frame.proxy;

    browser.connectButton()->click();
    EXPECT_FALSE(browser.isIdle());
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.isConnected() && !browser.isListing(); }));
    EXPECT_NE(proxy.content(), exporter); // the connected copy replaced it
    EXPECT_EQ(browser.path(), root);
    EXPECT_TRUE(browser.pathIsDir());
    EXPECT_EQ(browser.connectButton()->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(browser.directoryStack()->path(), root);

    // In the column of Apps, Movies and Music, which has the keyboard once clicked, typing "mu"
    // selects Music, not Movies; the exporter and the folder pop-up follow, as they follow a row
    // chosen with the arrow keys.
    browser.selectPath(root + QStringLiteral("/Apps"));
    QAbstractItemView *column = browser.browserView()->columnOf(browser.browserView()->currentIndex());
    ASSERT_NE(column, nullptr);
    QTest::keyClicks(column, QStringLiteral("mu"));
    EXPECT_EQ(browser.path(), root + QStringLiteral("/Music"));
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    frame.window.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/browser.png"));
    EXPECT_EQ(proxy.selectionPath(), root + QStringLiteral("/Music"));
    EXPECT_EQ(browser.directoryStack()->path(), root + QStringLiteral("/Music"));
    EXPECT_EQ(browser.directoryStack()->currentText(), QStringLiteral("Music"));
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.browserView()->typeAheadBuffer().isEmpty(); }));
    QTest::keyClick(column, Qt::Key_Up);
    EXPECT_EQ(proxy.selectionPath(), root + QStringLiteral("/Movies"));
    EXPECT_EQ(browser.directoryStack()->path(), root + QStringLiteral("/Movies"));
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing(); }));
    QTest::keyClicks(browser.browserView(), QStringLiteral("mu"));
    EXPECT_EQ(browser.directoryStack()->path(), root + QStringLiteral("/Music")) << "typed into the view itself";
    // After the keyboard's repeat delay (the X server's when there is one), never beyond 2 s.
    EXPECT_GT(browser.browserView()->clearDelayMs(), 0);
    EXPECT_LE(browser.browserView()->clearDelayMs(), 2000);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        EXPECT_EQ(browser.browserView()->clearDelayMs(), 1166);
    }
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.browserView()->typeAheadBuffer().isEmpty(); }));

    // A folder made in the browser exists and is chosen.
    browser.selectPath(root);
    bool made = false;
    QObject::connect(&browser, &OVLBrowserController::folderMade, [&](bool m) { made = m; });
    browser.makeFolderNamed(QStringLiteral("Fresh"));
    ASSERT_TRUE(plat::test::runUntil([&] { return made && !browser.isListing(); }));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/Fresh")).isDir());
    EXPECT_EQ(browser.path(), root + QStringLiteral("/Fresh"));

    // One file: a name is needed; a typed name goes into the chosen folder.
    browser.setCanChooseFiles(true);
    EXPECT_TRUE(browser.path().isNull());
    browser.filenameField()->setText(QStringLiteral("take.m4a"));
    EXPECT_EQ(browser.path(), root + QStringLiteral("/Fresh/take.m4a"));
    EXPECT_FALSE(browser.pathIsDir());

    // Typing to find a file passes over it without taking its name: the name typed for the
    // export stays, and so does the target. A click chooses the file to replace.
    browser.selectPath(root + QStringLiteral("/Apps"));
    browser.filenameField()->setText(QStringLiteral("take.m4a"));
    column = browser.browserView()->columnOf(browser.browserView()->currentIndex());
    ASSERT_NE(column, nullptr);
    QTest::keyClicks(column, QStringLiteral("no"));
    ASSERT_EQ(browser.browserView()->currentIndex().data().toString(), QStringLiteral("notes.txt")) << "found";
    EXPECT_EQ(browser.filenameField()->text(), QStringLiteral("take.m4a"));
    EXPECT_EQ(browser.path(), root + QStringLiteral("/take.m4a"));
    EXPECT_EQ(proxy.selectionPath(), root + QStringLiteral("/take.m4a"));
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.browserView()->typeAheadBuffer().isEmpty(); }));
    const QRect notes = column->visualRect(browser.browserView()->currentIndex());
    QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, notes.center());
    EXPECT_EQ(browser.filenameField()->text(), QStringLiteral("notes.txt"));
    EXPECT_EQ(browser.path(), root + QStringLiteral("/notes.txt"));

    browser.connectButton()->click();
    EXPECT_FALSE(browser.isConnected());
    EXPECT_TRUE(browser.isIdle());
    EXPECT_TRUE(browser.path().isNull());
    EXPECT_EQ(browser.directoryStack()->count(), 0);
    EXPECT_TRUE(browser.filenameField()->text().isEmpty());
    EXPECT_EQ(browser.connectButton()->text(), QStringLiteral("Connect"));
}

// Keys that step into a folder land on its first entry without choosing it: a file there leaves
// the typed name, and the target, as they were. Moving to another file with the arrows, or a
// click, is the user's choice of a file, whose name is taken.
TEST(Browser, EnteringAFolderByKeyKeepsTheTypedName)
{
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/")));
    const QString root = plat::test::scratchDir() + QStringLiteral("/enter");
    QDir().mkpath(root + QStringLiteral("/Takes"));
    for (const char *file : {"a take.wav", "b take.wav"}) {
        QFile f(root + QStringLiteral("/Takes/") + QLatin1String(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(root);
    exporter_test::BrowserWindow frame(exporter, true);
    OVLBrowserController &browser = frame.browser;
    OVLExporterProxy &proxy = frame.proxy;
    browser.connectButton()->click();
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.isConnected() && !browser.isListing(); }));
    browser.selectPath(root + QStringLiteral("/Takes"));
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing(); }));
    browser.filenameField()->setText(QStringLiteral("new take.m4a"));
    QTest::keyClick(browser.filenameField(), Qt::Key_Backspace);
    QTest::keyClick(browser.filenameField(), Qt::Key_A);
    ASSERT_EQ(proxy.selectionPath(), root + QStringLiteral("/Takes/new take.m4a"));

    QTest::keyClick(browser.browserView(), Qt::Key_Right);
    ASSERT_EQ(browser.browserView()->currentIndex().data().toString(), QStringLiteral("a take.wav")) << "stepped in";
    EXPECT_EQ(browser.filenameField()->text(), QStringLiteral("new take.m4a"));
    EXPECT_EQ(browser.path(), root + QStringLiteral("/Takes/new take.m4a"));
    EXPECT_EQ(proxy.selectionPath(), root + QStringLiteral("/Takes/new take.m4a"));

    // The arrows move in the column the view has scrolled to and handed the keyboard.
    QAbstractItemView *column = nullptr;
    ASSERT_TRUE(plat::test::runUntil([&] {
        column = browser.browserView()->columnOf(browser.browserView()->currentIndex());
        return column && column->selectionModel() == browser.browserView()->selectionModel();
    }));
    QTest::keyClick(column, Qt::Key_Down);
    EXPECT_EQ(browser.filenameField()->text(), QStringLiteral("b take.wav"));
    EXPECT_EQ(proxy.selectionPath(), root + QStringLiteral("/Takes/b take.wav"));
    browser.connectButton()->click();
}

// The columns a user sees, left to right: each the folder it lists and how far it lies in view.
struct Column {
    QString folder;
    int rows;
    bool shownWhole;
};

QList<Column> shownColumns(OVLBrowserView *view)
{
    QList<QAbstractItemView *> columns;
    for (QObject *child : view->viewport()->children())
        if (auto *column = qobject_cast<QAbstractItemView *>(child); column && !column->isHidden())
            columns << column;
    std::sort(columns.begin(), columns.end(), [](auto *a, auto *b) { return a->x() < b->x(); });
    QList<Column> out;
    for (QAbstractItemView *column : columns) {
        // A column that lists no folder (the preview of a leaf) has no rows to tell.
        const bool lists = qobject_cast<QListView *>(column) != nullptr;
        out << Column{column->rootIndex().data(Qt::UserRole + 1).toString(),
                      lists ? column->model()->rowCount(column->rootIndex()) : -1,
                      column->x() >= 0 && column->x() + column->width() <= view->viewport()->width()};
    }
    return out;
}

// In a browser narrower than the folder chain, the chosen folder is in view with its contents:
// after connecting to a deep folder, after choosing a folder not listed before, and after New
// Folder, which adds exactly the new folder's own (empty) column.
TEST(Browser, ShowsTheChosenFolderAndItsContents)
{
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/")));
    const QString root = plat::test::scratchDir() + QStringLiteral("/deep");
    const QString takes = root + QStringLiteral("/Music/Albums/2026/Live/Takes");
    QDir().mkpath(takes + QStringLiteral("/First"));
    QDir().mkpath(root + QStringLiteral("/Music/Albums/Studio/Mixes"));
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(takes);
    exporter_test::BrowserWindow frame(exporter, false, QSize(440, 300));
    OVLBrowserController &browser = frame.browser;
    OVLBrowserView *view = browser.browserView();

    // The last two columns shown whole: the one holding the chosen folder, then its contents.
    const auto showsChosen = [&](const QString &folder, int rows) {
        const QList<Column> shown = shownColumns(view);
        return shown.size() >= 2 && shown.last().folder == folder && shown.last().rows == rows &&
               shown.last().shownWhole && shown[shown.size() - 2].folder == QFileInfo(folder).path() &&
               shown[shown.size() - 2].shownWhole;
    };
    const auto describe = [&] {
        std::string out;
        for (const Column &c : shownColumns(view))
            out += c.folder.toStdString() + " rows " + std::to_string(c.rows) + (c.shownWhole ? " in view\n" : "\n");
        return out;
    };

    browser.connectButton()->click();
    ASSERT_TRUE(plat::test::runUntil([&] { return browser.isConnected() && !browser.isListing(); }));
    EXPECT_TRUE(plat::test::runUntil([&] { return showsChosen(takes, 1); })) << describe();

    // A folder never listed gets its column, which its listing fills.
    const QString studio = root + QStringLiteral("/Music/Albums/Studio");
    browser.selectPath(studio);
    EXPECT_TRUE(plat::test::runUntil([&] { return !browser.isListing() && showsChosen(studio, 1); })) << describe();

    browser.selectPath(takes);
    ASSERT_TRUE(plat::test::runUntil([&] { return !browser.isListing() && showsChosen(takes, 1); })) << describe();
    const qsizetype before = shownColumns(view).size();
    bool made = false;
    QObject::connect(&browser, &OVLBrowserController::folderMade, [&](bool m) { made = m; });
    browser.makeFolderNamed(QStringLiteral("Fresh"));
    ASSERT_TRUE(plat::test::runUntil([&] { return made && !browser.isListing(); }));
    const QString fresh = takes + QStringLiteral("/Fresh");
    EXPECT_TRUE(plat::test::runUntil([&] { return showsChosen(fresh, 0); })) << describe();
    const QList<Column> shown = shownColumns(view);
    EXPECT_EQ(shown.size(), before + 1) << describe();
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const Column &c) { return c.rows <= 0; }), 1) << describe();
}

} // namespace
