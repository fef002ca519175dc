// The media-player exporter and its bridge against a private MPD, through the handler program the
// library ships: files land in MPD's music folder, its database and its stored playlists; every
// failure is worded and leaves neither a copy nor a changed playlist behind; MPD's answers are
// bounded and names it sends that could not be sent back are never offered.
#include "ExportRun.h"
#include "ExporterTestSupport.h"
#include "MPDTestServer.h"
#include "SSHTestServer.h"

#include "OVLHandlerRunner.h"
#include "OVLiTunesExporter.h"

#include "NotificationCenter.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace exporter_test;

namespace {

// Set before the tests run because the user's mpd.conf is looked up under XDG_CONFIG_HOME. Child
// processes inherit the variables, so the handler program looks in the same private tree.
const bool gPrivateFolders = usePrivateXdgFolders();

// The name of the notification that ended the export and the error's text, kept as plain strings
// so that a test can compare and print them after the exporter has gone.
struct Outcome {
    QString end;
    QString error;
};

Outcome run(const std::shared_ptr<OVLExporter> &e)
{
    const auto [end, error] = runExport(e);
    return {end, error.localizedDescription()};
}

// Ignores the path it is given, so it suits exports of a single file. The name differs from
// "take.wav" and contains a space, which shows both that the delegate was asked and that the name
// survives the way to MPD.
class Renamer : public OVLExporterDelegate {
public:
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &) override { return QStringLiteral("Take 1.wav"); }
};

// Gives each test a running MPD that the exporter finds the way it would find the user's own,
// through the configuration in the private XDG folder. Tests check results by asking that server
// directly with command(), not through the exporter under test.
class UsersMPD : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        // These variables win over the configuration. Values from the calling shell, or left by a
        // test that stopped at an assertion, would send the exports to a different MPD.
        qunsetenv("MPD_HOST");
        qunsetenv("MPD_PORT");
        mDir = plat::test::scratchDir();
        ASSERT_TRUE(mServer.start(mDir + QStringLiteral("/mpd"))) << "mpd (Debian package mpd) missing or not started";
        ASSERT_TRUE(mServer.becomeUsersMPD());
        mTake = mDir + QStringLiteral("/take.wav");
        // Copied under a short, known name, because the file's name is what appears in the music
        // folder, the database and the playlists.
        ASSERT_TRUE(QFile::copy(plat::test::toneFile(440, 1, 8000, 44100), mTake));
    }
    std::shared_ptr<OVLiTunesExporter> exporter(const QString &playlist, const QString &file = {})
    {
        auto e = OVLExporter::make<OVLiTunesExporter>();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns one.
        EXPECT_TRUE(e->setLocalFilePaths({file.isEmpty() ? mTake : file}));
        e->setSourceType(OVLLibrarySource);
        e->setPlaylist(playlist);
        return e;
    }
    // The name is put between quotes but not escaped, so it must not contain a quote or a
    // backslash.
    QByteArray inDatabase(const QString &name) const
    {
        return mServer.command("lsinfo \"" + name.toUtf8() + '"');
    }
    // Takes the argument exactly as it goes to MPD: a bare word such as Mix, or a quoted and
    // escaped string written by the caller. The answer includes the closing "OK" line, so
    // comparing all of it also rules out extra entries.
    QByteArray playlist(const QByteArray &quotedName) const { return mServer.command("listplaylist " + quotedName); }
    QString music(const QString &name) const { return mServer.musicFolder + QLatin1Char('/') + name; }

    QString mDir, mTake;
    MPDServer mServer;
};

} // namespace

TEST_F(UsersMPD, ExportsLandInTheMusicFolderTheDatabaseAndThePlaylistTheListingShows)
{
    // Into a new playlist, under the delegate's name.
    auto e = exporter(QStringLiteral("Mix"));
    Renamer renamer;
    e->setDelegate(&renamer);
    Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
    EXPECT_EQ(readBytes(music(QStringLiteral("Take 1.wav"))), readBytes(mTake));
    // Compares the beginning alone, since lsinfo follows the file's line with others, such as its
    // date and tags.
    EXPECT_TRUE(inDatabase(QStringLiteral("Take 1.wav")).startsWith("file: Take 1.wav\n"));
    EXPECT_EQ(playlist("Mix"), "file: Take 1.wav\nOK\n");

    // Into the library only: no playlist is made or changed.
    o = run(exporter(QString()));
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
    EXPECT_TRUE(inDatabase(QStringLiteral("take.wav")).startsWith("file: take.wav\n"));
    EXPECT_EQ(playlist("Mix"), "file: Take 1.wav\nOK\n");

    // A quote and a backslash travel inside the argument.
    const QString odd = QStringLiteral("Say \"hi\" \\ now");
    // A file of another name, because "take.wav" is now held in the music folder and would be
    // given a number.
    const QString second = mDir + QStringLiteral("/second.wav");
    ASSERT_TRUE(QFile::copy(mTake, second));
    o = run(exporter(odd, second));
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
    // The raw literal is the argument as sent: quotes around it, and a backslash before each inner
    // quote and backslash. MPD turns it back into the name with single characters that the listing
    // below is expected to show.
    EXPECT_EQ(playlist(R"("Say \"hi\" \\ now")"), "file: second.wav\nOK\n");

    // What the panel lists: the stored playlists, and a playlist's songs.
    OVLiTunesCommands commands;
    QStringList names;
    QVariantMap error;
    ASSERT_TRUE(commands.playlistsOnSource(QString(), OVLLibrarySource, &names, &error))
        << qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString());
    // Sorted here so that the check does not depend on the order in which MPD lists its stored
    // playlists.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Mix"), odd}));
    ASSERT_TRUE(commands.tracksInPlaylist(QStringLiteral("Mix"), QString(), OVLLibrarySource, &names, &error));
    EXPECT_EQ(names, QStringList{QStringLiteral("Take 1.wav")});
    ASSERT_TRUE(commands.connectediPods(&names, &error));
    // The list still held a song from the call before, so an empty one shows that the call
    // replaces what it is given. Having no players is a success, not an error.
    EXPECT_TRUE(names.isEmpty());
}

TEST_F(UsersMPD, FailuresAreWordedAndLeaveNoCopyAndNoChangedPlaylist)
{
    ASSERT_EQ(run(exporter(QStringLiteral("Mix"))).end, OVLExportFinishedNotification);
    // The state that every row below must leave untouched: one playlist with one song.
    const QByteArray mix = playlist("Mix");
    ASSERT_EQ(mix, "file: take.wav\nOK\n");
    ASSERT_TRUE(plat::test::writeFile(mDir + QStringLiteral("/notes.txt"), "not audio"));
    // Opening a FIFO to read waits until somebody writes to it, so the export has to refuse it by
    // its type first; otherwise this test would hang.
    ASSERT_TRUE(plat::test::makeFifo(mDir + QStringLiteral("/pipe.wav")));
    ASSERT_TRUE(QFile::copy(mTake, mDir + QStringLiteral("/fresh.wav")));
    // A legal file name on Linux. Sent as it stands, the quote and the line break would end MPD's
    // command, and the rest would arrive as a second one.
    ASSERT_TRUE(QFile::copy(mTake, mDir + QStringLiteral("/two\"\nplaylistclear \"Mix.wav")));

    // The playlist rows send "fresh.wav", which is not in the music folder yet, so a copy made
    // before the name was checked would be seen. In the first row, the part after the line break
    // would empty Mix if it reached MPD as a line of its own.
    struct Case {
        const char *what;
        QString file;
        QString playlist;
        const char *text;
    } cases[] = {
        {"a line break adds a command", mDir + "/fresh.wav", QStringLiteral("Mix\nplaylistclear \"Mix\""),
         "cannot be an MPD playlist's name"},
        {"a quote and a line break", mDir + "/fresh.wav", QStringLiteral("x\" \"fresh.wav\"\nplaylistclear \"Mix"),
         "cannot be an MPD playlist's name"},
        {"a slash", mDir + "/fresh.wav", QStringLiteral("../Mix"), "cannot be an MPD playlist's name"},
        {"the parent", mDir + "/fresh.wav", QStringLiteral(".."), "cannot be an MPD playlist's name"},
        {"a line break in the file's name", mDir + "/two\"\nplaylistclear \"Mix.wav", QStringLiteral("Mix"),
         "cannot be sent to MPD"},
        {"not audio", mDir + "/notes.txt", QStringLiteral("Mix"), "MPD did not take “notes.txt” into its database"},
        {"a FIFO", mDir + "/pipe.wav", QStringLiteral("Mix"), "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QFileInfo(c.file).fileName();
        // Read before the export so that one comparison covers both outcomes: a new file under
        // this name and an old one overwritten.
        const QByteArray before = readBytes(music(name));
        const Outcome o = run(exporter(c.playlist, c.file));
        ASSERT_EQ(o.end, OVLExportFailedNotification);
        EXPECT_TRUE(o.error.contains(QString::fromUtf8(c.text))) << qPrintable(o.error);
        EXPECT_EQ(playlist("Mix"), mix);
        EXPECT_EQ(readBytes(music(name)), before) << "a copy left behind or a file replaced";
    }
    // The rows look at one name each. The full listing, hidden files included, also catches a copy
    // left under a numbered or temporary name.
    EXPECT_EQ(QDir(mServer.musicFolder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("take.wav")});
    EXPECT_EQ(QDir(mServer.playlistFolder).entryList(QDir::Files), QStringList{QStringLiteral("Mix.m3u")});
}

// A name already held in the music folder, by a song, a link leading out of it or a folder, stays
// with what holds it: the file sent again is added under the next free number.
TEST_F(UsersMPD, ANameAlreadyInTheMusicFolderIsKeptAndTheCopyTakesTheNextFreeOne)
{
    ASSERT_EQ(run(exporter(QStringLiteral("Mix"))).end, OVLExportFinishedNotification);
    const QString other = mDir + QStringLiteral("/other/take.wav");
    QDir().mkpath(QFileInfo(other).path());
    // Same file name, different bytes: the extra zeros let the comparison below tell which of the
    // two files was copied.
    ASSERT_TRUE(writeBytes(other, readBytes(mTake) + QByteArray(4410, '\0')));
    ASSERT_TRUE(QFile::copy(mTake, mDir + QStringLiteral("/linked.wav")));
    // The link's target does not exist. A check that follows links would call the name free, and
    // writing to it would then create the target outside the music folder.
    ASSERT_TRUE(QFile::link(mDir + QStringLiteral("/elsewhere.wav"), music(QStringLiteral("linked.wav"))));
    // A folder takes up the number 2, so the search for a free name has to step over more than
    // files.
    ASSERT_TRUE(QDir().mkpath(music(QStringLiteral("take 2.wav"))));
    ASSERT_TRUE(QFile::copy(mTake, mDir + QStringLiteral("/bare")));
    ASSERT_TRUE(writeBytes(music(QStringLiteral("bare")), "kept"));

    // The rows build on each other. "take.wav" is held, so the first becomes "take 1.wav"; the
    // second finds that one and the folder "take 2.wav" held and becomes "take 3.wav". The number
    // goes before the extension.
    struct Case {
        QString file;
        const char *added;
    } cases[] = {
        {mTake, "take 1.wav"},
        {other, "take 3.wav"},
        {mDir + QStringLiteral("/linked.wav"), "linked 1.wav"},
    };
    // The expected playlist grows with the rows: each export adds its song at the end, under the
    // name the copy was given and not the name it was sent with.
    QByteArray mix = "file: take.wav\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.added);
        const Outcome o = run(exporter(QStringLiteral("Mix"), c.file));
        ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
        EXPECT_EQ(readBytes(music(QString::fromUtf8(c.added))), readBytes(c.file));
        EXPECT_TRUE(inDatabase(QString::fromUtf8(c.added)).startsWith("file: " + QByteArray(c.added) + '\n'));
        mix += "file: " + QByteArray(c.added) + '\n';
        EXPECT_EQ(playlist("Mix"), mix + "OK\n");
    }
    EXPECT_EQ(readBytes(music(QStringLiteral("take.wav"))), readBytes(mTake));
    EXPECT_TRUE(QFileInfo(music(QStringLiteral("take 2.wav"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(mDir + QStringLiteral("/elsewhere.wav"))) << "written through the link";
    // The link itself has to survive as well, not replaced by a regular file of the same name.
    EXPECT_EQ(QFileInfo(music(QStringLiteral("linked.wav"))).symLinkTarget(), mDir + QStringLiteral("/elsewhere.wav"));

    // A name without an extension: MPD does not read it, and the file that had the name keeps it.
    const Outcome o = run(exporter(QString(), mDir + QStringLiteral("/bare")));
    EXPECT_EQ(o.end, OVLExportFailedNotification);
    // With no extension the number goes at the end. The message names the copy, "bare 1", which
    // has to be gone again afterwards while "bare" keeps its content.
    EXPECT_TRUE(o.error.contains(QStringLiteral("MPD did not take “bare 1”"))) << qPrintable(o.error);
    EXPECT_EQ(readBytes(music(QStringLiteral("bare"))), "kept");
    EXPECT_FALSE(QFileInfo::exists(music(QStringLiteral("bare 1"))));
}

TEST_F(UsersMPD, AHandWrittenConfigurationIsReadAsMPDReadsIt)
{
    // Comments, blanks, "~" for the home folder, and an output whose own port is not MPD's.
    const QByteArray mine = "My Music " + QFileInfo(mDir).fileName().toUtf8();
    ASSERT_TRUE(QFile::link(mServer.musicFolder, QDir::homePath() + QLatin1Char('/') + QString::fromUtf8(mine)));
    // The output block comes before the real port, so a reader that took the first "port" it met
    // would use 1, and one that ignored the braces would take "/nowhere" for an address. The
    // indented line with a tab and a trailing comment has to give the folder alone.
    const QByteArray text = "# the user's MPD\n\n  music_directory\t\"~/" + mine + "\"   # where songs are\n"
                            "bind_to_address \"127.0.0.1\"\n"
                            "audio_output {\n\ttype \"httpd\"\n\tport \"1\"\n\tbind_to_address \"/nowhere\"\n}\n"
                            "port \"" + QByteArray::number(mServer.port) + "\"\n";
    // The running MPD is not restarted: the file the exporter reads is exchanged, and it still
    // describes the same server by its port and, through the link, its music folder.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mpd/mpd.conf");
    QFile::remove(config);
    ASSERT_TRUE(writeBytes(config, text));
    const Outcome o = run(exporter(QStringLiteral("Mine")));
    EXPECT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
    EXPECT_EQ(playlist("Mine"), "file: take.wav\nOK\n");
    EXPECT_TRUE(QFileInfo(music(QStringLiteral("take.wav"))).isFile());
}

// MPD_HOST and MPD_PORT say which MPD is meant; its music folder is the one it names itself (on its
// socket) or the one of the configuration that describes it, never another MPD's.
TEST_F(UsersMPD, TheEnvironmentWinsOverTheConfigurationAndAHostileConfigurationIsNotRead)
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mpd/mpd.conf");
    // The configuration that does describe the running MPD. One row uses it as it is, and the
    // other MPD's is made from it.
    const QByteArray own = readBytes(config);
    // The configuration of another MPD: its own port, socket and music folder.
    const QString elsewhere = mDir + QStringLiteral("/other-music");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    QByteArray another = own;
    // The port, the folder and the socket are all exchanged, so nothing in the result matches the
    // running server, while the file stays as well formed as the original.
    another.replace("port \"" + QByteArray::number(mServer.port) + '"', "port \"" + QByteArray::number(freePort()) + '"');
    another.replace(mServer.musicFolder.toUtf8(), elsewhere.toUtf8());
    another.replace(mServer.socketPath.toUtf8(), (mDir + QStringLiteral("/other-socket")).toUtf8());
    const QString port = QString::number(mServer.port);
    // The order matters. The first row copies nothing, the second puts "take.wav" in, and the
    // third finds that name held and gets "take 1.wav". The third also needs "localhost" to be
    // recognised as the loopback address the configuration gives.
    struct Case {
        const char *what;
        QByteArray configuration;
        QString host, port;
        QString added; // empty: the export fails for want of the music folder
    } cases[] = {
        {"by TCP, with another MPD's configuration", another, QStringLiteral("127.0.0.1"), port, {}},
        {"on its socket, with another MPD's configuration", another, mServer.socketPath, {}, QStringLiteral("take.wav")},
        {"by TCP, with its own configuration under another loopback name", own, QStringLiteral("localhost"), port,
         QStringLiteral("take 1.wav")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(config);
        ASSERT_TRUE(writeBytes(config, c.configuration));
        // Both variables are set in every row, so nothing carries over from the row before.
        qputenv("MPD_HOST", c.host.toUtf8());
        qputenv("MPD_PORT", c.port.toUtf8());
        const QStringList before = QDir(mServer.musicFolder).entryList(QDir::Files);
        const Outcome o = run(exporter(QStringLiteral("Env")));
        if (c.added.isEmpty()) {
            ASSERT_EQ(o.end, OVLExportFailedNotification);
            EXPECT_TRUE(o.error.contains(QStringLiteral("The music folder of the MPD at 127.0.0.1:%1 is not known, so "
                                                        "nothing was copied").arg(port)))
                << qPrintable(o.error);
            EXPECT_EQ(QDir(mServer.musicFolder).entryList(QDir::Files), before);
        } else {
            ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
            EXPECT_EQ(readBytes(music(c.added)), readBytes(mTake));
        }
        // Checked in every row, as an export that succeeds could still have put a copy in the
        // wrong folder.
        EXPECT_TRUE(QDir(elsewhere).isEmpty()) << "written into another MPD's folder";
    }
    // Two songs from three rows: the failed export left no entry in the playlist.
    EXPECT_EQ(playlist("Env"), "file: take.wav\nfile: take 1.wav\nOK\n");
    qputenv("MPD_HOST", "127.0.0.1");
    qputenv("MPD_PORT", QByteArray::number(mServer.port));

    // A configuration that never ends is not read; the environment still says where.
    QFile::remove(config);
    // Reading this file to its end would never finish and would take more and more memory. Listing
    // playlists needs an address but no music folder, so it can still succeed on the environment
    // alone.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), config));
    OVLiTunesCommands commands;
    QStringList names;
    QVariantMap error;
    EXPECT_TRUE(commands.playlistsOnSource(QString(), OVLLibrarySource, &names, &error))
        << qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString());
    EXPECT_EQ(names, QStringList{QStringLiteral("Env")});
    qunsetenv("MPD_HOST");
    qunsetenv("MPD_PORT");
}

// Starts its own server because the fixture's has no password. The export runs with the
// environment cleared, so the password has to come from the configuration; the rows then give one
// in MPD_HOST.
TEST(MediaPlayerWithAPassword, TheConfigurationsPasswordIsGivenOverTCPOrTheSocketAndAWrongOneIsWorded)
{
    ASSERT_TRUE(gPrivateFolders);
    qunsetenv("MPD_HOST");
    qunsetenv("MPD_PORT");
    const QString dir = plat::test::scratchDir();
    MPDServer server;
    ASSERT_TRUE(server.start(dir + QStringLiteral("/mpd"), "s3cret"));
    ASSERT_TRUE(server.becomeUsersMPD());
    ASSERT_TRUE(QFile::copy(plat::test::toneFile(440, 1, 8000, 44100), dir + QStringLiteral("/take.wav")));
    auto e = OVLExporter::make<OVLiTunesExporter>();
    ASSERT_TRUE(e->setLocalFilePaths({dir + QStringLiteral("/take.wav")}));
    e->setSourceType(OVLLibrarySource);
    e->setPlaylist(QStringLiteral("Locked"));
    Outcome o = run(e);
    ASSERT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error);
    EXPECT_EQ(server.command("listplaylist Locked"), "file: take.wav\nOK\n");

    // The part before the "@" is the password. The configuration still holds the right one during
    // the wrong rows, so their failure shows that the environment's password is used and not
    // quietly replaced.
    struct Case {
        QByteArray host;
        bool answers;
    } cases[] = {
        {"s3cret@" + server.socketPath.toUtf8(), true},
        {"wrong@" + server.socketPath.toUtf8(), false},
        {"wrong@127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.constData());
        qputenv("MPD_HOST", c.host);
        qputenv("MPD_PORT", QByteArray::number(server.port));
        OVLiTunesCommands commands;
        QStringList names;
        QVariantMap error;
        ASSERT_EQ(commands.playlistsOnSource(QString(), OVLLibrarySource, &names, &error), c.answers)
            << qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString());
        if (c.answers)
            EXPECT_EQ(names, QStringList{QStringLiteral("Locked")});
        else
            EXPECT_EQ(error.value(kOVLScriptErrorBriefMessageKey).toString(), QStringLiteral("MPD refused: incorrect password."));
    }
    qunsetenv("MPD_HOST");
    qunsetenv("MPD_PORT");
}

TEST(MediaPlayerWithoutMPD, AnExportFailsAtOnceSayingThatMPDIsNotRunning)
{
    ASSERT_TRUE(gPrivateFolders);
    const QString dir = plat::test::scratchDir();
    // The content need not be real audio: there is no MPD to look at it.
    ASSERT_TRUE(plat::test::writeFile(dir + QStringLiteral("/take.wav"), "audio"));
    // An empty "where" stands for host and port joined by a colon, worked out below. A socket is
    // named by its path alone and has no port.
    struct Case {
        QByteArray host;
        QByteArray port;
        QString where;
    } cases[] = {
        {"127.0.0.1", QByteArray::number(freePort()), {}},
        {(dir + QStringLiteral("/no-socket")).toUtf8(), {}, dir + QStringLiteral("/no-socket")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.constData());
        qputenv("MPD_HOST", c.host);
        qputenv("MPD_PORT", c.port);
        const QString where = c.where.isEmpty() ? QString::fromUtf8(c.host + ':' + c.port) : c.where;
        auto e = OVLExporter::make<OVLiTunesExporter>();
        ASSERT_TRUE(e->setLocalFilePaths({dir + QStringLiteral("/take.wav")}));
        e->setSourceType(OVLLibrarySource);
        QElapsedTimer timer;
        timer.start();
        // The measured time covers the whole export, from its start to the notification that ends
        // it.
        const Outcome o = run(e);
        ASSERT_EQ(o.end, OVLExportFailedNotification);
        EXPECT_TRUE(o.error.contains(QStringLiteral("MPD is not running at %1").arg(where))) << qPrintable(o.error);
        // No wait for a time-out: the refusal is the answer (the bound is for a loaded machine).
        EXPECT_LT(timer.elapsed(), 15000);
        OVLiTunesCommands commands;
        QStringList names;
        QVariantMap error;
        EXPECT_FALSE(commands.playlistsOnSource(QString(), OVLLibrarySource, &names, &error));
        // A second check that does not depend on the clock: the error number must not be that of a
        // handler that ran out of time.
        EXPECT_NE(error.value(kOVLScriptErrorNumberKey).toInt(), kOVLHandlerTimedOut);
    }
    qunsetenv("MPD_HOST");
    qunsetenv("MPD_PORT");
}

namespace {

// A server that greets as MPD and answers a listing with names no playlist may have, and a
// playlist's songs with a line that never ends.
class HostileMPD {
public:
    HostileMPD()
    {
        // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
        // getsockname then reports.
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(mListen, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(mListen, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(mListen, 8);
        // Started last, when the socket is listening and every member is set. A client may connect
        // before the thread first reaches accept; it then waits in the backlog.
        mThread = std::thread([this] { serve(); });
    }
    ~HostileMPD()
    {
        // The order matters: the flag stops the sending loop, the shutdown wakes a thread waiting
        // in accept, and the socket is closed after the join, so its number cannot be given to
        // something else while the thread still uses it.
        mStop = true;
        ::shutdown(mListen, SHUT_RDWR);
        mThread.join();
        ::close(mListen);
    }
    uint16_t port = 0;

private:
    void serve()
    {
        while (!mStop) {
            const int fd = ::accept(mListen, nullptr, nullptr);
            // The way out when the destructor shuts the socket down.
            if (fd < 0)
                return;
            // MPD speaks first: a client waits for this line before it sends a command.
            send(fd, "OK MPD 0.23.0\n");
            QByteArray request;
            char c;
            // Reads one byte at a time up to the line's end. A client that hangs up ends the loop
            // too, and what came so far is treated as the request.
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                request.append(c);
            // Two usable names among three that are not: one with a slash, and the two that stand
            // for a folder and its parent. The reply is otherwise correct, so the listing as a
            // whole should succeed.
            if (request == "listplaylists") {
                send(fd, "playlist: Good\nplaylist: a/b\nplaylist: ..\nplaylist: .\nplaylist: Fine too\nOK\n");
            } else if (request.startsWith("listplaylistinfo")) {
                // 64 pieces of 1 MB without a line break: far more than a client should hold, yet
                // finite, so the thread comes to an end even if the client reads it all.
                const QByteArray endless(1024 * 1024, 'x');
                send(fd, "file: ");
                for (int i = 0; i < 64 && !mStop; ++i)
                    if (!send(fd, endless))
                        break;
            }
            ::close(fd);
        }
    }
    static bool send(int fd, const QByteArray &bytes)
    {
        // True when every byte was taken; an error gives -1, which equals no size. MSG_NOSIGNAL
        // turns writing to a client that has hung up into such an error instead of a signal that
        // would end the test process.
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    int mListen = -1;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace

TEST(MediaPlayerWithHostileMPD, NamesThatCannotBeSentBackAreDroppedAndEndlessAnswersEnd)
{
    ASSERT_TRUE(gPrivateFolders);
    HostileMPD server;
    qputenv("MPD_HOST", "127.0.0.1");
    qputenv("MPD_PORT", QByteArray::number(server.port));
    OVLiTunesCommands commands;
    QStringList names;
    QVariantMap error;
    ASSERT_TRUE(commands.playlistsOnSource(QString(), OVLLibrarySource, &names, &error))
        << qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString());
    // Not sorted here: the server's reply is fixed, so the names that remain must also keep their
    // order.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Good"), QStringLiteral("Fine too")}));
    // "Good" is an acceptable name, so the request does go out and the failure comes from the
    // answer.
    EXPECT_FALSE(commands.tracksInPlaylist(QStringLiteral("Good"), QString(), OVLLibrarySource, &names, &error));
    // The wording separates a bound that was reached from a lost connection or a time-out, which
    // would also make the call fail.
    EXPECT_TRUE(error.value(kOVLScriptErrorBriefMessageKey).toString().contains(QStringLiteral("too long")))
        << qPrintable(error.value(kOVLScriptErrorBriefMessageKey).toString());
    qunsetenv("MPD_HOST");
    qunsetenv("MPD_PORT");
}
