// Packaged tracks written from and read into a real package: the bundle's layout (read with
// python3's plistlib), replacing an existing bundle only when the new one is whole, and bundles
// from elsewhere that must not reach anything outside themselves.
#include "LibraryTestSupport.h"
#include "QVPackagedTrack.h"

#include "FileSyncJournal.h"
#include "PropertyList.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The base fixture supplies root, a scratch folder for bundles and shares, and pkg, the library's
// own folder. put() takes a name inside pkg or a full path.
class PackagedTrackTest : public LibraryTest {
protected:
    // A track Interview with an m4a original and a meta list.
    std::shared_ptr<OVLLibraryModel> libraryWithInterview(bool withMeta = true)
    {
        // The original has to be on disk before load(), or the library would have no such track to
        // attach meta to.
        put("Interview.original.m4a", "the original audio");
        auto library = load();
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot
        // stand in a function that returns the library.
        if (withMeta) {
            EXPECT_TRUE(library->setMetaForFile(meta, ref(pkg + "/Interview.original.m4a")));
        }
        return library;
    }
    // A bundle laid out by hand.
    QString bundle(const QString &name, const QMap<QString, QByteArray> &files) const
    {
        const QString path = root + "/in/" + name;
        // The test with many cases reuses one bundle name, so whatever an earlier case left, links
        // and FIFOs included, has to go first.
        QDir(path).removeRecursively();
        // The audio folder is made even when files names nothing in it, so a case can have an
        // empty audio folder simply by listing no audio.
        QDir().mkpath(path + "/Contents/Resources/Audio");
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            put(path + "/" + it.key(), it.value());
        return path;
    }
    // Takes a QVariant and not a map, so that a case can also store a User of the wrong type, such
    // as a list.
    static QByteArray infoPlist(const QVariant &user)
    {
        return plat::dataFromPropertyList(QVariantMap{{"User", user}}, plat::PlistFormat::Binary);
    }

    // A dictionary nested two levels deep, so that comparing it after an import shows that the
    // inner levels came through as well as the plain string.
    const QVariantMap meta{{"Description", "AAC, 128kbps"},
                           {"AudioFileEditorSettings", QVariantMap{{"Tags", QVariantMap{{"title", "Interview"}}}}}};
};

// Runs fn with writes limited to limit bytes per file.
template <class Fn>
auto withFileSizeLimit(rlim_t limit, Fn fn)
{
    // The limit holds for the whole process, so it is put back as soon as fn returns. fn must
    // return a value, which is handed on to the caller.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default a write past the limit raises SIGXFSZ, which ends the process. With the signal
    // ignored the write fails with an error instead, and that is the path the tests want to see.
    auto handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    struct rlimit small = old;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
    auto result = fn();
    // The limit goes back before the signal handler does, so no write can meet the small limit
    // while the signal is deadly again.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    return result;
}

} // namespace

// A round trip: the track is shared as a bundle, the bundle is checked file by file, and the
// reference that exportFile() returned is then imported into the same library.
TEST_F(PackagedTrackTest, SharedTracksCarryTheirOriginalAndMetaList)
{
    auto library = libraryWithInterview();
    const QString out = root + "/out";
    QDir().mkpath(out);
    plat::Error error;
    const auto written = QVPackagedTrack::exportFile(*library, ref(pkg + "/Interview.original.m4a"),
                                                     out + "/Interview.qvpt", &error);
    ASSERT_TRUE(written);
    EXPECT_TRUE(error.isNull());
    EXPECT_EQ(written->path(), out + "/Interview.qvpt");
    // The whole listing is compared, so a stray file in the bundle fails too. The audio loses the
    // track's name and keeps only its last extension: Interview.original.m4a becomes 0.m4a.
    EXPECT_EQ(files(out + "/Interview.qvpt"),
              (QStringList{"Contents/Info.plist", "Contents/PkgInfo", "Contents/Resources/Audio/0.m4a"}));
    EXPECT_EQ(read(out + "/Interview.qvpt/Contents/PkgInfo"), "qVprqVpt");
    EXPECT_EQ(read(out + "/Interview.qvpt/Contents/Resources/Audio/0.m4a"), "the original audio");
    EXPECT_EQ(python("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['User']['Description'])",
                     {out + "/Interview.qvpt/Contents/Info.plist"}),
              "AAC, 128kbps");
    // Nothing else was left in the folder (no temporary bundle).
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"Interview.qvpt"});

    // Imported beside the track it came from: a new track, numbered, with the packaged meta.
    const auto imported = QVPackagedTrack::importPackagedTrack(*library, written);
    ASSERT_TRUE(imported);
    // The bundle's name, Interview, is already taken by the track it was made from, so the import
    // gets the first free number.
    EXPECT_EQ(imported->name(), "Interview 1.original.m4a");
    EXPECT_EQ(read("Interview 1.original.m4a"), "the original audio");
    EXPECT_EQ(library->getMetaForFile(imported), meta);
    // The source track must still be listed as before, beside the new one.
    EXPECT_EQ(tree(library->head()), (QStringList{"Interview 1:OM", "Interview:OM"}));
    // The staging folder went away with the import.
    EXPECT_EQ(QDir(pkg).entryList({".import-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    // The bundle is left as it was.
    EXPECT_TRUE(QFileInfo::exists(out + "/Interview.qvpt/Contents/Resources/Audio/0.m4a"));
}

// Covers the optional parts: a missing meta list only leaves Info.plist out of the bundle, while a
// missing original means there is no bundle at all.
TEST_F(PackagedTrackTest, ATrackWithoutAMetaListOrOriginal)
{
    auto library = libraryWithInterview(false);
    const QString out = root + "/out";
    QDir().mkpath(out);
    plat::Error error;
    ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref(pkg + "/Interview.original.m4a"), out + "/I.qvpt", &error));
    EXPECT_EQ(files(out + "/I.qvpt"), (QStringList{"Contents/PkgInfo", "Contents/Resources/Audio/0.m4a"}));
    // Imported without meta.
    const auto imported = QVPackagedTrack::importPackagedTrack(*library, ref(out + "/I.qvpt"));
    ASSERT_TRUE(imported);
    // The new track is named after the bundle, I.qvpt, and not after the track Interview that it
    // was made from.
    EXPECT_EQ(imported->name(), "I.original.m4a");
    // An empty map and not an empty optional: the track can have meta, it just has none yet.
    EXPECT_EQ(library->getMetaForFile(imported), QVariantMap());

    // No original, or no folder to write into: nothing written and no error.
    put("Lone.meta.plist");
    put("G/Only.cached.m4a");
    // These files were put into the folder behind the library's back, so it has to read the folder
    // again before it is asked about them.
    library->reload();
    EXPECT_FALSE(QVPackagedTrack::exportFile(*library, ref(pkg + "/Lone.meta.plist"), out + "/L.qvpt", &error));
    EXPECT_FALSE(QVPackagedTrack::exportFile(*library, ref(pkg + "/Interview.original.m4a"), root + "/none/X.qvpt",
                                             &error));
    // The same error object went through both refusals, so one check covers them. Callers must
    // look at the returned reference, since a null error alone does not mean that a bundle was
    // written.
    EXPECT_TRUE(error.isNull());
    EXPECT_FALSE(QFileInfo::exists(out + "/L.qvpt"));
}

// First two shares that fail partway, which must leave the old bundle alone, then two that
// succeed, over a bundle and over a plain file.
TEST_F(PackagedTrackTest, ABundleIsReplacedOnlyByAWholeOne)
{
    auto library = libraryWithInterview();
    // With a limit of 1024 bytes the 18-byte original still fits and this list of 4096 does not,
    // so the failure falls on the meta list.
    put("Interview.meta.plist", QByteArray(4096, 'm')); // a meta list too big for the limit below
    library->reload();
    const QString out = root + "/out", target = out + "/Interview.qvpt";
    // A file no share would write. Finding it alone in the target shows the old bundle untouched,
    // and its absence later shows a replacement rather than a merge.
    put(target + "/Contents/old", "old bundle");

    struct Case {
        const char *what;
        rlim_t limit; // per-file write limit while sharing
        int64_t code;
    } cases[] = {
        {"the meta list cannot be copied", 1024, QVPackagedTrack::kMetaCopyError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plat::Error error;
        // Only the share runs under the limit; the checks and the files put in place around it are
        // free to write.
        const auto written = withFileSizeLimit(c.limit, [&] {
            return QVPackagedTrack::exportFile(*library, ref(pkg + "/Interview.original.m4a"), target, &error);
        });
        EXPECT_FALSE(written);
        EXPECT_EQ(error.domain, plat::kStatusErrorDomain);
        EXPECT_EQ(error.code, c.code);
        // The old bundle is whole, and no half bundle is left beside it.
        EXPECT_EQ(files(target), QStringList{"Contents/old"});
        // Hidden names are listed too, so a temporary bundle whose name starts with a dot would be
        // noticed.
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"Interview.qvpt"});
    }

    // An original that cannot be copied: '!org'.
    put("Big.original.m4a", QByteArray(8192, 'a'));
    library->reload();
    plat::Error error;
    // Big has no meta list, so it is the original, 8192 bytes against a limit of 4096, that fails
    // here.
    EXPECT_FALSE(withFileSizeLimit(4096, [&] {
        return QVPackagedTrack::exportFile(*library, ref(pkg + "/Big.original.m4a"), target, &error);
    }));
    EXPECT_EQ(error.code, QVPackagedTrack::kOriginalCopyError);
    EXPECT_EQ(files(target), QStringList{"Contents/old"});

    // A share that succeeds replaces the old bundle, and a plain file of that name too; the new
    // bundle is on disk before it takes the name, and the name after.
    error = {};
    QString why;
    {
        // The journal has to exist before the share starts in order to see its steps, and each
        // share gets a journal of its own so that the second check cannot pass on the first one's
        // steps.
        plat::test::FileSyncJournal journal;
        ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref(pkg + "/Big.original.m4a"), target, &error));
        EXPECT_TRUE(journal.replacedDurably(target, &why)) << qPrintable(why);
    }
    // Contents/old is gone, and there is no Info.plist because Big has no meta.
    EXPECT_EQ(files(target), (QStringList{"Contents/PkgInfo", "Contents/Resources/Audio/0.m4a"}));
    // The folder must go before a plain file can take the same path.
    QDir(target).removeRecursively();
    put(target, "a file");
    {
        plat::test::FileSyncJournal journal;
        ASSERT_TRUE(QVPackagedTrack::exportFile(*library, ref(pkg + "/Big.original.m4a"), target, &error));
        EXPECT_TRUE(journal.replacedDurably(target, &why)) << qPrintable(why);
    }
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Interview.qvpt"});
}

// Each case builds a bundle, tampers with it if need be and imports it. Trouble with the audio
// refuses the whole bundle; trouble with Info.plist only costs the meta, and the track still comes
// in.
TEST_F(PackagedTrackTest, BundlesFromElsewhereReachNothingOutsideThemselves)
{
    auto library = load();
    const QByteArray goodInfo = infoPlist(QVariantMap{{"Description", "kept"}});
    // Lies outside the bundle under test. Its text is searched for in the library after each
    // import, so a followed link would show up.
    const QString secret = put(root + "/secret.m4a", "the user's private file");

    // files holds plain contents by path inside the bundle. tamper runs after they are written and
    // adds what bytes cannot express: links, FIFOs or a missing folder. withMeta matters only
    // where imported is true.
    struct Case {
        const char *what;
        QMap<QString, QByteArray> files;
        std::function<void(const QString &bundle)> tamper;
        bool imported;
        bool withMeta;
    } cases[] = {
        {"a well-formed bundle", {{"Contents/Info.plist", goodInfo}, {"Contents/Resources/Audio/0.m4a", "a"}}, {},
         true, true},
        {"no audio folder", {{"Contents/Info.plist", goodInfo}},
         [](const QString &b) { QDir(b + "/Contents/Resources/Audio").removeRecursively(); }, false, false},
        {"an empty audio folder", {{"Contents/Info.plist", goodInfo}}, {}, false, false},
        {"two files in the audio folder",
         {{"Contents/Resources/Audio/0.m4a", "a"}, {"Contents/Resources/Audio/1.m4a", "b"}}, {}, false, false},
        {"a linked audio file", {},
         [&](const QString &b) { QFile::link(secret, b + "/Contents/Resources/Audio/0.m4a"); }, false, false},
        {"a linked audio folder", {},
         [&](const QString &b) {
             // The real folder has to go first, or the link could not take its name. The link then
             // leads to root, where secret.m4a lies.
             QDir(b + "/Contents/Resources/Audio").removeRecursively();
             QFile::link(root, b + "/Contents/Resources/Audio");
         },
         false, false},
        {"a FIFO as audio", {},
         [&](const QString &b) { plat::test::makeFifo(b + "/Contents/Resources/Audio/0.m4a"); }, false, false},
        {"a type the library does not take", {{"Contents/Resources/Audio/0.txt", "t"}}, {}, false, false},
        {"a linked Info.plist", {{"Contents/Resources/Audio/0.m4a", "a"}},
         [&](const QString &b) {
             // The list behind the link is a good one, so following it would bring in the
             // description "kept" and fail the case, which expects none.
             const QString elsewhere = put(root + "/elsewhere.plist", goodInfo);
             QFile::link(elsewhere, b + "/Contents/Info.plist");
         },
         true, false},
        {"a FIFO as Info.plist", {{"Contents/Resources/Audio/0.m4a", "a"}},
         [&](const QString &b) { plat::test::makeFifo(b + "/Contents/Info.plist"); }, true, false},
        {"a garbage Info.plist", {{"Contents/Info.plist", "<plist><dict><key>"}, {"Contents/Resources/Audio/0.m4a", "a"}},
         {}, true, false},
        {"a huge Info.plist",
         {{"Contents/Info.plist", QByteArray(QVPackagedTrack::kMaxInfoPlistBytes + 1, ' ')},
          {"Contents/Resources/Audio/0.m4a", "a"}},
         {}, true, false},
        {"a User that is no dictionary",
         {{"Contents/Info.plist", infoPlist(QVariantList{1, 2})}, {"Contents/Resources/Audio/0.m4a", "a"}}, {}, true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString b = bundle("Package.qvpt", c.files);
        // Cases without tampering hold an empty std::function, and calling one of those throws.
        if (c.tamper)
            c.tamper(b);
        // Taken anew for each case. An import that succeeds is removed again below, so the listing
        // must match this one whether the bundle was accepted or refused.
        const QStringList before = tree(library->head());
        plat::Error error;
        OVLFileRef::Ptr result;
        // Picks the path that may be a FIFO. An Info.plist that exists but is no regular file is
        // the FIFO; if it is regular or absent, the audio path is used. In the cases without a
        // FIFO the path is only a name to watch.
        const QString fifo = QFileInfo(b + "/Contents/Info.plist").isFile() || !QFileInfo::exists(b + "/Contents/Info.plist")
                                 ? b + "/Contents/Resources/Audio/0.m4a"
                                 : b + "/Contents/Info.plist";
        // Opening a FIFO for reading normally waits for a writer, and none comes here. An import
        // that opened one that way would hang, so the helper reports whether it returned by
        // itself.
        EXPECT_TRUE(plat::test::returnsWithoutWaitingOnFifo(
            fifo, [&] { result = QVPackagedTrack::importPackagedTrack(*library, ref(b), &error); }));
        EXPECT_EQ(bool(result), c.imported);
        if (result) {
            EXPECT_EQ(read(result->path()), "a");
            // A track without meta answers with an empty map, whose Description reads as an empty
            // string.
            EXPECT_EQ(library->getMetaForFile(result)->value("Description").toString(), c.withMeta ? "kept" : "");
            library->removeFile(*library->infoForFile(result));
        } else {
            EXPECT_FALSE(error.isNull());
        }
        EXPECT_EQ(tree(library->head()), before);
        // Nothing of the user's came in, and no staging folder stayed.
        for (const QString &f : files(pkg))
            EXPECT_NE(read(f), "the user's private file") << qPrintable(f);
        EXPECT_EQ(QDir(pkg).entryList({".import-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }
}

// Tests the parsing alone, without a library or a bundle on disk.
TEST(PackagedTrackInfo, OnlyADictionaryUserIsMeta)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        bool meta;
    } cases[] = {
        {"binary list", plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"a", 1}}}},
                                                   plat::PlistFormat::Binary), true},
        {"XML list", plat::dataFromPropertyList(QVariantMap{{"User", QVariantMap{{"a", 1}}}},
                                                plat::PlistFormat::XML), true},
        {"no User", plat::dataFromPropertyList(QVariantMap{{"Other", 1}}, plat::PlistFormat::Binary), false},
        {"a list at the top", plat::dataFromPropertyList(QVariantList{1}, plat::PlistFormat::Binary), false},
        {"empty", QByteArray(), false},
        {"garbage", QByteArray("bplist00\xff\xff\xff", 11), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A missing User, a top level that is no dictionary and unreadable bytes all give no
        // value, so the importer need not tell them apart.
        EXPECT_EQ(QVPackagedTrack::userMetaFromInfoPlist(c.bytes).has_value(), c.meta);
    }
}
