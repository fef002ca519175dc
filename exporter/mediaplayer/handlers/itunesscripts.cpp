// The media-player handler, over the user's MPD (Music Player Daemon): the library is MPD's
// database of its music folder, playlists are MPD's stored playlists. A file is added by copying
// it into the music folder, having MPD read it into its database and, for a playlist, appending
// it there. MPD manages no portable players: there are never any connected.
#include "HandlerMain.h"
#include "MPDClient.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <unistd.h>

namespace {

const QString kLibrary = QStringLiteral("library");
constexpr int kCallMs = 20000;
// The update of one file; MPD may first finish an update of the whole folder that was running.
constexpr int kUpdateMs = 120000;

using Reply = QList<std::pair<QByteArray, QByteArray>>;

struct Call {
    QVariant *result;
    int *number;
    QString *message;
    bool fail(const mpd::Failure &f) const
    {
        *number = f.number;
        *message = f.message;
        return false;
    }
    bool fail(int n, const QString &text) const { return fail(mpd::Failure{n, text}); }
};

bool connect(mpd::Connection &c, const mpd::Settings &s, QDeadlineTimer deadline, const Call &call)
{
    mpd::Failure f;
    return c.open(s.address, deadline, &f) || call.fail(f);
}

bool onlyLibrary(const QVariant &sourceType, const Call &call)
{
    if (sourceType.toString() == kLibrary)
        return true;
    return call.fail(mpd::kNoSuchSource, QStringLiteral("MPD has no portable players."));
}

bool checkReady(const QVariantList &args, const Call &call)
{
    const int seconds = qBound(1, args.value(0).toInt(), 30);
    mpd::Connection c;
    return connect(c, mpd::findSettings(), QDeadlineTimer(seconds * 1000), call);
}

// One question on a connection of its own.
bool ask(const QByteArray &command, Reply *reply, const Call &call)
{
    mpd::Connection c;
    const QDeadlineTimer deadline(kCallMs);
    mpd::Failure f;
    if (!connect(c, mpd::findSettings(), deadline, call))
        return false;
    return c.command(command, reply, &f, deadline) || call.fail(f);
}

bool playlists(const QVariantList &args, const Call &call)
{
    Reply reply;
    if (!onlyLibrary(args.value(0), call) || !ask("listplaylists", &reply, call))
        return false;
    QVariantList names;
    for (const auto &[key, value] : reply) {
        // A name we could not send back is never offered.
        const QString name = QString::fromUtf8(value);
        if (key == "playlist" && mpd::isPlaylistName(name))
            names.append(name);
    }
    *call.result = names;
    return true;
}

bool tracks(const QVariantList &args, const Call &call)
{
    const QString playlist = args.value(0).toString();
    if (!onlyLibrary(args.value(1), call))
        return false;
    if (!mpd::isPlaylistName(playlist))
        return call.fail(mpd::kBadName, QStringLiteral("“%1” cannot be an MPD playlist's name.").arg(playlist));
    Reply reply;
    if (!ask("listplaylistinfo " + mpd::quote(playlist), &reply, call))
        return false;
    // Each song begins with its "file" line; its title, when tagged, names it.
    QVariantList names;
    for (const auto &[key, value] : reply) {
        if (key == "file")
            names.append(QFileInfo(QString::fromUtf8(value)).fileName());
        else if (key == "Title" && !names.isEmpty() && !value.isEmpty())
            names.last() = QString::fromUtf8(value);
    }
    *call.result = names;
    return true;
}

// The update job MPD is running, or 0 when none.
bool runningUpdate(mpd::Connection &c, QDeadlineTimer deadline, qulonglong *job, mpd::Failure *f)
{
    Reply status;
    if (!c.command("status", &status, f, deadline))
        return false;
    *job = 0;
    for (const auto &[key, value] : status) {
        if (key == "updating_db")
            *job = value.toULongLong();
    }
    return true;
}

bool addFile(const QVariantList &args, const Call &call)
{
    const QString path = args.value(0).toString();
    const QString playlist = args.value(3).toString();
    if (!onlyLibrary(args.value(1), call))
        return false;
    if (!playlist.isEmpty() && !mpd::isPlaylistName(playlist))
        return call.fail(mpd::kBadName, QStringLiteral("“%1” cannot be an MPD playlist's name.").arg(playlist));
    const mpd::Settings settings = mpd::findSettings();
    // MPD must answer, and say where its music is, before anything is copied.
    QString musicFolder;
    {
        mpd::Connection probe;
        const QDeadlineTimer deadline(kCallMs);
        mpd::Failure f;
        if (!connect(probe, settings, deadline, call))
            return false;
        if (!mpd::musicFolderOf(probe, settings, deadline, &musicFolder, &f))
            return call.fail(f);
    }
    // A name already in the folder is kept by its file: the copy takes the next free one.
    QString name;
    dev_t device = 0;
    ino_t inode = 0;
    mpd::Failure f;
    if (!mpd::copyIntoFolder(path, musicFolder, QFileInfo(path).fileName(), &name, &device, &inode, &f))
        return call.fail(f);

    // From here a failure takes the copy back out, and MPD's database with it. The connection is
    // made after the copy: MPD drops one left idle for as long as a long copy may take.
    mpd::Connection c;
    auto undo = [&](const mpd::Failure &failure) {
        mpd::removeCopy(musicFolder, name, device, inode);
        c.command("update " + mpd::quote(name), nullptr, nullptr, QDeadlineTimer(2000));
        return call.fail(failure);
    };
    const QByteArray uri = mpd::quote(name);
    Reply reply;
    QDeadlineTimer deadline(kUpdateMs);
    if (!c.open(settings.address, QDeadlineTimer(kCallMs), &f) || !c.command("update " + uri, &reply, &f, deadline))
        return undo(f);
    const qulonglong job = reply.value(0).first == "updating_db" ? reply.value(0).second.toULongLong() : 0;
    for (;;) {
        qulonglong running = 0;
        if (!runningUpdate(c, deadline, &running, &f))
            return undo(f);
        // Jobs are numbered in order: a later one running means ours is done.
        if (running == 0 || running > job)
            break;
        if (deadline.hasExpired())
            return undo({mpd::kTimedOut, QStringLiteral("MPD did not finish reading “%1” in time.").arg(name)});
        ::usleep(50 * 1000);
    }
    reply.clear();
    deadline = QDeadlineTimer(kCallMs);
    if (!c.command("lsinfo " + uri, &reply, &f, deadline) || reply.value(0) != std::pair<QByteArray, QByteArray>("file", name.toUtf8()))
        return undo({mpd::kRefused,
                     QStringLiteral("MPD did not take “%1” into its database: it cannot read files of this kind, or its "
                                    "music folder is not “%2”.")
                         .arg(name, musicFolder)});
    if (!playlist.isEmpty() && !c.command("playlistadd " + mpd::quote(playlist) + ' ' + uri, nullptr, &f, deadline))
        return undo(f);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return OVLHandlerMain(
        [](const QString &handler, const QVariantList &args, QVariant *result, int *number, QString *message) {
            const Call call{result, number, message};
            if (handler == QLatin1String("checkIfiTunesIsReady"))
                return checkReady(args, call);
            if (handler == QLatin1String("connectediPods") || handler == QLatin1String("connectedDevices")) {
                *result = QVariantList{};
                return true;
            }
            if (handler == QLatin1String("playlistsOnSource"))
                return playlists(args, call);
            if (handler == QLatin1String("tracksInPlaylist"))
                return tracks(args, call);
            if (handler == QLatin1String("addFileToSource"))
                return addFile(args, call);
            return call.fail(-1708, QStringLiteral("No handler “%1”.").arg(handler));
        });
}
