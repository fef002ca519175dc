/*
 * Talks to an MPD server over its text protocol and puts files into its music folder. Settings
 * come from the first configuration file found, then from the environment, and keep the configured
 * folder only if both mean the same server. A connection must be opened, which reads the greeting
 * and sends any password, before commands run; each command then reads its reply to the end, so
 * replies stay in step. Copies are written whole before they get a name and never replace an
 * existing entry. Failures are returned as a number and message, and one deadline bounds the
 * network waits of a call.
 */
#include "MPDClient.h"

#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mpd {

namespace {

constexpr qint64 kMaxConfigBytes = 1024 * 1024;

// Returns false in every case, so a caller can record the failure and leave in one statement;
// failure may be null when nobody wants the details.
bool fail(Failure *failure, int number, const QString &message)
{
    if (failure)
        *failure = {number, message};
    return false;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

// Waits are cut into slices of at most 1000 ms, after which the callers' loops check the deadline
// again. A passed deadline gives 0, which makes poll return at once.
int pollMs(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, 1000));
}

// A value's quoted form unescaped; an unquoted value up to the first blank or comment.
QString configValue(const QByteArray &rest)
{
    if (rest.startsWith('"')) {
        QByteArray out;
        // A backslash takes the next character literally, and the first bare quote ends the value.
        // The text "a \"b\"" # x therefore gives a "b", with the comment dropped.
        for (qsizetype i = 1; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size())
                out.append(rest[++i]);
            else if (rest[i] == '"')
                break;
            else
                out.append(rest[i]);
        }
        return QString::fromUtf8(out);
    }
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '#')
        ++end;
    return QString::fromUtf8(rest.left(end));
}

QString expandHome(const QString &value, const QString &home)
{
    if (value == QLatin1String("~"))
        return home;
    // Keeps the slash: with home /home/u, ~/Music becomes /home/u/Music. A form such as
    // ~other/Music is returned unchanged.
    if (value.startsWith(QLatin1String("~/")))
        return home + value.mid(1);
    return value;
}

// A leading slash means a socket file and a leading @ a Linux abstract socket, which has no file;
// other text is taken as a host.
bool isSocketName(const QString &host)
{
    return host.startsWith(QLatin1Char('/')) || host.startsWith(QLatin1Char('@'));
}

bool isLoopbackName(const QString &host)
{
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// Whether a client sent to a reaches the MPD listening at b: the same socket, or the same port on
// the same host (this computer under any of its loopback names).
bool isSameMPD(const Address &a, const Address &b)
{
    // A socket and a host never match, even on one computer. With bind_to_address /run/mpd/socket
    // and MPD_HOST=localhost the answer is false, so the configured folder is not used.
    if (!a.socketPath.isEmpty() || !b.socketPath.isEmpty())
        return a.socketPath == b.socketPath;
    return a.port == b.port && (a.host == b.host || (isLoopbackName(a.host) && isLoopbackName(b.host)));
}

// Connects a new socket to addr without blocking past the deadline: 0 with *connected set to it,
// else the errno of the failure.
int connectWithin(int family, const sockaddr *addr, socklen_t length, const QDeadlineTimer &deadline, int *connected)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    if (::connect(fd, addr, length) == 0) {
        *connected = fd;
        return 0;
    }
    // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
    // final.
    if (errno != EINPROGRESS) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    pollfd p{fd, POLLOUT, 0};
    while (!deadline.hasExpired()) {
        const int n = ::poll(&p, 1, pollMs(deadline));
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0) {
            // A writable socket only means the attempt has ended. SO_ERROR tells whether it
            // succeeded, with 0 for connected.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) {
                *connected = fd;
                return 0;
            }
            ::close(fd);
            return error;
        }
    }
    ::close(fd);
    return ETIMEDOUT;
}

} // namespace

QString Address::display() const
{
    return socketPath.isEmpty() ? QStringLiteral("%1:%2").arg(host).arg(port) : socketPath;
}

// Returns the top-level settings in file order, with repeated names kept, so the caller decides
// whether the first or last one counts. Settings inside braces are left out: a name within an
// audio_output block does not appear.
QList<std::pair<QString, QString>> parseConfig(const QByteArray &text, const QString &home)
{
    QList<std::pair<QString, QString>> settings;
    int depth = 0;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('}')) {
            // A stray closing brace cannot take the depth below zero, which would otherwise let
            // the settings of the next block pass as top-level ones.
            depth = qMax(0, depth - 1);
            continue;
        }
        if (line.endsWith('{')) {
            ++depth;
            continue;
        }
        if (depth > 0)
            continue;
        qsizetype split = 0;
        while (split < line.size() && line[split] != ' ' && line[split] != '\t')
            ++split;
        const QString name = QString::fromUtf8(line.left(split));
        settings.append({name, expandHome(configValue(line.mid(split).trimmed()), home)});
    }
    return settings;
}

// Builds the address to contact and the folder to copy into. The environment overrides the file's
// address, and the folder is filled in only if the final address still names the configured
// server; otherwise it stays empty and musicFolderOf has to ask or refuse.
Settings findSettings()
{
    Settings s;
    const QString home = QDir::homePath();
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = home + QStringLiteral("/.config");
    QString configFolder;
    for (const QString &candidate : {config + QStringLiteral("/mpd/mpd.conf"), home + QStringLiteral("/.mpdconf"),
                                     home + QStringLiteral("/.mpd/mpd.conf"), QStringLiteral("/etc/mpd.conf")}) {
        if (!QFileInfo::exists(candidate))
            continue;
        // MPD reads the first that exists; one we cannot read leaves the defaults.
        s.configPath = candidate;
        const std::optional<QByteArray> text = plat::readRegularFile(candidate, kMaxConfigBytes);
        // Leaving here skips the fallback folder below, so a configuration that could not be read
        // never leads to a guessed music folder.
        if (!text)
            break;
        bool bound = false;
        for (const auto &[name, value] : parseConfig(*text, home)) {
            if (name == QLatin1String("music_directory")) {
                configFolder = value;
            } else if (name == QLatin1String("port")) {
                // toUInt gives 0 for text that is not a number, so the range check rejects bad
                // text as well as ports outside 1 to 65535 and keeps the earlier port.
                const uint port = value.toUInt();
                if (port > 0 && port < 65536)
                    s.address.port = quint16(port);
            } else if (name == QLatin1String("password") && s.address.password.isEmpty()) {
                // "secret@permissions": the first password is the one we give.
                s.address.password = value.section(QLatin1Char('@'), 0, 0).toUtf8();
            } else if (name == QLatin1String("bind_to_address") && !bound && !value.isEmpty()) {
                // Only the first non-empty bind address counts. The value "any" uses up that place
                // too, but leaves the default host because it is no address to connect to.
                bound = true;
                if (isSocketName(value))
                    s.address.socketPath = value;
                else if (value != QLatin1String("any"))
                    s.address.host = value;
            }
        }
        // A configuration that was read but names no music_directory falls back to the user's
        // standard music folder.
        if (configFolder.isEmpty())
            configFolder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        break;
    }
    // Taken before the environment is applied, so that the comparison at the end can tell whether
    // the variables point to another server.
    s.configAddress = s.address;

    QString host = qEnvironmentVariable("MPD_HOST");
    if (!host.isEmpty()) {
        // The first @ separates a password from the host, unless it is the first character, which
        // marks an abstract socket. So pw@@mpd gives password pw and socket @mpd, while @mpd gives
        // no password.
        const qsizetype at = host.indexOf(QLatin1Char('@'));
        s.address.password.clear();
        if (at > 0) {
            s.address.password = host.left(at).toUtf8();
            host = host.mid(at + 1);
        }
        // The configured socket has to go, since a socket path takes precedence over a host when
        // connecting.
        s.address.socketPath.clear();
        if (isSocketName(host))
            s.address.socketPath = host;
        else if (!host.isEmpty())
            s.address.host = host;
    }
    const uint port = qEnvironmentVariable("MPD_PORT").toUInt();
    if (port > 0 && port < 65536)
        s.address.port = quint16(port);
    // Another MPD's folder is never ours to write into.
    if (isSameMPD(s.address, s.configAddress))
        s.musicFolder = configFolder;
    return s;
}

bool isSendable(const QString &name)
{
    for (QChar c : name) {
        // Commands and replies are lines, so a line break would split a name in two; a NUL cannot
        // be sent either.
        if (c == QChar(0) || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return false;
    }
    return true;
}

// Rejects the empty name, slashes and the two dot names, besides what isSendable rejects, so that
// the name can stand as a single file name.
bool isPlaylistName(const QString &name)
{
    return !name.isEmpty() && isSendable(name) && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

QByteArray quote(const QString &argument)
{
    QByteArray out("\"");
    // Escaping byte by byte is correct for UTF-8, because the bytes of a multi-byte character are
    // never a quote or backslash. The name a"b is sent as "a\"b".
    for (char c : argument.toUtf8()) {
        if (c == '"' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
    return out;
}

// --- Connection ---

Connection::~Connection()
{
    if (mFd >= 0)
        ::close(mFd);
}

// The connect helpers return false only when they have already filled in the failure. Otherwise a
// missing descriptor means that connecting failed, and error says why: a timeout gets its own
// number, other errors count as not running.
bool Connection::open(const Address &address, QDeadlineTimer deadline, Failure *failure)
{
    mWhere = address.display();
    mLocal = !address.socketPath.isEmpty();
    int error = ENOENT;
    const bool tried = !address.socketPath.isEmpty() ? connectToSocket(address.socketPath, deadline, &error, failure)
                                                     : connectToHost(address, deadline, &error, failure);
    if (!tried)
        return false;
    if (mFd < 0) {
        if (error == ETIMEDOUT)
            return fail(failure, kTimedOut, QStringLiteral("MPD at %1 did not answer in time.").arg(mWhere));
        return fail(failure, kNotRunning, QStringLiteral("MPD is not running at %1 (%2).").arg(mWhere, errnoText(error)));
    }
    return readGreeting(address.password, deadline, failure);
}

bool Connection::connectToSocket(const QString &socketPath, QDeadlineTimer deadline, int *error, Failure *failure)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The kernel marks an abstract name by a leading NUL, so the @ is replaced by one.
    const QByteArray path = socketPath.startsWith(QLatin1Char('@')) ? QByteArray(1, '\0') + socketPath.mid(1).toUtf8()
                                                                     : QFile::encodeName(socketPath);
    // One byte stays free, so a file path keeps a terminating NUL from the zeroed structure.
    if (path.size() >= qsizetype(sizeof addr.sun_path))
        return fail(failure, kNotRunning, QStringLiteral("The MPD socket path “%1” is too long.").arg(mWhere));
    // The length passed below covers just the bytes of the path, because every byte within it,
    // trailing zeros included, would count as part of an abstract name.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    *error = connectWithin(AF_UNIX, reinterpret_cast<sockaddr *>(&addr),
                           socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size())), deadline, &mFd);
    return true;
}

bool Connection::connectToHost(const Address &address, QDeadlineTimer deadline, int *error, Failure *failure)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(address.host.toUtf8().constData(), QByteArray::number(address.port).constData(),
                                     &hints, &found);
    if (status != 0)
        return fail(failure, kNotRunning,
                    QStringLiteral("The MPD host “%1” cannot be found (%2).")
                        .arg(address.host, QString::fromLocal8Bit(::gai_strerror(status))));
    // A host can resolve to several addresses, such as IPv6 and IPv4. They are tried in order
    // within the one deadline until one connects; after failures, error holds the last one.
    for (addrinfo *a = found; a && mFd < 0 && !deadline.hasExpired(); a = a->ai_next)
        *error = connectWithin(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, &mFd);
    ::freeaddrinfo(found);
    return true;
}

bool Connection::readGreeting(const QByteArray &password, QDeadlineTimer deadline, Failure *failure)
{
    QByteArray greeting;
    if (!readLine(&greeting, deadline, failure))
        return false;
    if (!greeting.startsWith("OK MPD "))
        return fail(failure, kProtocol, QStringLiteral("The program at %1 is not MPD.").arg(mWhere));
    // The password may only follow the greeting, since the server speaks first. A refused password
    // makes opening fail.
    if (!password.isEmpty() && !command("password " + quote(QString::fromUtf8(password)), nullptr, failure, deadline))
        return false;
    return true;
}

// Takes one line without its newline from the buffer and receives more only when no complete line
// is there. Bytes after the newline stay buffered for the next call, as one receive can bring
// several lines.
bool Connection::readLine(QByteArray *line, QDeadlineTimer deadline, Failure *failure)
{
    for (;;) {
        const qsizetype end = mBuffer.indexOf('\n');
        if (end >= 0) {
            *line = mBuffer.left(end);
            mBuffer.remove(0, end + 1);
            return true;
        }
        // Checked only when no newline was found, so it bounds how much an endless line can make
        // the buffer grow.
        if (mBuffer.size() > kMaxLineBytes)
            return fail(failure, kProtocol, QStringLiteral("MPD at %1 sent a line that is too long.").arg(mWhere));
        if (deadline.hasExpired())
            return fail(failure, kTimedOut, QStringLiteral("MPD at %1 did not answer in time.").arg(mWhere));
        pollfd p{mFd, POLLIN, 0};
        const int n = ::poll(&p, 1, pollMs(deadline));
        if (n < 0 && errno != EINTR)
            return fail(failure, kProtocol, QStringLiteral("MPD at %1 cannot be read (%2).").arg(mWhere, errnoText(errno)));
        // Zero is the end of a wait slice and -1 here an interrupted wait; both go back to the
        // deadline check.
        if (n <= 0)
            continue;
        char chunk[16 * 1024];
        const ssize_t got = ::recv(mFd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return fail(failure, kProtocol, QStringLiteral("MPD at %1 closed the connection.").arg(mWhere));
        mBuffer.append(chunk, got);
    }
}

// Sends one line and reads up to the closing OK or ACK. Pairs are appended to reply as they
// arrive, so after a failure it may hold part of an answer; a null reply discards them.
bool Connection::command(const QByteArray &line, QList<std::pair<QByteArray, QByteArray>> *reply, Failure *failure,
                         QDeadlineTimer deadline)
{
    // An embedded line break would make MPD see two commands, and the second answer would be taken
    // for the reply to the next call.
    if (line.contains('\n') || line.contains('\0'))
        return fail(failure, kBadName, QStringLiteral("A command for MPD holds a line break."));
    if (mFd < 0)
        return fail(failure, kNotRunning, QStringLiteral("MPD is not connected."));
    QByteArray out = line + '\n';
    while (!out.isEmpty()) {
        if (deadline.hasExpired())
            return fail(failure, kTimedOut, QStringLiteral("MPD at %1 did not answer in time.").arg(mWhere));
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and by default end the process. A send may take only part of the line, so the rest goes
        // round again.
        const ssize_t sent = ::send(mFd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            out.remove(0, sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{mFd, POLLOUT, 0};
            ::poll(&p, 1, pollMs(deadline));
        } else {
            return fail(failure, kProtocol, QStringLiteral("MPD at %1 closed the connection.").arg(mWhere));
        }
    }
    qsizetype total = 0;
    for (;;) {
        QByteArray answer;
        if (!readLine(&answer, deadline, failure))
            return false;
        // The newline that readLine removed is counted too. This bounds the whole reply, which
        // could consist of endlessly many short lines.
        total += answer.size() + 1;
        if (total > kMaxReplyBytes)
            return fail(failure, kProtocol, QStringLiteral("MPD's answer is too long."));
        if (answer == "OK")
            return true;
        if (answer.startsWith("ACK ")) {
            // "ACK [error@line] {command} message"
            const qsizetype brace = answer.indexOf("} ");
            // For "ACK [50@0] {load} No such playlist" the message is "No such playlist"; without
            // a closing brace all the text after "ACK " is used.
            const QString message = QString::fromUtf8(brace >= 0 ? answer.mid(brace + 2) : answer.mid(4));
            return fail(failure, kRefused, QStringLiteral("MPD refused: %1.").arg(message));
        }
        // The split is at the first separator, so "Title: A: B" gives the key Title and the value
        // "A: B". A line with no separator or an empty key is an error.
        const qsizetype colon = answer.indexOf(": ");
        if (colon <= 0)
            return fail(failure, kProtocol, QStringLiteral("MPD's answer could not be read."));
        if (reply)
            reply->append({answer.left(colon), answer.mid(colon + 2)});
    }
}

// Asks the server first if the connection is local, then falls back to the folder from
// findSettings. With neither, it fails with an explanation instead of guessing, since files copied
// elsewhere would not be found by this server.
bool musicFolderOf(Connection &connection, const Settings &settings, QDeadlineTimer deadline, QString *folder,
                   Failure *failure)
{
    // MPD's own word holds over any file's.
    QString refusal;
    if (connection.isLocal()) {
        QList<std::pair<QByteArray, QByteArray>> reply;
        Failure asked;
        if (connection.command("config", &reply, &asked, deadline)) {
            for (const auto &[key, value] : reply) {
                const QString path = QString::fromUtf8(value);
                // A folder elsewhere (a URI of a remote storage) is none we can copy into.
                if (key == "music_directory" && path.startsWith(QLatin1Char('/'))) {
                    *folder = path;
                    return true;
                }
            }
            refusal = QStringLiteral(" MPD did not say where its music folder is.");
        } else if (asked.number == kRefused) {
            // A refusal leaves the connection usable, so the configured folder may still serve.
            // Other failures, such as a timeout, end the search below.
            refusal = QLatin1Char(' ') + asked.message;
        } else {
            return fail(failure, asked.number, asked.message);
        }
    }
    if (!settings.musicFolder.isEmpty()) {
        *folder = settings.musicFolder;
        return true;
    }
    const QString why = settings.configPath.isEmpty()
                            ? QStringLiteral("no MPD configuration describes it")
                            : QStringLiteral("%1 describes the MPD at %2, not this one")
                                  .arg(settings.configPath, settings.configAddress.display());
    return fail(failure, kCopyFailed,
                QStringLiteral("The music folder of the MPD at %1 is not known, so nothing was copied: MPD tells it "
                               "only to clients on its local socket, and %2.%3 Let MPD_HOST name that MPD's socket "
                               "(a bind_to_address of its configuration).")
                    .arg(connection.where(), why, refusal));
}

// --- Copies into the music folder ---

namespace {

// Closes its descriptor at the end of the scope, so early returns leak none. Copying is disabled
// because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

constexpr int kMaxCopyNumber = 9999;

// An unnamed file appears under its name only once whole; where the file system has none, a
// hidden name (MPD skips those), left in *temporary, stands in while it is written. The file
// written to, or -1 with errno.
int openPartFile(int dirFd, const QByteArray &base, QByteArray *temporary)
{
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        return fd;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        *temporary = "." + base.left(150) + "." + QByteArray::number(::getpid()) + "-" + QByteArray::number(attempt) +
                     ".part";
        fd = ::openat(dirFd, temporary->constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

// Gives the written file the name target, never replacing what is there: 0, else -1 with errno.
int placeCopy(int dirFd, int outFd, const QByteArray &temporary, const QByteArray &target)
{
    // An empty temporary name means the file was made by O_TMPFILE. It gets its first name by
    // linking through its /proc entry, and linkat fails with EEXIST if the target is taken.
    if (temporary.isEmpty()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(outFd);
        return ::linkat(AT_FDCWD, self.constData(), dirFd, target.constData(), AT_SYMLINK_FOLLOW);
    }
    int placed = ::renameat2(dirFd, temporary.constData(), dirFd, target.constData(), RENAME_NOREPLACE);
    // The file system or kernel may not support RENAME_NOREPLACE. A hard link also refuses an
    // existing target, so linking and then removing the temporary name keeps the same promise.
    if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
        placed = ::linkat(dirFd, temporary.constData(), dirFd, target.constData(), 0);
        if (placed == 0)
            ::unlinkat(dirFd, temporary.constData(), 0);
    }
    return placed;
}

} // namespace

QString numberedName(const QString &name, int n)
{
    if (n == 0)
        return name;
    // The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar 2.gz". A dot in
    // first place starts a hidden name, not an extension, so ".song" gives ".song 2".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString number = QLatin1Char(' ') + QString::number(n);
    return dot > 0 ? name.left(dot) + number + name.mid(dot) : name + number;
}

namespace {

// Places the written file under name or the first free numbered one; whatever holds a name (a
// file, a folder, a link) keeps it. The name taken, or empty with errno.
QString placeUnderFreeName(int dirFd, int outFd, const QByteArray &temporary, const QString &name)
{
    // Trying to place the file is itself the test for a free name, so no other program can take
    // the name between a check and its use. Errors other than EEXIST would recur with each number
    // and stop the search.
    for (int n = 0; n <= kMaxCopyNumber; ++n) {
        const QString candidate = numberedName(name, n);
        if (placeCopy(dirFd, outFd, temporary, QFile::encodeName(candidate)) == 0)
            return candidate;
        if (errno != EEXIST)
            break;
    }
    return QString();
}

} // namespace

// Copies source into folder under name or a numbered variant. The name, device and inode are set
// only on success; removeCopy needs all three to undo the copy.
bool copyIntoFolder(const QString &source, const QString &folder, const QString &name, QString *placedName,
                    dev_t *device, ino_t *inode, Failure *failure)
{
    if (!isSendable(name) || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return fail(failure, kBadName, QStringLiteral("The file name “%1” cannot be sent to MPD.").arg(name));
    const QByteArray base = QFile::encodeName(name);
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer. The type is then checked
    // on the open descriptor, so the file checked is the file copied.
    Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat sourceStat {};
    if (in.fd < 0 || ::fstat(in.fd, &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        return fail(failure, kCopyFailed,
                    QStringLiteral("“%1” cannot be read (%2).")
                        .arg(source, in.fd < 0 ? errnoText(errno) : QStringLiteral("not a regular file")));
    }
    // The later steps work relative to this descriptor, so they stay in one folder even if its
    // path is renamed meanwhile.
    Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return fail(failure, kCopyFailed,
                    QStringLiteral("MPD's music folder “%1” cannot be opened (%2).").arg(folder, errnoText(errno)));
    auto copyFailed = [&](int error) {
        return fail(failure, kCopyFailed,
                    QStringLiteral("“%1” cannot be written to MPD's music folder “%2” (%3).")
                        .arg(name, folder, errnoText(error)));
    };

    QByteArray temporary;
    Fd out(openPartFile(dir.fd, base, &temporary));
    if (out.fd < 0)
        return copyFailed(errno);
    // An unnamed file needs no removal, as it vanishes when its descriptor closes.
    auto dropTemporary = [&] {
        if (!temporary.isEmpty())
            ::unlinkat(dir.fd, temporary.constData(), 0);
    };
    // Readable by an MPD that runs as another user, whatever the umask.
    ::fchmod(out.fd, 0644);
    // Contents are flushed before the file gets its name, so the name does not stand for data
    // still unwritten. EINVAL means that the file system cannot sync such a file, which is no copy
    // failure.
    if (!plat::copyDescriptor(in.fd, out.fd) || (::fdatasync(out.fd) != 0 && errno != EINVAL)) {
        // Kept before the clean-up, whose unlink may change errno.
        const int error = errno;
        dropTemporary();
        return copyFailed(error);
    }
    const QString taken = placeUnderFreeName(dir.fd, out.fd, temporary, name);
    if (taken.isEmpty()) {
        const int error = errno;
        dropTemporary();
        if (error == EEXIST)
            return fail(failure, kAlreadyThere,
                        QStringLiteral("MPD's music folder “%1” has no free name left for “%2” (up to “%3”).")
                            .arg(folder, name, numberedName(name, kMaxCopyNumber)));
        return copyFailed(error);
    }
    // Linking or renaming keeps the inode, so the numbers read from the open descriptor also
    // identify the file under its new name.
    struct stat made {};
    ::fstat(out.fd, &made);
    *placedName = taken;
    *device = made.st_dev;
    *inode = made.st_ino;
    return true;
}

void removeCopy(const QString &folder, const QString &name, dev_t device, ino_t inode)
{
    Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const QByteArray base = QFile::encodeName(name);
    struct stat now {};
    // The name is removed only if it still leads to the very file that was copied; one replaced
    // since then has another inode and stays. A link is examined itself, not its target.
    if (dir.fd >= 0 && ::fstatat(dir.fd, base.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == device && now.st_ino == inode)
        ::unlinkat(dir.fd, base.constData(), 0);
}

} // namespace mpd
