/*
 * Exercises a library kept in a plain folder: choosing and reserving free names, the space it
 * offers, grouping files into tracks, and storing meta. The tests create real files with touch()
 * and then ask the library, which reads the folder again for each listing. Getting a name takes
 * two steps, asking for a path and then reserving its base name, and the test with two threads
 * depends on asking again when the second step is refused.
 */
#include "OVLFolderLibraryDouble.h"

#include "PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>
#include <thread>

namespace {

// Creates an empty file, or empties one that is there. A failed ASSERT in here ends only this
// helper, and the calling test goes on.
void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// folder must stay declared before lib, which is built from it. As an aggregate it also lets a
// test pass in both members instead of taking the defaults.
struct Library {
    QString folder = plat::test::scratchDir() + QStringLiteral("/Library");
    std::shared_ptr<OVLFolderLibraryDouble> lib = OVLFolderLibraryDouble::create(folder);
    QString file(const QString &name) const { return QDir(folder).filePath(name); }
};

} // namespace

TEST(FolderLibraryDouble, FreeNamesAvoidTracksReservedNamesAndFiles)
{
    Library l;
    ASSERT_TRUE(l.lib);
    touch(l.file("Take.original.m4a"));
    // A reservation lives in memory only; there is no file called Take 1 in the folder.
    ASSERT_TRUE(l.lib->reserveName("Take 1"));
    // Take is a track on disk and Take 1 is reserved, so 2 is the first free number. Asking does
    // not reserve, which is why the next call gets Take 2 as well.
    EXPECT_EQ(l.lib->pathForNewOriginalFileWithName("Take.m4a", l.lib->fileRef()), l.file("Take 2.original.m4a"));
    EXPECT_EQ(l.lib->pathForNewCacheFileWithName("Take.m4a", l.lib->fileRef()), l.file("Take 2.cached.m4a"));
    // An empty base is numbered from 1; a name without extension gets none.
    EXPECT_EQ(l.lib->pathForNewOriginalFileWithName(".mp3", l.lib->fileRef()), l.file("1.original.mp3"));
    EXPECT_EQ(l.lib->pathForNewOriginalFileWithName("Plain", l.lib->fileRef()), l.file("Plain.original"));
    // Names that would leave the folder, and folders that are not directories, give nothing.
    EXPECT_TRUE(l.lib->pathForNewOriginalFileWithName("../Out.mp3", l.lib->fileRef()).isNull());
    EXPECT_TRUE(l.lib->pathForNewOriginalFileWithName("Take.m4a", nullptr).isNull());
    EXPECT_TRUE(l.lib->pathForNewOriginalFileWithName("Take.m4a", OVLFileRef::fileRefWithPath(l.file("Take.original.m4a"))).isNull());
}

TEST(FolderLibraryDouble, ReservedNamesAreASetReleasedWhole)
{
    Library l;
    EXPECT_TRUE(l.lib->reserveName("A"));
    EXPECT_FALSE(l.lib->reserveName("A"));
    l.lib->removeReservedName("A");
    EXPECT_TRUE(l.lib->reservedNames().isEmpty());
    EXPECT_TRUE(l.lib->reserveName("A"));
}

TEST(FolderLibraryDouble, SpaceReserveDependsOnTheDisk)
{
    // The reserve is taken off only when more than that is free. On another disk it is 268435456
    // bytes, so 1073741824 free leaves 805306368, and having exactly the reserve leaves 0.
    struct Case { uint64_t freeBytes; bool startup; uint64_t expected; } cases[] = {
        {1610612736ull, true, 536870912ull}, // 1.5 GiB on the start-up disk
        {1073741824ull, true, 0},            // exactly the reserve
        {1073741824ull, false, 805306368ull},
        {268435456ull, false, 0},
        {0, true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLFolderLibraryDouble::spaceAfterReserve(c.freeBytes, c.startup), c.expected) << c.freeBytes;
    Library l;
    // 100 bytes is below both reserves, so the answer is 0 whichever disk the scratch folder is
    // on.
    l.lib->setFreeBytesForTesting(100);
    EXPECT_EQ(l.lib->spaceAvailable(), 0u);
}

TEST(FolderLibraryDouble, NotedFilesAndMetaAreListedInTheirGroup)
{
    Library l;
    touch(l.file("Take.original.mp3"));
    const auto original = OVLFileRef::fileRefWithPath(l.file("Take.original.mp3"));
    l.lib->noteNewFile(original);
    l.lib->setMeta({{"duration", 1.5}}, original);
    // The second call must add to the first: duration has to survive although this map does not
    // name it.
    l.lib->setMeta({{"Description", "x"}}, original);
    // Read straight from disk rather than through the library, to show that the values really sit
    // under User in the file.
    const QVariantMap meta = plat::readPropertyListFile(l.file("Take.meta.plist")).toMap().value("User").toMap();
    EXPECT_EQ(meta.value("duration").toDouble(), 1.5);
    EXPECT_EQ(meta.value("Description").toString(), "x");
    EXPECT_EQ(l.lib->notedFiles(), QStringList{l.file("Take.original.mp3")});
    const QVariantMap files = l.lib->head().value("Files").toMap();
    ASSERT_TRUE(files.contains("Take"));
    EXPECT_TRUE(files.value("Take").toMap().contains("Meta"));
    // Outside the library: no entry, no meta written.
    const QString outside = plat::test::scratchDir() + "/Out.mp3";
    touch(outside);
    EXPECT_FALSE(l.lib->infoForFile(OVLFileRef::fileRefWithPath(outside)).has_value());
}

// Converter threads name and reserve while the main thread does too: no name is handed out twice.
TEST(FolderLibraryDouble, TwoThreadsNeverShareAReservedName)
{
    Library l;
    // One set per thread, so the threads share nothing here but the library, and the sets need no
    // lock.
    std::set<QString> names[2];
    auto worker = [&](int i) {
        for (int n = 0; n < 300; ++n) {
            // Asking and reserving are separate calls, so the other thread may take the name in
            // between. reserveName() then refuses, and the loop asks for a new path.
            for (;;) {
                const QString path = l.lib->pathForNewOriginalFileWithName("Take_split.mp3", l.lib->fileRef());
                ASSERT_FALSE(path.isNull());
                // No file is ever created here, so the reservations alone push the numbers on.
                // They are made by base name, without the extensions.
                const QString base = OVLLibrary::baseNameOfName(QFileInfo(path).fileName());
                if (l.lib->reserveName(base)) {
                    names[i].insert(base);
                    break;
                }
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    // A set swallows repeats, so a total of 600 shows that each thread got 300 different names.
    // The loop below then checks that the two sets do not overlap.
    EXPECT_EQ(names[0].size() + names[1].size(), 600u);
    for (const QString &n : names[0])
        EXPECT_EQ(names[1].count(n), 0u) << n.toStdString();
    EXPECT_EQ(l.lib->reservedNames().size(), 600);
}

TEST(FolderLibraryDouble, BaseNames)
{
    // The last extension goes first, then an inner original, cached or meta. In a.b.c the inner b
    // is none of these, so it stays part of the name.
    const std::pair<const char *, const char *> cases[] = {
        {"Interview.original.m4a", "Interview"}, {"Take 2.cached.mp3", "Take 2"}, {"Take.meta.plist", "Take"},
        {"Song.mp3", "Song"}, {"a.b.c", "a.b"}, {"1.original.mp3", "1"}, {"noext", "noext"},
    };
    for (const auto &[name, base] : cases)
        EXPECT_EQ(OVLLibrary::baseNameOfName(name), base) << name;
}

// The editor's save trusts this answer: it is true only when the list on disk holds the meta.
TEST(FolderLibraryDouble, WritingATracksMetaAnswersWhetherItWasStored)
{
    const QString folder = plat::test::scratchDir() + QStringLiteral("/MetaLibrary");
    QDir().mkpath(folder);
    Library l{folder, OVLFolderLibraryDouble::create(folder)};
    touch(l.file("Take.original.wav"));
    touch(l.file("Odd.original.wav"));
    touch(l.file("Dir.original.wav"));
    QFile odd(l.file("Odd.meta.plist"));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write("not a property list");
    odd.close();
    // A folder of that name makes both reading and writing the list impossible.
    QDir().mkpath(l.file("Dir.meta.plist"));
    const QString outside = plat::test::scratchDir() + "/Outside.wav";
    touch(outside);
    struct Case {
        QString file;
        bool stored;
    };
    const Case cases[] = {
        {l.file("Take.original.wav"), true},
        {l.file("Odd.original.wav"), false}, // never written over a list it cannot read
        {l.file("Dir.original.wav"), false}, // the list's name is taken by a folder
        {outside, false},
    };
    const QVariantMap meta{{"AudioFileEditorSettings", QVariantMap{{"Tags", QVariantMap{{"title", "x"}}}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const auto file = OVLFileRef::fileRefWithPath(c.file);
        ASSERT_TRUE(file);
        EXPECT_EQ(l.lib->setMetaForFile(meta, file), c.stored);
        // The read must agree with the answer of the write: the very same map where it was stored,
        // and anything but that map where it was not.
        EXPECT_EQ(l.lib->getMetaForFile(file) == std::optional<QVariantMap>(meta), c.stored);
    }
}
