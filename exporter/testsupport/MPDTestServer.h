#pragma once
// A private MPD (Music Player Daemon) on 127.0.0.1 and a free port for the media-player tests:
// its own configuration, music folder, playlist folder, database and log in a folder the caller
// names, with a null audio output. Never the system's MPD. Qt Core only.
#include <QByteArray>
#include <QProcess>
#include <QString>

#include <cstdint>

namespace exporter_test {

class MPDServer {
public:
    MPDServer() = default;
    ~MPDServer() { stop(); }
    MPDServer(const MPDServer &) = delete;
    MPDServer &operator=(const MPDServer &) = delete;

    // False when mpd is missing or did not start. It listens on the port and on "socket" in the
    // folder; with a password, only those who give it may do anything.
    bool start(const QString &folder, const QByteArray &password = {});
    void stop();
    // Writes the user's MPD configuration ($XDG_CONFIG_HOME/mpd/mpd.conf) as this server's, as a
    // user whose own MPD this is would have it.
    bool becomeUsersMPD() const;
    // One command's raw reply up to and with its "OK" or "ACK" line (empty when there is none),
    // over a connection of its own: what MPD holds, seen without the program's client.
    QByteArray command(const QByteArray &line) const;

    uint16_t port = 0;
    QString socketPath;
    QString configPath;
    QString musicFolder;
    QString playlistFolder;

private:
    QProcess mProcess;
    QByteArray mPassword;
};

} // namespace exporter_test
