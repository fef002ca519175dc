// The library over real folders: loading and its repairs, names for new files, the recorder's
// hand-over, meta lists (read back with python3's plistlib), upgrades and free space.
#include "LibraryTestSupport.h"
#include "OVLLibraryPackage.h"

#include "PropertyList.h"

#include <QThread>

#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prints a property list as one line of JSON, together with whether the file begins with the
// binary format's mark. The keys are sorted so that the text can be compared as it is, and values
// JSON has no form for, such as dates, are printed as strings.
const char *kReadMeta = R"(
import plistlib, sys, json
raw = open(sys.argv[1], 'rb').read()
d = plistlib.loads(raw)
print(json.dumps({'binary': raw.startswith(b'bplist00'), 'list': d}, sort_keys=True, default=str))
)";

} // namespace

TEST_F(LibraryTest, LoadingNamesAndRepairsFolders)
{
    // Two cached files for one base are surplus, and both go to the trash, with an original or
    // without. A single one with no original is renamed and keeps its extension: Tune.cached.aif
    // becomes Tune.original.aif. The base name is what stands before the kind and the extension,
    // so a.b.c.cached.aif belongs to "a.b.c".
    struct Case {
        const char *what;
        QStringList files;
        QStringList tree;     // after loading
        QStringList left;     // files in the package afterwards
        QStringList trashed;  // names in the trash
    } cases[] = {
        {"one family", {"Take.original.m4a", "Take.cached.aif", "Take.meta.plist"}, {"Take:OCM"},
         {"Take.cached.aif", "Take.meta.plist", "Take.original.m4a"}, {}},
        {"surplus cached files and orphan meta lists go to the trash",
         {"Song.original.aif", "Song.cached.aif", "Song.cached.m4a", "Old.meta.plist"}, {"Song:O"},
         {"Song.original.aif"}, {"Old.meta.plist", "Song.cached.aif", "Song.cached.m4a"}},
        {"a lone cached file becomes the original", {"Tune.cached.aif", "Tune.meta.plist"}, {"Tune:OM"},
         {"Tune.meta.plist", "Tune.original.aif"}, {}},
        {"a plain file is no track", {"Take.m4a", "notes.txt"}, {}, {"Take.m4a", "notes.txt"}, {}},
        {"two lone cached files leave no track", {"Lost.cached.aif", "Lost.cached.m4a"}, {}, {},
         {"Lost.cached.aif", "Lost.cached.m4a"}},
        {"groups at any depth", {"G/Sub/X.original.wav", "G/Y.cached.m4a", "Empty/.hidden", "Z.original.mp3"},
         {"Empty/", "G/", "G/Sub/", "G/Sub/X:O", "G/Y:O", "Z:O"},
         {"Empty/.hidden", "G/Sub/X.original.wav", "G/Y.original.m4a", "Z.original.mp3"}, {}},
        {"dotted names", {"My.Song.original.aif", "My.Song.meta.plist", "a.b.c.cached.aif"},
         {"My.Song:OM", "a.b.c:O"}, {"My.Song.meta.plist", "My.Song.original.aif", "a.b.c.original.aif"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(pkg).removeRecursively();
        // The trash lies under data, so it is emptied along with the package. Otherwise a row
        // would also find the files trashed by the row before.
        QDir(root + "/data").removeRecursively();
        QDir().mkpath(pkg);
        for (const QString &f : c.files)
            put(f);
        auto library = load();
        EXPECT_EQ(tree(library->head()), c.tree);
        EXPECT_EQ(packageFiles(), c.left);
        EXPECT_EQ(trashed(), c.trashed);
        // A second load finds the same tree and changes nothing more.
        EXPECT_EQ(tree(load()->head()), c.tree);
        // The repairs must settle in one pass. A load that went on renaming or trashing would
        // change the user's files at every start.
        EXPECT_EQ(packageFiles(), c.left);
    }
}

TEST_F(LibraryTest, LookUpAndStaleMembers)
{
    put("G/Take.original.m4a");
    put("G/Take.cached.aif");
    auto library = load();
    // The package folder itself is a valid thing to look up and gives the top group, the one whose
    // FileType is "Library".
    const QVariantMap top = *library->infoForFile(ref(pkg));
    EXPECT_EQ(top.value("FileType").toString(), "Library");
    EXPECT_EQ(library->infoForFile(ref(pkg + "/G"))->value("name").toString(), "G");
    EXPECT_EQ(library->infoForFile(ref(pkg + "/G/Take.cached.aif"))->value("name").toString(), "Take");
    // The parent folder, the root of the file system, a null reference and a track-like file
    // elsewhere all give no value, and none of them is an error.
    EXPECT_FALSE(library->infoForFile(ref(root)));
    EXPECT_FALSE(library->infoForFile(ref("/")));
    EXPECT_FALSE(library->infoForFile(nullptr));
    EXPECT_FALSE(library->infoForFile(ref(put(root + "/outside/Take.original.m4a"))));
    // The empty map stands for the top group, and the count reaches into subgroups: the one track
    // is in G. In the next line nullopt stands for the top as well.
    EXPECT_EQ(library->fileCountInGroup({}), 1);
    EXPECT_EQ(library->subGroupsInGroup(std::nullopt).keys(), QStringList{"G"});

    // A member moved away behind the library's back no longer counts.
    ASSERT_TRUE(QFile::rename(pkg + "/G/Take.cached.aif", root + "/Take.cached.aif"));
    // The look-up notices that the file is gone and leaves "Cached" out of its answer, without a
    // reload. The path for a cached file is still given below, though nothing is there now.
    const QVariantMap track = *library->infoForFile(ref(pkg + "/G/Take.original.m4a"));
    EXPECT_FALSE(track.contains("Cached"));
    EXPECT_EQ(library->cachedPathForFile(ref(pkg + "/G/Take.original.m4a")), pkg + "/G/Take.cached.aif");
}

TEST_F(LibraryTest, NamesForNewFiles)
{
    put("Take.original.m4a");
    auto library = load();
    const OVLFileRef::Ptr folder = ref(pkg);
    // A reservation holds a base name without any file on disk. The second attempt returns false,
    // so a caller can tell that someone else has it.
    EXPECT_TRUE(library->reserveName("Take 1"));
    EXPECT_FALSE(library->reserveName("Take 1"));
    // "Take" belongs to a track and "Take 1" is reserved, so the first free name is "Take 2".
    // Asking does not reserve it: the next line gets the same base again for a cached file.
    EXPECT_EQ(library->pathForNewOriginalFileWithName("Take.m4a", folder), pkg + "/Take 2.original.m4a");
    EXPECT_EQ(library->pathForNewCacheFileWithName("Take.m4a", folder), pkg + "/Take 2.cached.m4a");
    library->removeReservedName("Take 1");
    EXPECT_EQ(library->pathForNewOriginalFileWithName("Take.m4a", folder), pkg + "/Take 1.original.m4a");
    // With nothing before the extension there is no base to number, so the number alone becomes
    // the name, without the usual space. A name with no extension gets none either, as the next
    // line shows.
    EXPECT_EQ(library->pathForNewOriginalFileWithName(".m4a", folder), pkg + "/1.original.m4a");
    EXPECT_EQ(library->pathForNewOriginalFileWithName("Fresh", folder), pkg + "/Fresh.original");
    // A file in the way counts as taken, though it is no track.
    put("Busy.original.aif");
    // Both files come after the load, so neither is a track. Busy.cached.aif itself is not on
    // disk, and an original with the same base does not stop a cached file from taking that name.
    put("Busy 1.cached.aif");
    EXPECT_EQ(library->pathForNewCacheFileWithName("Busy.aif", folder), pkg + "/Busy.cached.aif");

    // Bad input: a name that leaves the folder, one too long for the file system, every number
    // taken, no folder.
    EXPECT_TRUE(library->pathForNewOriginalFileWithName("../x.m4a", folder).isEmpty());
    EXPECT_TRUE(library->pathForNewOriginalFileWithName("a/b.m4a", folder).isEmpty());
    // 250 letters and the 13 characters of ".original.m4a" make 263, above the 255 bytes that
    // Linux file systems commonly allow for a name.
    EXPECT_TRUE(library->pathForNewOriginalFileWithName(QString(250, 'n') + ".m4a", folder).isEmpty());
    // "Full" and "Full 1" to "Full 9999" are reserved. The search gives up there and returns an
    // empty path, so it cannot go on without end.
    library->reserveName("Full");
    for (int i = 1; i < 10000; ++i)
        library->reserveName("Full " + QString::number(i));
    EXPECT_TRUE(library->pathForNewOriginalFileWithName("Full.m4a", folder).isEmpty());
    EXPECT_TRUE(library->pathForNewOriginalFileWithName("Take.m4a", nullptr).isEmpty());
    // Here the folder's reference leads to a plain file, which cannot hold a recording.
    EXPECT_TRUE(library->pathForNewOriginalFileWithName("Take.m4a", ref(put("file"))).isEmpty());
}

TEST_F(LibraryTest, TheRecordersHandOverMakesATrackAFreshLibraryLoads)
{
    auto library = load();
    const OVLFileRef::Ptr folder = ref(pkg);
    const QString path = library->pathForNewOriginalFileWithName("Interview.m4a", folder);
    ASSERT_EQ(path, pkg + "/Interview.original.m4a");
    // The name is held while the file is being written. Until the file is noted the library has no
    // track of that name to keep others away from it.
    ASSERT_TRUE(library->reserveName("Interview"));
    // Half a second of real AAC sound, so the track is a true audio file and not just a file with
    // the right name.
    ASSERT_TRUE(plat::test::runTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5",
                                               "-c:a", "aac", "-y", path}));
    const OVLFileRef::Ptr file = ref(path);
    // Noted once the file is complete, and before the meta is set, so that the list is attached to
    // a track the library knows.
    library->noteNewFile(file);
    const QVariantMap meta{{"Description", "AAC, 128kbps"},
                           {"AudioFileEditorSettings", QVariantMap{{"duration", 0.5}}}};
    ASSERT_TRUE(library->setMeta(meta, file));
    // Released last: from here on the track itself keeps the name taken.
    library->removeReservedName("Interview");
    EXPECT_TRUE(library->reservedNames().isEmpty());
    // A recording made into a folder outside the package stays out of it.
    library->noteNewFile(ref(put(root + "/Elsewhere/Take.original.m4a")));
    EXPECT_EQ(tree(library->head()), QStringList{"Interview:OM"});
    EXPECT_EQ(packageFiles(), (QStringList{"Interview.meta.plist", "Interview.original.m4a"}));

    // A second library knows just what is on disk, so it shows that the hand-over left nothing in
    // memory alone.
    auto fresh = load();
    EXPECT_EQ(tree(fresh->head()), QStringList{"Interview:OM"});
    EXPECT_EQ(*fresh->getMetaForFile(ref(path)), meta);
    // Python's own reader checks the file, so a mistake shared by the library's reader and writer
    // cannot hide. The meta is stored one level down, under "User".
    const QString json = python(kReadMeta, {pkg + "/Interview.meta.plist"});
    EXPECT_EQ(json, R"({"binary": true, "list": {"User": {"AudioFileEditorSettings": {"duration": 0.5}, )"
                    R"("Description": "AAC, 128kbps"}}})");

    // A key another program put into the list survives the library's next write.
    python("import plistlib, sys\n"
           "p = sys.argv[1]\nd = plistlib.load(open(p, 'rb'))\nd['Foreign'] = [1, 'two']\n"
           "plistlib.dump(d, open(p, 'wb'), fmt=plistlib.FMT_BINARY)",
           {pkg + "/Interview.meta.plist"});
    // The new meta replaces the whole of "User", which is why the editor settings are gone below,
    // while keys beside "User" are carried over.
    ASSERT_TRUE(fresh->setMetaForFile({{"Description", "edited"}}, ref(path)));
    EXPECT_EQ(python(kReadMeta, {pkg + "/Interview.meta.plist"}),
              R"({"binary": true, "list": {"Foreign": [1, "two"], "User": {"Description": "edited"}}})");
}

TEST_F(LibraryTest, BadMetaListsReadAsEmptyAndAreNeverWrittenOver)
{
    // The binary format ends in a trailer that says where its parts are. Cutting nine bytes off
    // the end damages it, which makes the "truncated" row unreadable.
    const QByteArray valid = plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"a", 1}}}},
                                                        plat::PlistFormat::Binary);
    // What decides is whether the top of the list is a dictionary. If it is, a "User" of the wrong
    // type reads as empty and may be replaced. Otherwise writing would destroy something not
    // understood, so it is refused; a file of no bytes counts among these.
    struct Case {
        const char *what;
        QByteArray bytes;
        QVariantMap user;
        bool writable;
    } cases[] = {
        {"valid", valid, {{"a", 1}}, true},
        {"not a property list", "hello, world", {}, false},
        {"truncated", valid.left(valid.size() - 9), {}, false},
        {"array at the top", plat::dataFromPropertyList(QVariantList{1, 2}, plat::PlistFormat::XML), {}, false},
        {"User no dictionary", plat::dataFromPropertyList(QVariantMap{{"User", "text"}}, plat::PlistFormat::XML), {},
         true},
        {"empty file", "", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString original = put("T.original.aif");
        put("T.meta.plist", c.bytes);
        auto library = load();
        // An unreadable list gives an empty dictionary and not a missing value. The missing value
        // is kept for files outside the library, as the end of this test shows.
        EXPECT_EQ(library->getMetaForFile(ref(original)), std::optional<QVariantMap>(c.user));
        EXPECT_EQ(library->setMetaForFile({{"b", 2}}, ref(original)), c.writable);
        EXPECT_EQ(library->setMeta({{"b", 2}}, ref(original)), c.writable);
        if (!c.writable) {
            QFile list(pkg + "/T.meta.plist");
            ASSERT_TRUE(list.open(QIODevice::ReadOnly));
            // The bytes are compared after both ways of writing have been tried, so a refusal that
            // had already emptied the file would be caught.
            EXPECT_EQ(list.readAll(), c.bytes);
        }
    }
    // A file outside the library has no meta to give or take.
    const QString outside = put(root + "/out/T.original.aif");
    auto library = load();
    EXPECT_FALSE(library->getMetaForFile(ref(outside)));
    EXPECT_FALSE(library->setMetaForFile({{"b", 2}}, ref(outside)));
    // The refused write must not leave a new meta list beside the outside file either.
    EXPECT_FALSE(QFile::exists(root + "/out/T.meta.plist"));
}

TEST_F(LibraryTest, AMetaWriteThatFailsSaysSo)
{
    const QString original = put("G/T.original.aif");
    auto library = load();
    const QString folder = pkg + "/G";
    // Without write permission on the folder no new file can be made in it, and this track has no
    // meta list yet.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Permissions do not hold root back; an immutable folder does.
    const bool immutable = geteuid() == 0 && plat::test::runTool("chattr", {"+i", folder});
    if (geteuid() == 0 && !immutable)
        GTEST_SKIP() << "no way to make a folder read-only for root here";
    EXPECT_FALSE(library->setMeta({{"duration", 1.0}}, ref(original)));
    EXPECT_FALSE(library->setMetaForFile({{"duration", 1.0}}, ref(original)));
    // The flag has to go before the permissions are given back, because an immutable folder
    // refuses a change of mode as well.
    if (immutable)
        plat::test::runTool("chattr", {"-i", folder});
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A failed write must leave no trace: no "Meta" in the track, and no half-written or temporary
    // file in the folder. The same call then succeeds, so the failure does not stick.
    EXPECT_FALSE(library->infoForFile(ref(original))->contains("Meta"));
    EXPECT_EQ(files(folder), QStringList{"T.original.aif"});
    EXPECT_TRUE(library->setMeta({{"duration", 1.0}}, ref(original)));
}

TEST_F(LibraryTest, BadNamesAndLinksAreSkipped)
{
    put("Good.original.aif");
    // A name that is not UTF-8.
    const QByteArray bad = QFile::encodeName(pkg) + "/\xff\xfe.original.aif";
    FILE *f = fopen(bad.constData(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A folder that links back to the package, one that leads out of it, a file link beside
    // its target, and a link that leads nowhere.
    put(root + "/outside/Out.original.aif");
    // Followed, this link would lead into the package again and again without end. Away would
    // bring in tracks that are not in the package, and Other would list Good's file a second time.
    ASSERT_EQ(symlink(QFile::encodeName(pkg).constData(), QFile::encodeName(pkg + "/Loop").constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(root + "/outside").constData(), QFile::encodeName(pkg + "/Away").constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(pkg + "/Good.original.aif").constData(),
                      QFile::encodeName(pkg + "/Other.cached.aif").constData()), 0);
    ASSERT_EQ(symlink("/nowhere", QFile::encodeName(pkg + "/Gone.cached.aif").constData()), 0);
    put("Locked/In.original.aif");
    // With no permissions at all the folder cannot be listed by an ordinary user, though root
    // still can. The check below therefore accepts lines under Locked/ but does not ask for them.
    QFile::setPermissions(pkg + "/Locked", QFileDevice::Permissions());

    auto library = load();
    const QStringList t = tree(library->head());
    EXPECT_TRUE(t.contains("Good:O")) << t.join(", ").toStdString();
    for (const QString &line : t)
        EXPECT_TRUE(line == "Good:O" || line.startsWith("Locked/")) << qPrintable(line);
    // What is skipped is left in its place; being unusable is no reason to go to the trash.
    EXPECT_TRUE(trashed().isEmpty());
    EXPECT_TRUE(QFile::exists(pkg + "/Good.original.aif"));
    EXPECT_TRUE(QFile::exists(root + "/outside/Out.original.aif"));
    // Given back so that the folder can be emptied when the test's files are cleaned up.
    QFile::setPermissions(pkg + "/Locked", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::unlink(bad.constData()); // Qt cannot name it to clean it up
}

// Audio kept elsewhere and linked into the package is no track the library lists, but its
// family is the user's: the meta list (the edits) and cached files beside the link stay as they
// are, also when the link leads nowhere for now (a disk not mounted).
TEST_F(LibraryTest, FamiliesOfLinkedAudioAreLeftAlone)
{
    // The rows mirror the repairs of an ordinary load, which a link holds back. Two cached files
    // would be surplus and a lone one would become the original, but with linked audio of the same
    // base they stay as they are. The last row shows that this protects just that family: Old has
    // no link and its list is trashed.
    struct Case {
        const char *what;
        QStringList files;
        QStringList links;   // names in the package; "Gone..." leads nowhere, the rest to audio outside
        QStringList tree;    // after loading
        QStringList trashed; // names in the trash
    } cases[] = {
        {"a linked original keeps its meta list", {"Take.meta.plist"}, {"Take.original.m4a"}, {}, {}},
        {"a link that leads nowhere keeps its meta list", {"Gone.meta.plist"}, {"Gone.original.m4a"}, {}, {}},
        {"a linked original keeps its cached files", {"Mix.cached.aif", "Mix.cached.m4a", "Mix.meta.plist"},
         {"Mix.original.m4a"}, {"Mix:CM"}, {}},
        {"a lone cached file beside a linked one stays cached", {"Solo.cached.aif", "Solo.meta.plist"},
         {"Solo.cached.m4a"}, {"Solo:CM"}, {}},
        {"a linked meta list is no left-over", {"Real.original.aif"}, {"Lone.meta.plist"}, {"Real:O"}, {}},
        {"beside them a left-over meta list goes to the trash", {"Old.meta.plist", "Song.original.aif"},
         {"Take.original.m4a"}, {"Song:O"}, {"Old.meta.plist"}},
    };
    // A real property list, so that a load which rewrote it would have something to write, and the
    // byte comparison below would show it.
    const QByteArray edits = plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"Markers", 3}}}},
                                                        plat::PlistFormat::Binary);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(pkg).removeRecursively();
        QDir(root + "/data").removeRecursively();
        QDir().mkpath(pkg);
        const QString outside = put(root + "/elsewhere/audio.m4a", "linked audio");
        for (const QString &f : c.files)
            put(f, f.endsWith(".meta.plist") ? edits : QByteArray("audio"));
        // Names beginning with "Gone" point at a path that does not exist, like a disk not
        // mounted; the others point at the audio outside.
        for (const QString &l : c.links)
            ASSERT_TRUE(QFile::link(l.startsWith("Gone") ? root + "/unmounted/Gone.m4a" : outside, pkg + "/" + l));
        // What the package should hold afterwards: the files and links put in, sorted as the
        // listing is, less those the row expects in the trash.
        QStringList everything = c.files + c.links;
        everything.sort();
        for (const QString &t : c.trashed)
            everything.removeAll(t);

        auto library = load();
        EXPECT_EQ(tree(library->head()), c.tree);
        EXPECT_EQ(packageFiles(), everything);
        EXPECT_EQ(trashed(), c.trashed);
        for (const QString &f : everything)
            if (f.endsWith(".meta.plist") && !c.links.contains(f)) {
                // Links are left out of this check, since opening one would read the audio it
                // leads to and not a list.
                QFile list(pkg + "/" + f);
                ASSERT_TRUE(list.open(QIODevice::ReadOnly)) << qPrintable(f);
                EXPECT_EQ(list.readAll(), edits) << qPrintable(f);
            }
        EXPECT_EQ(read(outside), "linked audio");
        // The next load finds it all as it was.
        EXPECT_EQ(tree(load()->head()), c.tree);
        EXPECT_EQ(packageFiles(), everything);
    }
}

// An import, a meta write or a recording's tag pass killed half-way leaves a hidden private item in the folder; the next
// load removes those of processes that have ended, in every group, and leaves a running one's.
TEST_F(LibraryTest, WhatKilledCopiesLeftIsRemovedAtTheNextLoad)
{
    // The number after ".qv-copy-" is the id of the process that made the item. One id belongs to
    // a process that has ended, the other to this test, which is surely still running.
    const QString ended = QString::number(plat::test::endedProcessId());
    const QString running = QString::number(::getpid());
    put("Take.original.m4a");
    put(".qv-copy-" + ended + "-0-Import.original.m4a", QByteArray(1 << 20, 'a'));
    // A private folder has to go as a whole. Taken for a group, it would bring the unfinished
    // original deep inside it into the library.
    put("G/.qv-copy-" + ended + "-4-Folder/Deep/part.original.aif");
    put("G/Sub/.qv-copy-" + ended + "-7-Take.meta.plist");
    put("G/.qv-copy-" + ended + "-0-Song.original.m4a.tagging"); // a recording's tag pass
    put(".qv-copy-" + ended + "-2-import-a1B2c3/0.original.m4a");
    put(".qv-copy-" + running + "-1-Busy.original.m4a");
    put(root + "/outside/kept");
    // A link to a folder is the risky kind: removal must take the link away and not empty the
    // folder behind it, which holds "kept".
    ASSERT_TRUE(QFile::link(root + "/outside", pkg + "/.qv-copy-" + ended + "-3-Link"));

    auto library = load();
    // G and G/Sub held nothing but private items and stay as empty groups. The running process's
    // item is left on disk but is not listed as a track.
    EXPECT_EQ(tree(library->head()), (QStringList{"G/", "G/Sub/", "Take:O"}));
    EXPECT_EQ(packageFiles(), (QStringList{".qv-copy-" + running + "-1-Busy.original.m4a", "Take.original.m4a"}));
    EXPECT_FALSE(QFileInfo(pkg + "/.qv-copy-" + ended + "-3-Link").isSymLink());
    EXPECT_EQ(read(root + "/outside/kept"), "audio");
    // The leftovers are deleted outright, since an unfinished copy is nothing a user would want
    // back.
    EXPECT_TRUE(trashed().isEmpty());
}

// A private item alone in its folder is removed as well, whichever way the listing meets it: a
// link whose target has a visible name is listed (and then passed over as a link), one to a
// hidden name is not listed at all.
TEST_F(LibraryTest, APrivateLinkAloneInItsFolderIsRemoved)
{
    const QString ended = QString::number(plat::test::endedProcessId());
    put(root + "/outside/kept");
    put(root + "/outside/.secret");
    struct Case {
        const char *what;
        QString group, target;
    } cases[] = {{"to a visible name", "A", root + "/outside/kept"},
                 {"to a hidden name", "B", root + "/outside/.secret"}};
    for (const Case &c : cases) {
        // Each link gets a folder of its own, so no other file there can cause the folder to be
        // searched.
        QDir().mkpath(pkg + "/" + c.group);
        ASSERT_TRUE(QFile::link(c.target, pkg + "/" + c.group + "/.qv-copy-" + ended + "-5-Link")) << c.what;
    }
    auto library = load();
    EXPECT_EQ(tree(library->head()), (QStringList{"A/", "B/"}));
    for (const Case &c : cases) {
        // isSymLink() looks at the link itself, so it tells whether the link is gone whatever
        // became of its target. The read after it shows that the target was kept.
        EXPECT_FALSE(QFileInfo(pkg + "/" + c.group + "/.qv-copy-" + ended + "-5-Link").isSymLink()) << c.what;
        EXPECT_EQ(read(c.target), "audio") << c.what;
    }
}

// A track's dates: created when its original (else its first cached file) was, modified when its
// meta list was (else when the file was), the same instants the files' own status gives.
TEST_F(LibraryTest, TrackDatesComeFromItsFiles)
{
    // Sets access and modification time to a whole second. The time of creation cannot be set this
    // way, so the test reads it from the file system and compares.
    const auto setModified = [](const QString &path, qint64 seconds) {
        const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
        return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
    };
    // Asks the kernel for the birth time and gives a null date where the file system has none to
    // offer. Nanoseconds are cut to milliseconds: 5 s and 123,456,789 ns become 5123 ms.
    const auto born = [](const QString &path) {
        struct statx sx;
        if (statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
            return QDateTime();
        return QDateTime::fromMSecsSinceEpoch(sx.stx_btime.tv_sec * 1000LL + sx.stx_btime.tv_nsec / 1000000);
    };
    // The file is written first and dated afterwards, as writing it would set the time to now. The
    // four dates lie far apart, so a date taken from the wrong file is easy to tell.
    ASSERT_TRUE(setModified(put("Take.original.m4a"), 1'100'000'000));
    ASSERT_TRUE(setModified(put("Take.meta.plist"), 1'200'000'000));
    ASSERT_TRUE(setModified(put("Lone.original.aif"), 1'300'000'000));
    ASSERT_TRUE(setModified(put("G/Solo.cached.aif"), 1'400'000'000));
    const QString soloBorn = pkg + "/G/Solo.cached.aif";
    // Read before the load, because the load renames this file to Solo.original.aif and the old
    // path is gone afterwards.
    const QDateTime soloCreated = born(soloBorn);

    auto library = load();
    const QVariantMap head = library->head();
    const QVariantMap files = head.value("Files").toMap();
    const QVariantMap take = files.value("Take").toMap(), lone = files.value("Lone").toMap();
    const QVariantMap solo = head.value("Groups").toMap().value("G").toMap().value("Files").toMap().value("Solo").toMap();
    // Take's original is dated 1,100,000,000 and its meta list 1,200,000,000: the list's date
    // counts. Lone and Solo have no list, so the date of the audio file is used.
    EXPECT_EQ(take.value("modificationDate").toDateTime(), QDateTime::fromSecsSinceEpoch(1'200'000'000));
    EXPECT_EQ(lone.value("modificationDate").toDateTime(), QDateTime::fromSecsSinceEpoch(1'300'000'000));
    EXPECT_EQ(solo.value("modificationDate").toDateTime(), QDateTime::fromSecsSinceEpoch(1'400'000'000));
    EXPECT_EQ(take.value("creationDate").toDateTime(), born(pkg + "/Take.original.m4a"));
    EXPECT_EQ(lone.value("creationDate").toDateTime(), born(pkg + "/Lone.original.aif"));
    // The rename from cached to original must keep both dates, which a copy to a new file would
    // not do for the creation date.
    EXPECT_EQ(solo.value("creationDate").toDateTime(), soloCreated);
    EXPECT_TRUE(QFile::exists(pkg + "/G/Solo.original.aif")); // the lone cached file became the original
}

// A FIFO, or a link to /dev/zero, in place of a meta list, the version file, PkgInfo or the
// package itself: every reader answers at once (nothing read, nothing written over) and the
// place keeps what it was. Each call runs under a watchdog that releases a reader stuck on the
// FIFO, so that a regression fails rather than hangs.
TEST_F(LibraryTest, PlacesThatAreNoFilesNeverHoldTheLibraryUp)
{
    enum Place { MetaList, VersionFile, PkgInfo, Package };
    struct Case {
        const char *what;
        Place place;
    } cases[] = {{"meta list", MetaList}, {"version file", VersionFile}, {"PkgInfo", PkgInfo}, {"package", Package}};
    for (const Case &c : cases) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
            QDir(pkg).removeRecursively();
            QDir().mkpath(pkg);
            const QString original = put("T.original.aif");
            // The odd package lies beside the real one, so that T.original.aif still has a folder
            // to be in.
            const QString path = c.place == Package ? root + "/Odd.qvpl"
                               : c.place == MetaList ? pkg + "/T.meta.plist"
                               : c.place == VersionFile ? pkg + "/version.plist"
                                                        : pkg + "/PkgInfo";
            // Emptying the package does not reach Odd.qvpl, so the FIFO of the first round would
            // otherwise be in the way of the link in the second.
            QFile::remove(path);
            if (fifo)
                ASSERT_TRUE(plat::test::makeFifo(path));
            else
                ASSERT_TRUE(QFile::link("/dev/zero", path));
            // lstat() looks at the place without opening or following it, so this check cannot
            // itself wait on the FIFO or end up at /dev/zero.
            const auto same = [&] {
                struct stat st {};
                if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                    return false;
                return fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode) && QFileInfo(path).symLinkTarget() == "/dev/zero";
            };

            // One step at a time: the watchdog releases one wait, and a step that waited fails.
            std::shared_ptr<OVLLibraryModel> library;
            std::vector<std::function<void()>> steps;
            switch (c.place) {
            case MetaList:
                steps = {[&] { library = load(); },
                         [&] { EXPECT_EQ(library->getMetaForFile(ref(original)), std::optional<QVariantMap>(QVariantMap())); },
                         [&] { EXPECT_FALSE(library->setMetaForFile({{"b", 2}}, ref(original))); },
                         [&] { EXPECT_FALSE(library->setMeta({{"b", 2}}, ref(original))); },
                         [&] { EXPECT_FALSE(OVLLibraryPackage::readMetaList(path).readable); },
                         [&] { library->upgrade(); }};
                break;
            case VersionFile:
                // An unreadable version file counts as an old library, but the upgrade fails since
                // it cannot write the new version. createPackage() still succeeds, as it leaves an
                // existing version in place.
                steps = {[&] { EXPECT_FALSE(OVLLibraryPackage::readVersion(pkg)); },
                         [&] { library = load(); },
                         [&] { EXPECT_TRUE(library->needsUpgrade()); },
                         [&] { EXPECT_FALSE(library->upgrade()) << "the version file cannot be written"; },
                         [&] { EXPECT_TRUE(OVLLibraryPackage::createPackage(pkg)); }};
                break;
            case PkgInfo:
                // The two differ here: createPackage() has to write PkgInfo and so fails, while
                // loading the same package works and finds its track.
                steps = {[&] { EXPECT_FALSE(OVLLibraryPackage::createPackage(pkg)); },
                         [&] { EXPECT_EQ(tree(load()->head()), QStringList{"T:O"}); }};
                break;
            case Package:
                steps = {[&] { EXPECT_FALSE(OVLLibraryPackage::createPackage(path)); },
                         [&] { EXPECT_FALSE(OVLLibraryPackage::readVersion(path)); },
                         [&] { EXPECT_FALSE(OVLLibraryModel::initWithPath(path)); }};
                break;
            }
            for (size_t i = 0; i < steps.size(); ++i)
                ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(path, steps[i])) << "step " << i << " waited";
            EXPECT_TRUE(same()) << "what was in the place was replaced";
            EXPECT_EQ(read(original), "audio");
        }
    }
}

TEST_F(LibraryTest, UpgradeOfOlderLibraries)
{
    // A version that is missing, unreadable or below 1.0.1 asks for an upgrade; 1.0.1 and 1.0.12
    // do not. The garbage row gives its length of 9 because its first byte is zero, where a plain
    // C string would end.
    struct Case {
        const char *what;
        std::optional<QByteArray> versionFile;
        bool upgrades;
    } cases[] = {
        {"1.0", plat::dataFromPropertyList(QVariantMap{{"version", "1.0"}}, plat::PlistFormat::XML), true},
        {"1.0.0", plat::dataFromPropertyList(QVariantMap{{"version", "1.0.0"}}, plat::PlistFormat::XML), true},
        {"no file", std::nullopt, true},
        {"garbage", QByteArray("\x00\x01garbage", 9), true},
        {"no version key", plat::dataFromPropertyList(QVariantMap{{"v", "2"}}, plat::PlistFormat::XML), true},
        {"1.0.1", plat::dataFromPropertyList(QVariantMap{{"version", "1.0.1"}}, plat::PlistFormat::XML), false},
        {"1.0.12", plat::dataFromPropertyList(QVariantMap{{"version", "1.0.12"}}, plat::PlistFormat::Binary), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(pkg).removeRecursively();
        QDir().mkpath(pkg);
        if (c.versionFile)
            put("version.plist", *c.versionFile);
        // An old list: XML, a foreign key beside the user meta; one that cannot be read at all.
        put("A.original.aif");
        put("A.meta.plist", plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"x", 1}}}, {"Old", true}},
                                                       plat::PlistFormat::XML));
        put("G/B.original.aif");
        put("G/B.meta.plist", "unreadable");
        auto library = load();
        EXPECT_EQ(library->needsUpgrade(), c.upgrades);
        if (!c.upgrades)
            continue;
        // The upgrade succeeds although B's list cannot be read. Such a list is passed over with
        // its bytes unchanged and does not hold up the rest.
        EXPECT_TRUE(library->upgrade());
        EXPECT_FALSE(library->needsUpgrade());
        // The old XML list is rewritten in binary form, and the key beside "User" comes through.
        // The version file is written as XML, as the last check shows.
        EXPECT_EQ(python(kReadMeta, {pkg + "/A.meta.plist"}),
                  R"({"binary": true, "list": {"Old": true, "User": {"x": 1}}})");
        EXPECT_EQ(read("G/B.meta.plist"), "unreadable");
        EXPECT_EQ(python("import plistlib,sys; r=open(sys.argv[1],'rb').read(); "
                         "print(r.startswith(b'<?xml'), plistlib.loads(r))",
                         {pkg + "/version.plist"}),
                  "True {'version': '1.0.1'}");
    }
}

TEST_F(LibraryTest, ANewPackageAndItsMarkers)
{
    const QString made = root + "/Documents/Quavix Studio Library.qvpl";
    ASSERT_TRUE(OVLLibraryPackage::createPackage(made));
    EXPECT_EQ(read(made + "/PkgInfo"), "BNDLqVxa");
    EXPECT_EQ(OVLLibraryPackage::readVersion(made), std::optional<QString>("1.0.1"));
    // Taken over as it stands: PkgInfo is written again, the version is left alone.
    put(made + "/version.plist", plat::dataFromPropertyList(QVariantMap{{"version", "1.0"}}, plat::PlistFormat::XML));
    put(made + "/PkgInfo", "old");
    ASSERT_TRUE(OVLLibraryPackage::createPackage(made));
    EXPECT_EQ(read(made + "/PkgInfo"), "BNDLqVxa");
    EXPECT_EQ(OVLLibraryPackage::readVersion(made), std::optional<QString>("1.0"));
    // The parent of this path is a plain file, so no folder can be made there and the call returns
    // false.
    EXPECT_FALSE(OVLLibraryPackage::createPackage(put(root + "/a-file") + "/x.qvpl"));
}

TEST_F(LibraryTest, SpaceForRecordings)
{
    auto library = load();
    // Works the figure out independently: the space open to ordinary users, less 1 GiB if the
    // package is on the same device as "/" and 256 MiB if not, and no lower than 0.
    const QString expected = python(R"(
import os, sys
v = os.statvfs(sys.argv[1])
free = v.f_bavail * v.f_frsize
reserve = 1073741824 if os.stat(sys.argv[1]).st_dev == os.stat('/').st_dev else 268435456
print(max(0, free - reserve))
)", {pkg});
    // Other programs write to the disk meanwhile: a tolerance of 256 MiB.
    const double diff = double(library->spaceAvailable()) - expected.toDouble();
    EXPECT_LT(std::abs(diff), 268435456.0) << library->spaceAvailable() << " vs " << expected.toStdString();

    // The rows sit at the edges of the reserve. On the start-up disk 1610612736 - 1073741824
    // leaves 536870912, exactly the reserve leaves 0, and one byte more leaves 1. With 0 free the
    // result stays 0 and does not wrap, and the largest value loses just the reserve.
    struct Case {
        uint64_t freeBytes;
        bool startup;
        uint64_t expected;
    } cases[] = {
        {1610612736, true, 536870912}, {1073741824, true, 0},          {1073741825, true, 1},
        {1073741824, false, 805306368}, {268435456, false, 0},         {0, true, 0},
        {UINT64_MAX, false, UINT64_MAX - 268435456},
    };
    for (const Case &c : cases) {
        // The two functions take the place of the real disk's figures, so the sums can be checked
        // exactly and without the tolerance used above.
        library->setFreeSpaceSource([&](const QString &) { return c.freeBytes; }, [&](const QString &) { return c.startup; });
        EXPECT_EQ(library->spaceAvailable(), c.expected) << c.freeBytes << (c.startup ? " start-up" : "");
    }
}
