#pragma once
// A client of the Music Player Daemon's text protocol, for the media-player handler: where the
// user's MPD listens and keeps its music, one connection with bounded replies, and the copy of a
// file into the music folder. Everything MPD sends is outside input: lines and replies are
// bounded, and every argument is quoted; a name that would add a line (or, for a playlist, a
// path) is refused before anything is sent. One thread.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <utility>

namespace mpd {

// Error numbers of the handler's replies (besides the runner's own).
enum : int {
    kNotRunning = -600,      // nothing listens where MPD should
    kTimedOut = -1712,       // MPD did not answer in time
    kNoSuchSource = -1728,   // MPD has no portable players
    kAlreadyThere = -48,     // a file of that name is in the music folder
    kBadName = -37,          // a name that cannot be sent
    kRefused = -10001,       // MPD answered "ACK"
    kProtocol = -10002,      // MPD's answer could not be read or was too long
    kCopyFailed = -10003,    // the music folder could not take the file
};

struct Failure {
    int number = 0;
    QString message;
};

// Where MPD listens: a TCP host and port, or a Unix socket (a path, or "@name" in the abstract
// namespace); with the password to give, if any.
struct Address {
    QString host = QStringLiteral("localhost");
    quint16 port = 6600;
    QString socketPath;
    QByteArray password;
    QString display() const;
};

// The top-level settings of an mpd.conf ("name value" lines; blocks and comments skipped);
// quoted values unescaped, "~/" expanded with home.
QList<std::pair<QString, QString>> parseConfig(const QByteArray &text, const QString &home);

struct Settings {
    Address address;
    // The configuration's music folder, only while address is where the configuration's MPD
    // listens: empty when the environment names another MPD, or when no configuration was found.
    QString musicFolder;
    QString configPath;    // the file read; empty when none
    Address configAddress; // where the configuration's MPD listens
};

// As MPD and its clients find them: the first of $XDG_CONFIG_HOME/mpd/mpd.conf, ~/.mpdconf,
// ~/.mpd/mpd.conf, /etc/mpd.conf gives bind_to_address, port, password and music_directory
// (no music folder: the user's XDG music folder, MPD's own default); MPD_HOST
// ("[password@]host", a socket path or "@name") and MPD_PORT win over the file.
Settings findSettings();

// True when the name can travel as one protocol argument (no NUL, no line break).
bool isSendable(const QString &name);
// A stored playlist's name: sendable, no "/", and not "." or "..".
bool isPlaylistName(const QString &name);
// The argument in double quotes with '"' and '\' escaped.
QByteArray quote(const QString &argument);

class Connection {
public:
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;
    static constexpr qsizetype kMaxReplyBytes = 8 * 1024 * 1024;

    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects, reads the greeting and gives the password. Refused or absent: kNotRunning; no
    // greeting before the deadline: kTimedOut.
    bool open(const Address &address, QDeadlineTimer deadline, Failure *failure);
    // Sends one command line (already quoted) and reads its reply up to "OK"; the "key: value"
    // lines in order. "ACK ..." is kRefused with MPD's message.
    bool command(const QByteArray &line, QList<std::pair<QByteArray, QByteArray>> *reply, Failure *failure,
                 QDeadlineTimer deadline);
    // Over MPD's local socket, where MPD counts a client as local.
    bool isLocal() const { return mLocal; }
    QString where() const { return mWhere; }

private:
    // The steps of open. A connect sets mFd, or leaves it at -1 with the last attempt's errno in
    // *error; false (with *failure) only when there was nothing to try.
    bool connectToSocket(const QString &socketPath, QDeadlineTimer deadline, int *error, Failure *failure);
    bool connectToHost(const Address &address, QDeadlineTimer deadline, int *error, Failure *failure);
    bool readGreeting(const QByteArray &password, QDeadlineTimer deadline, Failure *failure);
    bool readLine(QByteArray *line, QDeadlineTimer deadline, Failure *failure);

    int mFd = -1;
    bool mLocal = false;
    QString mWhere;
    QByteArray mBuffer;
};

// The music folder of the MPD on this connection: what MPD itself says (it tells only clients on
// its local socket), else the configuration's when it describes this MPD. Never a guess: false,
// with the reason in words, when neither holds.
bool musicFolderOf(Connection &connection, const Settings &settings, QDeadlineTimer deadline, QString *folder,
                   Failure *failure);

// The n-th name a second file of that name takes, as a library numbers them: "Take.wav",
// "Take 1.wav", "Take 2.wav" ...
QString numberedName(const QString &name, int n);

// Copies the file into the folder under its own name, or the first free numbered one, without
// replacing anything there: written beside it unnamed (or under a hidden name), then put in
// place only under a name that is still free. The source must be a regular file. True with the
// name taken and the copy's device and inode.
bool copyIntoFolder(const QString &source, const QString &folder, const QString &name, QString *placedName,
                    dev_t *device, ino_t *inode, Failure *failure);
// Removes the folder's entry of that name if it is still the file (device, inode) that was made.
void removeCopy(const QString &folder, const QString &name, dev_t device, ino_t inode);

} // namespace mpd
