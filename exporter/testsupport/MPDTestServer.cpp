/*
 * Runs one mpd process on a loopback port and a Unix socket and talks to it over plain TCP. start
 * writes a configuration into the caller's folder, launches mpd with the helpers shared with the
 * SSH server, and counts it as up once a ping sent through command is answered with OK. The port,
 * paths and password that start stores are what command and becomeUsersMPD read later, so start
 * has to come first. stop ends the process between failed attempts and at destruction.
 */
#include "MPDTestServer.h"

#include "SSHTestServer.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace exporter_test {

bool MPDServer::start(const QString &folder, const QByteArray &password)
{
    // Stored before mpd runs because the ping below goes through command, which has to log in with
    // it.
    mPassword = password;
    const QString mpd = QStringLiteral("/usr/bin/mpd");
    if (!QFile::exists(mpd))
        return false;
    musicFolder = folder + QStringLiteral("/music");
    playlistFolder = folder + QStringLiteral("/playlists");
    configPath = folder + QStringLiteral("/mpd.conf");
    socketPath = folder + QStringLiteral("/socket");
    // With a password, the empty default_permissions leaves a client that has not logged in
    // without any rights. Without one, neither line is written and MPD's own defaults apply.
    const QString access = password.isEmpty() ? QString()
                                              : QStringLiteral("password \"%1@read,add,control,admin\"\n"
                                                               "default_permissions \"\"\n")
                                                    .arg(QString::fromUtf8(password));
    if (!QDir().mkpath(musicFolder) || !QDir().mkpath(playlistFolder))
        return false;
    // Another process may take the free port before mpd binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        // access is added after the last arg call, so a percent sign in the password is not taken
        // for a placeholder.
        const QString text = QStringLiteral("music_directory \"%1\"\nplaylist_directory \"%2\"\n"
                                            "db_file \"%3/database\"\nlog_file \"%3/mpd.log\"\n"
                                            "bind_to_address \"127.0.0.1\"\nbind_to_address \"%5\"\n"
                                            "port \"%4\"\nzeroconf_enabled \"no\"\n"
                                            "audio_output {\n  type \"null\"\n  name \"none\"\n}\n")
                                 .arg(musicFolder, playlistFolder, folder)
                                 .arg(port)
                                 .arg(socketPath) +
                             access;
        if (!writeBytes(configPath, text.toUtf8()))
            return false;
        // What it says before its log is open (plug-ins it lacks) goes to a file beside the log.
        mProcess.setStandardOutputFile(QProcess::nullDevice());
        // Append keeps what earlier attempts wrote, which a truncating open would lose at each
        // retry.
        mProcess.setStandardErrorFile(folder + QStringLiteral("/mpd.stderr"), QIODevice::Append);
        // An answering port could belong to another process, so the ping must also come back with
        // OK; that shows that this is an MPD and that it takes the password.
        if (startServing(mProcess, mpd, {QStringLiteral("--no-daemon"), configPath}, port) &&
            command("ping").endsWith("OK\n"))
            return true;
        stop();
    }
    return false;
}

void MPDServer::stop()
{
    if (mProcess.state() == QProcess::NotRunning)
        return;
    endProcess(mProcess);
}

bool MPDServer::becomeUsersMPD() const
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    // Whatever a test left there (a link to a device) goes first, never written through.
    QFile::remove(config + QStringLiteral("/mpd/mpd.conf"));
    return QDir().mkpath(config + QStringLiteral("/mpd")) &&
           writeBytes(config + QStringLiteral("/mpd/mpd.conf"), readBytes(configPath));
}

QByteArray MPDServer::command(const QByteArray &line) const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The ten seconds bound each recv, not the whole exchange. When they pass, recv returns -1 and
    // nextLine gives up.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QByteArray received, reply;
    // Hands out one line with its newline and reads from the socket only when the buffer holds no
    // whole line. If "volume: 5\nOK\n" arrives in one piece, the first call gives "volume: 5\n"
    // and the second "OK\n" without another recv.
    auto nextLine = [&](QByteArray *out) {
        for (;;) {
            const qsizetype end = received.indexOf('\n');
            if (end >= 0) {
                *out = received.left(end + 1);
                received.remove(0, end + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            received.append(chunk, got);
        }
    };
    QByteArray next;
    // Password and command go out in one send, but MPD answers each in turn. The password's OK is
    // therefore read off first, or it would pass for the end of the command's reply.
    const QByteArray request =
        (mPassword.isEmpty() ? QByteArray() : "password \"" + mPassword + "\"\n") + line + '\n';
    // The first line is MPD's greeting, sent before any request; it is read here and kept out of
    // the reply.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && nextLine(&next) &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        if (!mPassword.isEmpty() && !(nextLine(&next) && next == "OK\n"))
            return {};
        while (nextLine(&next)) {
            if (next == "OK\n" || next.startsWith("ACK ")) {
                reply += next;
                break;
            }
            reply += next;
        }
    }
    ::close(fd);
    // A reply that broke off, with no OK at its end and no ACK in it, is dropped so that it does
    // not pass for a whole one.
    return reply.endsWith("OK\n") || reply.contains("ACK ") ? reply : QByteArray();
}

} // namespace exporter_test
