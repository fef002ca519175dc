// Adding, moving, renaming and removing library files on real folders; what the delegate hears;
// and the library used from several threads at once.
#include "LibraryTestSupport.h"

#include "MainThread.h"
#include "NotificationCenter.h"

#include <QUrl>

#include <atomic>
#include <thread>

namespace {

// Turns the delegate calls into short lines of text, in the order they arrive, so that a test can
// compare a whole history at once. The tests run processPendingEvents() before they read the
// lines.
class Log : public OVLLibraryModelDelegate {
public:
    void libraryFileAdded(OVLLibraryModel *, const QVariantMap &t) override { note("added " + t.value("name").toString()); }
    void libraryFileWillBeRenamed(OVLLibraryModel *, const QVariantMap &t) override
    {
        note("will rename " + t.value("name").toString());
    }
    void libraryFileRenamed(OVLLibraryModel *, const QVariantMap &t) override { note("renamed " + t.value("name").toString()); }
    void libraryGroupRenamed(OVLLibraryModel *, const QVariantMap &g) override { note("group renamed " + g.value("name").toString()); }
    void libraryFileRemoved(OVLLibraryModel *, const QVariantMap &t) override { note("removed " + t.value("name").toString()); }
    void libraryGroupRemoved(OVLLibraryModel *, const QVariantMap &g) override { note("group removed " + g.value("name").toString()); }
    void libraryFileMoved(OVLLibraryModel *, const QVariantMap &t) override { note("moved " + t.value("name").toString()); }
    // The list has no lock, so it relies on calls coming in on the main thread. A call from
    // elsewhere is still added, but leaves its mark in offMain for the test to find.
    void note(const QString &s)
    {
        if (!plat::isMainThread())
            offMain = true;
        lines << s;
    }
    QStringList lines;
    // Once set it stays set, so one stray call among hundreds is enough to show. It is atomic
    // because the call it has to catch would come from another thread.
    std::atomic<bool> offMain{false};
};

} // namespace

// One library takes the rows in order, and later rows lean on what earlier ones left behind. The
// second "Kept" becomes "Kept 1" just because the first is in G by then, and the second "Chosen"
// is refused for the same reason.
TEST_F(LibraryTest, AddingFiles)
{
    put("G/Song.aif");            // a plain file in the group's folder: renamed in place
    put("G/Taken.aif");
    put("G/Taken.original.aif");  // ... to the first free numbered name
    put("Other/My.Song.aif");     // elsewhere in the package: moved, as a container
    put("Other/Take.original.aif");
    put("G/Take.original.aif");   // the moved family member gets a numbered base
    const QString outsideFamily = put(root + "/out/Kept.original.m4a");
    const QString outsidePlain = put(root + "/out/My.Song.aif");
    const QString outsideNamed = put(root + "/out/Named.cached.aif");
    const QString refused = put(root + "/out/notes.txt");
    auto library = load();
    Log log;
    library->setDelegate(&log);
    // This snapshot of G is taken once and passed to later calls although the group has grown
    // since. Free names must therefore be sought in the library's present state and not in the map
    // handed in.
    const QVariantMap g = *library->infoForFile(ref(pkg + "/G"));

    struct Case {
        QString file;
        bool toTop;
        QString rename;
        QString result; // relative to the package; empty: refused
    } cases[] = {
        {pkg + "/G/Song.aif", false, {}, "G/Song.original.aif"},
        {pkg + "/G/Taken.aif", false, {}, "G/Taken 1.original.aif"},
        {pkg + "/Other/My.Song.aif", false, {}, "G/My.Song.aif"},
        {pkg + "/Other/Take.original.aif", false, {}, "G/Take 1.original.aif"},
        {outsideFamily, false, {}, "G/Kept.original.m4a"},
        {outsideFamily, false, {}, "G/Kept 1.original.m4a"},
        {outsidePlain, true, {}, "My.Song.original.aif"},
        {outsideNamed, false, "Chosen", "G/Chosen.cached.aif"},
        {outsideNamed, false, "Chosen", ""}, // a given name is not numbered: taken, so refused
        {refused, false, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.file));
        // An empty map stands for the top of the library, which is how "My.Song.original.aif" ends
        // up beside G and not in it.
        const OVLFileRef::Ptr result = library->addFile(ref(c.file), c.toTop ? QVariantMap() : g, c.rename);
        // A refused file gives a null reference. It is turned into an empty string here, so that
        // one comparison serves both outcomes.
        EXPECT_EQ(result ? QDir(pkg).relativeFilePath(result->path()) : QString(), c.result);
    }
    // The letters after the colon show what a track has: O an original, C a cached file, M a meta
    // list. My.Song.aif kept its plain name when it was moved and shows as K. Other has lost both
    // its files but remains as an empty group.
    EXPECT_EQ(tree(library->head()),
              (QStringList{"G/", "G/Chosen:C", "G/Kept 1:O", "G/Kept:O", "G/My.Song:K", "G/Song:O", "G/Take 1:O",
                           "G/Take:O", "G/Taken 1:O", "G/Taken:O", "My.Song:O", "Other/"}));
    // Copies leave the outside files where they were.
    EXPECT_EQ(files(root + "/out"), (QStringList{"Kept.original.m4a", "My.Song.aif", "Named.cached.aif", "notes.txt"}));
    plat::test::processPendingEvents();
    EXPECT_EQ(log.lines.count("added Kept"), 1);
    // Ten rows less the two refused ones make eight lines. The count of "added Kept" compares
    // whole lines, so "added Kept 1" is not part of it.
    EXPECT_EQ(log.lines.size(), 8);
}

// A link handed to the library as itself (not resolved) brings in its file's data: a track that
// is a link would be passed over by the next load, and lost with the link's target.
TEST_F(LibraryTest, AddedLinksBringTheirFilesData)
{
    // The targets have names unlike those of their links, so the results show that a track is
    // named after the link while its data comes from the target.
    const QString plain = put(root + "/elsewhere/x81.aif", "plain");
    const QString family = put(root + "/elsewhere/x82.original.m4a", "family");
    QDir().mkpath(root + "/links");
    ASSERT_TRUE(QFile::link(plain, root + "/links/Interview.aif"));
    ASSERT_TRUE(QFile::link(family, root + "/links/Concert.original.m4a"));
    ASSERT_TRUE(QFile::link(plain, root + "/links/Renamed.aif"));
    auto library = load();
    struct Case {
        QString link;
        QString rename;
        QString result;
        QString data;
    } cases[] = {
        {"Interview.aif", {}, "Interview.original.aif", "plain"},
        {"Concert.original.m4a", {}, "Concert.original.m4a", "family"},
        {"Renamed.aif", "Chosen", "Chosen.original.aif", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.link));
        // With false the reference stands for the link itself. A resolved one would carry the name
        // x81 or x82, and the case under test would not arise.
        const OVLFileRef::Ptr link = OVLFileRef::fileRefWithPath(root + "/links/" + c.link, false);
        ASSERT_TRUE(link);
        const OVLFileRef::Ptr result = library->addFile(link, QVariantMap(), c.rename);
        ASSERT_TRUE(result);
        EXPECT_EQ(QDir(pkg).relativeFilePath(result->path()), c.result);
        EXPECT_FALSE(QFileInfo(pkg + "/" + c.result).isSymLink());
        EXPECT_EQ(read(c.result), c.data);
    }
    // The first library is let go before the second load, so the tree below can come from nothing
    // but the files on disk.
    library.reset();
    EXPECT_EQ(tree(load()->head()), (QStringList{"Chosen:O", "Concert:O", "Interview:O"}));
    // This file was brought in twice, through two links, and is still in its place: the data was
    // copied and not moved.
    EXPECT_EQ(read(plain), "plain");
}

// The three files of a family share one base name, so a number has to be given to the family as a
// whole. With Take taken in B, A/Take.* becomes B/Take 1.*, the cached file and the meta list
// included, although just the original's name was in the way.
TEST_F(LibraryTest, MovingTracksKeepsFamiliesTogether)
{
    put("A/Take.original.aif");
    put("A/Take.cached.m4a");
    put("A/Take.meta.plist");
    put("B/Take.original.aif"); // the name is taken in B
    auto library = load();
    Log log;
    library->setDelegate(&log);
    const QVariantMap track = *library->infoForFile(ref(pkg + "/A/Take.original.aif"));
    ASSERT_TRUE(library->moveFile(track, *library->infoForFile(ref(pkg + "/B"))));
    EXPECT_EQ(files(pkg + "/B"), (QStringList{"Take 1.cached.m4a", "Take 1.meta.plist", "Take 1.original.aif", "Take.original.aif"}));
    EXPECT_TRUE(files(pkg + "/A").isEmpty());
    EXPECT_EQ(tree(library->head()), (QStringList{"A/", "B/", "B/Take 1:OCM", "B/Take:O"}));
    // The tree in memory is compared with one freshly loaded from disk, so a move that updated one
    // and not the other fails here.
    EXPECT_EQ(tree(library->head()), tree(load()->head()));
    // By any member's reference, back to the top.
    ASSERT_TRUE(library->moveFileRef(ref(pkg + "/B/Take 1.meta.plist"), {}));
    // The family keeps the name "Take 1" on its way back, though plain "Take" would be free at the
    // top. A number is given on a clash and is not taken back later.
    EXPECT_EQ(tree(library->head()), (QStringList{"A/", "B/", "B/Take:O", "Take 1:OCM"}));
    plat::test::processPendingEvents();
    // One line for a move and not one for each of the three files, with the name the track has
    // after the move.
    EXPECT_EQ(log.lines, (QStringList{"moved Take 1", "moved Take 1"}));
}

TEST_F(LibraryTest, RenamingIsAllOrNothing)
{
    put("G/Take.original.aif", "o");
    put("G/Take.cached.m4a", "c");
    put("G/Take.meta.plist", "m");
    put("G/Other.original.aif");
    auto library = load();
    Log log;
    library->setDelegate(&log);
    // After loading, a stray list in the way of one member.
    put("G/New.meta.plist", "stray");
    // The same snapshot serves all five rows. That works because the first four are refused and
    // leave the track as it was; the fifth, "Fine", makes the map out of date, so the later calls
    // look the track up again.
    const QVariantMap track = *library->infoForFile(ref(pkg + "/G/Take.original.aif"));
    // Four ways to be refused: "New" meets a file the library has not heard of, "Other" belongs to
    // another track, "a/b" holds a path separator, and the empty name is no name. The folder is
    // listed after each row, so a family left half renamed would show.
    struct Case {
        QString name;
        bool ok;
        QStringList files;
    } cases[] = {
        {"New", false, {"New.meta.plist", "Other.original.aif", "Take.cached.m4a", "Take.meta.plist", "Take.original.aif"}},
        {"Other", false, {"New.meta.plist", "Other.original.aif", "Take.cached.m4a", "Take.meta.plist", "Take.original.aif"}},
        {"a/b", false, {"New.meta.plist", "Other.original.aif", "Take.cached.m4a", "Take.meta.plist", "Take.original.aif"}},
        {"", false, {"New.meta.plist", "Other.original.aif", "Take.cached.m4a", "Take.meta.plist", "Take.original.aif"}},
        {"Fine", true, {"Fine.cached.m4a", "Fine.meta.plist", "Fine.original.aif", "New.meta.plist", "Other.original.aif"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.name));
        EXPECT_EQ(library->renameTrack(track, c.name), c.ok);
        EXPECT_EQ(files(pkg + "/G"), c.files);
    }
    // The contents are checked too, as the right names over swapped or overwritten files would
    // pass the listings above.
    EXPECT_EQ(read("G/Fine.original.aif"), "o");
    EXPECT_EQ(read("G/New.meta.plist"), "stray");
    EXPECT_EQ(tree(library->head()), (QStringList{"G/", "G/Fine:OCM", "G/Other:O"}));

    // A name edit tells the delegate around the rename; a group's folder is renamed too.
    ASSERT_TRUE(library->setTrackName(*library->infoForFile(ref(pkg + "/G/Fine.cached.m4a")), "Edited"));
    ASSERT_TRUE(library->setGroupName(*library->infoForFile(ref(pkg + "/G")), "Renamed"));
    // The package's own folder is the top group, and its name cannot be set this way.
    EXPECT_FALSE(library->setGroupName(*library->infoForFile(ref(pkg)), "Top"));
    EXPECT_EQ(tree(library->head()), (QStringList{"Renamed/", "Renamed/Edited:OCM", "Renamed/Other:O"}));
    EXPECT_EQ(tree(library->head()), tree(load()->head()));
    plat::test::processPendingEvents();
    // renameTrack() sends just the line after the fact, while setTrackName() also sends one before
    // it, still with the old name. The four refused names and the refused group name leave no
    // line.
    EXPECT_EQ(log.lines, (QStringList{"renamed Fine", "will rename Fine", "renamed Edited", "group renamed Renamed"}));
}

TEST_F(LibraryTest, RemovingTracksAndGroups)
{
    put("Take.original.aif");
    put("Take.cached.m4a");
    put("Take.meta.plist");
    put("G/Sub/X.original.aif");
    auto library = load();
    Log log;
    library->setDelegate(&log);
    int changes = 0;
    // The observer writes to changes through a reference. The guard is declared after that counter
    // and so is destroyed before it.
    plat::ObserverGuard guard(plat::NotificationCenter::defaultCenter(),
                              plat::NotificationCenter::defaultCenter().addObserver(
                                  kOVLLibraryChangedNotification, library.get(), [&](const plat::Notification &) { ++changes; }));

    // The meta list (the edits) goes to the trash with the original; the cached copy is made
    // again from them.
    ASSERT_TRUE(library->removeFile(*library->infoForFile(ref(pkg + "/Take.meta.plist"))));
    // The meta list's reference was enough to remove the whole family. The cached file is in
    // neither this list nor the next one, so it was deleted outright.
    EXPECT_EQ(trashed(), (QStringList{"Take.meta.plist", "Take.original.aif"}));
    EXPECT_EQ(packageFiles(), QStringList{"G/Sub/X.original.aif"});
    ASSERT_TRUE(library->removeGroup(*library->infoForFile(ref(pkg + "/G"))));
    // A group goes to the trash as one folder with its subfolders inside, hence the single entry
    // "G".
    EXPECT_EQ(trashed(), (QStringList{"G", "Take.meta.plist", "Take.original.aif"}));
    EXPECT_TRUE(QFile::exists(root + "/data/Trash/files/G/Sub/X.original.aif"));
    // The top group cannot be removed, and an empty map names no track. Both calls return false
    // and add no line to the log.
    EXPECT_FALSE(library->removeGroup(library->head()));
    EXPECT_FALSE(library->removeFile({}));
    EXPECT_TRUE(tree(library->head()).isEmpty());
    plat::test::processPendingEvents();
    EXPECT_EQ(log.lines, (QStringList{"removed Take", "group removed G"}));
    // Two removals before the pending events are run come to a single notification.
    EXPECT_EQ(changes, 1);

    // Groups made at run time, numbered when the name is taken.
    const auto a = library->createGroupWithName("Interviews", {});
    const auto b = library->createGroupWithName("Interviews", {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->value("name").toString(), "Interviews 1");
    EXPECT_TRUE(library->createGroupWithName("Inner", *a));
    EXPECT_FALSE(library->createGroupWithName("a/b", {}));
    EXPECT_EQ(tree(library->head()), tree(load()->head()));
    EXPECT_EQ(library->groupWithName("Inner", *a)->value("name").toString(), "Inner");
    plat::test::processPendingEvents();
    // The three groups made since then raise the count from 1 to 4; the refused "a/b" adds
    // nothing.
    EXPECT_EQ(changes, 4);
}

// What a file manager does to put an item back: each trashed file returns to the place its
// .trashinfo names.
static void putBackFromTrash(const QString &trash)
{
    // Only plain files are put back, hidden ones included. A trashed folder would be passed over,
    // so this helper suits tracks and not groups.
    for (const QString &name : QDir(trash + "/files").entryList(QDir::Files | QDir::Hidden)) {
        QFile info(trash + "/info/" + name + ".trashinfo");
        ASSERT_TRUE(info.open(QIODevice::ReadOnly)) << qPrintable(name);
        QString original;
        // The path is stored percent-encoded: a line "Path=/m/My%20Take.aif" loses its first five
        // characters and becomes "/m/My Take.aif".
        for (const QByteArray &line : info.readAll().split('\n'))
            if (line.startsWith("Path="))
                original = QUrl::fromPercentEncoding(line.mid(5));
        ASSERT_FALSE(original.isEmpty()) << qPrintable(name);
        // QFile::rename() does not overwrite, so this fails if something has taken the old place
        // in the meantime.
        ASSERT_TRUE(QFile::rename(trash + "/files/" + name, original)) << qPrintable(original);
        info.remove();
    }
}

TEST_F(LibraryTest, ARemovedTrackPutBackFromTheTrashKeepsItsEdits)
{
    put("Take.original.aif");
    put("Take.cached.m4a", "cache");
    auto library = load();
    // A nested dictionary and a fractional number are included, so the comparison at the end
    // covers more than flat text.
    const QVariantMap edits{{"Description", "AAC, 128 kbps"}, {"AudioFileEditorSettings", QVariantMap{{"duration", 29.5}}}};
    ASSERT_TRUE(library->setMetaForFile(edits, ref(pkg + "/Take.original.aif")));
    // The edits are read again from disk before the removal, which shows that the meta list was
    // really written.
    library = load();
    ASSERT_EQ(tree(library->head()), QStringList{"Take:OCM"});
    ASSERT_TRUE(library->removeFile(*library->infoForFile(ref(pkg + "/Take.original.aif"))));
    EXPECT_TRUE(packageFiles().isEmpty());

    putBackFromTrash(root + "/data/Trash");
    library = load();
    EXPECT_EQ(tree(library->head()), QStringList{"Take:OM"}) << "the cached copy is made again";
    EXPECT_EQ(library->getMetaForFile(ref(pkg + "/Take.original.aif")), edits);

    // A track whose only audio is its cached file (a recording not yet given its original):
    // that file is the recording and goes to the trash with the edits.
    put("Solo.cached.aif", "solo");
    // The file was written after the load, so the library has to be told of it before it can take
    // a meta list.
    library->noteNewFile(ref(pkg + "/Solo.cached.aif"));
    ASSERT_TRUE(library->setMetaForFile(edits, ref(pkg + "/Solo.cached.aif")));
    ASSERT_TRUE(tree(library->head()).contains("Solo:CM"));
    ASSERT_TRUE(library->removeFile(*library->infoForFile(ref(pkg + "/Solo.cached.aif"))));
    // Compare Take above, whose cached file was not kept: there the original could replace it,
    // here nothing else holds the sound.
    EXPECT_EQ(trashed(), (QStringList{"Solo.cached.aif", "Solo.meta.plist"}));
    EXPECT_EQ(read(root + "/data/Trash/files/Solo.cached.aif"), "solo");
}

TEST_F(LibraryTest, AdoptsTheFolderOfEarlierRecordings)
{
    const QString old = root + "/Music/Quavix Studio Library";
    put(old + "/Take.original.m4a", "new take");
    put(old + "/Take.meta.plist", "meta");
    put(old + "/Take.cached.aif", "cache");
    put(old + "/Solo.original.aif");
    put(old + "/Shows/Ep 1.original.mp3", "ep1");
    put(old + "/notes.txt", "kept");
    put("Take.original.m4a", "older take"); // in the package already
    put("Shows/Ep 0.original.mp3");
    auto library = load();
    // The count is of recordings and not of files: Take with its three files, Solo and Ep 1 make
    // 3.
    EXPECT_EQ(library->adoptFolder(old), 3);
    library->reload();
    // A clash is settled by numbering, for folders as for tracks: the incoming Shows becomes
    // "Shows 1" and is not merged with the one already there, and the whole Take family becomes
    // "Take 1".
    EXPECT_EQ(tree(library->head()),
              (QStringList{"Shows 1/", "Shows 1/Ep 1:O", "Shows/", "Shows/Ep 0:O", "Solo:O", "Take 1:OCM", "Take:O"}));
    EXPECT_EQ(read("Take 1.original.m4a"), "new take");
    EXPECT_EQ(read("Take 1.meta.plist"), "meta");
    EXPECT_EQ(read("Take.original.m4a"), "older take");
    // What is no recording stays where it was.
    EXPECT_EQ(files(old), QStringList{"notes.txt"});
    // -1 tells a folder that cannot be adopted, here a missing one and the package itself, from a
    // folder that was adopted.
    EXPECT_EQ(library->adoptFolder(root + "/missing"), -1);
    EXPECT_EQ(library->adoptFolder(pkg), -1);
}

TEST_F(LibraryTest, ThreadsWorkOnSnapshotsWhileTheMainThreadEdits)
{
    // Ten tracks in each of four groups. The main thread later touches G0 and G2 while the
    // importer writes to G1, so their edits meet in the shared library and not on the same tracks.
    for (int i = 0; i < 40; ++i)
        put(QString("G%1/T%2.original.aif").arg(i % 4).arg(i));
    auto library = load();
    Log log;
    library->setDelegate(&log);
    std::atomic<bool> stop{false};
    std::atomic<int> walked{0}, imported{0};
    // The cache loader's way: walk a snapshot, look each member up again.
    std::thread loader([&] {
        while (!stop) {
            // The snapshot is a value of its own, so the walk stays valid while others edit. A
            // member found in it may be gone by the time it is looked up, and so the answer is not
            // checked.
            const QVariantMap head = library->head();
            for (const QVariant &g : head.value("Groups").toMap())
                for (const QVariant &t : g.toMap().value("Files").toMap())
                    if (auto f = t.toMap().value("Original").value<OVLFileRef::Ptr>())
                        library->infoForFile(f);
            ++walked;
        }
    });
    // The importer's way: families written into a group's folder and noted.
    std::thread importer([&] {
        for (int i = 0; i < 60; ++i) {
            // A path is free at the moment it is asked for. Writing the file and noting it before
            // the next round is what moves the next name on from "Import" to "Import 1".
            const QString path = library->pathForNewOriginalFileWithName("Import.aif", ref(pkg + "/G1"));
            if (path.isEmpty())
                continue;
            put(path);
            library->noteNewFile(ref(path));
            library->setMeta({{"n", i}}, ref(path));
            ++imported;
        }
    });
    // The main thread renames and removes meanwhile.
    for (int i = 0; i < 40; i += 2) {
        // i is even, so i % 4 is 0 or 2: the ten tracks of G0 are removed and the ten of G2
        // renamed.
        const auto track = library->infoForFile(ref(QString("%1/G%2/T%3.original.aif").arg(pkg).arg(i % 4).arg(i)));
        ASSERT_TRUE(track);
        if (i % 4 == 0)
            EXPECT_TRUE(library->removeFile(*track));
        else
            EXPECT_TRUE(library->renameTrack(*track, QString("R%1").arg(i)));
        plat::test::processPendingEvents();
    }
    // The importer finishes first, with the loader still walking beside it, and then the loader is
    // told to stop. The pending events are run after both have ended, so what the threads left
    // queued is delivered before the checks.
    importer.join();
    stop = true;
    loader.join();
    plat::test::processPendingEvents();
    // A round that got no path was skipped without a failure of its own and would show here as a
    // lower count.
    EXPECT_EQ(imported, 60);
    EXPECT_GT(walked, 0);
    EXPECT_FALSE(log.offMain);
    EXPECT_EQ(tree(library->head()), tree(load()->head()));
    // 40 at the start, 10 removed and 60 imported make 90; the renames do not change the number.
    EXPECT_EQ(library->fileCountInGroup({}), 40 - 10 + 60);
}
