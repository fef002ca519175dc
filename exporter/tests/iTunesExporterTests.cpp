// The media-player exporter and its bridge against a fake "itunesscripts" handler that records
// each call (the shipped handler's tests run it against a private MPD).
#include "server/ExporterTestSupport.h"

#include "OVLExportDestination.h"
#include "OVLHandlerRunner.h"
#include "OVLiTunesExporter.h"

#include "NotificationCenter.h"
#include "PropertyList.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>

using namespace exporter_test;

namespace {

// Runs during static initialisation, before any test reads or writes a settings folder. The result
// is kept because a test can only be failed from inside one: SetUp and the library playlist test
// assert it before they write files.
const bool gPrivateFolders = usePrivateXdgFolders();

// What run() saw. An empty end means that no end notification came; error is default constructed
// when the notification carries no "error" entry.
struct Outcome {
    QString end;
    OVLExportError error;
};

// Starts the export and turns the event loop until one of the three end notifications arrives,
// then returns its name and error. If none comes in time, end stays empty and the caller's
// comparison of it fails as well.
Outcome run(const std::shared_ptr<OVLExporter> &e)
{
    Outcome o;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // The observer writes into o by reference. The guard is declared after o, so it is destroyed
    // first and no notification can reach the lambda once o is gone. The lambda picks out the end
    // notifications by name and ignores the others.
    plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification) {
            EXPECT_TRUE(o.end.isEmpty()) << "a second end";
            o.end = n.name;
            o.error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        }
    }));
    // This only has to start the export: the end is waited for on the next line, while the event
    // loop runs.
    EXPECT_TRUE(e->exportFiles());
    EXPECT_TRUE(plat::test::runUntil([&] { return !o.end.isEmpty(); }));
    // The observer is still registered here, so a second end that was already queued is delivered
    // now and fails the check in the lambda instead of getting lost.
    plat::test::processPendingEvents();
    return o;
}

// Gives a remote name that differs from the local one, "renamed-take.m4a" for "take.m4a", so that
// a test can tell the exporter's copy from the original by its name.
class Renamer : public OVLExporterDelegate {
public:
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &path) override
    {
        return QStringLiteral("renamed-") + QFileInfo(path).fileName();
    }
};

// A player whose answer to "addFileToSource" is the error number in the file "add-error" (none:
// success); every request is kept, in order, in "requests".
class PlayerTest : public ::testing::Test {
protected:
    // Writes the fake handler as a shell script in a folder of the test's own. The "requests"
    // folder must exist before the first call, because the script counts the files in it and
    // writes the next one there.
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        mDir = plat::test::scratchDir();
        QDir().mkpath(mDir + QStringLiteral("/requests"));
        // The path is pasted into the script between single quotes, so it may contain spaces but
        // no single quote.
        const QByteArray d = mDir.toUtf8();
        mHandler = mDir + QStringLiteral("/itunesscripts");
        // The script reads the request from standard input and names its file after the number of
        // files already there: the first call finds none and writes 0000, the second finds one and
        // writes 0001. The refusal is part of the reply, with exit status 0, so it reaches the
        // exporter as an answer and not as a program that failed.
        ASSERT_TRUE(plat::test::writeFile(
            mHandler,
            "#!/bin/sh\nreq=$(cat)\nn=$(ls '" + d + "/requests' | wc -l)\nprintf '%s' \"$req\" > '" + d +
                "/requests/'$(printf %04d $n)\n"
                "case \"$req\" in *addFileToSource*) if [ -f '" + d + "/add-error' ]; then\n"
                "  printf '<plist version=\"1.0\"><dict><key>errorNumber</key><integer>%s</integer><key>errorMessage</key>"
                "<string>refused</string></dict></plist>' $(cat '" + d + "/add-error'); exit 0; fi;; esac\n"
                "printf '%s' '<plist version=\"1.0\"><dict/></plist>'\n",
            true));
        mFile = mDir + QStringLiteral("/take.m4a");
        plat::test::writeFile(mFile, "audio");
    }
    // Makes a fresh exporter for mFile. The handler path has to be set before the export starts,
    // since it is what sends the calls to the script instead of the installed handler.
    std::shared_ptr<OVLiTunesExporter> exporter(const QString &type, const QString &name, const QString &playlist)
    {
        auto e = OVLExporter::make<OVLiTunesExporter>();
        e->commands().setHandlerPath(mHandler);
        EXPECT_TRUE(e->setLocalFilePaths({mFile}));
        e->setSourceType(type);
        e->setSourceName(name);
        e->setPlaylist(playlist);
        return e;
    }
    // The requests so far: handler and arguments of each.
    QList<std::pair<QString, QVariantList>> requests() const
    {
        QList<std::pair<QString, QVariantList>> out;
        const QDir dir(mDir + QStringLiteral("/requests"));
        // Sorting by name gives the order of the calls because the script pads the numbers with
        // zeros: 0002 comes before 0010.
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::ReadOnly);
            QString handler;
            QVariantList args;
            // Uses the runner's own decoder, so a request counts as valid here only if that code
            // can read it back.
            EXPECT_TRUE(OVLHandlerRunner::decodeRequest(f.readAll(), &handler, &args));
            out.append({handler, args});
        }
        return out;
    }
    QString mDir, mHandler, mFile;
};

} // namespace

TEST_F(PlayerTest, AnExportToTheLibraryPassesANullSourceAndAnEmptyPlaylist)
{
    auto e = exporter(OVLLibrarySource, QString(), QString());
    const Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    const auto calls = requests();
    // One readiness check, then one add. The assertion also protects the indexing below, as the
    // size check on the arguments does further down.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].first, QStringLiteral("checkIfiTunesIsReady"));
    EXPECT_EQ(calls[0].second, QVariantList{3});
    EXPECT_EQ(calls[1].first, QStringLiteral("addFileToSource"));
    ASSERT_EQ(calls[1].second.size(), 4);
    EXPECT_EQ(calls[1].second[0].toString(), mFile);
    EXPECT_EQ(calls[1].second[1].toString(), QStringLiteral("library"));
    // Validity is asked here, since toString() gives an empty string for a null as well.
    EXPECT_FALSE(calls[1].second[2].isValid()) << "null source name";
    EXPECT_EQ(calls[1].second[3].toString(), QStringLiteral(""));
}

// Each row holds the number the script answers with, the source type and the text the user should
// read. The two -54 rows show that the type matters: an iPod gets a text of its own, the library
// gets the handler's "refused" with the number behind it. For -1712 neither the handler's text nor
// the number is shown.
TEST_F(PlayerTest, FailuresGiveTheirTextsAndTheRenamedCopiesGo)
{
    struct Case {
        const char *number;
        const char *type;
        const char *text;
    } cases[] = {
        {"-54", "iPod", "%1Cannot send file to this iPod. Make sure it is set to manually manage music. (-54)"},
        {"-1712", "library", "Unable to contact iTunes."},
        {"-54", "library", "%1refused (-54)"},
    };
    // What the handler answered, with its number after it; which program ran is a detail, not
    // what the user reads first.
    const QString ran;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        SCOPED_TRACE(c.type);
        plat::test::writeFile(mDir + QStringLiteral("/add-error"), c.number);
        // Emptying the folder starts the script's numbering at 0000 again, so each case sees only
        // its own two calls. Without it the second case would find four.
        QDir(mDir + QStringLiteral("/requests")).removeRecursively();
        QDir().mkpath(mDir + QStringLiteral("/requests"));
        auto e = exporter(QString::fromLatin1(c.type), QStringLiteral("Pocket"), QStringLiteral("Mix"));
        // The exporter gets a plain pointer, so the renamer has to live until run() has returned.
        Renamer renamer;
        e->setDelegate(&renamer);
        const Outcome o = run(e);
        ASSERT_EQ(o.end, OVLExportFailedNotification);
        EXPECT_EQ(o.error.localizedDescription(), QString::fromUtf8(c.text).replace(QStringLiteral("%1"), ran));
        // Only the two -54 rows check that the error names the program that answered.
        if (QByteArray(c.number) == "-54")
            EXPECT_EQ(o.error.userInfo().value(kOVLHandlerProgramKey).toString(), mHandler);
        const auto calls = requests();
        ASSERT_EQ(calls.size(), 2);
        // The path handed to the player is that of the renamed copy. value(0) gives an invalid
        // variant for an empty list, so a request without arguments fails the checks below and
        // does not crash.
        const QString copy = calls[1].second.value(0).toString();
        EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("renamed-take.m4a"));
        // Looks for the folder around the copy, not just the copy, so an empty folder left behind
        // fails too.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).path())) << "the temporary folder goes on failure too";
        EXPECT_TRUE(QFileInfo::exists(mFile));
    }
}

// Starts with an exporter that has nothing set, fills it step by step, and ends with a round trip
// through the dictionary form and copy().
TEST(iTunesExporter, TextsFormsAndDestinations)
{
    auto e = OVLExporter::make<OVLiTunesExporter>();
    EXPECT_EQ(e->description(), QStringLiteral(""));
    EXPECT_EQ(e->suggestedName(), QStringLiteral(""));
    // NaN stands for progress that is not known. It is unequal even to itself, so isnan() is
    // needed in place of a comparison.
    EXPECT_TRUE(std::isnan(e->progress()));
    e->setSourceType(OVLLibrarySource);
    e->setPlaylist(QStringLiteral("Mix"));
    EXPECT_EQ(e->description(), QStringLiteral("Library - Mix"));
    EXPECT_EQ(e->suggestedName(), QStringLiteral("Mix"));
    // The description names the library from the source type alone, whereas the summary needs a
    // stored source name. Once "Pocket" is set below, it reads "Pocket - Mix".
    EXPECT_EQ(e->summaryText(), QStringLiteral("")) << "no source name stored";
    EXPECT_EQ(e->destination(), OVLExportDestination::iTunesDestination());
    e->setSourceType(OVLiPodSource);
    e->setSourceName(QStringLiteral("Pocket"));
    EXPECT_EQ(e->destination(), OVLExportDestination::iPodDestination());
    EXPECT_EQ(e->summaryText(), QStringLiteral("Pocket - Mix"));
    // Registration comes before the lookup by class name on the next line.
    OVLiTunesExporterRegister();
    auto restored = OVLExporter::newInstanceOfClass(OVLiTunesExporter::kClassName);
    ASSERT_TRUE(restored && restored->initWithDictionary(e->encodeAsDictionary()));
    EXPECT_TRUE(restored->isEqualToExporter(*e));
    EXPECT_TRUE(e->copy()->isEqualToExporter(*e));
}

TEST(iTunesExporter, LibraryFilePlaylistsSkipSmartAndMasterListsAndSurviveHostileFiles)
{
    // The test writes user-dirs.dirs into the configuration folder, so it must not go on unless
    // that folder is a private one.
    ASSERT_TRUE(gPrivateFolders);
    const QString music = plat::test::scratchDir() + QStringLiteral("/Music");
    // This entry makes the scratch folder the music folder, and the library path asked for below
    // is built from it.
    plat::test::writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs"),
                          "XDG_MUSIC_DIR=\"" + music.toUtf8() + "\"\n");
    OVLiTunesCommands commands;
    ASSERT_EQ(OVLiTunesCommands::libraryXMLPath(), music + QStringLiteral("/iTunes/iTunes Music Library.xml"));
    EXPECT_TRUE(commands._libraryPlaylistsFromXML().isEmpty()) << "no file";

    // Only "Mix" and "Not master" should come through. "Library" has Master set to true and
    // "Recent" has a "Smart Info" entry; "Not master" shows that the value of Master counts, not
    // its presence. The last two entries, a name that is a number and an item that is no
    // dictionary, must be passed over without ending the walk.
    const QVariantList playlists{
        QVariantMap{{"Name", "Library"}, {"Master", true}},
        QVariantMap{{"Name", "Mix"}},
        QVariantMap{{"Name", "Recent"}, {"Smart Info", QByteArray("x")}},
        QVariantMap{{"Name", "Not master"}, {"Master", false}},
        QVariantMap{{"Name", 3}},
        QStringLiteral("not a dictionary"),
    };
    QDir().mkpath(music + QStringLiteral("/iTunes"));
    ASSERT_TRUE(plat::writePropertyListFile(OVLiTunesCommands::libraryXMLPath(), QVariantMap{{"Playlists", playlists}},
                                            plat::PlistFormat::XML));
    EXPECT_EQ(commands._libraryPlaylistsFromXML(), (QStringList{"Mix", "Not master"}));

    // The parsed value is handed over directly, so no file is needed: first a root that is a list,
    // then a "Playlists" entry that is text.
    for (const QVariant &hostile : {QVariant(QVariantList{1, 2}), QVariant(QVariantMap{{"Playlists", "text"}})})
        EXPECT_TRUE(OVLiTunesCommands::playlistNamesOfLibrary(hostile).isEmpty());
    // The property list is cut off in the middle, so this covers whatever the parser returns for
    // broken input.
    EXPECT_TRUE(OVLiTunesCommands::playlistNamesOfLibrary(plat::propertyListFromData("<plist><dict>")).isEmpty());
}
